// The segment map of an output file: its allocated sections grouped into
// segments before layout, and the program-header size they need.
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/libzaf.h"

namespace {

// The program header type of an mbind section is this base plus the section's sh_info, so an
// sh_info of 2 gives 0x6474e557. A section with sh_info above MBIND_INFO_LIMIT gets no segment.
constexpr uint32_t PT_GNU_MBIND_LO = 0x6474e555;
constexpr uint32_t MBIND_INFO_LIMIT = 4096;

constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PT_DYNAMIC_TYPE = 2;
constexpr uint32_t PT_NOTE_TYPE = 4;
constexpr uint32_t PT_TLS_TYPE = 7;

const elf_shdr_rec &header_of(const zaf_sect *section) { return zaf_elf_section_data(section)->header; }

bool loaded(const zaf_sect *section) { return (section->flags & ZAF_SECT_LOAD) != 0; }

bool loaded_note(const zaf_sect *section) { return loaded(section) && header_of(section).type == SHT_NOTE; }

bool loaded_with_size(const zaf_sect *section) { return section && loaded(section) && section->size != 0; }

// The link's exception-frame header record, when the link table is an ELF one.
const eh_frame_hdr_state *eh_frame_hdr_of(zaf_link_params *params) {
  const elf_link_symtab *table = zaf_elf_link_table(params);
  return table ? table->eh_frame_info : nullptr;
}

// get_program_header_size and build_map both ask this, so that mbind headers are counted under the
// same condition as they are created.
bool mbind_layout(const zaf_file *file) {
  return (file->flags & ZAF_FILE_PAGED) && (zaf_elf_data(file)->osabi_features & ELF_FEATURE_MBIND);
}

// A shift by 64 would be undefined, so widths outside 1 to 63 give all ones. A width of 32 gives
// 0xffffffff.
uint64_t address_mask(const zaf_file *file) {
  int bits = zaf_file_address_bits(file);
  return bits <= 0 || bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// Rounds up to a power of two: 4096 gives 12, 5000 gives 13, and 0 or 1 gives 0. The cap of 63
// keeps the shift defined.
uint32_t power_at_least(uint64_t value) {
  uint32_t power = 0;
  while (power < 63 && (uint64_t{1} << power) < value) power++;
  return power;
}

// The unit need not be a power of two, but it must not be zero; build_map turns a zero page size
// into 1 before it calls this.
uint64_t round_down(uint64_t value, uint64_t unit) { return value - value % unit; }

// The result can be null. zaf_elf_build_segment_map rejects that before build_map uses it, while
// get_program_header_size tests for it itself.
elf_output_data *output_of(const zaf_file *file) { return zaf_elf_data(file)->output; }

// A segment of type holding sections[0, count).
elf_segment_map *segment_of(zaf_file *file, uint32_t type, zaf_sect *const *sections, uint64_t count) {
  // The segment comes back zeroed, so the p_*_valid bits and the header flags stay off until a
  // caller sets them. With a count of 0 the sections argument is never read and may be null.
  elf_segment_map *segment = _zaf_elf_new_segment(file, count);
  if (!segment) return nullptr;
  segment->p_type = type;
  segment->count = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; i++) segment->sections[i] = sections[i];
  return segment;
}

// The count of one run of notes from sections[0] on, in list order: the
// loaded notes of one alignment that follow it; with adjacent, each must
// also start where the one before ends, rounded up to the alignment.
uint64_t note_run(zaf_sect *first, bool adjacent) {
  // The first section is counted untested, so the caller must have checked that it is a loaded
  // note. The result is therefore at least 1.
  uint64_t n = 1;
  for (zaf_sect *previous = first, *next = first->next; next; previous = next, next = next->next, n++) {
    if (!loaded_note(next) || next->align_power != first->align_power) break;
    if (adjacent) {
      uint64_t alignment = uint64_t{1} << (first->align_power < 63 ? first->align_power : 63);
      uint64_t end = previous->vma + previous->size;
      // The outer remainder yields zero padding when end is already aligned. With alignment 8, an
      // end of 0x104 gives 0x108, and an end of 0x108 stays 0x108.
      uint64_t start = end + (alignment - end % alignment) % alignment;
      if (next->vma != start) break;
    }
  }
  return n;
}

}  // namespace

// Bottom-up merge sort: runs of width 1, 2, 4 and so on are merged into scratch and copied back
// after each pass. scratch must have room for count entries and must not overlap base. The
// right-hand entry is taken only when it compares strictly less, so equal entries keep their
// order.
void _zaf_elf_merge_sort_sections(zaf_sect **base, zaf_sect **scratch, uint64_t count,
                                  int (*compare)(const void *, const void *)) {
  for (uint64_t width = 1; width < count; width *= 2) {
    for (uint64_t left = 0; left < count; left += 2 * width) {
      // Both bounds are clamped to count, so a short last run merges with an empty or partial
      // right half. With count 5 and width 2, the run at left 4 has middle and right both 5.
      uint64_t middle = left + width < count ? left + width : count;
      uint64_t right = middle + width < count ? middle + width : count;
      uint64_t i = left, j = middle, k = left;
      while (i < middle && j < right) scratch[k++] = compare(&base[j], &base[i]) < 0 ? base[j++] : base[i++];
      while (i < middle) scratch[k++] = base[i++];
      while (j < right) scratch[k++] = base[j++];
    }
    memcpy(base, scratch, count * sizeof *base);
  }
}

// The section pointers sit in the same block, right after the fixed fields, so the room for count
// is fixed here and a segment can later shrink but not grow. An overflowing size is reported as
// exhausted memory. Nothing in this code frees a segment.
elf_segment_map *_zaf_elf_new_segment(zaf_file *file, uint64_t count) {
  size_t bytes;
  if (!_zaf_mul_ok(static_cast<size_t>(count), sizeof(zaf_sect *), &bytes) ||
      !_zaf_add_ok(bytes, offsetof(elf_segment_map, sections), &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  return static_cast<elf_segment_map *>(zaf_pool_alloc_zeroed(file, bytes));
}

// Estimates the program header table from the sections alone, since addresses depend on its size
// before a map exists. It also has a side effect: mbind sections may have their alignment raised.
// With a non-empty loaded .interp, a .dynamic and stack flags the count is 4 + 1 + 1 = 6, which is
// 336 bytes with 56-byte ELF64 headers.
uint64_t get_program_header_size(zaf_file *file, zaf_link_params *params) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_output_data *output = output_of(file);
  // Two headers are the starting allowance. An interpreter makes it four, since build_map then
  // also adds PT_PHDR and PT_INTERP.
  uint64_t segments = 2;

  zaf_sect *interp = zaf_find_section(file, ".interp");
  if (interp && loaded(interp) && interp->size != 0) segments = 4;
  if (zaf_find_section(file, ".dynamic")) segments++;
  const eh_frame_hdr_state *eh_frame_hdr = eh_frame_hdr_of(params);
  if (eh_frame_hdr && eh_frame_hdr->hdr_sec) segments++;
  if (params && params->relro) segments++;
  if (output && output->stack_flags) segments++;
  if (output && output->sframe_section) segments++;
  zaf_sect *property = zaf_find_section(file, ".note.gnu.property");
  if (property && property->size != 0) segments++;

  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (!loaded_note(s)) continue;
    // Addresses may not be assigned yet, so the run is judged by list order and alignment alone,
    // unlike in build_map.
    uint64_t run = note_run(s, false);
    segments++;
    // Stops on the last note of the run; the outer loop's own step then moves past it. note_run
    // has already walked these links, so s cannot become null here.
    for (uint64_t i = 1; i < run; i++) s = s->next;
  }

  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (s->flags & ZAF_SECT_TLS) {
      // All TLS sections share a single PT_TLS, so the first one found settles the count.
      segments++;
      break;
    }
  }

  if (mbind_layout(file)) {
    uint64_t page = params && params->common_page_size ? params->common_page_size : backend->common_page_size;
    uint32_t page_power = power_at_least(page);
    for (zaf_sect *s = file->sections; s; s = s->next) {
      const elf_shdr_rec &header = header_of(s);
      if (!(header.flags & SHF_GNU_MBIND)) continue;
      if (header.info > MBIND_INFO_LIMIT) {
        _zaf_report_error("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", file, s,
                          static_cast<int>(header.info));
        continue;
      }
      // Raises the section to at least page alignment, so that its segment can start on a page of
      // its own. A common page size of 4096 gives a power of 12. This has to happen before
      // addresses are assigned.
      if (s->align_power < page_power) s->align_power = page_power;
      segments++;
    }
  }

  if (backend->extra_program_header_count) {
    int extra = backend->extra_program_header_count(file, params);
    // The backend hook returns -1 for failure. It must not reach the cast below, where it would
    // become a huge unsigned count.
    if (extra == -1) ZAF_INTERNAL_ERROR();
    segments += static_cast<uint64_t>(extra);
  }
  return segments * backend->class_ops->phdr_size;
}

// Orders by load address, then by virtual address, and settles ties so that sections occupying
// file space come out in a usable order. The arguments point at array elements, which are
// themselves section pointers.
int zaf_elf_compare_sections_for_segments(const void *a, const void *b) {
  const zaf_sect *p = *static_cast<zaf_sect *const *>(a);
  const zaf_sect *q = *static_cast<zaf_sect *const *>(b);
  if (p->lma != q->lma) return p->lma < q->lma ? -1 : 1;
  if (p->vma != q->vma) return p->vma < q->vma ? -1 : 1;

  // Sections with a size but no loaded contents, such as .bss, go after the others at the same
  // address. TLS sections are exempt, so .tbss can stay beside .tdata.
  auto unloaded = [](const zaf_sect *s) { return !(s->flags & (ZAF_SECT_LOAD | ZAF_SECT_TLS)) && s->size != 0; };
  if (unloaded(p) != unloaded(q)) return unloaded(p) ? 1 : -1;

  // An unloaded section counts as size zero here. Empty sections thus come before a non-empty one
  // at the same address and do not seem to overlap it.
  if (loaded(p) && loaded(q)) {
    if (p->size != q->size) return p->size < q->size ? -1 : 1;
  } else if (loaded(p) && p->size != 0) {
    return 1;
  } else if (loaded(q) && q->size != 0) {
    return -1;
  }
  // Sections are numbered in list order.
  if (p->index != q->index) return p->index < q->index ? -1 : 1;
  return 0;
}

namespace {

// What the walk over the sorted sections builds: the list, in order.
struct map_builder {
  zaf_file *file;
  elf_segment_map *head = nullptr;
  // tail points into the builder itself while the list is empty, so a copied builder would append
  // to the original's head. Pass it by reference.
  elf_segment_map **tail = &head;

  bool add(elf_segment_map *segment) {
    // Accepting null lets callers hand over an allocation result directly and test only the
    // outcome of add.
    if (!segment) return false;
    *tail = segment;
    tail = &segment->next;
    return true;
  }
  bool add(uint32_t type, zaf_sect *const *sections, uint64_t count) {
    return add(segment_of(file, type, sections, count));
  }
};

// Whether sections[i] starts a new PT_LOAD after previous, whose size in
// units is previous_size, by the default rules.
struct load_run {
  // Both flags describe the sections already in the open run. They are only ever switched on, and
  // a new run starts with a fresh load_run.
  bool writable = false;
  bool code = false;
};

// The order of the tests matters. Address conflicts split first; in a paged file, the same-page
// test then keeps sections together before gaps, contents or permissions are looked at. Sizes and
// addresses are in address units, and page must not be zero.
bool breaks_segment(const zaf_file *file, const zaf_link_params *params, uint64_t page, const load_run &run,
                    const zaf_sect *previous, uint64_t previous_size, const zaf_sect *section) {
  // A program header holds one virtual and one physical start address, so all sections in it must
  // share the same difference between the two. Unsigned wraparound does no harm to this
  // comparison.
  if (section->lma - section->vma != previous->lma - previous->vma) return true;
  uint64_t previous_end;
  // Splits when the section starts before the previous one ends, or when that end overflows. A
  // section starting exactly at the end passes.
  if (!_zaf_add_ok(previous->lma, previous_size, &previous_end) || previous_end > section->lma) return true;

  bool paged = (file->flags & ZAF_FILE_PAGED) != 0;
  if (paged && previous_end / page == section->lma / page) return false;

  // Splits when at least one whole page lies unused between the two. With 0x1000 pages and a
  // previous end of 0x1234, boundary is 0x2000 and after_gap 0x3000: a section at 0x3000 splits
  // and one at 0x2800 does not. Comparing after_gap with previous->lma rejects a boundary that
  // wrapped to zero.
  uint64_t boundary = previous_end + (page - previous_end % page) % page;
  uint64_t after_gap;
  if (_zaf_add_ok(boundary, page, &after_gap) && after_gap > previous->lma && after_gap <= section->lma)
    return true;
  // In a segment, bytes without file contents can only come at the end. Loaded data after .bss
  // would otherwise force the .bss to take up file space.
  if (!(previous->flags & (ZAF_SECT_LOAD | ZAF_SECT_TLS)) && loaded(section)) return true;
  if (!paged) return false;

  bool writable = !(section->flags & ZAF_SECT_READONLY);
  // Only the step from read-only to writable splits; a read-only section may follow writable ones
  // in the same segment.
  if (!run.writable && writable) return true;
  if (params && params->separate_code && run.code != ((section->flags & ZAF_SECT_CODE) != 0)) return true;
  return false;
}

// Adds the PT_TLS segment; false (with the messages) when the TLS sections
// are not one run of the sorted array.
bool add_tls_segment(map_builder &map, zaf_sect **sections, uint64_t count) {
  // Counted over the file's list rather than the array, so a TLS section that is not allocated,
  // and so not in the array, also makes the adjacency test fail.
  uint64_t tls_count = 0;
  for (zaf_sect *s = map.file->sections; s; s = s->next)
    if (s->flags & ZAF_SECT_TLS) tls_count++;
  if (tls_count == 0) return true;

  uint64_t first = 0;
  while (first < count && !(sections[first]->flags & ZAF_SECT_TLS)) first++;
  // This bound comes first because the loop below indexes up to first + tls_count.
  bool adjacent = count - first >= tls_count;
  for (uint64_t i = first; adjacent && i < first + tls_count; i++)
    if (!(sections[i]->flags & ZAF_SECT_TLS)) adjacent = false;

  if (!adjacent) {
    _zaf_report_error("%pB: TLS sections are not adjacent:", map.file);
    uint64_t listed = 0;
    // Lists the array from the first TLS section until all of them have been named, showing which
    // other sections lie in between.
    for (uint64_t i = first; i < count && listed < tls_count; i++) {
      if (sections[i]->flags & ZAF_SECT_TLS) {
        _zaf_report_error("\t    TLS: %pA", sections[i]);
        listed++;
      } else {
        _zaf_report_error("\tnon-TLS: %pA", sections[i]);
      }
    }
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  elf_segment_map *segment = segment_of(map.file, PT_TLS_TYPE, sections + first, tls_count);
  if (!segment) return false;
  segment->p_flags = PF_R;
  segment->p_flags_valid = 1;
  return map.add(segment);
}

// The segments of a file without a map, or null (with the error set).
bool build_map(zaf_file *file, zaf_link_params *params, zaf_sect **sections, uint64_t count,
               elf_segment_map **result) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  elf_output_data *output = output_of(file);
  const unsigned opb = zaf_addr_unit_octets(file, nullptr);
  const uint64_t mask = address_mask(file);
  map_builder map{file};

  // Finds a section that runs past the top of the address space, and where it ends after wrapping.
  // With 32-bit addresses, a vma of 0xfffff000 and 0x2000 units give 0x1000. The headers must not
  // be placed below that point.
  uint64_t wrap = 0;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t end = (sections[i]->vma + sections[i]->size / opb) & mask;
    if (end < sections[i]->vma) wrap = end;
  }
  // The scratch half of the array.
  _zaf_elf_merge_sort_sections(sections, sections + count, count, zaf_elf_compare_sections_for_segments);

  // A size of -1 means none has been settled yet; one that is already set is used as it stands.
  if (output->program_header_size == -1)
    output->program_header_size = static_cast<int64_t>(get_program_header_size(file, params));
  uint64_t headers =
      (static_cast<uint64_t>(output->program_header_size) + backend->class_ops->ehdr_size) / opb;
  uint64_t page = params && params->max_page_size ? params->max_page_size : backend->max_page_size;
  if (page == 0) page = 1;
  // The headers can share the first section's page if they fit below it. With 0x1000 pages and
  // 0x190 units of headers, a first section at 0x4001c0 has room and one at 0x400100 does not.
  bool phdr_in_segment =
      (params && params->load_phdrs) || (count != 0 && headers % page <= sections[0]->lma % page);

  zaf_sect *interp = zaf_find_section(file, ".interp");
  // ELF requires PT_PHDR and PT_INTERP to come before any PT_LOAD, so they are added first.
  // PT_PHDR also needs the headers in memory, hence phdr_in_segment is forced on.
  if (loaded_with_size(interp)) {
    elf_segment_map *phdr = segment_of(file, PT_PHDR, nullptr, 0);
    if (!map.add(phdr)) return false;
    phdr->p_flags = PF_R;
    phdr->p_flags_valid = 1;
    phdr->includes_phdrs = 1;
    if (!map.add(PT_INTERP, &interp, 1)) return false;
    phdr_in_segment = true;
  }

  if (!(file->flags & ZAF_FILE_PAGED)) {
    phdr_in_segment = false;
  } else if (count != 0 && phdr_in_segment) {
    const zaf_sect *first = sections[0];
    // The page on which the headers would start: for a first section at 0x4001c0 and 0x190 units
    // of headers this is 0x400000.
    uint64_t base = round_down((first->lma - headers) & mask, page);
    bool own_segment = false;
    // When code is kept separate and the first section is code, the headers get a PT_LOAD of their
    // own, so they are not mapped executable, unless sharing was asked for.
    if (params && params->separate_code && (first->flags & ZAF_SECT_CODE)) {
      own_segment = !params->separate_code_shared_headers;
      // If the last header unit falls on the first section's page, the base moves down one page. A
      // base in the lowest page has nowhere to go, so the headers share the segment after all.
      if (own_segment && (base + headers - 1) / page == first->lma / page) {
        if (base < page)
          own_segment = false;
        else
          base -= page;
      }
    }
    // Drops the headers from memory when there is no room below the first section, or when they
    // would land on the wrapped tail of another.
    if (first->lma < base || first->lma < headers || base < wrap) {
      phdr_in_segment = false;
    } else if (own_segment) {
      elf_segment_map *segment = segment_of(file, PT_LOAD_TYPE, nullptr, 0);
      if (!map.add(segment)) return false;
      segment->includes_filehdr = 1;
      segment->includes_phdrs = 1;
      segment->p_paddr = base * opb;
      segment->p_paddr_valid = 1;
      segment->p_vaddr_offset = round_down((first->vma - headers) & mask, page);
      // The headers now have their segment, so the first run must not claim them again.
      phdr_in_segment = false;
    }
  }

  // PT_LOAD runs.
  const zaf_link_callbacks *callbacks = params ? params->callbacks : nullptr;
  load_run run;
  uint64_t start = 0;
  uint64_t previous_size = 0;
  // Turns sections[start, end) into a PT_LOAD. Only the first run can carry the headers, and the
  // flag is cleared after it.
  auto close_run = [&](uint64_t end) {
    elf_segment_map *segment = segment_of(file, PT_LOAD_TYPE, sections + start, end - start);
    if (!map.add(segment)) return false;
    if (start == 0 && phdr_in_segment) segment->includes_filehdr = segment->includes_phdrs = 1;
    phdr_in_segment = false;
    return true;
  };
  for (uint64_t i = 0; i < count; i++) {
    zaf_sect *section = sections[i];
    if (i != 0) {
      zaf_sect *previous = sections[i - 1];
      bool new_segment = breaks_segment(file, params, page, run, previous, previous_size, section);
      // The callback sees the default decision and its answer replaces it, so it can both force
      // and suppress a split.
      if (callbacks && callbacks->segment_break)
        new_segment = callbacks->segment_break(params, previous, section, new_segment);
      if (new_segment) {
        if (!close_run(i)) return false;
        start = i;
        // The reset comes before the current section's flags are merged in, as that section opens
        // the new run.
        run = load_run{};
      }
    }
    if (!(section->flags & ZAF_SECT_READONLY)) run.writable = true;
    if (section->flags & ZAF_SECT_CODE) run.code = true;
    // .tbss takes no room in the load image, so the next section may start at the same address
    // without counting as an overlap.
    bool tbss = (section->flags & ZAF_SECT_TLS) && !loaded(section);
    previous_size = tbss ? 0 : section->size / opb;
  }
  if (count != 0) {
    // A last run made up of nothing but one .tbss gets no PT_LOAD; PT_TLS alone describes it.
    bool lone_tbss = count - start == 1 && (sections[start]->flags & ZAF_SECT_TLS) && !loaded(sections[start]);
    if (!lone_tbss && !close_run(count)) return false;
  }

  zaf_sect *dynamic = zaf_find_section(file, ".dynamic");
  if (dynamic && loaded(dynamic) && !map.add(zaf_elf_make_dynamic_segment(file, dynamic))) return false;

  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (!loaded_note(s)) continue;
    // Unlike the estimate, this requires the notes to be contiguous in memory, because one PT_NOTE
    // covers a single address range.
    uint64_t run_count = note_run(s, true);
    elf_segment_map *segment = _zaf_elf_new_segment(file, run_count);
    if (!map.add(segment)) return false;
    segment->p_type = PT_NOTE_TYPE;
    segment->count = static_cast<uint32_t>(run_count);
    for (uint64_t i = 0; i < run_count; i++) {
      ZAF_ASSERT(!(s->flags & ZAF_SECT_TLS));
      segment->sections[i] = s;
      if (i + 1 < run_count) s = s->next;
    }
  }

  if (!add_tls_segment(map, sections, count)) return false;

  if (mbind_layout(file)) {
    for (uint64_t i = 0; i < count; i++) {
      zaf_sect *s = sections[i];
      const elf_shdr_rec &header = header_of(s);
      // An sh_info above the limit is passed over without a message here; get_program_header_size
      // is where it is reported.
      if (!(header.flags & SHF_GNU_MBIND) || header.info > MBIND_INFO_LIMIT) continue;
      elf_segment_map *segment = segment_of(file, PT_GNU_MBIND_LO + header.info, &s, 1);
      if (!map.add(segment)) return false;
      segment->p_flags = PF_R | (s->flags & ZAF_SECT_READONLY ? 0 : PF_W) | (s->flags & ZAF_SECT_CODE ? PF_X : 0);
      segment->p_flags_valid = 1;
    }
  }

  zaf_sect *property = zaf_find_section(file, ".note.gnu.property");
  if (property && property->size != 0) {
    elf_segment_map *segment = segment_of(file, PT_GNU_PROPERTY, &property, 1);
    if (!map.add(segment)) return false;
    segment->p_flags = PF_R;
    segment->p_flags_valid = 1;
  }

  const eh_frame_hdr_state *eh_frame_hdr = eh_frame_hdr_of(params);
  // Segments hold output sections, so the input header section is mapped to its output one. An
  // output section of zaf_abs_section gets no segment.
  zaf_sect *eh_frame_hdr_out = eh_frame_hdr && eh_frame_hdr->hdr_sec ? eh_frame_hdr->hdr_sec->output_section : nullptr;
  if (eh_frame_hdr_out && eh_frame_hdr_out != &zaf_abs_section && loaded(eh_frame_hdr_out) &&
      !map.add(PT_GNU_EH_FRAME, &eh_frame_hdr_out, 1))
    return false;

  if (loaded_with_size(output->sframe_section) && !map.add(PT_GNU_SFRAME, &output->sframe_section, 1))
    return false;

  // This segment covers no sections; it carries only the stack's permissions and, where given, its
  // alignment and size.
  if (output->stack_flags) {
    elf_segment_map *segment = segment_of(file, PT_GNU_STACK, nullptr, 0);
    if (!map.add(segment)) return false;
    segment->p_flags = output->stack_flags;
    segment->p_flags_valid = 1;
    segment->p_align = backend->stack_segment_align;
    segment->p_align_valid = backend->stack_segment_align != 0;
    if (params && params->stack_size > 0) {
      segment->p_size = static_cast<uint64_t>(params->stack_size);
      segment->p_size_valid = 1;
    }
  }

  if (params && params->relro) {
    // Looks for the first PT_LOAD that starts inside [relro_start, relro_end) and has loaded
    // contents. One match is enough; without any, no PT_GNU_RELRO is added. The new segment is
    // left without sections or addresses.
    for (elf_segment_map *m = map.head; m; m = m->next) {
      if (m->p_type != PT_LOAD_TYPE || m->count == 0) continue;
      uint64_t address = m->sections[0]->vma;
      if (address < params->relro_start || address >= params->relro_end) continue;
      bool holds_data = false;
      for (uint64_t i = m->count; i-- > 0 && !holds_data;) {
        const zaf_sect *s = m->sections[i];
        holds_data = s->size != 0 && loaded(s) && (s->flags & ZAF_SECT_CONTENTS);
      }
      if (!holds_data) continue;
      if (!map.add(PT_GNU_RELRO, nullptr, 0)) return false;
      break;
    }
  }

  *result = map.head;
  return true;
}

}  // namespace

// Builds a map if the file has none, then prunes excluded sections, lets the backend adjust the
// result and records the exact header size. An existing map skips the building but goes through
// all the other steps.
bool zaf_elf_build_segment_map(zaf_file *file, zaf_link_params *params, bool flag) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  elf_output_data *output = output_of(file);
  if (!output) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }

  if (params) {
    // Recorded before anything is built, so it tells a map that was already there from one made
    // below.
    params->had_segment_map = output->segment_map != nullptr;
    if (params->pack_relative_relocs && flag && backend->size_relative_relocs &&
        !backend->size_relative_relocs(params, &flag)) {
      if (params->callbacks && params->callbacks->error_message)
        params->callbacks->error_message("%F%P: failed to size relative relocations\n");
      return false;
    }
  }

  bool built_now = false;
  if (!output->segment_map && file->sections) {
    uint64_t limit = file->section_count;
    // Twice the room: the second half is the sort's scratch space.
    auto *sections = static_cast<zaf_sect **>(zaf_heap_alloc((limit ? limit : 1) * 2 * sizeof(zaf_sect *)));
    if (!sections) return false;
    uint64_t count = 0;
    for (zaf_sect *s = file->sections; s; s = s->next) {
      if (!(s->flags & ZAF_SECT_ALLOC)) continue;
      // The list should not be longer than section_count. If it is, stopping here keeps the writes
      // out of the scratch half.
      if (count == limit) {
        ZAF_ASSERT(count < limit);
        break;
      }
      sections[count++] = s;
    }
    elf_segment_map *map = nullptr;
    bool ok = build_map(file, params, sections, count, &map);
    // The segments hold copies of the section pointers, so the array can go whether or not the
    // build succeeded.
    free(sections);
    if (!ok) return false;
    output->segment_map = map;
    built_now = true;
  }

  // link is the pointer that leads to the current segment, which lets the head and later segments
  // be unlinked in the same way.
  for (elf_segment_map **link = &output->segment_map; *link;) {
    elf_segment_map *m = *link;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      zaf_sect *s = m->sections[i];
      if (s->flags & ZAF_SECT_EXCLUDE) continue;
      if (m->p_type == PT_LOAD_TYPE && !(s->flags & ZAF_SECT_ALLOC)) continue;
      // Compacts in place: kept never passes i, so no unread entry is overwritten. If the second
      // of three sections is excluded, the third moves to slot 1 and the count becomes 2.
      m->sections[kept++] = s;
    }
    if (kept == 0 && m->count != 0 && (m->includes_filehdr || m->includes_phdrs)) {
      // A segment left holding only the headers keeps the addresses its
      // first section gave it; layout still puts the headers below them.
      const zaf_sect *first = m->sections[0];
      if (!m->p_paddr_valid) {
        m->p_paddr = m->p_vaddr_offset + first->lma;
        m->p_paddr_valid = 1;
      }
      m->p_vaddr_offset += first->vma;
    }
    m->count = kept;
    // An empty PT_LOAD goes if the map was built here or there is no link. In a link that came
    // with its own map it stays, as does one that carries the program headers.
    if (m->p_type == PT_LOAD_TYPE && kept == 0 && !m->includes_phdrs && (!params || built_now)) {
      *link = m->next;
      continue;
    }
    link = &m->next;
  }

  // Runs after pruning and before the count, so that segments the backend adds or removes are
  // reflected in the recorded size.
  if (backend->modify_segment_map && !backend->modify_segment_map(file, params)) return false;

  uint64_t segments = 0;
  for (const elf_segment_map *m = output->segment_map; m; m = m->next) segments++;
  // Replaces the estimate with the size of the final map.
  output->program_header_size = static_cast<int64_t>(segments * backend->class_ops->phdr_size);
  return true;
}

// Returns the first PT_LOAD header whose memory range holds the whole section, or null if none
// does or no headers are present. Program headers count in octets, so vma is scaled, while the
// size is already in octets.
elf_phdr_rec *zaf_elf_phdr_of_section(zaf_file *file, const zaf_sect *section) {
  elf_file_data *data = zaf_elf_data(file);
  if (!data->program_headers) return nullptr;
  const unsigned opb = zaf_addr_unit_octets(file, section);
  uint64_t start = section->vma * opb;
  uint64_t size = section->size;
  for (uint32_t i = 0; i < data->header.phnum; i++) {
    elf_phdr_rec *header = &data->program_headers[i];
    if (header->type != PT_LOAD_TYPE) continue;
    // Comparing offsets avoids adding vaddr and memsz, which could overflow. For vaddr 0x1000 and
    // memsz 0x200, a start of 0x1180 leaves 0x80 octets: a size of 0x80 fits and 0x81 does not. An
    // empty section exactly at the end still matches.
    if (start >= header->vaddr && start - header->vaddr <= header->memsz &&
        size <= header->memsz - (start - header->vaddr))
      return header;
  }
  return nullptr;
}

// The segment is returned unlinked, or null on failure, and the caller has to add it to a map.
// Taking the parameter's address is fine, as segment_of copies the pointer.
elf_segment_map *zaf_elf_make_dynamic_segment(zaf_file *file, zaf_sect *section) {
  return segment_of(file, PT_DYNAMIC_TYPE, &section, 1);
}
