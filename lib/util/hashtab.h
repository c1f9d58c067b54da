// Open-addressing hash table of pointers with double hashing.
//
// The caller supplies the hash, equality and (optional) delete functions and
// the allocators; the table stores only pointers.  Slot value 0 is an empty
// slot and 1 a deleted entry, so entries must never be 0 or 1.  Slot counts
// are primes from open_hashtab_primes; the table grows when three-quarters
// full (deleted slots counted) and shrinks on request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#define OPEN_HASHTAB_EMPTY (static_cast<void *>(nullptr))
#define OPEN_HASHTAB_DELETED (reinterpret_cast<void *>(static_cast<uintptr_t>(1)))

enum open_hashtab_mode : int {
  OPEN_HASHTAB_FIND_ONLY = 0,
  OPEN_HASHTAB_FIND_OR_ADD = 1,
  // For a key the caller knows the table does not hold: the first free slot
  // of its probe sequence, found without comparing any entry.
  OPEN_HASHTAB_ADD_ABSENT = 2,
};

using open_hashtab_hash_fn = uint32_t (*)(const void *entry);
// Non-zero when the stored entry equals the key.
using open_hashtab_eq_fn = int (*)(const void *entry, const void *key);
using open_hashtab_del_fn = void (*)(void *entry);
// Zeroed memory for count elements of size bytes, or null.
using open_hashtab_alloc_fn = void *(*)(size_t count, size_t size);
using open_hashtab_release_fn = void (*)(void *ptr);
using open_hashtab_alloc_arg_fn = void *(*)(void *arg, size_t count, size_t size);
using open_hashtab_release_arg_fn = void (*)(void *arg, void *ptr);
// Gets the slot and the walk's argument; 0 stops the walk.
using open_hashtab_visit_fn = int (*)(void **slot, void *arg);

struct open_hashtab {
  open_hashtab_hash_fn hash;
  open_hashtab_eq_fn eq;
  open_hashtab_del_fn del;  // or null
  void **slots;
  size_t size;     // slot count, a prime of the size table
  size_t used;     // live entries plus deleted markers
  size_t deleted;  // deleted markers
  uint32_t searches;
  uint32_t collisions;
  open_hashtab_alloc_fn alloc;
  open_hashtab_release_fn release;
  void *alloc_arg;
  open_hashtab_alloc_arg_fn alloc_with_arg;      // used instead of alloc when set
  open_hashtab_release_arg_fn release_with_arg;  // partner of alloc_with_arg
  uint32_t prime_index;  // row of open_hashtab_primes in use
  // Which family made the slot array and the record, so that each is given
  // back to the partner of the allocator that made it.
  bool slots_from_arg;
  bool record_from_arg;
};

// One row of the size table: the prime and the constants that give h mod p
// and h mod (p - 2) for any 32-bit h by multiplication and shift.
struct open_hashtab_prime {
  uint32_t prime;
  uint64_t mod_magic;     // for the prime
  uint64_t mod_m2_magic;  // for the prime minus 2
};

inline constexpr size_t OPEN_HASHTAB_PRIME_COUNT = 30;

// magic = floor((2^64 - 1) / d) + 1; then for every 32-bit h,
// h mod d = high 64 bits of ((magic * h mod 2^64) * d).
constexpr uint64_t open_hashtab_mod_magic(uint32_t d) { return UINT64_MAX / d + 1; }

constexpr uint32_t open_hashtab_fast_mod(uint32_t h, uint32_t d, uint64_t magic) {
  uint64_t low = magic * h;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
}

constexpr std::array<open_hashtab_prime, OPEN_HASHTAB_PRIME_COUNT> open_hashtab_make_primes() {
  // The largest prime below 2^k for k = 3 to 32.
  constexpr uint32_t primes[OPEN_HASHTAB_PRIME_COUNT] = {
      7,         13,        31,        61,         127,        251,       509,       1021,
      2039,      4093,      8191,      16381,      32749,      65521,     131071,    262139,
      524287,    1048573,   2097143,   4194301,    8388593,    16777213,  33554393,  67108859,
      134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};
  std::array<open_hashtab_prime, OPEN_HASHTAB_PRIME_COUNT> rows{};
  for (size_t i = 0; i < OPEN_HASHTAB_PRIME_COUNT; i++)
    rows[i] = {primes[i], open_hashtab_mod_magic(primes[i]), open_hashtab_mod_magic(primes[i] - 2)};
  return rows;
}

inline constexpr std::array<open_hashtab_prime, OPEN_HASHTAB_PRIME_COUNT> open_hashtab_primes =
    open_hashtab_make_primes();

static_assert(open_hashtab_primes.front().prime == 7);
static_assert(open_hashtab_primes.back().prime == 4294967291u);

// Index of the first row whose prime is not below n; prints "Cannot find
// prime bigger than %lu" and aborts when there is none.
uint32_t open_hashtab_prime_index(uint64_t n);

// h mod p and h mod (p - 2) for row index.
inline uint32_t open_hashtab_mod(uint32_t h, uint32_t index) {
  const open_hashtab_prime &row = open_hashtab_primes[index];
  return open_hashtab_fast_mod(h, row.prime, row.mod_magic);
}
inline uint32_t open_hashtab_mod_m2(uint32_t h, uint32_t index) {
  const open_hashtab_prime &row = open_hashtab_primes[index];
  return open_hashtab_fast_mod(h, row.prime - 2, row.mod_m2_magic);
}

// ---- Creation -------------------------------------------------------------

// The requested size is rounded up to the first prime of the table that is
// not smaller.  Null when memory is short.
[[nodiscard]] open_hashtab *open_hashtab_new_split_alloc(size_t size, open_hashtab_hash_fn hash,
                                                         open_hashtab_eq_fn eq,
                                                         open_hashtab_del_fn del,
                                                         open_hashtab_alloc_fn record_alloc,
                                                         open_hashtab_alloc_fn slot_alloc,
                                                         open_hashtab_release_fn release);
[[nodiscard]] open_hashtab *open_hashtab_new(size_t size, open_hashtab_hash_fn hash,
                                             open_hashtab_eq_fn eq, open_hashtab_del_fn del,
                                             open_hashtab_alloc_fn alloc,
                                             open_hashtab_release_fn release);
// calloc_or_die and free: never null.
[[nodiscard]] open_hashtab *open_hashtab_new_checked(size_t size, open_hashtab_hash_fn hash,
                                                     open_hashtab_eq_fn eq,
                                                     open_hashtab_del_fn del);
// calloc and free.
[[nodiscard]] open_hashtab *open_hashtab_try_new(size_t size, open_hashtab_hash_fn hash,
                                                 open_hashtab_eq_fn eq, open_hashtab_del_fn del);
[[nodiscard]] open_hashtab *open_hashtab_new_with_arg(size_t size, open_hashtab_hash_fn hash,
                                                      open_hashtab_eq_fn eq,
                                                      open_hashtab_del_fn del, void *arg,
                                                      open_hashtab_alloc_arg_fn alloc,
                                                      open_hashtab_release_arg_fn release);
void open_hashtab_set_arg_alloc(open_hashtab *table, open_hashtab_hash_fn hash,
                                open_hashtab_eq_fn eq, open_hashtab_del_fn del, void *arg,
                                open_hashtab_alloc_arg_fn alloc,
                                open_hashtab_release_arg_fn release);

// ---- Use ------------------------------------------------------------------

// The slot of the entry equal to key.  With FIND_OR_ADD (or ADD_ABSENT) an
// absent key gets an empty slot for the caller to fill; null when a needed
// resize failed.
[[nodiscard]] void **open_hashtab_slot_hashed(open_hashtab *table, const void *key, uint32_t hash,
                                              open_hashtab_mode mode);
[[nodiscard]] void **open_hashtab_slot(open_hashtab *table, const void *key,
                                       open_hashtab_mode mode);
[[nodiscard]] void *open_hashtab_find_hashed(open_hashtab *table, const void *key,
                                             uint32_t hash);
[[nodiscard]] void *open_hashtab_find(open_hashtab *table, const void *key);
void open_hashtab_remove_hashed(open_hashtab *table, const void *key, uint32_t hash);
void open_hashtab_remove(open_hashtab *table, const void *key);
// The slot must lie in the table and hold an entry, else the process aborts.
void open_hashtab_clear_slot(open_hashtab *table, void **slot);
// Rehash into a fitting size, dropping deleted markers; false when the new
// array cannot be had (the table is unchanged).
[[nodiscard]] bool open_hashtab_resize(open_hashtab *table);
void open_hashtab_walk_fixed(open_hashtab *table, open_hashtab_visit_fn visit, void *arg);
void open_hashtab_walk(open_hashtab *table, open_hashtab_visit_fn visit, void *arg);
void open_hashtab_clear(open_hashtab *table);
void open_hashtab_free(open_hashtab *table);

size_t open_hashtab_capacity(const open_hashtab *table);
size_t open_hashtab_count(const open_hashtab *table);
double open_hashtab_collision_ratio(const open_hashtab *table);

// ---- Hash and equality helpers ---------------------------------------------

uint32_t open_hashtab_ptr_hash(const void *ptr);
int open_hashtab_ptr_equal(const void *a, const void *b);
// r = r * 67 + byte - 113 over the bytes of text.
uint32_t string_hash(const void *text);
int string_equal(const void *a, const void *b);
// Jenkins' lookup2 hash of length bytes.
uint32_t mix_hash_bytes(const void *bytes, size_t length, uint32_t seed);
