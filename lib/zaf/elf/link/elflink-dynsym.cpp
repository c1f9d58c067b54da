// The dynamic symbol table of an ELF link: final numbering, the SysV and GNU
// hash tables, .gnu.version and the finished .dynstr with every string
// offset recorded before it was final.
#include "zaf/elf/link/elflink.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint64_t NO_STRING = static_cast<uint64_t>(-1);
constexpr int64_t DT_SONAME = 14;
constexpr int64_t DT_RPATH = 15;
constexpr int64_t DT_RUNPATH = 29;
constexpr int64_t DT_AUDIT = 0x6ffffefc;
constexpr int64_t DT_DEPAUDIT = 0x6ffffefb;
constexpr int64_t DT_AUXILIARY = 0x7ffffffd;
constexpr int64_t DT_FILTER = 0x7fffffff;

// The sizes the bucket-count search gives up after.
constexpr unsigned SEARCH_PATIENCE = 100;
constexpr uint64_t PAGE_SIZE_GUESS = 4096;

constexpr uint64_t SYSV_BUCKET_SIZES[] = {1,    3,    17,   37,   67,   97,    131,   197,
                                          263,  521,  1031, 2053, 4099, 8209, 16411, 32771};

bool forced_local(const elf_link_sym *entry) { return entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL; }

// The hashed name of an entry: its name without the version, in buffer
// when it fits, else copied to the heap (*owned, to be freed); null when
// memory ran out.
constexpr size_t NAME_BUFFER = 128;
const char *bare_name(const elf_link_sym *entry, char (&buffer)[NAME_BUFFER], char **owned) {
  *owned = nullptr;
  const char *name = entry->key;
  const char *at = strchr(name, '@');
  if (!at) return name;
  const size_t length = static_cast<size_t>(at - name);
  char *copy = buffer;
  if (length >= NAME_BUFFER) {
    copy = *owned = static_cast<char *>(zaf_heap_alloc(length + 1));
    if (!copy) return nullptr;
  }
  memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

uint32_t hash_entry_size(zaf_link_params *params) {
  const elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_file *file = table && table->dynobj ? table->dynobj : params->output;
  return zaf_elf_backend(file)->class_ops->hash_entry_size;
}

// ---- The dynamic entries ----------------------------------------------------------------------

// The entries with a dynamic index, in the table's walk order, gathered by
// one walk so that the steps after it need not walk the whole table again.
// The walk numbers them too: forced-local entries from next_forced on, the
// others from 1 on, to be moved up by global_base once the forced-local
// and local counts are known.
struct dynamic_entries {
  elf_link_sym **list = nullptr;  // heap
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t next_forced = 0;
  uint64_t globals = 0;
  uint64_t global_base = 0;
  bool failed = false;
  ~dynamic_entries() { free(list); }
};

bool gather_dynamic(zaf_link_sym *link_entry, void *data) {
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (entry->dyn_index == -1) return true;
  auto *gathered = static_cast<dynamic_entries *>(data);
  if (gathered->count == gathered->capacity) {
    const uint64_t capacity = gathered->capacity ? 2 * gathered->capacity : 64;
    size_t bytes;
    void *list = nullptr;
    if (_zaf_mul_ok(static_cast<size_t>(capacity), sizeof(elf_link_sym *), &bytes))
      list = zaf_heap_resize(gathered->list, bytes);
    if (!list) {
      gathered->failed = true;
      return false;
    }
    gathered->list = static_cast<elf_link_sym **>(list);
    gathered->capacity = capacity;
  }
  gathered->list[gathered->count++] = entry;
  entry->dyn_index = static_cast<int64_t>(forced_local(entry) ? ++gathered->next_forced : ++gathered->globals);
  return true;
}

// Runs a step of the walk's form over the gathered entries, in order.  The
// entries lie spread over the table's memory: each is fetched some steps
// ahead of its turn, and its name a few steps ahead; with a finished
// .dynstr, its record of the name too.
void for_each_dynamic(const dynamic_entries &gathered, bool (*fn)(zaf_link_sym *entry, void *data), void *data,
                      const elf_strpool *dynstr = nullptr) {
  constexpr uint64_t AHEAD = 16, NAME_AHEAD = 8, RECORD_AHEAD = 4;
  const uint64_t count = gathered.count;
  for (uint64_t i = 0; i < count; i++) {
    if (i + AHEAD < count) {
      const auto *ahead = reinterpret_cast<const char *>(gathered.list[i + AHEAD]);
      for (size_t line = 0; line < sizeof(elf_link_sym); line += 64) __builtin_prefetch(ahead + line);
    }
    if (i + NAME_AHEAD < count) {
      const elf_link_sym *ahead = gathered.list[i + NAME_AHEAD];
      __builtin_prefetch(ahead->key);
      if (dynstr && ahead->dynstr_index < dynstr->count) __builtin_prefetch(dynstr->array + ahead->dynstr_index);
    }
    if (dynstr && i + RECORD_AHEAD < count) {
      const uint64_t index = gathered.list[i + RECORD_AHEAD]->dynstr_index;
      if (index < dynstr->count) __builtin_prefetch(dynstr->array[index]);
    }
    if (!fn(gathered.list[i], data)) return;
  }
}

// ---- Numbering ----------------------------------------------------------------------------

struct number_walk {
  uint64_t count;
};

// Moves an entry numbered among the globals to its final index.
void place_global(elf_link_sym *entry, uint64_t global_base) {
  if (!forced_local(entry)) entry->dyn_index += static_cast<int64_t>(global_base);
}

bool elf_link_number_global_dynsym(zaf_link_sym *link_entry, void *data) {
  place_global(static_cast<elf_link_sym *>(link_entry), *static_cast<const uint64_t *>(data));
  return true;
}

// ---- Hash collection ------------------------------------------------------------------------

struct hash_walk {
  zaf_link_params *params;
  bool (*admit)(elf_link_sym *entry);
  uint64_t *hashes;      // one per collected entry (SysV, for the optimising search)
  uint32_t *gnu_hashes;  // one per hashed entry, in the entries' order (GNU)
  uint64_t count;
  uint64_t capacity;
  uint64_t lowest_index;  // the lowest hashed dynamic index (GNU)
  bool failed;
};

// The hashes of both tables, collected in one pass over the entries; the
// buffers are the collection's.
struct hash_collection {
  bool want_sysv = false;
  bool want_gnu = false;
  uint64_t global_base = 0;  // for the entries numbered among the globals
  hash_walk sysv{};
  hash_walk gnu{};
  ~hash_collection() {
    free(sysv.hashes);
    free(gnu.gnu_hashes);
  }
};

bool elf_link_collect_sysv_hash(elf_link_sym *entry, const char *name, hash_walk *walk) {
  if (walk->count >= walk->capacity) {
    walk->failed = true;
    return false;
  }
  entry->sysv_hash = zaf_elf_hash_sysv(name);
  // Only the optimising bucket search reads the values.
  if (walk->hashes) walk->hashes[walk->count] = entry->sysv_hash;
  walk->count++;
  return true;
}

bool elf_link_collect_gnu_hash(elf_link_sym *entry, const char *name, hash_walk *walk) {
  const auto index = static_cast<uint64_t>(entry->dyn_index);
  if (walk->count >= walk->capacity || index >= walk->capacity) {
    walk->failed = true;
    return false;
  }
  walk->gnu_hashes[walk->count++] = zaf_elf_hash_gnu(name);
  if (index < walk->lowest_index) walk->lowest_index = index;
  return true;
}

// Both hashes of an entry from one copy of its bare name.
bool collect_hashes(zaf_link_sym *link_entry, void *data) {
  auto *collection = static_cast<hash_collection *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (entry->dyn_index == -1) return true;
  place_global(entry, collection->global_base);
  const bool gnu = collection->want_gnu && collection->gnu.admit(entry);
  if (!collection->want_sysv && !gnu) return true;
  char buffer[NAME_BUFFER], *owned;
  const char *name = bare_name(entry, buffer, &owned);
  bool ok = name != nullptr;
  if (!ok) collection->sysv.failed = true;
  if (ok && collection->want_sysv) ok = elf_link_collect_sysv_hash(entry, name, &collection->sysv);
  if (ok && gnu) ok = elf_link_collect_gnu_hash(entry, name, &collection->gnu);
  free(owned);
  return ok;
}

// Sets up the collection buffers for count dynamic symbols.
bool start_collection(hash_collection *collection, zaf_link_params *params, const elf_backend_ops *backend,
                      uint64_t count) {
  size_t bytes;
  if (!_zaf_mul_ok(static_cast<size_t>(count ? count : 1), sizeof(uint64_t), &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  collection->want_sysv = params->emit_sysv_hash;
  collection->want_gnu = params->emit_gnu_hash;
  for (hash_walk *walk : {&collection->sysv, &collection->gnu}) {
    walk->params = params;
    walk->capacity = count;
    walk->lowest_index = count;
  }
  collection->gnu.admit = backend->symbol_in_hash_table ? backend->symbol_in_hash_table : _zaf_elf_sym_enters_hash;
  if (collection->want_sysv && params->optimize_hash &&
      !(collection->sysv.hashes = static_cast<uint64_t *>(zaf_heap_alloc(bytes))))
    return false;
  if (collection->want_gnu && !(collection->gnu.gnu_hashes = static_cast<uint32_t *>(zaf_heap_alloc(bytes / 2))))
    return false;
  return true;
}

// The GNU table being filled.  While it is, the bucket words hold, in the
// host's order, the next dynamic index each bucket hands out, and the bloom
// words are built in the host's order too.
struct gnu_table {
  bool (*admit)(elf_link_sym *entry);
  const uint32_t *hashes;  // of the hashed entries, in order
  uint64_t next_hash;
  uint64_t hashed;
  uint64_t buckets;
  uint64_t first_hashed;
  uint64_t next_unhashed;  // the next index for unhashed entries at or above lowest
  uint64_t lowest_index;
  uint64_t bloom_words;
  uint32_t shift;        // m
  uint32_t bloom_shift;  // s1
  uint32_t word_bits;
  unsigned char *bloom;
  unsigned char *bucket_words;
  unsigned char *chains;
  zaf_file *output;
  void (*record_extended)(elf_link_sym *entry, void *data);
  bool failed;
};

uint32_t load_host_32(const unsigned char *at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

void store_host_32(unsigned char *at, uint32_t value) { memcpy(at, &value, sizeof value); }

template <typename Word>
void or_host_word(unsigned char *at, uint32_t bit) {
  Word value;
  memcpy(&value, at, sizeof value);
  value = static_cast<Word>(value | (Word{1} << bit));
  memcpy(at, &value, sizeof value);
}

void set_bloom_bit(gnu_table *table, uint64_t word, uint32_t bit) {
  unsigned char *at = table->bloom + word * (table->word_bits / 8);
  switch (table->word_bits) {
    case 8: or_host_word<uint8_t>(at, bit); break;
    case 16: or_host_word<uint16_t>(at, bit); break;
    case 32: or_host_word<uint32_t>(at, bit); break;
    case 64: or_host_word<uint64_t>(at, bit); break;
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
}

// The bloom words from the host's order into the output's.
void write_bloom(const gnu_table *table) {
  const zaf_target_ops *ops = table->output->target;
  const uint64_t step = table->word_bits / 8;
  for (unsigned char *at = table->bloom, *end = at + table->bloom_words * step; at < end; at += step) {
    switch (table->word_bits) {
      case 16: {
        uint16_t value;
        memcpy(&value, at, sizeof value);
        ops->write_16(value, at);
        break;
      }
      case 32: ops->write_32(load_host_32(at), at); break;
      case 64: {
        uint64_t value;
        memcpy(&value, at, sizeof value);
        ops->write_64(value, at);
        break;
      }
      default: return;
    }
  }
}

// The bucket words from next indexes (each bucket's end once every entry
// is placed) into first indexes, 0 for an empty bucket, in the output's
// order; the last chain word of each bucket gets its end bit.
void write_buckets(const gnu_table *table) {
  const zaf_target_ops *ops = table->output->target;
  uint64_t start = table->first_hashed;
  for (uint64_t b = 0; b < table->buckets; b++) {
    unsigned char *at = table->bucket_words + 4 * b;
    const uint64_t end = load_host_32(at);
    if (end != start) {
      unsigned char *last = table->chains + 4 * (end - 1 - table->first_hashed);
      ops->write_32(ops->read_u32(last) | 1, last);
      ops->write_32(start, at);
    } else {
      ops->write_32(0, at);
    }
    start = end;
  }
}

bool elf_link_place_gnu_hash_sym(zaf_link_sym *link_entry, void *data) {
  auto *table = static_cast<gnu_table *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (entry->dyn_index == -1) return true;
  const auto index = static_cast<uint64_t>(entry->dyn_index);
  if (!table->admit(entry)) {
    // Unhashed entries go before the hashed ones.
    if (index >= table->lowest_index) entry->dyn_index = static_cast<int64_t>(table->next_unhashed++);
    return true;
  }
  if (table->next_hash >= table->hashed) {
    table->failed = true;
    return false;
  }
  const uint64_t hash = table->hashes[table->next_hash++];
  const uint64_t bucket = hash % table->buckets;
  const uint64_t word = (hash >> table->bloom_shift) & (table->bloom_words - 1);
  set_bloom_bit(table, word, static_cast<uint32_t>(hash % table->word_bits));
  set_bloom_bit(table, word, static_cast<uint32_t>((hash >> table->shift) % table->word_bits));
  unsigned char *next = table->bucket_words + 4 * bucket;
  const uint64_t slot = load_host_32(next);
  store_host_32(next, static_cast<uint32_t>(slot + 1));
  // The end bit of a bucket's last word comes once all are placed.
  table->output->target->write_32(hash & ~uint64_t{1}, table->chains + 4 * (slot - table->first_hashed));
  if (table->record_extended)
    table->record_extended(entry, table);
  else
    entry->dyn_index = static_cast<int64_t>(slot);
  return true;
}

// ---- Finishing .dynstr --------------------------------------------------------------------------

bool elf_link_finalize_dynstr_index(zaf_link_sym *link_entry, void *data) {
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (entry->dyn_index != -1) entry->dynstr_index = zaf_elf_strpool_offset(static_cast<elf_strpool *>(data), entry->dynstr_index);
  return true;
}

// Placement and the final .dynstr offset in one visit of each entry.
struct place_and_finalize {
  void *table;  // gnu_table
  elf_strpool *dynstr;
};

bool place_then_finalize(zaf_link_sym *entry, void *data) {
  auto *both = static_cast<place_and_finalize *>(data);
  return elf_link_place_gnu_hash_sym(entry, both->table) && elf_link_finalize_dynstr_index(entry, both->dynstr);
}

bool is_string_tag(int64_t tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_SONAME:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_AUDIT:
    case DT_DEPAUDIT:
    case DT_AUXILIARY:
    case DT_FILTER: return true;
    default: return false;
  }
}

// DT_STRSZ gets the final size, the string tags the final offsets.
void patch_dynamic(zaf_file *holder, zaf_sect *dynamic, elf_strpool *dynstr) {
  const elf_class_ops *ops = zaf_elf_backend(holder)->class_ops;
  const uint64_t step = ops->dyn_size;
  if (!dynamic->contents || step == 0) return;
  for (uint64_t at = 0; at + step <= dynamic->size; at += step) {
    auto *raw = reinterpret_cast<elf32_ext_dyn *>(dynamic->contents + at);
    elf_dyn_rec dyn;
    ops->dyn_in(holder, raw, &dyn);
    if (dyn.tag == DT_STRSZ)
      dyn.value = zaf_elf_strpool_size(dynstr);
    else if (is_string_tag(dyn.tag))
      dyn.value = zaf_elf_strpool_offset(dynstr, dyn.value);
    else
      continue;
    ops->dyn_out(holder, &dyn, raw);
  }
}

// Rewrites a 32-bit string reference at contents + at (within size).
void patch_name(const zaf_file *output, unsigned char *contents, uint64_t size, uint64_t at, elf_strpool *dynstr) {
  if (at > size || size - at < 4) return;
  const zaf_target_ops *ops = output->target;
  ops->write_32(zaf_elf_strpool_offset(dynstr, ops->read_u32(contents + at)), contents + at);
}

// The names in .gnu.version_d: only records whose aux entries follow them
// directly hold their own (a second record may share the first's).
void patch_version_definitions(const zaf_file *output, zaf_sect *section, elf_strpool *dynstr) {
  constexpr uint64_t RECORD = 20, AUX = 8;
  unsigned char *contents = section->contents;
  const uint64_t size = section->size;
  if (!contents) return;
  const zaf_target_ops *ops = output->target;
  for (uint64_t at = 0; size >= RECORD && at <= size - RECORD;) {
    const uint64_t count = ops->read_u16(contents + at + 6);
    const uint64_t aux_offset = ops->read_u32(contents + at + 12);
    const uint64_t next = ops->read_u32(contents + at + 16);
    if (aux_offset == RECORD)
      for (uint64_t i = 0; i < count && at + RECORD + i * AUX + AUX <= size; i++)
        patch_name(output, contents, size, at + RECORD + i * AUX, dynstr);
    if (next == 0 || next > size - at) break;
    at += next;
  }
}

// The file and version names in .gnu.version_r.
void patch_version_needs(const zaf_file *output, zaf_sect *section, elf_strpool *dynstr) {
  constexpr uint64_t RECORD = 16;
  unsigned char *contents = section->contents;
  const uint64_t size = section->size;
  if (!contents) return;
  const zaf_target_ops *ops = output->target;
  for (uint64_t at = 0; size >= RECORD && at <= size - RECORD;) {
    const uint64_t count = ops->read_u16(contents + at + 2);
    patch_name(output, contents, size, at + 4, dynstr);
    uint64_t aux = at + ops->read_u32(contents + at + 8);
    for (uint64_t i = 0; i < count && aux <= size - RECORD; i++) {
      patch_name(output, contents, size, aux + 8, dynstr);
      const uint64_t step = ops->read_u32(contents + aux + 12);
      if (step == 0 || step > size - aux) break;
      aux += step;
    }
    const uint64_t next = ops->read_u32(contents + at + 12);
    if (next == 0 || next > size - at) break;
    at += next;
  }
}

// Zero-filled contents of size bytes in the output's memory.
bool give_contents(zaf_file *output, zaf_sect *section, uint64_t size) {
  section->size = size;
  section->contents = nullptr;
  if (size == 0) return true;
  section->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(output, size));
  return section->contents != nullptr;
}

bool checked_mul(uint64_t a, uint64_t b, uint64_t *out) { return !__builtin_mul_overflow(a, b, out); }

// .hash: the bucket count, the chain count, then zeroed buckets and chains
// that the final link fills.
bool size_sysv_hash(zaf_file *output, zaf_link_params *params, elf_link_symtab *table, uint64_t count,
                    const hash_walk &walk) {
  const uint64_t buckets = zaf_elf_link_bucket_count(params, walk.hashes, walk.count, false);
  if (buckets == 0) return false;
  zaf_sect *section = zaf_find_section(table->dynobj, ".hash");
  ZAF_ELFLINK_ASSERT(section != nullptr);
  if (!section) return true;
  const uint32_t entry_size = section->entry_size ? section->entry_size : hash_entry_size(params);
  uint64_t size;
  if (!checked_mul(entry_size, count + buckets + 2, &size) || !give_contents(output, section, size)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  elf_link_put_hash_word(output, section->contents, entry_size, buckets);
  elf_link_put_hash_word(output, section->contents + entry_size, entry_size, count);
  return true;
}

// .gnu.hash: header, bloom filter, buckets and chains; the hashed entries
// take the dynamic indexes at the end, bucket by bucket.
// The placement pass also turns each entry's .dynstr reference into its
// offset (dynstr finished); *finalized tells whether it ran.
bool size_gnu_hash(zaf_file *output, zaf_link_params *params, elf_link_symtab *table, uint64_t count,
                   const hash_walk &walk, const dynamic_entries &gathered, elf_strpool *dynstr, bool *finalized) {
  *finalized = false;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const uint32_t address_bits = backend->class_ops->arch_bits;
  const uint64_t hashed = walk.count;
  uint64_t buckets;
  if (params->optimize_hash) {
    // The search reads the hashes as 64-bit values.
    size_t bytes;
    uint64_t *wide = nullptr;
    if (_zaf_mul_ok(static_cast<size_t>(hashed ? hashed : 1), sizeof(uint64_t), &bytes))
      wide = static_cast<uint64_t *>(zaf_heap_alloc(bytes));
    if (!wide) return false;
    for (uint64_t i = 0; i < hashed; i++) wide[i] = walk.gnu_hashes[i];
    buckets = zaf_elf_link_bucket_count(params, wide, hashed, true);
    free(wide);
  } else {
    buckets = zaf_elf_link_bucket_count(params, nullptr, hashed, true);
  }
  if (buckets == 0) return false;

  const char *name = backend->record_extended_hash_symbol ? ".MIPS.xhash" : ".gnu.hash";
  zaf_sect *section = zaf_find_section(table->dynobj, name);
  ZAF_ELFLINK_ASSERT(section != nullptr);
  if (!section) return true;
  const zaf_target_ops *ops = output->target;
  if (hashed == 0) {
    // An empty table that a loader can still read: one bloom word, one bucket.
    if (!give_contents(output, section, 16 + address_bits / 8 + 4)) return false;
    ops->write_32(1, section->contents);
    ops->write_32(1, section->contents + 4);
    ops->write_32(1, section->contents + 8);
    ops->write_32(0, section->contents + 12);
    return true;
  }
  // The table's words are 32 bits wide.
  if (count > UINT32_MAX) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  uint32_t shift = 1;
  for (uint64_t n = hashed; n > 1; n >>= 1) shift++;  // floor(log2) + 1
  if (shift < 3)
    shift = 5;
  else if (hashed & (uint64_t{1} << (shift - 2)))
    shift += 3;
  else
    shift += 2;
  uint32_t bloom_shift = 5;
  if (address_bits == 64) {
    bloom_shift = 6;
    if (shift == 5) shift = 6;
  }
  if (shift < bloom_shift || shift - bloom_shift >= 40) return false;
  const uint64_t bloom_words = uint64_t{1} << (shift - bloom_shift);
  const uint64_t first_hashed = count - hashed;

  const uint64_t bloom_bytes = bloom_words * (address_bits / 8);
  uint64_t size = 4 * (4 + buckets + hashed) + bloom_bytes;
  if (backend->record_extended_hash_symbol) size += 4 * hashed;
  if (!give_contents(output, section, size)) return false;
  unsigned char *contents = section->contents;
  ops->write_32(buckets, contents);
  ops->write_32(first_hashed, contents + 4);
  ops->write_32(bloom_words, contents + 8);
  ops->write_32(shift, contents + 12);
  // Each bucket's first index, counted in place.
  unsigned char *bucket_words = contents + 16 + bloom_bytes;
  for (uint64_t i = 0; i < hashed; i++) {
    unsigned char *at = bucket_words + 4 * (walk.gnu_hashes[i] % buckets);
    store_host_32(at, load_host_32(at) + 1);
  }
  uint64_t next = first_hashed;
  for (uint64_t b = 0; b < buckets; b++) {
    unsigned char *at = bucket_words + 4 * b;
    const uint64_t in_bucket = load_host_32(at);
    store_host_32(at, static_cast<uint32_t>(next));
    next += in_bucket;
  }
  ZAF_ELFLINK_ASSERT(next == count);

  gnu_table fill{};
  fill.admit = walk.admit;
  fill.hashes = walk.gnu_hashes;
  fill.hashed = hashed;
  fill.buckets = buckets;
  fill.first_hashed = first_hashed;
  fill.next_unhashed = walk.lowest_index;
  fill.lowest_index = walk.lowest_index;
  fill.bloom_words = bloom_words;
  fill.shift = shift;
  fill.bloom_shift = bloom_shift;
  fill.word_bits = address_bits;
  fill.bloom = contents + 16;
  fill.bucket_words = bucket_words;
  fill.chains = bucket_words + 4 * buckets;
  fill.output = output;
  fill.record_extended = backend->record_extended_hash_symbol;
  place_and_finalize both{&fill, dynstr};
  for_each_dynamic(gathered, place_then_finalize, &both, dynstr);
  *finalized = true;
  if (fill.failed) ZAF_ELFLINK_ASSERT(!fill.failed);
  write_bloom(&fill);
  write_buckets(&fill);
  return true;
}

}  // namespace

void elf_link_put_hash_word(const zaf_file *output, unsigned char *at, uint32_t entry_size, uint64_t value) {
  const zaf_target_ops *ops = output->target;
  switch (entry_size) {
    case 1: *at = static_cast<unsigned char>(value); break;
    case 2: ops->write_16(value, at); break;
    case 4: ops->write_32(value, at); break;
    case 8: ops->write_64(value, at); break;
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
}

uint64_t elf_link_get_hash_word(const zaf_file *output, const unsigned char *at, uint32_t entry_size) {
  const zaf_target_ops *ops = output->target;
  switch (entry_size) {
    case 1: return *at;
    case 2: return ops->read_u16(at);
    case 4: return ops->read_u32(at);
    case 8: return ops->read_u64(at);
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
}

bool _zaf_elf_sym_enters_hash(elf_link_sym *entry) {
  const uint8_t kind = elf_link_kind(entry);
  if (forced_local(entry) || kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED)
    return false;
  if (!elf_link_is_defined(entry)) return true;
  return entry->u.def.section && entry->u.def.section->output_section;
}

uint64_t zaf_elf_link_bucket_count(zaf_link_params *params, const uint64_t *hashes, uint64_t count, bool gnu) {
  const uint64_t floor = gnu ? 2 : 1;
  if (!params->optimize_hash) {
    uint64_t best = 1;
    for (uint64_t size : SYSV_BUCKET_SIZES) {
      if (size > count) break;
      best = size;
    }
    return best < floor ? floor : best;
  }
  uint64_t low = count / 4;
  if (low < floor) low = floor;
  uint64_t high;
  if (!checked_mul(count, 2, &high)) high = UINT64_MAX;
  uint64_t best = high;
  if (gnu && best % 32 == 0) best++;
  // Without hashed symbols nothing is searched; a loader still divides by
  // the SysV bucket count.
  if (!gnu && best == 0) best = 1;
  if (low >= high) return best;
  const uint64_t dynsym_count = zaf_elf_link_table(params) ? zaf_elf_link_table(params)->dynsym_count : count;
  const uint64_t entry_size = hash_entry_size(params);
  const uint64_t per_page = entry_size ? PAGE_SIZE_GUESS / entry_size : PAGE_SIZE_GUESS;
  size_t bytes;
  if (!_zaf_mul_ok(static_cast<size_t>(high), sizeof(uint64_t), &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return 0;
  }
  auto *counts = static_cast<uint64_t *>(zaf_heap_alloc(bytes));
  if (!counts) return 0;
  uint64_t best_cost = UINT64_MAX;
  unsigned idle = 0;
  for (uint64_t size = low; size < high; size++) {
    if (gnu && size % 32 == 0) continue;
    memset(counts, 0, size * sizeof(uint64_t));
    for (uint64_t i = 0; i < count; i++) counts[hashes[i] % size]++;
    uint64_t cost;
    if (!checked_mul(dynsym_count + 2, entry_size, &cost)) cost = UINT64_MAX;
    for (uint64_t b = 0; b < size; b++)
      if (__builtin_add_overflow(cost, counts[b] * counts[b], &cost)) cost = UINT64_MAX;
    const uint64_t factor = size / per_page + 1;
    if (!checked_mul(cost, factor, &cost) || !checked_mul(cost, factor, &cost)) cost = UINT64_MAX;
    if (cost < best_cost) {
      best_cost = cost;
      best = size;
      idle = 0;
    } else if (++idle == SEARCH_PATIENCE) {
      break;
    }
  }
  free(counts);
  return best;
}

namespace {

// Renumbering, keeping the gathered dynamic entries for the caller; 0 when
// memory ran out.
uint64_t renumber(zaf_file *output, zaf_link_params *params, uint64_t *section_sym_count,
                  dynamic_entries *gathered, bool defer_globals) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  number_walk walk{};
  if (params->output_kind & 1) {
    const elf_backend_ops *backend = zaf_elf_backend(output);
    for (zaf_sect *section = output->sections; section; section = section->next) {
      elf_sect_data *data = zaf_elf_section_data(section);
      if ((section->flags & ZAF_SECT_ALLOC) && !(section->flags & ZAF_SECT_EXCLUDE) && table &&
          table->rel_tag_added &&
          !(backend->omit_section_dynsym && backend->omit_section_dynsym(output, params, section))) {
        ++walk.count;
        if (section_sym_count && data) data->dynamic_symbol_index = static_cast<int32_t>(walk.count);
      } else if (section_sym_count && data) {
        data->dynamic_symbol_index = 0;
      }
    }
  }
  if (section_sym_count) *section_sym_count = walk.count;
  if (!table) return walk.count + 1;
  gathered->next_forced = walk.count;
  // The table's count of dynamic symbols so far sizes the list; it grows
  // past that if need be.
  size_t bytes;
  if (!gathered->list && table->dynsym_count > 1 &&
      _zaf_mul_ok(static_cast<size_t>(table->dynsym_count), sizeof(elf_link_sym *), &bytes)) {
    gathered->list = static_cast<elf_link_sym **>(zaf_heap_alloc(bytes));
    if (gathered->list) gathered->capacity = table->dynsym_count;
  }
  zaf_link_symtab_walk(table, gather_dynamic, gathered);
  if (gathered->failed) return 0;
  walk.count = gathered->next_forced;
  for (auto *local = static_cast<elf_link_local_dynsym *>(table->local_dynsyms); local; local = local->next)
    local->dyn_index = static_cast<int64_t>(++walk.count);
  table->local_dynsym_count = walk.count;
  gathered->global_base = walk.count;
  table->dynsym_count = walk.count + gathered->globals + 1;
  // The caller's next pass over the entries may place the globals itself.
  if (!defer_globals) for_each_dynamic(*gathered, elf_link_number_global_dynsym, &gathered->global_base);
  return table->dynsym_count;
}

}  // namespace

uint64_t zaf_elf_link_renumber_dynsyms(zaf_file *output, zaf_link_params *params, uint64_t *section_sym_count) {
  dynamic_entries gathered;
  return renumber(output, params, section_sym_count, &gathered, false);
}

int zaf_elf_link_record_local_dynsym(zaf_link_params *params, zaf_file *input, int64_t index) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return 0;
  }
  for (auto *local = static_cast<elf_link_local_dynsym *>(table->local_dynsyms); local; local = local->next)
    if (local->input == input && local->index == index) return 1;
  elf_file_data *data = zaf_elf_data(input);
  if (!data || index < 0) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return 0;
  }
  elf_sym_rec symbol;
  if (!zaf_elf_get_elf_syms(input, &data->symtab_header, 1, static_cast<uint64_t>(index), &symbol, nullptr,
                            nullptr))
    return 0;
  const auto shndx = static_cast<uint32_t>(symbol.shndx);
  if (shndx != 0 && (shndx < SHN_LORESERVE || shndx > SHN_XINDEX)) {
    zaf_sect *section = zaf_elf_section_by_index(input, shndx);
    // Nothing of a discarded section goes into the output.
    if (!section || section->output_section == &zaf_abs_section) return 2;
  }
  const char *name = zaf_elf_symbol_name(input, &data->symtab_header, &symbol, nullptr);
  if (!elf_link_dynstr(table)) return 0;
  const uint64_t string = zaf_elf_strpool_add(table->dynstr, name ? name : "", true);
  if (string == NO_STRING || string > UINT32_MAX) return 0;
  auto *local = zaf_pool_new<elf_link_local_dynsym>(input, 1);
  if (!local) return 0;
  local->input = input;
  local->index = index;
  local->dyn_index = -1;
  local->sym = symbol;
  local->sym.info = static_cast<uint8_t>((STB_LOCAL << 4) | (symbol.info & 0xf));
  local->sym.name = static_cast<uint32_t>(string);
  local->next = static_cast<elf_link_local_dynsym *>(table->local_dynsyms);
  table->local_dynsyms = local;
  table->dynsym_count++;
  return 1;
}

int64_t zaf_elf_link_local_dynsym_index(zaf_link_params *params, zaf_file *input, int64_t index) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return -1;
  for (auto *local = static_cast<elf_link_local_dynsym *>(table->local_dynsyms); local; local = local->next)
    if (local->input == input && local->index == index) return local->dyn_index;
  return -1;
}

bool zaf_elf_size_dynsym_hash_dynstr(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return true;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  if (backend->init_index_sections) backend->init_index_sections(output, params);

  uint64_t count = 0, section_syms = 0;
  dynamic_entries gathered;
  // The hash collection visits every entry anyway and places the globals.
  const bool hashed = table->dynamic_sections_created && (params->emit_sysv_hash || params->emit_gnu_hash);
  bool globals_placed = true;
  if (table->dynamic_sections_created || (backend->flags & ELF_BACKEND_ALWAYS_RENUMBER_DYNSYMS)) {
    count = renumber(output, params, &section_syms, &gathered, hashed);
    if (count == 0) return false;
    globals_placed = !hashed;
  }
  if (!table->dynamic_sections_created) return true;
  zaf_file *holder = table->dynobj;
  // Leaving early, the globals still get their final indexes.
  struct placing_globals {
    dynamic_entries &gathered;
    bool *placed;
    ~placing_globals() {
      if (!*placed) for_each_dynamic(gathered, elf_link_number_global_dynsym, &gathered.global_base);
    }
  } leave_numbered{gathered, &globals_placed};

  zaf_sect *versym = zaf_find_section(holder, ".gnu.version");
  ZAF_ELFLINK_ASSERT(versym != nullptr);
  if (versym && !(versym->flags & ZAF_SECT_EXCLUDE)) {
    if (!give_contents(output, versym, 2 * count) || !zaf_elf_link_push_dynamic_tag(params, DT_VERSYM, 0))
      return false;
  }

  zaf_sect *dynsym = zaf_find_section(holder, ".dynsym");
  ZAF_ELFLINK_ASSERT(dynsym != nullptr);
  if (dynsym) {
    // Zeroed: the null symbol and the section symbols need nothing more.
    uint64_t size;
    if (!checked_mul(count, backend->class_ops->sym_size, &size) || !give_contents(output, dynsym, size)) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }

  // Both hashes of every entry in one pass.
  hash_collection hashes;
  if (params->emit_sysv_hash || params->emit_gnu_hash) {
    if (!start_collection(&hashes, params, backend, count)) return false;
    hashes.global_base = gathered.global_base;
    globals_placed = true;
    for_each_dynamic(gathered, collect_hashes, &hashes);
    if (hashes.sysv.failed || hashes.gnu.failed) return false;
  }
  if (params->emit_sysv_hash && !size_sysv_hash(output, params, table, count, hashes.sysv)) return false;

  // .dynstr is finished before the GNU placement, which turns each entry's
  // reference into its offset on the way.
  zaf_sect *dynstr_section = zaf_find_section(holder, ".dynstr");
  ZAF_ELFLINK_ASSERT(dynstr_section != nullptr);
  elf_strpool *dynstr = elf_link_dynstr(table);
  if (!dynstr) return false;
  zaf_elf_strpool_finish(dynstr);
  bool finalized = false;
  if (params->emit_gnu_hash && !size_gnu_hash(output, params, table, count, hashes.gnu, gathered, dynstr, &finalized))
    return false;
  if (params->callbacks && params->callbacks->dynstr_ready) params->callbacks->dynstr_ready(dynstr);
  if (!finalized) for_each_dynamic(gathered, elf_link_finalize_dynstr_index, dynstr, dynstr);

  ZAF_ELFLINK_ASSERT(table->dynamic != nullptr);
  if (table->dynamic) patch_dynamic(holder, table->dynamic, dynstr);

  for (auto *local = static_cast<elf_link_local_dynsym *>(table->local_dynsyms); local; local = local->next)
    local->sym.name = static_cast<uint32_t>(zaf_elf_strpool_offset(dynstr, local->sym.name));

  const elf_file_data *data = zaf_elf_data(output);
  if (data && data->verdef_count)
    if (zaf_sect *section = zaf_find_section(holder, ".gnu.version_d"))
      patch_version_definitions(output, section, dynstr);
  if (data && data->verneed_count)
    if (zaf_sect *section = zaf_find_section(holder, ".gnu.version_r"))
      patch_version_needs(output, section, dynstr);

  if (dynstr_section) dynstr_section->size = zaf_elf_strpool_size(dynstr);
  // Beside the terminator and the spare entries, room for what the final
  // link writes over them: the relative count of combined relocations and
  // the three tags of packed ones.
  const int64_t nulls = 1 + (params->spare_dynamic_tags > 0 ? params->spare_dynamic_tags : 0) +
                        (params->combine_dynamic_relocs ? 1 : 0) + (table->relr_dyn ? 3 : 0);
  for (int64_t i = 0; i < nulls; i++)
    if (!zaf_elf_link_push_dynamic_tag(params, DT_NULL, 0)) return false;
  return true;
}
