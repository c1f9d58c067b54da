// Sections linked once: COMDAT groups and link-once sections, the kept copy
// that stands for a discarded one, and the comparison of two sections'
// symbols.
#include "zaf/elf/elflink.h"

bool _zaf_elf_drop_duplicate_section(zaf_file *, zaf_sect *, zaf_link_params *) { return false; }

zaf_sect *_zaf_elf_kept_section_for(zaf_sect *, zaf_link_params *) { return nullptr; }

bool zaf_elf_match_section_symbols(zaf_sect *, zaf_sect *, zaf_link_params *) { return false; }

elf_section_symbol_header *elf_link_build_section_symbol_index(uint64_t, const elf_sym_rec *) { return nullptr; }

int elf_link_symbol_name_order(const elf_named_symbol *, const elf_named_symbol *) { return 0; }

int elf_link_symbol_index_order(const elf_sym_rec *, const elf_sym_rec *) { return 0; }
