// Open-addressing hash table with double hashing.  See hashtab.h.
#include "util/hashtab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

// Above this many slots, clearing trades the array for a small one.
static constexpr size_t CLEAR_SHRINK_ABOVE = 131072;
// Size asked for the fresh array a large table gets when cleared.
static constexpr uint64_t CLEAR_NEW_SIZE = 128;

// Binary search for the first row whose prime is at least n. The result is a row index, not the
// prime itself, and the callers use it to look up the array size.
uint32_t open_hashtab_prime_index(uint64_t n) {
  uint32_t low = 0;
  uint32_t high = OPEN_HASHTAB_PRIME_COUNT;
  while (low != high) {
    uint32_t mid = low + (high - low) / 2;
    if (n > open_hashtab_primes[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  // The search ends one past the last row only when n exceeds the largest prime, and that value
  // must not be used as a row index.
  if (low == OPEN_HASHTAB_PRIME_COUNT) {
    fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(n));
    abort();
  }
  return low;
}

// ---- Allocation -------------------------------------------------------------

// A zeroed slot array of the size of row index, from the argument-taking
// allocator when one is set, else the plain one.
static void **alloc_slots(open_hashtab *table, uint32_t index, bool *from_arg) {
  // The array length is the row's prime, not the size a caller asked for. The allocator must hand
  // back zeroed memory, because a zero slot is read as empty.
  size_t count = open_hashtab_primes[index].prime;
  *from_arg = table->alloc_with_arg != nullptr;
  if (*from_arg)
    return static_cast<void **>(table->alloc_with_arg(table->alloc_arg, count, sizeof(void *)));
  return static_cast<void **>(table->alloc(count, sizeof(void *)));
}

// from_arg says which allocator made this particular block. The allocators now set in the table
// may differ, since open_hashtab_set_arg_alloc can change them while an older array is in use.
// Without a plain release function, a plain block is left alone.
static void release_block(open_hashtab *table, void *block, bool from_arg) {
  if (from_arg)
    table->release_with_arg(table->alloc_arg, block);
  else if (table->release)
    table->release(block);
}

// A record for row index with no array and no allocators yet.
static open_hashtab fresh_record(uint32_t index, open_hashtab_hash_fn hash,
                                 open_hashtab_eq_fn eq, open_hashtab_del_fn del) {
  return open_hashtab{.hash = hash,
                      .eq = eq,
                      .del = del,
                      .size = open_hashtab_primes[index].prime,
                      .prime_index = index};
}

// ---- Creation ---------------------------------------------------------------

open_hashtab *open_hashtab_new_split_alloc(size_t size, open_hashtab_hash_fn hash,
                                           open_hashtab_eq_fn eq, open_hashtab_del_fn del,
                                           open_hashtab_alloc_fn record_alloc,
                                           open_hashtab_alloc_fn slot_alloc,
                                           open_hashtab_release_fn release) {
  // The row is found before anything is allocated, so a size beyond the largest prime aborts with
  // nothing to undo.
  uint32_t index = open_hashtab_prime_index(size);
  auto *table = static_cast<open_hashtab *>(record_alloc(1, sizeof(open_hashtab)));
  if (!table) return nullptr;
  *table = fresh_record(index, hash, eq, del);
  // Both functions must be in the record before alloc_slots runs, as it takes the allocator from
  // there.
  table->alloc = slot_alloc;
  table->release = release;
  bool from_arg;
  table->slots = alloc_slots(table, index, &from_arg);
  // The record already exists at this point, so it is given back before the failure is reported.
  if (!table->slots) {
    if (release) release(table);
    return nullptr;
  }
  return table;
}

open_hashtab *open_hashtab_new(size_t size, open_hashtab_hash_fn hash, open_hashtab_eq_fn eq,
                               open_hashtab_del_fn del, open_hashtab_alloc_fn alloc,
                               open_hashtab_release_fn release) {
  return open_hashtab_new_split_alloc(size, hash, eq, del, alloc, alloc, release);
}

open_hashtab *open_hashtab_new_checked(size_t size, open_hashtab_hash_fn hash,
                                       open_hashtab_eq_fn eq, open_hashtab_del_fn del) {
  return open_hashtab_new(size, hash, eq, del, calloc_or_die, free);
}

// With plain calloc, a failure of either allocation comes back to the caller as a null table.
open_hashtab *open_hashtab_try_new(size_t size, open_hashtab_hash_fn hash, open_hashtab_eq_fn eq,
                                   open_hashtab_del_fn del) {
  return open_hashtab_new(size, hash, eq, del, calloc, free);
}

open_hashtab *open_hashtab_new_with_arg(size_t size, open_hashtab_hash_fn hash,
                                        open_hashtab_eq_fn eq, open_hashtab_del_fn del, void *arg,
                                        open_hashtab_alloc_arg_fn alloc,
                                        open_hashtab_release_arg_fn release) {
  uint32_t index = open_hashtab_prime_index(size);
  auto *table = static_cast<open_hashtab *>(alloc(arg, 1, sizeof(open_hashtab)));
  if (!table) return nullptr;
  *table = fresh_record(index, hash, eq, del);
  table->alloc_arg = arg;
  table->alloc_with_arg = alloc;
  table->release_with_arg = release;
  // Makes open_hashtab_free return the record through release_with_arg, with the same argument,
  // instead of the plain release function.
  table->record_from_arg = true;
  table->slots = alloc_slots(table, index, &table->slots_from_arg);
  if (!table->slots) {
    release(arg, table);
    return nullptr;
  }
  return table;
}

// Swaps the callbacks without touching the entries or the flags that tell how the present blocks
// were made. Entries are not rehashed, so a new hash function must agree with the old one for
// those already stored. The next array comes from alloc when it is non-null.
void open_hashtab_set_arg_alloc(open_hashtab *table, open_hashtab_hash_fn hash,
                                open_hashtab_eq_fn eq, open_hashtab_del_fn del, void *arg,
                                open_hashtab_alloc_arg_fn alloc,
                                open_hashtab_release_arg_fn release) {
  table->hash = hash;
  table->eq = eq;
  table->del = del;
  table->alloc_arg = arg;
  table->alloc_with_arg = alloc;
  table->release_with_arg = release;
}

// ---- Probing ----------------------------------------------------------------

// Steps from slot index to the next one of the probe sequence.
static size_t next_probe(size_t index, size_t step, size_t size) {
  // One subtraction is enough while index and step are both below size: with size 13, index 9 and
  // step 7, the sum 16 wraps to 3.
  index += step;
  if (index >= size) index -= size;
  return index;
}

// Whether the array has more than eight slots per live entry (and more than
// 32): large enough to shrink.
static bool oversized(const open_hashtab *table) {
  // Ten live entries give a limit of 80, so an array of 81 slots or more is oversized; with four
  // or fewer the limit stays at 32.
  uint64_t live = table->used - table->deleted;
  uint64_t shrink_limit = live * 8 > 32 ? live * 8 : 32;
  return shrink_limit < table->size;
}

// Moves the live entries to a new array and drops the deleted marks, so slot pointers obtained
// earlier no longer belong to the table. On false the table is unchanged.
bool open_hashtab_resize(open_hashtab *table) {
  uint64_t live = table->used - table->deleted;
  uint32_t index = table->prime_index;
  // Take 61 slots. With 40 live entries, 61 is below 80 and a prime of at least 80 is chosen. With
  // 20 live entries neither test holds, and the rebuild keeps the size and only sheds deleted
  // marks.
  if (table->size < 2 * live || oversized(table)) index = open_hashtab_prime_index(2 * live);

  bool from_arg;
  void **fresh = alloc_slots(table, index, &from_arg);
  if (!fresh) return false;

  size_t new_size = open_hashtab_primes[index].prime;
  for (size_t i = 0; i < table->size; i++) {
    void *entry = table->slots[i];
    if (entry == OPEN_HASHTAB_EMPTY || entry == OPEN_HASHTAB_DELETED) continue;
    // The stored entries are already distinct, so each needs only the first empty slot on its
    // probe path and eq is not called.
    uint32_t h = table->hash(entry);
    size_t slot = open_hashtab_mod(h, index);
    if (fresh[slot] != OPEN_HASHTAB_EMPTY) {
      size_t step = 1 + open_hashtab_mod_m2(h, index);
      do {
        // The new array starts zeroed and receives only live entries, so a deleted mark here means
        // the table's state is broken.
        if (fresh[slot] == OPEN_HASHTAB_DELETED) abort();
        slot = next_probe(slot, step, new_size);
      } while (fresh[slot] != OPEN_HASHTAB_EMPTY);
    }
    fresh[slot] = entry;
  }

  // The old array goes back under its own flag, so this must come before slots and slots_from_arg
  // are overwritten.
  release_block(table, table->slots, table->slots_from_arg);
  table->slots = fresh;
  table->slots_from_arg = from_arg;
  table->size = new_size;
  table->prime_index = index;
  table->used = live;
  table->deleted = 0;
  return true;
}

// The hash passed in must be the one table->hash gives for a matching entry, or the probe follows
// the wrong path. The loop relies on the array keeping some empty slots, which the load check in
// open_hashtab_slot_hashed provides for.
void *open_hashtab_find_hashed(open_hashtab *table, const void *key, uint32_t hash) {
  table->searches++;
  size_t index = open_hashtab_mod(hash, table->prime_index);
  size_t step = 0;
  for (;;) {
    void *entry = table->slots[index];
    if (entry == OPEN_HASHTAB_EMPTY) return nullptr;
    // A deleted mark is stepped over rather than ending the search, since the wanted entry may
    // have been placed further along before that removal.
    if (entry != OPEN_HASHTAB_DELETED && table->eq(entry, key)) return entry;
    // Zero means the step is not yet computed; a real step is at least 1. The second reduction is
    // thus paid for only after a first miss.
    if (step == 0) step = 1 + open_hashtab_mod_m2(hash, table->prime_index);
    table->collisions++;
    index = next_probe(index, step, table->size);
  }
}

void *open_hashtab_find(open_hashtab *table, const void *key) {
  return open_hashtab_find_hashed(table, key, table->hash(key));
}

// Returns the address of a slot, not an entry. When adding an absent key, the slot reads as empty
// but is already counted, so the caller must store the entry before using the table again. Null
// means not found in find-only mode, and a failed resize otherwise.
void **open_hashtab_slot_hashed(open_hashtab *table, const void *key, uint32_t hash,
                                open_hashtab_mode mode) {
  // Deleted marks count towards the three-quarter limit because they lengthen probes too. With 61
  // slots, 45 used ones pass (180 < 183) and 46 cause a resize (184). This must precede the index
  // computation, which depends on the array size.
  if (mode != OPEN_HASHTAB_FIND_ONLY &&
      static_cast<uint64_t>(table->used) * 4 >= static_cast<uint64_t>(table->size) * 3) {
    if (!open_hashtab_resize(table)) return nullptr;
  }

  table->searches++;
  size_t index = open_hashtab_mod(hash, table->prime_index);
  size_t step = 0;
  void **first_deleted = nullptr;
  for (;;) {
    void *entry = table->slots[index];
    if (entry == OPEN_HASHTAB_EMPTY) break;
    if (entry == OPEN_HASHTAB_DELETED) {
      // The first deleted slot is kept for reuse, but the probe goes on because the key may still
      // lie beyond it. Under OPEN_HASHTAB_ADD_ABSENT the caller guarantees that the key is not
      // present, so the probe can stop here.
      if (!first_deleted) first_deleted = &table->slots[index];
      if (mode == OPEN_HASHTAB_ADD_ABSENT) break;
    } else if (mode != OPEN_HASHTAB_ADD_ABSENT && table->eq(entry, key)) {
      return &table->slots[index];
    }
    if (step == 0) step = 1 + open_hashtab_mod_m2(hash, table->prime_index);
    table->collisions++;
    index = next_probe(index, step, table->size);
  }

  if (mode == OPEN_HASHTAB_FIND_ONLY) return nullptr;
  if (first_deleted) {
    // A deleted slot is already included in used, so only deleted drops. With used 10 and deleted
    // 3, the live count goes from 7 to 8. The slot is reset to empty so that the caller can tell a
    // new slot from a found one.
    table->deleted--;
    *first_deleted = OPEN_HASHTAB_EMPTY;
    return first_deleted;
  }
  table->used++;
  return &table->slots[index];
}

void **open_hashtab_slot(open_hashtab *table, const void *key, open_hashtab_mode mode) {
  return open_hashtab_slot_hashed(table, key, table->hash(key), mode);
}

// ---- Removal ----------------------------------------------------------------

static void delete_slot(open_hashtab *table, void **slot) {
  if (table->del) table->del(*slot);
  *slot = OPEN_HASHTAB_DELETED;
  // The slot stays counted in used, and its mark keeps probe paths through it intact; writing
  // empty instead would hide entries placed beyond it.
  table->deleted++;
}

// An absent key is ignored. The find-only mode also means that removal does not resize the table.
void open_hashtab_remove_hashed(open_hashtab *table, const void *key, uint32_t hash) {
  void **slot = open_hashtab_slot_hashed(table, key, hash, OPEN_HASHTAB_FIND_ONLY);
  if (slot) delete_slot(table, slot);
}

void open_hashtab_remove(open_hashtab *table, const void *key) {
  open_hashtab_remove_hashed(table, key, table->hash(key));
}

// Removes the entry in a slot obtained from a lookup or a walk. An address outside the current
// array, one between two slots, or a slot without a live entry aborts; a pointer kept across a
// resize can fail this check.
void open_hashtab_clear_slot(open_hashtab *table, void **slot) {
  auto s = reinterpret_cast<uintptr_t>(slot);
  auto first = reinterpret_cast<uintptr_t>(table->slots);
  if (s < first || s >= first + table->size * sizeof(void *) || (s - first) % sizeof(void *) != 0 ||
      *slot == OPEN_HASHTAB_EMPTY || *slot == OPEN_HASHTAB_DELETED)
    abort();
  delete_slot(table, slot);
}

// ---- Walking, clearing, freeing ---------------------------------------------

void open_hashtab_walk_fixed(open_hashtab *table, open_hashtab_visit_fn visit, void *arg) {
  // The visitor gets the slot's address and stops the walk by returning zero. It may clear that
  // slot, but must not add entries: a resize would reorder the array under the loop, and entries
  // could be skipped or seen twice.
  for (size_t i = 0; i < table->size; i++) {
    void *entry = table->slots[i];
    if (entry != OPEN_HASHTAB_EMPTY && entry != OPEN_HASHTAB_DELETED && !visit(&table->slots[i], arg))
      break;
  }
}

// A walk costs time in proportion to the slots, not the entries, so a sparse array is shrunk
// first. Slot pointers held from before may therefore become invalid; open_hashtab_walk_fixed
// avoids that.
void open_hashtab_walk(open_hashtab *table, open_hashtab_visit_fn visit, void *arg) {
  // A failed shrink leaves the table as it was; the walk goes on regardless.
  if (oversized(table)) (void)open_hashtab_resize(table);
  open_hashtab_walk_fixed(table, visit, arg);
}

// Leaves the slots holding their old pointers, so the caller must reset or release the array
// straight afterwards.
static void delete_all(open_hashtab *table) {
  if (!table->del) return;
  for (size_t i = table->size; i-- > 0;) {
    void *entry = table->slots[i];
    if (entry != OPEN_HASHTAB_EMPTY && entry != OPEN_HASHTAB_DELETED) table->del(entry);
  }
}

void open_hashtab_clear(open_hashtab *table) {
  // The entries must be handed to del while the old array still exists and before its slots are
  // zeroed.
  delete_all(table);
  void **fresh = nullptr;
  bool from_arg = false;
  uint32_t index = 0;
  if (table->size > CLEAR_SHRINK_ABOVE) {
    index = open_hashtab_prime_index(CLEAR_NEW_SIZE);
    fresh = alloc_slots(table, index, &from_arg);
  }
  if (fresh) {
    release_block(table, table->slots, table->slots_from_arg);
    table->slots = fresh;
    table->slots_from_arg = from_arg;
    table->size = open_hashtab_primes[index].prime;
    table->prime_index = index;
  } else {
    // Small table, or no memory for the small array: keep the old one.
    memset(table->slots, 0, table->size * sizeof(void *));
  }
  // Both paths leave an array of empty slots. The search and collision counts carry on across a
  // clear.
  table->used = 0;
  table->deleted = 0;
}

void open_hashtab_free(open_hashtab *table) {
  if (!table) return;
  delete_all(table);
  // The array goes first because its address and its release function are read from the record.
  release_block(table, table->slots, table->slots_from_arg);
  release_block(table, table, table->record_from_arg);
}

// ---- Queries ----------------------------------------------------------------

size_t open_hashtab_capacity(const open_hashtab *table) { return table->size; }

size_t open_hashtab_count(const open_hashtab *table) { return table->used - table->deleted; }

// Average number of extra probe steps per search, which can exceed 1: 10 searches with 25
// collisions give 2.5.
double open_hashtab_collision_ratio(const open_hashtab *table) {
  if (table->searches == 0) return 0.0;
  return static_cast<double>(table->collisions) / table->searches;
}

// ---- Hash and equality helpers ----------------------------------------------

// The mixing step of Jenkins' lookup2 hash.
static void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  // Each statement group subtracts the other two words and folds in a shifted copy of one. The
  // arithmetic wraps modulo 2^32 and every group can be undone, so distinct input triples stay
  // distinct.
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

static constexpr uint32_t GOLDEN_RATIO = 0x9e3779b9;

uint32_t open_hashtab_ptr_hash(const void *ptr) {
  // Widening to 64 bits first keeps the shift by 32 valid where pointers are only 32 bits wide.
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  uint32_t a = GOLDEN_RATIO + static_cast<uint32_t>(v >> 32);
  uint32_t b = GOLDEN_RATIO + static_cast<uint32_t>(v);
  uint32_t c = 0x42135234;
  mix(a, b, c);
  return c;
}

int open_hashtab_ptr_equal(const void *a, const void *b) { return a == b; }

// The arithmetic wraps modulo 2^32. An empty string gives 0, and "a" (97) gives 97 - 113 = -16,
// stored as 4294967280. Reading unsigned bytes keeps the result independent of whether char is
// signed.
uint32_t string_hash(const void *text) {
  uint32_t r = 0;
  for (auto *p = static_cast<const unsigned char *>(text); *p; p++) r = r * 67 + *p - 113;
  return r;
}

// Non-zero means equal, the opposite sense to strcmp.
int string_equal(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Assembling the word byte by byte gives the same value on any byte order and needs no alignment:
// bytes 1, 2, 0, 0 give 513. The casts keep the shifts out of signed int.
static uint32_t load_le32(const unsigned char *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Hashes 12 bytes a round, then the remaining 0 to 11. A previous result can be passed as seed to
// chain several blocks. For 26 bytes, two rounds run and the last two bytes enter at case 2.
uint32_t mix_hash_bytes(const void *bytes, size_t length, uint32_t seed) {
  auto *k = static_cast<const unsigned char *>(bytes);
  uint32_t a = GOLDEN_RATIO;
  uint32_t b = GOLDEN_RATIO;
  uint32_t c = seed;
  size_t len = length;
  while (len >= 12) {
    a += load_le32(k);
    b += load_le32(k + 4);
    c += load_le32(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  // Adding the full length separates inputs that differ only in trailing zero bytes, which would
  // otherwise add nothing to the sums.
  c += static_cast<uint32_t>(length);
  // The tail: bytes 8-10 into c from bit 8 up (its low byte holds the
  // length), 4-7 into b, 0-3 into a.
  switch (len) {
    case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  // This runs even when no tail bytes remain, since the length has just been added to c and still
  // has to be mixed in.
  mix(a, b, c);
  return c;
}
