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

// ---- Link hash tables ------------------------------------------------------------------------

zaf_strhash_entry *_zaf_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<zaf_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, name);
  if (!entry) return nullptr;
  auto *sym = static_cast<zaf_link_sym *>(entry);
  sym->type = 0;
  sym->flags = 0;
  sym->undef_next = nullptr;
  sym->u = {};
  return entry;
}

zaf_strhash_entry *_zaf_generic_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<zaf_generic_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = _zaf_link_sym_new(entry, table, name);
  if (!entry) return nullptr;
  auto *sym = static_cast<zaf_generic_link_sym *>(entry);
  sym->written = 0;
  sym->symbol = nullptr;
  return entry;
}

bool _zaf_link_symtab_init(zaf_link_symtab *table, zaf_file *output, zaf_strhash_make_fn make_entry,
                           uint32_t entry_size) {
  if (output->linker_output || output->link_symtab) {
    ZAF_ASSERT(false);
    return false;
  }
  table->kind = 0;
  table->undef_head = nullptr;
  table->undef_tail = nullptr;
  if (!zaf_strhash_init(table, make_entry, entry_size)) return false;
  table->free_fn = _zaf_link_symtab_free;
  output->link_symtab = table;
  output->linker_output = 1;
  return true;
}

zaf_link_symtab *_zaf_generic_link_symtab_new(zaf_file *output) {
  auto *table = static_cast<zaf_link_symtab *>(zaf_heap_alloc_zeroed(sizeof(zaf_link_symtab)));
  if (!table) return nullptr;
  if (!_zaf_link_symtab_init(table, output, _zaf_generic_link_sym_new, sizeof(zaf_generic_link_sym))) {
    free(table);
    return nullptr;
  }
  return table;
}

void _zaf_link_symtab_free(zaf_file *output) {
  zaf_link_symtab *table = output->link_symtab;
  if (!output->linker_output || !table) {
    ZAF_ASSERT(false);
    return;
  }
  zaf_strhash_free(table);
  free(table);
  output->linker_output = 0;
  output->link_symtab = nullptr;
}

bool _zaf_generic_check_endian_match(zaf_file *input, zaf_link_params *params) {
  const zaf_byte_order in = input->target->data_byte_order;
  const zaf_byte_order out = params->output->target->data_byte_order;
  if (in == out || in == ZAF_ORDER_UNKNOWN || out == ZAF_ORDER_UNKNOWN) return true;
  if (in == ZAF_ORDER_BIG)
    _zaf_report_error("%pB: compiled for a big endian system and target is little endian", input);
  else
    _zaf_report_error("%pB: compiled for a little endian system and target is big endian", input);
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return false;
}
