// The dynamic symbol table of an ELF link: final numbering, the SysV and GNU
// hash tables, .gnu.version and the finished .dynstr with every string
// offset recorded before it was final.
#include "zaf/elf/elflink.h"

#include "zaf/elf/elf-dynamic.h"
#include "zaf/libzaf.h"

bool zaf_elf_size_dynsym_hash_dynstr(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

uint64_t zaf_elf_link_renumber_dynsyms(zaf_file *, zaf_link_params *, uint64_t *section_sym_count) {
  if (section_sym_count) *section_sym_count = 0;
  return 0;
}

uint64_t zaf_elf_link_bucket_count(zaf_link_params *, const uint64_t *, uint64_t, bool) { return 0; }

bool _zaf_elf_sym_enters_hash(elf_link_sym *) { return false; }

int zaf_elf_link_record_local_dynsym(zaf_link_params *, zaf_file *, int64_t) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return 0;
}

int64_t zaf_elf_link_local_dynsym_index(zaf_link_params *, zaf_file *, int64_t) { return -1; }
