// The DWARF 1 reader on byte-built files: lines and functions of a unit,
// damaged entries and line tables, a name that runs to the end of .debug,
// and a unit's functions parsed once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"

namespace {

constexpr uint32_t TEXT = 0x8000;

// Entries and attributes of .debug, little-endian.
std::string u16(uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }
std::string attr(uint32_t name, uint32_t value) { return u16(name) + u32(value); }
std::string name_attr(const std::string &name, bool nul = true) {
  return u16(0x38) + name + (nul ? std::string(1, '\0') : "");
}
std::string entry(uint32_t tag, const std::string &attrs) { return u32(6 + attrs.size()) + u16(tag) + attrs; }
const std::string null_entry = u32(5) + std::string(1, '\0');

std::string line_table(uint32_t size, const std::vector<std::pair<uint32_t, uint32_t>> &rows) {
  std::string out = u32(size) + u32(TEXT);
  for (auto [line, delta] : rows) out += u32(line) + u16(0) + u32(delta);
  return out;
}
const std::string good_lines = line_table(8 + 3 * 10, {{3, 0}, {4, 0x40}, {5, 0xff}});

// A compilation unit "u.c" over .text (0x100 bytes at 0x8000) with a
// sibling at the end of .debug and the given children.
std::string unit(const std::string &children, const std::string &name = "u.c") {
  std::string attrs = name_attr(name) + attr(0x111, TEXT) + attr(0x121, TEXT + 0x100) + attr(0x106, 0);
  uint32_t length = 6 + 6 + attrs.size();
  return entry(0x11, attr(0x12, length + children.size()) + attrs) + children;
}
// The function f over the first 0x80 bytes, with a sibling or not.
std::string function_f(uint32_t sibling = 0) {
  return entry(0x06, (sibling ? attr(0x12, sibling) : "") + name_attr("f") + attr(0x111, TEXT) +
                         attr(0x121, TEXT + 0x80));
}
// A function over [TEXT + low, TEXT + high) whose sibling is the next entry
// (a null entry ends the children).
std::string function_over(const std::string &name, uint32_t low, uint32_t high, uint32_t at) {
  std::string attrs = name_attr(name) + attr(0x111, TEXT + low) + attr(0x121, TEXT + high);
  return entry(0x14, attr(0x12, at + 12 + attrs.size()) + attrs);
}
// A unit over [TEXT + low, TEXT + high) with its lines at .line offset 0 and
// the given children; at is where it starts in .debug.
std::string unit_over(const std::string &name, uint32_t low, uint32_t high, const std::string &children,
                      uint32_t at = 0) {
  std::string attrs = name_attr(name) + attr(0x111, TEXT + low) + attr(0x121, TEXT + high) + attr(0x106, 0);
  return entry(0x11, attr(0x12, at + 12 + attrs.size() + children.size()) + attrs) + children;
}

struct answer {
  bool result;
  std::string file;
  std::string function;
  unsigned line;
  bool operator==(const answer &) const = default;
};
std::ostream &operator<<(std::ostream &os, const answer &a) {
  return os << a.result << " " << a.function << " " << a.file << ":" << a.line;
}

class Dwarf1Test : public zt::symbol_test {
 protected:
  zaf_file *open(const std::string &debug, const std::string &line, bool with_debug = true,
                 size_t text_size = 0x100) {
    zt::elf32_builder b(false, 2, 40);
    b.add(".text", 1, 6, std::string(text_size, '\0'), 0, 0, 4, 0, TEXT);
    if (with_debug) b.add(".debug", 1, 0, debug);
    b.add(".line", 1, 0, line);
    return open_image(b.build());
  }
  answer ask(zaf_file *file, uint64_t offset) {
    const char *name = "x", *function = "x";
    unsigned line = 99;
    answer a;
    a.result = _zaf_dwarf1_locate_line(file, nullptr, zaf_find_section(file, ".text"), offset, &name, &function,
                                       &line);
    a.file = name ? name : "";
    a.function = function ? function : "";
    a.line = line;
    return a;
  }
};

TEST_F(Dwarf1Test, EntriesAndLineTables) {
  struct dwarf1_case {
    const char *what;
    std::string debug;
    std::string line;
    uint64_t offset;
    answer expected;
  };
  const std::vector<dwarf1_case> cases = {
      {"a row and its function", unit(function_f() + null_entry), good_lines, 0x10, {true, "u.c", "f", 3}},
      {"the next row, past the function", unit(function_f()), good_lines, 0x90, {true, "u.c", "", 4}},
      {"the last row has no successor", unit(function_f()), good_lines, 0xff, {false, "", "", 0}},
      {"outside the unit", unit(function_f()), good_lines, 0x100, {false, "", "", 0}},
      {"a null entry between the units is stepped over", null_entry + unit(function_f()), good_lines, 0x10,
       {true, "u.c", "f", 3}},
      {"a null entry among the children ends them", unit(function_f(0) + null_entry), good_lines, 0x10,
       {true, "u.c", "f", 3}},
      {"a name running to the end of .debug", unit("").substr(0, 6) + attr(0x111, TEXT) +
           attr(0x121, TEXT + 0x100) + attr(0x106, 0) + name_attr("abc", false),
       good_lines, 0x10, {true, "abc", "", 3}},
      {"a table size below 8 gives no rows", unit(function_f()), line_table(4, {{3, 0}, {4, 0x40}}), 0x10,
       {true, "", "f", 0}},
      {"a huge table size keeps the rows that fit", unit(function_f()),
       line_table(0xffffffff, {{3, 0}, {4, 0x40}, {5, 0xff}}), 0x50, {true, "u.c", "f", 4}},
      {"a table past the end of .line", unit(function_f()), "", 0x10, {false, "", "", 0}},
      {"a truncated entry", unit(function_f()).substr(0, 20), good_lines, 0x10, {false, "", "", 0}},
      {"a block running past its entry", entry(0x11, u16(0x0103) + u16(40)) + unit(function_f()), good_lines,
       0x10, {false, "", "", 0}},
  };
  for (const dwarf1_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string debug = c.debug;
    if (std::string(c.what).find("to the end") != std::string::npos) {
      // The unit's length covers the name that ends the section.
      debug = u32(debug.size()) + debug.substr(4);
    }
    zaf_file *file = open(debug, c.line);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ask(file, c.offset), c.expected);
  }
}

TEST_F(Dwarf1Test, SiblingsThatDoNotMoveForwardEndTheQuery) {
  // A unit whose sibling is itself, and a child whose sibling is the child
  // before it: false, at once.
  std::string looping_unit = entry(0x11, attr(0x12, 0) + name_attr("u.c") + attr(0x111, TEXT + 0x200) +
                                             attr(0x121, TEXT + 0x300));
  std::string child = function_f();
  uint32_t first_child = static_cast<uint32_t>(unit("").size());
  std::string looping_children = unit(function_f(first_child + child.size()) + function_f(first_child));
  for (const std::string &debug : {looping_unit, looping_children}) {
    zaf_file *file = open(debug, good_lines);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
    EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
  }
}

TEST_F(Dwarf1Test, WithoutDebugEveryQueryIsFalse) {
  zaf_file *file = open("", good_lines, false);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
  EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
}

TEST_F(Dwarf1Test, AUnitsFunctionsAndRowsAreReadOnce) {
  zaf_file *file = open(unit(function_f() + null_entry), good_lines);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ask(file, 0x10), (answer{true, "u.c", "f", 3}));
  uint64_t used = file->alloc_total;
  EXPECT_EQ(ask(file, 0x50), (answer{true, "u.c", "f", 4}));
  EXPECT_EQ(file->alloc_total, used);
}

// Where rows, functions or units overlap, the first row, the newest
// function and the newest unit parsed so far answer.
TEST_F(Dwarf1Test, OverlapsGoToTheFirstRowTheNewestFunctionAndTheNewestUnit) {
  // Rows at 0 (3), 0x80 (4), 0x40 (5), 0xa0 (6): the first row covers
  // [0, 0x80), the third [0x40, 0xa0).
  std::string rows = line_table(8 + 4 * 10, {{3, 0}, {4, 0x80}, {5, 0x40}, {6, 0xa0}});
  std::string head = unit_over("u.c", 0, 0x100, "");
  auto at = static_cast<uint32_t>(head.size());
  std::string g = function_over("g", 0, 0x80, at);
  std::string h = function_over("h", 0x40, 0x100, at + static_cast<uint32_t>(g.size()));
  zaf_file *file = open(unit_over("u.c", 0, 0x100, g + h + null_entry), rows);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ask(file, 0x10), (answer{true, "u.c", "g", 3}));
  EXPECT_EQ(ask(file, 0x50), (answer{true, "u.c", "h", 3}));
  EXPECT_EQ(ask(file, 0x90), (answer{true, "u.c", "h", 5}));
  EXPECT_EQ(ask(file, 0xb0), (answer{true, "", "h", 0}));

  // Unit a over [0x40, 0x100), then b over [0, 0x80): 0x50 is a's until b
  // has been parsed.
  std::string a = unit_over("a.c", 0x40, 0x100, "");
  std::string debug = a + unit_over("b.c", 0, 0x80, "", static_cast<uint32_t>(a.size()));
  zaf_file *units = open(debug, good_lines);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(ask(units, 0x50), (answer{true, "a.c", "", 4}));
  EXPECT_EQ(ask(units, 0x10), (answer{true, "b.c", "", 3}));
  EXPECT_EQ(ask(units, 0x50), (answer{true, "b.c", "", 4}));
  EXPECT_EQ(ask(units, 0x90), (answer{true, "a.c", "", 4}));
}

// A unit whose children end in a damaged entry answers false every time
// without walking them again: the second query sets nothing aside.
TEST_F(Dwarf1Test, ADamagedListOfChildrenIsWalkedOnce) {
  auto at = static_cast<uint32_t>(unit_over("u.c", 0, 0x100, "").size());
  std::string g = function_over("g", 0, 0x80, at);
  std::string damaged = u32(0x1000) + u16(0x06);
  zaf_file *file = open(unit_over("u.c", 0, 0x100, g + damaged), good_lines);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
  uint64_t used = file->alloc_total;
  EXPECT_EQ(ask(file, 0x10), (answer{false, "", "", 0}));
  EXPECT_EQ(file->alloc_total, used);
}

// The entries a lookup compares grow with the logarithm of the unit's rows,
// of its functions and of the units parsed, not with their number: the
// same 64 lookups at 512 and at 4,096 entries.
TEST_F(Dwarf1Test, LookupsDoNotScanTheirTables) {
  // Rows in address order, rows with each pair swapped, functions, units.
  enum shape { rows, swapped_rows, functions, units };
  using row_table = std::vector<std::pair<uint32_t, uint32_t>>;
  auto rows_of = [](shape what, uint32_t n) {
    row_table table;
    if (what != rows && what != swapped_rows) return row_table{{1, 0}, {2, 4 * n}};
    for (uint32_t i = 0; i <= n; i++) {
      uint32_t slot = what == swapped_rows && (i ^ 1) <= n ? i ^ 1 : i;
      table.push_back({i + 1, 4 * slot});
    }
    return table;
  };
  // The line of the first row i whose range [address i, address i + 1)
  // holds the address; 0 for none.
  auto first_row_line = [](const row_table &table, uint32_t offset) -> unsigned {
    for (size_t i = 0; i + 1 < table.size(); i++)
      if (table[i].second <= offset && offset < table[i + 1].second) return table[i].first;
    return 0;
  };
  auto debug_of = [](shape what, uint32_t n) {
    std::string debug;
    if (what == units) {
      for (uint32_t i = 0; i < n; i++)
        debug += unit_over("u" + std::to_string(i), 4 * i, 4 * i + 4, "", static_cast<uint32_t>(debug.size()));
      return debug;
    }
    std::string children;
    uint32_t at = static_cast<uint32_t>(unit_over("u.c", 0, 4 * n, "").size());
    if (what == functions) {
      for (uint32_t i = 0; i < n; i++)
        children += function_over("f" + std::to_string(i), 4 * i, 4 * i + 4,
                                  at + static_cast<uint32_t>(children.size()));
      children += null_entry;
    }
    return unit_over("u.c", 0, 4 * n, children);
  };
  for (shape what : {rows, swapped_rows, functions, units}) {
    SCOPED_TRACE(what);
    uint64_t steps[2];
    for (int size = 0; size < 2; size++) {
      uint32_t n = size ? 4096 : 512;
      row_table table = rows_of(what, n);
      zaf_file *file = open(debug_of(what, n), line_table(8 + 10 * static_cast<uint32_t>(table.size()), table), true,
                            4 * n);
      ASSERT_NE(file, nullptr);
      // The first lookup parses every unit and builds the unit's tables.
      EXPECT_EQ(ask(file, 4 * n - 2).line, first_row_line(table, 4 * n - 2));
      uint64_t before = _zaf_dwarf1_search_steps(file);
      for (uint32_t k = 0; k < 64; k++) {
        uint32_t i = k * n / 64;
        answer a = ask(file, 4 * i + 1);
        unsigned line = first_row_line(table, 4 * i + 1);
        EXPECT_EQ(a.line, line) << i;
        if (what == functions) EXPECT_EQ(a.function, "f" + std::to_string(i));
        if (what == units) EXPECT_EQ(a.file, "u" + std::to_string(i));
        EXPECT_EQ(a.result, line != 0 || what == functions) << i;
      }
      steps[size] = _zaf_dwarf1_search_steps(file) - before;
    }
    EXPECT_LT(steps[1], 2 * steps[0]) << steps[0] << " then " << steps[1];
  }
}

}  // namespace
