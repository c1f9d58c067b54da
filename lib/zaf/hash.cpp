// String hash tables (chained, keyed by strings, all memory in one arena)
// and the string-table builder on top of them.
#include <cstdlib>
#include <cstring>

#include "util/arena.h"
#include "zaf/libzaf.h"

namespace {

// The bucket count of zaf_strhash_init.
uint32_t default_bucket_count = 4051;

// Requests above this count as one more when choosing a default size.
constexpr uint32_t DEFAULT_SIZE_CAP = uint32_t{1} << 26;

// Zeroed because a null head is what marks an empty chain. The checked product turns a count too
// large for size_t into null instead of an array that is too short. What null means is left to the
// caller: zaf_strhash_init_sized reports an error, while grow keeps the old table.
zaf_strhash_entry **new_bucket_array(chunk_arena *arena, uint32_t count) {
  size_t bytes;
  if (!_zaf_mul_ok(size_t{count}, sizeof(zaf_strhash_entry *), &bytes)) return nullptr;
  auto **buckets = static_cast<zaf_strhash_entry **>(chunk_arena_alloc(arena, bytes));
  if (buckets) memset(buckets, 0, bytes);
  return buckets;
}

// The smallest listed prime at least (or strictly above) n; 0 when none.
uint32_t prime_at_least(uint64_t n) {
  // The scan stops at its first hit, so the answer is the smallest only if the list ascends.
  for (uint32_t p : ZAF_STRHASH_PRIMES)
    if (p >= n) return p;
  return 0;
}

// Moves every chain to a table of the next listed size.  Runs of entries
// with one full hash move together and keep their order, so that entries of
// one key (duplicate section names) stay newest first behind the first one.
void grow(zaf_strhash *table) {
  // Widened before adding 1, so that the largest 32-bit count cannot wrap to 0 and select the
  // smallest prime.
  uint32_t new_count = prime_at_least(uint64_t{table->bucket_count} + 1);
  zaf_strhash_entry **new_buckets = new_count ? new_bucket_array(table->arena, new_count) : nullptr;
  // Not an error for the insertion in progress: the old buckets are still complete, and chains
  // just get longer. While frozen is set, link_in_bucket does not try to grow again.
  if (!new_buckets) {
    table->frozen = 1;
    return;
  }
  for (uint32_t i = 0; i < table->bucket_count; i++) {
    zaf_strhash_entry *chain = table->buckets[i];
    while (chain) {
      // Going from 5 buckets to 11, for example, a chain with hashes 7, 7, 12 (all in bucket 2)
      // splits into the run 7, 7, which goes to bucket 7 as one piece, and 12, which goes to
      // bucket 1.
      zaf_strhash_entry *run_head = chain;
      zaf_strhash_entry *run_tail = chain;
      while (run_tail->next && run_tail->next->hash == run_head->hash) run_tail = run_tail->next;
      // Taken before run_tail->next is overwritten below, since that link is the only way to the
      // rest of the old chain.
      chain = run_tail->next;
      zaf_strhash_entry **slot = &new_buckets[run_head->hash % new_count];
      run_tail->next = *slot;
      *slot = run_head;
    }
  }
  // The old array is not released here; it stays in the arena until zaf_strhash_free.
  table->buckets = new_buckets;
  table->bucket_count = new_count;
}

// The link that points to entry in the chain of hash, or null.
zaf_strhash_entry **link_to(zaf_strhash *table, uint64_t hash, const zaf_strhash_entry *entry) {
  // Walking the links rather than the entries lets callers unlink or swap the first entry of a
  // chain like any other. Entries are compared by address, so duplicates of one key are told
  // apart; hash must be the one the entry was filed under.
  for (zaf_strhash_entry **link = &table->buckets[hash % table->bucket_count]; *link; link = &(*link)->next)
    if (*link == entry) return link;
  return nullptr;
}

// Puts entry at the head of the given bucket's chain and counts it.
void link_in_bucket(zaf_strhash *table, zaf_strhash_entry *entry, uint64_t bucket) {
  zaf_strhash_entry **slot = &table->buckets[bucket];
  entry->next = *slot;
  *slot = entry;
  // Counted and linked before the load test, so grow moves the new entry too. With 4051 buckets
  // the limit is 12153 / 4 = 3038, and the 3039th entry triggers growth.
  table->entry_count++;
  // Three quarters, computed wide so that the largest counts do not wrap.
  if (!table->frozen && table->entry_count > uint64_t{table->bucket_count} * 3 / 4) grow(table);
}

// The insertion of zaf_strhash_insert, given the bucket of hash when the
// table had bucket_count buckets (any bucket when that count is 0): the
// division is not made again while the count is the same.
zaf_strhash_entry *insert_in_bucket(zaf_strhash *table, const char *key, uint64_t hash, uint32_t bucket_count,
                                    uint64_t bucket) {
  // The null entry asks make_entry to allocate one. The key and hash fields are filled in only
  // afterwards, so make_entry must use its key argument, not entry->key.
  zaf_strhash_entry *entry = table->make_entry(nullptr, table, key);
  if (!entry) return nullptr;
  entry->key = key;
  entry->hash = hash;
  // A make_entry that adds entries of its own may have grown the table, which would make the
  // bucket stale. The count 0 from zaf_strhash_insert differs from that of any initialised table,
  // so it also lands here.
  if (bucket_count != table->bucket_count) bucket = hash % table->bucket_count;
  link_in_bucket(table, entry, bucket);
  return entry;
}

}  // namespace

// ---- String hash tables ---------------------------------------------------------------

uint64_t zaf_strhash_hash(const char *key) {
  uint64_t h = 0;
  // Read as unsigned so that bytes above 0x7f hash alike whether or not plain char is signed.
  const auto *p = reinterpret_cast<const unsigned char *>(key);
  for (; *p; p++) {
    // For "a" (0x61) this adds 0xC20061, and the fold makes it 0xF28079. The length step then adds
    // 0x20001 and folds 0xF4807A to 0xC9A064. An empty key hashes to 0.
    h += *p * uint64_t{0x20001};
    h ^= h >> 2;
  }
  uint64_t length = static_cast<uint64_t>(p - reinterpret_cast<const unsigned char *>(key));
  // The product is cut to 32 bits before it is added, which changes the result from a length of
  // 32768 on.
  h += static_cast<uint32_t>(length * 0x20001);
  h ^= h >> 2;
  return h;
}

bool zaf_strhash_init_sized(zaf_strhash *table, zaf_strhash_make_fn make_entry, uint32_t entry_size,
                            uint32_t bucket_count) {
  // Every bucket choice is a remainder by this count, so 0 would divide by zero. It can arrive
  // through the default size, as prime_at_least gives 0 when no listed prime is large enough.
  if (bucket_count == 0) bucket_count = 1;
  table->arena = chunk_arena_new();
  if (!table->arena) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  table->buckets = new_bucket_array(table->arena, bucket_count);
  if (!table->buckets) {
    chunk_arena_free(table->arena);
    table->arena = nullptr;
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  table->frozen = 0;
  table->bucket_count = bucket_count;
  table->entry_size = entry_size;
  table->make_entry = make_entry;
  table->entry_count = 0;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_count = 0;
  table->deferred_scanned = 0;
  return true;
}

bool zaf_strhash_init(zaf_strhash *table, zaf_strhash_make_fn make_entry, uint32_t entry_size) {
  return zaf_strhash_init_sized(table, make_entry, entry_size, default_bucket_count);
}

// Buckets, entries and copied keys go together, so pointers to entries are dead after this. The
// table structure and keys stored without copying remain the caller's.
void zaf_strhash_free(zaf_strhash *table) {
  chunk_arena_free(table->arena);
  table->arena = nullptr;
}

// Without copy the table keeps the caller's pointer, which must then stay valid and unchanged as
// long as the entry is used. Null means "absent" when create is false, but a failure when it is
// true.
zaf_strhash_entry *zaf_strhash_lookup(zaf_strhash *table, const char *key, bool create, bool copy) {
  ZAF_ASSERT(key != nullptr);
  if (!key) return nullptr;
  return _zaf_strhash_lookup_hashed(table, key, zaf_strhash_hash(key), create, copy);
}

zaf_strhash_entry *_zaf_strhash_lookup_hashed(zaf_strhash *table, const char *key, uint64_t hash, bool create,
                                              bool copy) {
  const uint32_t bucket_count = table->bucket_count;
  // Kept with the count it was computed from, so that insert_in_bucket can tell whether it still
  // holds.
  const uint64_t bucket = hash % bucket_count;
  for (zaf_strhash_entry *entry = table->buckets[bucket]; entry; entry = entry->next)
    if (entry->hash == hash && strcmp(entry->key, key) == 0) return entry;
  if (!create) return nullptr;

  // Copied only after the search has missed, so finding an existing key takes no arena memory.
  if (copy) {
    size_t length = strlen(key) + 1;
    auto *stored = static_cast<char *>(chunk_arena_alloc(table->arena, length));
    if (!stored) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return nullptr;
    }
    memcpy(stored, key, length);
    key = stored;
  }
  return insert_in_bucket(table, key, hash, bucket_count, bucket);
}

// Makes an entry without searching, so a key already present gets a second one. The key is not
// copied, and hash must be what zaf_strhash_hash gives for it, or lookups will miss the entry.
zaf_strhash_entry *zaf_strhash_insert(zaf_strhash *table, const char *key, uint64_t hash) {
  return insert_in_bucket(table, key, hash, 0, 0);
}

// The caller must have set the entry's key and hash. The entry is counted, so the table may grow
// here.
void zaf_strhash_link(zaf_strhash *table, zaf_strhash_entry *entry) {
  link_in_bucket(table, entry, entry->hash % table->bucket_count);
}

void zaf_hash_rename(zaf_strhash *table, const char *key, zaf_strhash_entry *entry) {
  ZAF_ASSERT(key != nullptr);
  if (!key) return;
  // Must run before the hash is replaced below, since the old hash names the chain the entry is
  // in. The count does not change, so a rename never triggers growth.
  zaf_strhash_entry **link = link_to(table, entry->hash, entry);
  if (!link) ZAF_INTERNAL_ERROR();
  *link = entry->next;
  entry->key = key;
  entry->hash = zaf_strhash_hash(key);
  // Read only after the unlinking: if both keys share a bucket, the head may be the very link just
  // changed.
  zaf_strhash_entry **slot = &table->buckets[entry->hash % table->bucket_count];
  entry->next = *slot;
  *slot = entry;
}

// Only the link that led to old_entry changes. new_entry must already carry the same hash and
// next, as a copy of the old entry would, or the rest of the chain is lost.
void zaf_hash_replace(zaf_strhash *table, zaf_strhash_entry *old_entry, zaf_strhash_entry *new_entry) {
  zaf_strhash_entry **link = link_to(table, old_entry->hash, old_entry);
  if (!link) ZAF_INTERNAL_ERROR();
  *link = new_entry;
}

void *zaf_strhash_alloc(zaf_strhash *table, uint32_t size) { return _zaf_strhash_alloc_inline(table, size); }

// The base of the entry makers: a table with larger entries allocates its own first and passes it
// down, as zaf_strtab_new_entry does.
zaf_strhash_entry *zaf_strhash_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *) {
  return _zaf_strhash_entry_or_new<zaf_strhash_entry>(entry, table);
}

void zaf_strhash_walk(zaf_strhash *table, bool (*fn)(zaf_strhash_entry *entry, void *data), void *data) {
  // Growth would relink the chains under the loop, so fn may add entries but the buckets stay in
  // place meanwhile.
  table->frozen = 1;
  for (uint32_t i = 0; i < table->bucket_count; i++) {
    // next is read after fn returns: an fn that renames the entry would send the walk on into
    // another chain.
    for (zaf_strhash_entry *entry = table->buckets[i]; entry; entry = entry->next) {
      if (!fn(entry, data)) {
        table->frozen = 0;
        return;
      }
    }
  }
  table->frozen = 0;
}

void zaf_strhash_set_default_size(uint32_t requested) {
  // All requests above 67108864 become 67108865 and so get the same count. Tables already
  // initialised keep theirs.
  if (requested > DEFAULT_SIZE_CAP) requested = DEFAULT_SIZE_CAP + 1;
  default_bucket_count = prime_at_least(requested);
}

// ---- String tables ------------------------------------------------------------------------

zaf_strhash_entry *zaf_strtab_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<zaf_strtab_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  auto *strtab_entry = static_cast<zaf_strtab_entry *>(entry);
  // -1 means "not placed yet"; zaf_strtab_add relies on it to tell a new entry from a shared one
  // it has already laid out.
  strtab_entry->offset = -1;
  strtab_entry->next_in_order = nullptr;
  return entry;
}

zaf_strtab *zaf_strtab_create() {
  auto *strtab = static_cast<zaf_strtab *>(zaf_heap_alloc(sizeof(zaf_strtab)));
  if (!strtab) return nullptr;
  if (!zaf_strhash_init(&strtab->table, zaf_strtab_new_entry, sizeof(zaf_strtab_entry))) {
    free(strtab);
    return nullptr;
  }
  strtab->size = 0;
  strtab->first = nullptr;
  strtab->last = nullptr;
  strtab->prefix_width = 0;
  return strtab;
}

zaf_strtab *zaf_strtab_create_prefixed(bool wide) {
  zaf_strtab *strtab = zaf_strtab_create();
  // Has to be settled before the first string is added, because every offset and the running size
  // include the prefix.
  if (strtab) strtab->prefix_width = wide ? 4 : 2;
  return strtab;
}

void zaf_strtab_free(zaf_strtab *strtab) {
  zaf_strhash_free(&strtab->table);
  free(strtab);
}

// Returns the offset of the string's first character, past any prefix, or -1 on failure. A string
// added without share is not found by later shared additions, which make their own entry.
int64_t zaf_strtab_add(zaf_strtab *strtab, const char *string, bool share, bool copy) {
  zaf_strtab_entry *entry;
  if (share) {
    zaf_strhash_entry *found = zaf_strhash_lookup(&strtab->table, string, true, copy);
    if (!found) return -1;
    entry = static_cast<zaf_strtab_entry *>(found);
    if (entry->offset != -1) return entry->offset;
  } else {
    // An entry of its own, outside the chains.
    zaf_strhash_entry *made = _zaf_strhash_entry_or_new<zaf_strtab_entry>(nullptr, &strtab->table);
    if (!made) return -1;
    entry = static_cast<zaf_strtab_entry *>(made);
    if (copy) {
      size_t length = strlen(string) + 1;
      auto *stored = static_cast<char *>(chunk_arena_alloc(strtab->table.arena, length));
      if (!stored) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return -1;
      }
      memcpy(stored, string, length);
      string = stored;
    }
    entry->key = string;
    entry->offset = -1;
    entry->next_in_order = nullptr;
  }

  // With 2-byte prefixes, "ab" gets offset 2 and brings the size to 5; "c" then gets offset 7 and
  // brings it to 9.
  entry->offset = static_cast<int64_t>(strtab->size + strtab->prefix_width);
  strtab->size += strlen(entry->key) + 1 + strtab->prefix_width;
  // This list, not the hash chains, fixes the output order: zaf_strtab_write follows it, so the
  // strings land at the offsets handed out here.
  if (strtab->last)
    strtab->last->next_in_order = entry;
  else
    strtab->first = entry;
  strtab->last = entry;
  return entry->offset;
}

uint64_t zaf_strtab_size(const zaf_strtab *strtab) { return strtab->size; }

bool zaf_strtab_write(zaf_file *file, const zaf_strtab *strtab) {
  const unsigned width = strtab->prefix_width;
  // A length the prefix cannot hold would be written cut short: refuse the
  // table before any byte of it goes out.
  if (width != 0) {
    // The stored length counts the terminating null, so a 2-byte prefix allows at most 65534
    // characters.
    const uint64_t largest = width == 2 ? 0xffff : 0xffffffff;
    for (const zaf_strtab_entry *entry = strtab->first; entry; entry = entry->next_in_order) {
      if (strlen(entry->key) + 1 > largest) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
    }
  }

  for (const zaf_strtab_entry *entry = strtab->first; entry; entry = entry->next_in_order) {
    uint64_t length = strlen(entry->key) + 1;
    if (width != 0) {
      unsigned char prefix[4];
      if (width == 4)
        file->target->write_32(length, prefix);
      else
        file->target->write_16(length, prefix);
      if (zaf_io_write(prefix, width, file) != static_cast<int64_t>(width)) return false;
    }
    if (zaf_io_write(entry->key, length, file) != static_cast<int64_t>(length)) return false;
  }
  return true;
}
