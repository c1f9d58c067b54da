// Generic linking: the symbols of a link input.
#include <cstdlib>

#include "zaf/libzaf.h"

bool zaf_link_load_input_syms(zaf_file *file) {
  if (file->symbols) return true;
  long bytes = file->target->symtab_size(file);
  if (bytes < 0) return false;
  if (bytes == 0) {
    file->symbol_count = 0;
    return true;
  }
  auto *symbols = static_cast<zaf_sym **>(zaf_pool_alloc(file, static_cast<size_t>(bytes)));
  if (!symbols) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  file->symbols = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}
