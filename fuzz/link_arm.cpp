// Links arbitrary bytes, when they are an ARM ELF object, with a fixed
// object (tests/fixtures/out/link-fuzz-fixed.o) through the test driver's
// link steps with the ARM vectors themselves (the ARM link table and
// relocation of sections) into an executable, a relocatable object, a
// shared library or a position-independent executable, which is written
// and closed; all but relocatable objects get long-branch stubs laid out
// and filled.  The last byte picks the settings: bits 0-1 strip, bits 2-3
// discard, bit 7 lets calls use BLX and TARGET1 act as REL32 (without it
// BX instructions go through ARMv4 BX veneers).  Interworking glue is made
// in the fixed object as the test driver makes it.  Without bit
// 5 the output is an executable, bit 4 collects unused sections and bit 6
// asks for an exception-frame header; with bit 5, bits 4 and 6 pick the
// output: neither a relocatable object, bit 4 a shared library, bit 6 a
// position-independent executable, both a shared library with an
// exception-frame header.  The byte before it picks the stubs' settings:
// bit 0 places the output section .far 64 MB on, bit 1 asks for
// position-independent veneers, bit 2 for stub groups only after their
// branches, bit 3 for groups of 4 KB; with bit 4 the bytes are instead the
// input import library of an executable linked from a secure object
// (tests/fixtures/out/stub-cmse-1.o) with the CMSE import-library flag,
// its veneers at 0x100000, and bit 5 writes an output import library;
// bit 6 turns on the VFP11 (vector), STM32L4XX (all loads) and Cortex-A8
// workarounds, bit 7 keeps identical exception-index entries apart.  Bytes
// of a big-endian object are linked with a big-endian copy of the fixed
// object (tests/fixtures/out/link-fuzz-fixed-be.o) into a big-endian
// output, with BE8 code when bit 0 of the byte before those two is set.
// Every link covers its code by exception-index entries once the sections
// are laid out.
// "%F" reports fail the link instead of ending the process.
#include <cstdint>
#include <cstring>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/arm_exidx_steps.h"
#include "support/arm_glue_steps.h"
#include "support/arm_stub_steps.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_link_arm", "fuzz_link_arm");
const std::string secure_bytes = fuzz::read_fixture("stub-cmse-1.o");
fuzz::link_fixture big_fixture{fuzz::read_fixture("link-fuzz-fixed-be.o"), fixture->output_path};
using file_ptr = fuzz::link_file_ptr;

elf32_arm_link_options options{};
int be8 = 0;
void apply_options(zaf_file *output, zaf_link_params *params) {
  zaf_elf32_arm_apply_link_options(output, params, &options);
  zaf_elf32_arm_set_be8_swap(params, be8);
  arm_glue::prepare(params);
}

zaf_file *import_library = nullptr;
void set_import_library(zaf_link_params *params) { params->import_library = import_library; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An ELF header's data byte: 2 for big-endian.
  const bool big = size > 5 && data[5] == 2;
  fuzz::link_inputs files;
  if (!files.open(big ? &big_fixture : fixture, data, size)) return 0;
  zaf_file *fixed = files.fixed.get(), *input = files.bytes.get();
  if (!files.bytes_are_arm_object()) return 0;
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  const uint8_t stubs = size > 1 ? data[size - 2] : 0;
  const uint8_t more = size > 2 ? data[size - 3] : 0;
  const bool relocatable = (choice & 0x70) == 0x20, implib = !(choice & 0x20) && (stubs & 0x10);
  fuzz::input secure_in{reinterpret_cast<const uint8_t *>(secure_bytes.data()), secure_bytes.size()};
  file_ptr secure;
  if (implib) {
    secure.reset(fuzz::open_input_file("stub-cmse-1.o", nullptr, &secure_in, true));
    if (!secure || !zaf_identify_format(secure.get(), ZAF_FORMAT_OBJECT)) __builtin_trap();
  }
  file_ptr out(zaf_open_output(fixture->output_path.c_str(), big && !implib ? "elf32-bigarm" : "elf32-littlearm"));
  if (out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) {
    link_steps::settings how;
    how.exit_on_fatal = false;
    how.strip = choice & 3;
    how.discard = (choice >> 2) & 3;
    if (!(choice & 0x20)) {
      how.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
      how.gc_sections = choice & 0x10;
      how.eh_frame_hdr = choice & 0x40 ? 1 : 0;
    } else {
      switch (choice & 0x50) {
        case 0x00: how.output_kind = ZAF_LINK_RELOCATABLE; break;
        case 0x10: how.output_kind = ZAF_LINK_SHARED; break;
        case 0x40: how.output_kind = ZAF_LINK_PIE; break;
        default:
          how.output_kind = ZAF_LINK_SHARED;
          how.eh_frame_hdr = 1;
          break;
      }
    }
    options = {};
    options.target2_type = "rel";
    options.target1_is_rel = options.use_blx = (choice & 0x80) ? 1 : 0;
    options.fix_v4bx = (choice & 0x80) ? 0 : 2;
    options.pic_veneer = (stubs & 2) ? 1 : 0;
    be8 = options.byteswap_code = big && !implib && (more & 1);
    if (stubs & 0x40) {
      options.vfp11_fix = 3;
      options.stm32l4xx_fix = 2;
      options.fix_cortex_a8 = 1;
    }
    if (implib) {
      options.cmse_implib = 1;
      options.in_implib = input;
      how.section_starts.emplace_back(".gnu.sgstubs", 0x100000);
      import_library = nullptr;
      if (stubs & 0x20) {
        import_library = fuzz::open_scratch_object(fixture->output_path + "-implib", "elf32-littlearm");
        how.set_options = set_import_library;
      }
    }
    if (stubs & 1) how.section_starts.emplace_back(".far", 0x4000000);
    how.set_table_options = apply_options;
    arm_exidx::use(how);
    arm_exidx::merge_entries = !(stubs & 0x80);
    link_steps::session session;
    if (!relocatable) {
      arm_stub_steps::use(how, session);
      arm_stub_steps::current.group_size = (stubs & 8) ? 4096 : 1;
      if (stubs & 4) arm_stub_steps::current.group_size = -arm_stub_steps::current.group_size;
    }
    arm_glue::use(how);
    std::vector<zaf_file *> inputs = implib ? std::vector<zaf_file *>{secure.get()} : std::vector<zaf_file *>{fixed, input};
    if (link_steps::link(out.get(), inputs, how, session)) (void)zaf_close_file(out.release());
    // An import library the link did not reach is still open.
    if (import_library && session.params.import_library) (void)zaf_close_without_write(import_library);
    import_library = nullptr;
  }
  out.reset();
  arm_stub_steps::finish();
  return 0;
}
