// The debug-information reader on byte-built units, abbreviations, line
// programs and range lists wrapped in small ARM executables: messages and
// results for damaged and unusual inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "lib/zaf/dwarf/dwarf_support.h"
#include "util/hashtab.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/libzaf.h"

namespace {

using bytes = std::string;

bytes u8(unsigned v) { return bytes(1, static_cast<char>(v)); }
bytes u16(unsigned v) { return u8(v & 0xff) + u8((v >> 8) & 0xff); }
bytes u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }
bytes u64(uint64_t v) { return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32)); }
bytes uleb(uint64_t v) {
  bytes out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out += static_cast<char>(b | (v ? 0x80 : 0));
  } while (v);
  return out;
}
bytes sleb(int64_t v) {
  bytes out;
  for (;;) {
    unsigned char b = v & 0x7f;
    v >>= 7;
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out += static_cast<char>(b | (done ? 0 : 0x80));
    if (done) return out;
  }
}
bytes str(const char *s) { return bytes(s) + u8(0); }

// An abbreviation: number, tag, children, then (name, form) pairs.
bytes abbrev(unsigned number, unsigned tag, bool children, std::initializer_list<std::pair<unsigned, unsigned>> attrs) {
  bytes out = uleb(number) + uleb(tag) + u8(children);
  for (auto [name, form] : attrs) out += uleb(name) + uleb(form);
  return out + u8(0) + u8(0);
}

// A 32-bit unit of version 2-4 around DIE bytes.
bytes unit_v4(const bytes &dies, unsigned version = 4, unsigned addr_size = 4, uint32_t abbrev_offset = 0) {
  bytes body = u16(version) + u32(abbrev_offset) + u8(addr_size) + dies;
  return u32(static_cast<uint32_t>(body.size())) + body;
}
// unit_type 5 (split compile) has an 8-byte id, 6 (split type) a
// signature and a type offset.
bytes unit_v5(const bytes &dies, unsigned type = 1) {
  bytes extra = type == 5 ? u64(0x1122334455667788) : type == 6 ? u64(1) + u32(0) : bytes();
  bytes body = u16(5) + u8(type) + u8(4) + u32(0) + extra + dies;
  return u32(static_cast<uint32_t>(body.size())) + body;
}

// Line-program operations.
bytes set_address(uint32_t a) { return u8(0) + uleb(5) + u8(2) + u32(a); }
bytes advance_line(int n) { return u8(3) + sleb(n); }
bytes copy() { return u8(1); }
bytes end_sequence() { return u8(0) + uleb(1) + u8(1); }
bytes row(uint32_t address, int line_delta) { return set_address(address) + advance_line(line_delta) + copy(); }
// A sequence of rows {address, line} ending at end.
bytes sequence(std::initializer_list<std::pair<uint32_t, unsigned>> rows, uint32_t end) {
  bytes out;
  unsigned line = 1;
  for (auto [address, l] : rows) {
    out += row(address, static_cast<int>(l) - static_cast<int>(line));
    line = l;
  }
  return out + set_address(end) + end_sequence();
}

struct line_header {
  unsigned version = 4;
  unsigned max_ops = 1;
  unsigned opcode_base = 13;
  unsigned segment = 0;
  bytes tables;  // empty: a default table with a.c in src
  int64_t length = -1;  // -1: the true length
};

bytes line_section(const line_header &h, const bytes &program) {
  bytes after_length_field;
  bytes fixed = u8(1);  // minimum instruction length
  if (h.version >= 4) fixed += u8(h.max_ops);
  fixed += u8(1) + u8(static_cast<unsigned char>(-5)) + u8(14) + u8(h.opcode_base);
  static const unsigned char lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  for (unsigned i = 1; i < h.opcode_base && i <= 12; i++) fixed += u8(lengths[i - 1]);
  bytes tables = h.tables;
  if (tables.empty())
    tables = h.version == 5 ? u8(1) + uleb(1) + uleb(0x08) + uleb(2) + str("/r") + str("src") + u8(2) + uleb(1) +
                                  uleb(0x08) + uleb(2) + uleb(0x0b) + uleb(1) + str("a.c") + u8(1)
                            : str("src") + u8(0) + str("a.c") + uleb(1) + uleb(0) + uleb(0) + u8(0);
  bytes header = fixed + tables;
  bytes body = u16(h.version);
  if (h.version == 5) body += u8(4) + u8(h.segment);
  body += u32(static_cast<uint32_t>(header.size())) + header + program;
  uint32_t length = h.length >= 0 ? static_cast<uint32_t>(h.length) : static_cast<uint32_t>(body.size());
  return u32(length) + body;
}

// The usual unit: a C99 compile unit /home/x with one function fn_a
// [0x1000, 0x1040) declared at a.c:7, and a line program.
enum : unsigned { CU = 1, SUB = 2 };
bytes cu_abbrevs() {
  return abbrev(CU, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}, {0x13, 0x05}, {0x1b, 0x08}}) +
         abbrev(SUB, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x3a, 0x0b}, {0x3b, 0x0b}}) + u8(0);
}
bytes cu_die(uint32_t low = 0x1000, uint32_t size = 0x80, uint32_t stmt_list = 0) {
  return uleb(CU) + str("a.c") + u32(stmt_list) + u32(low) + u32(size) + u16(0x0c) + str("/home/x");
}
bytes fn_die(const char *name = "fn_a", uint32_t low = 0x1000, uint32_t size = 0x40, unsigned file = 1) {
  return uleb(SUB) + str(name) + u32(low) + u32(size) + u8(file) + u8(7);
}
bytes default_lines() { return sequence({{0x1000, 10}, {0x1010, 11}, {0x1020, 12}}, 0x1080); }

using section_map = std::map<std::string, bytes>;

section_map usual() {
  return {{".debug_abbrev", cu_abbrevs()},
          {".debug_info", unit_v4(cu_die() + fn_die() + u8(0))},
          {".debug_line", line_section({}, default_lines())}};
}

struct elf_symbol {
  const char *name;
  uint32_t value;
  uint32_t size;
  unsigned info;  // binding << 4 | type
};

// An executable with .text at 0x1000 (0x100 bytes), the sections, and the
// symbols in .text (by default the functions fn (0x1000, 0x40) and late
// (0x1080, 0x10)).
bytes executable(const section_map &sections,
                 std::vector<elf_symbol> symbols = {{"fn", 0x1000, 0x40, 0x12}, {"late", 0x1080, 0x10, 0x12}}) {
  zt::elf32_builder b(false, 2, 40);
  uint32_t text = b.add(".text", 1, 0x6, bytes(0x400, '\0'), 0, 0, 4, 0, 0x1000);
  for (const auto &[name, contents] : sections) b.add(name, 1, 0, contents);
  bytes strtab = str(""), symtab(16, '\0');
  for (const elf_symbol &s : symbols) {
    symtab += u32(static_cast<uint32_t>(strtab.size())) + u32(s.value) + u32(s.size) + u8(s.info) + u8(0) + u16(text);
    strtab += str(s.name);
  }
  uint32_t strings = b.add(".strtab", 3, 0, strtab);
  b.add(".symtab", 2, 0, symtab, strings, 0, 4, 16);
  return b.build();
}

class Dwarf2Bytes : public zt::recording_test {
 protected:
  zt::debug_file &open(const section_map &sections, std::vector<elf_symbol> symbols = {
                                                         {"fn", 0x1000, 0x40, 0x12}, {"late", 0x1080, 0x10, 0x12}}) {
    files_.push_back(std::make_unique<zt::debug_file>(executable(sections, std::move(symbols)), true));
    return *files_.back();
  }
  std::vector<std::unique_ptr<zt::debug_file>> files_;
};

TEST_F(Dwarf2Bytes, UsualUnit) {
  zt::debug_file &f = open(usual());
  zt::line_answer a = f.lookup(0x1014);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.file, "/home/x/src/a.c");
  EXPECT_EQ(a.line, 11u);
  EXPECT_EQ(a.function, "fn_a");
  // Past every row and unit but inside the "late" symbol: the symbol
  // table names it.
  a = f.lookup(0x1084);
  EXPECT_EQ(a.result, 2);
  EXPECT_EQ(a.line, 0u);
  EXPECT_EQ(a.function, "late");
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Unit headers: versions, address sizes, 64-bit DWARF, unknown
// abbreviations; a header error stops the reading of later units.
TEST_F(Dwarf2Bytes, UnitHeaders) {
  struct Case {
    const char *what;
    bytes info;
    int result, line;
    const char *message;
  } cases[] = {
      {"version 6", unit_v4(cu_die() + fn_die() + u8(0), 6), 0, 0,
       "DWARF error: found dwarf version '6', this reader only handles version 2, 3, 4 and 5 information"},
      {"address size 3", unit_v4(cu_die() + fn_die() + u8(0), 4, 3), 0, 0,
       "DWARF error: found address size '3', this reader can only handle address sizes '2', '4' and '8'"},
      {"address size 16", unit_v4(cu_die() + fn_die() + u8(0), 4, 16), 0, 0,
       "DWARF error: found address size '16', this reader can not handle sizes greater than '8'"},
      {"unknown abbreviation", unit_v4(uleb(9) + u8(0)), 0, 0, "DWARF error: could not find abbrev number 9"},
      {"version 2", unit_v4(cu_die() + fn_die() + u8(0), 2), 1, 11, nullptr},
      {"version 3", unit_v4(cu_die() + fn_die() + u8(0), 3), 1, 11, nullptr},
      {"split compile unit", unit_v5(cu_die() + fn_die() + u8(0), 5), 1, 11, nullptr},
      {"split type unit", unit_v5(cu_die() + fn_die() + u8(0), 6), 1, 11, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::recorded_messages.clear();
    section_map s = usual();
    // A good unit behind the first: never read after a header error.
    s[".debug_info"] = c.info + unit_v4(cu_die() + fn_die() + u8(0));
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014, ".text", false);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.line, static_cast<unsigned>(c.line));
    EXPECT_EQ(zt::recorded_messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

// 64-bit DWARF reads string and section offsets as 8 bytes.
TEST_F(Dwarf2Bytes, SixtyFourBitUnit) {
  section_map s = usual();
  s[".debug_abbrev"] = abbrev(CU, 0x11, true, {{0x03, 0x0e}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}, {0x13, 0x05}}) +
                       abbrev(SUB, 0x2e, false, {{0x03, 0x0e}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  s[".debug_str"] = str("x") + str("unit.c") + str("fn_64");
  bytes dies = uleb(CU) + u64(2) + u64(0) + u32(0x1000) + u32(0x80) + u16(0x0c) + uleb(SUB) + u64(9) + u32(0x1000) +
               u32(0x40) + u8(0);
  bytes body = u16(4) + u64(0) + u8(4) + dies;
  s[".debug_info"] = u32(0xffffffff) + u64(body.size()) + body;
  zt::debug_file &f = open(s);
  zt::line_answer a = f.lookup(0x1014);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.function, "fn_64");
  EXPECT_STREQ(f.state()->main.units->name, "unit.c");
}

// DWARF 5: a name in strx1 before the string-offsets base, addrx without
// an address base, a unit range list by index, indexed range entries.
TEST_F(Dwarf2Bytes, IndexedForms) {
  section_map s = usual();
  s[".debug_abbrev"] = abbrev(CU, 0x11, true,
                              {{0x03, 0x25}, {0x72, 0x17}, {0x10, 0x17}, {0x11, 0x01}, {0x55, 0x23}, {0x73, 0x17},
                               {0x74, 0x17}, {0x13, 0x05}}) +
                       abbrev(SUB, 0x2e, false, {{0x03, 0x08}, {0x11, 0x1b}, {0x12, 0x06}}) +
                       abbrev(3, 0x11, false, {{0x11, 0x29}, {0x12, 0x06}, {0x10, 0x17}}) + u8(0);
  s[".debug_str"] = str("") + str("five.c");
  s[".debug_str_offsets"] = u32(12) + u16(5) + u16(0) + u32(1);
  s[".debug_addr"] = u32(12) + u16(5) + u8(4) + u8(0) + u32(0x1000) + u32(0x1040);
  // Header, one offset, then a list: startx_length(0, 0x40), startx_endx(1, 1)
  // (empty), end.
  bytes list = u8(3) + uleb(0) + uleb(0x40) + u8(2) + uleb(1) + uleb(1) + u8(0);
  s[".debug_rnglists"] = u32(8 + 4 + list.size()) + u16(5) + u8(4) + u8(0) + u32(1) + u32(4) + list;
  bytes dies = uleb(CU) + u8(0) + u32(8) + u32(0) + u32(0) + uleb(0) + u32(8) + u32(12) + u16(0x0c) + uleb(SUB) +
               str("fn_x") + uleb(0) + u32(0x40) + u8(0);
  s[".debug_info"] = unit_v5(dies) + unit_v5(uleb(3) + u8(5) + u32(0x10) + u32(0));
  zt::debug_file &f = open(s);
  zt::line_answer a = f.lookup(0x1014);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.function, "fn_x");
  dwarf2_unit_rec *first = f.state()->main.oldest_unit;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "five.c");
  EXPECT_EQ(first->ranges.low, 0x1000u);
  EXPECT_EQ(first->ranges.high, 0x1040u);
  // The second unit's addrx1 without a base is the index itself.
  EXPECT_EQ(f.lookup(0x1090, ".text", false).result, 0);
  ASSERT_NE(first->newer, nullptr);
  EXPECT_EQ(first->newer->ranges.low, 5u);
  EXPECT_EQ(first->newer->ranges.high, 0x15u);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Runs of DW_FORM_indirect resolve in a loop; an abbreviation table that
// ends without its closing 0 is usable.
TEST_F(Dwarf2Bytes, IndirectFormsAndOpenAbbrevTable) {
  section_map s = usual();
  bytes abbrevs = cu_abbrevs();
  abbrevs.pop_back();  // the closing 0
  s[".debug_abbrev"] = abbrevs + abbrev(3, 0x2e, false, {{0x03, 0x16}, {0x11, 0x01}, {0x12, 0x06}}).substr(0, 10);
  bytes indirect = bytes(100000, '\x16') + u8(0x08) + str("fn_ind");
  s[".debug_info"] = unit_v4(cu_die() + uleb(3) + indirect + u32(0x1000) + u32(0x40) + u8(0));
  zt::debug_file &f = open(s);
  zt::line_answer a = f.lookup(0x1014);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.function, "fn_ind");
}

// Chains of DW_AT_specification: 100 links followed, the 101st refused.
TEST_F(Dwarf2Bytes, SpecificationChains) {
  for (unsigned links : {100u, 101u}) {
    SCOPED_TRACE(links);
    zt::recorded_messages.clear();
    section_map s = usual();
    s[".debug_abbrev"] = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                         abbrev(3, 0x2e, false, {{0x11, 0x01}, {0x12, 0x06}, {0x47, 0x13}}) +
                         abbrev(4, 0x2e, false, {{0x47, 0x13}}) + abbrev(5, 0x2e, false, {{0x03, 0x08}}) + u8(0);
    bytes head = cu_die();
    uint32_t first = static_cast<uint32_t>(11 + head.size() + 1 + 4 + 4 + 4);
    bytes dies = head + uleb(3) + u32(0x1000) + u32(0x40) + u32(first);
    for (unsigned i = 1; i < links; i++) dies += uleb(4) + u32(first + 5 * i);
    dies += uleb(5) + str("deep") + u8(0);
    s[".debug_info"] = unit_v4(dies);
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014, ".text", false);
    if (links == 100) {
      EXPECT_EQ(a.function, "deep");
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
    } else {
      EXPECT_EQ(a.function, "");
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"DWARF error: abstract instance recursion detected"});
    }
  }
}

// A chain of DIEs each naming the next twice as its specification: every
// DIE is read once per walk, not once per path to it.  Each chain DIE has a
// file number past the file table, so the messages count the DIEs read.
TEST_F(Dwarf2Bytes, SpecificationFanOut) {
  const std::string bad_file = "DWARF error: mangled line number section (bad file number)";
  for (unsigned links : {8u, 16u}) {
    SCOPED_TRACE(links);
    zt::recorded_messages.clear();
    section_map s = usual();
    s[".debug_abbrev"] = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                         abbrev(3, 0x2e, false, {{0x11, 0x01}, {0x12, 0x06}, {0x47, 0x13}}) +
                         abbrev(4, 0x13, false, {{0x3a, 0x0b}, {0x47, 0x13}, {0x47, 0x13}}) +
                         abbrev(5, 0x13, false, {{0x03, 0x08}}) + u8(0);
    bytes head = cu_die();
    uint32_t first = static_cast<uint32_t>(11 + head.size() + 1 + 4 + 4 + 4);
    bytes dies = head + uleb(3) + u32(0x1000) + u32(0x40) + u32(first);
    for (unsigned i = 1; i <= links; i++) dies += uleb(4) + u8(9) + u32(first + 10 * i) + u32(first + 10 * i);
    dies += uleb(5) + str("deep") + u8(0);
    s[".debug_info"] = unit_v4(dies);
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014, ".text", false);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.function, "deep");
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>(links, bad_file));
  }
}

// References that branch to ever more distinct DIEs: one walk enters at
// most 100 DIEs, however deep or wide the tree below it, so a file of many
// such walks costs no more than 100 DIEs a walk.
TEST_F(Dwarf2Bytes, SpecificationTree) {
  const std::string bad_file = "DWARF error: mangled line number section (bad file number)";
  const std::string recursion = "DWARF error: abstract instance recursion detected";
  struct Case {
    unsigned levels;
    unsigned read;
    bool refused;
  } cases[] = {{5, 63, false}, {6, 100, true}, {8, 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.levels);
    zt::recorded_messages.clear();
    section_map s = usual();
    s[".debug_abbrev"] = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                         abbrev(3, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x47, 0x13}}) +
                         abbrev(4, 0x13, false, {{0x3a, 0x0b}, {0x47, 0x13}, {0x47, 0x13}}) +
                         abbrev(5, 0x13, false, {{0x3a, 0x0b}}) + u8(0);
    bytes head = cu_die();
    // Nodes in breadth-first order: node k names nodes 2k + 1 and 2k + 2.
    uint32_t first = static_cast<uint32_t>(11 + head.size() + 1 + str("fn_t").size() + 4 + 4 + 4);
    unsigned inner = (1u << c.levels) - 1, nodes = 2 * inner + 1;
    std::vector<uint32_t> at(nodes);
    for (unsigned k = 0, offset = first; k < nodes; k++) {
      at[k] = offset;
      offset += k < inner ? 10 : 2;
    }
    bytes dies = head + uleb(3) + str("fn_t") + u32(0x1000) + u32(0x40) + u32(first);
    for (unsigned k = 0; k < nodes; k++)
      dies += k < inner ? uleb(4) + u8(9) + u32(at[2 * k + 1]) + u32(at[2 * k + 2]) : uleb(5) + u8(9);
    s[".debug_info"] = unit_v4(dies + u8(0));
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014, ".text", false);
    std::vector<std::string> expected(c.read, bad_file);
    if (c.refused) expected.push_back(recursion);
    EXPECT_EQ(zt::recorded_messages, expected);
    EXPECT_EQ(a.function, c.refused ? "" : "fn_t");
  }
}

// Abbreviation tables that overlap: one long table without its closing 0
// and a unit starting at each of its entries.  The tables read together
// span at most twice the section, so the entries parsed grow with the
// section, not with its square; the table that would pass that is refused
// and no later unit is read.  The third unit starts at the last entry,
// which is long and ends past the room left: the fourth still finds none.
TEST_F(Dwarf2Bytes, AbbrevTablesAtEveryEntry) {
  auto entries_parsed = [](dwarf2_file_sections &fs) {
    size_t count = 0;
    open_hashtab_walk(
        fs.abbrev_cache,
        [](void **slot, void *arg) {
          *static_cast<size_t *>(arg) += static_cast<dwarf2_abbrev_cache_entry *>(*slot)->table->count;
          return 1;
        },
        &count);
    return count;
  };
  size_t parsed[2];
  for (unsigned n : {40u, 80u}) {
    SCOPED_TRACE(n);
    zt::recorded_messages.clear();
    section_map s = usual();
    bytes abbrevs;
    std::vector<uint32_t> at;
    for (unsigned i = 1; i <= n; i++) {
      at.push_back(static_cast<uint32_t>(abbrevs.size()));
      abbrevs += abbrev(i, 0x11, false, {{0x03, 0x08}});
    }
    at.push_back(static_cast<uint32_t>(abbrevs.size()));
    bytes present;  // DW_AT_sibling with no value (flag_present), twenty times
    for (int i = 0; i < 20; i++) present += uleb(0x01) + uleb(0x19);
    abbrevs += uleb(n + 1) + uleb(0x11) + u8(0) + present + u8(0) + u8(0);
    bytes info;
    for (unsigned i : {0u, 1u, n}) info += unit_v4(uleb(i + 1) + str("u"), 4, 4, at[i]);
    for (unsigned i = 2; i < n; i++) info += unit_v4(uleb(i + 1) + str("u"), 4, 4, at[i]);
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = info;
    zt::debug_file &f = open(s);
    EXPECT_EQ(f.lookup(0x1014, ".text", false).result, 0);
    dwarf2_file_sections &fs = f.state()->main;
    parsed[n == 80] = entries_parsed(fs);
    unsigned units = 0;
    for (dwarf2_unit_rec *u = fs.units; u; u = u->older) units++;
    EXPECT_EQ(units, 3u);
    EXPECT_EQ(zt::recorded_messages,
              std::vector<std::string>{"DWARF error: abbreviation table at offset 14 overlaps the tables read before"});
  }
  EXPECT_LE(parsed[1], 2 * parsed[0]);
}

// Tables side by side without their closing 0 stay readable: one that
// stops at its neighbour's first number, one that runs on into its
// neighbour's entries because their numbers differ, and one whose numbers
// skip and then repeat (it stops at the repeat).  Entries that say the same
// are one abbreviation, whatever table or number names them.
TEST_F(Dwarf2Bytes, AbbrevTablesSideBySide) {
  auto table = [](unsigned first) {
    return abbrev(first, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}, {0x13, 0x05}}) +
           abbrev(first + 1, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}});
  };
  for (unsigned second : {1u, 3u, 7u}) {
    SCOPED_TRACE(second);
    zt::recorded_messages.clear();
    section_map s = usual();
    bytes a = table(1);
    s[".debug_abbrev"] = a + table(second) + (second == 7 ? table(1) : bytes());
    auto unit = [](unsigned number, uint32_t low, const char *fn, uint32_t abbrev_offset) {
      bytes dies = uleb(number) + str("u.c") + u32(0) + u32(low) + u32(0x40) + u16(0x0c) + uleb(number + 1) + str(fn) +
                   u32(low) + u32(0x40) + u8(0);
      return unit_v4(dies, 4, 4, abbrev_offset);
    };
    s[".debug_info"] = unit(1, 0x1000, "fn_a", 0) + unit(second, 0x1080, "fn_b", static_cast<uint32_t>(a.size()));
    zt::debug_file &f = open(s);
    EXPECT_EQ(f.lookup(0x1014, ".text", false).function, "fn_a");
    EXPECT_EQ(f.lookup(0x1084, ".text", false).function, "fn_b");
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
    const dwarf2_unit_rec *newer = f.state()->main.units;
    ASSERT_TRUE(newer && newer->older);
    const dwarf2_abbrev_table *first = newer->older->abbrevs, *other = newer->abbrevs;
    EXPECT_NE(first, other);
    EXPECT_EQ(first->count, second == 1 ? 2u : 4u);
    for (unsigned i = 0; i < 2; i++) {
      EXPECT_NE(dwarf2_lookup_abbrev(first, 1 + i), nullptr);
      EXPECT_EQ(dwarf2_lookup_abbrev(first, 1 + i), dwarf2_lookup_abbrev(other, second + i));
    }
    EXPECT_EQ(dwarf2_lookup_abbrev(first, 5), nullptr);
  }
}

// Every check of a line-program header, and the opcodes that fail.
TEST_F(Dwarf2Bytes, LineHeaderChecks) {
  auto v5_tables = [](const bytes &dirs, const bytes &files) { return dirs + files; };
  bytes too_long = line_section({.length = 0x1000}, default_lines());
  char bigger[128];
  snprintf(bigger, sizeof bigger,
           "DWARF error: line info data is bigger (0x1000) than the space remaining in the section (%#zx)",
           too_long.size() - 4);
  struct Case {
    const char *what;
    bytes line;
    const char *message;
  } cases[] = {
      {"too small", u32(4) + u16(4) + u16(0), "DWARF error: line info section is too small (8)"},
      {"version 1", line_section({.version = 1}, default_lines()), "DWARF error: unhandled .debug_line version 1"},
      {"version 6", line_section({.version = 6}, default_lines()), "DWARF error: unhandled .debug_line version 6"},
      {"length zero", u32(0) + bytes(20, '\0'), "DWARF error: unhandled .debug_line version 0"},
      {"too long", too_long, bigger},
      {"no room for the prologue", line_section({.length = 9}, default_lines()) + bytes(8, '\0'),
       "DWARF error: ran out of room reading prologue"},
      {"zero operations", line_section({.max_ops = 0}, default_lines()),
       "DWARF error: invalid maximum operations per instruction"},
      {"segment selector", line_section({.version = 5, .segment = 1}, default_lines()),
       "DWARF error: line info unsupported segment selector size 1"},
      {"opcode lengths cut", u32(16) + u16(4) + u32(10) + u8(1) + u8(1) + u8(1) + u8(0xfb) + u8(14) + u8(255) + bytes(4, '\0'),
       "DWARF error: ran out of room reading opcodes"},
      {"zero format count", line_section({.version = 5, .tables = v5_tables(u8(0) + uleb(1), u8(0) + uleb(0))}, default_lines()),
       "DWARF error: zero format count"},
      {"data count", line_section({.version = 5, .tables = u8(1) + uleb(1) + uleb(0x08) + uleb(0x7f)}, default_lines()),
       "DWARF error: data count (7f) larger than buffer size"},
      {"content type", line_section({.version = 5, .tables = u8(1) + uleb(9) + uleb(0x0b) + uleb(1) + u8(0)}, default_lines()),
       "DWARF error: unknown format content type 9"},
      {"extended opcode", line_section({}, set_address(0x1000) + u8(0) + uleb(1) + u8(7)),
       "DWARF error: mangled line number section"},
      {"extended opcode cut", line_section({}, set_address(0x1000) + u8(0) + uleb(1)),
       "DWARF error: mangled line number section"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::recorded_messages.clear();
    section_map s = usual();
    s[".debug_line"] = c.line;
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{c.message});
    // The unit takes no part: the symbol table answers.
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.function, "fn");
  }
}

// Rows and sequences: overlaps, repeated addresses, descending rows, file
// numbers and the paths they give.
TEST_F(Dwarf2Bytes, RowsAndSequences) {
  struct Probe {
    uint32_t address;
    unsigned line;
  };
  struct Case {
    const char *what;
    bytes program;
    std::vector<Probe> probes;
  } cases[] = {
      {"overlapping sequences",
       sequence({{0x1000, 10}, {0x1040, 11}}, 0x1080) + sequence({{0x1040, 20}, {0x1090, 21}}, 0x10c0) +
           sequence({{0x1010, 30}}, 0x1020),
       {{0x1014, 10}, {0x1050, 11}, {0x1084, 20}, {0x1094, 21}}},
      {"a row repeated at one address", set_address(0x1000) + advance_line(4) + copy() + advance_line(1) + copy() +
                                            set_address(0x1010) + copy() + end_sequence(),
       {{0x1000, 6}, {0x100c, 6}}},
      {"a repeated line, then a new line at the same address",
       row(0x1000, 4) + row(0x1004, 0) + advance_line(1) + copy() + set_address(0x1010) + end_sequence(),
       {{0x1000, 5}, {0x1003, 5}, {0x1004, 6}, {0x100c, 6}}},
      {"descending rows", row(0x1020, 2) + row(0x1010, -1) + row(0x1000, -1) + set_address(0x1030) + end_sequence(),
       {{0x1004, 1}, {0x1014, 2}, {0x1024, 3}}},
      // The repeat at 0x1008 answers from 0x1008 once the lower row at
      // 0x1004 has split the run it repeated.
      {"a repeated line, then a lower row", row(0x1000, 4) + row(0x1008, 0) + row(0x1004, 2) + set_address(0x1010) +
                                               end_sequence(),
       {{0x1000, 5}, {0x1004, 7}, {0x1008, 5}, {0x100c, 5}}},
      {"repeats around a lower row", row(0x1000, 4) + row(0x1008, 0) + row(0x100c, 0) + row(0x1004, 0) +
                                         set_address(0x1010) + end_sequence(),
       {{0x1000, 5}, {0x1006, 5}, {0x100c, 5}}},
      // Rows that come in below the highest row at one address: the first
      // of them answers.
      {"falling rows at one address", row(0x1020, 4) + row(0x1010, 1) + row(0x1010, 1) + set_address(0x1030) +
                                          end_sequence(),
       {{0x1014, 6}, {0x1024, 5}}},
      {"the highest row replaced, then a row below it at an address held",
       row(0x1010, 4) + row(0x1020, 1) + row(0x1020, 1) + row(0x1010, 1) + set_address(0x1030) + end_sequence(),
       {{0x1014, 5}, {0x1024, 7}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    section_map s = usual();
    s[".debug_line"] = line_section({}, c.program);
    zt::debug_file &f = open(s);
    for (const Probe &p : c.probes) {
      zt::line_answer a = f.lookup(p.address, ".text", false);
      EXPECT_EQ(a.result, 1) << std::hex << p.address;
      EXPECT_EQ(a.line, p.line) << std::hex << p.address;
    }
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(Dwarf2Bytes, FilePaths) {
  struct Case {
    const char *what;
    line_header header;
    bytes program;
    const char *file;
    const char *message;
  } cases[] = {
      {"relative directory", {}, default_lines(), "/home/x/src/a.c", nullptr},
      {"absolute directory", {.tables = str("/usr/include") + u8(0) + str("a.c") + uleb(1) + uleb(0) + uleb(0) + u8(0)},
       default_lines(), "/usr/include/a.c", nullptr},
      {"no directory", {.tables = u8(0) + str("a.c") + uleb(0) + uleb(0) + uleb(0) + u8(0)}, default_lines(),
       "/home/x/a.c", nullptr},
      {"absolute name", {.tables = u8(0) + str("/abs/a.c") + uleb(0) + uleb(0) + uleb(0) + u8(0)}, default_lines(),
       "/abs/a.c", nullptr},
      {"file 0 before version 5", {}, u8(4) + uleb(0) + default_lines(), "<unknown>", nullptr},
      {"path in .debug_str", {.version = 5, .tables = u8(1) + uleb(1) + uleb(0x08) + uleb(1) + str("/r") + u8(1) +
                                                     uleb(1) + uleb(0x0e) + uleb(1) + u32(2)},
       u8(4) + uleb(0) + default_lines(), "/r/str.c", nullptr},
      {"file 0 in version 5", {.version = 5}, u8(4) + uleb(0) + default_lines(), "/home/x/src/a.c", nullptr},
      {"file 0 in a one-entry version 5 table",
       {.version = 5, .tables = u8(1) + uleb(1) + uleb(0x08) + uleb(1) + str("/r") + u8(1) + uleb(1) + uleb(0x08) +
                                uleb(1) + str("one.c")},
       u8(4) + uleb(0) + default_lines(), "/r/one.c", nullptr},
      {"bad file number", {}, u8(4) + uleb(5) + default_lines(), "<unknown>",
       "DWARF error: mangled line number section (bad file number)"},
      {"defined by the program", {}, u8(0) + uleb(8) + u8(3) + str("d.c") + uleb(0) + uleb(0) + uleb(0) + u8(4) +
                                         uleb(2) + default_lines(), "/home/x/d.c", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::recorded_messages.clear();
    section_map s = usual();
    s[".debug_line"] = line_section(c.header, c.program);
    s[".debug_str"] = str("x") + str("str.c");
    // Version 5 numbers files from 0.
    if (c.header.version == 5) s[".debug_info"] = unit_v4(cu_die() + fn_die("fn_a", 0x1000, 0x40, 0) + u8(0));
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.file, c.file);
    EXPECT_EQ(zt::recorded_messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

// A partial unit ahead of the compile unit that imports it, both on the
// line table at offset 0, in DWARF 4 (tag only) and DWARF 5 (unit type 3):
// the partial unit holds no code, so the compile unit answers, and the
// inlined call's abstract function is found in the partial unit by
// DW_FORM_ref_addr.  The partial unit has no language of its own.
TEST_F(Dwarf2Bytes, PartialUnits) {
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                  abbrev(3, 0x3c, true, {{0x10, 0x17}, {0x1b, 0x08}}) +
                  abbrev(4, 0x2e, false, {{0x03, 0x08}, {0x3a, 0x0b}, {0x3b, 0x0b}, {0x20, 0x0b}}) +
                  abbrev(5, 0x3d, false, {{0x18, 0x10}}) +
                  abbrev(6, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x3a, 0x0b}, {0x3b, 0x0b}}) +
                  abbrev(7, 0x1d, false, {{0x31, 0x10}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}}) + u8(0);
  for (unsigned version : {4u, 5u}) {
    SCOPED_TRACE(version);
    uint32_t header = version == 5 ? 12 : 11;
    uint32_t inl = header + 1 + 4 + 8;
    bytes partial = uleb(3) + u32(0) + str("/home/x") + uleb(4) + str("inl") + u8(1) + u8(3) + u8(3) + u8(0);
    bytes whole = cu_die() + uleb(5) + u32(header) + uleb(6) + str("fn_a") + u32(0x1000) + u32(0x40) + u8(1) + u8(7) +
                  uleb(7) + u32(inl) + u32(0x1010) + u32(0x10) + u8(1) + u8(8) + u8(0) + u8(0);
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = version == 5 ? unit_v5(partial, 3) + unit_v5(whole) : unit_v4(partial) + unit_v4(whole);
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.file, "/home/x/src/a.c");
    EXPECT_EQ(a.line, 11u);
    EXPECT_EQ(a.function, "inl");
    EXPECT_EQ(f.callers(), std::vector<std::string>{"fn_a /home/x/src/a.c:8"});
    a = f.lookup(0x1004);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.line, 10u);
    EXPECT_EQ(a.function, "fn_a");
    EXPECT_EQ(f.callers(), std::vector<std::string>{});
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The compile unit's abbreviations and: 4 an abstract function (name,
// declaring file and line, inline), 6 a function with children (name, low
// and high pc, file and line), 7 an inlined call (abstract origin of
// ref_form, low and high pc, calling file and line).
bytes inline_abbrevs(uint32_t ref_form) {
  return cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
         abbrev(4, 0x2e, false, {{0x03, 0x08}, {0x3a, 0x0b}, {0x3b, 0x0b}, {0x20, 0x0b}}) +
         abbrev(6, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x3a, 0x0b}, {0x3b, 0x0b}}) +
         abbrev(7, 0x1d, false, {{0x31, ref_form}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}}) + u8(0);
}

// The records of a unit's inlined calls.
std::vector<const dwarf2_func_rec *> inlined_records(const dwarf2_unit_rec *unit) {
  std::vector<const dwarf2_func_rec *> out;
  for (uint32_t i = 0; i < unit->func_count; i++)
    if (dwarf2_func_tag(&unit->functions[i]) == 0x1d) out.push_back(&unit->functions[i]);
  return out;
}

// Inlined calls that all refer to one abstract function of their unit each
// get its name and file, and a file number outside the line table is
// reported at every call that reaches it.
TEST_F(Dwarf2Bytes, InlinedCallsReferToOneAbstractFunction) {
  bytes abbrevs = inline_abbrevs(0x13);
  constexpr unsigned calls = 3;
  for (unsigned decl_file : {1u, 9u}) {
    SCOPED_TRACE(decl_file);
    zt::recorded_messages.clear();
    // The abstract function follows the unit header (11 bytes) and the
    // compile unit's DIE.
    auto abstract = static_cast<uint32_t>(11 + cu_die().size());
    bytes dies = cu_die() + uleb(4) + str("inl") + u8(decl_file) + u8(3) + u8(1) + uleb(6) + str("fn_a") +
                 u32(0x1000) + u32(0x40) + u8(1) + u8(7);
    for (unsigned i = 0; i < calls; i++)
      dies += uleb(7) + u32(abstract) + u32(0x1010 + 0x10 * i) + u32(8) + u8(1) + u8(8 + i);
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = unit_v4(dies + u8(0) + u8(0));
    zt::debug_file &f = open(s);
    for (unsigned i = 0; i < calls; i++) {
      zt::line_answer a = f.lookup(0x1014 + 0x10 * i);
      EXPECT_EQ(a.function, "inl") << i;
      EXPECT_EQ(f.callers(), std::vector<std::string>{"fn_a /home/x/src/a.c:" + std::to_string(8 + i)}) << i;
    }
    const dwarf2_unit_rec *unit = f.state()->main.units;
    ASSERT_NE(unit, nullptr);
    std::vector<const dwarf2_func_rec *> inlined = inlined_records(unit);
    EXPECT_EQ(inlined.size(), calls);
    for (const dwarf2_func_rec *fn : inlined) {
      EXPECT_STREQ(dwarf2_func_name(unit, fn), "inl");
      EXPECT_STREQ(dwarf2_func_file(unit, fn), decl_file == 1 ? "/home/x/src/a.c" : "<unknown>");
      EXPECT_EQ(dwarf2_func_line(unit, fn), 3u);
    }
    // The abstract function's own DIE is read once besides.
    std::vector<std::string> reports;
    if (decl_file != 1) reports.assign(calls + 1, "DWARF error: mangled line number section (bad file number)");
    EXPECT_EQ(zt::recorded_messages, reports);
  }
}

// Declaring and calling lines below 65535 and from it on, in every place a
// function record holds one: the function's own declaring line (asked
// through its symbol), the line its inlined call comes from, and the
// declaring line of the called function.
TEST_F(Dwarf2Bytes, FunctionLinesOfAnySize) {
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                  abbrev(4, 0x2e, false, {{0x03, 0x08}, {0x3a, 0x0b}, {0x3b, 0x06}, {0x20, 0x0b}}) +
                  abbrev(6, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x3a, 0x0b}, {0x3b, 0x06}}) +
                  abbrev(7, 0x1d, false, {{0x31, 0x13}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x06}}) + u8(0);
  struct lines_case {
    uint32_t function;
    uint32_t call;
    uint32_t called;
  };
  for (lines_case c : {lines_case{65534, 65534, 65534}, lines_case{65535, 7, 3}, lines_case{3, 65535, 3},
                       lines_case{3, 7, 65535}, lines_case{0x12345678, 70000, 0xffffffff}}) {
    SCOPED_TRACE(std::to_string(c.function) + " " + std::to_string(c.call) + " " + std::to_string(c.called));
    auto abstract = static_cast<uint32_t>(11 + cu_die().size());
    bytes dies = cu_die() + uleb(4) + str("inl") + u8(1) + u32(c.called) + u8(1) + uleb(6) + str("fn_a") +
                 u32(0x1000) + u32(0x40) + u8(1) + u32(c.function) + uleb(7) + u32(abstract) + u32(0x1010) +
                 u32(0x10) + u8(1) + u32(c.call) + u8(0) + u8(0);
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = unit_v4(dies);
    zt::debug_file &f = open(s, {{"fn_a", 0x1000, 0x40, 0x12}});
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.function, "inl");
    EXPECT_EQ(f.callers(), std::vector<std::string>{"fn_a /home/x/src/a.c:" + std::to_string(c.call)});
    a = f.lookup_symbol("fn_a");
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.file, "/home/x/src/a.c");
    EXPECT_EQ(a.line, c.function);
    const dwarf2_unit_rec *unit = f.state()->main.units;
    ASSERT_NE(unit, nullptr);
    std::vector<const dwarf2_func_rec *> inlined = inlined_records(unit);
    ASSERT_EQ(inlined.size(), 1u);
    EXPECT_EQ(dwarf2_func_line(unit, inlined[0]), c.called);
    EXPECT_EQ(dwarf2_func_caller_line(unit, inlined[0]), c.call);
  }
}

// An inlined call whose abstract function lies in another unit, on another
// line table: its record names the file of that table, and its call site
// the file of its own.
TEST_F(Dwarf2Bytes, InlinedCallOfAnotherUnitsFunction) {
  bytes abbrevs = inline_abbrevs(0x10);
  line_header other;
  other.tables = str("lib") + u8(0) + str("b.c") + uleb(1) + uleb(0) + uleb(0) + u8(0);
  bytes first = line_section({}, sequence({{0x1000, 10}}, 0x1040));
  bytes second = line_section(other, sequence({{0x2000, 20}, {0x2010, 21}}, 0x2040));
  bytes a = unit_v4(cu_die(0x1000, 0x40) + uleb(4) + str("far") + u8(1) + u8(3) + u8(1) + u8(0));
  auto abstract = static_cast<uint32_t>(11 + cu_die().size());
  bytes b = unit_v4(cu_die(0x2000, 0x40, static_cast<uint32_t>(first.size())) + uleb(6) + str("fn_b") + u32(0x2000) +
                    u32(0x40) + u8(1) + u8(7) + uleb(7) + u32(abstract) + u32(0x2010) + u32(8) + u8(1) + u8(9) +
                    u8(0) + u8(0));
  section_map s = usual();
  s[".debug_abbrev"] = abbrevs;
  s[".debug_info"] = a + b;
  s[".debug_line"] = first + second;
  zt::debug_file &f = open(s);
  zt::line_answer answer = f.lookup(0x2014);
  EXPECT_EQ(answer.function, "far");
  EXPECT_EQ(answer.file, "/home/x/lib/b.c");
  EXPECT_EQ(answer.line, 21u);
  EXPECT_EQ(f.callers(), std::vector<std::string>{"fn_b /home/x/lib/b.c:9"});
  const dwarf2_unit_rec *unit = f.state()->main.units;
  ASSERT_NE(unit, nullptr);
  std::vector<const dwarf2_func_rec *> inlined = inlined_records(unit);
  ASSERT_EQ(inlined.size(), 1u);
  EXPECT_STREQ(dwarf2_func_name(unit, inlined[0]), "far");
  EXPECT_STREQ(dwarf2_func_file(unit, inlined[0]), "/home/x/src/a.c");
  EXPECT_STREQ(dwarf2_func_caller_file(unit, inlined[0]), "/home/x/lib/b.c");
  EXPECT_EQ(dwarf2_func_line(unit, inlined[0]), 3u);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Units that name one line program share one decoded table, or its
// failure: the program is decoded, and its fault reported, once however
// many units name it.
TEST_F(Dwarf2Bytes, UnitsShareTheirLineProgram) {
  constexpr unsigned units = 16;
  bytes first = line_section({}, sequence({{0x1000, 10}, {0x1010, 11}, {0x1020, 12}}, 0x1040));
  // Behind the first unit's program: a row every 0x10 from 0x1040, lines 20 up.
  bytes rows;
  for (unsigned i = 0; i < units; i++) rows += row(0x1040 + 0x10 * i, i == 0 ? 19 : 1);
  bytes shared = line_section({}, rows + set_address(0x1040 + 0x10 * units) + end_sequence());
  bytes mangled = line_section({}, set_address(0x1040) + u8(0) + uleb(1) + u8(7));
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "a good program" : "a mangled program");
    zt::recorded_messages.clear();
    bytes info = unit_v4(cu_die(0x1000, 0x40) + fn_die() + u8(0));
    for (unsigned i = 0; i < units; i++) {
      uint32_t low = 0x1040 + 0x10 * i;
      info += unit_v4(cu_die(low, 0x10, static_cast<uint32_t>(first.size())) + fn_die("fn_b", low, 0x10) + u8(0));
    }
    section_map s = usual();
    s[".debug_info"] = info;
    s[".debug_line"] = first + (good ? shared : mangled);
    zt::debug_file &f = open(s);
    for (unsigned i = 0; i < units; i++) {
      zt::line_answer a = f.lookup(0x1044 + 0x10 * i, ".text", false);
      EXPECT_EQ(a.result, good ? 1 : 0) << i;
      EXPECT_EQ(a.line, good ? 20 + i : 0) << i;
    }
    EXPECT_EQ(f.lookup(0x1014, ".text", false).line, 11u);
    // An address no unit holds reads and scans every unit.
    EXPECT_EQ(f.lookup(0x1300, ".text", false).result, 0);
    std::set<const dwarf2_line_table *> tables;
    unsigned naming = 0;
    for (dwarf2_unit_rec *u = f.state()->main.units; u; u = u->older) {
      if (u->line_offset == 0) continue;
      naming++;
      tables.insert(u->line_table);
      EXPECT_EQ(u->error, !good);
    }
    EXPECT_EQ(naming, units);
    EXPECT_EQ(tables.size(), 1u);
    EXPECT_EQ(*tables.begin() != nullptr, good);
    EXPECT_EQ(zt::recorded_messages,
              good ? std::vector<std::string>{} : std::vector<std::string>{"DWARF error: mangled line number section"});
  }
}

// Rows that come in below the rows a sequence holds leave those rows where
// they are, and the sequence is put in order once, when it ends: the rows
// moved while falling rows come in grow no faster than the rows.
TEST_F(Dwarf2Bytes, FallingRowsAreOrderedOnce) {
  zt::debug_file &f = open(usual());
  auto moved = [&](unsigned count) {
    dwarf2_line_table table{};
    table.file = f.get();
    uint64_t moves = 0;
    std::vector<uint64_t> held;
    for (unsigned i = 0; i < count; i++) {
      EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x100000 - 4 * i, 0, nullptr, i + 1, 0, 0, false));
      // A sequence starts as a stream of rows; the first falling row turns
      // it into full rows.
      if (table.open_streaming) continue;
      for (size_t j = 0; j < held.size(); j++) moves += table.open_rows[j].address != held[j];
      held.assign(table.open_count, 0);
      for (size_t j = 0; j < held.size(); j++) held[j] = table.open_rows[j].address;
    }
    EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x100004, 0, nullptr, 1, 0, 0, true));
    EXPECT_EQ(table.sequence_count, 1u);
    const dwarf2_row_sequence *seq = &table.sequences[0];
    EXPECT_EQ(seq->row_count, count + 1);
    EXPECT_EQ(seq->low, 0x100000u - 4 * (count - 1));
    for (unsigned j = 0; j <= count; j++) {
      dwarf2_line_row row;
      dwarf2_read_row(&table, seq, j, &row);
      if (j == count) {
        EXPECT_TRUE(row.end_sequence);
        break;
      }
      EXPECT_EQ(row.address, 0x100000u - 4 * (count - 1 - j));
      EXPECT_EQ(row.line, count - j);
      EXPECT_FALSE(row.end_sequence);
    }
    dwarf2_free_line_table(&table);
    return moves;
  };
  uint64_t small = moved(1000), large = moved(2000);
  EXPECT_LE(large, 2 * small + 2000);
}

// A row given to a line table, and the checks that a sequence gives its
// rows back so, each followed by the end row at one past the last.
struct given_row {
  uint64_t address;
  const char *file;
  uint32_t line, column, discriminator;
};
const char *const row_names[] = {"a.c", "b.c", "c.c"};

void expect_rows_read_back(const dwarf2_line_table &table, const dwarf2_row_sequence *seq,
                           const std::vector<given_row> &rows) {
  ASSERT_EQ(seq->row_count, rows.size() + 1);
  EXPECT_EQ(seq->low, rows[0].address);
  EXPECT_EQ(seq->last_address, rows.back().address + 1);
  for (uint32_t j = 0; j < seq->row_count; j++) {
    dwarf2_line_row row;
    dwarf2_read_row(&table, seq, j, &row);
    EXPECT_EQ(dwarf2_row_address(&table, seq, j), row.address);
    if (j == rows.size()) {
      EXPECT_TRUE(row.end_sequence);
      EXPECT_EQ(row.address, rows.back().address + 1);
      continue;
    }
    ASSERT_FALSE(row.end_sequence) << j;
    ASSERT_EQ(row.address, rows[j].address) << j;
    ASSERT_EQ(dwarf2_row_file(&table, row.file), rows[j].file) << j;
    ASSERT_EQ(row.line, rows[j].line) << j;
    ASSERT_EQ(row.column, rows[j].column) << j;
    ASSERT_EQ(row.discriminator, rows[j].discriminator) << j;
  }
}

// File and directory tables, and the paths made for file numbers, grow by
// doubling: when a program's tables double, the heap allocations of a
// lookup grow by a step or two, not with the entries.
// A sequence keeps its rows packed at the widths its values need: rows
// read back as they came, from one-bit fields to full 64-bit addresses
// and 32-bit lines, columns and discriminators, whatever bytes the fields
// straddle, and a second end row at the end of an ended sequence changes
// nothing.
TEST_F(Dwarf2Bytes, PackedRowsReadBackAsTheyCame) {
  zt::debug_file &f = open(usual());
  const char *const *names = row_names;
  const std::vector<std::vector<given_row>> sequences = {
      {{0x1000, nullptr, 1, 0, 0}, {0x1001, nullptr, 2, 0, 0}},
      {{0x2000, names[0], 7, 3, 0}, {0x2004, names[1], 9, 80, 1}, {0x2010, names[2], 8, 1, 5}},
      {{0, names[0], 0, UINT32_MAX, UINT32_MAX},
       {0x123456789abcdef0, names[1], UINT32_MAX, 0, 1},
       {UINT64_MAX - 1, nullptr, 1, 1, 0}},
      {{UINT64_MAX / 2, names[2], 100000, 77, 3}, {UINT64_MAX / 2 + 3, names[0], 99999, 76, 2}},
  };
  dwarf2_line_table table{};
  table.file = f.get();
  for (const auto &rows : sequences) {
    for (const given_row &r : rows)
      EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, r.address, 0, r.file, r.line, r.column, r.discriminator, false));
    uint64_t end = rows.back().address + 1;
    EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, end, 0, nullptr, 1, 0, 0, true));
    EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, end, 0, names[1], 5, 6, 7, true));
  }
  ASSERT_EQ(table.sequence_count, sequences.size());
  for (size_t i = 0; i < sequences.size(); i++) {
    SCOPED_TRACE(i);
    expect_rows_read_back(table, &table.sequences[i], sequences[i]);
  }
  dwarf2_free_line_table(&table);
}

// Long sequences, whose rows the decoder holds more compactly once there
// are many of them in order, read back as they came too: fields of every
// size, a row at the address of the row before it (which it replaces), and
// a row that comes in below the others after thousands (which puts the
// sequence in order at its end).
TEST_F(Dwarf2Bytes, LongSequencesReadBackAsTheyCame) {
  zt::debug_file &f = open(usual());
  const char *const *names = row_names;
  for (bool falling : {false, true}) {
    SCOPED_TRACE(falling);
    std::vector<given_row> rows;
    uint64_t address = 0x1000;
    for (uint32_t i = 0; i < 9000; i++) {
      static const uint64_t steps[] = {1, 2, 300, 70000, uint64_t{1} << 40};
      address += steps[i % 5 == 4 && i % 7 == 0 ? 4 : i % 4];
      uint32_t line = i % 11 == 0 ? UINT32_MAX - i : i % 2 ? i * 3 : i / 2 + 1;
      rows.push_back({address, names[(i / 5) % 3], line, i % 13 == 0 ? UINT32_MAX : i % 7, i % 17 ? 0 : i});
    }
    dwarf2_line_table table{};
    table.file = f.get();
    for (uint32_t i = 0; i < rows.size(); i++) {
      const given_row &r = rows[i];
      if (i == 6000) {
        // First at the address of the row before, which it then replaces.
        EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, rows[i - 1].address, 0, r.file, r.line + 1, 0, 0, false));
        rows[i - 1].line = r.line + 1;
        rows[i - 1].file = r.file;
        rows[i - 1].column = 0;
        rows[i - 1].discriminator = 0;
      }
      EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, r.address, 0, r.file, r.line, r.column, r.discriminator, false));
    }
    if (falling) {
      // Between the first two rows.
      given_row low = {rows[0].address + 1, names[2], 7, 1, 2};
      EXPECT_TRUE(
          _zaf_dwarf2_line_add_row(&table, low.address, 0, low.file, low.line, low.column, low.discriminator, false));
      rows.insert(rows.begin() + 1, low);
    }
    uint64_t end = rows.back().address + 1;
    EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, end, 0, nullptr, 1, 0, 0, true));
    ASSERT_EQ(table.sequence_count, 1u);
    expect_rows_read_back(table, &table.sequences[0], rows);
    dwarf2_free_line_table(&table);
  }
}

TEST_F(Dwarf2Bytes, FileTablesGrowByDoubling) {
  auto program = [](unsigned n) {
    bytes dirs, files, defined;
    for (unsigned i = 0; i < n; i++) {
      dirs += str("src");
      files += str("a.c") + uleb(i + 1) + uleb(0) + uleb(0);
      // Each file the program defines is made current at once.
      defined += u8(0) + uleb(8) + u8(3) + str("d.c") + uleb(0) + uleb(0) + uleb(0) + u8(4) + uleb(n + i + 1);
    }
    section_map s = usual();
    s[".debug_line"] = line_section({.tables = dirs + u8(0) + files + u8(0)}, defined + default_lines());
    return s;
  };
  // One less than the first allocation budget under which the lookup
  // still gives its whole answer.
  auto allocations = [](const section_map &s) {
    bytes image = executable(s);
    for (unsigned budget = 1; budget < 2000; budget++) {
      zt::debug_file f(image, true);
      _zaf_fail_heap_allocation(budget);
      zt::line_answer a = f.lookup(0x1014);
      _zaf_fail_heap_allocation(0);
      if (a.result == 1 && a.file == "/home/x/d.c" && a.line == 11) return budget - 1;
    }
    return 2000u;
  };
  unsigned small = allocations(program(300)), large = allocations(program(600));
  EXPECT_LT(small, 2000u);
  EXPECT_LE(large, small + 3);
}

// DWARF 4 range lists: a base-address entry, and a list cut short.
TEST_F(Dwarf2Bytes, DebugRanges) {
  bytes abbrevs = abbrev(CU, 0x11, true, {{0x10, 0x17}, {0x11, 0x01}, {0x55, 0x17}, {0x13, 0x05}}) +
                  abbrev(SUB, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  struct Case {
    const char *what;
    bytes ranges;
    int result;
  } cases[] = {
      {"base entry", u32(0xffffffff) + u32(0x1000) + u32(0) + u32(0x40) + u32(0) + u32(0), 1},
      {"no end pair", u32(0x1000) + u32(0x1040) + u32(0), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    section_map s;
    s[".debug_abbrev"] = abbrevs;
    s[".debug_ranges"] = c.ranges;
    // No line program rows: only the unit's ranges lead to the function.
    s[".debug_line"] = line_section({}, bytes());
    s[".debug_info"] = unit_v4(uleb(CU) + u32(0) + u32(0) + u32(0) + u16(0x0c) + uleb(SUB) + str("fn_r") + u32(0x1000) +
                               u32(0x40) + u8(0));
    zt::debug_file &f = open(s);
    zt::line_answer a = f.lookup(0x1014, ".text", false);
    EXPECT_EQ(a.result, c.result ? 2 : 0);
    if (c.result) EXPECT_EQ(a.function, "fn_r");
  }
}

// Loading sections: an offset at the section's size is refused; a missing
// section is named.
TEST_F(Dwarf2Bytes, SectionOffsets) {
  section_map s = usual();
  s[".debug_info"] = unit_v4(cu_die() + fn_die() + u8(0));
  bytes info = s[".debug_info"];
  // stmt_list points at the end of .debug_line.
  size_t stmt = 11 + 1 + 4;
  bytes line = s[".debug_line"];
  info.replace(stmt, 4, u32(static_cast<uint32_t>(line.size())));
  s[".debug_info"] = info;
  zt::debug_file &f = open(s);
  EXPECT_EQ(f.lookup(0x1014, ".text", false).result, 0);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"DWARF error: offset (" + std::to_string(line.size()) +
                                     ") greater than or equal to .debug_line size (" + std::to_string(line.size()) + ")"});

  zt::recorded_messages.clear();
  section_map no_abbrev = usual();
  no_abbrev.erase(".debug_abbrev");
  zt::debug_file &g = open(no_abbrev);
  EXPECT_EQ(g.lookup(0x1014, ".text", false).result, 0);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"DWARF error: can't find .debug_abbrev section."});

  // No .debug_info at all: nothing, silently.
  zt::recorded_messages.clear();
  zt::debug_file &h = open({});
  EXPECT_EQ(h.lookup(0x1014, ".text", false).result, 0);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The symbol table's function at an offset: ties at one start, and a later
// start shortening the best function so that the cache does not answer
// past it.
TEST_F(Dwarf2Bytes, SymtabFunctionTies) {
  zt::debug_file &f = open({}, {{"a", 0x1000, 0x40, 0x12},
                                {"b", 0x1000, 0x40, 0x10},
                                {"c", 0x1000, 0x10, 0x12},
                                {"d", 0x1100, 0x100, 0x12},
                                {"e", 0x1180, 0x20, 0x12}});
  zaf_sect *text = f.section(".text");
  struct Case {
    uint64_t offset;
    const char *function;
  } cases[] = {{0x8, "c"}, {0x20, "a"}, {0x140, "d"}, {0x1a0, "e"}, {0x1f0, "e"}};
  for (const Case &c : cases) {
    const char *function = nullptr;
    zaf_sym *s = _zaf_elf_symtab_function_at(f.get(), f.symbols(), text, c.offset, nullptr, &function);
    ASSERT_NE(s, nullptr) << c.offset;
    EXPECT_STREQ(function, c.function) << std::hex << c.offset;
  }
}

// The file name that comes with the symbol table's function: the name of
// the file symbol before it, none when that name is empty.
TEST_F(Dwarf2Bytes, SymtabFunctionFileSymbols) {
  struct Case {
    const char *file_symbol;
    const char *file;
  } cases[] = {{"b.c", "b.c"}, {"", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file_symbol);
    zt::debug_file &f = open({}, {{c.file_symbol, 0, 0, 0x04}, {"fn", 0x1000, 0x40, 0x12}});
    const char *file = "unset", *function = nullptr;
    ASSERT_EQ(_zaf_elf_symtab_function_at(f.get(), f.symbols(), f.section(".text"), 0x10, &file, &function),
              f.symbol("fn"));
    EXPECT_STREQ(file, c.file);
  }
}

// A file of unknown size whose debug section claims more bytes than the
// file holds: refused before memory is set aside for it.
TEST_F(Dwarf2Bytes, SectionBeyondFileOfUnknownSize) {
  for (const char *name : {".debug_info", ".debug_line"}) {
    SCOPED_TRACE(name);
    zt::elf32_builder b(false, 2, 40);
    b.add(".text", 1, 0x6, bytes(0x100, '\0'), 0, 0, 4, 0, 0x1000);
    for (const auto &[section, contents] : usual())
      b.add(section, 1, 0, contents, 0, 0, 1, 0, 0, section == name ? 0x7ff00000 : 0);
    zt::image_file image(b.build(), nullptr, false);
    ASSERT_FALSE(image.detect().empty());
    dwarf2_reader_state *state = nullptr;
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0;
    EXPECT_EQ(_zaf_dwarf2_locate_line_ext(image.get(), nullptr, nullptr, nullptr, zaf_find_section(image.get(), ".text"),
                                          0x14, &file, &function, &line, nullptr, dwarf2_debug_section_names, &state),
              0);
    _zaf_dwarf2_release_reader(image.get(), &state);
  }
}

// Units without ranges of their own, sharing the line table of a first
// unit whose DIEs fail, and units without line information: each is asked
// once.  Afterwards the shared table still answers through them, and an
// address nobody holds leaves none of them to be asked again at the next
// lookup, however many there are.
TEST_F(Dwarf2Bytes, UnitsWithoutRangesAskedOnce) {
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                  abbrev(3, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}, {0x13, 0x05}, {0x1b, 0x08}}) +
                  abbrev(4, 0x11, false, {{0x03, 0x08}, {0x13, 0x05}}) +
                  abbrev(5, 0x11, false, {{0x03, 0x08}, {0x10, 0x17}, {0x13, 0x05}, {0x1b, 0x08}}) + u8(0);
  for (unsigned count : {10u, 300u}) {
    SCOPED_TRACE(count);
    zt::recorded_messages.clear();
    bytes info = unit_v4(uleb(3) + str("a.c") + u32(0) + u16(0x0c) + str("/home/x") + uleb(9) + u8(0));
    for (unsigned i = 0; i < count; i++)
      info += unit_v4(i % 2 ? uleb(4) + str("n.c") + u16(0x0c) : uleb(5) + str("s.c") + u32(0) + u16(0x0c) + str("/home/x"));
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = info;
    zt::debug_file &f = open(s);
    EXPECT_EQ(f.lookup(0x1200, ".text", false).result, 0);
    struct Probe {
      uint32_t address;
      unsigned line;
    } probes[] = {{0x1014, 11}, {0x1024, 12}, {0x1004, 10}};
    for (const Probe &p : probes) {
      zt::line_answer a = f.lookup(p.address, ".text", false);
      EXPECT_EQ(a.result, 1) << std::hex << p.address;
      EXPECT_EQ(a.line, p.line) << std::hex << p.address;
      EXPECT_EQ(a.file, "/home/x/src/a.c") << std::hex << p.address;
    }
    EXPECT_EQ(f.lookup(0x1204, ".text", false).result, 0);
    size_t waiting = 0;
    for (dwarf2_unit_rec *u = f.state()->main.units_no_ranges; u; u = u->next_no_ranges) waiting++;
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"DWARF error: could not find abbrev number 9"});
  }
}

// Many functions nested in one enclosing function, a tie between two
// equal ranges (the later DIE answers) and two overlapping ranges: every
// address answers with the smallest range that holds it, and the unit's
// lookup table has one piece at most over any address, so a lookup is one
// bisection whatever the number of functions.
TEST_F(Dwarf2Bytes, NestedFunctionsLookupTable) {
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                  abbrev(3, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  for (uint32_t count : {40u, 200u}) {
    SCOPED_TRACE(count);
    uint32_t pair = 0x1000 + 4 * count;
    bytes dies = cu_die(0x1000, 0x400) + uleb(3) + str("outer") + u32(0x1000) + u32(4 * count + 16);
    for (uint32_t i = 0; i < count; i++) dies += fn_die(("f" + std::to_string(i)).c_str(), 0x1000 + 4 * i, 2);
    dies += fn_die("tie", 0x1000, 2) + fn_die("p", pair, 6) + fn_die("q", pair + 4, 6) + u8(0) + u8(0);
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = unit_v4(dies);
    zt::debug_file &f = open(s);
    std::vector<std::pair<uint32_t, std::string>> probes = {
        {0x1000, "tie"}, {0x1001, "tie"}, {pair + 2, "p"}, {pair + 4, "q"}, {pair + 9, "q"}, {pair + 12, "outer"},
        {pair + 16, ""}};
    for (uint32_t i = 1; i < count; i++) {
      probes.push_back({0x1000 + 4 * i + 1, "f" + std::to_string(i)});
      probes.push_back({0x1000 + 4 * i + 2, "outer"});
    }
    for (const auto &[address, function] : probes)
      EXPECT_EQ(f.lookup(address, ".text", false).function, function) << std::hex << address;
    const dwarf2_unit_rec *unit = f.state()->main.units;
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->func_table, nullptr);
    auto start = [unit](size_t i) {
      if (i == unit->func_table_size) return UINT64_MAX;
      return unit->func_table_wide_starts ? unit->func_table_wide_starts[i]
                                          : unit->func_table_base + unit->func_table[i];
    };
    size_t most = 0;
    for (const auto &[address, function] : probes) {
      size_t holding = 0;
      for (size_t i = 0; i < unit->func_table_size; i++)
        if (dwarf2_func_table_function(unit, i) != DWARF2_NO_FUNCTION && start(i) <= address &&
            address < start(i + 1))
          holding++;
      EXPECT_EQ(holding, function.empty() ? 0u : 1u) << std::hex << address;
      most = std::max(most, holding);
    }
    EXPECT_EQ(most, 1u);
  }
}

// DIEs that give a lookup nothing to find keep no record, so the memory a
// unit takes does not grow with them: functions and variables of one byte
// (an abbreviation without attributes), functions with an empty list of
// children, a chain of nested inlined subroutines, and named declarations
// without code.  The first lookup reads and scans the unit.
// Functions of one unit more than 32 bits apart: the lookup table keeps
// their starts whole, and each still answers in its own range only.
TEST_F(Dwarf2Bytes, FunctionTableWiderThan32Bits) {
  section_map s = usual();
  s[".debug_abbrev"] = abbrev(CU, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}}) +
                       abbrev(SUB, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  bytes dies = uleb(CU) + str("w.c") + u32(0) + uleb(SUB) + str("fn_low") + u64(0x1000) + u32(0x40) + uleb(SUB) +
               str("fn_high") + u64(0x100001000) + u32(0x40) + uleb(SUB) + str("fn_mid") + u64(0x80001000) +
               u32(0x10) + u8(0);
  s[".debug_info"] = unit_v4(dies, 4, 8);
  auto set_address64 = [](uint64_t a) { return u8(0) + uleb(9) + u8(2) + u64(a); };
  s[".debug_line"] = line_section({}, set_address64(0x1000) + advance_line(9) + copy() + set_address64(0x1080) +
                                          end_sequence());
  zt::debug_file &f = open(s);
  const std::pair<uint64_t, const char *> probes[] = {
      {0x100001010, "fn_high"}, {0x1010, "fn_low"}, {0x80001004, "fn_mid"}, {0x10000103f, "fn_high"},
      {0x100001040, ""},        {0x80001010, ""},   {0x1040, ""},           {0xfff, ""}};
  for (const auto &[address, function] : probes)
    EXPECT_EQ(f.lookup(address, ".text", false).function, function) << std::hex << address;
  const dwarf2_unit_rec *unit = f.state()->main.units;
  ASSERT_NE(unit, nullptr);
  EXPECT_NE(unit->func_table_wide_starts, nullptr);
}

TEST_F(Dwarf2Bytes, DiesWithNothingToFindKeepNoRecords) {
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) + abbrev(10, 0x2e, false, {}) +
                  abbrev(11, 0x2e, true, {}) + abbrev(12, 0x1d, true, {}) + abbrev(13, 0x34, false, {}) +
                  abbrev(14, 0x2e, false, {{0x03, 0x08}, {0x3a, 0x0b}, {0x3b, 0x0b}}) + u8(0);
  // Childless DIEs of abbreviations without attributes (flat) need no
  // state of their own while the unit is read either.
  struct Case {
    const char *what;
    std::function<bytes(unsigned)> dies;
    bool flat = false;
  } cases[] = {
      {"subprograms", [](unsigned n) { return bytes(n, '\x0a'); }, true},
      {"subprograms with no children", [](unsigned n) {
         bytes out;
         for (unsigned i = 0; i < n; i++) out += uleb(11) + u8(0);
         return out;
       }},
      {"nested inlined subroutines", [](unsigned n) { return bytes(n, '\x0c') + bytes(n, '\0'); }},
      {"variables", [](unsigned n) { return bytes(n, '\x0d'); }, true},
      {"declarations", [](unsigned n) {
         bytes out;
         for (unsigned i = 0; i < n; i++) out += uleb(14) + str("decl") + u8(1) + u8(3);
         return out;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t grew[2];
    size_t marks[2];
    for (unsigned half = 0; half < 2; half++) {
      section_map s = usual();
      s[".debug_abbrev"] = abbrevs;
      s[".debug_info"] = unit_v4(cu_die() + c.dies(1000 * (half + 1)) + fn_die() + u8(0));
      zt::debug_file &f = open(s);
      uint64_t before = f.get()->alloc_total;
      zt::line_answer a = f.lookup(0x1014);
      EXPECT_EQ(a.function, "fn_a");
      EXPECT_EQ(a.line, 11u);
      grew[half] = f.get()->alloc_total - before;
      EXPECT_EQ(f.state()->main.units->func_count, 1u);
      marks[half] = f.state()->main.die_mark_capacity;
    }
    EXPECT_EQ(grew[0], grew[1]);
    if (c.flat) EXPECT_EQ(marks[0], marks[1]);
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Inlined subroutines inside functions that have no range of their own
// (through a lexical block): the callers are found all the same, the same
// records serving two calls.
TEST_F(Dwarf2Bytes, CallersWithoutRanges) {
  section_map s = usual();
  s[".debug_abbrev"] = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) + abbrev(3, 0x2e, true, {{0x03, 0x08}}) +
                       abbrev(4, 0x0b, true, {}) +
                       abbrev(5, 0x1d, true, {{0x03, 0x08}, {0x58, 0x0b}, {0x59, 0x0b}}) +
                       abbrev(6, 0x1d, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}}) +
                       u8(0);
  bytes inner = uleb(6) + str("inner") + u32(0x1010) + u32(0x10) + u8(1) + u8(30);
  bytes again = uleb(6) + str("again") + u32(0x1020) + u32(0x10) + u8(1) + u8(31);
  s[".debug_info"] = unit_v4(cu_die() + uleb(3) + str("outer") + uleb(4) + uleb(5) + str("mid") + u8(1) + u8(20) +
                             inner + again + u8(0) + u8(0) + u8(0) + u8(0));
  zt::debug_file &f = open(s);
  struct Probe {
    uint32_t address;
    const char *function;
    unsigned line;
    std::vector<std::string> callers;
  } probes[] = {
      {0x1014, "inner", 11, {"mid /home/x/src/a.c:30", "outer /home/x/src/a.c:20"}},
      {0x1024, "again", 12, {"mid /home/x/src/a.c:31", "outer /home/x/src/a.c:20"}},
      {0x1004, "fn", 10, {}},
  };
  for (const Probe &p : probes) {
    zt::line_answer a = f.lookup(p.address);
    EXPECT_EQ(a.result, 1) << std::hex << p.address;
    EXPECT_EQ(a.function, p.function) << std::hex << p.address;
    EXPECT_EQ(a.line, p.line) << std::hex << p.address;
    EXPECT_EQ(f.callers(), p.callers) << std::hex << p.address;
  }
}

// ---- Address trie and range lists at scale ----------------------------------------------------------------

uint64_t trie_entries(const dwarf2_trie_node *node) {
  if (!node) return 0;
  uint64_t n = node->count;
  if (!node->is_leaf)
    for (unsigned i = 0; i < 256; i++) n += trie_entries(node->children[i]);
  return n;
}

// Units that each claim nearly the whole 32-bit space, each a little less
// than the one before, between two units with lines at 0x1014: a narrow
// one read first and a wide one read last.  The trie holds a unit's range
// once where it covers children whole, so its entries grow by a few per
// unit, not by one per child; and units are asked in the order their
// ranges came, wherever in the trie those lie.
TEST_F(Dwarf2Bytes, WideUnitsInTheTrie) {
  enum : unsigned { WIDE = 3 };
  bytes abbrevs = cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
                  abbrev(WIDE, 0x11, false, {{0x11, 0x01}, {0x12, 0x01}}) + u8(0);
  bytes first_lines = line_section({}, default_lines());
  bytes last_lines = line_section({}, sequence({{0x1000, 30}}, 0x1080));
  uint64_t entries[2];
  for (unsigned units : {200u, 400u}) {
    SCOPED_TRACE(units);
    bytes info = unit_v4(cu_die() + fn_die() + u8(0));
    for (uint32_t i = 0; i < units; i++) info += unit_v4(uleb(WIDE) + u32(i + 1) + u32(0xffffffff - i));
    info += unit_v4(uleb(CU) + str("b.c") + u32(static_cast<uint32_t>(first_lines.size())) + u32(0) + u32(0x100000) +
                    u16(0x0c) + str("/home/x") + u8(0));
    section_map s = usual();
    s[".debug_abbrev"] = abbrevs;
    s[".debug_info"] = info;
    s[".debug_line"] = first_lines + last_lines;
    zt::debug_file &f = open(s);
    // Nothing answers here: every unit is read.
    EXPECT_EQ(f.lookup(0x1200, ".text", false).result, 0);
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.line, 11u);
    EXPECT_EQ(a.function, "fn_a");
    entries[units == 400] = trie_entries(f.state()->main.trie_root);
  }
  EXPECT_LE(entries[1] - entries[0], 200u * 16);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The list a reader builds from ranges added one by one: a range extends
// the first range in list order that ends where it starts or starts where
// it ends, else it follows the first range.
std::vector<std::pair<uint64_t, uint64_t>> reference_list(const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> list;
  for (auto [low, high] : ranges) {
    if (low == high) continue;
    if (list.empty() || list[0].second == 0) {
      if (list.empty()) list.push_back({low, high});
      else list[0] = {low, high};
      continue;
    }
    bool done = false;
    for (auto &r : list) {
      if (r.second == low) r.second = high;
      else if (r.first == high) r.first = low;
      else continue;
      done = true;
      break;
    }
    if (!done) list.insert(list.begin() + 1, {low, high});
  }
  return list;
}

std::vector<std::pair<uint64_t, uint64_t>> list_of(const dwarf2_range *r) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (; r; r = r->next) out.push_back({r->low, r->high});
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> list_of(const dwarf2_unit_rec *unit, const dwarf2_func_rec *fn) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint32_t k = 0; k < dwarf2_func_range_count(fn); k++) {
    dwarf2_address_range r = dwarf2_func_range(unit, fn, k);
    out.push_back({r.low, r.high});
  }
  return out;
}

// A unit whose range list, or line program, gives it many ranges: adding
// each costs the same at 2,000 ranges as at 1,000 (the work counted is the
// ranges looked at), and the list is the one the rule above makes, also
// with ranges that touch, repeat or reach backwards.
TEST_F(Dwarf2Bytes, ManyRangesInOneUnit) {
  enum : unsigned { RANGES_CU = 1, LINES_CU = 2 };
  bytes abbrevs = abbrev(RANGES_CU, 0x11, false, {{0x10, 0x17}, {0x55, 0x17}}) +
                  abbrev(LINES_CU, 0x11, false, {{0x10, 0x17}}) + u8(0);
  // Disjoint ranges, 16 bytes apart; then ranges from a small space, so
  // that ends meet often.
  auto disjoint = [](unsigned n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < n; i++) out.push_back({0x1000 + 16 * i, 0x1008 + 16 * i});
    return out;
  };
  auto tangled = [](unsigned n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint32_t x = 12345;
    for (unsigned i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      uint32_t a = 0x1000 + ((x >> 8) % 64) * 4;
      x = x * 1103515245 + 12345;
      uint32_t b = 0x1000 + ((x >> 8) % 64) * 4;
      out.push_back({a, b});
    }
    return out;
  };
  struct Case {
    const char *what;
    bool line_program;
    std::vector<std::pair<uint64_t, uint64_t>> (*ranges)(unsigned);
  } cases[] = {
      {"range list, disjoint", false, +disjoint},
      {"range list, tangled", false, +tangled},
      {"one-row sequences, disjoint", true, +disjoint},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t steps[2];
    for (unsigned n : {1000u, 2000u}) {
      std::vector<std::pair<uint64_t, uint64_t>> ranges = c.ranges(n);
      section_map s = usual();
      s[".debug_abbrev"] = abbrevs;
      bytes list, program;
      for (auto [low, high] : ranges) {
        list += u32(static_cast<uint32_t>(low)) + u32(static_cast<uint32_t>(high));
        program += set_address(static_cast<uint32_t>(low)) + copy() + u8(2) + uleb(high - low) + end_sequence();
      }
      s[".debug_ranges"] = list + u32(0) + u32(0);
      s[".debug_line"] = line_section({}, c.line_program ? program : bytes());
      s[".debug_info"] = unit_v4(c.line_program ? uleb(LINES_CU) + u32(0) : uleb(RANGES_CU) + u32(0) + u32(0));
      zt::debug_file &f = open(s);
      uint64_t probe = ranges[n / 2].first;
      zt::line_answer a = f.lookup(probe, ".text", false);
      EXPECT_EQ(a.result, c.line_program ? 1 : 0) << std::hex << probe;
      const dwarf2_unit_rec *unit = f.state()->main.units;
      ASSERT_NE(unit, nullptr);
      EXPECT_EQ(list_of(&unit->ranges), reference_list(ranges));
      steps[n == 2000] = f.state()->main.range_steps;
    }
    EXPECT_LE(steps[1], 3 * steps[0]) << steps[0] << " then " << steps[1];
  }
}

// Functions that all name one range list of 100 ranges, which the unit
// names too: the list is read once more for the first function, and every
// other function shares that function's records, so records grow by none
// per function; an address in the list is the last function's (equal
// ranges: the later DIE wins).  Functions that also have a low and high pc
// need copies of their own: a unit asking for more copies than the entries
// it read fails, its records bounded by those entries.
TEST_F(Dwarf2Bytes, FunctionsNamingOneRangeList) {
  enum : unsigned { CU_R = 1, FN_R = 2, FN_RPC = 3 };
  bytes abbrevs = abbrev(CU_R, 0x11, true, {{0x10, 0x17}, {0x55, 0x17}}) +
                  abbrev(FN_R, 0x2e, false, {{0x03, 0x08}, {0x55, 0x17}}) +
                  abbrev(FN_RPC, 0x2e, false, {{0x03, 0x08}, {0x55, 0x17}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  bytes list;
  for (uint32_t i = 0; i < 100; i++) {
    pairs.push_back({0x1100 + 8 * i, 0x1104 + 8 * i});
    list += u32(0x1100 + 8 * i) + u32(0x1104 + 8 * i);
  }
  list += u32(0) + u32(0);
  // The ranges after the first that the records keep (records that share a
  // list share them).
  auto records = [](const dwarf2_unit_rec *unit) {
    std::set<std::pair<bool, uint32_t>> out;
    for (uint32_t i = 0; i < unit->func_count; i++) {
      const dwarf2_func_rec &fn = unit->functions[i];
      for (uint32_t k = 1; k < dwarf2_func_range_count(&fn); k++)
        out.insert({(fn.bits & DWARF2_FUNC_HUGE) != 0, fn.low + k});
    }
    return out.size();
  };
  for (bool with_pc : {false, true}) {
    for (unsigned functions : {200u, 400u}) {
      SCOPED_TRACE(std::to_string(functions) + (with_pc ? " with pc" : ""));
      bytes dies = uleb(CU_R) + u32(0) + u32(0);
      for (unsigned i = 0; i < functions; i++) {
        std::string name = "f" + std::to_string(i);
        dies += with_pc ? uleb(FN_RPC) + str(name.c_str()) + u32(0) + u32(0x3000 + 16 * i) + u32(8)
                        : uleb(FN_R) + str(name.c_str()) + u32(0);
      }
      section_map s = usual();
      s[".debug_abbrev"] = abbrevs;
      s[".debug_info"] = unit_v4(dies + u8(0));
      s[".debug_ranges"] = list;
      zt::debug_file &f = open(s);
      zt::line_answer a = f.lookup(0x1191, ".text", false);
      const dwarf2_unit_rec *unit = f.state()->main.units;
      ASSERT_NE(unit, nullptr);
      if (with_pc) {
        EXPECT_TRUE(unit->error);
        EXPECT_LE(records(unit), 2u * 100);
        continue;
      }
      EXPECT_EQ(a.result, 2);
      EXPECT_EQ(a.function, "f" + std::to_string(functions - 1));
      EXPECT_EQ(records(unit), 99u);
      // Only the last of the functions that share the list, which answers
      // wherever they all hold an address, is in the lookup table.
      EXPECT_EQ(unit->func_table_ranges, 100u);
      unsigned unlike = 0, unshared = 0;
      for (uint32_t i = 0; i < unit->func_count; i++) {
        const dwarf2_func_rec *fn = &unit->functions[i];
        const dwarf2_func_rec *last = &unit->functions[unit->func_count - 1];
        unlike += list_of(unit, fn) != reference_list(pairs);
        const uint32_t kinds = DWARF2_FUNC_WIDE | DWARF2_FUNC_HUGE;
        unshared += (fn->bits & kinds) != (last->bits & kinds) || fn->low != last->low || fn->high != last->high;
      }
      EXPECT_EQ(unlike, 0u);
      EXPECT_EQ(unshared, 0u);
    }
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Inlined calls find their callers through the tree of DIEs: in a lexical
// block, in another inlined call, after the subtree of an earlier function
// has closed (a call in a block outside any function has no caller), and
// in the next function.
TEST_F(Dwarf2Bytes, CallersFollowTheDieTree) {
  enum : unsigned { OUTER = 3, BLOCK = 4, CALL = 5, CALL_WITH_CHILDREN = 6 };
  section_map s = usual();
  s[".debug_abbrev"] =
      cu_abbrevs().substr(0, cu_abbrevs().size() - 1) +
      abbrev(OUTER, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) + abbrev(BLOCK, 0x0b, true, {}) +
      abbrev(CALL, 0x1d, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}}) +
      abbrev(CALL_WITH_CHILDREN, 0x1d, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x58, 0x0b}, {0x59, 0x0b}}) +
      u8(0);
  auto call = [](unsigned code, const char *name, uint32_t low, uint32_t size, unsigned line) {
    return uleb(code) + str(name) + u32(low) + u32(size) + u8(1) + u8(line);
  };
  bytes outer = uleb(OUTER) + str("outer") + u32(0x1000) + u32(0x40) + uleb(BLOCK) +
                call(CALL, "a", 0x1000, 0x10, 30) + u8(0) + call(CALL_WITH_CHILDREN, "b", 0x1010, 0x10, 31) +
                call(CALL, "c", 0x1010, 0x8, 32) + u8(0) + u8(0);
  bytes loose = uleb(BLOCK) + call(CALL, "loose", 0x1040, 0x8, 33) + u8(0);
  bytes second = uleb(OUTER) + str("second") + u32(0x1050) + u32(0x20) + call(CALL, "d", 0x1050, 0x8, 34) + u8(0);
  s[".debug_info"] = unit_v4(cu_die() + outer + loose + second + u8(0));
  zt::debug_file &f = open(s);
  struct Probe {
    uint32_t address;
    const char *function;
    std::vector<std::string> callers;
  } probes[] = {
      {0x1004, "a", {"outer /home/x/src/a.c:30"}},
      {0x1012, "c", {"b /home/x/src/a.c:32", "outer /home/x/src/a.c:31"}},
      {0x101c, "b", {"outer /home/x/src/a.c:31"}},
      {0x1030, "outer", {}},
      {0x1044, "loose", {}},
      {0x1054, "d", {"second /home/x/src/a.c:34"}},
      {0x1060, "second", {}},
  };
  for (const Probe &p : probes) {
    zt::line_answer a = f.lookup(p.address, ".text", false);
    EXPECT_EQ(a.function, p.function) << std::hex << p.address;
    EXPECT_EQ(f.callers(), p.callers) << std::hex << p.address;
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// Which function answers where ranges nest (in or out of DIE order), are
// equal, or overlap without nesting: the smallest range holding the
// address, and of equal ones the later DIE.
TEST_F(Dwarf2Bytes, FunctionTableOfNestedAndOverlappingRanges) {
  struct Fn {
    const char *name;
    uint32_t low, size;
  };
  struct Case {
    const char *what;
    std::vector<Fn> functions;
    std::vector<std::pair<uint32_t, const char *>> probes;
  } cases[] = {
      {"nested, out of order",
       {{"big", 0x1000, 0x40}, {"late", 0x1030, 0x8}, {"mid", 0x1000, 0x20}, {"early", 0x1004, 0x4},
        {"same1", 0x1010, 0x8}, {"same2", 0x1010, 0x8}, {"first", 0x1000, 0x20}},
       {{0x1000, "first"}, {0x1005, "early"}, {0x1008, "first"}, {0x1012, "same2"}, {0x1018, "first"},
        {0x1020, "big"}, {0x1034, "late"}, {0x103f, "big"}, {0x1040, ""}}},
      {"nested, ends shared and met by starts",
       {{"a", 0x1000, 0x20}, {"b", 0x1010, 0x10}, {"c", 0x1010, 0x8}, {"d", 0x1018, 0x8}, {"e", 0x1020, 0x10}},
       {{0x1000, "a"}, {0x100f, "a"}, {0x1010, "c"}, {0x1017, "c"}, {0x1018, "d"}, {0x101f, "d"}, {0x1020, "e"},
        {0x102f, "e"}, {0x1030, ""}}},
      {"overlapping",
       {{"p", 0x1000, 0x10}, {"q", 0x1008, 0x18}, {"r", 0x1008, 0x8}, {"s", 0x1000, 0x4}, {"t", 0x101c, 0x10}},
       {{0x1002, "s"}, {0x1004, "p"}, {0x1008, "r"}, {0x1010, "q"}, {0x101b, "q"}, {0x101c, "t"}, {0x102c, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bytes dies = cu_die(0x1000, 0x80);
    for (const Fn &fn : c.functions) dies += fn_die(fn.name, fn.low, fn.size);
    section_map s = usual();
    s[".debug_info"] = unit_v4(dies + u8(0));
    zt::debug_file &f = open(s);
    for (const auto &[address, function] : c.probes)
      EXPECT_EQ(f.lookup(address, ".text", false).function, function) << std::hex << address;
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The 24-bit reader: bytes missing before the end read as 0 low down.
// Large debug sections of a file on disk are mapped rather than copied:
// names far into .debug_str read as before, and the last, unterminated
// string of a section ends with it although the file's next bytes are not
// 0; releasing the reader and reading again gives the same answers.
TEST_F(Dwarf2Bytes, LargeSectionsOfAFileOnDisk) {
  section_map s = usual();
  s[".debug_abbrev"] = abbrev(CU, 0x11, true, {{0x03, 0x0e}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}, {0x13, 0x05}}) +
                       abbrev(SUB, 0x2e, false, {{0x03, 0x0e}, {0x11, 0x01}, {0x12, 0x06}}) + u8(0);
  bytes strings = str("unit.c") + bytes(40000, 'p') + u8(0);
  uint32_t far = static_cast<uint32_t>(strings.size());
  strings += str("fn_far") + bytes(30000, 'q') + u8(0);
  uint32_t tail = static_cast<uint32_t>(strings.size());
  strings += "tail";
  s[".debug_str"] = strings;
  s[".zz_after"] = "XYZ";  // laid out right after .debug_str
  s[".debug_info"] = unit_v4(uleb(CU) + u32(0) + u32(0) + u32(0x1000) + u32(0x80) + u16(0x0c) + uleb(SUB) + u32(far) +
                             u32(0x1000) + u32(0x40) + uleb(SUB) + u32(tail) + u32(0x1040) + u32(0x40) + u8(0));
  zt::temp_dir dir;
  zt::debug_file f(dir.write("large.elf", executable(s, {})));
  ASSERT_NE(f.get(), nullptr);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    zt::line_answer a = f.lookup(0x1014);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.function, "fn_far");
    EXPECT_EQ(a.file, "src/a.c");
    EXPECT_EQ(f.lookup(0x1044).function, "tail");
    EXPECT_STREQ(f.state()->main.units->name, "unit.c");
    // The next round builds the reader again.
    _zaf_dwarf2_release_reader(f.get(), &f.state());
  }
}

// Once a unit is scanned, the pages of a mapped .debug_info that only it
// and other scanned units span and those of the line program it read go
// back to the system, and once every unit is read, so does .debug_abbrev:
// names the released pages hold still read as before, in any order of
// lookups.
TEST_F(Dwarf2Bytes, MappedPagesOfReadUnitsGoBack) {
  section_map s;
  bytes info, lines, pad(9000, 'x');
  s[".debug_abbrev"] = abbrev(CU, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}}) +
                       abbrev(SUB, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) + bytes(20000, '\0');
  const char *names[] = {"first", "second", "third"};
  for (uint32_t u = 0; u < 3; u++) {
    uint32_t low = 0x1000 + 0x100 * u;
    // The names sit pages away from the unit's start, behind a long one.
    bytes dies = uleb(CU) + str("u.c") + u32(static_cast<uint32_t>(lines.size())) + u32(low) + u32(0x100) +
                 uleb(SUB) + str(pad.c_str()) + u32(low + 0x80) + u32(0x80) + uleb(SUB) + str(names[u]) + u32(low) +
                 u32(0x40) + u8(0);
    info += unit_v4(dies);
    // Each program ends with a run of opcodes that do nothing.
    lines += line_section({}, sequence({{low, 10 + u}, {low + 0x20, 20 + u}}, low + 0x100) + bytes(6000, '\x06'));
  }
  s[".debug_info"] = info;
  s[".debug_line"] = lines;
  zt::temp_dir dir;
  zt::debug_file f(dir.write("paged.elf", executable(s, {})));
  ASSERT_NE(f.get(), nullptr);
  for (uint32_t u : {2u, 0u, 1u, 2u, 0u}) {
    SCOPED_TRACE(u);
    zt::line_answer a = f.lookup(0x1000 + 0x100 * u + 0x10);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.function, names[u]);
    EXPECT_EQ(a.file, "src/a.c");
    EXPECT_EQ(a.line, 10 + u);
  }
  // What each section's mapping lists as done: every unit, every program.
  // Once every unit is read, .debug_abbrev goes whole.
  const dwarf2_file_sections &fs = f.state()->main;
  std::map<const unsigned char *, std::vector<std::pair<uint64_t, uint64_t>>> done;
  for (uint32_t i = 0; i < fs.mapping_count; i++)
    for (uint32_t k = 0; k < fs.mappings[i].done_count; k++)
      done[fs.mappings[i].data].emplace_back(fs.mappings[i].done[k].from, fs.mappings[i].done[k].to);
  using spans = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(done[fs.info], (spans{{0, info.size()}}));
  EXPECT_EQ(done[fs.line], (spans{{0, lines.size()}}));
  EXPECT_EQ(fs.abbrev, nullptr);
  EXPECT_EQ(fs.mapping_count, 2u);
}

// Blocks kept until the sections are released: aligned, apart, larger
// than a chunk when asked, the last one able to give back its end; rows
// kept in a block still take more rows, and freeing their table leaves the
// block alone.
TEST(Dwarf2Bulk, BlocksAndKeptRows) {
  dwarf2_file_sections fs{};
  unsigned char *a = dwarf2_bulk_alloc(&fs, 40);
  unsigned char *b = dwarf2_bulk_alloc(&fs, 100);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_GE(b, a + 40);
  memset(a, 1, 40);
  memset(b, 2, 100);
  dwarf2_bulk_shrink(&fs, a, 16);  // not the last block: kept whole
  unsigned char *c = dwarf2_bulk_alloc(&fs, 1000);
  ASSERT_TRUE(c);
  EXPECT_GE(c, b + 100);
  dwarf2_bulk_shrink(&fs, c, 20);
  unsigned char *d = dwarf2_bulk_alloc(&fs, 16);
  EXPECT_EQ(d, c + 32);
  unsigned char *huge = dwarf2_bulk_alloc(&fs, size_t{5} << 20);
  ASSERT_TRUE(huge);
  huge[0] = huge[(size_t{5} << 20) - 1] = 3;
  EXPECT_TRUE(dwarf2_bulk_alloc(&fs, 16));
  EXPECT_EQ(std::count(a, a + 40, 1), 40);
  EXPECT_EQ(std::count(b, b + 100, 2), 100);

  dwarf2_line_table table{};
  EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x1000, 0, nullptr, 7, 0, 0, false));
  EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x1008, 0, nullptr, 1, 0, 0, true));
  unsigned char *kept = dwarf2_bulk_alloc(&fs, table.row_bits_capacity);
  ASSERT_TRUE(kept);
  memcpy(kept, table.row_bits, table.row_bits_capacity);
  free(table.row_bits);
  table.row_bits = kept;
  table.row_bits_bulk = true;
  EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x2000, 0, nullptr, 9, 3, 2, false));
  EXPECT_TRUE(_zaf_dwarf2_line_add_row(&table, 0x2010, 0, nullptr, 1, 0, 0, true));
  EXPECT_FALSE(table.row_bits_bulk);
  ASSERT_EQ(table.sequence_count, 2u);
  dwarf2_line_row row;
  dwarf2_read_row(&table, &table.sequences[0], 0, &row);
  EXPECT_EQ(row.address, 0x1000u);
  EXPECT_EQ(row.line, 7u);
  dwarf2_read_row(&table, &table.sequences[1], 0, &row);
  EXPECT_EQ(row.address, 0x2000u);
  EXPECT_EQ(row.line, 9u);
  EXPECT_EQ(row.column, 3u);
  EXPECT_EQ(row.discriminator, 2u);
  dwarf2_free_line_table(&table);
  dwarf2_free_bulk(&fs);
  EXPECT_EQ(fs.bulk, nullptr);

  // A large file's sections take large chunks.
  dwarf2_file_sections large{};
  large.info_size = uint64_t{64} << 20;
  unsigned char *e = dwarf2_bulk_alloc(&large, 3000);
  unsigned char *f = dwarf2_bulk_alloc(&large, size_t{3} << 20);
  ASSERT_TRUE(e && f);
  memset(e, 4, 3000);
  f[0] = f[(size_t{3} << 20) - 1] = 5;
  EXPECT_EQ(std::count(e, e + 3000, 4), 3000);
  dwarf2_free_bulk(&large);
}

TEST(Dwarf2ReadU24, ShortData) {
  zt::debug_file f(zt::fixture_path("dwarf-v4-O0.elf"));
  const unsigned char data[] = {0x12, 0x34, 0x56};
  struct Case {
    size_t available;
    uint64_t value;
  } cases[] = {{3, 0x563412}, {2, 0x3412}, {1, 0x12}, {0, 0}};
  for (const Case &c : cases) {
    const unsigned char *p = data;
    EXPECT_EQ(_zaf_dwarf2_read_u24(f.get(), &p, data + c.available), c.value) << c.available;
    EXPECT_EQ(p, data + c.available);
  }
}

// The reader's LEB128 numbers, read in place where they are short, give the
// value and position the general decoder gives, whatever their length and
// however few bytes are left after them (the ends cut through them too).
TEST(Dwarf2Leb128, SameAsGeneralDecoder) {
  zt::debug_file f(zt::fixture_path("dwarf-v4-O0.elf"));
  const uint64_t unsigned_values[] = {0,          1,          0x7f,         0x80,         0x3fff,
                                      0x4000,     0x1fffff,   0x200000,     0x0fffffff,   0x10000000,
                                      0x12345678, 0x7fffffff, 0xffffffff,   0x123456789a, uint64_t{1} << 62,
                                      UINT64_MAX};
  const int64_t signed_values[] = {0, 1, -1, 63, -64, 64, -65, 8191, -8192, 8192, 0x0fffff, -0x100000,
                                   0x7fffffff, INT64_MIN, INT64_MAX};
  // Padded forms: the same number written with needless continuation bytes.
  std::vector<bytes> inputs = {u8(0x80) + u8(0),           u8(0x80) + u8(0x80) + u8(0),
                               bytes(3, '\xff') + u8(0),    bytes(4, '\x80') + u8(0),
                               bytes(12, '\xff') + u8(0x01)};
  for (uint64_t v : unsigned_values) inputs.push_back(uleb(v));
  for (int64_t v : signed_values) inputs.push_back(sleb(v));
  for (const bytes &number : inputs) {
    for (const bytes &tail : {bytes(), bytes("\x05\x85\x85\x05")}) {
      bytes text = number + tail;
      for (size_t available = 0; available <= text.size(); available++) {
        auto *data = reinterpret_cast<const unsigned char *>(text.data());
        for (bool is_signed : {false, true}) {
          const unsigned char *expected_end = data;
          uint64_t expected = zaf_read_leb128_bounded(f.get(), &expected_end, is_signed, data + available);
          const unsigned char *p = data;
          uint64_t got = is_signed ? static_cast<uint64_t>(dwarf2_sleb(f.get(), &p, data + available))
                                   : dwarf2_uleb(f.get(), &p, data + available);
          EXPECT_EQ(got, expected) << testing::PrintToString(text) << " available " << available << " signed "
                                   << is_signed;
          EXPECT_EQ(p, expected_end) << testing::PrintToString(text) << " available " << available;
        }
      }
    }
  }
}

}  // namespace
