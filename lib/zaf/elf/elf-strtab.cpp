// The ELF string-table builder: strings get stable indexes as they are
// added and byte offsets when the pool is finished, where a string that
// ends a longer kept one shares its bytes.  Reference counts decide which
// strings are kept.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

namespace {

constexpr uint64_t NO_INDEX = static_cast<uint64_t>(-1);
constexpr uint64_t INITIAL_CAPACITY = 64;
constexpr size_t LONGEST_STRING = 0x7ffffffe;

// The saved reference counts: the entry count, then one count per index
// from 1 on.
struct saved_refs {
  uint64_t count;
  uint32_t refcounts[];
};

zaf_strhash_entry *new_strpool_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<elf_strpool_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  auto *pool_entry = static_cast<elf_strpool_entry *>(entry);
  pool_entry->len = 0;
  pool_entry->refcount = 0;
  pool_entry->u.index = -1;
  return entry;
}

// Whether index names an entry; 0 and -1 are not errors for callers that
// ignore them.
bool index_in_pool(const elf_strpool *pool, uint64_t index) {
  if (index < pool->count) return true;
  ZAF_ASSERT(index < pool->count);
  return false;
}

bool pool_open(const elf_strpool *pool) {
  ZAF_ASSERT(pool->size == 0);
  return pool->size == 0;
}

bool pool_finished(const elf_strpool *pool) {
  ZAF_ASSERT(pool->size != 0);
  return pool->size != 0;
}

// A kept string while the pool is finished: its last bytes read backwards
// as a number (the last byte highest, zeros past its start), so that
// comparing keys orders strings by their text read backwards, a shorter
// string before the longer one that it ends; equal keys leave the bytes
// before the last KEY_BYTES to compare.
constexpr int32_t KEY_BYTES = 8;

struct finish_item {
  uint64_t key;
  uint32_t index;
  int32_t length;  // without the NUL
};

uint64_t reversed_key(const char *text, int32_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  if (length >= KEY_BYTES) {
    uint64_t word;
    memcpy(&word, bytes + length - KEY_BYTES, sizeof word);
    // Read little-endian, the last byte is the highest.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  uint64_t key = 0;
  for (int32_t i = 0; i < length; i++) key |= uint64_t{bytes[length - 1 - i]} << (56 - 8 * i);
  return key;
}

// The order of two different strings with equal keys: the bytes before
// their last KEY_BYTES, read backwards.
bool tied_less(const elf_strpool_entry *a, int32_t a_len, const elf_strpool_entry *b, int32_t b_len) {
  int32_t n = std::min(a_len, b_len);
  const int32_t skip = std::min(n, KEY_BYTES);
  const auto *pa = reinterpret_cast<const unsigned char *>(a->key) + a_len - skip;
  const auto *pb = reinterpret_cast<const unsigned char *>(b->key) + b_len - skip;
  n -= skip;
  while (n-- > 0) {
    unsigned char ca = *--pa;
    unsigned char cb = *--pb;
    if (ca != cb) return ca < cb;
  }
  return a_len < b_len;
}

// Whether the shorter string ends the longer one.
bool ends(const elf_strpool_entry *longer, const finish_item &l, const elf_strpool_entry *shorter,
          const finish_item &s) {
  const int32_t n = std::min(s.length, KEY_BYTES);
  const uint64_t mask = ~uint64_t{0} << (8 * (KEY_BYTES - n));
  if (((l.key ^ s.key) & mask) != 0) return false;
  return s.length <= KEY_BYTES ||
         memcmp(longer->key + (l.length - s.length), shorter->key, static_cast<size_t>(s.length - KEY_BYTES)) == 0;
}

// A merged string's place while finishing: the index of the string that
// holds its bytes and how far into it they start, marked by the top bit.
constexpr uint64_t MERGED = uint64_t{1} << 63;

// Finishing without the memory to sort: every kept string keeps its own
// bytes.
void finish_unmerged(elf_strpool *pool) {
  uint64_t offset = 1;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_strpool_entry *entry = pool->array[i];
    if (entry->refcount != 0) {
      entry->u.offset = offset;
      offset += static_cast<uint64_t>(entry->len);
    } else {
      entry->len = 0;
    }
  }
  pool->size = offset;
}

}  // namespace

elf_strpool *zaf_elf_strpool_new() {
  auto *pool = static_cast<elf_strpool *>(zaf_heap_alloc_zeroed(sizeof(elf_strpool)));
  if (!pool) return nullptr;
  if (!zaf_strhash_init(&pool->table, new_strpool_entry, sizeof(elf_strpool_entry))) {
    free(pool);
    return nullptr;
  }
  pool->array = static_cast<elf_strpool_entry **>(zaf_heap_alloc_zeroed(INITIAL_CAPACITY * sizeof(void *)));
  if (!pool->array) {
    zaf_strhash_free(&pool->table);
    free(pool);
    return nullptr;
  }
  pool->capacity = INITIAL_CAPACITY;
  pool->count = 1;
  return pool;
}

void zaf_elf_strpool_free(elf_strpool *pool) {
  if (!pool) return;
  zaf_strhash_free(&pool->table);
  free(pool->array);
  free(pool);
}

uint64_t zaf_elf_strpool_add(elf_strpool *pool, const char *string, bool copy) {
  if (!pool_open(pool)) return NO_INDEX;
  if (*string == '\0') return 0;
  size_t length = strlen(string);
  if (length > LONGEST_STRING) {
    ZAF_ASSERT(length <= LONGEST_STRING);
    return NO_INDEX;
  }

  auto *entry = static_cast<elf_strpool_entry *>(zaf_strhash_lookup(&pool->table, string, true, copy));
  if (!entry) return NO_INDEX;
  if (entry->len == 0) {
    if (pool->count == pool->capacity) {
      uint64_t capacity = pool->capacity * 2;
      void *grown = zaf_heap_resize(pool->array, capacity * sizeof(void *));
      if (!grown) return NO_INDEX;
      pool->array = static_cast<elf_strpool_entry **>(grown);
      pool->capacity = capacity;
    }
    entry->len = static_cast<int32_t>(length + 1);
    entry->u.index = static_cast<int64_t>(pool->count);
    pool->array[pool->count++] = entry;
  }
  entry->refcount++;
  return static_cast<uint64_t>(entry->u.index);
}

void zaf_elf_strpool_ref(elf_strpool *pool, uint64_t index) {
  if (index == 0 || index == NO_INDEX) return;
  if (!pool_open(pool) || !index_in_pool(pool, index)) return;
  pool->array[index]->refcount++;
}

void zaf_elf_strpool_unref(elf_strpool *pool, uint64_t index) {
  if (index == 0 || index == NO_INDEX) return;
  if (!pool_open(pool) || !index_in_pool(pool, index)) return;
  elf_strpool_entry *entry = pool->array[index];
  // A count that wrapped round would keep a string nobody uses.
  if (entry->refcount == 0) {
    ZAF_ASSERT(entry->refcount != 0);
    return;
  }
  entry->refcount--;
}

uint32_t zaf_elf_strpool_refcount(elf_strpool *pool, uint64_t index) {
  if (index == 0 || index >= pool->count) return 0;
  return pool->array[index]->refcount;
}

void zaf_elf_strpool_clear_refs(elf_strpool *pool) {
  for (uint64_t i = 1; i < pool->count; i++) pool->array[i]->refcount = 0;
}

void *zaf_elf_strpool_save_refs(elf_strpool *pool) {
  auto *saved = static_cast<saved_refs *>(
      zaf_heap_alloc(sizeof(saved_refs) + (pool->count - 1) * sizeof(uint32_t)));
  if (!saved) return nullptr;
  saved->count = pool->count;
  for (uint64_t i = 1; i < pool->count; i++) saved->refcounts[i - 1] = pool->array[i]->refcount;
  return saved;
}

void zaf_elf_strpool_restore_refs(elf_strpool *pool, void *record) {
  if (!pool_open(pool)) return;
  const auto *saved = static_cast<const saved_refs *>(record);
  uint64_t kept = 1;
  if (saved) {
    // Counts saved for entries the pool no longer has are not put back.
    kept = saved->count;
    if (pool->count < kept) {
      ZAF_ASSERT(pool->count >= kept);
      kept = pool->count;
    }
    for (uint64_t i = 1; i < kept; i++) pool->array[i]->refcount = saved->refcounts[i - 1];
  } else if (pool->count == 0) {
    ZAF_ASSERT(pool->count != 0);
    pool->count = 1;
  }
  for (uint64_t i = kept; i < pool->count; i++) {
    pool->array[i]->refcount = 0;
    pool->array[i]->len = 0;
  }
  pool->count = kept;
}

uint64_t zaf_elf_strpool_size(elf_strpool *pool) { return pool->size ? pool->size : pool->count; }

uint64_t zaf_elf_strpool_count(elf_strpool *pool) { return pool->count; }

void zaf_elf_strpool_finish(elf_strpool *pool) {
  if (pool->size != 0) return;
  const uint64_t count = pool->count;
  size_t bytes = 0;
  finish_item *items = nullptr;
  if (count <= UINT32_MAX && _zaf_mul_ok(static_cast<size_t>(count), sizeof(finish_item), &bytes))
    items = static_cast<finish_item *>(zaf_heap_alloc(bytes));
  if (!items) {
    finish_unmerged(pool);
    return;
  }

  // Until the offsets are laid out, u holds 0 or a merged string's place.
  elf_strpool_entry *const *array = pool->array;
  uint64_t kept = 0;
  for (uint64_t i = 1; i < count; i++) {
    elf_strpool_entry *entry = array[i];
    if (entry->refcount != 0) {
      const int32_t length = entry->len - 1;
      items[kept++] = {reversed_key(entry->key, length), static_cast<uint32_t>(i), length};
      entry->u.offset = 0;
    } else {
      entry->len = 0;
    }
  }
  std::sort(items, items + kept, [array](const finish_item &a, const finish_item &b) {
    if (a.key != b.key) return a.key < b.key;
    return tied_less(array[a.index], a.length, array[b.index], b.length);
  });

  // From the longest string of each common tail down: a string that ends
  // the one kept last shares its bytes.
  const finish_item *q = nullptr;
  for (uint64_t k = kept; k-- > 0;) {
    const finish_item &r = items[k];
    if (q && r.length < q->length && ends(array[q->index], *q, array[r.index], r))
      array[r.index]->u.offset = MERGED | (static_cast<uint64_t>(q->length - r.length) << 32) | q->index;
    else
      q = &r;
  }
  free(items);

  uint64_t offset = 1;
  for (uint64_t i = 1; i < count; i++) {
    elf_strpool_entry *entry = array[i];
    if (entry->refcount == 0) continue;
    if (entry->u.offset & MERGED) {
      entry->len = -entry->len;  // the complement of the length without the NUL
    } else {
      entry->u.offset = offset;
      offset += static_cast<uint64_t>(entry->len);
    }
  }
  pool->size = offset;
  for (uint64_t i = 1; i < count; i++) {
    elf_strpool_entry *entry = array[i];
    if (entry->refcount == 0 || entry->len >= 0) continue;
    const uint64_t place = entry->u.offset;
    entry->u.offset = array[place & UINT32_MAX]->u.offset + ((place & ~MERGED) >> 32);
  }
}

uint64_t zaf_elf_strpool_offset(elf_strpool *pool, uint64_t index) {
  if (index == 0) return 0;
  if (!index_in_pool(pool, index) || !pool_finished(pool)) return 0;
  elf_strpool_entry *entry = pool->array[index];
  if (entry->refcount == 0) {
    ZAF_ASSERT(entry->refcount != 0);
    return 0;
  }
  entry->refcount--;
  return entry->u.offset;
}

const char *zaf_elf_strpool_string(elf_strpool *pool, uint64_t index, uint64_t *offset) {
  if (index == 0) {
    if (offset) *offset = 0;
    return nullptr;
  }
  if (!index_in_pool(pool, index) || !pool_finished(pool)) return nullptr;
  const elf_strpool_entry *entry = pool->array[index];
  if (entry->refcount == 0) return nullptr;
  if (offset) *offset = entry->u.offset;
  return entry->key;
}

bool zaf_elf_strpool_write(zaf_file *file, elf_strpool *pool) {
  static const char zero = '\0';
  if (zaf_io_write(&zero, 1, file) != 1) return false;
  uint64_t written = 1;
  for (uint64_t i = 1; i < pool->count; i++) {
    const elf_strpool_entry *entry = pool->array[i];
    ZAF_ASSERT(entry->refcount == 0);
    if (entry->len <= 0) continue;
    auto length = static_cast<uint64_t>(entry->len);
    if (zaf_io_write(entry->key, length, file) != static_cast<int64_t>(length)) return false;
    written += length;
  }
  ZAF_ASSERT(written == pool->size);
  return true;
}
