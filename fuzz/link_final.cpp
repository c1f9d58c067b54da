// Links arbitrary bytes, when they are an ARM ELF object, with a fixed
// object (tests/fixtures/out/link-fuzz-fixed.o) through the test driver's
// link steps on the ARM vectors into an ELF executable through the ARM
// final link, which is written and closed.  The last byte (the first is the ELF magic) picks the
// settings: bits 0-1 strip, bits 2-3 discard, bit 4 collects unused
// sections, bit 5 makes a position-independent executable, bit 6 asks for
// an exception-frame header.  "%F" reports fail the link instead of ending the process.
#include <cstdint>
#include <cstring>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/link_steps.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_link_final", "fuzz_link_final");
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
    how.gc_sections = choice & 0x10;
    how.output_kind = choice & 0x20 ? ZAF_LINK_PIE : ZAF_LINK_FIXED_EXECUTABLE;
    how.eh_frame_hdr = choice & 0x40 ? 1 : 0;
    link_steps::session session;
    if (link_steps::link(out.get(), {fixed, input}, how, session)) (void)zaf_close_file(out.release());
  }
  out.reset();
  return 0;
}
