// Sections linked once: COMDAT groups of two C++ objects, link-once
// sections against one-member groups, the kept copy that stands for a
// discarded section, symbol matching and the section symbol index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "zaf/elf/link/elflink.h"

namespace {

std::vector<std::string> link_messages;

void record_link_message(const char *format, ...) { link_messages.push_back(format); }

class ElfLinkGroups : public zt::assertion_test {
 protected:
  void SetUp() override {
    zt::assertion_test::SetUp();
    link_messages.clear();
    callbacks_.error_message = record_link_message;
    params_.callbacks = &callbacks_;
    ASSERT_TRUE(zaf_linked_groups_init());
  }
  void TearDown() override {
    zaf_linked_groups_free();
    files_.clear();
    zt::assertion_test::TearDown();
  }
  zaf_file *open(const char *name) {
    zt::file_ptr f(zaf_open_input(zt::fixture(name).c_str(), nullptr));
    if (!f || !zaf_identify_format(f.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    files_.push_back(std::move(f));
    return files_.back().get();
  }
  // Offers every section of the files, in order, as a link would; the
  // sections dropped.
  std::vector<zaf_sect *> offer(const std::vector<zaf_file *> &files) {
    std::vector<zaf_sect *> dropped;
    for (zaf_file *f : files)
      for (zaf_sect *s = f->sections; s; s = s->next)
        if (f->target->handle_duplicate_section(f, s, &params_)) dropped.push_back(s);
    return dropped;
  }
  // The group section of the named member.
  static zaf_sect *group_of(zaf_file *f, const char *member) {
    zaf_sect *s = zaf_find_section(f, member);
    return s ? zaf_elf_section_data(s)->group_section : nullptr;
  }
  static zaf_sect *named(zaf_file *f, const char *name) { return zaf_find_section(f, name); }

  zaf_link_callbacks callbacks_{};
  zaf_link_params params_{};
  std::vector<zt::file_ptr> files_;
  size_t recorded_messages_start_ = 0;
};

constexpr const char *inline_text = ".text._Z12scaled_twicei";
constexpr const char *inline_index = ".ARM.exidx.text._Z12scaled_twicei";

// The second object's group goes whole: its group section and every member
// are discarded, the members recording the first group as kept section;
// relocations against its code use the first object's code, its index
// section (no symbols) has no kept copy.
TEST_F(ElfLinkGroups, TheSecondGroupOfTheSameSignatureGoesWhole) {
  zaf_file *a = open("groups-a.o");
  zaf_file *b = open("groups-b.o");
  ASSERT_TRUE(a && b);
  zaf_sect *kept_group = group_of(a, inline_text);
  zaf_sect *group = group_of(b, inline_text);
  ASSERT_TRUE(kept_group && group);
  const std::vector<zaf_sect *> dropped = offer({a, b});
  EXPECT_EQ(dropped, std::vector<zaf_sect *>{group});
  EXPECT_EQ(group->output_section, &zaf_abs_section);
  EXPECT_EQ(group->kept_section, kept_group);
  for (const char *name : {inline_text, inline_index}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(named(b, name)->output_section, &zaf_abs_section);
    EXPECT_EQ(named(b, name)->kept_section, kept_group);
    EXPECT_EQ(named(a, name)->output_section, nullptr);
  }
  EXPECT_EQ(_zaf_elf_kept_section_for(named(b, inline_text), &params_), named(a, inline_text));
  EXPECT_EQ(named(b, inline_text)->kept_section, named(a, inline_text));
  EXPECT_EQ(_zaf_elf_kept_section_for(named(b, inline_index), &params_), nullptr);
  EXPECT_EQ(named(b, inline_index)->kept_section, nullptr);
  EXPECT_TRUE(link_messages.empty());
}

// Link-once sections against one-member groups of the same key, in both
// orders: the one seen second is discarded when the symbols agree; a kept
// copy of another size redirects nothing; a read-only link-once section
// goes when another file's text copy of its key came first.
TEST_F(ElfLinkGroups, LinkOnceSectionsAgainstOneMemberGroups) {
  struct row {
    bool once_first;
    const char *section;  // of groups-once.o (o) or groups-comdat.o (c)
    char file;
    bool discarded;
    const char *kept;        // the section recorded as kept, "" none
    const char *redirected;  // what _zaf_elf_kept_section_for gives, "" null
  } rows[] = {
      {true, ".text.foo", 'c', true, ".gnu.linkonce.t.foo", ".gnu.linkonce.t.foo"},
      {true, ".text.bar", 'c', true, ".gnu.linkonce.t.bar", ""},
      {true, ".gnu.linkonce.r.F", 'c', true, "", ""},
      {true, ".gnu.linkonce.t.foo", 'o', false, "", ""},
      {false, ".gnu.linkonce.t.foo", 'o', true, ".text.foo", ".text.foo"},
      {false, ".gnu.linkonce.t.bar", 'o', true, ".text.bar", ""},
      {false, ".gnu.linkonce.r.F", 'c', false, "", ""},
      {false, ".gnu.linkonce.t.F", 'o', false, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.section) + (r.once_first ? " once first" : " comdat first"));
    zaf_linked_groups_free();
    ASSERT_TRUE(zaf_linked_groups_init());
    files_.clear();
    zaf_file *once = open("groups-once.o");
    zaf_file *comdat = open("groups-comdat.o");
    ASSERT_TRUE(once && comdat);
    (void)offer(r.once_first ? std::vector<zaf_file *>{once, comdat} : std::vector<zaf_file *>{comdat, once});
    zaf_file *owner = r.file == 'o' ? once : comdat;
    zaf_file *other = r.file == 'o' ? comdat : once;
    zaf_sect *s = named(owner, r.section);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->output_section == &zaf_abs_section, r.discarded);
    EXPECT_EQ(s->kept_section, *r.kept ? named(other, r.kept) : nullptr);
    if (r.discarded && r.file == 'c' && strncmp(r.section, ".text.", 6) == 0) {
      zaf_sect *group = group_of(comdat, r.section);
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(group->output_section, &zaf_abs_section);
    }
    EXPECT_EQ(_zaf_elf_kept_section_for(s, &params_), *r.redirected ? named(other, r.redirected) : nullptr);
  }
}

// Symbol matching gives the same answers through the cached per-file index
// (link parameters that do not save memory) and through the whole tables
// (no parameters, or the save-memory option); only the first builds the
// cache.
TEST_F(ElfLinkGroups, SymbolMatchingWithAndWithoutTheCachedIndex) {
  zaf_file *a = open("groups-a.o");
  zaf_file *b = open("groups-b.o");
  zaf_file *once = open("groups-once.o");
  zaf_file *comdat = open("groups-comdat.o");
  ASSERT_TRUE(a && b && once && comdat);
  struct row {
    zaf_sect *first;
    zaf_sect *second;
    bool match;
  } rows[] = {
      {named(a, inline_text), named(b, inline_text), true},
      {named(once, ".gnu.linkonce.t.bar"), named(comdat, ".text.bar"), true},  // sizes are not compared
      {named(once, ".gnu.linkonce.t.foo"), named(comdat, ".text.bar"), false},
      {named(a, ".text"), named(b, ".text"), false},            // use_a against use_b
      {named(a, inline_index), named(b, inline_index), false},  // no symbols
      {named(a, inline_text), named(b, inline_index), false},   // other section types
      {named(once, ".gnu.linkonce.t.F"), named(comdat, ".gnu.linkonce.r.F"), false},
  };
  zaf_link_params saving{};
  saving.reduce_memory = 1;
  for (zaf_link_params *params : {static_cast<zaf_link_params *>(nullptr), &saving, &params_}) {
    for (const row &r : rows) {
      ASSERT_TRUE(r.first && r.second);
      SCOPED_TRACE(std::string(r.first->name) + " / " + r.second->name);
      EXPECT_EQ(zaf_elf_match_section_symbols(r.first, r.second, params), r.match);
    }
    for (zaf_file *f : {a, b, once, comdat})
      EXPECT_EQ(zaf_elf_data(f)->sorted_symbol_index != nullptr, params == &params_) << f->path;
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// The index lists the symbols of each section with a non-zero index, in
// ascending section order and table order within a section, after a header
// whose first record counts the sections.
TEST_F(ElfLinkGroups, SectionSymbolIndex) {
  struct sym {
    int32_t shndx;
    uint32_t name;
  } table[] = {{0, 1}, {3, 2}, {1, 3}, {3, 4}, {2, 5}, {1, 6}, {0, 7}, {3, 8}};
  std::vector<elf_sym_rec> symbols;
  for (const sym &s : table) {
    elf_sym_rec r{};
    r.shndx = s.shndx;
    r.name = s.name;
    r.info = static_cast<uint8_t>(s.name * 16);
    r.other = static_cast<uint8_t>(s.name);
    symbols.push_back(r);
  }
  elf_section_symbol_header *index = elf_link_build_section_symbol_index(symbols.size(), symbols.data());
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index[0].count, 3u);
  const std::vector<std::vector<uint32_t>> expected = {{3, 6}, {5}, {2, 4, 8}};
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(index[i + 1].section_index, i + 1);
    std::vector<uint32_t> names;
    for (uint64_t k = 0; k < index[i + 1].count; k++) {
      const elf_section_symbol_entry &e = index[i + 1].entries[k];
      EXPECT_EQ(e.info, static_cast<uint8_t>(e.name * 16));
      EXPECT_EQ(e.other, static_cast<uint8_t>(e.name));
      names.push_back(e.name);
    }
    EXPECT_EQ(names, expected[i]);
  }
  free(index);                                                                                // one block
  elf_section_symbol_header *empty = elf_link_build_section_symbol_index(2, symbols.data());  // index 0, then 3
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0].count, 1u);
  free(empty);
  elf_section_symbol_header *none = elf_link_build_section_symbol_index(0, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0].count, 0u);
  free(none);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// An output whose SHF_LINK_ORDER section links to a code section discarded
// as a duplicate links to the output section of its kept copy; without a
// kept copy the write fails.
TEST_F(ElfLinkGroups, ALinkOrderSectionFollowsTheKeptCopyOfItsDiscardedSection) {
  constexpr uint32_t code = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_CODE;
  constexpr uint32_t ro = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
  for (const bool with_kept_copy : {true, false}) {
    SCOPED_TRACE(with_kept_copy);
    zaf_linked_groups_free();
    ASSERT_TRUE(zaf_linked_groups_init());
    files_.clear();
    recorded_messages_start_ = zt::recorded_messages.size();
    zaf_file *a = open("groups-a.o");
    zaf_file *b = open("groups-b.o");
    ASSERT_TRUE(a && b);
    (void)offer({a, b});
    zt::temp_dir dir;
    const std::string path = dir.path() + "/out.o";
    zt::file_ptr out(zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1));
    ASSERT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
    zaf_sect *text = zaf_new_section_always_flags(out.get(), ".text", code);
    zaf_sect *exidx = zaf_new_section_always_flags(out.get(), ".ARM.exidx", ro);
    ASSERT_TRUE(text && exidx);
    text->size = 12;
    exidx->size = 8;
    named(a, inline_text)->output_section = text;
    zaf_sect *discarded = named(b, inline_text);
    if (!with_kept_copy) discarded->kept_section = nullptr;
    zaf_elf_section_data(exidx)->linked_to = discarded;
    const std::vector<unsigned char> bytes(12, 0);
    const bool written = zaf_section_write_contents(out.get(), text, bytes.data(), 0, 12) &&
                         zaf_section_write_contents(out.get(), exidx, bytes.data(), 0, 8);
    EXPECT_EQ(written, with_kept_copy);
    bool found = false;
    for (size_t i = recorded_messages_start_; i < zt::recorded_messages.size(); i++)
      if (zt::recorded_messages[i].find("points to discarded section "
                                        "`.text._Z12scaled_twicei[_Z12scaled_twicei]'") != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << testing::PrintToString(zt::recorded_messages);
    if (!with_kept_copy) {
      EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
      continue;
    }
    ASSERT_TRUE(zaf_close_file(out.release()));
    const zt::elf32_headers h = zt::read_elf32(zt::read_file(path));
    const zt::elf32_section *index = zt::section_named(h, ".ARM.exidx");
    ASSERT_NE(index, nullptr);
    ASSERT_LT(index->link, h.sections.size());
    EXPECT_EQ(h.sections[index->link].name, ".text");
  }
}

// Linked by the test driver, the two objects give one copy of the inline
// function: the second group's code, index and local symbols stay out.
// Both byte orders lay the output out alike.
TEST(ElfLinkGroupsDriver, TwoObjectsSharingAnInlineFunctionLinkOneCopy) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    zt::temp_dir dir;
    const std::string out_path = dir.path() + "/linked.o";
    const std::string suffix = big ? "-be.o" : ".o";
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "-o",
                                                 out_path, zt::fixture("groups-a" + suffix),
                                                 zt::fixture("groups-b" + suffix)});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zt::run(ZAF_TEST_DRIVER, {"dump", out_path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file header and four program headers (0xb4 bytes) lead the page
    // at 0x8000; the sections follow them.  The one copy of the inline
    // function lies in .text between the two objects' code (0x14 bytes
    // each).  Every function cannot unwind: the index, the inline
    // function's table gathered into it, keeps the first cannot-unwind
    // entry, which covers the code up to the end, and drops the two that
    // follow it.
    for (const char *line : {"section .text type 0x1 flags 0x6 addr 0x80b4 size 0x34 ",
                             "section .ARM.exidx type 0x70000001 flags 0x82 addr 0x80e8 size 0x8 ",
                             "symbol _Z12scaled_twicei value 0x14 flags 0x88 section .text\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("section .ARM.exidx."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("section .text."), std::string::npos) << r.out;
    const size_t first = r.out.find("symbol $a.1 ");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("symbol $a.1 ", first + 1), std::string::npos) << r.out;
  }
}

// The word at an address of the image's executable sections; 0 when none
// holds it.
uint32_t code_word(const std::string &image, const zt::elf32_headers &h, uint32_t address) {
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & 0x4) && s.addr <= address && address - s.addr + 4 <= s.size)
      return zt::get_u32(image, s.offset + (address - s.addr), h.big);
  return 0;
}

// Where the ARM B instruction at an address goes.
uint32_t arm_branch_target(const std::string &image, const zt::elf32_headers &h, uint32_t address) {
  const int32_t offset = static_cast<int32_t>((code_word(image, h, address) & 0xffffff) << 8) >> 6;
  return address + 8 + static_cast<uint32_t>(offset);
}

// Two objects with copies of a strong global function kept_fn (in COMDAT
// groups of its name, or in link-once sections of one name), each calling
// it: an executable, and a relocatable object then linked alone, hold one
// copy of kept_fn, the first object's (mov r0, #5), which both calls
// reach.  The second copy may come from an archive member too.
TEST(ElfLinkGroupsDriver, StrongGlobalsOfDuplicateCopiesTakeTheKeptCopy) {
  struct copies {
    const char *a, *b;
    const char *section;  // that holds the kept copy in the relocatable output
  };
  const copies kinds[] = {{"dup-comdat-a.o", "dup-comdat-b.o", ".text.kept_fn"},
                          {"dup-comdat-a.o", "dup-comdat-b.a", ".text.kept_fn"},
                          {"dup-once-a.o", "dup-once-b.o", ".gnu.linkonce.t.kept_fn"}};
  zt::temp_dir dir;
  const std::string start = zt::fixture("dup-start.o"), exe = dir.path() + "/exe", partial = dir.path() + "/partial.o";
  for (const copies &c : kinds)
    for (const bool relocatable : {false, true}) {
      SCOPED_TRACE(std::string(c.a) + " " + c.b + (relocatable ? ", relocatable first" : ""));
      std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm"};
      if (relocatable) args.push_back("-r");
      args.insert(args.end(), {"-o", relocatable ? partial : exe, start, zt::fixture(c.a), zt::fixture(c.b)});
      zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (relocatable) {
        // One copy section (and, for groups, one group), one kept_fn.
        r = zt::run(ZAF_TEST_DRIVER, {"dump", partial});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string copy_line = std::string("section ") + c.section + " ";
        const size_t copy_at = r.out.find(copy_line);
        EXPECT_NE(copy_at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(copy_line, copy_at + 1), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("type 0x11 "), r.out.rfind("type 0x11 ")) << r.out;
        const size_t symbol_at = r.out.find("symbol kept_fn ");
        EXPECT_NE(symbol_at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("symbol kept_fn ", symbol_at + 1), std::string::npos) << r.out;
        r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "-o", exe, partial});
        ASSERT_EQ(r.status, 0) << r.err;
      }
      for (const std::string &problem : zt::readelf_problems(exe, true)) ADD_FAILURE() << problem;
      const std::string image = zt::read_file(exe);
      const zt::elf32_headers h = zt::read_elf32(image);
      const auto symbols = zt::symtab_of(image, h);
      ASSERT_EQ(symbols.count("kept_fn"), 1u);
      const uint32_t kept = symbols.find("kept_fn")->second.value;
      // _start (7 words), use_a, use_b and the one copy of kept_fn.
      uint32_t code_size = 0;
      for (const zt::elf32_section &s : h.sections)
        if (s.flags & 0x4) code_size += s.size;
      EXPECT_EQ(code_size, 0x2cu);
      EXPECT_EQ(code_word(image, h, kept), 0xe3a00005u);  // mov r0, #5
      for (const char *caller : {"use_a", "use_b"}) {
        ASSERT_EQ(symbols.count(caller), 1u) << caller;
        EXPECT_EQ(arm_branch_target(image, h, symbols.find(caller)->second.value), kept) << caller;
      }
    }
}

// A definition outside such copies still clashes with one, whichever comes
// first: the link fails, and the report names the second file (an archive
// member as archive(member)) and the first.
TEST(ElfLinkGroupsDriver, APlainStrongDefinitionClashesWithACopy) {
  struct clash {
    const char *first, *second;
    std::string second_named;
  };
  const clash cases[] = {
      {"dup-comdat-a.o", "dup-plain.o", zt::fixture("dup-plain.o")},
      {"dup-plain.o", "dup-once-b.o", zt::fixture("dup-once-b.o")},
      {"dup-plain.o", "dup-comdat-b.a", zt::fixture("dup-comdat-b.a") + "(dup-comdat-b.o)"},
  };
  zt::temp_dir dir;
  for (const clash &c : cases)
    for (const bool relocatable : {false, true}) {
      SCOPED_TRACE(std::string(c.first) + " " + c.second + (relocatable ? ", relocatable" : ""));
      std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm"};
      if (relocatable) args.push_back("-r");
      const std::string out = dir.path() + "/clash";
      args.insert(args.end(), {"-o", out, zt::fixture("dup-start.o"), zt::fixture(c.first), zt::fixture(c.second)});
      const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      EXPECT_NE(r.status, 0);
      const std::string report =
          c.second_named + ": multiple definition of `kept_fn'; " + zt::fixture(c.first) + ": first defined here\n";
      EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0) << "a failed link left " << out;
    }
}

}  // namespace
