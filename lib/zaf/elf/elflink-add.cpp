// Adding an input's symbols to the ELF link table: objects, shared
// libraries and the needed members of archives.
#include "zaf/elf/elflink.h"

#include "zaf/libzaf.h"

// Answers the symbol-intake entry points of the ELF linker with fixed results. Adding an input
// fails with ZAF_E_INVALID_OPERATION, lookups give null and the setters store nothing, so no call
// here changes the link table or depends on an earlier one.
bool elf_link_add_object_symbols(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

zaf_link_sym *_zaf_elf_archive_sym_find(zaf_file *, zaf_link_params *, const char *) { return nullptr; }

bool elf_link_is_listed_needed(const char *, elf_link_needed *, elf_link_needed *) { return false; }

bool elf_link_check_versioned_symbol(zaf_link_params *, elf_link_sym *) { return false; }

int elf_link_weakdef_order(const elf_link_sym *, const elf_link_sym *) { return 0; }

void zaf_elf_set_needed_name(zaf_file *, const char *) {}

const char *zaf_elf_get_needed_name(zaf_file *) { return nullptr; }

int zaf_elf_get_dyn_lib_class(zaf_file *) { return 0; }

void zaf_elf_set_dyn_lib_class(zaf_file *, int) {}

elf_link_needed *zaf_elf_get_needed_list(zaf_file *, zaf_link_params *) { return nullptr; }

elf_link_needed *zaf_elf_get_runpath_list(zaf_file *, zaf_link_params *) { return nullptr; }

// Success with a null list stands for no entries. The caller's pointer is overwritten, so it need
// not be initialised first.
bool zaf_elf_read_needed_entries(zaf_file *, elf_link_needed **list) {
  *list = nullptr;
  return true;
}

bool zaf_elf_sections_same_type(zaf_file *, zaf_sect *, zaf_file *, zaf_sect *) { return true; }
