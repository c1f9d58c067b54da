// DWARF 1 sections cut from the input (see legacy_image.h), asked for the
// source position of addresses across .text, then again after the reader
// is released.
#include <cstdint>
#include <cstdlib>

#include "legacy_image.h"
#include "quiet_messages.h"
#include "zaf/libzaf.h"

namespace {

void lookups(zaf_file *file, zaf_sym **symbols) {
  zaf_sect *text = zaf_find_section(file, ".text");
  if (!text) return;
  for (uint64_t offset = 0; offset < fuzz::kLegacyTextSize; offset += 0x14) {
    const char *name, *function;
    unsigned line;
    (void)_zaf_dwarf1_locate_line(file, symbols, text, offset, &name, &function, &line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size < 1) return 0;
  bool big = data[0] & 1, object = data[0] & 2;
  std::string image = fuzz::build_legacy_image(data + 1, size - 1, {".debug", ".line", "rel:0", "rel:1"}, big, object);
  fuzz::run_legacy_rounds(image, lookups, [](zaf_file *file) {
    _zaf_dwarf1_release_reader(file, &zaf_elf_data(file)->dwarf1_state);
  });
  return 0;
}
