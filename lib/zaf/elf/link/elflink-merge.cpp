// How an incoming ELF symbol meets the link-table entry of its name before
// the generic resolution, visibility merging, copying symbol attributes
// between entries and recording linker-script assignments.
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Values of the low two bits of st_other; the remaining one, hidden (2), is STV_HIDDEN.
constexpr uint8_t vis_default = 0;
constexpr uint8_t vis_internal = 1;
constexpr uint8_t vis_protected = 3;

bool is_common_section(const zaf_sect *section) { return section && (section->flags & ZAF_SECT_COMMON) != 0; }

bool is_undefined_kind(uint8_t kind) {
  return kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
}

bool on_undef_list(const zaf_link_symtab *table, const zaf_link_sym *entry) {
  // The last entry of the list has a null undef_next too, so only the comparison with the tail
  // tells it from an entry that is off the list.
  return entry->undef_next || table->undef_tail == entry;
}

bool is_function(const elf_backend_ops *backend, unsigned type) {
  return type != STT_NOTYPE && backend->is_function_type && backend->is_function_type(type);
}

// Passes force_local as true. The default hook then also sets ELF_LINK_FORCED_LOCAL, which a
// caller that only wants the dynamic symbol gone has to clear again.
void hide(const elf_backend_ops *backend, zaf_link_params *params, elf_link_sym *entry) {
  if (backend->hide_symbol) backend->hide_symbol(params, entry, true);
}

void copy_indirect(const elf_backend_ops *backend, zaf_link_params *params, elf_link_sym *target,
                   elf_link_sym *indirect) {
  if (backend->copy_indirect_symbol) backend->copy_indirect_symbol(params, target, indirect);
}

// The version text of a name: what follows its last '@', or null when
// there is none or it is empty.
const char *version_text(const char *name) {
  // Both foo@@V1 and foo@V1 give V1, while foo@ gives null.
  const char *at = strrchr(name, '@');
  return at && at[1] ? at + 1 : nullptr;
}

// The state a versioned name gives: name@@ver (or a name that starts with
// '@') is a default version, name@ver a hidden one.
uint8_t state_of_versioned(const char *name, const char *at) {
  // The test for the start of the name comes first, so at[-1] is not read in front of the string.
  return at == name || at[-1] == '@' ? ELF_LINK_VERSIONED : ELF_LINK_VERSIONED_HIDDEN;
}

// Two null versions are equal and a null one differs from any text; strcmp runs only when both are
// set.
bool same_version_text(const char *a, const char *b) { return a == b || (a && b && strcmp(a, b) == 0); }

// What was there before the incoming symbol.
struct old_facts {
  zaf_file *file = nullptr;
  zaf_sect *section = nullptr;
  uint32_t alignment = 0;
  // True for weak references as well as for weak definitions.
  bool weak = false;
  // Worked out as neither undefined nor common, which makes it true for a new entry as well; the
  // merge returns for new entries before it reads this.
  bool definition = false;
  bool dynamic = false;
};

// A snapshot of real, to be taken before the merge rewrites its kind and its u, since the later
// decisions are about the state the symbol was in on arrival.
old_facts old_facts_of(const elf_link_sym *real) {
  old_facts old;
  const uint8_t kind = elf_link_kind(real);
  switch (kind) {
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      old.file = real->u.undef.undef_file;
      break;
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      old.section = real->u.def.section;
      old.file = old.section ? old.section->owner : nullptr;
      break;
    case ZAF_LINK_ENTRY_COMMON:
      if (const zaf_link_common_info *info = real->u.common.common_info) {
        old.section = info->section;
        old.file = old.section ? old.section->owner : nullptr;
        old.alignment = info->align_power;
      }
      break;
    default:
      break;
  }
  old.weak = kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_DEFINED;
  old.definition = !is_undefined_kind(kind) && kind != ZAF_LINK_ENTRY_COMMON;
  // The owning file decides whether the old symbol came from a library. A section without an owner
  // falls back on the flags of its section symbol.
  if (old.file)
    old.dynamic = (old.file->flags & ZAF_FILE_DYNAMIC) != 0;
  else if (old.section)
    old.dynamic = old.section->symbol && (old.section->symbol->flags & ZAF_SYM_DYNAMIC);
  return old;
}

// A section that takes room without contents in the image: where a shared
// library's definition looks like a common symbol.
bool is_bss_like(const zaf_sect *section) {
  return section && (section->flags & ZAF_SECT_ALLOC) && !(section->flags & ZAF_SECT_LOAD);
}

void report_tls_mismatch(const char *name, zaf_file *tls_file, zaf_sect *tls_section, bool tls_defined,
                         zaf_file *other_file, zaf_sect *other_section, bool other_defined) {
  // The arguments of the TLS side come first. A side that merely refers to the symbol is named by
  // its file alone, which gives the four forms.
  if (tls_defined && other_defined)
    _zaf_report_error("%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
                      name, tls_file, tls_section, other_file, other_section);
  else if (!tls_defined && other_defined)
    _zaf_report_error("%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA", name, tls_file,
                      other_file, other_section);
  else if (tls_defined)
    _zaf_report_error("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB", name, tls_file,
                      tls_section, other_file);
  else
    _zaf_report_error("%s: TLS reference in %pB mismatches non-TLS reference in %pB", name, tls_file,
                      other_file);
}

// An entry made undefined again keeps its place on the undefined list; one
// not on it goes back to new.
void undo_definition(elf_link_symtab *table, elf_link_sym *entry, zaf_file *file) {
  elf_link_kind(entry) = on_undef_list(table, entry) ? ZAF_LINK_ENTRY_UNDEFINED : ZAF_LINK_ENTRY_NEW;
  entry->u.undef.undef_file = file;
}

// The indirect entry found by name takes the place of the real one, which
// becomes indirect to it.
void take_place_of(const elf_backend_ops *backend, zaf_link_params *params, elf_link_sym *found,
                   elf_link_sym *real) {
  // Kind and u are copied before real's own are overwritten. The copy hook comes last because the
  // default one moves the reference counts and the dynamic symbol only when it finds real already
  // indirect.
  elf_link_kind(found) = elf_link_kind(real);
  found->u = real->u;
  elf_link_kind(real) = ZAF_LINK_ENTRY_INDIRECT;
  real->u.indirect.link = found;
  real->u.indirect.text = nullptr;
  copy_indirect(backend, params, found, real);
}

// An entry given up for a later definition: undefined, referenced by the
// owner of the section that defined it.
void make_undefined_by(elf_link_sym *entry, const zaf_sect *old_section) {
  elf_link_kind(entry) = ZAF_LINK_ENTRY_UNDEFINED;
  entry->u.undef.undef_file = old_section ? old_section->owner : nullptr;
}

}  // namespace

// Settles what the generic resolution will see: it may turn the incoming definition into a
// reference or a common symbol through section and value, make the old entry undefined so that the
// new symbol wins, or set skip to drop the new one. False is returned for errors only; a dropped
// symbol returns true. old_file and matched are also inputs: a file already given is kept, and a
// true matched is not worked out again. old_alignment may be null, which marks the bare-name call.
bool elf_link_merge_incoming_sym(zaf_file *input, zaf_link_params *params, const char *name,
                                 const elf_sym_rec *sym, zaf_sect **section, uint64_t *value, elf_link_sym **entry,
                                 zaf_file **old_file, bool *old_weak, uint32_t *old_alignment, bool *skip,
                                 zaf_file **override, bool *type_change_ok, bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = nullptr;
  *type_change_ok = false;
  *size_change_ok = false;
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(input);
  zaf_sect *sec = *section;
  const uint8_t new_type = elf_st_type(sym->info);
  bool new_weak = elf_st_bind(sym->info) == STB_WEAK;
  // True for anything neither undefined nor common. It is switched off below once the symbol loses
  // its standing as a definition, so the order of the later blocks matters.
  bool new_def = sec != &zaf_und_section && !is_common_section(sec);
  const bool new_dyn = (input->flags & ZAF_FILE_DYNAMIC) != 0;
  const bool new_ir = (input->flags & ZAF_FILE_PLUGIN_OBJECT) != 0;
  const bool new_func = is_function(backend, new_type);
  // The bare-name merge of a default version passes no alignment slot.
  const bool bare_name_call = old_alignment == nullptr;

  // References go through the wrapping lookup and may land on the entry of another name; a
  // definition is entered under the name it carries.
  zaf_link_sym *looked = sec == &zaf_und_section ? zaf_link_sym_find_wrapped(input, params, name, true, false, false)
                                                  : zaf_link_sym_find(table, name, true, false, false);
  if (!looked) return false;
  auto *found = static_cast<elf_link_sym *>(looked);
  *entry = found;

  const char *new_version = nullptr;
  // An entry known to be unversioned is left alone. Otherwise foo@@V1 settles an unknown state as
  // versioned and foo@V1 as hidden, while a name without '@' makes the entry unversioned. A state
  // settled earlier is kept, but the version text is still taken from the name.
  if (elf_link_version_state(found) != ELF_LINK_UNVERSIONED) {
    if (const char *at = strrchr(name, '@')) {
      if (elf_link_version_state(found) == ELF_LINK_VERSION_UNKNOWN)
        elf_link_set_version_state(found, state_of_versioned(name, at));
      new_version = at[1] ? at + 1 : nullptr;
    } else {
      elf_link_set_version_state(found, ELF_LINK_UNVERSIONED);
    }
  }

  // From here on found is the entry of the name itself and real the one its indirect links lead
  // to; without such links they are the same. Facts about the symbol are read from real, and found
  // is changed where the name has to stop pointing there.
  elf_link_sym *real = elf_link_follow(table, found);
  if (!elf_link_is_indirect(found)) {
    *matched = true;
  } else if (!*matched) {
    // Decides whether the incoming symbol is the one real stands for. If foo@V1 is indirect to
    // foo@@V2, the texts V1 and V2 differ and matched stays false; when neither side has a hidden
    // version the two count as one.
    if (found == real || elf_link_kind(real) == ZAF_LINK_ENTRY_NEW)
      *matched = true;
    else if (elf_link_version_state(found) != ELF_LINK_VERSIONED_HIDDEN &&
             elf_link_version_state(real) != ELF_LINK_VERSIONED_HIDDEN)
      *matched = true;
    else
      *matched = same_version_text(new_version, version_text(real->key));
  }

  old_facts old = old_facts_of(real);
  if (!*old_file) *old_file = old.file;
  *old_weak = old.weak;
  // Has to come before ELF_LINK_NON_ELF is cleared for a new entry below, since the dynamic list
  // is matched only while that flag is set.
  elf_link_mark_export_listed(params, real, sym);

  if (new_dyn) {
    if (new_def) {
      found->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF;
      // A library's definition of a different version says nothing about real, so real is marked
      // only on a match. A strong reference marks both.
      if (*matched) real->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF;
    } else if (!new_weak) {
      found->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK;
      real->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK;
    }
  }

  // A new entry has nothing to merge with, so the symbol goes on unchanged, with the override and
  // the permissions still in their cleared state.
  if (elf_link_kind(real) == ZAF_LINK_ENTRY_NEW) {
    real->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
    return true;
  }

  // A file may name its own symbol twice (a weak alias of itself, say).
  if (old.file == input && (new_weak || old.weak) && (!new_dyn || !(real->elf_flags[0] & ELF_LINK_DEF_REGULAR)))
    return true;

  const bool old_ir = old.file && (old.file->flags & ZAF_FILE_PLUGIN_OBJECT);
  if (old.file && old_ir != new_ir && !table->skip_plugin_marks) {
    // A plugin file meets an ordinary one here. If just one of them is a shared library, both
    // entries are marked as referenced outside the plugin's files. Otherwise an indirect found is
    // cut loose and becomes a plain reference by the old plugin file, so that it no longer leads
    // to the old target.
    if (bool(old.file->flags & ZAF_FILE_DYNAMIC) != new_dyn) {
      real->flags |= ZAF_LINK_SYM_REFERENCED_NON_IR;
      found->flags |= ZAF_LINK_SYM_REFERENCED_NON_IR;
    } else if (old_ir && elf_link_kind(found) == ZAF_LINK_ENTRY_INDIRECT) {
      elf_link_kind(found) = ZAF_LINK_ENTRY_UNDEFINED;
      found->u.undef.undef_file = old.file;
    }
  }

  const bool old_func = is_function(backend, real->type);
  const bool new_common = is_common_section(sec);
  const bool old_common = elf_link_kind(real) == ZAF_LINK_ENTRY_COMMON;

  // Symbols of different types.
  if (real->type != STT_NOTYPE && new_type != STT_NOTYPE && new_type != real->type && !(new_func && old_func) &&
      (new_def || new_common) && (old.definition || old_common)) {
    // Say an object file defines foo as data and a library then brings a function foo: the
    // library's symbol is dropped. If the object file comes second and foo is indirect to the
    // library's entry, the name is cut loose for the new symbol and real is left as it was.
    if (new_dyn && old.definition && !old.dynamic) {
      *skip = true;
      return true;
    }
    if (!new_dyn && found != real && old.definition && old.dynamic) {
      // The hook is called to give up the dynamic symbol. The forced-local mark it may set is
      // cleared again below, since the name is about to be taken by the incoming symbol.
      hide(backend, params, found);
      found->elf_flags[0] &= static_cast<uint8_t>(~(ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC));
      found->elf_flags[2] &= static_cast<uint8_t>(~ELF_LINK_DYNAMIC_DEF);
      found->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_FORCED_LOCAL);
      undo_definition(table, found, input);
      return true;
    }
  }

  // One side being TLS is enough, so STT_NOTYPE against STT_TLS is an error as well, and so are
  // two mere references. A plugin file on either side is exempt.
  if (old.file && !old_ir && !new_ir && new_type != real->type &&
      (new_type == STT_TLS || real->type == STT_TLS)) {
    if (new_type == STT_TLS)
      report_tls_mismatch(name, input, sec, new_def, old.file, old.section, old.definition);
    else
      report_tls_mismatch(name, old.file, old.section, old.definition, input, sec, new_def);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  // Visibility against shared libraries.
  if (new_dyn && new_def && elf_st_visibility(real->other) != vis_default) {
    *skip = true;
    // The library's definition cannot serve a name with non-default visibility, but the library
    // still counts as referring to it. A protected symbol stays visible to other modules and so
    // needs a dynamic symbol; a hidden or internal one does not.
    real->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
    found->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
    if (elf_st_visibility(real->other) == vis_protected) return zaf_elf_link_make_sym_dynamic(params, real);
    return true;
  }
  if (!new_dyn && elf_st_visibility(sym->other) != vis_default && (real->elf_flags[0] & ELF_LINK_DEF_DYNAMIC)) {
    // The library's definition is withdrawn, as a regular file now declares the name non-default,
    // and the entry becomes a reference by input. If regular files already refer to the entry
    // behind the name, the name's own entry first takes its place, so that their references move
    // along.
    elf_link_sym *used = real;
    if (elf_link_kind(found) == ZAF_LINK_ENTRY_INDIRECT && (real->elf_flags[0] & ELF_LINK_REF_REGULAR)) {
      take_place_of(backend, params, found, real);
      used = found;
    }
    undo_definition(table, used, input);
    // A hidden or internal name has to leave the dynamic symbols, while a protected one stays
    // referenced by the library.
    if (elf_st_visibility(sym->other) != vis_protected) {
      hide(backend, params, used);
      used->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_FORCED_LOCAL);
      used->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_REF_DYNAMIC);
    } else {
      used->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
    }
    used->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_DEF_DYNAMIC);
    // Size and type came from the withdrawn definition and must not be held against those of the
    // regular one.
    used->size = 0;
    used->type = STT_NOTYPE;
    return true;
  }

  // A definition of an ordinary object wins over a dynamic or script-made
  // one; any definition already there wins over a shared library's.
  if (!new_dyn && new_def && (old.dynamic || (real->flags & ZAF_LINK_SYM_SCRIPT_DEFINED))) new_weak = false;
  // Clearing the weak marks affects only the decisions below. The entry's kind and *old_weak,
  // which is already stored, keep the real binding.
  if (new_dyn && old.definition && elf_link_kind(real) != ZAF_LINK_ENTRY_WEAK_UNDEFINED) old.weak = false;

  *type_change_ok = new_weak || old.weak || (new_def && elf_link_kind(real) == ZAF_LINK_ENTRY_UNDEFINED) ||
                    (new_func && old_func);
  *size_change_ok = *type_change_ok || elf_link_kind(real) == ZAF_LINK_ENTRY_UNDEFINED;

  // Definitions of shared libraries in sections without contents stand
  // for common symbols.
  bool new_dyncommon = new_dyn && !new_weak && new_def && is_bss_like(sec) && sym->size != 0 && !new_func;
  // The counterpart for the old side: the definition must still be the library's, strong and with
  // a size, and must not be a function.
  const bool old_dyncommon = old.dynamic && old.definition && elf_link_kind(real) == ZAF_LINK_ENTRY_DEFINED &&
                             (real->elf_flags[0] & ELF_LINK_DEF_DYNAMIC) && is_bss_like(old.section) &&
                             real->size != 0 && !old_func;

  if (backend->merge_symbol) {
    // The hook gets the section by address and may replace it, so sec is read again afterwards.
    if (!backend->merge_symbol(real, sym, section, new_def, old.definition, old.file, old.section)) return false;
    sec = *section;
  }

  // Two strong definitions in regular files clash. An ordinary object that follows a plugin file's
  // definition is exempt, because it stands in for that one, and the bare-name call reports
  // nothing.
  if (!old.weak && old.definition && !old.dynamic && !new_weak && new_def && !new_dyn && !bare_name_call &&
      (real->elf_flags[0] & ELF_LINK_DEF_REGULAR) && !(old_ir && !new_ir)) {
    params->callbacks->multiple_definition(params, real, input, sec, *value);
    *skip = true;
    return true;
  }

  if (new_dyncommon && old_dyncommon && sym->size != real->size) {
    params->callbacks->multiple_common(params, real, input, ZAF_LINK_SYM_COMMON, sym->size);
    // With 8 bytes known and 16 incoming the entry grows to 16; a smaller incoming size leaves it
    // as it is.
    if (sym->size > real->size) real->size = sym->size;
    *size_change_ok = true;
  }

  // A shared library's definition gives way to what is there: it becomes a
  // reference of the library.
  if (new_dyn && new_def && (old.definition || (old_common && (new_weak || new_func)))) {
    *override = input;
    // The undefined section is what makes the symbol a reference for the generic resolution. The
    // two marks are cleared with it, or the blocks below would still treat the symbol as a
    // definition or a common.
    sec = &zaf_und_section;
    new_def = false;
    new_dyncommon = false;
    *size_change_ok = true;
    if (old_common) *type_change_ok = true;
  }

  // The library's definition is passed on as a common symbol. For a common the value is the size,
  // so 32 bytes of library data arrive as a common with value 32 and can be weighed against the
  // size already known.
  if (new_dyncommon && old_common) {
    *override = old.file;
    *value = sym->size;
    sec = backend->common_section ? backend->common_section(old.section) : &zaf_com_section;
    new_def = false;
    *size_change_ok = true;
  }

  // A weak newcomer loses to an existing definition, unless it is an ordinary object's and the old
  // one a plugin file's. Its visibility counts even when it loses: a hidden weak definition hides
  // real, which then gives up any dynamic symbol it had.
  if (new_def && new_weak && old.definition) {
    if (!(old_ir && !new_ir)) {
      new_def = false;
      *skip = true;
    }
    elf_link_merge_visibility(input->target, real, sym->other, sec, new_def, new_dyn);
    const uint8_t vis = elf_st_visibility(real->other);
    if (real->dyn_index != -1 && (vis == vis_internal || vis == STV_HIDDEN)) hide(backend, params, real);
  }
  *section = sec;

  // A common symbol takes this way only against a library definition that is weak or a function;
  // the library's common-looking data is handled by the next branch.
  if (!new_dyn && (new_def || (is_common_section(sec) && (old.weak || old_func))) && old.definition &&
      old.dynamic && (real->elf_flags[0] & ELF_LINK_DEF_DYNAMIC)) {
    // A regular definition replaces the shared library's.
    make_undefined_by(real, old.section);
    *size_change_ok = true;
    if (is_common_section(sec)) {
      // The name changes from a function to data, so the library's type and its definition mark
      // must not stay on the entry.
      if (old_func) {
        real->type = STT_NOTYPE;
        real->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_DEF_DYNAMIC);
      }
      *type_change_ok = true;
    }
  } else if (!new_dyn && is_common_section(sec) && old_dyncommon) {
    // A common meets a shared library's common-looking definition: the
    // bigger size and the library's alignment hold.
    params->callbacks->multiple_common(params, real, input, ZAF_LINK_SYM_COMMON, *value);
    // For a common, *value is the size: 4 bytes here against 16 in the library go on as 16.
    if (real->size > *value) *value = real->size;
    ZAF_ELFLINK_ASSERT(old_alignment != nullptr);
    if (old_alignment && old.section) *old_alignment = old.section->align_power;
    make_undefined_by(real, old.section);
    *size_change_ok = true;
    *type_change_ok = true;
  } else {
    // No library definition was replaced, so found and real keep their roles.
    return true;
  }

  // A versioned entry that a library defined and the bare name pointed to
  // gives way: the bare name holds the new symbol.
  if (elf_link_kind(found) == ZAF_LINK_ENTRY_INDIRECT) {
    // After the swap found is the entry that gets the new symbol. The library that defined real
    // now counts as merely referring to the name, so its mark moves to found as a reference.
    take_place_of(backend, params, found, real);
    if (real->elf_flags[0] & ELF_LINK_DEF_DYNAMIC) {
      real->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_DEF_DYNAMIC);
      found->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
    }
  } else {
    // The version belonged to the library's definition that was just given up.
    real->version = nullptr;
  }
  return true;
}

void elf_link_merge_visibility(const zaf_target_ops *vector, elf_link_sym *entry, uint8_t st_other,
                               zaf_sect *section, bool definition, bool dynamic) {
  // The backend hook gets the whole st_other before the generic part below changes the low two
  // bits, and it runs for shared libraries as well. The private data is read as ELF data only if
  // the flavour says so.
  const auto *backend = vector && vector->format_flavour == ZAF_FLAVOUR_ELF
                            ? static_cast<const elf_backend_ops *>(vector->format_private)
                            : nullptr;
  if (backend && backend->merge_symbol_visibility)
    backend->merge_symbol_visibility(entry, st_other, definition, dynamic);
  const uint8_t visibility = elf_st_visibility(st_other);
  // Subtracting 1 in eight bits turns default 0 into 255, the weakest, and 1, 2 and 3 into 0, 1
  // and 2. Hidden meeting default compares 1 with 255 and is taken; default meeting hidden
  // compares 255 with 1 and changes nothing. The strictest visibility therefore holds in whatever
  // order the files come.
  if (!dynamic) {
    // Internal (1) beats hidden (2) beats protected (3) beats default (0).
    if (static_cast<uint8_t>(visibility - 1) < static_cast<uint8_t>(elf_st_visibility(entry->other) - 1))
      entry->other = static_cast<uint8_t>((entry->other & ~3u) | visibility);
  } else if (definition && visibility != vis_default && section && !(section->flags & ZAF_SECT_READONLY)) {
    // A library's visibility does not change the entry's own; it is only noted that a non-default
    // definition lies in a writable section.
    entry->elf_flags[2] |= ELF_LINK_PROTECTED_DEF;
  }
}

void _zaf_elf_copy_sym_attrs(zaf_file *output, zaf_link_sym *dst, zaf_link_sym *src) {
  // The casts below hold only for entries of an ELF table, so an output with no table or one of
  // another kind is left alone.
  if (!output || !output->link_symtab || output->link_symtab->kind != 1) return;
  auto *to = static_cast<elf_link_sym *>(dst);
  const auto *from = static_cast<const elf_link_sym *>(src);
  to->type = from->type;
  to->target_byte = from->target_byte;
  // The section is looked at only for dynamic symbols, so null will do here. Going through the
  // merge means that dst's visibility can get stricter but not looser.
  elf_link_merge_visibility(output->target, to, from->other, nullptr, true, false);
}

// Prepares the entry for a symbol the linker script assigns; the value itself is not set here.
// Whatever the entry was before, it ends up marked as defined by a regular file, and it gets a
// dynamic symbol if shared libraries use the name or the output is one.
bool zaf_elf_record_script_assignment(zaf_file *output, zaf_link_params *params, const char *name, bool provide,
                                      bool hidden) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return true;
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, !provide, true, false));
  // With provide the lookup does not create an entry, so a missing one means that the name is not
  // used and nothing has to be done. Without provide a null entry is a failure.
  if (!entry) return provide;
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WARNING) entry = static_cast<elf_link_sym *>(entry->u.indirect.link);

  if (elf_link_version_state(entry) == ELF_LINK_VERSION_UNKNOWN)
    if (const char *at = strrchr(name, '@')) elf_link_set_version_state(entry, state_of_versioned(name, at));
  if (entry->elf_flags[1] & ELF_LINK_NON_ELF) {
    // Must run before the flag is cleared, because the dynamic list is matched only for entries
    // that still carry it.
    elf_link_mark_export_listed(params, entry, nullptr);
    entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
  }

  const elf_backend_ops *backend = zaf_elf_backend(output);
  switch (elf_link_kind(entry)) {
    case ZAF_LINK_ENTRY_NEW:
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
    case ZAF_LINK_ENTRY_COMMON:
      break;
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      // Defined from now on: taken off the undefined list.
      elf_link_kind(entry) = ZAF_LINK_ENTRY_NEW;
      if (on_undef_list(table, entry)) zaf_link_undef_list_tidy(table);
      break;
    case ZAF_LINK_ENTRY_INDIRECT: {
      // A library's versioned symbol that the name pointed to now points
      // here.
      elf_link_sym *target = elf_link_follow(table, entry);
      // The old link has been followed by now and may be overwritten. If foo was indirect to a
      // library's foo@@V1, foo becomes the real entry and foo@@V1 the indirect one. As in
      // take_place_of, the target has to be indirect before the copy, or its counts and dynamic
      // symbol would stay behind.
      elf_link_kind(entry) = ZAF_LINK_ENTRY_UNDEFINED;
      elf_link_kind(target) = ZAF_LINK_ENTRY_INDIRECT;
      target->u.indirect.link = entry;
      target->u.indirect.text = nullptr;
      copy_indirect(backend, params, entry, target);
      break;
    }
    default:
      ZAF_ELFLINK_ASSERT(false);
      return false;
  }

  // Only a library defines the name so far, and its version does not hold for the script's symbol.
  // With provide the entry also goes back to undefined, so that the assignment finds a name still
  // in need of a definition.
  if ((entry->elf_flags[0] & (ELF_LINK_DEF_DYNAMIC | ELF_LINK_DEF_REGULAR)) == ELF_LINK_DEF_DYNAMIC) {
    entry->version = nullptr;
    if (provide) elf_link_kind(entry) = ZAF_LINK_ENTRY_UNDEFINED;
  }

  // Set only after the test above, which tells a library-only definition by this bit being clear.
  entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  entry->elf_flags[1] |= ELF_LINK_MARK;
  // Internal is stricter than hidden, so it is not loosened to it.
  if (hidden && elf_st_visibility(entry->other) != vis_internal) {
    entry->other = static_cast<uint8_t>((entry->other & ~3u) | STV_HIDDEN);
    hide(backend, params, entry);
  }

  const uint8_t vis = elf_st_visibility(entry->other);
  // A hidden or internal symbol that got a dynamic index earlier is not given it back here; it is
  // marked local for the steps that follow.
  if (params->output_kind != ZAF_LINK_RELOCATABLE && entry->dyn_index != -1 &&
      (vis == vis_internal || vis == STV_HIDDEN))
    entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  // Only a name that shared libraries see, or any in a shared library
  // output, needs a dynamic symbol.
  if (!(entry->elf_flags[0] & (ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC)) &&
      params->output_kind != ZAF_LINK_SHARED)
    return true;
  // A local symbol must not be exported, and one that has an index needs no second one.
  if ((entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL) || entry->dyn_index != -1) return true;
  if (!zaf_elf_link_make_sym_dynamic(params, entry)) return false;
  // A weak alias shares its address with another definition. Once the alias is dynamic, that
  // definition needs a dynamic symbol too, so that the run-time linker can treat both names as one
  // object.
  if (entry->elf_flags[2] & ELF_LINK_IS_WEAKALIAS) {
    // The chain ends at an entry that is no weak alias; a ring (which no
    // intake makes) ends after every entry was seen once.
    elf_link_sym *def = entry;
    for (uint32_t steps = 0; (def->elf_flags[2] & ELF_LINK_IS_WEAKALIAS) && def->alias && steps <= table->entry_count;
         steps++)
      def = def->alias;
    if (def->dyn_index == -1 && !zaf_elf_link_make_sym_dynamic(params, def)) return false;
  }
  return true;
}
