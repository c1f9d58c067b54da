// The dynamic sections that symbol intake makes: the holder, the sections
// and their flags, the GOT, PLT and copy sections of the ARM backend, the
// symbols defined at them, and dynamic symbols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/link/elflink.h"

namespace {

constexpr uint32_t DYN = 0x104103;  // the backend's flags of dynamic sections
constexpr uint32_t RO = DYN | ZAF_SECT_READONLY;

class ElfLinkDynamic : public zt::recording_test {
 protected:
  // A new object of the vector named.
  zt::file_ptr file(const char *target = "elf32-littlearm") {
    return zt::new_output_object(dir_, "f" + std::to_string(serial_++), target);
  }
  // params over a fresh link table of output, its own or the plain ELF one
  // (which output frees when closed).
  void start(zaf_file *output, uint32_t kind = ZAF_LINK_FIXED_EXECUTABLE, bool plain_table = false) {
    params_ = {};
    params_.output = output;
    params_.output_kind = kind;
    params_.symtab = plain_table ? _zaf_elf_link_symtab_new(output) : output->target->new_link_table(output);
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
  }
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, true, true, false));
  }
  struct made {
    std::string name;
    uint32_t flags;
    uint32_t align;
    bool operator==(const made &) const = default;
  };
  static std::vector<made> made_sections(const zaf_file *f) {
    std::vector<made> out;
    for (const zaf_sect *s : zt::sections_of(f)) out.push_back({s->name, s->flags, s->align_power});
    return out;
  }

  zt::temp_dir dir_;
  int serial_ = 0;
  zaf_link_params params_{};
  elf_link_symtab *table_ = nullptr;
};

// The sections come in a fixed order, each with its flags and alignment;
// which of them exist depends on the output and the hash and relocation
// options.  A second call makes nothing more.
TEST_F(ElfLinkDynamic, CreatesTheDynamicSectionsOnce) {
  const uint32_t code_ro = DYN | ZAF_SECT_CODE | ZAF_SECT_READONLY;
  const std::vector<made> head = {
      {".gnu.version_d", RO, 2}, {".gnu.version", RO, 1}, {".gnu.version_r", RO, 2},
      {".dynsym", RO, 2},        {".dynstr", RO, 0},      {".dynamic", DYN, 2}};
  const std::vector<made> got_plt = {{".rel.got", RO, 2}, {".got", DYN, 2}, {".got.plt", DYN, 2},
                                     {".plt", code_ro, 2}, {".rel.plt", RO, 2}};
  const std::vector<made> copies = {{".dynbss", ZAF_SECT_ALLOC | ZAF_SECT_LINKER_MADE, 0},
                                    {".data.rel.ro", DYN, 0}};
  const std::vector<made> copy_relocs = {{".rel.bss", RO, 2}, {".rel.data.rel.ro", RO, 2}};
  struct row {
    const char *what;
    uint32_t kind;
    bool no_interpreter, sysv, gnu, relr;
    std::vector<std::vector<made>> parts;
  } rows[] = {
      {"executable", ZAF_LINK_FIXED_EXECUTABLE, false, false, false, false,
       {{{".interp", RO, 0}}, head, got_plt, copies, copy_relocs}},
      {"pie without interpreter", ZAF_LINK_PIE, true, false, false, false, {head, got_plt, copies, copy_relocs}},
      {"shared, hashes, packed", ZAF_LINK_SHARED, false, true, true, true,
       {head, {{".hash", RO, 2}, {".gnu.hash", RO, 2}, {".relr.dyn", RO, 2}}, got_plt, copies}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    auto out = file();
    auto in = file();
    ASSERT_TRUE(out && in);
    start(out.get(), r.kind);
    params_.no_interpreter = r.no_interpreter;
    params_.emit_sysv_hash = r.sysv;
    params_.emit_gnu_hash = r.gnu;
    params_.pack_relative_relocs = r.relr;
    params_.first_input = in.get();
    ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(in.get(), &params_));
    EXPECT_TRUE(table_->dynamic_sections_created);
    EXPECT_EQ(table_->dynobj, in.get());
    std::vector<made> expected;
    for (const auto &part : r.parts) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(made_sections(in.get()), expected);
    for (const char *name : {".hash", ".gnu.hash"})
      if (zaf_sect *s = zaf_find_section(in.get(), name)) EXPECT_EQ(zaf_elf_section_data(s)->header.entsize, 4u);
    EXPECT_EQ(table_->dynsym, zaf_find_section(in.get(), ".dynsym"));
    EXPECT_EQ(table_->dynamic, zaf_find_section(in.get(), ".dynamic"));
    EXPECT_EQ(table_->relr_dyn, zaf_find_section(in.get(), ".relr.dyn"));
    EXPECT_EQ(table_->got_plt->size, 12u);  // the header
    ASSERT_NE(table_->dynstr, nullptr);

    // The linker's own symbols: _DYNAMIC and _GLOBAL_OFFSET_TABLE_.
    struct symbol_row {
      elf_link_sym *entry;
      const char *name;
      zaf_sect *at;
    } symbols[] = {{table_->dynamic_symbol, "_DYNAMIC", table_->dynamic},
                   {table_->got_symbol, "_GLOBAL_OFFSET_TABLE_", table_->got_plt}};
    for (const symbol_row &s : symbols) {
      ASSERT_NE(s.entry, nullptr) << s.name;
      EXPECT_STREQ(s.entry->key, s.name);
      EXPECT_EQ(elf_link_kind(s.entry), ZAF_LINK_ENTRY_DEFINED);
      EXPECT_EQ(s.entry->type, 1);  // STT_OBJECT
      EXPECT_EQ(s.entry->u.def.section, s.at);
      EXPECT_EQ(s.entry->u.def.value, 0u);
      EXPECT_EQ(s.entry->other & 3, 2);  // hidden
      EXPECT_EQ(s.entry->elf_flags[0], ELF_LINK_DEF_REGULAR);
      EXPECT_EQ(s.entry->elf_flags[1] & ELF_LINK_NON_ELF, 0);
      EXPECT_NE(s.entry->flags & ZAF_LINK_SYM_LINKER_DEFINED, 0);
    }
    EXPECT_EQ(table_->plt_symbol, nullptr);  // the plain ARM table has none

    const size_t count = zt::sections_of(in.get()).size();
    ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(out.get(), &params_));
    EXPECT_EQ(zt::sections_of(in.get()).size(), count);
    EXPECT_TRUE(zt::sections_of(out.get()).empty());
    table_->free_fn(out.get());
    table_ = nullptr;
  }
}

// Without an ELF table, or with a backend that cannot make its own
// sections, nothing is created.
TEST_F(ElfLinkDynamic, CreationNeedsAnElfTableAndTheBackendsHook) {
  auto out = file();
  ASSERT_TRUE(out);
  zaf_link_params generic{};
  generic.output = out.get();
  generic.symtab = _zaf_generic_link_symtab_new(out.get());
  ASSERT_NE(generic.symtab, nullptr);
  EXPECT_FALSE(zaf_elf_link_create_dynamic_sections(out.get(), &generic));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_FALSE(zaf_elf_link_pick_dynobj(out.get(), &generic));
  elf_link_sym loose{};
  loose.dyn_index = -1;
  EXPECT_FALSE(zaf_elf_link_make_sym_dynamic(&generic, &loose));
  generic.symtab->free_fn(out.get());

  start(out.get(), ZAF_LINK_FIXED_EXECUTABLE, true);
  EXPECT_FALSE(zaf_elf_link_create_dynamic_sections(out.get(), &params_));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_FALSE(table_->dynamic_sections_created);
}

// A shared library or a plugin-claimed file hands the sections to the
// first input that is an ELF object of the table's backend and not
// symbols-only; the choice is made once.
TEST_F(ElfLinkDynamic, PicksTheHolderOnce) {
  auto out = file();
  auto shared = file();
  auto claimed = file();
  auto generic = file("elf32-little");
  auto symbols_only = file();
  auto plain = file();
  auto empty = file();
  ASSERT_TRUE(out && shared && claimed && generic && symbols_only && plain && empty);
  shared->flags |= ZAF_FILE_DYNAMIC;
  claimed->flags |= ZAF_FILE_PLUGIN_OBJECT;
  zaf_sect *s = zaf_new_section(symbols_only.get(), ".text");
  ASSERT_NE(s, nullptr);
  s->info_kind = 4;
  ASSERT_NE(zaf_new_section(plain.get(), ".text"), nullptr);
  struct row {
    std::vector<zaf_file *> inputs;
    zaf_file *input;
    zaf_file *holder;
  } rows[] = {
      {{shared.get(), claimed.get(), generic.get(), symbols_only.get(), plain.get()}, shared.get(), plain.get()},
      {{shared.get(), empty.get(), plain.get()}, claimed.get(), empty.get()},
      {{shared.get(), claimed.get(), generic.get()}, shared.get(), shared.get()},
      {{shared.get(), plain.get()}, symbols_only.get(), symbols_only.get()},
  };
  for (const row &r : rows) {
    start(out.get());
    zaf_file **tail = &params_.first_input;
    for (zaf_file *f : r.inputs) {
      f->link_next = nullptr;
      *tail = f;
      tail = &f->link_next;
    }
    ASSERT_TRUE(zaf_elf_link_pick_dynobj(r.input, &params_));
    EXPECT_EQ(table_->dynobj, r.holder) << r.input->path;
    EXPECT_NE(table_->dynstr, nullptr);
    ASSERT_TRUE(zaf_elf_link_pick_dynobj(plain.get(), &params_));
    EXPECT_EQ(table_->dynobj, r.holder);
    table_->free_fn(out.get());
    table_ = nullptr;
  }
}

// Dynamic indexes go in order; hidden and internal definitions become
// forced local instead, undefined ones get an index whatever their
// visibility; a definition in a plugin-claimed file stays out; a version
// is cut off the .dynstr name.
TEST_F(ElfLinkDynamic, MakesSymbolsDynamic) {
  auto out = file();
  auto claimed = file();
  ASSERT_TRUE(out && claimed);
  claimed->flags |= ZAF_FILE_PLUGIN_OBJECT;
  zaf_sect *text = zaf_new_section(out.get(), ".text");
  zaf_sect *claimed_text = zaf_new_section(claimed.get(), ".text");
  ASSERT_TRUE(text && claimed_text);
  start(out.get());
  struct row {
    const char *name;
    uint8_t type;
    uint8_t visibility;
    zaf_sect *section;
    int64_t dyn_index;
    bool forced_local;
    const char *dynstr;
  } rows[] = {
      {"f", ZAF_LINK_ENTRY_DEFINED, 0, text, 1, false, "f"},
      {"g@@V1", ZAF_LINK_ENTRY_WEAK_DEFINED, 3, text, 2, false, "g"},
      {"hidden", ZAF_LINK_ENTRY_DEFINED, 2, text, -1, true, nullptr},
      {"internal", ZAF_LINK_ENTRY_COMMON, 1, nullptr, -1, true, nullptr},
      {"hidden_weak_ref", ZAF_LINK_ENTRY_WEAK_UNDEFINED, 2, nullptr, 3, false, "hidden_weak_ref"},
      {"internal_ref@V2", ZAF_LINK_ENTRY_UNDEFINED, 1, nullptr, 4, false, "internal_ref"},
      {"claimed", ZAF_LINK_ENTRY_DEFINED, 0, claimed_text, -1, false, nullptr},
      {"f@V0", ZAF_LINK_ENTRY_UNDEFINED, 0, nullptr, 5, false, "f"},
  };
  for (const row &r : rows) {
    elf_link_sym *e = entry(r.name);
    ASSERT_NE(e, nullptr);
    elf_link_kind(e) = r.type;
    e->other = r.visibility;
    if (r.section) e->u.def.section = r.section;
    ASSERT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, e)) << r.name;
    EXPECT_EQ(e->dyn_index, r.dyn_index) << r.name;
    EXPECT_EQ((e->elf_flags[1] & ELF_LINK_FORCED_LOCAL) != 0, r.forced_local) << r.name;
    if (!r.dynstr) continue;
    ASSERT_NE(table_->dynstr, nullptr);
    ASSERT_LT(e->dynstr_index, zaf_elf_strpool_count(table_->dynstr));
    EXPECT_STREQ(table_->dynstr->array[e->dynstr_index]->key, r.dynstr) << r.name;
  }
  EXPECT_EQ(table_->dynsym_count, 6u);
  // "f" went in twice, under one string.
  EXPECT_EQ(entry("f")->dynstr_index, entry("f@V0")->dynstr_index);
  EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, entry("f")->dynstr_index), 2u);
  // An entry that has an index keeps it.
  elf_link_sym *f = entry("f");
  f->other = 2;
  ASSERT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, f));
  EXPECT_EQ(f->dyn_index, 1);
  EXPECT_EQ(table_->dynsym_count, 6u);
}

// A name that is already in the table (a reference) is defined afresh at
// the section; internal visibility stays.
TEST_F(ElfLinkDynamic, SectionSymbolsRedefineExistingNames) {
  auto out = file();
  ASSERT_TRUE(out);
  zaf_sect *got = zaf_new_section(out.get(), ".got");
  ASSERT_NE(got, nullptr);
  start(out.get());
  elf_link_sym *ref = entry("_GLOBAL_OFFSET_TABLE_");
  ASSERT_NE(ref, nullptr);
  elf_link_kind(ref) = ZAF_LINK_ENTRY_UNDEFINED;
  ref->u.undef.undef_file = out.get();
  ref->other = 1;
  elf_link_sym *e = zaf_elf_link_define_section_sym(out.get(), &params_, got, "_GLOBAL_OFFSET_TABLE_");
  ASSERT_EQ(e, ref);
  EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(e->u.def.section, got);
  EXPECT_EQ(e->other, 1);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

}  // namespace
