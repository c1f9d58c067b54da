// The ARM link hash table: the four table makers, the entry and stub-entry
// constructors, the per-file arrays of local symbols, the merge of an
// indirect entry into its target, the architecture queries of a link
// output and the link options of a front end.
#include "zaf/arm/link/elf32-arm-link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/libzaf.h"

namespace {

// Creates, extends and tears down the hash table that holds all ARM-specific state of one link. A
// table is made first by one of four makers sharing a single builder, which installs the entry
// constructors below and sets defaults that the link options later overwrite. Other methods reach
// it through elf32_arm_link_table, which yields null for a table of another kind, so they quietly
// do nothing or fall back to generic behaviour. Data about local symbols hangs from the input file
// instead, in parallel arrays made on first request.
constexpr uint32_t TAG_CPU_ARCH = 6;
constexpr uint32_t TAG_CPU_ARCH_PROFILE = 7;
constexpr uint32_t TAG_THUMB_ISA_USE = 9;

// The highest Tag_CPU_arch the queries know.
constexpr uint32_t LAST_KNOWN_CPU_ARCH = 21;
// The places the architecture queries report an unknown Tag_CPU_arch as.
constexpr int THUMB2_QUERY_LINE = 3937;
constexpr int THUMB_ONLY_QUERY_LINE = 3907;

// Set once by zaf_elf32_arm_select_long_plt; read when a table is made.
bool long_plt_selected = false;

// The table variants.
enum class arm_table_kind { plain, fdpic, nacl, vxworks };

// Builds the zeroed table, initialises its ELF base, sets the variant's defaults and creates the
// embedded stub table last. Returns null on failure with nothing left for the caller to free.
zaf_link_symtab *make_link_table(zaf_file *output, arm_table_kind kind) {
  auto *table = static_cast<elf32_arm_link_symtab *>(zaf_heap_alloc_zeroed(sizeof(elf32_arm_link_symtab)));
  if (!table) return nullptr;
  // Until this call succeeds the output does not own the table, so a plain free is the right
  // cleanup here and nowhere later.
  if (!_zaf_elf_link_symtab_init(table, output, elf32_arm_new_link_sym, sizeof(elf32_arm_link_sym))) {
    free(table);
    return nullptr;
  }
  table->vfp11_fix = 1;
  table->use_rel = kind != arm_table_kind::vxworks;
  table->output = output;
  table->stm32l4xx_fix = 0;
  table->plt_header_size = kind == arm_table_kind::nacl ? 64 : 20;
  // The long-PLT choice is copied into the table here, so it must be selected before the table is
  // made. NaCl uses 16 bytes either way; the others use 12 unless the long form was selected.
  table->plt_entry_size = kind == arm_table_kind::nacl || long_plt_selected ? 16 : 12;
  table->fdpic = kind == arm_table_kind::fdpic;
  // This pointer is also the table's identity mark: elf32_arm_link_table compares it before
  // casting, so a table without it would not be recognised as an ARM one.
  table->free_fn = elf32_arm_free_link_symtab;
  if (!zaf_strhash_init(&table->stub_table, elf32_arm_new_stub_entry, sizeof(elf32_arm_stub_entry))) {
    // The table hangs from the output already: its own free takes it off.
    _zaf_elf_link_symtab_free(output);
    return nullptr;
  }
  return table;
}

// The local-symbol count of an input's symbol table, within the symbols
// the table holds.
uint64_t local_symbol_count(zaf_file *input, const elf_file_data *data) {
  const elf_class_ops *ops = zaf_elf_backend(input)->class_ops;
  // A zero or missing symbol size gives a count of 0 instead of a division by zero.
  const uint64_t symbols = ops && ops->sym_size ? data->symtab_header.size / ops->sym_size : 0;
  // The header's info field comes from the input and may exceed the real table. With info 10, a
  // 96-byte table and 16-byte symbols, the count is 6.
  return std::min<uint64_t>(data->symtab_header.info, symbols);
}

}  // namespace

// ---- Tables and entries --------------------------------------------------------------------

zaf_link_symtab *elf32_arm_new_link_symtab(zaf_file *output) { return make_link_table(output, arm_table_kind::plain); }

zaf_link_symtab *elf32_arm_fdpic_new_link_symtab(zaf_file *output) {
  return make_link_table(output, arm_table_kind::fdpic);
}

zaf_link_symtab *elf32_arm_nacl_new_link_symtab(zaf_file *output) {
  return make_link_table(output, arm_table_kind::nacl);
}

zaf_link_symtab *elf32_arm_vxworks_new_link_symtab(zaf_file *output) {
  return make_link_table(output, arm_table_kind::vxworks);
}

void elf32_arm_free_link_symtab(zaf_file *output) {
  if (elf32_arm_link_symtab *table = elf32_arm_link_table(output->link_symtab)) {
    // The stub table lives inside the link table, so it has to go before the base free. The arena
    // test skips one that holds no storage.
    if (table->stub_table.arena) zaf_strhash_free(&table->stub_table);
  }
  _zaf_elf_link_symtab_free(output);
}

// Serves as the stub table's constructor callback; null from either allocation step is passed
// straight up. It leaves branch_type unset, so whoever makes the stub must fill it before it is
// read.
zaf_strhash_entry *elf32_arm_new_stub_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<elf32_arm_stub_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  if (!entry) return nullptr;
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  stub->stub_section = nullptr;
  // Zero is a valid offset in a stub section, so all ones marks a stub that has not been placed.
  stub->stub_offset = UINT64_MAX;
  stub->target_value = 0;
  stub->target_section = nullptr;
  stub->source_value = 0;
  stub->orig_insn = 0;
  stub->stub_kind = ARM_STUB_NONE;
  stub->stub_size = 0;
  stub->stub_template = nullptr;
  stub->stub_template_size = -1;
  stub->entry = nullptr;
  stub->id_section = nullptr;
  stub->output_name = nullptr;
  return entry;
}

zaf_strhash_entry *elf32_arm_new_link_sym(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<elf32_arm_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = _zaf_elf_link_sym_new(entry, table, key);
  if (!entry) return nullptr;
  auto *sym = static_cast<elf32_arm_link_sym *>(static_cast<elf_link_sym *>(entry));
  sym->tls_type = ARM_GOT_UNKNOWN;
  sym->is_iplt = 0;
  sym->tlsdesc_got = UINT64_MAX;
  // Counts start at 0 because references are added to them, while the trailing -1 marks a GOT slot
  // not yet assigned.
  sym->plt_counts = {0, 0, 0, -1};
  sym->export_glue = nullptr;
  sym->stub_cache = nullptr;
  sym->fdpic_counts = {0, 0, 0, -1, -1};
  return entry;
}

void zaf_elf32_arm_select_long_plt() { long_plt_selected = true; }

bool elf32_arm_alloc_local_sym_arrays(zaf_file *input) {
  elf32_arm_file_data *data = elf32_arm_data(input);
  if (!data) return false;
  // The first array doubles as the "already made" mark for all five, so repeated calls keep the
  // counts gathered so far.
  if (data->local_got_refcounts) return true;
  const uint64_t count = local_symbol_count(input, data);
  auto *got_refcounts = zaf_pool_new<int64_t>(input, count);
  auto *tlsdesc_got = zaf_pool_new<uint64_t>(input, count);
  auto *ifuncs = zaf_pool_new<elf32_arm_local_ifunc_rec *>(input, count);
  auto *fdpic_counts = zaf_pool_new<elf32_arm_fdpic_local_counts>(input, count);
  auto *tls_types = zaf_pool_new<uint8_t>(input, count);
  if (!got_refcounts || !tlsdesc_got || !ifuncs || !fdpic_counts || !tls_types) return false;
  // Nothing is stored in the file data until all five allocations have succeeded. Storing the
  // first array earlier would make a later call report success while the others were still null.
  data->local_got_refcounts = got_refcounts;
  data->local_tlsdesc_got_offsets = tlsdesc_got;
  data->local_ifuncs = ifuncs;
  data->local_fdpic_counts = fdpic_counts;
  data->local_tls_types = tls_types;
  data->local_symbol_count = count;
  return true;
}

elf32_arm_local_ifunc_rec *elf32_arm_local_ifunc_record(zaf_file *input, uint64_t index) {
  if (!elf32_arm_alloc_local_sym_arrays(input)) return nullptr;
  elf32_arm_file_data *data = elf32_arm_data(input);
  // An index past the arrays names no local symbol: reported, and none.
  if (index >= data->symtab_header.info || index >= data->local_symbol_count) {
    ZAF_ASSERT(false);
    return nullptr;
  }
  // Binding by reference writes a new record back into its slot, so later calls for the same index
  // return the same record. A failed allocation leaves the slot null and is tried again next time.
  elf32_arm_local_ifunc_rec *&record = data->local_ifuncs[index];
  if (!record) record = zaf_pool_new<elf32_arm_local_ifunc_rec>(input, 1);
  return record;
}

void elf32_arm_merge_indirect_symbol(zaf_link_params *params, elf_link_sym *target, elf_link_sym *indirect) {
  // Only a truly indirect entry in an ARM table has its ARM counts moved; in other cases just the
  // generic copy at the end runs.
  if (elf32_arm_link_table(params) && elf_link_kind(indirect) == ZAF_LINK_ENTRY_INDIRECT) {
    auto *dir = static_cast<elf32_arm_link_sym *>(target);
    auto *ind = static_cast<elf32_arm_link_sym *>(indirect);
    dir->plt_counts.thumb_refcount += ind->plt_counts.thumb_refcount;
    dir->plt_counts.maybe_thumb_refcount += ind->plt_counts.maybe_thumb_refcount;
    dir->plt_counts.noncall_refcount += ind->plt_counts.noncall_refcount;
    dir->fdpic_counts.gotofffuncdesc_count += ind->fdpic_counts.gotofffuncdesc_count;
    dir->fdpic_counts.gotfuncdesc_count += ind->fdpic_counts.gotfuncdesc_count;
    dir->fdpic_counts.funcdesc_count += ind->fdpic_counts.funcdesc_count;
    // The moved PLT counts are cleared so they cannot be counted twice: 2 on the target and 3 on
    // the indirect entry become 5 and 0.
    ind->plt_counts.thumb_refcount = 0;
    ind->plt_counts.maybe_thumb_refcount = 0;
    ind->plt_counts.noncall_refcount = 0;
    ZAF_ASSERT(!ind->is_iplt);
    // A target without GOT references of its own has no GOT kind worth keeping, so it takes the
    // indirect entry's. The test comes before the generic copy, which may change the target's got
    // value.
    if (dir->got <= 0) {
      dir->tls_type = ind->tls_type;
      ind->tls_type = ARM_GOT_UNKNOWN;
    }
  }
  _zaf_elf_link_sym_copy_indirect(params, target, indirect);
}

// ---- Architecture of a link output ------------------------------------------------------------

bool elf32_arm_arch_has_thumb2(elf32_arm_link_symtab *table) {
  if (!table) return false;
  const uint32_t thumb_isa = zaf_elf_get_obj_attr_int(table->output, OBJ_ATTR_PROC, TAG_THUMB_ISA_USE);
  // Values 0 to 2 settle the question alone, and only 2 means Thumb-2. A larger value defers to
  // the architecture: with 3, architecture 10 answers true and 11 answers false.
  if (thumb_isa <= 2) return thumb_isa == 2;
  const uint32_t arch = zaf_elf_get_obj_attr_int(table->output, OBJ_ATTR_PROC, TAG_CPU_ARCH);
  if (arch > LAST_KNOWN_CPU_ARCH) {
    _zaf_assert_fail("elf32-arm", THUMB2_QUERY_LINE);
    return false;
  }
  switch (arch) {
    case 8: case 10: case 13: case 14: case 15: case 17: case 21:
      return true;
    default:
      return false;
  }
}

bool elf32_arm_arch_thumb_only(elf32_arm_link_symtab *table) {
  if (!table) return false;
  const uint32_t profile = zaf_elf_get_obj_attr_int(table->output, OBJ_ATTR_PROC, TAG_CPU_ARCH_PROFILE);
  // A recorded profile overrides the architecture number; the list below is consulted only when
  // the profile is 0.
  if (profile != 0) return profile == 'M';
  const uint32_t arch = zaf_elf_get_obj_attr_int(table->output, OBJ_ATTR_PROC, TAG_CPU_ARCH);
  // Unlike the Thumb-2 query this does not return early, but an unknown number matches no case and
  // still answers false.
  if (arch > LAST_KNOWN_CPU_ARCH) _zaf_assert_fail("elf32-arm", THUMB_ONLY_QUERY_LINE);
  switch (arch) {
    case 11: case 12: case 13: case 16: case 17: case 21:
      return true;
    default:
      return false;
  }
}

// ---- Link options -----------------------------------------------------------------------------

void zaf_elf32_arm_apply_link_options(zaf_file *output, zaf_link_params *params,
                                      const elf32_arm_link_options *options) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  // A link that is not an ARM one is left untouched, so a front end may call this without checking
  // first.
  if (!table || !options) return;
  table->target1_is_rel = options->target1_is_rel;
  // strcmp needs a non-null pointer, and the front end may leave the type unset.
  const char *target2 = options->target2_type ? options->target2_type : "";
  // FDPIC fixes the relocation type itself, so the front end's string is neither used nor checked.
  // On an invalid type the old value stays and the remaining options are still applied.
  if (table->fdpic)
    table->target2_reloc = R_ARM_GOT32;
  else if (strcmp(target2, "rel") == 0)
    table->target2_reloc = R_ARM_REL32;
  else if (strcmp(target2, "abs") == 0)
    table->target2_reloc = R_ARM_ABS32;
  else if (strcmp(target2, "got-rel") == 0)
    table->target2_reloc = R_ARM_GOT_PREL;
  else if (params->callbacks && params->callbacks->error_message)
    // TARGET2 relocations would have no meaning: the link fails.
    params->callbacks->error_message("%X%P: invalid TARGET2 relocation type '%s'\n", target2);
  else
    _zaf_report_error("invalid TARGET2 relocation type '%s'", target2);
  table->fix_v4bx = options->fix_v4bx;
  // Or-ing means the option can turn BLX on but cannot undo an earlier decision to use it.
  table->use_blx |= options->use_blx;
  table->vfp11_fix = options->vfp11_fix;
  table->stm32l4xx_fix = options->stm32l4xx_fix;
  // FDPIC forces position-independent veneers whatever the front end asked for.
  table->pic_veneer = table->fdpic ? 1 : options->pic_veneer;
  table->fix_cortex_a8 = options->fix_cortex_a8;
  // Has to be set before elf32_arm_note_blx_from_arch runs, since that reads it: architecture 9
  // turns BLX on without this fix but not with it.
  table->fix_arm1176 = options->fix_arm1176;
  table->cmse_implib = options->cmse_implib;
  table->in_implib = options->in_implib;
  // The two warning switches belong to the output file, not the table. The table's options are
  // already in place if the output turns out to have no ARM data.
  elf32_arm_file_data *data = output ? elf32_arm_data(output) : nullptr;
  ZAF_ASSERT(data != nullptr);
  if (!data) return;
  data->no_enum_size_warning = options->no_enum_size_warning;
  data->no_wchar_size_warning = options->no_wchar_size_warning;
}

// BE8 swapping is set here and not by zaf_elf32_arm_apply_link_options, so a front end that wants
// it must make this call too, once the table exists.
void zaf_elf32_arm_set_be8_swap(zaf_link_params *params, int flag) {
  if (elf32_arm_link_symtab *table = elf32_arm_link_table(params)) table->byteswap_code = flag;
}
