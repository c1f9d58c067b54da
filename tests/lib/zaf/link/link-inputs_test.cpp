// Links through the test driver of ARM objects built byte by byte that
// an ELF32 output cannot hold or that are damaged: sections past the 4 GiB
// address space, section groups that name a member twice, themselves, the
// symbol table or not a member's relocations, relocation sections that
// cannot be read, symbols whose section index names no section.  Each link
// either writes a sound output or fails with a message naming the file or
// the section, never with an assertion report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8, SHT_REL = 9, SHT_GROUP = 17;
constexpr uint32_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_INFO_LINK = 0x40, SHF_GROUP = 0x200;
constexpr uint32_t R_ARM_ABS32 = 2, R_ARM_CALL = 28;
constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3;
constexpr uint16_t SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;

// A symbol table entry, and the entries with their string table.
struct symbol {
  std::string name;
  uint32_t value;
  uint32_t size;
  uint8_t bind, type;
  uint16_t shndx;
};

struct symbol_table {
  std::string entries, strings;
  uint32_t first_global;
};

symbol_table make_symbols(const zt::elf32_builder &b, const std::vector<symbol> &symbols) {
  symbol_table t{std::string(16, '\0'), std::string(1, '\0'), 1};
  for (const symbol &s : symbols) {
    uint32_t name = 0;
    if (!s.name.empty()) {
      name = static_cast<uint32_t>(t.strings.size());
      t.strings += s.name + '\0';
    }
    t.entries += b.u32(name) + b.u32(s.value) + b.u32(s.size) +
                 std::string(1, static_cast<char>((s.bind << 4) | s.type)) + std::string(1, '\0') + b.u16(s.shndx);
    if (s.bind == STB_LOCAL) t.first_global = static_cast<uint32_t>(t.entries.size() / 16);
  }
  return t;
}

std::string rel(const zt::elf32_builder &b, uint32_t offset, uint32_t symbol, uint32_t type) {
  return b.u32(offset) + b.u32(symbol << 8 | type);
}

const std::string bx_lr("\x1e\xff\x2f\xe1", 4);

// An object of [1] .text (word, then "bx lr"), [2] .rel.text (the first
// rel_bytes of two records of rel_type at 0 against symbol 1, linked to
// header rel_link), [3] .symtab (the one symbol), [4] .strtab.
std::string code_object(const symbol &s, uint32_t word, uint32_t rel_type, uint32_t rel_link = 3,
                        uint32_t rel_bytes = 8) {
  zt::elf32_builder b;
  const symbol_table t = make_symbols(b, {s});
  b.add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, b.u32(word) + bx_lr, 0, 0, 4);
  b.add(".rel.text", SHT_REL, SHF_INFO_LINK, (rel(b, 0, 1, rel_type) + rel(b, 0, 1, rel_type)).substr(0, rel_bytes),
        rel_link, 1, 4, 8);
  b.add(".symtab", SHT_SYMTAB, 0, t.entries, 4, t.first_global, 4, 16);
  b.add(".strtab", SHT_STRTAB, 0, t.strings);
  return b.build();
}

class LinkInputsTest : public zt::zaf_test {
 protected:
  // Links the image (written as in.o) with the options; the output is out
  // (the last link's removed first).
  zt::run_result link(const std::string &image, std::vector<std::string> options = {}) {
    (void)unlink(out().c_str());
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out(), dir.write("in.o", image)});
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string out() const { return dir.path() + "/out"; }
  // The link failed with the message about in.o, and left no output.
  void expect_refused(const zt::run_result &r, const std::string &message) const {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("driver: " + dir.path() + "/in.o: " + message), std::string::npos) << r.err;
    EXPECT_EQ(access(out().c_str(), F_OK), -1);
  }

  zt::temp_dir dir;
};

// Allocated sections that end past 4 GiB, a common that does, and sections
// placed there are refused with a message naming the section; a section
// that ends at 4 GiB, or one of 0xffffffff bytes at 0 in a relocatable
// output, fits.
TEST_F(LinkInputsTest, SectionsPastFourGigabytesAreRefused) {
  const struct {
    const char *what;
    std::vector<uint32_t> nobits;   // sizes of .bigN sections (each its own output section)
    std::vector<symbol> commons;    // value (alignment), size
    std::vector<std::string> options;
    const char *section;            // named by the message; null: the link succeeds
  } rows[] = {
      {"a section of 0xffffffff", {0xffffffff}, {}, {}, ".big0"},
      {"two of 2 GiB", {0x80000000, 0x80000000}, {}, {}, ".big1"},
      {"common of 0xffffffff", {}, {{"big", 4, 0xffffffff, STB_GLOBAL, STT_OBJECT, SHN_COMMON}}, {}, "COMMON"},
      {"commons aligned at 2 GiB",
       {},
       {{"a", 0x80000000, 0x80000000, STB_GLOBAL, STT_OBJECT, SHN_COMMON},
        {"b", 0x80000000, 16, STB_GLOBAL, STT_OBJECT, SHN_COMMON}},
       {},
       "COMMON"},
      {"code placed near 4 GiB", {}, {}, {"--section-start", ".text=0xfffffffe"}, ".text"},
      {"code ending at 4 GiB", {}, {}, {"--section-start", ".text=0xfffffffc"}, nullptr},
      {"relocatable .bss of 0xffffffff", {0xffffffff}, {}, {"-r"}, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zt::elf32_builder b;
    b.add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, bx_lr, 0, 0, 4);
    for (size_t i = 0; i < row.nobits.size(); i++)
      b.add(".big" + std::to_string(i), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, "", 0, 0, 4, 0, 0, row.nobits[i]);
    if (!row.commons.empty()) {
      const symbol_table t = make_symbols(b, row.commons);
      const uint32_t strtab = static_cast<uint32_t>(row.nobits.size()) + 3;
      b.add(".symtab", SHT_SYMTAB, 0, t.entries, strtab, t.first_global, 4, 16);
      b.add(".strtab", SHT_STRTAB, 0, t.strings);
    }
    const zt::run_result r = link(b.build(), row.options);
    EXPECT_EQ(r.err.find("assertion"), std::string::npos) << r.err;
    if (!row.section) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("driver: " + out() + ": section `" + row.section + "' ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not fit in the 32-bit address space"), std::string::npos) << r.err;
    EXPECT_EQ(access(out().c_str(), F_OK), -1);
  }
}

// A relocatable link of a group that names its member twice, itself, the
// symbol table, or not its member's relocation section writes a group that
// names the member once, preceded by its relocation section, or refuses
// the input.
TEST_F(LinkInputsTest, DamagedGroupsGiveSoundGroupsOrRefusal) {
  // [1] .group [2] .text.f [3] .rel.text.f [4] .symtab [5] .strtab
  const struct {
    const char *what;
    std::vector<uint32_t> members;
    bool rel_in_group;  // the relocation section is marked a group member
  } rows[] = {
      {"sound", {3, 2}, true},
      {"member twice", {3, 2, 2}, true},
      {"itself", {1, 3, 2}, true},
      {"symbol table", {3, 2, 4}, true},
      {"relocations not listed", {2}, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zt::elf32_builder b;
    std::string words = b.u32(1);  // GRP_COMDAT
    for (uint32_t m : row.members) words += b.u32(m);
    const symbol_table t =
        make_symbols(b, {{"", 0, 0, STB_LOCAL, STT_SECTION, 2}, {"f", 0, 8, STB_GLOBAL, STT_FUNC, 2}});
    b.add(".group", SHT_GROUP, 0, words, 4, 2, 4, 4);
    b.add(".text.f", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, bx_lr + b.u32(0), 0, 0, 4);
    b.add(".rel.text.f", SHT_REL, SHF_INFO_LINK | (row.rel_in_group ? SHF_GROUP : 0), rel(b, 4, 2, R_ARM_ABS32), 4, 2,
          4, 8);
    b.add(".symtab", SHT_SYMTAB, 0, t.entries, 5, t.first_global, 4, 16);
    b.add(".strtab", SHT_STRTAB, 0, t.strings);
    const zt::run_result r = link(b.build(), {"-r"});
    EXPECT_EQ(r.err.find("assertion"), std::string::npos) << r.err;
    if (r.status != 0) {
      EXPECT_NE(r.err.find(dir.path() + "/in.o"), std::string::npos) << r.err;
      continue;
    }
    const std::string image = zt::read_file(out());
    const zt::elf32_headers h = zt::read_elf32(image);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
    const zt::elf32_section *group = zt::section_named(h, ".group");
    ASSERT_NE(group, nullptr);
    std::vector<std::string> listed;
    for (uint32_t at = 4; at < group->size; at += 4) {
      const uint32_t index = zt::get_u32(image, group->offset + at, false);
      ASSERT_LT(index, h.sections.size());
      listed.push_back(h.sections[index].name);
      EXPECT_TRUE(h.sections[index].flags & SHF_GROUP) << listed.back();
    }
    EXPECT_EQ(listed, (std::vector<std::string>{".rel.text.f", ".text.f"}));
  }
}

// A relocation section that the link cannot read (linked to no symbol
// table, or not whole records) fails the link, naming the file and the
// section; the sound one links.
TEST_F(LinkInputsTest, UnreadableRelocationSectionsFailTheLink) {
  // [1] .text [2] .rel.text [3] .symtab [4] .strtab; "bl foo" at 0, foo at 4.
  const struct {
    const char *what;
    uint32_t link;
    uint32_t records;  // bytes of relocation records
    const char *message;  // null: the link succeeds
  } rows[] = {
      {"sound", 3, 8, nullptr},
      {"no link", 0, 8, "relocation section `.rel.text' links to section 0, not to the symbol table"},
      {"link to the strings", 4, 8, "relocation section `.rel.text' links to section 4, not to the symbol table"},
      {"part of a record", 3, 12,
       "relocation section `.rel.text' has a size (0xc) that is not a multiple of its entry size (8)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const zt::run_result r =
        link(code_object({"foo", 4, 4, STB_GLOBAL, STT_FUNC, 1}, 0xebfffffe, R_ARM_CALL, row.link, row.records));
    if (row.message)
      expect_refused(r, row.message);
    else
      EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A symbol, global or local, whose section index names no section (beyond
// the table, a reserved index the format does not define, a relocation
// section, the symbol table) fails the link with a message naming the file
// and the symbol.  The symbol table as the readers see it is unchanged:
// such a symbol reads as absolute.
TEST_F(LinkInputsTest, SymbolsInNoSectionFailTheLink) {
  // [1] .text [2] .rel.text [3] .symtab [4] .strtab
  const struct {
    const char *what;
    uint8_t bind;
    uint16_t shndx;
    bool fails;
  } rows[] = {
      {"in .text", STB_GLOBAL, 1, false},     {"absolute", STB_GLOBAL, SHN_ABS, false},
      {"beyond the table", STB_GLOBAL, 50, true}, {"local beyond the table", STB_LOCAL, 50, true},
      {"reserved", STB_GLOBAL, 0xff05, true},  {"relocation section", STB_GLOBAL, 2, true},
      {"symbol table", STB_LOCAL, 3, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const zt::run_result r = link(code_object({"odd", 0, 0, row.bind, STT_NOTYPE, row.shndx}, 0, R_ARM_ABS32));
    if (!row.fails) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    char index[16];
    snprintf(index, sizeof index, "%#x", row.shndx);
    expect_refused(r, "symbol `odd' (number 1) has section index " + std::string(index) + ", which names no section");
    const zt::run_result dump = zt::run(ZAF_TEST_DRIVER, {"dump", dir.path() + "/in.o"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("symbol odd value 0x0 flags "), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find(" section *ABS*\n"), std::string::npos) << dump.out;
  }
}

}  // namespace
