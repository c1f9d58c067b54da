// NaCl output rules: code segments padded to whole pages with code fill,
// and the file and program headers carried by a read-only data segment.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// Shapes the segment map in three steps that share the output's segment_map list. The map step
// appends a fill section to executable segments that end inside a page and hands the file and
// program headers to a read-only data segment, changing the order of the loads for it. The
// program-header step then uses the assigned addresses to move one load back in front of that
// segment, in list and header array alike. The final step writes the fill bytes, recognising a
// fill section by its null owner, so it needs file offsets to be settled.
bool segment_has_code(const elf_segment_map *m) {
  // Explicit segment flags take precedence; the sections are consulted only when none were set.
  if (m->p_flags_valid) return m->p_flags & PF_X;
  for (uint32_t i = 0; i < m->count; i++)
    if (m->sections[i]->flags & ZAF_SECT_CODE) return true;
  return false;
}

// An empty segment also yields true, so the caller checks the count itself.
bool all_readonly_data(const elf_segment_map *m) {
  for (uint32_t i = 0; i < m->count; i++) {
    const uint32_t f = m->sections[i]->flags;
    if ((f & ZAF_SECT_CODE) || !(f & ZAF_SECT_READONLY)) return false;
  }
  return true;
}

// A fill section ending the segment's code on a page boundary, with its
// segment copied to make room; the new entry, or null when memory ran out.
elf_segment_map *pad_segment(zaf_file *file, elf_segment_map *m, uint64_t page) {
  const zaf_sect *last = m->sections[m->count - 1];
  const uint64_t end = last->vma + last->size;
  auto *fill = zaf_pool_new<zaf_sect>(file, 1);
  auto *data = zaf_pool_new<elf_sect_data>(file, 1);
  // The entry needs one more section slot than the old one; widening before the addition keeps the
  // count from wrapping.
  elf_segment_map *copy = _zaf_elf_new_segment(file, uint64_t{m->count} + 1);
  if (!fill || !data || !copy) return nullptr;
  fill->name = m->sections[0]->name;
  fill->flags = ZAF_SECT_LINKER_MADE | ZAF_SECT_CODE | ZAF_SECT_READONLY | ZAF_SECT_LOAD | ZAF_SECT_ALLOC;
  fill->vma = end;
  fill->lma = last->lma + last->size;
  // The caller has ruled out an aligned end, which would give a whole extra page here. With page
  // 0x10000 and end 0x2f340, the remainder is 0xf340 and the fill is 0xcc0 bytes.
  fill->size = page - end % page;
  fill->format_data = data;
  data->header.type = SHT_PROGBITS;
  data->header.flags = SHF_ALLOC | SHF_EXECINSTR;
  data->header.addr = fill->vma;
  data->header.size = fill->size;
  fill->output_section = fill;
  // This also copies the next link, so the copy can replace m in the list directly. It overwrites
  // count, which is why that is set afterwards.
  std::memcpy(static_cast<void *>(copy), m, sizeof *m);
  for (uint32_t i = 0; i < m->count; i++) copy->sections[i] = m->sections[i];
  copy->sections[m->count] = fill;
  copy->count = m->count + 1;
  return copy;
}

}  // namespace

bool zaf_elf_nacl_modify_segment_map(zaf_file *file, zaf_link_params *params) {
  if (params && (params->output_kind == ZAF_LINK_RELOCATABLE || params->output_kind == ZAF_LINK_SHARED))
    return true;
  elf_file_data *data = zaf_elf_data(file);
  if (!data || !data->output) return true;
  const uint64_t page = zaf_elf_backend(file)->min_page_size;
  elf_segment_map **head = &data->output->segment_map;
  uint64_t segments = 0;
  for (elf_segment_map *m = *head; m; m = m->next) segments++;
  if (segments == 0) return true;
  // Without link parameters the size is worked out by hand: five segments give 52 + 160 = 212
  // bytes. Padding replaces entries and adds none, so the count stays right.
  const uint64_t header_size =
      params ? static_cast<uint64_t>(zaf_elf_headers_size(file, params)) : 52 + 32 * segments;

  for (elf_segment_map **slot = head; *slot; slot = &(*slot)->next) {
    elf_segment_map *m = *slot;
    // The page test must come before the remainders below, which would divide by zero.
    if (m->p_type != PT_LOAD || m->count == 0 || !segment_has_code(m) || page == 0) continue;
    const zaf_sect *first = m->sections[0];
    const zaf_sect *last = m->sections[m->count - 1];
    if (first->vma % page != 0 || (last->vma + last->size) % page == 0) continue;
    ZAF_ASSERT(!m->p_size_valid);
    elf_segment_map *copy = pad_segment(file, m, page);
    if (!copy) return false;
    *slot = copy;
  }

  elf_segment_map **first_load = nullptr;
  elf_segment_map *carrier = nullptr;
  for (elf_segment_map **slot = head; *slot; slot = &(*slot)->next) {
    elf_segment_map *m = *slot;
    if (m->p_type != PT_LOAD) continue;
    if (!first_load) {
      first_load = slot;
      continue;
    }
    // The headers go in front of the first section within its page, so that gap must hold them:
    // with 0x10000 pages and 212 header bytes, an lma ending in 0x00d4 just fits. The first
    // PT_LOAD is never considered.
    if (!carrier && m->count != 0 && all_readonly_data(m) && page != 0 &&
        m->sections[0]->lma % page >= header_size)
      carrier = m;
  }
  if (!carrier) return true;

  for (elf_segment_map **slot = first_load; *slot;) {
    elf_segment_map *m = *slot;
    if (m->p_type == PT_LOAD) {
      m->includes_filehdr = 0;
      m->includes_phdrs = 0;
      // Empty loads are unlinked, and slot stays put because it now refers to the successor.
      if (m->count == 0) {
        *slot = m->next;
        continue;
      }
    }
    slot = &m->next;
  }
  carrier->includes_filehdr = 1;
  carrier->includes_phdrs = 1;

  elf_segment_map *first = *first_load;
  if (first->next == carrier) return true;
  elf_segment_map **last_slot = nullptr;
  for (elf_segment_map **slot = &first->next; *slot; slot = &(*slot)->next)
    if ((*slot)->p_type == PT_LOAD && (*slot)->count != 0) last_slot = slot;
  if (!last_slot) return true;
  // Moves the first load behind the last non-empty one: A, B, C with C as carrier becomes B, C, A.
  elf_segment_map *last = *last_slot;
  *first_load = first->next;
  first->next = last->next;
  last->next = first;
  return true;
}

bool zaf_elf_nacl_modify_program_headers(zaf_file *file, zaf_link_params *params) {
  elf_file_data *data = zaf_elf_data(file);
  // A segment map the link was given keeps its order.
  const bool given_map = params && params->had_segment_map;
  if (!given_map && data && data->output && data->program_headers) {
    uint32_t index = 0;
    elf_segment_map *m = data->output->segment_map;
    // index counts list entries and program headers in step, so both must describe the same
    // segments in the same order.
    for (; m && !m->includes_filehdr; m = m->next) index++;
    if (m && index < data->header.phnum) {
      uint32_t found = index + 1;
      elf_segment_map **found_slot = &m->next;
      // Looks for the first later load at a lower address than the header carrier. For addresses
      // 0x10000000, 0x11000000, 0x20000 with the carrier first, found is 2 and the order becomes
      // 0x20000, 0x10000000, 0x11000000.
      for (; *found_slot && found < data->header.phnum; found_slot = &(*found_slot)->next, found++)
        if ((*found_slot)->p_type == PT_LOAD &&
            data->program_headers[found].type == PT_LOAD &&
            data->program_headers[found].vaddr < data->program_headers[index].vaddr)
          break;
      if (*found_slot && found < data->header.phnum) {
        const elf_phdr_rec moved = data->program_headers[found];
        // Shifting from the top down copies each header before it is overwritten.
        for (uint32_t i = found; i > index; i--) data->program_headers[i] = data->program_headers[i - 1];
        data->program_headers[index] = moved;
        elf_segment_map *entry = *found_slot;
        *found_slot = entry->next;
        // The list gets the same move as the array, to keep the two parallel.
        elf_segment_map **at = &data->output->segment_map;
        while (*at != m) at = &(*at)->next;
        entry->next = m;
        *at = entry;
      }
    }
  }
  return zaf_elf_adjust_file_type(file, params);
}

bool zaf_elf_nacl_final_write_processing(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  if (data && data->output) {
    for (elf_segment_map *m = data->output->segment_map; m; m = m->next) {
      // A fill section always follows at least one other section, so shorter segments cannot hold
      // one.
      if (m->p_type != PT_LOAD || m->count < 2) continue;
      zaf_sect *fill = m->sections[m->count - 1];
      if (fill->owner) continue;
      const bool made = fill->flags & ZAF_SECT_LINKER_MADE;
      const bool code = fill->flags & ZAF_SECT_CODE;
      ZAF_ASSERT(made);
      ZAF_ASSERT(code);
      ZAF_ASSERT(fill->size != 0);
      if (!made || !code || fill->size == 0) continue;
      const bool big = file->target->data_byte_order == ZAF_ORDER_BIG;
      void *bytes = file->arch && file->arch->make_fill ? file->arch->make_fill(fill->size, big, true) : nullptr;
      const uint64_t position = fill->format_data ? zaf_elf_section_data(fill)->header.offset : fill->file_pos;
      // A missing fill buffer, failed seek or short write is recorded by setting shoff to all
      // ones; the loop still goes on to the other segments.
      if (!bytes || zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0 ||
          zaf_io_write(bytes, fill->size, file) != static_cast<int64_t>(fill->size))
        data->header.shoff = ~uint64_t{0};
      std::free(bytes);
    }
  }
  return zaf_elf_finish_output_header(file);
}
