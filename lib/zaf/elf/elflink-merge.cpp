// How an incoming ELF symbol meets the link-table entry of its name before
// the generic resolution, visibility merging, copying symbol attributes
// between entries and recording linker-script assignments.
#include "zaf/elf/elflink.h"

#include "zaf/libzaf.h"

bool elf_link_merge_incoming_sym(zaf_file *, zaf_link_params *, const char *, const elf_sym_rec *, zaf_sect **,
                                 uint64_t *, elf_link_sym **, zaf_file **, bool *, uint32_t *, bool *,
                                 zaf_file **, bool *, bool *, bool *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

void elf_link_merge_visibility(const zaf_target_ops *, elf_link_sym *, uint8_t, zaf_sect *, bool, bool) {}

void _zaf_elf_copy_sym_attrs(zaf_file *, zaf_link_sym *, zaf_link_sym *) {}

bool zaf_elf_record_script_assignment(zaf_file *, zaf_link_params *, const char *, bool, bool) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}
