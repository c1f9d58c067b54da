// Links arbitrary bytes, when they are an ARM ELF object, with a fixed
// object (tests/fixtures/out/link-fuzz-fixed.o) through the test driver's
// link steps with the ARM vectors themselves (the ARM link table and
// relocation of sections) into an executable, a relocatable object, a
// shared library or a position-independent executable, which is written
// and closed.  The last byte picks the settings: bits 0-1 strip, bits 2-3
// discard, bit 7 lets calls use BLX and TARGET1 act as REL32.  Without bit
// 5 the output is an executable, bit 4 collects unused sections and bit 6
// asks for an exception-frame header; without bit 7, BX instructions go
// through ARMv4 BX veneers.  Interworking glue is made in the fixed
// object and reserved as the test driver does.  With bit 5, bits 4 and 6 pick the
// output: neither a relocatable object, bit 4 a shared library, bit 6 a
// position-independent executable, both a shared library with an
// exception-frame header.  "%F" reports fail the link instead of ending
// the process.
#include <cstdint>
#include <cstring>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/arm_glue_steps.h"
#include "support/link_steps.h"
#include "zaf/arm/elf32-arm-link.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_link_arm", "fuzz_link_arm");
using file_ptr = fuzz::link_file_ptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::link_inputs files;
  if (!files.open(fixture, data, size)) return 0;
  zaf_file *fixed = files.fixed.get(), *input = files.bytes.get();
  if (!files.bytes_are_arm_object()) return 0;
  file_ptr out(zaf_open_output(fixture->output_path.c_str(), "elf32-littlearm"));
  if (out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) {
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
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
    if (choice & 0x80)
      how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
        elf32_arm_link_options options{};
        options.target1_is_rel = 1;
        options.target2_type = "rel";
        options.use_blx = 1;
        zaf_elf32_arm_apply_link_options(output, params, &options);
        arm_glue::prepare(params);
      };
    else
      how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
        elf32_arm_link_options options{};
        options.target2_type = "rel";
        options.fix_v4bx = 2;
        zaf_elf32_arm_apply_link_options(output, params, &options);
        arm_glue::prepare(params);
      };
    how.add_sections = arm_glue::add_sections;
    link_steps::session session;
    if (link_steps::link(out.get(), {fixed, input}, how, session)) (void)zaf_close_file(out.release());
  }
  out.reset();
  return 0;
}
