// ELF link services.  The ELF link itself is not built yet: the services
// that the output rules already call refuse the operation.
#include "zaf/elf/elflink.h"

namespace {

bool not_yet() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

}  // namespace

bool zaf_elf_link_make_sym_dynamic(zaf_link_params *, elf_link_sym *) { return not_yet(); }

bool zaf_elf_link_push_dynamic_tag(zaf_link_params *, int64_t, uint64_t) { return not_yet(); }

bool zaf_elf_link_add_std_dynamic_tags(zaf_file *, zaf_link_params *, bool) { return not_yet(); }

bool _zaf_elf_append_output_relocs(zaf_file *, zaf_sect *, elf_shdr_rec *, elf_rel_rec *, elf_link_sym **) {
  return not_yet();
}
