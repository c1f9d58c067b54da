// Exception-frame sections of ELF links: the record table of a parsed
// `.eh_frame` input, the CIE copies used for merging, and the operations
// the link steps call (the header state is in elflink.h).
#pragma once

#include <cstdint>

#include "util/hashtab.h"
#include "zaf/elf/link/elflink.h"

// DW_EH_PE pointer encodings: low 4 bits the form, bits 4-6 the application.
inline constexpr uint8_t DW_EH_PE_absptr = 0x00;
inline constexpr uint8_t DW_EH_PE_udata2 = 0x02;
inline constexpr uint8_t DW_EH_PE_udata4 = 0x03;
inline constexpr uint8_t DW_EH_PE_udata8 = 0x04;
inline constexpr uint8_t DW_EH_PE_signed = 0x08;
inline constexpr uint8_t DW_EH_PE_sdata4 = 0x0b;
inline constexpr uint8_t DW_EH_PE_pcrel = 0x10;
inline constexpr uint8_t DW_EH_PE_textrel = 0x20;
inline constexpr uint8_t DW_EH_PE_datarel = 0x30;
inline constexpr uint8_t DW_EH_PE_aligned = 0x50;
inline constexpr uint8_t DW_EH_PE_omit = 0xff;

struct eh_frame_cie_rec;

// One CIE, FDE or terminator of a parsed `.eh_frame` input section.
struct eh_frame_entry_rec {
  union {
    struct {
      eh_frame_entry_rec *cie;               // its CIE's record; null when the FDE is to be dropped
      eh_frame_entry_rec *next_for_section;  // the FDE list of the code section it describes
    } fde;
    struct {
      // By state: the full record while removed and not merged, the record
      // it was merged with (removed, merged), or its section (kept).
      union {
        eh_frame_cie_rec *full_cie;
        eh_frame_entry_rec *merged_with;
        zaf_sect *section;
      } u;
      // Widths: the parse bounds the personality offset and the lengths of
      // the augmentation string and data by the record, not by a byte.
      uint32_t personality_offset;  // from the CIE start + 8
      uint8_t augmentation_string_length;
      uint32_t augmentation_data_length;  // the bytes the augmentation letters read
      uint32_t augmentation_data_end;     // from the CIE start
      uint8_t gc_mark : 1;
      uint8_t make_lsda_relative : 1;
      uint8_t make_personality_relative : 1;
      uint8_t personality_pcrel : 1;
      uint8_t personality_aligned8 : 1;
      uint8_t add_fde_encoding : 1;
      uint8_t merged : 1;
    } cie;
  } u;
  uint32_t reloc_index;  // its first relocation
  uint32_t size;         // including the 4-byte length
  uint32_t offset;       // in the input
  uint32_t new_offset;   // in the edited input
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint32_t lsda_offset;  // from the FDE's initial location
  uint8_t is_cie : 1;
  uint8_t removed : 1;
  uint8_t add_augmentation_size : 1;
  uint8_t make_relative : 1;
  // DW_CFA_set_loc operands: [0] the count, then each operand's offset from
  // the record start + 8; null when none are recorded.
  uint32_t *set_loc;
};

// A CIE as read, compared when CIEs of several inputs are merged.
struct eh_frame_cie_rec {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  // The relocation index while parsing; then the link entry of a global
  // personality routine, or the file identifier and symbol index of a
  // local one.
  union {
    uint64_t reloc_index;
    elf_link_sym *entry;
    struct {
      uint32_t file_id;
      uint32_t sym_index;
    } local;
  } personality;
  eh_frame_entry_rec *cie_inf;
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint32_t initial_insn_length;  // the full length
  uint8_t can_make_lsda_relative;
  unsigned char initial_instructions[50];
};

// The record table of a parsed `.eh_frame` input (elf_sect_data.kind_data,
// section kind ELF_KIND_EH_FRAME).
struct eh_frame_sect_table {
  uint32_t count;
  eh_frame_cie_rec *cies;  // freed after trimming
  eh_frame_entry_rec *entries;
};

// ---- Parsing, marking, trimming and mapping (elf-eh-frame.cpp) -------------------------

// Width in bytes of a pointer of the given encoding: 2, 4 or 8 for the
// fixed forms, the address size for absolute pointers, 0 otherwise.
[[nodiscard]] unsigned eh_frame_ptr_width(uint8_t encoding, unsigned address_size);
// Reads a width-byte value (signed when the encoding says so) in the file's
// byte order; writes one back.
[[nodiscard]] uint64_t eh_frame_read_value(zaf_file *file, const unsigned char *bytes, unsigned width,
                                           bool is_signed);
void eh_frame_write_value(zaf_file *file, unsigned char *bytes, unsigned width, uint64_t value);
// Reads a ULEB128 at *cursor below end, moving the cursor; false when it
// runs past end.
[[nodiscard]] bool eh_frame_read_uleb128(const unsigned char **cursor, const unsigned char *end, uint64_t *value);
// Skips one call-frame instruction at *cursor; false (cursor at end) when it
// is invalid or runs past end.  encoded_ptr_width is the DW_CFA_set_loc
// operand width.
[[nodiscard]] bool eh_frame_skip_cfa_op(const unsigned char **cursor, const unsigned char *end,
                                        unsigned encoded_ptr_width);
// open_hashtab callbacks of the CIE merge table.
[[nodiscard]] uint32_t eh_frame_cie_hash_of(const void *entry);
[[nodiscard]] int eh_frame_cie_same(const void *entry, const void *key);
// The amount a symbol at offset of a parsed `.eh_frame` section moves by.
[[nodiscard]] int64_t eh_frame_offset_delta(zaf_sect *section, uint64_t offset);

// Parses one input `.eh_frame` section into its record table.
void _zaf_elf_eh_frame_scan_section(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                    elf_reloc_cookie *cookie);
// GC: marks what the FDEs of a kept code section refer to.
[[nodiscard]] bool _zaf_elf_eh_frame_gc_mark_fdes(zaf_link_params *params, zaf_sect *section, zaf_sect *eh_frame,
                                                  elf_gc_mark_hook_fn mark, elf_reloc_cookie *cookie);
[[nodiscard]] bool eh_frame_mark_entry_relocs(zaf_link_params *params, zaf_sect *eh_frame, eh_frame_entry_rec *entry,
                                              elf_gc_mark_hook_fn mark, elf_reloc_cookie *cookie);
// The predicate: the relocation at the cookie's position refers to deleted code.
using eh_frame_reloc_deleted_fn = bool (*)(uint64_t offset, void *cookie);
// Drops the FDEs of deleted code, merges CIEs and computes new offsets; true
// when anything changed.
[[nodiscard]] bool _zaf_elf_eh_frame_trim_section(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                                  eh_frame_reloc_deleted_fn deleted, elf_reloc_cookie *cookie);
// Output offset of an input offset: -1 (as uint64) for a removed record, -2
// where no relocation is needed.
[[nodiscard]] uint64_t _zaf_elf_eh_frame_map_offset(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                    uint64_t offset);
// Link-hash walk callback moving globals defined in edited sections.
[[nodiscard]] bool _zaf_elf_eh_frame_adjust_global_sym(zaf_link_sym *entry, void *unused);

// Backend defaults.
[[nodiscard]] unsigned _zaf_elf_eh_frame_addr_size(zaf_file *file, const zaf_sect *section);
[[nodiscard]] bool _zaf_elf_eh_frame_allow_relative(zaf_file *file, zaf_link_params *params, zaf_sect *section);
[[nodiscard]] uint8_t _zaf_elf_eh_frame_default_encoding(zaf_file *output, zaf_link_params *params,
                                                         zaf_sect *target_section, uint64_t offset,
                                                         zaf_sect *place_section, uint64_t place_offset,
                                                         uint64_t *value);
