/*
 * Tests the open-addressing hash table: prime sizes, probing, deletion markers, growth, walks,
 * hash functions, the delete callback and allocators. Adding takes two steps, which the insert
 * helper joins: open_hashtab_slot finds or reserves a slot, then the caller stores the pointer in
 * it. Removal leaves a marker, so used counts live entries plus markers and deleted counts the
 * markers. Table callbacks get no context argument, so deleted_texts, text_comparisons and
 * allocations_left are shared variables that the tests using them must reset.
 */
#include "util/hashtab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Trial division up to the square root. d is 64 bits wide, so d * d cannot wrap for the values
// near 2^32 tested here.
bool is_prime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; d++)
    if (n % d == 0) return false;
  return true;
}

// Entry i must be the largest prime below 2^(i+3), from 7 (below 8) to 4294967291 (below 2^32).
// The inner loop shows that nothing larger qualifies: above 13 it rejects 14 and 15.
TEST(OpenHashtabPrimes, LargestPrimeBelowEachPowerOfTwo) {
  ASSERT_EQ(open_hashtab_primes.size(), 30u);
  for (size_t i = 0; i < open_hashtab_primes.size(); i++) {
    uint64_t limit = uint64_t{1} << (i + 3);
    uint64_t p = open_hashtab_primes[i].prime;
    EXPECT_TRUE(is_prime(p)) << p;
    EXPECT_LT(p, limit);
    for (uint64_t n = p + 1; n < limit; n++) EXPECT_FALSE(is_prime(n)) << n;
  }
  EXPECT_EQ(open_hashtab_primes[0].prime, 7u);
  EXPECT_EQ(open_hashtab_primes[29].prime, 4294967291u);
}

// Counts the values of h for which the table's remainder differs from %.
struct mod_check {
  uint32_t index;
  size_t mismatches = 0;
  size_t checked = 0;
  void operator()(uint32_t h) {
    uint32_t p = open_hashtab_primes[index].prime;
    if (open_hashtab_mod(h, index) != h % p) mismatches++;
    if (open_hashtab_mod_m2(h, index) != h % (p - 2)) mismatches++;
    checked++;
  }
};

TEST(OpenHashtabPrimes, DivisionFreeRemaindersEqualTrueOnes) {
  for (uint32_t index = 0; index < open_hashtab_primes.size(); index++) {
    mod_check check{index};
    uint32_t p = open_hashtab_primes[index].prime;
    // Edge values around 0, both divisors, their multiples near the top of
    // the range, powers of two and the largest values.
    for (uint64_t d : {uint64_t{p}, uint64_t{p} - 2}) {
      // The largest multiple of d that fits in 32 bits: for d = 7, 4294967295 / 7 is 613566756,
      // which gives 4294967292. The remainder falls from d - 1 to 0 at a multiple, so an inexact
      // quotient shows up there.
      uint64_t top = UINT32_MAX / d * d;
      for (uint64_t base : {uint64_t{0}, d, 2 * d, top - d, top})
        for (int delta = -2; delta <= 2; delta++) {
          int64_t h = static_cast<int64_t>(base) + delta;
          // Working in 64 bits lets values outside the range, such as 0 - 2 or twice the largest
          // prime, be skipped instead of wrapping.
          if (h >= 0 && h <= UINT32_MAX) check(static_cast<uint32_t>(h));
        }
    }
    for (int bit = 0; bit < 32; bit++) {
      uint32_t power = uint32_t{1} << bit;
      check(power);
      check(power - 1);
      check(power + 1);
      check(~power);
    }
    // And a long pseudo-random run over the whole 32-bit range.
    uint64_t state = 0x9e3779b97f4a7c15ull * (index + 1);
    for (int i = 0; i < 400000; i++) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The upper half is used because the low bits of a generator modulo 2^64 repeat after short
      // periods.
      check(static_cast<uint32_t>(state >> 32));
    }
    EXPECT_EQ(check.mismatches, 0u) << "prime " << p;
    // Strictly more than the random run alone, so this fails if the edge-value loops checked
    // nothing.
    EXPECT_GT(check.checked, 400000u);
  }
}

// A request equal to a listed prime keeps it, and one above it moves to the next list entry, not
// the next prime number: 13 gives 13, but 14 gives 31, not 17.
TEST(OpenHashtabPrimes, PrimeIndexRoundsUp) {
  struct {
    uint64_t request;
    uint32_t prime;
  } const cases[] = {{0, 7},          {7, 7},         {8, 13},
                     {10, 13},        {13, 13},       {14, 31},
                     {128, 251},      {65522, 131071}, {2147483648u, 4294967291u},
                     {4294967291u, 4294967291u}};
  for (const auto &c : cases)
    EXPECT_EQ(open_hashtab_primes[open_hashtab_prime_index(c.request)].prime, c.prime)
        << c.request;
}

// 4294967292 is one more than the last prime, the smallest request that cannot be met.
// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run.
TEST(OpenHashtabPrimesDeathTest, NoPrimeLargeEnoughAborts) {
  EXPECT_DEATH((void)open_hashtab_prime_index(4294967292u),
               "Cannot find prime bigger than 4294967292\n");
  // A 64-bit request is not cut down to 32 bits on the way.
  EXPECT_DEATH((void)open_hashtab_prime_index(uint64_t{1} << 32),
               "Cannot find prime bigger than 4294967296\n");
  EXPECT_DEATH((void)open_hashtab_try_new(size_t{1} << 33, open_hashtab_ptr_hash,
                                          open_hashtab_ptr_equal, nullptr),
               "Cannot find prime bigger than 8589934592\n");
}

// ---- Tables ---------------------------------------------------------------

struct table_deleter {
  void operator()(open_hashtab *table) const { open_hashtab_free(table); }
};
using table_ptr = std::unique_ptr<open_hashtab, table_deleter>;

// The size is a lower bound, rounded up to a listed prime. The tests add addresses of local ints,
// which must not be freed, hence the null delete function.
table_ptr pointer_table(size_t size) {
  return table_ptr(open_hashtab_try_new(size, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr));
}

// An EMPTY slot is reserved for this entry and must be filled; otherwise the slot holds an equal
// entry, which stays. A failed ASSERT_NE returns only from this helper, so the calling test
// carries on.
void insert(open_hashtab *table, void *entry) {
  void **slot = open_hashtab_slot(table, entry, OPEN_HASHTAB_FIND_OR_ADD);
  ASSERT_NE(slot, nullptr);
  if (*slot == OPEN_HASHTAB_EMPTY) *slot = entry;
}

// Growth is decided before an entry is added. Three quarters of 13 is 9.75: the tenth insert finds
// 9 entries and stays, the eleventh finds 10 and moves the table to 31 slots.
TEST(OpenHashtab, GrowsAtThreeQuartersFull) {
  int items[20];
  table_ptr table = pointer_table(10);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 13u);
  for (int i = 0; i < 10; i++) insert(table.get(), &items[i]);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 13u);
  EXPECT_EQ(table->used, 10u);

  insert(table.get(), &items[10]);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 31u);
  EXPECT_EQ(table->prime_index, 2u);
  EXPECT_EQ(open_hashtab_count(table.get()), 11u);
  for (int i = 0; i < 11; i++) EXPECT_EQ(open_hashtab_find(table.get(), &items[i]), &items[i]);
  EXPECT_EQ(open_hashtab_find(table.get(), &items[11]), nullptr);
}

// Every key hashes alike, so every entry lies on one probe sequence.
uint32_t same_hash(const void *) { return 5; }
int same_text(const void *entry, const void *key) {
  return strcmp(static_cast<const char *>(entry), static_cast<const char *>(key)) == 0;
}

// A marker must keep later entries reachable and still be open for reuse. With hash 5 and 7 slots,
// a lands in slot 5, and b and c follow along the same probe sequence.
TEST(OpenHashtab, RemovedSlotIsReusedWithoutGrowingUsedCount) {
  table_ptr table(open_hashtab_try_new(7, same_hash, same_text, nullptr));
  char a[] = "a", b[] = "b", c[] = "c", d[] = "d", b_again[] = "b";
  for (char *s : {a, b, c}) insert(table.get(), s);
  // The slot address stays valid through this test because the table never gets full enough to
  // replace its array.
  void **b_slot = open_hashtab_slot(table.get(), b, OPEN_HASHTAB_FIND_ONLY);
  ASSERT_NE(b_slot, nullptr);

  open_hashtab_remove(table.get(), b);
  EXPECT_EQ(*b_slot, OPEN_HASHTAB_DELETED);
  EXPECT_EQ(table->used, 3u);
  EXPECT_EQ(table->deleted, 1u);
  EXPECT_EQ(open_hashtab_find(table.get(), c), c);  // probing goes past the marker

  // An equal key under another pointer takes the deleted slot back.
  void **slot = open_hashtab_slot(table.get(), b_again, OPEN_HASHTAB_FIND_OR_ADD);
  // The search must go past the marker, beyond c, to an empty slot before it can treat the key as
  // absent. Stopping at the marker could store a second equal entry.
  EXPECT_EQ(slot, b_slot);
  EXPECT_EQ(*slot, OPEN_HASHTAB_EMPTY);
  *slot = b_again;
  EXPECT_EQ(table->used, 3u);
  EXPECT_EQ(table->deleted, 0u);

  // A new key that probes through a deleted slot takes the first one met.
  open_hashtab_remove(table.get(), a);
  // The home slot is 5 % 7 = 5, and a was added first, so it sits there.
  void **a_slot = &table->slots[5];
  EXPECT_EQ(*a_slot, OPEN_HASHTAB_DELETED);
  slot = open_hashtab_slot(table.get(), d, OPEN_HASHTAB_FIND_OR_ADD);
  EXPECT_EQ(slot, a_slot);
  *slot = d;
  EXPECT_EQ(table->used, 3u);
  EXPECT_EQ(open_hashtab_count(table.get()), 3u);
}

// Set to 0 after the setup calls, so that it counts only the comparisons made by the additions
// under test.
int text_comparisons = 0;
int counted_same_text(const void *entry, const void *key) {
  text_comparisons++;
  return same_text(entry, key);
}

// ADD_ABSENT is for callers that already know the key is missing: it takes the first marker or
// empty slot without looking for an equal entry. With a key that is present it would store a
// duplicate.
TEST(OpenHashtab, AddAbsentTakesFirstFreeSlotWithoutComparing) {
  table_ptr table(open_hashtab_try_new(7, same_hash, counted_same_text, nullptr));
  char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e", f[] = "f", g[] = "g", h[] = "h";
  for (char *s : {a, b, c}) insert(table.get(), s);
  void **b_slot = open_hashtab_slot(table.get(), b, OPEN_HASHTAB_FIND_ONLY);
  void **c_slot = open_hashtab_slot(table.get(), c, OPEN_HASHTAB_FIND_ONLY);
  open_hashtab_remove(table.get(), b);
  text_comparisons = 0;

  // The marker left by b comes first on the probe sequence.
  void **slot = open_hashtab_slot(table.get(), d, OPEN_HASHTAB_ADD_ABSENT);
  EXPECT_EQ(slot, b_slot);
  EXPECT_EQ(*slot, OPEN_HASHTAB_EMPTY);
  *slot = d;
  EXPECT_EQ(table->used, 3u);
  EXPECT_EQ(table->deleted, 0u);

  // No marker: the first empty slot, past c.
  slot = open_hashtab_slot(table.get(), e, OPEN_HASHTAB_ADD_ABSENT);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, OPEN_HASHTAB_EMPTY);
  EXPECT_NE(slot, c_slot);
  *slot = e;
  EXPECT_EQ(table->used, 4u);
  EXPECT_EQ(text_comparisons, 0);

  // It grows at three quarters full as FIND_OR_ADD does.
  for (char *s : {f, g, h}) {
    // used is 4, 5 and then 6 before these calls. Three quarters of 7 is 5.25, so the call for h
    // is the one that grows the table.
    EXPECT_EQ(open_hashtab_capacity(table.get()), 7u);
    slot = open_hashtab_slot(table.get(), s, OPEN_HASHTAB_ADD_ABSENT);
    ASSERT_NE(slot, nullptr);
    *slot = s;
  }
  EXPECT_EQ(open_hashtab_capacity(table.get()), 13u);
  // Growth replaced the array, so b_slot and c_slot no longer point into the table; entries must
  // be looked up by key again.
  for (char *s : {a, c, d, e, f, g, h}) EXPECT_EQ(open_hashtab_find(table.get(), s), s) << s;
  EXPECT_EQ(open_hashtab_find(table.get(), b), nullptr);
}

TEST(OpenHashtab, CountsLiveEntriesWhileUsedKeepsMarkers) {
  int items[5];
  table_ptr table = pointer_table(20);
  for (int &item : items) insert(table.get(), &item);
  open_hashtab_remove(table.get(), &items[1]);
  open_hashtab_remove(table.get(), &items[3]);
  open_hashtab_remove(table.get(), &items[3]);  // absent now: nothing happens
  EXPECT_EQ(open_hashtab_count(table.get()), 3u);
  EXPECT_EQ(table->used, 5u);
  EXPECT_EQ(table->deleted, 2u);

  // Resizing carries over only live entries, which drops the markers: used falls from 5 to 3.
  ASSERT_TRUE(open_hashtab_resize(table.get()));
  EXPECT_EQ(table->used, 3u);
  EXPECT_EQ(table->deleted, 0u);
  EXPECT_EQ(open_hashtab_find(table.get(), &items[1]), nullptr);
  EXPECT_EQ(open_hashtab_find(table.get(), &items[4]), &items[4]);
}

TEST(OpenHashtab, SearchStatistics) {
  table_ptr table(open_hashtab_try_new(7, same_hash, same_text, nullptr));
  // With no searches yet, the ratio must come out as 0 rather than 0 divided by 0.
  EXPECT_EQ(open_hashtab_collision_ratio(table.get()), 0.0);
  char a[] = "a", b[] = "b";
  insert(table.get(), a);  // 1 search, no collision
  insert(table.get(), b);  // 1 search, 1 collision
  EXPECT_EQ(open_hashtab_find(table.get(), b), b);  // 1 search, 1 collision
  // Adding b and finding it both meet a in slot 5 first, which makes one collision each.
  EXPECT_EQ(table->searches, 3u);
  EXPECT_EQ(table->collisions, 2u);
  EXPECT_DOUBLE_EQ(open_hashtab_collision_ratio(table.get()), 2.0 / 3.0);
}

// A walk callback returns nonzero to go on and 0 to stop. The entry is recorded before the test,
// so the third one is stored and then ends the walk.
int count_until_third(void **slot, void *arg) {
  auto *seen = static_cast<std::vector<void *> *>(arg);
  seen->push_back(*slot);
  return seen->size() < 3;
}

int count_all(void **slot, void *arg) {
  static_cast<std::vector<void *> *>(arg)->push_back(*slot);
  return 1;
}

TEST(OpenHashtab, WalksVisitLiveSlotsInOrderAndStopOnZero) {
  int items[6];
  table_ptr table = pointer_table(1000);
  for (int &item : items) insert(table.get(), &item);
  open_hashtab_remove(table.get(), &items[0]);

  std::vector<void *> seen;
  open_hashtab_walk_fixed(table.get(), count_until_third, &seen);
  EXPECT_EQ(seen.size(), 3u);

  seen.clear();
  open_hashtab_walk_fixed(table.get(), count_all, &seen);
  // The fixed walk must not resize. The comparison with in_slot_order makes sense only while the
  // entries stay in their slots.
  EXPECT_EQ(open_hashtab_capacity(table.get()), 1021u);
  std::vector<void *> in_slot_order;
  for (size_t i = 0; i < table->size; i++)
    if (table->slots[i] != OPEN_HASHTAB_EMPTY && table->slots[i] != OPEN_HASHTAB_DELETED)
      in_slot_order.push_back(table->slots[i]);
  EXPECT_EQ(seen, in_slot_order);
  EXPECT_EQ(seen.size(), 5u);

  // The resizing walk first shrinks a sparse table: 5 live entries fit the
  // first prime of at least 10.
  seen.clear();
  open_hashtab_walk(table.get(), count_all, &seen);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 13u);
  // Compared as sets, since moving to 13 slots can change the visiting order.
  EXPECT_EQ(std::set<void *>(seen.begin(), seen.end()),
            std::set<void *>(in_slot_order.begin(), in_slot_order.end()));
}

// ---- Strings and delete functions -------------------------------------------

TEST(OpenHashtab, StringHash) {
  // Each byte turns h into h * 67 + byte - 113 modulo 2^32, starting from 0. For "a" that is 97 -
  // 113 = -16, or 4294967280; for "ab" it is -16 * 67 + 98 - 113 = -1087.
  EXPECT_EQ(string_hash(""), 0u);
  EXPECT_EQ(string_hash("a"), 4294967280u);
  EXPECT_EQ(string_hash("ab"), uint32_t(uint32_t(97 - 113) * 67u + 98u - 113u));
  // 142 as an unsigned byte; read as a signed char, 0xff would be -1 and give -114.
  EXPECT_EQ(string_hash("\xff"), 255u - 113u);  // bytes are unsigned
  EXPECT_TRUE(string_equal("abc", std::string("abc").c_str()));
  EXPECT_FALSE(string_equal("abc", "abd"));
}

// A change of seed, of length or of one bit in any byte must change the hash, at each length from
// 0 to 30. Distinct inputs can share a 32-bit hash, so these checks hold for this fixed data;
// other bytes might collide by chance.
TEST(OpenHashtab, MixHashUsesEveryByteSeedAndLength) {
  unsigned char bytes[30];
  for (int i = 0; i < 30; i++) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  for (size_t length = 0; length <= 30; length++) {
    uint32_t base = mix_hash_bytes(bytes, length, 0);
    EXPECT_NE(mix_hash_bytes(bytes, length, 1), base) << length;
    if (length > 0) EXPECT_NE(mix_hash_bytes(bytes, length - 1, 0), base) << length;
    for (size_t i = 0; i < length; i++) {
      // Flips one bit; the same XOR after the check restores it, so each byte is tested alone.
      bytes[i] ^= 0x10;
      EXPECT_NE(mix_hash_bytes(bytes, length, 0), base) << length << " byte " << i;
      bytes[i] ^= 0x10;
    }
  }
}

std::vector<std::string> deleted_texts;
// Copies the text before freeing the entry, so the tests can still tell which entries were
// deleted, and in what order.
void record_and_free(void *entry) {
  deleted_texts.emplace_back(static_cast<char *>(entry));
  free(entry);
}

// Holds a raw pointer because deleted_texts is checked after the free. The total goes from 1 after
// the remove to 2 after clearing a slot, 4 after clearing the table and 5 after the free.
TEST(OpenHashtab, DeleteFunctionRunsOnRemoveClearAndFree) {
  deleted_texts.clear();
  open_hashtab *table = open_hashtab_new_checked(3, string_hash, string_equal, record_and_free);
  for (const char *text : {"one", "two", "three", "four"}) {
    char *copy = strdup(text);
    void **slot = open_hashtab_slot(table, copy, OPEN_HASHTAB_FIND_OR_ADD);
    ASSERT_EQ(*slot, OPEN_HASHTAB_EMPTY);
    *slot = copy;
  }
  // The literal is only a search key. The delete function gets the stored strdup copy, the one
  // that may be freed.
  open_hashtab_remove(table, "two");
  EXPECT_EQ(deleted_texts, std::vector<std::string>{"two"});

  void **slot = open_hashtab_slot(table, "three", OPEN_HASHTAB_FIND_ONLY);
  open_hashtab_clear_slot(table, slot);
  EXPECT_EQ(deleted_texts.size(), 2u);
  EXPECT_EQ(open_hashtab_find(table, "three"), nullptr);

  open_hashtab_clear(table);
  EXPECT_EQ(deleted_texts.size(), 4u);
  EXPECT_EQ(open_hashtab_count(table), 0u);
  EXPECT_EQ(table->used, 0u);
  EXPECT_EQ(open_hashtab_find(table, "one"), nullptr);

  char *again = strdup("again");
  *open_hashtab_slot(table, again, OPEN_HASHTAB_FIND_OR_ADD) = again;
  open_hashtab_free(table);
  EXPECT_EQ(deleted_texts.back(), "again");
  EXPECT_EQ(deleted_texts.size(), 5u);
}

// Four slots must be refused: an empty one, one outside the array, one just past its end and one
// holding a marker. The empty pattern matches any output, so only the death itself is tested.
TEST(OpenHashtabDeathTest, ClearingASlotWithoutEntryAborts) {
  table_ptr table = pointer_table(7);
  int item;
  insert(table.get(), &item);
  void **live = open_hashtab_slot(table.get(), &item, OPEN_HASHTAB_FIND_ONLY);
  // With a single entry in the table, at least one of slots 0 and 1 is empty.
  void **empty = live == &table->slots[0] ? &table->slots[1] : &table->slots[0];
  void *outside = &item;
  EXPECT_DEATH(open_hashtab_clear_slot(table.get(), empty), "");
  EXPECT_DEATH(open_hashtab_clear_slot(table.get(), &outside), "");
  EXPECT_DEATH(open_hashtab_clear_slot(table.get(), table->slots + table->size), "");
  open_hashtab_remove(table.get(), &item);
  EXPECT_DEATH(open_hashtab_clear_slot(table.get(), live), "");
}

// ---- Allocators ---------------------------------------------------------------

// A calloc that fails once armed.
int allocations_left = -1;
void *failing_calloc(size_t count, size_t size) {
  if (allocations_left == 0) return nullptr;
  if (allocations_left > 0) allocations_left--;
  return calloc(count, size);
}

// Creation allocates the record first and then the slot array, and gives null if either fails.
TEST(OpenHashtab, CreationFailsCleanly) {
  allocations_left = 0;
  EXPECT_EQ(open_hashtab_new(7, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr,
                             failing_calloc, free),
            nullptr);
  allocations_left = 1;  // the record but not the array: the record goes back
  EXPECT_EQ(open_hashtab_new(7, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr,
                             failing_calloc, free),
            nullptr);
  allocations_left = -1;
}

// The eleventh entry in 13 slots needs a larger array. Without memory for it the call returns null
// and keeps the old array and its entries, so the caller can try again later.
TEST(OpenHashtab, FailedGrowthLeavesTableUnchanged) {
  int items[12];
  table_ptr table(open_hashtab_new(10, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr,
                                   failing_calloc, free));
  for (int i = 0; i < 10; i++) insert(table.get(), &items[i]);
  void **slots = table->slots;

  allocations_left = 0;
  EXPECT_EQ(open_hashtab_slot(table.get(), &items[10], OPEN_HASHTAB_FIND_OR_ADD), nullptr);
  allocations_left = -1;
  EXPECT_EQ(table->slots, slots);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 13u);
  EXPECT_EQ(table->used, 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(open_hashtab_find(table.get(), &items[i]), &items[i]);

  insert(table.get(), &items[10]);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 31u);
}

// 131072 is one more than the listed prime 131071, so the table gets 262139 slots. Clearing a
// table this large tries to swap in a small array, but it must empty the table even when that
// allocation fails.
TEST(OpenHashtab, ClearingLargeTableShrinksOrKeepsOldArrayWhenShort) {
  std::vector<int> items(300);
  table_ptr table(open_hashtab_new(131072, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr,
                                   failing_calloc, free));
  ASSERT_EQ(open_hashtab_capacity(table.get()), 262139u);
  for (int &item : items) insert(table.get(), &item);

  // No memory for the small array: the old one is kept, emptied and usable.
  void **old_slots = table->slots;
  allocations_left = 0;
  open_hashtab_clear(table.get());
  allocations_left = -1;
  EXPECT_EQ(table->slots, old_slots);
  EXPECT_EQ(open_hashtab_capacity(table.get()), 262139u);
  EXPECT_EQ(open_hashtab_count(table.get()), 0u);
  for (size_t i = 0; i < table->size; i++) ASSERT_EQ(table->slots[i], OPEN_HASHTAB_EMPTY) << i;
  insert(table.get(), &items[0]);
  EXPECT_EQ(open_hashtab_find(table.get(), &items[0]), &items[0]);

  // With memory, the array is traded for one of 251 slots.
  open_hashtab_clear(table.get());
  EXPECT_EQ(open_hashtab_capacity(table.get()), 251u);
  EXPECT_EQ(table->prime_index, 5u);
  EXPECT_EQ(open_hashtab_find(table.get(), &items[0]), nullptr);
  // 300 entries are more than 251 slots can hold, so this also shows that the new array can grow.
  for (int &item : items) insert(table.get(), &item);
  for (int &item : items) ASSERT_EQ(open_hashtab_find(table.get(), &item), &item);
}

// An allocator whose blocks are offset from what malloc returned: handing
// one to free() (or a malloc block to its release) is an error that the
// address sanitizer reports.
struct offset_pool {
  // Holds the addresses as handed out, offset included, from allocation until release. An empty
  // set means that no block is outstanding.
  std::set<void *> live;
  size_t made = 0;
  size_t released = 0;
};
constexpr size_t POOL_OFFSET = 16;

void *pool_alloc(void *arg, size_t count, size_t size) {
  auto *pool = static_cast<offset_pool *>(arg);
  // One zeroed block, as calloc would give, with room for the offset in front.
  auto *base = static_cast<char *>(calloc(1, count * size + POOL_OFFSET));
  if (!base) return nullptr;
  pool->live.insert(base + POOL_OFFSET);
  pool->made++;
  return base + POOL_OFFSET;
}

void pool_release(void *arg, void *ptr) {
  auto *pool = static_cast<offset_pool *>(arg);
  // erase returns 0 for an address that the pool did not make or has already released, so a double
  // release fails here too.
  EXPECT_EQ(pool->live.erase(ptr), 1u) << "block not from this pool";
  pool->released++;
  free(static_cast<char *>(ptr) - POOL_OFFSET);
}

TEST(OpenHashtab, ArgumentAllocatorServesRecordAndArrays) {
  offset_pool pool;
  int items[40];
  open_hashtab *table = open_hashtab_new_with_arg(7, open_hashtab_ptr_hash, open_hashtab_ptr_equal,
                                                  nullptr, &pool, pool_alloc, pool_release);
  ASSERT_NE(table, nullptr);
  // One block for the record and one for the first slot array.
  EXPECT_EQ(pool.made, 2u);
  for (int &item : items) insert(table, &item);
  EXPECT_GT(pool.made, 2u);
  open_hashtab_free(table);
  EXPECT_TRUE(pool.live.empty());
  EXPECT_EQ(pool.released, pool.made);
}

TEST(OpenHashtab, ArraysGoBackToTheFamilyThatMadeThem) {
  // Made with calloc and free, then switched to the argument allocator: the
  // first array still goes to free, later ones to the pool's release, and the
  // record to free.
  offset_pool pool;
  int items[40];
  open_hashtab *table = open_hashtab_try_new(7, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr);
  open_hashtab_set_arg_alloc(table, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr, &pool,
                             pool_alloc, pool_release);
  for (int &item : items) insert(table, &item);
  EXPECT_GE(pool.made, 2u);
  // Only the current array is outstanding, as each earlier pool array was released when it was
  // replaced. The record and the first array came from calloc and do not enter these counts.
  EXPECT_EQ(pool.released, pool.made - 1);
  for (int &item : items) EXPECT_EQ(open_hashtab_find(table, &item), &item);
  open_hashtab_free(table);
  EXPECT_TRUE(pool.live.empty());

  // The same for clearing a large table.
  table = open_hashtab_try_new(200000, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr);
  open_hashtab_set_arg_alloc(table, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr, &pool,
                             pool_alloc, pool_release);
  open_hashtab_clear(table);
  EXPECT_EQ(open_hashtab_capacity(table), 251u);
  // The one live block is the new 251-slot array. Sending the old calloc array to pool_release
  // would have failed its erase check.
  EXPECT_EQ(pool.live.size(), 1u);
  open_hashtab_free(table);
  EXPECT_TRUE(pool.live.empty());
}

}  // namespace
