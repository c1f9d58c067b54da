// The stabs lookup's answers where the tables are missing or cannot be
// relocated, and its index released and built again.
#include <gtest/gtest.h>

#include <string>

#include "lib/zaf/elf/elf_support.h"

namespace {

struct stab_answer {
  bool result;
  bool found;
  std::string file;
  std::string function;
  unsigned line;
  bool operator==(const stab_answer &) const = default;
};
std::ostream &operator<<(std::ostream &os, const stab_answer &a) {
  return os << a.result << " " << a.found << " " << a.function << " " << a.file << ":" << a.line;
}

class StabsTest : public zt::symbol_test {
 protected:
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
  EXPECT_EQ(ask(file, ".text", 0), (stab_answer{true, false, "img.o", "", 0}));
}

TEST_F(StabsTest, APcRelativeStabFailsTheFirstQueryOnly) {
  zaf_file *file = open_image(zt::fixture_bytes("stabs-pcrel.o"));
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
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
  EXPECT_EQ(ask(file, ".text", 0x14), header);
}

}  // namespace
