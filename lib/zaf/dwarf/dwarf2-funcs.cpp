// Functions, variables and their ranges, the address trie, the name
// tables, and the lookups of an address or a symbol.

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "util/hashtab.h"
#include "util/splay.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

int _zaf_dwarf2_lang_demangle_style(uint32_t language) {
  switch (language) {
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0c: case 0x0f: case 0x12:
    case 0x1d: case 0x2c: case 0x2d: case 0x31: case 0x3e: case 0x3f: case 0x8001: case 0x8004:
    case 0x8006: case 0x8007: case 0x8765:
      return 0;
    case 0x04: case 0x19: case 0x1a: case 0x21: case 0x2a: case 0x2b: case 0x3a: return 0x4000;
    case 0x03: case 0x0d: case 0x2e: case 0x2f: return 0x8000;
    case 0x0b: return 0x4;
    case 0x13: return 0x10000;
    case 0x1c: case 0x9000: return 0x20000;
    default: return 0x100;
  }
}

// ---- The address trie --------------------------------------------------------------------------

dwarf2_trie_node *dwarf2_trie_new_leaf(zaf_file *file, uint32_t capacity) {
  auto *node = zaf_pool_new<dwarf2_trie_node>(file, 1);
  if (!node) return nullptr;
  node->is_leaf = true;
  node->capacity = capacity;
  node->ranges = zaf_pool_new<dwarf2_trie_range>(file, capacity);
  return node->ranges ? node : nullptr;
}

namespace {

uint64_t node_last(uint64_t prefix, unsigned depth) {
  return depth == 0 ? UINT64_MAX : prefix + ((uint64_t{1} << (64 - depth)) - 1);
}

bool range_contains(const dwarf2_range *list, uint64_t address) {
  for (const dwarf2_range *r = list; r; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

// Appends a range to a node's list, doubling its room when it is full.
bool trie_append(zaf_file *file, dwarf2_trie_node *node, const dwarf2_trie_range &range) {
  if (node->count == node->capacity) {
    if (node->capacity > UINT32_MAX / 2) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    uint32_t capacity = node->capacity ? node->capacity * 2 : 4;
    auto *grown = zaf_pool_new<dwarf2_trie_range>(file, capacity);
    if (!grown) return false;
    if (node->count) memcpy(grown, node->ranges, node->count * sizeof *grown);
    node->ranges = grown;
    node->capacity = capacity;
  }
  node->ranges[node->count++] = range;
  return true;
}

// Widens held to take in range when both belong to one unit and overlap,
// touch or share an end.
bool trie_merge(dwarf2_trie_range &held, const dwarf2_trie_range &range) {
  if (held.unit != range.unit || held.low > range.high || range.low > held.high) return false;
  if (range.low < held.low) held.low = range.low;
  if (range.high > held.high) held.high = range.high;
  return true;
}

dwarf2_trie_node *trie_insert(zaf_file *file, dwarf2_trie_node *node, uint64_t prefix, unsigned depth,
                              const dwarf2_trie_range &range) {
  if (range.high <= range.low) return node;
  uint64_t last = node_last(prefix, depth);
  if (!node->is_leaf) {
    unsigned shift = 56 - depth;
    uint64_t from = range.low > prefix ? range.low : prefix;
    uint64_t to = range.high - 1 < last ? range.high - 1 : last;
    if (from > to) return node;
    unsigned first = static_cast<unsigned>((from >> shift) & 0xff);
    unsigned final = static_cast<unsigned>((to >> shift) & 0xff);
    uint64_t child_mask = (uint64_t{1} << shift) - 1;
    // Only the children at the two ends can be covered in part.
    bool first_whole = (from & child_mask) == 0;
    bool final_whole = (to & child_mask) == child_mask;
    bool first_partial = !(first_whole && (first < final || final_whole));
    bool final_partial = final != first && !final_whole;
    // The children covered whole keep the range here, once.
    if (final - first >= 2 || !first_partial || (final != first && !final_partial)) {
      if (!(node->count && trie_merge(node->ranges[node->count - 1], range)) && !trie_append(file, node, range))
        return nullptr;
    }
    const unsigned ends[2] = {first, final};
    const bool partial[2] = {first_partial, final_partial};
    for (unsigned e = 0; e < 2; e++) {
      if (!partial[e]) continue;
      unsigned i = ends[e];
      dwarf2_trie_node *child = node->children[i];
      if (!child && !(child = dwarf2_trie_new_leaf(file, 16))) return nullptr;
      child = trie_insert(file, child, prefix | (uint64_t{i} << shift), depth + 8, range);
      if (!child) return nullptr;
      node->children[i] = child;
    }
    return node;
  }
  for (uint32_t i = 0; i < node->count; i++)
    if (trie_merge(node->ranges[i], range)) return node;
  if (node->count == node->capacity) {
    bool all_cover = true;
    for (uint32_t i = 0; i < node->count && all_cover; i++)
      all_cover = node->ranges[i].low <= prefix && node->ranges[i].high - 1 >= last;
    if (depth < 64 && !all_cover) {
      auto *interior = zaf_pool_new<dwarf2_trie_node>(file, 1);
      if (!interior) return nullptr;
      interior->children = zaf_pool_new<dwarf2_trie_node *>(file, 256);
      if (!interior->children) return nullptr;
      dwarf2_trie_node *result = interior;
      for (uint32_t i = 0; i < node->count && result; i++)
        result = trie_insert(file, result, prefix, depth, node->ranges[i]);
      if (!result) return nullptr;
      return trie_insert(file, result, prefix, depth, range);
    }
  }
  return trie_append(file, node, range) ? node : nullptr;
}

}  // namespace

dwarf2_trie_node *_zaf_dwarf2_trie_insert(zaf_file *file, dwarf2_trie_node *node, uint64_t prefix, unsigned depth,
                                          dwarf2_unit_rec *unit, uint64_t low, uint64_t high) {
  uint64_t order = unit && unit->sections ? unit->sections->trie_order++ : 0;
  return trie_insert(file, node, prefix, depth, {unit, low, high, order});
}

// ---- Range lists -------------------------------------------------------------------------------------

// A range is added to a list by extending the first range, in list order,
// that ends where it starts or starts where it ends, or else as a new range
// right after the first; list order is the first range, then the newest.
// Short lists are searched from the head.  A list searched at length is
// indexed: each range gets a rank (the first range the highest, then the
// newer the higher) and two ordered maps find the highest-ranked range with
// a given end or start.
//
// A range list that functions of a unit name again is not read again:
// the first function to name it keeps its ranges, and every later function
// whose list is still empty shares them: its first range is a copy, the
// rest are the same records.  (The unit's own list is never shared, since
// its line program adds to it: a list it names is read once more for the
// first function that names it too.)  Shared records never change: a list
// that shares and must take another range first gets copies of its own.
// Copies, and lists read again into lists that hold ranges already, are
// paid from the number of entries the unit's lists have read, so that a
// unit cannot make more ranges than twice the entries it read; past that it
// fails.
//
// The state lives in the unit while its lists are built (its DIE, its line
// program, its function DIEs): the list ranges last went to, its index when
// it has one, the lists read and what is left to pay with.  All range adds
// for a function's list come while its DIE is read, with no other list of
// the unit between them, so a shared list is always the unit's current one.

namespace {

constexpr uint32_t RANGE_SEARCH_LIMIT = 16;

struct range_key {
  dwarf2_range *range;
  uint64_t rank;
};

// Records of one kind taken from heap blocks that are freed, or emptied
// for use again, all together; a zeroed pool is empty.
template <typename T>
struct record_pool {
  static constexpr uint32_t BLOCK = 256;
  struct block {
    block *next;
    uint32_t used;
    T records[BLOCK];
  };
  block *first;
  block *current;  // being filled; the blocks after it are empty

  T *take() {
    if (!current || current->used == BLOCK) {
      block *next = current ? current->next : first;
      if (!next) {
        next = static_cast<block *>(malloc(sizeof(block)));
        if (!next) return nullptr;
        next->next = nullptr;
        next->used = 0;
        (current ? current->next : first) = next;
      }
      current = next;
    }
    return &current->records[current->used++];
  }
  // Empties the pool, keeping at most keep blocks.
  void reset(uint32_t keep) {
    block **link = &first;
    for (uint32_t kept = 0; *link && kept < keep; kept++) {
      (*link)->used = 0;
      link = &(*link)->next;
    }
    for (block *b = *link; b;) {
      block *next = b->next;
      free(b);
      b = next;
    }
    *link = nullptr;
    current = nullptr;
  }
  void release() { reset(0); }
};

// The maps' records come from malloc, their nodes from the index's own
// blocks (a node a map lets go of is kept for the next): the index is
// dropped whole, without the maps' own release.
struct range_index {
  splay_map *by_high;
  splay_map *by_low;
  range_key *first;  // the key of the list's first range
  record_pool<range_key> keys;
  record_pool<splay_node> nodes;
  splay_node *spare_nodes;  // linked through their left fields
  uint64_t next_rank;
};

// A range list as read by a unit, keyed by offset and base address.
struct named_range_list {
  uint64_t offset;
  uint64_t base;
  uint64_t entries;  // ranges the list gave
  dwarf2_range chain;  // the list it made in an empty list, when kept
  bool ok;
  bool has_chain;
};

int compare_keys(uint64_t a_end, uint64_t a_rank, uint64_t b_end, uint64_t b_rank) {
  if (a_end != b_end) return a_end < b_end ? -1 : 1;
  return a_rank < b_rank ? -1 : a_rank > b_rank ? 1 : 0;
}
int order_by_high(splay_key a, splay_key b) {
  auto *x = reinterpret_cast<const range_key *>(a);
  auto *y = reinterpret_cast<const range_key *>(b);
  return compare_keys(x->range->high, x->rank, y->range->high, y->rank);
}
int order_by_low(splay_key a, splay_key b) {
  auto *x = reinterpret_cast<const range_key *>(a);
  auto *y = reinterpret_cast<const range_key *>(b);
  return compare_keys(x->range->low, x->rank, y->range->low, y->rank);
}

uint32_t read_list_hash(const void *entry) {
  auto *e = static_cast<const named_range_list *>(entry);
  uint64_t h = (e->offset * 0x9e3779b97f4a7c15u) ^ (e->base * 0xc2b2ae3d27d4eb4fu);
  return static_cast<uint32_t>(h ^ (h >> 32));
}
int read_list_eq(const void *entry, const void *key) {
  auto *a = static_cast<const named_range_list *>(entry);
  auto *b = static_cast<const named_range_list *>(key);
  return a->offset == b->offset && a->base == b->base;
}

void index_free(range_index *index) {
  if (!index) return;
  free(index->by_high);
  free(index->by_low);
  index->keys.release();
  index->nodes.release();
  free(index);
}

splay_map *index_map(range_index *index, splay_compare_fn compare) {
  auto record = [](size_t size, void *) { return malloc(size); };
  auto node = [](size_t, void *data) -> void * {
    auto *index = static_cast<range_index *>(data);
    splay_node *spare = index->spare_nodes;
    if (!spare) return index->nodes.take();
    index->spare_nodes = spare->left;
    return spare;
  };
  auto release = [](void *ptr, void *data) {
    auto *index = static_cast<range_index *>(data);
    auto *spare = static_cast<splay_node *>(ptr);
    spare->left = index->spare_nodes;
    index->spare_nodes = spare;
  };
  return splay_map_new_split_alloc(compare, nullptr, nullptr, record, node, release, index);
}

bool index_insert(range_index *index, range_key *key) {
  if (!splay_map_insert(index->by_high, reinterpret_cast<splay_key>(key), 0)) return false;
  if (splay_map_insert(index->by_low, reinterpret_cast<splay_key>(key), 0)) return true;
  splay_map_remove(index->by_high, reinterpret_cast<splay_key>(key));
  return false;
}

range_key *index_add(range_index *index, dwarf2_range *range, uint64_t rank) {
  range_key *key = index->keys.take();
  if (!key) return nullptr;
  *key = {range, rank};
  return index_insert(index, key) ? key : nullptr;
}

// The highest-ranked range whose high (or low) is value.
range_key *index_find(splay_map *map, bool by_high, uint64_t value) {
  dwarf2_range probe_range = {value, value, nullptr};
  range_key probe = {&probe_range, UINT64_MAX};
  splay_node *node = splay_map_before(map, reinterpret_cast<splay_key>(&probe));
  if (!node) return nullptr;
  auto *key = reinterpret_cast<range_key *>(node->key);
  return (by_high ? key->range->high : key->range->low) == value ? key : nullptr;
}

// An index of a list's ranges.
range_index *index_build(dwarf2_range *list) {
  uint64_t length = 0;
  for (const dwarf2_range *r = list; r; r = r->next) length++;
  auto *index = static_cast<range_index *>(calloc(1, sizeof(range_index)));
  if (!index) return nullptr;
  index->by_high = index_map(index, order_by_high);
  index->by_low = index_map(index, order_by_low);
  bool ok = index->by_high && index->by_low && (index->first = index_add(index, list, UINT64_MAX - 1));
  uint64_t rank = length;
  for (dwarf2_range *r = list->next; ok && r; r = r->next) ok = index_add(index, r, --rank) != nullptr;
  if (!ok) {
    index_free(index);
    return nullptr;
  }
  index->next_rank = length;
  return index;
}

// A range list given to a packed function record: where its ranges went.
struct kept_list {
  const dwarf2_range *rest;
  uint64_t low;
  uint64_t high;
  uint32_t index;
  uint32_t count;
  bool huge;
};

uint32_t kept_list_hash(const void *entry) {
  auto *e = static_cast<const kept_list *>(entry);
  uint64_t h = (reinterpret_cast<uintptr_t>(e->rest) * 0x9e3779b97f4a7c15u) ^ (e->low * 0xc2b2ae3d27d4eb4fu) ^ e->high;
  return static_cast<uint32_t>(h ^ (h >> 32));
}
int kept_list_eq(const void *entry, const void *key) {
  auto *a = static_cast<const kept_list *>(entry);
  auto *b = static_cast<const kept_list *>(key);
  return a->rest == b->rest && a->low == b->low && a->high == b->high;
}

}  // namespace

// The state of a unit whose range lists are being built (heap).
struct dwarf2_range_build {
  dwarf2_range_build *next;  // in its file sections' list
  dwarf2_range_build **link;  // what points to it there
  dwarf2_unit_rec *unit;
  dwarf2_range *list;  // the list ranges last went to
  bool shared;  // that list's records after the first are shared
  range_index *index;  // of that list, or null
  open_hashtab *read_lists;  // of named_range_list records
  record_pool<named_range_list> named;
  uint64_t spare;  // entries read less entries paid
  // The records of functions' lists after their first: the lists are
  // packed into the unit's records before the build ends.
  record_pool<dwarf2_range> nodes;
  open_hashtab *kept_lists;  // of kept_list records, by their first record and range
  record_pool<kept_list> kept;
};

namespace {

void drop_index(dwarf2_range_build *build) {
  index_free(build->index);
  build->index = nullptr;
}

// The unit's build state with list as its current list; null when memory
// is short.
dwarf2_range_build *range_build(dwarf2_unit_rec *unit, dwarf2_range *list) {
  dwarf2_range_build *build = unit->range_build;
  if (!build) {
    dwarf2_file_sections *fs = unit->sections;
    build = fs->range_builds;
    if (!build || build->unit) {
      build = static_cast<dwarf2_range_build *>(zaf_heap_alloc_zeroed(sizeof *build));
      if (!build) return nullptr;
      build->next = fs->range_builds;
      if (build->next) build->next->link = &build->next;
      build->link = &fs->range_builds;
      fs->range_builds = build;
    }
    build->unit = unit;
    unit->range_build = build;
  }
  if (build->list != list) {
    drop_index(build);
    build->list = list;
    build->shared = false;
  }
  return build;
}

void destroy_range_build(dwarf2_range_build *build) {
  *build->link = build->next;
  if (build->next) build->next->link = build->link;
  if (build->unit) build->unit->range_build = nullptr;
  drop_index(build);
  if (build->read_lists) open_hashtab_free(build->read_lists);
  if (build->kept_lists) open_hashtab_free(build->kept_lists);
  build->named.release();
  build->nodes.release();
  build->kept.release();
  free(build);
}

// Ends a unit's build.  The file keeps one ended build, emptied, at the
// head of its list for the next unit, so that units one after the other
// use the same memory.
void end_range_build(dwarf2_range_build *build) {
  dwarf2_file_sections *fs = build->unit->sections;
  if (fs->range_builds && !fs->range_builds->unit) {
    destroy_range_build(build);
    return;
  }
  build->unit->range_build = nullptr;
  drop_index(build);
  if (build->read_lists && open_hashtab_count(build->read_lists) < open_hashtab_capacity(build->read_lists) / 16) {
    open_hashtab_free(build->read_lists);
    build->read_lists = nullptr;
  } else if (build->read_lists) {
    open_hashtab_clear(build->read_lists);
  }
  if (build->kept_lists) {
    open_hashtab_free(build->kept_lists);
    build->kept_lists = nullptr;
  }
  build->named.reset(16);
  build->nodes.reset(16);
  build->kept.reset(4);
  build->unit = nullptr;
  build->list = nullptr;
  build->shared = false;
  build->spare = 0;
  // To the head of the list.
  *build->link = build->next;
  if (build->next) build->next->link = build->link;
  build->next = fs->range_builds;
  if (build->next) build->next->link = &build->next;
  build->link = &fs->range_builds;
  fs->range_builds = build;
}

bool pay(dwarf2_range_build *build, uint64_t entries) {
  if (entries > build->spare) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  build->spare -= entries;
  return true;
}

// A record for a range of list after its first.
dwarf2_range *new_range_record(dwarf2_unit_rec *unit, const dwarf2_range *list) {
  dwarf2_range_build *build = unit->range_build;
  if (!build || list == &unit->ranges) return zaf_pool_new<dwarf2_range>(unit->file, 1);
  dwarf2_range *record = build->nodes.take();
  if (!record) zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return record;
}

// Gives the current list copies of the records it shares.
bool unshare(dwarf2_unit_rec *unit, dwarf2_range_build *build, dwarf2_range *list) {
  uint64_t length = 0;
  for (const dwarf2_range *r = list->next; r; r = r->next) length++;
  if (!pay(build, length)) return false;
  dwarf2_range **link = &list->next;
  for (const dwarf2_range *r = list->next; r; r = r->next) {
    auto *copy = new_range_record(unit, list);
    if (!copy) return false;
    *copy = {r->low, r->high, nullptr};
    *link = copy;
    link = &copy->next;
  }
  build->shared = false;
  return true;
}

// Gives key's range new ends, keeping the maps in order.
bool index_move(range_index *index, range_key *key, uint64_t low, uint64_t high) {
  splay_map_remove(index->by_high, reinterpret_cast<splay_key>(key));
  splay_map_remove(index->by_low, reinterpret_cast<splay_key>(key));
  key->range->low = low;
  key->range->high = high;
  if (index_insert(index, key)) return true;
  zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return false;
}

bool list_add(dwarf2_unit_rec *unit, dwarf2_range *list, uint64_t low, uint64_t high) {
  dwarf2_range_build *build = unit->range_build;
  if (build) {
    if (build->list != list) (void)range_build(unit, list);
    if (build->shared && !unshare(unit, build, list)) return false;
  }
  range_index *index = build ? build->index : nullptr;
  if (list->high == 0) {  // the first range takes it
    if (index) return index_move(index, index->first, low, high);
    list->low = low;
    list->high = high;
    return true;
  }
  dwarf2_range *hit = nullptr;
  uint64_t steps = 0;
  if (index) {
    unit->sections->range_steps += 2;
    range_key *ends = index_find(index->by_high, true, low);
    range_key *starts = index_find(index->by_low, false, high);
    if (ends && (!starts || ends->rank >= starts->rank)) return index_move(index, ends, ends->range->low, high);
    if (starts) return index_move(index, starts, low, starts->range->high);
  } else {
    for (hit = list; hit && hit->high != low && hit->low != high; hit = hit->next) steps++;
    unit->sections->range_steps += steps + 1;
    if (hit && hit->high == low) hit->high = high;
    else if (hit) hit->low = low;
  }
  if (!hit) {
    auto *fresh = new_range_record(unit, list);
    if (!fresh) return false;
    *fresh = {low, high, list->next};
    list->next = fresh;
    if (index) {
      if (index_add(index, fresh, index->next_rank++)) return true;
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }
  // A list searched at length is indexed for the adds to come.
  if (steps > RANGE_SEARCH_LIMIT) {
    if (!(build = range_build(unit, list)) || !(build->index = index_build(list))) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }
  return true;
}

// Reads the range list at offset of the unit's range section, giving every
// range to add; false for a list cut short or holding an entry this reader
// does not take, or when add fails.
template <typename Add>
bool read_range_list(dwarf2_unit_rec *unit, uint64_t offset, Add add) {
  dwarf2_reader_state *state = unit->state;
  dwarf2_file_sections *fs = unit->sections;
  zaf_file *file = fs->file;
  uint64_t base = unit->base_address;
  if (unit->version <= 4) {
    if (!dwarf2_load_section(fs, &state->names[DWARF2_RANGES], offset, &fs->ranges,
                                  &fs->ranges_size))
      return false;
    const unsigned char *p = fs->ranges + offset;
    const unsigned char *end = fs->ranges + fs->ranges_size;
    uint64_t largest = unit->addr_size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * unit->addr_size)) - 1;
    while (static_cast<uint64_t>(end - p) >= 2u * unit->addr_size) {
      uint64_t first = read_address(unit, &p, end);
      uint64_t second = read_address(unit, &p, end);
      if (first == 0 && second == 0) return true;
      if (first == largest && second != largest) {
        base = second;
        continue;
      }
      if (!add(base + first, base + second)) return false;
    }
    return false;
  }
  if (!dwarf2_load_section(fs, &state->names[DWARF2_RNGLISTS], offset, &fs->rnglists,
                                &fs->rnglists_size))
    return false;
  const unsigned char *p = fs->rnglists + offset;
  const unsigned char *end = fs->rnglists + fs->rnglists_size;
  auto address = [&](uint64_t *out) {
    if (static_cast<uint64_t>(end - p) < unit->addr_size) return false;
    *out = read_address(unit, &p, end);
    return true;
  };
  auto indexed = [&](uint64_t *out) {
    if (p >= end) return false;
    *out = _zaf_dwarf2_indexed_address(dwarf2_uleb(file, &p, end), unit);
    return true;
  };
  while (p < end) {
    unsigned code = *p++;
    uint64_t low = 0, high = 0;
    switch (code) {
      case 0: return true;
      case 1:
        if (!indexed(&base)) return false;
        continue;
      case 2:
        if (!indexed(&low) || !indexed(&high)) return false;
        break;
      case 3:
        if (!indexed(&low) || p >= end) return false;
        high = low + dwarf2_uleb(file, &p, end);
        break;
      case 4:
        if (p >= end) return false;
        low = base + dwarf2_uleb(file, &p, end);
        if (p >= end) return false;
        high = base + dwarf2_uleb(file, &p, end);
        break;
      case 5:
        if (!address(&base)) return false;
        continue;
      case 6:
        if (!address(&low) || !address(&high)) return false;
        break;
      case 7:
        if (!address(&low) || p >= end) return false;
        high = low + dwarf2_uleb(file, &p, end);
        break;
      default: return false;
    }
    if (!add(low, high)) return false;
  }
  return false;
}

// The record of the list at offset read with base, made empty (fresh set)
// when there is none; null when memory is short.
named_range_list *read_list_record(dwarf2_range_build *build, uint64_t offset, uint64_t base, bool *fresh) {
  if (!build->read_lists && !(build->read_lists = open_hashtab_try_new(7, read_list_hash, read_list_eq, nullptr))) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  named_range_list probe{};
  probe.offset = offset;
  probe.base = base;
  void **slot = open_hashtab_slot(build->read_lists, &probe, OPEN_HASHTAB_FIND_OR_ADD);
  named_range_list *record = slot ? static_cast<named_range_list *>(*slot) : nullptr;
  *fresh = slot && !record;
  if (*fresh && (record = build->named.take())) {
    *record = probe;
    *slot = record;
  }
  if (!record) zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return record;
}

}  // namespace

bool _zaf_dwarf2_unit_add_range(dwarf2_unit_rec *unit, dwarf2_range *list, dwarf2_trie_node **root, uint64_t low,
                                uint64_t high) {
  // A partial unit's code, if it names any, belongs to the units that
  // import it: no range of its own leads a lookup to it.
  if (low == high || unit->partial) return true;
  // A function's range within the first range the unit gave the trie adds
  // nothing there: lookups reach the unit through that range first.
  bool main_trie = unit->sections && root == &unit->sections->trie_root;
  bool covered = main_trie && list != &unit->ranges && unit->trie_first_low <= low && high <= unit->trie_first_high;
  if (!covered) {
    dwarf2_trie_node *node = _zaf_dwarf2_trie_insert(unit->file, *root, 0, 0, unit, low, high);
    if (!node) return false;
    *root = node;
    if (main_trie && low < high && unit->trie_first_high == 0) {
      unit->trie_first_low = low;
      unit->trie_first_high = high;
    }
  }
  return list_add(unit, list, low, high);
}

bool _zaf_dwarf2_collect_unit_ranges(dwarf2_unit_rec *unit, dwarf2_range *list, dwarf2_trie_node **root,
                                     uint64_t offset) {
  if (unit->partial) return read_range_list(unit, offset, [](uint64_t, uint64_t) { return true; });
  dwarf2_range_build *build = range_build(unit, list);
  if (!build) return false;
  bool fresh;
  named_range_list *known = read_list_record(build, offset, unit->base_address, &fresh);
  if (!known) return false;
  bool empty = list->high == 0 && !list->next;
  if (known->has_chain && empty) {
    *list = known->chain;
    build->shared = list->next != nullptr;
    return true;
  }
  // Read again only into a list that holds ranges, or to keep the ranges
  // of a list first read into the unit's own.
  if (!fresh && (!known->ok || !pay(build, known->entries))) return false;
  uint64_t entries = 0;
  bool ok = read_range_list(unit, offset, [&](uint64_t low, uint64_t high) {
    entries++;
    return _zaf_dwarf2_unit_add_range(unit, list, root, low, high);
  });
  if (fresh) {
    build->spare += entries;
    known->entries = entries;
    known->ok = ok;
  }
  // Whatever index the list got is not kept while the unit waits.
  drop_index(build);
  // The unit's own list takes further ranges from its line program: it
  // keeps its records to itself.
  if (ok && empty && !known->has_chain && list != &unit->ranges) {
    known->chain = *list;
    known->has_chain = true;
    build->shared = list->next != nullptr;
  }
  return ok;
}

void dwarf2_free_range_builds(dwarf2_file_sections *fs) {
  while (fs->range_builds) destroy_range_build(fs->range_builds);
}

// ---- Scanning a unit's DIEs ------------------------------------------------------------------------

namespace {

bool is_function_tag(uint32_t tag) {
  return tag == dw::TAG_subprogram || tag == dw::TAG_entry_point || tag == dw::TAG_inlined_subroutine;
}
bool is_variable_tag(uint32_t tag) { return tag == dw::TAG_variable || tag == dw::TAG_member; }

bool fail_unit(dwarf2_unit_rec *unit) {
  unit->error = true;
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Reads an abbreviation number and finds it; reports an unknown one once.
dwarf2_abbrev *next_abbrev(dwarf2_unit_rec *unit, const unsigned char **p, uint32_t *number) {
  *number = static_cast<uint32_t>(dwarf2_uleb(unit->file, p, unit->end));
  if (*number == 0) return nullptr;
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(unit->abbrevs, *number);
  if (!abbrev) {
    if (*number != unit->state->last_bad_abbrev)
      _zaf_report_error("DWARF error: could not find abbrev number %u", *number);
    unit->state->last_bad_abbrev = *number;
  }
  return abbrev;
}

bool function_ranges(dwarf2_unit_rec *unit, dwarf2_func_build *func, const dwarf2_attr_value &v) {
  uint64_t offset = v.u;
  if (v.form == dw::FORM_rnglistx && !dwarf2_rnglistx_offset(unit, v.u, &offset)) return false;
  return _zaf_dwarf2_collect_unit_ranges(unit, &func->ranges, &unit->sections->trie_root, offset);
}

bool apply_function(dwarf2_unit_rec *unit, dwarf2_func_build *func, const dwarf2_abbrev *abbrev, const unsigned char **cursor) {
  const unsigned char *p = *cursor;
  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    const dwarf2_abbrev_attr &decl = abbrev->attrs[i];
    if (!decl.function_use) {
      // Values the record does not use are stepped over as the first pass
      // did, a run of sized ones at once.
      if (decl.unused_run > 0 && p < unit->end && decl.unused_run_bytes < static_cast<uint64_t>(unit->end - p)) {
        p += decl.unused_run_bytes;
        i += decl.unused_run - 1;
        continue;
      }
      p = dwarf2_step_over_value(unit, &decl, p, false);
      if (!p) return false;
      continue;
    }
    dwarf2_attr_value v;
    p = dwarf2_read_attribute(&v, &decl, unit, p, unit->end);
    if (!p) return false;
    // The form's kind is asked only for the attributes that need it.
    auto string = [&v] { return dwarf2_form_is_string(v.form); };
    auto integer = [&v] { return dwarf2_form_is_integer(v.form); };
    switch (v.name) {
      case dw::AT_name:
        if (string() && !func->name && v.str) {
          func->name = v.str;
          func->is_linkage = _zaf_dwarf2_lang_demangle_style(unit->language) == 0;
        }
        break;
      case dw::AT_linkage_name:
      case dw::AT_MIPS_linkage_name:
        if (string() && v.str) {
          func->name = v.str;
          func->is_linkage = true;
        }
        break;
      case dw::AT_low_pc:
        if (integer()) low = v.u;
        break;
      case dw::AT_high_pc:
        if (integer()) {
          high = v.u;
          high_relative = v.form != dw::FORM_addr;
        }
        break;
      case dw::AT_abstract_origin:
      case dw::AT_specification: {
        const char *path = nullptr;
        if (!_zaf_dwarf2_follow_origin_ref(unit, &v, 0, &func->name, &func->is_linkage, &path, &func->line,
                                           &func->file))
          return false;
        break;
      }
      case dw::AT_ranges:
        if ((integer() || v.form == dw::FORM_rnglistx) && !function_ranges(unit, func, v)) return false;
        break;
      case dw::AT_decl_file:
      case dw::AT_call_file: {
        if (!integer()) break;
        (v.name == dw::AT_decl_file ? func->file : func->caller_file) = dwarf2_line_slot(unit->line_table, v.u);
        break;
      }
      case dw::AT_decl_line:
        if (integer()) func->line = static_cast<uint32_t>(v.u);
        break;
      case dw::AT_call_line:
        if (integer()) func->caller_line = static_cast<uint32_t>(v.u);
        break;
      default: break;
    }
  }
  if (high_relative) high += low;
  if (high != 0 && !_zaf_dwarf2_unit_add_range(unit, &func->ranges, &unit->sections->trie_root, low, high))
    return false;
  *cursor = p;
  return true;
}

bool apply_variable(dwarf2_unit_rec *unit, dwarf2_var_rec *var, const dwarf2_abbrev *abbrev, const unsigned char **cursor) {
  const unsigned char *p = *cursor;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    dwarf2_attr_value v;
    p = dwarf2_read_attribute(&v, &abbrev->attrs[i], unit, p, unit->end);
    if (!p) return false;
    bool integer = dwarf2_form_is_integer(v.form);
    switch (v.name) {
      case dw::AT_location:
        switch (v.form) {
          case dw::FORM_block1:
          case dw::FORM_block2:
          case dw::FORM_block4:
          case dw::FORM_block:
          case dw::FORM_exprloc:
            if (v.block.data && v.block.length > 0 && v.block.data[0] == 3) {
              var->on_stack = false;
              unsigned size = unit->addr_size;
              if (v.block.length == 1u + size && (size == 1 || size == 2 || size == 4 || size == 8)) {
                const unsigned char *q = v.block.data + 1;
                var->address = dwarf2_read_fixed(unit->file, &q, v.block.data + v.block.length, size);
              }
            }
            break;
          default: break;
        }
        break;
      case dw::AT_name:
        if (dwarf2_form_is_string(v.form)) var->name = v.str;
        break;
      case dw::AT_decl_file:
        if (integer) {
          var->file = dwarf2_line_path(unit->line_table, v.u);
        }
        break;
      case dw::AT_decl_line:
        if (integer) var->line = static_cast<uint32_t>(v.u);
        break;
      case dw::AT_external:
        if (v.u != 0) var->on_stack = false;
        break;
      case dw::AT_specification:
        if (v.u != 0) {
          bool linkage = false;
          if (!_zaf_dwarf2_follow_origin_ref(unit, &v, 0, &var->name, &linkage, &var->file, &var->line, nullptr))
            _zaf_report_error("DWARF error: could not find variable specification at offset 0x%lx",
                              static_cast<unsigned long>(v.u));
        }
        break;
      default: break;
    }
  }
  *cursor = p;
  return true;
}

}  // namespace

// A function or variable DIE the first pass met, for the second.
// (Its abbreviation and values are found again from the DIE: the array
// holds every function DIE of the largest unit.)
struct dwarf2_die_mark {
  const unsigned char *die;
  size_t level;
  // The lowest level the DIEs went back to since the marked DIE before it
  // (from the level of that DIE's children, if it has any).
  size_t low;
};

namespace {

// The first pass: every abbreviation number known, every attribute
// readable and every level closed before the unit ends; the function and
// variable DIEs marked in the file's array, *count of them, *functions of
// them function DIEs.  False on failure (also when memory is short).
bool check_dies(dwarf2_unit_rec *unit, size_t *count, uint32_t *functions) {
  dwarf2_file_sections *fs = unit->sections;
  const unsigned char *p = unit->after_die;
  size_t level = 0, low = 0, marks = 0;
  *count = 0;
  *functions = 0;
  for (;;) {
    if (p >= unit->end) return false;
    const unsigned char *die = p;
    uint32_t number;
    dwarf2_abbrev *abbrev = next_abbrev(unit, &p, &number);
    if (number == 0) {
      if (level == 0) {
        *count = marks;
        return true;
      }
      level--;
      if (level < low) low = level;
      continue;
    }
    if (!abbrev) return false;
    p = dwarf2_check_attributes(unit, abbrev, p);
    if (!p) return false;
    // A DIE without children from whose values no record can take
    // anything, and whose values can report nothing, makes no record and
    // holds no other: it needs no mark.
    if ((is_function_tag(abbrev->tag) || is_variable_tag(abbrev->tag)) &&
        (abbrev->has_children || !abbrev->no_record_values || !dwarf2_abbrev_quiet(unit, abbrev))) {
      if (marks == fs->die_mark_capacity) {
        size_t grown = marks ? marks * 2 : 256;
        auto *bigger = static_cast<dwarf2_die_mark *>(zaf_heap_resize(fs->die_marks, grown * sizeof(dwarf2_die_mark)));
        if (!bigger) return false;
        fs->die_marks = bigger;
        fs->die_mark_capacity = grown;
      }
      fs->die_marks[marks++] = {die, level, low};
      if (is_function_tag(abbrev->tag) && *functions < UINT32_MAX) ++*functions;
      if (abbrev->has_children) level++;
      low = level;
    } else if (abbrev->has_children) {
      level++;
    }
  }
}

// A function DIE whose children the second pass is reading.
struct open_function {
  size_t level;  // the level of its children
  const unsigned char *die;
  const dwarf2_abbrev *abbrev;
  uint32_t record;  // its index in the unit's array + 1; 0 until one is needed
};

// The attributes of the function DIE at die (whose abbreviation number
// *cursor has passed) applied to a fresh record.
bool read_function(dwarf2_unit_rec *unit, const unsigned char *die, const dwarf2_abbrev *abbrev,
                   const unsigned char **cursor, dwarf2_func_build *func) {
  (void)die;
  *func = {};
  func->tag = static_cast<uint8_t>(abbrev->tag);
  return apply_function(unit, func, abbrev, cursor);
}

// Appends value to a heap array of count values; false when memory is short.
template <typename T>
bool append(T **array, uint32_t *count, const T &value) {
  uint32_t n = *count;
  if (n == UINT32_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  // Room doubles: grow at every power of two.
  if ((n & (n - 1)) == 0) {
    size_t room = n ? size_t{n} * 2 : 1;
    auto *grown = static_cast<T *>(zaf_heap_resize(*array, room * sizeof(T)));
    if (!grown) return false;
    *array = grown;
  }
  (*array)[n] = value;
  *count = n + 1;
  return true;
}

// Gives back the growth room of an array that append filled.
template <typename T>
void fit(T **array, uint32_t count) {
  if (count == 0 || (count & (count - 1)) == 0) return;
  if (auto *fitted = static_cast<T *>(realloc(*array, size_t{count} * sizeof(T)))) *array = fitted;
}

// String references of a unit: 0 for none, else the section in the top two
// bits and the place below them.
constexpr uint32_t NAME_PLACE_BITS = 30;
constexpr uint32_t NAME_PLACE_MASK = (uint32_t{1} << NAME_PLACE_BITS) - 1;
enum : uint32_t { NAME_IN_STR = 0, NAME_IN_LINE_STR = 1, NAME_IN_INFO = 2, NAME_OTHER = 3 };

// The place of name within a loaded section, when it lies there below the
// limit of a reference.
bool name_place(const char *name, const unsigned char *buffer, uint64_t size, uint64_t *place) {
  if (!buffer) return false;
  auto at = reinterpret_cast<uintptr_t>(name), start = reinterpret_cast<uintptr_t>(buffer);
  if (at < start || at - start >= size || at - start >= NAME_PLACE_MASK) return false;
  *place = at - start;
  return true;
}

// The reference of name in the unit; false when memory is short.
bool pack_name(dwarf2_unit_rec *unit, const char *name, uint32_t *ref) {
  if (!name) {
    *ref = 0;
    return true;
  }
  const dwarf2_file_sections *fs = unit->sections;
  uint64_t place;
  if (name_place(name, fs->str, fs->str_size, &place)) {
    *ref = static_cast<uint32_t>(place) + 1;  // NAME_IN_STR
  } else if (name_place(name, fs->line_str, fs->line_str_size, &place)) {
    *ref = NAME_IN_LINE_STR << NAME_PLACE_BITS | static_cast<uint32_t>(place);
  } else if (name_place(name, fs->info, fs->info_size, &place)) {
    *ref = NAME_IN_INFO << NAME_PLACE_BITS | static_cast<uint32_t>(place);
  } else {
    if (unit->other_name_count >= NAME_PLACE_MASK) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    uint32_t index = unit->other_name_count;
    if (!append(&unit->other_names, &unit->other_name_count, name)) return false;
    *ref = NAME_OTHER << NAME_PLACE_BITS | index;
  }
  return true;
}

// A range above the unit's function base, when it fits.
bool pair_of(const dwarf2_unit_rec *unit, uint64_t low, uint64_t high, uint32_t *pair_low, uint32_t *pair_high) {
  uint64_t base = unit->func_base;
  if (!unit->func_base_set || low < base || high < base || low - base > UINT32_MAX || high - base > UINT32_MAX)
    return false;
  *pair_low = static_cast<uint32_t>(low - base);
  *pair_high = static_cast<uint32_t>(high - base);
  return true;
}

// Gives a record the list that starts with first: a list shared by
// functions before it is found again, others are packed after the unit's
// lists.  False when memory is short.
bool pack_ranges(dwarf2_unit_rec *unit, const dwarf2_range &first, dwarf2_func_rec *kept) {
  dwarf2_range_build *build = unit->range_build;
  kept_list probe{first.next, first.low, first.high, 0, 0, false};
  void **slot = nullptr;
  if (first.next && build) {
    if (!build->kept_lists && !(build->kept_lists = open_hashtab_try_new(7, kept_list_hash, kept_list_eq, nullptr))) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    slot = open_hashtab_slot(build->kept_lists, &probe, OPEN_HASHTAB_FIND_OR_ADD);
    if (!slot) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    if (*slot) probe = *static_cast<const kept_list *>(*slot);
  }
  if (!slot || !*slot) {
    uint32_t count = 0;
    bool fits = true;
    for (const dwarf2_range *r = &first; r; r = r->next) {
      uint32_t low, high;
      fits = fits && pair_of(unit, r->low, r->high, &low, &high);
      if (++count == UINT32_MAX) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
    }
    probe.huge = !fits;
    probe.count = count;
    probe.index = fits ? unit->range_pair_count : unit->huge_range_count;
    for (const dwarf2_range *r = &first; r; r = r->next) {
      dwarf2_range_pair pair{};
      bool ok = fits ? pair_of(unit, r->low, r->high, &pair.low, &pair.high) &&
                           append(&unit->range_pairs, &unit->range_pair_count, pair)
                     : append(&unit->huge_ranges, &unit->huge_range_count, dwarf2_address_range{r->low, r->high});
      if (!ok) return false;
    }
    if (slot) {
      kept_list *record = build->kept.take();
      if (!record) {
        open_hashtab_clear_slot(build->kept_lists, slot);
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
      *record = probe;
      *slot = record;
    }
  }
  kept->low = probe.index;
  kept->high = probe.count;
  kept->bits |= DWARF2_FUNC_WIDE | (probe.huge ? DWARF2_FUNC_HUGE : 0);
  return true;
}

// Adds a record to the unit's array, with the record at caller - 1 (none
// for 0) as its caller; its index + 1, or 0 when memory is short.
uint32_t keep_function(dwarf2_unit_rec *unit, const dwarf2_func_build &func, uint32_t caller) {
  uint32_t count = unit->func_count;
  if (count == unit->func_capacity) {
    if (count >= UINT32_MAX / 2) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return 0;
    }
    uint32_t capacity = count ? count * 2 : 16;
    dwarf2_func_rec *grown;
    if (unit->functions_bulk) {
      // Records in a bulk block move to the heap to grow.
      grown = static_cast<dwarf2_func_rec *>(zaf_heap_alloc(size_t{capacity} * sizeof(dwarf2_func_rec)));
      if (grown && count) memcpy(grown, unit->functions, size_t{count} * sizeof(dwarf2_func_rec));
    } else {
      grown = static_cast<dwarf2_func_rec *>(
          zaf_heap_resize(unit->functions, size_t{capacity} * sizeof(dwarf2_func_rec)));
    }
    if (!grown) return 0;
    unit->functions = grown;
    unit->func_capacity = capacity;
    unit->functions_bulk = false;
  }
  dwarf2_func_rec kept{};
  if (!pack_name(unit, func.name, &kept.name)) return 0;
  if (func.file < UINT16_MAX && func.caller_file < UINT16_MAX && func.line < UINT16_MAX &&
      func.caller_line < UINT16_MAX) {
    kept.files = func.file | func.caller_file << 16;
    kept.lines = func.line | func.caller_line << 16;
  } else {
    kept.files = unit->file_pair_count;
    if (!append(&unit->file_pairs, &unit->file_pair_count,
                dwarf2_file_pair{func.file, func.caller_file, func.line, func.caller_line}))
      return 0;
    kept.bits |= DWARF2_FUNC_WIDE_FILES;
  }
  uint32_t kind = func.tag == dw::TAG_inlined_subroutine ? 1 : func.tag == dw::TAG_entry_point ? 2 : 0;
  kept.bits |= kind << DWARF2_FUNC_KIND_SHIFT | (func.is_linkage ? DWARF2_FUNC_LINKAGE : 0);
  if (caller) {
    uint32_t distance = count - (caller - 1);
    if (distance >= DWARF2_FUNC_FAR_CALLER) {
      if (!append(&unit->far_callers, &unit->far_caller_count, dwarf2_far_caller{count, caller - 1})) return 0;
      distance = DWARF2_FUNC_FAR_CALLER;
    }
    kept.bits |= distance;
  }
  // Functions lie within their unit: its first range's start is the base.
  const dwarf2_range &r = func.ranges;
  if (!unit->func_base_set && r.high != 0) {
    unit->func_base = unit->trie_first_high != 0 ? unit->trie_first_low : r.low;
    unit->func_base_set = true;
  }
  uint32_t low, high;
  if (r.high != 0 && !r.next && pair_of(unit, r.low, r.high, &low, &high)) {
    kept.low = low;
    kept.high = high;
  } else if (!pack_ranges(unit, r, &kept)) {
    return 0;
  }
  unit->functions[count] = kept;
  unit->func_count = count + 1;
  return count + 1;
}

}  // namespace

const char *dwarf2_func_name(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  uint32_t ref = func->name;
  if (ref == 0) return nullptr;
  const dwarf2_file_sections *fs = unit->sections;
  uint32_t place = ref & NAME_PLACE_MASK;
  switch (ref >> NAME_PLACE_BITS) {
    case NAME_IN_STR: return reinterpret_cast<const char *>(fs->str) + place - 1;
    case NAME_IN_LINE_STR: return reinterpret_cast<const char *>(fs->line_str) + place;
    case NAME_IN_INFO: return reinterpret_cast<const char *>(fs->info) + place;
    default: return unit->other_names[place];
  }
}

const char *dwarf2_func_file(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  uint32_t slot = func->bits & DWARF2_FUNC_WIDE_FILES ? unit->file_pairs[func->files].file : func->files & 0xffff;
  return dwarf2_row_file(unit->line_table, slot);
}

const char *dwarf2_func_caller_file(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  uint32_t slot = func->bits & DWARF2_FUNC_WIDE_FILES ? unit->file_pairs[func->files].caller_file : func->files >> 16;
  return dwarf2_row_file(unit->line_table, slot);
}

dwarf2_address_range dwarf2_func_range(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func, uint32_t i) {
  if (func->bits & DWARF2_FUNC_HUGE) return unit->huge_ranges[func->low + i];
  uint64_t base = unit->func_base;
  if (func->bits & DWARF2_FUNC_WIDE) {
    const dwarf2_range_pair &pair = unit->range_pairs[func->low + i];
    return {base + pair.low, base + pair.high};
  }
  return {base + func->low, base + func->high};
}

dwarf2_func_rec *dwarf2_func_caller(const dwarf2_unit_rec *unit, const dwarf2_func_rec *func) {
  uint32_t distance = func->bits & DWARF2_FUNC_DISTANCE_MASK;
  if (distance == 0) return nullptr;
  auto index = static_cast<uint32_t>(func - unit->functions);
  if (distance == DWARF2_FUNC_FAR_CALLER) {
    const dwarf2_far_caller *far = unit->far_callers;
    const dwarf2_far_caller *found = std::lower_bound(
        far, far + unit->far_caller_count, index,
        [](const dwarf2_far_caller &c, uint32_t i) { return c.function < i; });
    return &unit->functions[found->caller];
  }
  return &unit->functions[index - distance];
}

uint32_t dwarf2_func_tag(const dwarf2_func_rec *func) {
  // The two bits of the kind; the flag above them is not part of it.
  switch ((func->bits >> DWARF2_FUNC_KIND_SHIFT) & 3) {
    case 1: return dw::TAG_inlined_subroutine;
    case 2: return dw::TAG_entry_point;
    default: return dw::TAG_subprogram;
  }
}

bool dwarf2_func_set_linkage_name(dwarf2_unit_rec *unit, dwarf2_func_rec *func, const char *name) {
  uint32_t ref;
  if (!pack_name(unit, name, &ref)) return false;
  func->name = ref;
  func->bits |= DWARF2_FUNC_LINKAGE;
  return true;
}

namespace {

// The record of open function i, made now when it has none: its DIE is
// read again, and when it is an inlined subroutine the function around it
// becomes its caller, made the same way.
// Its index + 1, or 0 on failure.
uint32_t open_function_record(dwarf2_unit_rec *unit, open_function *open, size_t i) {
  size_t first = i;
  while (!open[first].record && first > 0 && open[first].abbrev->tag == dw::TAG_inlined_subroutine) first--;
  for (size_t k = first; k <= i; k++) {
    if (open[k].record) continue;
    const unsigned char *p = open[k].die;
    (void)dwarf2_uleb(unit->file, &p, unit->end);
    dwarf2_func_build func;
    if (!read_function(unit, open[k].die, open[k].abbrev, &p, &func)) return 0;
    uint32_t caller = func.tag == dw::TAG_inlined_subroutine && k > 0 ? open[k - 1].record : 0;
    if (!(open[k].record = keep_function(unit, func, caller))) return 0;
  }
  return open[i].record;
}

// The second pass: the attributes of every function and variable DIE.
// Only what a lookup can reach is kept: a function with a range, the
// functions that hold an inlined one (its chain of callers), and a variable
// at a fixed address with a name and a file; the lists end newest first.
// The DIEs are those the first pass marked, count of them; a function DIE
// is open from its mark until the DIEs go back to its own level.
bool build_records(dwarf2_unit_rec *unit, size_t count, uint32_t functions) {
  open_function *open = nullptr;
  size_t open_count = 0, open_capacity = 0;
  bool ok = true;
  const dwarf2_die_mark *marks = unit->sections->die_marks;
  // Each function DIE makes at most one record: room for all at once
  // (what is not used is given back below, and never touched before), in
  // a bulk block when the unit has none yet.
  if (functions > unit->func_capacity && functions < UINT32_MAX / 2) {
    size_t bytes = size_t{functions} * sizeof(dwarf2_func_rec);
    if (!unit->functions) {
      if (auto *room = reinterpret_cast<dwarf2_func_rec *>(dwarf2_bulk_alloc(unit->sections, bytes))) {
        unit->functions = room;
        unit->func_capacity = functions;
        unit->functions_bulk = true;
      }
    }
    if (functions > unit->func_capacity) {
      if (auto *room = static_cast<dwarf2_func_rec *>(zaf_heap_resize(unit->functions, bytes))) {
        unit->functions = room;
        unit->func_capacity = functions;
      }
    }
  }
  for (size_t m = 0; ok && m < count; m++) {
    const unsigned char *die = marks[m].die;
    const unsigned char *p = die;
    // Known: the first pass found it.
    const dwarf2_abbrev *abbrev =
        dwarf2_lookup_abbrev(unit->abbrevs, static_cast<uint32_t>(dwarf2_uleb(unit->file, &p, unit->end)));
    size_t level = marks[m].level;
    while (open_count > 0 && open[open_count - 1].level > marks[m].low) open_count--;
    if (is_function_tag(abbrev->tag)) {
      dwarf2_func_build func;
      uint32_t record = 0;
      ok = read_function(unit, die, abbrev, &p, &func);
      if (ok && func.ranges.high != 0) {
        uint32_t caller = 0;
        if (func.tag == dw::TAG_inlined_subroutine && open_count > 0)
          ok = (caller = open_function_record(unit, open, open_count - 1)) != 0;
        ok = ok && (record = keep_function(unit, func, caller)) != 0;
      }
      if (ok && abbrev->has_children) {
        if (open_count == open_capacity) {
          size_t grown = open_capacity ? open_capacity * 2 : 32;
          auto *bigger = static_cast<open_function *>(zaf_heap_resize(open, grown * sizeof *open));
          if (!bigger) {
            ok = false;
            break;
          }
          open = bigger;
          open_capacity = grown;
        }
        open[open_count++] = {level + 1, die, abbrev, record};
      }
    } else if (is_variable_tag(abbrev->tag)) {
      dwarf2_var_rec var = {};
      var.tag = abbrev->tag;
      var.on_stack = true;
      var.die_offset = static_cast<uint64_t>(die - unit->start);
      ok = apply_variable(unit, &var, abbrev, &p);
      if (ok && !var.on_stack && var.file && var.name) {
        auto *kept = zaf_pool_new<dwarf2_var_rec>(unit->file, 1);
        ok = kept != nullptr;
        if (ok) {
          *kept = var;
          kept->next = unit->variables;
          unit->variables = kept;
        }
      }
    }
  }
  free(open);
  // Give back the growth room.
  if (unit->functions_bulk) {
    dwarf2_bulk_shrink(unit->sections, reinterpret_cast<unsigned char *>(unit->functions),
                       size_t{unit->func_count} * sizeof(dwarf2_func_rec));
  } else if (unit->func_count < unit->func_capacity && unit->func_count > 0) {
    if (auto *fitted = static_cast<dwarf2_func_rec *>(
            realloc(unit->functions, size_t{unit->func_count} * sizeof(dwarf2_func_rec)))) {
      unit->functions = fitted;
      unit->func_capacity = unit->func_count;
    }
  }
  fit(&unit->range_pairs, unit->range_pair_count);
  fit(&unit->huge_ranges, unit->huge_range_count);
  fit(&unit->file_pairs, unit->file_pair_count);
  return ok;
}

}  // namespace

bool scan_unit_for_symbols(dwarf2_unit_rec *unit) {
  if (unit->error) return false;
  if (unit->scanned) return true;
  bool lines = dwarf2_decode_lines(unit);
  size_t marks = 0;
  uint32_t functions = 0;
  bool dies = lines && (!unit->die_has_children ||
                        (check_dies(unit, &marks, &functions) && build_records(unit, marks, functions)));
  // The unit's range lists are complete.
  if (unit->range_build) end_range_build(unit->range_build);
  dwarf2_free_origin_memos(unit);
  // Its DIEs and its line program are read.
  dwarf2_file_sections *fs = unit->sections;
  dwarf2_section_done(fs, fs->info, static_cast<uint64_t>(unit->start - fs->info),
                      static_cast<uint64_t>(unit->end - fs->info));
  if (lines) dwarf2_section_done(fs, fs->line, unit->line_offset, unit->line_table->program_end);
  if (!lines) return false;
  if (!dies) return fail_unit(unit);
  unit->scanned = true;
  return true;
}

// ---- Lookups in one unit -------------------------------------------------------------------------------

namespace {

// One range of a function, while the lookup table is built.
struct func_range {
  dwarf2_func_rec *function;
  uint64_t low;
  uint64_t high;
};

// Whether range a answers before range b where both hold an address: the
// smaller does, and of equal sizes the one of the later DIE (later in the
// unit's array: records with a range are made in DIE order).
bool answers_before(const func_range &a, const func_range &b) {
  uint64_t a_size = a.high - a.low, b_size = b.high - b.low;
  if (a_size != b_size) return a_size < b_size;
  return a.function > b.function;
}

// Sorts the n values of a whose order is broken by few values: those below
// the last value kept in order are set aside (room for n values), sorted
// and merged back in.
template <typename T, typename Less>
void sort_mostly_ordered(T *a, size_t n, Less less, T *aside) {
  size_t kept = 0, set_aside = 0;
  for (size_t i = 0; i < n; i++) {
    if (kept == 0 || !less(a[i], a[kept - 1])) a[kept++] = a[i];
    else aside[set_aside++] = a[i];
  }
  if (set_aside == 0) return;
  std::sort(aside, aside + set_aside, less);
  for (size_t i = kept, j = set_aside, out = n; j > 0;) {
    if (i > 0 && less(aside[j - 1], a[i - 1])) a[--out] = a[--i];
    else a[--out] = aside[--j];
  }
}

// The lookup table: the addresses cut at every start and end of a range
// into pieces, each with the function that answers throughout it, so that
// a lookup is one bisection however the ranges nest or overlap.  A sweep
// over the cut points keeps the ranges open there in a heap whose top
// answers first; ranges that ended leave it when they reach the top.
// Marks in skip the functions whose range list is a later function's:
// lists named by several functions share their records after an equal
// first range, and of two functions with the same ranges the later DIE
// always answers, so only the last enters the table.  False when memory
// is short.
bool skip_shared_lists(const dwarf2_unit_rec *unit, bool *skip) {
  // Records that shared a list share its packed ranges.
  struct list_key {
    uint32_t huge;
    uint32_t index;
    uint32_t function;
  };
  size_t shared = 0;
  for (uint32_t i = 0; i < unit->func_count; i++) shared += dwarf2_func_range_count(&unit->functions[i]) > 1;
  if (shared < 2) return true;
  auto *keys = static_cast<list_key *>(zaf_heap_alloc(2 * shared * sizeof(list_key)));
  if (!keys) return false;
  size_t n = 0;
  for (uint32_t i = 0; i < unit->func_count; i++) {
    const dwarf2_func_rec &f = unit->functions[i];
    if (dwarf2_func_range_count(&f) > 1) keys[n++] = {f.bits & DWARF2_FUNC_HUGE ? 1u : 0u, f.low, i};
  }
  auto same_list = [](const list_key &a, const list_key &b) { return a.huge == b.huge && a.index == b.index; };
  // Lists are mostly packed in the order of their functions.
  sort_mostly_ordered(keys, n,
                      [](const list_key &a, const list_key &b) {
                        if (a.huge != b.huge) return a.huge < b.huge;
                        if (a.index != b.index) return a.index < b.index;
                        return a.function < b.function;
                      },
                      keys + n);
  for (size_t i = 0; i + 1 < n; i++)
    if (same_list(keys[i], keys[i + 1])) skip[keys[i].function] = true;
  free(keys);
  return true;
}

// The ends of count ranges in order of their starts, put in order into
// ends when every range lies within each range it starts in (ranges nest,
// as functions and the calls inlined in them do): the ends of the ranges
// still open wait on a stack (room for count), the innermost on top, and
// leave it for ends once a range starts at or after them.  False (ends
// then hold part of them) when two ranges overlap without nesting.
bool nested_ends_in_order(const func_range *ranges, size_t count, uint64_t *ends, uint64_t *stack) {
  size_t held = 0, out = 0;
  for (size_t i = 0; i < count; i++) {
    while (held > 0 && stack[held - 1] <= ranges[i].low) ends[out++] = stack[--held];
    if (held > 0 && ranges[i].high > stack[held - 1]) return false;
    stack[held++] = ranges[i].high;
  }
  while (held > 0) ends[out++] = stack[--held];
  return true;
}

// The pieces of a table whose ranges (count of them, in order of their
// starts, the outer of two with one start first) all nest, found in one
// pass: the ranges that hold a point wait on stack, their ends beside them
// in ends (room for count each), the innermost on top, and of equal ranges
// only the one that answers first; each point where the answer changes
// starts a piece at its offset above the first start.  False (table then
// holds part of them) when two ranges overlap without nesting.
bool nested_pieces(const dwarf2_unit_rec *unit, const func_range *ranges, size_t count, size_t *stack,
                   uint64_t *ends, dwarf2_func_table_entry *table, size_t *piece_count) {
  uint64_t base = ranges[0].low;
  size_t held = 0, pieces = 0;
  // A piece at point at, answered by the range on top.
  auto cut = [&](uint64_t at) {
    uint32_t answer = held > 0 ? static_cast<uint32_t>(ranges[stack[held - 1]].function - unit->functions)
                               : DWARF2_NO_FUNCTION;
    if (pieces > 0 && table[pieces - 1].function == answer) return;
    table[pieces++] = {static_cast<uint32_t>(at - base), answer};
  };
  // The ranges on top that end at or before point at leave.
  auto close = [&](uint64_t at) {
    while (held > 0 && ends[held - 1] <= at) held--;
  };
  for (size_t next = 0; next < count;) {
    uint64_t at = ranges[next].low;
    // The ends before this start, each a point of its own.
    while (held > 0 && ends[held - 1] < at) {
      uint64_t end = ends[held - 1];
      close(end);
      cut(end);
    }
    close(at);
    for (; next < count && ranges[next].low == at; next++) {
      uint64_t high = ranges[next].high;
      if (held > 0 && high > ends[held - 1]) return false;
      const func_range *top = held > 0 ? &ranges[stack[held - 1]] : nullptr;
      if (top && top->low == at && top->high == high) {
        if (answers_before(ranges[next], *top)) stack[held - 1] = next;
      } else {
        stack[held] = next;
        ends[held++] = high;
      }
    }
    cut(at);
  }
  while (held > 0) {
    uint64_t end = ends[held - 1];
    close(end);
    cut(end);
  }
  *piece_count = pieces;
  return true;
}

bool keep_func_table(dwarf2_unit_rec *unit, const dwarf2_func_table_entry *table, size_t pieces, uint64_t base,
                     bool wide, const uint64_t *points);

bool build_func_table(dwarf2_unit_rec *unit) {
  if (unit->func_table_built) return true;
  bool *skip = static_cast<bool *>(zaf_heap_alloc_zeroed(size_t{unit->func_count} + 1));
  if (!skip || !skip_shared_lists(unit, skip)) {
    free(skip);
    return false;
  }
  // Room for every range of the records that enter the table; the empty
  // ones are left out as the ranges are taken.
  size_t room = 0;
  for (uint32_t i = 0; i < unit->func_count; i++)
    if (!skip[i]) room += dwarf2_func_range_count(&unit->functions[i]);
  if (room == 0) {
    free(skip);
    unit->func_table_ranges = 0;
    unit->func_table_built = true;
    return true;
  }
  // Working memory, lent by the file: the ranges, as many again set aside
  // while they are sorted (then the stack of nested ends, then the merged
  // points), the starts and ends, the sweep's heap and the pieces.
  constexpr size_t per_range = 2 * sizeof(func_range) + 2 * sizeof(uint64_t) + sizeof(size_t) +
                               2 * sizeof(dwarf2_func_table_entry);
  static_assert(sizeof(func_range) >= 2 * sizeof(uint64_t) && sizeof(func_range) % alignof(func_range) == 0);
  size_t scratch_bytes;
  unsigned char *scratch = nullptr;
  if (__builtin_mul_overflow(room, per_range, &scratch_bytes)) zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  else scratch = dwarf2_scratch(unit->sections, scratch_bytes);
  if (!scratch) {
    free(skip);
    return false;
  }
  auto *ranges = reinterpret_cast<func_range *>(scratch);
  auto *aside = ranges + room;
  auto *points = reinterpret_cast<uint64_t *>(aside + room);
  auto *heap = reinterpret_cast<size_t *>(points + 2 * room);
  auto *table = reinterpret_cast<dwarf2_func_table_entry *>(heap + room);
  size_t count = 0;
  uint64_t top = 0;
  for (uint32_t i = 0; i < unit->func_count; i++) {
    dwarf2_func_rec *f = &unit->functions[i];
    for (uint32_t k = 0, end = skip[i] ? 0 : dwarf2_func_range_count(f); k < end; k++) {
      dwarf2_address_range r = dwarf2_func_range(unit, f, k);
      if (r.low < r.high) {
        ranges[count++] = {f, r.low, r.high};
        top = std::max(top, r.high);
      }
    }
  }
  free(skip);
  unit->func_table_ranges = count;
  if (count == 0) {
    unit->func_table_built = true;
    return true;
  }
  // Records come in DIE order, a function before the calls inlined in it,
  // so most ranges are in order already, the outer of two with one start
  // first.  (The sweep's answers do not depend on the order of equal
  // starts.)
  sort_mostly_ordered(ranges, count,
                      [](const func_range &a, const func_range &b) {
                        return a.low != b.low ? a.low < b.low : a.high > b.high;
                      },
                      aside);
  // Piece starts are kept above the lowest point when all fit in 32 bits;
  // else the points themselves are the starts.
  uint64_t base = ranges[0].low;
  bool wide = top - base > UINT32_MAX;
  size_t pieces = 0;
  if (!wide && nested_pieces(unit, ranges, count, heap, reinterpret_cast<uint64_t *>(aside), table, &pieces))
    return keep_func_table(unit, table, pieces, base, false, nullptr);
  // The points: the starts, in order with the ranges, merged with the ends.
  for (size_t i = 0; i < count; i++) points[i] = ranges[i].low;
  bool nested = nested_ends_in_order(ranges, count, points + count, reinterpret_cast<uint64_t *>(aside));
  if (!nested) {
    for (size_t i = 0; i < count; i++) points[count + i] = ranges[i].high;
    std::sort(points + count, points + 2 * count);
  }
  // The set-aside ranges are done with: the merged points go there.
  uint64_t *merged = reinterpret_cast<uint64_t *>(aside);
  std::merge(points, points + count, points + count, points + 2 * count, merged);
  points = merged;
  size_t point_count = static_cast<size_t>(std::unique(points, points + 2 * count) - points);
  // The heap's front is the range that answers first.
  auto later = [ranges](size_t a, size_t b) { return answers_before(ranges[b], ranges[a]); };
  size_t next = 0, held = 0;
  for (size_t i = 0; i < point_count; i++) {
    uint64_t at = points[i];
    if (nested) {
      // The ranges that hold a point nest, so the innermost answers: the
      // heap is a stack, and of equal ranges (next to each other in order)
      // only the one that answers first is kept.
      while (held > 0 && ranges[heap[held - 1]].high <= at) held--;
      for (; next < count && ranges[next].low == at; next++) {
        const func_range *top = held > 0 ? &ranges[heap[held - 1]] : nullptr;
        if (top && top->low == ranges[next].low && top->high == ranges[next].high) {
          if (answers_before(ranges[next], *top)) heap[held - 1] = next;
        } else {
          heap[held++] = next;
        }
      }
    } else {
      while (next < count && ranges[next].low == at) {
        heap[held++] = next++;
        std::push_heap(heap, heap + held, later);
      }
      while (held > 0 && ranges[heap[0]].high <= at) {
        std::pop_heap(heap, heap + held, later);
        held--;
      }
    }
    size_t front = nested ? held - 1 : 0;
    uint32_t answer =
        held > 0 ? static_cast<uint32_t>(ranges[heap[front]].function - unit->functions) : DWARF2_NO_FUNCTION;
    if (pieces > 0 && table[pieces - 1].function == answer) continue;
    // A wide table keeps the piece's point index for now.
    table[pieces++] = {static_cast<uint32_t>(wide ? i : at - base), answer};
  }
  return keep_func_table(unit, table, pieces, base, wide, points);
}

// Keeps the pieces of a unit's lookup table (a wide table's pieces give
// the index of their start among points); false when memory is short.
bool keep_func_table(dwarf2_unit_rec *unit, const dwarf2_func_table_entry *table, size_t pieces, uint64_t base,
                     bool wide, const uint64_t *points) {
  // The last point ends every range, so the last piece answers nothing.
  // The starts and the functions are kept apart, each as narrow as it can be.
  bool short_functions = unit->func_count < UINT16_MAX;
  size_t function_bytes = pieces * (short_functions ? sizeof(uint16_t) : sizeof(uint32_t));
  size_t start_bytes = pieces * (wide ? sizeof(uint64_t) : sizeof(uint32_t));
  void *functions;
  uint32_t *starts = nullptr;
  // Rarely needed: the starts of a table that spans more than 32 bits.
  uint64_t *wide_starts = nullptr;
  // One bulk block holds both arrays, the starts first; else the heap.
  size_t aligned_start_bytes = (start_bytes + 15) & ~size_t{15};
  if (unsigned char *block = dwarf2_bulk_alloc(unit->sections, aligned_start_bytes + function_bytes)) {
    if (wide) wide_starts = reinterpret_cast<uint64_t *>(block);
    else starts = reinterpret_cast<uint32_t *>(block);
    functions = block + aligned_start_bytes;
    unit->func_table_bulk = true;
  } else {
    functions = zaf_heap_alloc(function_bytes);
    if (wide) wide_starts = static_cast<uint64_t *>(zaf_heap_alloc(start_bytes));
    else starts = static_cast<uint32_t *>(zaf_heap_alloc(start_bytes));
    if (!functions || (wide ? !wide_starts : !starts)) {
      free(functions);
      free(starts);
      free(wide_starts);
      return false;
    }
  }
  for (size_t i = 0; i < pieces; i++) {
    if (short_functions)
      static_cast<uint16_t *>(functions)[i] =
          table[i].function == DWARF2_NO_FUNCTION ? UINT16_MAX : static_cast<uint16_t>(table[i].function);
    else
      static_cast<uint32_t *>(functions)[i] = table[i].function;
    if (wide) wide_starts[i] = points[table[i].start];
    else starts[i] = table[i].start;
  }
  unit->func_table = starts;
  unit->func_table_wide_starts = wide_starts;
  unit->func_table_functions = functions;
  unit->func_table_short = short_functions;
  unit->func_table_base = base;
  unit->func_table_size = pieces;
  unit->func_table_built = true;
  return true;
}

dwarf2_func_rec *find_function(dwarf2_unit_rec *unit, uint64_t address) {
  if (!build_func_table(unit)) return nullptr;
  const uint32_t *table = unit->func_table;
  const uint64_t *wide = unit->func_table_wide_starts;
  uint64_t base = unit->func_table_base;
  if ((!table && !wide) || address < base) return nullptr;
  size_t lo = 0, hi = unit->func_table_size;
  if (wide) {
    while (lo < hi) {  // the first piece that starts above the address
      size_t mid = lo + (hi - lo) / 2;
      if (wide[mid] <= address) lo = mid + 1;
      else hi = mid;
    }
  } else {
    if (address - base > UINT32_MAX) return nullptr;
    auto offset = static_cast<uint32_t>(address - base);
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (table[mid] <= offset) lo = mid + 1;
      else hi = mid;
    }
  }
  if (lo == 0) return nullptr;
  uint32_t function = dwarf2_func_table_function(unit, lo - 1);
  return function == DWARF2_NO_FUNCTION ? nullptr : &unit->functions[function];
}

}  // namespace

namespace {

bool unit_locate_line(dwarf2_unit_rec *unit, uint64_t address, const char **file_name, dwarf2_func_rec **function,
                      unsigned *line, unsigned *discriminator, bool *line_found) {
  *function = nullptr;
  if (!scan_unit_for_symbols(unit)) return false;
  dwarf2_func_rec *func = find_function(unit, address);
  if (func) {
    *function = func;
    if (dwarf2_func_tag(func) == dw::TAG_inlined_subroutine) {
      unit->state->inline_chain = func;
      unit->state->inline_unit = unit;
    }
  }
  bool found = false;
  dwarf2_line_table *table = unit->line_table;
  if (table && table->sequence_count) {
    uint32_t lo = 0, hi = table->sequence_count;
    const dwarf2_row_sequence *seq = nullptr;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      const dwarf2_row_sequence *s = &table->sequences[mid];
      if (address < s->low) hi = mid;
      else if (address >= s->last_address) lo = mid + 1;
      else {
        seq = s;
        break;
      }
    }
    if (seq) {
      uint32_t a = 0, b = seq->row_count;
      while (a < b) {  // first row above the address
        uint32_t mid = a + (b - a) / 2;
        if (dwarf2_row_address(table, seq, mid) <= address) a = mid + 1;
        else b = mid;
      }
      if (a > 0 && a < seq->row_count) {
        dwarf2_line_row row;
        dwarf2_read_row(table, seq, a - 1, &row);
        if (!row.end_sequence) {
          *file_name = dwarf2_row_file(table, row.file);
          *line = row.line;
          if (discriminator) *discriminator = row.discriminator;
          found = true;
        }
      }
    }
  }
  *line_found = found;
  return found || func;
}

}  // namespace

bool _zaf_dwarf2_unit_locate_line(dwarf2_unit_rec *unit, uint64_t address, const char **file_name,
                                  dwarf2_func_rec **function, unsigned *line, unsigned *discriminator) {
  bool line_found;
  return unit_locate_line(unit, address, file_name, function, line, discriminator, &line_found);
}

bool _zaf_dwarf2_unit_locate_symbol(dwarf2_unit_rec *unit, zaf_sym *symbol, uint64_t address, const char **file_name,
                                    unsigned *line) {
  if (!scan_unit_for_symbols(unit)) return false;
  if (symbol->flags & ZAF_SYM_FUNC) {
    dwarf2_func_rec *best = nullptr;
    uint64_t best_size = 0;
    for (uint32_t i = unit->func_count; i-- > 0;) {  // newest first
      dwarf2_func_rec *f = &unit->functions[i];
      const char *name = dwarf2_func_name(unit, f);
      if (!dwarf2_func_file(unit, f) || !name || !strstr(symbol->name, name)) continue;
      for (uint32_t k = 0, end = dwarf2_func_range_count(f); k < end; k++) {
        dwarf2_address_range r = dwarf2_func_range(unit, f, k);
        if (!(r.low <= address && address < r.high)) continue;
        if (!best || r.high - r.low < best_size) {
          best = f;
          best_size = r.high - r.low;
        }
      }
    }
    if (!best) return false;
    *file_name = dwarf2_func_file(unit, best);
    *line = dwarf2_func_line(unit, best);
    return true;
  }
  for (dwarf2_var_rec *v = unit->variables; v; v = v->next) {
    if (v->address == address && !v->on_stack && v->file && v->name && strstr(symbol->name, v->name)) {
      *file_name = v->file;
      *line = v->line;
      return true;
    }
  }
  return false;
}

// ---- Name tables ----------------------------------------------------------------------------------------

namespace {

struct name_link {
  name_link *next;
  void *record;
  dwarf2_unit_rec *unit;  // of a function record
};

struct dwarf2_name_entry : zaf_strhash_entry {
  name_link *records;  // newest first
};

bool add_name(zaf_file *file, zaf_strhash *table, const char *name, void *record, dwarf2_unit_rec *unit) {
  auto *entry = static_cast<dwarf2_name_entry *>(zaf_strhash_lookup(table, name, true, false));
  if (!entry) return false;
  auto *link = zaf_pool_new<name_link>(file, 1);
  if (!link) return false;
  *link = {entry->records, record, unit};
  entry->records = link;
  return true;
}

}  // namespace

zaf_strhash_entry *_zaf_dwarf2_name_entry_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<dwarf2_name_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  if (entry) static_cast<dwarf2_name_entry *>(entry)->records = nullptr;
  return entry;
}

bool _zaf_dwarf2_index_names(dwarf2_reader_state *state) {
  if (state->name_table_state == 2) {
    ZAF_ASSERT(state->name_table_state != 2);
    return false;
  }
  dwarf2_file_sections *fs = &state->main;
  dwarf2_unit_rec *unit = state->last_indexed ? state->last_indexed->newer : fs->oldest_unit;
  for (; unit; unit = unit->newer) {
    if (unit->names_indexed) {
      ZAF_ASSERT(!unit->names_indexed);
      continue;
    }
    if (!scan_unit_for_symbols(unit)) {
      state->name_table_state = 2;
      return false;
    }
    for (uint32_t i = unit->func_count; i-- > 0;) {  // newest first
      dwarf2_func_rec *f = &unit->functions[i];
      const char *name = dwarf2_func_name(unit, f);
      if (name && !add_name(fs->file, state->function_names, name, f, unit)) {
        state->name_table_state = 2;
        return false;
      }
    }
    for (dwarf2_var_rec *v = unit->variables; v; v = v->next)
      if (!v->on_stack && v->file && v->name && !add_name(fs->file, state->variable_names, v->name, v, nullptr)) {
        state->name_table_state = 2;
        return false;
      }
    unit->names_indexed = true;
  }
  state->last_indexed = fs->units;
  return true;
}

// ---- The lookups --------------------------------------------------------------------------------------

namespace {

struct lookup_out {
  const char **file_name;
  dwarf2_func_rec *function;
  dwarf2_unit_rec *function_unit;
  unsigned *line;
  unsigned *discriminator;
  bool line_found;
};

bool ask_unit(dwarf2_unit_rec *unit, uint64_t address, lookup_out &out) {
  dwarf2_func_rec *func = nullptr;
  bool line_found = false;
  bool found = unit_locate_line(unit, address, out.file_name, &func, out.line, out.discriminator, &line_found);
  if (func) {
    out.function = func;
    out.function_unit = unit;
  }
  out.line_found = line_found;
  return found;
}

// Whether a unit certainly holds nothing at the address.
bool unit_misses(const dwarf2_unit_rec *unit, uint64_t address) {
  return unit->ranges.high != 0 && unit->line_table && !range_contains(&unit->ranges, address);
}

// Asks, in the order their ranges came, the units whose ranges on the
// address's path through the trie hold it; each unit once.
bool ask_trie_units(dwarf2_file_sections *fs, dwarf2_trie_node *root, uint64_t address, lookup_out &out) {
  // The nodes on the path that hold ranges; most interior nodes hold none.
  dwarf2_trie_node *path[9];
  unsigned nodes = 0, depth = 0;
  for (dwarf2_trie_node *node = root; node && depth < 9; depth++) {
    if (node->count) path[nodes++] = node;
    if (node->is_leaf) break;
    node = node->children[(address >> (56 - 8 * depth)) & 0xff];
  }
  // A unit this walk asked carries its number.
  uint64_t walk = ++fs->trie_walks;
  // Each list is in order already: merge them.  Asking a unit can add
  // ranges to these lists; they are read as they stand.
  uint32_t next[9] = {};
  for (;;) {
    const dwarf2_trie_range *pick = nullptr;
    unsigned from = 0;
    for (unsigned k = 0; k < nodes; k++) {
      // Ranges that do not hold the address are passed over at once.
      const dwarf2_trie_node *node = path[k];
      uint32_t i = next[k];
      while (i < node->count && !(node->ranges[i].low <= address && address < node->ranges[i].high)) i++;
      next[k] = i;
      if (i >= node->count) continue;
      const dwarf2_trie_range *r = &node->ranges[i];
      if (!pick || r->order < pick->order) {
        pick = r;
        from = k;
      }
    }
    if (!pick) return false;
    next[from]++;
    dwarf2_unit_rec *unit = pick->unit;
    if (unit->visit == walk || !(pick->low <= address && address < pick->high)) continue;
    unit->visit = walk;
    if (ask_unit(unit, address, out)) return true;
  }
}

// A unit without ranges, once asked, is found through the tries from then
// on instead of being asked at every lookup: its functions' ranges entered
// the address trie when it was scanned, and the sequences of its line
// table enter the trie of units without ranges, unless that table is there
// already (units that share a table find the same lines in it).  A unit
// that failed answers nothing.  When memory runs short the unit stays to be
// asked in turn.
void index_unit_without_ranges(dwarf2_file_sections *fs, dwarf2_unit_rec *unit) {
  if (unit->no_ranges_indexed || unit->ranges.high != 0) return;
  if (!unit->error) {
    if (!unit->scanned) return;
    dwarf2_line_table *table = unit->line_table;
    if (table && !table->in_no_ranges_trie) {
      if (!fs->no_ranges_trie && !(fs->no_ranges_trie = dwarf2_trie_new_leaf(fs->file, 16))) return;
      for (uint32_t i = 0; i < table->sequence_count; i++) {
        const dwarf2_row_sequence &s = table->sequences[i];
        dwarf2_trie_node *root =
            _zaf_dwarf2_trie_insert(fs->file, fs->no_ranges_trie, 0, 0, unit, s.low, s.last_address);
        if (!root) return;
        fs->no_ranges_trie = root;
      }
      table->in_no_ranges_trie = true;
    }
  }
  unit->no_ranges_indexed = true;
}

bool locate_address(dwarf2_reader_state *state, uint64_t address, lookup_out &out) {
  dwarf2_file_sections *fs = &state->main;
  if (ask_trie_units(fs, fs->trie_root, address, out) || ask_trie_units(fs, fs->no_ranges_trie, address, out))
    return true;
  // Units without ranges not asked yet.
  dwarf2_unit_rec **link = &fs->units_no_ranges;
  while (*link) {
    dwarf2_unit_rec *unit = *link;
    if (unit->ranges.high != 0 || unit->no_ranges_indexed) {
      *link = unit->next_no_ranges;
      continue;
    }
    link = &unit->next_no_ranges;
    bool found = ask_unit(unit, address, out);
    index_unit_without_ranges(fs, unit);
    if (found) return true;
  }
  while (dwarf2_unit_rec *unit = stash_comp_unit(state, fs)) {
    if (unit->error || unit->partial || unit_misses(unit, address)) continue;
    bool found = ask_unit(unit, address, out);
    index_unit_without_ranges(fs, unit);
    if (found) return true;
  }
  return false;
}

// The section that other lists at section's place in file, when it has
// the same name; else null.
zaf_sect *section_at_same_place(const zaf_file *file, const zaf_sect *section, zaf_file *other) {
  const zaf_sect *s = file->sections;
  zaf_sect *t = other->sections;
  for (; s && t && s != section; s = s->next, t = t->next) {}
  return s && t && strcmp(s->name, t->name) == 0 ? t : nullptr;
}

bool locate_symbol(dwarf2_reader_state *state, zaf_sym *symbol, uint64_t address, const char **file_name,
                   unsigned *line) {
  dwarf2_file_sections *fs = &state->main;
  bool func_symbol = symbol->flags & ZAF_SYM_FUNC;
  if (state->name_table_state == 0) {
    if (state->symbol_lookups >= 100) {
      zaf_file *file = fs->file;
      state->function_names = zaf_pool_new<zaf_strhash>(file, 1);
      state->variable_names = zaf_pool_new<zaf_strhash>(file, 1);
      bool ok = state->function_names && state->variable_names;
      if (ok && !zaf_strhash_init(state->function_names, _zaf_dwarf2_name_entry_new, sizeof(dwarf2_name_entry))) {
        state->function_names = nullptr;
        ok = false;
      }
      if (ok && !zaf_strhash_init(state->variable_names, _zaf_dwarf2_name_entry_new, sizeof(dwarf2_name_entry))) {
        state->variable_names = nullptr;
        ok = false;
      }
      state->name_table_state = 1;
      if (!ok || !_zaf_dwarf2_index_names(state)) state->name_table_state = 2;
    } else {
      state->symbol_lookups++;
    }
  }
  if (state->name_table_state == 1) {
    if (_zaf_dwarf2_index_names(state)) {
      zaf_strhash *table = func_symbol ? state->function_names : state->variable_names;
      auto *entry = static_cast<dwarf2_name_entry *>(zaf_strhash_lookup(table, symbol->name, false, false));
      if (entry && func_symbol) {
        dwarf2_func_rec *best = nullptr;
        dwarf2_unit_rec *best_unit = nullptr;
        uint64_t best_size = 0;
        for (name_link *l = entry->records; l; l = l->next) {
          auto *f = static_cast<dwarf2_func_rec *>(l->record);
          for (uint32_t k = 0, end = dwarf2_func_range_count(f); k < end; k++) {
            dwarf2_address_range r = dwarf2_func_range(l->unit, f, k);
            if (r.low <= address && address < r.high && (!best || r.high - r.low < best_size)) {
              best = f;
              best_unit = l->unit;
              best_size = r.high - r.low;
            }
          }
        }
        if (best) {
          *file_name = dwarf2_func_file(best_unit, best);
          *line = dwarf2_func_line(best_unit, best);
          return true;
        }
      } else if (entry) {
        for (name_link *l = entry->records; l; l = l->next) {
          auto *v = static_cast<dwarf2_var_rec *>(l->record);
          if (v->address == address) {
            *file_name = v->file;
            *line = v->line;
            return true;
          }
        }
      }
    }
  }
  auto skip = [&](dwarf2_unit_rec *unit) { return func_symbol && (unit->error || unit_misses(unit, address)); };
  for (dwarf2_unit_rec *unit = fs->units; unit; unit = unit->older)
    if (!skip(unit) && _zaf_dwarf2_unit_locate_symbol(unit, symbol, address, file_name, line)) return true;
  while (dwarf2_unit_rec *unit = stash_comp_unit(state, fs))
    if (!skip(unit) && _zaf_dwarf2_unit_locate_symbol(unit, symbol, address, file_name, line)) return true;
  return false;
}

// Of the symbols of the array that belong to file, name no section and lie
// at offset in section: the first global one, else the last local one;
// null for none.
// Takes s, the next symbol at the place in array order, into the choice.
void choose_symbol(zaf_sym *s, zaf_sym **global, zaf_sym **local) {
  if (s->flags & ZAF_SYM_GLOBAL) {
    if (!*global) *global = s;
  } else if (s->flags & ZAF_SYM_LOCAL) {
    *local = s;
  }
}

zaf_sym *symbol_at_by_walk(zaf_file *file, zaf_sym **symbols, const zaf_sect *section, uint64_t offset) {
  zaf_sym *global = nullptr, *local = nullptr;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *s = *sp;
    if (s->owner != file || s->section != section || s->value != offset || (s->flags & ZAF_SYM_SECTION)) continue;
    choose_symbol(s, &global, &local);
  }
  return global ? global : local;
}

}  // namespace

// A symbol the state's index holds.
struct dwarf2_symbol_spot {
  const zaf_sect *section;
  uint64_t value;
  size_t place;  // in the symbol array
};

namespace {

bool spot_before(const dwarf2_symbol_spot &a, const dwarf2_symbol_spot &b) {
  if (a.section != b.section) return std::less<const zaf_sect *>()(a.section, b.section);
  if (a.value != b.value) return a.value < b.value;
  return a.place < b.place;
}

// symbol_at_by_walk through the state's index of the array, made on first
// need (the walk itself when memory is short).
zaf_sym *symbol_at(dwarf2_reader_state *state, zaf_file *file, zaf_sym **symbols, const zaf_sect *section,
                   uint64_t offset) {
  if (state->spot_symbols != symbols) {
    free(state->spots);
    state->spots = nullptr;
    state->spot_count = 0;
    state->spot_symbols = nullptr;
    size_t count = 0;
    for (zaf_sym **sp = symbols; *sp; sp++)
      count += (*sp)->owner == file && !((*sp)->flags & ZAF_SYM_SECTION);
    auto *spots = static_cast<dwarf2_symbol_spot *>(malloc((count ? count : 1) * sizeof(dwarf2_symbol_spot)));
    if (!spots) return symbol_at_by_walk(file, symbols, section, offset);
    size_t n = 0;
    for (zaf_sym **sp = symbols; *sp; sp++)
      if ((*sp)->owner == file && !((*sp)->flags & ZAF_SYM_SECTION))
        spots[n++] = {(*sp)->section, (*sp)->value, static_cast<size_t>(sp - symbols)};
    std::sort(spots, spots + n, spot_before);
    state->spots = spots;
    state->spot_count = n;
    state->spot_symbols = symbols;
  }
  const dwarf2_symbol_spot *end = state->spots + state->spot_count;
  const dwarf2_symbol_spot *at =
      std::lower_bound(static_cast<const dwarf2_symbol_spot *>(state->spots), end, dwarf2_symbol_spot{section, offset, 0}, spot_before);
  zaf_sym *global = nullptr, *local = nullptr;
  for (; at < end && at->section == section && at->value == offset; at++)
    choose_symbol(symbols[at->place], &global, &local);
  return global ? global : local;
}

}  // namespace

int _zaf_dwarf2_locate_line_ext(zaf_file *file, const char *alt_path, zaf_sym **symbols, zaf_sym *symbol,
                                zaf_sect *section, uint64_t offset, const char **file_name, const char **function,
                                unsigned *line, unsigned *discriminator, const dwarf2_section_name_pair *names,
                                dwarf2_reader_state **state_ptr) {
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  if (discriminator) *discriminator = 0;
  if (*state_ptr) (*state_ptr)->inline_chain = nullptr;

  bool spread = !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
  if (!_zaf_dwarf2_load_debug_info(file, nullptr, names, symbols, state_ptr, spread)) return 0;
  dwarf2_reader_state *state = *state_ptr;
  int result = 0;

  if (alt_path && !state->alt.file) {
    zaf_file *alt = zaf_open_input(alt_path, nullptr);
    if (!alt || !zaf_identify_format(alt, ZAF_FORMAT_OBJECT)) {
      if (alt) (void)zaf_close_file(alt);
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      dwarf2_restore_addresses(state);
      return 0;
    }
    if (!dwarf2_init_file_sections(alt, &state->alt)) {
      state->alt.file = alt;  // closed with the state
      dwarf2_restore_addresses(state);
      return 0;
    }
  }

  uint64_t address;
  bool symbol_mode = symbol != nullptr;
  if (symbol_mode) {
    section = symbol->section;
    address = symbol->value;
  } else {
    address = offset;
    if (symbols && section && !(section->flags & ZAF_SECT_CODE)) {
      zaf_sym *pick = symbol_at(state, file, symbols, section, offset);
      if (pick) {
        symbol = pick;
        symbol_mode = true;
      }
    }
  }
  if (section) address += dwarf2_lookup_address(state, section);

  if (!state->main.info_size) {
    dwarf2_restore_addresses(state);
    return 0;
  }
  state->inline_chain = nullptr;

  if (symbol_mode) {
    if (locate_symbol(state, symbol, address, file_name, line)) result = 1;
  } else {
    lookup_out out = {file_name, nullptr, nullptr, line, discriminator, false};
    bool line_found = locate_address(state, address, out) && out.line_found;
    dwarf2_func_rec *func = out.function;
    dwarf2_unit_rec *func_unit = out.function_unit;
    const char *func_name = func ? dwarf2_func_name(func_unit, func) : nullptr;
    if (func && dwarf2_func_is_linkage(func) && func_name) {
      *function = func_name;
      result = line_found ? 1 : 2;
    } else {
      // With the debug information from a separate file, that file's
      // symbols describe the section's copy there.
      zaf_file *sym_file = file;
      zaf_sect *sym_section = section;
      zaf_sym **sym_symbols = symbols;
      if (section && state->main.file != file) {
        if (zaf_sect *copy = section_at_same_place(file, section, state->main.file)) {
          sym_file = state->main.file;
          sym_section = copy;
          sym_symbols = state->main.symbols;
        }
      }
      const char *sym_function = nullptr;
      zaf_sym *sym = section ? _zaf_elf_symtab_function_at(sym_file, sym_symbols, sym_section, offset,
                                                          *file_name ? nullptr : file_name, &sym_function)
                             : nullptr;
      if (sym) *function = sym_function;
      if (func) {
        if (!sym) {
          *function = func_name;
          func->bits |= DWARF2_FUNC_LINKAGE;
        } else if (zaf_elf_data(sym_file)->func_cache->start + dwarf2_lookup_address(state, sym_section) ==
                   dwarf2_func_range(func_unit, func, 0).low) {
          // The symbol's code start (a Thumb symbol's value has bit 0 set)
          // is the function's first address.
          dwarf2_rely_on_address(state, sym_section);
          if (!dwarf2_func_set_linkage_name(func_unit, func, sym->name)) {
            dwarf2_restore_addresses(state);
            return 0;
          }
          *function = sym->name;
        }
      }
      result = line_found ? 1 : (*function ? 2 : 0);
    }
  }
  dwarf2_restore_addresses(state);
  return result;
}

int _zaf_dwarf2_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, zaf_sect *section, uint64_t offset,
                            const char **file_name, const char **function, unsigned *line, unsigned *discriminator,
                            const dwarf2_section_name_pair *names, dwarf2_reader_state **state) {
  return _zaf_dwarf2_locate_line_ext(file, nullptr, symbols, symbol, section, offset, file_name, function, line,
                                     discriminator, names, state);
}

bool _zaf_dwarf2_next_inline_caller(zaf_file *, const char **file_name, const char **function, unsigned *line,
                                    dwarf2_reader_state **state_ptr) {
  dwarf2_reader_state *state = state_ptr ? *state_ptr : nullptr;
  if (!state || !state->inline_chain) return false;
  dwarf2_unit_rec *unit = state->inline_unit;
  dwarf2_func_rec *chain = state->inline_chain;
  dwarf2_func_rec *caller = dwarf2_func_caller(unit, chain);
  if (!caller) return false;
  *file_name = dwarf2_func_caller_file(unit, chain);
  *function = dwarf2_func_name(unit, caller);
  *line = dwarf2_func_caller_line(unit, chain);
  state->inline_chain = caller;
  return true;
}

int64_t _zaf_dwarf2_compute_symbol_bias(zaf_sym **symbols, dwarf2_reader_state **state_ptr) {
  dwarf2_reader_state *state = state_ptr ? *state_ptr : nullptr;
  if (!state || !symbols) return 0;
  open_hashtab *table = open_hashtab_try_new(10, _zaf_dwarf2_bias_name_hash, _zaf_dwarf2_bias_name_eq, nullptr);
  if (!table) return 0;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *s = *sp;
    if (!(s->flags & ZAF_SYM_FUNC) || !s->section) continue;
    void **slot = open_hashtab_slot(table, s, OPEN_HASHTAB_FIND_OR_ADD);
    if (!slot) break;
    if (!*slot) *slot = s;
  }
  int64_t bias = 0;
  bool done = false;
  for (dwarf2_unit_rec *unit = state->main.units; unit && !done; unit = unit->older) {
    if (!scan_unit_for_symbols(unit)) continue;
    for (uint32_t i = unit->func_count; i-- > 0 && !done;) {  // newest first
      dwarf2_func_rec *f = &unit->functions[i];
      const char *name = dwarf2_func_name(unit, f);
      uint64_t low = dwarf2_func_range(unit, f, 0).low;
      if (!name || low == 0) continue;
      zaf_sym key{};
      key.name = name;
      auto *sym = static_cast<zaf_sym *>(open_hashtab_find(table, &key));
      if (!sym) continue;
      bias = static_cast<int64_t>(low - (sym->value + sym->section->vma));
      done = true;
    }
  }
  open_hashtab_free(table);
  return bias;
}
