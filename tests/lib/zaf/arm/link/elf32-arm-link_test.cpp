// The ARM link table: the tables the eight vectors make with their entries
// and stub entries, the per-file arrays of local symbols, the long-PLT
// choice, the merge of an indirect entry, the architecture queries of a
// link output and the link options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/link/link_inputs.h"
#include "util/arena.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/targets.h"

namespace {

using strings = std::vector<std::string>;

// Fixture for the tests below. It works on the base class's output (out) and link parameters
// (params), and adds the steps from a vector to its ARM table and from a name to its ARM entry.
class ArmLinkTable : public zt::arm_link_table_test {
 protected:
  // A fresh output of the vector; the inputs stay, the messages go.
  void use_output(const zaf_target_ops *vec) {
    // Both recorders are namespace-level objects shared by successive outputs, so without this a
    // loop over cases would count messages of earlier rounds. Recorded assertions are not cleared
    // here.
    zt::recorded_messages.clear();
    zt::callback_messages.clear();
    // The qualified name is needed: this method hides the base one, and an unqualified call would
    // recurse without end.
    arm_link_table_test::use_output(vec);
  }

  // The table made through the output's vector.
  elf32_arm_link_symtab *make_table() {
    // The vector's maker returns the general table type. Storing it in params first lets
    // elf32_arm_link_table hand back the ARM view, and entry() searches the same params.symtab.
    // Callers check the result for null before using it.
    params.symtab = out->target->new_link_table(out.get());
    return elf32_arm_link_table(&params);
  }

  // Finds the named entry, making it when absent. The two downcasts hold only because the table
  // came from an ARM vector, so do not call this after putting another kind of table in params.
  elf32_arm_link_sym *entry(const char *name) {
    zaf_link_sym *e = zaf_link_sym_find(params.symtab, name, true, true, false);
    return e ? static_cast<elf32_arm_link_sym *>(static_cast<elf_link_sym *>(e)) : nullptr;
  }
};

// ---- Tables, entries and stub entries ----------------------------------------------------------

struct variant {
  // The remaining fields are what a fresh table of this vector must hold, except where the
  // long-PLT test expects other entry sizes.
  const zaf_target_ops *vec;
  uint32_t target_os;
  // PLT sizes are in bytes. The NaCl rows differ from the rest in both the header and the entry.
  uint64_t plt_header;
  uint64_t plt_entry;
  // True where relocations keep their addends in the section contents (REL). The two VxWorks rows
  // are the ones with false.
  bool use_rel;
  int32_t fdpic;
};

// Little- and big-endian vectors of each flavour stand side by side with equal values, since byte
// order changes none of these fields. The long-PLT test also walks this array but reads just vec
// and target_os from it.
const variant variants[] = {
    {&zaf_elf32_littlearm_vec, 0, 20, 12, true, 0},          {&zaf_elf32_bigarm_vec, 0, 20, 12, true, 0},
    {&zaf_elf32_littlearm_fdpic_vec, 0, 20, 12, true, 1},    {&zaf_elf32_bigarm_fdpic_vec, 0, 20, 12, true, 1},
    {&zaf_elf32_littlearm_nacl_vec, 3, 64, 16, true, 0},     {&zaf_elf32_bigarm_nacl_vec, 3, 64, 16, true, 0},
    {&zaf_elf32_littlearm_vxworks_vec, 2, 20, 12, false, 0}, {&zaf_elf32_bigarm_vxworks_vec, 2, 20, 12, false, 0},
};

// Walks the vectors through a whole life: make the table, add one symbol and one stub, then free
// it. A new field with an initial value belongs in this list of checks.
TEST_F(ArmLinkTable, EveryVectorMakesAnArmTableWithItsInitialValues) {
  for (const variant &v : variants) {
    SCOPED_TRACE(v.vec->target_name);
    use_output(v.vec);
    elf32_arm_link_symtab *table = make_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(out->link_symtab, table);
    EXPECT_EQ(table->kind, 1u);
    EXPECT_EQ(table->hash_table_id, 5u);
    EXPECT_EQ(table->target_os, v.target_os);
    EXPECT_EQ(table->output, out.get());
    EXPECT_EQ(table->plt_header_size, v.plt_header);
    EXPECT_EQ(table->plt_entry_size, v.plt_entry);
    EXPECT_EQ(table->use_rel, v.use_rel);
    EXPECT_EQ(table->fdpic, v.fdpic);
    EXPECT_EQ(table->vfp11_fix, 1);
    EXPECT_EQ(table->stm32l4xx_fix, 0);
    EXPECT_EQ(table->fix_cortex_a8, 0);
    EXPECT_EQ(table->byteswap_code, 0);
    EXPECT_EQ(table->target2_reloc, 0);
    EXPECT_EQ(table->use_blx, 0);
    EXPECT_EQ(table->tls_ldm_got, 0);
    EXPECT_EQ(table->tls_trampoline, 0u);
    EXPECT_EQ(table->thumb_glue_size + table->arm_glue_size + table->bx_glue_size, 0u);
    for (uint64_t offset : table->bx_glue_offset) EXPECT_EQ(offset, 0u);
    EXPECT_EQ(table->stub_groups, nullptr);
    EXPECT_EQ(table->glue_owner, nullptr);
    EXPECT_EQ(table->free_fn, elf32_arm_free_link_symtab);
    // The merge test calls this hook through the backend, so this check ties that test to
    // elf32_arm_merge_indirect_symbol.
    EXPECT_EQ(zaf_elf_backend(out.get())->copy_indirect_symbol, elf32_arm_merge_indirect_symbol);

    // A new entry: the ELF initial values (GOT and PLT counts from 0, as
    // the ARM tables count references), then the ARM ones.
    elf32_arm_link_sym *e = entry("f");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sym_index, -1);
    EXPECT_EQ(e->dyn_index, -1);
    EXPECT_EQ(e->got, 0);
    EXPECT_EQ(e->plt, 0);
    EXPECT_EQ(e->elf_flags[1], ELF_LINK_NON_ELF);
    EXPECT_EQ(e->tls_type, 0u);
    EXPECT_EQ(e->is_iplt, 0u);
    // Zero is a usable offset, so an offset not yet assigned is all ones here and -1 in the signed
    // offset fields below. Reference counts start from 0 instead.
    EXPECT_EQ(e->tlsdesc_got, UINT64_MAX);
    EXPECT_EQ(e->plt_counts.thumb_refcount, 0);
    EXPECT_EQ(e->plt_counts.maybe_thumb_refcount, 0);
    EXPECT_EQ(e->plt_counts.noncall_refcount, 0u);
    EXPECT_EQ(e->plt_counts.got_offset, -1);
    EXPECT_EQ(e->export_glue, nullptr);
    EXPECT_EQ(e->stub_cache, nullptr);
    EXPECT_EQ(e->fdpic_counts.gotofffuncdesc_count + e->fdpic_counts.gotfuncdesc_count +
                  e->fdpic_counts.funcdesc_count,
              0u);
    EXPECT_EQ(e->fdpic_counts.funcdesc_offset, -1);
    EXPECT_EQ(e->fdpic_counts.gotfuncdesc_offset, -1);

    // Stubs live in a string table of their own inside the ARM table. The cast is valid because
    // that table's constructor builds elf32_arm_stub_entry records.
    auto *stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, "__f_veneer", true, true));
    ASSERT_NE(stub, nullptr);
    EXPECT_STREQ(stub->key, "__f_veneer");
    EXPECT_EQ(stub->stub_section, nullptr);
    EXPECT_EQ(stub->stub_offset, UINT64_MAX);
    EXPECT_EQ(stub->target_value, 0u);
    EXPECT_EQ(stub->target_section, nullptr);
    EXPECT_EQ(stub->source_value, 0u);
    EXPECT_EQ(stub->orig_insn, 0u);
    EXPECT_EQ(stub->stub_kind, ARM_STUB_NONE);
    EXPECT_EQ(stub->stub_size, 0);
    EXPECT_EQ(stub->stub_template, nullptr);
    // The size starts at -1 rather than 0, so a stub with no template chosen yet differs from one
    // whose template has length 0.
    EXPECT_EQ(stub->stub_template_size, -1);
    EXPECT_EQ(stub->entry, nullptr);
    EXPECT_EQ(stub->id_section, nullptr);
    EXPECT_EQ(stub->output_name, nullptr);

    // Freed, the table leaves nothing behind (the leak checker sees to the
    // entries and stubs).
    out->link_symtab->free_fn(out.get());
    // The table is gone but params would still point at it, so the pointer is cleared before the
    // next round or the fixture can follow it.
    params.symtab = nullptr;
    EXPECT_EQ(out->link_symtab, nullptr);
    EXPECT_EQ(out->linker_output, 0u);
  }
  EXPECT_EQ(assertions(), strings{});
}

// Calls both constructors on storage the test owns, which shows that they fill the record they are
// given instead of allocating another.
TEST_F(ArmLinkTable, ConstructorsGivenARecordSetItsFieldsAndLeaveTheBranchType) {
  use_output(&zaf_elf32_littlearm_vec);
  elf32_arm_link_symtab *table = make_table();
  ASSERT_NE(table, nullptr);
  elf32_arm_stub_entry stub;
  // The 0xab fill separates fields the constructor writes from those it leaves alone: an untouched
  // 32-bit field reads back as 0xabababab, as branch_type does below. The cast to void * keeps the
  // compiler from warning about memset on a class type.
  memset(static_cast<void *>(&stub), 0xab, sizeof stub);
  ASSERT_EQ(elf32_arm_new_stub_entry(&stub, &table->stub_table, "s"), &stub);
  EXPECT_EQ(stub.stub_offset, UINT64_MAX);
  EXPECT_EQ(stub.stub_template_size, -1);
  EXPECT_EQ(stub.target_section, nullptr);
  EXPECT_EQ(stub.branch_type, 0xababababu);
  elf32_arm_link_sym sym;
  memset(static_cast<void *>(&sym), 0xab, sizeof sym);
  // The constructor returns the base entry type, so the address of sym is converted to that type
  // before the comparison.
  ASSERT_EQ(elf32_arm_new_link_sym(&sym, table, "g"), static_cast<zaf_strhash_entry *>(&sym));
  EXPECT_EQ(sym.tls_type, 0u);
  EXPECT_EQ(sym.is_iplt, 0u);
  EXPECT_EQ(sym.sym_index, -1);
  EXPECT_EQ(sym.plt_counts.got_offset, -1);
}

TEST_F(ArmLinkTable, ATableThatCannotBeMadeWholeIsReleased) {
  // Each memory chunk the making asks for is refused in turn, until a
  // table is made: every refusal leaves the output without a table (and
  // the leak checker finds nothing kept).
  unsigned refusals = 0;
  // The countdown names which chunk request fails. If making a table took two chunks, rounds 1 and
  // 2 would be refused and round 3 would succeed, leaving refusals at 2. The limit of 16 keeps the
  // loop finite if no table is ever made.
  for (unsigned countdown = 1; countdown < 16; countdown++) {
    use_output(&zaf_elf32_littlearm_vec);
    chunk_arena_fail_chunk(countdown);
    // Calls the vector directly rather than through make_table(), because a null result is the
    // expected outcome here and must not be passed on to elf32_arm_link_table.
    zaf_link_symtab *table = out->target->new_link_table(out.get());
    // Zero switches the failure off again, so that the checks and the next round's output are not
    // hit by a countdown still running.
    chunk_arena_fail_chunk(0);
    if (table) break;
    refusals++;
    EXPECT_EQ(out->link_symtab, nullptr) << countdown;
    EXPECT_EQ(out->linker_output, 0u) << countdown;
  }
  // The ELF part and the stub table.
  EXPECT_GE(refusals, 2u);
  // Shows that the loop ended by its break, with a table made, and not by running out of rounds.
  EXPECT_NE(out->link_symtab, nullptr);
}

// ---- Local-symbol arrays ---------------------------------------------------------------------------

TEST_F(ArmLinkTable, LocalArraysAreMadeOncePerFile) {
  zaf_file *in = input("link-arch-armv7a.o");
  ASSERT_NE(in, nullptr);
  elf32_arm_file_data *data = elf32_arm_data(in);
  ASSERT_NE(data, nullptr);
  // In an ELF symbol table header, info is one more than the index of the last local symbol. It is
  // therefore the local count, with the null symbol at index 0 included.
  const uint64_t locals = data->symtab_header.info;
  // More than one means there is a real local besides the null symbol, so locals - 1 below is not
  // index 0.
  ASSERT_GT(locals, 1u);
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
  EXPECT_EQ(data->local_symbol_count, locals);
  // Kept to compare after the second call: an equal pointer shows the arrays were not allocated
  // anew.
  const int64_t *got = data->local_got_refcounts;
  ASSERT_NE(got, nullptr);
  ASSERT_NE(data->local_tls_types, nullptr);
  ASSERT_NE(data->local_tlsdesc_got_offsets, nullptr);
  ASSERT_NE(data->local_fdpic_counts, nullptr);
  for (uint64_t i = 0; i < locals; i++) {
    EXPECT_EQ(got[i], 0);
    EXPECT_EQ(data->local_tls_types[i], 0u);
    EXPECT_EQ(data->local_ifuncs[i], nullptr);
  }
  // A mark set between the two calls. If the second call cleared or replaced the array, the type
  // would read 0 again.
  data->local_tls_types[0] = ARM_GOT_TLS_IE;
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
  EXPECT_EQ(data->local_got_refcounts, got);
  EXPECT_EQ(data->local_tls_types[0], ARM_GOT_TLS_IE);

  // A record on first use, the same one after; zero-filled.
  elf32_arm_local_ifunc_rec *record = elf32_arm_local_ifunc_record(in, locals - 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(elf32_arm_local_ifunc_record(in, locals - 1), record);
  EXPECT_EQ(record->plt, 0);
  // Unlike a global entry, whose got_offset starts at -1, a local record is only zero-filled, so
  // its offset reads 0 at first.
  EXPECT_EQ(record->plt_counts.got_offset, 0);
  EXPECT_EQ(record->dyn_relocs, nullptr);
  EXPECT_EQ(assertions(), strings{});

  // Past the arrays: reported, and no record.
  EXPECT_EQ(elf32_arm_local_ifunc_record(in, locals), nullptr);
  ASSERT_EQ(assertions().size(), 1u);
  // rfind with position 0 is a starts-with test. What follows the colon is left open, so the check
  // survives edits that move the assertion.
  EXPECT_EQ(assertions()[0].rfind("elf32-arm-link:", 0), 0u) << assertions()[0];
}

TEST_F(ArmLinkTable, AFileWithoutLocalsGetsEmptyArraysAndNoRecord) {
  zaf_file *in = input("link-arch-thumbv7m.o");
  ASSERT_NE(in, nullptr);
  elf32_arm_file_data *data = elf32_arm_data(in);
  // The header is patched in memory before the first allocation, because once the arrays exist
  // another call keeps them.
  data->symtab_header.info = 0;
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
  EXPECT_EQ(data->local_symbol_count, 0u);
  // Even with a count of 0 the pointer is set, so a null pointer does not stand for a file without
  // locals.
  EXPECT_NE(data->local_got_refcounts, nullptr);
  // With no locals even index 0 is past the end, so this gives one report and no record.
  EXPECT_EQ(elf32_arm_local_ifunc_record(in, 0), nullptr);
  EXPECT_EQ(assertions().size(), 1u);
}

TEST_F(ArmLinkTable, ALocalCountPastTheSymbolTableCountsOnlyItsSymbols) {
  zaf_file *in = input("link-arch-armv4t.o");
  ASSERT_NE(in, nullptr);
  elf32_arm_file_data *data = elf32_arm_data(in);
  // An ELF32 symbol takes 16 bytes, so a table of 160 bytes would hold 10 symbols.
  const uint64_t symbols = data->symtab_header.size / 16;
  // The header now claims about four billion locals. The count must come from the section size
  // instead, or the arrays would be sized by that claim.
  data->symtab_header.info = UINT32_MAX;
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
  EXPECT_EQ(data->local_symbol_count, symbols);
  EXPECT_EQ(elf32_arm_local_ifunc_record(in, symbols), nullptr);
  EXPECT_EQ(assertions().size(), 1u);
}

// ---- The long-PLT choice ---------------------------------------------------------------------------

TEST_F(ArmLinkTable, LongPltReachesOnlyTablesMadeAfterIt) {
  // The choice is process-wide and never undone: in a child process.
  EXPECT_EXIT(
      {
        std::string failures;
        use_output(&zaf_elf32_littlearm_vec);
        elf32_arm_link_symtab *existing = make_table();
        zaf_elf32_arm_select_long_plt();
        if (!existing || existing->plt_entry_size != 12) failures += "existing table; ";
        zt::file_ptr first = std::move(out);
        zaf_link_symtab *first_table = params.symtab;
        for (const variant &v : variants) {
          // In the first round out has been moved into first and is empty. In later rounds this
          // drops the previous output before another one is made.
          out.reset();
          use_output(v.vec);
          elf32_arm_link_symtab *table = make_table();
          // The choice leaves the header alone: 64 bytes for NaCl (target_os 3) and 20 for the
          // others. The entry size becomes 16 everywhere, which NaCl had already.
          const uint64_t header = v.target_os == 3 ? 64 : 20;
          // Failures are gathered as text because gtest expectations that fail in the child do not
          // reach the parent. The parent sees the exit status and stderr, which must be 0 and
          // empty.
          if (!table || table->plt_entry_size != 16 || table->plt_header_size != header)
            failures += std::string(v.vec->target_name) + "; ";
          release();
        }
        if (existing->plt_entry_size != 12) failures += "existing table changed; ";
        first_table->free_fn(first.get());
        fprintf(stderr, "%s", failures.c_str());
        fflush(stderr);
        _exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

// ---- Merging an indirect entry ---------------------------------------------------------------------

TEST_F(ArmLinkTable, AnIndirectEntryPassesItsCountsToItsTarget) {
  use_output(&zaf_elf32_bigarm_vec);
  ASSERT_NE(make_table(), nullptr);
  // Fetched through the backend, as generic link code would reach it. The argument order is target
  // first, then the indirect entry.
  auto copy = zaf_elf_backend(out.get())->copy_indirect_symbol;
  struct merge_case {
    const char *what;
    uint8_t kind;        // of the indirect entry
    int64_t target_got;  // the target's GOT reference count
    // Covers the PLT and FDPIC counts. The TLS types have their own columns because they follow
    // another rule.
    bool moved;          // the counts move
    // The target takes over the alias's TLS type only while it has no GOT references of its own.
    // With target_got 0 it changes from IE to GD and the alias is left with 0; with 2 both keep
    // what they had.
    uint8_t target_tls;  // afterwards
    uint8_t indirect_tls;
  };
  const merge_case cases[] = {
      {"target without GOT references", ZAF_LINK_ENTRY_INDIRECT, 0, true, ARM_GOT_TLS_GD, 0},
      {"target with GOT references", ZAF_LINK_ENTRY_INDIRECT, 2, true, ARM_GOT_TLS_IE, ARM_GOT_TLS_GD},
      {"warning entry", ZAF_LINK_ENTRY_WARNING, 0, false, ARM_GOT_TLS_IE, ARM_GOT_TLS_GD},
  };
  int n = 0;
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one table, so each needs new names; a repeated name would find the entry
    // with the counts of the case before.
    const std::string suffix = std::to_string(n++);
    elf32_arm_link_sym *dir = entry(("target" + suffix).c_str());
    elf32_arm_link_sym *ind = entry(("alias" + suffix).c_str());
    elf_link_kind(dir) = ZAF_LINK_ENTRY_DEFINED;
    elf_link_kind(ind) = c.kind;
    ind->u.indirect.link = dir;
    dir->got = c.target_got;
    dir->tls_type = ARM_GOT_TLS_IE;
    ind->tls_type = ARM_GOT_TLS_GD;
    // The target starts at 1 in each count and the alias at 2, 3 and 4. The results 3, 4 and 5
    // thus prove addition, and their being different would expose swapped fields.
    dir->plt_counts = {1, 1, 1, -1};
    ind->plt_counts = {2, 3, 4, -1};
    // The same scheme: 1 in the target plus 5, 6 and 7 gives 6, 7 and 8. The -1 values are the
    // unassigned offsets.
    dir->fdpic_counts = {1, 1, 1, -1, -1};
    ind->fdpic_counts = {5, 6, 7, -1, -1};
    copy(&params, dir, ind);
    EXPECT_EQ(dir->plt_counts.thumb_refcount, c.moved ? 3 : 1);
    EXPECT_EQ(dir->plt_counts.maybe_thumb_refcount, c.moved ? 4 : 1);
    EXPECT_EQ(dir->plt_counts.noncall_refcount, c.moved ? 5u : 1u);
    // Moved counts are cleared in the alias so they cannot be added twice. When nothing moves, the
    // sum stays 2 + 3 = 5.
    EXPECT_EQ(ind->plt_counts.thumb_refcount + ind->plt_counts.maybe_thumb_refcount, c.moved ? 0 : 5);
    EXPECT_EQ(ind->plt_counts.noncall_refcount, c.moved ? 0u : 4u);
    EXPECT_EQ(dir->fdpic_counts.gotofffuncdesc_count, c.moved ? 6u : 1u);
    EXPECT_EQ(dir->fdpic_counts.gotfuncdesc_count, c.moved ? 7u : 1u);
    EXPECT_EQ(dir->fdpic_counts.funcdesc_count, c.moved ? 8u : 1u);
    EXPECT_EQ(dir->tls_type, c.target_tls);
    EXPECT_EQ(ind->tls_type, c.indirect_tls);
  }
  EXPECT_EQ(assertions(), strings{});

  // An indirect entry with an .iplt entry is reported.
  elf32_arm_link_sym *dir = entry("iplt_target");
  elf32_arm_link_sym *ind = entry("iplt_alias");
  elf_link_kind(ind) = ZAF_LINK_ENTRY_INDIRECT;
  ind->u.indirect.link = dir;
  // This flag alone separates the pair from the indirect cases above, which passed without a
  // report.
  ind->is_iplt = 1;
  copy(&params, dir, ind);
  EXPECT_EQ(assertions().size(), 1u);
}

// ---- Architecture of a link output -----------------------------------------------------------------

TEST_F(ArmLinkTable, ArchitectureQueriesFollowThumbIsaArchitectureAndProfile) {
  // No case patches an attribute to -1, so it can mark one left as merged; 0 could not, since
  // several cases set it.
  constexpr int keep = -1;
  struct query_case {
    const char *fixture;  // link-arch-<this>.o is merged into the output
    int thumb_isa;        // patched in the output, unless keep
    int arch;
    int profile;
    bool thumb2;
    bool thumb_only;
    // The assertions expected from the two queries together, in call order: Thumb-2 first, then
    // Thumb-only.
    strings reports;
  };
  const char *thumb2_report = "elf32-arm:3937";
  const char *thumb_only_report = "elf32-arm:3907";
  // An ISA value of 3 sends the Thumb-2 query on to the architecture, and profile 0 does the same
  // for Thumb-only. Architecture 22 is unknown to both, so it gives two reports. With 40 and
  // profile 'A' the profile settles Thumb-only and one report is left; with ISA 1 and 22 it is the
  // Thumb-2 query that stays silent.
  const query_case cases[] = {
      // As the compiler wrote them.
      {"armv4t", keep, keep, keep, false, false, {}},
      {"thumbv6m", keep, keep, keep, false, true, {}},
      {"armv7a", keep, keep, keep, true, false, {}},
      {"thumbv7m", keep, keep, keep, true, true, {}},
      {"armv8a", keep, keep, keep, true, false, {}},
      // Tag_THUMB_ISA_use 0 to 2 decides Thumb-2; the profile decides
      // Thumb-only.
      {"armv8a", 0, keep, keep, false, false, {}},
      {"armv4t", 2, keep, 'M', true, true, {}},
      {"thumbv7m", 1, keep, 'R', false, false, {}},
      {"thumbv7m", keep, keep, 'S', true, false, {}},
      // Otherwise Tag_CPU_arch.
      {"armv4t", 3, 8, keep, true, false, {}},
      {"armv4t", 3, 9, keep, false, false, {}},
      {"armv7a", 3, 10, 0, true, false, {}},
      {"thumbv6m", 3, 11, 0, false, true, {}},
      {"thumbv6m", 3, 12, 0, false, true, {}},
      {"thumbv7m", 3, 13, 0, true, true, {}},
      {"armv8a", 3, 14, 0, true, false, {}},
      {"armv8a", 3, 15, 0, true, false, {}},
      {"thumbv6m", 3, 16, 0, false, true, {}},
      {"thumbv7m", 3, 17, 0, true, true, {}},
      {"armv8a", 3, 18, 0, false, false, {}},
      {"armv8a", 3, 20, 0, false, false, {}},
      {"thumbv7m", 3, 21, 0, true, true, {}},
      {"armv8a", 3, 22, 0, false, false, {thumb2_report, thumb_only_report}},
      {"armv8a", 3, 40, 'A', false, false, {thumb2_report}},
      {"thumbv7m", 1, 22, 0, false, false, {thumb_only_report}},
  };
  for (const query_case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.thumb_isa) + " " + std::to_string(c.arch) + " " +
                 std::to_string(c.profile));
    // Each case has its own output, because merged and patched attributes would otherwise carry
    // over into the next one.
    use_output(&zaf_elf32_littlearm_vec);
    elf32_arm_link_symtab *table = make_table();
    ASSERT_NE(table, nullptr);
    zaf_file *in = input(std::string("link-arch-") + c.fixture + ".o");
    ASSERT_NE(in, nullptr);
    // Merging the single input gives the output its attributes. It has to come before the patches
    // below, which change the merged result.
    ASSERT_TRUE(in->target->merge_file_private(in, &params));
    elf_obj_attr *attrs = zaf_elf_obj_attrs_for_update(out.get(), OBJ_ATTR_PROC);
    ASSERT_NE(attrs, nullptr);
    // The indices are the tag numbers of the ARM build attributes: 9 is Tag_THUMB_ISA_use, 6
    // Tag_CPU_arch and 7 Tag_CPU_arch_profile. The profile is stored as a character code, so 'M'
    // is 77.
    if (c.thumb_isa != keep) attrs[9].int_value = static_cast<uint32_t>(c.thumb_isa);
    if (c.arch != keep) attrs[6].int_value = static_cast<uint32_t>(c.arch);
    if (c.profile != keep) attrs[7].int_value = static_cast<uint32_t>(c.profile);
    // Drops whatever the merge may have recorded, so that the comparison below sees just the
    // reports of the two queries.
    zt::recorded_assertions.clear();
    EXPECT_EQ(elf32_arm_arch_has_thumb2(table), c.thumb2);
    EXPECT_EQ(elf32_arm_arch_thumb_only(table), c.thumb_only);
    EXPECT_EQ(assertions(), c.reports);
    release();
  }
}

// ---- Link options ----------------------------------------------------------------------------------

elf32_arm_link_options options_with(const char *target2) {
  // The empty braces zero the other options, so a test sets only those it cares about. The name is
  // kept as a pointer, so the string must outlive the options.
  elf32_arm_link_options o{};
  o.target2_type = target2;
  return o;
}

TEST_F(ArmLinkTable, Target2NamesItsRelocationType) {
  struct target2_case {
    const zaf_target_ops *vec;
    const char *name;
    // ELF relocation numbers for ARM: 2 is R_ARM_ABS32, 3 is R_ARM_REL32, 96 is R_ARM_GOT_PREL and
    // 26 is R_ARM_GOT32.
    int32_t reloc;
    strings messages;
  };
  // The last row pairs an FDPIC vector with an unknown name and expects no message: there the name
  // does not matter at all.
  const target2_case cases[] = {
      {&zaf_elf32_littlearm_vec, "rel", 3, {}},
      {&zaf_elf32_bigarm_vec, "abs", 2, {}},
      {&zaf_elf32_littlearm_vec, "got-rel", 96, {}},
      // An unknown name fails the link (%X) through its callbacks.
      {&zaf_elf32_littlearm_vec, "pc", 7, {"%X%P: invalid TARGET2 relocation type 'pc'\n"}},
      {&zaf_elf32_littlearm_vec, "", 7, {"%X%P: invalid TARGET2 relocation type ''\n"}},
      // FDPIC links take R_ARM_GOT32 whatever was asked.
      {&zaf_elf32_littlearm_fdpic_vec, "abs", 26, {}},
      {&zaf_elf32_bigarm_fdpic_vec, "pc", 26, {}},
  };
  for (const target2_case &c : cases) {
    SCOPED_TRACE(std::string(c.vec->target_name) + " " + c.name);
    use_output(c.vec);
    elf32_arm_link_symtab *table = make_table();
    ASSERT_NE(table, nullptr);
    table->target2_reloc = 7;  // kept by a name not known
    const elf32_arm_link_options o = options_with(c.name);
    zaf_elf32_arm_apply_link_options(out.get(), &params, &o);
    EXPECT_EQ(table->target2_reloc, c.reloc);
    EXPECT_EQ(messages(), c.messages);
  }
  // Without callbacks the library's error reporter says it.
  use_output(&zaf_elf32_littlearm_vec);
  ASSERT_NE(make_table(), nullptr);
  // The text expected below has neither the %X%P: prefix nor the newline, as those belong to the
  // callback's format.
  params.callbacks = nullptr;
  const elf32_arm_link_options o = options_with("pc");
  zaf_elf32_arm_apply_link_options(out.get(), &params, &o);
  EXPECT_EQ(messages(), strings{"invalid TARGET2 relocation type 'pc'"});
}

TEST_F(ArmLinkTable, OptionsAreCopiedAndFdpicForcesPicVeneers) {
  // Opened once for both vectors, since the inputs outlive a change of output; the table must hold
  // this very pointer.
  zaf_file *implib = input("link-arch-armv7a.o");
  for (const zaf_target_ops *vec : {&zaf_elf32_littlearm_vec, &zaf_elf32_littlearm_fdpic_vec}) {
    SCOPED_TRACE(vec->target_name);
    use_output(vec);
    elf32_arm_link_symtab *table = make_table();
    ASSERT_NE(table, nullptr);
    // options_with leaves the use_blx option at 0, so the result is 1 | 0 = 1. A plain assignment
    // would turn it off.
    table->use_blx = 1;  // kept: the option is ORed in
    elf32_arm_link_options o = options_with("rel");
    // Set so that the check further down means something: the table's byteswap_code must still be
    // 0 after the options are applied.
    o.byteswap_code = 1;
    o.target1_is_rel = 1;
    o.fix_v4bx = 2;
    // Differs from the initial value of 1, so the check shows a copy and not a default left in
    // place. The other fixes also get values other than their initial ones.
    o.vfp11_fix = 3;
    o.stm32l4xx_fix = 2;
    o.pic_veneer = 0;
    o.fix_cortex_a8 = -1;
    o.fix_arm1176 = 1;
    o.cmse_implib = 1;
    o.in_implib = implib;
    zaf_elf32_arm_apply_link_options(out.get(), &params, &o);
    EXPECT_EQ(table->target1_is_rel, 1);
    EXPECT_EQ(table->fix_v4bx, 2);
    EXPECT_EQ(table->use_blx, 1);
    EXPECT_EQ(table->vfp11_fix, 3);
    EXPECT_EQ(table->stm32l4xx_fix, 2);
    // The option asks for 0 in both rounds, so the 1 in the FDPIC round comes from the vector and
    // not from the caller.
    EXPECT_EQ(table->pic_veneer, vec == &zaf_elf32_littlearm_fdpic_vec ? 1 : 0);
    EXPECT_EQ(table->fix_cortex_a8, -1);
    EXPECT_EQ(table->fix_arm1176, 1);
    EXPECT_EQ(table->cmse_implib, 1);
    EXPECT_EQ(table->in_implib, implib);
    // BE8 is the swap switch's, not the options'.
    EXPECT_EQ(table->byteswap_code, 0);
    zaf_elf32_arm_set_be8_swap(&params, 1);
    EXPECT_EQ(table->byteswap_code, 1);
  }
  EXPECT_EQ(messages(), strings{});
  EXPECT_EQ(assertions(), strings{});
}

TEST_F(ArmLinkTable, OptionsOutsideAnArmTableChangeNothing) {
  use_output(&zaf_elf32_littlearm_vec);
  // The output is still an ARM file, but its table is a generic one without the ARM fields, so
  // writing options into it would go outside the record.
  params.symtab = _zaf_generic_link_symtab_new(out.get());
  ASSERT_NE(params.symtab, nullptr);
  // An unknown name would be reported if the options were read, so the empty message list below
  // shows they were not.
  elf32_arm_link_options o = options_with("pc");
  o.no_wchar_size_warning = 1;
  zaf_elf32_arm_apply_link_options(out.get(), &params, &o);
  zaf_elf32_arm_set_be8_swap(&params, 1);
  // This field belongs to the file's data, not to the table, and it too must stay as it was.
  EXPECT_EQ(elf32_arm_data(out.get())->no_wchar_size_warning, 0);
  EXPECT_EQ(messages(), strings{});
}

TEST_F(ArmLinkTable, TheWarningSwitchesSilenceTheirMergeWarnings) {
  struct switch_case {
    const char *first;
    const char *second;
    int32_t no_wchar;
    int32_t no_enum;
    size_t messages;
  };
  // Each pair of files runs with no switch, with its own switch and with the other one. Only its
  // own silences the warning, so the two switches are independent.
  const switch_case cases[] = {
      {"merge-wchar2.o", "merge-wchar4.o", 0, 0, 1},
      {"merge-wchar2.o", "merge-wchar4.o", 1, 0, 0},
      {"merge-wchar2.o", "merge-wchar4.o", 0, 1, 1},
      {"merge-enum1.o", "merge-enum2.o", 0, 0, 1},
      {"merge-enum1.o", "merge-enum2.o", 0, 1, 0},
      {"merge-enum1.o", "merge-enum2.o", 1, 0, 1},
  };
  for (const switch_case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + std::to_string(c.no_wchar) + std::to_string(c.no_enum));
    use_output(&zaf_elf32_littlearm_vec);
    ASSERT_NE(make_table(), nullptr);
    elf32_arm_link_options o = options_with("rel");
    o.no_wchar_size_warning = c.no_wchar;
    o.no_enum_size_warning = c.no_enum;
    // The switches have to be in place before the merges, because the warnings come up while the
    // files are merged.
    zaf_elf32_arm_apply_link_options(out.get(), &params, &o);
    // The first file sets the output's attributes; the second one disagrees with them, and that is
    // where the warning can arise.
    for (const char *name : {c.first, c.second}) {
      zaf_file *in = input(name);
      ASSERT_NE(in, nullptr);
      // The merge succeeds in every case: a size mismatch warns but does not fail the link.
      EXPECT_TRUE(in->target->merge_file_private(in, &params));
    }
    EXPECT_EQ(messages().size(), c.messages) << testing::PrintToString(messages());
  }
}

TEST_F(ArmLinkTable, ABe8LinkMarksItsHeader) {
  struct be8_case {
    const zaf_target_ops *vec;
    int swap;
    uint32_t be8;  // e_flags & 0x800000
  };
  const be8_case cases[] = {
      {&zaf_elf32_bigarm_vec, 1, 0x800000},
      {&zaf_elf32_bigarm_vec, 0, 0},
      {&zaf_elf32_littlearm_vec, 0, 0},
  };
  for (const be8_case &c : cases) {
    SCOPED_TRACE(std::string(c.vec->target_name) + " " + std::to_string(c.swap));
    use_output(c.vec);
    ASSERT_NE(make_table(), nullptr);
    // Must come before the layout, which decides the header flags that are read back below.
    zaf_elf32_arm_set_be8_swap(&params, c.swap);
    ASSERT_TRUE(_zaf_elf_lay_out_file(out.get(), &params));
    release();
    // A copy, because the path is needed to reopen the file after the output that holds it has
    // been closed.
    const std::string path = out->path;
    // Ownership passes to zaf_close_file, so the smart pointer must let go first or the file would
    // be closed twice.
    ASSERT_TRUE(zaf_close_file(out.release()));
    zt::file_ptr back(zaf_open_mode(path.c_str(), nullptr, "r", -1));
    ASSERT_TRUE(back);
    ASSERT_TRUE(zaf_identify_format(back.get(), ZAF_FORMAT_OBJECT));
    // The flag is read from the reopened file, so it has been through writing and reading and is
    // not just a value left in memory.
    EXPECT_EQ(zaf_elf_data(back.get())->header.flags & 0x800000u, c.be8);
    // BE8 swaps instructions only. The data keeps the vector's byte order, so the marked file is
    // still identified as big-endian.
    EXPECT_EQ(back->target->data_byte_order, c.vec->data_byte_order);
  }
}

}  // namespace
