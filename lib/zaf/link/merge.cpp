// Section merging in links: chains of mergeable input sections, the pool of
// their entries, tail merging of strings, the writer of a chain's bytes and
// the offset map from input sections to the chain's first section.
#include "zaf/link/merge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/arena.h"
#include "util/hashtab.h"
#include "zaf/libzaf.h"

// One distinct entry of a chain, its bytes behind the record.
struct zaf_merge_entry {
  uint32_t length;     // bytes, a string's terminator included
  uint32_t alignment;  // 0: folded into a longer string, not written by itself
  union {
    uint64_t offset;               // in the chain's first section
    zaf_merge_entry *container;    // a folded string, until offsets are given
  } place;
  zaf_merge_entry *next;  // first-seen order
};

struct zaf_merge_table {
  zaf_strhash store;  // used for its arena only
  uint32_t entry_size;
  bool strings;
  size_t slot_count;  // a power of two
  size_t entry_count;
  uint64_t *keys;     // hash << 32 | length; 0 is an empty slot
  zaf_merge_entry **slots;
  zaf_merge_entry *first;
  zaf_merge_entry *last;
};

// One position of a section's offset map: its entry while merging, its
// output offset once the lookup has been prepared.
union merge_map_target {
  zaf_merge_entry *entry;
  uint64_t output;
};

struct zaf_merge_sect_info {
  zaf_merge_sect_info *next;
  zaf_sect *section;
  void **slot;  // where the caller keeps this record
  zaf_merge_chain *chain;
  zaf_sect *first_section;
  uint32_t map_count;  // positions before the sentinel
  uint32_t map_room;
  uint32_t *map_offsets;  // input offsets; map_offsets[map_count] is the section's size
  merge_map_target *map_targets;
  zaf_merge_entry *entries;  // the chain's list, in its first record only
  uint32_t *index;           // per 32 input bytes: the first position past the block's start
  uint8_t index_state;       // 0 not built, 1 outputs in the map without index, 2 ready
};

namespace {

constexpr uint32_t initial_slots = 8192;
constexpr uint32_t map_step = 2048;
constexpr uint32_t index_block = 32;

zaf_merge_hash_fn merge_hash = nullptr;

unsigned char *bytes_of(zaf_merge_entry *entry) { return reinterpret_cast<unsigned char *>(entry + 1); }
const unsigned char *bytes_of(const zaf_merge_entry *entry) {
  return reinterpret_cast<const unsigned char *>(entry + 1);
}

uint32_t hash_bytes(const unsigned char *bytes, size_t length) {
  return merge_hash ? merge_hash(bytes, length) : mix_hash_bytes(bytes, length, static_cast<uint32_t>(length));
}

uint64_t key_of(uint32_t hash, uint32_t length) { return uint64_t{hash} << 32 | length; }

unsigned octets_of(const zaf_sect *section) { return zaf_addr_unit_octets(section->owner, section); }

bool power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

zaf_merge_table *table_new(uint32_t entry_size, bool strings) {
  auto *table = static_cast<zaf_merge_table *>(zaf_heap_alloc_zeroed(sizeof(zaf_merge_table)));
  if (!table) return nullptr;
  if (!zaf_strhash_init_sized(&table->store, nullptr, sizeof(zaf_strhash_entry), initial_slots)) {
    free(table);
    return nullptr;
  }
  table->entry_size = entry_size;
  table->strings = strings;
  table->slot_count = initial_slots;
  table->keys = static_cast<uint64_t *>(chunk_arena_alloc(table->store.arena, initial_slots * sizeof(uint64_t)));
  table->slots = static_cast<zaf_merge_entry **>(
      chunk_arena_alloc(table->store.arena, initial_slots * sizeof(zaf_merge_entry *)));
  if (!table->keys || !table->slots) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    zaf_strhash_free(&table->store);
    free(table);
    return nullptr;
  }
  memset(table->keys, 0, initial_slots * sizeof(uint64_t));
  return table;
}

void table_free(zaf_merge_table *table) {
  if (!table) return;
  zaf_strhash_free(&table->store);
  free(table);
}

// Doubles the slots until two thirds of them cover count, re-inserting
// every key from its hash.
bool table_grow(zaf_merge_table *table, size_t count) {
  size_t slots = table->slot_count;
  while (count > slots / 3 * 2) {
    if (slots > SIZE_MAX / 2 / sizeof(uint64_t)) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    slots *= 2;
  }
  auto *keys = static_cast<uint64_t *>(chunk_arena_alloc(table->store.arena, slots * sizeof(uint64_t)));
  auto *entries =
      static_cast<zaf_merge_entry **>(chunk_arena_alloc(table->store.arena, slots * sizeof(zaf_merge_entry *)));
  if (!keys || !entries) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  memset(keys, 0, slots * sizeof(uint64_t));
  for (size_t i = 0; i < table->slot_count; i++) {
    uint64_t key = table->keys[i];
    if (key == 0) continue;
    size_t at = (key >> 32) & (slots - 1);
    while (keys[at] != 0) at = (at + 1) & (slots - 1);
    keys[at] = key;
    entries[at] = table->slots[i];
  }
  table->keys = keys;
  table->slots = entries;
  table->slot_count = slots;
  return true;
}

// The entry of these bytes, made when new; a match takes the larger
// alignment.  Null when memory is short.
zaf_merge_entry *table_enter(zaf_merge_table *table, const unsigned char *bytes, uint32_t length,
                             uint32_t alignment) {
  uint32_t hash = hash_bytes(bytes, length);
  uint64_t key = key_of(hash, length);
  size_t mask = table->slot_count - 1;
  size_t at = hash & mask;
  for (; table->keys[at] != 0; at = (at + 1) & mask) {
    if (table->keys[at] != key) continue;
    zaf_merge_entry *entry = table->slots[at];
    if (memcmp(bytes_of(entry), bytes, length) != 0) continue;
    if (alignment > entry->alignment) entry->alignment = alignment;
    return entry;
  }
  auto *entry = static_cast<zaf_merge_entry *>(chunk_arena_alloc(table->store.arena, sizeof(zaf_merge_entry) + length));
  if (!entry) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  entry->length = length;
  entry->alignment = alignment;
  entry->place.offset = 0;
  entry->next = nullptr;
  memcpy(bytes_of(entry), bytes, length);
  if (table->entry_count + 1 > table->slot_count / 3 * 2) {
    if (!table_grow(table, table->entry_count + 1)) return nullptr;
    mask = table->slot_count - 1;
    at = hash & mask;
    while (table->keys[at] != 0) at = (at + 1) & mask;
  }
  table->keys[at] = key;
  table->slots[at] = entry;
  table->entry_count++;
  if (table->last)
    table->last->next = entry;
  else
    table->first = entry;
  table->last = entry;
  return entry;
}

bool map_add(zaf_merge_sect_info *info, uint32_t offset, zaf_merge_entry *entry) {
  // One more position than the count for the sentinel.
  if (info->map_count + 1 >= info->map_room) {
    uint32_t room = info->map_room + map_step;
    auto *offsets = static_cast<uint32_t *>(zaf_heap_resize(info->map_offsets, size_t{room} * sizeof(uint32_t)));
    if (!offsets) return false;
    info->map_offsets = offsets;
    auto *targets =
        static_cast<merge_map_target *>(zaf_heap_resize(info->map_targets, size_t{room} * sizeof(merge_map_target)));
    if (!targets) return false;
    info->map_targets = targets;
    info->map_room = room;
  }
  info->map_offsets[info->map_count] = offset;
  info->map_targets[info->map_count].entry = entry;
  info->map_count++;
  return true;
}

void map_free(zaf_merge_sect_info *info) {
  free(info->map_offsets);
  free(info->map_targets);
  free(info->index);
  info->map_offsets = nullptr;
  info->map_targets = nullptr;
  info->index = nullptr;
  info->map_count = info->map_room = 0;
}

// The length of the entry at offset: a string up to and including its
// terminating unit (the zeroed unit past the end stops the last one), or
// one entry size.
uint64_t entry_length(const unsigned char *buffer, uint64_t size, uint64_t offset, uint32_t entry_size,
                      bool strings) {
  if (!strings) return entry_size;
  if (entry_size == 1) {
    const void *end = memchr(buffer + offset, 0, size + 1 - offset);
    return static_cast<const unsigned char *>(end) - (buffer + offset) + 1;
  }
  uint64_t at = offset;
  for (;; at += entry_size) {
    const unsigned char *unit = buffer + at;
    bool zero = true;
    for (uint32_t i = 0; i < entry_size && zero; i++) zero = unit[i] == 0;
    if (zero) break;
  }
  return at + entry_size - offset;
}

// Cuts a section's contents into entries and records them in its map.
// False when memory is short.
bool record_entries(zaf_merge_table *table, zaf_merge_sect_info *info, const unsigned char *buffer, uint64_t size,
                    uint64_t section_alignment) {
  for (uint64_t offset = 0; offset < size;) {
    uint64_t length = entry_length(buffer, size, offset, table->entry_size, table->strings);
    uint64_t alignment = offset == 0 ? section_alignment : std::min(offset & (~offset + 1), section_alignment);
    zaf_merge_entry *entry =
        table_enter(table, buffer + offset, static_cast<uint32_t>(length), static_cast<uint32_t>(alignment));
    if (!entry || !map_add(info, static_cast<uint32_t>(offset), entry)) return false;
    offset += length;
  }
  // The sentinel, outside the count.
  info->map_offsets[info->map_count] = static_cast<uint32_t>(size);
  info->map_targets[info->map_count].entry = nullptr;
  size_t room = size_t{info->map_count} + 1;
  if (auto *offsets = static_cast<uint32_t *>(zaf_heap_resize(info->map_offsets, room * sizeof(uint32_t))))
    info->map_offsets = offsets;
  if (auto *targets =
          static_cast<merge_map_target *>(zaf_heap_resize(info->map_targets, room * sizeof(merge_map_target))))
    info->map_targets = targets;
  info->map_room = static_cast<uint32_t>(room);
  return true;
}

// Sort order of tail merging over entries whose lengths leave out the
// terminator: the bytes compared from the last towards the first, shorter
// first on a common tail; with a common alignment above the entry size,
// by length modulo that alignment first.
struct tail_order {
  uint32_t modulus;  // 0: none
  bool operator()(const zaf_merge_entry *a, const zaf_merge_entry *b) const {
    if (modulus != 0) {
      uint32_t ma = a->length % modulus, mb = b->length % modulus;
      if (ma != mb) return ma < mb;
    }
    const unsigned char *pa = bytes_of(a) + a->length, *pb = bytes_of(b) + b->length;
    uint32_t common = std::min(a->length, b->length);
    for (uint32_t i = 0; i < common; i++) {
      --pa;
      --pb;
      if (*pa != *pb) return *pa < *pb;
    }
    return a->length < b->length;
  }
};

// Folds strings that end longer ones into them.  False when memory is short.
bool merge_tails(zaf_merge_table *table) {
  size_t count = 0;
  for (zaf_merge_entry *e = table->first; e; e = e->next)
    if (e->alignment != 0) count++;
  if (count < 2) return true;
  size_t bytes;
  if (!_zaf_mul_ok(count, sizeof(zaf_merge_entry *), &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *entries = static_cast<zaf_merge_entry **>(zaf_heap_alloc(bytes));
  if (!entries) return false;
  uint32_t common_alignment = 0;
  bool one_alignment = true;
  size_t n = 0;
  for (zaf_merge_entry *e = table->first; e; e = e->next) {
    if (e->alignment == 0) continue;
    if (common_alignment == 0)
      common_alignment = e->alignment;
    else if (e->alignment != common_alignment)
      one_alignment = false;
    e->length -= table->entry_size;
    entries[n++] = e;
  }
  tail_order order{one_alignment && common_alignment > table->entry_size ? common_alignment : 0};
  std::sort(entries, entries + n, order);
  zaf_merge_entry *candidate = nullptr;
  for (size_t i = n; i-- > 0;) {
    zaf_merge_entry *e = entries[i];
    e->length += table->entry_size;
    if (candidate && candidate->alignment >= e->alignment &&
        (candidate->length - e->length) % e->alignment == 0 && e->length < candidate->length &&
        memcmp(bytes_of(candidate) + candidate->length - e->length, bytes_of(e), e->length) == 0) {
      e->place.container = candidate;
      e->alignment = 0;
    } else {
      candidate = e;
    }
  }
  free(entries);
  return true;
}

// Gives every written entry its offset and returns the chain's size; folded
// strings leave the list and take their place inside their container.
uint64_t place_entries(zaf_merge_table *table) {
  uint64_t size = 0;
  for (zaf_merge_entry *e = table->first; e; e = e->next) {
    if (e->alignment == 0) continue;
    size = round_up(size, e->alignment);
    e->place.offset = size;
    size += e->length;
  }
  if (!table->strings) return size;
  zaf_merge_entry **link = &table->first;
  table->last = nullptr;
  while (zaf_merge_entry *e = *link) {
    if (e->alignment != 0) {
      table->last = e;
      link = &e->next;
      continue;
    }
    zaf_merge_entry *container = e->place.container;
    e->alignment = container->alignment;
    e->place.offset = container->place.offset + container->length - e->length;
    *link = e->next;
    e->next = nullptr;
  }
  return size;
}

void leave_merging(zaf_file *file, zaf_merge_sect_info *info, void (*remove_hook)(zaf_file *, zaf_sect *)) {
  if (info->slot) *info->slot = nullptr;
  map_free(info);
  if (remove_hook) remove_hook(file, info->section);
}

bool merge_chain(zaf_file *file, zaf_merge_chain *chain, void (*remove_hook)(zaf_file *, zaf_sect *)) {
  zaf_merge_table *table = chain->table;
  // Sections that cannot take part leave the chain.
  zaf_merge_sect_info **link = &chain->first;
  chain->last = nullptr;
  while (zaf_merge_sect_info *info = *link) {
    zaf_sect *section = info->section;
    unsigned char *buffer = nullptr;
    // A section that cannot lie inside its file gets no buffer.
    bool readable = !(section->flags & ZAF_SECT_EXCLUDE) && !_zaf_section_size_exceeds_file(section->owner, section);
    if (readable) {
      section->raw_size = section->size;
      buffer = static_cast<unsigned char *>(zaf_heap_alloc(section->size + table->entry_size));
      readable = buffer != nullptr;
      if (readable) {
        memset(buffer + section->size, 0, table->entry_size);
        readable = zaf_section_full_contents(section->owner, section, &buffer);
      }
    }
    if (!readable) {
      free(buffer);
      *link = info->next;
      leave_merging(file, info, remove_hook);
      continue;
    }
    uint64_t alignment = uint64_t{1} << (section->align_power * octets_of(section));
    bool recorded = record_entries(table, info, buffer, section->size, alignment);
    free(buffer);
    if (!recorded) return false;
    chain->last = info;
    link = &info->next;
  }
  if (!chain->first) return true;

  if (table->strings && !merge_tails(table)) return false;
  uint64_t size = place_entries(table);

  zaf_merge_sect_info *first = chain->first;
  ZAF_ASSERT(first->entries == nullptr);
  first->entries = table->first;
  bool all_aligned = true;
  for (zaf_merge_sect_info *info = chain->first; info; info = info->next) {
    uint64_t alignment = uint64_t{1} << (info->section->align_power * octets_of(info->section));
    if (info->section->raw_size % alignment != 0) all_aligned = false;
    info->first_section = first->section;
  }
  if (all_aligned) {
    const zaf_sect *last = chain->last->section;
    size = round_up(size, uint64_t{1} << (last->align_power * octets_of(last)));
  }
  first->section->size = size;
  for (zaf_merge_sect_info *info = first->next; info; info = info->next)
    if (info->section->info_kind == 2) info->section->flags |= ZAF_SECT_EXCLUDE | ZAF_SECT_KEEP;
  return true;
}

// Where the writer puts a chain's bytes: the output stream, through a
// block, or an output section's contents buffer.
struct merged_sink {
  zaf_file *output;
  unsigned char *memory;  // null: the stream
  uint64_t written;
  unsigned char block[16384];
  size_t held;

  bool flush() {
    if (held != 0 && zaf_io_write(block, held, output) != static_cast<int64_t>(held)) return false;
    held = 0;
    return true;
  }
  bool put(const unsigned char *bytes, uint64_t count) {
    written += count;
    if (memory) {
      if (bytes)
        memcpy(memory, bytes, count);
      else
        memset(memory, 0, count);
      memory += count;
      return true;
    }
    while (count != 0) {
      if (held == sizeof block && !flush()) return false;
      size_t piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof block - held));
      if (bytes) {
        memcpy(block + held, bytes, piece);
        bytes += piece;
      } else {
        memset(block + held, 0, piece);
      }
      held += piece;
      count -= piece;
    }
    return true;
  }
  bool pad(uint64_t count) { return put(nullptr, count); }
};

// Fills in the output offsets of a section's map and, memory allowing, the
// index of 32-byte blocks.
void prepare_lookup(zaf_merge_sect_info *info) {
  for (uint32_t i = 0; i < info->map_count; i++) info->map_targets[i].output = info->map_targets[i].entry->place.offset;
  info->index_state = 1;
  uint64_t raw = info->section->raw_size;
  uint64_t blocks = (raw + index_block - 1) / index_block;
  auto *index = static_cast<uint32_t *>(zaf_heap_alloc(blocks * sizeof(uint32_t)));
  if (!index) return;
  uint32_t position = 0;
  for (uint64_t b = 0; b < blocks; b++) {
    uint64_t start = b * index_block;
    while (position < info->map_count && info->map_offsets[position] <= start) position++;
    index[b] = position;
  }
  info->index = index;
  info->index_state = 2;
}

}  // namespace

void _zaf_merge_set_hash(zaf_merge_hash_fn hash) { merge_hash = hash; }

bool _zaf_add_merge_section(zaf_file *file, zaf_merge_chain **chains, zaf_sect *section, void **record_slot) {
  if ((section->owner && (section->owner->flags & ZAF_FILE_DYNAMIC)) || !(section->flags & ZAF_SECT_MERGE))
    ZAF_INTERNAL_ERROR();
  *record_slot = nullptr;
  uint64_t size = section->size;
  uint32_t entry_size = section->entry_size;
  if (size == 0 || !(section->flags & ZAF_SECT_CONTENTS) || (section->flags & ZAF_SECT_EXCLUDE)) return true;
  if (entry_size == 0 || size % entry_size != 0 || size > 0xffffffffu || (section->flags & ZAF_SECT_RELOC))
    return true;
  uint64_t power = uint64_t{section->align_power} * octets_of(section);
  if (power > 31) return true;
  uint64_t align = uint64_t{1} << power;
  bool strings = (section->flags & ZAF_SECT_STRINGS) != 0;
  if (entry_size < align && (!power_of_two(entry_size) || !strings)) return true;
  if (entry_size > align && entry_size % align != 0) return true;

  auto *info = zaf_pool_new<zaf_merge_sect_info>(file, 1);
  if (!info) return false;
  info->section = section;
  info->slot = record_slot;

  const uint32_t kind = ZAF_SECT_MERGE | ZAF_SECT_STRINGS;
  zaf_merge_chain *chain = *chains;
  for (; chain; chain = chain->next) {
    const zaf_sect *first = chain->first->section;
    if ((first->flags & kind) == (section->flags & kind) && first->entry_size == entry_size &&
        first->align_power == section->align_power && first->output_section == section->output_section)
      break;
  }
  if (!chain) {
    chain = zaf_pool_new<zaf_merge_chain>(file, 1);
    if (!chain) return false;
    chain->table = table_new(entry_size, strings);
    if (!chain->table) return false;
    chain->next = *chains;
    *chains = chain;
  }
  info->chain = chain;
  if (chain->last)
    chain->last->next = info;
  else
    chain->first = info;
  chain->last = info;
  *record_slot = info;
  return true;
}

bool _zaf_merge_registered_sections(zaf_file *file, zaf_link_params *, zaf_merge_chain **chains,
                                    void (*remove_hook)(zaf_file *file, zaf_sect *section)) {
  for (zaf_merge_chain *chain = *chains; chain; chain = chain->next)
    if (!merge_chain(file, chain, remove_hook)) return false;
  return true;
}

bool _zaf_write_merged_section(zaf_file *output, zaf_sect *section, void *record) {
  auto *info = static_cast<zaf_merge_sect_info *>(record);
  if (!info) return false;
  if (!info->entries) return true;
  zaf_sect *out = section->output_section;
  auto *sink = static_cast<merged_sink *>(zaf_heap_alloc(sizeof(merged_sink)));
  if (!sink) return false;
  sink->output = output;
  sink->memory = nullptr;
  sink->written = 0;
  sink->held = 0;
  const elf_sect_data *data = zaf_elf_section_data(out);
  unsigned opb = octets_of(section);
  if (data && data->header.offset == UINT64_MAX) {
    // An output section placed when written gets a buffer unless the ELF
    // writer ignores what is written to it (".ctf" sections of a link,
    // which a mergeable input may name): the merged bytes go the same way.
    if (!out->contents) {
      free(sink);
      return true;
    }
    sink->memory = out->contents + section->output_offset * opb;
  } else if (zaf_io_seek(output, static_cast<int64_t>(out->file_pos + section->output_offset * opb), SEEK_SET) != 0) {
    free(sink);
    return false;
  }
  ZAF_ASSERT(info->section == section);
  ZAF_ASSERT(info->chain->first == info);
  bool ok = true;
  for (const zaf_merge_entry *e = info->entries; e && ok; e = e->next) {
    if (e->length == 0) continue;
    ZAF_ASSERT(e->alignment != 0);
    if (e->alignment != 0) ok = sink->pad(round_up(sink->written, e->alignment) - sink->written);
    ok = ok && sink->put(bytes_of(e), e->length);
  }
  if (ok && sink->written < section->size) ok = sink->pad(section->size - sink->written);
  ok = ok && (sink->memory || sink->flush());
  free(sink);
  return ok;
}

uint64_t _zaf_merged_offset_lookup(zaf_file *, zaf_sect **section, void *record, uint64_t offset) {
  auto *info = static_cast<zaf_merge_sect_info *>(record);
  if (!info) return offset;
  zaf_sect *s = info->section;
  if (offset >= s->raw_size) {
    if (offset > s->raw_size) {
      _zaf_report_error("%pB: access beyond end of merged section (%ld)", s->owner, static_cast<long>(offset));
      if (info->chain) info->chain->access_beyond_end = true;
    }
    return info->entries ? s->size : 0;
  }
  if (info->index_state == 0) prepare_lookup(info);
  uint32_t position;
  if (info->index_state == 2) {
    position = info->index[offset / index_block];
    while (info->map_offsets[position] <= offset) position++;
  } else {
    // No index: the first position past offset by binary search.
    position = static_cast<uint32_t>(
        std::upper_bound(info->map_offsets, info->map_offsets + info->map_count + 1, offset,
                         [](uint64_t value, uint32_t element) { return value < element; }) -
        info->map_offsets);
  }
  position--;
  *section = info->first_section;
  return info->map_targets[position].output + (offset - info->map_offsets[position]);
}

bool _zaf_merge_access_failed(const zaf_merge_chain *chains) {
  for (const zaf_merge_chain *chain = chains; chain; chain = chain->next)
    if (chain->access_beyond_end) return true;
  return false;
}

void _zaf_merge_info_release(zaf_merge_chain *chains) {
  for (zaf_merge_chain *chain = chains; chain; chain = chain->next) {
    for (zaf_merge_sect_info *info = chain->first; info; info = info->next) map_free(info);
    table_free(chain->table);
    chain->table = nullptr;
  }
}
