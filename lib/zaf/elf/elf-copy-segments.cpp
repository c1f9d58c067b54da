// Carrying the segment layout of an input ELF file over to a copy: the
// program headers are taken as they are when every section kept its place,
// and rebuilt around the remaining sections otherwise.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

bool zaf_elf_section_in_segment(const zaf_sect *section, const elf_phdr_rec *phdr, uint64_t load_base,
                                uint64_t address_base, unsigned opb, bool by_address) {
  uint64_t address = by_address ? section->vma : section->lma;
  if (opb != 0 && address > UINT64_MAX / opb) return false;
  address *= opb ? opb : 1;
  const uint64_t base = by_address ? address_base : load_base;
  if (address < base) return false;
  const uint64_t start = address - base;
  const uint64_t span = std::max(phdr->filesz, phdr->memsz);
  const bool tls = section->flags & ZAF_SECT_TLS;
  if (tls && !(section->flags & ZAF_SECT_CONTENTS) && phdr->type != PT_TLS) return start <= span;
  return section->size <= span && start <= span - section->size;
}

namespace {

bool is_gnu_range(uint64_t type) { return type >= 0x6474e554 && type <= 0x6474f554; }

// Whether an input section lies in an input segment, with the exceptions for
// TLS, unallocated and empty sections.
bool lies_in(const zaf_sect *section, const elf_phdr_rec *p) {
  if (!section->format_data) return false;
  const elf_shdr_rec &h = zaf_elf_section_data(section)->header;
  const bool tls = h.flags & SHF_TLS;
  if (tls && p->type != PT_TLS && p->type != PT_LOAD && p->type != PT_GNU_RELRO) return false;
  if (!tls && p->type == PT_TLS) return false;
  const bool alloc = h.flags & SHF_ALLOC;
  if (!alloc && (p->type == PT_LOAD || p->type == PT_DYNAMIC || p->type == PT_GNU_EH_FRAME ||
                 p->type == PT_GNU_STACK || p->type == PT_GNU_RELRO || is_gnu_range(p->type)))
    return false;
  const bool in_file = h.type != SHT_NOBITS;
  const uint64_t span = std::max(p->filesz, p->memsz);
  if (alloc) {
    if (!zaf_elf_section_in_segment(section, p, p->paddr, p->vaddr, 1, true)) return false;
    if (section->size == 0) {
      const uint64_t start = section->vma - p->vaddr;
      if (start == 0 || start >= span) return false;
    }
  }
  if (in_file && !(tls && h.type == SHT_NOBITS)) {
    if (h.offset < p->offset) return false;
    const uint64_t at = h.offset - p->offset;
    if (!alloc && (h.size > p->filesz || at > p->filesz - h.size)) return false;
    if (alloc && at > p->filesz) return false;
  } else if (!alloc) {
    return false;
  }
  return true;
}

bool any_paddr(const elf_file_data *in) {
  for (uint32_t i = 0; i < in->header.phnum; i++)
    if (in->program_headers[i].paddr != 0) return true;
  return false;
}

bool same_place(const zaf_sect *a, const zaf_sect *b) {
  return a->flags == b->flags && a->lma == b->lma && a->vma == b->vma && a->size == b->size &&
         a->raw_size == b->raw_size && a->align_power == b->align_power;
}

bool direct_copy_allowed(zaf_file *input, zaf_file *output) {
  const elf_file_data *in = zaf_elf_data(input);
  for (uint32_t i = 0; i < in->header.phnum; i++) {
    const elf_phdr_rec *p = &in->program_headers[i];
    if ((p->type == PT_DYNAMIC || p->type == PT_INTERP) && p->paddr == 0 && p->memsz == 0) return false;
    bool have_delta = false;
    uint64_t delta = 0;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (!lies_in(s, p)) continue;
      const zaf_sect *out = s->output_section;
      if (!out || out->owner != output || !same_place(s, out)) return false;
      if (s->flags & ZAF_SECT_ALLOC) {
        if (have_delta && s->lma - s->vma != delta) return false;
        have_delta = true;
        delta = s->lma - s->vma;
      }
    }
  }
  for (zaf_sect *o = output->sections; o; o = o->next) {
    if (!(o->flags & ZAF_SECT_ALLOC)) continue;
    bool found = false;
    for (zaf_sect *s = input->sections; s && !found; s = s->next) {
      if (s->output_section != o) continue;
      for (uint32_t i = 0; i < in->header.phnum && !found; i++) found = lies_in(s, &in->program_headers[i]);
    }
    if (!found) return false;
  }
  return true;
}

// Whether the loads keep a legacy alignment that layout chooses again.
bool align_valid(const zaf_file *output, const elf_file_data *in) {
  const elf_backend_ops *b = zaf_elf_backend(output);
  if (b->legacy_load_align == 0 || b->max_page_size == b->min_page_size) return true;
  for (uint32_t i = 0; i < in->header.phnum; i++) {
    const elf_phdr_rec &p = in->program_headers[i];
    if (p.type != PT_LOAD) continue;
    if (p.align != b->legacy_load_align || (p.vaddr - p.offset) % b->max_page_size != 0) return true;
  }
  return false;
}

struct header_marks {
  bool filehdr;
  bool phdrs;
};

header_marks marks_for(const elf_file_data *in, const elf_phdr_rec &p, bool &load_had_phdrs) {
  header_marks m{};
  m.filehdr = p.offset == 0 && in->header.ehsize <= p.filesz;
  const uint64_t phsize = uint64_t{in->header.phnum} * in->header.phentsize;
  m.phdrs = in->header.phoff >= p.offset && in->header.phoff - p.offset <= p.filesz &&
            phsize <= p.filesz - (in->header.phoff - p.offset);
  if (p.type == PT_LOAD) {
    if (load_had_phdrs) m.phdrs = false;
    if (m.phdrs) load_had_phdrs = true;
  }
  return m;
}

uint64_t marks_size(const elf_file_data *in, const elf_segment_map *m) {
  return (m->includes_filehdr ? in->header.ehsize : 0) +
         (m->includes_phdrs ? uint64_t{in->header.phnum} * in->header.phentsize : 0);
}

// The output sections of the input sections lying in p, in input order, each once.
template <typename Fn>
void each_output_section(zaf_file *input, const elf_phdr_rec *p, Fn fn) {
  for (zaf_sect *s = input->sections; s; s = s->next)
    if (lies_in(s, p) && s->output_section && s->output_section->owner) fn(s, s->output_section);
}

void add_section(elf_segment_map *m, zaf_sect *out) {
  for (uint32_t i = 0; i < m->count; i++)
    if (m->sections[i] == out) return;
  m->sections[m->count++] = out;
}

// A map entry for an input header with room for count sections: type,
// flags, physical address and header marks set.
elf_segment_map *new_entry(const elf_file_data *in, zaf_file *output, const elf_phdr_rec &p, uint64_t count,
                           bool paddr_valid, bool &load_had_phdrs) {
  elf_segment_map *m = _zaf_elf_new_segment(output, count);
  if (!m) return nullptr;
  m->p_type = static_cast<uint32_t>(p.type);
  m->p_flags = static_cast<uint32_t>(p.flags);
  m->p_flags_valid = 1;
  m->p_paddr = p.paddr;
  m->p_paddr_valid = paddr_valid;
  const header_marks hm = marks_for(in, p, load_had_phdrs);
  m->includes_filehdr = hm.filehdr;
  m->includes_phdrs = hm.phdrs;
  return m;
}

// Layout puts a load's headers just below its first address; a load left
// with only the headers (its sections all gone) gets the addresses the
// headers leave behind them, so that it keeps its input addresses rather
// than wrapping below them.  Gives the number of entries.
uint64_t headers_only_loads_keep_addresses(zaf_file *output, elf_segment_map *first, bool paddr) {
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  uint64_t entries = 0;
  for (const elf_segment_map *e = first; e; e = e->next) entries++;
  for (elf_segment_map *e = first; e; e = e->next) {
    if (e->p_type != PT_LOAD || e->count != 0 || !(e->includes_filehdr || e->includes_phdrs)) continue;
    const uint64_t bytes =
        (e->includes_filehdr ? ops->ehdr_size : 0) + (e->includes_phdrs ? entries * ops->phdr_size : 0);
    e->p_vaddr_offset += bytes;
    e->p_paddr += bytes;
    e->p_paddr_valid = paddr;
  }
  return entries;
}

bool copy_direct(zaf_file *input, zaf_file *output, elf_segment_map ***tail) {
  const elf_file_data *in = zaf_elf_data(input);
  elf_segment_map **const first_slot = *tail;
  const bool paddr = any_paddr(in);
  const bool aligned = align_valid(output, in);
  bool load_had_phdrs = false;
  for (uint32_t i = 0; i < in->header.phnum; i++) {
    const elf_phdr_rec &p = in->program_headers[i];
    uint64_t count = 0;
    each_output_section(input, &p, [&](zaf_sect *, zaf_sect *) { count++; });
    elf_segment_map *m = new_entry(in, output, p, count, paddr, load_had_phdrs);
    if (!m) return false;
    m->p_align = p.align;
    m->p_align_valid = aligned;
    if (p.type == PT_GNU_STACK || p.type == PT_GNU_RELRO) {
      m->p_size = p.memsz;
      m->p_size_valid = 1;
      if (p.type == PT_GNU_STACK) m->p_align_valid = 1;
    }
    each_output_section(input, &p, [&](zaf_sect *, zaf_sect *out) { add_section(m, out); });
    if (m->count == 0) {
      m->p_vaddr_offset = p.vaddr;
    } else {
      bool keeps = true;
      uint64_t lowest = UINT64_MAX;
      for (uint32_t k = 0; k < m->count; k++) {
        const zaf_sect *s = m->sections[k];
        if (!(s->flags & ZAF_SECT_ALLOC)) continue;
        lowest = std::min(lowest, s->lma);
        const uint64_t from_paddr = s->lma - p.paddr;
        const uint64_t expected = (s->flags & ZAF_SECT_LOAD) && s->format_data
                                      ? zaf_elf_section_data(s)->header.offset - p.offset
                                      : s->vma - p.vaddr;
        if (from_paddr != expected) keeps = false;
      }
      if (!keeps) m->p_paddr_valid = 0;
      if (m->p_paddr_valid && lowest != UINT64_MAX) m->p_vaddr_offset = p.paddr + marks_size(in, m) - lowest;
    }
    **tail = m;
    *tail = &m->next;
  }
  headers_only_loads_keep_addresses(output, *first_slot, paddr);
  return true;
}

uint64_t round_up(uint64_t value, uint64_t align) {
  if (align <= 1) return value;
  const uint64_t rest = value % align;
  return rest == 0 || value > UINT64_MAX - (align - rest) ? value : value + (align - rest);
}

// The end of a header's address range (the larger of its file and memory
// sizes), saturated.
uint64_t span_end(uint64_t start, const elf_phdr_rec &p) {
  const uint64_t span = std::max(p.filesz, p.memsz);
  return start > UINT64_MAX - span ? UINT64_MAX : start + span;
}

bool ranges_overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

bool file_bytes_inside(const elf_shdr_rec &h, const elf_phdr_rec &p) {
  return h.type != SHT_NOBITS && h.offset >= p.offset && h.size <= p.filesz && h.offset - p.offset <= p.filesz - h.size;
}

// The input headers as the rewrite sees them: an interpreter header without
// addresses takes those of the section its file bytes hold, the relro header
// goes (layout makes its own) and overlapping loads become one.
void adjust_headers(zaf_file *input, std::vector<elf_phdr_rec> &headers) {
  for (elf_phdr_rec &p : headers) {
    if (p.type == PT_GNU_RELRO) p.type = PT_NULL;
    if (p.type != PT_INTERP || p.vaddr != 0 || p.paddr != 0) continue;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (!s->format_data || !(s->flags & ZAF_SECT_CONTENTS) || s->size == 0) continue;
      if (!file_bytes_inside(zaf_elf_section_data(s)->header, p)) continue;
      p.vaddr = p.paddr = s->vma;
      break;
    }
  }
  // Each merge removes a load, so the passes end.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < headers.size(); i++) {
      elf_phdr_rec &a = headers[i];
      if (a.type != PT_LOAD) continue;
      for (size_t j = i + 1; j < headers.size(); j++) {
        elf_phdr_rec &b = headers[j];
        if (b.type != PT_LOAD) continue;
        if (!ranges_overlap(a.vaddr, span_end(a.vaddr, a), b.vaddr, span_end(b.vaddr, b)) ||
            !ranges_overlap(a.paddr, span_end(a.paddr, a), b.paddr, span_end(b.paddr, b)))
          continue;
        elf_phdr_rec &low = b.vaddr < a.vaddr ? b : a;
        elf_phdr_rec &high = b.vaddr < a.vaddr ? a : b;
        const uint64_t low_end = span_end(low.vaddr, low), high_end = span_end(high.vaddr, high);
        if (high_end > low_end) {
          const uint64_t extra = high_end - low_end;
          low.memsz = low.memsz > UINT64_MAX - extra ? UINT64_MAX : low.memsz + extra;
          low.filesz = low.filesz > UINT64_MAX - extra ? UINT64_MAX : low.filesz + extra;
        }
        high.type = PT_NULL;
        merged = true;
        if (&high == &a) break;
      }
    }
  }
}

// Whether the rewrite takes an input section into a header: the placement
// rules by load address when physical addresses count, a note header's notes
// by file range, and in a dynamic header an empty section at its start only
// when it is ".dynamic".
bool collected_by(const zaf_sect *s, const elf_phdr_rec &p, bool by_load_address) {
  if (!s->format_data) return false;
  const elf_shdr_rec &h = zaf_elf_section_data(s)->header;
  if (p.type == PT_NOTE && h.type == SHT_NOTE && file_bytes_inside(h, p)) return true;
  const bool tls_empty = (h.flags & SHF_TLS) && h.type == SHT_NOBITS;
  if (p.type == PT_DYNAMIC && (h.flags & SHF_ALLOC) && (s->size == 0 || tls_empty) && s->vma == p.vaddr)
    return s->name && strcmp(s->name, ".dynamic") == 0;
  if (!lies_in(s, &p)) return false;
  return !by_load_address || !(h.flags & SHF_ALLOC) ||
         zaf_elf_section_in_segment(s, &p, p.paddr, p.vaddr, 1, false);
}

// Output sections of one rewritten header, placed into entries: the first
// entry keeps the header marks; sections that no longer fit start further
// entries of the same type and flags.
struct placement {
  zaf_file *input;
  zaf_file *output;
  const elf_phdr_rec &p;
  uint64_t max_align;
  bool paddr;
};

uint64_t alignment_of(const zaf_sect *s) { return s->align_power < 63 ? uint64_t{1} << s->align_power : 1; }

bool place_sections(const placement &pl, elf_segment_map *first, std::vector<zaf_sect *> pending,
                    elf_segment_map ***tail) {
  const elf_file_data *in = zaf_elf_data(pl.input);
  const uint64_t headers = marks_size(in, first);
  // The lowest load address, less the headers, rounded down to that
  // section's alignment (no further than the header's).
  const zaf_sect *lowest = pending[0];
  for (const zaf_sect *s : pending)
    if (s->lma < lowest->lma) lowest = s;
  uint64_t align = alignment_of(lowest);
  if (pl.p.align > 1) align = std::min(align, pl.p.align);
  uint64_t start = lowest->lma - headers;
  if (align > 1) start -= start % align;
  if (round_up(start + headers, alignment_of(pending[0])) != pending[0]->lma) {
    zaf_set_error(ZAF_E_CANNOT_HANDLE);
    return false;
  }
  elf_segment_map *m = first;
  bool first_entry = true;
  while (!pending.empty()) {
    if (!first_entry) {
      m = _zaf_elf_new_segment(pl.output, pending.size());
      if (!m) return false;
      m->p_type = first->p_type;
      m->p_flags = first->p_flags;
      m->p_flags_valid = first->p_flags_valid;
      m->p_align = first->p_align;
      m->p_align_valid = first->p_align_valid;
      start = pending[0]->lma;
    }
    std::vector<zaf_sect *> left;
    const zaf_sect *previous = nullptr;
    uint64_t low = UINT64_MAX;
    for (zaf_sect *out : pending) {
      ZAF_ASSERT(out != nullptr);
      if (!out) continue;
      bool take = previous == nullptr;
      if (!take) {
        // Measured by load address from the entry's start.
        const uint64_t previous_end = previous->lma + previous->size;
        take = zaf_elf_section_in_segment(out, &pl.p, start, pl.p.vaddr, 1, false) &&
               round_up(previous_end, pl.max_align) >= round_up(out->lma, pl.max_align);
      }
      if (!take) {
        left.push_back(out);
        continue;
      }
      m->sections[m->count++] = out;
      previous = out;
      low = std::min(low, out->lma);
    }
    // Layout puts the headers in front of the first section itself, so an
    // entry that holds them keeps the section's load address.
    const uint64_t entry_headers = marks_size(in, m);
    m->p_paddr = entry_headers ? low : start;
    m->p_paddr_valid = pl.paddr;
    if (pl.paddr && !_zaf_elf_phdr_paddr_zero(pl.output))
      m->p_vaddr_offset = m->p_paddr - low;
    if (!first_entry) {
      **tail = m;
      *tail = &m->next;
    }
    first_entry = false;
    pending.swap(left);
  }
  return true;
}

bool rewrite(zaf_file *input, zaf_file *output, elf_segment_map ***tail, bool same_vector) {
  const elf_file_data *in = zaf_elf_data(input);
  elf_segment_map **const first_slot = *tail;
  uint64_t max_align = 0;
  if (same_vector)
    for (uint32_t i = 0; i < in->header.phnum; i++) {
      const elf_phdr_rec &p = in->program_headers[i];
      if (p.type != PT_LOAD) continue;
      if (p.align > 0x4000000000000000ull) {
        _zaf_report_error("%pB: warning: segment alignment of %#lx is too large", input,
                          static_cast<unsigned long>(p.align));
        continue;
      }
      max_align = std::max(max_align, p.align);
    }
  if (max_align == 0) max_align = zaf_elf_backend(output)->max_page_size;
  for (zaf_sect *o = output->sections; o; o = o->next)
    if (o->align_power > 62) o->align_power = 0;
  const bool paddr = any_paddr(in);
  std::vector<elf_phdr_rec> headers(in->program_headers, in->program_headers + in->header.phnum);
  adjust_headers(input, headers);
  std::unordered_set<const zaf_sect *> taken;  // output sections already in a load
  bool load_had_phdrs = false;
  const elf_segment_map *holder = nullptr;  // the load holding the program headers
  uint64_t holder_room = 0;                 // bytes in front of its first section
  for (const elf_phdr_rec &p : headers) {
    if (p.type == PT_NULL) continue;
    const zaf_sect *first_collected = nullptr;
    std::unordered_set<const zaf_sect *> wanted;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (!collected_by(s, p, paddr)) continue;
      if (p.type == PT_LOAD && s->output_section && taken.count(s->output_section)) continue;
      if (!first_collected) first_collected = s;
      if (s->output_section && s->output_section->owner == output) wanted.insert(s->output_section);
    }
    // Their output sections in the output's section order, each once.
    std::vector<zaf_sect *> outputs;
    for (zaf_sect *o = output->sections; o && outputs.size() < wanted.size(); o = o->next)
      if (wanted.count(o)) outputs.push_back(o);
    const bool first_elsewhere = first_collected && (!first_collected->output_section ||
                                                     first_collected->output_section->owner != output);
    elf_segment_map *m = new_entry(in, output, p, outputs.size(), paddr && !first_elsewhere, load_had_phdrs);
    if (!m) return false;
    if (p.type == PT_LOAD && (output->flags & ZAF_FILE_PAGED) && p.align > 1 && max_align > 1) {
      m->p_align = std::min(p.align, max_align);
      m->p_align_valid = 1;
    }
    **tail = m;
    *tail = &m->next;
    if (outputs.empty()) {
      m->p_vaddr_offset = p.vaddr;
      if (p.type == PT_LOAD && !m->includes_phdrs && (p.filesz != 0 || p.memsz == 0))
        _zaf_report_error("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?",
                          input, static_cast<unsigned long>(p.vaddr));
      continue;
    }
    if (!place_sections(placement{input, output, p, max_align, paddr}, m, outputs, tail)) return false;
    // The header's entries are the last ones of the list.
    if (p.type == PT_LOAD)
      for (const elf_segment_map *e = m; e; e = e->next) taken.insert(e->sections, e->sections + e->count);
    if (p.type == PT_LOAD && m->includes_phdrs && m->count) {
      holder = m;
      holder_room = m->sections[0]->vma >= p.vaddr ? m->sections[0]->vma - p.vaddr : 0;
    }
  }
  // Layout puts the headers in front of the holder's first section: a list
  // longer than the input's must still find room there.
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  const uint64_t entries = headers_only_loads_keep_addresses(output, *first_slot, paddr);
  if (holder && entries > in->header.phnum) {
    const uint64_t need = (holder->includes_filehdr ? ops->ehdr_size : 0) + entries * ops->phdr_size;
    if (need > holder_room) {
      _zaf_report_error("%pB: not enough room for program headers, try linking with -N", output);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
  }
  return true;
}

}  // namespace

bool zaf_elf_copy_segment_layout(zaf_file *input, zaf_file *output) {
  if (!input || !output || input->target->format_flavour != ZAF_FLAVOUR_ELF ||
      output->target->format_flavour != ZAF_FLAVOUR_ELF || !input->format_data || !output->format_data)
    return true;
  elf_file_data *in = zaf_elf_data(input);
  elf_file_data *out = zaf_elf_data(output);
  if (!out->output || out->output->segment_map || !in->program_headers || in->header.phnum == 0) return true;
  const bool same_vector = input->target == output->target;
  elf_segment_map *list = nullptr;
  elf_segment_map **tail = &list;
  const bool direct = same_vector && !_zaf_elf_phdr_paddr_zero(output) && direct_copy_allowed(input, output);
  const bool ok = direct ? copy_direct(input, output, &tail) : rewrite(input, output, &tail, same_vector);
  if (!ok) return false;
  out->output->segment_map = list;
  return zaf_elf_fixup_groups(output, nullptr);
}
