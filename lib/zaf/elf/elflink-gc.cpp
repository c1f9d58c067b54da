// Section garbage collection of ELF links: roots, marking through
// relocations, the sweep, vtable slot pruning, and the editing of .stab,
// .eh_frame and .sframe inputs once discarded code is known.
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

bool zaf_elf_link_collect_garbage(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool _zaf_elf_gc_mark_section(zaf_link_params *, zaf_sect *, elf_gc_mark_hook_fn) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

zaf_sect *zaf_elf_gc_reloc_target(zaf_link_params *, zaf_sect *, elf_gc_mark_hook_fn, elf_reloc_cookie *, bool *) {
  return nullptr;
}

bool zaf_elf_gc_mark_reloc(zaf_link_params *, zaf_sect *, elf_gc_mark_hook_fn, elf_reloc_cookie *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

zaf_sect *_zaf_elf_gc_target_section(zaf_sect *, zaf_link_params *, elf_rel_rec *, elf_link_sym *, elf_sym_rec *) {
  return nullptr;
}

bool _zaf_elf_gc_mark_extra(zaf_link_params *, elf_gc_mark_fn) { return false; }

bool _zaf_elf_gc_keep_dynamic_refs(elf_link_sym *, void *) { return true; }

void _zaf_elf_gc_keep_listed(zaf_link_params *) {}

zaf_sect *elf_gc_debug_section_target(zaf_sect *, zaf_link_params *, elf_rel_rec *, elf_link_sym *, elf_sym_rec *) {
  return nullptr;
}

bool zaf_elf_gc_note_vtable_parent(zaf_file *, zaf_sect *, elf_link_sym *, uint64_t) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool zaf_elf_gc_note_vtable_use(zaf_file *, zaf_sect *, elf_link_sym *, uint64_t) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool elf_gc_propagate_vtable_use(zaf_link_sym *, void *) { return true; }
bool elf_gc_clear_unused_vtable_relocs(zaf_link_sym *, void *) { return true; }
bool elf_gc_hide_unmarked_sym(zaf_link_sym *, void *) { return true; }

bool zaf_elf_gc_parse_eh_frame_entries(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

int zaf_elf_link_discard_info(zaf_file *, zaf_link_params *) { return 0; }
