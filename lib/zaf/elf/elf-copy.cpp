// Copying what the generic section and symbol records cannot hold from one
// ELF file into another: header data, section types, flags, links and
// groups, the reserved section indexes of symbols, and the segment layout.
#include <algorithm>
#include <cstdint>

#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// Accepts a null file, so callers may pass an owner pointer unchecked; format_data must exist
// before zaf_elf_data is worth reading.
bool has_elf_data(const zaf_file *file) {
  return file && file->target->format_flavour == ZAF_FLAVOUR_ELF && file->format_data;
}

bool both_elf(const zaf_file *a, const zaf_file *b) { return has_elf_data(a) && has_elf_data(b); }

// SHT_LOOS is 0x60000000, so this covers the OS, processor and application ranges together.
bool os_or_proc_type(uint32_t type) { return type > 0x5fffffff; }

// SHF_INFO_LINK is left out of comparisons because zaf_elf_copy_shdr_links may set it on an output
// header later.
uint64_t without_info_link(uint64_t flags) { return flags & ~SHF_INFO_LINK; }

// Null stands for an index out of range, an absent table and an empty slot alike; map_index
// reports all three as a failed lookup.
elf_shdr_rec *input_header_at(const elf_file_data *data, uint64_t index) {
  return index < data->section_count && data->section_headers ? data->section_headers[index] : nullptr;
}

}  // namespace

// ---- Section headers ----------------------------------------------------------------------

uint32_t zaf_elf_find_output_shdr(zaf_file *output, const elf_shdr_rec *header, uint32_t hint) {
  // Index 0 is the reserved null section in ELF, which leaves 0 free to mean "no match".
  if (!header) {
    ZAF_ASSERT(header);
    return 0;
  }
  const elf_file_data *out = zaf_elf_data(output);
  if (!out->section_headers) return 0;
  // Symbol and string tables may change size in a copy, so only for them is the size ignored.
  // Address and offset are not compared, so several headers can match.
  auto matches = [header](const elf_shdr_rec *h) {
    return h && h->type == header->type && without_info_link(h->flags) == without_info_link(header->flags) &&
           h->addralign == header->addralign && h->entsize == header->entsize &&
           (h->type == SHT_SYMTAB || h->type == SHT_STRTAB || h->size == header->size);
  };
  // The hint is the input index. If input section 5 still matches output header 5, that one wins
  // over an equal header at 3; otherwise the scan from 1 gives the lowest match.
  if (hint != 0 && hint < out->section_count && matches(out->section_headers[hint])) return hint;
  for (uint32_t i = 1; i < out->section_count; i++)
    if (matches(out->section_headers[i])) return i;
  return 0;
}

namespace {

// Stores the output index matching input header number index in slot, or
// reports message (with the output file and section number).
void map_index(zaf_file *input, zaf_file *output, uint32_t index, uint32_t *slot, const char *message,
               uint32_t number) {
  // On failure the slot keeps its old value and the problem is only reported; the caller carries
  // on.
  const elf_shdr_rec *header = input_header_at(zaf_elf_data(input), index);
  const uint32_t mapped = header ? zaf_elf_find_output_shdr(output, header, index) : 0;
  if (mapped != 0)
    *slot = mapped;
  else
    _zaf_report_error(message, output, static_cast<int>(number));
}

}  // namespace

// True means the output header is settled, which ends the search in zaf_elf_copy_file_header_info.
// False comes only from a link beyond the input's section table and lets that search try another
// input header.
bool zaf_elf_copy_shdr_links(zaf_file *input, zaf_file *output, const elf_shdr_rec *input_header,
                             elf_shdr_rec *output_header, uint32_t number, const elf_backend_ops *backend) {
  // Here the input's numbers are taken without mapping, and only into fields that are still zero.
  if (output_header->type == SHT_NOBITS) {
    if (output_header->link == 0) output_header->link = input_header->link;
    if (output_header->info == 0) output_header->info = input_header->info;
    return true;
  }
  // The backend goes first: when its hook returns true, the generic mapping below is skipped.
  const bool hook = backend->copy_special_section_fields &&
                    backend->copy_special_section_fields(input, output, input_header, output_header);
  if (hook) return true;
  const elf_file_data *in = zaf_elf_data(input);
  if (input_header->link != 0) {
    if (input_header->link >= in->section_count) {
      _zaf_report_error("%pB: invalid sh_link field (%d) in section number %d", input,
                        static_cast<int>(input_header->link), static_cast<int>(number));
      return hook;
    }
    map_index(input, output, input_header->link, &output_header->link,
              "%pB: failed to find link section for section %d", number);
  }
  if (input_header->info != 0) {
    // With SHF_INFO_LINK, sh_info is a section index and must be looked up: 7 may become 5.
    // Without it the number means something else, and 7 stays 7.
    if (input_header->flags & SHF_INFO_LINK) {
      map_index(input, output, input_header->info, &output_header->info,
                "%pB: failed to find info section for section %d", number);
      output_header->flags |= SHF_INFO_LINK;
    } else {
      output_header->info = input_header->info;
    }
  }
  return true;
}

// ---- File header ---------------------------------------------------------------------------

bool zaf_elf_copy_file_header_info(zaf_file *input, zaf_file *output) {
  if (!both_elf(input, output)) return true;
  elf_file_data *in = zaf_elf_data(input);
  elf_file_data *out = zaf_elf_data(output);
  // Flags already set on the output win over the input's, whereas gp and the OS ABI below are
  // overwritten on each call.
  if (out->output && !out->output->header_flags_set) {
    out->header.flags = in->header.flags;
    out->output->header_flags_set = 1;
  }
  out->gp = in->gp;
  out->header.ident[EI_OSABI] = in->header.ident[EI_OSABI];
  if (in->header.ident[EI_ABIVERSION] != 0) out->header.ident[EI_ABIVERSION] = in->header.ident[EI_ABIVERSION];
  _zaf_elf_copy_obj_attributes(input, output);
  // Without both header tables only the file header fields above are copied, and that still counts
  // as success.
  if (!in->section_headers || !out->section_headers) return true;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  for (uint32_t i = 1; i < out->section_count; i++) {
    elf_shdr_rec *oh = out->section_headers[i];
    if (!oh || !oh->section) continue;
    // Other standard types are passed over; only these have links and info filled in here.
    if (!os_or_proc_type(oh->type) && oh->type != SHT_NOBITS) continue;
    if (oh->link != 0 && oh->info != 0) continue;
    bool matched = false;
    // First choice is an input section that was really mapped to this output section.
    for (uint32_t j = 1; j < in->section_count && !matched; j++) {
      const elf_shdr_rec *ih = in->section_headers[j];
      if (ih && ih->section && ih->section->output_section == oh->section)
        matched = zaf_elf_copy_shdr_links(input, output, ih, oh, i, backend);
    }
    // Otherwise an input header is recognised by its fields, here including the address. A NOBITS
    // output may pair with any input type, so a section that lost its contents in the copy can
    // still be found.
    for (uint32_t j = 1; j < in->section_count && !matched; j++) {
      const elf_shdr_rec *ih = in->section_headers[j];
      if (!ih || (oh->type != SHT_NOBITS && ih->type != oh->type)) continue;
      if (without_info_link(ih->flags) != without_info_link(oh->flags) || ih->addralign != oh->addralign ||
          ih->entsize != oh->entsize || ih->size != oh->size || ih->addr != oh->addr)
        continue;
      // A header with the same link and info would add nothing, so the search goes on to one that
      // might.
      if (ih->link == oh->link && ih->info == oh->info) continue;
      matched = zaf_elf_copy_shdr_links(input, output, ih, oh, i, backend);
    }
    // As a last resort the hook is called with a null input header, which it must be able to
    // handle.
    if (!matched && os_or_proc_type(oh->type) && backend->copy_special_section_fields)
      (void)backend->copy_special_section_fields(input, output, nullptr, oh);
  }
  return true;
}

// ---- Sections -----------------------------------------------------------------------------

bool zaf_elf_init_section_copy(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                               zaf_sect *output_section, zaf_link_params *params) {
  if (!both_elf(input, output)) return true;
  if (!output_section->format_data || !input_section->format_data) {
    ZAF_ASSERT(output_section->format_data);
    return true;
  }
  elf_sect_data *isd = zaf_elf_section_data(input_section);
  elf_sect_data *osd = zaf_elf_section_data(output_section);
  const elf_shdr_rec &ih = isd->header;
  elf_shdr_rec &oh = osd->header;
  // Null params, as passed by zaf_elf_copy_section_info, mean a plain copy and count as not
  // converting.
  const bool converting = params && params->output_kind != ZAF_LINK_RELOCATABLE;
  // These generic types are reset so that the input's more exact type can replace them; any other
  // type already chosen stays.
  if (oh.type == SHT_NOTE || oh.type == SHT_NOBITS || oh.type == SHT_PROGBITS) oh.type = SHT_NULL;
  if (oh.type == SHT_NULL) {
    // A plain copy needs identical flags. A final link also tolerates differences inside the mask:
    // 0x4 passes, but 0x5 leaves bit 0x1 over and the type stays SHT_NULL.
    const uint32_t differ = output_section->flags ^ input_section->flags;
    if (differ == 0 || (converting && (differ & ~uint32_t{0xe0004}) == 0)) oh.type = ih.type;
  }
  oh.flags |= ih.flags & (SHF_MASKOS | SHF_MASKPROC);
  if ((zaf_elf_data(output)->osabi_features & ELF_FEATURE_MBIND) && (ih.flags & SHF_GNU_MBIND)) oh.info = ih.info;
  // Membership is dropped when the link resolves groups, or when the group section was made by the
  // linker.
  if (!(params && params->resolve_section_groups) &&
      !(isd->group_section && (isd->group_section->flags & ZAF_SECT_LINKER_MADE))) {
    if (ih.flags & SHF_GROUP) oh.flags |= SHF_GROUP;
    // The pointer is copied as it is, so the output section's chain leads into the input file's
    // sections. The same holds for linked_to below.
    osd->next_in_group = isd->next_in_group;
    osd->group_signature = isd->group_signature;
    // The writer marks a section as a group member by its group section:
    // the copy's is the output of the input's, once that exists.
    const zaf_sect *group = isd->group_section;
    if (group && group->output_section && group->output_section->owner == output)
      osd->group_section = group->output_section;
  }
  // The flag describes the bytes, so it is carried only when they are not decompressed on reading
  // and no final link is made.
  if (!converting && !(input->flags & ZAF_FILE_DECOMPRESS)) oh.flags |= ih.flags & SHF_COMPRESSED;
  oh.flags |= ih.flags & SHF_LINK_ORDER;
  osd->linked_to = isd->linked_to;
  output_section->use_rela = input_section->use_rela;
  return true;
}

bool zaf_elf_copy_section_info(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                               zaf_sect *output_section) {
  if (!both_elf(input, output)) return true;
  if (!input_section->format_data || !output_section->format_data)
    return zaf_elf_init_section_copy(input, input_section, output, output_section, nullptr);
  const elf_shdr_rec &ih = zaf_elf_section_data(input_section)->header;
  elf_shdr_rec &oh = zaf_elf_section_data(output_section)->header;
  oh.entsize = ih.entsize;
  // In these types sh_info is a count or a symbol index, not a section index, so it needs no
  // mapping.
  if (ih.type == SHT_SYMTAB || ih.type == SHT_DYNSYM || ih.type == SHT_GNU_verdef || ih.type == SHT_GNU_verneed)
    oh.info = ih.info;
  return zaf_elf_init_section_copy(input, input_section, output, output_section, nullptr);
}

// ---- Symbols ------------------------------------------------------------------------------

bool zaf_elf_copy_symbol_info(zaf_file *input, zaf_sym *input_symbol, zaf_file *output, zaf_sym *output_symbol) {
  if (!both_elf(input, output)) return true;
  // Both symbols are checked before elf_symbol_of is applied to them, since it is meant for
  // symbols backed by an ELF record.
  if ((input_symbol->flags & ZAF_SYM_SYNTHETIC) || !has_elf_data(input_symbol->owner)) return true;
  if ((output_symbol->flags & ZAF_SYM_SYNTHETIC) || !output_symbol->owner ||
      output_symbol->owner->target->format_flavour != ZAF_FLAVOUR_ELF)
    return true;
  const elf_sym_wrap *in = elf_symbol_of(input_symbol);
  // Only absolute symbols that still carry a section index matter. Excluding 0 also keeps a table
  // recorded as index 0 from matching.
  if (input_symbol->section != &zaf_abs_section || in->internal.shndx == 0) return true;
  const elf_file_data *data = zaf_elf_data(input_symbol->owner);
  const auto index = static_cast<uint32_t>(in->internal.shndx);
  uint32_t marker = index;
  // The input's index for such a table may not hold in the output, so a marker records its role
  // instead: with the symbol table at 30, index 30 becomes 0xffffff40. The first match wins, so a
  // string table serving both symbols and section names gets 0xffffff42.
  if (index == data->symtab_index)
    marker = 0xffffff40;
  else if (index == data->dynsym_index)
    marker = 0xffffff41;
  else if (index == data->symtab_header.link)
    marker = 0xffffff42;
  else if (index == data->header.shstrndx)
    marker = 0xffffff43;
  else
    for (const elf_shndx_rec *x = data->shndx_list; x; x = x->next)
      if (x->index == index) marker = 0xffffff44;
  if (marker != index) elf_symbol_of(output_symbol)->internal.shndx = static_cast<int32_t>(marker);
  return true;
}

// ---- Groups -------------------------------------------------------------------------------

bool zaf_elf_fixup_groups(zaf_file *file, zaf_sect *removed) {
  // With a removed section, members sent to it are counted and the group itself shrinks. With
  // null, members sharing the group's output section are counted and that output section shrinks.
  for (zaf_sect *group = file->sections; group; group = group->next) {
    if (!group->format_data || zaf_elf_section_data(group)->header.type != SHT_GROUP) continue;
    zaf_sect *const first = zaf_elf_section_data(group)->next_in_group;
    uint64_t count = 0;
    zaf_sect *member = first;
    while (member && member->format_data) {
      elf_sect_data *md = zaf_elf_section_data(member);
      const bool goes = removed ? member->output_section == removed
                                : member->output_section && member->output_section == group->output_section;
      if (goes) {
        // A group holds a 4-byte flag word, then 4 bytes per member. Relocation sections in the
        // group have their own entries: losing a member and its rela section takes a 16-byte group
        // to 8.
        count += 4;
        for (const elf_shdr_rec *r : {md->rel_header.hdr, md->rela_header.hdr})
          if (r && (r->flags & SHF_GROUP)) count += 4;
        if (!removed) {
          md->header.flags &= ~SHF_GROUP;
          md->group_signature = nullptr;
        }
      }
      member = md->next_in_group;
      // The members normally form a ring, so returning to the first one ends the walk; a null link
      // ends it too.
      if (member == first) break;
    }
    if (count == 0) continue;
    if (removed) {
      // raw_size keeps the size from before the first shrink; later calls leave it alone.
      if (group->raw_size == 0) group->raw_size = group->size;
      group->size = group->size > count ? group->size - count : 0;
      // At 4 bytes or less no member is left beside the flag word, so the whole group is excluded.
      if (group->size < 5) {
        group->flags |= ZAF_SECT_EXCLUDE;
        group->size = 0;
      }
    } else if (zaf_sect *out = group->output_section) {
      out->size = out->size > count ? out->size - count : 0;
      if (out->size <= 4) {
        out->size = 0;
        out->flags |= ZAF_SECT_EXCLUDE;
      }
    }
  }
  return true;
}
