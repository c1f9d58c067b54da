// Generic ELF: the per-file and per-section ELF records, the backend table
// through which a processor backend shapes generic ELF processing, and the
// operations that recognise ELF32 objects and turn their section headers
// into sections.
//
// A backend that keeps more per file or per section derives its records
// from elf_file_data and elf_sect_data (single inheritance, reached with
// static_cast) and asks zaf_elf_alloc_file_data for sizeof its record.
//
// This header needs only the public records (zaf.h) and the ELF host
// records, so the core's internal header can include it for elf_sect_data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaf/elf/elf-records.h"
#include "zaf/zaf.h"

struct zaf_link_params;
struct zaf_link_sym;
struct elf_link_sym;
struct elf_link_symtab;
struct elf_sym_wrap;
struct elf_note_rec;
struct elf_reloc_cookie;
struct elf_segment_map;
struct elf_strpool;
struct elf_verdef_rec;
struct elf_verneed_rec;
struct elf_link_need_walk;
struct elf_property_node;
struct elf_stapsdt_note;
struct dwarf2_reader_state;
struct elf_symtab_func_cache;

// ---- ELF constants -------------------------------------------------------------------------

// Identification bytes.
inline constexpr unsigned EI_CLASS = 4;
inline constexpr unsigned EI_DATA = 5;
inline constexpr unsigned EI_VERSION = 6;
inline constexpr unsigned EI_OSABI = 7;
inline constexpr unsigned EI_ABIVERSION = 8;
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint8_t ELFDATA2MSB = 2;
inline constexpr uint8_t ELFOSABI_NONE = 0;
inline constexpr uint8_t ELFOSABI_GNU = 3;
inline constexpr uint8_t ELFOSABI_FREEBSD = 9;

// File types.
inline constexpr uint16_t ET_NONE = 0;
inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t ET_CORE = 4;

// Section types (SHT_NOBITS is with the host records).
inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_HASH = 5;
inline constexpr uint32_t SHT_DYNAMIC = 6;
inline constexpr uint32_t SHT_NOTE = 7;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_SHLIB = 10;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHT_INIT_ARRAY = 14;
inline constexpr uint32_t SHT_FINI_ARRAY = 15;
inline constexpr uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr uint32_t SHT_GROUP = 17;
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr uint32_t SHT_RELR = 19;
inline constexpr uint32_t SHT_LOOS = 0x60000000;
inline constexpr uint32_t SHT_SECONDARY_RELOC = 0x60000004;
inline constexpr uint32_t SHT_GNU_ATTRIBUTES = 0x6ffffff5;
inline constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
inline constexpr uint32_t SHT_GNU_LIBLIST = 0x6ffffff7;
inline constexpr uint32_t SHT_GNU_OBJECT_ONLY = 0x6ffffff9;
inline constexpr uint32_t SHT_GNU_verdef = 0x6ffffffd;
inline constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
inline constexpr uint32_t SHT_GNU_versym = 0x6fffffff;
inline constexpr uint32_t SHT_HIOS = 0x6fffffff;
inline constexpr uint32_t SHT_LOPROC = 0x70000000;
inline constexpr uint32_t SHT_LOUSER = 0x80000000;

// Section flags.
inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_MERGE = 0x10;
inline constexpr uint64_t SHF_STRINGS = 0x20;
inline constexpr uint64_t SHF_INFO_LINK = 0x40;
inline constexpr uint64_t SHF_LINK_ORDER = 0x80;
inline constexpr uint64_t SHF_OS_NONCONFORMING = 0x100;
inline constexpr uint64_t SHF_GROUP = 0x200;
inline constexpr uint64_t SHF_TLS = 0x400;
inline constexpr uint64_t SHF_COMPRESSED = 0x800;
inline constexpr uint64_t SHF_GNU_RETAIN = 0x200000;
inline constexpr uint64_t SHF_GNU_MBIND = 0x1000000;
inline constexpr uint64_t SHF_EXCLUDE = 0x80000000;
inline constexpr uint64_t SHF_MASKOS = 0x0ff00000;
inline constexpr uint64_t SHF_MASKPROC = 0xf0000000;  // SHF_EXCLUDE among them

// The first word of a section group.
inline constexpr uint32_t GRP_COMDAT = 0x1;

// Program-header types.
inline constexpr uint32_t PT_NULL = 0;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_NOTE = 4;
inline constexpr uint32_t PT_TLS = 7;

// Symbol types (the low four bits of st_info).
inline constexpr uint8_t STT_NOTYPE = 0;
inline constexpr uint8_t STT_SECTION = 3;
inline constexpr uint8_t elf_st_type(uint8_t info) { return info & 0xf; }

// ---- Per-section data ---------------------------------------------------------------------

// The REL or RELA relocations that apply to a section: the relocation
// section's header (null when there is none), the number of relocations and,
// in a link, one entry per relocation (the link-table entry the relocation
// refers to, or null).
struct elf_reloc_header {
  elf_shdr_rec *hdr;
  uint64_t count;  // of an output section: relocations written so far
  elf_link_sym **entries;
};

// The relocation cursor of an input section: its relocations (begin,
// current, end), the file's local symbols and link-table entries of its
// globals (entries[index - first_global]).  A bad symbol table counts every
// symbol as a global, with relocations in no particular order.
struct elf_reloc_cookie {
  elf_rel_rec *begin;
  elf_rel_rec *current;
  elf_rel_rec *end;
  elf_sym_rec *local_syms;
  zaf_file *file;
  uint64_t local_count;
  uint64_t first_global;
  elf_link_sym **entries;
  uint64_t entry_count;  // of entries
  unsigned sym_shift;  // of the symbol index in the info word: 8 for ELF32, 32 otherwise
  bool bad_symtab;
};

// zaf_sect.format_data of every section of an ELF file, zeroed when the
// section is made.  format_pos1 of the section holds the file position of
// its relocations (zaf_elf_reloc_pos).
struct elf_output_sect_data;
struct elf_sect_data {
  elf_shdr_rec header;        // the section's own header
  elf_reloc_header rel_header;   // the REL and RELA sections that apply to it
  elf_reloc_header rela_header;
  elf_rel_rec *link_relocs;      // its relocations read by a link, when kept
  uint32_t elf_index;         // index of its header in the file
  int32_t dynamic_symbol_index;
  zaf_sect *linked_to;        // sh_link of an SHF_LINK_ORDER section
  zaf_reloc_entry *cached_relocs;
  zaf_sect *dynamic_reloc_section;
  const char *group_signature;
  zaf_sect *group_section;    // the SHT_GROUP section it belongs to
  zaf_sect *next_in_group;    // ring of the members of one group
  void *eh_frame_data;
  zaf_sect *eh_frame_entry;   // of a text section: its .eh_frame_entry table
  // Contents of a section mapped in place (zaf_sect.mapped_in_place): a
  // mapping (length non-zero), or a heap block when the file could not be
  // mapped (length 0).
  void *mapped_base;
  uint64_t mapped_length;
  uint8_t secondary_relocs;   // a secondary relocation section applies to it
  // Of an input section of a link: its contents go to the output element
  // by element in reverse order (constructor tables into init arrays).
  bool reverse_copy;
  void *kind_data;            // merge, stabs or exception-frame information
  // Fields only some output sections use, made when first set (null
  // reads as all zero).
  elf_output_sect_data *output;
};

// Of an output section: the fields of elf_sect_data.output.
struct elf_output_sect_data {
  // Of an output group section: its key symbol, which gives sh_info when
  // that is 0 (a copy), or the link-table entry whose output index sh_info
  // takes when it holds -2 (a relocatable link).
  zaf_sym *group_key_symbol;
  elf_link_sym *group_key_entry;
  // Of an output section in a final link: the relocations counted for its
  // REL and RELA headers (the room in their buffers).
  uint64_t link_rel_count;
  uint64_t link_rela_count;
};

// The output fields of section data, all zero when none were set.
[[nodiscard]] inline const elf_output_sect_data &zaf_elf_output_fields(const elf_sect_data *data) {
  static constexpr elf_output_sect_data none{};
  return data->output ? *data->output : none;
}
// The output fields of a section, made in its file's arena when it has
// none yet; null (ZAF_E_MEMORY_EXHAUSTED) when memory is short.
[[nodiscard]] elf_output_sect_data *zaf_elf_output_data(zaf_sect *section);

// One row of a special-section table; a table ends with a null prefix.
// suffix_rule: 0 the name equals the prefix; -1 it equals the prefix or
// continues in any way (for a section with RELA relocations an SHT_REL row
// accepts only the prefix or the prefix and '.'); -2 it equals the prefix or
// continues with '.'; n > 0 it begins with the prefix and ends with the n
// characters stored after the prefix in the row's string.
struct elf_special_section {
  const char *prefix;
  uint32_t prefix_length;
  int32_t suffix_rule;
  uint32_t type;
  uint64_t flags;
};

// ---- Per-file data ------------------------------------------------------------------------

// An SHT_SYMTAB_SHNDX section; its link names the symbol table it extends.
struct elf_shndx_rec {
  elf_shdr_rec header;
  uint32_t index;
  elf_shndx_rec *next;
};

// One object attribute.  type: 1 has an integer, 2 has a string, 4 always
// written, 8 never written.
struct elf_obj_attr {
  uint32_t type;
  uint32_t int_value;
  const char *string;
};

// An attribute with a tag above ELF_OBJ_ATTR_FIXED_TAGS - 1, kept in a
// list sorted by tag.
struct elf_obj_attr_node {
  elf_obj_attr_node *next;
  uint32_t tag;
  elf_obj_attr attr;
};

inline constexpr unsigned ELF_OBJ_ATTR_VENDORS = 2;  // the processor's, "gnu"
// Vendors and elf_obj_attr.type bits.
enum : unsigned { OBJ_ATTR_PROC = 0, OBJ_ATTR_GNU = 1 };
enum : uint32_t {
  OBJ_ATTR_INT = 1,
  OBJ_ATTR_STRING = 2,
  OBJ_ATTR_ALWAYS_WRITTEN = 4,
  OBJ_ATTR_NEVER_WRITTEN = 8,
};
inline constexpr unsigned ELF_OBJ_ATTR_FIXED_TAGS = 77;

// What a core file says about its process.
struct elf_core_info {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;
  const char *program;
  const char *command;
};

// Output state of a file opened for writing.
struct elf_output_data {
  elf_segment_map *segment_map;
  elf_strpool *section_names;
  zaf_sym **section_symbols;  // by section position (zaf_sect.index)
  uint32_t section_symbol_count;
  int64_t program_header_size;  // bytes; -1 until known
  uint64_t next_file_pos;       // first free file position once laid out
  uint32_t stack_flags;
  uint8_t header_flags_set;
  zaf_sect *sframe_section;
  zaf_link_params *link_params;  // of the link writing the file, when it recorded them
  // Run by the write once the headers are written: a false from the first
  // fails the write, the second's answer is the write's.  Null when unset.
  bool (*after_headers_hook)(zaf_file *file);
  bool (*last_write_hook)(zaf_file *file);
};

// What was learnt from a PT_DYNAMIC segment of a file without section
// headers.
struct elf_dynamic_segment {
  elf_sym_rec *symbols;
  uint64_t symbol_count;
  char *strings;
  uint64_t string_size;
  unsigned char *versym;
  unsigned char *verdef;
  uint64_t verdef_count;
  unsigned char *verneed;
  uint64_t verneed_count;
  uint64_t verdef_size;   // bytes at verdef and verneed
  uint64_t verneed_size;
};

// elf_file_data.osabi_features
enum : uint8_t {
  ELF_FEATURE_IFUNC = 0x1,
  ELF_FEATURE_UNIQUE = 0x2,
  ELF_FEATURE_RETAIN = 0x4,
  ELF_FEATURE_MBIND = 0x8,
};

// zaf_file.format_data of an ELF file, zeroed at creation.
struct elf_file_data {
  elf_hdr_rec header;  // counts as found through section header 0
  elf_shdr_rec **section_headers;  // by ELF index; null without section headers
  elf_phdr_rec *program_headers;   // header.phnum of them; null when none
  elf_shdr_rec symtab_header;
  elf_shdr_rec shstrtab_header;
  elf_shdr_rec strtab_header;
  elf_shdr_rec dynsym_header;
  elf_shdr_rec dynstr_header;
  elf_shdr_rec versym_header;
  elf_shdr_rec verneed_header;
  elf_shdr_rec verdef_header;
  elf_dynamic_segment dynamic_segment;
  elf_shndx_rec *shndx_list;
  uint64_t gp;
  uint32_t gp_size;
  uint32_t section_count;
  uint8_t *being_loaded;  // one flag per section header
  // Built once when first needed while sections are made: for each index
  // the first header from index 1 up that links to it (0 for none), and
  // the first SHT_DYNSYM header (0 for none).
  uint32_t *first_linker;
  uint32_t first_dynsym;
  // The types below 32 of headers 1 onwards, one bit each, once the table
  // is read from the file (header_types_read).
  uint32_t header_types;
  uint8_t header_types_read;
  elf_link_sym **symbol_hashes;
  int64_t *local_got_refcounts;
  const char *needed_name;
  uint64_t dynamic_link_word;
  const char *audit;  // DT_AUDIT of a shared library read by a link
  void *stabs_state;
  void *dwarf1_state;
  dwarf2_reader_state *dwarf2_state;
  elf_symtab_func_cache *func_cache;
  uint32_t verdef_count;
  uint32_t verneed_count;
  elf_verdef_rec *verdefs;
  elf_verneed_rec *verneeds;
  uint8_t versions_read;  // zaf_elf_read_version_tables has run
  uint64_t gc_word;
  zaf_sect *eh_frame_section;  // the .eh_frame that garbage collection follows
  void *sorted_symbol_index;
  elf_property_node *properties;
  // Each vendor's fixed slots (tags 0 to ELF_OBJ_ATTR_FIXED_TAGS - 1), a
  // block made when the first of them is set: a file without attributes
  // zeroes none.  Read through zaf_elf_obj_attrs, changed through
  // zaf_elf_obj_attrs_for_update.
  elf_obj_attr *obj_attrs[ELF_OBJ_ATTR_VENDORS];
  elf_obj_attr_node *obj_attr_lists[ELF_OBJ_ATTR_VENDORS];
  elf_stapsdt_note *sdt_notes;
  uint32_t symtab_index;  // ELF section indexes, 0 for none
  uint32_t dynsym_index;
  uint32_t versym_index;
  uint32_t verdef_index;
  uint32_t verneed_index;
  uint8_t target_id : 6;  // elf_backend_ops.elf_target_id of the backend that made it
  // Set while zaf_elf_build_section_from_header makes a section whose
  // header is copied in right after.
  uint8_t header_follows : 1;
  uint8_t : 1;
  uint8_t osabi_features;  // ELF_FEATURE_*
  uint8_t link_flags;
  // Octets per address unit of the architecture record unit_arch (0 until
  // first asked), so sections made from headers look it up once.
  uint32_t unit_octets;
  const zaf_arch_desc *unit_arch;
  bool bad_symtab;  // locals and globals mixed: every symbol counts as a global in a link
  // The symbol table of a link's input converted whole, in the file's
  // memory, the first time a link reads it: the link's later reads copy
  // from it.  Tried once; null when that failed.
  const elf_sym_rec *link_symbols;
  bool link_symbols_tried;
  elf_core_info *core;
  elf_output_data *output;
};

// ---- The backend table --------------------------------------------------------------------

// Reads target memory: 0, or an errno value.
using elf_target_read_fn = int (*)(uint64_t address, unsigned char *buffer, uint64_t length);
// Marks a section for garbage collection (the hook passed to
// gc_mark_extra_sections).
using elf_gc_mark_fn = bool (*)(zaf_link_params *params, zaf_sect *section);
// Receives an output symbol from output_backend_local_symbols.
using elf_output_symbol_fn = int (*)(void *argument, const char *name, elf_sym_rec *symbol,
                                     zaf_sect *section, elf_link_sym *entry);

// elf_backend_ops.flags
enum : uint32_t {
  ELF_BACKEND_COLLECT_SYMBOLS = 1u << 0,
  ELF_BACKEND_MAY_USE_REL = 1u << 2,
  ELF_BACKEND_MAY_USE_RELA = 1u << 3,
  ELF_BACKEND_SECTIONS_USE_RELA = 1u << 4,
  ELF_BACKEND_DYNAMIC_USES_RELA = 1u << 5,
  ELF_BACKEND_ADJUST_SECTION_RELOC_ADDENDS = 1u << 6,
  ELF_BACKEND_RELSZ_EXCLUDES_PLT = 1u << 7,
  ELF_BACKEND_SIGN_EXTEND_VMA = 1u << 8,
  ELF_BACKEND_SEPARATE_GOT_PLT = 1u << 9,
  ELF_BACKEND_PLT_READONLY = 1u << 10,
  ELF_BACKEND_PLT_SYMBOL = 1u << 11,
  ELF_BACKEND_PLT_NOT_LOADED = 1u << 12,
  ELF_BACKEND_PLT_ALIGN_POWER_SHIFT = 13,  // four bits: a log2
  ELF_BACKEND_CAN_GC_SECTIONS = 1u << 17,
  ELF_BACKEND_CAN_REFCOUNT = 1u << 18,
  ELF_BACKEND_GOT_SYMBOL = 1u << 19,
  ELF_BACKEND_WANT_DYNBSS = 1u << 20,
  ELF_BACKEND_WANT_DYNRELRO = 1u << 21,
  ELF_BACKEND_PHDR_PADDR_ZERO = 1u << 22,
  ELF_BACKEND_PAGE_STEP_SEGMENTS = 1u << 23,
  ELF_BACKEND_NO_STACK_NOTE_EXEC = 1u << 24,
  ELF_BACKEND_ENLARGE_RELAXED_CONTENTS = 1u << 25,
  ELF_BACKEND_PROTECTED_DATA_COPY_OK = 1u << 26,
  ELF_BACKEND_ALWAYS_RENUMBER_DYNSYMS = 1u << 27,
  ELF_BACKEND_PSINFO32_SHORT_IDS = 1u << 28,
  ELF_BACKEND_PSINFO64_SHORT_IDS = 1u << 29,
  ELF_BACKEND_MMAP_SECTION_CONTENTS = 1u << 30,
};

constexpr unsigned elf_backend_plt_align_power(uint32_t flags) {
  return (flags >> ELF_BACKEND_PLT_ALIGN_POWER_SHIFT) & 0xf;
}

// One constant table per backend variant, reached through
// zaf_target_ops.format_private.  A null hook means no backend action
// unless its user says otherwise.
struct elf_backend_ops {
  uint32_t arch_id;        // zaf_arch set on recognition
  uint32_t elf_target_id;  // stored in the file data and link tables
  uint32_t target_os;      // 0 plain, 2 VxWorks, 3 NaCl
  uint32_t elf_machine;    // e_machine accepted; 0 accepts any
  uint32_t elf_osabi;      // EI_OSABI required on input when non-zero
  uint64_t max_page_size;
  uint64_t min_page_size;
  uint64_t common_page_size;
  uint64_t legacy_load_align;
  uint32_t dynamic_section_flags;
  bool (*howto_from_rela)(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record);
  bool (*howto_from_rel)(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record);
  bool (*is_global_symbol)(zaf_file *file, const zaf_sym *symbol);
  bool (*object_recognized)(zaf_file *file);
  void (*process_read_symbol)(zaf_file *file, elf_sym_wrap *symbol);
  bool (*process_symbol_table)(zaf_file *file, elf_sym_wrap *symbols, uint64_t count);
  int (*output_symbol_type)(const elf_sym_rec *symbol, int type);
  zaf_link_sym *(*archive_symbol_lookup)(zaf_file *file, zaf_link_params *params, const char *name);
  bool (*name_section_symbols)(zaf_file *file);
  bool (*process_section_header)(zaf_file *file, elf_shdr_rec *header);
  bool (*section_from_header)(zaf_file *file, elf_shdr_rec *header, const char *name, uint32_t index);
  bool (*section_flags_from_header)(const elf_shdr_rec *header);
  const elf_special_section *(*special_section_lookup)(zaf_file *file, zaf_sect *section);
  bool (*section_from_phdr)(zaf_file *file, elf_phdr_rec *header, uint32_t index, const char *prefix);
  bool (*adjust_section_header)(zaf_file *file, elf_shdr_rec *header, zaf_sect *section);
  bool (*section_index_of_section)(zaf_file *file, zaf_sect *section, int32_t *index);
  bool (*add_symbol_hook)(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol, const char **name,
                          uint32_t *flags, zaf_sect **section, uint64_t *value);
  int (*output_symbol_hook)(zaf_link_params *params, const char *name, elf_sym_rec *symbol, zaf_sect *section,
                            elf_link_sym *entry);
  bool (*create_dynamic_sections)(zaf_file *file, zaf_link_params *params);
  bool (*omit_section_dynsym)(zaf_file *output, zaf_link_params *params, zaf_sect *section);
  bool (*relocs_compatible)(const zaf_target_ops *input, const zaf_target_ops *output);
  bool (*check_relocs)(zaf_file *file, zaf_link_params *params, zaf_sect *section, const elf_rel_rec *relocs);
  bool (*size_relative_relocs)(zaf_link_params *params, bool *need_layout);
  bool (*finish_relative_relocs)(zaf_link_params *params);
  bool (*post_add_symbols)(zaf_file *file, zaf_link_params *params);
  bool (*notice_as_needed)(zaf_file *file, zaf_link_params *params, int action);
  bool (*adjust_dynamic_symbol)(zaf_link_params *params, elf_link_sym *entry);
  bool (*size_sections_early)(zaf_file *output, zaf_link_params *params);
  bool (*size_dynamic_sections)(zaf_file *output, zaf_link_params *params);
  void (*init_index_sections)(zaf_file *output, zaf_link_params *params);
  int (*relocate_section)(zaf_file *output, zaf_link_params *params, zaf_file *input, zaf_sect *section,
                          unsigned char *contents, elf_rel_rec *relocs, elf_sym_rec *local_symbols,
                          zaf_sect **local_sections);
  bool (*finish_dynamic_symbol)(zaf_file *output, zaf_link_params *params, elf_link_sym *entry,
                                elf_sym_rec *symbol);
  bool (*finish_dynamic_sections)(zaf_file *output, zaf_link_params *params);
  void (*begin_write_processing)(zaf_file *output, zaf_link_params *params);
  bool (*final_write_processing)(zaf_file *file);
  int (*extra_program_header_count)(zaf_file *file, zaf_link_params *params);
  bool (*modify_segment_map)(zaf_file *file, zaf_link_params *params);
  bool (*modify_program_headers)(zaf_file *file, zaf_link_params *params);
  void (*gc_keep)(zaf_link_params *params);
  bool (*gc_mark_dynamic_ref)(elf_link_sym *entry, void *data);
  zaf_sect *(*gc_mark_hook)(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                            elf_link_sym *entry, elf_sym_rec *symbol);
  bool (*gc_mark_extra_sections)(zaf_link_params *params, elf_gc_mark_fn mark);
  bool (*init_file_header)(zaf_file *file, zaf_link_params *params);
  const char *(*print_symbol_value)(zaf_file *file, FILE *stream, zaf_sym *symbol);
  int (*output_backend_local_symbols)(zaf_file *output, zaf_link_params *params, void *argument,
                                      elf_output_symbol_fn output_symbol);
  int (*output_backend_global_symbols)(zaf_file *output, zaf_link_params *params, void *argument,
                                       elf_output_symbol_fn output_symbol);
  uint64_t (*filter_import_library_symbols)(zaf_file *file, zaf_link_params *params, zaf_sym **symbols,
                                            uint64_t count);
  void (*copy_indirect_symbol)(zaf_link_params *params, elf_link_sym *target, elf_link_sym *indirect);
  void (*hide_symbol)(zaf_link_params *params, elf_link_sym *entry, bool force_local);
  bool (*fixup_symbol)(zaf_link_params *params, elf_link_sym *entry);
  void (*merge_symbol_visibility)(elf_link_sym *entry, unsigned visibility, bool definition, bool dynamic);
  const char *(*dynamic_tag_name)(uint64_t tag);
  bool (*emit_relocs)(zaf_file *output, zaf_sect *section, elf_shdr_rec *header, elf_rel_rec *relocs,
                      elf_link_sym **entries);
  void (*update_relocs)(zaf_sect *section, void *reloc_data);
  uint32_t (*count_additional_relocs)(zaf_sect *section);
  bool (*sort_output_relocs)(zaf_file *output, zaf_link_params *params, zaf_sect *section);
  bool (*read_prstatus_note)(zaf_file *file, elf_note_rec *note);
  bool (*read_psinfo_note)(zaf_file *file, elf_note_rec *note);
  char *(*write_core_note)(zaf_file *file, char *buffer, int *size, int type, ...);
  uint64_t (*section_flag_by_name)(const char *name);
  int (*dynamic_reloc_class)(zaf_link_params *params, const zaf_sect *section, const elf_rel_rec *reloc);
  bool (*discard_section_info)(zaf_file *file, elf_reloc_cookie *cookie, zaf_link_params *params);
  bool (*ignore_discarded_relocs)(zaf_sect *section);
  unsigned (*discarded_reloc_action)(zaf_sect *section);
  unsigned (*eh_frame_address_size)(zaf_file *file, const zaf_sect *section);
  bool (*can_make_relative_eh_frame)(zaf_file *file, zaf_link_params *params, zaf_sect *section);
  bool (*eh_frame_permission_2)(zaf_file *file, zaf_link_params *params, zaf_sect *section);
  uint8_t eh_frame_suffix_names;
  uint8_t (*encode_eh_address)(zaf_file *file, zaf_link_params *params, zaf_sect *output_section,
                               uint64_t offset, zaf_sect *location_section, uint64_t location_offset,
                               uint64_t *encoded);
  bool (*write_section)(zaf_file *output, zaf_link_params *params, zaf_sect *section, unsigned char *contents);
  void (*add_relr_version_need)(elf_link_need_walk *state);
  void (*record_local_symbol_boundary)(zaf_file *file, uint32_t first_global);
  zaf_file *(*image_from_memory)(zaf_file *templ, uint64_t header_address, uint64_t size_hint,
                                 uint64_t *load_base, elf_target_read_fn read);
  bool (*core_find_build_id)(zaf_file *file, uint64_t position);
  uint64_t (*plt_symbol_value)(uint64_t index, const zaf_sect *plt);
  bool (*is_common_symbol)(const elf_sym_rec *symbol);
  uint32_t (*common_section_index)(zaf_sect *section);
  zaf_sect *(*common_section)(zaf_sect *section);
  bool (*merge_symbol)(elf_link_sym *entry, const elf_sym_rec *symbol, zaf_sect **section, bool new_weak,
                       bool old_weak, zaf_file *old_file, zaf_sect *old_section);
  bool (*symbol_in_hash_table)(elf_link_sym *entry);
  void (*record_extended_hash_symbol)(elf_link_sym *entry, void *data);
  bool (*is_function_type)(unsigned type);
  uint64_t (*maybe_function_symbol)(zaf_sym *symbol, zaf_sect *section, uint64_t *code_offset);
  zaf_sect *(*section_for_dynamic_tag)(zaf_file *output, zaf_link_params *params, const char *name);
  bool (*copy_special_section_fields)(zaf_file *input, zaf_file *output, const elf_shdr_rec *input_header,
                                      elf_shdr_rec *output_header);
  void (*error_reporter)(const char *format, ...);
  const char *plt_reloc_section_name;
  uint32_t alt_machine_1;
  uint32_t alt_machine_2;
  const elf_class_ops *class_ops;
  const elf_special_section *special_sections;
  uint64_t got_header_size;
  uint64_t (*got_entry_size)(zaf_file *output, elf_link_sym *entry, zaf_file *input, uint64_t symbol_index);
  const char *attr_vendor_name;
  const char *attr_section_name;
  int (*attr_arg_type)(uint32_t tag);
  // attr_arg_type of each tag below attr_kind_count, read without a call.
  const uint8_t *attr_kinds;
  uint32_t attr_kind_count;
  uint32_t attr_section_type;
  uint32_t (*attr_order)(uint32_t position);
  bool (*handle_unknown_attribute)(zaf_file *file, uint32_t tag);
  int (*parse_processor_property)(zaf_file *file, uint32_t type, const unsigned char *data, uint32_t size);
  bool (*merge_processor_property)(zaf_link_params *params, zaf_file *first, zaf_file *other,
                                   elf_property_node *a, elf_property_node *b);
  zaf_file *(*setup_program_properties)(zaf_link_params *params);
  void (*adjust_merged_properties)(zaf_link_params *params, elf_property_node **list);
  uint8_t (*compact_eh_encoding)(zaf_link_params *params);
  uint32_t (*cant_unwind_opcode)(zaf_link_params *params);
  uint32_t (*symbol_section_index)(zaf_file *output, elf_sym_rec *symbol, zaf_sect *section,
                                   elf_link_sym *entry);
  bool (*section_from_header_secondary)(zaf_file *file, elf_shdr_rec *header, const char *name,
                                        uint32_t index);
  bool (*read_secondary_relocs)(zaf_file *file, zaf_sect *section, zaf_sym **symbols, bool dynamic);
  bool (*write_secondary_relocs)(zaf_file *file, zaf_sect *section);
  // Accepts program headers that no PT_LOAD holds although a PT_PHDR
  // describes them.
  bool (*allow_phdr_outside_load)(zaf_file *file, const elf_phdr_rec *headers, uint32_t count);
  uint32_t tls_end_rounding;
  uint32_t stack_segment_align;
  uint64_t string_table_flags;
  uint32_t flags;  // ELF_BACKEND_*
  // True when an undefined entry that a shared library references is not to
  // be reported when the final link writes it.
  bool (*ignore_undefined_symbol)(elf_link_sym *entry);
};

// ---- Access ----------------------------------------------------------------------------------

inline elf_file_data *zaf_elf_data(const zaf_file *file) {
  return static_cast<elf_file_data *>(file->format_data);
}
// Whether headers 1 onwards may include one of the given type (below 32):
// false only when the table read from the file had none.
inline bool zaf_elf_may_have_header_type(const elf_file_data *data, uint32_t type) {
  return !data->header_types_read || ((data->header_types >> type) & 1) != 0;
}
inline elf_sect_data *zaf_elf_section_data(const zaf_sect *section) {
  return static_cast<elf_sect_data *>(section->format_data);
}
inline const elf_backend_ops *zaf_elf_backend(const zaf_file *file) {
  return static_cast<const elf_backend_ops *>(file->target->format_private);
}
// File position of a section's relocations.
inline uint64_t &zaf_elf_reloc_pos(zaf_sect *section) { return section->format_pos1; }

// ---- Per-file data ------------------------------------------------------------------------

// Allocates the file data (size bytes, at least sizeof(elf_file_data)),
// stores the backend's target id and, for a file not open for reading
// only, the output data.  False when the arena is exhausted.
[[nodiscard]] bool zaf_elf_alloc_file_data(zaf_file *file, size_t size);
// setup_empty[object]: the standard file data.
[[nodiscard]] bool zaf_elf_prepare_object(zaf_file *file);
// setup_empty[core]: the vector's object set-up and a zeroed core record.
[[nodiscard]] bool zaf_elf_make_core_file(zaf_file *file);

// recognise[object]: an ELF32 object, executable or shared object of the
// vector's byte order and machine.  The shared empty clean-up routine, or
// null with the error set (ZAF_E_WRONG_FORMAT when the file is not one).
zaf_cleanup_fn zaf_elf32_recognize_object(zaf_file *file);

// A new in-memory file, not yet recognised, holding the ELF image whose
// file header lies at header_address in a target's memory read through
// read; its load base goes to *load_base when given.  Null with the error
// set.
[[nodiscard]] zaf_file *zaf_elf32_image_from_memory(zaf_file *templ, uint64_t header_address, uint64_t size_hint,
                                                    uint64_t *load_base, elf_target_read_fn read);

// The dynamic symbols and versions of a file without section headers,
// read through its PT_DYNAMIC segment.
[[nodiscard]] bool zaf_elf_read_dynamic_segment(zaf_file *file, const elf_phdr_rec *dynamic,
                                                const elf_phdr_rec *headers, uint32_t count, uint64_t file_size);

// ---- Section headers into sections -------------------------------------------------------

// Makes what the header at index needs: a section, a remembered table
// header, or nothing.  False makes recognition fail.
[[nodiscard]] bool zaf_elf_load_section_header(zaf_file *file, uint32_t index);
// zaf_elf_load_section_header for each header from 1 up, in turn; false at
// the first that fails.
[[nodiscard]] bool _zaf_elf_load_section_headers(zaf_file *file);
// The section of a header (true at once when it has one).
[[nodiscard]] bool zaf_elf_build_section_from_header(zaf_file *file, elf_shdr_rec *header, const char *name,
                                                     uint32_t index);
// The default secondary-relocation hook: an SHT_RELA header becomes
// SHT_SECONDARY_RELOC with a section of its own; anything else is refused.
[[nodiscard]] bool zaf_elf_section_from_header_hook(zaf_file *file, elf_shdr_rec *header, const char *name,
                                                    uint32_t index);
// Resolves SHF_LINK_ORDER links and reads every section group.
[[nodiscard]] bool zaf_elf_read_section_groups(zaf_file *file);
// For a link of a relocatable object: every SHT_REL and SHT_RELA section
// must apply to a section through the symbol table and hold whole
// records, else it is reported by file and name and the answer is false
// (ZAF_E_BAD_VALUE).  The readers take such a section as a plain one, or
// read its whole records.
[[nodiscard]] bool zaf_elf_check_reloc_sections(zaf_file *file);

// init_section: the section's ELF data, default type and flags by name,
// and its section symbol.
[[nodiscard]] bool zaf_elf_init_new_section(zaf_file *file, zaf_sect *section);
// The generic special-section lookup: the backend's table, then the
// generic table of the name's second letter.
const elf_special_section *zaf_elf_find_special_section(zaf_file *file, zaf_sect *section);
const elf_special_section *zaf_elf_special_section_match(const char *name, const elf_special_section *table,
                                                         bool rela);

// The header at index, or null when out of range.
[[nodiscard]] inline elf_shdr_rec *zaf_elf_section_header(const zaf_file *file, uint32_t index) {
  const elf_file_data *data = zaf_elf_data(file);
  if (!data || !data->section_headers || index >= data->section_count) return nullptr;
  return data->section_headers[index];
}
// The section of header index, or null.
[[nodiscard]] inline zaf_sect *zaf_elf_section_by_index(const zaf_file *file, uint32_t index) {
  const elf_shdr_rec *header = zaf_elf_section_header(file, index);
  return header ? header->section : nullptr;
}
// The SHT_SYMTAB_SHNDX table that extends a symbol-table header, or null.
[[nodiscard]] const elf_shndx_rec *zaf_elf_find_shndx(const zaf_file *file, const elf_shdr_rec *table);

// in_group and group_signature slots.
bool zaf_elf_section_in_group(zaf_file *file, zaf_sect *section);
const char *zaf_elf_section_group_signature(zaf_file *file, zaf_sect *section);

// The bytes a header describes, read once into header->contents and kept
// for the file's life; null when they cannot be read.
[[nodiscard]] unsigned char *zaf_elf_read_header_contents(zaf_file *file, elf_shdr_rec *header);
// String tables: the contents of table index (read once, kept for the
// file's life), a string of it, and "" for offset 0.
unsigned char *zaf_elf_load_string_table(zaf_file *file, uint32_t index);
const char *zaf_elf_string_at(zaf_file *file, uint32_t index, uint32_t offset);
const char *zaf_elf_string_at_or_empty(zaf_file *file, uint32_t index, uint32_t offset);

// Whole section contents for the ELF layer: *buffer is filled (or mapped
// when the backend allows it); release with _zaf_elf_munmap_section_contents.
[[nodiscard]] bool elf_mmap_section_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer);
[[nodiscard]] bool zaf_elf_map_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer);
[[nodiscard]] bool zaf_elf_link_map_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer);
void _zaf_elf_munmap_section_contents(zaf_sect *section, unsigned char *buffer);

// ---- Output headers ----------------------------------------------------------------------

// init_file_header: the file header of an output as far as it is known
// before layout, and the section-name pool with the special tables' names.
[[nodiscard]] bool zaf_elf_fill_file_header(zaf_file *file, zaf_link_params *params);
// final_write_processing: the OS ABI and the checks of the features that
// need a GNU or FreeBSD OS ABI.
[[nodiscard]] bool zaf_elf_finish_output_header(zaf_file *file);
// modify_program_headers: a position-independent executable without a
// segment at address 0 becomes ET_EXEC.  Always true.
[[nodiscard]] bool zaf_elf_adjust_file_type(zaf_file *file, zaf_link_params *params);
// dynamic_reloc_class: every dynamic relocation is of the normal class.
[[nodiscard]] int zaf_elf_default_reloc_class(zaf_link_params *params, const zaf_sect *section,
                                              const elf_rel_rec *reloc);
// section_for_dynamic_tag: the section named for a dynamic tag.
[[nodiscard]] zaf_sect *zaf_elf_section_for_dynamic_tag(zaf_file *file, zaf_link_params *params, const char *name);

// ---- Layout and writing ------------------------------------------------------------------

// Lays out an output once: section headers and numbers, the output symbol
// table, file positions and program headers.  True at once when done.
[[nodiscard]] bool _zaf_elf_lay_out_file(zaf_file *file, zaf_link_params *params);
// write_out[object] and write_out[core].
[[nodiscard]] bool zaf_elf_write_contents(zaf_file *file);
[[nodiscard]] bool zaf_elf_write_core_contents(zaf_file *file);
// write_section_data: part of a section, laying the file out first.
[[nodiscard]] bool zaf_elf_store_section_contents(zaf_file *file, zaf_sect *section, const void *data,
                                                  uint64_t offset, uint64_t count);
// header_bytes: the file header and program headers.
[[nodiscard]] int zaf_elf_headers_size(zaf_file *file, zaf_link_params *params);
// on_close: frees the section-name pool of an output, then the generic
// close.
[[nodiscard]] bool zaf_elf_close_file(zaf_file *file);
// Places a header at offset (rounded up as its alignment and the arguments
// ask): the offset after it.
uint64_t zaf_elf_place_header_at(elf_shdr_rec *header, uint64_t offset, bool align, uint32_t power);
[[nodiscard]] bool zaf_elf_alloc_only_notes_nobits(zaf_file *file);
// The order of segments (a comparator over elf_segment_map pointers) when
// file positions are given: by type with PT_NULL last, those holding the
// file header first, loads by load address; 0 keeps the map's order.
[[nodiscard]] int zaf_elf_compare_sections_for_layout(const void *a, const void *b);
// One section's header (a map-over-sections callback; argument points to
// {link parameters, failure flag}).
void zaf_elf_fake_section_header(zaf_file *file, zaf_sect *section, void *argument);
// The contents of a group section (nothing for other sections, linker-made
// or empty groups): the flag word and its members' indexes, written with
// the file when made here.  Skipped once *failed is set; a failure sets it.
void zaf_elf_write_group_contents(zaf_file *file, zaf_sect *section, bool *failed);
[[nodiscard]] bool zaf_elf_make_reloc_header(zaf_file *file, elf_shdr_rec **slot, const char *section_name,
                                             bool rela, bool delay);
[[nodiscard]] bool zaf_elf_reloc_section_name(zaf_file *file, elf_shdr_rec *header, const char *section_name,
                                              bool rela);
[[nodiscard]] elf_shdr_rec *zaf_elf_section_reloc_header(zaf_sect *section);
[[nodiscard]] uint32_t zaf_elf_section_type_for_flags(uint32_t flags);
// The output ELF index of a section; -257 when it has none.
[[nodiscard]] uint32_t zaf_elf_section_to_index(zaf_file *file, zaf_sect *section);
// The output symbol index for a relocation's symbol, or -1.
[[nodiscard]] long zaf_elf_symbol_index_for_reloc(zaf_file *file, zaf_sym **symbol_slot);
[[nodiscard]] bool zaf_elf_drop_symbol(const zaf_sym *symbol);
// Relocation helpers of the ELF link: the value of a local symbol for a
// RELA relocation (st_value plus its section's output offset and output
// address) and for a REL one (st_value + addend), and the output offset of
// an input offset of a section.
[[nodiscard]] uint64_t zaf_elf_rela_local_sym_value(zaf_file *file, const elf_sym_rec *symbol, zaf_sect **section_slot,
                                                    elf_rel_rec *reloc);
[[nodiscard]] uint64_t zaf_elf_rel_local_sym_value(zaf_file *file, const elf_sym_rec *symbol, zaf_sect **section_slot,
                                                   uint64_t addend);
[[nodiscard]] uint64_t zaf_elf_output_offset(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                             uint64_t offset);
// Compacts symbols (count entries and room for a closing null) to the
// global ones whose link-table entry is defined and neither linker- nor
// script-defined; ends the array with a null and returns the new count.
[[nodiscard]] uint64_t zaf_elf_keep_linked_globals(zaf_file *file, zaf_link_params *params, zaf_sym **symbols,
                                                   uint64_t count);

// ---- Copying private data (all true and idle unless both files are ELF) ----------------

// copy_file_private: header flags, OS ABI, attributes and the links of
// processor- and OS-specific headers.
[[nodiscard]] bool zaf_elf_copy_file_header_info(zaf_file *input, zaf_file *output);
// init_section_private: type, flags, group and linked-to section.
[[nodiscard]] bool zaf_elf_init_section_copy(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                                             zaf_sect *output_section, zaf_link_params *params);
// copy_section_private: entry size, sh_info of tables, then the set-up above.
[[nodiscard]] bool zaf_elf_copy_section_info(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                                             zaf_sect *output_section);
// copy_symbol_private: reserved section indexes of absolute symbols as markers.
[[nodiscard]] bool zaf_elf_copy_symbol_info(zaf_file *input, zaf_sym *input_symbol, zaf_file *output,
                                            zaf_sym *output_symbol);
// copy_header_private: the output's segment map from the input's program headers.
[[nodiscard]] bool zaf_elf_copy_segment_layout(zaf_file *input, zaf_file *output);
// The output header index matching an input header (hint first), or 0.
[[nodiscard]] uint32_t zaf_elf_find_output_shdr(zaf_file *output, const elf_shdr_rec *header, uint32_t hint);
// sh_link and sh_info of one output header from its input header.
[[nodiscard]] bool zaf_elf_copy_shdr_links(zaf_file *input, zaf_file *output, const elf_shdr_rec *input_header,
                                           elf_shdr_rec *output_header, uint32_t number,
                                           const elf_backend_ops *backend);
// Shrinks or excludes the file's groups for members going to removed (or,
// with null, merged into the group's own output section); true.
bool zaf_elf_fixup_groups(zaf_file *file, zaf_sect *removed);
// Whether a section lies inside a program header's segment.
[[nodiscard]] bool zaf_elf_section_in_segment(const zaf_sect *section, const elf_phdr_rec *phdr, uint64_t load_base,
                                              uint64_t address_base, unsigned opb, bool by_address);

// ---- NaCl and VxWorks output rules -----------------------------------------------------

// modify_segment_map (NaCl): pads code segments to pages and moves the headers.
[[nodiscard]] bool zaf_elf_nacl_modify_segment_map(zaf_file *file, zaf_link_params *params);
// modify_program_headers (NaCl): orders the header-carrying segment.
[[nodiscard]] bool zaf_elf_nacl_modify_program_headers(zaf_file *file, zaf_link_params *params);
// final_write_processing (NaCl): writes the fill of the padding sections.
[[nodiscard]] bool zaf_elf_nacl_final_write_processing(zaf_file *file);
// Whether name is "__GOTT_BASE__" or "__GOTT_INDEX__" (after the format's prefix).
[[nodiscard]] bool zaf_elf_vxworks_is_gott_symbol(zaf_file *file, const char *name);
// add_symbol_hook (VxWorks): GOTT symbols weak in PIC, shared or from shared inputs.
[[nodiscard]] bool zaf_elf_vxworks_add_symbol_hook(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol,
                                                   const char **name, uint32_t *flags, zaf_sect **section,
                                                   uint64_t *value);
// final_write_processing (VxWorks): links of the unloaded PLT relocations.
[[nodiscard]] bool zaf_elf_vxworks_final_write_processing(zaf_file *file);
// The value of a VxWorks TLS dynamic tag; false for another tag.
[[nodiscard]] bool zaf_elf_vxworks_tls_tag_value(zaf_file *file, elf_dyn_rec *entry);
// VxWorks link rules.
// The unloaded copy of the PLT relocations (fixed-address outputs), and the
// GOT and PLT symbols exported.
[[nodiscard]] bool zaf_elf_vxworks_create_dynamic_sections(zaf_file *file, zaf_link_params *params,
                                                           zaf_sect **unloaded_plt_relocs);
// emit_relocs (VxWorks): relocations against symbols that shared libraries
// define are rewritten against their output sections, then appended.
[[nodiscard]] bool zaf_elf_vxworks_emit_relocs(zaf_file *output, zaf_sect *section, elf_shdr_rec *header,
                                               elf_rel_rec *relocs, elf_link_sym **entries);
// GOTT symbols left undefined weak are written global.  Always true.
[[nodiscard]] bool zaf_elf_vxworks_output_symbol_hook(zaf_link_params *params, const char *name,
                                                      elf_sym_rec *symbol, zaf_sect *section, elf_link_sym *entry);
// The dynamic tags of ".tls_data" and ".tls_vars", when they exist.
[[nodiscard]] bool zaf_elf_vxworks_add_tls_tags(zaf_file *file, zaf_link_params *params);
// The standard dynamic tags, then the TLS tags of a VxWorks link.
[[nodiscard]] bool zaf_elf_vxworks_add_dynamic_tags(zaf_file *file, zaf_link_params *params, bool need_relocs);

// ---- Notes and attributes ---------------------------------------------------------------

// Walks the notes of a buffer read from position with the given alignment.
[[nodiscard]] bool zaf_elf_parse_notes(zaf_file *file, const unsigned char *buffer, uint64_t size,
                                       uint64_t position, uint64_t alignment);
// Reads an object-attribute section into the file's attributes.
void _zaf_elf_parse_attributes(zaf_file *file, zaf_sect *section);
// The value kind of a tag (OBJ_ATTR_INT, OBJ_ATTR_STRING, ...).
[[nodiscard]] int _zaf_elf_obj_attrs_arg_type(zaf_file *file, unsigned vendor, uint32_t tag);
// Whether an attribute is left out when written.
[[nodiscard]] bool zaf_elf_obj_attr_is_default(const elf_obj_attr *attr);
// Copies of a string (up to end, when given) in the file's arena.
[[nodiscard]] char *zaf_elf_obj_attr_strdup(zaf_file *file, const char *string);
[[nodiscard]] char *zaf_elf_obj_attr_strndup(zaf_file *file, const char *string, const char *end);
// Empty fixed slots, read for a vendor of a file that has set none.
extern const elf_obj_attr zaf_elf_no_obj_attrs[ELF_OBJ_ATTR_FIXED_TAGS];
// The fixed slots of a vendor's attributes (empty ones when none is set).
[[nodiscard]] inline const elf_obj_attr *zaf_elf_obj_attrs(const zaf_file *file, unsigned vendor) {
  const elf_obj_attr *slots = zaf_elf_data(file)->obj_attrs[vendor];
  return slots ? slots : zaf_elf_no_obj_attrs;
}
// The same slots for changing them, made zeroed when the file has none;
// null when memory runs out.
[[nodiscard]] elf_obj_attr *zaf_elf_obj_attrs_for_update(zaf_file *file, unsigned vendor);
// The integer of an attribute, 0 when absent.
[[nodiscard]] uint32_t zaf_elf_get_obj_attr_int(zaf_file *file, unsigned vendor, uint32_t tag);
// Setters: the attribute, or null when memory runs out.
elf_obj_attr *zaf_elf_add_obj_attr_int(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value);
elf_obj_attr *zaf_elf_add_obj_attr_string(zaf_file *file, unsigned vendor, uint32_t tag, const char *string);
elf_obj_attr *zaf_elf_add_obj_attr_int_string(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value,
                                              const char *string);
elf_obj_attr *zaf_elf_add_obj_attr_string_n(zaf_file *file, unsigned vendor, uint32_t tag, const char *string,
                                            const char *end);
elf_obj_attr *zaf_elf_add_obj_attr_int_string_n(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value,
                                                const char *string, const char *end);
// Bytes of the output's attribute section (0: nothing to write), and the
// section itself written into a buffer of exactly that size.
[[nodiscard]] uint64_t zaf_elf_obj_attr_size(zaf_file *file);
void zaf_elf_set_obj_attr_contents(zaf_file *file, unsigned char *buffer, uint64_t size);
// Copies every attribute of one ELF file into another.
void _zaf_elf_copy_obj_attributes(zaf_file *input, zaf_file *output);
// Merge helpers: the compatibility tag against the link's output, an
// unknown processor tag below 77, and the lists of higher tags.
[[nodiscard]] bool zaf_elf_merge_attr_compat(zaf_file *input, zaf_link_params *params);
[[nodiscard]] bool zaf_elf_merge_unknown_attr(zaf_file *input, zaf_file *output, uint32_t tag);
[[nodiscard]] bool zaf_elf_merge_unknown_attr_lists(zaf_file *input, zaf_file *output);

// ---- Line information and the inliner -----------------------------------------------------
// The debug formats are asked in turn: DWARF 2-5, DWARF 1, stabs, then the
// symbol table.  The names handed out belong to the file and live until
// its cached data is released or it is closed.

[[nodiscard]] bool zaf_elf_nearest_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                                        const char **file_name, const char **function, unsigned *line,
                                        unsigned *discriminator);
[[nodiscard]] bool zaf_elf_nearest_line_alt(zaf_file *file, const char *alt_debug_path, zaf_sym **symbols,
                                            zaf_sect *section, uint64_t offset, const char **file_name,
                                            const char **function, unsigned *line, unsigned *discriminator);
// The declaration of a symbol, from DWARF 2-5 only.
[[nodiscard]] bool zaf_elf_symbol_line(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, const char **file_name,
                                       unsigned *line);
// The next caller in the chain of inlined calls set by the last
// nearest-line lookup; false once the chain is exhausted.
[[nodiscard]] bool zaf_elf_inlined_caller(zaf_file *file, const char **file_name, const char **function,
                                          unsigned *line);
// ELF keeps no per-symbol line records: an internal error.
[[noreturn]] zaf_line_record *_zaf_elf_get_lineno(zaf_file *file, zaf_sym *symbol);
// Refuses an architecture other than the backend's own; otherwise the
// generic set-architecture operation decides.
[[nodiscard]] bool zaf_elf_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine);
// Frees every cached debug-information state, then drops the file's memory.
bool zaf_elf_release_cached_info(zaf_file *file);
// ---- Relocations ------------------------------------------------------------------------

// Whether bytes bytes at position can lie in the file (ZAF_E_FILE_TRUNCATED
// or ZAF_E_FILE_TOO_BIG when not); of a file whose size is unknown the
// last byte is read.
[[nodiscard]] bool zaf_elf_range_in_file(zaf_file *file, uint64_t position, uint64_t bytes);

// Slots: bytes for a section's relocation pointer array and its null, or
// -1; the section's relocations as pointers into its entry array, null
// terminated (the count, or -1); the same for the dynamic relocations.
long zaf_elf_reloc_bytes(zaf_file *file, zaf_sect *section);
long zaf_elf_get_section_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs, zaf_sym **symbols);
long zaf_elf_dynamic_reloc_bytes(zaf_file *file);
long zaf_elf_get_dynamic_relocs(zaf_file *file, zaf_reloc_entry **relocs, zaf_sym **dynamic_symbols);
// Reads count records of one REL or RELA header into entries.
[[nodiscard]] bool zaf_elf32_read_reloc_records(zaf_file *file, zaf_sect *section, const elf_shdr_rec *header,
                                                uint64_t count, zaf_reloc_entry *entries, zaf_sym **symbols,
                                                bool dynamic);
// Gives a relocation whose symbol comes from a file of another format the
// file's own generic descriptor of the same size.
[[nodiscard]] bool zaf_elf_validate_reloc(zaf_file *file, zaf_reloc_entry *entry, zaf_sym *symbol);
// Secondary relocation sections.
[[nodiscard]] bool zaf_elf_read_secondary_relocs(zaf_file *file, zaf_sect *section, zaf_sym **symbols,
                                                 bool dynamic);
[[nodiscard]] bool zaf_elf_write_secondary_relocs(zaf_file *file, zaf_sect *section);
[[nodiscard]] bool zaf_elf_copy_special_link_info(zaf_file *in, zaf_file *out, const elf_shdr_rec *in_header,
                                                  elf_shdr_rec *out_header);
// The ELF layer's descriptor special functions.
zaf_reloc_status zaf_elf_generic_reloc(zaf_file *file, zaf_reloc_entry *entry, zaf_sym *symbol, void *data,
                                       zaf_sect *section, zaf_file *output, char **message);
zaf_reloc_status _zaf_elf_reloc_ignore(zaf_file *file, zaf_reloc_entry *entry, zaf_sym *symbol, void *data,
                                       zaf_sect *section, zaf_file *output, char **message);
// A hook that must never run: an internal error.
[[noreturn]] void _zaf_elf_no_info_to_howto();
// The generic howto hooks: the "UNKNOWN" descriptor, always true.
bool zaf_elf_unknown_howto_rel(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record);
bool zaf_elf_unknown_howto_rela(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record);
// add_link_symbols of the generic ELF vectors: a file with relocations is
// refused, any other adds its symbols as an ELF input.
[[nodiscard]] bool zaf_elf_generic_add_symbols(zaf_file *file, zaf_link_params *params);
// Reports a section of a generic ELF file that has relocations and sets
// *failed (a bool); a section walk's callback.
void zaf_elf_generic_reloc_check(zaf_file *file, zaf_sect *section, void *failed);
extern const zaf_reloc_desc zaf_elf_unknown_desc;

// The output symbol index of a symbol, for the relocation writers: -1
// when it has none.  Without an installed lookup it is
// zaf_elf_symbol_index_for_reloc; tests may install their own.
using zaf_elf_output_index_fn = long (*)(zaf_file *file, zaf_sym **symbol_slot);
void zaf_elf_set_output_index_lookup(zaf_elf_output_index_fn lookup);
[[nodiscard]] long _zaf_elf_output_symbol_index(zaf_file *file, zaf_sym **symbol_slot);

// The relocations of a secondary relocation section (its kind_data).
struct elf_secondary_relocs {
  zaf_reloc_entry *entries;
  uint64_t count;
};

// ---- The segment map ---------------------------------------------------------------------

// One segment of an output file, from the file's arena with room for its
// sections.
struct elf_segment_map {
  elf_segment_map *next;
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_paddr;
  uint64_t p_vaddr_offset;  // segment address - first section's; the start when there is none
  uint64_t p_align;
  uint64_t p_size;  // memory size given for the segment
  uint32_t p_flags_valid : 1;
  uint32_t p_paddr_valid : 1;
  uint32_t p_align_valid : 1;
  uint32_t p_size_valid : 1;
  uint32_t includes_filehdr : 1;
  uint32_t includes_phdrs : 1;
  uint32_t count;
  zaf_sect *sections[];
};

// A zeroed segment with room for count sections, or null.
[[nodiscard]] elf_segment_map *_zaf_elf_new_segment(zaf_file *file, uint64_t count);
// Sorts base[0, count) stably with a merge sort that only ever reads and
// writes within base and scratch (count entries), whatever the comparator
// answers.
void _zaf_elf_merge_sort_sections(zaf_sect **base, zaf_sect **scratch, uint64_t count,
                                  int (*compare)(const void *, const void *));

// Bytes of the program headers that the file's sections will need.
[[nodiscard]] uint64_t get_program_header_size(zaf_file *file, zaf_link_params *params);
// The order of allocated sections in segments (a qsort comparator over
// zaf_sect pointers).
[[nodiscard]] int zaf_elf_compare_sections_for_segments(const void *a, const void *b);
// Builds the file's segment map when it has none, then cleans it; the flag
// goes to the backend's size_relative_relocs hook.
[[nodiscard]] bool zaf_elf_build_segment_map(zaf_file *file, zaf_link_params *params, bool flag);
// The internal program header whose segment holds section, or null.
[[nodiscard]] elf_phdr_rec *zaf_elf_phdr_of_section(zaf_file *file, const zaf_sect *section);
// A PT_DYNAMIC segment holding section, or null.
[[nodiscard]] elf_segment_map *zaf_elf_make_dynamic_segment(zaf_file *file, zaf_sect *section);

// ---- String-table builder -----------------------------------------------------------------

struct elf_strpool_entry : zaf_strhash_entry {
  // Length with the NUL; 0 while not entered.  After finishing: the length
  // without it, or its complement for a string merged into a longer one.
  int32_t len;
  uint32_t refcount;
  union {
    int64_t index;  // until finished
    uint64_t offset;
    elf_strpool_entry *merged_into;
  } u;
};

struct elf_strpool {
  zaf_strhash table;
  uint64_t count;  // entries, index 0 (the empty string) included
  uint64_t capacity;
  uint64_t size;  // finished size; 0 while open
  elf_strpool_entry **array;  // by index
};

[[nodiscard]] elf_strpool *zaf_elf_strpool_new();
void zaf_elf_strpool_free(elf_strpool *pool);
// The string's index (0 for the empty string), or -1.
[[nodiscard]] uint64_t zaf_elf_strpool_add(elf_strpool *pool, const char *string, bool copy);
void zaf_elf_strpool_ref(elf_strpool *pool, uint64_t index);
void zaf_elf_strpool_unref(elf_strpool *pool, uint64_t index);
[[nodiscard]] uint32_t zaf_elf_strpool_refcount(elf_strpool *pool, uint64_t index);
void zaf_elf_strpool_clear_refs(elf_strpool *pool);
// The counts on the heap (free them), or null.
[[nodiscard]] void *zaf_elf_strpool_save_refs(elf_strpool *pool);
void zaf_elf_strpool_restore_refs(elf_strpool *pool, void *saved);
[[nodiscard]] uint64_t zaf_elf_strpool_size(elf_strpool *pool);
[[nodiscard]] uint64_t zaf_elf_strpool_count(elf_strpool *pool);
void zaf_elf_strpool_finish(elf_strpool *pool);
// The byte offset, taking one reference.
[[nodiscard]] uint64_t zaf_elf_strpool_offset(elf_strpool *pool, uint64_t index);
[[nodiscard]] const char *zaf_elf_strpool_string(elf_strpool *pool, uint64_t index, uint64_t *offset);
[[nodiscard]] bool zaf_elf_strpool_write(zaf_file *file, elf_strpool *pool);
