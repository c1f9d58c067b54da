// The string-table builder: indexes, reference counts, saving and
// restoring them, suffix sharing, the written table, calls the pool
// refuses, and random string sets whose tables are read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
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

// The offsets and size a finished pool gives, beside a plain reading of
// the rule: kept strings sorted by their text read backwards, a string
// that ends the longest one of its tail shares its bytes, the others laid
// out by index.  Long strings with long shared tails and bytes above 0x7f
// reach every comparison.
TEST_F(ElfStrpool, FinishedOffsetsMatchThePlainRule) {
  std::mt19937 random(41);
  const std::string alphabet = std::string("ab_\x80\xff") + "Z";
  for (int round = 0; round < 300; round++) {
    std::list<std::string> texts;
    pool_ptr pool(zaf_elf_strpool_new());
    std::map<uint64_t, std::string> strings;
    std::map<uint64_t, bool> kept;
    std::vector<std::string> tails;
    for (int t = 0; t < 4; t++) {
      std::string tail;
      for (unsigned k = random() % 14; k > 0; k--) tail += alphabet[random() % alphabet.size()];
      tails.push_back(tail);
    }
    const int n = static_cast<int>(random() % 120);
    for (int i = 0; i < n; i++) {
      std::string s;
      for (unsigned k = random() % 12; k > 0; k--) s += alphabet[random() % alphabet.size()];
      s += tails[random() % tails.size()];
      if (s.empty()) continue;
      // A string the pool does not copy stays where it is.
      const char *text = texts.emplace_back(s).c_str();
      const uint64_t index = zaf_elf_strpool_add(pool.get(), text, random() % 2 == 0);
      ASSERT_NE(index, NO_INDEX);
      strings[index] = s;
      kept[index] = true;
      if (random() % 6 == 0) {
        zaf_elf_strpool_unref(pool.get(), index);
        kept[index] = zaf_elf_strpool_refcount(pool.get(), index) != 0;
      }
    }

    // The plain rule.
    std::vector<uint64_t> order;
    for (const auto &[index, keep] : kept)
      if (keep) order.push_back(index);
    auto backwards = [&](uint64_t a, uint64_t b) {
      const std::string &x = strings[a], &y = strings[b];
      return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend(),
                                          [](char c, char d) { return static_cast<unsigned char>(c) < static_cast<unsigned char>(d); });
    };
    std::sort(order.begin(), order.end(), backwards);
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> merged;  // index -> (into, bytes in)
    const std::string *longest = nullptr;
    uint64_t longest_index = 0;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const std::string &s = strings[*it];
      if (longest && s.size() < longest->size() && longest->compare(longest->size() - s.size(), s.size(), s) == 0) {
        merged[*it] = {longest_index, longest->size() - s.size()};
      } else {
        longest = &s;
        longest_index = *it;
      }
    }
    std::map<uint64_t, uint64_t> expected;
    uint64_t size = 1;
    for (const auto &[index, keep] : kept) {
      if (!keep || merged.count(index)) continue;
      expected[index] = size;
      size += strings[index].size() + 1;
    }
    for (const auto &[index, into] : merged) expected[index] = expected[into.first] + into.second;

    zaf_elf_strpool_finish(pool.get());
    ASSERT_EQ(zaf_elf_strpool_size(pool.get()), size) << "round " << round;
    for (const auto &[index, offset] : expected)
      EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), index), offset) << "round " << round << " index " << index;
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// Without the memory to sort, finishing still gives every kept string a
// place of its own.
TEST_F(ElfStrpool, FinishWithoutMemoryKeepsEveryString) {
  pool_ptr pool(zaf_elf_strpool_new());
  const uint64_t text = zaf_elf_strpool_add(pool.get(), "text", true);
  const uint64_t dot_text = zaf_elf_strpool_add(pool.get(), ".text", true);
  _zaf_fail_heap_allocation(1);
  zaf_elf_strpool_finish(pool.get());
  _zaf_fail_heap_allocation(0);
  EXPECT_EQ(zaf_elf_strpool_size(pool.get()), 12u);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), text), 1u);
  EXPECT_EQ(zaf_elf_strpool_offset(pool.get(), dot_text), 6u);
  EXPECT_EQ(written(pool.get()), std::string("\0text\0.text\0", 12));
}

}  // namespace
