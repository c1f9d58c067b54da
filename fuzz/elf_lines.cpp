// Arbitrary bytes opened as a file, as locus opens it: detected as an
// object, its symbols read (static, else dynamic), then offsets across every
// allocated section and at every symbol are looked up through the format
// vector's nearest-line slot, each answer's chain of inlined callers
// followed to its end, and the declaration of each symbol asked for.
// Closing releases the cached debug information.  Messages are formatted
// and dropped.

#include <cstdint>
#include <cstdlib>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/libzaf.h"

namespace {

// Far more callers than any real chain of inlined calls: a longer chain
// can only be a loop.
constexpr int kMaxCallers = 100000;
constexpr unsigned kMaxSections = 64;
constexpr unsigned kOffsetsPerSection = 12;

zaf_sym **read_symbols(zaf_file *file) {
  const zaf_target_ops *t = file->target;
  if (!(file->flags & ZAF_FILE_SYMBOLS)) return nullptr;
  bool dynamic = false;
  long bytes = t->symtab_size(file);
  if (bytes == 0) {
    dynamic = true;
    bytes = t->dyn_symtab_size(file);
  }
  if (bytes <= 0) return nullptr;
  auto **symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
  if (!symbols) return nullptr;
  long count = dynamic ? t->read_dyn_symbols(file, symbols) : t->read_symbols(file, symbols);
  if (count <= 0) {
    free(symbols);
    return nullptr;
  }
  return symbols;
}

void look_up(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset) {
  const zaf_target_ops *t = file->target;
  const char *name = nullptr, *function = nullptr;
  unsigned line = 0, discriminator = 0;
  if (!t->nearest_line(file, symbols, section, offset, &name, &function, &line, &discriminator)) return;
  int callers = 0;
  while (t->inlined_caller(file, &name, &function, &line))
    if (++callers > kMaxCallers) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  fuzz::input in = {data, size};
  zaf_file *file = fuzz::open_input_file("fuzz.elf", nullptr, &in, true);
  if (!file) abort();
  file->flags |= ZAF_FILE_DECOMPRESS;
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT)) {
    zaf_sym **symbols = read_symbols(file);
    unsigned n = 0;
    for (zaf_sect *section = file->sections; section && n < kMaxSections; section = section->next, n++) {
      if (!(section->flags & ZAF_SECT_ALLOC) || section->size == 0) continue;
      for (unsigned i = 0; i < kOffsetsPerSection; i++) look_up(file, symbols, section, section->size / kOffsetsPerSection * i);
      look_up(file, symbols, section, section->size - 1);
    }
    for (zaf_sym **sp = symbols; sp && *sp; sp++) {
      zaf_sym *symbol = *sp;
      if (!symbol->section || !(symbol->section->flags & ZAF_SECT_ALLOC)) continue;
      if (symbol->value < symbol->section->size) look_up(file, symbols, symbol->section, symbol->value);
      const char *name = nullptr;
      unsigned line = 0;
      (void)file->target->symbol_line(file, symbols, symbol, &name, &line);
    }
    free(symbols);
  }
  (void)zaf_close_file(file);
  return 0;
}
