// The ELF string-table builder: strings get stable indexes as they are
// added and byte offsets when the pool is finished, where a string that
// ends a longer kept one shares its bytes.  Reference counts decide which
// strings are kept.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Orders entries by their text read backwards, a shorter string before the
// longer one that it ends.  len holds the length without the NUL.
bool reversed_text_less(const elf_strpool_entry *a, const elf_strpool_entry *b) {
  const auto *pa = reinterpret_cast<const unsigned char *>(a->key) + a->len;
  const auto *pb = reinterpret_cast<const unsigned char *>(b->key) + b->len;
  int32_t n = std::min(a->len, b->len);
  while (n-- > 0) {
    unsigned char ca = *--pa;
    unsigned char cb = *--pb;
    if (ca != cb) return ca < cb;
  }
  return a->len < b->len;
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
  std::vector<elf_strpool_entry *> kept;
  kept.reserve(pool->count);
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_strpool_entry *entry = pool->array[i];
    if (entry->refcount != 0) {
      entry->len--;
      kept.push_back(entry);
    } else {
      entry->len = 0;
    }
  }
  std::sort(kept.begin(), kept.end(), reversed_text_less);

  // From the longest string of each common tail down: a string that ends
  // the one kept last shares its bytes.
  elf_strpool_entry *q = nullptr;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    elf_strpool_entry *r = *it;
    int32_t r_len = r->len;  // without the NUL
    r->len = r_len + 1;
    if (q && r_len + 1 < q->len && memcmp(q->key + (q->len - 1 - r_len), r->key, r_len) == 0) {
      r->len = ~r_len;
      r->u.merged_into = q;
    } else {
      q = r;
    }
  }

  uint64_t offset = 1;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_strpool_entry *entry = pool->array[i];
    if (entry->refcount != 0 && entry->len > 0) {
      entry->u.offset = offset;
      offset += static_cast<uint64_t>(entry->len);
    }
  }
  pool->size = offset;
  for (uint64_t i = 1; i < pool->count; i++) {
    elf_strpool_entry *entry = pool->array[i];
    if (entry->refcount != 0 && entry->len < 0) {
      const elf_strpool_entry *longer = entry->u.merged_into;
      entry->u.offset = longer->u.offset + static_cast<uint64_t>(longer->len) - (static_cast<uint64_t>(~entry->len) + 1);
    }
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
