// Small link-time operations of the ELF backend tables: passing an
// indirect entry's data on, hiding a symbol, the dynamic-export check and
// the common-symbol defaults.
#include "zaf/elf/elflink.h"

#include "zaf/libzaf.h"

void _zaf_elf_link_sym_copy_indirect(zaf_link_params *, elf_link_sym *, elf_link_sym *) {}

void _zaf_elf_link_sym_force_local(zaf_link_params *, elf_link_sym *, bool) {}

void elf_link_mark_export_listed(zaf_link_params *, elf_link_sym *, const elf_sym_rec *) {}

bool _zaf_elf_is_common_shndx(const elf_sym_rec *sym) { return sym->shndx == 0xfff2; }

uint32_t _zaf_elf_common_shndx_value(zaf_sect *) { return 0xfff2; }

zaf_sect *_zaf_elf_common_sect_default(zaf_sect *) { return &zaf_com_section; }

bool _zaf_elf_pass_as_needed_notice(zaf_file *, zaf_link_params *, int) { return true; }
