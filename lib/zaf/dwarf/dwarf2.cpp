// The DWARF reader's per-file state, its debug sections, and the reading of
// units, abbreviation tables and attribute values.

#include "zaf/dwarf/dwarf2.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "util/hashtab.h"
#include "util/splay.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/libzaf.h"

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DWARF2_BULK_POISON 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(DWARF2_BULK_POISON)
#define DWARF2_BULK_POISON 1
#endif
#ifdef DWARF2_BULK_POISON
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

const dwarf2_section_name_pair dwarf2_debug_section_names[DWARF2_SECTION_ROWS + 1] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglist"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

// ---- Bounded reads ------------------------------------------------------------------------

uint64_t dwarf2_read_fixed_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end,
                                unsigned bytes) {
  const unsigned char *p = *cursor;
  if (p >= end || static_cast<size_t>(end - p) < bytes) {
    *cursor = end > p ? end : p;
    return 0;
  }
  *cursor = p + bytes;
  const zaf_target_ops *t = file->target;
  switch (bytes) {
    case 1: return p[0];
    case 2: return t->read_u16(p);
    case 4: return t->read_u32(p);
    case 8: return t->read_u64(p);
    default: return 0;
  }
}

uint64_t _zaf_dwarf2_read_u24(const zaf_file *file, const unsigned char **cursor, const unsigned char *end) {
  const unsigned char *p = *cursor;
  size_t left = p < end ? static_cast<size_t>(end - p) : 0;
  unsigned char bytes[3] = {0, 0, 0};
  size_t take = left < 3 ? left : 3;
  memcpy(bytes, p, take);
  *cursor = p + take;
  if (file->target->data_byte_order == ZAF_ORDER_LITTLE) return bytes[0] | (bytes[1] << 8) | (uint64_t{bytes[2]} << 16);
  return (uint64_t{bytes[0]} << 16) | (bytes[1] << 8) | bytes[2];
}

uint64_t dwarf2_uleb_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end) {
  // Up to nine bytes, all there, cannot overflow: read here, three and
  // four bytes (offsets and addresses) at once.
  const unsigned char *p = *cursor;
  if (end - p >= 4 && (p[0] & p[1] & 0x80)) {
    uint64_t low = (p[0] & 0x7fu) | (p[1] & 0x7fu) << 7;
    if (!(p[2] & 0x80)) {
      *cursor = p + 3;
      return low | uint64_t{p[2]} << 14;
    }
    if (!(p[3] & 0x80)) {
      *cursor = p + 4;
      return low | uint64_t{p[2] & 0x7fu} << 14 | uint64_t{p[3]} << 21;
    }
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < 9 && p + i < end; i++) {
    value |= uint64_t{p[i] & 0x7fu} << (7 * i);
    if (!(p[i] & 0x80)) {
      *cursor = p + i + 1;
      return value;
    }
  }
  return zaf_read_leb128_bounded(file, cursor, false, end);
}
int64_t dwarf2_sleb_long(const zaf_file *file, const unsigned char **cursor, const unsigned char *end) {
  if (*cursor >= end) return 0;
  return static_cast<int64_t>(zaf_read_leb128_bounded(file, cursor, true, end));
}

const char *dwarf2_string_at(const unsigned char *buffer, uint64_t size, uint64_t offset) {
  // Section buffers carry a zero byte after their contents.
  if (!buffer || offset >= size) return nullptr;
  const char *s = reinterpret_cast<const char *>(buffer + offset);
  return *s ? s : nullptr;
}

// ---- Spread addresses while a lookup runs ----------------------------------------------------

namespace {

// The state of the lookup that runs, when its relocatable object's
// sections have not been given their spread addresses yet.
thread_local dwarf2_reader_state *pending_spread = nullptr;

void apply_spread(dwarf2_reader_state *state) {
  for (int32_t i = 0; i < state->adjusted_count; i++) {
    dwarf2_adjusted_section &r = state->adjusted[i];
    r.original_address = r.section->vma;
    r.section->vma = r.adjusted_address;
  }
  state->spread_applied = true;
}

void dwarf2_apply_pending_spread() {
  dwarf2_reader_state *state = pending_spread;
  if (state && state->spread_pending && !state->spread_applied) apply_spread(state);
}

// The adjusted record of a section, or null.
const dwarf2_adjusted_section *adjusted_record(const dwarf2_reader_state *state, const zaf_sect *section) {
  const uint32_t *begin = state->adjusted_order, *end = begin + state->adjusted_count;
  const uint32_t *at = std::lower_bound(begin, end, section, [state](uint32_t i, const zaf_sect *key) {
    return std::less<const zaf_sect *>()(state->adjusted[i].section, key);
  });
  return at != end && state->adjusted[*at].section == section ? &state->adjusted[*at] : nullptr;
}

}  // namespace

uint64_t dwarf2_lookup_address(dwarf2_reader_state *state, const zaf_sect *section) {
  if (state && state->spread_pending && !state->spread_applied) {
    // A section that is its own output section lies where its record
    // puts it, or where it is; any other lies by its output section.
    if (state->adjusted_order && (!section->output_section || section->output_section == section)) {
      const dwarf2_adjusted_section *r = adjusted_record(state, section);
      return r ? r->adjusted_address : section->vma;
    }
    apply_spread(state);
  }
  return dwarf2_section_address(section);
}

// ---- Loading sections ------------------------------------------------------------------------

namespace {

// A section whose stored bytes sit behind an ELF compression header that
// reads do not undo: an unknown compression type, or a file opened without
// decompression.  Its bytes are not DWARF.
bool compressed_as_stored(zaf_file *file, zaf_sect *section) {
  return section->compress_status == 0 && zaf_compression_header_size(file, section) != 0;
}

// Debug sections of relocatable objects are read with their relocations
// applied.  A compressed section that cannot be read plain (a stream that
// is damaged or does not fill the size its header claims, or a header that
// is not undone) is reported.
bool read_section_into(zaf_file *file, zaf_sect *section, zaf_sym **symbols, unsigned char *buffer) {
  // Relocations see the section addresses of the lookup that reads.
  dwarf2_apply_pending_spread();
  bool compressed = section->compress_status >= 2 || compressed_as_stored(file, section);
  if (!compressed_as_stored(file, section) && zaf_section_contents_relocated(file, section, buffer, symbols))
    return true;
  if (compressed) {
    _zaf_report_error("DWARF error: unable to decompress section %s", section->name);
    zaf_set_error(ZAF_E_BAD_VALUE);
  }
  return false;
}

// A section by the pair's plain name, else by its compressed name, else by
// the whole ".zdebug_" form of the plain name where the table's compressed
// name is cut short (".zdebug_rnglist" for ".debug_rnglists").
zaf_sect *find_pair(zaf_file *file, const dwarf2_section_name_pair *pair) {
  zaf_sect *s = zaf_find_section(file, pair->plain);
  if (!s && pair->compressed) s = zaf_find_section(file, pair->compressed);
  if (s || strncmp(pair->plain, ".debug_", 7) != 0) return s;
  char full[64];
  int n = snprintf(full, sizeof full, ".z%s", pair->plain + 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof full) return nullptr;
  if (pair->compressed && strcmp(full, pair->compressed) == 0) return nullptr;
  return zaf_find_section(file, full);
}


// Whether the stored bytes of a section can be there: a file of unknown
// size must hold the range's last byte before memory is set aside for it.
bool stored_range_readable(zaf_file *file, zaf_sect *s, uint64_t amount) {
  bool stored = (s->flags & ZAF_SECT_CONTENTS) && !(s->flags & (ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE));
  return !stored || s->compress_status != 0 || _zaf_range_readable(file, s->file_pos, amount);
}

bool check_offset(const dwarf2_section_name_pair *pair, uint64_t offset, uint64_t size) {
  if (offset != 0 && offset >= size) {
    _zaf_report_error("DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                      static_cast<unsigned long>(offset), pair->plain, static_cast<unsigned long>(size));
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  return true;
}

bool is_info_name(const char *name) {
  return strcmp(name, ".debug_info") == 0 || strcmp(name, ".zdebug_info") == 0 ||
         strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
}

// A mapping of the amount bytes of a section that are its contents as
// stored, and of the byte after them, which is set to 0; null when the
// section is not stored so, lies in an archive, ends the file, or the file
// cannot be mapped.  Small sections are copied.
unsigned char *map_section(zaf_file *file, zaf_sect *s, uint64_t amount, dwarf2_section_mapping *mapping) {
  if (amount < zaf_min_mmap_size || s->compress_status != 0 || s->mapped_in_place || compressed_as_stored(file, s))
    return nullptr;
  if (!(s->flags & ZAF_SECT_CONTENTS) || (s->flags & (ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE | ZAF_SECT_ZERO_READ)))
    return nullptr;
  // Relocations are applied to the debug sections of relocatable objects.
  bool relocatable = (file->flags & ZAF_FILE_RELOCS) && !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
  if (relocatable && (s->flags & ZAF_SECT_RELOC)) return nullptr;
  uint64_t origins, end;
  if (_zaf_outermost(file, &origins) != file || origins != 0) return nullptr;
  uint64_t file_size = zaf_io_file_size(file);
  if (!_zaf_add_ok(s->file_pos, amount, &end) || end >= file_size || s->file_pos > static_cast<uint64_t>(INT64_MAX))
    return nullptr;
  if (zaf_io_seek(file, static_cast<int64_t>(s->file_pos), SEEK_SET) != 0) return nullptr;
  void *data, *base;
  size_t length;
  if (_zaf_map_range(file, amount + 1, &data, &base, &length) != zaf_map_outcome::mapped) return nullptr;
  auto *bytes = static_cast<unsigned char *>(data);
  bytes[amount] = 0;  // a private page of its own
  *mapping = {bytes, base, length, amount, _zaf_outermost(file, &origins)->io == &_zaf_cache_io, nullptr, 0, 0};
  return bytes;
}

// _zaf_dwarf2_load_section; with fs, a large section stored plain is mapped
// instead of copied while fs has room to keep the mapping.
bool load_section(dwarf2_file_sections *fs, zaf_file *file, const dwarf2_section_name_pair *pair, zaf_sym **symbols,
                  uint64_t offset, unsigned char **buffer, uint64_t *size) {
  if (!*buffer && *size == DWARF2_UNREADABLE_SIZE) {
    // Reported when it was first read.
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (!*buffer) {
    zaf_sect *s = find_pair(file, pair);
    if (!s) {
      _zaf_report_error("DWARF error: can't find %s section.", pair->plain);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (!(s->flags & ZAF_SECT_CONTENTS)) {
      _zaf_report_error("DWARF error: section %s has no contents", s->name);
      zaf_set_error(ZAF_E_NO_CONTENTS);
      return false;
    }
    if (_zaf_section_size_exceeds_file(file, s)) {
      _zaf_report_error("DWARF error: section %s is too big", s->name);
      *size = DWARF2_UNREADABLE_SIZE;
      return false;
    }
    uint64_t amount = _zaf_section_readable_size(file, s);
    if (amount == UINT64_MAX) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    if (!stored_range_readable(file, s, amount)) return false;
    if (fs && fs->mapping_count < DWARF2_MAPPED_SECTIONS) {
      if (unsigned char *mapped = map_section(file, s, amount, &fs->mappings[fs->mapping_count])) {
        fs->mapping_count++;
        *buffer = mapped;
        *size = amount;
        return check_offset(pair, offset, *size);
      }
    }
    auto *contents = static_cast<unsigned char *>(zaf_heap_alloc(amount + 1));
    if (!contents) return false;
    if (amount && !read_section_into(file, s, symbols, contents)) {
      free(contents);
      // Its bytes would not read any better next time.
      *size = DWARF2_UNREADABLE_SIZE;
      return false;
    }
    contents[amount] = 0;
    *buffer = contents;
    *size = amount;
  }
  return check_offset(pair, offset, *size);
}

}  // namespace

bool dwarf2_load_section_long(dwarf2_file_sections *fs, const dwarf2_section_name_pair *pair, uint64_t offset,
                              unsigned char **buffer, uint64_t *size) {
  return load_section(fs, fs->file, pair, fs->symbols, offset, buffer, size);
}

void dwarf2_free_section(dwarf2_file_sections *fs, unsigned char *buffer) {
  for (uint32_t i = 0; i < fs->mapping_count; i++) {
    if (fs->mappings[i].data == buffer) {
      _zaf_munmap_temporary(fs->mappings[i].base, fs->mappings[i].length);
      free(fs->mappings[i].done);
      fs->mappings[i] = fs->mappings[--fs->mapping_count];
      return;
    }
  }
  free(buffer);
}

namespace {

// The whole pages of a mapping within span, as addresses [*first, *last);
// the page that holds the closing 0 is never among them.
void whole_pages(const dwarf2_section_mapping &m, dwarf2_section_span span, uintptr_t *first, uintptr_t *last) {
  auto at = reinterpret_cast<uintptr_t>(m.data);
  uintptr_t page = zaf_page_size;
  *first = (at + span.from + page - 1) & ~(page - 1);
  *last = std::min((at + span.to) & ~(page - 1), (at + m.size) & ~(page - 1));
  if (*last < *first) *last = *first;
}

}  // namespace

void dwarf2_section_done(dwarf2_file_sections *fs, const unsigned char *buffer, uint64_t from, uint64_t to) {
  dwarf2_section_mapping *m = nullptr;
  for (uint32_t i = 0; i < fs->mapping_count && !m; i++)
    if (fs->mappings[i].data == buffer) m = &fs->mappings[i];
  if (!m || !m->of_file) return;
  to = std::min(to, m->size);
  if (from >= to) return;
  // The parts it meets or touches are taken into one.
  dwarf2_section_span *begin = m->done, *end = m->done + m->done_count;
  dwarf2_section_span *lo = std::lower_bound(begin, end, from, [](const dwarf2_section_span &d, uint64_t f) {
    return d.to < f;
  });
  dwarf2_section_span *hi = lo;
  dwarf2_section_span merged = {from, to};
  while (hi < end && hi->from <= to) {
    merged.from = std::min(merged.from, hi->from);
    merged.to = std::max(merged.to, hi->to);
    hi++;
  }
  // Its whole pages go back, again those of the parts it took in: a read
  // fault maps the neighbouring pages the system holds too.
  uintptr_t first, last;
  whole_pages(*m, merged, &first, &last);
  if (first < last) (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
  // The list keeps the merged part in place of those it took in.
  size_t index = static_cast<size_t>(lo - begin);
  size_t taken = static_cast<size_t>(hi - lo);
  if (taken == 0) {
    if (m->done_count == m->done_capacity) {
      uint32_t capacity = m->done_capacity ? m->done_capacity * 2 : 8;
      auto *grown = static_cast<dwarf2_section_span *>(realloc(m->done, capacity * sizeof(dwarf2_section_span)));
      // Without room the part is not listed: its pages may stay.
      if (!grown) return;
      m->done = grown;
      m->done_capacity = capacity;
    }
    memmove(m->done + index + 1, m->done + index, (m->done_count - index) * sizeof *m->done);
    m->done_count++;
  } else if (taken > 1) {
    memmove(m->done + index + 1, m->done + index + taken, (m->done_count - index - taken) * sizeof *m->done);
    m->done_count -= static_cast<uint32_t>(taken - 1);
  }
  m->done[index] = merged;
}

bool _zaf_dwarf2_load_section(zaf_file *file, const dwarf2_section_name_pair *pair, zaf_sym **symbols,
                              uint64_t offset, unsigned char **buffer, uint64_t *size) {
  return load_section(nullptr, file, pair, symbols, offset, buffer, size);
}

zaf_sect *_zaf_dwarf2_next_info_section(zaf_file *file, const dwarf2_section_name_pair *names, zaf_sect *after) {
  if (!after) {
    zaf_sect *s = zaf_find_section(file, names[DWARF2_INFO].plain);
    if (s && (s->flags & ZAF_SECT_CONTENTS)) return s;
    s = zaf_find_section(file, names[DWARF2_INFO].compressed);
    if (s && (s->flags & ZAF_SECT_CONTENTS)) return s;
    for (s = file->sections; s; s = s->next)
      if ((s->flags & ZAF_SECT_CONTENTS) && strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return s;
    return nullptr;
  }
  for (zaf_sect *s = after->next; s; s = s->next)
    if ((s->flags & ZAF_SECT_CONTENTS) && is_info_name(s->name)) return s;
  return nullptr;
}

// ---- Spreading section addresses ---------------------------------------------------------------

namespace {

bool spread_candidate(const zaf_sect *s, bool own_file) {
  bool standalone = !s->output_section || s->output_section == s || (s->flags & ZAF_SECT_DEBUG);
  if (!standalone) return false;
  if (strcmp(s->name, ".debug_info") == 0 || strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return true;
  return own_file && (s->flags & ZAF_SECT_ALLOC);
}

uint64_t section_span(const zaf_sect *s) { return s->raw_size ? s->raw_size : s->size; }

// A separate debug file lists the file's sections first, in the same
// order, ahead of its own debug sections: each of them that keeps its
// counterpart's name takes the counterpart's place, so that relocations
// against it give the addresses the lookups use.
void give_debug_file_addresses(const zaf_file *file, zaf_file *debug) {
  const zaf_sect *s = file->sections;
  for (zaf_sect *d = debug->sections; s && d && !(d->flags & ZAF_SECT_DEBUG); s = s->next, d = d->next) {
    if (strcmp(s->name, d->name) != 0) continue;
    d->output_section = s->output_section;
    d->output_offset = s->output_offset;
    d->vma = s->vma;
  }
}

}  // namespace

void dwarf2_restore_addresses(dwarf2_reader_state *state) {
  if (pending_spread == state) pending_spread = nullptr;
  bool applied = state->spread_applied;
  state->spread_pending = false;
  state->spread_applied = false;
  if (!applied || state->adjusted_count <= 0) return;
  for (int32_t i = 0; i < state->adjusted_count; i++)
    state->adjusted[i].section->vma = state->adjusted[i].original_address;
}

bool _zaf_dwarf2_spread_section_addresses(zaf_file *file, dwarf2_reader_state *state) {
  if (state->adjusted_count > 0) {
    apply_spread(state);
    return true;
  }
  if (state->adjusted_count < 0) return true;
  zaf_file *files[2] = {file, state->main.file != file ? state->main.file : nullptr};
  uint64_t count = 0;
  for (zaf_file *f : files) {
    if (!f) continue;
    for (zaf_sect *s = f->sections; s; s = s->next)
      if (spread_candidate(s, f == file)) count++;
  }
  if (count <= 1) {
    state->adjusted_count = -1;
    return true;
  }
  if (count > INT32_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *records = static_cast<dwarf2_adjusted_section *>(zaf_heap_alloc(count * sizeof(dwarf2_adjusted_section)));
  if (!records) return false;
  uint64_t debug_offset = 0, alloc_offset = 0;
  uint32_t n = 0;
  for (zaf_file *f : files) {
    if (!f) continue;
    for (zaf_sect *s = f->sections; s; s = s->next) {
      if (!spread_candidate(s, f == file)) continue;
      bool is_debug = strcmp(s->name, ".debug_info") == 0 || strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0;
      uint64_t &running = is_debug ? debug_offset : alloc_offset;
      uint64_t align = s->align_power < 64 ? uint64_t{1} << s->align_power : 1;
      uint64_t address = (running + align - 1) & ~(align - 1);
      records[n++] = {s, address, s->vma};
      s->vma = address;
      running = address + section_span(s);
    }
  }
  state->adjusted = records;
  state->adjusted_count = static_cast<int32_t>(n);
  state->spread_applied = true;
  // Lookups find a section's record by its pointer.
  state->adjusted_order = static_cast<uint32_t *>(malloc(size_t{n} * sizeof(uint32_t)));
  if (state->adjusted_order) {
    for (uint32_t i = 0; i < n; i++) state->adjusted_order[i] = i;
    std::sort(state->adjusted_order, state->adjusted_order + n, [state](uint32_t a, uint32_t b) {
      return std::less<const zaf_sect *>()(state->adjusted[a].section, state->adjusted[b].section);
    });
  }
  if (files[1]) give_debug_file_addresses(file, files[1]);
  return true;
}

// ---- Creating, reusing and releasing the state ---------------------------------------------------

namespace {

void *heap_zeroed(size_t count, size_t size) { return calloc(count, size); }

bool state_still_valid(const dwarf2_reader_state *state, const zaf_file *file) {
  if (state->file_id != file->id || state->saved_count != file->section_count) return false;
  // A state that found no debug information holds nothing that depends on
  // where the sections lie; in a relocatable object whose sections the
  // spreading moves, it gives them their addresses itself.  Neither needs
  // the sections walked at every lookup.
  if (state->main.info_size == 0 || state->adjusted_count > 0) return true;
  if (!state->addresses_all) {
    // Only the sections the contents were made with need to stay put.
    for (uint32_t k = 0; k < state->relied_count; k++)
      if (dwarf2_section_address(state->relied[k].section) != state->relied[k].address) return false;
    return true;
  }
  uint32_t i = 0;
  for (const zaf_sect *s = file->sections; s; s = s->next, i++) {
    if (i >= state->saved_count) return false;
    uint64_t expected = state->saved_addresses[i];
    uint64_t now = dwarf2_section_address(s);
    // Sections this reader spread carry their adjusted address only while
    // a lookup runs; compare their own address.
    if (now != expected) return false;
  }
  return true;
}

}  // namespace

// A chunk of bulk blocks: this header, then the blocks in the order they
// were taken.
struct dwarf2_bulk_chunk {
  dwarf2_bulk_chunk *older;
  size_t size;  // bytes mapped, the header's included
  size_t used;  // bytes taken, the header's included
};

namespace {

// A large file's sections take large chunks, a small file's small ones;
// only the pages a chunk's blocks touch take memory.
constexpr size_t BULK_CHUNK = size_t{2} << 20;
constexpr size_t BULK_SMALL_CHUNK = size_t{64} << 10;
constexpr uint64_t BULK_LARGE_INFO = uint64_t{1} << 20;
constexpr size_t BULK_HEADER = 64;
static_assert(sizeof(dwarf2_bulk_chunk) <= BULK_HEADER);

// A chunk with room for bytes after its header, a multiple of granule
// (a power of two) in size; null when memory is short.
dwarf2_bulk_chunk *new_bulk_chunk(size_t bytes, size_t granule) {
  size_t size;
  if (__builtin_add_overflow(bytes, BULK_HEADER + granule - 1, &size)) return nullptr;
  size &= ~(granule - 1);
  void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto *chunk = static_cast<dwarf2_bulk_chunk *>(base);
  chunk->older = nullptr;
  chunk->size = size;
  chunk->used = BULK_HEADER;
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<unsigned char *>(chunk) + BULK_HEADER, size - BULK_HEADER);
  return chunk;
}

}  // namespace

void dwarf2_free_bulk(dwarf2_file_sections *fs) {
  for (dwarf2_bulk_chunk *chunk = fs->bulk; chunk;) {
    dwarf2_bulk_chunk *older = chunk->older;
    size_t size = chunk->size;
    ASAN_UNPOISON_MEMORY_REGION(chunk, size);
    munmap(chunk, size);
    chunk = older;
  }
  fs->bulk = nullptr;
  fs->bulk_last = nullptr;
}

namespace {

void free_sections(dwarf2_file_sections *fs) {
  for (dwarf2_unit_rec *u = fs->units; u; u = u->older) {
    if (!u->func_table_bulk) {
      free(u->func_table);
      free(u->func_table_wide_starts);
      free(u->func_table_functions);
    }
    dwarf2_free_origin_memos(u);
    if (!u->functions_bulk) free(u->functions);
    free(u->range_pairs);
    free(u->huge_ranges);
    free(u->file_pairs);
    free(u->other_names);
    free(u->far_callers);
  }
  if (fs->line_tables) splay_map_free(fs->line_tables);
  free(fs->open_rows);
  free(fs->open_stream);
  free(fs->die_marks);
  free(fs->scratch);
  dwarf2_free_spare_memos(fs);
  dwarf2_free_range_builds(fs);
  if (fs->abbrev_cache) open_hashtab_free(fs->abbrev_cache);
  if (fs->abbrev_shapes) open_hashtab_free(fs->abbrev_shapes);
  free(fs->abbrev_list);
  if (fs->unit_map) splay_map_free(fs->unit_map);
  for (unsigned char *buffer : {fs->info, fs->abbrev, fs->line, fs->str, fs->str_offsets, fs->addr, fs->line_str,
                                 fs->ranges, fs->rnglists})
    dwarf2_free_section(fs, buffer);
  free(fs->spare_row_bits);
  fs->spare_row_bits = nullptr;
  fs->spare_row_bits_capacity = 0;
  dwarf2_free_bulk(fs);
}

}  // namespace

unsigned char *dwarf2_scratch(dwarf2_file_sections *fs, size_t bytes) {
  if (bytes > fs->scratch_size) {
    // Nothing in it is kept: a new block, not a copy.
    size_t size = std::max(bytes, fs->scratch_size + fs->scratch_size / 2);
    free(fs->scratch);
    fs->scratch_size = 0;
    fs->scratch = static_cast<unsigned char *>(zaf_heap_alloc(size));
    if (!fs->scratch) return nullptr;
    fs->scratch_size = size;
  }
  return fs->scratch;
}

unsigned char *dwarf2_bulk_alloc(dwarf2_file_sections *fs, size_t bytes) {
  if (bytes > SIZE_MAX / 2) return nullptr;
  bytes = bytes ? (bytes + 15) & ~size_t{15} : 16;
  dwarf2_bulk_chunk *chunk = fs->bulk;
  if (!chunk || chunk->size - chunk->used < bytes) {
    chunk = new_bulk_chunk(bytes, fs->info_size >= BULK_LARGE_INFO ? BULK_CHUNK : BULK_SMALL_CHUNK);
    if (!chunk) return nullptr;
    chunk->older = fs->bulk;
    fs->bulk = chunk;
  }
  unsigned char *block = reinterpret_cast<unsigned char *>(chunk) + chunk->used;
  chunk->used += bytes;
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  fs->bulk_last = block;
  return block;
}

void dwarf2_bulk_shrink(dwarf2_file_sections *fs, unsigned char *block, size_t kept) {
  dwarf2_bulk_chunk *chunk = fs->bulk;
  if (!chunk || !block || block != fs->bulk_last) return;
  kept = kept ? (kept + 15) & ~size_t{15} : 16;
  size_t at = static_cast<size_t>(block - reinterpret_cast<unsigned char *>(chunk));
  if (kept >= chunk->used - at) return;
  ASAN_POISON_MEMORY_REGION(block + kept, chunk->used - at - kept);
  chunk->used = at + kept;
}

void dwarf2_rely_on_address(dwarf2_reader_state *state, const zaf_sect *section) {
  if (state->addresses_all || state->adjusted_count > 0) return;
  for (uint32_t k = 0; k < state->relied_count; k++)
    if (state->relied[k].section == section) return;
  if (!state->relied) state->relied = static_cast<dwarf2_relied_section *>(malloc(DWARF2_RELIED_MAX * sizeof *state->relied));
  if (!state->relied || state->relied_count == DWARF2_RELIED_MAX) {
    // Too many to list: every section is compared.
    state->addresses_all = true;
    return;
  }
  state->relied[state->relied_count++] = {section, dwarf2_section_address(section)};
}

uint64_t dwarf2_section_address(const zaf_sect *s) {
  if (s->output_section && s->output_section != s) return s->output_section->vma + s->output_offset;
  return s->vma;
}

bool dwarf2_init_file_sections(zaf_file *file, dwarf2_file_sections *fs) {
  fs->file = file;
  fs->abbrev_cache = open_hashtab_new(10, _zaf_dwarf2_abbrev_cache_hash, _zaf_dwarf2_abbrev_cache_eq,
                                      _zaf_dwarf2_free_abbrev_table, heap_zeroed, free);
  if (!fs->abbrev_cache) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  fs->trie_root = dwarf2_trie_new_leaf(file, 16);
  return fs->trie_root != nullptr;
}

void _zaf_dwarf2_release_reader(zaf_file *file, dwarf2_reader_state **state_ptr) {
  if (!file || !state_ptr || !*state_ptr) return;
  dwarf2_reader_state *state = *state_ptr;
  if (state->function_names) zaf_strhash_free(state->function_names);
  if (state->variable_names) zaf_strhash_free(state->variable_names);
  free_sections(&state->main);
  free_sections(&state->alt);
  free(state->saved_addresses);
  free(state->adjusted);
  free(state->adjusted_order);
  free(state->relied);
  free(state->spots);
  if (pending_spread == state) pending_spread = nullptr;
  if (state->owns_debug_file && state->debug_file) (void)zaf_close_file(state->debug_file);
  if (state->alt.file) (void)zaf_close_file(state->alt.file);
  memset(state, 0, sizeof *state);
  *state_ptr = nullptr;
}

zaf_file *dwarf2_open_separate_debug_file(zaf_file *file, const dwarf2_section_name_pair *names) {
  const char *dir = _zaf_debug_directory();
  char *path = zaf_find_debug_file_by_build_id(file, dir);
  if (!path) path = zaf_find_debug_file_by_link(file, dir);
  if (!path) return nullptr;
  zaf_file *debug = zaf_open_input(path, nullptr);
  free(path);
  if (!debug) return nullptr;
  debug->flags |= ZAF_FILE_DECOMPRESS;
  if (!zaf_identify_format(debug, ZAF_FORMAT_OBJECT) || !_zaf_dwarf2_next_info_section(debug, names, nullptr) ||
      !zaf_link_load_input_syms(debug)) {
    (void)zaf_close_file(debug);
    return nullptr;
  }
  return debug;
}

bool dwarf2_open_alternate(dwarf2_reader_state *state) {
  if (state->alt.file) return state->alt.abbrev_cache && state->alt.trie_root;
  zaf_file *named_by = state->main.file;
  if (!named_by) return false;
  char *path = zaf_find_debug_file_by_altlink(named_by, _zaf_debug_directory());
  if (!path) return false;
  zaf_file *alt = zaf_open_input(path, nullptr);
  free(path);
  if (!alt) return false;
  alt->flags |= ZAF_FILE_DECOMPRESS;
  if (!zaf_identify_format(alt, ZAF_FORMAT_OBJECT)) {
    (void)zaf_close_file(alt);
    return false;
  }
  // Kept even when its cache cannot be made: it is closed with the state.
  return dwarf2_init_file_sections(alt, &state->alt);
}

bool _zaf_dwarf2_load_debug_info(zaf_file *file, zaf_file *debug_file, const dwarf2_section_name_pair *names,
                                 zaf_sym **symbols, dwarf2_reader_state **state_ptr, bool spread) {
  dwarf2_reader_state *state = *state_ptr;
  if (state) {
    if (state_still_valid(state, file)) {
      if (state->main.info_size == 0) return false;
      if (!spread) return true;
      if (state->adjusted_count == 0) return _zaf_dwarf2_spread_section_addresses(file, state);
      // The sections get their spread addresses when the lookup needs
      // them all, which most lookups do not.
      state->spread_pending = state->adjusted_count > 0;
      if (state->spread_pending) pending_spread = state;
      return true;
    }
    _zaf_dwarf2_release_reader(file, state_ptr);
    memset(state, 0, sizeof *state);
  } else {
    state = zaf_pool_new<dwarf2_reader_state>(file, 1);
    if (!state) return false;
  }
  *state_ptr = state;

  state->names = names;
  state->main.symbols = symbols;
  state->file_id = file->id;
  state->saved_count = file->section_count;
  state->saved_addresses = static_cast<uint64_t *>(zaf_heap_alloc((file->section_count + 1) * sizeof(uint64_t)));
  if (!state->saved_addresses) return false;
  {
    uint32_t i = 0;
    for (zaf_sect *s = file->sections; s && i < file->section_count; s = s->next) state->saved_addresses[i++] = dwarf2_section_address(s);
  }
  zaf_file *reading = debug_file ? debug_file : file;
  if (reading == file && !_zaf_dwarf2_next_info_section(file, names, nullptr)) {
    // The debug information may live in a separate file.
    reading = dwarf2_open_separate_debug_file(file, names);
    if (!reading) return false;
    state->debug_file = reading;
    state->owns_debug_file = true;
    symbols = reading->symbols;
    state->main.symbols = symbols;
  }
  // Relocations, and a separate file's copies of the sections where the
  // spreading gives them the addresses of their counterparts, take the
  // addresses of any of the file's sections.  (The addresses a separate
  // file's information gives are its own: an executable's sections that
  // move change where a lookup looks, not what the state holds.)
  state->addresses_all =
      (reading != file && spread) ||
      ((file->flags & ZAF_FILE_RELOCS) && !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)));
  if (!dwarf2_init_file_sections(reading, &state->main)) return false;
  // The alternate file's cache and trie are made when it is opened.

  zaf_sect *first = _zaf_dwarf2_next_info_section(reading, names, nullptr);
  if (!first) return false;
  if (spread && !_zaf_dwarf2_spread_section_addresses(file, state)) return false;

  bool ok = true;
  zaf_sect *second = _zaf_dwarf2_next_info_section(reading, names, first);
  if (!second) {
    ok = dwarf2_load_section(&state->main, &names[DWARF2_INFO], 0, &state->main.info, &state->main.info_size);
  } else {
    uint64_t total = 0;
    for (zaf_sect *s = first; s && ok; s = _zaf_dwarf2_next_info_section(reading, names, s)) {
      if (_zaf_section_size_exceeds_file(reading, s) ||
          !stored_range_readable(reading, s, _zaf_section_readable_size(reading, s))) {
        ok = false;
        break;
      }
      if (!_zaf_add_ok(total, _zaf_section_readable_size(reading, s), &total) || total == UINT64_MAX) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        ok = false;
      }
    }
    unsigned char *buffer = ok ? static_cast<unsigned char *>(zaf_heap_alloc(total + 1)) : nullptr;
    if (!buffer) ok = false;
    uint64_t at = 0;
    for (zaf_sect *s = first; s && ok; s = _zaf_dwarf2_next_info_section(reading, names, s)) {
      uint64_t size = _zaf_section_readable_size(reading, s);
      if (size && !read_section_into(reading, s, symbols, buffer + at)) ok = false;
      at += size;
    }
    if (ok) {
      buffer[total] = 0;
      state->main.info = buffer;
      state->main.info_size = total;
    } else {
      free(buffer);
    }
  }
  if (!ok) {
    // Nothing of the file is read again: an empty .debug_info says so.
    state->main.info_size = 0;
    dwarf2_restore_addresses(state);
    return false;
  }
  state->main.info_cursor = state->main.info;
  return state->main.info_size != 0;
}

// ---- Cache and map helpers ---------------------------------------------------------------------------

uint32_t _zaf_dwarf2_abbrev_cache_hash(const void *entry) {
  auto *e = static_cast<const dwarf2_abbrev_cache_entry *>(entry);
  return open_hashtab_ptr_hash(reinterpret_cast<const void *>(static_cast<uintptr_t>(e->offset)));
}

int _zaf_dwarf2_abbrev_cache_eq(const void *entry, const void *key) {
  return static_cast<const dwarf2_abbrev_cache_entry *>(entry)->offset ==
         static_cast<const dwarf2_abbrev_cache_entry *>(key)->offset;
}

void _zaf_dwarf2_free_abbrev_table(void *entry) {
  // The table and its abbreviations lie in the file's arena.
  free(entry);
}

void _zaf_dwarf2_free_unit_key(uintptr_t key) { free(reinterpret_cast<void *>(key)); }

int _zaf_dwarf2_order_unit_keys(uintptr_t a, uintptr_t b) {
  auto *x = reinterpret_cast<const dwarf2_unit_key *>(a);
  auto *y = reinterpret_cast<const dwarf2_unit_key *>(b);
  if (x->end <= y->start) return -1;
  if (y->end <= x->start) return 1;
  return 0;
}

uint32_t _zaf_dwarf2_bias_name_hash(const void *entry) {
  return string_hash(static_cast<const zaf_sym *>(entry)->name);
}

int _zaf_dwarf2_bias_name_eq(const void *entry, const void *key) {
  return strcmp(static_cast<const zaf_sym *>(entry)->name, static_cast<const zaf_sym *>(key)->name) == 0;
}
