// Small link-time operations of the ELF backend tables: passing an
// indirect entry's data on, hiding a symbol, the dynamic-export check and
// the common-symbol defaults.
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

namespace {

// Drops the .dynstr reference an entry's dynamic symbol holds.
void drop_dynstr_ref(elf_link_symtab *table, elf_link_sym *entry) {
  // An index of -1 means the entry holds no string reference, so callers must drop the reference
  // before they clear dyn_index.
  if (table && table->dynstr && entry->dyn_index != -1) zaf_elf_strpool_unref(table->dynstr, entry->dynstr_index);
}

// Moves the per-section dynamic relocation counts of ind onto dir: counts
// of a section dir already has are added there, the others are put in
// front of dir's list.
void move_dyn_relocs(elf_link_sym *dir, elf_link_sym *ind) {
  elf_dyn_reloc_count *rest = ind->dyn_relocs;
  ind->dyn_relocs = nullptr;
  if (!rest) return;
  // The pointer walks the fields that lead to the nodes, so a merged node is unlinked without a
  // special case for the head. After the loop it stands at the last field, where dir's old list is
  // hung. If ind counts sections A and B and dir counts B, the numbers for B are added to dir's
  // node and the result is A followed by dir's list.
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
  // With an initial value of 0, an ind of 3 turns a dir of 2 into 5 and a dir of -1 into 3, and
  // ind goes back to 0. The test for a negative dir keeps that marker out of the sum.
  if (ind <= initial) return;
  dir = dir < 0 ? ind : dir + ind;
  ind = initial;
}

}  // namespace

// An ind that is indirect hands over everything. For any other kind only the relocation counts and
// flags are passed on, and ind keeps its GOT and PLT counts and its dynamic symbol. Callers
// therefore have to set the indirect kind before the call.
void _zaf_elf_link_sym_copy_indirect(zaf_link_params *params, elf_link_sym *dir, elf_link_sym *ind) {
  move_dyn_relocs(dir, ind);

  // A library's reference is not counted for a dir whose version is hidden; references by regular
  // files are passed on whatever the version.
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
  // The string reference travels with the index, so the pool count for ind's name stays as it is
  // and only the one dir held is given back. Clearing ind keeps one dynamic index from having two
  // owners.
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
  // An STT_GNU_IFUNC symbol gets its address by a call at run time and is reached through the PLT
  // even when it is local, so its PLT state must survive.
  if (entry->type != STT_GNU_IFUNC) {
    entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NEEDS_PLT);
    entry->plt = table ? table->init_plt_offset : -1;
  }
  if (!force_local) return;
  entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  // The helper tests dyn_index, so it has to run before the index is cleared. A second call finds
  // -1 and drops nothing.
  if (entry->dyn_index != -1) {
    drop_dynstr_ref(table, entry);
    entry->dyn_index = -1;
    entry->dynstr_index = 0;
  }
}

// Two ways lead to the dynamic mark: a data type, on the entry or in the incoming record, when
// dynamic_data is set, and otherwise a match in the dynamic list. sym may be null, and then the
// entry's type alone counts.
void elf_link_mark_export_listed(zaf_link_params *params, elf_link_sym *entry, const elf_sym_rec *sym) {
  if ((entry->elf_flags[1] & ELF_LINK_DYNAMIC) || params->output_kind == ZAF_LINK_RELOCATABLE) return;
  const auto is_data = [](unsigned type) { return type == STT_OBJECT || type == STT_COMMON; };
  bool listed = false;
  if (params->dynamic_data && (is_data(entry->type) || (sym && is_data(elf_st_type(sym->info))))) {
    listed = true;
  } else if (const elf_version_node *list = params->dynamic_export_list) {
    // The list is consulted only while ELF_LINK_NON_ELF is set, so a caller that clears this flag
    // has to do so after the call.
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

namespace {

bool is_elf_vector(const zaf_target_ops *vector) {
  return vector && vector->format_flavour == ZAF_FLAVOUR_ELF && vector->format_private;
}

// The backend of the link's output, or null when it is not ELF.
const elf_backend_ops *output_backend(const zaf_link_params *params) {
  return params && elf_link_is_elf_file(params->output) ? zaf_elf_backend(params->output) : nullptr;
}

// The ELF section-header flags that input-section flag conditions name.
struct flag_name {
  const char *name;
  uint64_t value;
};
// SHF_MASKOS covers eight bits, unlike the other entries: as a required flag it asks for all
// eight, as a forbidden one it fails on a single one.
constexpr flag_name section_flag_names[] = {
    {"SHF_WRITE", 0x1},         {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},     {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},      {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},   {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},       {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0xff00000},  {"SHF_EXCLUDE", 0x80000000},
};

// Resolves the names of the conditions not resolved yet into the two
// masks; false (after the report) at a name nothing knows.
bool resolve_section_flags(zaf_link_params *params, zaf_section_flag_info *info) {
  // The backend is asked first, so a target's own name wins over the generic table. Zero means not
  // found from either source.
  const elf_backend_ops *backend = output_backend(params);
  for (zaf_section_flag_cond *cond = info->conditions; cond; cond = cond->next) {
    // Conditions resolved before an earlier call stopped at a bad name are passed over. That call
    // left initialised false, so the bad name is tried and reported again.
    if (cond->recognised) continue;
    uint64_t value = 0;
    if (backend && backend->section_flag_by_name && cond->name) value = backend->section_flag_by_name(cond->name);
    for (const flag_name &known : section_flag_names) {
      if (value != 0 || !cond->name) break;
      if (std::strcmp(cond->name, known.name) == 0) value = known.value;
    }
    if (value == 0) {
      if (params->callbacks && params->callbacks->error_message)
        params->callbacks->error_message("unrecognized INPUT_SECTION_FLAG %s\n", cond->name ? cond->name : "");
      return false;
    }
    (cond->kind == 0 ? info->must_have : info->must_not_have) |= value;
    cond->recognised = true;
  }
  info->initialised = true;
  return true;
}

}  // namespace

bool _zaf_elf_link_scan_relocs(zaf_file *file, zaf_link_params *params) {
  const elf_backend_ops *backend = elf_link_is_elf_file(file) ? zaf_elf_backend(file) : nullptr;
  if (!backend || !backend->check_relocs) return true;
  return zaf_elf_link_iterate_relocs(file, params, backend->check_relocs);
}

// Calls scan for the sections whose relocations matter to the output and stops at the first
// failure. A file that does not fit the link is passed over with true, so false means that reading
// or scanning failed.
bool zaf_elf_link_iterate_relocs(zaf_file *file, zaf_link_params *params, elf_reloc_scan_fn scan) {
  const elf_link_symtab *table = zaf_elf_link_table(params);
  // A scanner works on the table and file data of its own target, so the two ids must agree before
  // it may run.
  if ((file->flags & ZAF_FILE_DYNAMIC) || !table || !elf_link_is_elf_file(file) || !zaf_elf_data(file) ||
      zaf_elf_data(file)->target_id != table->hash_table_id)
    return true;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const zaf_target_ops *output_vector = params->output ? params->output->target : nullptr;
  if (backend->relocs_compatible ? !backend->relocs_compatible(file->target, output_vector)
                                 : file->target != output_vector)
    return true;
  const bool no_debugging = params->strip == 1 || params->strip == 3;
  for (zaf_sect *section = file->sections; section; section = section->next) {
    if (!(section->flags & ZAF_SECT_ALLOC) || !(section->flags & ZAF_SECT_RELOC) ||
        (section->flags & ZAF_SECT_EXCLUDE) || section->reloc_count == 0 ||
        (no_debugging && (section->flags & ZAF_SECT_DEBUG)) || section->output_section == &zaf_abs_section)
      continue;
    elf_rel_rec *relocs =
        zaf_elf_link_read_relocs(file, params, section, nullptr, nullptr, zaf_elf_link_keep_memory(params));
    if (!relocs) return false;
    const bool ok = scan(file, params, section, relocs);
    // The reader may have kept the array in the section's data, which then owns it. Any other
    // array belongs to this loop and is freed before ok is tested, so the failure path frees it
    // too.
    if (zaf_elf_section_data(section)->link_relocs != relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

// The merge kind of zaf_sect.info_kind.
constexpr uint32_t MERGED_KIND = 2;

// Works in two passes: mergeable sections of the fitting inputs are registered in the table's
// merge_info, then the registered ones are merged. The second pass has to wait for the first,
// since equal contents may sit in different files.
bool _zaf_elf_link_merge_sections(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  // Without an ELF table (the merge chains hang from it) nothing is merged.
  if (!table || !elf_link_is_elf_file(output)) return _zaf_generic_skip_merge(output, params);
  const uint8_t output_class = zaf_elf_backend(output)->class_ops->elf_class;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if ((input->flags & ZAF_FILE_DYNAMIC) || !elf_link_is_elf_file(input) || !zaf_elf_data(input) ||
        zaf_elf_data(input)->header.ident[EI_CLASS] != output_class)
      continue;
    for (zaf_sect *section = input->sections; section; section = section->next) {
      elf_sect_data *data = zaf_elf_section_data(section);
      if (!(section->flags & ZAF_SECT_MERGE) || section->output_section == &zaf_abs_section || !data) continue;
      if (!_zaf_add_merge_section(output, &table->merge_info, section, &data->kind_data)) return false;
      // Registration can succeed and still leave kind_data null; such a section keeps the kind it
      // had.
      if (data->kind_data) section->info_kind = MERGED_KIND;
    }
  }
  if (table->merge_info &&
      !_zaf_merge_registered_sections(output, params, &table->merge_info, elf_merge_section_removed))
    return false;
  return true;
}

// Called back during merging; takes off the mark that registration set, so the section no longer
// counts as merged.
void elf_merge_section_removed(zaf_file *, zaf_sect *section) {
  ZAF_ELFLINK_ASSERT(section->info_kind == MERGED_KIND);
  section->info_kind = 0;
}

// Names are resolved on the first call and the masks are reused afterwards, so a condition added
// to the list later has no effect. A name that cannot be resolved counts as no match.
bool zaf_elf_match_section_flags(zaf_link_params *params, zaf_section_flag_info *conditions, zaf_sect *section) {
  if (!conditions) return true;
  if (!conditions->initialised && !resolve_section_flags(params, conditions)) return false;
  const elf_sect_data *data = zaf_elf_section_data(section);
  // A section without ELF data has flags 0 and matches only if must_have is 0. With must_have 0x6
  // and must_not_have 0x1, flags 0x6 match and 0x7 do not.
  const uint64_t flags = data && elf_link_is_elf_file(section->owner) ? data->header.flags : 0;
  return (flags & conditions->must_have) == conditions->must_have && (flags & conditions->must_not_have) == 0;
}

// The table is tested before the cast, which holds only for entries of an ELF table. The library
// flags are cleared last, so that a later look at them finds no reason to make the symbol dynamic
// again.
void _zaf_elf_link_hide_sym(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry) {
  if (!zaf_elf_link_table(params) || !elf_link_is_elf_file(output)) return;
  auto *elf_entry = static_cast<elf_link_sym *>(entry);
  if (const auto hide = zaf_elf_backend(output)->hide_symbol) hide(params, elf_entry, true);
  elf_entry->elf_flags[0] &= static_cast<uint8_t>(~(ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC));
  elf_entry->elf_flags[2] &= static_cast<uint8_t>(~ELF_LINK_DYNAMIC_DEF);
}

// Defines name at offset 0 of section, but only if the link already has an entry for it that still
// needs a definition. Null means that the name was left alone or that its dynamic symbol could not
// be made.
zaf_link_sym *_zaf_elf_define_section_bound_sym(zaf_link_params *params, const char *name, zaf_sect *section) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  // An ELF output linked through a generic table defines as generic formats do.
  if (!table) return _zaf_generic_define_section_bound_sym(params, name, section);
  if (!name) return nullptr;
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, true));
  if (!entry || (entry->flags & ZAF_LINK_SYM_SCRIPT_DEFINED)) return nullptr;
  const uint8_t kind = elf_link_kind(entry);
  const bool undefined = kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  // A shared library's definition may be replaced, and so may an entry that regular files refer to
  // but do not define. A common symbol is the regular files' own and stays.
  const bool from_library_only = (entry->elf_flags[0] & (ELF_LINK_REF_REGULAR | ELF_LINK_DEF_DYNAMIC)) &&
                                 !(entry->elf_flags[0] & ELF_LINK_DEF_REGULAR) && kind != ZAF_LINK_ENTRY_COMMON;
  if (!undefined && !from_library_only) return nullptr;

  // Read before ELF_LINK_DEF_DYNAMIC is cleared below, because a name that libraries refer to or
  // defined must still become dynamic at the end.
  const bool was_dynamic = entry->elf_flags[0] & (ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC);
  entry->version = nullptr;
  elf_link_kind(entry) = ZAF_LINK_ENTRY_DEFINED;
  entry->u.def.section = section;
  entry->u.def.value = 0;
  entry->elf_flags[0] = static_cast<uint8_t>((entry->elf_flags[0] | ELF_LINK_DEF_REGULAR) & ~ELF_LINK_DEF_DYNAMIC);
  entry->elf_flags[2] |= ELF_LINK_START_STOP;
  entry->vtable = section;
  if (name[0] == '.') {
    // .startof. and .sizeof. names stay local to the output.
    if (const elf_backend_ops *backend = output_backend(params); backend && backend->hide_symbol)
      backend->hide_symbol(params, entry, true);
  } else {
    if ((entry->other & 3) == 0)  // default visibility
      entry->other = static_cast<uint8_t>((entry->other & ~3u) | (params->start_stop_visibility & 3u));
    if (was_dynamic && !zaf_elf_link_make_sym_dynamic(params, entry)) return nullptr;
  }
  return entry;
}

bool _zaf_elf_same_target_relocs(const zaf_target_ops *input, const zaf_target_ops *output) {
  return input == output;
}

unsigned _zaf_elf_discarded_ref_action(zaf_sect *section) {
  if (section->flags & ZAF_SECT_DEBUG) return ELF_DISCARDED_USE_KEPT;
  const char *name = section->name ? section->name : "";
  // With suffixes allowed, .eh_frame.foo matches on the ten characters up to and including the
  // second dot, while .eh_frame_hdr does not.
  const bool suffixes = elf_link_is_elf_file(section->owner) && zaf_elf_backend(section->owner)->eh_frame_suffix_names;
  if (std::strcmp(name, ".eh_frame") == 0 || (suffixes && std::strncmp(name, ".eh_frame.", 10) == 0) ||
      std::strcmp(name, ".sframe") == 0 || std::strcmp(name, ".gcc_except_table") == 0)
    return ELF_DISCARDED_KEEP;
  return ELF_DISCARDED_REPORT_KEPT;
}

// Distinct vectors agree if both arch_id and the hook are the same. Comparing the hooks keeps a
// target that insists on an identical vector, through _zaf_elf_same_target_relocs, from being
// paired with one that uses this looser test.
bool zaf_elf_relocs_compatible(const zaf_target_ops *input, const zaf_target_ops *output) {
  if (input == output) return true;
  if (!is_elf_vector(input) || !is_elf_vector(output)) return false;
  const auto *in = static_cast<const elf_backend_ops *>(input->format_private);
  const auto *out = static_cast<const elf_backend_ops *>(output->format_private);
  return in->arch_id == out->arch_id && in->relocs_compatible == out->relocs_compatible;
}

bool elf_hook_always_true() { return true; }
