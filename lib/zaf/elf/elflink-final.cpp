// The final link of an ELF output: symbol table, section contents and
// relocations, finished dynamic sections.
#include "zaf/elf/elflink.h"

// Closes an ELF link with a refusal: zaf_elf_final_link sets ZAF_E_INVALID_OPERATION and returns
// false. The garbage-collecting variant runs the GOT step first and then takes the same path, so
// it ends with the same error. The helpers return fixed results and leave their arguments
// unchanged.
bool zaf_elf_final_link(zaf_file *output, zaf_link_params *params) {
  (void)output;
  (void)params;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool zaf_elf_gc_finalize_got_offsets(zaf_file *output, zaf_link_params *params) {
  (void)output;
  (void)params;
  return true;
}

bool zaf_elf_gc_common_final_link(zaf_file *output, zaf_link_params *params) {
  // GOT offsets come before the final link, which would otherwise write them unsettled; a failure
  // here stops the link.
  if (!zaf_elf_gc_finalize_got_offsets(output, params)) return false;
  return zaf_elf_final_link(output, params);
}

int elf_final_link_output_symbol(elf_final_link_state *state, const char *name, elf_sym_rec *sym, zaf_sect *section,
                                 elf_link_sym *entry, uint64_t *index) {
  (void)state, (void)name, (void)sym, (void)section, (void)entry, (void)index;
  return 0;
}

bool elf_final_link_flush_symbols(elf_final_link_state *state) {
  (void)state;
  return true;
}

void elf_final_link_state_free(zaf_file *output, elf_final_link_state *state) { (void)output, (void)state; }

bool elf_final_link_alloc_reloc_buffers(zaf_file *output, elf_reloc_header *header) {
  (void)output, (void)header;
  return true;
}

bool elf_link_resolve_merged_sym_value(zaf_link_sym *entry, void *data) {
  (void)entry, (void)data;
  return true;
}
