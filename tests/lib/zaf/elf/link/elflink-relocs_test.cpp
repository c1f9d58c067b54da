// Relocations in ELF links: reading them from an object, the link's memory
// accounting, the relocation cookie and its deleted-symbol test, appending
// to output relocation sections, the read-only dynamic relocation check and
// the per-section dynamic relocation sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/elf/link/elflink.h"

namespace {

// e2e-main.o: .rel.text (4 records at 0x154: lib_func, arc_func, lib_data,
// main_data, symbols 6 to 9), 10 symbols of which 5 local, .text index 2.
constexpr uint64_t REL_TEXT_AT = 0x154;
const std::vector<std::pair<uint64_t, uint64_t>> TEXT_RELOCS = {{8, 0x61c}, {0x10, 0x71c}, {0x34, 0x802}, {0x38, 0x902}};

void put_le32(std::string &bytes, uint64_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
uint32_t le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class ElfLinkRelocs : public zt::assertion_test {
 protected:
  void SetUp() override {
    assertion_test::SetUp();
    zt::callback_messages.clear();
  }
  void TearDown() override {
    if (table_) table_->free_fn(out_.get());
    table_ = nullptr;
    assertion_test::TearDown();
  }
  // e2e-main.o, possibly patched, and its .text.
  zaf_file *object(const std::string &bytes) {
    images_.push_back(std::make_unique<zt::image_file>(bytes));
    if (images_.back()->detect().empty()) return nullptr;
    zaf_file *f = images_.back()->get();
    text_ = zaf_find_section(f, ".text");
    return text_ ? f : nullptr;
  }
  zt::file_ptr file() { return zt::new_output_object(dir_, "f" + std::to_string(serial_++)); }
  // A table over a fresh output with the dynamic sections in the holder.
  void start_dynamic() {
    if (table_) table_->free_fn(out_.get());
    in_ = file();
    out_ = file();
    ASSERT_TRUE(in_ && out_);
    params_ = {};
    params_.output = out_.get();
    params_.output_kind = ZAF_LINK_SHARED;
    params_.callbacks = &zt::recording_callbacks;
    params_.first_input = in_.get();
    params_.symtab = out_->target->new_link_table(out_.get());
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
    ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(in_.get(), &params_));
  }

  zt::temp_dir dir_;
  int serial_ = 0;
  std::vector<std::unique_ptr<zt::image_file>> images_;
  zaf_sect *text_ = nullptr;
  zt::file_ptr in_, out_;
  zaf_link_params params_{};
  elf_link_symtab *table_ = nullptr;
};

// REL records come first and a RELA section's after them; with keep the
// result is cached in the section and its size counted.
TEST_F(ElfLinkRelocs, ReadsRelThenRelaAndCachesWhenKeeping) {
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  elf_sect_data *data = zaf_elf_section_data(text_);
  ASSERT_NE(data->rel_header.hdr, nullptr);
  ASSERT_EQ(text_->reloc_count, 4u);
  // A RELA section over the first 12 bytes of the REL records.
  elf_shdr_rec rela = *data->rel_header.hdr;
  rela.type = SHT_RELA;
  rela.entsize = 12;
  rela.size = 12;
  data->rela_header.hdr = &rela;
  text_->reloc_count = 5;
  std::vector<elf_rel_rec> expected;
  for (auto [offset, info] : TEXT_RELOCS) expected.push_back({offset, info, 0});
  expected.push_back({8, 0x61c, 0x10});

  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    zaf_link_params params{};
    elf_rel_rec *relocs = zaf_elf_link_read_relocs(f, &params, text_, nullptr, nullptr, keep);
    ASSERT_NE(relocs, nullptr);
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(relocs[i].offset, expected[i].offset) << i;
      EXPECT_EQ(relocs[i].info, expected[i].info) << i;
      EXPECT_EQ(relocs[i].addend, expected[i].addend) << i;
    }
    EXPECT_EQ(data->link_relocs, keep ? relocs : nullptr);
    EXPECT_EQ(params.cached_size, keep ? 5 * sizeof(elf_rel_rec) : 0u);
    if (keep) EXPECT_EQ(zaf_elf_link_read_section_relocs(f, text_, nullptr, nullptr, false), relocs);
    if (!keep) free(relocs);
  }
  data->rela_header.hdr = nullptr;
}

// A symbol index at the symbol count, or any but 0 without a symbol table,
// ends the read; an entry size of neither kind is the wrong format.
TEST_F(ElfLinkRelocs, RefusesBadSymbolIndexes) {
  struct row {
    const char *what;
    uint32_t info;
    bool no_symtab;
    const char *message;
  } rows[] = {
      {"index at the count", (10u << 8) | 0x1c, false,
       "img.o: bad reloc symbol index (0xa >= 0xa) for offset 0x8 in section `.text'"},
      {"no symbol table", 0x61c, true,
       "img.o: non-zero symbol index (0x6) for offset 0x8 in section `.text' when the object file has no symbol "
       "table"},
      {"last index", (9u << 8) | 0x1c, false, nullptr},
      {"index 0 without a symbol table", 0x1c, true, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string bytes = zt::fixture_bytes("e2e-main.o");
    put_le32(bytes, REL_TEXT_AT + 4, r.info);
    for (uint64_t k = 1; k < 4; k++) put_le32(bytes, REL_TEXT_AT + 8 * k + 4, 0x1c);  // the others refer to nothing
    zaf_file *f = object(bytes);
    ASSERT_NE(f, nullptr);
    if (r.no_symtab) {
      zaf_elf_data(f)->symtab_header.size = 0;
      zaf_elf_data(f)->symtab_index = 0;
    }
    zt::recorded_messages.clear();
    zaf_set_error(ZAF_E_OK);
    elf_rel_rec *relocs = zaf_elf_link_read_section_relocs(f, text_, nullptr, nullptr, true);
    if (r.message) {
      EXPECT_EQ(relocs, nullptr);
      EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{r.message});
      EXPECT_EQ(zaf_elf_section_data(text_)->link_relocs, nullptr);
    } else {
      ASSERT_NE(relocs, nullptr);
      EXPECT_EQ(relocs[0].info, r.info);
      EXPECT_TRUE(zt::recorded_messages.empty());
    }
  }
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  zaf_elf_section_data(text_)->rel_header.hdr->entsize = 10;
  EXPECT_EQ(zaf_elf_link_read_section_relocs(f, text_, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  zaf_elf_section_data(text_)->rel_header.hdr->entsize = 8;
}

// What is cached counts with the inputs' allocations against the limit;
// reaching it clears keep-memory for the rest of the link.
TEST_F(ElfLinkRelocs, KeepsMemoryBelowTheCacheLimit) {
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  zaf_link_params params{};
  params.first_input = f;
  f->link_next = nullptr;
  EXPECT_FALSE(zaf_elf_link_keep_memory(&params));  // not asked
  params.keep_memory = 1;
  params.cache_limit = -1;
  EXPECT_TRUE(zaf_elf_link_keep_memory(&params));
  ASSERT_NE(zaf_elf_link_read_relocs(f, &params, text_, nullptr, nullptr, true), nullptr);
  ASSERT_EQ(params.cached_size, 4 * sizeof(elf_rel_rec));
  const uint64_t used = params.cached_size + f->alloc_total;
  params.cache_limit = static_cast<int64_t>(used) + 1;
  EXPECT_TRUE(zaf_elf_link_keep_memory(&params));
  EXPECT_TRUE(params.keep_memory);
  params.cache_limit = static_cast<int64_t>(used);
  EXPECT_FALSE(zaf_elf_link_keep_memory(&params));
  EXPECT_FALSE(params.keep_memory);
  params.cache_limit = -1;
  EXPECT_FALSE(zaf_elf_link_keep_memory(&params));
}

// A cookie over the object: its locals (cached with keep), the first
// global, the shift and the section's relocations.
TEST_F(ElfLinkRelocs, CookieCoversTheFileAndTheSection) {
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  zaf_link_params params{};
  elf_reloc_cookie cookie{};
  ASSERT_TRUE(elf_reloc_cookie_init(&cookie, &params, text_, true));
  EXPECT_EQ(cookie.file, f);
  EXPECT_EQ(cookie.local_count, 5u);
  EXPECT_EQ(cookie.first_global, 5u);
  EXPECT_EQ(cookie.sym_shift, 8u);
  EXPECT_FALSE(cookie.bad_symtab);
  ASSERT_EQ(cookie.end - cookie.begin, 4);
  EXPECT_EQ(cookie.current, cookie.begin);
  EXPECT_EQ(cookie.begin[3].info, 0x902u);
  EXPECT_EQ(cookie.local_syms[2].shndx, 2);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(cookie.local_syms), zaf_elf_data(f)->symtab_header.contents);
  EXPECT_EQ(params.cached_size, 5 * sizeof(elf_sym_rec) + 4 * sizeof(elf_rel_rec));
  elf_reloc_cookie_release(&cookie, text_);

  // A bad table counts every symbol as local and none before the globals.
  zaf_file *g = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(g, nullptr);
  zaf_elf_data(g)->bad_symtab = true;
  ASSERT_TRUE(elf_reloc_cookie_init(&cookie, &params, text_, false));
  EXPECT_EQ(cookie.local_count, 10u);
  EXPECT_EQ(cookie.first_global, 0u);
  EXPECT_TRUE(cookie.bad_symtab);
  EXPECT_EQ(zaf_elf_data(g)->symtab_header.contents, nullptr);
  elf_reloc_cookie_release(&cookie, text_);

  // A section without relocations has an empty range.
  zaf_sect *data = zaf_find_section(f, ".data");
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(elf_reloc_cookie_init(&cookie, &params, data, false));
  EXPECT_EQ(cookie.begin, cookie.end);
  elf_reloc_cookie_release(&cookie, data);
}

// Whether the relocation at an offset refers to a symbol whose section
// leaves the link: locals by their section, globals by their entry.
TEST_F(ElfLinkRelocs, TellsDeletedSymbols) {
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  zaf_sect *data = zaf_find_section(f, ".data");
  ASSERT_NE(data, nullptr);
  zaf_sect other{};   // a section of another file
  zaf_sect copy{};    // a kept copy
  elf_link_sym globals[5]{};  // symbols 5 to 9
  elf_link_sym *slots[5] = {&globals[0], &globals[1], &globals[2], &globals[3], &globals[4]};
  // Records: none at 0, the local .text at 4, the global 9 at 8.
  elf_rel_rec relocs[] = {{0, 0x02, 0}, {4, (2u << 8) | 0x2a, 0}, {8, (9u << 8) | 2, 0}};
  struct row {
    const char *what;
    uint64_t offset;
    int setup;  // 0 nothing; local .text: 1 kept, 2 discarded; global: 3 here, 4 another file,
                // 5 kept copy, 6 discarded, 7 undefined, 8 through an indirect entry to 6
    bool deleted;
  } rows[] = {
      {"null symbol", 0, 0, true},
      {"local in the output", 4, 0, false},
      {"local with a kept copy", 4, 1, true},
      {"local discarded", 4, 2, true},
      {"global defined here", 8, 3, false},
      {"global of another file", 8, 4, true},
      {"global with a kept copy", 8, 5, true},
      {"global discarded", 8, 6, true},
      {"global undefined", 8, 7, false},
      {"global through an indirect entry", 8, 8, true},
      {"no relocation there", 6, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    text_->kept_section = data->kept_section = nullptr;
    text_->output_section = data->output_section = nullptr;
    for (elf_link_sym &g : globals) g = elf_link_sym{};
    elf_link_sym &main_data = globals[4];
    elf_link_kind(&main_data) = ZAF_LINK_ENTRY_DEFINED;
    main_data.u.def.section = data;
    switch (r.setup) {
      case 1: text_->kept_section = &copy; break;
      case 2: text_->output_section = &zaf_abs_section; break;
      case 4: main_data.u.def.section = &other; break;
      case 5: data->kept_section = &copy; break;
      case 6: data->output_section = &zaf_abs_section; break;
      case 7: elf_link_kind(&main_data) = ZAF_LINK_ENTRY_UNDEFINED; break;
      case 8:
        data->output_section = &zaf_abs_section;
        globals[0] = main_data;
        main_data = elf_link_sym{};
        elf_link_kind(&main_data) = ZAF_LINK_ENTRY_INDIRECT;
        main_data.u.indirect.link = &globals[0];
        break;
      default: break;
    }
    elf_reloc_cookie cookie{};
    ASSERT_TRUE(elf_reloc_cookie_init_file(&cookie, nullptr, f, false));
    cookie.entries = slots;
    cookie.begin = cookie.current = relocs;
    cookie.end = relocs + 3;
    EXPECT_EQ(elf_reloc_symbol_deleted(r.offset, &cookie), r.deleted);
    // The discarded section of the symbol, by the same rules.
    const uint64_t index = r.offset == 4 ? 2 : 9;
    zaf_sect *discarded = r.offset == 4 ? (r.setup == 2 ? text_ : nullptr)
                                        : (r.setup == 6 || r.setup == 8 ? data : nullptr);
    if (r.offset != 0 && r.offset != 6) {
      EXPECT_EQ(elf_reloc_symbol_discarded_section(&cookie, index, true), discarded);
      if (r.offset == 4) EXPECT_EQ(elf_reloc_symbol_discarded_section(&cookie, index, false), text_);
    }
    elf_reloc_cookie_release(&cookie, nullptr);
  }
  text_->output_section = data->output_section = nullptr;
  text_->kept_section = data->kept_section = nullptr;
}

// An ordered table is scanned from the cursor, which stays at the first
// larger offset; a bad table is scanned from its start each time.
TEST_F(ElfLinkRelocs, ScansOrderedAndBadTables) {
  zaf_file *f = object(zt::fixture_bytes("e2e-main.o"));
  ASSERT_NE(f, nullptr);
  text_->output_section = &zaf_abs_section;
  elf_rel_rec relocs[] = {{4, (2u << 8) | 0x2a, 0}, {8, (2u << 8) | 0x2a, 0}};
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad);
    elf_reloc_cookie cookie{};
    ASSERT_TRUE(elf_reloc_cookie_init_file(&cookie, nullptr, f, false));
    cookie.bad_symtab = bad;
    cookie.begin = cookie.current = relocs;
    cookie.end = relocs + 2;
    EXPECT_FALSE(elf_reloc_symbol_deleted(6, &cookie));
    if (!bad) EXPECT_EQ(cookie.current, &relocs[1]);
    EXPECT_TRUE(elf_reloc_symbol_deleted(8, &cookie));
    EXPECT_EQ(cookie.current, &relocs[1]);
    EXPECT_EQ(elf_reloc_symbol_deleted(4, &cookie), bad);
    elf_reloc_cookie_release(&cookie, nullptr);
  }
  text_->output_section = nullptr;
}

// An input's relocations go to the output header of the same entry size,
// after what is there; referenced entries are marked.  Another size is
// refused.
TEST_F(ElfLinkRelocs, AppendsOutputRelocations) {
  start_dynamic();
  zaf_sect *in_text = zaf_new_section_flags(in_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  zaf_sect *out_text = zaf_new_section_flags(out_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(in_text && out_text);
  in_text->output_section = out_text;
  elf_sect_data *out_data = zaf_elf_section_data(out_text);
  unsigned char rel_bytes[24] = {}, rela_bytes[12] = {};
  elf_shdr_rec out_rel{}, out_rela{};
  out_rel.entsize = 8, out_rel.size = 24, out_rel.contents = rel_bytes;
  out_rela.entsize = 12, out_rela.size = 12, out_rela.contents = rela_bytes;
  out_data->rel_header = {&out_rel, 1, nullptr};
  out_data->rela_header = {&out_rela, 0, nullptr};

  elf_link_sym used{}, unused{};
  elf_rel_rec relocs[] = {{0x10, (3u << 8) | 2, 0}, {0x20, (4u << 8) | 2, 7}};
  elf_link_sym *entries[] = {&used, nullptr};
  elf_shdr_rec rel{}, rela{};
  rel.entsize = 8, rel.size = 16;
  rela.entsize = 12, rela.size = 12;
  const elf_backend_ops *backend = zaf_elf_backend(out_.get());
  ASSERT_EQ(backend->emit_relocs, _zaf_elf_append_output_relocs);
  ASSERT_TRUE(backend->emit_relocs(out_.get(), in_text, &rel, relocs, entries));
  EXPECT_EQ(out_data->rel_header.count, 3u);
  EXPECT_EQ(le32(rel_bytes + 8), 0x10u);
  EXPECT_EQ(le32(rel_bytes + 12), 0x302u);
  EXPECT_EQ(le32(rel_bytes + 16), 0x20u);
  EXPECT_EQ(le32(rel_bytes + 20), 0x402u);
  EXPECT_TRUE(used.elf_flags[3] & ELF_LINK_OUTPUT_RELOC_REF);
  EXPECT_FALSE(unused.elf_flags[3] & ELF_LINK_OUTPUT_RELOC_REF);
  ASSERT_TRUE(_zaf_elf_append_output_relocs(out_.get(), in_text, &rela, relocs + 1, nullptr));
  EXPECT_EQ(out_data->rela_header.count, 1u);
  EXPECT_EQ(le32(rela_bytes + 8), 7u);
  // Nothing is written past the output header's contents.
  EXPECT_FALSE(_zaf_elf_append_output_relocs(out_.get(), in_text, &rela, relocs, nullptr));
  EXPECT_EQ(out_data->rela_header.count, 1u);

  zt::recorded_messages.clear();
  out_data->rela_header.hdr = nullptr;
  EXPECT_FALSE(_zaf_elf_append_output_relocs(out_.get(), in_text, &rela, relocs, entries));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{std::string(out_->path) + ": relocation size mismatch in " +
                                                            in_->path + " section .text"});
  out_data->rel_header = {};
}

// A dynamic relocation counted against a section whose output is read-only
// sets DF_TEXTREL once, tells the map and, when asked, warns; the tags get
// DT_TEXTREL, after the indirect-function warning when there is one.
TEST_F(ElfLinkRelocs, DynamicRelocationsInReadOnlySections) {
  struct row {
    const char *what;
    bool readonly;
    unsigned textrel_level;
    bool ifunc;
    bool textrel;
    std::vector<std::string> messages;
  } rows[] = {
      {"writable", false, 1, true, false, {}},
      {"read-only", true, 0, false, true, {"in: dynamic relocation against `foo' in read-only section `.text'\n"}},
      {"read-only, reported", true, 1, false, true,
       {"in: dynamic relocation against `foo' in read-only section `.text'\n",
        "%P: in: warning: relocation against `foo' in read-only section `.text'\n"}},
      {"read-only, indirect function", true, 0, true, true,
       {"in: dynamic relocation against `foo' in read-only section `.text'\n",
        "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; recompile with "
        "-fPIC\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start_dynamic();
    const std::string in_path = in_->path;
    zaf_sect *in_text = zaf_new_section_flags(in_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    zaf_sect *out_text = zaf_new_section_flags(
        out_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | (r.readonly ? ZAF_SECT_READONLY : 0));
    ASSERT_TRUE(in_text && out_text);
    in_text->output_section = out_text;
    elf_dyn_reloc_count counts[2] = {{nullptr, in_text, 1, 0}, {nullptr, in_text, 2, 0}};
    counts[0].next = &counts[1];
    for (const char *name : {"foo", "bar"}) {
      elf_link_sym *e = static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, true, true, false));
      ASSERT_NE(e, nullptr);
      elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
      e->u.def.section = in_text;
      if (!strcmp(name, "foo")) e->dyn_relocs = counts;
    }
    table_->ifunc_in_readonly = r.ifunc;
    params_.textrel_level = r.textrel_level;
    zt::callback_messages.clear();
    ASSERT_TRUE(zaf_elf_link_add_std_dynamic_tags(out_.get(), &params_, false));
    EXPECT_EQ((params_.dt_flags & 4) != 0, r.textrel);
    std::vector<std::string> expected;
    for (std::string m : r.messages) {
      for (size_t at; (at = m.find("in: ")) != std::string::npos && (at == 0 || m[at - 1] == ' ');)
        m.replace(at, 2, in_path);
      expected.push_back(m);
    }
    EXPECT_EQ(zt::callback_messages, expected);
    const zaf_sect *dynamic = table_->dynamic;
    const bool tagged = dynamic->size >= 8 && le32(dynamic->contents + dynamic->size - 8) == 22;
    EXPECT_EQ(tagged, r.textrel);
    // The walk stops at the first counter it meets in a read-only section.
    elf_link_sym *foo = static_cast<elf_link_sym *>(zaf_link_sym_find(table_, "foo", false, false, false));
    EXPECT_EQ(elf_link_check_readonly_dynrelocs(foo, &params_), !r.readonly);
    foo->dyn_relocs = nullptr;
  }
}

// ".rel"/".rela" and the section's name; made in the holder with the
// flags of an allocated or an unallocated input, found again by name and
// cached in the input section.
TEST_F(ElfLinkRelocs, MakesDynamicRelocationSections) {
  start_dynamic();
  struct row {
    const char *input;
    uint32_t flags;
    bool rela;
    const char *name;
    uint32_t made_flags;
    uint32_t type;
  } rows[] = {
      {".data", ZAF_SECT_ALLOC | ZAF_SECT_DATA, true, ".rela.data", 0x10410b, 4},
      {".note.x", ZAF_SECT_DATA, false, ".rel.note.x", 0x104108, 9},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.input);
    zaf_sect *input = zaf_new_section_flags(in_.get(), r.input, r.flags);
    ASSERT_NE(input, nullptr);
    EXPECT_STREQ(zaf_elf_dyn_reloc_section_name(in_.get(), r.input, r.rela), r.name);
    EXPECT_EQ(zaf_elf_find_dyn_reloc_section(in_.get(), input, r.rela), nullptr);
    zaf_sect *made = zaf_elf_make_dyn_reloc_section(input, in_.get(), 2, in_.get(), r.rela);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name, r.name);
    EXPECT_EQ(made->flags, r.made_flags);
    EXPECT_EQ(made->align_power, 2u);
    EXPECT_EQ(made->owner, in_.get());
    EXPECT_EQ(zaf_elf_section_data(made)->header.type, r.type);
    EXPECT_EQ(zaf_elf_section_data(input)->dynamic_reloc_section, made);
    EXPECT_EQ(zaf_elf_make_dyn_reloc_section(input, in_.get(), 2, in_.get(), r.rela), made);
    // Another input of the same name finds it by name and caches it.
    zaf_sect *twin = zaf_new_section_always_flags(in_.get(), r.input, r.flags);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(zaf_elf_find_dyn_reloc_section(in_.get(), twin, r.rela), made);
    EXPECT_EQ(zaf_elf_section_data(twin)->dynamic_reloc_section, made);
  }
  zaf_sect *odd = zaf_new_section_flags(in_.get(), ".odd", ZAF_SECT_ALLOC);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(zaf_elf_make_dyn_reloc_section(odd, in_.get(), 63, in_.get(), true), nullptr);
  EXPECT_EQ(zaf_elf_section_data(odd)->dynamic_reloc_section, nullptr);
}

// Records go at the section's count; one past the section's size is
// reported and not written.
TEST_F(ElfLinkRelocs, AppendsDynamicRelocationsWithinTheSection) {
  start_dynamic();
  for (bool rela : {false, true}) {
    SCOPED_TRACE(rela);
    const uint64_t size = rela ? 12 : 8;
    zaf_sect *s = zaf_new_section_flags(in_.get(), rela ? ".rela.dyn" : ".rel.dyn", ZAF_SECT_ALLOC);
    ASSERT_NE(s, nullptr);
    std::vector<unsigned char> room(3 * size, 0xee);
    s->contents = room.data();
    s->size = 2 * size;
    zt::recorded_assertions.clear();
    const elf_rel_rec record = {0x100, 0x17, 5};
    for (int i = 0; i < 3; i++) (rela ? zaf_elf_append_rela : zaf_elf_append_rel)(in_.get(), s, &record);
    EXPECT_EQ(le32(room.data() + size), 0x100u);
    EXPECT_EQ(le32(room.data() + size + 4), 0x17u);
    EXPECT_EQ(std::vector<unsigned char>(room.begin() + 2 * size, room.end()),
              std::vector<unsigned char>(size, 0xee));
    ASSERT_EQ(zt::recorded_assertions.size(), 1u);
    EXPECT_NE(zt::recorded_assertions[0].find("elflink"), std::string::npos);
    s->contents = nullptr;
  }
}

TEST_F(ElfLinkRelocs, GotEntriesAreAddressSized) {
  start_dynamic();
  EXPECT_EQ(_zaf_elf_got_entry_bytes(out_.get()), 4u);
  EXPECT_EQ(zaf_elf_backend(out_.get())->got_entry_size(out_.get(), nullptr, in_.get(), 3), 4u);
}

}  // namespace
