// Stabs sections cut from the input (see legacy_image.h), under both
// pairs of names, asked for the source position of addresses across .text
// in rising order (the cached scan) and in falling order, then again after
// the index is released.
#include <cstdint>
#include <cstdlib>

#include "legacy_image.h"
#include "quiet_messages.h"
#include "zaf/libzaf.h"

namespace {

void look_up(zaf_file *file, zaf_sym **symbols, zaf_sect *text, uint64_t offset, void **state) {
  const char *name, *function;
  unsigned line;
  bool found;
  (void)_zaf_stab_locate_line(file, symbols, text, offset, &found, &name, &function, &line, state);
}

void lookups(zaf_file *file, zaf_sym **symbols) {
  void **state = &zaf_elf_data(file)->stabs_state;
  zaf_sect *text = zaf_find_section(file, ".text");
  if (!text) return;
  for (uint64_t offset = 0; offset < fuzz::kLegacyTextSize; offset += 0x14) look_up(file, symbols, text, offset, state);
  for (uint64_t step = 1; step * 0x24 <= fuzz::kLegacyTextSize; step++)
    look_up(file, symbols, text, fuzz::kLegacyTextSize - step * 0x24, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size < 1) return 0;
  bool big = data[0] & 1, object = data[0] & 2;
  std::string image = fuzz::build_legacy_image(
      data + 1, size - 1, {".stab", ".stabstr", "$GDB_SYMBOLS$", "$GDB_STRINGS$", "rel:0", "rel:2"}, big, object);
  fuzz::run_legacy_rounds(image, lookups, [](zaf_file *file) {
    _zaf_stab_release_index(file, &zaf_elf_data(file)->stabs_state);
  });
  return 0;
}
