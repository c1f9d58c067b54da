// Small link-time operations of the ELF backend tables: passing an
// indirect entry's data on, hiding a symbol, the dynamic-export check and
// the common-symbol defaults.
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Drops the .dynstr reference an entry's dynamic symbol holds.
void drop_dynstr_ref(elf_link_symtab *table, elf_link_sym *entry) {
  if (table && table->dynstr && entry->dyn_index != -1) zaf_elf_strpool_unref(table->dynstr, entry->dynstr_index);
}

// Moves the per-section dynamic relocation counts of ind onto dir: counts
// of a section dir already has are added there, the others are put in
// front of dir's list.
void move_dyn_relocs(elf_link_sym *dir, elf_link_sym *ind) {
  elf_dyn_reloc_count *rest = ind->dyn_relocs;
  ind->dyn_relocs = nullptr;
  if (!rest) return;
  elf_dyn_reloc_count **link = &rest;
  while (elf_dyn_reloc_count *count = *link) {
    elf_dyn_reloc_count *same = dir->dyn_relocs;
    while (same && same->section != count->section) same = same->next;
    if (same) {
      same->count += count->count;
      same->pc_count += count->pc_count;
      *link = count->next;
    } else {
      link = &count->next;
    }
  }
  *link = dir->dyn_relocs;
  dir->dyn_relocs = rest;
}

// A reference count of ind above the table's initial value moves to dir.
void move_refcount(int64_t &dir, int64_t &ind, int64_t initial) {
  if (ind <= initial) return;
  dir = dir < 0 ? ind : dir + ind;
  ind = initial;
}

}  // namespace

void _zaf_elf_link_sym_copy_indirect(zaf_link_params *params, elf_link_sym *dir, elf_link_sym *ind) {
  move_dyn_relocs(dir, ind);

  if (elf_link_version_state(dir) != ELF_LINK_VERSIONED_HIDDEN)
    dir->elf_flags[0] |= ind->elf_flags[0] & ELF_LINK_REF_DYNAMIC;
  dir->elf_flags[0] |= ind->elf_flags[0] & (ELF_LINK_REF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK);
  dir->elf_flags[1] |= ind->elf_flags[1] & (ELF_LINK_NEEDS_PLT | ELF_LINK_OR_MERGED_1);
  dir->elf_flags[2] |= ind->elf_flags[2] & ELF_LINK_OR_MERGED_2;

  if (elf_link_kind(ind) != ZAF_LINK_ENTRY_INDIRECT) return;
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (table) {
    move_refcount(dir->got, ind->got, table->init_got_refcount);
    move_refcount(dir->plt, ind->plt, table->init_plt_refcount);
  }
  if (ind->dyn_index != -1) {
    drop_dynstr_ref(table, dir);
    dir->dyn_index = ind->dyn_index;
    dir->dynstr_index = ind->dynstr_index;
    ind->dyn_index = -1;
    ind->dynstr_index = 0;
  }
}

void _zaf_elf_link_sym_force_local(zaf_link_params *params, elf_link_sym *entry, bool force_local) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (entry->type != STT_GNU_IFUNC) {
    entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NEEDS_PLT);
    entry->plt = table ? table->init_plt_offset : -1;
  }
  if (!force_local) return;
  entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  if (entry->dyn_index != -1) {
    drop_dynstr_ref(table, entry);
    entry->dyn_index = -1;
    entry->dynstr_index = 0;
  }
}

void elf_link_mark_export_listed(zaf_link_params *params, elf_link_sym *entry, const elf_sym_rec *sym) {
  if ((entry->elf_flags[1] & ELF_LINK_DYNAMIC) || params->output_kind == ZAF_LINK_RELOCATABLE) return;
  const auto is_data = [](unsigned type) { return type == STT_OBJECT || type == STT_COMMON; };
  bool listed = false;
  if (params->dynamic_data && (is_data(entry->type) || (sym && is_data(elf_st_type(sym->info))))) {
    listed = true;
  } else if (const elf_version_node *list = params->dynamic_export_list) {
    listed = (entry->elf_flags[1] & ELF_LINK_NON_ELF) && list->match &&
             list->match(list->globals, nullptr, entry->key) != nullptr;
  }
  if (!listed) return;
  entry->elf_flags[1] |= ELF_LINK_DYNAMIC;
  entry->flags |= ZAF_LINK_SYM_REFERENCED_NON_IR;
}

// Symbols read hold the reserved indexes in their held form.
bool _zaf_elf_is_common_shndx(const elf_sym_rec *sym) { return sym->shndx == ELF_HELD_SHN_COMMON; }

// The index written for a common symbol (the file's form).
uint32_t _zaf_elf_common_shndx_value(zaf_sect *) { return SHN_COMMON; }

zaf_sect *_zaf_elf_common_sect_default(zaf_sect *) { return &zaf_com_section; }

bool _zaf_elf_pass_as_needed_notice(zaf_file *file, zaf_link_params *params, int action) {
  return params->callbacks->notice(params, nullptr, nullptr, file, nullptr, static_cast<uint64_t>(action), 0);
}

// ---- Link hooks of the ELF vectors ----------------------------------------------------------

bool _zaf_elf_link_scan_relocs(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool zaf_elf_link_iterate_relocs(zaf_file *, zaf_link_params *, elf_reloc_scan_fn) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool _zaf_elf_link_merge_sections(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

void elf_merge_section_removed(zaf_file *, zaf_sect *) {}

bool zaf_elf_match_section_flags(zaf_link_params *, zaf_section_flag_info *, zaf_sect *) { return false; }

void _zaf_elf_link_hide_sym(zaf_file *, zaf_link_params *, zaf_link_sym *) {}

zaf_link_sym *_zaf_elf_define_section_bound_sym(zaf_link_params *, const char *, zaf_sect *) { return nullptr; }

bool _zaf_elf_same_target_relocs(const zaf_target_ops *, const zaf_target_ops *) { return false; }

unsigned _zaf_elf_discarded_ref_action(zaf_sect *) { return ELF_DISCARDED_KEEP; }

bool zaf_elf_relocs_compatible(const zaf_target_ops *, const zaf_target_ops *) { return false; }

bool elf_hook_always_true() { return true; }
