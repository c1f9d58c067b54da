// What the S-record and Tektronix targets do with a file detected in one of
// their formats: every section read whole, twice (the second read may come
// from a kept copy), and the symbol table read and summarised.
#pragma once

#include <cstdlib>

#include "zaf/libzaf.h"

namespace fuzz {

inline void read_sections_and_symbols(zaf_file *file, uint64_t largest_section) {
  for (zaf_sect *section = file->sections; section; section = section->next) {
    if (section->size > largest_section) continue;
    for (int pass = 0; pass < 2; pass++) {
      unsigned char *contents = nullptr;
      if (zaf_malloc_and_get_section(file, section, &contents)) free(contents);
    }
  }
  long storage = file->target->symtab_size(file);
  if (storage <= 0) return;
  auto **symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(storage)));
  if (!symbols) return;
  long count = file->target->read_symbols(file, symbols);
  for (long i = 0; i < count; i++) {
    zaf_sym_summary summary;
    file->target->symbol_summary(file, symbols[i], &summary);
  }
  free(symbols);
}

}  // namespace fuzz
