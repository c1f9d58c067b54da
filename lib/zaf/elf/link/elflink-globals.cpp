// Writing the link table's entries to the output of a final link: the
// reports on undefined and hidden symbols, the ELF symbol of each entry,
// its .dynsym entry with its .hash chain and .gnu.version value, and its
// place in the output symbol table.
#include "zaf/elf/link/elflink.h"

#include <cstring>

#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t SHN_BAD = static_cast<uint32_t>(-257);
constexpr uint16_t VERSYM_HIDDEN = 0x8000;

bool has(const elf_link_sym *entry, unsigned byte, uint8_t bit) { return entry->elf_flags[byte] & bit; }
bool forced_local(const elf_link_sym *entry) { return has(entry, 1, ELF_LINK_FORCED_LOCAL); }
bool is_undefined(const elf_link_sym *entry) {
  return elf_link_kind(entry) == ZAF_LINK_ENTRY_UNDEFINED || elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
}

bool fail(elf_outext_walk *walk) {
  walk->failed = true;
  return false;
}

const char *visibility_word(uint8_t other, const char *fallback) {
  switch (elf_st_visibility(other)) {
    case 1: return "internal";
    case 2: return "hidden";
    case 3: return "protected";
    default: return fallback;
  }
}

// An undefined entry that a shared library needs and nothing provides is
// reported by the link's policy for such references.
void report_library_undefined(zaf_link_params *params, elf_link_sym *entry) {
  const elf_backend_ops *backend = zaf_elf_backend(params->output);
  if (backend->ignore_undefined_symbol && backend->ignore_undefined_symbol(entry)) return;
  if (!has(entry, 2, ELF_LINK_REF_DYNAMIC_NONWEAK)) return;
  if (has(entry, 0, ELF_LINK_REF_REGULAR) && !params->gc_sections) return;
  if (elf_link_check_versioned_symbol(params, entry)) return;
  if (params->unresolved_in_shared_libs == 1 || !params->callbacks || !params->callbacks->undefined_symbol) return;
  const bool is_error = params->unresolved_in_shared_libs == 2 && !params->warn_unresolved;
  zaf_file *file = has(entry, 0, ELF_LINK_REF_REGULAR) ? nullptr : entry->u.undef.undef_file;
  params->callbacks->undefined_symbol(params, entry->key, file, nullptr, 0, is_error);
}

// Whether the entry stays out of the output symbol table.
bool stripped(zaf_link_params *params, const elf_link_sym *entry) {
  const uint8_t kind = elf_link_kind(entry);
  if (entry->sym_index == -2)
    return kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED && !has(entry, 3, ELF_LINK_OUTPUT_RELOC_REF);
  if (!has(entry, 0, ELF_LINK_REF_REGULAR) && !has(entry, 0, ELF_LINK_DEF_REGULAR) &&
      (has(entry, 0, ELF_LINK_REF_DYNAMIC) || has(entry, 0, ELF_LINK_DEF_DYNAMIC) || kind == ZAF_LINK_ENTRY_NEW))
    return true;
  if (params->strip == 3) return true;
  if (params->strip == 2 && (!params->keep_names || !zaf_strhash_lookup(params->keep_names, entry->key, false, false)))
    return true;
  if (elf_link_is_defined(entry)) {
    const zaf_sect *section = entry->u.def.section;
    if (section && params->strip_discarded && elf_link_discarded_section(section)) return true;
    if (section && section->owner && (section->owner->flags & ZAF_FILE_PLUGIN_OBJECT) &&
        !(section->flags & ZAF_SECT_LINKER_MADE))
      return true;
  } else if (is_undefined(entry)) {
    const zaf_file *file = entry->u.undef.undef_file;
    if (file && (file->flags & ZAF_FILE_PLUGIN_OBJECT)) return true;
  }
  return false;
}

// The output ELF index of a section as held in a symbol record.
int32_t held_index(zaf_file *output, zaf_sect *section) {
  return static_cast<int32_t>(zaf_elf_section_to_index(output, section));
}

// Section, value and type of the ELF symbol of entry; *input_section the
// section it lies in.  false stops the walk; *skip ends the entry quietly.
bool place_symbol(elf_outext_walk *walk, elf_link_sym *entry, elf_sym_rec *sym, zaf_sect **input_section,
                  bool *skip) {
  zaf_link_params *params = walk->state->params;
  zaf_file *output = walk->state->output;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  *skip = false;
  switch (elf_link_kind(entry)) {
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED: {
      zaf_sect *section = entry->u.def.section;
      *input_section = section;
      // A symbol the link defines in an output section (__ehdr_start, a
      // section's boundary) lies in that section itself.
      zaf_sect *out = !section ? nullptr : section->owner == output ? section : section->output_section;
      if (!out) {
        ZAF_ELFLINK_ASSERT(section && section->owner && (section->owner->flags & ZAF_FILE_DYNAMIC));
        sym->shndx = SHN_UNDEF;
        break;
      }
      sym->shndx = held_index(output, out);
      if (static_cast<uint32_t>(sym->shndx) == SHN_BAD) {
        _zaf_report_error("%pB: could not find output section %pA for input section %pA", output, out, section);
        zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
        return fail(walk);
      }
      sym->value = (out == section ? 0 : section->output_offset) + entry->u.def.value;
      if (!relocatable) sym->value += out->vma;
      const elf_link_symtab *table = zaf_elf_link_table(params);
      if (entry->type == STT_TLS && table && table->tls_sec && !relocatable) sym->value -= table->tls_sec->vma;
      break;
    }
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      *input_section = &zaf_und_section;
      sym->shndx = SHN_UNDEF;
      break;
    case ZAF_LINK_ENTRY_COMMON: {
      const zaf_link_common_info *info = entry->u.common.common_info;
      zaf_sect *section = info && info->section ? info->section : &zaf_com_section;
      *input_section = section;
      const uint32_t index =
          backend->common_section_index ? backend->common_section_index(section) : SHN_COMMON;
      sym->shndx = index >= SHN_LORESERVE && index <= 0xffff ? elf_held_shndx(index) : static_cast<int32_t>(index);
      const uint32_t power = info ? info->align_power : 0;
      sym->value = uint64_t{1} << (power < 63 ? power : 63);
      break;
    }
    case ZAF_LINK_ENTRY_INDIRECT:
      *skip = true;
      return true;
    default:
      ZAF_ELFLINK_INTERNAL_ERROR();
  }

  uint8_t type = entry->type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    const bool is_common = backend->is_common_symbol ? backend->is_common_symbol(sym) : _zaf_elf_is_common_shndx(sym);
    if (elf_link_kind(entry) == ZAF_LINK_ENTRY_COMMON || (elf_link_is_defined(entry) && is_common)) {
      if (!relocatable) ZAF_ELFLINK_INTERNAL_ERROR();
      if (params->common_conversion == 1)
        type = STT_COMMON;
      else if (params->common_conversion == 2)
        type = STT_OBJECT;
    } else if (elf_link_is_defined(entry)) {
      type = STT_OBJECT;
    }
    // An undefined reference keeps the type it was given.
  }

  uint8_t bind;
  if (forced_local(entry)) {
    bind = STB_LOCAL;
    sym->other &= static_cast<uint8_t>(~3u);
  } else if (has(entry, 0, ELF_LINK_DEF_REGULAR) && has(entry, 2, ELF_LINK_UNIQUE_GLOBAL)) {
    bind = STB_GNU_UNIQUE;
  } else if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED ||
             elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_DEFINED) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym->info = elf_st_info(bind, type);
  return true;
}

// The .gnu.version value of a dynamic entry.
uint16_t version_index(zaf_link_params *params, const elf_link_sym *entry) {
  uint64_t index;
  if (elf_link_defined_here(entry)) {
    const auto *node = static_cast<const elf_version_node *>(entry->version);
    index = node ? uint64_t{node->version} + 1 : 1;
    if (params->default_version) index++;
  } else {
    const auto *definition = static_cast<const elf_verdef_rec *>(entry->version);
    if (!definition || !definition->file ||
        (zaf_elf_get_dyn_lib_class(definition->file) &
         (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_DT_NEEDED | ELF_DYN_LIB_NO_ADD_NEEDED)))
      index = 1;
    else
      index = definition->ref_number + 1;
  }
  auto value = static_cast<uint16_t>(index & 0x7fff);
  if (has(entry, 0, ELF_LINK_DEF_REGULAR) && elf_link_version_state(entry) == ELF_LINK_VERSIONED_HIDDEN)
    value |= VERSYM_HIDDEN;
  return value;
}

// Chains the entry into its .hash bucket: the bucket's previous head
// becomes its chain word and the bucket takes its index.
void chain_into_hash(zaf_file *output, zaf_sect *hash, const elf_link_sym *entry) {
  if (!hash || !hash->contents) return;
  const uint32_t size = hash->entry_size ? static_cast<uint32_t>(hash->entry_size)
                                         : zaf_elf_backend(output)->class_ops->hash_entry_size;
  if (size == 0 || hash->size < 2 * uint64_t{size}) return;
  unsigned char *contents = hash->contents;
  const uint64_t buckets = elf_link_get_hash_word(output, contents, size);
  const uint64_t chains = elf_link_get_hash_word(output, contents + size, size);
  const auto index = static_cast<uint64_t>(entry->dyn_index);
  // The buckets and chains the sizing step made must hold the index.
  const uint64_t words = hash->size / size;
  if (buckets == 0 || index >= chains || buckets > words - 2 || chains > words - 2 - buckets) {
    ZAF_ELFLINK_ASSERT(false);
    return;
  }
  unsigned char *bucket = contents + (2 + entry->sysv_hash % buckets) * size;
  const uint64_t previous = elf_link_get_hash_word(output, bucket, size);
  elf_link_put_hash_word(output, contents + (2 + buckets + index) * size, size, previous);
  elf_link_put_hash_word(output, bucket, size, index);
}

// Whether a name carries a version after its last '@'.
bool names_version(const char *name) {
  const char *at = strrchr(name, '@');
  return at && at[1] != '\0';
}

// The entry's symbol in .dynsym, with its .hash chain and .gnu.version
// value.  false stops the walk.
bool write_dynamic_symbol(elf_outext_walk *walk, elf_link_sym *entry, elf_sym_rec *sym) {
  elf_final_link_state *state = walk->state;
  zaf_link_params *params = state->params;
  zaf_file *output = state->output;
  elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_sect *dynsym = table->dynsym;
  if (!entry->version && names_version(entry->key) &&
      (!elf_link_output_is_executable(params) || has(entry, 0, ELF_LINK_REF_DYNAMIC) ||
       !has(entry, 0, ELF_LINK_DEF_REGULAR))) {
    _zaf_report_error("%pB: no symbol version section for versioned symbol `%s'", output, entry->key);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail(walk);
  }
  elf_sym_rec dyn = *sym;
  dyn.name = static_cast<uint32_t>(entry->dynstr_index);
  if (dyn.shndx >= static_cast<int32_t>(SHN_LORESERVE)) {
    (void)elf_link_too_many_sections(output);
    return fail(walk);
  }
  const auto index = static_cast<uint64_t>(entry->dyn_index);
  const elf_class_ops *class_ops = zaf_elf_backend(output)->class_ops;
  if (index >= dynsym->size / class_ops->sym_size) {
    ZAF_ELFLINK_ASSERT(false);
    return true;
  }
  if (params->callbacks && params->callbacks->dynamic_symbol_written)
    params->callbacks->dynamic_symbol_written(index, &dyn);
  class_ops->symbol_out(output, &dyn, reinterpret_cast<elf32_ext_sym *>(dynsym->contents + index * class_ops->sym_size),
                        nullptr);
  chain_into_hash(output, state->hash_section, entry);
  zaf_sect *versym = state->versym_section;
  if (versym && versym->contents && 2 * index + 2 <= versym->size)
    output->target->write_16(version_index(params, entry), versym->contents + 2 * index);
  return true;
}

bool dynsym_kept(const elf_link_symtab *table) {
  const zaf_sect *dynsym = table->dynsym;
  return dynsym && dynsym->contents && !(dynsym->flags & ZAF_SECT_EXCLUDE) &&
         !(dynsym->output_section && elf_link_discarded_section(dynsym));
}

}  // namespace

bool elf_link_output_extsym(zaf_link_sym *link_entry, void *data) {
  auto *walk = static_cast<elf_outext_walk *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  elf_final_link_state *state = walk->state;
  zaf_link_params *params = state->params;
  zaf_file *output = state->output;
  elf_link_symtab *table = zaf_elf_link_table(params);
  const elf_backend_ops *backend = zaf_elf_backend(output);

  // 1. A warning stands for its target; each pass takes its own entries.
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WARNING) {
    entry = static_cast<elf_link_sym *>(entry->u.indirect.link);
    if (!entry || elf_link_kind(entry) == ZAF_LINK_ENTRY_NEW) return true;
  }
  if (walk->local_pass != forced_local(entry)) return true;

  // 2. References that shared libraries leave unresolved.
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_UNDEFINED) {
    report_library_undefined(params, entry);
    if (entry->sym_index == -3) return true;
  }

  // 3. A definition that this executable keeps to itself although a
  // shared library needs it.
  if (elf_link_output_is_executable(params) && forced_local(entry) && has(entry, 0, ELF_LINK_DEF_REGULAR) &&
      has(entry, 2, ELF_LINK_REF_DYNAMIC_NONWEAK) && !has(entry, 2, ELF_LINK_DYNAMIC_DEF) &&
      !elf_link_check_versioned_symbol(params, entry)) {
    zaf_file *owner = output;
    if (elf_link_is_defined(entry) && entry->u.def.section && entry->u.def.section->owner &&
        entry->u.def.section != &zaf_abs_section)
      owner = entry->u.def.section->owner;
    _zaf_report_error("%pB: %s symbol `%s' in %pB is referenced by DSO", output, visibility_word(entry->other, "local"),
                      entry->key, owner);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail(walk);
  }

  // 4. Whether the entry reaches the output symbol table.
  const bool strip = stripped(params, entry);
  if (strip && entry->dyn_index == -1 && entry->type != STT_GNU_IFUNC && !forced_local(entry)) return true;

  // 5-7. The ELF symbol.
  elf_sym_rec sym{};
  sym.size = entry->size;
  sym.other = entry->other;
  sym.target_byte = entry->target_byte;
  zaf_sect *input_section = nullptr;
  bool skip;
  if (!place_symbol(walk, entry, &sym, &input_section, &skip)) return false;
  if (skip) return true;

  // 8. The backend finishes what the dynamic sections hold for it.
  const bool dynamic = table && table->dynamic_sections_created;
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  const bool finish =
      (entry->type == STT_GNU_IFUNC && has(entry, 0, ELF_LINK_DEF_REGULAR) &&
       (!relocatable || (entry->dyn_index != -1 && dynamic))) ||
      (forced_local(entry) && (params->output_kind & 1) && dynamic) || (entry->dyn_index != -1 && dynamic);
  if (finish && backend->finish_dynamic_symbol &&
      !backend->finish_dynamic_symbol(output, params, entry, &sym))
    return fail(walk);

  // 9. What an undefined symbol says of its references.
  const uint8_t bind = elf_st_bind(sym.info);
  if (sym.shndx == SHN_UNDEF && has(entry, 0, ELF_LINK_REF_REGULAR) && (bind == STB_GLOBAL || bind == STB_WEAK)) {
    uint8_t type = elf_st_type(sym.info);
    if (type == STT_GNU_IFUNC) type = STT_FUNC;
    sym.info = elf_st_info(has(entry, 0, ELF_LINK_REF_REGULAR_NONWEAK) ? STB_GLOBAL : STB_WEAK, type);
  }
  // A library's definition that this output refers to has no size here;
  // one copied into the output (its section is ours) keeps the size the
  // loader copies.
  if (!has(entry, 0, ELF_LINK_DEF_REGULAR) && has(entry, 0, ELF_LINK_DEF_DYNAMIC) && sym.shndx == SHN_UNDEF)
    sym.size = 0;

  // 10. A reference of restricted visibility needs a definition here.
  if (!relocatable && elf_st_visibility(sym.other) != 0 && elf_st_bind(sym.info) != STB_WEAK &&
      elf_link_kind(entry) == ZAF_LINK_ENTRY_UNDEFINED && !has(entry, 0, ELF_LINK_DEF_REGULAR)) {
    _zaf_report_error("%pB: %s symbol `%s' isn't defined", output, visibility_word(sym.other, "protected"),
                      entry->key);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail(walk);
  }

  // 11. The dynamic symbol.
  if (entry->dyn_index != -1 && dynamic && dynsym_kept(table) && !write_dynamic_symbol(walk, entry, &sym))
    return false;

  // 12.
  if (strip || (input_section && (input_section->flags & ZAF_SECT_EXCLUDE))) return true;

  // 13. Forced locals follow the inputs' FILE symbols: one nameless FILE
  // symbol keeps them from seeming to belong to the last input.
  if (walk->local_pass && state->file_syms_written && !walk->file_sym_done) {
    elf_sym_rec file_sym{};
    file_sym.info = elf_st_info(STB_LOCAL, STT_FILE);
    file_sym.shndx = ELF_HELD_SHN_ABS;
    if (!elf_final_link_output_symbol(state, nullptr, &file_sym, &zaf_abs_section, nullptr, nullptr))
      return fail(walk);
    walk->file_sym_done = true;
  }

  // 14.
  uint64_t index = 0;
  const int written = elf_final_link_output_symbol(state, entry->key, &sym, input_section, entry, &index);
  if (written == 0) return fail(walk);
  if (written == 1) {
    entry->sym_index = static_cast<int64_t>(index);
  } else if (entry->sym_index == -2) {
    ZAF_ELFLINK_INTERNAL_ERROR();
  }
  return true;
}
