// Arbitrary bytes opened as a file: every section read through the tool
// link that applies a relocatable object's relocations, once into a new
// buffer and once into the caller's, with the file's own symbols and with
// symbols read beforehand.
#include <cstdint>
#include <cstdlib>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/libzaf.h"

namespace {

void read_all(zaf_file *file, zaf_sym **symbols) {
  int n = 0;
  for (zaf_sect *s = file->sections; s && n < 64; s = s->next, n++) {
    if (!(s->flags & ZAF_SECT_CONTENTS) || s->size > (1u << 20)) continue;
    free(zaf_section_contents_relocated(file, s, nullptr, symbols));
    auto *buffer = static_cast<unsigned char *>(malloc(s->size + 1));
    if (buffer) (void)zaf_section_contents_relocated(file, s, buffer, symbols);
    free(buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  fuzz::input in = {data, size};
  zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, true);
  if (!file) abort();
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT)) {
    read_all(file, nullptr);
    long bytes = file->target->symtab_size(file);
    zaf_sym **symbols = bytes > 0 ? static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes))) : nullptr;
    if (symbols && file->target->read_symbols(file, symbols) >= 0) read_all(file, symbols);
    free(symbols);
  }
  (void)zaf_close_without_write(file);
  return 0;
}
