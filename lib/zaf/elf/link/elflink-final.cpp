// The final link of an ELF output: symbol table, section contents and
// relocations, finished dynamic sections.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/elf-syms.h"
#include "util/util.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"
#include "zaf/link/merge.h"
#include "zaf/link/reloc.h"
#include "zaf/link/stabs.h"

namespace {

// ELF section types that this link stamps on headers or tests. The REL and RELA values also pick
// the record format: put_output_reloc compares the header's type with SHT_RELA_TYPE, and
// finish_dynamic picks tags by the same test.
constexpr uint32_t SHT_SYMTAB_TYPE = 2, SHT_STRTAB_TYPE = 3, SHT_RELA_TYPE = 4, SHT_REL_TYPE = 9,
                   SHT_SYMTAB_SHNDX_TYPE = 18;
// The two RELC types mark symbols whose name is an expression; process_section evaluates it and
// turns the symbol into an absolute one.
constexpr uint8_t STT_SECTION_TYPE = 3, STT_FILE_TYPE = 4, STT_TLS_TYPE = 6, STT_RELC_TYPE = 8,
                  STT_SRELC_TYPE = 9, STT_GNU_IFUNC_TYPE = 10;
constexpr uint8_t STB_LOCAL_BIND = 0, STB_GNU_UNIQUE_BIND = 10;

// Class operations carry the external record sizes and the functions that convert records, so the
// code below works for either ELF class without testing which one it has.
const elf_class_ops *class_of(const zaf_file *file) { return zaf_elf_backend(file)->class_ops; }
// The ELF info byte holds the binding in its high four bits and the type in its low four: 0x12 is
// binding 1, type 2.
uint8_t sym_bind(uint8_t info) { return info >> 4; }
uint8_t sym_type(uint8_t info) { return info & 0xf; }
// Inverse of the two above. The type is masked to four bits so that it cannot spill into the
// binding: binding 1 with type 2 gives 0x12.
uint8_t sym_info(uint8_t bind, uint8_t type) { return static_cast<uint8_t>((bind << 4) | (type & 0xf)); }

// The output index of a section of the output, or of the output section of
// an input section (0 when it has none).
uint32_t output_index(zaf_file *output, zaf_sect *section) {
  if (!section) return 0;
  // The shared absolute section is answered before the owner test. That test would otherwise take
  // it for an input section and follow its output_section.
  if (section == &zaf_abs_section) return SHN_ABS;
  if (section->owner != output) section = section->output_section;
  if (!section || section->owner != output) return 0;
  // Callers read 0 as no place in the output: output_local fails on it, while the relocation
  // copying in process_section writes symbol index 0.
  return zaf_elf_section_data(section)->elf_index;
}

// Decides the meaning of values and offsets throughout: in a relocatable output they stay relative
// to their output section, otherwise the section's vma is added.
bool output_is_relocatable(const zaf_link_params *params) { return params->output_kind == ZAF_LINK_RELOCATABLE; }

// Makes sure one more pending symbol fits. A full table doubles, but takes no fewer than least and
// 20 entries: an empty table with least 5 gets 20, a full one of 20 gets 40, or 300 when least is
// 300.
bool grow_pending(elf_link_symtab *table, uint64_t least) {
  if (table->output_strtab_count < table->output_strtab_size) return true;
  uint64_t capacity = std::max<uint64_t>({table->output_strtab_size * 2, least, 20});
  auto *grown = static_cast<elf_pending_sym *>(realloc(table->output_strtab, capacity * sizeof(elf_pending_sym)));
  // After a failed realloc the old block is still valid and still owned by the table, so the
  // pointer is left alone for elf_final_link_state_free to release.
  if (!grown) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  table->output_strtab = grown;
  table->output_strtab_size = capacity;
  return true;
}

}  // namespace

// ---- Output symbols ----------------------------------------------------------------------------

int elf_final_link_output_symbol(elf_final_link_state *state, const char *name, elf_sym_rec *sym, zaf_sect *section,
                                 elf_link_sym *entry, uint64_t *index) {
  zaf_link_params *params = state->params;
  zaf_file *output = state->output;
  elf_link_symtab *table = zaf_elf_link_table(params);
  ZAF_ELFLINK_ASSERT(state->symbol_strings != nullptr);
  if (!state->symbol_strings || !table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return 0;
  }
  const elf_backend_ops *backend = zaf_elf_backend(output);
  // The hook runs before the record is copied, so what it changes in *sym is what gets queued.
  // When it leaves a symbol out, neither the string pool nor the symbol count is touched.
  if (backend->output_symbol_hook) {
    int answer = backend->output_symbol_hook(params, name, sym, section, entry);
    if (answer != 1) return answer;
  }
  elf_file_data *data = zaf_elf_data(output);
  // These bits are collected after the hook has agreed, so a symbol that is left out does not mark
  // the output as using the feature.
  if (sym_type(sym->info) == STT_GNU_IFUNC_TYPE) data->osabi_features |= ELF_FEATURE_IFUNC;
  if (sym_bind(sym->info) == STB_GNU_UNIQUE_BIND) data->osabi_features |= ELF_FEATURE_UNIQUE;

  // UINT64_MAX stands for no name and becomes name offset 0 at the flush. An empty name is handled
  // like a null one.
  uint64_t name_ref = UINT64_MAX;
  if (name && *name) {
    std::string built;
    bool copy = false;
    if (entry && (entry->elf_flags[0] & ELF_LINK_DEF_DYNAMIC) &&
        elf_link_version_state(entry) == ELF_LINK_VERSIONED) {
      // name@@ver of a library's default version is written name@ver.
      const char *at = strchr(name, '@');
      if (at && at[1] == '@') {
        // For foo@@V1, at points to the first @, so built takes foo and then the text from the
        // second @ on, giving foo@V1. A name with a single @ fails the test above and goes out
        // unchanged.
        built.assign(name, at);
        built += at + 1;
        copy = true;
      }
    } else if (params->unique_local_names && state->uniquifier && sym_bind(sym->info) == STB_LOCAL_BIND &&
               sym_type(sym->info) != STT_SECTION_TYPE && sym_type(sym->info) != STT_FILE_TYPE) {
      // Each local name has its own counter in the hash table, written in hexadecimal: a count of
      // 10 gives name.a and leaves 11 for the next local of that name. Section and file symbols
      // are exempt. The suffix needs at most 18 bytes, a dot, 16 digits and the terminator.
      auto *uniq = static_cast<elf_link_uniq_entry *>(zaf_strhash_lookup(state->uniquifier, name, true, true));
      if (!uniq) return 0;
      char suffix[24];
      snprintf(suffix, sizeof suffix, ".%llx", static_cast<unsigned long long>(uniq->count++));
      built = std::string(name) + suffix;
      copy = true;
    }
    // The pool is asked for a copy exactly when the name was rebuilt, because built is destroyed
    // at the end of this block.
    name_ref = zaf_elf_strpool_add(state->symbol_strings, copy ? built.c_str() : name, copy);
    if (name_ref == UINT64_MAX) return 0;
  }
  // The largest input's local count serves as the least capacity, which spares repeated growth. It
  // is still 0 for the symbols queued before the scratch buffers are sized, and the floor of 20
  // entries applies then.
  if (!grow_pending(table, state->local_sym_count)) return 0;
  elf_pending_sym &pending = table->output_strtab[table->output_strtab_count++];
  // The record keeps a reference into the string pool instead of an offset, since offsets are
  // settled only by zaf_elf_strpool_finish, after the last symbol has been queued.
  pending.sym = *sym;
  pending.name_ref = name_ref;
  // Indexes are handed out in queueing order without gaps. The flush relies on this when it works
  // out file positions from list positions.
  pending.dest_index = output->symbol_count;
  if (index) *index = output->symbol_count;
  output->symbol_count++;
  return 1;
}

// Reports and sets the error, then returns false in every case, so that a caller can return its
// result directly.
bool elf_link_too_many_sections(zaf_file *output) {
  _zaf_report_error("%pB: too many sections: %d (>= %d)", output, static_cast<int>(zaf_elf_data(output)->section_count),
                    static_cast<int>(SHN_LORESERVE));
  zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
  return false;
}

// Converts the pending symbols and writes them after what .symtab already holds. The string pool
// must have been finished first, because name offsets are asked for here. On success the header's
// size has grown and the list is empty, so a further call without new symbols does nothing.
bool elf_final_link_flush_symbols(elf_final_link_state *state) {
  elf_link_symtab *table = zaf_elf_link_table(state->params);
  if (!table || table->output_strtab_count == 0) return true;
  ZAF_ELFLINK_ASSERT(state->symbol_strings != nullptr);
  if (!state->symbol_strings) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  zaf_file *output = state->output;
  const elf_class_ops *ops = class_of(output);
  elf_file_data *data = zaf_elf_data(output);
  const uint64_t count = table->output_strtab_count;
  const uint64_t first = table->output_strtab[0].dest_index;
  // The records go out a block at a time, so that the table is not held a
  // second time in its external form.  The pending symbols take
  // consecutive indexes from first on.
  constexpr uint64_t BLOCK = 4096;
  // With 10000 symbols of 16 bytes the buffer holds 4096 records, 65536 bytes, and is written
  // three times: 4096, 4096 and 1808 records.
  auto *buffer = static_cast<unsigned char *>(calloc(std::min(count, BLOCK), ops->sym_size));
  if (!buffer) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  // The header's size counts the symbols already in the file, so this is where the first pending
  // one goes. The size must not change until the loop is over.
  const uint64_t at = data->symtab_header.offset + data->symtab_header.size;
  const zaf_link_callbacks *callbacks = state->params->callbacks;
  for (uint64_t i = 0; i < count; i++) {
    elf_pending_sym &p = table->output_strtab[i];
    ZAF_ELFLINK_ASSERT(p.dest_index == first + i);
    p.sym.name = p.name_ref == UINT64_MAX
                     ? 0
                     : static_cast<uint32_t>(zaf_elf_strpool_offset(state->symbol_strings, p.name_ref));
    // The callback sees the record with its final name offset, before it is converted to external
    // form.
    if (callbacks && callbacks->symbol_written) callbacks->symbol_written(p.dest_index, &p.sym);
    const uint64_t slot = i % BLOCK;
    elf32_ext_shndx *shndx = nullptr;
    if (data->shndx_list) {
      // One extended index per symbol of the table, grown as symbols come.
      if (p.dest_index >= state->output_shndx_count) {
        const uint64_t grown_count = std::max<uint64_t>(state->output_shndx_count * 2, p.dest_index + 1024);
        auto *grown = static_cast<uint32_t *>(realloc(state->output_shndx_buffer, grown_count * 4));
        if (!grown) {
          free(buffer);
          zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
          return false;
        }
        memset(grown + state->output_shndx_count, 0, (grown_count - state->output_shndx_count) * 4);
        state->output_shndx_buffer = grown;
        state->output_shndx_count = grown_count;
      }
      // Taken after the possible realloc above, which may have moved the buffer. Without an
      // extended index list the pointer stays null.
      shndx = reinterpret_cast<elf32_ext_shndx *>(state->output_shndx_buffer + p.dest_index);
    }
    ops->symbol_out(output, &p.sym, reinterpret_cast<elf32_ext_sym *>(buffer + slot * ops->sym_size), shndx);
    // A block goes out when it is full or when the last symbol is in it. i - slot is the index of
    // the block's first symbol: for i 5000 the slot is 904 and the block starts at symbol 4096.
    if (slot + 1 == BLOCK || i + 1 == count) {
      const uint64_t block_bytes = (slot + 1) * ops->sym_size;
      if (zaf_io_seek(output, static_cast<int64_t>(at + (i - slot) * ops->sym_size), SEEK_SET) != 0 ||
          zaf_io_write(buffer, block_bytes, output) != static_cast<int64_t>(block_bytes)) {
        free(buffer);
        return false;
      }
    }
  }
  free(buffer);
  // The size moves on only after each block has been written; write_symbol_strings then places the
  // next tables right behind it.
  data->symtab_header.size += count * ops->sym_size;
  table->output_strtab_count = 0;
  return true;
}

// Releases what a link still holds and resets the state to empty. zaf_elf_final_link runs it from
// a guard object, so it must cope with a state that is only partly filled, whatever step the link
// stopped at.
void elf_final_link_state_free(zaf_file *output, elf_final_link_state *state) {
  // The output relocations' entry arrays outlive a link only when it
  // failed before their relocations were rewritten.
  if (output && elf_link_is_elf_file(output))
    for (zaf_sect *o = output->sections; o; o = o->next) {
      elf_sect_data *od = zaf_elf_section_data(o);
      if (!od) continue;
      for (elf_reloc_header *header : {&od->rel_header, &od->rela_header}) {
        free(header->entries);
        header->entries = nullptr;
      }
    }
  if (state->symbol_strings) zaf_elf_strpool_free(state->symbol_strings);
  // The table was made with new, so its contents are freed first and the object is then deleted;
  // the buffers below came from calloc or realloc.
  if (state->uniquifier) {
    zaf_strhash_free(state->uniquifier);
    delete state->uniquifier;
  }
  free(state->contents);
  free(state->external_relocs);
  free(state->internal_relocs);
  free(state->external_syms);
  free(state->internal_syms);
  free(state->local_indexes);
  free(state->local_sections);
  free(state->extended_indexes);
  free(state->output_shndx_buffer);
  // The pending list belongs to the link table and not to the state, so its pointer and counts are
  // cleared here to keep the table from naming freed memory.
  if (elf_link_symtab *table = state->params ? zaf_elf_link_table(state->params) : nullptr) {
    free(table->output_strtab);
    table->output_strtab = nullptr;
    table->output_strtab_size = table->output_strtab_count = 0;
  }
  *state = elf_final_link_state{};
}

// Gives a relocation header zeroed space for its records and a parallel array with one symbol
// pointer per record. hdr->size must already be the final count times entsize. The records live in
// the output's pool, while the pointer array is freed once the symbol indexes have been filled in.
// An empty header gets neither.
bool elf_final_link_alloc_reloc_buffers(zaf_file *output, elf_reloc_header *header) {
  elf_shdr_rec *hdr = header->hdr;
  if (!hdr || hdr->entsize == 0) return true;
  const uint64_t count = hdr->size / hdr->entsize;
  if (count == 0) return true;
  hdr->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(output, hdr->size));
  if (!hdr->contents) return false;
  // An array that is already there is kept, since the relocations recorded in it are found by
  // position.
  if (!header->entries) {
    header->entries = static_cast<elf_link_sym **>(calloc(count, sizeof(elf_link_sym *)));
    if (!header->entries) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }
  return true;
}

// Walk callback that moves a global defined in a merged section from its input offset to its
// offset in the merged data. The lookup may also change the defining section, which is why its
// address is passed. The value is replaced in place, so the walk is meant to run once per link.
// Returning true keeps the walk going.
bool elf_link_resolve_merged_sym_value(zaf_link_sym *link_entry, void *data) {
  auto *params = static_cast<zaf_link_params *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (!elf_link_is_defined(entry)) return true;
  zaf_sect *section = entry->u.def.section;
  if (!section || section->info_kind != 2) return true;
  void *record = zaf_elf_section_data(section)->kind_data;
  if (!record) return true;
  entry->u.def.value = _zaf_merged_offset_lookup(params->output, &entry->u.def.section, record, entry->u.def.value);
  return true;
}

// ---- Relocation link orders ----------------------------------------------------------------------

namespace {

// The header that relocation orders of an output section fill: of the
// kind they were counted as when the section has both.
elf_reloc_header *order_reloc_header(zaf_file *output, elf_sect_data *data) {
  // count_link_orders uses the same backend flag to count relocation orders, so the slot they need
  // was reserved in the header chosen here.
  if (data->rel_header.hdr && data->rela_header.hdr)
    return (zaf_elf_backend(output)->flags & ELF_BACKEND_SECTIONS_USE_RELA) ? &data->rela_header : &data->rel_header;
  // With neither header present the RELA one is returned with a null hdr, which put_output_reloc
  // tests for.
  return data->rel_header.hdr ? &data->rel_header : &data->rela_header;
}

// Writes one relocation record (relocs_per_ext_reloc internal records) at
// the next slot of the output section's REL or RELA header.
bool put_output_reloc(zaf_file *output, zaf_sect *out, const elf_rel_rec *records, elf_link_sym *entry) {
  elf_sect_data *data = zaf_elf_section_data(out);
  const elf_class_ops *ops = class_of(output);
  elf_reloc_header *header = order_reloc_header(output, data);
  if (!header->hdr || !header->hdr->contents || header->hdr->entsize == 0) {
    ZAF_ELFLINK_INTERNAL_ERROR();
  }
  const uint64_t room = header->hdr->size / header->hdr->entsize;
  // The room was fixed when the relocations were counted. One record more than that is refused, as
  // it would land behind the end of the contents.
  if (header->count >= room) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The symbol is stored at the record's own position, so that elf_link_adjust_relocs can later
  // put the final index into the same record. Null means the index already in the record stands.
  if (header->entries) header->entries[header->count] = entry;
  unsigned char *at = header->hdr->contents + header->count * header->hdr->entsize;
  if (header->hdr->type == SHT_RELA_TYPE)
    ops->rela_out(output, records, reinterpret_cast<elf32_ext_rela *>(at));
  else
    ops->rel_out(output, records, reinterpret_cast<elf32_ext_rel *>(at));
  header->count++;
  return true;
}

// Writes one relocation that a link order asks for directly, not one copied from an input. The
// target is turned into an output section index plus addend where it is a section or a defined
// symbol. An undefined global is recorded by entry, and its index follows once globals are
// numbered.
bool elf_reloc_link_order(zaf_file *output, zaf_link_params *params, zaf_sect *out, zaf_link_order *order) {
  zaf_link_order_reloc *reloc = order->u.reloc;
  const zaf_reloc_desc *desc = zaf_reloc_desc_for_code(output, reloc->code);
  if (!desc) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  elf_sect_data *data = zaf_elf_section_data(out);
  if (!data->rel_header.hdr && !data->rela_header.hdr) ZAF_ELFLINK_INTERNAL_ERROR();
  int64_t addend = reloc->addend;
  uint64_t index = 0;
  elf_link_sym *written = nullptr;
  if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC) {
    // The section's index is used as a symbol index. The final link queues the section symbols in
    // header order right after the null symbol, so section i gets symbol i as long as the backend
    // hook leaves none out.
    zaf_sect *target = reloc->target.section;
    index = target ? output_index(output, target) : 0;
    ZAF_ELFLINK_ASSERT(index != 0);
  } else {
    auto *entry = static_cast<elf_link_sym *>(
        zaf_link_sym_find_wrapped(output, params, reloc->target.name, false, false, true));
    if (entry && elf_link_is_defined(entry)) {
      zaf_sect *section = entry->u.def.section;
      // A defined symbol is replaced by its output section. With addend 4, value 0x10,
      // output_offset 0x100 and vma 0x400000 the addend becomes 0x400114.
      addend += static_cast<int64_t>(entry->u.def.value + section->output_offset);
      if (section->output_section) {
        addend += static_cast<int64_t>(section->output_section->vma);
        index = output_index(output, section->output_section);
      }
    } else if (entry) {
      // The symbol has no output index yet. -2 marks it as named by an output relocation, and the
      // entry goes into the header's array so that its index can be patched in later.
      entry->sym_index = -2;
      written = entry;
    } else if (params->callbacks && params->callbacks->unattached_reloc) {
      params->callbacks->unattached_reloc(params, reloc->target.name, nullptr, out, order->offset);
    }
  }
  // This kind of relocation keeps its addend in the section's bytes, so the addend is encoded into
  // a zeroed field and written at the order's offset. A zero addend needs no write.
  if (desc->addend_in_field && addend != 0) {
    const unsigned size = desc->field_bytes == 3 ? 3 : desc->field_bytes;
    unsigned char buffer[8] = {};
    if (size > 8) ZAF_ELFLINK_INTERNAL_ERROR();
    zaf_reloc_status status = _zaf_relocate_contents(desc, output, static_cast<uint64_t>(addend), buffer);
    // An overflow is passed to the callback and the field is written all the same. Another bad
    // status means the description itself does not fit and counts as an internal error.
    if (status == ZAF_RELOC_ST_OVERFLOW) {
      if (params->callbacks && params->callbacks->reloc_overflow) {
        const char *name = order->kind == ZAF_LINK_ORDER_SECTION_RELOC ? reloc->target.section->name
                                                                        : reloc->target.name;
        params->callbacks->reloc_overflow(params, nullptr, name, desc->name, addend, nullptr, nullptr, 0);
      }
    } else if (status != ZAF_RELOC_ST_OK) {
      ZAF_ELFLINK_INTERNAL_ERROR();
    }
    if (!output->target->write_section_data(output, out, buffer, order->offset, size)) return false;
  }
  elf_rel_rec record{};
  // Relocatable outputs keep section offsets, others hold addresses: offset 0x20 in a section at
  // 0x1000 becomes 0x1020.
  record.offset = order->offset + (output_is_relocatable(params) ? 0 : out->vma);
  // The internal form keeps the type in the low 8 bits and the symbol index above them, so index 5
  // with type 2 is 0x502. The code that reads relocations in this link shifts by 8 in the same
  // way.
  record.info = (index << 8) | desc->type_number;
  record.addend = order_reloc_header(output, data) == &data->rel_header ? 0 : addend;
  // The class writer may take several internal records for one external one, so empty records
  // follow the real one.
  elf_rel_rec records[3] = {record, {}, {}};
  return put_output_reloc(output, out, records, written);
}

}  // namespace

// ---- One input ------------------------------------------------------------------------------------

namespace {

// The section of a local symbol: null for an undefined one.
zaf_sect *local_symbol_section(zaf_file *input, const elf_sym_rec &sym) {
  // The two reserved indexes are tested first. Further down they would be taken for undefined
  // symbols or looked up as real sections.
  if (sym.shndx == ELF_HELD_SHN_ABS) return &zaf_abs_section;
  if (sym.shndx == ELF_HELD_SHN_COMMON) return &zaf_com_section;
  if (sym.shndx <= 0) return nullptr;
  return zaf_elf_section_by_index(input, static_cast<uint32_t>(sym.shndx));
}

// Whether section is on output's list of sections: its neighbours (or the
// list's ends) point to it.  A section taken off the list points nowhere.
bool section_in_output(zaf_file *output, zaf_sect *section) {
  return (section->prev ? section->prev->next == section : output->sections == section) &&
         (section->next ? section->next->prev == section : output->last_section == section);
}

// What the functions below share while one input is linked. elf_link_input_zaf builds it anew for
// each input, whereas the arrays in state are reused from one input to the next.
struct input_context {
  elf_final_link_state *state;
  zaf_file *input;
  uint64_t local_count;  // locals read, from index 0
  // Symbols in the input's whole table, which bounds the indexes that relocations and group keys
  // may name.
  uint64_t symbol_count;
  // Set when locals and globals are mixed in the input's table. local_count then covers the whole
  // table, and the binding of a symbol decides what it is instead of its position.
  bool bad_symtab;
  // Whether the input brings a file symbol of its own; output_locals settles this before it writes
  // the first local.
  bool has_file_sym;
  bool file_sym_written;
};

// A local symbol whose name the string reader refused (and reported) makes
// the input a bad one.
void refuse_unreadable_name() { zaf_set_error(ZAF_E_BAD_VALUE); }

// Outputs local symbol i of the input; its output index, or -1 on failure.
int64_t output_local(input_context &c, uint64_t i) {
  elf_final_link_state *state = c.state;
  if (state->local_indexes[i] >= 0) return state->local_indexes[i];
  zaf_file *output = state->output;
  zaf_link_params *params = state->params;
  // Works on a copy: the input's own record must keep its input-relative value, because
  // relocate_section is given the same array later.
  elf_sym_rec sym = state->internal_syms[i];
  zaf_sect *section = state->local_sections[i];
  const elf_file_data *idata = zaf_elf_data(c.input);
  const char *name = zaf_elf_symbol_name(c.input, &idata->symtab_header, &sym, section);
  if (!name || name == zaf_corrupt_name) {
    refuse_unreadable_name();
    return -1;
  }
  // An input without a file symbol gets one in front of its first written local. Otherwise its
  // locals would appear to belong to the file symbol of the input before it. Plugin objects get
  // one without a name.
  if (!c.has_file_sym && !c.file_sym_written) {
    elf_sym_rec file{};
    file.info = sym_info(STB_LOCAL_BIND, STT_FILE_TYPE);
    file.shndx = ELF_HELD_SHN_ABS;
    const char *file_name = (c.input->flags & ZAF_FILE_PLUGIN_OBJECT)
                                ? nullptr
                                : path_last_component(c.input->path ? c.input->path : "");
    if (!elf_final_link_output_symbol(state, file_name, &file, &zaf_abs_section, nullptr, nullptr)) return -1;
    c.file_sym_written = true;
    state->file_syms_written = true;
  }
  if (sym_type(sym.info) == STT_FILE_TYPE) state->file_syms_written = true;
  if (section == &zaf_abs_section || section == &zaf_com_section || !section) {
    sym.shndx = section == &zaf_com_section ? ELF_HELD_SHN_COMMON : ELF_HELD_SHN_ABS;
  } else {
    zaf_sect *out = section->output_section;
    const uint32_t index = output_index(output, out);
    if (index == 0) {
      zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
      return -1;
    }
    sym.shndx = static_cast<int32_t>(index);
    // The value moves from the input section to the output section and then, unless the output is
    // relocatable, to an address: 0x8 with output_offset 0x40 and vma 0x1000 becomes 0x1048, or
    // 0x48 in a relocatable output.
    sym.value += section->output_offset;
    if (!output_is_relocatable(params)) sym.value += out->vma;
    if (sym_type(sym.info) == STT_TLS_TYPE) {
      // A linked output's TLS symbols are offsets into the TLS segment; a
      // relocatable output's stay offsets into their sections.
      elf_link_symtab *table = zaf_elf_link_table(params);
      if (table && table->tls_sec) {
        if (!output_is_relocatable(params)) sym.value -= table->tls_sec->vma;
      } else
        sym.info = sym_info(sym_bind(sym.info), 0);
    }
  }
  uint64_t index = 0;
  int answer = elf_final_link_output_symbol(state, name, &sym, section, nullptr, &index);
  if (answer == 0) return -1;
  // index was set only if the symbol was really queued, so the other answers must not reach the
  // cache.
  if (answer == 1) state->local_indexes[i] = static_cast<int64_t>(index);
  return answer == 1 ? static_cast<int64_t>(index) : -2;
}

// Walks the input's locals and writes those that the strip and discard settings keep. On the way
// it moves symbols of merged sections to their merged place, which process_section depends on
// afterwards.
bool output_locals(input_context &c) {
  elf_final_link_state *state = c.state;
  zaf_link_params *params = state->params;
  zaf_file *output = state->output;
  const elf_file_data *idata = zaf_elf_data(c.input);
  // A pass of its own, because output_local has to know about a file symbol anywhere among the
  // locals before it writes the first one.
  for (uint64_t i = 0; i < c.local_count; i++) {
    if (sym_type(state->internal_syms[i].info) == STT_FILE_TYPE) c.has_file_sym = true;
  }
  // Entry 0 is the null symbol of the input; the output has its own.
  for (uint64_t i = 1; i < c.local_count; i++) {
    elf_sym_rec &sym = state->internal_syms[i];
    // In a mixed table the globals are skipped here and written by the walks over the global
    // symbol table.
    if (c.bad_symtab && sym_bind(sym.info) != STB_LOCAL_BIND) continue;
    zaf_sect *section = state->local_sections[i];
    if (!section) continue;
    // The record and its section are updated in the state's arrays, ahead of the filters below, so
    // that relocations see the merged place even when the symbol is not written. Section symbols
    // are left alone, because what they refer to depends on the addend of each relocation.
    if (section->info_kind == 2 && sym_type(sym.info) != STT_SECTION_TYPE) {
      void *record = zaf_elf_section_data(section)->kind_data;
      if (record) {
        sym.value = _zaf_merged_offset_lookup(output, &section, record, sym.value);
        state->local_sections[i] = section;
      }
    }
    // Section symbols are not copied from inputs; the output has one per section, queued before
    // the first input is read.
    if (sym_type(sym.info) == STT_SECTION_TYPE) continue;
    if (params->strip == 3 || params->discard == 3) continue;
    const bool reserved = section == &zaf_abs_section || section == &zaf_com_section;
    if (!reserved) {
      zaf_sect *out = section->output_section;
      // A symbol is dropped along with its section when the output section is absolute, belongs
      // elsewhere or has been taken off the output's list.
      if (!out || out == &zaf_abs_section || out->owner != output || !section_in_output(output, out)) continue;
    }
    const char *name = zaf_elf_symbol_name(c.input, &idata->symtab_header, &sym, section);
    if (!name || name == zaf_corrupt_name) {
      refuse_unreadable_name();
      return false;
    }
    // At this strip level a local survives only if its name is in keep_names; without such a table
    // none does.
    if (params->strip == 2 && (!params->keep_names || !zaf_strhash_lookup(params->keep_names, name, false, false)))
      continue;
    // Compiler-style local labels are dropped altogether at discard level 2. At level 0 they go
    // only when they sit in a merged section of a link that is not relocatable.
    const bool local_label = c.input->target->local_label_test && c.input->target->local_label_test(c.input, name);
    if (params->discard == 2 && local_label) continue;
    if (params->discard == 0 && local_label && !reserved && (section->flags & ZAF_SECT_MERGE) &&
        !output_is_relocatable(params))
      continue;
    if (sym_type(sym.info) == STT_FILE_TYPE && (c.input->flags & ZAF_FILE_PLUGIN_OBJECT)) continue;
    // Only -1 is a failure; -2 says that the backend chose to leave the symbol out.
    if (output_local(c, i) == -1) return false;
  }
  return true;
}

// Resolves the key symbol of a kept group into the output group section.
bool resolve_group_key(input_context &c, zaf_sect *section) {
  elf_final_link_state *state = c.state;
  zaf_file *output = state->output;
  zaf_sect *out = section->output_section;
  if (!out || out->owner != output) return true;
  const elf_sect_data *data = zaf_elf_section_data(section);
  const uint64_t key = data->header.info;
  elf_sect_data *odata = zaf_elf_section_data(out);
  // A key behind the locals is a global: with 10 locals, key 12 is slot 2 of symbol_hashes. In a
  // mixed table the slots count from 0. A key outside the table finds no entry and is refused.
  if (key >= c.local_count || key >= c.symbol_count || c.bad_symtab) {
    const elf_file_data *idata = zaf_elf_data(c.input);
    const uint64_t first_global = c.bad_symtab ? 0 : c.local_count;
    elf_link_sym *entry = key >= first_global && idata->symbol_hashes && key < c.symbol_count
                              ? idata->symbol_hashes[key - first_global]
                              : nullptr;
    if (!entry) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    entry = elf_link_follow(state->params->symtab, entry);
    entry->sym_index = -2;
    elf_output_sect_data *output = zaf_elf_output_data(out);
    if (!output) return false;
    // A placeholder until the globals have been written; the entry kept next to it leads to the
    // real index.
    odata->header.info = 0xfffffffeu;
    output->group_key_entry = entry;
    return true;
  }
  const elf_sym_rec &sym = state->internal_syms[key];
  if (sym_type(sym.info) == STT_SECTION_TYPE) {
    // A section symbol as key becomes the output section's own symbol, which has the same index as
    // the section.
    odata->header.info = output_index(output, state->local_sections[key]);
    return true;
  }
  // Writes the key even if output_locals filtered it out, because the group cannot do without it.
  int64_t index = output_local(c, key);
  if (index == -1) return false;
  if (index < 0) ZAF_ELFLINK_INTERNAL_ERROR();
  odata->header.info = static_cast<uint32_t>(index);
  return true;
}

// The contents of one input section copied in reverse, element by element.
bool write_reversed(elf_final_link_state *state, zaf_sect *section, unsigned char *contents, uint64_t reloc_count) {
  zaf_file *output = state->output;
  const uint32_t address_bytes = class_of(output)->arch_bits / 8;
  const uint64_t size = section->size;
  const uint32_t per = class_of(output)->relocs_per_ext_reloc;
  // The section must consist of whole addresses and, if it has relocations, of one relocation per
  // address. With one internal record per relocation, 24 bytes of 8-byte addresses need exactly 3.
  if (size % address_bytes != 0 || (reloc_count != 0 && reloc_count * address_bytes != size * per)) {
    _zaf_report_error("error: %pB: size of section %pA is not multiple of address size", section->owner, section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // An empty section asks for one byte, since malloc may return null for zero bytes and that would
  // look like a failure.
  unsigned char *reversed = static_cast<unsigned char *>(malloc(size ? size : 1));
  if (!reversed) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  for (uint64_t at = 0; at < size; at += address_bytes)
    memcpy(reversed + (size - address_bytes - at), contents + at, address_bytes);
  const bool ok = output->target->write_section_data(output, section->output_section, reversed,
                                                     section->output_offset, size);
  free(reversed);
  return ok;
}

// Carries one input section into the output: contents are loaded, relocations read and their
// targets checked, the backend applies them, and the records are copied if the output keeps
// relocations. Last, the contents are written in the way info_kind asks for. The order matters, as
// the backend works on the loaded bytes and uses the local sections that the target check may have
// replaced.
bool process_section(input_context &c, zaf_sect *section) {
  elf_final_link_state *state = c.state;
  zaf_file *output = state->output;
  zaf_file *input = c.input;
  zaf_link_params *params = state->params;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = class_of(output);
  elf_link_symtab *table = zaf_elf_link_table(params);
  elf_sect_data *sdata = zaf_elf_section_data(section);
  const bool relocatable = output_is_relocatable(params);

  // Groups kept by a relocatable link get their key symbols.
  if (!params->resolve_section_groups && sdata->header.type == 17 /* SHT_GROUP */) {
    ZAF_ELFLINK_ASSERT(!(state->emit_relocs && !relocatable));
    if (!resolve_group_key(c, section)) return false;
  }
  // Linker-made sections are left to write_dynamic_sections, which runs when their contents are
  // final.
  if (!(section->flags & ZAF_SECT_CONTENTS) || (section->size == 0 && !(section->flags & ZAF_SECT_RELOC)) ||
      (section->flags & ZAF_SECT_LINKER_MADE))
    return true;
  if (section->output_section == &zaf_abs_section || !section->output_section) return true;

  const bool has_relocs = (section->flags & ZAF_SECT_RELOC) && section->reloc_count != 0;
  // The buffer has to hold the larger of the size in the file and the current size, which differ
  // after relaxation.
  const uint64_t stored = std::max(section->raw_size, section->size);
  unsigned char *contents = nullptr;
  if (section->contents) {
    contents = section->contents;
    // Contents kept in memory are raw_size bytes long although the section has grown. They are
    // copied to the scratch buffer with zeros behind them: raw_size 100 and size 108 gives 8 zero
    // bytes.
    if ((backend->flags & ELF_BACKEND_ENLARGE_RELAXED_CONTENTS) && section->raw_size < section->size) {
      if (section->size > state->contents_size) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      memcpy(state->contents, section->contents, section->raw_size);
      memset(state->contents + section->raw_size, 0, section->size - section->raw_size);
      contents = state->contents;
    }
  } else {
    // With no relocations to apply and no backend writer, the merged data can go out at once
    // without reading the input's bytes.
    if (section->info_kind == 2 && !has_relocs && !backend->write_section)
      return _zaf_write_merged_section(output, section, sdata->kind_data);
    // Sections too large for their file did not count when the buffer was sized, so they can
    // exceed it and are refused here.
    if (stored > state->contents_size) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // raw_size, when set, is the length in the file. With raw_size 64 and size 80, 64 bytes are
    // read and 16 are cleared; with raw_size 0, size itself is read.
    const uint64_t on_file = section->raw_size ? section->raw_size : section->size;
    if (on_file && !input->target->read_section_data(input, section, state->contents, 0, on_file)) return false;
    if (stored > on_file) memset(state->contents + on_file, 0, stored - on_file);
    contents = state->contents;
  }

  elf_rel_rec *relocs = nullptr;
  uint64_t reloc_count = 0;
  if (has_relocs) {
    // Relocations that the buffers were not sized for are refused.
    const uint64_t external = (sdata->rel_header.hdr ? sdata->rel_header.hdr->size : 0) +
                              (sdata->rela_header.hdr ? sdata->rela_header.hdr->size : 0);
    if (section->reloc_count * ops->relocs_per_ext_reloc > state->internal_reloc_count ||
        external > state->external_relocs_size) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    relocs = zaf_elf_link_read_relocs(input, params, section, state->external_relocs, state->internal_relocs, false);
    if (!relocs) return false;
    reloc_count = section->reloc_count;
    // Stabs and frame sections commonly describe code that was discarded, so for them action stays
    // 0 and such references are neither reported nor redirected.
    const bool special_kind = section->info_kind == 1 || section->info_kind == ELF_KIND_EH_FRAME ||
                              section->info_kind == ELF_KIND_EH_FRAME_ENTRY || section->info_kind == ELF_KIND_SFRAME;
    // Bit 1 reports a reference to a discarded section, and bit 2 redirects a local symbol to the
    // section kept in its place.
    unsigned action = 0;
    if (!special_kind) {
      const zaf_target_ops *itarget = input->target;
      const elf_backend_ops *ib = itarget->format_private ? static_cast<const elf_backend_ops *>(itarget->format_private)
                                                          : backend;
      if (ib->ignore_discarded_relocs && ib->ignore_discarded_relocs(section))
        action = 0;
      else
        action = ib->discarded_reloc_action ? ib->discarded_reloc_action(section) : _zaf_elf_discarded_ref_action(section);
    }
    const elf_file_data *idata = zaf_elf_data(input);
    const uint64_t first_global = c.bad_symtab ? 0 : c.local_count;
    const uint32_t per = ops->relocs_per_ext_reloc;
    // One external relocation may be several internal records. The step visits the first of each
    // set, and its symbol index stands for them together.
    for (uint64_t r = 0; r < reloc_count * per; r += per) {
      const uint64_t index = relocs[r].info >> 8;
      elf_sym_rec *local = nullptr;
      elf_link_sym *entry = nullptr;
      zaf_sect *target = nullptr;
      // Normally the position decides: with 10 locals, index 12 is global slot 2. In a mixed table
      // first_global is 0, so the first test always holds and the symbol's binding has to tell
      // locals apart.
      if (index >= first_global && !(c.bad_symtab && index < c.local_count &&
                                     sym_bind(state->internal_syms[index].info) == STB_LOCAL_BIND)) {
        const uint64_t at = index - first_global;
        entry = idata->symbol_hashes && index < c.symbol_count ? idata->symbol_hashes[at] : nullptr;
        // The copying of relocations further down indexes symbol_hashes without testing again and
        // relies on this refusal.
        if (!entry) {
          _zaf_report_error(
              "error: %pB contains a reloc (%#lx) for section %pA that references a non-existent global symbol",
              input, static_cast<unsigned long>(relocs[r].info), section);
          zaf_set_error(ZAF_E_BAD_VALUE);
          return false;
        }
        entry = elf_link_follow(params->symtab, entry);
        // A definition that still lies in a plugin object while a regular object refers to it is
        // made undefined, with that object noted as its file. The target stays null in that case.
        if (elf_link_is_defined(entry) && entry->u.def.section &&
            !(entry->u.def.section->flags & ZAF_SECT_LINKER_MADE) && entry->u.def.section->owner &&
            (entry->u.def.section->owner->flags & ZAF_FILE_PLUGIN_OBJECT) &&
            (entry->elf_flags[0] & ELF_LINK_REF_REGULAR)) {
          elf_link_kind(entry) = ZAF_LINK_ENTRY_UNDEFINED;
          entry->u.undef.undef_file = entry->u.def.section->owner;
        }
        if (elf_link_is_defined(entry)) target = entry->u.def.section;
      } else if (index < c.local_count) {
        local = &state->internal_syms[index];
        target = state->local_sections[index];
      }
      const uint8_t type = local ? sym_type(local->info) : (entry ? entry->type : 0);
      if ((type == STT_RELC_TYPE || type == STT_SRELC_TYPE) && (relocatable || state->emit_relocs)) {
        const char *text = nullptr;
        if (local)
          text = zaf_elf_symbol_name(input, &idata->symtab_header, local, target);
        else
          text = entry->key;
        // The place being relocated, as an output address; the expression may refer to it.
        uint64_t dot = relocs[r].offset + section->output_offset + section->output_section->vma;
        uint64_t value = 0;
        if (!text || !elf_link_eval_complex_symbol(&value, &text, input, state, dot, state->internal_syms,
                                                    c.local_count, type == STT_SRELC_TYPE))
          return false;
        if (local) {
          // The evaluated symbol becomes absolute in both the record and the section array, so the
          // backend and the relocation copying see a plain value.
          local->value = value;
          local->shndx = ELF_HELD_SHN_ABS;
          state->local_sections[index] = &zaf_abs_section;
        } else {
          ZAF_ELFLINK_ASSERT(index >= c.local_count || c.bad_symtab);
          elf_link_kind(entry) = ZAF_LINK_ENTRY_DEFINED;
          entry->u.def.section = &zaf_abs_section;
          entry->u.def.value = value;
        }
        continue;
      }
      if (target && action != 0 && elf_link_discarded_section(target)) {
        // The message goes out through the callback; the loop goes on, so that further bad
        // references are reported too.
        if (action & 1) {
          const char *name = entry ? entry->key
                                   : zaf_elf_symbol_name(input, &idata->symtab_header, local, target);
          if (params->callbacks && params->callbacks->error_message)
            params->callbacks->error_message(
                "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n",
                name ? name : "", section, input, target, target->owner);
        }
        if (action & 2) {
          zaf_sect *kept = _zaf_elf_kept_section_for(target, params);
          if (kept && local) {
            // The replacement is made per symbol, not per relocation, so later relocations through
            // the same local use the kept section as well. Globals are not redirected here.
            state->local_sections[index] = kept;
          }
        }
      }
    }
  }

  int answer = 1;
  if (backend->relocate_section) {
    // The answer 0 is a failure, and 2 asks for the relocations to be copied to the output even in
    // a link that does not keep them otherwise.
    answer = backend->relocate_section(output, params, input, section, contents, relocs, state->internal_syms,
                                       state->local_sections);
    if (answer == 0) return false;
  }

  // Rewrites the input's relocations in output terms and appends them to the output section's
  // relocation section. Offsets are moved, and section symbols and locals get their output index
  // at once. Globals go out with index 0 and are recorded by entry for elf_link_adjust_relocs.
  if (has_relocs && (answer == 2 || relocatable || state->emit_relocs)) {
    const uint32_t per = ops->relocs_per_ext_reloc;
    const elf_file_data *idata = zaf_elf_data(input);
    const uint64_t first_global = c.bad_symtab ? 0 : c.local_count;
    elf_reloc_header *headers[2] = {&sdata->rel_header, &sdata->rela_header};
    // The internal records of the REL header come first and those of the RELA header follow. part
    // therefore moves on by the full count after each header.
    elf_rel_rec *part = relocs;
    for (elf_reloc_header *header : headers) {
      if (!header->hdr || header->hdr->entsize == 0) continue;
      const uint64_t count = header->hdr->size / header->hdr->entsize;
      // Global symbols are recorded in the output header's entry array at
      // the records' places, where the output relocations take their final
      // symbol indexes once the globals are written.
      elf_reloc_header *out = elf_link_output_reloc_header(section->output_section, header->hdr->entsize);
      // The output array is used directly only if this input's records fit behind those already
      // counted. Otherwise a scratch array takes the pointers, so nothing is stored past the end.
      const bool in_place = out && out->entries && out->hdr && out->hdr->entsize != 0 &&
                            out->count <= out->hdr->size / out->hdr->entsize &&
                            count <= out->hdr->size / out->hdr->entsize - out->count;
      elf_link_sym **scratch = in_place ? nullptr
                                        : static_cast<elf_link_sym **>(calloc(count ? count : 1, sizeof(elf_link_sym *)));
      if (!in_place && !scratch) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
      // Frees the scratch array on each way out of this iteration, including the error returns;
      // with a null pointer, free does nothing.
      struct entries_guard {
        elf_link_sym **p;
        ~entries_guard() { free(p); }
      } guard{scratch};
      elf_link_sym **entries = in_place ? out->entries + out->count : scratch;
      // Records of data the output lost (a removed frame record, say) are
      // dropped; the others move up over them.
      uint64_t kept = 0;
      for (uint64_t k = 0; k < count; k++) {
        elf_rel_rec *rec = part + k * per;
        uint64_t offset = zaf_elf_output_offset(output, params, section, rec->offset);
        // The two highest values are answers, not offsets: they say that the record has no place
        // in the output.
        if (offset == UINT64_MAX || offset == UINT64_MAX - 1) continue;
        offset += section->output_offset;
        if (!relocatable) offset += section->output_section->vma;
        const uint64_t index = rec->info >> 8;
        uint64_t new_index = 0;
        if (index == 0) {
          new_index = 0;
        } else if (index >= first_global && !(c.bad_symtab && index < c.local_count &&
                                              sym_bind(state->internal_syms[index].info) == STB_LOCAL_BIND)) {
          elf_link_sym *entry = idata->symbol_hashes[index - first_global];
          entry = elf_link_follow(params->symtab, entry);
          ZAF_ELFLINK_ASSERT(entry->sym_index < 0);
          entry->sym_index = -2;
          // Stored at position kept and not k, so that the pointer stays beside its record after
          // earlier ones were dropped. Globals are numbered only after the inputs, hence index 0
          // for now.
          entries[kept] = entry;
          new_index = 0;
        } else {
          const elf_sym_rec &sym = state->internal_syms[index];
          zaf_sect *target = state->local_sections[index];
          if (sym_type(sym.info) == STT_SECTION_TYPE || target == nullptr) {
            if (!target) {
              new_index = 0;
            } else {
              zaf_sect *kept = target;
              if (elf_link_discarded_section(target) && target->kept_section) {
                kept = target->kept_section;
                if (header == &sdata->rela_header)
                  for (uint32_t j = 0; j < per; j++)
                    rec[j].addend += static_cast<int64_t>(kept->output_section->vma + kept->output_offset) -
                                     static_cast<int64_t>(target->output_section ? target->output_section->vma : 0);
              }
              zaf_sect *out = kept->output_section;
              if (!kept->owner && kept != &zaf_abs_section) {
                zaf_set_error(ZAF_E_BAD_VALUE);
                return false;
              }
              // An output section index serves as the index of its section symbol, as in
              // elf_reloc_link_order.
              new_index = out && out->owner == output ? output_index(output, out) : 0;
              // The addend counted from the input section and now has to count from the output
              // section: addend 4 with output_offset 0x100 becomes 0x104. REL records have no
              // addend field to change.
              if ((backend->flags & ELF_BACKEND_ADJUST_SECTION_RELOC_ADDENDS) && header == &sdata->rela_header)
                rec->addend += static_cast<int64_t>(kept->output_offset);
            }
          } else {
            // With symbols stripped completely there is no symbol that the copied relocation could
            // name.
            if (params->strip == 3) {
              zaf_set_error(ZAF_E_INVALID_OPERATION);
              return false;
            }
            // A local that the filters left out is written now, because a relocation needs it. One
            // left out by the backend hook cannot be named at all, which is an internal error.
            int64_t out_index = output_local(c, index);
            if (out_index == -1) return false;
            if (out_index < 0) ZAF_ELFLINK_INTERNAL_ERROR();
            new_index = static_cast<uint64_t>(out_index);
          }
        }
        rec->offset = offset;
        // The symbol index is replaced and the type in the low 8 bits is kept.
        rec->info = (new_index << 8) | (rec->info & 0xff);
        // Moved after editing, since rec still points to the old place. If record 1 of three was
        // dropped, record 2 moves to place 1.
        if (kept != k) memmove(part + kept * per, rec, per * sizeof(elf_rel_rec));
        kept++;
      }
      // A copy of the header carries the reduced size to the writer, so it appends only the kept
      // records. The input's header stays as it was.
      elf_shdr_rec written = *header->hdr;
      written.size = kept * written.entsize;
      // The output's relocation section was sized for every record.
      if (out && out->hdr && kept < count) out->hdr->size -= std::min(out->hdr->size, (count - kept) * written.entsize);
      auto emit = backend->emit_relocs ? backend->emit_relocs : _zaf_elf_append_output_relocs;
      if (!emit(output, section, &written, part, entries)) return false;
      part += count * per;
    }
  }

  // Writing.
  if (backend->write_section && backend->write_section(output, params, section, contents)) return true;
  bool ok = true;
  // Kinds with special contents are written by their own modules, which lay out the bytes afresh.
  // The default case copies the relocated contents to the section's place, unless the section is
  // excluded or empty.
  switch (section->info_kind) {
    case 1:
      ok = table && _zaf_stabs_write_section(output, &table->stab_info, section, &sdata->kind_data, contents);
      break;
    case 2:
      ok = _zaf_write_merged_section(output, section, sdata->kind_data);
      break;
    case ELF_KIND_EH_FRAME:
      ok = _zaf_elf_eh_frame_emit_section(output, params, section, contents);
      break;
    case ELF_KIND_EH_FRAME_ENTRY:
      ok = _zaf_elf_eh_frame_entry_emit(output, params, section, contents);
      break;
    case ELF_KIND_SFRAME:
      ok = zaf_elf_sframe_merge(output, params, section, contents);
      break;
    default:
      if (section->flags & ZAF_SECT_EXCLUDE) break;
      if (sdata->reverse_copy) {
        ok = write_reversed(state, section, contents, reloc_count);
        break;
      }
      if (section->size)
        ok = output->target->write_section_data(output, section->output_section, contents, section->output_offset,
                                                section->size);
      break;
  }
  return ok;
}

// Links one ELF input as a whole: its local symbols first, then its marked sections in list order.
// Shared libraries add nothing here.
bool elf_link_input_zaf(elf_final_link_state *state, zaf_file *input) {
  if (input->flags & ZAF_FILE_DYNAMIC) return true;
  zaf_file *output = state->output;
  zaf_link_params *params = state->params;
  const elf_class_ops *ops = class_of(output);
  const elf_file_data *idata = zaf_elf_data(input);
  input_context c{state, input, 0, 0, idata->bad_symtab, false, false};
  c.symbol_count = ops->sym_size ? idata->symtab_header.size / ops->sym_size : 0;
  // The header's info is the index of the first global and so the number of locals. It is capped
  // by the table's real length, and a mixed table is read entirely as locals.
  c.local_count = c.bad_symtab ? c.symbol_count : std::min<uint64_t>(idata->symtab_header.info, c.symbol_count);
  const uint32_t osabi = zaf_elf_backend(output)->elf_osabi;
  if (osabi == 0 || osabi == 3 || osabi == 9) {
    uint8_t features = idata->osabi_features;
    // The RETAIN feature is passed on only to a relocatable output; the other feature bits reach
    // either kind.
    if (!output_is_relocatable(params)) features &= static_cast<uint8_t>(~ELF_FEATURE_RETAIN);
    zaf_elf_data(output)->osabi_features |= features;
  }
  // The arrays were sized by count_link_orders, which skipped symbol tables reaching beyond their
  // file. Such an input is refused here if the arrays are too small for it.
  if (c.local_count > state->local_sym_count) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (c.local_count != 0 &&
      !zaf_elf_get_elf_syms(input, &idata->symtab_header, c.local_count, 0, state->internal_syms, nullptr, nullptr))
    return false;
  for (uint64_t i = 0; i < c.local_count; i++) {
    // The arrays still hold the previous input's data. -1 means not written yet, which is what
    // output_local tests for.
    state->local_indexes[i] = -1;
    state->local_sections[i] = local_symbol_section(input, state->internal_syms[i]);
  }
  // Must come before the sections: it moves symbols of merged sections to their merged offsets,
  // and the relocations use those.
  if (!output_locals(c)) return false;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    // count_link_orders marks the sections that link orders name. An unmarked one has no place in
    // the output.
    if (!section->linker_mark) continue;
    if (!process_section(c, section)) return false;
  }
  return true;
}

}  // namespace

// ---- The final link ---------------------------------------------------------------------------------

namespace {

// Takes an excluded section out of the output's section list.
void unlink_output_section(zaf_file *output, zaf_sect *section) {
  _zaf_section_list_remove(output, section);
  section->flags |= ZAF_SECT_EXCLUDE;
}

// Matches .ctf and .ctf.x but not .ctfa.
bool is_ctf_name(const char *name) {
  return name && strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

// The kind of relocation header the layout makes for an output section
// when it makes one: RELA only when no REL relocation was counted.  A link
// that keeps relocations of both kinds gets both headers.
void choose_output_reloc_kind(zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  const elf_output_sect_data &output = zaf_elf_output_fields(data);
  section->use_rela = output.link_rela_count != 0 && output.link_rel_count == 0;
}

// Lets backends queue symbols through a plain callback; they do not learn the index.
int output_symbol_adapter(void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *section,
                          elf_link_sym *entry) {
  return elf_final_link_output_symbol(static_cast<elf_final_link_state *>(argument), name, symbol, section, entry,
                                      nullptr);
}

// Maxima over the inputs, gathered by count_link_orders. The scratch buffers are allocated once
// with these sizes and then reused for each section and input.
struct largest {
  uint64_t contents = 0;
  uint64_t locals = 0;
  uint64_t shndx = 0;
  uint64_t relocs = 0;
  uint64_t external_relocs = 0;
};

uint64_t header_count(const elf_shdr_rec *header) {
  return header && header->entsize ? header->size / header->entsize : 0;
}

// Counts the relocations and the buffer sizes that the link orders need.
bool count_link_orders(zaf_file *output, zaf_link_params *params, const elf_final_link_state &state, largest &big) {
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = backend->class_ops;
  const bool output_rela = (backend->flags & ELF_BACKEND_SECTIONS_USE_RELA) != 0;
  for (zaf_sect *o = output->sections; o; o = o->next) {
    elf_sect_data *odata = zaf_elf_section_data(o);
    uint64_t rel_count = 0, rela_count = 0;
    for (zaf_link_order *order = o->link_orders; order; order = order->next) {
      // An order of this sort makes exactly one record, of the backend's preferred kind;
      // order_reloc_header picks the same kind when it is written.
      if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC || order->kind == ZAF_LINK_ORDER_SYMBOL_RELOC) {
        (output_rela ? rela_count : rel_count)++;
        continue;
      }
      if (order->kind != ZAF_LINK_ORDER_INDIRECT || !order->u.indirect.section) continue;
      zaf_sect *section = order->u.indirect.section;
      section->linker_mark = 1;
      const bool mapped = (backend->flags & ELF_BACKEND_MMAP_SECTION_CONTENTS) && !section->compress_status &&
                          !(section->flags & ZAF_SECT_LINKER_MADE) &&
                          (section->raw_size == 0 || section->raw_size == section->size);
      // A section that cannot lie inside its file is refused when it is
      // read; it does not size the buffer.
      if (!mapped && !_zaf_section_size_exceeds_file(section->owner, section))
        big.contents = std::max({big.contents, section->raw_size, section->size});
      zaf_file *input = section->owner;
      // Inputs of other formats and shared libraries count for the contents buffer only.
      if (!input || !elf_link_is_elf_file(input) || (input->flags & ZAF_FILE_DYNAMIC)) continue;
      const elf_file_data *idata = zaf_elf_data(input);
      // Tables that cannot lie inside their file are refused when read;
      // they do not size the buffers.
      const uint64_t file_size = zaf_io_file_size(input);
      // Subtracting from the file size avoids an overflow in offset + size. In a file of 1000
      // bytes, a table at 900 of size 200 fails, as only 100 bytes are left. A file size of 0 is
      // taken as unknown and passes.
      auto in_file = [file_size](const elf_shdr_rec *h) {
        return !h || file_size == 0 || (h->offset <= file_size && h->size <= file_size - h->offset);
      };
      const uint64_t symbols = ops->sym_size ? idata->symtab_header.size / ops->sym_size : 0;
      if (in_file(&idata->symtab_header))
        big.locals = std::max<uint64_t>(big.locals, idata->bad_symtab ? symbols : std::min<uint64_t>(
                                                                                       idata->symtab_header.info, symbols));
      if (idata->shndx_list) big.shndx = std::max(big.shndx, symbols);
      const elf_sect_data *sdata = zaf_elf_section_data(section);
      if (!sdata || !(section->flags & ZAF_SECT_RELOC)) continue;
      if (in_file(sdata->rel_header.hdr) && in_file(sdata->rela_header.hdr)) {
        big.relocs = std::max<uint64_t>(big.relocs, section->reloc_count);
        const uint64_t external = (sdata->rel_header.hdr ? sdata->rel_header.hdr->size : 0) +
                                  (sdata->rela_header.hdr ? sdata->rela_header.hdr->size : 0);
        big.external_relocs = std::max(big.external_relocs, external);
      }
      // An input section that is itself a relocation section brings no relocations of its own to
      // count.
      if (sdata->header.type == SHT_REL_TYPE || sdata->header.type == SHT_RELA_TYPE) continue;
      if (state.emit_relocs) {
        auto counted = [&](const elf_shdr_rec *h) { return in_file(h) ? header_count(h) : 0; };
        uint64_t rel = counted(sdata->rel_header.hdr), rela = counted(sdata->rela_header.hdr);
        // Additional relocations are counted as RELA only if the section has RELA records and no
        // REL ones: 0 REL, 5 RELA and 2 extra give 7 RELA.
        const uint64_t extra = backend->count_additional_relocs ? backend->count_additional_relocs(section) : 0;
        (rela && !rel ? rela : rel) += extra;
        rel_count += rel;
        rela_count += rela;
      }
    }
    // Sections that already carry output data are set even when both counts are 0, so that no
    // older counts remain for the layout to use.
    if (rel_count != 0 || rela_count != 0 || odata->output) {
      elf_output_sect_data *output = zaf_elf_output_data(o);
      if (!output) return false;
      output->link_rel_count = rel_count;
      output->link_rela_count = rela_count;
    }
    const uint64_t total = rel_count + rela_count;
    if (total != 0) {
      // reloc_count has 32 bits, so a larger total is refused instead of being cut off.
      if (total > UINT32_MAX) {
        zaf_set_error(ZAF_E_FILE_TOO_BIG);
        return false;
      }
      o->flags |= ZAF_SECT_RELOC;
      o->reloc_count = static_cast<uint32_t>(total);
      choose_output_reloc_kind(o);
    }
    // Sections that are not loaded have address 0 unless they were given one explicitly.
    if (!(o->flags & ZAF_SECT_ALLOC) && !o->has_address) o->vma = 0;
  }
  (void)params;
  return true;
}

// The extent of the TLS segment from its first section.
uint64_t tls_segment_size(zaf_file *output, zaf_sect *first) {
  const elf_backend_ops *backend = zaf_elf_backend(output);
  uint64_t end = first->vma;
  for (zaf_sect *s = first; s && (s->flags & ZAF_SECT_TLS); s = s->next) {
    uint64_t size = s->size;
    // A TLS section without contents may still show size 0; its real extent is then the end of its
    // last link order.
    if (!(s->flags & ZAF_SECT_CONTENTS) && size == 0 && s->last_link_order)
      size = s->last_link_order->offset + s->last_link_order->size;
    end = std::max(end, s->vma + size);
  }
  uint64_t size = end - first->vma;
  // Rounds the size up to the first section's alignment: 0x14 with align_power 3 becomes 0x18. The
  // limit on the power keeps the shift and the addition within range.
  if (backend->tls_end_rounding == 1 && first->align_power < 63) {
    const uint64_t unit = uint64_t{1} << first->align_power;
    size = (size + unit - 1) & ~(unit - 1);
  }
  return size;
}

// Used in the message about an input of the wrong class; a class number beyond these three is an
// internal error.
const char *class_name(unsigned elf_class) {
  switch (elf_class) {
    case 0: return "ELFCLASSNONE";
    case 1: return "ELFCLASS32";
    case 2: return "ELFCLASS64";
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
}

// The dynamic section symbols and the local dynamic symbols.
bool write_local_dynsyms(elf_final_link_state &state, elf_link_symtab *table) {
  zaf_file *output = state.output;
  zaf_link_params *params = state.params;
  const elf_class_ops *ops = class_of(output);
  zaf_sect *dynsym = table->dynsym;
  if (!dynsym || !dynsym->contents) return true;
  auto write_at = [&](int64_t index, elf_sym_rec &sym) {
    // The slot must lie wholly inside .dynsym: with 24-byte records, index 2 needs a section of at
    // least 72 bytes.
    if (index < 0 || static_cast<uint64_t>(index + 1) * ops->sym_size > dynsym->size) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (params->callbacks && params->callbacks->dynamic_symbol_written)
      params->callbacks->dynamic_symbol_written(static_cast<uint64_t>(index), &sym);
    ops->symbol_out(output, &sym, reinterpret_cast<elf32_ext_sym *>(dynsym->contents + index * ops->sym_size),
                    nullptr);
    return true;
  };
  auto representable = [&](uint32_t index) {
    // Symbols here are written without an extended index, so the section index has to fit the
    // 16-bit field below its reserved range. Index 0xff00 fails; values from 0xffffff00 up pass as
    // reserved ones.
    if (index >= 0xff00 && index < 0xffffff00u) {
      return elf_link_too_many_sections(output);
    }
    return true;
  };
  if ((params->output_kind & 1) != 0) {
    for (zaf_sect *s = output->sections; s; s = s->next) {
      const elf_sect_data *data = zaf_elf_section_data(s);
      // Sections without a dynamic symbol have no positive index.
      if (data->dynamic_symbol_index <= 0) continue;
      elf_sym_rec sym{};
      sym.value = s->vma;
      sym.info = sym_info(STB_LOCAL_BIND, STT_SECTION_TYPE);
      ZAF_ELFLINK_ASSERT(data->elf_index > 0);
      if (!representable(data->elf_index)) return false;
      sym.shndx = static_cast<int32_t>(data->elf_index);
      if (!write_at(data->dynamic_symbol_index, sym)) return false;
    }
  }
  for (auto *local = static_cast<elf_link_local_dynsym *>(table->local_dynsyms); local; local = local->next) {
    elf_sym_rec sym = local->sym;
    zaf_sect *section = local_symbol_section(local->input, sym);
    // Index 0 stays in place unless the symbol's section is part of the output.
    sym.shndx = 0;
    if (section && section != &zaf_abs_section && section->output_section &&
        section->output_section->owner == output) {
      sym.value += section->output_offset + section->output_section->vma;
      const uint32_t index = zaf_elf_section_data(section->output_section)->elf_index;
      if (!representable(index)) return false;
      sym.shndx = static_cast<int32_t>(index);
    }
    if (!write_at(local->dyn_index, sym)) return false;
  }
  return true;
}

// The address of an output section named name, or null.
zaf_sect *output_named(zaf_file *output, const char *name) { return zaf_find_section(output, name); }

// The one range of the output's allocated relocation sections of a type
// (less excluded) that a pair of dynamic tags names: its start and size, 0
// and 0 without any.  Sections that are not one contiguous run have no
// such range: the link fails naming the two where the run breaks.
bool dynamic_reloc_range(zaf_file *output, uint32_t type, const zaf_sect *excluded, const char *tag, uint64_t *start,
                         uint64_t *size) {
  std::vector<zaf_sect *> run;
  for (zaf_sect *o = output->sections; o; o = o->next)
    if (zaf_elf_section_data(o)->header.type == type && (o->flags & ZAF_SECT_ALLOC) && o != excluded && o->size != 0)
      run.push_back(o);
  // The list order need not follow the addresses, while the check below compares neighbours by
  // address.
  std::stable_sort(run.begin(), run.end(), [](const zaf_sect *a, const zaf_sect *b) { return a->vma < b->vma; });
  *start = run.empty() ? 0 : run.front()->vma;
  *size = 0;
  for (size_t i = 0; i < run.size(); i++) {
    // Sections at 0x400 of size 0x30 and at 0x430 of size 0x18 form one run with start 0x400 and
    // size 0x48. Were the second at 0x440, the link would fail.
    if (i > 0 && run[i]->vma != run[i - 1]->vma + run[i - 1]->size) {
      _zaf_report_error("%pB: dynamic relocation sections %pA and %pA are not contiguous: %s cannot name them both",
                        output, run[i - 1], run[i], tag);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    *size += run[i]->size;
  }
  return true;
}

// Puts the final addresses and sizes into the .dynamic entries reserved earlier. It works on the
// contents in memory, so it must run after layout and before write_dynamic_sections. Spare DT_NULL
// entries take tags that are known only now: the count of relative relocations and the description
// of the packed ones.
bool finish_dynamic(elf_final_link_state &state, elf_link_symtab *table) {
  zaf_file *output = state.output;
  zaf_link_params *params = state.params;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = backend->class_ops;
  zaf_sect *dynamic = table->dynamic;
  uint64_t relative = 0;
  zaf_sect *sorted = nullptr;
  if (params->combine_dynamic_relocs) relative = elf_link_sort_dynamic_relocs(output, params, &sorted);
  zaf_sect *relr = table->relr_dyn;
  const bool relr_kept = relr && relr->output_section && relr->output_section != &zaf_abs_section && relr->size != 0;
  if (relr_kept) {
    elf_sect_data *rd = zaf_elf_section_data(relr->output_section);
    // Packed relative relocations are made of address-sized words, 8 bytes in a 64-bit output.
    if (rd->header.entsize == 0) rd->header.entsize = ops->arch_bits / 8;
  }
  // No .dynamic is not an error. The sorting and the entry size above were still wanted.
  if (!dynamic || !dynamic->contents || !dynamic->output_section) return true;
  const uint32_t step = ops->dyn_size;
  zaf_sect *plt_relocs = table->rel_plt && table->rel_plt->output_section &&
                                 table->rel_plt->output_section != &zaf_abs_section
                             ? table->rel_plt->output_section
                             : nullptr;
  // A tag with nothing to describe counts as done from the start, so it takes up no spare entry.
  bool relcount_done = !sorted || relative == 0, relr_done = !relr_kept;
  // Whether count entries from at may take tags: they and the one after
  // them are DT_NULL, so that one still ends .dynamic.
  auto room = [&](uint64_t at, uint64_t count) {
    // There must be count + 1 entries left. Asking for 3 with 4 empty entries at the end succeeds;
    // with 3 it fails, since no terminator would remain.
    if (at > dynamic->size || (dynamic->size - at) / step <= count) return false;
    for (uint64_t k = 0; k <= count; k++) {
      elf_dyn_rec next{};
      ops->dyn_in(output, reinterpret_cast<elf32_ext_dyn *>(dynamic->contents + at + k * step), &next);
      if (next.tag != 0) return false;
    }
    return true;
  };
  for (uint64_t at = 0; at + step <= dynamic->size; at += step) {
    auto *ext = reinterpret_cast<elf32_ext_dyn *>(dynamic->contents + at);
    elf_dyn_rec dyn{};
    ops->dyn_in(output, ext, &dyn);
    const char *name = nullptr;
    bool changed = true;
    switch (dyn.tag) {
      case 0:  // DT_NULL
        // The count goes in as its own tag, of the kind that matches the sorted section's type. If
        // there is no spare entry, the tag is simply left out.
        if (!relcount_done && room(at, 1)) {
          const bool rela = zaf_elf_section_data(sorted->output_section ? sorted->output_section : sorted)->header.type ==
                            SHT_RELA_TYPE;
          dyn.tag = rela ? 0x6ffffff9 : 0x6ffffffa;
          dyn.value = relative;
          relcount_done = true;
        } else if (!relr_done && room(at, 3)) {
          // Three spare entries in a row take the packed relocations.
          zaf_sect *out = relr->output_section;
          const elf_dyn_rec entries[3] = {{36, out->vma}, {35, out->size}, {37, zaf_elf_section_data(out)->header.entsize}};
          for (uint64_t k = 0; k < 3; k++)
            ops->dyn_out(output, &entries[k], reinterpret_cast<elf32_ext_dyn *>(dynamic->contents + at + k * step));
          // Skips two of the three entries just written, and the loop's own step skips the third.
          // changed must be false, or the DT_NULL read above would be written back over the first
          // of them.
          at += 2 * step;
          relr_done = true;
          changed = false;
        } else {
          changed = false;
        }
        break;
      case 4: name = ".hash"; goto section_address;
      case 5: name = ".dynstr"; goto section_address;
      case 6: name = ".dynsym"; goto section_address;
      case 0x6ffffef5: name = ".gnu.hash"; goto section_address;
      case 0x6ffffff0: name = ".gnu.version"; goto section_address;
      case 0x6ffffffc: name = ".gnu.version_d"; goto section_address;
      case 0x6ffffffe: name = ".gnu.version_r"; goto section_address;
      section_address: {
        // The linker's own section is looked up in the holder and then followed to the output. Its
        // output_offset counts too, as the output section may hold other data in front of it.
        zaf_sect *held = table->dynobj ? zaf_find_section(table->dynobj, name) : nullptr;
        zaf_sect *out = held ? held->output_section : nullptr;
        if (!out || out == &zaf_abs_section || out->owner != output) {
          _zaf_report_error("could not find section %s", name);
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
        if (zaf_elf_section_data(out)->header.type == 7 /* SHT_NOTE */) {
          _zaf_report_error("warning: section '%s' is being made into a note", name);
          zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
          return false;
        }
        dyn.value = out->vma + held->output_offset;
        break;
      }
      case 7: case 8: case 17: case 18: {  // DT_RELA, DT_RELASZ, DT_REL, DT_RELSZ
        const bool rela = dyn.tag == 7 || dyn.tag == 8;
        const bool size_tag = dyn.tag == 8 || dyn.tag == 18;
        // Some backends keep the PLT relocations out of this range, and those are described by
        // other tags.
        const zaf_sect *excluded = (backend->flags & ELF_BACKEND_RELSZ_EXCLUDES_PLT) ? plt_relocs : nullptr;
        uint64_t start = 0, size = 0;
        if (!dynamic_reloc_range(output, rela ? SHT_RELA_TYPE : SHT_REL_TYPE, excluded, rela ? "DT_RELA" : "DT_REL",
                                 &start, &size))
          return false;
        dyn.value = size_tag ? size : start;
        break;
      }
      case 12: case 13: {  // DT_INIT, DT_FINI
        const char *symbol = dyn.tag == 12 ? params->init_function : params->fini_function;
        // Without a configured function the conventional names are used. If the symbol is not
        // defined in the output, the entry keeps its present value.
        if (!symbol) symbol = dyn.tag == 12 ? "_init" : "_fini";
        auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, symbol, false, false, true));
        if (entry && elf_link_is_defined(entry) && entry->u.def.section && entry->u.def.section->output_section) {
          zaf_sect *s = entry->u.def.section;
          dyn.value = entry->u.def.value + s->output_offset + s->output_section->vma;
        } else {
          changed = false;
        }
        break;
      }
      case 25: case 26: case 32: case 27: case 28: case 33: {
        // DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY and their sizes.
        const char *array = dyn.tag == 25 || dyn.tag == 27   ? ".init_array"
                            : dyn.tag == 26 || dyn.tag == 28 ? ".fini_array"
                                                             : ".preinit_array";
        // These arrays are gathered from the inputs, so they are sought by name in the output and
        // not in the holder. An empty array brings only a warning.
        zaf_sect *out = output_named(output, array);
        if (!out) {
          _zaf_report_error("could not find section %s", array);
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
        if (dyn.tag == 27 || dyn.tag == 28 || dyn.tag == 33) {
          if (out->size == 0) _zaf_report_error("warning: %s section has zero size", array);
          dyn.value = out->size;
        } else {
          dyn.value = out->vma;
        }
        break;
      }
      default:
        changed = false;
        break;
    }
    // Entries that no case handled stay byte for byte as they were.
    if (changed) ops->dyn_out(output, &dyn, ext);
  }
  return true;
}

// The linker-made sections of the holder, written into their output sections.
bool write_dynamic_sections(elf_final_link_state &state, elf_link_symtab *table) {
  zaf_file *output = state.output;
  zaf_link_params *params = state.params;
  zaf_file *holder = table->dynobj;
  if (!holder) return true;
  eh_frame_hdr_state *hdr = params->eh_frame_hdr_kind ? zaf_elf_eh_frame_hdr_info(params) : nullptr;
  for (zaf_sect *s = holder->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_LINKER_MADE) || !(s->flags & ZAF_SECT_CONTENTS) || s->size == 0) continue;
    zaf_sect *out = s->output_section;
    if (!out || out == &zaf_abs_section || out->owner != output || (s->flags & ZAF_SECT_EXCLUDE)) continue;
    // The frame header sections are written by a later step of the final link.
    if (hdr && s == hdr->hdr_sec) continue;
    if (s->name && (strcmp(s->name, ".eh_frame_hdr") == 0 || strcmp(s->name, ".eh_frame_entry") == 0)) continue;
    // The dynamic strings live in the string pool and not in the section's contents, so they are
    // written straight to the section's file position.
    if (s->name && strcmp(s->name, ".dynstr") == 0 && table->dynstr) {
      const elf_sect_data *od = zaf_elf_section_data(out);
      if (zaf_io_seek(output, static_cast<int64_t>(od->header.offset + s->output_offset), SEEK_SET) != 0 ||
          !zaf_elf_strpool_write(output, table->dynstr))
        return false;
      continue;
    }
    if (!s->contents) continue;
    if (!output->target->write_section_data(output, out, s->contents, s->output_offset, s->size)) return false;
  }
  return true;
}

// Places the extended index table, if there is one, and .strtab right behind the symbol table.
// .symtab must have its final size, so the symbols have to be flushed first.
bool write_symbol_strings(elf_final_link_state &state) {
  zaf_file *output = state.output;
  elf_file_data *data = zaf_elf_data(output);
  const elf_backend_ops *backend = zaf_elf_backend(output);
  uint64_t offset = data->symtab_header.offset + data->symtab_header.size;
  if (data->shndx_list) {
    elf_shdr_rec &h = data->shndx_list->header;
    h.type = SHT_SYMTAB_SHNDX_TYPE;
    h.entsize = 4;
    h.addralign = 4;
    h.size = uint64_t{output->symbol_count} * 4;
    // The entries are 4-byte words, so the offset is rounded up: 0x1001 becomes 0x1004.
    offset = (offset + 3) & ~uint64_t{3};
    h.offset = offset;
    std::vector<uint32_t> zeros;
    const uint32_t *words = state.output_shndx_buffer;
    // The table must have an entry for each symbol. If the buffer is shorter or was never made, a
    // zero-filled copy of the full length is written instead.
    if (state.output_shndx_count < output->symbol_count) {
      zeros.assign(output->symbol_count, 0);
      if (words) memcpy(zeros.data(), words, state.output_shndx_count * 4);
      words = zeros.data();
    }
    if (h.size && (zaf_io_seek(output, static_cast<int64_t>(h.offset), SEEK_SET) != 0 ||
                   zaf_io_write(words, h.size, output) != static_cast<int64_t>(h.size)))
      return false;
    offset += h.size;
  }
  elf_shdr_rec &strtab = data->strtab_header;
  strtab.type = SHT_STRTAB_TYPE;
  strtab.flags = backend->string_table_flags;
  strtab.size = zaf_elf_strpool_size(state.symbol_strings);
  strtab.addralign = 1;
  strtab.addr = 0;
  strtab.offset = offset;
  if (zaf_io_seek(output, static_cast<int64_t>(offset), SEEK_SET) != 0 ||
      !zaf_elf_strpool_write(output, state.symbol_strings))
    return false;
  // What is placed in the file afterwards starts behind the strings.
  data->output->next_file_pos = offset + strtab.size;
  return true;
}

// The symbols of import, copied from the output's kept globals as absolute
// symbols at their output addresses; false (nothing reported) on failure.
bool fill_import_library(zaf_file *output, zaf_link_params *params, zaf_file *import) {
  // A fresh file takes on the output's target. One that is already set up must be an object of the
  // same target, since symbol records are copied between the two.
  if (import->format == ZAF_FORMAT_UNKNOWN) {
    import->target = output->target;
    if (!zaf_declare_format(import, ZAF_FORMAT_OBJECT)) return false;
  } else if (import->format != ZAF_FORMAT_OBJECT || import->target != output->target) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const zaf_arch_desc *machine = zaf_file_arch_desc(output);
  // The import library holds symbols only, so the flags for relocations and for being executable
  // are not carried over.
  if (!machine || !zaf_store_object_flags(import, output->flags & ~(ZAF_FILE_RELOCS | ZAF_FILE_EXECUTABLE)) ||
      !import->target->set_machine(import, machine->arch, machine->machine) ||
      !output->target->copy_header_private(output, import))
    return false;

  // The table is read back from the file, whose size must show it; the
  // reading must leave the output's symbol count as written.
  if (zaf_io_flush(output) != 0) return false;
  const uint32_t written = output->symbol_count;
  const long bytes = output->target->symtab_size(output);
  if (bytes <= 0) return false;
  std::unique_ptr<zaf_sym *, decltype(&free)> symbols(static_cast<zaf_sym **>(zaf_heap_alloc(bytes)), free);
  if (!symbols) return false;
  const long count = output->target->read_symbols(output, symbols.get());
  output->symbol_count = written;
  if (count < 0) return false;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  auto *filter = backend->filter_import_library_symbols ? backend->filter_import_library_symbols
                                                        : zaf_elf_keep_linked_globals;
  // The filter compacts the array in place and returns how many symbols remain in front. None at
  // all is an error, since the library would be useless.
  const uint64_t kept = filter(import, params, symbols.get(), static_cast<uint64_t>(count));
  if (kept == 0) {
    zaf_set_error(ZAF_E_NO_SYMBOLS);
    _zaf_report_error("%pB: no symbol found for import library", import);
    return false;
  }

  // Allocated from the import file's pool, as the list has to last as long as that file; the extra
  // place is for the closing null.
  zaf_sym **copies = zaf_pool_new<zaf_sym *>(import, kept + 1);
  if (!copies) return false;
  for (uint64_t i = 0; i < kept; i++) {
    const elf_sym_wrap *from = elf_symbol_of(symbols.get()[i]);
    elf_sym_wrap *to = elf_symbol_of(import->target->new_symbol(import));
    if (!to) return false;
    *to = *from;
    // The structure copy just above also copied the owner, so it is set back to the import file.
    to->owner = import;
    // Section-relative values become addresses: 0x10 in a section at 0x401000 gives 0x401010. The
    // internal ELF record below must agree with the generic fields.
    to->value = from->value + from->section->vma;
    to->section = &zaf_abs_section;
    to->internal.value = to->value;
    to->internal.shndx = ELF_HELD_SHN_ABS;
    copies[i] = to;
  }
  copies[kept] = nullptr;
  return zaf_install_symbols(import, copies, static_cast<uint32_t>(kept)) &&
         import->target->write_out[ZAF_FORMAT_OBJECT](import) && zaf_io_flush(import) == 0;
}

// The import library the link names, filled, written and closed (the link
// parameters no longer name it); false after the failure report.
bool output_import_library(zaf_file *output, zaf_link_params *params) {
  zaf_file *import = params->import_library;
  // From here on this function owns the file: it is either closed or discarded below, and clearing
  // the parameter keeps others from doing so again.
  params->import_library = nullptr;
  bool ok = fill_import_library(output, params, import);
  if (!ok) {
    _zaf_report_error("%pB: failed to generate import library", import);
    (void)_zaf_discard_output(import);  // nothing is left of it
  } else if (!zaf_close_without_write(import)) {
    zaf_set_error(ZAF_E_SYSCALL);
    ok = false;
  }
  return ok;
}

}  // namespace

// Runs the whole final link in a fixed order. Relocations are counted before layout, and layout
// precedes contents. Locals are queued before globals, because ELF wants them in that order. Names
// are settled before symbols are written, and symbol indexes before relocations are finished. The
// linker's own sections come near the end, when addresses and relocations are known. Returns false
// on the first failure; state_guard then releases the buffers.
bool zaf_elf_final_link(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !elf_link_is_elf_file(output)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const elf_class_ops *ops = backend->class_ops;
  elf_file_data *data = zaf_elf_data(output);
  const bool relocatable = output_is_relocatable(params);
  const bool dynamic = table->dynamic_sections_created;
  if (params->output_kind & 1) output->flags |= ZAF_FILE_DYNAMIC;

  elf_final_link_state state{};
  state.params = params;
  state.output = output;
  state.emit_relocs = relocatable || params->emit_relocs;
  // Declared before the first allocation, so that each return below frees what exists by then.
  struct state_guard {
    zaf_file *output;
    elf_final_link_state *state;
    ~state_guard() { elf_final_link_state_free(output, state); }
  } guard{output, &state};

  // 1. The symbol strings and the tables the globals need.
  state.symbol_strings = zaf_elf_strpool_new();
  if (!state.symbol_strings) return false;
  if (dynamic && table->dynobj) {
    state.hash_section = zaf_find_section(table->dynobj, ".hash");
    state.versym_section = zaf_find_section(table->dynobj, ".gnu.version");
  }
  if (params->unique_local_names) {
    state.uniquifier = new (std::nothrow) zaf_strhash{};
    if (!state.uniquifier ||
        !zaf_strhash_init(state.uniquifier, elf_link_uniq_entry_new, sizeof(elf_link_uniq_entry))) {
      // The table is deleted and its pointer cleared here, so that the guard does not try to free
      // the contents of a table that was not set up.
      delete state.uniquifier;
      state.uniquifier = nullptr;
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }

  // 2. Attribute sections (the backend's and ".gnu.attributes") take the
  // merged attributes' size; empty ones and empty groups leave the output.
  zaf_sect *attributes[2] = {nullptr, nullptr};
  bool unlinked = false;
  for (zaf_sect *o = output->sections, *next = nullptr; o; o = next) {
    // Fetched now, because the section may be taken off the list further down.
    next = o->next;
    const bool own = o->name && backend->attr_section_name && strcmp(o->name, backend->attr_section_name) == 0;
    const bool attr = own || (o->name && strcmp(o->name, ".gnu.attributes") == 0);
    if (attr) {
      // The output holds one merged set of attributes. Clearing the contents flag of the input
      // sections keeps them from being copied, and the encoded set is written at the very end.
      o->size = zaf_elf_obj_attr_size(output);
      for (zaf_link_order *order = o->link_orders; order; order = order->next)
        if (order->kind == ZAF_LINK_ORDER_INDIRECT && order->u.indirect.section)
          order->u.indirect.section->flags &= ~ZAF_SECT_CONTENTS;
      if (o->size != 0) attributes[own ? 0 : 1] = o;
    }
    if ((attr || (o->flags & ZAF_SECT_GROUP)) && o->size == 0) {
      unlink_output_section(output, o);
      unlinked = true;
    }
  }
  // Symbols defined in a section that was just removed need another section before their values
  // are used.
  if (unlinked) zaf_link_rebase_excluded_syms(output, params);

  // 3. Counting.
  largest big;
  if (!count_link_orders(output, params, state, big)) return false;
  // Must precede any use of global values, since these still count from the input sections. A
  // relocatable link skips it.
  if (!relocatable && table->merge_info) zaf_link_symtab_walk(params->symtab, elf_link_resolve_merged_sym_value, params);

  // 4. Layout.
  if (params->strip != 3 || state.emit_relocs) output->flags |= ZAF_FILE_SYMBOLS;
  ZAF_ELFLINK_ASSERT(!output->output_started);
  if (!_zaf_elf_lay_out_file(output, params)) return false;

  // 5. Relocation buffers and the contents of sections placed late.
  for (zaf_sect *o = output->sections; o; o = o->next) {
    elf_sect_data *od = zaf_elf_section_data(o);
    const bool both = od->rel_header.hdr && od->rela_header.hdr;
    for (elf_reloc_header *header : {&od->rel_header, &od->rela_header}) {
      if (!header->hdr) continue;
      // With both headers each holds the relocations of its own kind.
      const elf_output_sect_data &fields = zaf_elf_output_fields(od);
      // With 3 REL and 2 RELA records, two headers get 3 and 2 places, while a single header gets
      // 5.
      const uint64_t counted = !both                          ? fields.link_rel_count + fields.link_rela_count
                               : header == &od->rel_header ? fields.link_rel_count
                                                           : fields.link_rela_count;
      header->hdr->size = counted * header->hdr->entsize;
      if (counted != 0 && !elf_final_link_alloc_reloc_buffers(output, header)) return false;
      // count is the next free slot from now on; the link orders and the inputs append there.
      header->count = 0;
    }
    // No file position yet means that the section's bytes must be kept in memory until it is
    // placed. CTF sections are left out of this.
    if (od->header.offset == UINT64_MAX && !is_ctf_name(o->name) && o->size != 0) {
      if (o->contents) ZAF_ELFLINK_INTERNAL_ERROR();
      // Gaps that no link order fills stay zero.
      o->contents = static_cast<unsigned char *>(calloc(o->size, 1));
      if (!o->contents) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
    }
  }

  // 6. The symbol table's start.
  elf_shdr_rec &symtab = data->symtab_header;
  symtab.type = SHT_SYMTAB_TYPE;
  symtab.entsize = ops->sym_size;
  symtab.addralign = uint64_t{1} << ops->log_file_align;
  // The size grows only when the symbols are flushed; until then the count is in
  // output->symbol_count.
  symtab.size = 0;
  output->symbol_count = 0;
  const bool with_symtab = data->symtab_index != 0;
  bool boundary_set = false;
  if (with_symtab) {
    const uint64_t align = symtab.addralign;
    // Rounded up to the table's alignment: position 0x1234 with alignment 8 becomes 0x1238.
    symtab.offset = (data->output->next_file_pos + align - 1) & ~(align - 1);
    elf_sym_rec null{};
    // The null symbol must take index 0, so being left out by the hook is as bad here as a
    // failure.
    if (elf_final_link_output_symbol(&state, nullptr, &null, &zaf_und_section, nullptr, nullptr) != 1) return false;
    if (output->target->keep_section_symbols || state.emit_relocs) {
      const bool named = backend->name_section_symbols && backend->name_section_symbols(output);
      // Header numbers without a section get a symbol too. This keeps the symbol index equal to
      // the section index, which the relocation code counts on.
      for (uint32_t i = 1; i < data->section_count; i++) {
        elf_shdr_rec *h = data->section_headers[i];
        zaf_sect *section = h ? h->section : nullptr;
        elf_sym_rec sym{};
        sym.info = sym_info(STB_LOCAL_BIND, STT_SECTION_TYPE);
        sym.shndx = static_cast<int32_t>(i);
        if (section && !relocatable) sym.value = section->vma;
        if (elf_final_link_output_symbol(&state, named && section ? section->name : nullptr, &sym, section, nullptr,
                                         nullptr) == 0)
          return false;
      }
    }
    if (backend->record_local_symbol_boundary) {
      // Such a backend wants the boundary right behind the section symbols; otherwise it is set
      // once the last local has been queued.
      backend->record_local_symbol_boundary(output, output->symbol_count);
      symtab.info = output->symbol_count;
      boundary_set = true;
    }
  }

  // 7. Scratch buffers for the largest input.
  const uint32_t per = ops->relocs_per_ext_reloc;
  state.contents_size = big.contents;
  // At least one byte is asked for, because calloc may return null for a size of zero and the
  // check below would take that for a lack of memory.
  state.contents = static_cast<unsigned char *>(calloc(big.contents ? big.contents : 1, 1));
  state.external_relocs_size = big.external_relocs;
  state.external_relocs = calloc(big.external_relocs ? big.external_relocs : 1, 1);
  // The count is in internal records, of which one external relocation may need several;
  // process_section compares against it in the same unit.
  state.internal_reloc_count = big.relocs * per;
  state.internal_relocs = static_cast<elf_rel_rec *>(calloc(big.relocs * per + 1, sizeof(elf_rel_rec)));
  state.local_sym_count = big.locals;
  state.internal_syms = static_cast<elf_sym_rec *>(calloc(big.locals + 1, sizeof(elf_sym_rec)));
  state.local_indexes = static_cast<int64_t *>(calloc(big.locals + 1, sizeof(int64_t)));
  state.local_sections = static_cast<zaf_sect **>(calloc(big.locals + 1, sizeof(zaf_sect *)));
  if (!state.contents || !state.external_relocs || !state.internal_relocs || !state.internal_syms ||
      !state.local_indexes || !state.local_sections) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }

  // 8. The TLS segment.
  if (zaf_sect *tls = zaf_elf_link_find_tls_section(output, params)) table->tls_size = tls_segment_size(output, tls);

  // 9. Compact frame entries and packed relative relocations.
  if (!_zaf_elf_fixup_eh_frame_hdr(params)) return false;
  if (params->pack_relative_relocs && backend->finish_relative_relocs &&
      !backend->finish_relative_relocs(params)) {
    if (params->callbacks && params->callbacks->error_message)
      params->callbacks->error_message("%F%P: %pB: failed to finish relative relocations\n", output);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }

  // 10. The link orders.
  std::vector<zaf_file *> processed;
  for (zaf_sect *o = output->sections; o; o = o->next) {
    for (zaf_link_order *order = o->link_orders; order; order = order->next) {
      if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC || order->kind == ZAF_LINK_ORDER_SYMBOL_RELOC) {
        if (!elf_reloc_link_order(output, params, o, order)) return false;
        continue;
      }
      zaf_sect *section = order->kind == ZAF_LINK_ORDER_INDIRECT ? order->u.indirect.section : nullptr;
      zaf_file *input = section ? section->owner : nullptr;
      // Only inputs of the output's own class go this way. Others fall to the generic copying, and
      // if that fails, the class mismatch is reported.
      if (input && elf_link_is_elf_file(input) && class_of(input)->elf_class == ops->elf_class) {
        if (std::find(processed.begin(), processed.end(), input) != processed.end()) continue;
        processed.push_back(input);
        if (!elf_link_input_zaf(&state, input)) return false;
        continue;
      }
      if (!_zaf_default_link_order(output, params, o, order)) {
        if (input && elf_link_is_elf_file(input)) {
          _zaf_report_error("%pB: file class %s incompatible with %s", input, class_name(class_of(input)->elf_class),
                            class_name(ops->elf_class));
          zaf_set_error(ZAF_E_WRONG_FORMAT);
        }
        return false;
      }
    }
  }

  // A relocation that addressed past the end of a merged section was
  // reported when it was looked up; its value is wrong, so the link fails.
  if (_zaf_merge_access_failed(table->merge_info)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  // 11. The section symbol indexes that group matching cached are done with.
  if (!params->keep_memory)
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!elf_link_is_elf_file(input) || input->format != ZAF_FORMAT_OBJECT || !input->format_data) continue;
      elf_file_data *data = zaf_elf_data(input);
      free(data->sorted_symbol_index);
      data->sorted_symbol_index = nullptr;
    }

  // 12. Forced-local globals, then the backend's locals.
  elf_outext_walk walk{false, true, false, &state};
  zaf_link_symtab_walk(params->symtab, elf_link_output_extsym, &walk);
  if (walk.failed) return false;
  if (backend->output_backend_local_symbols &&
      !backend->output_backend_local_symbols(output, params, &state, output_symbol_adapter))
    return false;
  // The header's info is the index of the first global: 1 null, 20 section and 100 local symbols
  // give 121.
  if (!boundary_set) symtab.info = output->symbol_count;

  // 13. The local part of .dynsym.
  if (dynamic && table->dynsym && table->dynsym->output_section &&
      table->dynsym->output_section != &zaf_abs_section) {
    // The added 1 is for the null entry at the start of .dynsym.
    zaf_elf_section_data(table->dynsym->output_section)->header.info =
        static_cast<uint32_t>(table->local_dynsym_count + 1);
    if (!write_local_dynsyms(state, table)) return false;
  }

  // 14. The other globals; the strings finished and the symbols written.
  walk = elf_outext_walk{false, false, walk.file_sym_done, &state};
  zaf_link_symtab_walk(params->symtab, elf_link_output_extsym, &walk);
  if (walk.failed) return false;
  if (params->strip != 3 && backend->output_backend_global_symbols &&
      !backend->output_backend_global_symbols(output, params, &state, output_symbol_adapter))
    return false;
  // No name may be added after this point. It settles the offsets that the flush asks for.
  zaf_elf_strpool_finish(state.symbol_strings);
  if (with_symtab && !elf_final_link_flush_symbols(&state)) return false;
  free(table->output_strtab);
  table->output_strtab = nullptr;
  table->output_strtab_size = table->output_strtab_count = 0;

  // 15. .symtab_shndx and .strtab.
  if (with_symtab && !write_symbol_strings(state)) return false;

  // 16. The import library.
  if (params->import_library && !output_import_library(output, params)) return false;

  // 17. Output relocations take their final symbol indexes.
  for (zaf_sect *o = output->sections; o; o = o->next) {
    elf_sect_data *od = zaf_elf_section_data(o);
    for (elf_reloc_header *header : {&od->rel_header, &od->rela_header}) {
      if (!header->hdr || !header->hdr->contents) continue;
      // Sorting is the default; a backend can refuse it for a section through its hook.
      const bool sort = !backend->sort_output_relocs || backend->sort_output_relocs(output, params, o);
      // Uses the entries recorded for each record to put in the index that the symbol was given,
      // so it has to wait until the globals are written.
      if (!elf_link_adjust_relocs(output, o, header, sort, params)) return false;
      free(header->entries);
      header->entries = nullptr;
    }
    // The records are already in external form in the headers' contents, so the section no longer
    // counts any that are waiting to be converted.
    if (zaf_elf_output_fields(od).link_rel_count + zaf_elf_output_fields(od).link_rela_count != 0) o->reloc_count = 0;
  }

  // 18. .dynamic.
  if (dynamic && !finish_dynamic(state, table)) return false;

  // 19. The backend's last words and the linker-made sections, which a
  // link without dynamic sections has too (a static executable's IFUNC
  // PLT, an FDPIC executable's GOT and fix-up table).
  if (backend->finish_dynamic_sections && !backend->finish_dynamic_sections(output, params)) return false;
  // Looked for only after the backend has finished, as the tag may be among the entries it
  // settles. Level 2 uses the error form of the message, other nonzero levels a warning that names
  // the kind of output.
  if (dynamic && params->textrel_level != 0 && table->dynamic && table->dynamic->contents) {
    bool textrel = false;
    for (uint64_t at = 0; at + ops->dyn_size <= table->dynamic->size; at += ops->dyn_size) {
      elf_dyn_rec dyn{};
      ops->dyn_in(output, reinterpret_cast<elf32_ext_dyn *>(table->dynamic->contents + at), &dyn);
      if (dyn.tag == 22) textrel = true;
    }
    if (textrel && params->callbacks && params->callbacks->error_message) {
      if (params->textrel_level == 2)
        params->callbacks->error_message("%P%X: read-only segment has dynamic relocations\n");
      else if (params->output_kind == ZAF_LINK_SHARED)
        params->callbacks->error_message("%P: warning: creating DT_TEXTREL in a shared object\n");
      else if (params->output_kind == ZAF_LINK_PIE)
        params->callbacks->error_message("%P: warning: creating DT_TEXTREL in a PIE\n");
      else
        params->callbacks->error_message("%P: warning: creating DT_TEXTREL in a PDE\n");
    }
  }
  if (!write_dynamic_sections(state, table)) return false;

  // 20. Kept groups.
  if (!params->resolve_section_groups) {
    ZAF_ELFLINK_ASSERT(relocatable);
    bool failed = false;
    // The walk goes on past a bad group and collects the failure in the flag.
    for (zaf_sect *o = output->sections; o; o = o->next) zaf_elf_write_group_contents(output, o, &failed);
    if (failed) return false;
  }

  // 21. Stabs strings, the frame header, the callbacks, the attributes.
  if (table->stab_info.strings && !_zaf_stabs_write_strings(output, &table->stab_info)) return false;
  if (!write_compact_eh_frame_hdr(output, params)) return false;
  if (!zaf_elf_sframe_write(output, params)) return false;
  if (params->callbacks && params->callbacks->output_done) params->callbacks->output_done();
  // Each kept attribute section holds the encoded attributes: a sized one
  // left unwritten would hold zeros.
  for (zaf_sect *o : attributes) {
    if (!o) continue;
    const uint64_t size = o->size;
    auto *buffer = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(output, size));
    if (!buffer) return false;
    zaf_elf_set_obj_attr_contents(output, buffer, size);
    if (!output->target->write_section_data(output, o, buffer, 0, size)) return false;
  }
  return true;
}

// Turns the GOT reference counts into GOT offsets, locals of each input first and then globals.
// With a 24-byte header and 8-byte entries, counts 2, 0 and 1 become 24, -1 and 32. The count and
// the offset share one field, so it must run only once: a second run would take offsets for
// counts.
bool zaf_elf_gc_finalize_got_offsets(zaf_file *output, zaf_link_params *params) {
  ZAF_ELFLINK_ASSERT(params && params->output == output);
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return false;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  // If the PLT part has a GOT section of its own, the reserved header is not in this one and the
  // entries start at 0.
  int64_t offset = (backend->flags & ELF_BACKEND_SEPARATE_GOT_PLT) ? 0 : static_cast<int64_t>(backend->got_header_size);
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!elf_link_is_elf_file(input)) continue;
    elf_file_data *idata = zaf_elf_data(input);
    if (!idata->local_got_refcounts) continue;
    const elf_class_ops *ops = zaf_elf_backend(input)->class_ops;
    const uint64_t symbols = ops->sym_size ? idata->symtab_header.size / ops->sym_size : 0;
    const uint64_t locals = idata->bad_symtab ? symbols : std::min<uint64_t>(idata->symtab_header.info, symbols);
    for (uint64_t i = 0; i < locals; i++) {
      int64_t &got = idata->local_got_refcounts[i];
      if (got > 0) {
        const int64_t here = offset;
        offset += static_cast<int64_t>(backend->got_entry_size ? backend->got_entry_size(output, nullptr, input, i)
                                                               : _zaf_elf_got_entry_bytes(output));
        got = here;
      } else {
        got = -1;
      }
    }
  }
  // The callback captures nothing, so the running offset travels through its argument and goes on
  // from where the locals ended.
  struct walk_state {
    zaf_file *output;
    const elf_backend_ops *backend;
    int64_t offset;
  } walk{output, backend, offset};
  zaf_link_symtab_walk(
      params->symtab,
      [](zaf_link_sym *link_entry, void *argument) {
        auto *w = static_cast<walk_state *>(argument);
        auto *entry = static_cast<elf_link_sym *>(link_entry);
        // An indirect symbol only leads to another one, and the walk visits that one by itself.
        if (elf_link_is_indirect(entry)) return true;
        if (entry->got > 0) {
          const int64_t here = w->offset;
          w->offset += static_cast<int64_t>(w->backend->got_entry_size
                                                ? w->backend->got_entry_size(w->output, entry, nullptr, 0)
                                                : _zaf_elf_got_entry_bytes(w->output));
          entry->got = here;
        } else {
          entry->got = -1;
        }
        return true;
      },
      &walk);
  return true;
}

// A relocatable output has no segments, so the segment map is built only for the other kinds, and
// before the layout in the final link.
bool _zaf_elf_final_link_output(zaf_file *output, zaf_link_params *params) {
  if (params->output_kind != ZAF_LINK_RELOCATABLE && !zaf_elf_build_segment_map(output, params, false)) return false;
  return zaf_elf_final_link(output, params);
}

// The GOT offsets must stand before the final link, whose relocation step works with them.
bool zaf_elf_gc_common_final_link(zaf_file *output, zaf_link_params *params) {
  if (!zaf_elf_gc_finalize_got_offsets(output, params)) return false;
  return zaf_elf_final_link(output, params);
}
