// VxWorks output rules: the GOTT symbols, the unloaded copy of the PLT
// relocations and the TLS dynamic tags.
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

// The target's prefix character is required and stripped before the comparison. With prefix '_',
// ___GOTT_BASE__ matches and __GOTT_BASE__ does not. With a prefix of 0, or a null file, the name
// must match exactly as it stands. A null name matches nothing.
bool zaf_elf_vxworks_is_gott_symbol(zaf_file *file, const char *name) {
  if (!name) return false;
  const char prefix = file ? file->target->symbol_prefix_char : 0;
  if (prefix != 0) {
    if (name[0] != prefix) return false;
    name++;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

// Weakens a GOTT symbol met in a shared or PIE link, or coming from a dynamic file. The binding is
// held twice, in the ELF record and in the generic flags, and both change together so that later
// steps agree. The symbol's type bits are kept. If the entry is still weak undefined at output,
// zaf_elf_vxworks_output_symbol_hook writes it as global again.
bool zaf_elf_vxworks_add_symbol_hook(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol,
                                     const char **name, uint32_t *flags, zaf_sect **, uint64_t *) {
  const bool pic_or_shared = params && (params->output_kind == ZAF_LINK_PIE || params->output_kind == ZAF_LINK_SHARED);
  if ((pic_or_shared || (file->flags & ZAF_FILE_DYNAMIC)) && name && zaf_elf_vxworks_is_gott_symbol(file, *name)) {
    symbol->info = elf_st_info(STB_WEAK, elf_st_type(symbol->info));
    *flags |= ZAF_SYM_WEAK;
  }
  return true;
}

// Fills the links of the unloaded PLT relocations: the symbol table in sh_link and the index of
// .plt in sh_info. Both indexes exist only after section numbering, and the headers are written
// right after this hook. Since a backend hook replaces the default finishing step, this one has to
// call zaf_elf_finish_output_header itself.
bool zaf_elf_vxworks_final_write_processing(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  zaf_sect *unloaded = zaf_find_section(file, ".rel.plt.unloaded");
  if (!unloaded) unloaded = zaf_find_section(file, ".rela.plt.unloaded");
  if (data && unloaded && unloaded->format_data) {
    elf_shdr_rec &h = zaf_elf_section_data(unloaded)->header;
    h.link = data->symtab_index;
    if (zaf_sect *plt = zaf_find_section(file, ".plt"); plt && plt->format_data)
      h.info = zaf_elf_section_data(plt)->elf_index;
  }
  return zaf_elf_finish_output_header(file);
}

// Gives the address, size or alignment of the TLS section that a tag describes. The default case
// is reached only by 0x60000015, as other tags have returned by then; it turns the power into
// bytes, so align_power 3 gives 8. False means the tag is not one of these or its section is
// absent, and the entry is left unchanged.
bool zaf_elf_vxworks_tls_tag_value(zaf_file *file, elf_dyn_rec *entry) {
  const uint64_t tag = static_cast<uint64_t>(entry->tag);
  const char *name = tag == 0x60000010 || tag == 0x60000011 || tag == 0x60000015 ? ".tls_data"
                     : tag == 0x60000012 || tag == 0x60000013                    ? ".tls_vars"
                                                                                 : nullptr;
  if (!name) return false;
  const zaf_sect *section = zaf_find_section(file, name);
  if (!section) return false;
  switch (tag) {
    case 0x60000010:
    case 0x60000012: entry->value = section->vma; break;
    case 0x60000011:
    case 0x60000013: entry->value = section->size; break;
    default: entry->value = section->align_power < 64 ? uint64_t{1} << section->align_power : 0; break;
  }
  return true;
}

// ---- Link rules -------------------------------------------------------------------------------

namespace {

// The backend-owned bit of a link entry's third flag byte, set on every
// entry that an emitted relocation refers to.
constexpr uint8_t REFERENCED_BY_EMITTED_RELOC = 0x80;

}  // namespace

bool zaf_elf_vxworks_create_dynamic_sections(zaf_file *file, zaf_link_params *params,
                                             zaf_sect **unloaded_plt_relocs) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // Only these two output kinds get the unloaded relocation section; for the others the caller's
  // slot is left untouched. The section carries no ALLOC or LOAD flag, so it stays in the file
  // without becoming part of the memory image.
  if (params->output_kind == ZAF_LINK_FIXED_EXECUTABLE || params->output_kind == ZAF_LINK_RELOCATABLE) {
    const char *name =
        backend->flags & ELF_BACKEND_SECTIONS_USE_RELA ? ".rela.plt.unloaded" : ".rel.plt.unloaded";
    const uint32_t align = backend->class_ops->log_file_align;
    if (align > 62) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    zaf_sect *s = zaf_new_section_always_flags(
        file, name, ZAF_SECT_READONLY | ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE);
    if (!s) return false;
    s->align_power = align;
    *unloaded_plt_relocs = s;
  }
  if (elf_link_sym *got = table->got_symbol) {
    // The GOT symbol is always exported: it gets its dynamic index here
    // (the recorder numbers only an entry that has none yet).
    got->elf_flags[0] &= static_cast<uint8_t>(~(ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR));
    got->other &= static_cast<uint8_t>(~2u);
    if (got->dyn_index < 0) got->dyn_index = -1;
    if (!zaf_elf_link_make_sym_dynamic(params, got)) return false;
  }
  if (elf_link_sym *plt = table->plt_symbol) {
    plt->dyn_index = -2;
    plt->type = STT_FUNC;
  }
  return true;
}

bool zaf_elf_vxworks_output_symbol_hook(zaf_link_params *params, const char *name, elf_sym_rec *symbol,
                                        zaf_sect *, elf_link_sym *entry) {
  if (entry && elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED &&
      zaf_elf_vxworks_is_gott_symbol(params ? params->output : nullptr, name))
    symbol->info = elf_st_info(STB_GLOBAL, elf_st_type(symbol->info));
  return true;
}

// Rewrites relocations against symbols that only a dynamic object defines, so that they refer to
// the output section holding the definition. For section index 5 and type byte 2, info becomes
// 0x502, and the symbol's offset within that section moves into the addend.
bool zaf_elf_vxworks_emit_relocs(zaf_file *output, zaf_sect *section, elf_shdr_rec *header, elf_rel_rec *relocs,
                                 elf_link_sym **entries) {
  if (entries && (output->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC))) {
    const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
    const uint64_t count = header->entsize ? header->size / header->entsize * ops->relocs_per_ext_reloc : 0;
    for (uint64_t i = 0; i < count; i++) {
      elf_link_sym *entry = entries[i];
      if (!entry) continue;
      entry->elf_flags[2] |= REFERENCED_BY_EMITTED_RELOC;
      if (elf_link_kind(entry) != ZAF_LINK_ENTRY_DEFINED && elf_link_kind(entry) != ZAF_LINK_ENTRY_WEAK_DEFINED) continue;
      if (!(entry->elf_flags[0] & ELF_LINK_DEF_DYNAMIC) || (entry->elf_flags[0] & ELF_LINK_DEF_REGULAR)) continue;
      zaf_sect *defined_in = entry->u.def.section;
      if (!defined_in || !defined_in->output_section) continue;
      const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(defined_in->output_section->format_index));
      relocs[i].info = (index << 8) | (relocs[i].info & 0xff);
      relocs[i].addend += static_cast<int64_t>(entry->u.def.value + defined_in->output_offset);
      // Clearing the entry marks the record as already resolved to a section; left in place, it
      // would still tie the relocation to the symbol when the records are appended.
      entries[i] = nullptr;
    }
  }
  return _zaf_elf_append_output_relocs(output, section, header, relocs, entries);
}

// Reserves the tags with value 0, and zaf_elf_vxworks_tls_tag_value supplies the values from the
// same tag numbers. The two tables must therefore stay in step. A 0 in the tag array is an unused
// slot, and a missing section adds no tags.
bool zaf_elf_vxworks_add_tls_tags(zaf_file *file, zaf_link_params *params) {
  struct tags {
    const char *section;
    int64_t tag[3];
  };
  static constexpr tags table[] = {{".tls_data", {0x60000010, 0x60000011, 0x60000015}},
                                   {".tls_vars", {0x60000012, 0x60000013, 0}}};
  for (const tags &t : table) {
    if (!zaf_find_section(file, t.section)) continue;
    for (int64_t tag : t.tag)
      if (tag != 0 && !zaf_elf_link_push_dynamic_tag(params, tag, 0)) return false;
  }
  return true;
}

bool zaf_elf_vxworks_add_dynamic_tags(zaf_file *file, zaf_link_params *params, bool need_relocs) {
  if (!zaf_elf_link_add_std_dynamic_tags(file, params, need_relocs)) return false;
  const elf_link_symtab *table = zaf_elf_link_table(params);
  if (table && table->dynamic_sections_created && table->target_os == 2) return zaf_elf_vxworks_add_tls_tags(file, params);
  return true;
}
