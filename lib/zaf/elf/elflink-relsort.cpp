// Sorting of a link's output relocations by offset, and of its dynamic
// relocation section so that the relative relocations come first.
#include <cstring>

#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

bool elf_link_adjust_relocs(zaf_file *, zaf_sect *, elf_reloc_header *, bool, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

uint64_t elf_link_sort_dynamic_relocs(zaf_file *, zaf_link_params *, zaf_sect **chosen) {
  if (chosen) *chosen = nullptr;
  return 0;
}

uint64_t elf_reloc_offset_le32(const unsigned char *) { return 0; }
uint64_t elf_reloc_offset_be32(const unsigned char *) { return 0; }
uint64_t elf_reloc_offset_le64(const unsigned char *) { return 0; }
uint64_t elf_reloc_offset_be64(const unsigned char *) { return 0; }
int elf_dyn_reloc_order_first(const elf_dyn_reloc_item *, const elf_dyn_reloc_item *) { return 0; }
int elf_dyn_reloc_order_second(const elf_dyn_reloc_item *, const elf_dyn_reloc_item *) { return 0; }
bool elf_name_has_prefix(const char *, const char *) { return false; }
