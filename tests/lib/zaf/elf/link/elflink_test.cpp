// The globals a linked output keeps, and the VxWorks link rules that work
// without a link: the unloaded PLT relocation section, GOTT symbols written
// global, relocations moved onto section symbols, and the TLS tags.
#include <gtest/gtest.h>

#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

// Exercises link helpers one at a time on small hand-made objects instead of running a link. A
// test gets its output from file(), fills in just the table, entry, section or relocation fields
// that the helper reads, calls the helper, and compares the changed records with a row of expected
// values. Tables come either from the library, and are then released through the output they
// belong to while it is still open, or from a zeroed elf_table on the stack. Tests that give an
// output another target vector put the first one back before the file closes.
class ElfLink : public zt::recording_test {
 protected:
  // The serial goes up with each call, so a test gets f0, f1, f2 and can hold several objects open
  // in dir_ without two of them sharing a path.
  zt::file_ptr file(const char *target = "elf32-littlearm") {
    return zt::new_output_object(dir_, "f" + std::to_string(serial_++), target);
  }
  zt::temp_dir dir_;
  int serial_ = 0;
};

// What is kept depends on two records joined by name: the flags of the symbol and the state of its
// table entry. Rows 1 and 3 have the same entry and differ only in the symbol flags; the by_linker
// and by_script rows differ from the first only in the entry flags.
TEST_F(ElfLink, LinkedOutputsKeepDefinedGlobalsOnly) {
  auto f = file();
  ASSERT_TRUE(f);
  zaf_link_symtab *table = _zaf_generic_link_symtab_new(f.get());
  ASSERT_NE(table, nullptr);
  struct row {
    const char *name;
    uint32_t symbol_flags;
    uint8_t entry_type;  // 255: no entry
    uint8_t entry_flags;
    bool kept;
  } rows[] = {
      {"defined", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_DEFINED, 0, true},
      {"weak", ZAF_SYM_WEAK, ZAF_LINK_ENTRY_WEAK_DEFINED, 0, true},
      {"local", ZAF_SYM_LOCAL, ZAF_LINK_ENTRY_DEFINED, 0, false},
      {"undefined", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_UNDEFINED, 0, false},
      {"common", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_COMMON, 0, false},
      {"by_linker", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_DEFINED, ZAF_LINK_SYM_LINKER_DEFINED, false},
      {"by_script", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_DEFINED, ZAF_LINK_SYM_SCRIPT_DEFINED, false},
      {"unknown", ZAF_SYM_GLOBAL, 255, 0, false},
      {"last", ZAF_SYM_GLOBAL, ZAF_LINK_ENTRY_DEFINED, 0, true},
  };
  zaf_sect *text = zaf_new_section(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  // Sized once before the loop, because array and expected hold pointers into this vector and a
  // reallocation would leave them dangling.
  std::vector<zaf_sym> symbols(std::size(rows));
  std::vector<zaf_sym *> array;
  std::vector<zaf_sym *> expected;
  for (size_t i = 0; i < std::size(rows); i++) {
    const row &r = rows[i];
    symbols[i] = zaf_sym{f.get(), r.name, 0, r.symbol_flags, text, 0};
    array.push_back(&symbols[i]);
    if (r.kept) expected.push_back(&symbols[i]);
    // The "unknown" row stops here, so its name is absent from the table and the helper has to
    // cope with a lookup that finds nothing.
    if (r.entry_type == 255) continue;
    auto *entry = static_cast<zaf_link_sym *>(zaf_strhash_lookup(table, r.name, true, false));
    ASSERT_NE(entry, nullptr);
    entry->type = r.entry_type;
    entry->flags = r.entry_flags;
  }
  // The closing null is part of the array but not of the count: nine symbols make ten elements,
  // and size() - 1 passes 9.
  array.push_back(nullptr);
  expected.push_back(nullptr);
  zaf_link_params params{};
  params.symtab = table;
  // The kept symbols are moved to the front in their old order and a null is put after them.
  // "last" follows six dropped rows, so it only ends up third if the gaps are closed.
  EXPECT_EQ(zaf_elf_keep_linked_globals(f.get(), &params, array.data(), array.size() - 1), 3u);
  // Cut to the three kept pointers and their null; what the call leaves behind that null is not
  // compared.
  array.resize(expected.size());
  EXPECT_EQ(array, expected);
  // Without a link table nothing is kept.
  EXPECT_EQ(zaf_elf_keep_linked_globals(f.get(), nullptr, array.data(), 3), 0u);
  // The terminator is written even when the count is 0, so code that walks the array up to the
  // null sees it as empty.
  EXPECT_EQ(array[0], nullptr);
  _zaf_link_symtab_free(f.get());
}

// An ELF link table of its own, without entries.
struct elf_table : elf_link_symtab {
  // Value-initialises the base, so a field that a test does not set is zero or null. The kind is
  // set to 1, the same value that TablesAndEntriesStartFromTheOutputBackend expects in a table
  // made by the library.
  elf_table() : elf_link_symtab{} { kind = 1; }
};

// The ELF table takes its initial GOT and PLT values, target id and system
// from the output's backend; new entries start unindexed with only the
// non-ELF mark set.
TEST_F(ElfLink, TablesAndEntriesStartFromTheOutputBackend) {
  struct row {
    const char *target;
    const zaf_target_ops *as;  // the vector the output takes after opening, when set
    // Expected four times per row: as the table's initial GOT and PLT counts and as the got and
    // plt of a new entry, which must be copied from them.
    int64_t refcount;
    uint32_t target_os;
  } rows[] = {{"elf32-littlearm", nullptr, 0, 0},
              {"elf32-little", nullptr, -1, 0},
              {"elf32-littlearm", &zaf_elf32_littlearm_vxworks_vec, 0, 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.target);
    auto f = file(r.target);
    ASSERT_TRUE(f);
    const zaf_target_ops *saved = f->target;
    // The file is opened as plain ARM and only then given the VxWorks vector. The first and third
    // rows therefore differ in nothing but the vector, and the target_os of 2 can only come from
    // its backend.
    if (r.as) f->target = r.as;
    zaf_link_symtab *base = _zaf_elf_link_symtab_new(f.get());
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(f->link_symtab, base);
    auto *table = static_cast<elf_link_symtab *>(base);
    EXPECT_EQ(table->kind, 1u);
    EXPECT_EQ(table->free_fn, _zaf_elf_link_symtab_free);
    EXPECT_EQ(table->hash_table_id, zaf_elf_backend(f.get())->elf_target_id);
    EXPECT_EQ(table->target_os, r.target_os);
    // Starts at 1 rather than 0, since index 0 of an ELF symbol table is the reserved null symbol.
    EXPECT_EQ(table->dynsym_count, 1u);
    EXPECT_EQ(table->init_got_refcount, r.refcount);
    EXPECT_EQ(table->init_plt_refcount, r.refcount);
    // Zero is a real position in a GOT or PLT, so -1 is the value that marks an offset as not yet
    // given.
    EXPECT_EQ(table->init_got_offset, -1);
    EXPECT_EQ(table->init_plt_offset, -1);

    auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, "sym", true, true, false));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(elf_link_kind(entry), ZAF_LINK_ENTRY_NEW);
    EXPECT_EQ(entry->sym_index, -1);
    EXPECT_EQ(entry->dyn_index, -1);
    EXPECT_EQ(entry->got, r.refcount);
    EXPECT_EQ(entry->plt, r.refcount);
    EXPECT_EQ(entry->size, 0u);
    EXPECT_EQ(entry->elf_flags[0], 0);
    EXPECT_EQ(entry->elf_flags[1], ELF_LINK_NON_ELF);  // version state 0 too
    EXPECT_EQ(entry->elf_flags[2] | entry->elf_flags[3] | entry->elf_flags[4], 0);
    EXPECT_EQ(entry->alias, nullptr);
    EXPECT_EQ(entry->version, nullptr);
    // Nothing but the generic part to free (the sanitizers check).
    table->free_fn(f.get());
    EXPECT_EQ(f->link_symtab, nullptr);
    // Restored after the table is freed, because the table was made under the other vector, and
    // before f closes, because the file was opened under this one.
    f->target = saved;
  }
}

// The first-definition table keeps the first file per name; without the
// table nothing is recorded.  Uniquifier entries start at zero.
TEST_F(ElfLink, FirstDefinitionsKeepTheFirstFile) {
  auto out = file();
  auto a = file();
  auto b = file();
  ASSERT_TRUE(out && a && b);
  auto *table = static_cast<elf_link_symtab *>(_zaf_elf_link_symtab_new(out.get()));
  ASSERT_NE(table, nullptr);
  zaf_link_params params{};
  params.output = out.get();
  params.symtab = table;
  elf_link_first_def_add(a.get(), &params, "x", true);  // no table yet: nothing
  // On the heap, unlike the local uniq further down, because the link table takes it over and
  // releases it in free_fn.
  table->first_defs = static_cast<zaf_strhash *>(zaf_heap_alloc_zeroed(sizeof(zaf_strhash)));
  ASSERT_NE(table->first_defs, nullptr);
  ASSERT_TRUE(zaf_strhash_init(table->first_defs, elf_link_first_def_new, sizeof(elf_link_first_def)));
  EXPECT_EQ(zaf_strhash_lookup(table->first_defs, "x", false, false), nullptr);
  std::string name = "x";
  // b is recorded before a although it was opened after it. Finding b in the entry below shows
  // that the order of these calls decides, not the order in which the files were opened.
  elf_link_first_def_add(b.get(), &params, name.c_str(), true);
  name = "y";  // the key was copied
  elf_link_first_def_add(a.get(), &params, "x", false);
  auto *entry = static_cast<elf_link_first_def *>(zaf_strhash_lookup(table->first_defs, "x", false, false));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file, b.get());

  zaf_strhash uniq{};
  ASSERT_TRUE(zaf_strhash_init(&uniq, elf_link_uniq_entry_new, sizeof(elf_link_uniq_entry)));
  auto *u = static_cast<elf_link_uniq_entry *>(zaf_strhash_lookup(&uniq, "local", true, true));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->count, 0u);
  EXPECT_EQ(u->flag, 0u);
  zaf_strhash_free(&uniq);
  table->free_fn(out.get());  // frees the first-definition table too
}

// The vector decides the name, .rela for the VxWorks rows and .rel for plain ARM, and the output
// kind decides whether there is a section at all: fixed executables and relocatable outputs get
// one, PIE and shared outputs do not.
TEST_F(ElfLink, VxworksMakesTheUnloadedPltRelocationsForFixedOutputs) {
  struct row {
    const zaf_target_ops *target;
    uint64_t kind;
    const char *made;
  } rows[] = {
      {&zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_FIXED_EXECUTABLE, ".rela.plt.unloaded"},
      {&zaf_elf32_bigarm_vxworks_vec, ZAF_LINK_RELOCATABLE, ".rela.plt.unloaded"},
      {&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE, ".rel.plt.unloaded"},
      {&zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_PIE, nullptr},
      {&zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_SHARED, nullptr},
  };
  for (const row &r : rows) {
    auto f = file();
    ASSERT_TRUE(f);
    const zaf_target_ops *saved = f->target;
    f->target = r.target;
    elf_table table;
    elf_link_sym plt{};
    // Set to -1 so that the -2 expected afterwards is a change made by the call. It is checked
    // before the early continue, so it also holds for outputs that get no section.
    plt.dyn_index = -1;
    table.plt_symbol = &plt;
    zaf_link_params params{};
    params.symtab = &table;
    params.output_kind = r.kind;
    zaf_sect *made = nullptr;
    EXPECT_TRUE(zaf_elf_vxworks_create_dynamic_sections(f.get(), &params, &made));
    // Put back ahead of the checks, since a failed ASSERT or the continue below would leave the
    // loop body with the wrong vector still on the file.
    f->target = saved;
    EXPECT_EQ(plt.dyn_index, -2);
    EXPECT_EQ(plt.type, STT_FUNC);
    if (!r.made) {
      EXPECT_EQ(made, nullptr) << r.kind;
      continue;
    }
    ASSERT_NE(made, nullptr) << r.made;
    EXPECT_STREQ(made->name, r.made);
    EXPECT_EQ(made->flags, ZAF_SECT_READONLY | ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE);
    // The power of two of the alignment: 2 means 4-byte boundaries.
    EXPECT_EQ(made->align_power, 2u);
  }
  // Without an ELF link table there is nothing to do it with.
  auto f = file();
  zaf_sect *made = nullptr;
  zaf_link_params params{};
  EXPECT_FALSE(zaf_elf_vxworks_create_dynamic_sections(f.get(), &params, &made));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// Both the name and the state must match. The third row has a GOTT name but is defined, the fourth
// is undefined weak under another name, and both keep their weak binding.
TEST_F(ElfLink, VxworksWritesUndefinedWeakGottSymbolsGlobal) {
  struct row {
    const char *name;
    uint8_t entry_type;
    uint8_t binding;
  } rows[] = {
      {"__GOTT_BASE__", ZAF_LINK_ENTRY_WEAK_UNDEFINED, STB_GLOBAL},
      {"__GOTT_INDEX__", ZAF_LINK_ENTRY_WEAK_UNDEFINED, STB_GLOBAL},
      {"__GOTT_BASE__", ZAF_LINK_ENTRY_WEAK_DEFINED, STB_WEAK},
      {"other", ZAF_LINK_ENTRY_WEAK_UNDEFINED, STB_WEAK},
  };
  for (const row &r : rows) {
    elf_link_sym entry{};
    elf_link_kind(&entry) = r.entry_type;
    entry.type = STT_OBJECT;  // the symbol type, not the entry's state
    elf_sym_rec symbol{};
    // Binding and type share one byte, the binding in the upper four bits: weak object is 0x21 and
    // global object 0x11. The hook may change only the upper half, hence the separate type check
    // below.
    symbol.info = elf_st_info(STB_WEAK, STT_OBJECT);
    EXPECT_TRUE(zaf_elf_vxworks_output_symbol_hook(nullptr, r.name, &symbol, nullptr, &entry));
    EXPECT_EQ(elf_st_bind(symbol.info), r.binding) << r.name << int{r.entry_type};
    EXPECT_EQ(elf_st_type(symbol.info), STT_OBJECT);
  }
}

TEST_F(ElfLink, VxworksMovesRelocationsOfSharedDefinitionsOntoSectionSymbols) {
  for (bool executable : {true, false}) {
    auto f = file();
    ASSERT_TRUE(f);
    if (executable) f->flags |= ZAF_FILE_EXECUTABLE;
    zaf_sect *out = zaf_new_section(f.get(), ".data");
    zaf_sect *in = zaf_new_section(f.get(), ".data.in");
    ASSERT_TRUE(out && in);
    out->format_index = 5;
    in->output_section = out;
    in->output_offset = 0x20;
    // Defined by a shared library only; also by an object; undefined.
    elf_link_sym shared{}, both{}, undefined{};
    for (elf_link_sym *e : {&shared, &both}) {
      elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
      e->type = STT_OBJECT;  // the symbol type, not the entry's state
      e->u.def.section = in;
      e->u.def.value = 0x4;
      e->elf_flags[0] = ELF_LINK_DEF_DYNAMIC;
    }
    both.elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    elf_link_kind(&undefined) = ZAF_LINK_ENTRY_UNDEFINED;
    // The info word holds the symbol index above bit 8 and the type in the low byte, so these are
    // type 2 relocations against symbols 7, 8 and 9, each with addend 1.
    elf_rel_rec relocs[] = {{0x10, (7u << 8) | 2, 1}, {0x14, (8u << 8) | 2, 1}, {0x18, (9u << 8) | 2, 1}};
    elf_link_sym *entries[] = {&shared, &both, &undefined};
    elf_shdr_rec header{};
    header.size = 3 * 12;
    header.entsize = 12;
    // The output section's RELA header, room for one record before them
    // and the three.
    unsigned char appended[4 * 12] = {};
    elf_shdr_rec out_header{};
    out_header.size = sizeof appended;
    out_header.entsize = 12;
    out_header.contents = appended;
    // The count of 1 claims the first 12-byte slot, so the new records must start at byte 12 and
    // the count must end at 4.
    zaf_elf_section_data(out)->rela_header = {&out_header, 1, nullptr};
    EXPECT_TRUE(zaf_elf_vxworks_emit_relocs(f.get(), in, &header, relocs, entries));
    EXPECT_EQ(zaf_elf_section_data(out)->rela_header.count, 4u);
    // The first relocation as written, after the record already there.
    const unsigned char *first = appended + 12;
    const uint32_t words[3] = {0x10, static_cast<uint32_t>(relocs[0].info), static_cast<uint32_t>(relocs[0].addend)};
    for (int w = 0; w < 3; w++)
      EXPECT_EQ(uint32_t{first[4 * w]} | uint32_t{first[4 * w + 1]} << 8 | uint32_t{first[4 * w + 2]} << 16 |
                    uint32_t{first[4 * w + 3]} << 24,
                words[w]);
    EXPECT_EQ(relocs[0].info, executable ? (5u << 8) | 2 : (7u << 8) | 2);
    // The symbol's place inside the output section moves into the addend: 1 + value 0x4 + input
    // section offset 0x20 gives 0x25. The info word now names 5, the index of the output section,
    // in place of symbol 7.
    EXPECT_EQ(relocs[0].addend, executable ? 1 + 0x4 + 0x20 : 1);
    // The entry is cleared along with the move, as the relocation no longer refers to that global;
    // a relocation that stays as it was keeps its entry.
    EXPECT_EQ(entries[0], executable ? nullptr : &shared);
    EXPECT_EQ(relocs[1].info, (8u << 8) | 2);
    EXPECT_EQ(entries[1], &both);
    EXPECT_EQ(relocs[2].info, (9u << 8) | 2);
    // The mark is expected on the three entries alike, including the two whose relocations stay
    // put, and on none of them when the output is not an executable.
    for (const elf_link_sym *e : {&shared, &both, &undefined})
      EXPECT_EQ(e->elf_flags[2] & 0x80, executable ? 0x80 : 0);
  }
}

TEST_F(ElfLink, VxworksTlsTagsOnlyForTlsSections) {
  struct row {
    const char *section;
    std::vector<uint32_t> tags;
  } rows[] = {{nullptr, {}},
              {".tls_data", {0x60000010, 0x60000011, 0x60000015}},
              {".tls_vars", {0x60000012, 0x60000013}}};
  for (const row &r : rows) {
    auto f = file();
    ASSERT_TRUE(f);
    // The section is created and left empty, so its presence under that name is enough to bring in
    // the tags.
    if (r.section) ASSERT_NE(zaf_new_section(f.get(), r.section), nullptr);
    zaf_sect *dynamic = zaf_new_section(f.get(), ".dynamic");
    ASSERT_NE(dynamic, nullptr);
    elf_table table;
    table.dynamic = dynamic;
    zaf_link_params params{};
    params.symtab = &table;
    EXPECT_TRUE(zaf_elf_vxworks_add_tls_tags(f.get(), &params)) << (r.section ? r.section : "none");
    // Each tag with the value 0, little-endian.
    std::vector<uint32_t> tags;
    // A 32-bit dynamic entry takes 8 bytes, four of tag and four of value. Testing at + 8 keeps
    // the loop from reading a partial entry at the end.
    for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8) {
      const unsigned char *p = dynamic->contents + at;
      tags.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
      EXPECT_EQ(p[4] | p[5] | p[6] | p[7], 0);
    }
    EXPECT_EQ(tags, r.tags) << (r.section ? r.section : "none");
    free(dynamic->contents);
    // Cleared after the free so that closing f cannot reach the released buffer.
    dynamic->contents = nullptr;
  }
}

}  // namespace
