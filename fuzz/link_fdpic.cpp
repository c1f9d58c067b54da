// Links arbitrary bytes, when they are an ARM ELF object of either byte
// order, read with the FDPIC vector of that order, alone through the test
// driver's link steps into an FDPIC output of the same vector, which is
// written and closed.  The last byte picks the settings: bits 0-1 the
// output (1 a position-independent executable, 2 a shared library, else
// an executable), bit 2 binds every symbol at load (DF_BIND_NOW), bit 3
// lets calls use BLX, bit 4 collects unused sections.  "%F" reports fail
// the link instead of ending the process.
#include <cstdint>
#include <cstring>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/targets.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_link_fdpic", "fuzz_link_fdpic");
using file_ptr = fuzz::link_file_ptr;

constexpr uint64_t DF_BIND_NOW = 0x8;

void bind_now(zaf_link_params *params) { params->dt_flags |= DF_BIND_NOW; }

template <unsigned UseBlx>
void arm_options(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_options options{};
  options.target2_type = "rel";
  options.use_blx = UseBlx;
  zaf_elf32_arm_apply_link_options(output, params, &options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in{data, size};
  file_ptr input;
  for (const zaf_target_ops *vector : {&zaf_elf32_littlearm_fdpic_vec, &zaf_elf32_bigarm_fdpic_vec}) {
    input.reset(fuzz::open_input_file("input", vector->target_name, &in, true));
    if (input && zaf_identify_format(input.get(), ZAF_FORMAT_OBJECT) && input->target == vector) break;
    input.reset();
  }
  if (!input) return 0;
  file_ptr out(zaf_open_output(fixture->output_path.c_str(), input->target->target_name));
  if (out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) {
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    link_steps::settings how;
    how.exit_on_fatal = false;
    how.output_kind = (choice & 3) == 1   ? ZAF_LINK_PIE
                      : (choice & 3) == 2 ? ZAF_LINK_SHARED
                                          : ZAF_LINK_FIXED_EXECUTABLE;
    how.gc_sections = (choice & 0x10) != 0;
    how.gc_keep = {"_start"};
    how.merge_private = true;
    if (choice & 4) how.set_options = bind_now;
    how.set_table_options = (choice & 8) ? arm_options<1> : arm_options<0>;
    link_steps::session session;
    if (link_steps::link(out.get(), {input.get()}, how, session)) (void)zaf_close_file(out.release());
  }
  out.reset();
  return 0;
}
