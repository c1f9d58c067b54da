// Links arbitrary bytes, taken as an object or as an archive, with a fixed
// object (tests/fixtures/out/link-fuzz-fixed.o: references, a common, weak
// definitions and a weak constructor list for the bytes to meet) through
// the test driver's link steps, into a "symbolsrec" image so that every
// symbol-output decision runs.  "%F" reports fail the link instead of
// ending the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/link_steps.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_link", "fuzz_link");
using file_ptr = fuzz::link_file_ptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::link_inputs files;
  if (!files.open(fixture, data, size)) return 0;
  zaf_file *fixed = files.fixed.get(), *input = files.bytes.get();
  if (!link_steps::identify_input(input)) return 0;
  file_ptr out(zaf_open_output(fixture->output_path.c_str(), "symbolsrec"));
  if (out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) {
    link_steps::settings how;
    how.exit_on_fatal = false;
    how.strip = size > 0 ? data[0] & 3 : 0;
    how.discard = size > 1 ? data[1] & 3 : 0;
    link_steps::session session;
    if (link_steps::link(out.get(), {fixed, input}, how, session)) (void)zaf_close_file(out.release());
  }
  out.reset();
  return 0;
}
