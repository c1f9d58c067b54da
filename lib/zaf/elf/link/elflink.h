// The ELF link hash table and its entries, and the link services that the
// ELF output rules call.  A backend that needs more per table or per entry
// derives a larger record and runs the initialisers with its size.
#pragma once

#include <cstdint>

#include "zaf/elf/elf-zaf.h"
#include "zaf/link/merge.h"
#include "zaf/link/stabs.h"
#include "zaf/zaf.h"

// The ELF link is one unit split over elflink*.cpp: its assertion reports
// and internal errors name the unit "elflink" whichever file they are in.
#define ZAF_ELFLINK_ASSERT(cond)                              \
  do {                                                        \
    if (!(cond)) _zaf_assert_fail("elflink", __LINE__);       \
  } while (0)
#define ZAF_ELFLINK_INTERNAL_ERROR() _zaf_internal_abort("elflink", __LINE__, __func__)

// A per-section count of the dynamic relocations an entry needs.
struct elf_dyn_reloc_count {
  elf_dyn_reloc_count *next;
  zaf_sect *section;
  uint64_t count;
  uint64_t pc_count;  // of them pc-relative
};

// Flag bits of elf_link_sym.elf_flags, by byte; the bits not named here
// belong to the backends and to the link steps that use them.
enum : uint8_t {
  // elf_flags[0]
  ELF_LINK_REF_REGULAR = 1u << 0,
  ELF_LINK_DEF_REGULAR = 1u << 1,
  ELF_LINK_REF_DYNAMIC = 1u << 2,
  ELF_LINK_DEF_DYNAMIC = 1u << 3,
  ELF_LINK_REF_REGULAR_NONWEAK = 1u << 4,
  ELF_LINK_REF_IR_NONWEAK = 1u << 5,
  // elf_flags[1]
  ELF_LINK_NEEDS_PLT = 1u << 0,
  ELF_LINK_NON_ELF = 1u << 1,
  ELF_LINK_VERSION_SHIFT = 2,  // two bits: 0 unknown, 1 none, 2 name@@ver, 3 name@ver
  ELF_LINK_FORCED_LOCAL = 1u << 4,
  ELF_LINK_DYNAMIC = 1u << 5,
  ELF_LINK_MARK = 1u << 6,
  ELF_LINK_OR_MERGED_1 = 1u << 7,  // backend-owned; passed on by OR to an indirect entry's target
  // elf_flags[2]
  ELF_LINK_DYNAMIC_DEF = 1u << 0,
  ELF_LINK_REF_DYNAMIC_NONWEAK = 1u << 1,
  ELF_LINK_OR_MERGED_2 = 1u << 2,  // as ELF_LINK_OR_MERGED_1
  ELF_LINK_UNIQUE_GLOBAL = 1u << 3,
  ELF_LINK_PROTECTED_DEF = 1u << 4,
  ELF_LINK_START_STOP = 1u << 5,
  ELF_LINK_IS_WEAKALIAS = 1u << 6,
  // elf_flags[3]
  ELF_LINK_DYNAMIC_ADJUSTED = 1u << 0,  // the adjust walk has seen the entry
  ELF_LINK_OUTPUT_RELOC_REF = 1u << 1,  // referenced by an output relocation
};

// An entry of the ELF link hash table.
struct elf_link_sym : zaf_link_sym {
  int64_t sym_index;  // -1 none, -2 to be written, -3 defined in a discarded section
  int64_t dyn_index;  // -1 none
  int64_t got;        // reference count before sizing, offset after
  int64_t plt;
  uint64_t size;
  elf_dyn_reloc_count *dyn_relocs;
  uint8_t type;  // STT_*
  uint8_t other;  // st_other; visibility in bits 0-1
  uint8_t target_byte;
  uint8_t elf_flags[5];
  uint64_t dynstr_index;
  uint32_t sysv_hash;  // of the name without its version, once .hash is sized
  elf_link_sym *alias;
  void *version;
  void *vtable;
};

// The link-table kind of an entry (zaf_link_sym.type, ZAF_LINK_ENTRY_*),
// which elf_link_sym.type, the ELF symbol type, hides.
[[nodiscard]] inline uint8_t &elf_link_kind(elf_link_sym *entry) { return static_cast<zaf_link_sym *>(entry)->type; }
[[nodiscard]] inline uint8_t elf_link_kind(const elf_link_sym *entry) {
  return static_cast<const zaf_link_sym *>(entry)->type;
}

// {next, file, name}: a needed library or a run path.
struct elf_link_needed {
  elf_link_needed *next;
  zaf_file *file;
  const char *name;
};

struct elf_link_loaded {
  elf_link_loaded *next;
  zaf_file *file;
};

// An entry of the first-definition table.
struct elf_link_first_def : zaf_strhash_entry {
  zaf_file *file;
};

// An entry of the local-name uniquifier.
struct elf_link_uniq_entry : zaf_strhash_entry {
  uint64_t count;
  uint64_t flag;
};

struct sframe_decoder;
struct sframe_encoder;

// The SFrame output of a link: the encoder that the input sections merge
// into and the output .sframe section, both set by the first merge; and
// the decoders of the parsed inputs (heap array; a slot is cleared when its
// input is merged), so that those of inputs never merged go with the table.
struct elf_sframe_output {
  sframe_encoder *encoder;
  zaf_sect *section;
  sframe_decoder **decoders;
  uint32_t decoder_count;
  uint32_t decoder_capacity;
  uint32_t merge_cursor;  // where the next merged input's decoder is looked for first
};

// The ELF form of a link's symbol table.
struct elf_link_symtab : zaf_link_symtab {
  uint32_t hash_table_id;
  bool dynamic_sections_created;
  bool rel_tag_added;
  bool ifunc_in_readonly;
  bool force_pltgot;
  bool force_jmprel;
  // Set by the link's driver while symbols met across a plugin-claimed file
  // and another must not get the generic referenced-from-outside mark (for
  // instance while it reads libraries that other libraries need).
  bool skip_plugin_marks;
  zaf_file *dynobj;
  int64_t init_got_refcount;
  int64_t init_plt_refcount;
  int64_t init_got_offset;
  int64_t init_plt_offset;
  uint64_t dynsym_count;
  uint64_t local_dynsym_count;
  elf_strpool *dynstr;
  // The symbols waiting for the output symbol table in a final link.
  uint64_t output_strtab_size;   // capacity
  uint64_t output_strtab_count;
  struct elf_pending_sym *output_strtab;
  elf_link_needed *needed;
  zaf_sect *text_index_section;
  zaf_sect *data_index_section;
  elf_link_sym *got_symbol;
  elf_link_sym *plt_symbol;
  elf_link_sym *dynamic_symbol;
  zaf_merge_chain *merge_info;  // the section-merge chains
  zaf_stab_info stab_info;
  // Exception-frame header and SFrame state, made by their units.
  struct eh_frame_hdr_state *eh_frame_info;
  elf_sframe_output sframe_info;
  void *local_dynsyms;
  elf_link_needed *runpath;
  uint32_t target_os;  // 0 plain, 2 VxWorks, 3 NaCl
  elf_link_loaded *loaded;
  zaf_strhash *first_defs;
  zaf_sect *got;
  zaf_sect *got_plt;
  zaf_sect *rel_got;
  zaf_sect *plt;
  zaf_sect *rel_plt;
  zaf_sect *dynbss;
  zaf_sect *rel_bss;
  zaf_sect *data_rel_ro;
  zaf_sect *rel_data_rel_ro;
  zaf_sect *backend_sections[4];
  zaf_sect *dynsym;
  zaf_sect *relr_dyn;
  zaf_sect *dynamic;
  zaf_sect *tls_sec;  // the first TLS output section, once looked for
  uint64_t tls_size;  // of the TLS segment, set by the final link
  uint64_t tlsdesc_plt;  // non-zero when the PLT has a TLS-descriptor entry
  uint64_t tlsdesc_got;  // offset in .got of the word that entry loads
  // The data of the 0xb0008000 ("needed") property in the merged property
  // note of the link, or null.
  unsigned char *needed_property;
};

// The ELF table of a link, or null when it has none or it is not an ELF one.
[[nodiscard]] inline elf_link_symtab *zaf_elf_link_table(zaf_link_params *params) {
  zaf_link_symtab *table = params ? params->symtab : nullptr;
  return table && table->kind == 1 ? static_cast<elf_link_symtab *>(table) : nullptr;
}

// ---- The table and its entries --------------------------------------------------------

// new_link_table of the ELF vectors.
[[nodiscard]] zaf_link_symtab *_zaf_elf_link_symtab_new(zaf_file *output);
[[nodiscard]] bool _zaf_elf_link_symtab_init(elf_link_symtab *table, zaf_file *output,
                                             zaf_strhash_make_fn make_entry, uint32_t entry_size);
zaf_strhash_entry *_zaf_elf_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name);
// Frees the table's .dynstr builder, merge chains, .dynamic contents and
// first-definition table (made on the heap), then the generic table.
void _zaf_elf_link_symtab_free(zaf_file *output);
zaf_strhash_entry *elf_link_first_def_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name);
void elf_link_first_def_add(zaf_file *file, zaf_link_params *params, const char *name, bool copy);
zaf_strhash_entry *elf_link_uniq_entry_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name);

// ---- Adding an input's symbols (elflink-add.cpp) -----------------------------------

// Class bits of a shared library (zaf_elf_get_dyn_lib_class).
enum : int {
  ELF_DYN_LIB_AS_NEEDED = 1,       // a DT_NEEDED tag only when something uses it
  ELF_DYN_LIB_DT_NEEDED = 2,       // loaded because another library needs it
  ELF_DYN_LIB_SETTER_ONLY = 4,     // set only through the class setter
  ELF_DYN_LIB_NO_ADD_NEEDED = 8,   // must not be added to the needed tags
};

// add_link_symbols of the ELF vectors: enters the globals of an object,
// a shared library or the needed members of an archive.
[[nodiscard]] bool elf_link_add_object_symbols(zaf_file *input, zaf_link_params *params);
// archive_symbol_lookup default: the entry, null when absent, or
// reinterpret_cast<zaf_link_sym *>(-1) when memory ran out.  A name@@ver
// is retried as name@ver and then as the bare name.
[[nodiscard]] zaf_link_sym *_zaf_elf_archive_sym_find(zaf_file *archive, zaf_link_params *params, const char *name);
// Whether a record before stop names name, and its library is not as-needed
// or is itself listed before that record.
[[nodiscard]] bool elf_link_is_listed_needed(const char *name, elf_link_needed *list, elf_link_needed *stop);
// Whether another loaded library defines the name of an entry referenced
// from a library loaded for another's sake (or defined) at a base version.
[[nodiscard]] bool elf_link_check_versioned_symbol(zaf_link_params *params, elf_link_sym *entry);
// Order of defined entries for matching weak definitions with strong ones:
// by section, then value, strong before weak; negative, zero or positive.
[[nodiscard]] int elf_link_weakdef_order(const elf_link_sym *a, const elf_link_sym *b);

// Per-file library data; zero, null or nothing for files that are not ELF.
void zaf_elf_set_needed_name(zaf_file *file, const char *name);
[[nodiscard]] const char *zaf_elf_get_needed_name(zaf_file *file);
[[nodiscard]] int zaf_elf_get_dyn_lib_class(zaf_file *file);
void zaf_elf_set_dyn_lib_class(zaf_file *file, int lib_class);
// The link's needed-library and run-path lists (null unless the table is ELF).
[[nodiscard]] elf_link_needed *zaf_elf_get_needed_list(zaf_file *output, zaf_link_params *params);
[[nodiscard]] elf_link_needed *zaf_elf_get_runpath_list(zaf_file *output, zaf_link_params *params);
// One record per DT_NEEDED entry of a library, newest first.
[[nodiscard]] bool zaf_elf_read_needed_entries(zaf_file *file, elf_link_needed **list);
// Whether two sections have the same ELF type (true when one is missing or
// a file is not ELF).
[[nodiscard]] bool zaf_elf_sections_same_type(zaf_file *file1, zaf_sect *section1, zaf_file *file2,
                                              zaf_sect *section2);

// ---- Symbol merging (elflink-merge.cpp) ----------------------------------------------

// The version state of an entry: 0 unknown, 1 unversioned, 2 name@@ver,
// 3 name@ver.
enum : uint8_t {
  ELF_LINK_VERSION_UNKNOWN = 0,
  ELF_LINK_UNVERSIONED = 1,
  ELF_LINK_VERSIONED = 2,
  ELF_LINK_VERSIONED_HIDDEN = 3,
};
[[nodiscard]] inline uint8_t elf_link_version_state(const elf_link_sym *entry) {
  return (entry->elf_flags[1] >> ELF_LINK_VERSION_SHIFT) & 3;
}
inline void elf_link_set_version_state(elf_link_sym *entry, uint8_t state) {
  entry->elf_flags[1] = static_cast<uint8_t>((entry->elf_flags[1] & ~(3u << ELF_LINK_VERSION_SHIFT)) |
                                             ((state & 3u) << ELF_LINK_VERSION_SHIFT));
}

// Decides how an incoming ELF symbol of input meets the table's entry of
// name before the generic resolution: whether it is skipped (*skip), which
// file the generic add attributes it to (*override), whether its section
// and value change, and whether a type or size change is acceptable.
// *entry receives the entry found by name; *old_file is set only when
// null; old_alignment may be null (the bare-name call of a default
// version, which presets *matched).  False on failure, with the error set.
[[nodiscard]] bool elf_link_merge_incoming_sym(zaf_file *input, zaf_link_params *params, const char *name,
                                               const elf_sym_rec *sym, zaf_sect **section, uint64_t *value,
                                               elf_link_sym **entry, zaf_file **old_file, bool *old_weak,
                                               uint32_t *old_alignment, bool *skip, zaf_file **override,
                                               bool *type_change_ok, bool *size_change_ok, bool *matched);
// Merges st_other of a symbol of an input into entry: an ordinary input
// keeps the more restrictive visibility; vector is the output's.
void elf_link_merge_visibility(const zaf_target_ops *vector, elf_link_sym *entry, uint8_t st_other,
                               zaf_sect *section, bool definition, bool dynamic);
// copy_link_symbol_kind of the ELF vectors: type, backend byte and the
// more restrictive visibility of src pass to dst.
void _zaf_elf_copy_sym_attrs(zaf_file *output, zaf_link_sym *dst, zaf_link_sym *src);
// Records that a linker script assigns name (provide: only when something
// refers to it; hidden: the result is hidden).
[[nodiscard]] bool zaf_elf_record_script_assignment(zaf_file *output, zaf_link_params *params, const char *name,
                                                    bool provide, bool hidden);

// ---- Entry and output predicates shared by the link's files --------------------------

// Whether a file is read or written by an ELF vector (one with a backend).
[[nodiscard]] inline bool elf_link_is_elf_file(const zaf_file *file) {
  return file && file->target && file->target->format_flavour == ZAF_FLAVOUR_ELF && file->target->format_private;
}

[[nodiscard]] inline bool elf_link_is_defined(const elf_link_sym *entry) {
  return elf_link_kind(entry) == ZAF_LINK_ENTRY_DEFINED || elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_DEFINED;
}
[[nodiscard]] inline bool elf_link_is_indirect(const elf_link_sym *entry) {
  return elf_link_kind(entry) == ZAF_LINK_ENTRY_INDIRECT || elf_link_kind(entry) == ZAF_LINK_ENTRY_WARNING;
}
// Defined by an ordinary object, or a common that became a definition
// (defined, but neither by an ordinary object nor by a shared library).
[[nodiscard]] inline bool elf_link_defined_here(const elf_link_sym *entry) {
  if (entry->elf_flags[0] & ELF_LINK_DEF_REGULAR) return true;
  return elf_link_is_defined(entry) && !(entry->elf_flags[0] & ELF_LINK_DEF_DYNAMIC);
}
// The entry that an indirect or warning entry stands for; a ring of links
// ends after as many steps as the table has entries.
[[nodiscard]] inline elf_link_sym *elf_link_follow(const zaf_link_symtab *table, elf_link_sym *entry) {
  for (uint64_t steps = 0; entry && elf_link_is_indirect(entry) && entry->u.indirect.link; steps++) {
    if (steps > table->entry_count) break;
    entry = static_cast<elf_link_sym *>(entry->u.indirect.link);
  }
  return entry;
}
// The link's .dynstr builder, made when missing; null when it cannot be.
[[nodiscard]] inline elf_strpool *elf_link_dynstr(elf_link_symtab *table) {
  if (!table->dynstr) table->dynstr = zaf_elf_strpool_new();
  return table->dynstr;
}
[[nodiscard]] inline bool elf_link_output_is_executable(const zaf_link_params *params) {
  return params->output_kind == ZAF_LINK_FIXED_EXECUTABLE || params->output_kind == ZAF_LINK_PIE;
}

// ---- Dynamic sections made at intake (elflink-dynamic.cpp) ---------------------------

// Chooses the file that holds the link's dynamic sections (once) and makes
// the .dynstr builder when missing.
[[nodiscard]] bool zaf_elf_link_pick_dynobj(zaf_file *input, zaf_link_params *params);
// Defines name as a hidden, forced-local object symbol at value 0 of a
// linker-made section of the holder.  Null on failure.
[[nodiscard]] elf_link_sym *zaf_elf_link_define_section_sym(zaf_file *holder, zaf_link_params *params,
                                                            zaf_sect *section, const char *name);
// The GOT, its relocation section and .got.plt (when the backend asks).
[[nodiscard]] bool _zaf_elf_make_got_sections(zaf_file *holder, zaf_link_params *params);
// The PLT and its relocation section, the GOT sections, then the
// copy-relocation sections.
[[nodiscard]] bool _zaf_elf_make_plt_and_copy_sections(zaf_file *holder, zaf_link_params *params);
// The dynamic-linking sections of the link, once; then the backend's own.
[[nodiscard]] bool zaf_elf_link_create_dynamic_sections(zaf_file *input, zaf_link_params *params);
// Gives an entry a dynamic symbol index and its name a .dynstr reference.
[[nodiscard]] bool zaf_elf_link_make_sym_dynamic(zaf_link_params *params, elf_link_sym *entry);

// ---- Sizing the dynamic sections (elflink-size.cpp) --------------------------------

// The state of the export and adjust walks over the link table.
struct elf_link_size_walk {
  zaf_link_params *params;
  bool failed;
};

// Settles the reference and definition flags of an entry before it is
// exported, versioned or adjusted; hides what must not be dynamic.  False
// when the backend's fixup_symbol hook refuses the entry.
[[nodiscard]] bool elf_link_settle_sym_flags(zaf_link_params *params, elf_link_sym *entry);
// Walk callbacks (data: elf_link_size_walk): exporting the entries that
// the link exports, and adjusting the entries that stay dynamic.
[[nodiscard]] bool elf_link_export_dynamic_sym(zaf_link_sym *entry, void *data);
[[nodiscard]] bool elf_link_adjust_dynamic_sym(zaf_link_sym *entry, void *data);
// Sizes the dynamic sections once all inputs were added: exports,
// version definitions and needs, the stack flags, the interpreter (out)
// and the standard tags.  auxiliary_filters is a null-terminated list or null.
[[nodiscard]] bool zaf_elf_link_size_dynamic_sections(zaf_file *output, const char *soname, const char *rpath,
                                                      const char *filter, const char *audit,
                                                      const char *depaudit, const char *const *auxiliary_filters,
                                                      zaf_link_params *params, zaf_sect **interp);
// A relocatable link: the section groups of every ELF input lose their
// discarded members.
[[nodiscard]] bool zaf_elf_link_fixup_input_groups(zaf_link_params *params);
// Keeps or drops the exception-frame header section of the link.
[[nodiscard]] bool _zaf_elf_eh_frame_hdr_keep_or_drop(zaf_link_params *params);

// ---- Small link hooks and defaults (elflink-hooks.cpp) -------------------------------

// copy_indirect_symbol default: when ind (indirect or warning) resolves to
// dir, its dynamic-relocation counters, reference flags, GOT and PLT counts
// and dynamic index pass to dir.
void _zaf_elf_link_sym_copy_indirect(zaf_link_params *params, elf_link_sym *dir, elf_link_sym *ind);
// hide_symbol default: drops the PLT state (not of an indirect function)
// and, with force_local, the dynamic index.
void _zaf_elf_link_sym_force_local(zaf_link_params *params, elf_link_sym *entry, bool force_local);
// Marks entry dynamic when the link exports data symbols and it (or sym,
// when given) is data, or when the link's dynamic-export list names it.
void elf_link_mark_export_listed(zaf_link_params *params, elf_link_sym *entry, const elf_sym_rec *sym);
// is_common_symbol, common_section_index and common_section defaults.
[[nodiscard]] bool _zaf_elf_is_common_shndx(const elf_sym_rec *sym);
[[nodiscard]] uint32_t _zaf_elf_common_shndx_value(zaf_sect *section);
[[nodiscard]] zaf_sect *_zaf_elf_common_sect_default(zaf_sect *section);
// notice_as_needed default: the link's notice callback with no entries.
[[nodiscard]] bool _zaf_elf_pass_as_needed_notice(zaf_file *file, zaf_link_params *params, int action);

// The input-section flag conditions of a linker-script rule: a list of
// required and excluded ELF section flags, by name, resolved into two masks
// on first use.
struct zaf_section_flag_cond {
  zaf_section_flag_cond *next;
  uint32_t kind;         // 0 the section must have the flag, 1 it must not
  const char *name;      // "SHF_ALLOC", ... or a name the backend knows
  bool recognised;       // the name was resolved
};
struct zaf_section_flag_info {
  zaf_section_flag_cond *conditions;
  uint64_t must_have;
  uint64_t must_not_have;
  bool initialised;
};

// A relocation scanner run on each suitable input section (the backend's
// check_relocs has this form).
using elf_reloc_scan_fn = bool (*)(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                   const elf_rel_rec *relocs);
// check_link_relocs of the ELF vectors: the backend's check_relocs over the
// input's sections; true when the backend has none.
[[nodiscard]] bool _zaf_elf_link_scan_relocs(zaf_file *file, zaf_link_params *params);
// Runs scan over the relocations of every allocated, relocated, kept input
// section of file that goes to a real output section; true and idle for
// shared libraries, non-ELF tables and inputs of other targets.
[[nodiscard]] bool zaf_elf_link_iterate_relocs(zaf_file *file, zaf_link_params *params, elf_reloc_scan_fn scan);
// merge_link_sections: registers the mergeable sections of the link's ELF
// objects with the table's merge chains and merges them.
[[nodiscard]] bool _zaf_elf_link_merge_sections(zaf_file *output, zaf_link_params *params);
// The remove hook of merging: a section leaves merging.
void elf_merge_section_removed(zaf_file *file, zaf_sect *section);
// match_section_flags of the ELF vectors.
[[nodiscard]] bool zaf_elf_match_section_flags(zaf_link_params *params, zaf_section_flag_info *conditions,
                                               zaf_sect *section);
// hide_link_symbol of the ELF vectors.
void _zaf_elf_link_hide_sym(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
// define_boundary_symbol of the ELF vectors: a referenced __start_/__stop_
// style name defined at the start of section; null when nothing is defined.
[[nodiscard]] zaf_link_sym *_zaf_elf_define_section_bound_sym(zaf_link_params *params, const char *name,
                                                              zaf_sect *section);
// relocs_compatible default: both vectors are the same.
[[nodiscard]] bool _zaf_elf_same_target_relocs(const zaf_target_ops *input, const zaf_target_ops *output);
// The actions for a relocation against a discarded section
// (discarded_reloc_action).
enum : unsigned {
  ELF_DISCARDED_KEEP = 0,          // leave the relocation alone
  ELF_DISCARDED_USE_KEPT = 2,      // use the kept copy, no report
  ELF_DISCARDED_REPORT_KEPT = 3,   // report and use the kept copy
};
// discarded_reloc_action default.
[[nodiscard]] unsigned _zaf_elf_discarded_ref_action(zaf_sect *section);
// Whether relocations of an input of one vector can be linked into an
// output of another.
[[nodiscard]] bool zaf_elf_relocs_compatible(const zaf_target_ops *input, const zaf_target_ops *output);
// A hook that answers true.
[[nodiscard]] bool elf_hook_always_true();

// ---- Dynamic-section services (elflink-dynamic.cpp) ---------------------------------

// Whether an entry binds within a shared library: symbolic binding (not
// of a unique global), a start/stop symbol, or a dynamic list that leaves
// the entry out.
[[nodiscard]] bool elf_link_binds_locally(const zaf_link_params *params, const elf_link_sym *entry);

// Appends one (tag, value) entry to .dynamic; false without .dynamic.
[[nodiscard]] bool zaf_elf_link_push_dynamic_tag(zaf_link_params *params, int64_t tag, uint64_t value);
// A DT_NEEDED entry for file's needed name: 0 added, 1 already there, -1
// failure.
[[nodiscard]] int zaf_elf_link_add_needed_tag(zaf_file *file, zaf_link_params *params);
// The standard dynamic tags of an output, once its dynamic sections are
// sized.
[[nodiscard]] bool zaf_elf_link_add_std_dynamic_tags(zaf_file *output, zaf_link_params *params,
                                                     bool need_dynamic_relocs);
// Moves the definition of entry (a shared library's variable) to the end of
// dynbss, aligned as the variable needs.
[[nodiscard]] bool zaf_elf_link_place_copy_symbol(zaf_link_params *params, elf_link_sym *entry, zaf_sect *dynbss);
// Whether another module may supply the definition that entry resolves to.
[[nodiscard]] bool zaf_elf_link_sym_is_preemptible(elf_link_sym *entry, zaf_link_params *params,
                                                   bool not_local_protected);
// Whether a reference to entry resolves within the output.
[[nodiscard]] bool zaf_elf_link_sym_is_local_ref(elf_link_sym *entry, zaf_link_params *params,
                                                 bool local_protected);
// In a position-independent executable a weak-undefined entry becomes a
// dynamic symbol.
[[nodiscard]] bool zaf_elf_link_undefweak_dynamic(zaf_link_params *params, elf_link_sym *entry);
// The first TLS output section (null when none), recorded in the table.
[[nodiscard]] zaf_sect *zaf_elf_link_find_tls_section(zaf_file *output, zaf_link_params *params);
// Takes empty dynamic-relocation and PLT output sections out of the output
// (and the PLT tags out of .dynamic).
[[nodiscard]] bool zaf_elf_link_drop_empty_dyn_relocs(zaf_link_params *params);
// The link's stack size and the symbol name that carries it.
[[nodiscard]] bool zaf_elf_link_set_stack_size_sym(zaf_file *file, zaf_link_params *params, const char *name,
                                                   uint64_t default_size);
// init_index_sections: the text and data sections that section-relative
// dynamic symbols refer to; the second picks one for both.
void _zaf_elf_pick_index_sections(zaf_file *output, zaf_link_params *params);
void _zaf_elf_pick_text_index_section(zaf_file *output, zaf_link_params *params);
// The first section of a list (chained through zaf_sect.next) whose output
// section is read-only, or null.
[[nodiscard]] zaf_sect *zaf_elf_link_first_readonly_output(zaf_sect *list);
// omit_section_dynsym default: whether an output section gets no dynamic
// section symbol.
[[nodiscard]] bool _zaf_elf_section_sym_not_dynamic(zaf_file *output, zaf_link_params *params, zaf_sect *section);

// ---- Relocations (elflink-relocs.cpp) -------------------------------------------------

// Whether a section is dropped from the link: its output section is the
// absolute section (and it is neither that section nor merged or kept for
// its symbols only).
[[nodiscard]] inline bool elf_link_discarded_section(const zaf_sect *section) {
  return section != &zaf_abs_section && section->output_section == &zaf_abs_section && section->info_kind != 2 &&
         section->info_kind != 4;
}

// Whether the link may keep what it reads (relocations, local symbols) in
// memory: not when the output maps section contents or the link does not ask
// to; always without a cache limit; otherwise while the cached size and the
// inputs' allocations stay below the limit (reaching it clears keep_memory).
[[nodiscard]] bool zaf_elf_link_keep_memory(zaf_link_params *params);
// The REL then RELA relocations of section (relocs_per_ext_reloc records
// each), into internal when given, else into a buffer of the file's arena
// (keep) or the heap; external, when given, holds the raw bytes of the
// larger of the two sections.  With keep the result is cached in the section
// (elf_sect_data.link_relocs).  Null when the section has none or on
// failure (the error set).  params may be null.
[[nodiscard]] elf_rel_rec *zaf_elf_link_read_relocs(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                                    void *external, elf_rel_rec *internal, bool keep);
[[nodiscard]] elf_rel_rec *zaf_elf_link_read_section_relocs(zaf_file *file, zaf_sect *section, void *external,
                                                            elf_rel_rec *internal, bool keep);
// Reads one relocation section (header) of section into internal, checking
// each symbol index; *external / *external_size is a reusable raw buffer
// (grown from the heap as needed, or null / 0).
[[nodiscard]] bool elf_link_read_reloc_header(zaf_file *file, zaf_sect *section, elf_shdr_rec *header,
                                              void **external, uint64_t *external_size, elf_rel_rec *internal);
// Cookies over a file's symbols, a section's relocations, or both.
[[nodiscard]] bool elf_reloc_cookie_init_file(elf_reloc_cookie *cookie, zaf_link_params *params, zaf_file *file,
                                              bool keep);
[[nodiscard]] bool elf_reloc_cookie_init_section(elf_reloc_cookie *cookie, zaf_link_params *params,
                                                 zaf_file *file, zaf_sect *section, bool keep);
[[nodiscard]] bool elf_reloc_cookie_init(elf_reloc_cookie *cookie, zaf_link_params *params, zaf_sect *section,
                                         bool keep);
// Frees what the cookie's inits took and did not cache (relocations of
// section, local symbols).
void elf_reloc_cookie_release(elf_reloc_cookie *cookie, zaf_sect *section);
// Whether the relocation at offset (met from the cookie's cursor on) refers
// to a symbol whose section is dropped from the link.  cookie is an
// elf_reloc_cookie (the form of the stabs discard test).
[[nodiscard]] bool elf_reloc_symbol_deleted(uint64_t offset, void *cookie);
// The section of symbol index when it is discarded (a local's section
// whatever it is unless discarded_only), else null.
[[nodiscard]] zaf_sect *elf_reloc_symbol_discarded_section(elf_reloc_cookie *cookie, uint64_t symbol_index,
                                                           bool discarded_only);

// emit_relocs default: appends an input section's relocations (header the
// input's relocation section, entries one per relocation or null) to its
// output section's relocation header of the same entry size.
[[nodiscard]] bool _zaf_elf_append_output_relocs(zaf_file *output, zaf_sect *section, elf_shdr_rec *header,
                                                 elf_rel_rec *relocs, elf_link_sym **entries);
// Walk callback (data: the zaf_link_params): false, after setting DF_TEXTREL
// and reporting, at the first dynamic relocation of entry in a read-only
// output section.
[[nodiscard]] bool elf_link_check_readonly_dynrelocs(zaf_link_sym *entry, void *data);
// ".rela" or ".rel" followed by name, in the file's arena; null on failure.
[[nodiscard]] const char *zaf_elf_dyn_reloc_section_name(zaf_file *file, const char *name, bool rela);
// The dynamic relocation section of input section (held by holder), found
// and cached; null when missing.
[[nodiscard]] zaf_sect *zaf_elf_find_dyn_reloc_section(zaf_file *holder, zaf_sect *section, bool rela);
// The same, made when missing.
[[nodiscard]] zaf_sect *zaf_elf_make_dyn_reloc_section(zaf_sect *section, zaf_file *holder, uint32_t align_power,
                                                       zaf_file *file, bool rela);
// Appends one relocation (relocs_per_ext_reloc records) to a section made
// for them, at its count, which grows.
void zaf_elf_append_rela(zaf_file *file, zaf_sect *section, const elf_rel_rec *relocations);
void zaf_elf_append_rel(zaf_file *file, zaf_sect *section, const elf_rel_rec *relocations);
// got_entry_size default: the class's address bytes.
[[nodiscard]] uint32_t _zaf_elf_got_entry_bytes(zaf_file *file);

// ---- Versions (elflink-version.cpp) ---------------------------------------------------

// State of the version-assignment walk (elf_link_assign_sym_version).
struct elf_link_version_walk {
  zaf_link_params *params;
  bool failed;  // set when an entry could not be given a version
};

// State of the version-need walk (elf_link_collect_version_need) and of the
// needs added to the output afterwards.  The need records are prepended to
// the output's zaf_elf_data(output)->verneeds list (chained through next,
// aux_count aux records each, the aux index in elf_vernaux_rec.other);
// index is the next version index to hand out.
struct elf_link_need_walk {
  zaf_file *output;
  zaf_link_params *params;
  uint64_t index;
  bool failed;  // set when memory ran out
};

// Binds an entry to its version-script node, making a node for name@ver in
// an executable when the script has none.  A walk function of the link
// table: entry is an elf_link_sym, state an elf_link_version_walk.  False
// (and state->failed) when the walk must stop.
[[nodiscard]] bool elf_link_assign_sym_version(zaf_link_sym *entry, void *state);
// Looks for the script node named version; true when found, with *node set
// and *hide telling whether the entry is to be hidden by it.
[[nodiscard]] bool elf_link_find_version_node(zaf_link_params *params, elf_link_sym *entry, const char *version,
                                              elf_version_node **node, bool *hide);
// Hides an entry that the version script makes local; true when it did.
[[nodiscard]] bool zaf_elf_link_apply_version_hiding(zaf_link_params *params, elf_link_sym *entry);
// Records the version need of an entry that a shared library defines.  A
// walk function of the link table: state is an elf_link_need_walk.
[[nodiscard]] bool elf_link_collect_version_need(zaf_link_sym *entry, void *state);
// Adds version to the needs on the "libc.so." library unless its existing
// "GLIBC_2." needs cover it; the need record, or null when nothing was
// added.
[[nodiscard]] elf_verneed_rec *zaf_elf_add_glibc_version_need(elf_link_need_walk *state, elf_verneed_rec *need,
                                                              const char *version, int *lowest_minor);
// The same for each name of a null-terminated list, stopping at the first
// that adds nothing.
void zaf_elf_add_glibc_version_needs(elf_link_need_walk *state, const char *const *versions);
// add_relr_version_need default: "GLIBC_ABI_DT_RELR" when the link packs
// relative relocations.
void _zaf_elf_need_dt_relr_version(elf_link_need_walk *state);

// ---- Dynamic symbols and hash tables (elflink-dynsym.cpp) -----------------------------

// A local symbol of an input that gets a dynamic symbol (the table's
// local_dynsyms list).
struct elf_link_local_dynsym {
  elf_link_local_dynsym *next;
  zaf_file *input;
  int64_t index;      // of the symbol in the input's symbol table
  int64_t dyn_index;  // its dynamic symbol index
  elf_sym_rec sym;    // local binding; name is its .dynstr reference
};

// Gives every dynamic symbol its final index, sizes and fills .gnu.version,
// .dynsym, .hash and .gnu.hash, finishes .dynstr and patches the string
// offsets recorded before.
[[nodiscard]] bool zaf_elf_size_dynsym_hash_dynstr(zaf_file *output, zaf_link_params *params);
// Numbers the section symbols, the local and then the global dynamic
// symbols; the dynamic symbol count including the null symbol (0 when
// memory ran out).
[[nodiscard]] uint64_t zaf_elf_link_renumber_dynsyms(zaf_file *output, zaf_link_params *params,
                                                     uint64_t *section_sym_count);
// The number of hash buckets for count hashes (0 when memory ran out).
[[nodiscard]] uint64_t zaf_elf_link_bucket_count(zaf_link_params *params, const uint64_t *hashes, uint64_t count,
                                                 bool gnu);
// symbol_in_hash_table default.
[[nodiscard]] bool _zaf_elf_sym_enters_hash(elf_link_sym *entry);
// A word of a .hash section whose entries are entry_size (1, 2, 4 or 8)
// bytes wide; another size is an internal error.
void elf_link_put_hash_word(const zaf_file *output, unsigned char *at, uint32_t entry_size, uint64_t value);
[[nodiscard]] uint64_t elf_link_get_hash_word(const zaf_file *output, const unsigned char *at, uint32_t entry_size);
// Gives local symbol index of input a dynamic symbol: 1 when recorded (or
// already), 2 when its section is gone, 0 on failure.
[[nodiscard]] int zaf_elf_link_record_local_dynsym(zaf_link_params *params, zaf_file *input, int64_t index);
// The dynamic index of a recorded local symbol, or -1.
[[nodiscard]] int64_t zaf_elf_link_local_dynsym_index(zaf_link_params *params, zaf_file *input, int64_t index);

// ---- Complex relocations ------------------------------------------------------------------------

// The scratch record of a final link, freed at its end whatever happens:
// the link parameters, the output, the output symbol strings, the
// uniquifier table when asked, and buffers sized for the largest input.
struct elf_final_link_state {
  zaf_link_params *params;
  zaf_file *output;
  elf_strpool *symbol_strings;
  zaf_strhash *uniquifier;        // null unless symbol names are made unique
  unsigned char *contents;        // section contents
  void *external_relocs;
  elf_rel_rec *internal_relocs;
  void *external_syms;
  elf_sym_rec *internal_syms;
  int64_t *local_indexes;  // output index of each local symbol, -1 not yet output
  zaf_sect **local_sections;
  uint32_t *extended_indexes;
  uint32_t *output_shndx_buffer;  // when the output has more than 65,280 section headers
  // Sizes of the buffers above (bytes for contents and external_relocs,
  // records otherwise).
  uint64_t contents_size;
  uint64_t external_relocs_size;
  uint64_t internal_reloc_count;
  uint64_t local_sym_count;
  uint64_t extended_index_count;
  uint64_t output_shndx_count;
  zaf_sect *hash_section;    // the holder's .hash, when the link has dynamic sections
  zaf_sect *versym_section;  // and its .gnu.version
  bool emit_relocs;          // relocations go to the output
  bool file_syms_written;    // some input's FILE symbol reached the output
};

// A symbol waiting for the output symbol table (the link table's
// output_strtab array): name_ref is its reference in the symbol string
// builder (-1: no name).
struct elf_pending_sym {
  elf_sym_rec sym;
  uint64_t name_ref;
  uint64_t dest_index;
};

// Writes the output of an ELF link: symbol table, section contents,
// relocations, finished dynamic sections.  False on failure, the error set.
[[nodiscard]] bool zaf_elf_final_link(zaf_file *output, zaf_link_params *params);
// link_output of the ELF vectors that write through the final link: the
// segment map of a loadable (not relocatable) output, then the final link.
[[nodiscard]] bool _zaf_elf_final_link_output(zaf_file *output, zaf_link_params *params);
// After section garbage collection: GOT reference counts become offsets,
// then the final link runs.
[[nodiscard]] bool zaf_elf_gc_common_final_link(zaf_file *output, zaf_link_params *params);
[[nodiscard]] bool zaf_elf_gc_finalize_got_offsets(zaf_file *output, zaf_link_params *params);
// Queues one output symbol: 0 failure, 1 queued (its output index in
// *index when index is given), 2 skipped by the backend.
[[nodiscard]] int elf_final_link_output_symbol(elf_final_link_state *state, const char *name, elf_sym_rec *sym,
                                               zaf_sect *section, elf_link_sym *entry, uint64_t *index);
// Writes the queued symbols at the end of the output symbol table.
[[nodiscard]] bool elf_final_link_flush_symbols(elf_final_link_state *state);
// Reports that a dynamic symbol's section index of output falls in the
// reserved range and sets "nonrepresentable section on output"; false.
bool elf_link_too_many_sections(zaf_file *output);
// Frees the scratch buffers, the string builder and the uniquifier.
void elf_final_link_state_free(zaf_file *output, elf_final_link_state *state);
// The output relocation buffer of one relocation header of an output
// section (count x entry size, zeroed, in the output's arena) and its entry
// array (heap, kept when present).
[[nodiscard]] bool elf_final_link_alloc_reloc_buffers(zaf_file *output, elf_reloc_header *header);
// Walk callback (data: the zaf_link_params): a symbol defined in a merged
// section takes its value in the merged contents.
[[nodiscard]] bool elf_link_resolve_merged_sym_value(zaf_link_sym *entry, void *data);

// The walk that writes the link table's entries to the output.
struct elf_outext_walk {
  bool failed;
  bool local_pass;          // true: forced-local entries; false: the others
  bool file_sym_done;       // the nameless FILE symbol was written
  elf_final_link_state *state;
};
// Walk callback (data: an elf_outext_walk); false stops the walk.
[[nodiscard]] bool elf_link_output_extsym(zaf_link_sym *entry, void *data);

// Longest symbol name holding an expression.
inline constexpr uint64_t ELF_COMPLEX_TEXT_MAX = 4096;

// Evaluates the prefix expression at *text into *result and moves *text
// past it; dot is the current address, locals the input's local symbols,
// is_signed whether the expression's symbol is of the signed kind.
[[nodiscard]] bool elf_link_eval_complex_symbol(uint64_t *result, const char **text, zaf_file *input,
                                                elf_final_link_state *state, uint64_t dot, elf_sym_rec *locals,
                                                uint64_t local_count, bool is_signed);
// The output address of the symbol name: a local symbol of input, else a
// defined entry of the link table.
[[nodiscard]] bool elf_link_complex_symbol_value(const char *name, zaf_file *input, elf_final_link_state *state,
                                                 uint64_t *value, elf_sym_rec *locals, uint64_t local_count);
// The address of the output section name, or the end of the section
// whose name followed by ".end" is name.
[[nodiscard]] bool elf_link_complex_section_value(const char *name, zaf_sect *sections, uint64_t *value,
                                                  zaf_file *output);
// Stores value into the bit field that the relocation's addend describes.
[[nodiscard]] zaf_reloc_status zaf_elf_perform_complex_reloc(zaf_file *file, zaf_sect *section,
                                                             unsigned char *contents, const elf_rel_rec *reloc,
                                                             uint64_t value);

// ---- Already-linked groups (elflink-groups.cpp) --------------------------------------------

// One symbol of a section in the section symbol index.
struct elf_section_symbol_entry {
  uint32_t name;  // offset into the symbol string table
  uint8_t info;
  uint8_t other;
};

// A header record of the section symbol index.  The first record holds in
// count the number of sections that follow it; each following one points
// at its section's entries, in ascending section index order.
struct elf_section_symbol_header {
  elf_section_symbol_entry *entries;
  uint64_t count;
  uint32_t section_index;
};

// handle_duplicate_section of the ELF vectors: true when section is (now)
// discarded as a copy of one already linked.
[[nodiscard]] bool _zaf_elf_drop_duplicate_section(zaf_file *input, zaf_sect *section, zaf_link_params *params);
// The kept copy that relocations against the discarded section use, or
// null; recorded as its kept section.
[[nodiscard]] zaf_sect *_zaf_elf_kept_section_for(zaf_sect *discarded, zaf_link_params *params);
// Whether two sections define the same symbols (names, info and other
// bytes).  params may be null.
[[nodiscard]] bool zaf_elf_match_section_symbols(zaf_sect *a, zaf_sect *b, zaf_link_params *params);
// The section symbol index of count symbols, in one heap block the caller
// frees; null on allocation failure.
[[nodiscard]] elf_section_symbol_header *elf_link_build_section_symbol_index(uint64_t count,
                                                                            const elf_sym_rec *symbols);
// A symbol paired with its name, as compared by zaf_elf_match_section_symbols.
struct elf_named_symbol {
  const elf_section_symbol_entry *symbol;
  const char *name;
};
// Orders named symbols by name: <0, 0 or >0.
[[nodiscard]] int elf_link_symbol_name_order(const elf_named_symbol *a, const elf_named_symbol *b);
// Orders symbol records of one table by section index, then by position.
[[nodiscard]] int elf_link_symbol_index_order(const elf_sym_rec *a, const elf_sym_rec *b);

// ---- Sorting output and dynamic relocations (elflink-relsort.cpp) ------------------------

struct elf_reloc_header;

// Size of the bounce buffer through which the in-place sort of output
// relocations exchanges blocks of records.
inline constexpr uint64_t ELF_RELOC_SORT_BUFFER = 0x18000;

// Rewrites the output relocations of one header of an output section once
// the symbol indexes are final: each record with an entry takes the entry's
// index; then the backend's update_relocs hook runs and, with sort, the
// records are sorted by offset in place and the entry array (heap) is freed.
// The header of an output section that input relocation records of the
// given size are appended to: its REL header when of that size, else its
// RELA header when of that size; null otherwise.
[[nodiscard]] elf_reloc_header *elf_link_output_reloc_header(zaf_sect *out_section, uint64_t entsize);
[[nodiscard]] bool elf_link_adjust_relocs(zaf_file *output, zaf_sect *section, elf_reloc_header *header, bool sort,
                                          zaf_link_params *params);

// One external dynamic relocation while .rel.dyn or .rela.dyn is sorted:
// key first holds the symbol mask, then the offset of the first record with
// the same symbol; reloc is its first internal record (a class with more
// per relocation keeps the others aside, at index).
struct elf_dyn_reloc_item {
  uint64_t key;
  int32_t reloc_class;  // dynamic_reloc_class of the backend
  uint32_t index;       // in the input order
  elf_rel_rec reloc;
};

// Sorts the output's .rela.dyn or .rel.dyn: relative relocations first,
// then the others grouped by symbol.  The number of relative relocations
// (0 when nothing was sorted, or on failure with the error set), the
// section in *chosen.
[[nodiscard]] uint64_t elf_link_sort_dynamic_relocs(zaf_file *output, zaf_link_params *params, zaf_sect **chosen);

// The offset field of an external relocation record in each byte order.
[[nodiscard]] uint64_t elf_reloc_offset_le32(const unsigned char *record);
[[nodiscard]] uint64_t elf_reloc_offset_be32(const unsigned char *record);
[[nodiscard]] uint64_t elf_reloc_offset_le64(const unsigned char *record);
[[nodiscard]] uint64_t elf_reloc_offset_be64(const unsigned char *record);
// Orders of the dynamic relocation sort: negative, zero or positive.
[[nodiscard]] int elf_dyn_reloc_order_first(const elf_dyn_reloc_item *a, const elf_dyn_reloc_item *b);
[[nodiscard]] int elf_dyn_reloc_order_second(const elf_dyn_reloc_item *a, const elf_dyn_reloc_item *b);
// Whether text begins with prefix.
[[nodiscard]] bool elf_name_has_prefix(const char *text, const char *prefix);

// ---- Section garbage collection (elflink-gc.cpp) -----------------------------------------

// The mark hook of a collection (the backend's gc_mark_hook has this form):
// the section that a relocation keeps alive, or null.  entry is the
// relocation's link entry, or null for a local symbol (symbol then).
using elf_gc_mark_hook_fn = zaf_sect *(*)(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                          elf_link_sym *entry, elf_sym_rec *symbol);

// The used slots of a vtable (elf_link_sym.vtable), in the file's arena.
// used points one byte past the start of a heap map of
// (size >> log_file_align) + 1 bytes; used[-1] flags that the parent's
// slots were merged in.  parent is an elf_link_sym, or
// ELF_VTABLE_NO_PARENT.
struct elf_vtable_info {
  uint64_t size;
  bool *used;
  elf_link_sym *parent;
  bool in_progress;  // its parents' slots are being or were merged in
};
inline elf_link_sym *const ELF_VTABLE_NO_PARENT = reinterpret_cast<elf_link_sym *>(static_cast<uintptr_t>(-1));

// collect_garbage of the ELF vectors: drops the input sections that no
// root reaches.
[[nodiscard]] bool zaf_elf_link_collect_garbage(zaf_file *output, zaf_link_params *params);
// Marks section and everything it keeps alive.
[[nodiscard]] bool _zaf_elf_gc_mark_section(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook);
// The section that the cookie's current relocation keeps alive, or null;
// *start_stop (when start_stop is given) is set for a __start_/__stop_
// reference met the first time.
[[nodiscard]] zaf_sect *zaf_elf_gc_reloc_target(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                                               elf_reloc_cookie *cookie, bool *start_stop);
// Marks what the cookie's current relocation keeps alive.
[[nodiscard]] bool zaf_elf_gc_mark_reloc(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                                         elf_reloc_cookie *cookie);
// Backend defaults: gc_mark_hook, gc_mark_extra_sections,
// gc_mark_dynamic_ref (data: the zaf_link_params), gc_keep; and the mark
// hook that keeps debugging sections reached from debugging sections.
// The gc_mark_hook default: the section a relocation keeps alive (an entry's
// defining or common section, a local symbol's section), or null.
[[nodiscard]] zaf_sect *_zaf_elf_gc_target_section(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                                   elf_link_sym *entry, elf_sym_rec *symbol);
[[nodiscard]] bool _zaf_elf_gc_mark_extra(zaf_link_params *params, elf_gc_mark_fn mark);
[[nodiscard]] bool _zaf_elf_gc_keep_dynamic_refs(elf_link_sym *entry, void *data);
void _zaf_elf_gc_keep_listed(zaf_link_params *params);
[[nodiscard]] zaf_sect *elf_gc_debug_section_target(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                                    elf_link_sym *entry, elf_sym_rec *symbol);
// Called by a backend's relocation scan for the vtable relocations: the
// vtable at section+offset inherits from parent (null: none); the vtable
// entry uses the slot at offset.
[[nodiscard]] bool zaf_elf_gc_note_vtable_parent(zaf_file *file, zaf_sect *section, elf_link_sym *parent,
                                                 uint64_t offset);
[[nodiscard]] bool zaf_elf_gc_note_vtable_use(zaf_file *file, zaf_sect *section, elf_link_sym *vtable,
                                              uint64_t offset);
// Frees the vtables' used-slot maps a link noted and no collection freed
// (the table's free routine; a collection frees them once it has pruned).
void _zaf_elf_gc_free_vtable_maps(elf_link_symtab *table);
// Walk callbacks: merging the parents' used slots (data: a bool set on
// failure), clearing the relocations of unused slots (data: an
// elf_gc_clear_state), and hiding the entries that the sweep left without a
// kept definition (data: the zaf_link_params).
[[nodiscard]] bool elf_gc_propagate_vtable_use(zaf_link_sym *entry, void *data);
// What the pruning walk takes: the link, and whether relocations of a
// vtable's section could not be read (the walk stops there).
struct elf_gc_clear_state {
  zaf_link_params *params;
  bool failed;
};
[[nodiscard]] bool elf_gc_clear_unused_vtable_relocs(zaf_link_sym *entry, void *data);
[[nodiscard]] bool elf_gc_hide_unmarked_sym(zaf_link_sym *entry, void *data);
// Parses the .eh_frame_entry sections of the inputs for a compact header.
[[nodiscard]] bool zaf_elf_gc_parse_eh_frame_entries(zaf_file *output, zaf_link_params *params);
// Until its link orders are made, an output section's link_orders names
// the first input section assigned to it (last_link_order the last one)
// and each input section's link_orders the next one.  The pointers are
// only ever read back as sections.
inline zaf_sect *zaf_elf_first_chained_input(const zaf_sect *output) {
  return reinterpret_cast<zaf_sect *>(output->link_orders);
}
inline zaf_sect *zaf_elf_next_chained_input(const zaf_sect *input) {
  return reinterpret_cast<zaf_sect *>(input->link_orders);
}
// Appends input to output's chain.
inline void zaf_elf_chain_input(zaf_sect *output, zaf_sect *input) {
  input->link_orders = nullptr;
  zaf_link_order *link = reinterpret_cast<zaf_link_order *>(input);
  if (output->last_link_order)
    reinterpret_cast<zaf_sect *>(output->last_link_order)->link_orders = link;
  else
    output->link_orders = link;
  output->last_link_order = link;
}
// After layout, drops what .stab, .eh_frame and .sframe inputs (reached
// through the chains above) say about discarded code: 1 when something
// changed, 0 when nothing, -1 on failure.
[[nodiscard]] int zaf_elf_link_discard_info(zaf_file *output, zaf_link_params *params);

// ---- Exception-frame header and compact tables (elf-eh-frame-hdr.cpp) ------------------

// Section kinds (zaf_sect.info_kind) of the frame units.
inline constexpr uint32_t ELF_KIND_EH_FRAME = 3;        // exception frames: an eh_frame_sect_table
inline constexpr uint32_t ELF_KIND_EH_FRAME_ENTRY = 6;  // a .eh_frame_entry table; kind_data its text section

// One row of the .eh_frame_hdr search table.
struct eh_frame_hdr_ent {
  uint64_t initial_loc;
  uint64_t range;
  uint64_t fde;  // output address of the FDE
};

// The link's exception-frame header state (elf_link_symtab.eh_frame_info).
// The DWARF form collects the CIE merge table and the search table; the
// compact form the .eh_frame_entry sections.
struct eh_frame_hdr_state {
  zaf_sect *hdr_sec;  // .eh_frame_hdr, or null
  uint32_t fde_count_filled;  // search-table entries filled, or entry sections recorded
  bool compact;
  struct {
    struct open_hashtab *cies;  // the CIE merge table
    uint32_t fde_count;
    bool table;  // every input parsed cleanly and no FDE encoding prevents the table
    eh_frame_hdr_ent *array;
  } dwarf;
  struct {
    uint32_t allocated;
    zaf_sect **entries;
  } comp;
};

// The header state of the link, made (zeroed, in the output's arena) on
// first use; null without an ELF table or when it cannot be made.
[[nodiscard]] eh_frame_hdr_state *zaf_elf_eh_frame_hdr_info(zaf_link_params *params);
// Frees the heap parts of the header state (the table's free routine).
void _zaf_elf_eh_frame_hdr_free(elf_link_symtab *table);

// Writes one edited .eh_frame input section at its output offset and
// fills the search array.
[[nodiscard]] bool _zaf_elf_eh_frame_emit_section(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                  unsigned char *contents);
// Records a .eh_frame_entry section against its text section.
[[nodiscard]] bool _zaf_elf_eh_frame_entry_scan(zaf_link_params *params, zaf_sect *section,
                                                elf_reloc_cookie *cookie);
// Drops excluded entry sections, sorts the rest by text address and grows
// those that need a cannot-unwind terminator.
[[nodiscard]] bool _zaf_elf_eh_frame_entries_finish(zaf_link_params *params);
[[nodiscard]] bool _zaf_elf_eh_frame_entry_emit(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                unsigned char *contents);
// qsort order of entry sections (zaf_sect *const *) by text output address.
int eh_frame_entry_cmp_text(const void *a, const void *b);
// True when some input .eh_frame of the output is larger than 8 bytes.
[[nodiscard]] bool _zaf_elf_eh_frame_has_entries(zaf_link_params *params);
// True when some input has a .eh_frame_entry section that is not discarded.
[[nodiscard]] bool eh_frame_entry_sections_present(zaf_link_params *params);
// True when a header size was set.
[[nodiscard]] bool _zaf_elf_eh_frame_hdr_compute_size(zaf_link_params *params);
// Places the compact entry sections after the 8-byte header.
[[nodiscard]] bool _zaf_elf_fixup_eh_frame_hdr(zaf_link_params *params);
// Writes whichever header form the link asks for.
[[nodiscard]] bool write_compact_eh_frame_hdr(zaf_file *output, zaf_link_params *params);
// qsort order of the search table: initial location, then range.
int eh_frame_hdr_cmp(const void *a, const void *b);

// ---- SFrame sections in links (elflink-sframe.cpp) ---------------------------------------

// Section kind (zaf_sect.info_kind) of a parsed .sframe input.
inline constexpr uint32_t ELF_KIND_SFRAME = 7;

// What the link knows of one FDE of an input: whether its function's
// section was discarded, and the relocation that sets its start address
// (offset in the section, position among the section's relocations).
struct zaf_sframe_fde_entry {
  bool deleted;
  uint32_t reloc_offset;
  uint32_t reloc_index;
};

// A parsed .sframe input section (its elf_sect_data.kind_data), in the
// input's arena.
struct zaf_sframe_input_info {
  sframe_decoder *decoder;  // null when decoding failed, and once merged
  uint32_t fde_count;
  zaf_sframe_fde_entry *entries;  // fde_count entries, in FDE order
};

// Decodes an input .sframe section and ties its FDEs to the cookie's
// relocations; false (with "error in %pB(%pA); no .sframe will be
// created" when it cannot be read or decoded) leaves it unparsed.
[[nodiscard]] bool zaf_elf_sframe_parse(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                        elf_reloc_cookie *cookie);
// Marks the FDEs whose start relocation the test calls deleted; true when
// some FDE was newly marked.
[[nodiscard]] bool zaf_elf_sframe_discard(zaf_sect *section, bool (*deleted)(uint64_t offset, void *cookie),
                                          elf_reloc_cookie *cookie);
// Records the output's .sframe section in its output data; false without one.
[[nodiscard]] bool zaf_elf_sframe_set_output(zaf_file *output, zaf_link_params *params);
// Adds a parsed input's kept FDEs and their FREs to the link's encoder,
// start addresses rewritten for the output (contents: the section's
// relocated bytes); false fails the link.
[[nodiscard]] bool zaf_elf_sframe_merge(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                        unsigned char *contents);
// Writes the merged image into the output .sframe section and releases
// the encoder.
[[nodiscard]] bool zaf_elf_sframe_write(zaf_file *output, zaf_link_params *params);
// Whether the output has a .sframe section with an input holding more than
// a bare header.
[[nodiscard]] bool zaf_elf_sframe_inputs_present(zaf_link_params *params);
// Releases the encoder that a link left unwritten and the decoders of inputs
// never merged (the table's free routine).
void _zaf_elf_sframe_free(elf_link_symtab *table);
