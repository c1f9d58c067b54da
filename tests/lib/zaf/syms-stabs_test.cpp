// The stabs lookup's answers where the tables are missing or cannot be
// relocated, its index released and built again, and the file of a unit
// that has no function stabs.
#include <gtest/gtest.h>

#include <string>

#include "lib/zaf/elf/elf_support.h"

namespace {

// The lookup has two separate outcomes: whether the call succeeded, and whether a line was found.
// A query can succeed and find nothing, so both are kept and compared.
struct stab_answer {
  bool result;
  bool found;
  std::string file;
  std::string function;
  unsigned line;
  bool operator==(const stab_answer &) const = default;
};
// Lets a failed comparison print readable fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const stab_answer &a) {
  return os << a.result << " " << a.found << " " << a.function << " " << a.file << ":" << a.line;
}

class StabsTest : public zt::symbol_test {
 protected:
  // Needs the symbols to have been read first where a test depends on them. The line starts at 99,
  // so an expected 0 proves that the lookup wrote it. The index state is passed by address from
  // the file's own data, so it carries over from one query to the next.
  stab_answer ask(zaf_file *file, const char *section, uint64_t offset) {
    const char *name = nullptr, *function = nullptr;
    unsigned line = 99;
    stab_answer a{};
    a.result = _zaf_stab_locate_line(file, symbols, zaf_find_section(file, section), offset, &a.found, &name,
                                     &function, &line, &zaf_elf_data(file)->stabs_state);
    a.file = name ? name : "";
    a.function = function ? function : "";
    a.line = line;
    return a;
  }
};

TEST_F(StabsTest, WithoutTheStringTableNothingIsFound) {
  zaf_file *file = open_image(zt::fixture_bytes("stabs-nostr.elf"));
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
  EXPECT_EQ(ask(file, ".text", 0), (stab_answer{true, false, "img.o", "", 0}));
  // The second query runs with the state the first one left and must give the same answer.
  EXPECT_EQ(ask(file, ".text", 0), (stab_answer{true, false, "img.o", "", 0}));
}

TEST_F(StabsTest, APcRelativeStabFailsTheFirstQueryOnly) {
  zaf_file *file = open_image(zt::fixture_bytes("stabs-pcrel.o"));
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
  // The first query tries to relocate the stabs and fails. The next one succeeds but finds nothing
  // and adds no second message, so the failed attempt is not repeated.
  EXPECT_EQ(ask(file, ".text", 0), (stab_answer{false, false, "img.o", "", 0}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"unsupported .stab relocation"});
  EXPECT_EQ(ask(file, ".text", 0), (stab_answer{true, false, "img.o", "", 0}));
  EXPECT_EQ(zt::recorded_messages.size(), 1u);
}

TEST_F(StabsTest, TheIndexIsBuiltAgainAfterRelease) {
  zaf_file *file = open_image(zt::fixture_bytes("stabs.o"));
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
  const stab_answer header{true, true, "/src/stab-a.h", "lg_add", 30};
  EXPECT_EQ(ask(file, ".text", 0x14), header);
  _zaf_stab_release_index(file, &zaf_elf_data(file)->stabs_state);
  EXPECT_EQ(zaf_elf_data(file)->stabs_state, nullptr);
  // The release left the state null, so this answer can only come from an index built afresh.
  EXPECT_EQ(ask(file, ".text", 0x14), header);
}

// A unit named by a directory and file pair with no function stab: its
// lines are absolute, and an included file switches the file part way.
// The unit's index entry takes the file in force when the unit closes.
TEST_F(StabsTest, AUnitWithoutFunctionsTakesTheFileInForceAtItsEnd) {
  // One entry is 4 + 1 + 1 + 2 + 4 = 12 bytes, the entry size given for .stab below.
  auto stab = [](uint32_t strx, unsigned type, unsigned desc, uint32_t value) {
    zt::elf32_builder b;
    return b.u32(strx) + std::string(1, static_cast<char>(type)) + std::string(1, '\0') + b.u16(desc) + b.u32(value);
  };
  // The length is explicit because the table contains NULs. It places "/src/" at 1, "unit.c" at 7
  // and "inc.h" at 14, the offsets used in the stabs.
  const std::string strings("\0/src/\0unit.c\0inc.h\0", 20);
  const std::string body = stab(1, 0x64, 0, 0x100) + stab(7, 0x64, 0, 0x100) + stab(0, 0x44, 5, 0x100) +
                           stab(14, 0x84, 0, 0x108) + stab(0, 0x44, 7, 0x108);
  const struct {
    const char *what;
    std::string stabs;
  } cases[] = {
      {"closed by an empty source-file stab", body + stab(0, 0x64, 0, 0x110)},
      {"closed by the end of the stabs", body},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::elf32_builder b(false, 2);
    b.add(".text", 1, 0x6, std::string(0x10, '\0'), 0, 0, 4, 0, 0x100);
    b.add(".stab", 1, 0, c.stabs, 0, 0, 4, 12);
    b.add(".stabstr", 3, 0, strings);
    zaf_file *file = open_image(b.build());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ask(file, ".text", 0), (stab_answer{true, true, "/src/inc.h", "", 5}));
    EXPECT_EQ(ask(file, ".text", 0xc), (stab_answer{true, true, "/src/inc.h", "", 7}));
  }
}

}  // namespace
