// Helpers shared by the units of the DWARF reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "zaf/dwarf/dwarf2.h"

// A fixed-size value of 1, 2, 4 or 8 bytes in the file's data byte order;
// 0 with the cursor at the end when the bytes run past it.
uint64_t dwarf2_read_fixed_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end,
                                unsigned bytes);
inline uint64_t dwarf2_read_fixed(const zaf_file *file, const unsigned char **cursor, const unsigned char *end,
                                  unsigned bytes) {
  // One byte, and little-endian data on a little-endian host, are read
  // here; the rest through the target's readers.
  const unsigned char *p = *cursor;
  if (p < end && static_cast<size_t>(end - p) >= bytes) {
    if (bytes == 1) {
      *cursor = p + 1;
      return p[0];
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (file->target->data_byte_order == ZAF_ORDER_LITTLE) {
      switch (bytes) {
        case 2: {
          uint16_t value;
          memcpy(&value, p, sizeof value);
          *cursor = p + sizeof value;
          return value;
        }
        case 4: {
          uint32_t value;
          memcpy(&value, p, sizeof value);
          *cursor = p + sizeof value;
          return value;
        }
        case 8: {
          uint64_t value;
          memcpy(&value, p, sizeof value);
          *cursor = p + sizeof value;
          return value;
        }
        default: break;
      }
    }
#endif
  }
  return dwarf2_read_fixed_long(file, cursor, end, bytes);
}
// The forms below 64 whose values are integers, and those whose values
// are strings, one bit each.
inline constexpr uint64_t dwarf2_form_bits(std::initializer_list<uint32_t> forms) {
  uint64_t bits = 0;
  for (uint32_t form : forms) bits |= uint64_t{1} << form;
  return bits;
}
inline constexpr uint64_t DWARF2_INTEGER_FORMS = dwarf2_form_bits(
    {dw::FORM_addr, dw::FORM_data1, dw::FORM_data2, dw::FORM_data4, dw::FORM_data8, dw::FORM_flag, dw::FORM_sdata,
     dw::FORM_udata, dw::FORM_ref_addr, dw::FORM_ref1, dw::FORM_ref2, dw::FORM_ref4, dw::FORM_ref8,
     dw::FORM_ref_udata, dw::FORM_sec_offset, dw::FORM_flag_present, dw::FORM_addrx, dw::FORM_addrx1,
     dw::FORM_addrx2, dw::FORM_addrx3, dw::FORM_addrx4, dw::FORM_ref_sig8, dw::FORM_implicit_const});
inline constexpr uint64_t DWARF2_STRING_FORMS =
    dwarf2_form_bits({dw::FORM_string, dw::FORM_strp, dw::FORM_line_strp, dw::FORM_strx, dw::FORM_strx1,
                      dw::FORM_strx2, dw::FORM_strx3, dw::FORM_strx4});
// Whether a form's values are integers, or strings.
inline bool dwarf2_form_is_integer(uint32_t form) {
  return form < 64 ? (DWARF2_INTEGER_FORMS >> form) & 1 : form == dw::FORM_GNU_ref_alt;
}
inline bool dwarf2_form_is_string(uint32_t form) {
  return form < 64 ? (DWARF2_STRING_FORMS >> form) & 1 : form == dw::FORM_GNU_strp_alt;
}
// LEB128 values; 0 at or past the end.
uint64_t dwarf2_uleb_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end);
inline uint64_t dwarf2_uleb(const zaf_file *file, const unsigned char **cursor, const unsigned char *end) {
  const unsigned char *p = *cursor;
  if (p >= end) return 0;
  if (p[0] < 0x80) {
    *cursor = p + 1;
    return p[0];
  }
  if (end - p >= 2 && p[1] < 0x80) {
    *cursor = p + 2;
    return (p[0] & 0x7fu) | uint64_t{p[1]} << 7;
  }
  return dwarf2_uleb_long(file, cursor, end);
}
int64_t dwarf2_sleb_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end);
inline int64_t dwarf2_sleb(const zaf_file *file, const unsigned char **cursor, const unsigned char *end) {
  const unsigned char *p = *cursor;
  if (p >= end) return 0;
  if (p[0] < 0x80) {
    *cursor = p + 1;
    // Bit 6 is the sign.
    return static_cast<int64_t>(uint64_t{p[0]} << 57) >> 57;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    *cursor = p + 2;
    return static_cast<int64_t>(((p[0] & 0x7fu) | uint64_t{p[1]} << 7) << 50) >> 50;
  }
  return dwarf2_sleb_long(file, cursor, end);
}
// _zaf_dwarf2_load_section for a section of fs, read with fs's symbols;
// a large section whose contents are its stored bytes maps the file.
bool dwarf2_load_section_long(dwarf2_file_sections *fs, const dwarf2_section_name_pair *pair, uint64_t offset,
                              unsigned char **buffer, uint64_t *size);
inline bool dwarf2_load_section(dwarf2_file_sections *fs, const dwarf2_section_name_pair *pair, uint64_t offset,
                                unsigned char **buffer, uint64_t *size) {
  // A section loaded already, asked at an offset within it.
  if (*buffer && offset < *size) return true;
  return dwarf2_load_section_long(fs, pair, offset, buffer, size);
}
// Frees a section buffer of fs, or undoes its mapping.
void dwarf2_free_section(dwarf2_file_sections *fs, unsigned char *buffer);
// Says that no lookup needs bytes [from, to) of the section buffer of fs
// any more as far as the reader knows: when the buffer maps the file, the
// pages that only such bytes lie in go back to the system (a later read of
// them brings them in again from the file).
void dwarf2_section_done(dwarf2_file_sections *fs, const unsigned char *buffer, uint64_t from, uint64_t to);
// The string at offset of a loaded section, null when empty or outside.
const char *dwarf2_string_at(const unsigned char *buffer, uint64_t size, uint64_t offset);

// Gives every section the spreading moved its own address back.
void dwarf2_restore_addresses(dwarf2_reader_state *state);

// A unit's extent in .debug_info, half-open.
struct dwarf2_unit_key {
  uint64_t start;
  uint64_t end;
};

// The text of a file number outside the table, or of none.
extern const char dwarf2_unknown_path[];
// The slots of names rows were given that are not paths of their table.
inline constexpr uint32_t DWARF2_OTHER_NAME_SLOT = 0x80000000u;
// Bytes kept after the last row bits, so that a field is read with two
// loads whatever its place.
inline constexpr uint64_t DWARF2_ROW_BITS_PADDING = 16;

// The 8 bytes of row bits at p as one word, byte 0 lowest, and back.
inline uint64_t dwarf2_bits_word(const unsigned char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}
inline void dwarf2_put_bits_word(unsigned char *p, uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  memcpy(p, &word, sizeof word);
}

// The width bits (at most 64) at bit position at of bits: bit n is bit
// n % 8 of byte n / 8.
inline uint64_t dwarf2_bits_at(const unsigned char *bits, uint64_t at, unsigned width) {
  if (width == 0) return 0;
  const unsigned char *p = bits + (at >> 3);
  unsigned shift = static_cast<unsigned>(at & 7);
  uint64_t value = dwarf2_bits_word(p) >> shift;
  if (shift + width > 64) value |= uint64_t{p[8]} << (64 - shift);
  return width == 64 ? value : value & ((uint64_t{1} << width) - 1);
}

// The slot in table of path, the path of file number in table from (null
// when memory was short: slot 0); 0 when memory is short.
uint32_t dwarf2_path_slot(dwarf2_line_table *table, const dwarf2_line_table *from, uint64_t number,
                          const char *path);
// The name of a row's file slot.
const char *dwarf2_row_file(const dwarf2_line_table *table, uint32_t slot);
// Row i of a sequence; the file is its slot.
void dwarf2_read_row(const dwarf2_line_table *table, const dwarf2_row_sequence *seq, uint32_t i,
                     dwarf2_line_row *row);
// The address of row i of a sequence.
inline uint64_t dwarf2_row_address(const dwarf2_line_table *table, const dwarf2_row_sequence *seq, uint32_t i) {
  return seq->address_base +
         dwarf2_bits_at(table->row_bits, seq->bits + uint64_t{i} * seq->row_width, seq->widths[DWARF2_ROW_ADDRESS]);
}

// The path of a file number, kept by the table until it is freed; null
// when memory is short.
const char *dwarf2_line_path(dwarf2_line_table *table, uint64_t number);
// The slot in its own table of file number's path, the path made on first
// use (dwarf2_line_path); 0 when memory is short.
inline uint32_t dwarf2_line_slot(dwarf2_line_table *table, uint64_t number) {
  uint64_t index = table->dwarf5_numbering ? number : number - 1;
  if ((table->dwarf5_numbering || number != 0) && index < table->file_count && index < table->path_count &&
      table->paths[index])
    return static_cast<uint32_t>(index) + 2;
  return dwarf2_path_slot(table, table, number, dwarf2_line_path(table, number));
}
// Frees the heap arrays of a line table.
void dwarf2_free_line_table(dwarf2_line_table *table);
// An empty trie leaf of that capacity in the file's arena.
dwarf2_trie_node *dwarf2_trie_new_leaf(zaf_file *file, uint32_t capacity);
// Frees what the units of a file keep while their range lists are built.
void dwarf2_free_range_builds(dwarf2_file_sections *fs);
// Decodes the unit's line program once (the first half of the unit scan).
bool dwarf2_decode_lines(dwarf2_unit_rec *unit);
// Reads the value of an attribute.
const unsigned char *dwarf2_read_attribute_long(dwarf2_attr_value *value, const dwarf2_abbrev_attr *decl,
                                                dwarf2_unit_rec *unit, const unsigned char *cursor,
                                                const unsigned char *end);
__attribute__((always_inline)) inline const unsigned char *dwarf2_read_attribute(dwarf2_attr_value *value,
                                                                                  const dwarf2_abbrev_attr *decl,
                                                                                  dwarf2_unit_rec *unit,
                                                                                  const unsigned char *cursor,
                                                                                  const unsigned char *end) {
  // The commonest forms are read here; the rest, and every value at the
  // end, by the full reader.
  if (cursor < end) {
    uint32_t form = decl->form;
    unsigned bytes = 0;
    bool string = false;
    switch (form) {
      case dw::FORM_data1:
      case dw::FORM_flag:
      case dw::FORM_ref1: bytes = 1; break;
      case dw::FORM_data2:
      case dw::FORM_ref2: bytes = 2; break;
      case dw::FORM_data4:
      case dw::FORM_ref4: bytes = 4; break;
      case dw::FORM_addrx:
        if (unit->has_addr_base) {
          value->name = decl->name;
          value->form = form;
          value->block = {0, nullptr};
          value->u = _zaf_dwarf2_indexed_address(dwarf2_uleb(unit->file, &cursor, end), unit);
          return cursor;
        }
        break;
      case dw::FORM_strx1:
        bytes = 1;
        string = true;
        break;
      case dw::FORM_strx2:
        bytes = 2;
        string = true;
        break;
      default: break;
    }
    if (bytes && (!string || unit->has_str_offsets_base)) {
      value->name = decl->name;
      value->form = form;
      value->block = {0, nullptr};
      uint64_t v = dwarf2_read_fixed(unit->file, &cursor, end, bytes);
      if (string) value->str = _zaf_dwarf2_indexed_string(v, unit);
      else value->u = v;
      return cursor;
    }
  }
  return dwarf2_read_attribute_long(value, decl, unit, cursor, end);
}
// The position after one value as the full reading gives it, with its
// reports and its loads of sections; a value that can have neither (any,
// when quiet says none of the DIE's can) is stepped over.  Null where the
// full reading fails.
const unsigned char *dwarf2_step_over_value_long(dwarf2_unit_rec *unit, const dwarf2_abbrev_attr *decl,
                                                 const unsigned char *p, bool quiet);
// The position after a value of form at p (which lies before end) when
// one LEB128 number gives its size (the value itself, or the count of the
// bytes after it); null for the other forms.
inline const unsigned char *dwarf2_skip_leb_form(const zaf_file *file, uint32_t form, const unsigned char *p,
                                                 const unsigned char *end) {
  switch (form) {
    case dw::FORM_sdata:
    case dw::FORM_udata:
    case dw::FORM_ref_udata:
    case dw::FORM_loclistx:
    case dw::FORM_rnglistx:
    case dw::FORM_strx:
    case dw::FORM_addrx:
      while (p < end && (*p & 0x80)) p++;
      return p < end ? p + 1 : end;
    case dw::FORM_block:
    case dw::FORM_exprloc: {
      uint64_t size = dwarf2_uleb(file, &p, end);
      return size > static_cast<uint64_t>(end - p) ? end : p + size;
    }
    default: return nullptr;
  }
}
inline const unsigned char *dwarf2_step_over_value(dwarf2_unit_rec *unit, const dwarf2_abbrev_attr *decl,
                                                   const unsigned char *p, bool quiet) {
  // Values whose size one LEB128 number gives are stepped over here: none
  // can have effects, but indexed strings and addresses only when quiet
  // says so.
  if (p < unit->end && (quiet || (decl->form != dw::FORM_strx && decl->form != dw::FORM_addrx)))
    if (const unsigned char *next = dwarf2_skip_leb_form(unit->file, decl->form, p, unit->end)) return next;
  return dwarf2_step_over_value_long(unit, decl, p, quiet);
}
// The position after a DIE's attribute values as the full reading gives
// it, with its reports and its loads of sections; values that can have
// neither are stepped over.  Null where the full reading fails.
const unsigned char *dwarf2_check_attributes(dwarf2_unit_rec *unit, const dwarf2_abbrev *abbrev,
                                             const unsigned char *p);
// Whether no value of a DIE of abbrev in unit can report anything or load
// a section, the sections being loaded as they are now.
bool dwarf2_abbrev_quiet(const dwarf2_unit_rec *unit, const dwarf2_abbrev *abbrev);
// Looks up an abbreviation number in a table.
dwarf2_abbrev *dwarf2_lookup_abbrev(const dwarf2_abbrev_table *table, uint32_t number);
// The DWARF 5 range list named by a DW_FORM_rnglistx index; false when it
// cannot be found.
bool dwarf2_rnglistx_offset(dwarf2_unit_rec *unit, uint64_t index, uint64_t *offset);
// Frees what a unit keeps of the DIEs its functions refer to (the file
// keeps one emptied table for the next unit).
void dwarf2_free_origin_memos(dwarf2_unit_rec *unit);
// Frees the emptied table the units of fs leave for the next.
void dwarf2_free_spare_memos(dwarf2_file_sections *fs);
// At least bytes of working memory lent to one step of reading a unit at a
// time (its contents are not kept), aligned for any record; null when
// memory is short.
unsigned char *dwarf2_scratch(dwarf2_file_sections *fs, size_t bytes);
// A block of bytes (a multiple of 16, at least 16) that lives until fs is
// released, aligned for any record, taken from the newest of fs's large
// chunks (a new one when it has no room); null when memory is short.  Blocks are never freed one by
// one: the last one taken can only give back its end.
unsigned char *dwarf2_bulk_alloc(dwarf2_file_sections *fs, size_t bytes);
// Gives back the bytes of block past its first kept bytes when it is the
// last block taken from fs; else nothing.
void dwarf2_bulk_shrink(dwarf2_file_sections *fs, unsigned char *block, size_t kept);
// Frees every bulk block of fs.
void dwarf2_free_bulk(dwarf2_file_sections *fs);
// Opens the alternate debug file on first need; false when there is none.
bool dwarf2_open_alternate(dwarf2_reader_state *state);
// Finds and opens the separate debug file of a file without debug
// information (by build id, then by debug link, under the debug
// directory), with its symbols read; null when none passes.
zaf_file *dwarf2_open_separate_debug_file(zaf_file *file, const dwarf2_section_name_pair *names);
// The unit of a file that holds .debug_info position p, reading further
// units when needed; null when none does.
dwarf2_unit_rec *dwarf2_unit_containing(dwarf2_reader_state *state, dwarf2_file_sections *fs, const unsigned char *p);
// Sets up the sections record of a file: abbreviation cache and trie.
bool dwarf2_init_file_sections(zaf_file *file, dwarf2_file_sections *fs);
// The address of a section as lookups see it.
uint64_t dwarf2_section_address(const zaf_sect *section);
// Notes that the state's contents now depend on the section's address: a
// later lookup finds the state stale when it has moved.
void dwarf2_rely_on_address(dwarf2_reader_state *state, const zaf_sect *section);
// The same while a lookup of the state runs: in a relocatable object, with
// the section addresses the spreading gives.
uint64_t dwarf2_lookup_address(dwarf2_reader_state *state, const zaf_sect *section);
