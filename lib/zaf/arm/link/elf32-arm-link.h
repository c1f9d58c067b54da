// The ARM link hash table, its entries and stub entries, the per-file
// arrays of local symbols, the architecture queries of a link output and
// the link options a front end passes in.
#pragma once

#include <cstdint>

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"

// Where linker-made local symbols go: the link's output-symbol callback with
// its argument, the section they annotate and its output section's index.
struct elf32_arm_symbol_output_context {
  zaf_link_params *params;
  void *argument;
  elf_output_symbol_fn output;
  zaf_sect *section;
  int32_t section_index;
};

// ---- Shared counts --------------------------------------------------------------------

// PLT references of a global or of a local indirect function.
struct elf32_arm_plt_counts {
  int64_t thumb_refcount;        // references from Thumb code that need the Thumb entry stub
  int64_t maybe_thumb_refcount;  // Thumb references that BL-to-BLX conversion may remove
  uint32_t noncall_refcount;     // references from relocations other than calls and jumps
  int64_t got_offset;            // the entry's slot in .got.plt or .got; -1 none
};

// The FDPIC counts of a global.
struct elf32_arm_fdpic_counts {
  uint32_t gotofffuncdesc_count;
  uint32_t gotfuncdesc_count;
  uint32_t funcdesc_count;
  int32_t funcdesc_offset;     // -1 none
  int32_t gotfuncdesc_offset;  // -1 none
};

// The FDPIC counts of a local symbol (12 bytes each in the per-file array).
struct elf32_arm_fdpic_local_counts {
  uint32_t funcdesc_count;
  uint32_t gotofffuncdesc_count;
  int32_t funcdesc_offset;
};
static_assert(sizeof(elf32_arm_fdpic_local_counts) == 12);

// What a local indirect function needs in the PLT and in dynamic
// relocations; made on demand in its file's arena.
struct elf32_arm_local_ifunc_rec {
  int64_t plt;  // PLT reference count while scanning, PLT offset after sizing; -1 none
  elf32_arm_plt_counts plt_counts;
  elf_dyn_reloc_count *dyn_relocs;
};

// GOT uses of a symbol (elf32_arm_link_sym.tls_type and the per-file
// array), a bit set.
enum : uint8_t {
  ARM_GOT_UNKNOWN = 0,
  ARM_GOT_NORMAL = 1,
  ARM_GOT_TLS_GD = 2,
  ARM_GOT_TLS_IE = 4,
  ARM_GOT_TLS_GDESC = 8,
};

// Flags of an ARM link entry kept in the backend's bits of elf_flags: a
// reference that is not through the GOT (a copy relocation may be needed),
// an address taken in an executable (its PLT entry stands for it), and a
// copy relocation reserved.  The first two pass to an indirect entry's
// target.
enum : uint8_t {
  ARM_LINK_NON_GOT_REF = ELF_LINK_OR_MERGED_1,       // elf_flags[1]
  ARM_LINK_POINTER_EQUALITY = ELF_LINK_OR_MERGED_2,  // elf_flags[2]
  ARM_LINK_NEEDS_COPY = 1u << 7,                     // elf_flags[2]
};

// The IFUNC sections of an ARM link, kept in the table's backend slots.
[[nodiscard]] inline zaf_sect *&elf32_arm_iplt(elf_link_symtab *table) { return table->backend_sections[0]; }
[[nodiscard]] inline zaf_sect *&elf32_arm_irelplt(elf_link_symtab *table) { return table->backend_sections[1]; }
[[nodiscard]] inline zaf_sect *&elf32_arm_igotplt(elf_link_symtab *table) { return table->backend_sections[2]; }

// ---- Stub entries and groups --------------------------------------------------------------

// The kinds of long-branch stub and veneer; the number indexes
// elf32_arm_stub_defs.
enum elf32_arm_stub_kind : uint32_t {
  ARM_STUB_NONE = 0,
  ARM_STUB_LONG_ABS = 1,
  ARM_STUB_V4T_ARM_TO_THUMB = 2,
  ARM_STUB_THUMB_ONLY = 3,
  ARM_STUB_V4T_THUMB_TO_THUMB = 4,
  ARM_STUB_V4T_THUMB_TO_ARM = 5,
  ARM_STUB_V4T_THUMB_TO_ARM_SHORT = 6,
  ARM_STUB_LONG_PIC = 7,
  ARM_STUB_ARM_TO_THUMB_PIC = 8,
  ARM_STUB_V4T_THUMB_TO_THUMB_PIC = 9,
  ARM_STUB_V4T_ARM_TO_THUMB_PIC = 10,
  ARM_STUB_V4T_THUMB_TO_ARM_PIC = 11,
  ARM_STUB_THUMB_ONLY_PIC = 12,
  ARM_STUB_TLS_PIC = 13,
  ARM_STUB_V4T_THUMB_TLS_PIC = 14,
  ARM_STUB_NACL_ABS = 15,
  ARM_STUB_NACL_PIC = 16,
  ARM_STUB_CMSE_GATEWAY = 17,
  ARM_STUB_A8_COND_BRANCH = 18,
  ARM_STUB_A8_BRANCH = 19,
  ARM_STUB_A8_BL = 20,
  ARM_STUB_A8_BLX = 21,
  ARM_STUB_THUMB2_ONLY = 22,
  ARM_STUB_THUMB2_ONLY_PURECODE = 23,
};
inline constexpr uint32_t ARM_STUB_KIND_COUNT = 24;  // with ARM_STUB_NONE

// How a template entry is written.
enum elf32_arm_insn_kind : uint8_t {
  ARM_INSN_THUMB16 = 1,  // one halfword
  ARM_INSN_THUMB32 = 2,  // two halfwords, the high one first
  ARM_INSN_ARM = 3,      // one word
  ARM_INSN_DATA = 4,     // one data word
};

// One instruction or data word of a stub template.  In a Thumb16 entry a
// non-zero addend asks for the condition of the replaced branch in bits
// 8-11.
struct elf32_arm_stub_insn {
  uint32_t value;
  elf32_arm_insn_kind kind;
  uint32_t reloc_type;  // 0 none
  int32_t addend;
};

// A stub kind's template.
struct elf32_arm_stub_def {
  const elf32_arm_stub_insn *insns;
  uint32_t count;
};

struct elf32_arm_stub_insn;
struct elf32_arm_a8_fix;
struct elf32_arm_link_sym;

// A stub of the link's stub table, keyed by its name.
struct elf32_arm_stub_entry : zaf_strhash_entry {
  zaf_sect *stub_section;
  uint64_t stub_offset;     // in stub_section; -1 not placed
  uint64_t target_value;    // offset in target_section
  zaf_sect *target_section;
  uint64_t source_value;    // offset of the branching instruction in its section
  uint64_t orig_insn;       // the instruction the stub replaces
  uint32_t stub_kind;       // elf32_arm_stub_kind
  int32_t stub_size;        // bytes
  const elf32_arm_stub_insn *stub_template;
  int32_t stub_template_size;  // instructions; -1 none
  elf32_arm_link_sym *entry;   // of the target symbol; null for a local target
  uint32_t branch_type;        // arm_branch_type of the target; set by the maker
  zaf_sect *id_section;        // the input section the stub was made for
  char *output_name;
};

// One per input-section identifier.
struct elf32_arm_stub_group {
  zaf_sect *link_section;  // the group's first section, or the section itself
  zaf_sect *stub_section;  // once made
};

// ---- The link entry ---------------------------------------------------------------------

struct elf32_arm_link_sym : elf_link_sym {
  elf32_arm_plt_counts plt_counts;
  uint32_t tls_type : 8;  // ARM_GOT_* bits
  uint32_t is_iplt : 1;   // the PLT entry lives in .iplt
  uint32_t : 23;
  uint64_t tlsdesc_got;   // from the end of the jump table; -1 none
  elf32_arm_link_sym *export_glue;
  elf32_arm_stub_entry *stub_cache;
  elf32_arm_fdpic_counts fdpic_counts;
};

// ---- The link table ---------------------------------------------------------------------

// A linker callback making a stub section in the stub file and placing it
// after the link section: (name, output section, link section, alignment
// power) -> section, null on failure.
using elf32_arm_add_stub_section_fn = zaf_sect *(*)(const char *name, zaf_sect *output, zaf_sect *link_section,
                                                    unsigned align_power);
// A linker callback re-running section layout.
using elf32_arm_relayout_fn = void (*)();

struct elf32_arm_link_symtab : elf_link_symtab {
  uint64_t thumb_glue_size;  // .glue_7t
  uint64_t arm_glue_size;    // .glue_7
  uint64_t bx_glue_size;     // .v4_bx
  // Per register r0-r14: the veneer's offset in .v4_bx, bit 1 once
  // reserved, bit 0 once written.
  uint64_t bx_glue_offset[15];
  uint64_t vfp11_erratum_glue_size;
  uint64_t stm32l4xx_erratum_glue_size;
  elf32_arm_a8_fix *a8_erratum_fixes;
  uint32_t a8_erratum_fix_count;
  zaf_file *glue_owner;
  int32_t byteswap_code;       // BE8
  int32_t target1_is_rel;      // R_ARM_TARGET1 as REL32, else ABS32
  int32_t target2_reloc;       // the type R_ARM_TARGET2 acts as
  int32_t fix_v4bx;            // 0 ignore, 1 MOV PC, 2 veneers
  int32_t fix_cortex_a8;       // -1 from the architecture
  int32_t fix_arm1176;
  int32_t use_blx;
  int32_t vfp11_fix;           // 0 default, 1 none, 2 scalar, 3 vector
  int32_t num_vfp11_fixes;
  int32_t stm32l4xx_fix;       // 0 none, 1 default, 2 all
  int32_t num_stm32l4xx_fixes;
  int32_t pic_veneer;
  uint64_t plt_header_size;
  uint64_t plt_entry_size;
  uint8_t use_rel;             // dynamic relocations are REL, else RELA
  int32_t cmse_implib;
  zaf_file *in_implib;
  uint64_t next_tls_desc_index;
  uint64_t num_tls_desc;
  zaf_sect *srelplt2;          // VxWorks .rel(a).plt.unloaded
  uint64_t tls_trampoline;     // offset in .plt; 0 none, -1 requested but not placed
  int64_t tls_ldm_got;         // reference count while scanning, then the GOT offset (-1 none); bit 0 once filled
  zaf_file *output;
  uint64_t sgotplt_jump_table_size;
  zaf_strhash stub_table;      // elf32_arm_stub_entry records
  zaf_file *stub_file;
  elf32_arm_add_stub_section_fn add_stub_section;
  elf32_arm_relayout_fn layout_sections_again;
  elf32_arm_stub_group *stub_groups;  // top_id + 1 of them
  zaf_sect *cmse_stub_section;
  uint64_t new_cmse_stub_offset;
  uint32_t top_id;
  uint32_t input_file_count;
  uint32_t top_index;
  zaf_sect **input_list;       // top_index + 1 chains
  int32_t fdpic;
  zaf_sect *srofixup;
  // Set when an erratum workaround could not be applied safely (its error
  // was reported); the link must then fail.
  bool erratum_failed;
};

// Frees the stub table, then the ELF table.
void elf32_arm_free_link_symtab(zaf_file *output);

// The table of a link when it is an ARM one, else null: the generic kind
// ELF and the ARM identifier, and made by one of the ARM makers (a table
// of plain ELF entries may carry the ARM identifier too).
[[nodiscard]] inline elf32_arm_link_symtab *elf32_arm_link_table(zaf_link_symtab *table) {
  return table && table->kind == 1 && static_cast<elf_link_symtab *>(table)->hash_table_id == ELF32_ARM_TARGET_ID &&
                 table->free_fn == elf32_arm_free_link_symtab
             ? static_cast<elf32_arm_link_symtab *>(table)
             : nullptr;
}
[[nodiscard]] inline elf32_arm_link_symtab *elf32_arm_link_table(zaf_link_params *params) {
  return params ? elf32_arm_link_table(params->symtab) : nullptr;
}

// ---- Tables and entries --------------------------------------------------------------------

// new_link_table of the plain, FDPIC, NaCl and VxWorks vectors.
[[nodiscard]] zaf_link_symtab *elf32_arm_new_link_symtab(zaf_file *output);
[[nodiscard]] zaf_link_symtab *elf32_arm_fdpic_new_link_symtab(zaf_file *output);
[[nodiscard]] zaf_link_symtab *elf32_arm_nacl_new_link_symtab(zaf_file *output);
[[nodiscard]] zaf_link_symtab *elf32_arm_vxworks_new_link_symtab(zaf_file *output);
// The entry constructors of the stub table and of the link table.
zaf_strhash_entry *elf32_arm_new_stub_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);
zaf_strhash_entry *elf32_arm_new_link_sym(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);
// Later plain, FDPIC and VxWorks tables get 16-byte PLT entries.
void zaf_elf32_arm_select_long_plt();
// The per-file arrays of local symbols, made once; false when memory ran
// out.
[[nodiscard]] bool elf32_arm_alloc_local_sym_arrays(zaf_file *input);
// The record of a local indirect function, made on first use; null when
// memory ran out or the index is not a local symbol's.
[[nodiscard]] elf32_arm_local_ifunc_rec *elf32_arm_local_ifunc_record(zaf_file *input, uint64_t index);
// copy_indirect_symbol of the ARM tables.
void elf32_arm_merge_indirect_symbol(zaf_link_params *params, elf_link_sym *target, elf_link_sym *indirect);

// ---- Architecture of a link output ------------------------------------------------------------

[[nodiscard]] bool elf32_arm_arch_has_thumb2(elf32_arm_link_symtab *table);
[[nodiscard]] bool elf32_arm_arch_thumb_only(elf32_arm_link_symtab *table);
// Turns BLX on when the output's Tag_CPU_arch has it: above ARMv4T, or
// with the ARM1176 fix only ARMv6T2 and above ARMv6K.
inline void elf32_arm_note_blx_from_arch(elf32_arm_link_symtab *table, zaf_file *output) {
  const uint32_t arch = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, 6);
  table->use_blx |= table->fix_arm1176 ? (arch == 8 || arch > 9) : arch > 2;
}

// ---- Link options -----------------------------------------------------------------------------

// What a front end passes to zaf_elf32_arm_apply_link_options.
struct elf32_arm_link_options {
  const char *thumb_entry_symbol;  // not read by the library
  int32_t byteswap_code;           // BE8
  int32_t target1_is_rel;
  const char *target2_type;        // "rel", "abs" or "got-rel"
  int32_t fix_v4bx;
  int32_t use_blx;
  int32_t vfp11_fix;
  int32_t stm32l4xx_fix;
  int32_t no_enum_size_warning;
  int32_t no_wchar_size_warning;
  int32_t pic_veneer;
  int32_t fix_cortex_a8;           // -1 from the architecture
  int32_t fix_arm1176;
  int32_t merge_exidx_entries;     // for the exception-index editing, passed there directly
  int32_t cmse_implib;
  zaf_file *in_implib;
};

void zaf_elf32_arm_apply_link_options(zaf_file *output, zaf_link_params *params,
                                      const elf32_arm_link_options *options);
void zaf_elf32_arm_set_be8_swap(zaf_link_params *params, int flag);

// ---- Relocation scanning and dynamic relocations (elf32-arm-scan.cpp) -------------------------

// check_relocs of the ARM tables: counts GOT, PLT, descriptor and dynamic
// relocation needs of one input section.
[[nodiscard]] bool elf32_arm_check_relocs(zaf_file *input, zaf_link_params *params, zaf_sect *section,
                                          const elf_rel_rec *relocs);
// adjust_dynamic_symbol of the ARM tables: settles PLT use and copy
// relocations.
[[nodiscard]] bool elf32_arm_settle_dynamic_symbol(zaf_link_params *params, elf_link_sym *entry);
// Link-table walk callback (data: the link parameters): turns one entry's
// counts into section sizes.
[[nodiscard]] bool allocate_dynrelocs_for_symbol(zaf_link_sym *entry, void *data);
// Reserves one PLT entry (in .iplt when in_iplt) for the GOT/PLT word plt.
void elf32_arm_reserve_plt_entry(zaf_link_params *params, bool in_iplt, int64_t *plt, elf32_arm_plt_counts *counts);
// Adds count records to a dynamic relocation section's size.
void elf32_arm_allocate_dynrelocs(zaf_link_params *params, zaf_sect *section, uint64_t count);
// As elf32_arm_allocate_dynrelocs, on .rel(a).iplt without dynamic sections.
void elf32_arm_reserve_irelative_relocs(zaf_link_params *params, zaf_sect *section, uint64_t count);
// Appends one record to a dynamic relocation section (R_ARM_IRELATIVE to
// .rel(a).iplt without dynamic sections).
void elf32_arm_add_dynreloc(zaf_file *output, zaf_link_params *params, zaf_sect *section, elf_rel_rec *reloc);
// gc_mark_extra_sections of the ARM tables: exception-index sections
// follow their text; CMSE entry functions stay on ARMv8-M.
[[nodiscard]] bool elf32_arm_gc_mark_exidx_and_cmse(zaf_link_params *params, elf_gc_mark_fn mark);

// ---- PLT and GOT (elf32-arm-plt.cpp) ----------------------------------------------------------

[[nodiscard]] bool elf32_arm_make_got_sections(zaf_file *holder, zaf_link_params *params);
[[nodiscard]] bool elf32_arm_create_dynamic_sections(zaf_file *holder, zaf_link_params *params);
[[nodiscard]] bool elf32_arm_presize_fdpic_symbols(zaf_file *output, zaf_link_params *params);
[[nodiscard]] bool elf32_arm_add_symbol_filter(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol,
                                               const char **name, uint32_t *flags, zaf_sect **section,
                                               uint64_t *value);
[[nodiscard]] bool elf32_arm_layout_dynamic_sections(zaf_file *output, zaf_link_params *params);
[[nodiscard]] bool elf32_arm_plt_wants_thumb_stub(zaf_link_params *params, const elf32_arm_plt_counts *counts);
[[nodiscard]] bool elf32_arm_fill_plt_entry(zaf_file *output, zaf_link_params *params, int64_t plt,
                                            elf32_arm_plt_counts *counts, int64_t dynamic_index, uint64_t value);
void elf32_arm_write_nacl_plt_header(elf32_arm_link_symtab *table, zaf_file *output, zaf_sect *section,
                                     uint64_t displacement);
void elf32_arm_fill_fdpic_funcdesc(zaf_file *output, zaf_link_params *params, int32_t *offset, int64_t dynamic_index,
                                   uint64_t got_offset, uint64_t address, uint64_t value);
void elf32_arm_append_rofixup(zaf_file *output, zaf_sect *rofixup, uint64_t address);
[[nodiscard]] bool elf32_arm_complete_dynamic_symbol(zaf_file *output, zaf_link_params *params,
                                                     elf_link_sym *entry, elf_sym_rec *symbol);
[[nodiscard]] bool elf32_arm_complete_dynamic_sections(zaf_file *output, zaf_link_params *params);
// make_synthetic_symbols of the plain ARM vectors: "name@plt" for each
// PLT entry; -1 on failure.  The block in *result is the caller's.
long elf32_arm_make_plt_symbols(zaf_file *file, long count, zaf_sym **symbols, long dynamic_count,
                                zaf_sym **dynamic_symbols, zaf_sym **result);

// ---- Interworking glue and BX veneers (elf32-arm-glue.cpp) ------------------------------------

// What elf32_arm_emit_v4bx_veneer answers when the register has no veneer
// it can write.
inline constexpr uint64_t ARM_NO_VENEER = UINT64_MAX;

// Linker interface.  Each does nothing for a relocatable link.
// Makes the glue and veneer sections in file, when missing; false when a
// section cannot be made.
[[nodiscard]] bool zaf_elf32_arm_create_glue_sections(zaf_file *file, zaf_link_params *params);
// The first file offered carries the glue.
[[nodiscard]] bool zaf_elf32_arm_choose_glue_owner(zaf_file *file, zaf_link_params *params);
// Keeps the output section of the CMSE veneers.
void zaf_elf32_arm_keep_veneer_output_sections(zaf_link_params *params);
// Reserves ARM-to-Thumb glue for R_ARM_PC24 calls to Thumb functions and
// BX veneers for R_ARM_V4BX instructions of one input.
[[nodiscard]] bool zaf_elf32_arm_scan_interworking_calls(zaf_file *input, zaf_link_params *params);
// Zeroed contents for the glue sections with a size; the empty ones leave
// the output.  Always true.
[[nodiscard]] bool zaf_elf32_arm_alloc_glue_contents(zaf_link_params *params);
void elf32_arm_alloc_glue_section(zaf_file *owner, uint64_t size, const char *name);
// Adds the function symbol name of owner at value in section, with binding
// (ZAF_SYM_LOCAL or ZAF_SYM_GLOBAL), hidden in the output; null on failure.
elf_link_sym *elf32_arm_add_hidden_function(zaf_link_params *params, zaf_file *owner, const char *name,
                                            uint32_t binding, zaf_sect *section, uint64_t value);

// Reserves (or finds) the ARM-to-Thumb glue symbol "__NAME_from_arm" of an
// entry; null on failure.
elf_link_sym *elf32_arm_note_arm_to_thumb_glue(zaf_link_params *params, elf_link_sym *entry);
// The "__NAME_from_thumb" glue symbol, or null with the not-found text in
// *message.
elf_link_sym *elf32_arm_lookup_thumb_to_arm_glue(elf32_arm_link_symtab *table, const char *name,
                                                 const char **message);
// Writes the glue of name on first use and answers its symbol; null with
// the not-found text in *message when there is no reserved entry.
elf_link_sym *elf32_arm_emit_arm_to_thumb_glue(zaf_link_params *params, const char *name, zaf_file *input,
                                               zaf_file *output, zaf_sect *sym_section, uint64_t value,
                                               zaf_sect *glue, const char **message);
// Writes the Thumb-to-ARM glue of name on first use and sends the Thumb BL
// at branch (offset in input_section) to it; false with *message set.
bool elf32_arm_emit_thumb_to_arm_glue(zaf_link_params *params, const char *name, zaf_file *input, zaf_file *output,
                                      zaf_sect *input_section, unsigned char *branch, zaf_sect *sym_section,
                                      uint64_t offset, int64_t addend, uint64_t value, const char **message);
// The output address of register reg's BX veneer, written on first use;
// ARM_NO_VENEER when none was reserved or it cannot be written.
uint64_t elf32_arm_emit_v4bx_veneer(elf32_arm_link_symtab *table, int reg);
// begin_write_processing of the ARM tables: export glue is written.
void elf32_arm_prepare_output_write(zaf_file *output, zaf_link_params *params);
// Link-table walk callback writing one entry's export glue.
bool elf32_arm_emit_export_glue_cb(zaf_link_sym *entry, void *data);
// Writes one glue section of owner into the output; a missing or excluded
// one is fine.
[[nodiscard]] bool elf32_arm_flush_glue_section(zaf_link_params *params, zaf_file *output, zaf_file *owner,
                                                const char *name);
// Maps the entries of one of the glue owner's .glue_7, .glue_7t and .v4_bx
// sections when its map is empty, as their mapping symbols would: glue is
// mapped even when no symbols are output.
void elf32_arm_map_glue_section(const elf32_arm_link_symtab *table, const zaf_link_params *params,
                                zaf_sect *section);
// What a glue walk calls for each place where the code of one kind
// starts: letter 'a', 't' or 'd' and its offset; false stops the walk.
using elf32_arm_mark_fn = bool (*)(void *data, char letter, uint64_t offset);
// Walks the places of one of the glue owner's .glue_7, .glue_7t and .v4_bx
// sections where each kind of code starts, entry by entry; false when mark
// stopped it.
bool elf32_arm_walk_glue_marks(const elf32_arm_link_symtab *table, const zaf_link_params *params,
                               const zaf_sect *section, elf32_arm_mark_fn mark, void *data);

// ---- Stubs (elf32-arm-stubs.cpp, elf32-arm-stub-layout.cpp) ----------------------------------

// The template of every kind, indexed by elf32_arm_stub_kind.
extern const elf32_arm_stub_def elf32_arm_stub_defs[ARM_STUB_KIND_COUNT];

// Whether a stub of this kind is entered in Thumb state.
[[nodiscard]] bool elf32_arm_stub_kind_is_thumb(uint32_t kind);
// The byte size of a kind's template, with the template and its entry
// count (either out-pointer may be null); 0 for a kind outside 1-23.
[[nodiscard]] uint64_t elf32_arm_stub_template_size(uint32_t kind, const elf32_arm_stub_insn **insns,
                                                    int32_t *count);
// The stub a branch needs, or ARM_STUB_NONE.  *branch_type is the target's
// arm_branch_type; when a stub is chosen it becomes the final target's.
[[nodiscard]] elf32_arm_stub_kind elf32_arm_choose_stub_kind(zaf_link_params *params, zaf_sect *section,
                                                             const elf_rel_rec *rel, unsigned char sym_type,
                                                             int *branch_type, elf32_arm_link_sym *entry,
                                                             uint64_t destination, zaf_sect *sym_section,
                                                             zaf_file *input, const char *sym_name);
// The stub-table key of a branch's stub (malloc'd, the caller frees it);
// null when memory ran out.
[[nodiscard]] char *elf32_arm_format_stub_name(const zaf_sect *link_section, const zaf_sect *sym_section,
                                               const elf32_arm_link_sym *entry, const elf_rel_rec *rel,
                                               uint32_t kind);
// The stub of a branch, made when missing; *is_new tells whether it was.
// Null on failure (reported).
[[nodiscard]] elf32_arm_stub_entry *elf32_arm_make_stub_entry(elf32_arm_link_symtab *table, uint32_t kind,
                                                              zaf_sect *section, const elf_rel_rec *rel,
                                                              zaf_sect *sym_section, elf32_arm_link_sym *entry,
                                                              const char *sym_name, uint64_t sym_value,
                                                              int branch_type, bool *is_new);
// The stub section of a section's group, made when missing; the group's
// link section goes to *link_section.  Null on failure.
[[nodiscard]] zaf_sect *elf32_arm_stub_section_for(zaf_sect **link_section, zaf_sect *section,
                                                   elf32_arm_link_symtab *table, uint32_t kind);
// The stub serving a branch of section, or null.
[[nodiscard]] elf32_arm_stub_entry *elf32_arm_lookup_stub_entry(zaf_sect *section, zaf_sect *sym_section,
                                                                elf32_arm_link_sym *entry, const elf_rel_rec *rel,
                                                                elf32_arm_link_symtab *table, uint32_t kind);

// What a walk writing stubs shares: the link parameters, the stub sections
// being filled with the bytes each can hold, and whether anything failed.
struct elf32_arm_stub_fill;

// Stub-table walk callbacks.  Measure: data unused.  Emit: data is an
// elf32_arm_stub_fill.  Symbols: data is an elf32_arm_symbol_output_context
// whose section is the stub section being output.  New CMSE veneer: data
// is the link table.
bool elf32_arm_measure_stub_cb(zaf_strhash_entry *entry, void *data);
bool elf32_arm_emit_one_stub(zaf_strhash_entry *entry, void *data);
bool elf32_arm_emit_stub_symbols_cb(zaf_strhash_entry *entry, void *data);
// Stub sections of the stub file: those named with ".__stub".
bool elf32_arm_is_stub_section(const zaf_sect *section);
bool elf32_arm_report_new_cmse_veneer(zaf_strhash_entry *entry, void *data);

// Outputs one mapping symbol ($a type 0, $t 1, $d 2) at offset in the
// context's section.
[[nodiscard]] bool elf32_arm_emit_map_symbol(elf32_arm_symbol_output_context *context, int type, uint64_t offset);
// The mapping symbols of one PLT entry in .iplt or .plt (none for -1, or
// any negative offset); false when one cannot be output.
[[nodiscard]] bool elf32_arm_emit_plt_map_symbols(elf32_arm_symbol_output_context *context, bool in_iplt, int64_t plt,
                                                  const elf32_arm_plt_counts *counts);
// Link-table walk callback (data: an elf32_arm_symbol_output_context):
// the mapping symbols of an entry's PLT entry.
bool elf32_arm_emit_plt_map_symbols_cb(zaf_link_sym *entry, void *data);
// output_backend_local_symbols of the ARM tables: symbols of linker-made
// code.  1 on success, 0 on failure.
int elf32_arm_emit_local_code_symbols(zaf_file *output, zaf_link_params *params, void *argument,
                                      elf_output_symbol_fn output_symbol);
// filter_import_library_symbols of the ARM tables: keeps the secure entry
// functions of a CMSE import library, compacted to the front.
uint64_t elf32_arm_select_implib_symbols(zaf_file *file, zaf_link_params *params, zaf_sym **symbols,
                                         uint64_t count);

// Linker interface: 0 for a non-ARM link, -1 when memory ran out, 1 done.
[[nodiscard]] int zaf_elf32_arm_prepare_stub_groups(zaf_file *stub_file, zaf_link_params *params);
void zaf_elf32_arm_note_input_section(zaf_link_params *params, zaf_sect *section);
// group_size 1 means 4170000; a negative size places stubs only after
// their branches.
[[nodiscard]] bool zaf_elf32_arm_layout_stubs(zaf_file *output, zaf_file *stub_file, zaf_link_params *params,
                                              int64_t group_size, elf32_arm_add_stub_section_fn add_stub_section,
                                              elf32_arm_relayout_fn relayout);
// Writes every stub into its section after the final layout.
[[nodiscard]] bool zaf_elf32_arm_fill_stub_sections(zaf_link_params *params);

// Linker interface, after layout: every text section (in increasing address
// order) is covered by an exception-index entry to its end; a section
// without a table gets a cannot-unwind entry after the previous one, the
// output's last text section a closing one (not in relocatable links), and
// redundant entries are deleted (identical inline ones when merging).  The
// tables and their output sections change size with their edits.
bool zaf_elf32_arm_complete_exidx_coverage(zaf_sect **text_sections, uint32_t count, zaf_link_params *params,
                                           bool merge_exidx_entries);
// Queues a cannot-unwind entry covering the end of text_section at the end
// of an exception-index table.
void elf32_arm_queue_cantunwind_edit(zaf_sect *text_section, zaf_sect *exidx_section);
// count_additional_relocs: the entries an exception-index table gained.
uint32_t elf32_arm_exidx_extra_reloc_count(zaf_sect *section);
// update_relocs: the output relocations of edited exception-index tables
// follow their entries; an inserted closing entry gets an R_ARM_PREL31.
void elf32_arm_update_relocs(zaf_sect *section, void *reloc_data);
// Writes an exception-index table of an ARM input with its edits applied
// (whole entries re-based, a part under one entry copied as it is); true
// when the section was written here, false for any other section (and when
// no buffer could be had): the generic writer writes it then.
[[nodiscard]] bool elf32_arm_write_exidx_section(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                 unsigned char *contents);

// ---- Final link (elf32-arm-final.cpp) -----------------------------------------------------------

// link_output of the ARM vectors: the ELF final link, then each stub
// section through the section writer and at its output offset, then the
// glue sections; false when an erratum workaround could not be applied.
[[nodiscard]] bool elf32_arm_run_final_link(zaf_file *output, zaf_link_params *params);
// write_section of the ARM tables: erratum records, exception-index edits
// (written here: true) and Cortex-A8 redirection go into contents, then,
// under BE8, the code spans of the section's map are swapped; the map is
// freed and the section marked written (a second call answers true and
// changes nothing).  False means the generic writer writes the contents.
bool elf32_arm_write_section(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                             unsigned char *contents);

// ---- Erratum workarounds (elf32-arm-errata.cpp) -------------------------------------------------

// A VFP11 record: a branch record (kind 0) in the scanned section saves the
// instruction moved out and resolves to the return point; its veneer
// record (kind 2) in .vfp11_veneer holds the veneer number and resolves to
// the veneer.  Kinds 1 and 3 (Thumb) are never made.
struct elf32_arm_vfp11_erratum {
  elf32_arm_vfp11_erratum *next;
  uint64_t address;  // -1 until resolved
  elf32_arm_vfp11_erratum *partner;
  uint32_t value;    // saved instruction (branch) or veneer number (veneer)
  uint32_t kind;
};

// An STM32L4XX record: branch (kind 0, saving the 32-bit load) or veneer
// (kind 1, with the veneer number).
struct elf32_arm_stm32l4xx_erratum {
  elf32_arm_stm32l4xx_erratum *next;
  uint64_t address;
  elf32_arm_stm32l4xx_erratum *partner;
  uint32_t value;
  uint32_t kind;
};

// A branch the Cortex-A8 scan redirects to a veneer of kinds 18-21; the
// link table keeps them from the layout to the writing of sections.
struct elf32_arm_a8_fix {
  zaf_file *input;
  zaf_sect *section;
  uint64_t offset;         // of the branch in section
  uint64_t target_offset;  // in section
  uint64_t orig_insn;
  char *stub_name;
  uint32_t stub_kind;
  int branch_type;  // ARM for a BLX veneer, else Thumb
};

// The VFP11 decoder's pipes.
enum elf32_arm_vfp11_pipe : int {
  ARM_VFP11_FMAC = 0,
  ARM_VFP11_LS = 1,
  ARM_VFP11_DS = 2,
  ARM_VFP11_BAD = 3,
};

// Fills every ARM input section's mapping-symbol map from its local
// mapping symbols ($a, $t, $d), anew; the maps are then held in the
// file's memory (capacity 0) and live as long as it does.
void zaf_elf32_arm_build_mapping_maps(zaf_file *input);
// Frees the maps of an input's sections.
void zaf_elf32_arm_release_mapping_maps(zaf_file *input);
// Moves the maps of a file's sections that grew on the heap into the
// file's memory, where they live as long as the file does.
void elf32_arm_hold_maps_in_file(zaf_file *file);
// Calls fn(start, end) for each span of one letter in a sorted map: from
// its entry to the next entry, or to size, and never past size.
template <typename Fn>
void elf32_arm_for_each_map_span(const elf32_arm_sect_data *data, uint64_t size, char letter, Fn &&fn) {
  for (uint32_t i = 0; i < data->map_count; i++) {
    if (data->map[i].type != letter) continue;
    const uint64_t start = data->map[i].address;
    uint64_t end = i + 1 < data->map_count ? data->map[i + 1].address : size;
    if (end > size) end = size;
    if (start >= end) continue;
    fn(start, end);
  }
}
// Appends one entry to a section's map (on the heap; the caller frees a
// map it grew itself); a map that cannot grow is dropped (no entries,
// storage freed) and stays dropped.
void elf32_arm_map_append(elf32_arm_sect_data *data, char type, uint64_t address);

// Settle the fix settings for the output's architecture.
void zaf_elf32_arm_pick_cortex_a8_fix(zaf_file *output, zaf_link_params *params);
void zaf_elf32_arm_pick_vfp11_fix(zaf_file *output, zaf_link_params *params);
void zaf_elf32_arm_pick_stm32l4xx_fix(zaf_file *output, zaf_link_params *params);

// The scans record veneers for the hazards of one input; false only when
// section contents cannot be read.
[[nodiscard]] bool zaf_elf32_arm_vfp11_erratum_scan(zaf_file *input, zaf_link_params *params);
[[nodiscard]] bool zaf_elf32_arm_stm32l4xx_hazard_scan(zaf_file *input, zaf_link_params *params);
// The pipe of a VFP instruction; registers it writes are or-ed into *mask,
// its inputs go to regs (room for 3) and *count.
int zaf_arm_vfp11_insn_decode(uint32_t insn, uint32_t *mask, int *regs, int *count);
// Resolve the veneer and return addresses of one input's records once the
// layout is final.
void zaf_elf32_arm_vfp11_fix_veneer_locations(zaf_file *input, zaf_link_params *params);
void zaf_elf32_arm_stm32l4xx_fix_veneer_locations(zaf_file *input, zaf_link_params *params);

// The Cortex-A8 scan of one input's Thumb code over the layout's sorted
// candidates; fixes are appended to *fixes (count and capacity in
// *fix_count, *fix_capacity; the array doubles from 10), comparing with
// what an earlier pass left there; *changed is set when a name had to be
// dropped.  False when contents cannot be read or memory ran out.
[[nodiscard]] bool elf32_arm_cortex_a8_scan(zaf_file *input, zaf_link_params *params,
                                            const elf32_arm_a8_branch *candidates, uint32_t candidate_count,
                                            elf32_arm_a8_fix **fixes, uint32_t *fix_count,
                                            uint32_t *fix_capacity, bool *changed);

// What the Cortex-A8 redirection walk shares.
struct elf32_arm_a8_write_context {
  zaf_file *output;
  zaf_sect *section;        // being written
  unsigned char *contents;  // its contents
  elf32_arm_link_symtab *table;
};
// Stub-table walk callback: the branch of a Cortex-A8 stub that targets
// the section being written goes to the stub.
bool elf32_arm_redirect_a8_branch_cb(zaf_strhash_entry *entry, void *data);
// Fills [position, end) of a veneer with UDF instructions, in the output's
// data order.
void elf32_arm_pad_with_udf(elf32_arm_link_symtab *table, zaf_file *output, unsigned char *start,
                            unsigned char *position, unsigned char *end);
// Section writing, step 1: the VFP11 and STM32L4XX records of section
// rewrite their branches and fill their veneers in contents.
void elf32_arm_write_erratum_records(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section,
                                     unsigned char *contents);
// Section writing, step 3: with the Cortex-A8 fix on, the branches of the
// section that have stubs go to them.
void elf32_arm_redirect_a8_branches(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section,
                                    unsigned char *contents);

// ---- Shared by the link units and the ARM tables ------------------------------------------

// extra_program_header_count: 1 for a loaded ".ARM.exidx", else 0.
int elf32_arm_extra_phdr_count(zaf_file *file, zaf_link_params *params);
// modify_segment_map of the plain, FDPIC and VxWorks tables: a PT_ARM_EXIDX
// entry over ".ARM.exidx" at the head of a map that has none.  False when
// memory ran out.
[[nodiscard]] bool elf32_arm_add_exidx_segment(zaf_file *file, zaf_link_params *params);
// modify_segment_map of the NaCl table: the exception-index entry, then the
// NaCl padding and header moves.
[[nodiscard]] bool elf32_arm_nacl_add_exidx_segment(zaf_file *file, zaf_link_params *params);

// Splits abs(value) into 8-bit rotated immediates: rounds 0 to group each
// take the next group; returns round group's encoding and leaves the rest in
// *residual (group -1: 0, and the whole value).
uint32_t elf32_arm_group_reloc_residual(uint32_t value, int group, uint32_t *residual);
// Whether any register of the list is in the mask of single registers:
// below 32 a single register, 32 + k (k < 16) the double register k.
[[nodiscard]] bool elf32_arm_vfp11_regs_overlap(uint32_t mask, const int *regs, int count);
// Orders elf32_arm_a8_branch records by branch address.
int elf32_arm_compare_a8_branches(const void *a, const void *b);
// Outputs a local STT_FUNC symbol at offset in the context's section; true
// when the callback queued it.
[[nodiscard]] bool elf32_arm_emit_named_symbol(elf32_arm_symbol_output_context *context, const char *name,
                                               uint64_t offset, uint64_t size);
// Copies one 8-byte exception-index entry, moving its prel31 words by
// adjustment (inline data and the cannot-unwind word stay).
void elf32_arm_rebase_exidx_entry(zaf_file *output, unsigned char *destination, const unsigned char *source,
                                  uint64_t adjustment);
// Stores a 32-bit Thumb-2 instruction as two halfwords, the high one first.
void elf32_arm_store_thumb2_insn(int be8_swap, zaf_file *output, uint32_t insn, unsigned char *place);

// Computes and stores the final value of one relocation of a final link.
// branch_type is the symbol's arm_branch_type; entry is null for a local
// symbol.  *unresolved is cleared when the reference is taken care of; a
// ZAF_RELOC_ST_DANGEROUS result leaves its text in *error_message.
[[nodiscard]] zaf_reloc_status elf32_arm_final_link_relocate(
    const zaf_reloc_desc *desc, zaf_file *input, zaf_file *output, zaf_sect *section, unsigned char *contents,
    elf_rel_rec *rel, uint64_t value, zaf_link_params *params, zaf_sect *sym_section, const char *sym_name,
    int sym_type, int branch_type, elf32_arm_link_sym *entry, bool *unresolved, const char **error_message);
// The relocate_section slot of the ARM tables: 0 stops the link for the
// section, 1 when every record was applied or reported.
int elf32_arm_apply_section_relocs(zaf_file *output, zaf_link_params *params, zaf_file *input, zaf_sect *section,
                                   unsigned char *contents, elf_rel_rec *relocs, elf_sym_rec *local_symbols,
                                   zaf_sect **local_sections);
