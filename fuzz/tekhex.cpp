// Arbitrary bytes opened as a file through caller callbacks, once with its
// size known and once without, detected among the listed formats as an
// object; when Tektronix hex is found, every section of up to 1 MiB (a
// symbol record may declare a section of 2 GiB that the caller would have
// to allocate) and the symbols are read.  Messages are formatted and
// dropped.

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
    zaf_file *file = fuzz::open_input_file("fuzz.tek", nullptr, &in, known_size);
    if (!file) abort();
    if (zaf_identify_format(file, ZAF_FORMAT_OBJECT) && file->target == &zaf_tekhex_vec)
      fuzz::read_sections_and_symbols(file, uint64_t{1} << 20);
    (void)zaf_close_without_write(file);
  }
  return 0;
}
