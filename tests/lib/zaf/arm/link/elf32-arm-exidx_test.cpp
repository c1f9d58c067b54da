// Exception index tables through whole ARM links: every entry of the
// output table decoded (prel31 targets at code addresses, sorted, the code
// covered to its end, a closing cannot-unwind entry), redundant entries
// deleted and identical inline ones merged, relocatable outputs with their
// R_ARM_PREL31 records, kept relocations following their entries, one
// PT_ARM_EXIDX, tables whose size is not a whole number of entries, and
// the tables of code in sections of its own gathered into one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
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

// The PT_ARM_EXIDX headers of an output, each checked to hold table.
int exidx_segments(const zt::elf32_headers &h, const zt::elf32_section &table) {
  int count = 0;
  for (const zt::elf32_segment &p : h.segments)
    if (p.type == PT_ARM_EXIDX) {
      count++;
      EXPECT_EQ(p.vaddr, table.addr);
      EXPECT_EQ(p.filesz, table.size);
    }
  return count;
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
    EXPECT_EQ(exidx_segments(h, *exidx), 1);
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

// The sections of an output's index tables.
std::vector<const zt::elf32_section *> tables_of(const zt::elf32_headers &h) {
  std::vector<const zt::elf32_section *> out;
  for (const zt::elf32_section &s : h.sections)
    if (s.type == SHT_ARM_EXIDX) out.push_back(&s);
  return out;
}

// The second word of the entry of each function that starts an entry.
std::map<std::string, uint32_t> entries_by_function(const std::vector<entry> &entries,
                                                    const zt::branch_follower &follower) {
  std::map<std::string, uint32_t> out;
  for (const entry &e : entries) {
    const auto [first, last] = follower.functions().equal_range(e.target);
    for (auto i = first; i != last; ++i) out[i->second.name] = e.word1;
  }
  return out;
}

// ARM and Thumb code with a section and a table per function, in two
// objects, linked with the objects' order as the address order (the code
// gathered in .text) and against it (sections named by --section-start
// kept apart at their addresses), and with a linkonce function and table
// ahead of them at the highest address: the tables gather into one
// ".ARM.exidx" under one PT_ARM_EXIDX, linked to the lowest code, an entry
// at each function in address order, each function covered up to its end
// (the next entry starts there or later), a cannot-unwind entry closing
// the last one; ld.lld gives each compiled function the same entry.  A relocatable link
// keeps the tables apart under their own names.
TEST_F(ArmExidxLink, TablesOfCodeInSectionsOfItsOwnGatherSorted) {
  const std::vector<std::string> inputs = {"exidx-order-a.o", "exidx-order-b.o", "exidx-personality.o"};
  const std::vector<std::string> compiled = {"a_first", "a_second", "a_third", "order_sink", "b_first", "b_second"};
  const std::set<std::string> thumb_code = {"order_sink", "b_first", "b_second"};
  struct order_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> first_inputs;
    std::vector<std::string> address_order;
  };
  const std::vector<order_case> cases = {
      {"in the objects' order", {}, {}, compiled},
      {"against the objects' order",
       {"--section-start", ".text.a_second=0x30000", "--section-start", ".text.b_first=0x20000"},
       {},
       {"a_first", "a_third", "order_sink", "b_second", "b_first", "a_second"}},
      {"a linkonce table",
       {"--section-start", ".gnu.linkonce.t.lo_fn=0x40000", "--section-start", ".text.a_first=0x10000"},
       {"exidx-linkonce.o"},
       {"a_second", "a_third", "order_sink", "b_first", "b_second", "a_first", "lo_fn"}},
  };
  const std::string lld_image = zt::read_file(zt::fixture("exidx-order-lld.elf"));
  const zt::branch_follower lld(lld_image);
  const std::map<std::string, uint32_t> lld_entries = entries_by_function(entries_of(lld_image, lld.headers()), lld);
  // The same unwinding for each compiled function as ld.lld's output gives
  // it.
  auto expect_as_lld = [&](const std::vector<entry> &got, const zt::branch_follower &follower) {
    const std::map<std::string, uint32_t> ours = entries_by_function(got, follower);
    for (const std::string &name : compiled) {
      ASSERT_EQ(ours.count(name), 1u) << name;
      ASSERT_EQ(lld_entries.count(name), 1u) << name;
      EXPECT_EQ(ours.at(name), lld_entries.at(name)) << name;
    }
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> all = c.first_inputs;
    all.insert(all.end(), inputs.begin(), inputs.end());
    const zt::run_result r = link(false, c.options, all);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path("out"));
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    const std::vector<const zt::elf32_section *> tables = tables_of(h);
    ASSERT_EQ(tables.size(), 1u);
    const zt::elf32_section *exidx = tables[0];
    EXPECT_EQ(exidx->name, ".ARM.exidx");
    EXPECT_EQ(exidx_segments(h, *exidx), 1);
    // Each function starts a section of its own, or lies in .text where
    // the others gathered, its code as long as its symbol says.
    std::map<std::string, uint32_t> sizes;
    for (const zt::elf32_symbol &symbol : zt::read_elf32_symbols(image, h)) sizes[symbol.name] = symbol.size;
    std::vector<uint32_t> starts, ends;
    std::vector<const zt::elf32_section *> sections;
    for (const std::string &name : c.address_order) {
      uint32_t address = 0;
      bool thumb = false;
      ASSERT_TRUE(follower.find(name, address, thumb)) << name;
      EXPECT_EQ(thumb, thumb_code.count(name) != 0) << name;
      const zt::elf32_section *code = zt::section_named(h, (name == "lo_fn" ? ".gnu.linkonce.t." : ".text.") + name);
      if (!code) code = zt::section_named(h, ".text");
      ASSERT_NE(code, nullptr) << name;
      if (code->name != ".text") EXPECT_EQ(code->addr, address) << name;
      EXPECT_GE(address, code->addr) << name;
      EXPECT_LT(address, code->addr + code->size) << name;
      if (!starts.empty()) EXPECT_LT(starts.back(), address) << name;
      starts.push_back(address);
      ends.push_back(code->name == ".text" ? address + sizes[name] : code->addr + code->size);
      sections.push_back(code);
    }
    ASSERT_LT(exidx->link, h.sections.size());
    EXPECT_EQ(h.sections[exidx->link].name, sections[0]->name);
    // An entry at each function's start; one between them closes code
    // that no table covers (the personality routine's), after the end of
    // the function before it.
    const std::vector<entry> got = entries_of(image, h);
    ASSERT_GT(got.size(), starts.size());
    size_t k = 0;
    for (size_t i = 0; i < starts.size(); i++, k++) {
      SCOPED_TRACE(c.address_order[i]);
      for (; k < got.size() && got[k].target < starts[i]; k++) {
        EXPECT_EQ(got[k].word1, CANTUNWIND);
        EXPECT_GE(got[k].target, i ? ends[i - 1] : 0);
      }
      ASSERT_LT(k + 1, got.size());
      EXPECT_EQ(got[k].target, starts[i]);
      EXPECT_NE(got[k].word1 & 0x80000000u, 0u);  // inline unwinding
      EXPECT_LT(got[k].target, got[k + 1].target);
      EXPECT_GE(got[k + 1].target, ends[i]);
    }
    EXPECT_EQ(k + 1, got.size());
    EXPECT_EQ(got.back().target, ends.back());
    EXPECT_EQ(got.back().word1, CANTUNWIND);
    expect_as_lld(got, follower);
  }
  // ld.lld's own table is sorted too.
  const std::vector<entry> lld_table = entries_of(lld_image, lld.headers());
  for (size_t i = 1; i < lld_table.size(); i++) EXPECT_LE(lld_table[i - 1].target, lld_table[i].target) << i;
  // A relocatable output keeps a table per function, under its name; a
  // final link of it gathers them.
  zt::run_result r = link(false, {"-r"}, inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(path("out")));
  std::set<std::string> names;
  for (const zt::elf32_section *table : tables_of(h)) names.insert(table->name);
  const std::set<std::string> expected = {".ARM.exidx.text.a_first",    ".ARM.exidx.text.a_second",
                                          ".ARM.exidx.text.a_third",    ".ARM.exidx.text.order_sink",
                                          ".ARM.exidx.text.b_first",    ".ARM.exidx.text.b_second"};
  EXPECT_EQ(names, expected);
  ASSERT_EQ(std::rename(path("out").c_str(), path("partial.o").c_str()), 0);
  r = link(false, {}, {path("partial.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = zt::read_file(path("out"));
  const zt::branch_follower follower(image);
  ASSERT_EQ(tables_of(follower.headers()).size(), 1u);
  const std::vector<entry> got = entries_of(image, follower.headers());
  ASSERT_FALSE(got.empty());
  for (size_t i = 1; i < got.size(); i++) EXPECT_LT(got[i - 1].target, got[i].target) << i;
  EXPECT_EQ(got.back().word1, CANTUNWIND);
  expect_as_lld(got, follower);
}

}  // namespace
