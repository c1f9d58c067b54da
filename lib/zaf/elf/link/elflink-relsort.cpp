// Sorting of a link's output relocations by offset, and of its dynamic
// relocation section so that the relative relocations come first.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

using offset_reader = uint64_t (*)(const unsigned char *record);

// The info bits that hold the relocation type, by class.
uint64_t reloc_type_mask(const elf_class_ops *ops) { return ops->arch_bits == 32 ? 0xffu : 0xffffffffu; }
unsigned reloc_symbol_shift(const elf_class_ops *ops) { return ops->arch_bits == 32 ? 8 : 32; }

// Sorts count records of size bytes at base by the offset that read
// gives, in place: the lowest record goes first, then every record out of
// order is moved back together with the ascending run that follows it, the
// run and the block it passes exchanging places through one bounce buffer.
// False when the buffer cannot be had.
bool sort_records_by_offset(unsigned char *base, uint64_t count, uint64_t size, offset_reader read) {
  if (count < 2) return true;
  unsigned char *const end = base + count * size;
  unsigned char *lowest = base;
  uint64_t lowest_offset = read(base);
  for (unsigned char *p = base + size; p < end; p += size) {
    const uint64_t offset = read(p);
    if (offset < lowest_offset) {
      lowest = p;
      lowest_offset = offset;
    }
  }
  if (lowest != base) {
    unsigned char saved[24];
    std::memcpy(saved, lowest, size);
    std::memmove(base + size, base, static_cast<size_t>(lowest - base));
    std::memcpy(base, saved, size);
  }

  unsigned char *buffer = nullptr;
  unsigned char *p = base + size;
  while (p < end) {
    const uint64_t offset = read(p);
    if (read(p - size) <= offset) {
      p += size;
      continue;
    }
    // The records before p are in order: the record goes before the
    // first of them with a larger offset (after those with its own).
    uint64_t low = 0, high = static_cast<uint64_t>(p - base) / size - 1;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (read(base + middle * size) > offset) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    unsigned char *place = base + low * size;
    const uint64_t bound = read(place);
    const uint64_t displaced = static_cast<uint64_t>(p - place);
    uint64_t run = size;
    for (unsigned char *next = p + size; next < end; next += size) {
      const uint64_t next_offset = read(next);
      if (next_offset < read(next - size) || next_offset >= bound) break;
      if (run + size > ELF_RELOC_SORT_BUFFER && displaced > ELF_RELOC_SORT_BUFFER) break;
      run += size;
    }
    if (!buffer) {
      buffer = static_cast<unsigned char *>(std::malloc(ELF_RELOC_SORT_BUFFER));
      if (!buffer) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
    }
    // Exchange [place, p) and [p, p + run) copying the smaller one out.
    if (run <= displaced) {
      std::memcpy(buffer, p, run);
      std::memmove(place + run, place, displaced);
      std::memcpy(place, buffer, run);
    } else {
      std::memcpy(buffer, place, displaced);
      std::memmove(place, p, run);
      std::memcpy(place + run, buffer, displaced);
    }
    p += run;
  }
  std::free(buffer);
  return true;
}

// The offset reader of the output's relocation records, or null.
offset_reader output_offset_reader(zaf_file *output, const elf_class_ops *ops) {
  const zaf_byte_order order = output->target->header_byte_order;
  const bool wide = ops->arch_bits == 64;
  if (order == ZAF_ORDER_LITTLE) return wide ? elf_reloc_offset_le64 : elf_reloc_offset_le32;
  if (order == ZAF_ORDER_BIG) return wide ? elf_reloc_offset_be64 : elf_reloc_offset_be32;
  return nullptr;
}

// Reads and writes external records of either kind with the class's
// converters.
void read_record(zaf_file *file, const elf_class_ops *ops, bool rela, const unsigned char *src, elf_rel_rec *dst) {
  if (rela) {
    ops->rela_in(file, reinterpret_cast<const elf32_ext_rela *>(src), dst);
  } else {
    ops->rel_in(file, reinterpret_cast<const elf32_ext_rel *>(src), dst);
  }
}
void write_record(zaf_file *file, const elf_class_ops *ops, bool rela, const elf_rel_rec *src, unsigned char *dst) {
  if (rela) {
    ops->rela_out(file, src, reinterpret_cast<elf32_ext_rela *>(dst));
  } else {
    ops->rel_out(file, src, reinterpret_cast<elf32_ext_rel *>(dst));
  }
}

}  // namespace

bool elf_link_adjust_relocs(zaf_file *output, zaf_sect *section, elf_reloc_header *header, bool sort,
                            zaf_link_params *params) {
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = backend->class_ops;
  elf_shdr_rec *hdr = header->hdr;
  const uint64_t record_size = hdr ? hdr->entsize : 0;
  if (hdr && record_size != ops->rel_size && record_size != ops->rela_size) ZAF_ELFLINK_INTERNAL_ERROR();
  if (ops->relocs_per_ext_reloc > 3) ZAF_ELFLINK_INTERNAL_ERROR();
  const bool rela = record_size == ops->rela_size && record_size != ops->rel_size;

  // The records the contents really hold.
  uint64_t count = header->count;
  if (!hdr || !hdr->contents) {
    count = 0;
  } else if (count > hdr->size / record_size) {
    count = hdr->size / record_size;
  }

  elf_link_sym **entries = header->entries;
  if (entries) {
    const uint64_t type_mask = reloc_type_mask(ops);
    const unsigned shift = reloc_symbol_shift(ops);
    for (uint64_t i = 0; i < count; i++) {
      elf_link_sym *entry = entries[i];
      if (!entry) continue;
      if (entry->sym_index == -2 && params && params->gc_sections && !params->gc_keep_exported) {
        _zaf_report_error("%pB:%pA: error: relocation references symbol %s which was removed by garbage collection",
                          output, section, entry->key);
        _zaf_report_error("%pB:%pA: error: try relinking with --gc-keep-exported enabled", output, section);
        zaf_set_error(ZAF_E_INVALID_OPERATION);
        return false;
      }
      if (entry->sym_index < 0) {
        // Rewriting the record would give it a symbol index that is not one.
        ZAF_ELFLINK_ASSERT(entry->sym_index >= 0);
        continue;
      }
      elf_rel_rec records[3];
      unsigned char *record = hdr->contents + i * record_size;
      read_record(output, ops, rela, record, records);
      for (unsigned k = 0; k < ops->relocs_per_ext_reloc; k++) {
        records[k].info = (static_cast<uint64_t>(entry->sym_index) << shift) | (records[k].info & type_mask);
      }
      write_record(output, ops, rela, records, record);
    }
  }

  if (backend->update_relocs) {
    backend->update_relocs(section, header);
    // The hook may have dropped or added records.
    if (hdr && hdr->contents) count = std::min<uint64_t>(header->count, hdr->size / record_size);
  }

  if (!sort) return true;
  if (count > 1) {
    const offset_reader read = output_offset_reader(output, ops);
    if (!read) ZAF_ELFLINK_INTERNAL_ERROR();
    if (record_size > 24) ZAF_ELFLINK_INTERNAL_ERROR();
    if (!sort_records_by_offset(hdr->contents, count, record_size, read)) return false;
  }
  // The entries no longer follow the records.
  std::free(header->entries);
  header->entries = nullptr;
  return true;
}

// ---- The dynamic relocation sort -------------------------------------------------------------

namespace {

// The link-order inputs of a section.
template <typename Fn>
bool each_input(zaf_sect *section, Fn fn) {
  for (zaf_link_order *order = section->link_orders; order; order = order->next) {
    if (order->kind != ZAF_LINK_ORDER_INDIRECT || !order->u.indirect.section) continue;
    if (!fn(order->u.indirect.section)) return false;
  }
  return true;
}

// Chooses between .rela.dyn and .rel.dyn; *rela tells which.  Null when
// neither has relocations; false on failure.
bool choose_dynamic_section(zaf_file *output, const elf_class_ops *ops, zaf_sect **chosen, bool *rela) {
  zaf_sect *rela_dyn = zaf_find_section(output, ".rela.dyn");
  zaf_sect *rel_dyn = zaf_find_section(output, ".rel.dyn");
  if (rela_dyn && rela_dyn->size == 0) rela_dyn = nullptr;
  if (rel_dyn && rel_dyn->size == 0) rel_dyn = nullptr;
  *chosen = rela_dyn ? rela_dyn : rel_dyn;
  *rela = rela_dyn != nullptr;
  if (!rela_dyn || !rel_dyn) return true;

  bool votes_rel = false;
  bool votes_rela = false;
  auto judge = [&](zaf_sect *input) {
    const bool as_rela = input->size % ops->rela_size == 0;
    const bool as_rel = input->size % ops->rel_size == 0;
    if (as_rela && !as_rel) {
      votes_rela = true;
    } else if (as_rel && !as_rela) {
      votes_rel = true;
    } else if (!as_rel && !as_rela) {
      _zaf_report_error("%pB: unable to sort relocs - they are of an unknown size", output);
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    return true;
  };
  if (!each_input(rela_dyn, judge) || !each_input(rel_dyn, judge)) return false;
  if (votes_rel && votes_rela) {
    _zaf_report_error("%pB: unable to sort relocs - they are in more than one size", output);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (votes_rel) {
    *chosen = rel_dyn;
    *rela = false;
  }
  return true;
}

// Moves the order of input to the end of section's list.
void move_input_last(zaf_sect *section, zaf_sect *input) {
  zaf_link_order **link = &section->link_orders;
  while (*link && !((*link)->kind == ZAF_LINK_ORDER_INDIRECT && (*link)->u.indirect.section == input)) {
    link = &(*link)->next;
  }
  zaf_link_order *order = *link;
  if (!order || !order->next) return;
  *link = order->next;
  zaf_link_order *last = order->next;
  while (last->next) last = last->next;
  last->next = order;
  order->next = nullptr;
  section->last_link_order = order;
}

}  // namespace

uint64_t elf_link_sort_dynamic_relocs(zaf_file *output, zaf_link_params *params, zaf_sect **chosen) {
  *chosen = nullptr;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = backend->class_ops;
  zaf_sect *section = nullptr;
  bool rela = false;
  if (!choose_dynamic_section(output, ops, &section, &rela)) return 0;
  if (!section) return 0;
  const uint64_t record_size = rela ? ops->rela_size : ops->rel_size;
  const unsigned per_record = ops->relocs_per_ext_reloc;
  if (per_record == 0 || per_record > 3) return 0;

  // Every input must hold whole records, with its contents, and together
  // they must make up the section.
  uint64_t total = 0;
  bool whole = true;
  each_input(section, [&](zaf_sect *input) {
    if (input->size % record_size != 0 || (input->size != 0 && !input->contents) ||
        __builtin_add_overflow(total, input->size, &total)) {
      whole = false;
      return false;
    }
    return true;
  });
  if (!whole || total != section->size || total < record_size) return 0;
  const uint64_t count = total / record_size;

  // The items hold the first internal record of each relocation; a class
  // with more per relocation keeps them all aside, found by the index.
  if (per_record > 1 && count > UINT32_MAX) return 0;
  elf_dyn_reloc_item *items = nullptr;
  elf_rel_rec *all = nullptr;
  uint64_t bytes = 0;
  if (!__builtin_mul_overflow(count, sizeof(elf_dyn_reloc_item), &bytes) && bytes <= SIZE_MAX) {
    items = static_cast<elf_dyn_reloc_item *>(std::malloc(bytes));
  }
  if (items && per_record > 1) {
    if (!__builtin_mul_overflow(count * per_record, sizeof(elf_rel_rec), &bytes) && bytes <= SIZE_MAX) {
      all = static_cast<elf_rel_rec *>(std::malloc(bytes));
    }
    if (!all) {
      std::free(items);
      items = nullptr;
    }
  }
  if (!items) {
    if (params && params->callbacks && params->callbacks->warning) {
      params->callbacks->warning(params, "not enough memory to sort relocations", nullptr, output, nullptr, 0);
    }
    return 0;
  }

  const uint64_t symbol_mask = ~reloc_type_mask(ops);
  uint64_t n = 0;
  each_input(section, [&](zaf_sect *input) {
    for (uint64_t at = 0; at < input->size; at += record_size, n++) {
      elf_rel_rec records[3];
      read_record(output, ops, rela, input->contents + at, records);
      elf_dyn_reloc_item &item = items[n];
      item.key = symbol_mask;
      item.reloc_class = backend->dynamic_reloc_class ? backend->dynamic_reloc_class(params, input, records) : 0;
      item.index = static_cast<uint32_t>(n);
      item.reloc = records[0];
      if (all) std::memcpy(all + n * per_record, records, per_record * sizeof(elf_rel_rec));
    }
    return true;
  });

  std::sort(items, items + count, [](const elf_dyn_reloc_item &a, const elf_dyn_reloc_item &b) {
    return elf_dyn_reloc_order_first(&a, &b) < 0;
  });
  uint64_t relative = 0;
  while (relative < count && items[relative].reloc_class == 1) relative++;
  uint64_t group_offset = 0;
  for (uint64_t i = relative; i < count; i++) {
    const uint64_t symbol = items[i].reloc.info & symbol_mask;
    if (i == relative || symbol != (items[i - 1].reloc.info & symbol_mask)) group_offset = items[i].reloc.offset;
    items[i].key = group_offset;
  }
  std::sort(items + relative, items + count, [](const elf_dyn_reloc_item &a, const elf_dyn_reloc_item &b) {
    return elf_dyn_reloc_order_second(&a, &b) < 0;
  });

  // The PLT relocations go last when they close the section exactly.
  elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_sect *plt_relocs = table ? table->rel_plt : nullptr;
  if (plt_relocs && plt_relocs->output_section == section) {
    uint64_t trailing = 0;
    while (trailing < count && items[count - 1 - trailing].reloc_class == 4) trailing++;
    if (trailing * record_size == plt_relocs->size) move_input_last(section, plt_relocs);
  }

  n = 0;
  uint64_t position = 0;
  each_input(section, [&](zaf_sect *input) {
    input->output_offset = position;
    for (uint64_t at = 0; at < input->size; at += record_size, n++) {
      const elf_rel_rec *records = all ? all + uint64_t{items[n].index} * per_record : &items[n].reloc;
      write_record(output, ops, rela, records, input->contents + at);
    }
    position += input->size;
    return true;
  });
  std::free(all);
  std::free(items);
  *chosen = section;
  return relative;
}

uint64_t elf_reloc_offset_le32(const unsigned char *record) { return zaf_load_le32(record); }
uint64_t elf_reloc_offset_be32(const unsigned char *record) { return zaf_load_be32(record); }
uint64_t elf_reloc_offset_le64(const unsigned char *record) { return zaf_load_le64(record); }
uint64_t elf_reloc_offset_be64(const unsigned char *record) { return zaf_load_be64(record); }

namespace {
template <typename T>
int compare(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}
}  // namespace

int elf_dyn_reloc_order_first(const elf_dyn_reloc_item *a, const elf_dyn_reloc_item *b) {
  const bool a_relative = a->reloc_class == 1;
  const bool b_relative = b->reloc_class == 1;
  if (a_relative != b_relative) return a_relative ? -1 : 1;
  if (int order = compare(a->reloc.info & a->key, b->reloc.info & b->key)) return order;
  return compare(a->reloc.offset, b->reloc.offset);
}

int elf_dyn_reloc_order_second(const elf_dyn_reloc_item *a, const elf_dyn_reloc_item *b) {
  if (int order = compare(a->reloc_class, b->reloc_class)) return order;
  if (int order = compare(a->key, b->key)) return order;
  return compare(a->reloc.offset, b->reloc.offset);
}

bool elf_name_has_prefix(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
