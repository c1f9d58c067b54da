// Symbol versions in ELF links: binding entries to version-script nodes,
// hiding what the script makes local, and the version needs of the output
// on the shared libraries it links against.
#include "zaf/elf/elflink.h"

#include "zaf/elf/elf-dynamic.h"
#include "zaf/libzaf.h"

bool elf_link_assign_sym_version(zaf_link_sym *, void *state) {
  static_cast<elf_link_version_walk *>(state)->failed = true;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool elf_link_find_version_node(zaf_link_params *, elf_link_sym *, const char *, elf_version_node **node,
                                bool *hide) {
  *node = nullptr;
  *hide = false;
  return false;
}

bool zaf_elf_link_apply_version_hiding(zaf_link_params *, elf_link_sym *) { return false; }

bool elf_link_collect_version_need(zaf_link_sym *, void *state) {
  static_cast<elf_link_need_walk *>(state)->failed = true;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

elf_verneed_rec *zaf_elf_add_glibc_version_need(elf_link_need_walk *, elf_verneed_rec *, const char *, int *) {
  return nullptr;
}

void zaf_elf_add_glibc_version_needs(elf_link_need_walk *, const char *const *) {}

void _zaf_elf_need_dt_relr_version(elf_link_need_walk *) {}
