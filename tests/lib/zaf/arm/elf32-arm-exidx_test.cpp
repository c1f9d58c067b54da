// Exception index tables through whole ARM links: every entry of the
// output table decoded (prel31 targets at code addresses, sorted, the code
// covered to its end, a closing cannot-unwind entry), redundant entries
// deleted and identical inline ones merged, relocatable outputs with their
// R_ARM_PREL31 records, kept relocations following their entries, one
// PT_ARM_EXIDX, and tables whose size is not a whole number of entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/file_support.h"
#include "support/branch_follower.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr uint32_t SHT_ARM_EXIDX = 0x70000001;
constexpr uint32_t PT_ARM_EXIDX = 0x70000001;
constexpr uint32_t CANTUNWIND = 1;
constexpr uint32_t R_ARM_PREL31 = 42;

struct entry {
  uint32_t address;  // of the entry
  uint32_t target;   // word 0 decoded
  uint32_t word1;
};

uint32_t prel31(uint32_t place, uint32_t word) {
  const uint32_t offset = (word & 0x40000000u) ? (word | 0x80000000u) : (word & 0x7fffffffu);
  return place + offset;
}

std::vector<entry> entries_of(const std::string &image, const zt::elf32_headers &h) {
  std::vector<entry> out;
  const zt::elf32_section *s = zt::section_named(h, ".ARM.exidx");
  if (!s) return out;
  for (uint32_t at = 0; at + 8 <= s->size; at += 8)
    out.push_back({s->addr + at, prel31(s->addr + at, zt::get_u32(image, s->offset + at, h.big)),
                   zt::get_u32(image, s->offset + at + 4, h.big)});
  return out;
}

// The offsets and types of the records of the REL section that applies to
// the section named target.
std::vector<std::pair<uint32_t, uint32_t>> relocs_of(const std::string &image, const zt::elf32_headers &h,
                                                     const std::string &target) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const zt::elf32_section &s : h.sections) {
    if (s.type != 9 || s.info >= h.sections.size() || h.sections[s.info].name != target) continue;
    for (uint32_t at = 0; at + 8 <= s.size; at += 8)
      out.emplace_back(zt::get_u32(image, s.offset + at, h.big), zt::get_u32(image, s.offset + at + 4, h.big));
  }
  return out;
}

class ArmExidxLink : public zt::zaf_test {
 protected:
  zt::run_result link(bool big, const std::vector<std::string> &options, const std::vector<std::string> &inputs) {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", path("out")});
    for (const std::string &input : inputs)
      args.push_back(input.find('/') == std::string::npos ? zt::fixture(input) : input);
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }
  zt::temp_dir dir;
};

// What an output entry should be: the start of a function (or the end of
// one, "+" appended, for an entry covering what follows it), and whether
// it cannot unwind.
struct expected_entry {
  std::string at;
  bool cantunwind;
};

// The entries of linked outputs, one by one: the cannot-unwind entry that
// covers the code after a table-less section or a gap before a table's
// first function, the closing one at the end of the code, the second of
// two cannot-unwind entries deleted and the second of two identical inline
// entries merged (kept apart when merging is off); in both byte orders.
TEST_F(ArmExidxLink, EntriesCoverTheCodeSortedAndClosed) {
  struct link_case {
    const char *name;
    std::vector<std::string> inputs;
    std::vector<std::string> options;
    std::vector<expected_entry> entries;
  };
  const std::vector<link_case> cases = {
      {"a section without a table between two with tables",
       {"exidx-personality.o", "exidx-inline.o", "exidx-none.o", "exidx-twice.o"},
       {},
       {{"inline_fn", false}, {"plain_fn", true}, {"twice_a", false}, {"end", true}}},
      {"merging off",
       {"exidx-personality.o", "exidx-inline.o", "exidx-none.o", "exidx-twice.o"},
       {"--no-merge-exidx-entries"},
       {{"inline_fn", false}, {"plain_fn", true}, {"twice_a", false}, {"twice_b", false}, {"end", true}}},
      {"two cannot-unwind entries in a row",
       {"exidx-personality.o", "exidx-cantunwind.o", "exidx-twice.o"},
       {},
       {{"stop_a", true}, {"twice_a", false}, {"end", true}}},
      {"a table whose first function starts after its section",
       {"exidx-personality.o", "exidx-inline.o", "exidx-late.o"},
       {},
       {{"inline_fn", false}, {"inline_fn+", true}, {"late_fn", false}, {"end", true}}},
      {"big-endian", {"exidx-personality-be.o", "exidx-inline-be.o", "exidx-none-be.o", "exidx-twice-be.o"},
       {},
       {{"inline_fn", false}, {"plain_fn", true}, {"twice_a", false}, {"end", true}}},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool big = c.inputs[0].find("-be") != std::string::npos;
    const zt::run_result r = link(big, c.options, c.inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path("out"));
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    const zt::elf32_section *text = zt::section_named(h, ".text");
    const zt::elf32_section *exidx = zt::section_named(h, ".ARM.exidx");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(exidx, nullptr);
    EXPECT_EQ(exidx->type, SHT_ARM_EXIDX);
    ASSERT_LT(exidx->link, h.sections.size());
    EXPECT_EQ(h.sections[exidx->link].name, ".text");
    const std::vector<entry> got = entries_of(image, h);
    ASSERT_EQ(got.size(), c.entries.size());
    EXPECT_EQ(exidx->size, 8 * c.entries.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      const std::string &at = c.entries[i].at;
      uint32_t address = text->addr + text->size;
      bool thumb = false;
      if (at != "end") {
        const bool after = at.back() == '+';
        ASSERT_TRUE(follower.find(after ? at.substr(0, at.size() - 1) : at, address, thumb));
        if (after) address += 8;  // the inline functions are 8 bytes long
      }
      EXPECT_EQ(got[i].target, address);
      EXPECT_EQ(got[i].word1 == CANTUNWIND, c.entries[i].cantunwind);
      if (!c.entries[i].cantunwind) EXPECT_NE(got[i].word1 & 0x80000000u, 0u);
      if (i) EXPECT_LT(got[i - 1].target, got[i].target);
    }
    // One PT_ARM_EXIDX over the table.
    int exidx_segments = 0;
    for (const zt::elf32_segment &p : h.segments)
      if (p.type == PT_ARM_EXIDX) {
        exidx_segments++;
        EXPECT_EQ(p.vaddr, exidx->addr);
        EXPECT_EQ(p.filesz, exidx->size);
      }
    EXPECT_EQ(exidx_segments, 1);
  }
}

// Compiled C (-funwind-tables) and C++ (-fexceptions) tables: every entry
// lands on a function or the end of one inside .text, sorted, and the last
// one cannot unwind (the C++ object's two cannot-unwind entries leave one).
TEST_F(ArmExidxLink, CompiledTablesAreSortedAndClosed) {
  const zt::run_result r = link(false, {}, {"exidx-personality.o", "exidx-c.o", "exidx-cxx.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = zt::read_file(path("out"));
  const zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *text = zt::section_named(h, ".text");
  ASSERT_NE(text, nullptr);
  const std::vector<entry> got = entries_of(image, h);
  ASSERT_GE(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_GE(got[i].target, text->addr) << i;
    EXPECT_LE(got[i].target, text->addr + text->size) << i;
    if (i) EXPECT_LT(got[i - 1].target, got[i].target) << i;
    // Two cannot-unwind entries never follow each other.
    if (i) EXPECT_FALSE(got[i - 1].word1 == CANTUNWIND && got[i].word1 == CANTUNWIND) << i;
  }
  EXPECT_EQ(got.back().word1, CANTUNWIND);
}

// A relocatable link deletes nothing and adds no closing entry; the entry
// covering the code after the inline function holds that code's offset
// (the end of the earlier section) and gets an R_ARM_PREL31 of its own.  A
// final link that keeps relocations has one R_ARM_PREL31 at each entry,
// those of the deleted entries gone and the later ones moved back.
TEST_F(ArmExidxLink, RelocationsFollowTheEntries) {
  const std::vector<std::string> inputs = {"exidx-personality.o", "exidx-inline.o", "exidx-none.o",
                                           "exidx-cantunwind.o", "exidx-twice.o"};
  for (const bool relocatable : {true, false}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "final");
    const zt::run_result r = link(false, {relocatable ? "-r" : "--emit-relocs"}, inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path("out"));
    const zt::elf32_headers h = zt::read_elf32(image);
    const zt::elf32_section *exidx = zt::section_named(h, ".ARM.exidx");
    ASSERT_NE(exidx, nullptr);
    std::vector<uint32_t> words;
    for (uint32_t at = 0; at + 4 <= exidx->size; at += 4)
      words.push_back(zt::get_u32(image, exidx->offset + at, false));
    // Personality code 8 bytes, inline 8, none 4, two cannot-unwind 8,
    // twice 16.
    if (relocatable) {
      const std::vector<uint32_t> expected = {8,    0x80a8b0b0, 16,   1,    20,   1,
                                              24,   1,          28,   0x80a8b0b0, 36, 0x80a8b0b0};
      EXPECT_EQ(words, expected);
    } else {
      EXPECT_EQ(words.size(), 8u);
    }
    const uint32_t base = relocatable ? 0 : exidx->addr;
    std::multiset<uint32_t> prel31;
    for (const auto &[offset, info] : relocs_of(image, h, ".ARM.exidx"))
      if ((info & 0xff) == R_ARM_PREL31) prel31.insert(offset - base);
    std::multiset<uint32_t> slots;
    for (uint32_t at = 0; at < exidx->size; at += 8) slots.insert(at);
    EXPECT_EQ(prel31, slots);
  }
}

// Tables of 20 and 4 bytes (not whole entries) over 16 bytes of code, in
// both byte orders: the
// whole entries are read and copied, the closing entry follows them, the
// trailing bytes go out as they came and nothing else is touched.
TEST_F(ArmExidxLink, PartialEntriesAreCopiedAsTheyCame) {
  for (const auto &[table_size, big] : {std::pair{20u, false}, std::pair{4u, false}, std::pair{20u, true}}) {
    SCOPED_TRACE(std::to_string(table_size) + (big ? " big-endian" : ""));
    zt::elf32_builder b(big, 1, 40);
    const uint32_t text = b.add(".text", 1, 0x6, std::string(16, '\0'), 0, 0, 4);
    std::string table;
    if (table_size >= 8) table += b.u32(0) + b.u32(0x80a8b0b0) + b.u32(4) + b.u32(0x81b0b0b0);
    table += b.u32(0xdeadbeef);
    (void)b.add(".ARM.exidx", SHT_ARM_EXIDX, 0x82, table, text, 0, 4);
    {
      std::ofstream out(path("in.o"), std::ios::binary);
      out << b.build();
    }
    const zt::run_result r = link(big, {}, {path("in.o")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path("out"));
    const zt::elf32_headers h = zt::read_elf32(image);
    const zt::elf32_section *exidx = zt::section_named(h, ".ARM.exidx");
    const zt::elf32_section *code = zt::section_named(h, ".text");
    ASSERT_NE(exidx, nullptr);
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(exidx->size, table_size + 8);
    const uint32_t whole = table_size / 8 * 8;
    for (uint32_t at = 0; at < whole; at += 4)
      EXPECT_EQ(zt::get_u32(image, exidx->offset + at, big), zt::get_u32(table, at, big)) << at;
    EXPECT_EQ(prel31(exidx->addr + whole, zt::get_u32(image, exidx->offset + whole, big)), code->addr + 16);
    EXPECT_EQ(zt::get_u32(image, exidx->offset + whole + 4, big), CANTUNWIND);
    EXPECT_EQ(zt::get_u32(image, exidx->offset + whole + 8, big), 0xdeadbeefu);
  }
}

}  // namespace
