// String hash tables: hash values, growth points, chains of equal hashes,
// freezing, walks, rename and replace; string tables with and without
// length prefixes, written to an in-memory file.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/util/child_check.h"
#include "lib/zaf/file_support.h"
#include "util/arena.h"
#include "zaf/libzaf.h"

namespace {

// "ad" and "ea" have the same full hash.
constexpr const char *COLLIDING_A = "ad";
constexpr const char *COLLIDING_B = "ea";

// A reference to the shared record that zt::record_assertion fills. SetUp empties it, so a test
// can check the number of reports as well as their text.
std::vector<std::string> &assert_reports = zt::recorded_assertions;

// A table of bare heads, freed with the test.
struct table_holder {
  zaf_strhash table{};
  explicit table_holder(uint32_t buckets) {
    // Only EXPECT works here, because a fatal gtest assertion contains a return that a constructor
    // does not allow. The test therefore goes on after a failed init.
    EXPECT_TRUE(zaf_strhash_init_sized(&table, zaf_strhash_new_entry, sizeof(zaf_strhash_entry), buckets));
  }
  // Runs on early returns too, so a failed ASSERT in a test still frees the table.
  ~table_holder() { zaf_strhash_free(&table); }
  // Looks the key up, creates the entry if it is missing and has the key copied. The copy lets
  // callers pass the c_str() of a temporary string, as the filler loops do.
  zaf_strhash_entry *add(const char *key) { return zaf_strhash_lookup(&table, key, true, true); }
};

// The keys of the table in walk order.
std::vector<std::string> walk_keys(zaf_strhash *table) {
  std::vector<std::string> keys;
  zaf_strhash_walk(
      table,
      [](zaf_strhash_entry *entry, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(entry->key);
        return true;
      },
      &keys);
  return keys;
}

class StrhashTest : public zt::zaf_test {
 protected:
  void SetUp() override {
    // The base set-up runs first, then the handler is installed, and the record is emptied last,
    // so reports left by an earlier test are not counted.
    zt::zaf_test::SetUp();
    zaf_set_assert_handler(zt::record_assertion);
    assert_reports.clear();
  }
};

TEST_F(StrhashTest, HashValues) {
  EXPECT_EQ(zaf_strhash_hash(""), 0u);
  EXPECT_EQ(zaf_strhash_hash("abc"), 42775366u);
  // The chain tests below rest on this pair: if the hash function changes and the two no longer
  // collide, new keys must be chosen.
  EXPECT_EQ(zaf_strhash_hash(COLLIDING_A), zaf_strhash_hash(COLLIDING_B));
  // Bytes count unsigned.
  EXPECT_NE(zaf_strhash_hash("\xff"), zaf_strhash_hash("\x7f"));
}

// The limit is three quarters of the chain count, rounded down. With 31 chains, 31 * 3 / 4 is 23,
// so 23 entries fit and the 24th grows the table to 61. With one chain the limit is 0, so the
// first entry already grows it.
TEST_F(StrhashTest, GrowsPastThreeQuartersToTheNextListedPrime) {
  struct growth {
    uint32_t initial;
    uint32_t last_without_growth;  // entries
    uint32_t grown;
  };
  // A request for no chains gets one, which grows on the first insertion.
  for (const growth &g : {growth{31, 23, 61}, growth{61, 45, 127}, growth{0, 0, 31}, growth{4051, 3038, 4093}}) {
    SCOPED_TRACE(g.initial);
    table_holder t(g.initial);
    EXPECT_EQ(t.table.bucket_count, g.initial ? g.initial : 1u);
    std::vector<std::string> keys;
    // One key more than the limit is made: the loop below adds the ones that fit, and keys.back()
    // is the one that must trigger the growth.
    for (uint32_t i = 0; i <= g.last_without_growth; i++) keys.push_back("k" + std::to_string(i));
    for (uint32_t i = 0; i < g.last_without_growth; i++) ASSERT_NE(t.add(keys[i].c_str()), nullptr);
    EXPECT_EQ(t.table.bucket_count, g.initial ? g.initial : 1u);
    ASSERT_NE(t.add(keys.back().c_str()), nullptr);
    EXPECT_EQ(t.table.bucket_count, g.grown);
    EXPECT_EQ(t.table.entry_count, g.last_without_growth + 1);
    // Looked up without creating, so an entry lost while the chains were rebuilt shows as null
    // instead of being quietly added again.
    for (const std::string &key : keys) EXPECT_NE(zaf_strhash_lookup(&t.table, key.c_str(), false, false), nullptr);
  }
}

TEST_F(StrhashTest, EqualHashesStayFindableAndInOrderThroughGrowth) {
  table_holder t(31);
  zaf_strhash_entry *a = t.add(COLLIDING_A);
  zaf_strhash_entry *b = t.add(COLLIDING_B);
  // Asking to create a key that exists returns the existing entry, so the count stays at 2.
  zaf_strhash_entry *a_again = t.add(COLLIDING_A);
  EXPECT_EQ(a, a_again);
  EXPECT_EQ(t.table.entry_count, 2u);
  // Newest first in the shared chain.
  EXPECT_EQ(t.table.buckets[a->hash % 31], b);
  EXPECT_EQ(b->next, a);

  // One growth, then another: the pair keeps its order each time.
  int added = 0;
  // The pair counts towards the limit, so 22 fillers, g0 to g21, make the 24 entries that grow 31
  // chains to 61. Another 22 make the 46 that grow 61 to 127. The counter runs on across both
  // rounds, so each filler is a new key.
  for (uint32_t size : {61u, 127u}) {
    while (t.table.bucket_count < size) t.add(("g" + std::to_string(added++)).c_str());
    ASSERT_EQ(t.table.bucket_count, size);
    // The chain index is the stored full hash modulo the new size. Fillers may share the chain, so
    // the search skips to whichever of the pair comes first. That must be b, with a directly
    // behind it.
    zaf_strhash_entry *first = t.table.buckets[a->hash % size];
    while (first && first != a && first != b) first = first->next;
    EXPECT_EQ(first, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(zaf_strhash_lookup(&t.table, COLLIDING_A, false, false), a);
    EXPECT_EQ(zaf_strhash_lookup(&t.table, COLLIDING_B, false, false), b);
  }
}

TEST_F(StrhashTest, KeysAreCopiedOnlyWhenAsked) {
  table_holder t(31);
  char key[] = "name";
  zaf_strhash_entry *kept = zaf_strhash_lookup(&t.table, key, true, false);
  ASSERT_NE(kept, nullptr);
  // Compares addresses, not text: without copying, the entry points at the caller's buffer, which
  // must then stay alive and unchanged while the entry is in use.
  EXPECT_EQ(kept->key, key);
  char other[] = "other";
  zaf_strhash_entry *copied = zaf_strhash_lookup(&t.table, other, true, true);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->key, other);
  // Overwriting the caller's buffer must not affect the copied key, which is still found as
  // "other".
  other[0] = 'X';
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "other", false, false), copied);
  // A miss without creation is an ordinary answer: null, with the last error still ZAF_E_OK.
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "missing", false, false), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
}

TEST_F(StrhashTest, NullKeyIsReportedAndFindsNothing) {
  table_holder t(31);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, nullptr, true, true), nullptr);
  ASSERT_EQ(assert_reports.size(), 1u);
  // The text after the colon is not compared, so the expectation does not depend on where in the
  // source the assertion sits.
  EXPECT_NE(assert_reports[0].find("assertion fail hash:"), std::string::npos) << assert_reports[0];
  EXPECT_EQ(t.table.entry_count, 0u);
}

// Fakes a table at its growth limit instead of filling it: the chain array is swapped for a huge
// mapping and the counts are set by hand. The next insertion would have to grow, but there is no
// larger size to go to, so the table freezes and goes on accepting entries with longer chains.
TEST_F(StrhashTest, FullTableAtTheLastPrimeFreezesAndKeepsAnswering) {
  constexpr uint32_t largest = 4294967291u;
  const size_t bytes = size_t{largest} * sizeof(zaf_strhash_entry *);
  // Anonymous pages read as zero, so all chains start out empty, and memory is used just for the
  // pages touched. With 8-byte pointers the range is about 32 GiB, hence MAP_NORESERVE.
  void *region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve the chains of the largest table";

  table_holder t(1);
  // The table's own array and count are kept so that they can be put back before the holder frees
  // the table.
  zaf_strhash_entry **own_buckets = t.table.buckets;
  uint32_t own_count = t.table.bucket_count;
  t.table.buckets = static_cast<zaf_strhash_entry **>(region);
  t.table.bucket_count = largest;
  // Widened to 64 bits because three times the count overflows 32. The result, 3221225468, is
  // exactly the limit, so one more entry passes it.
  t.table.entry_count = static_cast<uint32_t>(uint64_t{largest} * 3 / 4);

  zaf_strhash_entry *entry = t.add("one more");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(t.table.frozen);
  EXPECT_EQ(t.table.bucket_count, largest);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "one more", false, false), entry);
  ASSERT_NE(t.add("and another"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);

  // Must happen before the mapping goes and before the holder's destructor runs, or the table
  // would be freed while pointing at a foreign array.
  t.table.buckets = own_buckets;
  t.table.bucket_count = own_count;
  munmap(region, bytes);
}

TEST_F(StrhashTest, WalkFreezesForItsLengthAndStopsOnFalse) {
  table_holder t(31);
  for (int i = 0; i < 5; i++) t.add(("w" + std::to_string(i)).c_str());

  struct visit {
    int calls = 0;
  } v;
  zaf_strhash_walk(
      &t.table,
      [](zaf_strhash_entry *, void *data) {
        static_cast<visit *>(data)->calls++;
        return false;
      },
      &v);
  // There are five entries but one call, since the callback returned false. The freeze is lifted
  // on this early exit as well.
  EXPECT_EQ(v.calls, 1);
  EXPECT_FALSE(t.table.frozen);

  // Insertions during a walk never grow the table.
  struct grow_attempt {
    zaf_strhash *table;
    bool frozen_inside = false;
    bool done = false;
  } g{&t.table};
  zaf_strhash_walk(
      &t.table,
      [](zaf_strhash_entry *, void *data) {
        auto *attempt = static_cast<grow_attempt *>(data);
        attempt->frozen_inside = attempt->table->frozen;
        // Inserts on the first visit alone. The 40 new keys bring the table to 45 entries, well
        // past the limit of 23 for 31 chains, so an unchanged chain count shows that the freeze
        // held.
        if (!attempt->done) {
          for (int i = 0; i < 40; i++)
            (void)zaf_strhash_lookup(attempt->table, ("during" + std::to_string(i)).c_str(), true, true);
          attempt->done = true;
        }
        return true;
      },
      &g);
  EXPECT_TRUE(g.frozen_inside);
  EXPECT_EQ(t.table.bucket_count, 31u);
  EXPECT_FALSE(t.table.frozen);

  // A walk also lifts a freeze that was there before it.
  t.table.frozen = 1;
  // 45 is the 5 original entries plus the 40 added during the walk.
  EXPECT_EQ(walk_keys(&t.table).size(), 45u);
  EXPECT_FALSE(t.table.frozen);
}

TEST_F(StrhashTest, RenameMovesTheEntryAndReplaceSwapsItInPlace) {
  table_holder t(31);
  zaf_strhash_entry *entry = t.add("old");
  t.add("neighbour");
  // The entry object itself moves: the same pointer is found under the new key, its stored hash is
  // recomputed, and the entry count does not change.
  zaf_hash_rename(&t.table, "new", entry);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "old", false, false), nullptr);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "new", false, false), entry);
  EXPECT_EQ(entry->hash, zaf_strhash_hash("new"));
  EXPECT_EQ(t.table.entry_count, 2u);

  // Allocated from the table, then given a full copy of the old entry, including key, hash and
  // chain link. Lookups after the swap depend on those fields.
  auto *replacement = static_cast<zaf_strhash_entry *>(zaf_strhash_alloc(&t.table, sizeof(zaf_strhash_entry)));
  ASSERT_NE(replacement, nullptr);
  *replacement = *entry;
  zaf_hash_replace(&t.table, entry, replacement);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "new", false, false), replacement);
  EXPECT_EQ(zaf_strhash_lookup(&t.table, "neighbour", false, false)->key, std::string("neighbour"));
}

TEST_F(StrhashTest, RenameOrReplaceOfAStrangerIsAnInternalError) {
  table_holder t(31);
  t.add("member");
  zaf_strhash_entry stranger{nullptr, "stranger", zaf_strhash_hash("stranger")};
  // EXPECT_EXIT runs the statement in a child process, so the exit leaves this process and its
  // table intact. The pattern accepts any source line number.
  EXPECT_EXIT(zaf_hash_rename(&t.table, "x", &stranger), testing::ExitedWithCode(1),
              "prog: ZAF .* internal error, aborting at hash:[0-9]+ in zaf_hash_rename\nPlease report this bug");
  zaf_strhash_entry other{nullptr, "member", zaf_strhash_hash("member")};
  EXPECT_EXIT(zaf_hash_replace(&t.table, &stranger, &other), testing::ExitedWithCode(1),
              "aborting at hash:[0-9]+ in zaf_hash_replace");
}

TEST_F(StrhashTest, DefaultSize) {
  // 4051 at start; later requests pick the smallest listed prime at least
  // the request.
  table_holder t(0);
  zaf_strhash start{};
  ASSERT_TRUE(zaf_strhash_init(&start, zaf_strhash_new_entry, sizeof(zaf_strhash_entry)));
  EXPECT_EQ(start.bucket_count, 4051u);
  zaf_strhash_free(&start);
  EXPECT_EQ(start.arena, nullptr);

  // The default size is shared by the whole process, so it is changed in a child to keep it from
  // later tests. Failures travel back as text, and an empty string means success.
  EXPECT_IN_CHILD([] {
    struct request {
      uint32_t asked;
      uint32_t got;
    };
    // 4051 is the initial default but not a listed prime, so asking for it gives 4093. A request
    // of 31 is met exactly, while 32 moves up to 61.
    for (request r : {request{0, 31}, request{31, 31}, request{32, 61}, request{4051, 4093},
                      request{1u << 20, 2097143}}) {
      zaf_strhash_set_default_size(r.asked);
      zaf_strhash table{};
      if (!zaf_strhash_init(&table, zaf_strhash_new_entry, sizeof(zaf_strhash_entry))) return std::string("init");
      uint32_t count = table.bucket_count;
      zaf_strhash_free(&table);
      std::string failure = zt::same("default for " + std::to_string(r.asked), std::to_string(count),
                                     std::to_string(r.got));
      if (!failure.empty()) return failure;
    }
    return std::string();
  });
}

// ---- String tables ---------------------------------------------------------------------------

// An output file in memory with a chosen data byte order.
struct memory_output {
  // Zeroed except for the operations set below. The file keeps a pointer to this member, so the
  // holder must outlive every use of the file.
  zaf_target_ops target{};
  zaf_file *file;
  explicit memory_output(bool big_endian) : file(_zaf_file_create()) {
    const zaf_byte_order_set &order = big_endian ? zaf_big_endian_set : zaf_little_endian_set;
    target.write_32 = order.write_32;
    target.write_16 = order.write_16;
    target.release_memory = _zaf_file_drop_memory;
    EXPECT_NE(file, nullptr);
    file->target = &target;
    EXPECT_TRUE(zaf_make_writable(file));
  }
  ~memory_output() {
    // Closes through the in-memory functions directly rather than file->io, which a test may have
    // cleared. Closing needs the file, so freeing comes last.
    _zaf_memory_io.close(file);
    _zaf_file_free(file);
  }
  std::string bytes() const {
    auto *buffer = static_cast<const zaf_memory_buffer *>(file->stream);
    // Built with an explicit size because the output contains NUL bytes.
    return std::string(reinterpret_cast<const char *>(buffer->data), buffer->size);
  }
};

struct strtab_holder {
  zaf_strtab *strtab;
  explicit strtab_holder(zaf_strtab *s) : strtab(s) { EXPECT_NE(s, nullptr); }
  ~strtab_holder() { zaf_strtab_free(strtab); }
};

// A prefix holds the string's length including its NUL, and an offset points past the prefix at
// the text. With two-byte prefixes "ab" is at 2 and ends at 5, so "cde" is at 7 and the table is
// 11 bytes. The byte order comes from the output file, not from the table.
TEST_F(StrhashTest, StringTablesInTheThreePrefixForms) {
  struct form {
    const char *name;
    zaf_strtab *(*create)();
    bool big_endian;
    int64_t first_offset;
    uint64_t size_after_ab;
    std::string written;
  };
  const form forms[] = {
      {"plain", [] { return zaf_strtab_create(); }, false, 0, 3, std::string("ab\0cde\0", 7)},
      {"two bytes, little", [] { return zaf_strtab_create_prefixed(false); }, false, 2, 5,
       std::string("\3\0ab\0\4\0cde\0", 11)},
      {"two bytes, big", [] { return zaf_strtab_create_prefixed(false); }, true, 2, 5,
       std::string("\0\3ab\0\0\4cde\0", 11)},
      {"four bytes, big", [] { return zaf_strtab_create_prefixed(true); }, true, 4, 7,
       std::string("\0\0\0\3ab\0\0\0\0\4cde\0", 15)},
  };
  for (const form &f : forms) {
    SCOPED_TRACE(f.name);
    strtab_holder h(f.create());
    EXPECT_EQ(zaf_strtab_add(h.strtab, "ab", true, false), f.first_offset);
    EXPECT_EQ(zaf_strtab_size(h.strtab), f.size_after_ab);
    // first_offset is also the prefix length, so the second string starts that far beyond the
    // current end.
    EXPECT_EQ(zaf_strtab_add(h.strtab, "cde", true, true), static_cast<int64_t>(f.size_after_ab) + f.first_offset);
    EXPECT_EQ(zaf_strtab_size(h.strtab), f.written.size());
    memory_output out(f.big_endian);
    ASSERT_TRUE(zaf_strtab_write(out.file, h.strtab));
    EXPECT_EQ(out.bytes(), f.written);
  }
}

TEST_F(StrhashTest, StringTableSharing) {
  strtab_holder h(zaf_strtab_create_prefixed(false));
  char text[] = "shared";
  // The third argument asks for sharing and the fourth for a copy. The text is 7 bytes with its
  // NUL, so after the prefix the table ends at 9.
  EXPECT_EQ(zaf_strtab_add(h.strtab, text, true, true), 2);
  text[0] = 'X';  // the copy is the table's
  EXPECT_EQ(zaf_strtab_add(h.strtab, "shared", true, false), 2);
  EXPECT_EQ(zaf_strtab_size(h.strtab), 9u);

  // Unshared strings are placed every time and are not found for sharing.
  EXPECT_EQ(zaf_strtab_add(h.strtab, "solo", false, false), 11);
  EXPECT_EQ(zaf_strtab_add(h.strtab, "solo", false, true), 18);
  // The two unshared copies are not candidates, so the first shared "solo" gets a place of its own
  // at 25. The next request finds that one and adds nothing.
  EXPECT_EQ(zaf_strtab_add(h.strtab, "solo", true, false), 25);
  EXPECT_EQ(zaf_strtab_add(h.strtab, "solo", true, false), 25);
  EXPECT_EQ(zaf_strtab_size(h.strtab), 30u);

  memory_output out(false);
  ASSERT_TRUE(zaf_strtab_write(out.file, h.strtab));
  EXPECT_EQ(out.bytes(), std::string("\7\0shared\0\5\0solo\0\5\0solo\0\5\0solo\0", 30));
}

TEST_F(StrhashTest, LengthThatDoesNotFitThePrefixIsRefusedBeforeWriting) {
  const std::string longest(65534, 'x');  // 65535 with its NUL: fits 2 bytes
  const std::string too_long(65535, 'y');
  {
    strtab_holder h(zaf_strtab_create_prefixed(false));
    zaf_strtab_add(h.strtab, "first", true, false);
    zaf_strtab_add(h.strtab, longest.c_str(), true, false);
    memory_output out(true);
    ASSERT_TRUE(zaf_strtab_write(out.file, h.strtab));
    // "first" takes 2 + 6 bytes, so the second prefix is at offset 8 and holds 65535, the largest
    // value two bytes can carry.
    EXPECT_EQ(out.bytes().substr(8, 2), "\xff\xff");
  }
  {
    strtab_holder h(zaf_strtab_create_prefixed(false));
    zaf_strtab_add(h.strtab, "first", true, false);
    // The oversized string is 65536 bytes with its NUL. The refusal is expected from the write,
    // not here, and must come before even "first" has gone out.
    zaf_strtab_add(h.strtab, too_long.c_str(), true, false);
    memory_output out(true);
    EXPECT_FALSE(zaf_strtab_write(out.file, h.strtab));
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    EXPECT_EQ(out.bytes(), "");
  }
  // A four-byte prefix can hold 65536 and a plain table stores no length, so both accept the same
  // string.
  for (zaf_strtab *wide_or_plain : {zaf_strtab_create_prefixed(true), zaf_strtab_create()}) {
    strtab_holder h(wide_or_plain);
    zaf_strtab_add(h.strtab, too_long.c_str(), false, false);
    memory_output out(false);
    EXPECT_TRUE(zaf_strtab_write(out.file, h.strtab));
    EXPECT_EQ(out.bytes().size(), zaf_strtab_size(h.strtab));
  }
}

TEST_F(StrhashTest, ShortWriteFailsTheTable) {
  strtab_holder h(zaf_strtab_create());
  zaf_strtab_add(h.strtab, "abc", true, false);
  memory_output out(false);
  out.file->io = nullptr;  // nothing can be written
  EXPECT_FALSE(zaf_strtab_write(out.file, h.strtab));
  // The file gets its in-memory functions back before the holder closes and frees it.
  out.file->io = &_zaf_memory_io;
}

}  // namespace
