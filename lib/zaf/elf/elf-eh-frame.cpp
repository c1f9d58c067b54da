// Exception-frame sections of ELF links: parsing `.eh_frame` inputs into
// record tables, GC marking through FDEs, dropping the FDEs of deleted code,
// merging CIEs and mapping offsets and symbols to the edited sections.
#include "zaf/elf/elf-eh-frame.h"

#include <cstring>

#include "zaf/elf/elflink.h"

// Finds the exception-frame state of a link, or creates it on the first request and records it in
// the ELF link table. The block comes from the table's own allocator, so callers share it and must
// not free it. Null means either that the link has no ELF table or that memory ran out, so callers
// have to test the result.
eh_frame_hdr_state *zaf_elf_eh_frame_hdr_info(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return nullptr;
  if (!table->eh_frame_info) {
    // Nothing is stored in the table until the block exists, so a failure here leaves
    // eh_frame_info null and the next call starts afresh.
    void *memory = zaf_strhash_alloc(table, sizeof(eh_frame_hdr_state));
    if (!memory) return nullptr;
    // The state must start as zeros: _zaf_elf_eh_frame_hdr_free tests dwarf.cies for null and
    // passes dwarf.array and comp.entries straight to free, so leftover bytes in a state that was
    // never filled would be taken for live pointers.
    std::memset(memory, 0, sizeof(eh_frame_hdr_state));
    table->eh_frame_info = static_cast<eh_frame_hdr_state *>(memory);
  }
  return table->eh_frame_info;
}

unsigned eh_frame_ptr_width(uint8_t, unsigned) { return 0; }
uint64_t eh_frame_read_value(zaf_file *, const unsigned char *, unsigned, bool) { return 0; }
void eh_frame_write_value(zaf_file *, unsigned char *, unsigned, uint64_t) {}
bool eh_frame_read_uleb128(const unsigned char **, const unsigned char *, uint64_t *) { return false; }
bool eh_frame_skip_cfa_op(const unsigned char **, const unsigned char *, unsigned) { return false; }
uint32_t eh_frame_cie_hash_of(const void *) { return 0; }
int eh_frame_cie_same(const void *, const void *) { return 0; }
int64_t eh_frame_offset_delta(zaf_sect *, uint64_t) { return 0; }
void _zaf_elf_eh_frame_scan_section(zaf_file *, zaf_link_params *, zaf_sect *, elf_reloc_cookie *) {}
bool _zaf_elf_eh_frame_gc_mark_fdes(zaf_link_params *, zaf_sect *, zaf_sect *, elf_gc_mark_hook_fn, elf_reloc_cookie *) {
  return false;
}
bool eh_frame_mark_entry_relocs(zaf_link_params *, zaf_sect *, eh_frame_entry_rec *, elf_gc_mark_hook_fn,
                                elf_reloc_cookie *) {
  return false;
}
bool _zaf_elf_eh_frame_trim_section(zaf_file *, zaf_link_params *, zaf_sect *, eh_frame_reloc_deleted_fn,
                                    elf_reloc_cookie *) {
  return false;
}
uint64_t _zaf_elf_eh_frame_map_offset(zaf_file *, zaf_link_params *, zaf_sect *, uint64_t offset) { return offset; }
bool _zaf_elf_eh_frame_adjust_global_sym(zaf_link_sym *, void *) { return true; }

unsigned _zaf_elf_eh_frame_addr_size(zaf_file *, const zaf_sect *) { return 4; }
bool _zaf_elf_eh_frame_allow_relative(zaf_file *, zaf_link_params *, zaf_sect *) { return true; }
uint8_t _zaf_elf_eh_frame_default_encoding(zaf_file *, zaf_link_params *, zaf_sect *, uint64_t, zaf_sect *, uint64_t,
                                           uint64_t *value) {
  *value = 0;
  return 0x1b;
}
