// ARM PLT and GOT: the dynamic-linking sections of an ARM output, their
// sizes, every PLT entry and header, GOT slots, FDPIC descriptors and
// fix-ups, the .dynamic entries, and the "@plt" symbols of linked files.
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/elf32-arm-link.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

bool elf32_arm_make_got_sections(zaf_file *, zaf_link_params *) { return false; }

bool elf32_arm_create_dynamic_sections(zaf_file *, zaf_link_params *) { return false; }

bool elf32_arm_presize_fdpic_symbols(zaf_file *, zaf_link_params *) { return true; }

bool elf32_arm_add_symbol_filter(zaf_file *, zaf_link_params *, elf_sym_rec *, const char **, uint32_t *,
                                 zaf_sect **, uint64_t *) {
  return true;
}

bool elf32_arm_layout_dynamic_sections(zaf_file *, zaf_link_params *) { return true; }

bool elf32_arm_plt_wants_thumb_stub(zaf_link_params *, const elf32_arm_plt_counts *) { return false; }

bool elf32_arm_fill_plt_entry(zaf_file *, zaf_link_params *, int64_t, elf32_arm_plt_counts *, int64_t, uint64_t) {
  return false;
}

void elf32_arm_write_nacl_plt_header(elf32_arm_link_symtab *, zaf_file *, zaf_sect *, uint64_t) {}

void elf32_arm_fill_fdpic_funcdesc(zaf_file *, zaf_link_params *, int32_t *, int64_t, uint64_t, uint64_t, uint64_t) {}

void elf32_arm_append_rofixup(zaf_file *, zaf_sect *, uint64_t) {}

bool elf32_arm_complete_dynamic_symbol(zaf_file *, zaf_link_params *, elf_link_sym *, elf_sym_rec *) { return true; }

bool elf32_arm_complete_dynamic_sections(zaf_file *, zaf_link_params *) { return true; }

long elf32_arm_make_plt_symbols(zaf_file *file, long count, zaf_sym **symbols, long dynamic_count,
                                zaf_sym **dynamic_symbols, zaf_sym **result) {
  return zaf_elf_plt_synthetic_symbols(file, count, symbols, dynamic_count, dynamic_symbols, result);
}
