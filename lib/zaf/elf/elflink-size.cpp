// Sizing the dynamic sections of a link once all its inputs were added:
// exporting and adjusting the dynamic symbols, the version definitions and
// needs, the stack flags and the standard dynamic tags.
#include "zaf/elf/elflink.h"

#include "zaf/libzaf.h"

bool elf_link_settle_sym_flags(zaf_link_params *, elf_link_sym *) { return true; }

bool elf_link_export_dynamic_sym(zaf_link_sym *, void *) { return true; }

bool elf_link_adjust_dynamic_sym(zaf_link_sym *, void *) { return true; }

bool zaf_elf_link_size_dynamic_sections(zaf_file *, const char *, const char *, const char *, const char *,
                                        const char *, const char *const *, zaf_link_params *, zaf_sect **interp) {
  if (interp) *interp = nullptr;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool zaf_elf_link_fixup_input_groups(zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool _zaf_elf_eh_frame_hdr_keep_or_drop(zaf_link_params *) { return true; }
