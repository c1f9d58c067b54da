// Relocations in ELF links: reading them (with symbol-index checks and a
// per-section cache), the relocation cookie, the link's memory accounting,
// appending input relocations to the output, the read-only dynamic
// relocation check and the per-section dynamic relocation sections.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Reads, checks and caches the relocations of ELF inputs, and writes relocations into output and
// dynamic sections. zaf_elf_link_read_relocs decodes a section's records through
// elf_link_read_reloc_header, or returns the copy already held in link_relocs. A cookie joins
// those records to the file's local symbols and link-table entries, so that later queries can tell
// whether a relocation's target was dropped; it must be set up before the queries and released
// after them. Ownership follows the caches: a buffer that is also the cached one stays, another is
// freed on release. Appends write at a running count, after a check for room.
constexpr uint64_t DF_TEXTREL = 4;
constexpr uint8_t STB_LOCAL = 0;

const elf_class_ops *class_of(const zaf_file *file) { return zaf_elf_backend(file)->class_ops; }

// The shift of the symbol index in an info word.
unsigned sym_shift_of(const elf_class_ops *ops) { return ops->arch_bits == 32 ? 8 : 32; }

// Symbols of the file's symbol table (0 when it has none).
uint64_t symbol_count_of(zaf_file *file, const elf_class_ops *ops) {
  const elf_file_data *data = zaf_elf_data(file);
  // Both fields must be zero for the table to count as absent, so a filled header without an index
  // still gives a count. With 24-byte symbols, a size of 240 gives 10.
  if (data->symtab_index == 0 && data->symtab_header.size == 0) return 0;
  return ops->sym_size ? data->symtab_header.size / ops->sym_size : 0;
}

// Relocations of one relocation section, after its entry size was checked.
bool header_count(const elf_shdr_rec *header, const elf_class_ops *ops, uint64_t *count) {
  *count = 0;
  // A missing header is a success with no relocations, so a section with only one of its two
  // headers needs no special case in zaf_elf_link_read_relocs.
  if (!header) return true;
  if (header->entsize != ops->rel_size && header->entsize != ops->rela_size) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  *count = header->size / header->entsize;
  return true;
}

// The section of a local symbol, or null for the special indexes.
zaf_sect *local_section(zaf_file *file, const elf_sym_rec &sym) {
  return sym.shndx > 0 ? zaf_elf_section_by_index(file, static_cast<uint32_t>(sym.shndx)) : nullptr;
}

// Whether symbol index of the cookie's file counts as a global.
bool is_global_index(const elf_reloc_cookie *cookie, uint64_t index) {
  // The count is tested first to keep the index inside local_syms. The binding test matters when
  // bad_symtab is set: local_count then covers the whole table, and globals can sit anywhere in
  // it.
  return index >= cookie->local_count || !cookie->local_syms ||
         elf_st_bind(cookie->local_syms[index].info) != STB_LOCAL;
}

// The link-table entry of a global index, followed through indirections;
// null when the file has none for it.
elf_link_sym *global_entry(const elf_reloc_cookie *cookie, uint64_t index) {
  // The entries start at first_global, so with first_global 5, index 7 is entries[2] and index 4
  // has no entry.
  if (!cookie->entries || index < cookie->first_global) return nullptr;
  const uint64_t at = index - cookie->first_global;
  if (at >= cookie->entry_count) return nullptr;
  elf_link_sym *entry = cookie->entries[at];
  // A missing or self-pointing link ends the walk and leaves an entry that is still indirect, so
  // callers test elf_link_is_defined on the result.
  while (entry && elf_link_is_indirect(entry)) {
    auto *next = static_cast<elf_link_sym *>(entry->u.indirect.link);
    if (!next || next == entry) break;
    entry = next;
  }
  return entry;
}

}  // namespace

// ---- Memory ----------------------------------------------------------------------------------

bool zaf_elf_link_keep_memory(zaf_link_params *params) {
  if (!params || !params->keep_memory) return false;
  if (params->output && params->output->target &&
      params->output->target->format_flavour == ZAF_FLAVOUR_ELF &&
      (zaf_elf_backend(params->output)->flags & ELF_BACKEND_MMAP_SECTION_CONTENTS))
    return false;
  // A negative limit means no limit, so the inputs need not be added up.
  if (params->cache_limit < 0) return true;
  uint64_t size = params->cached_size;
  // The sum sticks at the largest value on overflow instead of wrapping to a small one that would
  // seem to be under the limit.
  for (zaf_file *input = params->first_input; input; input = input->link_next)
    if (__builtin_add_overflow(size, input->alloc_total, &size)) size = UINT64_MAX;
  if (size >= static_cast<uint64_t>(params->cache_limit)) {
    // Going over the limit is final: the flag is cleared, so later calls stop at the first test,
    // even if cached_size drops again.
    params->keep_memory = 0;
    return false;
  }
  return true;
}

// ---- Reading ---------------------------------------------------------------------------------

bool elf_link_read_reloc_header(zaf_file *file, zaf_sect *section, elf_shdr_rec *header, void **external,
                                uint64_t *external_size, elf_rel_rec *internal) {
  // The caller provides internal with room for the header's count times relocs_per_ext_reloc
  // records, and a header that is not null.
  const elf_class_ops *ops = class_of(file);
  uint64_t count;
  if (!header_count(header, ops, &count)) return false;
  const bool rela = header->entsize == ops->rela_size;
  const uint64_t bytes = count * header->entsize;
  // The range is checked before the seek and the read, so a header with an absurd size fails here
  // and not in an attempt to map or allocate that much.
  if (!zaf_elf_range_in_file(file, header->offset, bytes)) return false;

  unsigned char *records = nullptr;
  void *map_base = nullptr;
  size_t map_length = 0;
  if (bytes != 0) {
    if (zaf_io_seek(file, static_cast<int64_t>(header->offset), SEEK_SET) != 0) return false;
    // The caller's buffer is used only when it holds all the bytes. Otherwise the records come
    // from a temporary range that is given back at the end of the method.
    if (external && *external && external_size && *external_size >= bytes) {
      if (zaf_io_read(*external, bytes, file) != static_cast<int64_t>(bytes)) return false;
      records = static_cast<unsigned char *>(*external);
    } else {
      records = static_cast<unsigned char *>(_zaf_read_or_map_range(file, bytes, &map_base, &map_length));
      if (!records) return false;
    }
  }

  const uint64_t symbols = symbol_count_of(file, ops);
  const unsigned shift = sym_shift_of(ops);
  const uint32_t per = ops->relocs_per_ext_reloc;
  bool ok = true;
  for (uint64_t i = 0; i < count; i++) {
    elf_rel_rec *out = internal + i * per;
    const unsigned char *at = records + i * header->entsize;
    if (rela)
      ops->rela_in(file, reinterpret_cast<const elf32_ext_rela *>(at), out);
    else
      ops->rel_in(file, reinterpret_cast<const elf32_ext_rel *>(at), out);
    for (uint32_t k = 1; k < per; k++) out[k] = elf_rel_rec{};
    // The symbol index sits above the type bits: for a 32-bit class, info 0x502 shifted by 8 gives
    // index 5.
    const uint64_t index = out->info >> shift;
    // With 10 symbols the indexes 0 to 9 pass and 10 is refused. Without a symbol table only index
    // 0, which names no symbol, is accepted.
    if (symbols != 0 && index >= symbols) {
      _zaf_report_error("%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'", file,
                        static_cast<unsigned long>(index), static_cast<unsigned long>(symbols),
                        static_cast<unsigned long>(out->offset), section);
      ok = false;
    } else if (symbols == 0 && index != 0) {
      _zaf_report_error(
          "%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the object file has no symbol "
          "table",
          file, static_cast<unsigned long>(index), static_cast<unsigned long>(out->offset), section);
      ok = false;
    }
    // The first bad record ends the loop. It breaks out instead of returning so that the temporary
    // range is still released.
    if (!ok) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      break;
    }
  }
  _zaf_munmap_temporary(map_base, map_length);
  return ok;
}

elf_rel_rec *zaf_elf_link_read_relocs(zaf_file *file, zaf_link_params *params, zaf_sect *section, void *external,
                                      elf_rel_rec *internal, bool keep) {
  elf_sect_data *data = zaf_elf_section_data(section);
  // A cached copy wins over the buffers passed in, so a caller must use the returned pointer and
  // not assume that internal was filled.
  if (data->link_relocs) return data->link_relocs;
  // This null is not a failure and sets no error. Callers must look at reloc_count first to tell
  // the two apart, as elf_reloc_cookie_init_section does.
  if (section->reloc_count == 0) return nullptr;

  const elf_class_ops *ops = class_of(file);
  elf_shdr_rec *rel = data->rel_header.hdr;
  elf_shdr_rec *rela = data->rela_header.hdr;
  uint64_t rel_count, rela_count;
  if (!header_count(rel, ops, &rel_count) || !header_count(rela, ops, &rela_count)) return nullptr;
  // The buffer is sized by the section's count: the headers must fill it
  // exactly, and lie in the file before room is made for them.
  if (rel_count + rela_count != section->reloc_count) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  if ((rel && !zaf_elf_range_in_file(file, rel->offset, rel_count * rel->entsize)) ||
      (rela && !zaf_elf_range_in_file(file, rela->offset, rela_count * rela->entsize)))
    return nullptr;

  const uint32_t per = ops->relocs_per_ext_reloc;
  const uint64_t records = uint64_t{section->reloc_count} * per;
  elf_rel_rec *buffer = internal;
  bool pooled = false;
  // The buffer has one of three owners: the caller when internal is given, the file's pool when
  // keep is set, or else the heap, in which case the caller must free the result.
  if (!buffer) {
    if (keep) {
      buffer = zaf_pool_new<elf_rel_rec>(file, records);
      pooled = true;
      // Only pool memory made here is charged to the link, as it stays with the file.
      // zaf_elf_link_keep_memory compares this sum with the limit.
      if (buffer && params) params->cached_size += records * sizeof(elf_rel_rec);
    } else {
      buffer = static_cast<elf_rel_rec *>(zaf_heap_alloc(records * sizeof(elf_rel_rec)));
    }
    if (!buffer) return nullptr;
  }

  // One external buffer serves both headers in turn, since the first set is decoded before the
  // second is read over it. It therefore needs the larger size, not the sum: 48 and 72 bytes need
  // 72.
  uint64_t external_size = 0;
  if (external) {
    external_size = rel ? rel_count * rel->entsize : 0;
    if (rela && rela_count * rela->entsize > external_size) external_size = rela_count * rela->entsize;
  }
  void *external_buffer = external;
  // The records of the rel header come first and those of the rela header follow. With 2 rel
  // relocations and 3 internal records for each, the second set starts at record 6.
  if ((rel && !elf_link_read_reloc_header(file, section, rel, &external_buffer, &external_size, buffer)) ||
      (rela && !elf_link_read_reloc_header(file, section, rela, &external_buffer, &external_size,
                                           buffer + rel_count * per))) {
    // A failure undoes the charge and gives back only a buffer made here; one passed in by the
    // caller remains the caller's.
    if (buffer != internal) {
      if (pooled) {
        if (params) params->cached_size -= records * sizeof(elf_rel_rec);
        zaf_pool_release(file, buffer);
      } else {
        free(buffer);
      }
    }
    return nullptr;
  }
  // With keep set, a buffer passed as internal is cached as well, so it must then live as long as
  // the section's data can be used.
  if (keep) data->link_relocs = buffer;
  return buffer;
}

elf_rel_rec *zaf_elf_link_read_section_relocs(zaf_file *file, zaf_sect *section, void *external,
                                              elf_rel_rec *internal, bool keep) {
  // With no link parameters, kept records are still cached on the section but are not charged to a
  // link's cached_size.
  return zaf_elf_link_read_relocs(file, nullptr, section, external, internal, keep);
}

// ---- Cookies ---------------------------------------------------------------------------------

bool elf_reloc_cookie_init_file(elf_reloc_cookie *cookie, zaf_link_params *params, zaf_file *file, bool keep) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_class_ops *ops = class_of(file);
  elf_shdr_rec *symtab = &data->symtab_header;
  const uint64_t symbols = symbol_count_of(file, ops);
  *cookie = elf_reloc_cookie{};
  cookie->file = file;
  cookie->entries = data->symbol_hashes;
  cookie->bad_symtab = data->bad_symtab;
  // A bad_symtab file has no dividing line between locals and globals, so the whole table is
  // loaded as local and the entries are indexed from 0. Otherwise the header's info field is the
  // index of the first global: with 10 symbols and info 4, the locals are 0 to 3 and there are 6
  // entries.
  if (cookie->bad_symtab) {
    cookie->local_count = symbols;
    cookie->first_global = 0;
  } else {
    cookie->local_count = symtab->info;
    cookie->first_global = symtab->info;
  }
  // An info value beyond the table gives no entries; a plain subtraction would wrap to a huge
  // count and defeat the bound in global_entry.
  cookie->entry_count = symbols > cookie->first_global ? symbols - cookie->first_global : 0;
  cookie->sym_shift = sym_shift_of(ops);

  // Symbols cached by an earlier cookie are reused, and then nothing is read or charged again.
  cookie->local_syms = reinterpret_cast<elf_sym_rec *>(symtab->contents);
  if (!cookie->local_syms && cookie->local_count != 0) {
    const bool cache = keep || zaf_elf_link_keep_memory(params);
    elf_sym_rec *syms = nullptr;
    // The symbols must be in the file before room is made for them.
    if (cookie->local_count <= symbols &&
        zaf_elf_range_in_file(file, symtab->offset, cookie->local_count * ops->sym_size)) {
      // Cached symbols go into room from the file's pool. Without caching no room is passed, and
      // the buffer that comes back is the cookie's to free.
      elf_sym_rec *room = cache ? zaf_pool_new<elf_sym_rec>(file, cookie->local_count) : nullptr;
      if (!cache || room) syms = zaf_elf_get_elf_syms(file, symtab, cookie->local_count, 0, room, nullptr, nullptr);
      if (!syms && room) zaf_pool_release(file, room);
    } else if (cookie->local_count > symbols) {
      zaf_set_error(ZAF_E_BAD_VALUE);
    }
    if (!syms) {
      if (params && params->callbacks && params->callbacks->error_message)
        params->callbacks->error_message("%P%X: can not read symbols: %E\n");
      return false;
    }
    cookie->local_syms = syms;
    // Storing the pointer in the header is what marks the symbols as cached: release_local_syms
    // compares the two and frees only when they differ.
    if (cache) {
      symtab->contents = reinterpret_cast<unsigned char *>(syms);
      if (params) params->cached_size += cookie->local_count * sizeof(elf_sym_rec);
    }
  }
  return true;
}

bool elf_reloc_cookie_init_section(elf_reloc_cookie *cookie, zaf_link_params *params, zaf_file *file,
                                   zaf_sect *section, bool keep) {
  // An empty range is a valid result, and setting it here keeps the null from
  // zaf_elf_link_read_relocs from being taken for a failure.
  if (section->reloc_count == 0) {
    cookie->begin = cookie->current = cookie->end = nullptr;
    return true;
  }
  elf_rel_rec *relocs =
      zaf_elf_link_read_relocs(file, params, section, nullptr, nullptr, keep || zaf_elf_link_keep_memory(params));
  if (!relocs) return false;
  cookie->begin = cookie->current = relocs;
  // The end is counted in internal records, so 4 relocations with 3 records each end at record 12.
  cookie->end = relocs + uint64_t{section->reloc_count} * class_of(file)->relocs_per_ext_reloc;
  return true;
}

namespace {

void release_local_syms(elf_reloc_cookie *cookie) {
  elf_shdr_rec *symtab = &zaf_elf_data(cookie->file)->symtab_header;
  if (cookie->local_syms && reinterpret_cast<unsigned char *>(cookie->local_syms) != symtab->contents)
    free(cookie->local_syms);
  cookie->local_syms = nullptr;
}

}  // namespace

bool elf_reloc_cookie_init(elf_reloc_cookie *cookie, zaf_link_params *params, zaf_sect *section, bool keep) {
  zaf_file *file = section->owner;
  if (!elf_reloc_cookie_init_file(cookie, params, file, keep)) return false;
  if (!elf_reloc_cookie_init_section(cookie, params, file, section, keep)) {
    // No relocations are held when the section step fails, so only the local symbols loaded by the
    // step before have to go.
    release_local_syms(cookie);
    return false;
  }
  return true;
}

void elf_reloc_cookie_release(elf_reloc_cookie *cookie, zaf_sect *section) {
  if (!cookie->file) return;
  // The section must be the one the cookie was set up with, because its cache decides whether the
  // records are freed. Cached records stay for the next reader.
  if (section && cookie->begin && zaf_elf_section_data(section)->link_relocs != cookie->begin) free(cookie->begin);
  // Clearing the pointers means that a second release finds nothing left to free.
  cookie->begin = cookie->current = cookie->end = nullptr;
  release_local_syms(cookie);
}

bool elf_reloc_symbol_deleted(uint64_t offset, void *argument) {
  auto *cookie = static_cast<elf_reloc_cookie *>(argument);
  // The cursor is kept between calls, so offsets must be asked for in ascending order against
  // sorted records. With records at 0, 8 and 16, asking for 8 parks the cursor there, and a later
  // question about 0 gets false. For a bad_symtab file no order is assumed and each search starts
  // over.
  if (cookie->bad_symtab) cookie->current = cookie->begin;
  for (; cookie->current && cookie->current < cookie->end; cookie->current++) {
    const elf_rel_rec *reloc = cookie->current;
    // In sorted records a larger offset proves there is no match; the cursor stays on it for the
    // next question.
    if (!cookie->bad_symtab && reloc->offset > offset) return false;
    if (reloc->offset != offset) continue;
    const uint64_t index = reloc->info >> cookie->sym_shift;
    // Index 0 names no symbol, so a relocation that carries it counts as one whose target is gone.
    if (index == 0) return true;
    if (is_global_index(cookie, index)) {
      const elf_link_sym *entry = global_entry(cookie, index);
      if (entry && elf_link_is_defined(entry)) {
        // A definition in another file counts as deleted too, because the symbol then does not
        // resolve to this file's own section. An undefined symbol does not count.
        const zaf_sect *section = entry->u.def.section;
        if (section && (section->owner != cookie->file || section->kept_section ||
                        elf_link_discarded_section(section)))
          return true;
      }
    } else {
      const zaf_sect *section = local_section(cookie->file, cookie->local_syms[index]);
      if (section && (section->kept_section || elf_link_discarded_section(section))) return true;
    }
    // The first record at the offset decides; further records at the same offset are not looked
    // at.
    return false;
  }
  return false;
}

zaf_sect *elf_reloc_symbol_discarded_section(elf_reloc_cookie *cookie, uint64_t symbol_index, bool discarded_only) {
  // The discarded_only flag matters for local symbols alone. A global's section is returned only
  // when it was discarded, whatever the flag says.
  if (is_global_index(cookie, symbol_index)) {
    elf_link_sym *entry = global_entry(cookie, symbol_index);
    if (entry && elf_link_is_defined(entry) && entry->u.def.section &&
        elf_link_discarded_section(entry->u.def.section))
      return entry->u.def.section;
    return nullptr;
  }
  zaf_sect *section = local_section(cookie->file, cookie->local_syms[symbol_index]);
  // Without discarded_only, a local symbol's section is returned even when it is still in the
  // link.
  if (section && (!discarded_only || elf_link_discarded_section(section))) return section;
  return nullptr;
}

// ---- Output relocations ----------------------------------------------------------------------

elf_reloc_header *elf_link_output_reloc_header(zaf_sect *out_section, uint64_t entsize) {
  elf_sect_data *data = out_section ? zaf_elf_section_data(out_section) : nullptr;
  if (!data) return nullptr;
  // The entry size alone picks the header, so null means that the output section has no header for
  // records of that size.
  if (data->rel_header.hdr && data->rel_header.hdr->entsize == entsize) return &data->rel_header;
  if (data->rela_header.hdr && data->rela_header.hdr->entsize == entsize) return &data->rela_header;
  return nullptr;
}

bool _zaf_elf_append_output_relocs(zaf_file *output, zaf_sect *section, elf_shdr_rec *header, elf_rel_rec *relocs,
                                   elf_link_sym **entries) {
  // Records keep their kind from input to output; an output section without a header of the same
  // entry size is an error, not a reason to convert.
  elf_reloc_header *out = elf_link_output_reloc_header(section->output_section, header->entsize);
  if (!out) {
    _zaf_report_error("%pB: relocation size mismatch in %pB section %pA", output, section->owner, section);
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  const elf_class_ops *ops = class_of(output);
  const bool rela = header->entsize == ops->rela_size;
  // Equal sizes on both sides are not enough: the size must also be one that the output's class
  // can write.
  if (!rela && header->entsize != ops->rel_size) {
    _zaf_report_error("%pB: relocation size mismatch in %pB section %pA", output, section->owner, section);
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  const uint64_t stride = header->entsize;
  const uint64_t count = header->size / stride;
  // The output header's contents were sized for every relocation of its
  // inputs; more than that would run past them.
  elf_shdr_rec *out_header = out->hdr;
  // The count already written is compared first so that the subtraction cannot wrap. With 240
  // bytes and a stride of 24 there is room for 10: after 8, adding 2 passes and adding 3 is
  // refused.
  if (count != 0 && (!out_header->contents || out->count > out_header->size / stride ||
                     count > out_header->size / stride - out->count)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  const uint32_t per = ops->relocs_per_ext_reloc;
  unsigned char *at = out_header->contents + out->count * stride;
  for (uint64_t i = 0; i < count; i++, at += stride) {
    // The entries array has one slot for each external relocation, while relocs advances by per
    // records. A null slot has no link-table entry to mark.
    if (entries && entries[i]) entries[i]->elf_flags[3] |= ELF_LINK_OUTPUT_RELOC_REF;
    if (rela)
      ops->rela_out(output, relocs + i * per, reinterpret_cast<elf32_ext_rela *>(at));
    else
      ops->rel_out(output, relocs + i * per, reinterpret_cast<elf32_ext_rel *>(at));
  }
  // The new count is where the next input section's records will start.
  out->count += count;
  return true;
}

// ---- Dynamic relocations ---------------------------------------------------------------------

bool elf_link_check_readonly_dynrelocs(zaf_link_sym *link_entry, void *data) {
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  auto *params = static_cast<zaf_link_params *>(data);
  // An indirect entry only points to another one, so it is passed over without a report.
  if (elf_link_is_indirect(entry)) return true;
  for (const elf_dyn_reloc_count *count = entry->dyn_relocs; count; count = count->next) {
    zaf_sect *section = count->section;
    const zaf_sect *out = section ? section->output_section : nullptr;
    // What counts is the flag of the output section, since that is what will be mapped when the
    // program runs. A section with no output is skipped.
    if (!out || !(out->flags & ZAF_SECT_READONLY)) continue;
    // DF_TEXTREL tells the dynamic loader that relocations may modify a segment that is not
    // writable.
    params->dt_flags |= DF_TEXTREL;
    const zaf_link_callbacks *callbacks = params->callbacks;
    if (callbacks && callbacks->map_message)
      callbacks->map_message("%pB: dynamic relocation against `%pT' in read-only section `%pA'\n", section->owner,
                             entry->key, section);
    if (params->textrel_level != 0 && callbacks && callbacks->error_message)
      callbacks->error_message("%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n",
                               section->owner, entry->key, section);
    // One hit is enough to set the flag, so the other sections of this symbol are not reported.
    return false;
  }
  return true;
}

const char *zaf_elf_dyn_reloc_section_name(zaf_file *file, const char *name, bool rela) {
  if (!name) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  const char *prefix = rela ? ".rela" : ".rel";
  const size_t prefix_length = strlen(prefix);
  const size_t name_length = strlen(name);
  // The name comes from the file's pool, so callers do not free it. For ".text" with rela set it
  // is ".rela.text": 5 + 5 characters and the terminator make 11 bytes.
  auto *text = static_cast<char *>(zaf_pool_alloc(file, prefix_length + name_length + 1));
  if (!text) return nullptr;
  memcpy(text, prefix, prefix_length);
  // The extra byte copies the terminator along with the name.
  memcpy(text + prefix_length, name, name_length + 1);
  return text;
}

zaf_sect *zaf_elf_find_dyn_reloc_section(zaf_file *holder, zaf_sect *section, bool rela) {
  elf_sect_data *data = zaf_elf_section_data(section);
  // Once a section is remembered, it is returned without regard to rela, so a given section should
  // be asked about with one kind throughout.
  if (data->dynamic_reloc_section) return data->dynamic_reloc_section;
  const char *name = zaf_elf_dyn_reloc_section_name(holder, section->name, rela);
  if (!name) return nullptr;
  zaf_sect *found = zaf_find_linker_section(holder, name);
  // Only a hit is remembered, so a later call searches again and can find a section made in the
  // meantime.
  if (found) data->dynamic_reloc_section = found;
  return found;
}

zaf_sect *zaf_elf_make_dyn_reloc_section(zaf_sect *section, zaf_file *holder, uint32_t align_power, zaf_file *file,
                                         bool rela) {
  elf_sect_data *data = zaf_elf_section_data(section);
  if (data->dynamic_reloc_section) return data->dynamic_reloc_section;
  const char *name = zaf_elf_dyn_reloc_section_name(file, section->name, rela);
  if (!name) return nullptr;
  zaf_sect *made = zaf_find_linker_section(holder, name);
  // An existing section of that name is shared, so input sections with the same name in different
  // files collect their dynamic relocations in one place.
  if (!made) {
    uint32_t flags = ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE;
    // The relocations are loaded at run time only if the section they apply to occupies memory
    // there.
    if (section->flags & ZAF_SECT_ALLOC) flags |= ZAF_SECT_ALLOC | ZAF_SECT_LOAD;
    made = zaf_new_section_always_flags(holder, name, flags);
    if (made) {
      // The type is set from rela here, so it does not depend on what is derived from the name.
      if (elf_sect_data *made_data = zaf_elf_section_data(made)) made_data->header.type = rela ? SHT_RELA : SHT_REL;
      if (align_power > 62) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        made = nullptr;
      } else {
        made->align_power = align_power;
      }
    }
  }
  // Later calls for this section take the early return. A null stored after a failure lets the
  // next call try again.
  data->dynamic_reloc_section = made;
  return made;
}

namespace {

// Writes one record at the section's count; a record past the section's
// size is reported and not written.
void append_record(zaf_file *file, zaf_sect *section, const elf_rel_rec *relocations, bool rela) {
  const elf_class_ops *ops = class_of(file);
  const uint64_t size = rela ? ops->rela_size : ops->rel_size;
  // The count gives the position: with 24-byte records and a count of 3, the record goes to byte
  // 72 and the section must have at least 96 bytes.
  const uint64_t at = uint64_t{section->reloc_count} * size;
  section->reloc_count++;
  // The position is compared with the size before the subtraction, which would otherwise wrap. The
  // count has already gone up, so it includes records that did not fit.
  const bool fits = section->contents && at <= section->size && size <= section->size - at;
  if (!fits) {
    ZAF_ELFLINK_ASSERT(fits);
    return;
  }
  if (rela)
    ops->rela_out(file, relocations, reinterpret_cast<elf32_ext_rela *>(section->contents + at));
  else
    ops->rel_out(file, relocations, reinterpret_cast<elf32_ext_rel *>(section->contents + at));
}

}  // namespace

void zaf_elf_append_rela(zaf_file *file, zaf_sect *section, const elf_rel_rec *relocations) {
  // The section needs its contents allocated at full size before the first append, because nothing
  // here makes it grow.
  append_record(file, section, relocations, true);
}

void zaf_elf_append_rel(zaf_file *file, zaf_sect *section, const elf_rel_rec *relocations) {
  append_record(file, section, relocations, false);
}

// One entry holds one address of the class: 8 bytes for 64 bits, 4 for 32.
uint32_t _zaf_elf_got_entry_bytes(zaf_file *file) { return class_of(file)->arch_bits / 8u; }
