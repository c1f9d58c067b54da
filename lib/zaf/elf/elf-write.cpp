// Writing ELF output files: section headers built from sections, the
// layout of the file (section numbers, the output symbol table, file
// positions and program headers), and the write itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"
#include "zaf/link/merge.h"
#include "zaf/link/stabs.h"

namespace {

// Stands in a header's name field while the section still waits to be compressed, because
// compression can change the name. It is not a pool index, so code that takes references or looks
// up names must test for it first. name_compressed_section replaces it with a real index.
constexpr uint32_t NAME_DELAYED = UINT32_MAX;
// Stands in a header's offset field when its place depends on later work.
// zaf_elf_store_section_contents tests it to decide between writing to the file and filling a
// buffer, and zaf_elf_write_contents looks for it when it hands out the remaining offsets.
constexpr uint64_t PLACED_LATER = UINT64_MAX;

elf_output_data *output_of(const zaf_file *file) { return zaf_elf_data(file)->output; }

// Decides between the two layouts: files of this shape are placed by segment, and the rest are
// relocatable objects whose sections simply follow each other. Core files count here although they
// carry neither flag.
bool is_executable_shape(const zaf_file *file) {
  return (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) != 0 || file->format == ZAF_FORMAT_CORE;
}

// Accepts .ctf itself and names such as .ctf.foo, but not .ctfx, because the character after the
// prefix must end the name or be a dot.
bool is_ctf_name(const char *name) {
  return name && strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

// Isolates the lowest set bit: 12 (binary 1100) gives 4. Zero gives 0, which callers treat as no
// alignment.
uint64_t lowest_bit(uint64_t value) { return value & (~value + 1); }

// The name of header index in the section-name pool (as added).
uint64_t add_name(zaf_file *file, const char *name) {
  return zaf_elf_strpool_add(output_of(file)->section_names, name, false);
}

// Passed through the calls of zaf_elf_fake_section_header, which has no return value. Once failed
// is set, the remaining calls return at once, and the layout tests the flag after its loop. params
// is null when the file is not produced by a link.
struct fake_state {
  zaf_link_params *params;
  bool failed;
};

}  // namespace

// ---- Small services --------------------------------------------------------------------------------

uint64_t zaf_elf_place_header_at(elf_shdr_rec *header, uint64_t offset, bool align, uint32_t power) {
  uint64_t alignment = header->addralign > 1 ? lowest_bit(header->addralign) : 0;
  if (align) {
    if (alignment > 1) {
      uint64_t rounded = (offset + alignment - 1) & ~(alignment - 1);
      // Rounding up past the end of 64 bits would wrap to a small offset that overlaps earlier
      // data; the largest value is used instead.
      offset = rounded < offset ? UINT64_MAX : rounded;
    }
  } else if (power != 0) {
    uint64_t step = uint64_t{1} << power;
    if (alignment != 0 && alignment < step) step = alignment;
    uint64_t rounded = (offset + step - 1) & ~(step - 1);
    offset = rounded < offset ? UINT64_MAX : rounded;
  }
  header->offset = offset;
  if (header->section) header->section->file_pos = offset;
  // A NOBITS header is given a position but takes no file bytes, so the next header may start at
  // the same offset.
  return header->type == SHT_NOBITS ? offset : offset + header->size;
}

// Tells whether every allocated section is a note or NOBITS. place_segments uses the answer to
// hold back its warning about allocated sections outside segments. The scan starts at 1 because
// header 0 is the null header.
bool zaf_elf_alloc_only_notes_nobits(zaf_file *file) {
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF) return false;
  const elf_file_data *data = zaf_elf_data(file);
  for (uint32_t i = 1; i < data->section_count; i++) {
    const elf_shdr_rec *h = data->section_headers[i];
    if ((h->flags & SHF_ALLOC) && h->type != SHT_NOTE && h->type != SHT_NOBITS) return false;
  }
  return true;
}

// For callers that expect one kind of relocation header. A section may own both a REL and a RELA
// header when a link keeps both kinds, and such a section must not come here. The result is null
// when it has neither.
elf_shdr_rec *zaf_elf_section_reloc_header(zaf_sect *section) {
  elf_sect_data *data = zaf_elf_section_data(section);
  ZAF_ASSERT(!(data->rel_header.hdr && data->rela_header.hdr));
  return data->rel_header.hdr ? data->rel_header.hdr : data->rela_header.hdr;
}

uint32_t zaf_elf_section_type_for_flags(uint32_t flags) {
  if ((flags & (ZAF_SECT_ALLOC | ZAF_SECT_COMMON)) && !(flags & (ZAF_SECT_LOAD | ZAF_SECT_CONTENTS)))
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

// Maps a section to the index a symbol record needs. A section that has an owner and a number uses
// that number; the shared absolute, common and undefined sections get fixed values. The value -257
// means that no index was found: it sets the error but is still returned, so callers must compare
// the result as a signed number, as write_symbol_table does.
uint32_t zaf_elf_section_to_index(zaf_file *file, zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  if (section->owner && data && data->elf_index != 0) return data->elf_index;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  int32_t index;
  if (section == &zaf_abs_section)
    index = ELF_HELD_SHN_ABS;
  else if (section == &zaf_com_section || (section->flags & ZAF_SECT_COMMON && !section->owner))
    index = ELF_HELD_SHN_COMMON;
  else if (section == &zaf_und_section)
    index = 0;
  else
    index = -257;
  if (backend->section_index_of_section) {
    // The hook works on a local variable, so whatever it stores is used only when it returns true;
    // otherwise the generic choice stands.
    int32_t changed = index;
    if (backend->section_index_of_section(file, section, &changed)) return static_cast<uint32_t>(changed);
  }
  if (index == -257) zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
  return static_cast<uint32_t>(index);
}

// Chooses the symbols that stay out of the output table. A section symbol is kept only if it is in
// use and its section begins the output section, since one at a non-zero output offset would not
// mark the start.
bool zaf_elf_drop_symbol(const zaf_sym *symbol) {
  const zaf_sect *section = symbol->section;
  if (!section) return true;
  if (symbol->flags & ZAF_SYM_SECTION) {
    if (!(symbol->flags & ZAF_SYM_SECTION_USED)) return true;
    if (section->output_offset != 0) return true;
  }
  // An output section of absolute marks a discarded input section, so its symbols go as well.
  // Sections of kind 2 are exempt: their contents were merged elsewhere, and their offsets are
  // found through the merge lookup.
  if (section != &zaf_abs_section && section->output_section == &zaf_abs_section &&
      section->info_kind != 2)
    return true;
  return false;
}

// ---- Relocation helpers of the link -------------------------------------------------------------------

namespace {

uint64_t output_address(const zaf_sect *section) {
  return section->output_section ? section->output_section->vma : 0;
}

}  // namespace

// Returns the output address of a local symbol. For a section symbol in a merged section the
// addend selects the entry, so the addend is rewritten to make value plus addend reach the entry's
// new place. If value is 0x1100 and the entry now lies at 0x1048, the new addend is -0xb8. The
// caller's section slot follows the entry when it moved to another section.
uint64_t zaf_elf_rela_local_sym_value(zaf_file *file, const elf_sym_rec *symbol, zaf_sect **section_slot,
                                      elf_rel_rec *reloc) {
  zaf_sect *section = *section_slot;
  uint64_t value = symbol->value + section->output_offset + output_address(section);
  if (elf_st_type(symbol->info) == STT_SECTION && section->info_kind == 2) {
    // The addend moves with the entry it points into.
    zaf_sect *merged = section;
    uint64_t at = _zaf_merged_offset_lookup(file, &merged, zaf_elf_section_data(section)->kind_data,
                                            symbol->value + static_cast<uint64_t>(reloc->addend));
    reloc->addend = static_cast<int64_t>(at + merged->output_offset + output_address(merged) - value);
    if (merged != section) *section_slot = merged;
  }
  return value;
}

// The REL form returns an offset within the section, not an address. For merged contents the
// lookup takes symbol value and addend together, since their sum selects the entry, and it may
// replace the caller's section; the caller must therefore read the slot again afterwards.
uint64_t zaf_elf_rel_local_sym_value(zaf_file *file, const elf_sym_rec *symbol, zaf_sect **section_slot,
                                     uint64_t addend) {
  zaf_sect *section = *section_slot;
  uint64_t offset = symbol->value + addend;
  if (section->info_kind != 2) return offset;
  return _zaf_merged_offset_lookup(file, section_slot, zaf_elf_section_data(section)->kind_data, offset);
}

// Translates an offset in an input section to where those bytes end up after the section has been
// edited. Stabs and exception-frame sections use their own maps; sections without such treatment
// keep the offset.
uint64_t zaf_elf_output_offset(zaf_file *output, zaf_link_params *params, zaf_sect *section, uint64_t offset) {
  if (section->info_kind == 1) return _zaf_stabs_map_offset(section, zaf_elf_section_data(section)->kind_data, offset);
  if (section->info_kind == ELF_KIND_EH_FRAME) return _zaf_elf_eh_frame_map_offset(output, params, section, offset);
  const elf_sect_data *data = zaf_elf_section_data(section);
  if (data && data->reverse_copy) {
    // The element at offset lands at the mirrored place.
    const uint64_t address_bytes = zaf_elf_backend(output)->class_ops->arch_bits / 8;
    // Both tests keep the subtraction from wrapping and leave an offset without a full element
    // unchanged. With 4-byte addresses and a 0x20-byte section, offset 0 maps to 0x1c and offset 4
    // to 0x18.
    if (section->size < address_bytes || offset > section->size - address_bytes) return offset;
    return section->size - address_bytes - offset;
  }
  return offset;
}

namespace {

// Decides which side of the local and global split a symbol falls on. Common and undefined symbols
// count as global even without a binding flag, because they can only be resolved across files. A
// backend hook, when present, replaces the whole test.
bool is_global(zaf_file *file, const zaf_sym *symbol) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (backend->is_global_symbol) return backend->is_global_symbol(file, symbol);
  return (symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_UNIQUE)) != 0 ||
         (symbol->section && (symbol->section->flags & ZAF_SECT_COMMON)) || symbol->section == &zaf_und_section;
}

// Tells whether elf_symbol_of may be applied. The wider ELF record is there only for symbols that
// came from an ELF file with its data attached; synthetic symbols and those of other formats have
// to do without it.
bool is_elf_symbol(const zaf_sym *symbol) {
  return !(symbol->flags & ZAF_SYM_SYNTHETIC) && symbol->owner &&
         symbol->owner->target->format_flavour == ZAF_FLAVOUR_ELF && symbol->owner->format_data;
}

}  // namespace

// The symbol's client field holds its output index, set by write_symbol_table, and 0 means it has
// none. A section symbol without an index borrows that of the symbol representing its output
// section, and the result is stored so that the next lookup is immediate. With no index to be
// found, the error is reported and -1 returned.
long zaf_elf_symbol_index_for_reloc(zaf_file *file, zaf_sym **slot) {
  zaf_sym *symbol = *slot;
  if (symbol->client != 0) return static_cast<long>(symbol->client);
  if (symbol->flags & ZAF_SYM_SECTION) {
    zaf_sect *section = symbol->section;
    if (section && section->output_section && section->output_section->owner == file)
      section = section->output_section;
    elf_output_data *output = output_of(file);
    if (section && section->owner == file && output && output->section_symbols &&
        section->index < output->section_symbol_count && output->section_symbols[section->index]) {
      symbol->client = output->section_symbols[section->index]->client;
      if (symbol->client != 0) return static_cast<long>(symbol->client);
    }
  }
  _zaf_report_error("%pB: symbol `%s' required but not present", file, symbol->name ? symbol->name : "");
  zaf_set_error(ZAF_E_NO_SYMBOLS);
  return -1;
}

// ---- The file header and section headers -----------------------------------------------------------

bool zaf_elf_fill_file_header(zaf_file *file, zaf_link_params *) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  elf_output_data *output = data->output;
  if (!output) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  elf_hdr_rec &h = data->header;
  h.ident[0] = 0x7f;
  h.ident[1] = 'E';
  h.ident[2] = 'L';
  h.ident[3] = 'F';
  h.ident[EI_CLASS] = backend->class_ops->elf_class;
  h.ident[EI_DATA] = file->target->header_byte_order == ZAF_ORDER_BIG ? ELFDATA2MSB : ELFDATA2LSB;
  h.ident[EI_VERSION] = backend->class_ops->elf_version;
  // The order matters for files with both flags: a dynamic file that is also executable becomes
  // ET_DYN. The core format is considered only when neither flag is set.
  if (file->flags & ZAF_FILE_DYNAMIC)
    h.type = ET_DYN;
  else if (file->flags & ZAF_FILE_EXECUTABLE)
    h.type = ET_EXEC;
  else if (file->format == ZAF_FORMAT_CORE)
    h.type = ET_CORE;
  else
    h.type = ET_REL;
  h.machine = zaf_file_arch(file) != ZAF_ARCH_UNKNOWN ? static_cast<uint16_t>(backend->elf_machine) : 0;
  h.version = 1;
  h.entry = file->start_address;
  h.ehsize = backend->class_ops->ehdr_size;
  h.shentsize = backend->class_ops->shdr_size;
  h.phoff = 0;
  h.phnum = 0;
  h.phentsize = 0;

  if (!output->section_names) {
    output->section_names = zaf_elf_strpool_new();
    if (!output->section_names) return false;
  }
  uint64_t symtab = add_name(file, ".symtab");
  uint64_t strtab = add_name(file, ".strtab");
  uint64_t shstrtab = add_name(file, ".shstrtab");
  if (symtab == UINT64_MAX || strtab == UINT64_MAX || shstrtab == UINT64_MAX) return false;
  data->symtab_header.name = static_cast<uint32_t>(symtab);
  data->strtab_header.name = static_cast<uint32_t>(strtab);
  data->shstrtab_header.name = static_cast<uint32_t>(shstrtab);
  return true;
}

// Builds names such as .rela.text from the section's name. name_compressed_section calls it again
// after compression, so relocation sections follow a renamed section.
bool zaf_elf_reloc_section_name(zaf_file *file, elf_shdr_rec *header, const char *section_name, bool rela) {
  std::string name = (rela ? ".rela" : ".rel") + std::string(section_name ? section_name : "");
  uint64_t index = zaf_elf_strpool_add(output_of(file)->section_names, name.c_str(), true);
  if (index == UINT64_MAX) return false;
  header->name = static_cast<uint32_t>(index);
  return true;
}

// Creates the header of a relocation section that has no section object of its own. Its section
// pointer stays null, and placed_late recognizes it by that. The slot must be empty on entry. With
// delay set, the name waits until the name of the section it applies to is final.
bool zaf_elf_make_reloc_header(zaf_file *file, elf_shdr_rec **slot, const char *section_name, bool rela,
                               bool delay) {
  ZAF_ASSERT(*slot == nullptr);
  auto *header = zaf_pool_new<elf_shdr_rec>(file, 1);
  if (!header) return false;
  *slot = header;
  if (delay)
    header->name = NAME_DELAYED;
  else if (!zaf_elf_reloc_section_name(file, header, section_name, rela))
    return false;
  const elf_class_ops *ops = zaf_elf_backend(file)->class_ops;
  header->type = rela ? SHT_RELA : SHT_REL;
  header->entsize = rela ? ops->rela_size : ops->rel_size;
  header->addralign = uint64_t{1} << ops->log_file_align;
  return true;
}

// Turns a section's flags, size and address into its ELF header, and creates the relocation
// headers it needs. Existing header fields matter: type, info and some flag bits may already have
// been set and are respected. It runs before number_sections, which relies on the types and
// relocation headers made here.
void zaf_elf_fake_section_header(zaf_file *file, zaf_sect *section, void *argument) {
  auto *state = static_cast<fake_state *>(argument);
  if (state->failed) return;
  elf_sect_data *data = zaf_elf_section_data(section);
  elf_shdr_rec &h = data->header;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const uint32_t opb = 1;

  // Matches names shaped like .debug_info, with 'd' at position 1 and '_' at position 6; the
  // length test comes first so that both positions exist. Such a section may be renamed when its
  // contents are compressed.
  bool delay = state->params && (file->flags & ZAF_FILE_COMPRESS) && (section->flags & ZAF_SECT_DEBUG) &&
               section->name && strlen(section->name) >= 7 && section->name[1] == 'd' && section->name[6] == '_';
  if (delay) {
    h.name = NAME_DELAYED;
  } else {
    uint64_t index = add_name(file, section->name);
    if (index == UINT64_MAX) {
      state->failed = true;
      return;
    }
    h.name = static_cast<uint32_t>(index);
  }

  h.addr = (section->flags & ZAF_SECT_ALLOC) || section->has_address ? section->vma * opb : 0;
  h.offset = 0;
  h.size = section->size;
  h.link = 0;
  // sh_info is kept: a copy has already given a dynamic symbol table or a
  // version section its count here, and a new section's header starts zeroed.
  h.section = section;
  // Beyond 62, the shift below could reach or pass the top bit of a 64-bit value, so such a
  // section is refused.
  if (section->align_power > 62) {
    _zaf_report_error("%pB: error: alignment power %d of section `%pA' is too big", file,
                      static_cast<int>(section->align_power), section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    state->failed = true;
    return;
  }
  // The alignment recorded cannot exceed what the address satisfies. An address of 0x1004 with
  // alignment 16 combines to 0x1014, whose lowest bit gives 4. With address 0, the section's own
  // alignment remains.
  h.addralign = lowest_bit(h.addr | (uint64_t{1} << section->align_power));

  bool entsize_given = false;
  const uint32_t requested = section->requested_type;
  // A requested type fills an empty header, and a type already present wins over it. The one
  // exception is PROGBITS requested for a NOBITS header: that case goes on to the flag tests,
  // since the section may have gained contents since the type was recorded.
  if (requested != SHT_NULL && h.type == SHT_NULL) {
    h.type = requested;
  } else if (requested != SHT_NULL && !(requested == SHT_PROGBITS && h.type == SHT_NOBITS)) {
    // The header's own type stays.
  } else if (section->flags & ZAF_SECT_GROUP) {
    h.type = SHT_GROUP;
    h.entsize = 4;
    entsize_given = true;
  } else if (!(section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_COMMON)) ||
             (section->flags & (ZAF_SECT_LOAD | ZAF_SECT_CONTENTS))) {
    // Contents added to an allocated NOBITS section need file space, so the type changes with a
    // warning. A section that is not allocated keeps NOBITS.
    if (h.type == SHT_NOBITS) {
      if (section->flags & ZAF_SECT_ALLOC) {
        _zaf_report_error("warning: section `%pA' type changed to PROGBITS", section);
        h.type = SHT_PROGBITS;
      }
    } else if (h.type == SHT_NULL) {
      h.type = SHT_PROGBITS;
    }
  } else {
    h.type = SHT_NOBITS;
  }

  if (!entsize_given) {
    switch (h.type) {
      case SHT_RELA:
        if (backend->flags & ELF_BACKEND_MAY_USE_RELA) h.entsize = backend->class_ops->rela_size;
        break;
      case SHT_REL:
        if (backend->flags & ELF_BACKEND_MAY_USE_REL) h.entsize = backend->class_ops->rel_size;
        break;
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
      case SHT_PREINIT_ARRAY:
        h.entsize = 4;
        break;
      case SHT_DYNAMIC:
        h.entsize = backend->class_ops->dyn_size;
        break;
      case SHT_DYNSYM:
        h.entsize = backend->class_ops->sym_size;
        break;
      case SHT_GNU_versym:
        h.entsize = 2;
        break;
      case SHT_GNU_verdef:
      case SHT_GNU_verneed: {
        h.entsize = 0;
        const elf_file_data *file_data = zaf_elf_data(file);
        const uint32_t count = h.type == SHT_GNU_verdef ? file_data->verdef_count : file_data->verneed_count;
        // A count already in the header is kept, and the file's own count, when there is one, must
        // agree with it. Only an empty field is filled from the file data.
        if (h.info == 0)
          h.info = count;
        else
          ZAF_ASSERT(count == 0 || h.info == count);
        break;
      }
      default:
        break;
    }
  }

  // The bits a copy took from its input stay: the OS- and processor-specific
  // ones (the exclude bit among them), the link-order bit that goes with
  // the linked-to section, and the compression bit of contents copied
  // still compressed.  None of them has a section flag to come from.
  h.flags &= SHF_MASKOS | SHF_MASKPROC | SHF_LINK_ORDER | SHF_COMPRESSED;
  if (section->flags & ZAF_SECT_ALLOC) h.flags |= SHF_ALLOC;
  if (!(section->flags & ZAF_SECT_READONLY)) h.flags |= SHF_WRITE;
  if (section->flags & ZAF_SECT_CODE) h.flags |= SHF_EXECINSTR;
  if (section->flags & ZAF_SECT_MERGE) {
    h.flags |= SHF_MERGE;
    // This comes after the choice by type, so the entry size of a mergeable section replaces the
    // one picked there.
    h.entsize = section->entry_size;
  }
  if (section->flags & ZAF_SECT_STRINGS) h.flags |= SHF_STRINGS;
  if (data->group_section && !(section->flags & ZAF_SECT_GROUP)) h.flags |= SHF_GROUP;
  if (section->flags & ZAF_SECT_TLS) {
    h.flags |= SHF_TLS;
    // An empty TLS section without contents spans its link orders.
    if (!(section->flags & ZAF_SECT_CONTENTS) && section->size == 0 && section->last_link_order) {
      const zaf_link_order *last = section->last_link_order;
      h.size = last->offset + last->size;
      if (h.size != 0) h.type = SHT_NOBITS;
    }
  }
  if ((section->flags & ZAF_SECT_EXCLUDE) && !(section->flags & ZAF_SECT_GROUP)) h.flags |= SHF_EXCLUDE;

  // A relocation header is made only when the section has records. A link that keeps its
  // relocations uses the counts gathered for each kind; otherwise the section's use_rela picks a
  // single kind. A header that already exists is reused, which also avoids the assertion in
  // zaf_elf_make_reloc_header.
  if ((section->flags & ZAF_SECT_RELOC) && section->reloc_count != 0) {
    const zaf_link_params *params = state->params;
    const elf_output_sect_data &output = zaf_elf_output_fields(data);
    const bool counted = output.link_rel_count != 0 || output.link_rela_count != 0;
    const bool kept = params && (params->output_kind == ZAF_LINK_RELOCATABLE || params->emit_relocs);
    bool want_rel, want_rela;
    if (kept && counted) {
      // A link that keeps relocations of both kinds writes both.
      want_rel = output.link_rel_count != 0;
      want_rela = output.link_rela_count != 0;
    } else {
      want_rela = section->use_rela;
      want_rel = !want_rela;
    }
    if ((want_rel && !data->rel_header.hdr &&
         !zaf_elf_make_reloc_header(file, &data->rel_header.hdr, section->name, false, delay)) ||
        (want_rela && !data->rela_header.hdr &&
         !zaf_elf_make_reloc_header(file, &data->rela_header.hdr, section->name, true, delay))) {
      state->failed = true;
      return;
    }
  }

  // The backend may change the type, but a section with a size that was NOBITS before the hook
  // goes back to it. Otherwise the layout would reserve file bytes for contents that do not exist.
  uint32_t type_before = h.type;
  if (backend->adjust_section_header && !backend->adjust_section_header(file, &h, section)) {
    state->failed = true;
    return;
  }
  if (type_before == SHT_NOBITS && section->size != 0) h.type = SHT_NOBITS;
}

// ---- Layout -----------------------------------------------------------------------------------------

int zaf_elf_compare_sections_for_layout(const void *first, const void *second) {
  const elf_segment_map *a = *static_cast<elf_segment_map *const *>(first);
  const elf_segment_map *b = *static_cast<elf_segment_map *const *>(second);
  auto rank = [](uint32_t t) { return t == PT_NULL ? UINT64_MAX : uint64_t{t}; };
  if (rank(a->p_type) != rank(b->p_type)) return rank(a->p_type) < rank(b->p_type) ? -1 : 1;
  if (a->includes_filehdr != b->includes_filehdr) return a->includes_filehdr ? -1 : 1;
  if (a->p_type == PT_LOAD) {
    auto lma = [](const elf_segment_map *m) {
      if (m->p_paddr_valid) return m->p_paddr;
      return m->count ? m->sections[0]->lma + m->p_vaddr_offset : m->p_vaddr_offset;
    };
    uint64_t x = lma(a), y = lma(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// State shared by the steps of one layout. next_offset is the first free file offset once sections
// are placed. symbol_names is filled by write_symbol_table alone, so a null value later also tells
// that no symbol table was made here.
struct layout {
  zaf_file *file;
  elf_file_data *data;
  elf_output_data *output;
  const elf_backend_ops *backend;
  elf_strpool *symbol_names = nullptr;
  uint64_t next_offset = 0;
};

// The sections a group lists, in the order of its ring: the output section
// of each member (the member itself in a group of the file's own), each
// once however many members share it or however often a damaged group
// named it; members that left the output are left out.
std::vector<zaf_sect *> group_outputs(const zaf_file *file, const zaf_sect *group) {
  std::vector<zaf_sect *> outputs;
  std::unordered_set<const zaf_sect *> members, listed;
  zaf_sect *const first = zaf_elf_section_data(group)->next_in_group;
  for (zaf_sect *m = first; m && members.insert(m).second; m = zaf_elf_section_data(m)->next_in_group) {
    // In a file that owns its groups the member stands for itself; in a link the member is an
    // input section and its output section is listed. Several inputs may share one output, which
    // is why the listed set is needed as well.
    zaf_sect *out = m->owner == file ? m : m->output_section;
    if (out && out != &zaf_abs_section && listed.insert(out).second) outputs.push_back(out);
    if (zaf_elf_section_data(m)->next_in_group == first) break;
  }
  return outputs;
}

// A group section whose contents the writer makes: one word of flags,
// then one for each section it lists and each of their relocation
// sections.  Its size is made to hold just those.
void size_group(const zaf_file *file, zaf_sect *group) {
  // Skips groups whose contents already exist, those made by the linker and empty ones. For three
  // sections, one of them with a RELA header, the count is 1 + 1 + 1 + 2 = 5 words, or 20 bytes.
  // zaf_elf_write_group_contents fills exactly this space, so both must count members in the same
  // way.
  elf_sect_data *d = zaf_elf_section_data(group);
  if (d->header.type != SHT_GROUP || (group->flags & ZAF_SECT_LINKER_MADE) || group->size == 0 || group->contents)
    return;
  uint64_t words = 1;
  for (const zaf_sect *out : group_outputs(file, group)) {
    const elf_sect_data *od = zaf_elf_section_data(out);
    words += 1 + (od->rela_header.hdr != nullptr) + (od->rel_header.hdr != nullptr);
  }
  group->size = d->header.size = 4 * words;
}

// Section numbers and the special headers.
bool number_sections(layout &l, zaf_link_params *params) {
  zaf_file *file = l.file;
  elf_file_data *data = l.data;
  uint64_t relocs = 0;
  uint32_t next = 1;
  // Group sections are numbered before their members; those a link made
  // leave the output.  A link that resolves groups numbers them in order.
  const bool groups_first = !(params && params->resolve_section_groups);
  // The next section is read before the body runs, because a group made by the linker is removed
  // from the list inside it.
  for (zaf_sect *s = file->sections, *following; s; s = following) {
    following = s->next;
    relocs += s->reloc_count;
    elf_sect_data *d = zaf_elf_section_data(s);
    if (!groups_first || d->header.type != SHT_GROUP) continue;
    if (s->flags & ZAF_SECT_LINKER_MADE) {
      _zaf_section_list_remove(file, s);
    } else {
      d->elf_index = next++;
      size_group(file, s);
    }
  }
  if (relocs != 0)
    file->flags |= ZAF_FILE_RELOCS;
  else
    file->flags &= ~ZAF_FILE_RELOCS;

  for (zaf_sect *s = file->sections; s; s = s->next) {
    elf_sect_data *d = zaf_elf_section_data(s);
    // These groups have their index from the first pass; here they only take a reference to their
    // name.
    if (groups_first && d->header.type == SHT_GROUP) {
      if (d->header.name != NAME_DELAYED) zaf_elf_strpool_ref(l.output->section_names, d->header.name);
      continue;
    }
    d->elf_index = next++;
    if (d->header.name != NAME_DELAYED) zaf_elf_strpool_ref(l.output->section_names, d->header.name);
    for (elf_shdr_rec *r : {d->rel_header.hdr, d->rela_header.hdr}) {
      if (!r) continue;
      // A relocation header has no section data to keep its index in, so info holds it for a
      // while. The array loop below reads it back and then replaces it with the index of the
      // section the relocations apply to.
      r->info = next++;  // remembered as the index until the array is filled
      if (r->name != NAME_DELAYED) zaf_elf_strpool_ref(l.output->section_names, r->name);
    }
  }

  // A symbol table is made when there are symbols, when a link marks the file as having them, or
  // when an object outside a link has relocations, since those refer to symbols. The last case
  // leaves out executable and dynamic files.
  bool symtab = file->symbol_count != 0 || (params && (file->flags & ZAF_FILE_SYMBOLS)) ||
                (!params && (file->flags & ZAF_FILE_RELOCS) &&
                 !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)));
  data->symtab_index = 0;
  uint32_t shndx_index = 0, strtab_index = 0;
  if (symtab) {
    data->symtab_index = next++;
    zaf_elf_strpool_ref(l.output->section_names, data->symtab_header.name);
    // Section indexes in symbol records are 16 bits wide, with the top of the range reserved. A
    // file with this many sections therefore gets a parallel table holding the full indexes, which
    // write_symbol_table fills.
    if (next > 0xfefe) {
      ZAF_ASSERT(data->shndx_list == nullptr);
      if (!data->shndx_list) {
        data->shndx_list = zaf_pool_new<elf_shndx_rec>(file, 1);
        if (!data->shndx_list) return false;
      }
      uint64_t name = add_name(file, ".symtab_shndx");
      if (name == UINT64_MAX) return false;
      data->shndx_list->header.name = static_cast<uint32_t>(name);
      shndx_index = data->shndx_list->index = next++;
    }
    strtab_index = next++;
    zaf_elf_strpool_ref(l.output->section_names, data->strtab_header.name);
  }
  uint32_t shstrtab_index = next++;
  zaf_elf_strpool_ref(l.output->section_names, data->shstrtab_header.name);
  // The check comes before the array is allocated, so an impossible count is refused while no
  // header depends on it.
  if (next > 0xfffffeff) {
    _zaf_report_error("%pB: too many sections: %u", file, next);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  data->header.shstrndx = shstrtab_index;
  data->header.shnum = next;
  data->section_count = next;

  data->section_headers = zaf_pool_new<elf_shdr_rec *>(file, next);
  auto *null_header = zaf_pool_new<elf_shdr_rec>(file, 1);
  if (!data->section_headers || !null_header) return false;
  data->section_headers[0] = null_header;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    elf_sect_data *d = zaf_elf_section_data(s);
    data->section_headers[d->elf_index] = &d->header;
    for (elf_shdr_rec *r : {d->rel_header.hdr, d->rela_header.hdr}) {
      if (!r) continue;
      // The slot must be filled before info is overwritten, because info still holds this header's
      // own index.
      data->section_headers[r->info] = r;
      r->link = data->symtab_index;
      r->info = d->elf_index;
      r->flags |= SHF_INFO_LINK;
    }
  }
  if (symtab) {
    data->section_headers[data->symtab_index] = &data->symtab_header;
    data->symtab_header.link = strtab_index;
    if (shndx_index) {
      data->section_headers[shndx_index] = &data->shndx_list->header;
      data->shndx_list->header.link = data->symtab_index;
    }
    data->section_headers[strtab_index] = &data->strtab_header;
  }
  data->section_headers[shstrtab_index] = &data->shstrtab_header;

  // Links by section.
  for (zaf_sect *s = file->sections; s; s = s->next) {
    elf_sect_data *d = zaf_elf_section_data(s);
    elf_shdr_rec &h = d->header;
    if ((h.flags & SHF_LINK_ORDER) && d->linked_to) {
      zaf_sect *target = d->linked_to;
      // In a file that owns the target, the target is used directly; in a link the header must
      // point to the output section that took it in. A target without an output section was
      // removed, and no valid link is left.
      zaf_sect *out = target->owner == file ? target : target->output_section;
      if (!out) {
        _zaf_report_error("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'", file, s,
                          target, target->owner);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      if (out == &zaf_abs_section) {
        // Discarded as a duplicate: the copy that was kept stands for it.
        _zaf_report_error("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", file, s,
                          target, target->owner);
        zaf_link_params *params = data->output ? data->output->link_params : nullptr;
        // The message appears even when a kept copy is found. Only when that copy has no place in
        // the output either does the layout fail.
        zaf_sect *kept = _zaf_elf_kept_section_for(target, params);
        out = kept ? kept->output_section : nullptr;
        if (!out || out == &zaf_abs_section) {
          zaf_set_error(ZAF_E_BAD_VALUE);
          return false;
        }
      }
      h.link = zaf_elf_section_data(out)->elf_index;
    }
    auto index_of = [&](const char *name) -> uint32_t {
      zaf_sect *found = zaf_find_section(file, name);
      return found ? zaf_elf_section_data(found)->elf_index : 0;
    };
    const char *name = s->name ? s->name : "";
    switch (h.type) {
      case SHT_STRTAB: {
        size_t n = strlen(name);
        // Pairs a stabs section with its strings by name: .stabstr belongs to .stab, and
        // .stab.exclstr to .stab.excl. The link is set on the stabs section rather than on the
        // string table at hand.
        if (strncmp(name, ".stab", 5) == 0 && n >= 3 && strcmp(name + n - 3, "str") == 0) {
          std::string base(name, n - 3);
          if (zaf_sect *stab = zaf_find_section(file, base.c_str())) {
            zaf_elf_section_data(stab)->header.link = d->elf_index;
            zaf_elf_section_data(stab)->header.entsize = 12;
          }
        }
        break;
      }
      case SHT_REL:
      case SHT_RELA: {
        // Relocations in the memory image are applied at run time and so refer to the dynamic
        // symbols; the others use the ordinary symbol table. A link that is already set is kept.
        if (h.link == 0) h.link = (h.flags & SHF_ALLOC) ? index_of(".dynsym") : data->symtab_index;
        const char *prefix = h.type == SHT_RELA ? ".rela" : ".rel";
        size_t pn = strlen(prefix);
        if (strncmp(name, prefix, pn) == 0 && name[pn] != '\0') {
          // The rest of the name tells which section is relocated: .rela.text points to .text. The
          // lookup goes through a function because .plt may stand for another section, as
          // zaf_elf_section_for_dynamic_tag shows.
          zaf_sect *target = l.backend->section_for_dynamic_tag
                                 ? l.backend->section_for_dynamic_tag(file, params, name + pn)
                                 : zaf_elf_section_for_dynamic_tag(file, params, name + pn);
          if (target && target->owner == file) {
            h.info = zaf_elf_section_data(target)->elf_index;
            h.flags |= SHF_INFO_LINK;
          }
        }
        break;
      }
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_GNU_versym:
        // Without a dynamic symbol table the link keeps its former value instead of being cleared.
        if (uint32_t i = index_of(".dynsym")) h.link = i;
        break;
      case SHT_DYNAMIC:
      case SHT_DYNSYM:
      case SHT_GNU_verdef:
      case SHT_GNU_verneed:
        if (uint32_t i = index_of(".dynstr")) h.link = i;
        break;
      case SHT_GNU_LIBLIST:
        h.link = index_of((h.flags & SHF_ALLOC) ? ".dynstr" : ".gnu.libstr");
        break;
      case SHT_GROUP:
        h.link = data->symtab_index;
        break;
      default:
        break;
    }
  }
  return true;
}

// Gives the ELF type number for a symbol's flags. The first match wins, so a thread-local symbol
// keeps that type whatever else is set, and an indirect function that is also marked as a function
// is not reduced to a plain one. No matching flag gives 0, the untyped symbol.
uint8_t symbol_type(const zaf_sym *symbol) {
  uint32_t f = symbol->flags;
  if (f & ZAF_SYM_THREAD_LOCAL) return 6;
  if (f & ZAF_SYM_IFUNC) return 10;
  if (f & ZAF_SYM_FUNC) return 2;
  if (f & ZAF_SYM_OBJECT) return 1;
  if (f & ZAF_SYM_RELC) return 8;
  if (f & ZAF_SYM_SRELC) return 9;
  return 0;
}

// Writes the output symbol table into the .symtab header's contents.
bool write_symbol_table(layout &l) {
  zaf_file *file = l.file;
  elf_file_data *data = l.data;
  const elf_class_ops *ops = l.backend->class_ops;

  uint32_t positions = 1;
  // The lookup array is indexed by section index, so its length is the largest index in use plus
  // one. List order or section count would not do, because removed sections leave gaps.
  for (zaf_sect *s = file->sections; s; s = s->next) positions = std::max(positions, s->index + 1);
  auto **by_section = zaf_pool_new<zaf_sym *>(file, positions);
  if (!by_section) return false;
  l.output->section_symbols = by_section;
  l.output->section_symbol_count = positions;

  std::vector<zaf_sym *> locals, globals;
  auto take = [&](zaf_sym *symbol) { (is_global(file, symbol) ? globals : locals).push_back(symbol); };
  for (uint32_t i = 0; i < file->symbol_count; i++) {
    zaf_sym *symbol = file->symbols[i];
    if (zaf_elf_drop_symbol(symbol)) continue;
    // Remembers which symbol represents the start of each output section. Relocations against
    // section symbols without an index are redirected to it, and the next loop skips sections that
    // already have one.
    if ((symbol->flags & ZAF_SYM_SECTION) && symbol->value == 0 && symbol->section != &zaf_abs_section) {
      zaf_sect *section = symbol->section->owner == file ? symbol->section : symbol->section->output_section;
      if (section && section->index < positions) by_section[section->index] = symbol;
    }
    take(symbol);
  }
  // Adds the section's own symbol where the symbol list named none, so relocations have something
  // to refer to. zaf_elf_drop_symbol still keeps out the unused ones.
  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (s->symbol && !zaf_elf_drop_symbol(s->symbol) && !by_section[s->index]) {
      by_section[s->index] = s->symbol;
      take(s->symbol);
    }
  }
  uint64_t count = locals.size() + globals.size();
  auto **installed = zaf_pool_new<zaf_sym *>(file, count + 1);
  if (!installed) return false;
  uint64_t n = 0;
  for (zaf_sym *symbol : locals) installed[n++] = symbol;
  for (zaf_sym *symbol : globals) installed[n++] = symbol;
  // Indexes start at 1 because entry 0 of an ELF symbol table is the null symbol. This also lets 0
  // mean that a symbol has no index.
  for (uint64_t i = 0; i < count; i++) installed[i]->client = i + 1;
  file->symbols = installed;
  file->symbol_count = static_cast<uint32_t>(count);

  elf_shdr_rec &symtab = data->symtab_header;
  symtab.type = SHT_SYMTAB;
  // For a symbol table, sh_info is the index of the first symbol that is not local. Three locals
  // and two globals give 4 here and six records in all, counting the null entry. The order built
  // above is what makes this value true.
  symtab.info = static_cast<uint32_t>(locals.size() + 1);
  symtab.entsize = ops->sym_size;
  symtab.size = ops->sym_size * (count + 1);
  symtab.addralign = uint64_t{1} << ops->log_file_align;
  data->strtab_header.type = SHT_STRTAB;
  l.symbol_names = zaf_elf_strpool_new();
  // The memory is zeroed because nothing is written to record 0, which must be all zero.
  symtab.contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(file, symtab.size));
  if (!l.symbol_names || !symtab.contents) return false;
  elf_shdr_rec *shndx = nullptr;
  if (data->shndx_list && data->shndx_list->index != 0) {
    shndx = &data->shndx_list->header;
    shndx->type = SHT_SYMTAB_SHNDX;
    shndx->entsize = 4;
    shndx->addralign = 4;
    shndx->size = 4 * (count + 1);
    shndx->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(file, shndx->size));
    if (!shndx->contents) return false;
  }

  std::vector<elf_sym_rec> records(count);
  std::vector<uint64_t> names(count, 0);
  bool name_sections = l.backend->name_section_symbols && l.backend->name_section_symbols(file);
  for (uint64_t i = 0; i < count; i++) {
    zaf_sym *symbol = installed[i];
    // Local section symbols normally go without a name, since the section they refer to has one.
    // Their entry in names stays 0, and the encoding loop turns that into string offset 0.
    if ((symbol->flags & ZAF_SYM_SECTION) && !(symbol->flags & ZAF_SYM_GLOBAL) && !name_sections) continue;
    names[i] = zaf_elf_strpool_add(l.symbol_names, symbol->name ? symbol->name : "", false);
    if (names[i] == UINT64_MAX) return false;
  }

  for (uint64_t i = 0; i < count; i++) {
    zaf_sym *symbol = installed[i];
    elf_sym_rec &r = records[i];
    const elf_sym_wrap *wrap = is_elf_symbol(symbol) ? elf_symbol_of(symbol) : nullptr;
    zaf_sect *section = symbol->section;
    uint8_t type = symbol_type(symbol);
    // The section decides here: a symbol in a thread-local section has that type even if its own
    // flags do not say so. A backend hook may still change it afterwards.
    if (section->flags & ZAF_SECT_TLS) type = 6;
    if (wrap && l.backend->output_symbol_type) type = static_cast<uint8_t>(l.backend->output_symbol_type(&wrap->internal, type));

    bool common = (section->flags & ZAF_SECT_COMMON) && !(symbol->flags & ZAF_SYM_SECTION);
    if (common) {
      // A common symbol has no address yet, so its value field carries the alignment and its size
      // field the number of bytes. If no alignment is recorded, the size rounded up to a power of
      // two is used, up to 16: 6 bytes give 8, and 100 bytes give 16.
      uint64_t align = wrap ? wrap->internal.value : 0;
      if (align == 0) {
        align = 16;
        if (symbol->value < 16) {
          align = 1;
          while (align < symbol->value) align <<= 1;
        }
      }
      r.value = align;
      r.size = symbol->value;
      r.shndx = static_cast<int32_t>(zaf_elf_section_to_index(file, section));
    } else {
      // The value starts as an offset in the output section. Executable and dynamic files store
      // addresses, so the section's address is added there; relocatable objects keep the offset.
      // The order matters, as section is switched to the output section between the two steps.
      r.value = symbol->value + section->output_offset;
      if (section->output_section) section = section->output_section;
      if (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) r.value += section->vma;
      r.size = wrap ? wrap->internal.size : 0;
      uint32_t index = zaf_elf_section_to_index(file, section);
      // The symbol's section may belong to another file. A numbered section of the same name in
      // this file then takes its place, and if there is none the symbol cannot be written.
      if (static_cast<int32_t>(index) == -257) {
        zaf_sect *same = section->name ? zaf_find_section(file, section->name) : nullptr;
        if (same && zaf_elf_section_data(same)->elf_index)
          index = zaf_elf_section_data(same)->elf_index;
        else {
          _zaf_report_error("unable to find equivalent output section for symbol '%s' from section '%s'",
                            symbol->name ? symbol->name : "<Local sym>", section->name ? section->name : "");
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
      }
      r.shndx = static_cast<int32_t>(index);
      // Some absolute symbols carry a marker for one of the file's own tables instead of a real
      // section. The marker is turned into the index that table has in this output, since the old
      // number would be wrong after renumbering. Other reserved values go to the backend, are
      // kept, or become absolute.
      if (wrap && section == &zaf_abs_section && wrap->internal.shndx != 0) {
        auto recorded = static_cast<uint32_t>(wrap->internal.shndx);
        uint32_t mapped = static_cast<uint32_t>(ELF_HELD_SHN_ABS);
        switch (recorded) {
          case 0xffffff40: mapped = data->symtab_index; break;
          case 0xffffff41: mapped = data->dynsym_index; break;
          case 0xffffff42: mapped = data->symtab_header.link; break;
          case 0xffffff43: mapped = data->header.shstrndx; break;
          case 0xffffff44: mapped = data->shndx_list ? data->shndx_list->index : 0; break;
          default:
            if (recorded >= 0xffffff00 && recorded <= 0xffffff3f) {
              elf_sym_rec copy = wrap->internal;
              mapped = l.backend->symbol_section_index
                           ? l.backend->symbol_section_index(file, &copy, section, nullptr)
                           : recorded;
            } else if (recorded >= 0xffffff45 && recorded <= 0xfffffffe && recorded != 0xfffffff1 &&
                       recorded != 0xfffffff2) {
              _zaf_report_error("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.",
                                file, recorded);
            }
            break;
        }
        r.shndx = static_cast<int32_t>(mapped);
      }
    }

    // Section symbols are tested first and common ones next, since for these the kind of symbol
    // fixes the binding. An undefined symbol is weak or global, because a local one could not be
    // resolved.
    uint8_t bind, stype;
    uint32_t f = symbol->flags;
    if (f & ZAF_SYM_SECTION) {
      stype = STT_SECTION;
      bind = (f & ZAF_SYM_GLOBAL) ? STB_GLOBAL : STB_LOCAL;
    } else if (common) {
      bind = STB_GLOBAL;
      if (type == 6)
        stype = 6;
      else if (((file->flags & ZAF_FILE_COMMON_CHOICE) && (file->flags & ZAF_FILE_STT_COMMON)) ||
               (!(file->flags & ZAF_FILE_COMMON_CHOICE) && (f & ZAF_SYM_COMMON_KIND)))
        stype = 5;
      else
        stype = 1;
    } else if (symbol->section == &zaf_und_section) {
      bind = (f & ZAF_SYM_WEAK) ? STB_WEAK : STB_GLOBAL;
      stype = type;
    } else if (f & ZAF_SYM_FILE) {
      bind = STB_LOCAL;
      stype = 4;
    } else {
      // A symbol may carry several binding flags, so the order decides. Unique and weak are tested
      // before global; the other way round, a weak symbol also marked global would lose its
      // weakness. With no flag at all, the symbol is local.
      if (f & ZAF_SYM_LOCAL)
        bind = STB_LOCAL;
      else if (f & ZAF_SYM_UNIQUE)
        bind = 10;
      else if (f & ZAF_SYM_WEAK)
        bind = STB_WEAK;
      else if (f & ZAF_SYM_GLOBAL)
        bind = STB_GLOBAL;
      else
        bind = STB_LOCAL;
      stype = type;
    }
    r.info = static_cast<uint8_t>((bind << 4) | (stype & 0xf));
    r.other = wrap ? wrap->internal.other : 0;
    r.target_byte = wrap ? wrap->internal.target_byte : 0;
  }

  // String offsets exist only once the pool is finished, and so the records are encoded in a
  // second pass after all names have been added.
  zaf_elf_strpool_finish(l.symbol_names);
  auto *out = reinterpret_cast<elf32_ext_sym *>(symtab.contents);
  auto *ext = shndx ? reinterpret_cast<elf32_ext_shndx *>(shndx->contents) : nullptr;
  for (uint64_t i = 0; i < count; i++) {
    records[i].name = names[i] ? static_cast<uint32_t>(zaf_elf_strpool_offset(l.symbol_names, names[i])) : 0;
    ops->symbol_out(file, &records[i], &out[i + 1], ext ? &ext[i + 1] : nullptr);
  }
  data->strtab_header.size = zaf_elf_strpool_size(l.symbol_names);
  return true;
}

uint32_t header_index(const elf_file_data *data, const elf_shdr_rec *header) {
  for (uint32_t i = 1; i < data->section_count; i++)
    if (data->section_headers[i] == header) return i;
  return 0;
}

}  // namespace

// A group section's contents: the flag word, then the ELF index of each
// member (preceded by those of its RELA and REL sections when they belong
// to the group), filled from the end.  Contents made here are written with
// the section's header.
void zaf_elf_write_group_contents(zaf_file *file, zaf_sect *section, bool *failed) {
  if (*failed) return;
  elf_sect_data *d = zaf_elf_section_data(section);
  if (!d || d->header.type != SHT_GROUP || (section->flags & ZAF_SECT_LINKER_MADE) || section->size == 0) return;
  if (d->header.info == 0xfffffffeu) {
    // A key symbol of the link table: its output index, once written.
    const elf_link_sym *entry = zaf_elf_output_fields(d).group_key_entry;
    if (!entry || entry->sym_index <= 0) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      *failed = true;
      return;
    }
    d->header.info = static_cast<uint32_t>(entry->sym_index);
  } else if (d->header.info == 0) {
    // The header's info must be the table index of the symbol that names the group. The recorded
    // key symbol comes first, then the section's own symbol. A client of 0 means the symbol was
    // left out of the table, and the group could not be identified.
    zaf_sym *key = zaf_elf_output_fields(d).group_key_symbol ? zaf_elf_output_fields(d).group_key_symbol : section->symbol;
    if (!key || key->client == 0) {
      zaf_set_error(ZAF_E_BAD_VALUE);  // no symbol in the table names the group
      *failed = true;
      return;
    }
    d->header.info = static_cast<uint32_t>(key->client);
  }
  const bool had_contents = section->contents != nullptr;
  if (!had_contents) {
    section->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(file, section->size));
    if (!section->contents) {
      *failed = true;
      return;
    }
    d->header.contents = section->contents;
  }
  uint64_t at = section->size;
  auto put = [&](uint32_t word) {
    // The first word is kept for the flags, so the last place a member may take is offset 4. A
    // list longer than the section stops here instead of running over the flag word or the start
    // of the buffer.
    if (at < 8) {
      ZAF_ASSERT(at >= 8);
      return false;
    }
    at -= 4;
    file->target->hdr_write_32(word, section->contents + at);
    return true;
  };
  const elf_file_data *data = zaf_elf_data(file);
  for (zaf_sect *out : group_outputs(file, section)) {
    elf_sect_data *md = zaf_elf_section_data(out);
    if (!put(md->elf_index)) break;
    bool stop = false;
    for (elf_shdr_rec *r : {md->rela_header.hdr, md->rel_header.hdr}) {
      if (!r || stop) continue;
      r->flags |= SHF_GROUP;
      // A relocation section without a section object does not know its own index, so it is
      // searched for in the header array. Its group flag is set at the same time, to match its
      // being listed.
      if (!put(header_index(data, r))) stop = true;
    }
    if (stop) break;
  }
  // If the section was larger than its members needed, the words between the flags and the first
  // member are cleared, leaving no stray indexes.
  if (at > 4) {
    ZAF_ASSERT(at <= 4);
    memset(section->contents + 4, 0, at - 4);
  }
  file->target->hdr_write_32((section->flags & ZAF_SECT_LINK_ONCE) ? GRP_COMDAT : 0, section->contents);
}

namespace {

bool is_special(const elf_file_data *data, const elf_shdr_rec *h) {
  return h == &data->symtab_header || h == &data->strtab_header || h == &data->shstrtab_header ||
         (data->shndx_list && h == &data->shndx_list->header);
}

// Picks the headers whose final size or contents are not known during layout: the symbol and
// string tables, sections still to be compressed, relocation records without a section object, and
// in a link the .ctf sections.
bool placed_late(const layout &l, const elf_shdr_rec *h, zaf_link_params *params) {
  if (is_special(l.data, h)) return true;
  if (h->name == NAME_DELAYED) return true;  // compressed when written
  if ((h->type == SHT_REL || h->type == SHT_RELA) && !h->section) return true;
  return params && h->section && is_ctf_name(h->section->name);
}

const char *segment_type_text(uint32_t type, char (&buffer)[32]) {
  if (const char *name = zaf_elf_segment_type_name(type)) return name;
  if (type >= 0x70000000 && type <= 0x7fffffff)
    snprintf(buffer, sizeof buffer, "LOPROC+%7.7x", type - 0x70000000);
  else if (type >= 0x60000000 && type <= 0x6fffffff)
    snprintf(buffer, sizeof buffer, "LOOS+%7.7x", type - 0x60000000);
  else
    snprintf(buffer, sizeof buffer, "%8.8x", type);
  return buffer;
}

bool has_contents_in_file(const elf_shdr_rec &h) { return h.type != SHT_NOBITS; }

elf_shdr_rec &header_of(zaf_sect *section) { return zaf_elf_section_data(section)->header; }

// A segment's permissions grow by those of a section in it.
void add_section_permissions(elf_phdr_rec &p, const elf_shdr_rec &h) {
  p.flags |= PF_R;
  if (h.flags & SHF_EXECINSTR) p.flags |= PF_X;
  if (h.flags & SHF_WRITE) p.flags |= PF_W;
}

// The first offset at or after offset that agrees with address modulo step.
uint64_t offset_agreeing(uint64_t offset, uint64_t address, uint64_t step) {
  uint64_t at = offset - offset % step + address % step;
  return at < offset ? at + step : at;
}

// The PT_LOAD that holds [offset, offset + size) of the file, or null.
const elf_phdr_rec *load_holding(const elf_phdr_rec *phdrs, uint32_t count, uint64_t offset, uint64_t size) {
  for (uint32_t k = 0; k < count; k++)
    if (phdrs[k].type == PT_LOAD && phdrs[k].offset <= offset && offset + size <= phdrs[k].offset + phdrs[k].filesz)
      return &phdrs[k];
  return nullptr;
}

// The notes of a core file: the first section takes the running offset,
// the others of the segment are emptied.
void place_core_notes(const elf_segment_map *m, elf_phdr_rec &p, uint64_t &offset) {
  zaf_sect *first = m->sections[0];
  elf_shdr_rec &h = header_of(first);
  h.type = SHT_NOTE;
  h.offset = offset;
  first->file_pos = offset;
  p.offset = offset;
  p.filesz = h.size;
  p.memsz = 0;
  p.align = 1;
  offset += h.size;
  if (!m->p_flags_valid) add_section_permissions(p, h);
  for (uint32_t k = 1; k < m->count; k++) {
    zaf_sect *s = m->sections[k];
    elf_shdr_rec &other = header_of(s);
    s->file_pos = s->size = 0;
    s->flags = 0;
    other.type = SHT_NOTE;
    other.offset = other.size = other.flags = 0;
  }
}

// A PT_GNU_RELRO segment over [start, end): from the first section of the
// first PT_LOAD overlapping the region that starts inside it and has a
// size, to the region's end.  Zeroed when nothing qualifies.
void place_relro(zaf_file *file, zaf_link_params *params, uint64_t start, uint64_t end, const elf_segment_map *m,
                 elf_phdr_rec &p, const std::vector<elf_segment_map *> &segments, const elf_phdr_rec *phdrs) {
  const uint32_t opb = 1;
  for (uint32_t k = 0; start < end && k < segments.size(); k++) {
    const elf_segment_map *load = segments[k];
    if (phdrs[k].type != PT_LOAD || load->count == 0) continue;
    zaf_sect *last = load->sections[load->count - 1];
    const elf_shdr_rec &lh = header_of(last);
    // A thread-local NOBITS section at the end of a load takes no address space there, since each
    // thread gets its own copy. Counting its size would make the load seem to overlap a region
    // that begins after it.
    bool empty_last = (lh.flags & SHF_TLS) && lh.type == SHT_NOBITS;
    uint64_t span_start = load->sections[0]->vma, span_end = last->vma + (empty_last ? 0 : last->size / opb);
    if (span_end <= start || span_start >= end) continue;
    for (uint32_t j = 0; j < load->count; j++) {
      zaf_sect *s = load->sections[j];
      if (s->vma < start || s->vma >= end || s->size == 0) continue;
      p.vaddr = s->vma * opb;
      p.paddr = s->lma * opb;
      p.offset = header_of(s).offset;
      // The region runs to its given end in memory, but its file part stops where the load's file
      // bytes stop. From 0x3000 to 0x4000 with the load's file data ending at 0x3800, memsz is
      // 0x1000 and filesz 0x800.
      p.memsz = end * opb - p.vaddr;
      uint64_t file_end = phdrs[k].vaddr + phdrs[k].filesz;
      p.filesz = file_end > p.vaddr ? std::min(p.memsz, file_end - p.vaddr) : 0;
      p.align = m->p_align_valid ? m->p_align : 1;
      if (!m->p_flags_valid) p.flags = PF_R;
      return;
    }
    // Only the first load overlapping the region is searched; if none of its sections qualifies,
    // later loads are not tried.
    break;
  }
  if (params) _zaf_report_error("%pB: warning: unable to allocate any sections to PT_GNU_RELRO segment", file);
  // The slot stays in the table as an empty entry of type PT_NULL, because the number of program
  // headers is already fixed.
  p = elf_phdr_rec{};
}

// The segments other than PT_LOAD, after the loads are placed.
bool assign_file_positions_for_non_load_sections(layout &l, zaf_link_params *params,
                                                 const std::vector<elf_segment_map *> &segments,
                                                 elf_phdr_rec *phdrs, uint64_t phdr_room) {
  zaf_file *file = l.file;
  const elf_class_ops *ops = l.backend->class_ops;
  const uint32_t opb = 1;
  uint32_t count = static_cast<uint32_t>(segments.size());
  for (uint32_t i = 0; i < count; i++) {
    elf_segment_map *m = segments[i];
    elf_phdr_rec &p = phdrs[i];
    if (m->p_type == PT_LOAD) continue;
    if (file->format == ZAF_FORMAT_CORE && m->p_type == PT_NOTE && m->count) continue;  // placed with the loads
    if (m->includes_filehdr || m->includes_phdrs) {
      if (m->p_type == PT_PHDR) {
        p.offset = l.data->header.phoff;
        p.filesz = p.memsz = phdr_room;
        p.flags |= m->p_flags_valid ? 0 : PF_R;
        p.align = 4;
        // The program headers' address follows from the load that contains them: a load at address
        // 0x8048000 and offset 0 puts headers at offset 52 at 0x8048034. If no load holds them,
        // the address computed earlier stays.
        if (const elf_phdr_rec *load = load_holding(phdrs, count, p.offset, p.filesz)) {
          p.vaddr = load->vaddr + (p.offset - load->offset);
          p.paddr = load->paddr + (p.offset - load->offset);
        }
        continue;
      }
      _zaf_report_error("%pB: error: non-load segment %d includes file header and/or program header", file,
                        static_cast<int>(i));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (m->p_type == PT_GNU_RELRO) {
      uint64_t start, end;
      // A link knows the region's bounds from its parameters. Otherwise the bounds come from the
      // first section and the recorded segment size, which must then be valid; a segment without
      // sections is emptied.
      if (params) {
        start = params->relro_start;
        end = params->relro_end;
      } else if (m->count == 0) {
        p = elf_phdr_rec{};
        continue;
      } else {
        if (!m->p_size_valid) ZAF_INTERNAL_ERROR();
        start = m->sections[0]->vma;
        end = start + m->p_size / opb;
      }
      place_relro(file, params, start, end, m, p, segments, phdrs);
      continue;
    }
    p.align = m->p_align_valid ? m->p_align : m->count ? 1 : uint64_t{1} << ops->log_file_align;
    if (m->p_type == PT_GNU_STACK && m->p_size_valid) p.memsz = m->p_size;
    if (m->count == 0) continue;
    zaf_sect *first = m->sections[0];
    p.offset = header_of(first).offset;
    uint64_t end = p.offset, mem_end = first->vma;
    for (uint32_t k = 0; k < m->count; k++) {
      elf_shdr_rec &h = header_of(m->sections[k]);
      if (m->p_type == PT_NOTE) h.type = SHT_NOTE;
      if (has_contents_in_file(h)) end = std::max(end, h.offset + h.size);
      // Thread-local NOBITS data adds to the memory size only in a PT_TLS segment, which describes
      // the template for each thread. In other segments it takes no addresses, so counting it
      // would stretch them over what follows.
      if ((h.flags & SHF_ALLOC) && (!(h.flags & SHF_TLS) || has_contents_in_file(h) || m->p_type == PT_TLS))
        mem_end = std::max(mem_end, h.addr + h.size);
      if (!m->p_align_valid) p.align = std::max<uint64_t>(p.align, h.addralign ? h.addralign : 1);
      if (!m->p_flags_valid) add_section_permissions(p, h);
    }
    p.filesz = end - p.offset;
    if (!(m->p_type == PT_GNU_STACK && m->p_size_valid)) p.memsz = mem_end - first->vma;
  }
  return true;
}

// File positions of an output with program headers.
bool place_segments(layout &l, zaf_link_params *params) {
  zaf_file *file = l.file;
  elf_file_data *data = l.data;
  const elf_class_ops *ops = l.backend->class_ops;
  if (!params && !zaf_elf_build_segment_map(file, nullptr, false)) return false;

  std::vector<elf_segment_map *> segments;
  for (elf_segment_map *m = l.output->segment_map; m; m = m->next) segments.push_back(m);
  uint32_t count = static_cast<uint32_t>(segments.size());
  data->header.phnum = count;
  data->header.phoff = count ? ops->ehdr_size : 0;
  data->header.phentsize = count ? ops->phdr_size : 0;
  uint64_t room;
  // The room for program headers may have been fixed earlier by zaf_elf_headers_size, and
  // addresses may rest on it. A larger room is therefore kept in full even when fewer segments
  // exist, and a smaller one is an error, since the headers would run into section data.
  if (l.output->program_header_size <= 0) {
    room = count;
    l.output->program_header_size = static_cast<int64_t>(count) * ops->phdr_size;
  } else {
    ZAF_ASSERT(l.output->program_header_size % ops->phdr_size == 0);
    room = static_cast<uint64_t>(l.output->program_header_size) / ops->phdr_size;
    if (room < count) {
      ZAF_ASSERT(room >= count);
      _zaf_report_error("%pB: not enough room for program headers, try linking with -N", file);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
  }
  bool core = file->format == ZAF_FORMAT_CORE;
  std::vector<zaf_sect *> scratch;
  for (elf_segment_map *m : segments)
    if (m->count > 1 && !(core && m->p_type == PT_NOTE)) {
      scratch.resize(std::max<size_t>(scratch.size(), m->count));
      // Sections must be in address order, because the loop below only moves forward and takes the
      // segment's address from the first one. Notes of a core file keep their given order.
      _zaf_elf_merge_sort_sections(m->sections, scratch.data(), m->count, zaf_elf_compare_sections_for_segments);
    }
  // File positions are given in layout order; the program headers keep
  // the map's order (PT_PHDR and PT_INTERP before the loads).
  const std::vector<elf_segment_map *> map_order = segments;
  std::stable_sort(segments.begin(), segments.end(), [](elf_segment_map *a, elf_segment_map *b) {
    return zaf_elf_compare_sections_for_layout(&a, &b) < 0;
  });

  auto *phdrs = zaf_pool_new<elf_phdr_rec>(file, count ? count : 1);
  if (!phdrs) return false;
  data->program_headers = phdrs;

  bool paged = (file->flags & ZAF_FILE_PAGED) != 0;
  uint64_t page = 1;
  if (paged) {
    page = params && params->max_page_size ? params->max_page_size : l.backend->max_page_size;
    if (page == 0) page = 1;
  }
  uint64_t offset = ops->ehdr_size;
  uint64_t phdr_room = room * ops->phdr_size;
  bool headers_placed = false;
  {
    bool any_includes = false;
    for (const elf_segment_map *m : segments) {
      // The loads come first after sorting, so the search can stop at the first other type. If no
      // load contains the program headers, they are placed right after the file header, before
      // anything else gets an offset.
      if (m->p_type != PT_LOAD) break;
      if (m->includes_phdrs) any_includes = true;
    }
    if (!any_includes) {
      offset += phdr_room;
      headers_placed = true;
    }
  }

  for (uint32_t i = 0; i < count; i++) {
    elf_segment_map *m = segments[i];
    elf_phdr_rec &p = phdrs[i];
    p.type = m->p_type;
    p.flags = m->p_flags_valid ? m->p_flags : 0;
    p.vaddr = m->count ? m->p_vaddr_offset + m->sections[0]->vma : m->p_vaddr_offset;
    p.paddr = m->p_paddr_valid ? m->p_paddr : m->count ? m->p_vaddr_offset + m->sections[0]->lma : 0;
    if (core && m->p_type == PT_NOTE && m->count) {
      place_core_notes(m, p, offset);
      continue;
    }
    if (m->p_type == PT_DYNAMIC && m->count >= 2 &&
        (!m->sections[0]->name || strcmp(m->sections[0]->name, ".dynamic") != 0)) {
      _zaf_report_error("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", file);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (m->p_type != PT_LOAD) {
      // A TLS section without file bytes that no load placed.
      for (uint32_t k = 0; k < m->count; k++) {
        elf_shdr_rec &h = header_of(m->sections[k]);
        // An offset of 0 shows that no load has placed this section. It gets one that agrees with
        // its address, but the running offset does not move, since the section has no bytes in the
        // file.
        if ((h.flags & SHF_TLS) && h.type == SHT_NOBITS && h.offset == 0) {
          h.offset = offset_agreeing(offset, h.addr, h.addralign > 1 ? h.addralign : 1);
          m->sections[k]->file_pos = h.offset;
        }
      }
      continue;
    }

    // The offset alignment, the page of this segment and its final p_align.
    uint64_t largest = 1;
    // Three values are at work: align governs how offset and address must agree, segment_page the
    // step between segments, and final_align what is stored in the header. A recorded alignment
    // sets them all. A section aligned beyond the page raises the first and last, and a legacy
    // alignment changes the stored value only.
    for (uint32_t k = 0; k < m->count; k++)
      largest = std::max(largest, uint64_t{1} << m->sections[k]->align_power);
    uint64_t align, segment_page = page, final_align;
    if (paged && m->p_align_valid) {
      segment_page = align = m->p_align ? m->p_align : 1;
      final_align = m->p_align;
    } else if (paged) {
      align = final_align = page;
      if (largest >= page) {
        align = final_align = largest;
      } else if (uint64_t legacy = l.backend->legacy_load_align;
                 legacy != 0 && legacy >= largest && !(params && params->no_legacy_alignment)) {
        final_align = legacy;
      }
    } else {
      align = m->p_align_valid ? (m->p_align ? m->p_align : 1) : largest;
      final_align = m->p_align_valid ? m->p_align : largest;
    }
    p.align = paged && !m->p_align_valid ? page : final_align;

    if (m->includes_phdrs && !headers_placed) {
      offset += phdr_room;
      headers_placed = true;
    }
    uint64_t start = offset;
    if (m->count) {
      // Unsigned arithmetic gives the distance to the next offset that agrees with the address:
      // from 0x1234 for address 0x804a010 and alignment 0x1000 it is 0xddc, giving 0x2010.
      uint64_t adjust = (p.vaddr - offset) % align;
      // Backends with this flag want each later segment to begin in a new file page. From 0x1234
      // for an address ending in 0x500, the plain result 0x1500 is still in the same page, so it
      // becomes 0x2500.
      if ((l.backend->flags & ELF_BACKEND_PAGE_STEP_SEGMENTS) && i > 0 && offset % segment_page != 0 &&
          (offset + adjust) / segment_page == offset / segment_page)
        adjust += segment_page;
      offset += adjust;
    }
    p.offset = offset;
    if (m->includes_filehdr) {
      if (!m->p_flags_valid) p.flags |= PF_R;
      uint64_t header_bytes = ops->ehdr_size + (m->includes_phdrs ? phdr_room : 0);
      if (m->includes_phdrs) headers_placed = true;
      // The headers lie below the first section in memory. If its address is smaller than their
      // size, subtracting would wrap round to a huge address.
      if (m->count && (p.vaddr < offset || (!m->p_paddr_valid && p.paddr < offset))) {
        _zaf_report_error("%pB: not enough room for program headers, try linking with -N", file);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      // The segment starts at file offset 0, so its addresses move down by all that precedes the
      // first section. With a 52-byte file header, three 32-byte program headers and the first
      // section at 0x8048094, the offset is 148 (0x94) and the segment starts at 0x8048000.
      offset = std::max(offset, header_bytes);
      p.vaddr -= offset;
      p.paddr -= offset;
      p.offset = 0;
      p.filesz = p.memsz = offset;
    } else if (m->includes_phdrs) {
      if (!m->p_flags_valid) p.flags |= PF_R;
      // The headers go just below the segment's addresses, which must leave
      // them room rather than wrap.
      if (p.vaddr < phdr_room || p.paddr < phdr_room) {
        _zaf_report_error("%pB: not enough room for program headers, try linking with -N", file);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      p.offset = offset - phdr_room;
      data->header.phoff = p.offset;
      p.vaddr -= phdr_room;
      p.paddr -= phdr_room;
      p.filesz = p.memsz = phdr_room;
    }
    bool any_contents = false;
    for (uint32_t k = 0; k < m->count; k++) {
      zaf_sect *s = m->sections[k];
      elf_shdr_rec &h = header_of(s);
      if (!(s->flags & (ZAF_SECT_LOAD | ZAF_SECT_CONTENTS))) h.type = SHT_NOBITS;
      bool file_bytes = has_contents_in_file(h);
      bool tls_bss = (h.flags & SHF_TLS) && !file_bytes;
      // Sections that take memory or file space must continue from the segment's current end. A
      // load address below that end is raised with a message, and one above it leaves a gap, which
      // is added to the memory size and, when file bytes follow, to the file as well. An end of
      // 0x1100 and a section at 0x1180 add 0x80 bytes.
      if (file_bytes || ((h.flags & SHF_ALLOC) && !tls_bss)) {
        uint64_t lma = s->lma;
        uint64_t end = p.paddr + p.memsz;
        if (lma < end) {
          _zaf_report_error("%pB: section %pA lma %#lx adjusted to %#lx", file, s, static_cast<unsigned long>(lma),
                            static_cast<unsigned long>(end));
          s->lma = end;
        } else if (lma > end) {
          uint64_t gap = lma - end;
          p.memsz += gap;
          if (file_bytes) {
            offset += gap;
            p.filesz += gap;
          } else if (k == 0) {
            offset += gap;
          }
        }
      }
      h.offset = offset;
      s->file_pos = offset;
      if (file_bytes) {
        offset += h.size;
        p.filesz += h.size;
        any_contents = true;
      }
      if ((h.flags & SHF_ALLOC) && !tls_bss) p.memsz += h.size;
      if (!m->p_flags_valid) add_section_permissions(p, h);
    }
    // A segment with no file bytes does not need the space skipped for its alignment, so the
    // running offset goes back and the next segment can use it.
    if (m->count && !any_contents && !m->includes_filehdr && !m->includes_phdrs) {
      p.offset = p.offset % std::max<uint64_t>(p.align ? p.align : 1, page);
      offset = start;
    }
    if (paged && !m->p_align_valid) p.align = final_align;
    // Every section must lie inside the segment.
    if (!core) {
      for (uint32_t k = 0; k < m->count; k++) {
        zaf_sect *s = m->sections[k];
        const elf_shdr_rec &h = header_of(s);
        bool inside;
        if (has_contents_in_file(h))
          inside = h.offset >= p.offset && h.offset + h.size <= p.offset + p.filesz;
        else
          inside = h.addr >= p.vaddr && h.addr + ((h.flags & SHF_TLS) ? 0 : h.size) <= p.vaddr + p.memsz;
        // A section outside its segment is only reported, together with the segment's full list;
        // the layout goes on. Empty sections are let through, as they hold nothing that could be
        // cut off.
        if (inside || h.size == 0) continue;
        _zaf_report_error("%pB: section `%pA' can't be allocated in segment %u", file, s, i);
        fflush(stdout);
        char buffer[32];
        fprintf(stderr, "%s:", segment_type_text(m->p_type, buffer));
        for (uint32_t j = 0; j < m->count; j++) fprintf(stderr, " %s", m->sections[j]->name);
        fputc('\n', stderr);
        fflush(stderr);
      }
    }
  }

  // Program headers described by a PT_PHDR but held by no PT_LOAD.
  for (uint32_t i = 0; i < count; i++) {
    // A PT_PHDR entry gives the headers' address in memory, which means nothing if no load brings
    // them there. The backend may permit it; otherwise it is an error outside a link, while a link
    // is told through its callback and continues.
    if (segments[i]->p_type != PT_PHDR || load_holding(phdrs, count, data->header.phoff, phdr_room)) continue;
    if (l.backend->allow_phdr_outside_load && l.backend->allow_phdr_outside_load(file, phdrs, count)) break;
    _zaf_report_error("%pB: error: PHDR segment not covered by LOAD segment", file);
    if (!params) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (params->callbacks && params->callbacks->info_message) params->callbacks->info_message("%X");
    break;
  }

  // __ehdr_start, when the link refers to it, names the file header's address.
  if (params && params->symtab && params->symtab->kind == 1) {
    auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, "__ehdr_start", false, false, true));
    int header_segment = -1, first_load = -1;
    for (uint32_t i = 0; i < count; i++) {
      if (segments[i]->includes_filehdr && header_segment < 0) header_segment = static_cast<int>(i);
      if (segments[i]->p_type == PT_LOAD && segments[i]->count && first_load < 0) first_load = static_cast<int>(i);
    }
    const bool wanted = entry && (elf_link_kind(entry) == ZAF_LINK_ENTRY_UNDEFINED ||
                                  elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED ||
                                  ((entry->elf_flags[0] & ELF_LINK_REF_REGULAR) && !elf_link_defined_here(entry)));
    // The symbol is defined only if something refers to it, no regular object defines it and a
    // segment really contains the file header. Its value is stored relative to the first section
    // of a load, so it moves with the image; the absolute section is used only if there is no such
    // load.
    if (wanted && header_segment >= 0) {
      const uint64_t address = phdrs[header_segment].vaddr;
      zaf_sect *section = first_load >= 0 ? segments[first_load]->sections[0] : &zaf_abs_section;
      elf_link_kind(entry) = ZAF_LINK_ENTRY_DEFINED;
      entry->u.def.section = section;
      entry->u.def.value = address - (section == &zaf_abs_section ? 0 : section->vma);
      entry->other = static_cast<uint8_t>((entry->other & ~3u) | 2u);  // hidden
      entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
      _zaf_elf_link_hide_sym(file, params, entry);
    }
  }

  // Sections outside segments.
  std::unordered_set<const zaf_sect *> mapped;
  for (const elf_segment_map *m : segments) mapped.insert(m->sections, m->sections + m->count);
  for (uint32_t i = 1; i < data->section_count; i++) {
    elf_shdr_rec *h = data->section_headers[i];
    if (placed_late(l, h, params)) {
      h->offset = PLACED_LATER;
      continue;
    }
    if (mapped.count(h->section)) continue;
    // An allocated section that no segment took still gets an offset agreeing with its address,
    // using the page as step in a paged file. Sections without memory addresses only need the
    // file's basic alignment.
    if (h->flags & SHF_ALLOC) {
      if (!zaf_elf_alloc_only_notes_nobits(file))
        _zaf_report_error("%pB: warning: allocated section `%s' not in segment", file,
                          h->section && h->section->name ? h->section->name : "*unknown*");
      uint64_t step = (file->flags & ZAF_FILE_PAGED) ? page : (h->addralign > 1 ? h->addralign : 1);
      offset = zaf_elf_place_header_at(h, offset_agreeing(offset, h->addr, step), false, 0);
    } else {
      offset = zaf_elf_place_header_at(h, offset, false, ops->log_file_align);
    }
  }

  if (!assign_file_positions_for_non_load_sections(l, params, segments, phdrs, phdr_room)) return false;

  std::unordered_map<const elf_segment_map *, uint32_t> map_index;
  for (uint32_t j = 0; j < count; j++) map_index[map_order[j]] = j;
  const std::vector<elf_phdr_rec> in_layout_order(phdrs, phdrs + count);
  // Program headers go back to the order of the segment map. A separate copy is read, because
  // moving entries within one array would overwrite some before they were used.
  for (uint32_t i = 0; i < count; i++) phdrs[map_index[segments[i]]] = in_layout_order[i];
  l.next_offset = offset;
  return true;
}

}  // namespace

namespace {

// A 32-bit file holds addresses, sizes and alignments in 32 bits: a section
// that needs more (one that ends past the 4 GiB address space, say) is
// refused rather than written with its numbers cut short.
bool sections_fit_class(zaf_file *file, const elf_class_ops *ops) {
  // Sizes are tested before they are subtracted from the limit, so the subtraction cannot wrap. A
  // section of 0x1000 bytes at 0xfffff000 ends exactly at the limit and fits; one byte more is
  // refused. Addresses count only for allocated sections.
  if (ops->arch_bits != 32) return true;
  constexpr uint64_t limit = uint64_t{1} << 32;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    const elf_shdr_rec &h = zaf_elf_section_data(s)->header;
    const bool allocated = (h.flags & SHF_ALLOC) != 0;
    if (h.addralign >= limit) {
      _zaf_report_error("%pB: alignment %#lx of section `%pA' does not fit in a 32-bit file", file,
                        static_cast<unsigned long>(h.addralign), s);
    } else if (h.size >= limit || (allocated && (h.addr > limit - h.size || s->lma > limit - h.size))) {
      _zaf_report_error("%pB: section `%pA' (%#lx bytes at %#lx) does not fit in the 32-bit address space", file, s,
                        static_cast<unsigned long>(h.size), static_cast<unsigned long>(h.addr));
    } else {
      continue;
    }
    zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
    return false;
  }
  return true;
}

}  // namespace

// Runs once per file: output_started makes later calls return at once. The order is fixed by what
// each step needs: file header and section headers, numbers, symbols, groups, then offsets. On
// success the program headers and, outside a link, the symbol names are already in the file; the
// rest waits for zaf_elf_write_contents.
bool _zaf_elf_lay_out_file(zaf_file *file, zaf_link_params *params) {
  if (file->output_started) return true;
  layout l{file, zaf_elf_data(file), nullptr, zaf_elf_backend(file)};
  if (!l.data || !l.data->output) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  l.output = l.data->output;
  const elf_class_ops *ops = l.backend->class_ops;
  if (l.backend->begin_write_processing) l.backend->begin_write_processing(file, params);
  auto init = l.backend->init_file_header ? l.backend->init_file_header : zaf_elf_fill_file_header;
  if (!init(file, params)) return false;
  fake_state state{params, false};
  for (zaf_sect *s = file->sections; s; s = s->next) zaf_elf_fake_section_header(file, s, &state);
  if (state.failed || !sections_fit_class(file, ops)) return false;
  // Names are counted afresh from here. number_sections takes a reference for each header that
  // receives an index, so a group section it removes leaves no claim on its name.
  zaf_elf_strpool_clear_refs(l.output->section_names);

  // Frees the symbol names on each way out, including the early failures below. The pool is
  // written at the end of this function and is not needed after it.
  struct pool_guard {
    layout &l;
    ~pool_guard() {
      if (l.symbol_names) zaf_elf_strpool_free(l.symbol_names);
      l.symbol_names = nullptr;
    }
  } guard{l};

  if (!number_sections(l, params)) return false;
  if (!params && l.data->symtab_index != 0 && !write_symbol_table(l)) return false;
  // A link writes its groups once their key symbols have output indexes.
  bool groups_failed = false;
  if (!params)
    for (zaf_sect *s = file->sections; s; s = s->next) zaf_elf_write_group_contents(file, s, &groups_failed);
  if (groups_failed) return false;
  for (elf_shdr_rec *h : {&l.data->shstrtab_header, &l.data->strtab_header}) {
    h->type = SHT_STRTAB;
    h->flags = l.backend->string_table_flags;
    h->addralign = 1;
    h->addr = 0;
  }

  bool relocatable = !is_executable_shape(file);
  if (relocatable) {
    uint64_t offset = ops->ehdr_size;
    for (uint32_t i = 1; i < l.data->section_count; i++) {
      elf_shdr_rec *h = l.data->section_headers[i];
      if (placed_late(l, h, params))
        h->offset = PLACED_LATER;
      else
        offset = zaf_elf_place_header_at(h, offset, false, ops->log_file_align);
    }
    l.next_offset = offset;
  } else if (!place_segments(l, params)) {
    return false;
  }

  // Finish.
  auto modify = l.backend->modify_program_headers ? l.backend->modify_program_headers : zaf_elf_adjust_file_type;
  if (!modify(file, params)) return false;
  if (params && !params->no_segment_permission_checks) {
    const bool errors = params->segment_permission_errors;
    const char *severity = errors ? "error" : "warning";
    bool reported_tls = false, reported_rwx = false;
    for (uint32_t i = 0; i < l.data->header.phnum; i++) {
      const elf_phdr_rec &p = l.data->program_headers[i];
      const char *message = nullptr;
      // Each kind of message appears once however many segments match. As a warning it lets the
      // layout go on; as an error the first one ends it.
      if (p.type == PT_TLS && p.memsz != 0 && (p.flags & PF_X) && !reported_tls) {
        message = "%s: %pB has a TLS segment with execute permission";
        reported_tls = true;
      } else if (p.type == PT_LOAD && (p.flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X) && !reported_rwx) {
        message = "%s: %pB has a LOAD segment with RWX permissions";
        reported_rwx = true;
      }
      if (!message) continue;
      _zaf_report_error(message, severity, file);
      if (errors) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
    }
  }
  if (l.data->header.phnum != 0) {
    if (zaf_io_seek(file, static_cast<int64_t>(l.data->header.phoff), SEEK_SET) != 0 ||
        ops->write_program_headers(file, l.data->program_headers, l.data->header.phnum) != 0)
      return false;
  }
  // Only a layout without link parameters has built symbol names. The symbol table is given its
  // offset here, but its bytes go out with the other section contents; the string table has no
  // contents buffer, so it is written straight from the pool.
  if (l.symbol_names) {
    uint64_t offset = l.next_offset;
    offset = zaf_elf_place_header_at(&l.data->symtab_header, offset, true, 0);
    if (l.data->shndx_list && l.data->shndx_list->header.size != 0)
      offset = zaf_elf_place_header_at(&l.data->shndx_list->header, offset, true, 0);
    offset = zaf_elf_place_header_at(&l.data->strtab_header, offset, true, 0);
    l.next_offset = offset;
    if (zaf_io_seek(file, static_cast<int64_t>(l.data->strtab_header.offset), SEEK_SET) != 0 ||
        !zaf_elf_strpool_write(file, l.symbol_names))
      return false;
  }
  l.output->next_file_pos = l.next_offset;
  file->output_started = 1;
  return true;
}

// ---- Writing ----------------------------------------------------------------------------------------

namespace {

// A debugging section of a compressing output: its contents compressed,
// its name (".zdebug_" when the bytes are compressed without the ELF
// compression header) and the names of its relocation sections.
bool name_compressed_section(zaf_file *file, elf_shdr_rec *header, zaf_sect *section) {
  if (section->contents && zaf_compress_section_contents(file, section) == UINT64_MAX) return false;
  std::string name = section->name ? section->name : "";
  if (section->compress_status == 1 && !(file->flags & ZAF_FILE_GABI_COMPRESS) && name.size() > 1 &&
      name[1] == 'd') {
    name.insert(1, "z");
    char *copy = static_cast<char *>(zaf_pool_alloc(file, name.size() + 1));
    if (!copy) return false;
    memcpy(copy, name.c_str(), name.size() + 1);
    section->name = copy;
  }
  uint64_t index = zaf_elf_strpool_add(output_of(file)->section_names, section->name, false);
  if (index == UINT64_MAX) return false;
  header->name = static_cast<uint32_t>(index);
  elf_sect_data *data = zaf_elf_section_data(section);
  if (data->rel_header.hdr && !zaf_elf_reloc_section_name(file, data->rel_header.hdr, section->name, false)) return false;
  if (data->rela_header.hdr && !zaf_elf_reloc_section_name(file, data->rela_header.hdr, section->name, true)) return false;
  return true;
}

}  // namespace

// Completes a file after its layout: relocations, delayed sections, names, contents, and the
// headers last. It performs the layout itself if nothing has triggered it yet. A file opened in
// both directions is left as it is after that.
bool zaf_elf_write_contents(zaf_file *file) {
  if (!file->output_started && !_zaf_elf_lay_out_file(file, nullptr)) return false;
  if (file->direction == ZAF_DIRECTION_BOTH) return true;
  elf_file_data *data = zaf_elf_data(file);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops *ops = backend->class_ops;
  elf_output_data *output = data->output;

  bool failed = false;
  // Relocation records are built before the delayed headers get their offsets, because their space
  // is reserved from the sizes in those headers.
  for (zaf_sect *s = file->sections; s; s = s->next) ops->write_relocs(file, s, &failed);
  if (failed) return false;

  uint64_t offset = output->next_file_pos;
  bool align = is_executable_shape(file);
  if (!(file->flags & ZAF_FILE_NO_SECTION_HEADERS)) {
    for (uint32_t i = 1; i < data->section_count; i++) {
      elf_shdr_rec *h = data->section_headers[i];
      if (h->offset != PLACED_LATER || h->type == SHT_REL || h->type == SHT_RELA || is_special(data, h)) continue;
      zaf_sect *s = h->section;
      if (!s) continue;
      if (h->name == NAME_DELAYED && !name_compressed_section(file, h, s)) return false;
      // Compression may have changed the size, so it is read again from the section. The buffer
      // moves to the header, and the loop further down writes it from there.
      h->size = s->size;
      h->contents = s->contents;
      s->contents = nullptr;
      offset = zaf_elf_place_header_at(h, offset, align, ops->log_file_align);
    }
  }
  // Relocation records placed now.
  for (uint32_t i = 1; i < data->section_count; i++) {
    elf_shdr_rec *h = data->section_headers[i];
    if (h->offset == PLACED_LATER && (h->type == SHT_REL || h->type == SHT_RELA) && !is_special(data, h))
      offset = zaf_elf_place_header_at(h, offset, align, ops->log_file_align);
  }

  // All names must be in the pool by now: the table's size and the offsets read below are fixed by
  // this step. The section header table follows the names, at the next aligned offset.
  zaf_elf_strpool_finish(output->section_names);
  data->shstrtab_header.size = zaf_elf_strpool_size(output->section_names);
  offset = zaf_elf_place_header_at(&data->shstrtab_header, offset, true, 0);
  uint64_t step = uint64_t{1} << ops->log_file_align;
  uint64_t shoff = (offset + step - 1) & ~(step - 1);
  data->header.shoff = shoff < offset ? UINT64_MAX : shoff;
  output->next_file_pos = data->header.shoff + uint64_t{data->header.shnum} * data->header.shentsize;

  for (uint32_t i = 1; i < data->section_count; i++) {
    elf_shdr_rec *h = data->section_headers[i];
    if (!(file->flags & ZAF_FILE_NO_SECTION_HEADERS))
      h->name = h->name ? static_cast<uint32_t>(zaf_elf_strpool_offset(output->section_names, h->name)) : 0;
    if (backend->process_section_header && !backend->process_section_header(file, h)) return false;
    // Headers without a buffer are passed over, because their bytes were written directly or they
    // have none. The section-name table comes from the pool below.
    if (h->contents && h != &data->shstrtab_header && h->type != SHT_NOBITS) {
      if (zaf_io_seek(file, static_cast<int64_t>(h->offset), SEEK_SET) != 0 ||
          zaf_io_write(h->contents, h->size, file) != static_cast<int64_t>(h->size))
        return false;
    }
  }
  if (zaf_io_seek(file, static_cast<int64_t>(data->shstrtab_header.offset), SEEK_SET) != 0 ||
      !zaf_elf_strpool_write(file, output->section_names))
    return false;
  // The headers are written last, as the finishing step can still change them, for example the OS
  // ABI byte or the links set by zaf_elf_vxworks_final_write_processing.
  auto finish = backend->final_write_processing ? backend->final_write_processing : zaf_elf_finish_output_header;
  if (!finish(file) || !ops->write_headers(file)) return false;
  if (output->after_headers_hook && !output->after_headers_hook(file)) return false;
  return output->last_write_hook ? output->last_write_hook(file) : true;
}

bool zaf_elf_write_core_contents(zaf_file *file) { return zaf_elf_write_contents(file); }

// The first call lays out the file, even for zero bytes, so section sizes must be settled
// beforehand. Sections with an offset are written to the file directly. Delayed ones are collected
// in memory, since they may still be compressed, and the range is checked against the size the
// layout recorded.
bool zaf_elf_store_section_contents(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                                    uint64_t count) {
  if (!file->output_started && !_zaf_elf_lay_out_file(file, nullptr)) return false;
  if (count == 0) return true;
  elf_shdr_rec &h = zaf_elf_section_data(section)->header;
  if (h.offset != PLACED_LATER) return _zaf_generic_write_section_contents(file, section, data, offset, count);
  // Data for .ctf sections is accepted without being stored; their size and contents are taken
  // from the section when the file is completed.
  if (is_ctf_name(section->name)) return true;
  if (static_cast<int64_t>(offset + count) > static_cast<int64_t>(h.size)) {
    _zaf_report_error("%pB:%pA: error: attempting to write over the end of the section", file, section);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  unsigned char *buffer = h.contents ? h.contents : section->contents;
  if (!buffer) {
    _zaf_report_error("%pB:%pA: error: attempting to write section into an empty buffer", file, section);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  memcpy(buffer + offset, data, count);
  return true;
}

// Tells how many bytes the headers take before the layout exists. The number of segments is used
// if a map is present, otherwise an estimate. The result is remembered, and place_segments must
// later fit its headers into that room. Relocatable output has no program headers.
int zaf_elf_headers_size(zaf_file *file, zaf_link_params *params) {
  const elf_class_ops *ops = zaf_elf_backend(file)->class_ops;
  if (params && params->output_kind == ZAF_LINK_RELOCATABLE) return ops->ehdr_size;
  elf_output_data *output = output_of(file);
  if (output && output->program_header_size <= 0) {
    uint64_t segments = 0;
    for (const elf_segment_map *m = output->segment_map; m; m = m->next) segments++;
    output->program_header_size = static_cast<int64_t>(segments ? segments * ops->phdr_size
                                                                 : get_program_header_size(file, params));
  }
  return ops->ehdr_size + static_cast<int>(output ? output->program_header_size : 0);
}

// Sets the OS ABI byte, taking the backend's value if none is present. GNU features then need a
// matching ABI: an unset one becomes GNU, and GNU and FreeBSD are accepted. With other values,
// each feature in use is reported before the call fails, so the user sees them all at once.
bool zaf_elf_finish_output_header(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  uint8_t &osabi = data->header.ident[EI_OSABI];
  if (osabi == 0) osabi = static_cast<uint8_t>(backend->elf_osabi);
  uint8_t features = data->osabi_features;
  if (features == 0) return true;
  if (osabi == 0) {
    osabi = ELFOSABI_GNU;
    return true;
  }
  if (osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) return true;
  if (features & ELF_FEATURE_MBIND)
    _zaf_report_error("GNU_MBIND section is supported only by GNU and FreeBSD targets");
  if (features & ELF_FEATURE_IFUNC)
    _zaf_report_error("symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets");
  if (features & ELF_FEATURE_UNIQUE)
    _zaf_report_error("symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets");
  if (features & ELF_FEATURE_RETAIN)
    _zaf_report_error("GNU_RETAIN section is supported only by GNU and FreeBSD targets");
  zaf_set_error(ZAF_E_CANNOT_HANDLE);
  return false;
}

// A position-independent executable keeps its dynamic type only if some load starts at address 0.
// One linked at another base, or without program headers, is marked ET_EXEC. Other outputs are
// left alone.
bool zaf_elf_adjust_file_type(zaf_file *file, zaf_link_params *params) {
  if (!params || params->output_kind != ZAF_LINK_PIE) return true;
  elf_file_data *data = zaf_elf_data(file);
  bool low = false;
  for (uint32_t i = 0; i < data->header.phnum; i++)
    if (data->program_headers[i].type == PT_LOAD && data->program_headers[i].vaddr == 0) low = true;
  if (data->header.phnum == 0 || !low) data->header.type = ET_EXEC;
  return true;
}

int zaf_elf_default_reloc_class(zaf_link_params *, const zaf_sect *, const elf_rel_rec *) { return 0; }

// With a separate GOT for the PLT, relocations named after .plt really apply to the GOT slots, so
// .got.plt is returned, or .got if that is absent. number_sections uses this to set sh_info of
// .rela.plt.
zaf_sect *zaf_elf_section_for_dynamic_tag(zaf_file *file, zaf_link_params *, const char *name) {
  if ((zaf_elf_backend(file)->flags & ELF_BACKEND_SEPARATE_GOT_PLT) && strcmp(name, ".plt") == 0) {
    if (zaf_sect *s = zaf_find_section(file, ".got.plt")) return s;
    return zaf_find_section(file, ".got");
  }
  return zaf_find_section(file, name);
}

// Frees what was allocated outside the file's pool. The pointers are cleared so that a second
// close finds nothing to free; the name pool may be absent if the file was never laid out.
bool zaf_elf_close_file(zaf_file *file) {
  if (file->format_data && (file->format == ZAF_FORMAT_OBJECT || file->format == ZAF_FORMAT_CORE)) {
    free(zaf_elf_data(file)->sorted_symbol_index);  // the section symbol index a link kept
    zaf_elf_data(file)->sorted_symbol_index = nullptr;
    if (elf_output_data *output = zaf_elf_data(file)->output; output && output->section_names) {
      zaf_elf_strpool_free(output->section_names);
      output->section_names = nullptr;
    }
  }
  return _zaf_generic_on_close(file);
}

// ---- Globals of a linked output -------------------------------------------------------

uint64_t zaf_elf_keep_linked_globals(zaf_file *file, zaf_link_params *params, zaf_sym **symbols, uint64_t count) {
  if (!symbols) return 0;
  zaf_link_symtab *table = params ? params->symtab : nullptr;
  uint64_t kept = 0;
  for (uint64_t i = 0; table && i < count; i++) {
    zaf_sym *symbol = symbols[i];
    if (!symbol || !symbol->name || !zaf_elf_sym_is_global(file, symbol)) continue;
    const auto *entry = static_cast<const zaf_link_sym *>(zaf_strhash_lookup(table, symbol->name, false, false));
    if (!entry || (entry->type != ZAF_LINK_ENTRY_DEFINED && entry->type != ZAF_LINK_ENTRY_WEAK_DEFINED) ||
        (entry->flags & (ZAF_LINK_SYM_LINKER_DEFINED | ZAF_LINK_SYM_SCRIPT_DEFINED)))
      continue;
    symbols[kept++] = symbol;
  }
  symbols[kept] = nullptr;
  return kept;
}
