// The ARM ELF backend: its format vectors and backend tables, the ARM
// machine records, machine recognition, the per-file and per-section ARM
// records, and the ARM symbol hooks.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "zaf/elf/elf-zaf.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

// ---- ARM ELF constants -------------------------------------------------------------

inline constexpr uint32_t EM_ARM = 40;
inline constexpr uint8_t ELFOSABI_ARM_FDPIC = 65;
// The backend identity stored in an ARM file's ELF data.
inline constexpr uint32_t ELF32_ARM_TARGET_ID = 5;

inline constexpr uint32_t SHT_ARM_EXIDX = 0x70000001;
inline constexpr uint32_t PT_ARM_EXIDX = 0x70000001;
inline constexpr uint32_t SHT_ARM_PREEMPTMAP = 0x70000002;
inline constexpr uint32_t SHT_ARM_ATTRIBUTES = 0x70000003;
inline constexpr uint64_t SHF_ARM_PURECODE = 0x20000000;

// The old Thumb-function symbol type and the 16-bit data type.
inline constexpr uint8_t STT_ARM_TFUNC = 13;
inline constexpr uint8_t STT_ARM_16BIT = 15;

// The name of the section holding the architecture note.
inline constexpr char ARM_NOTE_SECTION_NAME[] = ".note.gnu.arm.ident";

// ---- Branch types ------------------------------------------------------------------
//
// Which instruction set a symbol's code uses, kept in the low two bits of
// elf_sym_rec.target_byte.

enum arm_branch_type : uint8_t {
  ARM_BRANCH_ARM = 0,
  ARM_BRANCH_THUMB = 1,
  ARM_BRANCH_LONG = 2,
  ARM_BRANCH_UNKNOWN = 3,
};

[[nodiscard]] inline arm_branch_type arm_sym_branch_type(const elf_sym_rec &sym) {
  return static_cast<arm_branch_type>(sym.target_byte & 3);
}
inline void arm_set_sym_branch_type(elf_sym_rec &sym, arm_branch_type type) {
  sym.target_byte = static_cast<uint8_t>((sym.target_byte & ~3u) | type);
}

// ---- Vectors and backend tables ----------------------------------------------------------

// The four vectors of the target list are declared with it (targets.h); the
// other four are reached only as their partners' other_byte_order.
extern const zaf_target_ops zaf_elf32_littlearm_nacl_vec;
extern const zaf_target_ops zaf_elf32_bigarm_nacl_vec;
extern const zaf_target_ops zaf_elf32_littlearm_vxworks_vec;
extern const zaf_target_ops zaf_elf32_bigarm_vxworks_vec;

extern const elf_backend_ops elf32_arm_backend;
extern const elf_backend_ops elf32_arm_fdpic_backend;
extern const elf_backend_ops elf32_arm_nacl_backend;
extern const elf_backend_ops elf32_arm_vxworks_backend;

// The ELF32 class record of the ARM tables: the generic one with the ARM
// symbol reader and writer.
extern const elf_class_ops elf32_arm_class_ops;

// ---- Machine records ------------------------------------------------------------------------

// The 29 ARM records, chained in this order; the first is the default
// "arm" record and the head of zaf_arch_list.
inline constexpr size_t ARM_ARCH_RECORD_COUNT = 29;
extern const zaf_arch_desc zaf_arm_arch_descs[ARM_ARCH_RECORD_COUNT];

// The pick_compatible hook: null across architectures; a when the machines
// are equal; the non-default one when either is the default record;
// otherwise the larger machine.
[[nodiscard]] const zaf_arch_desc *arm_arch_pick_compatible(const zaf_arch_desc *a, const zaf_arch_desc *b);
// The name_matches hook: the display name, or a processor name of the
// record's machine (an "arm:" prefix may come first), or "arm" for the
// default record; case is ignored.
[[nodiscard]] bool arm_arch_name_matches(const zaf_arch_desc *desc, const char *name);

// ---- Machine recognition and the architecture note ---------------------------------------------

// Validates a note buffer: at least 12 bytes, namesz 8, the name "arch: "
// and a description whose NUL lies inside the buffer.  On success *name
// points at the description (byte 20) and *desc_size is descsz.
[[nodiscard]] bool zaf_arm_read_arch_note(const zaf_file *file, const unsigned char *bytes, uint64_t size,
                                          const char **name, uint64_t *desc_size = nullptr);
// The machine the note in that section names; 0 when there is none or its
// name is unknown.
[[nodiscard]] uint32_t zaf_arm_machine_from_note(zaf_file *file, const char *section_name);
// Rewrites the note with the note name of the file's machine.  True when
// there is no such section or nothing needs changing.
bool zaf_arm_refresh_arch_note(zaf_file *file, const char *section_name);
// The note name of a machine ("unknown" outside 1 to 13).
[[nodiscard]] const char *zaf_arm_note_name_of_machine(uint64_t machine);
// Merges an input's machine into a link output's; always true.
bool zaf_arm_combine_machines(zaf_file *input, zaf_file *output);

// The kinds of zaf_arm_special_name_test.
enum : unsigned {
  ARM_SPECIAL_MAPPING = 1,  // $a, $d, $t
  ARM_SPECIAL_TAG = 2,      // $f, $m, $p
  ARM_SPECIAL_OTHER = 4,    // $ and any other lower-case letter
  ARM_SPECIAL_ANY = 255,
};
// Whether name is '$', a letter of one of the requested kinds, then the end
// of the name or '.'.
[[nodiscard]] bool zaf_arm_special_name_test(const char *name, unsigned kinds);

// The object_recognized hook: sets the machine from the note, else from
// the processor attributes.  Always true.
bool elf32_arm_recognise_object(zaf_file *file);
// The section_from_header hook: the ARM section types become sections.
bool elf32_arm_accept_section_header(zaf_file *file, elf_shdr_rec *header, const char *name,
                                     unsigned index);
// The section_flags_from_header hook: SHF_ARM_PURECODE gives
// ZAF_SECT_PURECODE.  Always true.
bool elf32_arm_apply_purecode_flag(const elf_shdr_rec *header);
// The section_flag_by_name hook.
uint64_t elf32_arm_section_flag_by_name(const char *name);

// ---- Per-file and per-section records -----------------------------------------------------------

struct elf32_arm_local_ifunc_rec;
struct elf32_arm_fdpic_local_counts;
struct elf32_arm_vfp11_erratum;
struct elf32_arm_stm32l4xx_erratum;
struct elf32_arm_exidx_edit;
struct elf_dyn_reloc_count;

// An ARM file's ELF data.  The two warning switches of a link output come
// from the link options and silence the attribute merge's warnings; the
// arrays have one element per local symbol and are filled at link time.
struct elf32_arm_file_data : elf_file_data {
  int32_t no_enum_size_warning;
  int32_t no_wchar_size_warning;
  uint64_t local_symbol_count;
  uint8_t *local_tls_types;
  uint64_t *local_tlsdesc_got_offsets;
  elf32_arm_local_ifunc_rec **local_ifuncs;
  elf32_arm_fdpic_local_counts *local_fdpic_counts;
};

// One entry of a section's mapping-symbol map.
struct elf32_arm_map_entry {
  uint64_t address;
  char type;  // 'a', 't' or 'd'
};

// The fields of an ARM section's data that only some links set.
struct elf32_arm_sect_link {
  uint32_t extra_exidx_reloc_count;
  elf32_arm_vfp11_erratum *vfp11_errata;
  elf32_arm_stm32l4xx_erratum *stm32l4xx_errata;
  union {
    zaf_sect *exidx_section;  // of a text section
    struct {
      elf32_arm_exidx_edit *first;
      elf32_arm_exidx_edit *last;
    } exidx_edits;  // of an .ARM.exidx section
  };
  // Dynamic relocations a link may need against the local symbols that
  // this section defines (nodes in the dynamic-sections holder's arena).
  elf_dyn_reloc_count *local_dyn_relocs;
};

// An ARM section's ELF data.
struct elf32_arm_sect_data : elf_sect_data {
  uint32_t map_count;
  uint32_t map_capacity;
  elf32_arm_map_entry *map;
  // Set once the section was written with its map, which is then freed:
  // the section still counts as mapped.
  bool map_written;
  // Made when a link first sets one of its fields (null reads as all
  // zero).
  elf32_arm_sect_link *link_data;
};

// The link fields of ARM section data, all zero when none were set.
[[nodiscard]] inline const elf32_arm_sect_link &elf32_arm_link_fields(const elf32_arm_sect_data *data) {
  static constexpr elf32_arm_sect_link none{};
  return data->link_data ? *data->link_data : none;
}
// The link fields of a section with ARM data, made in its file's arena
// when it has none yet; null (ZAF_E_MEMORY_EXHAUSTED) when memory is short.
[[nodiscard]] elf32_arm_sect_link *elf32_arm_link_data(zaf_sect *section);

// Whether a section with ARM section data is mapped: it has map entries,
// or had them when it was written.
[[nodiscard]] inline bool elf32_arm_section_mapped(const zaf_sect *section) {
  const auto *data = static_cast<const elf32_arm_sect_data *>(zaf_elf_section_data(section));
  return data && (data->map_count != 0 || data->map_written);
}

// The ARM data of an ARM ELF file, or null for any other file.
[[nodiscard]] elf32_arm_file_data *elf32_arm_data(zaf_file *file);

// The object set-up: the file's ELF data as an elf32_arm_file_data.
bool elf32_arm_make_file_data(zaf_file *file);
// The init_section slot: an elf32_arm_sect_data, then the generic ELF
// set-up of a new section.
bool elf32_arm_init_section_data(zaf_file *file, zaf_sect *section);

// ---- Symbols ------------------------------------------------------------------------------------

// The symbol reader and writer of the ARM class record: Thumb functions
// carry bit 0 of their value (or the old STT_ARM_TFUNC type) in the file
// and a Thumb branch type in memory.
[[nodiscard]] bool elf32_arm_read_symbol_record(const zaf_file *file, const elf32_ext_sym *src,
                                                const elf32_ext_shndx *shndx, elf_sym_rec *dst);
void elf32_arm_write_symbol_record(const zaf_file *file, const elf_sym_rec *src, elf32_ext_sym *dst,
                                   elf32_ext_shndx *shndx);
// The process_read_symbol hook: mapping symbols of relocatable objects get
// ZAF_SYM_KEEP.
void elf32_arm_mark_mapping_symbol(zaf_file *file, elf_sym_wrap *symbol);
// The is_special_symbol slot: mapping, tag and other '$' symbols.
bool elf32_arm_special_symbol_test(zaf_file *file, zaf_sym *symbol);
// The maybe_function_symbol hook: the size of the function the symbol
// starts (its value in *code_offset), 0 when it starts none.
uint64_t elf32_arm_probe_function_symbol(zaf_sym *symbol, zaf_sect *section, uint64_t *code_offset);
// The inlined_caller slot: the next caller of the DWARF reader's chain.
[[nodiscard]] bool elf32_arm_inliner_info(zaf_file *file, const char **file_name, const char **function,
                                          unsigned *line);
// The output_symbol_type hook: the ARM types survive into the output.
int elf32_arm_classify_symbol_type(const elf_sym_rec *symbol, int proposed);

// The comparator of mapping-symbol map entries: by address, then by type
// letter.
int elf32_arm_compare_map_entries(const void *a, const void *b);
// The gc_mark_hook: virtual-table relocations against globals mark nothing.
zaf_sect *elf32_arm_gc_mark_target(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                   elf_link_sym *entry, elf_sym_rec *symbol);
// The omit_section_dynsym hook of the FDPIC table: only the section
// symbols of SHT_NULL, SHT_PROGBITS and SHT_NOBITS sections are kept.
bool elf32_arm_fdpic_skip_dynsym_section(zaf_file *output, zaf_link_params *params, zaf_sect *section);

// ---- Header flags and output headers ----------------------------------------------------------

// dump_private_info: the generic ELF report, then e_flags in words.
bool elf32_arm_print_header_flags(zaf_file *file, FILE *stream);
// copy_file_private: the input's flags into the output, then the generic
// ELF copy.
bool elf32_arm_copy_header_flags(zaf_file *input, zaf_file *output);
// store_format_flags.  Always true.
bool elf32_arm_set_header_flags(zaf_file *file, uint32_t flags);
// init_file_header: the generic header with the ARM OS ABI and float ABI.
bool elf32_arm_fill_file_header(zaf_file *file, zaf_link_params *params);
// final_write_processing of the plain and FDPIC tables.
bool elf32_arm_finish_output_file(zaf_file *file);
// final_write_processing of the NaCl and VxWorks tables.
bool elf32_arm_nacl_finish_output_file(zaf_file *file);
bool elf32_arm_vxworks_finish_output_file(zaf_file *file);
// adjust_section_header: exception-index types and pure-code flags.
// Always true.
bool elf32_arm_classify_output_section(zaf_file *file, elf_shdr_rec *header, zaf_sect *section);
// copy_special_section_fields of the plain table.
bool elf32_arm_fixup_special_section_header(zaf_file *input, zaf_file *output, const elf_shdr_rec *in_header,
                                            elf_shdr_rec *out_header);

// ---- Processor attributes ---------------------------------------------------------------------

// attr_arg_type: OBJ_ATTR_* bits of a tag.
int elf32_arm_attr_value_kind(uint32_t tag);
// attr_kinds: elf32_arm_attr_value_kind of every tag below the count.
inline constexpr uint32_t ELF32_ARM_ATTR_KINDS = 128;
extern const std::array<uint8_t, ELF32_ARM_ATTR_KINDS> elf32_arm_attr_kinds;
// attr_order: the tag written at a position from 2 up.
uint32_t elf32_arm_attr_visit_order(uint32_t position);
// handle_unknown_attribute: optional tags (bit 0x40) warn and pass; others
// fail with ZAF_E_BAD_VALUE.
bool elf32_arm_unknown_attr_report(zaf_file *file, uint32_t tag);
// merge_file_private: an input's processor attributes and header flags
// into the link output; false refuses the input.
bool elf32_arm_merge_header_and_attrs(zaf_file *input, zaf_link_params *params);
// The merged Tag_CPU_arch of an output and an input, updating the output's
// secondary architecture (-1 for none); -1 after an error message.
int elf32_arm_combine_cpu_arch(zaf_file *input, int out_arch, int *out_secondary, int in_arch, int in_secondary);
// The header-flags half of the merge; result is what the merge returns
// when the flags pass.
bool elf32_arm_merge_header_flags(zaf_file *input, zaf_file *output, bool result);

// ---- Core notes and PLT entries -------------------------------------------------------------

// The read_prstatus_note and read_psinfo_note hooks: the Linux notes of
// 148 and 124 bytes (others are refused).
bool elf32_arm_read_core_prstatus(zaf_file *file, elf_note_rec *note);
bool elf32_arm_read_core_psinfo(zaf_file *file, elf_note_rec *note);
// The write_core_note hook: type 1 takes (long pid, int signal, const void
// *registers), type 3 (const char *program, const char *command).
char *elf32_arm_emit_core_note(zaf_file *file, char *buffer, int *size, int type, ...);
// The plt_symbol_value hook of the FDPIC, NaCl and VxWorks tables.
uint64_t elf32_arm_nacl_plt_entry_address(uint64_t index, const zaf_sect *plt);

// ---- Relocation descriptors -------------------------------------------------------------

// The howto_from_rel hook (used for REL and RELA records alike): the
// descriptor of the record's relocation number; a number outside the ARM
// tables is reported, with ZAF_E_BAD_VALUE and false.
bool elf32_arm_howto_for_rel(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record);
// The reloc_desc_by_code and reloc_desc_by_name slots; null when the code
// or name has no row.
const zaf_reloc_desc *elf32_arm_howto_for_code(zaf_file *file, zaf_reloc_code code);
const zaf_reloc_desc *elf32_arm_howto_by_name(zaf_file *file, const char *name);
// The descriptor of an ARM relocation number; null outside the tables.
[[nodiscard]] const zaf_reloc_desc *elf32_arm_reloc_desc(uint32_t number);
// The dynamic_reloc_class hook: 1 relative, 2 copy, 3 indirect function,
// 4 PLT slot, 0 any other.
int elf32_arm_dynreloc_class(zaf_link_params *params, const zaf_sect *section, const elf_rel_rec *record);

// ---- Relocation processing ------------------------------------------------------------

// A Cortex-A8 candidate branch of the stub layout.
struct elf32_arm_link_sym;
struct elf32_arm_a8_branch {
  uint64_t address;  // of the branch
  uint64_t destination;
  elf32_arm_link_sym *entry;
  const char *name;
  uint32_t reloc_type;
  uint32_t branch_type;
  bool has_stub;  // another stub already serves it
};

