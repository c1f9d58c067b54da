// The DWARF 2 to 5 reader: for an address in a section of an object file,
// the source file, line, discriminator and function that produced it, the
// chain of inlined calls around it, and the declaration of a symbol.
//
// One reader state per file hangs from the ELF file data; units are read
// lazily as lookups need them, their line programs and DIEs decoded once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaf/zaf.h"

struct splay_map;
struct open_hashtab;

// ---- Debug-section names ----------------------------------------------------------

struct dwarf2_section_name_pair {
  const char *plain;
  const char *compressed;
};

// Rows of dwarf2_debug_section_names the reader uses.
enum dwarf2_section_row : unsigned {
  DWARF2_ABBREV = 0,
  DWARF2_ARANGES = 1,
  DWARF2_FRAME = 2,
  DWARF2_INFO = 3,
  DWARF2_INFO_ALT = 4,
  DWARF2_LINE = 5,
  DWARF2_LOC = 6,
  DWARF2_MACINFO = 7,
  DWARF2_MACRO = 8,
  DWARF2_PUBNAMES = 9,
  DWARF2_PUBTYPES = 10,
  DWARF2_RANGES = 11,
  DWARF2_RNGLISTS = 12,
  DWARF2_STATIC_FUNC = 13,
  DWARF2_STATIC_VARS = 14,
  DWARF2_STR = 15,
  DWARF2_STR_ALT = 16,
  DWARF2_STR_OFFSETS = 17,
  DWARF2_ADDR = 18,
  DWARF2_LINE_STR = 19,
  DWARF2_TYPES = 20,
  DWARF2_SECTION_ROWS = 27,
};

// 27 rows {plain, compressed} and a closing pair of nulls.
extern const dwarf2_section_name_pair dwarf2_debug_section_names[DWARF2_SECTION_ROWS + 1];

// ---- Records --------------------------------------------------------------------------

struct dwarf2_unit_rec;
struct dwarf2_func_rec;
struct dwarf2_var_rec;
struct dwarf2_line_table;
struct dwarf2_line_row;
struct dwarf2_trie_node;
struct dwarf2_reader_state;
struct dwarf2_range_build;
struct dwarf2_far_caller;
struct dwarf2_range_pair;
struct dwarf2_address_range;

// An address range [low, high); lists hold their first range in place.
struct dwarf2_range {
  uint64_t low;
  uint64_t high;
  dwarf2_range *next;
};

struct dwarf2_abbrev_attr {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;  // -1 unless the form is DW_FORM_implicit_const
  // How the values from this attribute on are stepped over: the attributes
  // in a row, from this one, whose forms give their sizes (all of them;
  // those that are no indexed string or address; those of these that a
  // function record does not use either), with their bytes.  A run that
  // would pass 16 bits starts again.
  uint16_t sized_run;
  uint16_t plain_run;
  uint16_t unused_run;
  uint16_t sized_run_bytes;
  uint16_t plain_run_bytes;
  uint16_t unused_run_bytes;
  bool function_use;  // a function record uses the attribute
};

// An abbreviation as its DIEs are read: what its number stands for.  A
// file's abbreviations that say the same (tag, children, every attribute
// with its form and constant) are one record, whatever table or number
// they come under: the tables of a program's units repeat few of them.
struct dwarf2_abbrev {
  uint32_t tag;
  uint8_t has_children;
  // The bytes of the attribute values when every form has a size of its
  // own (-1 otherwise); whether indexed strings and addresses are among
  // the forms, and forms whose reading can report or load something
  // whatever the state of the sections (indirect forms, strings by
  // offset, the alternate file's strings).
  bool has_strx;
  bool has_addrx;
  bool has_effect_forms;
  // No attribute that a function record (for a function tag) or a variable
  // record (for a variable tag) takes anything from.
  bool no_record_values;
  int32_t fixed_size;
  uint32_t attr_count;
  uint32_t hash;              // of tag, children and attributes
  uint32_t place;             // in the file's list of its abbreviations
  dwarf2_abbrev_attr *attrs;  // in the file's arena, as the record
};

// One abbreviation table (in the file's arena): its count abbreviations in
// number order, numbers 1 to count unless numbers lists them (ascending),
// each by its place in the file's list, in 16 bits unless wide.
struct dwarf2_abbrev_table {
  uint32_t count;
  bool wide;
  const uint32_t *numbers;
  const void *places;               // uint16_t, or uint32_t when wide
  dwarf2_abbrev *const *const *list;  // the file's list, which grows
};

// An entry of the abbreviation cache (heap).
struct dwarf2_abbrev_cache_entry {
  uint64_t offset;
  dwarf2_abbrev_table *table;
};

struct dwarf2_block {
  uint64_t length;
  const unsigned char *data;
};

struct dwarf2_attr_value {
  uint32_t name;
  uint32_t form;
  union {
    uint64_t u;
    int64_t s;
    const char *str;       // null for an empty or missing string
    dwarf2_block block;
  };
};

// The size recorded, with the buffer left null, for a section whose read
// failed: it is reported once and refused quietly afterwards.
inline constexpr uint64_t DWARF2_UNREADABLE_SIZE = ~uint64_t{0};

// A part [from, to) of a section, as offsets.
struct dwarf2_section_span {
  uint64_t from;
  uint64_t to;
};

// A section buffer that maps the file: its first byte, and the mapping.
// The parts of it no lookup needs any more (in order, apart, heap), whose
// whole pages were given back to the system, when the mapping is of a
// file the system maps.
struct dwarf2_section_mapping {
  const unsigned char *data;
  void *base;
  size_t length;
  uint64_t size;  // the section's bytes; the page after them holds the closing 0
  bool of_file;
  dwarf2_section_span *done;
  uint32_t done_count;
  uint32_t done_capacity;
};
// One for each section a file's reader keeps a buffer of.
inline constexpr unsigned DWARF2_MAPPED_SECTIONS = 9;

// Where the debug sections of one file (main or alternate) are kept.
struct dwarf2_file_sections {
  zaf_file *file;
  zaf_sym **symbols;
  const unsigned char *info_cursor;
  unsigned char *info;
  uint64_t info_size;
  unsigned char *abbrev;
  uint64_t abbrev_size;
  unsigned char *line;
  uint64_t line_size;
  unsigned char *str;
  uint64_t str_size;
  unsigned char *str_offsets;
  uint64_t str_offsets_size;
  unsigned char *addr;
  uint64_t addr_size;
  unsigned char *line_str;
  uint64_t line_str_size;
  unsigned char *ranges;
  uint64_t ranges_size;
  unsigned char *rnglists;
  uint64_t rnglists_size;
  dwarf2_unit_rec *units;           // newest first
  dwarf2_unit_rec *units_no_ranges;  // units without address ranges
  dwarf2_unit_rec *oldest_unit;
  // The line tables decoded so far by .debug_line offset (values are
  // dwarf2_line_table pointers, null for a program that failed): every
  // unit that names an offset shares its table, or its failure.
  splay_map *line_tables;
  open_hashtab *abbrev_cache;
  // The file's abbreviations, each once (dwarf2_abbrev records), and the
  // list of them in the order they came (heap).
  open_hashtab *abbrev_shapes;
  dwarf2_abbrev **abbrev_list;
  uint32_t abbrev_list_count;
  uint32_t abbrev_list_capacity;
  uint64_t abbrev_parsed;  // bytes of .debug_abbrev the cached tables span, summed
  dwarf2_trie_node *trie_root;
  // The line sequences of units without ranges that lookups have asked
  // once, each table once: such units are found through it afterwards
  // (null until the first).
  dwarf2_trie_node *no_ranges_trie;
  uint64_t trie_order;  // ranges given to the trie so far
  uint64_t trie_walks;  // walks of the tries so far, each asking a unit once
  splay_map *unit_map;
  dwarf2_range_build *range_builds;  // of units whose range lists are being built
  uint64_t range_steps;  // ranges looked at while adding ranges to lists: a measure of that work
  // The rows of an open sequence, lent to each line table while it is
  // decoded (heap).
  dwarf2_line_row *open_rows;
  uint32_t open_capacity;
  unsigned char *open_stream;
  size_t open_stream_capacity;
  // The function and variable DIEs of the unit being scanned, lent to each
  // unit's scan in turn (heap).
  struct dwarf2_die_mark *die_marks;
  size_t die_mark_capacity;
  // Working memory of the unit whose lookup table is built, and the emptied
  // memo table of the last unit whose functions were read: lent to each
  // unit in turn (heap).
  unsigned char *scratch;
  size_t scratch_size;
  struct dwarf2_origin_memos *spare_memos;
  // Section buffers that map the file instead of holding a copy of it.
  dwarf2_section_mapping mappings[DWARF2_MAPPED_SECTIONS];
  uint32_t mapping_count;
  // The packed rows of the last line table decoded, grown while it was
  // decoded and lent to the next once its rows are kept (heap).
  unsigned char *spare_row_bits;
  uint64_t spare_row_bits_capacity;
  // Blocks of what units keep until the file is released (function
  // records, lookup tables, packed rows), taken in turn from large chunks
  // (dwarf2_bulk_alloc): the newest chunk, and the last block taken from
  // it, which can still give back its end.
  struct dwarf2_bulk_chunk *bulk;
  unsigned char *bulk_last;
};

struct dwarf2_unit_rec {
  dwarf2_unit_rec *older;
  dwarf2_unit_rec *next_no_ranges;
  dwarf2_unit_rec *newer;
  zaf_file *file;
  dwarf2_range ranges;  // high 0: none
  // The first range the unit gave the address trie (high 0: none yet).
  uint64_t trie_first_low;
  uint64_t trie_first_high;
  const char *name;
  uint32_t language;
  const char *comp_dir;
  bool has_line_info;
  uint64_t line_offset;
  const unsigned char *after_die;
  const unsigned char *end;
  const unsigned char *start;  // first byte of the unit header
  dwarf2_line_table *line_table;
  // Only the functions a lookup can reach: those with a range, and the
  // functions that hold an inlined one of them (its callers) (heap).
  dwarf2_func_rec *functions;
  uint32_t func_count;
  uint32_t func_capacity;
  bool functions_bulk;  // functions lie in the sections' bulk blocks, not the heap
  // What the packed records point to (heap): the range lists of wide
  // records, names that lie in no section of the unit, and far callers
  // (in record order).
  uint64_t func_base;
  bool func_base_set;
  dwarf2_range_pair *range_pairs;
  uint32_t range_pair_count;
  dwarf2_address_range *huge_ranges;
  uint32_t huge_range_count;
  const char **other_names;
  uint32_t other_name_count;
  dwarf2_far_caller *far_callers;
  uint32_t far_caller_count;
  struct dwarf2_file_pair *file_pairs;
  uint32_t file_pair_count;
  // The function lookup table: pieces in address order (heap).  Their
  // starts lie above the base (func_table), or in wide_starts (heap) when
  // the unit's ranges span more than 32 bits; their functions
  // (dwarf2_func_table_function) are 16 bits wide when the unit has fewer
  // than 0xffff functions, else 32.
  uint32_t *func_table;
  uint64_t *func_table_wide_starts;
  void *func_table_functions;
  bool func_table_short;
  bool func_table_bulk;  // the table's arrays lie in one bulk block, not the heap
  uint64_t func_table_base;
  size_t func_table_size;
  bool func_table_built;
  uint64_t func_table_ranges;  // ranges the table was built from: a measure of that work
  dwarf2_var_rec *variables;
  dwarf2_reader_state *state;
  dwarf2_file_sections *sections;
  uint32_t version;
  uint8_t addr_size;
  uint8_t offset_size;
  uint64_t base_address;
  bool error;
  bool names_indexed;
  uint64_t visit;  // the walk of the address trie that asked it last
  // Asked once while it had no ranges: its lines are in the trie of such
  // units, or it answers nothing.
  bool no_ranges_indexed;
  bool scanned;       // the DIE scan ran (successfully)
  bool die_has_children;
  // A DW_TAG_partial_unit: DIEs that compile units share (types, abstract
  // functions), reached only through references; it holds no code and
  // takes no part in address lookups, even when it shares a compile
  // unit's line table.
  bool partial;
  bool has_rnglists_base;
  uint64_t addr_base;
  bool has_addr_base;
  uint64_t str_offsets_base;
  bool has_str_offsets_base;
  uint64_t rnglists_base;
  dwarf2_abbrev_table *abbrevs;
  dwarf2_range_build *range_build;  // while its range lists are built (heap)
  struct dwarf2_origin_memos *origin_memos;  // while its functions are read: what DIEs they refer to give
};

// A unit's functions lie in one array in the order they were made, which
// for those with a range is their DIE order; the list order, newest first,
// is the array's from its end.  A record is packed: its first range is
// kept above the unit's function base when it fits in 32 bits and is the
// only one, else (flag DWARF2_FUNC_WIDE) the list is high ranges from
// index low of the unit's range_pairs, above the base, or of its
// huge_ranges (flag DWARF2_FUNC_HUGE) when one does not fit; records
// whose lists were shared share them there.  The name is a string reference
// of the unit (dwarf2_func_name); the declaring and calling files are file
// slots of the unit's line table (dwarf2_row_file), 16 bits each in files,
// and the declaring and calling lines 16 bits each in lines, or (flag
// DWARF2_FUNC_WIDE_FILES, when one of the four does not fit) all four are
// at index files of the unit's file_pairs.  Read them through the
// dwarf2_func_* functions.
struct dwarf2_func_rec {
  uint32_t low;
  uint32_t high;
  uint32_t name;
  uint32_t files;
  uint32_t lines;
  // Records back to the caller in the unit's array (0: none;
  // DWARF2_FUNC_FAR_CALLER: in the unit's far_callers), then the flags.
  uint32_t bits;
};

// The fields of a function record's bits.
inline constexpr uint32_t DWARF2_FUNC_DISTANCE_MASK = (uint32_t{1} << 26) - 1;
inline constexpr uint32_t DWARF2_FUNC_FAR_CALLER = DWARF2_FUNC_DISTANCE_MASK;
inline constexpr uint32_t DWARF2_FUNC_WIDE_FILES = uint32_t{1} << 26;
inline constexpr uint32_t DWARF2_FUNC_WIDE = uint32_t{1} << 27;
inline constexpr uint32_t DWARF2_FUNC_LINKAGE = uint32_t{1} << 28;
inline constexpr unsigned DWARF2_FUNC_KIND_SHIFT = 29;  // 2 bits: 0 subprogram, 1 inlined, 2 entry point
inline constexpr uint32_t DWARF2_FUNC_HUGE = uint32_t{1} << 31;

// A range above a unit's function base.
struct dwarf2_range_pair {
  uint32_t low;
  uint32_t high;
};
// A range of addresses [low, high).
struct dwarf2_address_range {
  uint64_t low;
  uint64_t high;
};

// The declaring and calling files and lines of a function record that
// does not hold them in 16 bits each.
struct dwarf2_file_pair {
  uint32_t file;
  uint32_t caller_file;
  uint32_t line;
  uint32_t caller_line;
};

// A caller further back in a unit's array than a record's bits can say.
struct dwarf2_far_caller {
  uint32_t function;
  uint32_t caller;
};

// A function as its DIEs are read, before it is packed into a record.
struct dwarf2_func_build {
  dwarf2_range ranges;
  const char *name;
  uint32_t file;         // a file slot of the unit's line table
  uint32_t caller_file;  // a file slot of the unit's line table
  uint32_t line;
  uint32_t caller_line;
  uint8_t tag;
  bool is_linkage;  // the name is final
};

struct dwarf2_var_rec {
  dwarf2_var_rec *next;
  const char *file;  // the line table's path
  uint32_t line;
  const char *name;
  uint32_t tag;
  uint64_t address;
  bool on_stack;
  uint64_t die_offset;
};

// A piece of a unit's function lookup table: from its start up to the
// next piece's, the function (an index in the unit's array) that answers
// for every address in it: of the ranges that hold it, the smallest, and
// of equal ones that of the later DIE.  DWARF2_NO_FUNCTION answers for a
// gap between ranges and after the last.
struct dwarf2_func_table_entry {
  uint32_t start;  // above the table's base
  uint32_t function;
};
inline constexpr uint32_t DWARF2_NO_FUNCTION = UINT32_MAX;

// The function of piece i of a unit's lookup table.
inline uint32_t dwarf2_func_table_function(const dwarf2_unit_rec *unit, size_t i) {
  if (!unit->func_table_short) return static_cast<const uint32_t *>(unit->func_table_functions)[i];
  uint16_t function = static_cast<const uint16_t *>(unit->func_table_functions)[i];
  return function == UINT16_MAX ? DWARF2_NO_FUNCTION : function;
}

// A file of a line table: its name and directory number (the time and size
// it may give are not kept; no answer uses them).
struct dwarf2_line_file {
  const char *name;
  uint64_t dir;
};

// A row as the line program gives it.  The rows of the sequence being
// decoded are held so; a sequence that has ended keeps them packed.
struct dwarf2_line_row {
  uint64_t address;
  uint32_t file;  // a file slot of the table (dwarf2_row_file)
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

// The fields of a packed row, in the order they lie in its bits.
enum dwarf2_row_field : unsigned {
  DWARF2_ROW_ADDRESS = 0,
  DWARF2_ROW_LINE = 1,
  DWARF2_ROW_COLUMN = 2,
  DWARF2_ROW_FILE = 3,
  DWARF2_ROW_DISCRIMINATOR = 4,
  DWARF2_ROW_FIELDS = 5,
};

// A sequence's rows in ascending address order, packed one after another
// in the table's row bits: each field of a row is the field's value less
// the sequence's least value of it, in as many bits as the sequence's
// largest difference needs.  Only the last row can be an end row.
struct dwarf2_row_sequence {
  uint64_t low;
  uint64_t address_base;  // the first row's address
  uint64_t last_address;  // the last row's address: the sequence's end
  uint64_t bits;          // where its rows start in the table's row bits
  uint32_t row_count;
  uint32_t position;   // in decoding order
  uint32_t line_base;  // the least line
  uint8_t widths[DWARF2_ROW_FIELDS];
  uint8_t row_width;   // bits of one row
  uint8_t last_op_index;
  bool ended;  // the last row is an end row
};

struct dwarf2_line_table {
  zaf_file *file;
  const char *comp_dir;
  uint32_t file_count;
  dwarf2_line_file *files;  // heap
  uint32_t dir_count;
  const char **dirs;        // heap
  // The arrays hold just their entries (once the program is decoded); else
  // their count rounded up to a power of two, at least 8.
  bool files_fitted;
  bool dirs_fitted;
  bool dwarf5_numbering;
  uint32_t sequence_count;
  uint32_t sequence_capacity;
  char **paths;         // path of each file number, made on first use (heap)
  uint32_t path_count;  // slots in paths, null until used; may pass file_count
  // Names rows were given that are not paths of the table (heap).
  const char **other_names;
  uint32_t other_name_count;
  bool in_no_ranges_trie;  // its sequences are in the trie of units without ranges
  uint64_t program_end;  // where its program ends in .debug_line
  dwarf2_row_sequence *sequences;  // heap, in order once decoded
  unsigned char *row_bits;  // the packed rows of every sequence (heap)
  uint64_t row_bits_size;   // bits used
  uint64_t row_bits_capacity;  // bytes held
  uint64_t row_bits_zeroed;    // bytes from the last used one to here are 0
  bool row_bits_bulk;  // row_bits lie in a bulk block of the sections, not the heap
  // While decoding: the rows of the sequence that has not ended yet.  A
  // long sequence whose rows all came in above the rows before them is
  // kept as a byte stream, each row as its differences from the row before
  // it (open_streaming); the first row that comes in below the highest
  // turns them into full rows again.  A row that comes in below the
  // highest row held is put behind the rows, and the rows are ordered once
  // at the end.
  dwarf2_line_row *open_rows;  // heap
  uint32_t open_count;
  uint32_t open_capacity;
  uint32_t open_top;     // the highest row, or the end row
  bool open_unordered;   // a row came in below the top
  uint64_t open_low;
  bool open_streaming;
  unsigned char *open_stream;  // heap
  size_t open_stream_size;
  size_t open_stream_capacity;
  size_t open_last_at;            // where the last row of the stream starts
  dwarf2_line_row open_last;      // the last row of the stream, the highest
  dwarf2_line_row open_previous;  // the row before it (zero before the first)
};

// The address trie: leaves hold ranges, interior nodes 256 children and
// the ranges that cover one or more of their children whole, which never
// go further down.  Every list is in the order its ranges came.
struct dwarf2_trie_range {
  dwarf2_unit_rec *unit;
  uint64_t low;
  uint64_t high;
  uint64_t order;  // when the range came: lookups ask units in this order
};
struct dwarf2_trie_node {
  bool is_leaf;
  uint32_t count;     // ranges held
  uint32_t capacity;
  dwarf2_trie_range *ranges;
  dwarf2_trie_node **children;  // interior: 256
};

struct dwarf2_adjusted_section {
  zaf_sect *section;
  uint64_t adjusted_address;
  uint64_t original_address;
};

// A section whose address a reader state's contents depend on, and that
// address.
struct dwarf2_relied_section {
  const zaf_sect *section;
  uint64_t address;
};
inline constexpr uint32_t DWARF2_RELIED_MAX = 8;

struct dwarf2_reader_state {
  const dwarf2_section_name_pair *names;
  dwarf2_file_sections main;
  dwarf2_file_sections alt;
  dwarf2_func_rec *inline_chain;
  dwarf2_unit_rec *inline_unit;  // the unit of inline_chain
  uint64_t *saved_addresses;
  uint32_t saved_count;
  uint32_t file_id;
  int32_t adjusted_count;  // 0 not computed, -1 none needed
  dwarf2_adjusted_section *adjusted;
  uint32_t symbol_lookups;
  zaf_strhash *function_names;
  zaf_strhash *variable_names;
  dwarf2_unit_rec *last_indexed;
  int name_table_state;  // 0 none, 1 built, 2 failed
  bool owns_debug_file;
  zaf_file *debug_file;  // the separate debug file this reader opened
  uint32_t last_bad_abbrev;  // last unknown abbreviation number reported
  uint32_t *adjusted_order;  // heap: indexes of the adjusted records by section pointer
  // During a lookup of a relocatable object: the adjusted addresses hold
  // (pending) and have been given to the sections (applied).
  bool spread_pending;
  bool spread_applied;
  // What the state's contents depend on of the file's section addresses:
  // every section (relocated debug sections, a separate debug file), or
  // only the few sections in relied (their addresses when first relied on).
  bool addresses_all;
  uint32_t relied_count;
  dwarf2_relied_section *relied;  // heap: DWARF2_RELIED_MAX records
  // The symbols of the array spot_symbols that belong to the file and name
  // no section, by section, value and place in the array (heap, made on
  // first need): an offset in a section that is not code looks its symbol
  // up there.
  zaf_sym **spot_symbols;
  struct dwarf2_symbol_spot *spots;
  size_t spot_count;
};

struct elf_symtab_func_index;
struct elf_file_data;

// The symbol-table function cache kept in elf_file_data.
struct elf_symtab_func_cache {
  zaf_sect *section;
  zaf_sym *function;
  const char *file_name;
  uint64_t size;
  uint64_t start;
  elf_symtab_func_index *index;  // heap: the function symbols by section, for one symbol array
};

// ---- Reader state and sections ----------------------------------------------------------

[[nodiscard]] bool _zaf_dwarf2_load_debug_info(zaf_file *file, zaf_file *debug_file,
                                               const dwarf2_section_name_pair *names, zaf_sym **symbols,
                                               dwarf2_reader_state **state, bool spread);
[[nodiscard]] bool _zaf_dwarf2_load_section(zaf_file *file, const dwarf2_section_name_pair *pair,
                                            zaf_sym **symbols, uint64_t offset, unsigned char **buffer,
                                            uint64_t *size);
[[nodiscard]] zaf_sect *_zaf_dwarf2_next_info_section(zaf_file *file, const dwarf2_section_name_pair *names,
                                                      zaf_sect *after);
[[nodiscard]] bool _zaf_dwarf2_spread_section_addresses(zaf_file *file, dwarf2_reader_state *state);
// Frees everything the state holds and clears *state.
void _zaf_dwarf2_release_reader(zaf_file *file, dwarf2_reader_state **state);
[[nodiscard]] uint64_t _zaf_dwarf2_read_u24(const zaf_file *file, const unsigned char **cursor,
                                            const unsigned char *end);

uint32_t _zaf_dwarf2_abbrev_cache_hash(const void *entry);
int _zaf_dwarf2_abbrev_cache_eq(const void *entry, const void *key);
void _zaf_dwarf2_free_abbrev_table(void *entry);
void _zaf_dwarf2_free_unit_key(uintptr_t key);
uint32_t _zaf_dwarf2_bias_name_hash(const void *entry);
int _zaf_dwarf2_bias_name_eq(const void *entry, const void *key);

// ---- Units, abbreviations and forms ------------------------------------------------------

[[nodiscard]] dwarf2_unit_rec *stash_comp_unit(dwarf2_reader_state *state, dwarf2_file_sections *sections);
[[nodiscard]] const unsigned char *_zaf_dwarf2_read_form_value(dwarf2_attr_value *value, uint32_t form,
                                                               int64_t implicit_const, dwarf2_unit_rec *unit,
                                                               const unsigned char *cursor,
                                                               const unsigned char *end);
[[nodiscard]] uint64_t read_address(dwarf2_unit_rec *unit, const unsigned char **cursor,
                                    const unsigned char *end);
[[nodiscard]] const char *_zaf_dwarf2_indexed_string(uint64_t index, dwarf2_unit_rec *unit);
[[nodiscard]] uint64_t _zaf_dwarf2_indexed_address(uint64_t index, dwarf2_unit_rec *unit);
[[nodiscard]] bool _zaf_dwarf2_form_is_integer(uint32_t form);
[[nodiscard]] bool _zaf_dwarf2_form_is_string(uint32_t form);
// Follows a reference to the DIE that names a function or variable; with
// file_slot, the slot of the file it gives in unit's line table goes there.
[[nodiscard]] bool _zaf_dwarf2_follow_origin_ref(dwarf2_unit_rec *unit, const dwarf2_attr_value *attr,
                                                 unsigned depth, const char **name, bool *is_linkage,
                                                 const char **file, uint32_t *line, uint32_t *file_slot);
// The unit map's order: overlapping keys are equal.
int _zaf_dwarf2_order_unit_keys(uintptr_t a, uintptr_t b);

// ---- Line programs ---------------------------------------------------------------------------

using dwarf2_line_entry_fn = bool (*)(dwarf2_line_table *table, const char *name, uint64_t dir, uint64_t time,
                                      uint64_t size);
[[nodiscard]] bool _zaf_dwarf2_line_add_dir(dwarf2_line_table *table, const char *name);
[[nodiscard]] bool _zaf_dwarf2_line_add_file(dwarf2_line_table *table, const char *name, uint64_t dir,
                                             uint64_t time, uint64_t size);
[[nodiscard]] bool _zaf_dwarf2_read_line_entry_formats(dwarf2_unit_rec *unit, const unsigned char **cursor,
                                                       const unsigned char *end, dwarf2_line_table *table,
                                                       dwarf2_line_entry_fn add);
[[nodiscard]] bool _zaf_dwarf2_line_add_row(dwarf2_line_table *table, uint64_t address, unsigned op_index,
                                            const char *file_name, unsigned line, unsigned column,
                                            unsigned discriminator, bool end_sequence);
// A heap string the caller frees, or null when memory is short.
[[nodiscard]] char *_zaf_dwarf2_line_file_path(dwarf2_line_table *table, uint64_t number);
int _zaf_dwarf2_order_sequences(const void *a, const void *b);

// ---- Functions, variables and lookups ---------------------------------------------------------

// The fields of a packed function record of a unit.
[[nodiscard]] const char *dwarf2_func_name(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func);
[[nodiscard]] const char *dwarf2_func_file(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func);
[[nodiscard]] const char *dwarf2_func_caller_file(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func);
[[nodiscard]] inline uint32_t dwarf2_func_line(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  return func->bits & DWARF2_FUNC_WIDE_FILES ? unit->file_pairs[func->files].line : func->lines & 0xffff;
}
[[nodiscard]] inline uint32_t dwarf2_func_caller_line(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  return func->bits & DWARF2_FUNC_WIDE_FILES ? unit->file_pairs[func->files].caller_line : func->lines >> 16;
}
// The ranges of a record: how many, and each in list order.
[[nodiscard]] inline uint32_t dwarf2_func_range_count(const dwarf2_func_rec *func) {
  return func->bits & DWARF2_FUNC_WIDE ? func->high : 1;
}
[[nodiscard]] dwarf2_address_range dwarf2_func_range(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func,
                                                     uint32_t i);
[[nodiscard]] dwarf2_func_rec *dwarf2_func_caller(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func);
[[nodiscard]] uint32_t dwarf2_func_tag(const dwarf2_func_rec *func);
[[nodiscard]] inline bool dwarf2_func_is_linkage(const dwarf2_func_rec *func) {
  return func->bits & DWARF2_FUNC_LINKAGE;
}
// Gives a record a final name; false when memory is short (the record is
// left as it was).
[[nodiscard]] bool dwarf2_func_set_linkage_name(dwarf2_unit_rec *unit, dwarf2_func_rec *func, const char *name);

[[nodiscard]] bool scan_unit_for_symbols(dwarf2_unit_rec *unit);
[[nodiscard]] int _zaf_dwarf2_lang_demangle_style(uint32_t language);

// 0 nothing, 1 a line (and maybe a function), 2 only a function.
int _zaf_dwarf2_locate_line_ext(zaf_file *file, const char *alt_path, zaf_sym **symbols, zaf_sym *symbol,
                                zaf_sect *section, uint64_t offset, const char **file_name,
                                const char **function, unsigned *line, unsigned *discriminator,
                                const dwarf2_section_name_pair *names, dwarf2_reader_state **state);
int _zaf_dwarf2_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, zaf_sect *section,
                            uint64_t offset, const char **file_name, const char **function, unsigned *line,
                            unsigned *discriminator, const dwarf2_section_name_pair *names,
                            dwarf2_reader_state **state);
[[nodiscard]] bool _zaf_dwarf2_next_inline_caller(zaf_file *file, const char **file_name, const char **function,
                                                  unsigned *line, dwarf2_reader_state **state);

[[nodiscard]] bool _zaf_dwarf2_unit_locate_line(dwarf2_unit_rec *unit, uint64_t address, const char **file_name,
                                                dwarf2_func_rec **function, unsigned *line,
                                                unsigned *discriminator);
[[nodiscard]] bool _zaf_dwarf2_unit_locate_symbol(dwarf2_unit_rec *unit, zaf_sym *symbol, uint64_t address,
                                                  const char **file_name, unsigned *line);
[[nodiscard]] bool _zaf_dwarf2_unit_add_range(dwarf2_unit_rec *unit, dwarf2_range *list,
                                              dwarf2_trie_node **root, uint64_t low, uint64_t high);
[[nodiscard]] bool _zaf_dwarf2_collect_unit_ranges(dwarf2_unit_rec *unit, dwarf2_range *list,
                                                   dwarf2_trie_node **root, uint64_t offset);
[[nodiscard]] dwarf2_trie_node *_zaf_dwarf2_trie_insert(zaf_file *file, dwarf2_trie_node *node, uint64_t prefix,
                                                        unsigned depth, dwarf2_unit_rec *unit, uint64_t low,
                                                        uint64_t high);
[[nodiscard]] bool _zaf_dwarf2_index_names(dwarf2_reader_state *state);
zaf_strhash_entry *_zaf_dwarf2_name_entry_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);

[[nodiscard]] zaf_sym *_zaf_elf_symtab_function_at(zaf_file *file, zaf_sym **symbols, zaf_sect *section,
                                                   uint64_t offset, const char **file_name, const char **function);
// Frees the index of the file data's symbol-table function cache.
void _zaf_elf_symtab_func_index_free(elf_file_data *data);
int64_t _zaf_dwarf2_compute_symbol_bias(zaf_sym **symbols, dwarf2_reader_state **state);

// ---- Numbers of the debugging format ------------------------------------------------------

namespace dw {
enum : uint32_t {
  TAG_entry_point = 0x03,
  TAG_member = 0x0d,
  TAG_compile_unit = 0x11,
  TAG_inlined_subroutine = 0x1d,
  TAG_subprogram = 0x2e,
  TAG_variable = 0x34,
  TAG_partial_unit = 0x3c,
};
enum : uint32_t {
  AT_location = 0x02,
  AT_name = 0x03,
  AT_stmt_list = 0x10,
  AT_low_pc = 0x11,
  AT_high_pc = 0x12,
  AT_language = 0x13,
  AT_comp_dir = 0x1b,
  AT_abstract_origin = 0x31,
  AT_decl_file = 0x3a,
  AT_decl_line = 0x3b,
  AT_external = 0x3f,
  AT_specification = 0x47,
  AT_ranges = 0x55,
  AT_call_file = 0x58,
  AT_call_line = 0x59,
  AT_linkage_name = 0x6e,
  AT_str_offsets_base = 0x72,
  AT_addr_base = 0x73,
  AT_rnglists_base = 0x74,
  AT_MIPS_linkage_name = 0x2007,
};
enum : uint32_t {
  FORM_addr = 0x01,
  FORM_block2 = 0x03,
  FORM_block4 = 0x04,
  FORM_data2 = 0x05,
  FORM_data4 = 0x06,
  FORM_data8 = 0x07,
  FORM_string = 0x08,
  FORM_block = 0x09,
  FORM_block1 = 0x0a,
  FORM_data1 = 0x0b,
  FORM_flag = 0x0c,
  FORM_sdata = 0x0d,
  FORM_strp = 0x0e,
  FORM_udata = 0x0f,
  FORM_ref_addr = 0x10,
  FORM_ref1 = 0x11,
  FORM_ref2 = 0x12,
  FORM_ref4 = 0x13,
  FORM_ref8 = 0x14,
  FORM_ref_udata = 0x15,
  FORM_indirect = 0x16,
  FORM_sec_offset = 0x17,
  FORM_exprloc = 0x18,
  FORM_flag_present = 0x19,
  FORM_strx = 0x1a,
  FORM_addrx = 0x1b,
  FORM_data16 = 0x1e,
  FORM_line_strp = 0x1f,
  FORM_ref_sig8 = 0x20,
  FORM_implicit_const = 0x21,
  FORM_loclistx = 0x22,
  FORM_rnglistx = 0x23,
  FORM_strx1 = 0x25,
  FORM_strx2 = 0x26,
  FORM_strx3 = 0x27,
  FORM_strx4 = 0x28,
  FORM_addrx1 = 0x29,
  FORM_addrx2 = 0x2a,
  FORM_addrx3 = 0x2b,
  FORM_addrx4 = 0x2c,
  FORM_GNU_ref_alt = 0x1f20,
  FORM_GNU_strp_alt = 0x1f21,
};
enum : uint32_t {
  LNCT_path = 1,
  LNCT_directory_index = 2,
  LNCT_timestamp = 3,
  LNCT_size = 4,
  LNCT_MD5 = 5,
};
}  // namespace dw
