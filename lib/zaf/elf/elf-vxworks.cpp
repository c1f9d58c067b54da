// VxWorks output rules: the GOTT symbols, the unloaded copy of the PLT
// relocations and the TLS dynamic tags.
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

bool zaf_elf_vxworks_is_gott_symbol(zaf_file *file, const char *name) {
  if (!name) return false;
  const char prefix = file ? file->target->symbol_prefix_char : 0;
  if (prefix != 0) {
    if (name[0] != prefix) return false;
    name++;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

bool zaf_elf_vxworks_add_symbol_hook(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol,
                                     const char **name, uint32_t *flags, zaf_sect **, uint64_t *) {
  const bool pic_or_shared = params && (params->output_kind == ZAF_LINK_PIE || params->output_kind == ZAF_LINK_SHARED);
  if ((pic_or_shared || (file->flags & ZAF_FILE_DYNAMIC)) && name && zaf_elf_vxworks_is_gott_symbol(file, *name)) {
    symbol->info = elf_st_info(STB_WEAK, elf_st_type(symbol->info));
    *flags |= ZAF_SYM_WEAK;
  }
  return true;
}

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
