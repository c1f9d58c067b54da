// Arbitrary bytes opened as a file through caller callbacks, once with its
// size known and once without, detected among the listed formats as an
// object; when Intel HEX is found, every section is read whole, twice (the
// second read comes from the decoded copy).  Messages are formatted and
// dropped.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();

  fuzz::input in = {data, size};
  for (bool known_size : {true, false}) {
    zaf_file *file = fuzz::open_input_file("fuzz.hex", nullptr, &in, known_size);
    if (!file) abort();
    if (zaf_identify_format(file, ZAF_FORMAT_OBJECT) && file->target == &zaf_ihex_vec) {
      for (zaf_sect *section = file->sections; section; section = section->next) {
        for (int pass = 0; pass < 2; pass++) {
          unsigned char *contents = nullptr;
          if (zaf_malloc_and_get_section(file, section, &contents)) free(contents);
        }
      }
    }
    (void)zaf_close_without_write(file);
  }
  return 0;
}
