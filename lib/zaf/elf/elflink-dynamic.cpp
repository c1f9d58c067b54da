// The dynamic-linking sections that symbol intake makes: the choice of the
// file holding them, .dynsym/.dynstr/.dynamic and the version and hash
// sections, the GOT, PLT and copy-relocation sections, and dynamic symbols.
#include "zaf/elf/elflink.h"

#include "zaf/libzaf.h"

namespace {

bool not_yet() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

}  // namespace

bool zaf_elf_link_pick_dynobj(zaf_file *, zaf_link_params *) { return not_yet(); }

elf_link_sym *zaf_elf_link_define_section_sym(zaf_file *, zaf_link_params *, zaf_sect *, const char *) {
  not_yet();
  return nullptr;
}

bool _zaf_elf_make_got_sections(zaf_file *, zaf_link_params *) { return not_yet(); }

bool _zaf_elf_make_plt_and_copy_sections(zaf_file *, zaf_link_params *) { return not_yet(); }

bool zaf_elf_link_create_dynamic_sections(zaf_file *, zaf_link_params *) { return not_yet(); }

bool zaf_elf_link_make_sym_dynamic(zaf_link_params *, elf_link_sym *) { return not_yet(); }
