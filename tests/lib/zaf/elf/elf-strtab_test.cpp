// The string-table builder: indexes, reference counts, saving and
// restoring them, suffix sharing, the written table, calls the pool
// refuses, and random string sets whose tables are read back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"

namespace {

struct pool_closer {
  void operator()(elf_strpool *pool) const { zaf_elf_strpool_free(pool); }
};
using pool_ptr = std::unique_ptr<elf_strpool, pool_closer>;

constexpr uint64_t NO_INDEX = static_cast<uint64_t>(-1);

class ElfStrpool : public zt::assertion_test {
 protected:
  // The table as zaf_elf_strpool_write writes it; "<failed>" when it fails.
  std::string written(elf_strpool *pool) {
    std::string path;
    {
      zt::file_ptr out = zt::new_output_object(dir_, "table.o");
      if (!out || !zaf_elf_strpool_write(out.get(), pool)) return "<failed>";
      path = dir_.path() + "/table.o";
    }
    return zt::read_file(path);
  }

  zt::temp_dir dir_;
};

TEST_F(ElfStrpool, EdgeCases) {
  {  // A string that ends another shares its bytes.
    pool_ptr pool(zaf_elf_strpool_new());
    uint64_t text = zaf_elf_strpool_add(pool.get(), "text", true);
    uint64_t dot_text = zaf_elf_strpool_add(pool.get(), ".text", true);
    EXPECT_EQ(text, 1u);
    EXPECT_EQ(dot_text, 2u);
    EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "", true), 0u);
    EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 3u);  // the entry count while open
    zaf_elf_strpool_finish(pool.get());
    EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 7u);
    uint64_t offset = 99;
    EXPECT_STREQ(zaf_elf_strpool_string(pool.get(), text, &offset), "text");
    EXPECT_EQ(offset, 2u);
    EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), dot_text), 1u);
    EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), text), 2u);
    EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), 0), 0u);
    EXPECT_EQ(written(pool.get()), std::string("\0.text\0", 7));
  }
  {  // One string added twice.
    pool_ptr pool(zaf_elf_strpool_new());
    EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "a", false), 1u);
    EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "a", false), 1u);
    EXPECT_EQ(zaf_elf_strpool_refcount(pool.get(), 1), 2u);
    EXPECT_EQ(zaf_elf_strpool_count(pool.get()), 2u);
  }
  {  // A dropped string is neither placed nor written.
    pool_ptr pool(zaf_elf_strpool_new());
    uint64_t kept = zaf_elf_strpool_add(pool.get(), "kept", true);
    uint64_t dropped = zaf_elf_strpool_add(pool.get(), "dropped", true);
    zaf_elf_strpool_unref(pool.get(), dropped);
    zaf_elf_strpool_finish(pool.get());
    EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 6u);
    EXPECT_EQ(zaf_elf_strpool_string(pool.get(), dropped, nullptr), nullptr);
    EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), kept), 1u);
    EXPECT_EQ(written(pool.get()), std::string("\0kept\0", 6));
  }
  {  // An empty pool.
    pool_ptr pool(zaf_elf_strpool_new());
    zaf_elf_strpool_finish(pool.get());
    EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 1u);
    EXPECT_EQ(written(pool.get()), std::string(1, '\0'));
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

TEST_F(ElfStrpool, SavedCountsComeBack) {
  pool_ptr pool(zaf_elf_strpool_new());
  uint64_t a = zaf_elf_strpool_add(pool.get(), "alpha", true);
  void *saved = zaf_elf_strpool_save_refs(pool.get());
  ASSERT_NE(saved, nullptr);
  zaf_elf_strpool_ref(pool.get(), a);
  EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "beta", true), 2u);
  EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "gamma", true), 3u);
  zaf_elf_strpool_restore_refs(pool.get(), saved);
  free(saved);
  EXPECT_EQ(zaf_elf_strpool_count(pool.get()), 2u);
  EXPECT_EQ(zaf_elf_strpool_refcount(pool.get(), a), 1u);
  // Forgotten strings are new again.
  EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "gamma", true), 2u);
  zaf_elf_strpool_finish(pool.get());
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), a), 1u);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), 2), 7u);
  EXPECT_EQ(written(pool.get()), std::string("\0alpha\0gamma\0", 13));

  // Without a record every string is forgotten; cleared counts drop all.
  pool_ptr other(zaf_elf_strpool_new());
  EXPECT_EQ(zaf_elf_strpool_add(other.get(), "x", true), 1u);
  zaf_elf_strpool_restore_refs(other.get(), nullptr);
  EXPECT_EQ(zaf_elf_strpool_count(other.get()), 1u);
  EXPECT_EQ(zaf_elf_strpool_add(other.get(), "y", true), 1u);
  zaf_elf_strpool_clear_refs(other.get());
  zaf_elf_strpool_finish(other.get());
  EXPECT_EQ(zaf_elf_strpool_size(other.get()), 1u);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// Calls a pool refuses are reported and change nothing.
TEST_F(ElfStrpool, RefusedCallsLeaveThePoolAlone) {
  pool_ptr pool(zaf_elf_strpool_new());
  uint64_t a = zaf_elf_strpool_add(pool.get(), "a", true);
  struct {
    const char *what;
    void (*call)(elf_strpool *pool);
  } const cases[] = {
      {"ref past the count", [](elf_strpool *p) { zaf_elf_strpool_ref(p, 2); }},
      {"unref past the count", [](elf_strpool *p) { zaf_elf_strpool_unref(p, 100); }},
      {"unref of a string without references",
       [](elf_strpool *p) {
         zaf_elf_strpool_unref(p, 1);
         zaf_elf_strpool_unref(p, 1);
         zaf_elf_strpool_ref(p, 1);
       }},
  };
  for (const auto &c : cases) {
    zt::recorded_assertions.clear();
    c.call(pool.get());
    EXPECT_EQ(zt::recorded_assertions.size(), 1u) << c.what;
    EXPECT_EQ(zaf_elf_strpool_refcount(pool.get(), a), 1u) << c.what;
    EXPECT_EQ(zaf_elf_strpool_count(pool.get()), 2u) << c.what;
  }

  zaf_elf_strpool_finish(pool.get());
  zt::recorded_assertions.clear();
  EXPECT_EQ(zaf_elf_strpool_add(pool.get(), "late", true), NO_INDEX);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), 5), 0u);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), NO_INDEX), 0u);
  EXPECT_EQ(zaf_elf_strpool_string(pool.get(), 5, nullptr), nullptr);
  EXPECT_EQ(zt::recorded_assertions.size(), 4u);
  EXPECT_EQ(zaf_elf_strpool_count(pool.get()), 2u);
  EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 3u);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), a), 1u);
  // A second use of the one reference.
  zt::recorded_assertions.clear();
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), a), 0u);
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
  EXPECT_NE(zt::recorded_assertions[0].find("assertion fail elf-strtab:"), std::string::npos);
}

// Random sets of strings over a small alphabet (so that many end one
// another), some dropped again: every kept string's offset points at it and
// its NUL, and the table is no larger than the strings one after another.
TEST_F(ElfStrpool, RandomSetsReadBack) {
  std::mt19937 random(2026);
  for (int round = 0; round < 200; round++) {
    pool_ptr pool(zaf_elf_strpool_new());
    std::map<uint64_t, std::string> strings;
    std::map<uint64_t, uint32_t> refs;
    int n = static_cast<int>(random() % 150);
    for (int i = 0; i < n; i++) {
      std::string s;
      for (unsigned k = 1 + random() % 6; k > 0; k--) s += "ab.x"[random() % 4];
      uint64_t index = zaf_elf_strpool_add(pool.get(), s.c_str(), true);
      ASSERT_NE(index, NO_INDEX);
      strings[index] = s;
      refs[index]++;
      if (random() % 5 == 0) {
        zaf_elf_strpool_unref(pool.get(), index);
        refs[index]--;
      }
    }
    uint64_t plain = 1;
    for (const auto &[index, count] : refs)
      if (count) plain += strings[index].size() + 1;

    zaf_elf_strpool_finish(pool.get());
    uint64_t size = zaf_elf_strpool_size(pool.get());
    std::map<uint64_t, uint64_t> offsets;
    for (const auto &[index, count] : refs) {
      for (uint32_t k = 0; k < count; k++) offsets[index] = zaf_elf_strpool_offset(pool.get(), index);
    }
    std::string table = written(pool.get());
    ASSERT_EQ(table.size(), size);
    EXPECT_LE(size, plain);
    EXPECT_EQ(table[0], '\0');
    for (const auto &[index, offset] : offsets) {
      const std::string &s = strings[index];
      ASSERT_LT(offset + s.size(), table.size());
      EXPECT_EQ(table.substr(offset, s.size() + 1), s + '\0') << "round " << round << " string " << s;
    }
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

}  // namespace
