// Carrying the segment layout of an input ELF file over to a copy: the
// program headers are taken as they are when every section kept its place,
// and rebuilt around the remaining sections otherwise.
#include <algorithm>
#include <cstdint>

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

// A map entry for an input header with room for the output sections lying
// in it: type, flags, physical address and header marks set.
elf_segment_map *new_entry(zaf_file *input, zaf_file *output, const elf_phdr_rec &p, bool paddr,
                           bool &load_had_phdrs) {
  const elf_file_data *in = zaf_elf_data(input);
  uint64_t count = 0;
  each_output_section(input, &p, [&](zaf_sect *, zaf_sect *) { count++; });
  elf_segment_map *m = _zaf_elf_new_segment(output, count);
  if (!m) return nullptr;
  m->p_type = static_cast<uint32_t>(p.type);
  m->p_flags = static_cast<uint32_t>(p.flags);
  m->p_flags_valid = 1;
  m->p_paddr = p.paddr;
  m->p_paddr_valid = paddr;
  const header_marks hm = marks_for(in, p, load_had_phdrs);
  m->includes_filehdr = hm.filehdr;
  m->includes_phdrs = hm.phdrs;
  return m;
}

bool copy_direct(zaf_file *input, zaf_file *output, elf_segment_map ***tail) {
  const elf_file_data *in = zaf_elf_data(input);
  const bool paddr = any_paddr(in);
  const bool aligned = align_valid(output, in);
  bool load_had_phdrs = false;
  for (uint32_t i = 0; i < in->header.phnum; i++) {
    const elf_phdr_rec &p = in->program_headers[i];
    elf_segment_map *m = new_entry(input, output, p, paddr, load_had_phdrs);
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
  return true;
}

bool rewrite(zaf_file *input, zaf_file *output, elf_segment_map ***tail, bool same_vector) {
  const elf_file_data *in = zaf_elf_data(input);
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
  bool load_had_phdrs = false;
  for (uint32_t i = 0; i < in->header.phnum; i++) {
    const elf_phdr_rec &p = in->program_headers[i];
    if (p.type == PT_GNU_RELRO || p.type == PT_NULL) continue;
    elf_segment_map *m = new_entry(input, output, p, paddr, load_had_phdrs);
    if (!m) return false;
    if (p.type == PT_LOAD && p.align > 1 && max_align > 1) {
      m->p_align = std::min(p.align, max_align);
      m->p_align_valid = 1;
    }
    for (zaf_sect *o = output->sections; o; o = o->next)
      each_output_section(input, &p, [&](zaf_sect *, zaf_sect *out) {
        if (out == o) add_section(m, out);
      });
    if (m->count == 0) {
      m->p_vaddr_offset = p.vaddr;
      if (p.type == PT_LOAD && !m->includes_phdrs && (p.filesz != 0 || p.memsz == 0))
        _zaf_report_error("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?",
                          input, static_cast<unsigned long>(p.vaddr));
    } else {
      uint64_t lowest = UINT64_MAX;
      uint32_t power = 63;
      for (uint32_t k = 0; k < m->count; k++)
        if (m->sections[k]->lma < lowest) {
          lowest = m->sections[k]->lma;
          power = m->sections[k]->align_power;
        }
      // Layout places the headers in front of the first section itself.
      uint64_t start = lowest;
      uint64_t align = power < 63 ? uint64_t{1} << power : 1;
      if (p.align != 0) align = std::min(align, p.align);
      if (align > 1) start &= ~(align - 1);
      m->p_paddr = start;
      if (paddr) m->p_vaddr_offset = start - lowest;
    }
    **tail = m;
    *tail = &m->next;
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
  bool ok = same_vector && direct_copy_allowed(input, output) ? copy_direct(input, output, &tail)
                                                              : rewrite(input, output, &tail, same_vector);
  if (!ok) return false;
  out->output->segment_map = list;
  return zaf_elf_fixup_groups(output, nullptr);
}
