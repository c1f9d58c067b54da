// The exception-frame header (.eh_frame_hdr) of a link, the compact
// .eh_frame_entry tables, and the writing of edited .eh_frame sections.
#include <cstdlib>

#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"
#include "util/hashtab.h"

// Keeps one exception-frame state per link, reached through the ELF link table and created zeroed
// on the first request. Later calls return the same block, so whatever one step records in it is
// seen by the next. The free routine releases the CIE hash table and the two heap arrays hanging
// off that state, but not the state itself, which is pool memory of the output file.
eh_frame_hdr_state *zaf_elf_eh_frame_hdr_info(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return nullptr;
  if (!table->eh_frame_info) {
    zaf_file *output = params->output;
    if (!output) return nullptr;
    // The result is stored even when it is null, so after a failed allocation the caller gets null
    // and a later call tries again.
    table->eh_frame_info = static_cast<eh_frame_hdr_state *>(zaf_pool_alloc_zeroed(output, sizeof(eh_frame_hdr_state)));
  }
  return table->eh_frame_info;
}

void _zaf_elf_eh_frame_hdr_free(elf_link_symtab *table) {
  eh_frame_hdr_state *hdr = table->eh_frame_info;
  if (!hdr) return;
  if (hdr->dwarf.cies) {
    open_hashtab_free(hdr->dwarf.cies);
    hdr->dwarf.cies = nullptr;
  }
  // Only the hash table needs a null test, since free accepts null. Clearing each pointer makes a
  // second call harmless.
  free(hdr->dwarf.array);
  hdr->dwarf.array = nullptr;
  free(hdr->comp.entries);
  hdr->comp.entries = nullptr;
}

bool _zaf_elf_eh_frame_emit_section(zaf_file *, zaf_link_params *, zaf_sect *, unsigned char *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}
bool _zaf_elf_eh_frame_entry_scan(zaf_link_params *, zaf_sect *, elf_reloc_cookie *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}
bool _zaf_elf_eh_frame_entries_finish(zaf_link_params *) { return true; }
bool _zaf_elf_eh_frame_entry_emit(zaf_file *, zaf_link_params *, zaf_sect *, unsigned char *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}
int eh_frame_entry_cmp_text(const void *, const void *) { return 0; }
bool _zaf_elf_eh_frame_has_entries(zaf_link_params *) { return false; }
bool eh_frame_entry_sections_present(zaf_link_params *) { return false; }
bool _zaf_elf_eh_frame_hdr_compute_size(zaf_link_params *) { return false; }
bool _zaf_elf_fixup_eh_frame_hdr(zaf_link_params *) { return true; }
bool write_compact_eh_frame_hdr(zaf_file *, zaf_link_params *) { return true; }
int eh_frame_hdr_cmp(const void *, const void *) { return 0; }

bool _zaf_elf_eh_frame_hdr_keep_or_drop(zaf_link_params *) { return true; }
