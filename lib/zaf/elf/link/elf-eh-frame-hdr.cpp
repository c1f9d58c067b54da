// The exception-frame header (.eh_frame_hdr) of a link, the compact
// .eh_frame_entry tables, and the writing of edited .eh_frame sections.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"
#include "util/hashtab.h"

eh_frame_hdr_state *zaf_elf_eh_frame_hdr_info(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return nullptr;
  if (!table->eh_frame_info) {
    zaf_file *output = params->output;
    if (!output) return nullptr;
    // The state comes zeroed from the output file's pool on first use, so no call succeeds before
    // params->output is set. Later calls return the same object.
    table->eh_frame_info = static_cast<eh_frame_hdr_state *>(zaf_pool_alloc_zeroed(output, sizeof(eh_frame_hdr_state)));
  }
  return table->eh_frame_info;
}

// Frees the heap parts of the state but not the state itself, which is pool memory. Each pointer
// is cleared afterwards, so a second call does no harm.
void _zaf_elf_eh_frame_hdr_free(elf_link_symtab *table) {
  eh_frame_hdr_state *hdr = table->eh_frame_info;
  if (!hdr) return;
  free(hdr->comp.entries);
  hdr->comp.entries = nullptr;
  if (hdr->dwarf.cies) {
    open_hashtab_free(hdr->dwarf.cies);
    hdr->dwarf.cies = nullptr;
  }
  free(hdr->dwarf.array);
  hdr->dwarf.array = nullptr;
}

namespace {

// The buffers come from calloc, so they must go back through free and not through delete.
struct free_bytes {
  void operator()(unsigned char *bytes) const { free(bytes); }
};
using heap_bytes = std::unique_ptr<unsigned char, free_bytes>;

// A zeroed heap buffer of size bytes (at least one), null with the error
// set when there is no memory.
heap_bytes zeroed_bytes(uint64_t size) {
  // A size of 0 asks for one byte, because calloc may return null for 0 and that would be taken
  // for lack of memory.
  heap_bytes bytes(static_cast<unsigned char *>(calloc(1, size ? size : 1)));
  if (!bytes) zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return bytes;
}

bool is_relocatable(const zaf_link_params *params) { return params->output_kind == ZAF_LINK_RELOCATABLE; }

// A section without an output section counts as based at 0, so the result is then just its output
// offset.
uint64_t output_address(const zaf_sect *section) {
  const zaf_sect *out = section->output_section;
  return (out ? out->vma : 0) + section->output_offset;
}

// The section that symbol index of the cookie's file lies in, following
// indirect and warning entries; null when it has none.
zaf_sect *symbol_section(zaf_link_params *params, elf_reloc_cookie *cookie, uint64_t index) {
  // Global entries are numbered from first_global: with first_global 5, index 7 is slot 2. With
  // bad_symtab set even lower indexes come this way, and they give null instead of wrapping the
  // subtraction.
  if (index >= cookie->first_global || cookie->bad_symtab) {
    const uint64_t slot = index - cookie->first_global;
    if (index < cookie->first_global || !cookie->entries || slot >= cookie->entry_count) return nullptr;
    elf_link_sym *entry = elf_link_follow(params->symtab, cookie->entries[slot]);
    if (!entry || !elf_link_is_defined(entry)) return nullptr;
    return entry->u.def.section;
  }
  if (index >= cookie->local_count) return nullptr;
  return elf_reloc_symbol_discarded_section(cookie, index, false);
}

uint64_t text_end(const zaf_sect *text) { return output_address(text) + text->size; }

}  // namespace

// Ties an .eh_frame_entry section to the text it describes, found through the symbol of its first
// relocation. Empty, discarded, unplaced or already classified sections are passed over with
// success. A section with no relocation, symbol index 0 or no usable text section fails.
bool _zaf_elf_eh_frame_entry_scan(zaf_link_params *params, zaf_sect *section, elf_reloc_cookie *cookie) {
  if (section->size == 0 || section->info_kind != 0 || !section->output_section ||
      elf_link_discarded_section(section))
    return true;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr) return false;
  if (!cookie || cookie->begin == cookie->end) return false;
  const uint64_t index = cookie->begin->info >> cookie->sym_shift;
  if (index == 0) return false;
  zaf_sect *text = symbol_section(params, cookie, index);
  if (!text || text == &zaf_abs_section) return false;
  // The link is kept both ways: the text section knows its entry section, and kind_data leads back
  // to the text. Sorting, gap detection and emission depend on kind_data.
  zaf_elf_section_data(text)->eh_frame_entry = section;
  // An entry whose text is discarded is still recorded below; the exclude flag makes the finishing
  // step drop it.
  if (elf_link_discarded_section(text)) section->flags |= ZAF_SECT_EXCLUDE;
  section->info_kind = ELF_KIND_EH_FRAME_ENTRY;
  zaf_elf_section_data(section)->kind_data = text;

  // The array doubles when full, giving capacities 2, 4, 8 and so on. Doubling 0x80000000 wraps to
  // 0 in 32 bits, which the comparison with the old capacity catches.
  if (hdr->fde_count_filled == hdr->comp.allocated) {
    const uint32_t grown = hdr->comp.allocated ? hdr->comp.allocated * 2 : 2;
    if (grown < hdr->comp.allocated) return false;
    void *array = realloc(hdr->comp.entries, sizeof(zaf_sect *) * grown);
    if (!array) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    hdr->comp.entries = static_cast<zaf_sect **>(array);
    hdr->comp.allocated = grown;
  }
  hdr->compact = true;
  hdr->comp.entries[hdr->fde_count_filled++] = section;
  return true;
}

// The array holds section pointers, so qsort passes pointers to those pointers. Addresses are
// compared rather than subtracted, since a 64-bit difference may not fit the int result.
int eh_frame_entry_cmp_text(const void *a, const void *b) {
  const zaf_sect *text_a = static_cast<zaf_sect *>(zaf_elf_section_data(*static_cast<zaf_sect *const *>(a))->kind_data);
  const zaf_sect *text_b = static_cast<zaf_sect *>(zaf_elf_section_data(*static_cast<zaf_sect *const *>(b))->kind_data);
  const uint64_t x = output_address(text_a);
  const uint64_t y = output_address(text_b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Needs the output addresses of the text sections to be settled, as both the order and the gaps
// come from them. It must run before the entries get their offsets, because it changes entry
// sizes.
bool _zaf_elf_eh_frame_entries_finish(zaf_link_params *params) {
  if (params->eh_frame_hdr_kind != 2) return true;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr || hdr->fde_count_filled == 0) return true;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < hdr->fde_count_filled; i++) {
    zaf_sect *entry = hdr->comp.entries[i];
    // Kept entries slide down in place; kept never passes i, so no unread element is overwritten.
    if (!(entry->flags & ZAF_SECT_EXCLUDE)) hdr->comp.entries[kept++] = entry;
  }
  hdr->fde_count_filled = kept;
  if (kept == 0) return true;
  qsort(hdr->comp.entries, kept, sizeof(zaf_sect *), eh_frame_entry_cmp_text);
  for (uint32_t i = 0; i < kept; i++) {
    zaf_sect *entry = hdr->comp.entries[i];
    const zaf_sect *text = static_cast<zaf_sect *>(zaf_elf_section_data(entry)->kind_data);
    bool terminate = i + 1 == kept;
    if (!terminate) {
      const zaf_sect *next = static_cast<zaf_sect *>(zaf_elf_section_data(hdr->comp.entries[i + 1])->kind_data);
      // Text at 0x1000 with size 0x40 ends at 0x1040. If the next text starts there, no terminator
      // is needed; if it starts at 0x1050, this entry gets one. The last entry gets one in either
      // case.
      terminate = text_end(text) != output_address(next);
    }
    if (!terminate) continue;
    // A cannot-unwind entry covers the gap after the text section.
    entry->raw_size = entry->size;
    // raw_size keeps the input length so that emission can tell the input's bytes from the
    // terminator: a table of 24 bytes now has size 32 and raw_size 24.
    entry->size += 8;
  }
  return true;
}

// Writes the table first and checks it afterwards, so a false return can leave bytes in the
// output. Excluded entries, and those whose text is excluded, succeed without writing.
bool _zaf_elf_eh_frame_entry_emit(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                  unsigned char *contents) {
  ZAF_ELFLINK_ASSERT(section->info_kind == ELF_KIND_EH_FRAME_ENTRY);
  if (section->info_kind != ELF_KIND_EH_FRAME_ENTRY) return false;
  const zaf_sect *text = static_cast<zaf_sect *>(zaf_elf_section_data(section)->kind_data);
  if ((section->flags & ZAF_SECT_EXCLUDE) || !text || (text->flags & ZAF_SECT_EXCLUDE)) return true;
  // The input's own bytes: the size before a terminator was added.
  const uint64_t length = section->raw_size && section->raw_size < section->size ? section->raw_size : section->size;
  if (!zaf_section_write_contents(output, section->output_section, contents, section->output_offset, length))
    return false;

  const zaf_target_ops *target = output->target;
  const uint64_t base = output_address(section);
  int64_t last = 0;
  for (uint64_t offset = 0; offset + 8 <= length; offset += 8) {
    // Each 8-byte row starts with a signed distance from the row itself. Adding the row's offset
    // makes it relative to the table start: 0x20 read at offset 8 becomes 0x28, so rows can be
    // compared.
    const int64_t address = target->read_s32(contents + offset) + static_cast<int64_t>(offset);
    // Addresses must rise strictly, so two rows for the same address are refused as well.
    if (offset != 0 && address <= last) {
      _zaf_report_error("%pB: %pA not in order", section->owner, section);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    last = address;
  }
  // The end of the text, relative to the end of the table.
  const int64_t end = static_cast<int64_t>((text_end(text) & ~uint64_t{1}) - (base + length));
  // Bit 0 of the text end was cleared before the subtraction, so an odd result means that the
  // table's own end address is odd.
  if (end & 1) {
    _zaf_report_error("%pB: %pA invalid input section size", section->owner, section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The last row is relative to the table start and end to the table end, so the length is added
  // to compare them. With length 16 and end 0x100, the last row must be below 0x110.
  if (length >= 8 && last >= end + static_cast<int64_t>(length)) {
    _zaf_report_error("%pB: %pA points past end of text section", section->owner, section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (section->size == length) return true;
  ZAF_ELFLINK_ASSERT(section->size == length + 8);
  const elf_backend_ops *backend = zaf_elf_backend(output);
  ZAF_ELFLINK_ASSERT(backend->cant_unwind_opcode != nullptr);
  if (section->size != length + 8 || !backend->cant_unwind_opcode) return false;
  unsigned char terminator[8];
  // The terminator lies right at the table end, so end is already its distance to the end of the
  // text and needs no further correction.
  target->write_32(static_cast<uint64_t>(end), terminator);
  target->write_32(backend->cant_unwind_opcode(params), terminator + 4);
  return zaf_section_write_contents(output, section->output_section, terminator, section->output_offset + length, 8);
}

bool _zaf_elf_eh_frame_has_entries(zaf_link_params *params) {
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (input->target->format_flavour != ZAF_FLAVOUR_ELF) continue;
    zaf_sect *section = zaf_find_section(input, ".eh_frame");
    // More than 8 bytes are asked for, so a section with just a 4-byte terminator does not call
    // for a header.
    if (section && section->size > 8 && !elf_link_discarded_section(section)) return true;
  }
  return false;
}

bool eh_frame_entry_sections_present(zaf_link_params *params) {
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (input->target->format_flavour != ZAF_FLAVOUR_ELF) continue;
    // Comparing 15 characters matches the bare name and names with a suffix after it.
    for (zaf_sect *section = input->sections; section; section = section->next)
      if (section->name && std::strncmp(section->name, ".eh_frame_entry", 15) == 0 &&
          !elf_link_discarded_section(section))
        return true;
  }
  return false;
}

// Decides whether the header section stays in the link. Dropping it also clears hdr_sec, which the
// sizing and writing steps test, so they then skip the header without an error.
bool _zaf_elf_eh_frame_hdr_keep_or_drop(zaf_link_params *params) {
  if (!zaf_elf_link_table(params)) return true;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr || !hdr->hdr_sec) return true;
  zaf_sect *section = hdr->hdr_sec;
  const unsigned kind = params->eh_frame_hdr_kind;
  const bool drop = !section->output_section || elf_link_discarded_section(section) || kind == 0 ||
                    (kind == 1 && !_zaf_elf_eh_frame_has_entries(params)) ||
                    (kind == 2 && !eh_frame_entry_sections_present(params));
  if (drop) {
    section->flags |= ZAF_SECT_EXCLUDE;
    hdr->hdr_sec = nullptr;
    return true;
  }
  if (!zaf_elf_link_define_section_sym(section->owner, params, section, "__GNU_EH_FRAME_HDR")) return false;
  // This only asks for the search table. Emission turns it off again if the row array cannot be
  // allocated.
  if (kind == 1) hdr->dwarf.table = true;
  return true;
}

bool _zaf_elf_eh_frame_hdr_compute_size(zaf_link_params *params) {
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr) return false;
  // Freed ahead of the early returns, so the CIE hash table is also released when no header is
  // wanted.
  if (!hdr->compact && hdr->dwarf.cies) {
    open_hashtab_free(hdr->dwarf.cies);
    hdr->dwarf.cies = nullptr;
  }
  if (params->eh_frame_hdr_kind == 0 || is_relocatable(params) || !hdr->hdr_sec) return false;
  uint64_t size = 8;
  // The table adds a 4-byte count and 8 bytes per FDE, so 3 FDEs give 8 + 4 + 24 = 36 bytes.
  // fde_count must be final by now, since write_dwarf writes by the same formula.
  if (params->eh_frame_hdr_kind == 1 && hdr->dwarf.table) size += 4 + uint64_t{8} * hdr->dwarf.fde_count;
  hdr->hdr_sec->size = size;
  return true;
}

// Lays the recorded entries one after another in their sorted order. The terminators must have
// been added to the sizes before this.
bool _zaf_elf_fixup_eh_frame_hdr(zaf_link_params *params) {
  if (params->eh_frame_hdr_kind != 2) return true;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr || !hdr->compact || hdr->fde_count_filled == 0) return true;
  zaf_sect *out = hdr->comp.entries[0]->output_section;
  // The first 8 bytes are left for the header. Entries of 16 and 24 bytes then start at 8 and 24,
  // and the next free offset is 48.
  uint64_t offset = 8;
  for (uint32_t i = 0; i < hdr->fde_count_filled; i++) {
    zaf_sect *entry = hdr->comp.entries[i];
    // The offsets form one run, so an entry placed in another output section would break the
    // single sorted table.
    if (entry->output_section != out) {
      _zaf_report_error("invalid output section for .eh_frame_entry: %pA", entry->output_section);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    entry->output_offset = offset;
    offset += entry->size;
  }
  uint64_t orders = 0;
  for (zaf_link_order *order = out ? out->link_orders : nullptr; order; order = order->next, orders++) {
    if (order->kind != ZAF_LINK_ORDER_INDIRECT) {
      _zaf_internal_abort("elflink", __LINE__, "_zaf_elf_fixup_eh_frame_hdr");
      return false;
    }
    // A link order holds its own copy of the offset, which must follow the one just given to its
    // section.
    order->offset = order->u.indirect.section->output_offset;
  }
  if (orders != hdr->fde_count_filled) {
    _zaf_report_error("invalid contents in %pA section", out);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  return true;
}

namespace {

bool write_compact(zaf_file *output, zaf_link_params *params, zaf_sect *section) {
  if (section->size != 8) {
    ZAF_ELFLINK_INTERNAL_ERROR();
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(output);
  ZAF_ELFLINK_ASSERT(backend->compact_eh_encoding != nullptr);
  if (!backend->compact_eh_encoding) return false;
  unsigned char bytes[8] = {2, backend->compact_eh_encoding(params), 0, 0};
  const uint64_t out_size = section->output_section->size;
  // The count comes from the size of the whole output section, so terminators are counted too: 48
  // bytes give (48 - 8) / 8 = 5 rows. Below 8 bytes the count is 0 instead of a wrapped value.
  output->target->write_32(out_size >= 8 ? (out_size - 8) / 8 : 0, bytes + 4);
  return zaf_section_write_contents(output, section->output_section, bytes, section->output_offset, 8);
}

bool write_dwarf(zaf_file *output, zaf_link_params *params, eh_frame_hdr_state *hdr, zaf_sect *section) {
  struct array_guard {
    eh_frame_hdr_state *hdr;
    // Releases the rows on every return path; they serve no purpose once the header is written.
    ~array_guard() {
      free(hdr->dwarf.array);
      hdr->dwarf.array = nullptr;
    }
  } guard{hdr};
  // The table is written only if every counted FDE supplied a row. A partial table would hide
  // functions from a search, so the header then shrinks to 8 bytes without one.
  const bool table = hdr->dwarf.array && hdr->fde_count_filled == hdr->dwarf.fde_count;
  const uint64_t count = table ? hdr->dwarf.fde_count : 0;
  const uint64_t size = table ? 12 + 8 * count : 8;
  zaf_sect *eh_frame = zaf_find_section(output, ".eh_frame");
  if (!eh_frame) {
    _zaf_report_error("%pB: .eh_frame_hdr has no output .eh_frame section to point to", output);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  heap_bytes owner = zeroed_bytes(size);
  if (!owner) return false;
  unsigned char *buffer = owner.get();

  const zaf_target_ops *target = output->target;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const uint64_t hdr_address = output_address(section);
  buffer[0] = 1;
  uint64_t encoded = 0;
  if (backend->encode_eh_address) {
    buffer[1] = backend->encode_eh_address(output, params, eh_frame, 0, section, 4, &encoded);
  } else {
    // Without a backend hook the pointer is a signed 4-byte pc-relative value, measured from its
    // own field at offset 4. A header at 0x2000 and .eh_frame at 0x2100 give 0x2100 - 0x2004 =
    // 0xfc.
    buffer[1] = 0x1b;
    encoded = eh_frame->vma - (hdr_address + 4);
  }
  // The count is an unsigned 4-byte value and the rows are signed 4-byte distances from the header
  // start; 0xff marks each as omitted when there is no table.
  buffer[2] = table ? 0x03 : 0xff;
  buffer[3] = table ? 0x3b : 0xff;
  target->write_32(encoded, buffer + 4);
  bool overflow = false;
  bool overlap = false;
  if (table) {
    target->write_32(count, buffer + 8);
    eh_frame_hdr_ent *array = hdr->dwarf.array;
    // Readers search the table by halves, so rows must rise by start address. The overlap test
    // below also relies on this, as it looks only at neighbours.
    qsort(array, count, sizeof(eh_frame_hdr_ent), eh_frame_hdr_cmp);
    const bool wide = backend->class_ops && backend->class_ops->elf_class == 2;
    for (uint64_t i = 0; i < count; i++) {
      const uint64_t start = array[i].initial_loc - hdr_address;
      const uint64_t fde = array[i].fde - hdr_address;
      target->write_32(start, buffer + 12 + 8 * i);
      target->write_32(fde, buffer + 16 + 8 * i);
      if (wide) {
        const auto back = [&](uint64_t value) {
          // Sign-extends the stored 32 bits and adds the header address, as a reader would. If
          // that does not give the original address, the distance did not fit. Only 64-bit output
          // is checked, as 32-bit addresses wrap.
          return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value & 0xffffffffu))) + hdr_address;
        };
        if (back(start) != array[i].initial_loc || back(fde) != array[i].fde) overflow = true;
      }
      // A function at 0x1000 with range 0x20 overlaps one that starts at 0x1010, but not one that
      // starts at 0x1020.
      if (i != 0 && array[i].initial_loc < array[i - 1].initial_loc + array[i - 1].range) overlap = true;
    }
  }
  bool ok = true;
  if (overflow) _zaf_report_error(".eh_frame_hdr entry overflow");
  if (overlap) _zaf_report_error(".eh_frame_hdr refers to overlapping FDEs");
  // Both faults fail the link, yet the header is still written before the failure is returned.
  if (overflow || overlap) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    ok = false;
  }
  if (!zaf_section_write_contents(output, section->output_section, buffer, section->output_offset, size)) return false;
  return ok;
}

}  // namespace

bool write_compact_eh_frame_hdr(zaf_file *output, zaf_link_params *params) {
  if (params->eh_frame_hdr_kind == 0) return true;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr || !hdr->hdr_sec) return true;
  if (params->eh_frame_hdr_kind == 2) return write_compact(output, params, hdr->hdr_sec);
  return write_dwarf(output, params, hdr, hdr->hdr_sec);
}

int eh_frame_hdr_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const eh_frame_hdr_ent *>(a);
  const auto *y = static_cast<const eh_frame_hdr_ent *>(b);
  if (x->initial_loc != y->initial_loc) return x->initial_loc < y->initial_loc ? -1 : 1;
  // Among rows with the same start, the shorter range comes first, which keeps the order
  // independent of how qsort treats equals.
  if (x->range != y->range) return x->range < y->range ? -1 : 1;
  return 0;
}

// ---- Writing an edited .eh_frame -------------------------------------------------------

namespace {

// The bits that say what a pointer is relative to. The indirect bit 0x80 is outside the mask, so
// changing the base keeps it.
constexpr uint8_t APPLICATION_MASK = 0x70;

// The pc-relative form of an encoding; an absolute pointer first takes the
// signed form of the address size.
uint8_t make_pc_relative(uint8_t encoding, unsigned address_size) {
  // The signed form is needed because a distance can be negative. With 8-byte addresses, encoding
  // 0x00 becomes 0x0c and then 0x1c.
  if ((encoding & 0x07) == DW_EH_PE_absptr) {
    if (address_size == 2) encoding |= 0x0a;
    else if (address_size == 4) encoding |= DW_EH_PE_sdata4;
    else if (address_size == 8) encoding |= 0x0c;
  }
  return static_cast<uint8_t>((encoding & ~APPLICATION_MASK) | DW_EH_PE_pcrel);
}

bool is_signed(uint8_t encoding) { return (encoding & DW_EH_PE_signed) != 0; }

// Bytes inserted into a record's augmentation string and data.
unsigned inserted_string_bytes(const eh_frame_entry_rec *entry) {
  // An FDE has no augmentation string. A CIE gains one letter for each flag: 'z' for the
  // augmentation size and 'R' for the FDE encoding.
  if (!entry->is_cie) return 0;
  return entry->add_augmentation_size + entry->u.cie.add_fde_encoding;
}
unsigned inserted_data_bytes(const eh_frame_entry_rec *entry) {
  // An FDE gains at most its size byte, while a CIE can gain a size byte and an encoding byte.
  if (!entry->is_cie) return entry->add_augmentation_size;
  return entry->add_augmentation_size + entry->u.cie.add_fde_encoding;
}

// The high bit of a byte means that another follows, so 0x80 0x01 is one value. Running into end
// first returns false.
bool skip_leb128(unsigned char **cursor, const unsigned char *end) {
  while (*cursor < end) {
    if (!(*(*cursor)++ & 0x80)) return true;
  }
  return false;
}

// What the record rewriters share while one section is emitted. contents is the start of the whole
// section buffer, not of a record, so a position in it plus out_address is an output address. A
// null array means no header rows are collected.
struct emit_state {
  zaf_file *input;
  zaf_link_params *params;
  zaf_sect *section;
  unsigned char *contents;
  uint64_t out_address;  // of the section
  unsigned address_size;
  eh_frame_hdr_state *hdr;
  eh_frame_hdr_ent *array;
};

// Rewrites the augmentation of a kept CIE; start is the record, size its
// new length with the inserted bytes.
bool rewrite_cie(emit_state &st, eh_frame_entry_rec *entry, unsigned char *start, uint64_t size) {
  // Pending edits as bits: 1 for the FDE encoding, 2 for the LSDA encoding, 4 for the personality
  // pointer. Each bit is cleared once handled, and the letter loop ends at zero.
  unsigned action = (entry->make_relative ? 1u : 0u) | (entry->u.cie.make_lsda_relative ? 2u : 0u) |
                    (entry->u.cie.personality_pcrel ? 4u : 0u);
  if (!action) return true;
  const unsigned extra_string = inserted_string_bytes(entry);
  const unsigned extra_data = inserted_data_bytes(entry);
  const unsigned char *limit = start + size;
  unsigned char *end = start + entry->size;
  unsigned char *buf = start + 8;
  const unsigned version = *buf++;
  auto *aug = reinterpret_cast<char *>(buf);
  while (buf < end && *buf) buf++;
  if (buf >= end) return false;
  buf++;
  // Steps over the code and data alignment factors. The return address register that follows is a
  // single byte in version 1 and a LEB128 value in later versions.
  if (!skip_leb128(&buf, end) || !skip_leb128(&buf, end)) return false;
  if (version == 1) {
    if (buf >= end) return false;
    buf++;
  } else if (!skip_leb128(&buf, end)) {
    return false;
  }
  // An existing 'z' means the record already has a size byte, which grows by the inserted data.
  // New letters then go after the 'z', which must stay first.
  if (*aug == 'z') {
    if (buf >= end) return false;
    // The augmentation size of the kinds of CIE edited is one byte.
    *buf++ += static_cast<unsigned char>(extra_data);
    aug++;
  }
  // Room for the new letters and data bytes.
  if (end + extra_string + extra_data > limit) return false;
  // The data moves first, by the full amount, and then the fields before it by the string bytes
  // alone. With 2 new letters and 2 new data bytes the shifts are 4 and 2, leaving a gap of 2 at
  // each place. The other order would overwrite the data.
  std::memmove(buf + extra_string + extra_data, buf, static_cast<size_t>(end - buf));
  std::memmove(aug + extra_string, aug, static_cast<size_t>(reinterpret_cast<char *>(buf) - aug));
  buf += extra_string;
  end += extra_string + extra_data;
  // The size byte does not count itself: when an encoding byte is added too, extra_data is 2 and
  // the size written is 1.
  if (entry->add_augmentation_size) {
    *aug++ = 'z';
    *buf++ = static_cast<unsigned char>(extra_data - 1);
  }
  if (entry->u.cie.add_fde_encoding) {
    ZAF_ELFLINK_ASSERT(action & 1);
    *aug++ = 'R';
    *buf++ = make_pc_relative(DW_EH_PE_absptr, st.address_size);
    action &= ~1u;
  }
  // Letters and their data are walked in step, since each letter decides how many data bytes to
  // pass. Letters after the last pending edit are not examined.
  while (action) {
    if (reinterpret_cast<unsigned char *>(aug) >= end || buf > end) return false;
    const char letter = *aug++;
    switch (letter) {
      case 'L':
      case 'R': {
        // The LSDA (2) or FDE (1) encoding byte, made pc-relative when asked.
        if (buf >= end) return false;
        const unsigned bit = letter == 'L' ? 2u : 1u;
        if (action & bit) {
          ZAF_ELFLINK_ASSERT(*buf == (letter == 'L' ? entry->lsda_encoding : entry->fde_encoding));
          *buf = make_pc_relative(*buf, st.address_size);
          action &= ~bit;
        }
        buf++;
        break;
      }
      case 'P': {
        if (buf >= end) return false;
        if (entry->u.cie.make_personality_relative) *buf = make_pc_relative(*buf, st.address_size);
        const uint8_t encoding = *buf++;
        const unsigned width = eh_frame_ptr_width(encoding, st.address_size);
        ZAF_ELFLINK_ASSERT(width != 0);
        if (width == 0) return false;
        // An aligned pointer is preceded by padding, counted from the section start: position 13
        // with width 8 moves to 16.
        if ((encoding & APPLICATION_MASK) == DW_EH_PE_aligned) {
          const uint64_t position = static_cast<uint64_t>(buf - st.contents);
          buf = st.contents + ((position + width - 1) & ~uint64_t{width - 1});
        }
        if (buf + width > end) return false;
        if (action & 4) {
          uint64_t value = eh_frame_read_value(st.input, buf, width, is_signed(encoding));
          // An absolute value becomes a distance by subtracting the field's output address. A
          // value that was already relative must instead make up for the field's move: from offset
          // 0x40 to 0x30 with 2 inserted bytes, it changes by 0x10 - 2 = 0xe.
          if (entry->u.cie.make_personality_relative) {
            value -= st.out_address + static_cast<uint64_t>(buf - st.contents);
          } else {
            value += uint64_t{entry->offset} - entry->new_offset;
            value -= extra_string + extra_data;
          }
          eh_frame_write_value(st.input, buf, width, value);
          action &= ~4u;
        }
        buf += width;
        break;
      }
      case 'S':
        break;
      // The data length of an unknown letter cannot be told, so the walk stops. The string's
      // closing zero also ends here if edits are still pending.
      default:
        ZAF_ELFLINK_ASSERT(false);
        return false;
    }
  }
  return true;
}

bool rewrite_fde(emit_state &st, eh_frame_entry_rec *entry, unsigned char *start, uint64_t size) {
  const eh_frame_entry_rec *cie = entry->u.fde.cie;
  const zaf_sect *cie_section = cie->u.cie.u.section;
  const zaf_target_ops *target = st.input->target;
  // The CIE pointer is the distance from its own field, 4 bytes into the FDE, back to the CIE. An
  // FDE at 0x40 and its CIE at 0 in the same section give 0x44. The CIE may lie in another input
  // section, so both output offsets count.
  const uint64_t pointer =
      (uint64_t{entry->new_offset} + st.section->output_offset + 4) -
      (uint64_t{cie->new_offset} + (cie_section ? cie_section->output_offset : st.section->output_offset));
  target->write_32(pointer & 0xffffffffu, start + 4);
  if (is_relocatable(st.params)) return true;

  unsigned char *end = start + entry->size;
  unsigned char *buf = start + 8;
  const unsigned width = eh_frame_ptr_width(entry->fde_encoding, st.address_size);
  if (width == 0 || buf + 2 * width > end) return false;
  uint64_t value = eh_frame_read_value(st.input, buf, width, is_signed(entry->fde_encoding));
  // Two results come from the start field: value is what goes back into the record, and address is
  // the absolute start for the header row.
  uint64_t address = value;
  if (value) {
    switch (entry->fde_encoding & APPLICATION_MASK) {
      case DW_EH_PE_textrel:
        ZAF_ELFLINK_ASSERT(st.array == nullptr);
        break;
      case DW_EH_PE_datarel: {
        _zaf_report_error("DW_EH_PE_datarel unspecified for this architecture");
        auto *got = static_cast<elf_link_sym *>(
            zaf_link_sym_find(st.params->symtab, "_GLOBAL_OFFSET_TABLE_", false, false, false));
        ZAF_ELFLINK_ASSERT(got && elf_link_is_defined(got));
        if (got && elf_link_is_defined(got) && got->u.def.section)
          address += output_address(got->u.def.section) + got->u.def.value;
        break;
      }
      case DW_EH_PE_pcrel:
        // The field moved with its record, so the stored distance grows by what the record moved
        // down. The address is worked out from the old position, because the value read was
        // relative to that.
        value += uint64_t{entry->offset} - entry->new_offset;
        address += st.out_address + entry->offset + 8;
        break;
      default:
        break;
    }
    if (entry->make_relative) value -= st.out_address + entry->new_offset + 8;
    eh_frame_write_value(st.input, buf, width, value);
  }
  if (st.array) {
    // The rows are one array for the whole link, and fde_count_filled carries on from section to
    // section. It must not pass the count the array was allocated for.
    if (st.hdr->fde_count_filled < st.hdr->dwarf.fde_count) {
      eh_frame_hdr_ent &row = st.array[st.hdr->fde_count_filled++];
      // Cut to 32 bits for 4-byte addresses, so a sum that wrapped or was sign-extended still
      // sorts by its real address.
      row.initial_loc = st.address_size == 4 ? address & 0xffffffffu : address;
      row.range = eh_frame_read_value(st.input, buf + width, width, false);
      row.fde = st.out_address + entry->new_offset;
    } else {
      ZAF_ELFLINK_ASSERT(false);
    }
  }
  if ((entry->lsda_encoding & APPLICATION_MASK) == DW_EH_PE_pcrel || cie->u.cie.make_lsda_relative) {
    // lsda_offset counts from the start-address field, 8 bytes into the record, and not from the
    // record itself.
    unsigned char *lsda = buf + entry->lsda_offset;
    const unsigned lsda_width = eh_frame_ptr_width(entry->lsda_encoding, st.address_size);
    if (lsda_width == 0 || lsda < buf || lsda + lsda_width > end) return false;
    uint64_t lsda_value = eh_frame_read_value(st.input, lsda, lsda_width, is_signed(entry->lsda_encoding));
    // A zero pointer means that there is no LSDA. Adjusting it would turn it into a false address.
    if (lsda_value) {
      if ((entry->lsda_encoding & APPLICATION_MASK) == DW_EH_PE_pcrel)
        lsda_value += uint64_t{entry->offset} - entry->new_offset;
      else if (cie->u.cie.make_lsda_relative)
        lsda_value -= st.out_address + entry->new_offset + 8 + entry->lsda_offset;
      eh_frame_write_value(st.input, lsda, lsda_width, lsda_value);
    }
  } else if (entry->add_augmentation_size) {
    // A zero augmentation size after the range.
    unsigned char *after = buf + 2 * width;
    if (end + 1 > start + size) return false;
    // The instructions move up one byte into the padding to make room for the size byte, which
    // therefore must be written after the move.
    std::memmove(after + 1, after, static_cast<size_t>(end - after));
    *after = 0;
  }
  // Element 0 of set_loc is the number of operands and the offsets follow from element 1. These
  // operands are code addresses in the FDE's encoding and need the same correction as its start.
  if (entry->set_loc) {
    const uint64_t data_start = uint64_t{entry->new_offset} + 8 + inserted_string_bytes(entry) + inserted_data_bytes(entry);
    for (uint32_t i = 1; i <= entry->set_loc[0]; i++) {
      const uint64_t at = data_start + entry->set_loc[i];
      if (at < entry->new_offset || at + width > uint64_t{entry->new_offset} + size) return false;
      unsigned char *operand = st.contents + at;
      uint64_t loc = eh_frame_read_value(st.input, operand, width, is_signed(entry->fde_encoding));
      if (!loc) continue;
      // The operand went from offset + 8 + set_loc[i] to data_start + set_loc[i]. The common term
      // cancels, leaving this difference.
      if ((entry->fde_encoding & APPLICATION_MASK) == DW_EH_PE_pcrel) loc += uint64_t{entry->offset} + 8 - data_start;
      if (entry->make_relative) loc -= st.out_address + data_start + entry->set_loc[i];
      eh_frame_write_value(st.input, operand, width, loc);
    }
  }
  return true;
}

}  // namespace

// Writes one .eh_frame section: records are moved to their new offsets, then each is padded and
// rewritten, and header rows are collected on the way. A section without a record table goes out
// unchanged.
bool _zaf_elf_eh_frame_emit_section(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                    unsigned char *contents) {
  auto *table = section->info_kind == ELF_KIND_EH_FRAME
                    ? static_cast<eh_frame_sect_table *>(zaf_elf_section_data(section)->kind_data)
                    : nullptr;
  if (!table)
    return zaf_section_write_contents(output, section->output_section, contents, section->output_offset,
                                      section->size);
  zaf_file *input = section->owner;
  const elf_backend_ops *backend = zaf_elf_backend(input);
  const unsigned address_size =
      backend->eh_frame_address_size ? backend->eh_frame_address_size(input, section) : 0;
  ZAF_ELFLINK_ASSERT(address_size != 0);
  if (address_size == 0) return false;

  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  // The first section emitted allocates the rows for the whole link. If that fails, the header
  // loses its table but the link goes on.
  if (hdr && !hdr->compact && hdr->dwarf.table && !hdr->dwarf.array && hdr->dwarf.fde_count != 0) {
    hdr->dwarf.array = static_cast<eh_frame_hdr_ent *>(calloc(hdr->dwarf.fde_count, sizeof(eh_frame_hdr_ent)));
    if (!hdr->dwarf.array) hdr->dwarf.table = false;
  }

  // The edited records may be longer than the input: work in a buffer of
  // the larger size.
  const uint64_t old_size = section->raw_size ? section->raw_size : section->size;
  const uint64_t room = old_size > section->size ? old_size : section->size;
  heap_bytes owner = zeroed_bytes(room);
  if (!owner) return false;
  unsigned char *buffer = owner.get();
  std::memcpy(buffer, contents, old_size);

  eh_frame_entry_rec *entries = table->entries;
  const uint32_t count = table->count;
  // Every kept record must fit where it goes and where it comes from.
  for (uint32_t i = 0; i < count; i++) {
    const eh_frame_entry_rec &e = entries[i];
    if (e.removed) continue;
    // Sums are made in 64 bits so they cannot wrap. Checking here keeps the moves below inside the
    // buffer, which has room for the larger of the two sizes.
    if (uint64_t{e.offset} + e.size > old_size || uint64_t{e.new_offset} + e.size > section->size) {
      ZAF_ELFLINK_ASSERT(false);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
  }
  // Records moving up are taken from the last, so none lands on one still waiting to move up.
  // Records keep their order, so one moving up also ends before the old place of a later one
  // moving down.
  for (uint32_t i = count; i-- > 0;)
    if (!entries[i].removed && entries[i].new_offset > entries[i].offset)
      std::memmove(buffer + entries[i].new_offset, buffer + entries[i].offset, entries[i].size);
  // Records moving down are taken from the first, for the same reason in the other direction.
  for (uint32_t i = 0; i < count; i++)
    if (!entries[i].removed && entries[i].new_offset < entries[i].offset)
      std::memmove(buffer + entries[i].new_offset, buffer + entries[i].offset, entries[i].size);

  emit_state st{input,  params, section, buffer, output_address(section), address_size, hdr,
                hdr && !hdr->compact ? hdr->dwarf.array : nullptr};
  for (uint32_t i = 0; i < count; i++) {
    eh_frame_entry_rec *entry = &entries[i];
    if (entry->removed) continue;
    // A record extends to the next kept one, or to the section end. At 0x30 with size 0x1c and the
    // next at 0x50, it takes 0x20 bytes, 4 of them padding.
    uint64_t end = section->size;
    for (uint32_t j = i + 1; j < count; j++)
      if (!entries[j].removed) {
        end = entries[j].new_offset;
        break;
      }
    // The room must hold the inserted bytes too, since the rewriters grow the record in place.
    if (end < uint64_t{entry->new_offset} + entry->size + inserted_data_bytes(entry) + inserted_string_bytes(entry)) {
      ZAF_ELFLINK_ASSERT(false);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    const uint64_t size = end - entry->new_offset;
    unsigned char *start = buffer + entry->new_offset;
    // The gap is DW_CFA_nop padding.
    std::memset(start + entry->size, 0, size - entry->size);
    // A terminator is just a zero length field. Writing a length into it or treating it as an FDE
    // would destroy it.
    if (entry->size == 4) {
      // A terminator ends the section.
      ZAF_ELFLINK_ASSERT(i + 1 == count);
      continue;
    }
    // The length field leaves out its own 4 bytes but includes the padding, so a record of 0x20
    // bytes stores 0x1c.
    input->target->write_32(size - 4, start);
    bool ok = true;
    if (entry->is_cie) ok = rewrite_cie(st, entry, start, size);
    else if (entry->u.fde.cie) ok = rewrite_fde(st, entry, start, size);
    if (!ok) {
      ZAF_ELFLINK_ASSERT(false);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
  }
  // Only the new size is written; if the section shrank, the old bytes left at the buffer's tail
  // are not.
  return zaf_section_write_contents(output, section->output_section, buffer, section->output_offset, section->size);
}
