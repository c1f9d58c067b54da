// ELF relocations for the format vectors: array sizes and the pointer
// arrays of a section's and of the dynamic relocations, relocations whose
// symbols come from another format, secondary relocation sections, the
// ELF layer's descriptor special functions and the generic descriptors.

#include <climits>

#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

namespace {

// Gives the address of the absolute section's symbol pointer, so an entry that names no symbol, or
// a bad one, still has a slot that can be dereferenced.
zaf_sym **absolute_slot() { return &zaf_abs_section.symbol; }

// In such a file relocation records hold addresses, not offsets into a section. The secondary
// reader subtracts the section's address and the writer adds it back.
bool is_linked_image(const zaf_file *file) { return (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) != 0; }

// Whether a header holds the dynamic relocations of the file.
bool is_dynamic_reloc_header(const elf_shdr_rec &header, uint32_t dynsym_index) {
  // A compressed section's size is that of the compressed bytes, so dividing it by the entry size
  // would not count records. The link test leaves out tables tied to another symbol table.
  return (header.type == SHT_REL || header.type == SHT_RELA) && !(header.flags & SHF_COMPRESSED) &&
         header.link == dynsym_index;
}

// Bytes of a pointer array for count entries and its null, or -1.
long pointer_array_bytes(uint64_t count) {
  // With 8-byte pointers, a count of 3 gives (3 + 1) * 8 = 32 bytes, and a count of 0 still gives
  // 8 for the null. The LONG_MAX limit is there because the result is signed and -1 means failure.
  uint64_t bytes;
  if (!_zaf_add_ok<uint64_t>(count, 1, &bytes) || !_zaf_mul_ok<uint64_t>(bytes, sizeof(zaf_reloc_entry *), &bytes) ||
      bytes > static_cast<uint64_t>(LONG_MAX)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return -1;
  }
  return static_cast<long>(bytes);
}

}  // namespace

// ---- Pointer arrays --------------------------------------------------------------------------------

long zaf_elf_reloc_bytes(zaf_file *file, zaf_sect *section) {
  // The size checks apply only when the file is not open for writing. They stop a corrupt header
  // from causing a large allocation for records the file cannot hold.
  const elf_sect_data *data = zaf_elf_section_data(section);
  if (!(file->direction & ZAF_DIRECTION_WRITE)) {
    uint64_t rel = data->rel_header.hdr ? data->rel_header.hdr->size : 0;
    uint64_t rela = data->rela_header.hdr ? data->rela_header.hdr->size : 0;
    uint64_t sum;
    // The sum is tested as well as each table: in a file of 1000 bytes, tables of 600 and 600 each
    // fit but together cannot. A missing header counts as 0 bytes.
    if (uint64_t file_size = zaf_io_file_size(file)) {
      if (rel > file_size || rela > file_size || !_zaf_add_ok(rel, rela, &sum) || sum > file_size) {
        zaf_set_error(ZAF_E_FILE_TRUNCATED);
        return -1;
      }
    } else if ((data->rel_header.hdr && !zaf_elf_range_in_file(file, data->rel_header.hdr->offset, rel)) ||
               (data->rela_header.hdr && !zaf_elf_range_in_file(file, data->rela_header.hdr->offset, rela))) {
      // Of a file whose size is unknown, the records must be there before
      // room is made for them.
      return -1;
    }
  }
  return pointer_array_bytes(section->reloc_count);
}

// The pointers refer to the section's own relocation array, not to copies. The caller's array
// needs reloc_count + 1 slots, which is what zaf_elf_reloc_bytes sizes it for.
long zaf_elf_get_section_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs, zaf_sym **symbols) {
  if (!zaf_elf_backend(file)->class_ops->read_relocs(file, section, symbols, false)) return -1;
  // The reader may succeed and leave no array. The count is then 0 and just the closing null is
  // stored.
  uint32_t count = section->relocations ? section->reloc_count : 0;
  for (uint32_t i = 0; i < count; i++) relocs[i] = &section->relocations[i];
  relocs[count] = nullptr;
  return count;
}

long zaf_elf_dynamic_reloc_bytes(zaf_file *file) {
  const elf_file_data *data = zaf_elf_data(file);
  if (data->dynsym_index == 0) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  uint64_t size = 0, records = 0;
  // Section header 0 is the reserved null entry, so the scan starts at 1. Slots in the header
  // table may be null.
  for (uint32_t i = 1; i < data->section_count; i++) {
    const elf_shdr_rec *h = data->section_headers[i];
    if (!h || !is_dynamic_reloc_header(*h, data->dynsym_index)) continue;
    if (!_zaf_add_ok(size, h->size, &size)) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return -1;
    }
    // An entry size of 0 adds no records but its bytes stay in the size total. The record sum
    // cannot wrap, since it never exceeds the byte sum checked just above.
    if (h->entsize != 0) records += h->size / h->entsize;
    // At 2^60 records, 8-byte pointers alone would take 2^63 bytes, more than a 64-bit long can
    // hold.
    if (records >= (uint64_t{1} << 60)) {
      zaf_set_error(ZAF_E_FILE_TOO_BIG);
      return -1;
    }
  }
  if (records > 0 && !(file->direction & ZAF_DIRECTION_WRITE)) {
    uint64_t file_size = zaf_io_file_size(file);
    if (file_size != 0 && file_size < size) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return -1;
    }
    // Of a file whose size is unknown, every table must be there.
    for (uint32_t i = 1; file_size == 0 && i < data->section_count; i++) {
      const elf_shdr_rec *h = data->section_headers[i];
      if (h && is_dynamic_reloc_header(*h, data->dynsym_index) && !zaf_elf_range_in_file(file, h->offset, h->size))
        return -1;
    }
  }
  return pointer_array_bytes(records);
}

// Gathers the relocations of every matching section into one null-terminated array. The sections
// are read with the dynamic flag set, so their records are resolved against dynamic_symbols.
long zaf_elf_get_dynamic_relocs(zaf_file *file, zaf_reloc_entry **relocs, zaf_sym **dynamic_symbols) {
  const elf_file_data *data = zaf_elf_data(file);
  if (data->dynsym_index == 0) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  // The array holds what zaf_elf_dynamic_reloc_bytes counted, and no more.
  long bytes = zaf_elf_dynamic_reloc_bytes(file);
  if (bytes < 0) return -1;
  // Turns the byte count back into entries without the null: 32 bytes of 8-byte pointers leave
  // room for 3.
  long room = bytes / static_cast<long>(sizeof(zaf_reloc_entry *)) - 1;
  long count = 0;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    const elf_shdr_rec &h = zaf_elf_section_data(s)->header;
    if (!is_dynamic_reloc_header(h, data->dynsym_index) || h.entsize == 0) continue;
    if (!zaf_elf_backend(file)->class_ops->read_relocs(file, s, dynamic_symbols, true)) return -1;
    uint64_t n = s->relocations ? h.size / h.entsize : 0;
    // The room was counted over section headers while this loop walks the section list, so the
    // limit on count keeps the two from disagreeing past the end of the array. It also keeps the
    // last slot free for the null.
    for (uint64_t i = 0; i < n && count < room; i++) relocs[count++] = &s->relocations[i];
  }
  relocs[count] = nullptr;
  return count;
}

// ---- Foreign symbols -------------------------------------------------------------------------------

namespace {

// Vectors of one machine whose backends describe relocations alike (the
// two byte orders and the OS flavours of one processor) share relocation
// numbers and descriptors: a symbol's relocations are then the file's own.
bool same_relocations(const zaf_target_ops *from, const zaf_target_ops *to) {
  if (from == to || from == to->other_byte_order) return true;
  if (from->format_flavour != ZAF_FLAVOUR_ELF || to->format_flavour != ZAF_FLAVOUR_ELF) return false;
  const auto *a = static_cast<const elf_backend_ops *>(from->format_private);
  const auto *b = static_cast<const elf_backend_ops *>(to->format_private);
  // Machine number 0 identifies no processor, so two such backends are not taken as alike even
  // when they share conversion functions.
  return a && b && a->elf_machine != 0 && a->elf_machine == b->elf_machine &&
         a->howto_from_rel == b->howto_from_rel && a->howto_from_rela == b->howto_from_rela;
}

}  // namespace

// Replaces a descriptor that belongs to another format by the output format's own, matched by
// width and by whether it is pc-relative. The symbol's owner decides which format the entry came
// from, and a symbol without one is accepted as it is. The entry is changed only on success.
bool zaf_elf_validate_reloc(zaf_file *file, zaf_reloc_entry *entry, zaf_sym *symbol) {
  const zaf_target_ops *from = symbol->owner ? symbol->owner->target : nullptr;
  if (!from || same_relocations(from, file->target)) return true;
  const zaf_reloc_desc *old = entry->desc;
  uint32_t code = 0;
  if (old && old->pc_rel) {
    // A 32-bit pc-relative descriptor maps to ZAF_RELOC_32_PCREL. A width with no case leaves code
    // at 0, which leads to the "unsupported" error below.
    switch (old->value_bits) {
      case 8: code = ZAF_RELOC_8_PCREL; break;
      case 12: code = ZAF_RELOC_12_PCREL; break;
      case 16: code = ZAF_RELOC_16_PCREL; break;
      case 24: code = ZAF_RELOC_24_PCREL; break;
      case 32: code = ZAF_RELOC_32_PCREL; break;
      case 64: code = ZAF_RELOC_64_PCREL; break;
    }
  } else if (old) {
    switch (old->value_bits) {
      case 8: code = ZAF_RELOC_8; break;
      case 14: code = ZAF_RELOC_14; break;
      case 16: code = ZAF_RELOC_16; break;
      case 26: code = ZAF_RELOC_26; break;
      case 32: code = ZAF_RELOC_32; break;
      case 64: code = ZAF_RELOC_64; break;
    }
  }
  const zaf_reloc_desc *desc = code ? file->target->reloc_desc_by_code(file, static_cast<zaf_reloc_code>(code)) : nullptr;
  if (!desc) {
    _zaf_report_error("%pB: %s unsupported", file, old && old->name ? old->name : "UNKNOWN");
    zaf_set_error(ZAF_E_CANNOT_HANDLE);
    return false;
  }
  // old cannot be null here, because a null descriptor leaves code 0 and has already failed. When
  // the two conventions differ, the addend takes up the entry's offset: addend 4 at offset 0x10
  // becomes 0x14 if only the new descriptor has pcrel_to_place, and -0xc if only the old one has.
  if (old->pc_rel && desc->pcrel_to_place != old->pcrel_to_place) {
    if (desc->pcrel_to_place)
      entry->addend += static_cast<int64_t>(entry->offset);
    else
      entry->addend -= static_cast<int64_t>(entry->offset);
  }
  entry->desc = desc;
  return true;
}

// ---- Secondary relocation sections ---------------------------------------------------------------

namespace {

// The type is a parameter because it changes on the way: the reader looks for SHT_SECONDARY_RELOC,
// while the writer looks for the SHT_RELA that zaf_elf_copy_special_link_info puts in its place.
bool is_secondary_of(const zaf_sect *candidate, uint32_t type, uint32_t target_index) {
  const elf_shdr_rec &h = zaf_elf_section_data(candidate)->header;
  return h.type == type && h.info == target_index;
}

// Reads one secondary section's records; false when any record is bad.
bool read_secondary_section(zaf_file *file, zaf_sect *section, zaf_sect *secondary, zaf_sym **symbols,
                            bool dynamic) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops *ops = backend->class_ops;
  const elf_shdr_rec &h = zaf_elf_section_data(secondary)->header;
  if (!zaf_elf_range_in_file(file, h.offset, h.size)) return false;
  // The caller has already limited the entry size to the REL or RELA size, so this never divides
  // by zero.
  uint64_t count = h.size / h.entsize;
  if (count >= (uint64_t{1} << 59)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  if (zaf_io_seek(file, static_cast<int64_t>(h.offset), SEEK_SET) != 0) return false;
  void *base = nullptr;
  size_t length = 0;
  // The bytes are temporary and are released on both ways out below, so everything needed from
  // them is decoded into the pool's entries first.
  auto *bytes = static_cast<const unsigned char *>(_zaf_read_or_map_range(file, h.size, &base, &length));
  auto *entries = zaf_pool_new<zaf_reloc_entry>(file, count);
  auto *record_set = zaf_pool_new<elf_secondary_relocs>(file, 1);
  if ((!bytes && h.size != 0) || !entries || !record_set) {
    _zaf_munmap_temporary(base, length);
    return false;
  }
  bool rela = h.entsize == ops->rela_size;
  // Without a symbol array the count is 0, so a record with any nonzero symbol index is reported
  // as invalid.
  uint64_t symbol_count = symbols ? (dynamic ? file->dyn_symbol_count : file->symbol_count) : 0;
  bool ok = true;
  for (uint64_t i = 0; i < count; i++) {
    elf_rel_rec record;
    if (rela)
      ops->rela_in(file, reinterpret_cast<const elf32_ext_rela *>(bytes + i * h.entsize), &record);
    else
      ops->rel_in(file, reinterpret_cast<const elf32_ext_rel *>(bytes + i * h.entsize), &record);
    zaf_reloc_entry *entry = &entries[i];
    // Entries hold offsets within the section: in a linked image, address 0x8010 in a section at
    // 0x8000 becomes 0x10. Dynamic relocations keep the recorded value.
    entry->offset = record.offset - (is_linked_image(file) && !dynamic ? section->vma : 0);
    uint64_t index = zaf_elf32_reloc_symbol(record.info);
    if (index == 0) {
      entry->sym_slot = absolute_slot();
    } else if (index > symbol_count) {
      _zaf_report_error("%pB(%pA): relocation %zu has invalid symbol index %lu", file, section,
                        static_cast<size_t>(i), static_cast<unsigned long>(index));
      zaf_set_error(ZAF_E_BAD_VALUE);
      entry->sym_slot = absolute_slot();
      ok = false;
    } else {
      // The array leaves out ELF's null symbol, so index 1 is symbols[0], and with 5 symbols the
      // indexes 1 to 5 are valid.
      entry->sym_slot = &symbols[index - 1];
      (*entry->sym_slot)->flags |= ZAF_SYM_KEEP;
    }
    entry->addend = record.addend;
    // Cleared first so that a converter which reports success without choosing a descriptor is
    // still noticed.
    entry->desc = nullptr;
    if (!backend->howto_from_rela(file, entry, &record) || !entry->desc) ok = false;
  }
  _zaf_munmap_temporary(base, length);
  *record_set = {entries, count};
  // The records are attached even when some were bad. zaf_elf_copy_special_link_info later hands
  // this same pointer to the output section, so the input's pool must last until the output's
  // records are written.
  zaf_elf_section_data(secondary)->kind_data = record_set;
  return ok;
}

}  // namespace

bool zaf_elf_read_secondary_relocs(zaf_file *file, zaf_sect *section, zaf_sym **symbols, bool dynamic) {
  if (!zaf_elf_section_data(section)->secondary_relocs) return true;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops *ops = backend->class_ops;
  uint32_t target = zaf_elf_section_data(section)->elf_index;
  bool result = true;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (!is_secondary_of(s, SHT_SECONDARY_RELOC, target)) continue;
    const elf_shdr_rec &h = zaf_elf_section_data(s)->header;
    // Sections with another entry size are passed over without an error. This also keeps 0 away
    // from the division in read_secondary_section.
    if (h.entsize != ops->rel_size && h.entsize != ops->rela_size) continue;
    if (!backend->howto_from_rela) return false;
    // A failure is remembered but the loop goes on, so problems in later sections are reported
    // too.
    if (!read_secondary_section(file, section, s, symbols, dynamic)) result = false;
  }
  return result;
}

// Turns a copied secondary relocation section into an SHT_RELA section of the output, with its
// link and info set for the output's numbering. Headers of other types are left alone and give
// true; a missing header or section gives false.
bool zaf_elf_copy_special_link_info(zaf_file *in, zaf_file *out, const elf_shdr_rec *in_header,
                                    elf_shdr_rec *out_header) {
  if (!in_header) return false;
  if (in_header->type != SHT_SECONDARY_RELOC) return true;
  if (!out_header) return false;
  zaf_sect *in_section = in_header->section;
  zaf_sect *out_section = out_header->section;
  if (!in_section || !out_section) return false;

  elf_sect_data *in_data = zaf_elf_section_data(in_section);
  elf_sect_data *out_data = zaf_elf_section_data(out_section);
  ZAF_ASSERT(!out_data->kind_data);
  out_data->kind_data = in_data->kind_data;
  // The records move rather than being shared, so one section holds them at a time. The move comes
  // before the checks below, and a failure there does not undo it.
  in_data->kind_data = nullptr;

  out_header->type = SHT_RELA;
  out_header->link = zaf_elf_data(out)->symtab_index;
  if (out_header->link == 0) {
    _zaf_report_error(
        "%pB(%pA): link section cannot be set because the output file does not have a symbol table", out,
        out_section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (in_header->info == 0 || in_header->info >= zaf_elf_data(in)->section_count) {
    _zaf_report_error("%pB(%pA): info section index is invalid", in, in_section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The info field goes from input index to input section to output section to output index. If
  // input section 5 ends up in output section 3, info becomes 3, so output indexes must be
  // assigned before this runs.
  zaf_sect *target = zaf_elf_section_by_index(in, in_header->info);
  if (!target || !target->output_section || !target->output_section->format_data) {
    _zaf_report_error("%pB(%pA): info section index cannot be set because the section is not in the output", in,
                      in_section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  out_header->info = zaf_elf_section_data(target->output_section)->elf_index;
  zaf_elf_section_data(target->output_section)->secondary_relocs = 1;
  return true;
}

// Encodes the records of each secondary section that applies to the given one into memory, as that
// section's header contents. Most errors are reported and skipped over, so one call can report
// several, and the result is false if there was any.
bool zaf_elf_write_secondary_relocs(zaf_file *file, zaf_sect *section) {
  if (!section) return false;
  const elf_class_ops *ops = zaf_elf_backend(file)->class_ops;
  uint32_t target = zaf_elf_section_data(section)->elf_index;
  bool result = true;
  auto fail = [&](const char *format, zaf_sect *s) {
    _zaf_report_error(format, file, s);
    zaf_set_error(ZAF_E_BAD_VALUE);
    result = false;
  };
  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (!is_secondary_of(s, SHT_RELA, target)) continue;
    elf_sect_data *data = zaf_elf_section_data(s);
    elf_shdr_rec &h = data->header;
    const auto *records = static_cast<const elf_secondary_relocs *>(data->kind_data);
    if (h.contents) {
      fail("%pB(%pA): error: secondary reloc section processed twice", s);
      continue;
    }
    if (h.entsize == 0) {
      fail("%pB(%pA): error: secondary reloc section has zero sized entries", s);
      continue;
    }
    if (h.entsize != ops->rel_size && h.entsize != ops->rela_size) {
      fail("%pB(%pA): error: secondary reloc section has non-standard sized entries", s);
      continue;
    }
    // After this test the header describes at least one whole record.
    if (h.size < h.entsize) {
      fail("%pB(%pA): error: secondary reloc section is empty!", s);
      continue;
    }
    if (!records) {
      fail("%pB(%pA): error: internal relocs missing for secondary reloc section", s);
      continue;
    }
    uint64_t count = h.size / h.entsize;
    // The header may promise more records than were read, so the count is cut to what exists and
    // the size follows. With size 36, entry size 12 and 2 records, count goes from 3 to 2 and size
    // becomes 24.
    if (count > records->count) count = records->count;
    h.size = count * h.entsize;
    h.contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(file, h.size));
    if (!h.contents) return false;
    bool rela = h.entsize == ops->rela_size;
    zaf_sym *last = nullptr;
    long index = 0;
    for (uint64_t i = 0; i < count; i++) {
      zaf_reloc_entry *entry = &records->entries[i];
      zaf_sym *symbol = *entry->sym_slot;
      // Looks up the index once for a run of entries with the same symbol. A missing symbol is
      // therefore reported once per run, and the run is written with index 0.
      if (i == 0 || symbol != last) {
        last = symbol;
        index = _zaf_elf_output_symbol_index(file, entry->sym_slot);
        if (index < 0) {
          _zaf_report_error("%pB(%pA): error: secondary reloc %zu references a missing symbol", file, s,
                            static_cast<size_t>(i));
          zaf_set_error(ZAF_E_BAD_VALUE);
          result = false;
          index = 0;
        }
      }
      // This may replace the entry's descriptor, so it must come before the type number is taken
      // from it.
      if (!zaf_elf_validate_reloc(file, entry, symbol)) {
        _zaf_report_error("%pB(%pA): error: secondary reloc %zu references a deleted symbol", file, s,
                          static_cast<size_t>(i));
        zaf_set_error(ZAF_E_BAD_VALUE);
        result = false;
        index = 0;
      }
      uint32_t type = 0;
      if (entry->desc) {
        type = entry->desc->type_number;
      } else {
        _zaf_report_error("%pB(%pA): error: secondary reloc %zu is of an unknown type", file, s,
                          static_cast<size_t>(i));
        zaf_set_error(ZAF_E_BAD_VALUE);
        result = false;
      }
      // Reverses the reader's conversion: offset 0x10 in a section at 0x8000 is written as 0x8010
      // in a linked image, and symbol index 3 with type 2 packs to 0x302. A record with errors is
      // still written, so later ones keep their positions.
      elf_rel_rec record = {
          .offset = entry->offset + (is_linked_image(file) ? section->vma : 0),
          .info = zaf_elf32_reloc_info(static_cast<uint64_t>(index), type),
          .addend = entry->addend,
      };
      unsigned char *at = h.contents + i * h.entsize;
      if (rela)
        ops->rela_out(file, &record, reinterpret_cast<elf32_ext_rela *>(at));
      else
        ops->rel_out(file, &record, reinterpret_cast<elf32_ext_rel *>(at));
    }
  }
  return result;
}

// ---- Special functions and generic descriptors --------------------------------------------------------

zaf_reloc_status zaf_elf_generic_reloc(zaf_file *, zaf_reloc_entry *entry, zaf_sym *symbol, void *,
                                       zaf_sect *section, zaf_file *output, char **) {
  // A non-null output means the relocation is being kept for a relocatable result instead of being
  // applied.
  if (output) {
    // For an ordinary symbol with nothing to change in the section's bytes, moving the entry is
    // enough: offset 0x10 in a section placed at 0x200 becomes 0x210. Section symbols and nonzero
    // addends stored in the field are left to the caller's general handling.
    if (!(symbol->flags & ZAF_SYM_SECTION) && (!entry->desc->addend_in_field || entry->addend == 0)) {
      entry->offset += section->output_offset;
      return ZAF_RELOC_ST_OK;
    }
    return ZAF_RELOC_ST_CONTINUE;
  }
  if (entry->desc->pc_rel) return ZAF_RELOC_ST_CONTINUE;
  // For a reference from one debug section to another, taking off the output section's address
  // makes the result an offset from that section's start instead of an absolute address.
  if ((symbol->section->flags & ZAF_SECT_DEBUG) && (section->flags & ZAF_SECT_DEBUG) &&
      symbol->section->output_section)
    entry->addend -= static_cast<int64_t>(symbol->section->output_section->vma);
  return ZAF_RELOC_ST_CONTINUE;
}

// Reports success without touching the entry or the data, so the caller treats the relocation as
// done.
zaf_reloc_status _zaf_elf_reloc_ignore(zaf_file *, zaf_reloc_entry *, zaf_sym *, void *, zaf_sect *, zaf_file *,
                                       char **) {
  return ZAF_RELOC_ST_OK;
}

// Stands in where a backend has no converter to offer; reaching it at all is an internal error.
void _zaf_elf_no_info_to_howto() { ZAF_INTERNAL_ERROR(); }

// One constant object shared by all entries that use it. constinit guarantees that it is set up
// before any code runs, so static initializers may refer to it.
constinit const zaf_reloc_desc zaf_elf_unknown_desc = zaf_named_desc("UNKNOWN");

// The record is not looked at, so its type number is not kept in the descriptor. Returning true
// with a descriptor set lets reading go on for a machine whose relocations are not known.
bool zaf_elf_unknown_howto_rel(zaf_file *, zaf_reloc_entry *entry, const elf_rel_rec *) {
  entry->desc = &zaf_elf_unknown_desc;
  return true;
}

bool zaf_elf_unknown_howto_rela(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record) {
  return zaf_elf_unknown_howto_rel(file, entry, record);
}
