// Arbitrary bytes opened as a file through caller callbacks, once with its
// size known and once without, detected among the listed formats as an
// object; when S-records (plain or with a symbol block) are found, every
// section and the symbols are read.  Messages are formatted and dropped.

#include <cstdint>
#include <initializer_list>

#include "callback_file.h"
#include "quiet_messages.h"
#include "text_records.h"
#include "zaf/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();

  fuzz::input in = {data, size};
  for (bool known_size : {true, false}) {
    zaf_file *file = fuzz::open_input_file("fuzz.srec", nullptr, &in, known_size);
    if (!file) abort();
    if (zaf_identify_format(file, ZAF_FORMAT_OBJECT) &&
        (file->target == &zaf_srec_vec || file->target == &zaf_symbolsrec_vec)) {
      // Sections are never larger than the file's text.
      fuzz::read_sections_and_symbols(file, UINT64_MAX);
    }
    (void)zaf_close_without_write(file);
  }
  return 0;
}
