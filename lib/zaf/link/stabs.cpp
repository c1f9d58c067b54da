// Stabs sections in links: merging each input's .stab and .stabstr into the
// link's string table and header-file table, dropping the stabs of
// discarded code, writing the edited sections and mapping offsets.
#include "zaf/link/stabs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

namespace {

constexpr unsigned STRING_FIELD = 0;
constexpr unsigned TYPE_FIELD = 4;
constexpr unsigned DESC_FIELD = 6;
constexpr unsigned VALUE_FIELD = 8;

constexpr uint8_t N_HEADER = N_UNDF;  // the header entry of a stabs block

constexpr size_t CONTENTS_STEP = 32 * 1024;

// The string of an entry: base + index must start inside the string section
// and end there with a NUL; null otherwise.
const char *entry_string(const unsigned char *strings, uint64_t size, uint64_t base, uint64_t index) {
  uint64_t at;
  if (!_zaf_add_ok(base, index, &at) || at >= size) return nullptr;
  const char *start = reinterpret_cast<const char *>(strings) + at;
  return memchr(start, 0, size - at) ? start : nullptr;
}

void report_bad_string(zaf_file *file, zaf_sect *stab, uint64_t offset) {
  _zaf_report_error("%pB(%pA+%#lx): stabs entry has invalid string index", file, stab,
                    static_cast<unsigned long>(offset));
  zaf_set_error(ZAF_E_BAD_VALUE);
}

// A growing byte buffer: the include table's key of a header-file block.
struct contents_buffer {
  char *bytes;
  size_t length;
  size_t room;

  bool reserve(size_t more) {
    if (room - length > more) return true;  // room for the bytes and a NUL
    size_t wanted = room ? room : CONTENTS_STEP;
    while (wanted - length <= more) {
      if (wanted > SIZE_MAX / 2) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
      wanted *= 2;
    }
    auto *grown = static_cast<char *>(zaf_heap_resize(bytes, wanted));
    if (!grown) return false;
    bytes = grown;
    room = wanted;
    return true;
  }
  bool put(char c) {
    if (!reserve(1)) return false;
    bytes[length++] = c;
    return true;
  }
  bool put(const char *text, size_t count) {
    if (!reserve(count)) return false;
    memcpy(bytes + length, text, count);
    length += count;
    return true;
  }
};

inline constexpr uint64_t NONE = UINT64_MAX;

// The header-file blocks of a .stab, found in one walk: for an N_BINCL
// entry, the first entry of its own level (its contents) and the N_EINCL
// that closes it; for an entry of a block's own level, the next one.  A
// block is closed by its N_EINCL (blocks inside it counted), or ends without
// one at the next header or at the end; N_EXCL entries belong to no block.
struct block_plan {
  uint64_t *next;   // per entry, or NONE
  uint64_t *close;  // per entry, or NONE

  bool make(const unsigned char *stabs, uint64_t count) {
    uint64_t bytes;
    if (!_zaf_mul_ok(count, uint64_t{4 * sizeof(uint64_t)}, &bytes) || bytes > SIZE_MAX) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    next = static_cast<uint64_t *>(zaf_heap_alloc(static_cast<size_t>(bytes ? bytes : 1)));
    if (!next) return false;
    close = next + count;
    uint64_t *open = close + count;  // the blocks open at an entry, innermost last
    uint64_t *tail = open + count;   // the last entry of each open block's own level
    uint64_t depth = 0;
    for (uint64_t i = 0; i < count; i++) {
      next[i] = close[i] = NONE;
      switch (stabs[i * STAB_SIZE + TYPE_FIELD]) {
        case N_HEADER: depth = 0; break;
        case N_EXCL: break;
        case N_BINCL:
          open[depth] = i;
          tail[depth++] = NONE;
          break;
        case N_EINCL:
          if (depth != 0) close[open[--depth]] = i;
          break;
        default:
          if (depth == 0) break;
          (tail[depth - 1] == NONE ? next[open[depth - 1]] : next[tail[depth - 1]]) = i;
          tail[depth - 1] = i;
          break;
      }
    }
    return true;
  }
};

// Rebuilds the cumulative skips from the string indexes.
bool build_skips(zaf_file *file, zaf_stab_sect_info *info) {
  if (!info->cumulative_skips) {
    info->cumulative_skips = zaf_pool_new<uint64_t>(file, info->count);
    if (!info->cumulative_skips && info->count != 0) return false;
  }
  uint64_t skipped = 0;
  for (uint64_t i = 0; i < info->count; i++) {
    info->cumulative_skips[i] = skipped;
    if (info->string_indexes[i] == ZAF_STAB_REMOVED) skipped += STAB_SIZE;
  }
  return true;
}

void exclude(zaf_sect *section) { section->flags |= ZAF_SECT_EXCLUDE | ZAF_SECT_KEEP; }

// Sums the contents of the N_BINCL block at entry index i and looks the
// header file's name and those contents up in the include table; adds the
// block's exclusion record and removes the block when the same contents of
// that name were met before.  buffer is scratch space kept between blocks.
// Returns false with the status set on failure.
bool exclude_repeated_block(zaf_file *file, zaf_stab_info *info, zaf_stab_sect_info *sect_info, zaf_sect *stab,
                            const unsigned char *stabs, const block_plan &plan, const unsigned char *strings,
                            uint64_t strings_size, uint64_t base, uint64_t i, const char *name,
                            contents_buffer *buffer, uint64_t *skipped) {
  const zaf_target_ops *target = file->target;
  // The key: the name's length, ':', the name, then the contents; the
  // length keeps a name from running into the contents.
  char prefix[24];
  const size_t name_length = strlen(name);
  const int prefix_length = snprintf(prefix, sizeof prefix, "%zu:", name_length);
  buffer->length = 0;
  if (!buffer->put(prefix, static_cast<size_t>(prefix_length)) || !buffer->put(name, name_length)) return false;
  int64_t sum = 0;
  for (uint64_t j = plan.next[i]; j != NONE; j = plan.next[j]) {
    const unsigned char *entry = stabs + j * STAB_SIZE;
    const char *text = entry_string(strings, strings_size, base, target->read_u32(entry + STRING_FIELD));
    if (!text) {
      report_bad_string(file, stab, j * STAB_SIZE);
      return false;
    }
    // The file numbers of type references, "(N,M)", do not count.
    for (const char *p = text; *p; p++) {
      if (!buffer->put(*p)) return false;
      sum += static_cast<signed char>(*p);
      if (*p == '(')
        while (p[1] >= '0' && p[1] <= '9') p++;
    }
  }
  if (!buffer->put('\0')) return false;

  auto *include = static_cast<zaf_stab_include *>(zaf_strhash_lookup(&info->includes, buffer->bytes, true, true));
  auto *excl = zaf_pool_new<zaf_stab_excl>(file, 1);
  if (!include || !excl) return false;
  excl->offset = i * STAB_SIZE;
  excl->value = sum;
  excl->next = sect_info->excls;
  sect_info->excls = excl;

  if (!include->seen) {
    include->seen = true;
    excl->type = N_BINCL;
    return true;
  }
  excl->type = N_EXCL;
  for (uint64_t j = plan.next[i]; j != NONE; j = plan.next[j]) {
    sect_info->string_indexes[j] = ZAF_STAB_REMOVED;
    ++*skipped;
  }
  if (plan.close[i] != NONE) {
    sect_info->string_indexes[plan.close[i]] = ZAF_STAB_REMOVED;
    ++*skipped;
  }
  return true;
}

// The link's string table (the empty string first), include table and
// output .stabstr; nothing is kept when a step fails.
bool set_up(zaf_file *file, zaf_stab_info *info) {
  zaf_strtab *strings = zaf_strtab_create();
  if (!strings) return false;
  if (zaf_strtab_add(strings, "", true, true) == -1 ||
      !zaf_strhash_init(&info->includes, _zaf_stab_include_new, sizeof(zaf_stab_include))) {
    zaf_strtab_free(strings);
    return false;
  }
  info->stabstr = zaf_new_section_always_flags(
      file, ".stabstr", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_DEBUG | ZAF_SECT_LINKER_MADE);
  if (!info->stabstr) {
    zaf_strtab_free(strings);
    zaf_strhash_free(&info->includes);
    return false;
  }
  info->strings = strings;
  return true;
}

}  // namespace

zaf_strhash_entry *_zaf_stab_include_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<zaf_stab_include>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  if (!entry) return nullptr;
  static_cast<zaf_stab_include *>(entry)->seen = false;
  return entry;
}

bool _zaf_stabs_merge_into_link(zaf_file *file, zaf_stab_info *info, zaf_sect *stab, zaf_sect *stabstr,
                                void **section_info, uint64_t *string_offset) {
  if (stab->size == 0 || stabstr->size == 0 || !(stab->flags & ZAF_SECT_CONTENTS) ||
      !(stabstr->flags & ZAF_SECT_CONTENTS) || stab->size % STAB_SIZE != 0 || (stabstr->flags & ZAF_SECT_RELOC) ||
      stab->output_section == &zaf_abs_section || stabstr->output_section == &zaf_abs_section)
    return true;
  // Sections that cannot lie inside their file are left alone: their
  // entry count would size the work and memory, not the file.
  if (_zaf_section_size_exceeds_file(file, stab) || _zaf_section_size_exceeds_file(file, stabstr)) return true;

  bool first_input = false;
  if (!info->strings) {
    if (!set_up(file, info)) return false;
    first_input = true;
  }

  uint64_t count = stab->size / STAB_SIZE;
  auto *sect_info = zaf_pool_new<zaf_stab_sect_info>(file, 1);
  if (!sect_info) return false;
  sect_info->count = count;
  sect_info->string_indexes = zaf_pool_new<uint64_t>(file, count);
  if (!sect_info->string_indexes) return false;
  *section_info = sect_info;
  stab->raw_size = stab->size;

  unsigned char *stabs = nullptr;
  unsigned char *strings = nullptr;
  bool ok = zaf_section_full_contents(file, stab, &stabs) && zaf_section_full_contents(file, stabstr, &strings);
  block_plan plan{nullptr, nullptr};
  contents_buffer buffer{nullptr, 0, 0};
  if (ok && stabs) {
    bool blocks = false;
    for (uint64_t i = 0; i < count && !blocks; i++) blocks = stabs[i * STAB_SIZE + TYPE_FIELD] == N_BINCL;
    if (blocks) ok = plan.make(stabs, count);
  }
  uint64_t strings_size = stabstr->raw_size ? stabstr->raw_size : stabstr->size;
  const zaf_target_ops *target = file->target;
  uint64_t running = string_offset ? *string_offset : 0;
  uint64_t base = 0;
  uint64_t skipped = 0;
  bool header_kept = !first_input;
  for (uint64_t i = 0; ok && i < count; i++) {
    if (sect_info->string_indexes[i] == ZAF_STAB_REMOVED) continue;
    const unsigned char *entry = stabs + i * STAB_SIZE;
    uint8_t type = entry[TYPE_FIELD];
    if (type == N_HEADER) {
      base = running;
      running += target->read_u32(entry + VALUE_FIELD);
      if (string_offset) *string_offset = running;
      if (header_kept) {
        sect_info->string_indexes[i] = ZAF_STAB_REMOVED;
        skipped++;
        continue;
      }
      header_kept = true;
    }
    const char *text = entry_string(strings, strings_size, base, target->read_u32(entry + STRING_FIELD));
    if (!text) {
      report_bad_string(file, stab, i * STAB_SIZE);
      ok = false;
      break;
    }
    int64_t index = zaf_strtab_add(info->strings, text, true, true);
    if (index == -1) {
      ok = false;
      break;
    }
    sect_info->string_indexes[i] = static_cast<uint64_t>(index);
    if (type == N_BINCL)
      ok = exclude_repeated_block(file, info, sect_info, stab, stabs, plan, strings, strings_size, base, i, text,
                                  &buffer, &skipped);
  }
  free(plan.next);
  free(buffer.bytes);
  free(stabs);
  free(strings);
  if (!ok) return false;

  stab->size = (count - skipped) * STAB_SIZE;
  if (stab->size == 0) exclude(stab);
  exclude(stabstr);
  info->stabstr->size = zaf_strtab_size(info->strings);
  if (skipped != 0 && !build_skips(file, sect_info)) return false;
  return true;
}

bool _zaf_stabs_drop_removed_functions(zaf_file *file, zaf_sect *stab, void *section_info,
                                       bool (*deleted)(uint64_t offset, void *cookie), void *cookie) {
  auto *info = static_cast<zaf_stab_sect_info *>(section_info);
  uint64_t raw = stab->raw_size ? stab->raw_size : stab->size;
  if (stab->size == 0 || raw % STAB_SIZE != 0 || stab->output_section == &zaf_abs_section || !info) return false;
  unsigned char *stabs = nullptr;
  if (!zaf_section_full_contents(file, stab, &stabs) || !stabs) {
    free(stabs);
    return false;
  }
  enum { outside, in_kept, in_removed } state = outside;
  uint64_t count = std::min<uint64_t>(raw / STAB_SIZE, info->count);
  uint64_t removed = 0;
  const zaf_target_ops *target = file->target;
  for (uint64_t i = 0; i < count; i++) {
    if (info->string_indexes[i] == ZAF_STAB_REMOVED) continue;
    const unsigned char *entry = stabs + i * STAB_SIZE;
    uint8_t type = entry[TYPE_FIELD];
    bool remove = false;
    if (type == N_FUN && target->read_u32(entry + STRING_FIELD) == 0) {
      remove = state != in_kept;
      state = outside;
    } else if (type == N_FUN) {
      remove = deleted(i * STAB_SIZE + VALUE_FIELD, cookie);
      state = remove ? in_removed : in_kept;
    } else if (state == in_removed) {
      remove = true;
    } else if (state == outside && (type == N_STSYM || type == N_LCSYM)) {
      remove = deleted(i * STAB_SIZE + VALUE_FIELD, cookie);
    }
    if (remove) {
      info->string_indexes[i] = ZAF_STAB_REMOVED;
      removed++;
    }
  }
  free(stabs);
  if (removed == 0) return false;
  stab->size -= removed * STAB_SIZE;
  if (stab->size == 0) exclude(stab);
  (void)build_skips(file, info);
  return true;
}

bool _zaf_stabs_write_section(zaf_file *output, zaf_stab_info *info, zaf_sect *stab, void **section_info,
                              unsigned char *contents) {
  auto *sect_info = section_info ? static_cast<zaf_stab_sect_info *>(*section_info) : nullptr;
  if (!sect_info)
    return zaf_section_write_contents(output, stab->output_section, contents, stab->output_offset, stab->size);

  const zaf_target_ops *target = stab->owner->target;
  uint64_t raw = stab->raw_size;
  for (const zaf_stab_excl *e = sect_info->excls; e; e = e->next) {
    ZAF_ASSERT(e->offset < raw);
    if (e->offset >= raw) continue;
    target->write_32(static_cast<uint64_t>(e->value), contents + e->offset + VALUE_FIELD);
    contents[e->offset + TYPE_FIELD] = static_cast<unsigned char>(e->type);
  }
  unsigned char *to = contents;
  uint64_t count = std::min<uint64_t>(raw / STAB_SIZE, sect_info->count);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t index = sect_info->string_indexes[i];
    if (index == ZAF_STAB_REMOVED) continue;
    const unsigned char *from = contents + i * STAB_SIZE;
    if (to != from) memmove(to, from, STAB_SIZE);
    target->write_32(index, to + STRING_FIELD);
    if (to[TYPE_FIELD] == N_HEADER) {
      ZAF_ASSERT(to == contents);
      target->write_32(info->strings ? zaf_strtab_size(info->strings) : 0, to + VALUE_FIELD);
      const zaf_sect *out = stab->output_section;
      target->write_16((out ? out->size : stab->size) / STAB_SIZE - 1, to + DESC_FIELD);
    }
    to += STAB_SIZE;
  }
  uint64_t kept = static_cast<uint64_t>(to - contents);
  ZAF_ASSERT(kept == stab->size);
  return zaf_section_write_contents(output, stab->output_section, contents, stab->output_offset, kept);
}

bool _zaf_stabs_write_strings(zaf_file *output, zaf_stab_info *info) {
  zaf_sect *stabstr = info->stabstr;
  if (!stabstr || !info->strings) return true;
  bool ok = true;
  if (stabstr->output_section != &zaf_abs_section && stabstr->output_section) {
    zaf_sect *out = stabstr->output_section;
    uint64_t size = zaf_strtab_size(info->strings);
    ZAF_ASSERT(stabstr->output_offset + size <= out->size);
    ok = zaf_io_seek(output, static_cast<int64_t>(out->file_pos + stabstr->output_offset), SEEK_SET) == 0 &&
         zaf_strtab_write(output, info->strings);
  } else {
    return true;
  }
  zaf_strtab_free(info->strings);
  info->strings = nullptr;
  zaf_strhash_free(&info->includes);
  return ok;
}

uint64_t _zaf_stabs_map_offset(zaf_sect *stab, void *section_info, uint64_t offset) {
  const auto *info = static_cast<const zaf_stab_sect_info *>(section_info);
  if (!info) return offset;
  if (offset >= stab->raw_size) return offset + stab->size - stab->raw_size;
  if (!info->cumulative_skips) return offset;
  uint64_t i = offset / STAB_SIZE;
  if (i >= info->count) return offset;
  if (info->string_indexes[i] == ZAF_STAB_REMOVED) return UINT64_MAX;
  return offset - info->cumulative_skips[i];
}
