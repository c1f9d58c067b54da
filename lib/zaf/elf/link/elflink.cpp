// The ELF link hash table, its entries and the auxiliary string tables,
// and the link services that the output rules call.  The services whose
// steps are not built yet refuse the operation.
#include "zaf/elf/link/elflink.h"

#include <cstdlib>

#include "zaf/libzaf.h"

// ---- The table and its entries --------------------------------------------------------

zaf_link_symtab *_zaf_elf_link_symtab_new(zaf_file *output) {
  auto *table = static_cast<elf_link_symtab *>(zaf_heap_alloc_zeroed(sizeof(elf_link_symtab)));
  if (!table) return nullptr;
  // On failure the block is released with free alone, not through the table's own free routine,
  // which takes its table from output->link_symtab and ends in the generic teardown.
  if (!_zaf_elf_link_symtab_init(table, output, _zaf_elf_link_sym_new, sizeof(elf_link_sym))) {
    free(table);
    return nullptr;
  }
  return table;
}

// The result is that of the generic initialiser, but the ELF fields are filled in either way, so a
// caller must test the return value and not the fields.
bool _zaf_elf_link_symtab_init(elf_link_symtab *table, zaf_file *output, zaf_strhash_make_fn make_entry,
                               uint32_t entry_size) {
  const elf_backend_ops *backend = zaf_elf_backend(output);
  // Counting starts at 1 because ELF reserves index 0 of a dynamic symbol table for the null
  // symbol.
  table->dynsym_count = 1;
  // With reference counting a new entry starts at 0 and can be counted up; without it the start is
  // -1, the same value as the initial offsets below.
  const int64_t refcount = (backend->flags & ELF_BACKEND_CAN_REFCOUNT) ? 0 : -1;
  table->init_got_refcount = refcount;
  table->init_plt_refcount = refcount;
  table->init_got_offset = -1;
  table->init_plt_offset = -1;
  const bool ok = _zaf_link_symtab_init(table, output, make_entry, entry_size);
  // Kind 1 is what zaf_elf_link_table tests before it downcasts. It is stored after the generic
  // initialiser, as is free_fn, so that these values stand whatever that call wrote.
  table->kind = 1;
  table->hash_table_id = backend->elf_target_id;
  table->free_fn = _zaf_elf_link_symtab_free;
  table->target_os = backend->target_os;
  return ok;
}

zaf_strhash_entry *_zaf_elf_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<elf_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = _zaf_link_sym_new(entry, table, name);
  if (!entry) return nullptr;
  auto *sym = static_cast<elf_link_sym *>(entry);
  // The downcast requires that this maker is installed only in tables that really are
  // elf_link_symtab or derived from it.
  const auto *owner = static_cast<const elf_link_symtab *>(table);
  sym->sym_index = -1;
  sym->dyn_index = -1;
  // The start values are read from the table for each entry, so changing them there affects only
  // entries made later.
  sym->got = owner->init_got_refcount;
  sym->plt = owner->init_plt_refcount;
  sym->size = 0;
  sym->dyn_relocs = nullptr;
  sym->type = 0;
  sym->other = 0;
  sym->target_byte = 0;
  for (uint8_t &byte : sym->elf_flags) byte = 0;
  // Byte 1 becomes 2, which leaves the version bits (2 >> 2) & 3 = 0, the unknown state.
  sym->elf_flags[1] = ELF_LINK_NON_ELF;
  sym->dynstr_index = 0;
  sym->alias = nullptr;
  sym->version = nullptr;
  sym->vtable = nullptr;
  return entry;
}

void _zaf_elf_link_symtab_free(zaf_file *output) {
  auto *table = static_cast<elf_link_symtab *>(output->link_symtab);
  if (!table) {
    ZAF_ASSERT(false);
    return;
  }
  if (table->dynstr) {
    zaf_elf_strpool_free(table->dynstr);
    table->dynstr = nullptr;
  }
  if (table->merge_info) {
    _zaf_merge_info_release(table->merge_info);
    table->merge_info = nullptr;
  }
  // Only the contents are freed here, not the section record; clearing the pointer keeps the
  // section from naming freed memory.
  if (table->dynamic && table->dynamic->contents) {
    free(table->dynamic->contents);
    table->dynamic->contents = nullptr;
  }
  if (table->first_defs) {
    // The table's contents go first, then the heap block that holds the table itself.
    zaf_strhash_free(table->first_defs);
    free(table->first_defs);
    table->first_defs = nullptr;
  }
  // The merged stab strings, when no final link wrote them.
  if (table->stab_info.strings) {
    // A non-null strings also tells that includes has to be freed. That table is a member of
    // stab_info, so it gets no free of its own.
    zaf_strtab_free(table->stab_info.strings);
    table->stab_info.strings = nullptr;
    zaf_strhash_free(&table->stab_info.includes);
  }
  _zaf_elf_eh_frame_hdr_free(table);
  _zaf_elf_sframe_free(table);
  _zaf_elf_gc_free_vtable_maps(table);
  // This must stay last, since the calls above still read the table.
  _zaf_link_symtab_free(output);
}

zaf_strhash_entry *elf_link_first_def_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<elf_link_first_def>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, name);
  if (!entry) return nullptr;
  static_cast<elf_link_first_def *>(entry)->file = nullptr;
  return entry;
}

void elf_link_first_def_add(zaf_file *file, zaf_link_params *params, const char *name, bool copy) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !table->first_defs) return;
  auto *entry = static_cast<elf_link_first_def *>(zaf_strhash_lookup(table->first_defs, name, true, copy));
  // The lookup was asked to create the entry, so null means failure, not an absent name.
  if (!entry) {
    params->callbacks->error_message("%F%P: %pB: failed to add %s to first hash\n", file, name);
    return;
  }
  // The first file wins: if a.o and then b.o add foo, the entry keeps a.o.
  if (!entry->file) entry->file = file;
}

zaf_strhash_entry *elf_link_uniq_entry_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<elf_link_uniq_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, name);
  if (!entry) return nullptr;
  auto *uniq = static_cast<elf_link_uniq_entry *>(entry);
  uniq->count = 0;
  uniq->flag = 0;
  return entry;
}
