// ELF32 relocation records: reading a section's REL and RELA records (or a
// dynamic relocation section's) into relocation entries, and writing a
// section's relocations back as records.

#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

// The symbol slot that stands for "no symbol": the absolute section's.
zaf_sym **absolute_slot() { return &zaf_abs_section.symbol; }

// In these files a record's offset is an address, while an entry's offset counts from the
// section's start. The reader subtracts the section's vma and the writer adds it back, so both
// must use this same test.
bool is_linked_image(const zaf_file *file) { return (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) != 0; }

// Sets an entry's descriptor from its record through the backend's hooks:
// the RELA hook for RELA-sized records and the REL hook for others, each
// falling back to the other.
bool set_descriptor(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record, bool rela) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  auto first = rela ? backend->howto_from_rela : backend->howto_from_rel;
  auto second = rela ? backend->howto_from_rel : backend->howto_from_rela;
  auto hook = first ? first : second;
  // Cleared first so that a hook which reports success without setting a descriptor still counts
  // as a failure.
  entry->desc = nullptr;
  return hook && hook(file, entry, record) && entry->desc;
}

// The bytes of a header's records, or null with the error set.  Release
// with _zaf_munmap_temporary(base, length).
unsigned char *read_records(zaf_file *file, const elf_shdr_rec *header, void **base, size_t *length) {
  *base = nullptr;
  *length = 0;
  // The range is checked before the seek, so a bad offset or size is refused before anything is
  // read or mapped.
  if (!zaf_elf_range_in_file(file, header->offset, header->size)) return nullptr;
  if (zaf_io_seek(file, static_cast<int64_t>(header->offset), SEEK_SET) != 0) return nullptr;
  return static_cast<unsigned char *>(_zaf_read_or_map_range(file, header->size, base, length));
}

// The output symbol index lookup the writers use.
zaf_elf_output_index_fn output_index_lookup = nullptr;

}  // namespace

// Passing null brings back the default lookup, zaf_elf_symbol_index_for_reloc.
void zaf_elf_set_output_index_lookup(zaf_elf_output_index_fn lookup) { output_index_lookup = lookup; }

// The writer below takes a negative result as a failure and stops.
long _zaf_elf_output_symbol_index(zaf_file *file, zaf_sym **slot) {
  return output_index_lookup ? output_index_lookup(file, slot) : zaf_elf_symbol_index_for_reloc(file, slot);
}

// ---- Reading -------------------------------------------------------------------------------------

bool zaf_elf32_read_reloc_records(zaf_file *file, zaf_sect *section, const elf_shdr_rec *header, uint64_t count,
                                  zaf_reloc_entry *entries, zaf_sym **symbols, bool dynamic) {
  const elf_class_ops *ops = zaf_elf_backend(file)->class_ops;
  // The record size alone decides between REL and RELA here; the header's type is not consulted.
  ZAF_ASSERT(header->entsize == ops->rela_size || header->entsize == ops->rel_size);
  bool rela = header->entsize == ops->rela_size;
  uint64_t stride = header->entsize;
  uint64_t record_bytes = rela ? ops->rela_size : ops->rel_size;
  // The records must lie inside the bytes read.
  uint64_t span;
  // The last record must end within header->size: 3 records of 12 bytes need 2 * 12 + 12 = 36
  // bytes. A count of 0 skips the test because count - 1 would wrap.
  if (count != 0 &&
      (!_zaf_mul_ok(count - 1, stride, &span) || !_zaf_add_ok(span, record_bytes, &span) || span > header->size)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  void *base;
  size_t length;
  unsigned char *bytes = read_records(file, header, &base, &length);
  // Null bytes are acceptable for an empty header, since the span check has then already forced
  // count to 0 and the loop does not run.
  if (!bytes && header->size != 0) return false;

  // Without a symbol table the count is 0, so any nonzero index in a record is reported as
  // invalid.
  uint64_t symbol_count = symbols ? (dynamic ? file->dyn_symbol_count : file->symbol_count) : 0;
  bool ok = true;
  for (uint64_t i = 0; i < count; i++) {
    elf_rel_rec record;
    const unsigned char *at = bytes + i * stride;
    if (rela)
      ops->rela_in(file, reinterpret_cast<const elf32_ext_rela *>(at), &record);
    else
      ops->rel_in(file, reinterpret_cast<const elf32_ext_rel *>(at), &record);
    zaf_reloc_entry *entry = &entries[i];
    entry->offset = record.offset;
    // With a vma of 0x1000, a record offset of 0x1010 becomes 0x10. Dynamic relocations keep the
    // offset as recorded.
    if (is_linked_image(file) && !dynamic) entry->offset -= section->vma;
    entry->addend = record.addend;
    uint64_t index = zaf_elf32_reloc_symbol(record.info);
    if (index == 0) {
      entry->sym_slot = absolute_slot();
    } else if (index > symbol_count) {
      // A bad index does not stop the read: the error is set, the entry falls back to the absolute
      // symbol and the remaining records are still converted.
      _zaf_report_error("%pB(%pA): relocation %d has invalid symbol index %ld", file, section, static_cast<int>(i),
                        static_cast<long>(index));
      zaf_set_error(ZAF_E_BAD_VALUE);
      entry->sym_slot = absolute_slot();
    } else {
      // Index 0 means no symbol and has no slot in the table, so index 1 is symbols[0]. The entry
      // keeps the slot's address, not the symbol, so the table must outlive the entries.
      entry->sym_slot = &symbols[index - 1];
    }
    // Leaves the loop instead of returning, so that the record bytes are still released below.
    if (!set_descriptor(file, entry, &record, rela)) {
      ok = false;
      break;
    }
  }
  _zaf_munmap_temporary(base, length);
  return ok;
}

bool zaf_elf32_read_relocs(zaf_file *file, zaf_sect *section, zaf_sym **symbols, bool dynamic) {
  // Entries already present are kept, which makes repeated calls cheap and harmless.
  if (section->relocations) return true;
  elf_sect_data *data = zaf_elf_section_data(section);
  const elf_backend_ops *backend = zaf_elf_backend(file);

  const elf_shdr_rec *rel = nullptr;
  const elf_shdr_rec *rela = nullptr;
  uint64_t rel_count = 0, rela_count = 0;
  if (dynamic) {
    if (data->header.size == 0) return true;
    // Refused here because the entry size is the divisor just below.
    if (data->header.entsize == 0) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // A dynamic relocation section is itself the table, so its own header is used. It goes through
    // rel even when it holds RELA records, as the reader tells them apart by entry size.
    rel = &data->header;
    rel_count = data->header.size / data->header.entsize;
  } else {
    if (!(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0) return true;
    rel = data->rel_header.hdr;
    rela = data->rela_header.hdr;
    if (rel) rel_count = rel->entsize ? rel->size / rel->entsize : 0;
    if (rela) rela_count = rela->entsize ? rela->size / rela->entsize : 0;
    // Both tables together must account for the section's count: 2 REL and 3 RELA records require
    // a reloc_count of 5.
    if (rel_count + rela_count != section->reloc_count) return false;
    const elf_shdr_rec *only = rel && !rela ? rel : rela && !rel ? rela : nullptr;
    if (only) ZAF_ASSERT(only->offset == zaf_elf_reloc_pos(section));
  }

  uint64_t count = rel_count + rela_count;
  if (count >= (uint64_t{1} << 59)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  // The records must be in the file before room is made for them.
  if ((rel && !zaf_elf_range_in_file(file, rel->offset, rel->size)) ||
      (rela && !zaf_elf_range_in_file(file, rela->offset, rela->size)))
    return false;
  auto *entries = zaf_pool_new<zaf_reloc_entry>(file, count);
  if (!entries) return false;
  if (rel && !zaf_elf32_read_reloc_records(file, section, rel, rel_count, entries, symbols, dynamic)) return false;
  // RELA entries follow the REL ones in the same array: after 2 REL records, the first RELA record
  // fills entries[2].
  if (rela && !zaf_elf32_read_reloc_records(file, section, rela, rela_count, entries + rel_count, symbols, dynamic))
    return false;
  if (!dynamic && backend->read_secondary_relocs && !backend->read_secondary_relocs(file, section, symbols, dynamic))
    return false;
  // Set last, so a failed read leaves the field null and the early return at the top does not
  // mistake it for a finished one.
  section->relocations = entries;
  return true;
}

// ---- Writing -------------------------------------------------------------------------------------

void zaf_elf32_write_relocs(zaf_file *file, zaf_sect *section, bool *failed) {
  // A failure flag that is already set makes the call do nothing, and it is not cleared here, so
  // one flag can serve a run of sections.
  if (*failed || !(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0 || !section->out_relocations)
    return;
  elf_sect_data *data = zaf_elf_section_data(section);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops *ops = backend->class_ops;
  // All the entries go to a single header, the RELA one when the section has it.
  elf_shdr_rec *header = data->rela_header.hdr ? data->rela_header.hdr : data->rel_header.hdr;
  if (!header) {
    *failed = true;
    return;
  }
  bool rela;
  if (header->type == SHT_RELA)
    rela = true;
  else if (header->type == SHT_REL)
    rela = false;
  else
    ZAF_INTERNAL_ERROR();
  header->entsize = rela ? ops->rela_size : ops->rel_size;
  uint64_t size;
  if (!_zaf_mul_ok<uint64_t>(section->reloc_count, header->entsize, &size)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    *failed = true;
    return;
  }
  header->size = size;
  // The records are built in pool memory attached to the header; nothing is written to the file
  // here.
  header->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(file, size));
  if (!header->contents) {
    *failed = true;
    return;
  }

  // The last symbol and its index are remembered, so a run of relocations against one symbol costs
  // a single lookup.
  zaf_sym *last = nullptr;
  long index = 0;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    zaf_reloc_entry *entry = section->out_relocations[i];
    zaf_sym *symbol = *entry->sym_slot;
    if (i == 0 || symbol != last) {
      last = symbol;
      // The reverse of reading: the absolute section's zero-valued symbol becomes index 0 and
      // needs no lookup.
      if (symbol->section == &zaf_abs_section && symbol->value == 0 && !(symbol->flags & ZAF_SYM_RELC)) {
        index = 0;
      } else {
        index = _zaf_elf_output_symbol_index(file, entry->sym_slot);
        if (index < 0) {
          *failed = true;
          return;
        }
      }
    }
    // A symbol from a file of another target may come with a foreign descriptor, so the entry is
    // validated before its descriptor is used.
    if (symbol->owner && symbol->owner->target != file->target && !zaf_elf_validate_reloc(file, entry, symbol)) {
      *failed = true;
      return;
    }
    if (!entry->desc) {
      *failed = true;
      return;
    }
    // The record's addend field has 32 bits, so 0x80000000 is refused while -0x80000000 fits. The
    // loop goes on afterwards, so further oversized addends are reported too.
    if (rela && entry->desc->value_bits > 32 && (entry->addend < INT32_MIN || entry->addend > INT32_MAX)) {
      _zaf_report_error("%pB: %pA+%lx: relocation addend %lx too large", file, section,
                        static_cast<unsigned long>(entry->offset), static_cast<unsigned long>(entry->addend));
      zaf_set_error(ZAF_E_BAD_VALUE);
      *failed = true;
    }
    elf_rel_rec record = {
        .offset = entry->offset + (is_linked_image(file) ? section->vma : 0),
        .info = zaf_elf32_reloc_info(static_cast<uint64_t>(index), entry->desc->type_number),
        .addend = entry->addend,
    };
    unsigned char *at = header->contents + uint64_t{i} * header->entsize;
    // A REL record has no addend field, so the entry's addend is dropped in that form.
    if (rela)
      ops->rela_out(file, &record, reinterpret_cast<elf32_ext_rela *>(at));
    else
      ops->rel_out(file, &record, reinterpret_cast<elf32_ext_rel *>(at));
  }

  if (data->secondary_relocs && backend->write_secondary_relocs && !backend->write_secondary_relocs(file, section))
    *failed = true;
}
