// SFrame sections in ELF links: each input .sframe section is decoded once
// after layout, its FDEs tied to the relocations that give their function
// starts and marked when their functions were discarded; the final link
// merges the kept FDEs into one encoder, start addresses rewritten for the
// output, and writes the merged image into the output .sframe section.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/link/elflink.h"
#include "zaf/elf/sframe.h"
#include "zaf/libzaf.h"

namespace {

zaf_sframe_input_info *input_info(const zaf_sect *section) {
  if (section->info_kind != ELF_KIND_SFRAME) return nullptr;
  return static_cast<zaf_sframe_input_info *>(zaf_elf_section_data(section)->kind_data);
}

bool is_relocatable(const zaf_link_params *params) { return params->output_kind == ZAF_LINK_RELOCATABLE; }

uint64_t cookie_reloc_count(const elf_reloc_cookie *cookie) {
  return cookie && cookie->begin && cookie->end > cookie->begin ? static_cast<uint64_t>(cookie->end - cookie->begin)
                                                                : 0;
}

// A linker-made section without relocations: its FDE starts are not tied
// to relocations.
bool made_without_relocs(const zaf_sect *section, const elf_reloc_cookie *cookie) {
  return (section->flags & ZAF_SECT_LINKER_MADE) && cookie_reloc_count(cookie) == 0;
}

// The signed 32-bit word at offset of contents, when its 4 bytes lie inside
// the section.
bool read_field(zaf_file *file, const zaf_sect *section, const unsigned char *contents, uint64_t offset,
                int32_t *value) {
  if (offset > section->size || section->size - offset < 4) return false;
  *value = static_cast<int32_t>(file->target->read_s32(contents + offset));
  return true;
}

// Adds a parsed input's decoder to those the link table releases; false
// when there is no memory for it.
bool track_decoder(elf_link_symtab *table, sframe_decoder *decoder) {
  if (!table) return true;
  elf_sframe_output &out = table->sframe_info;
  if (out.decoder_count == out.decoder_capacity) {
    const uint32_t capacity = out.decoder_capacity ? out.decoder_capacity * 2 : 16;
    if (capacity <= out.decoder_capacity) return false;
    void *grown = realloc(out.decoders, sizeof(sframe_decoder *) * size_t{capacity});
    if (!grown) return false;
    out.decoders = static_cast<sframe_decoder **>(grown);
    out.decoder_capacity = capacity;
  }
  out.decoders[out.decoder_count++] = decoder;
  return true;
}

// Releases an input's decoder, clearing its slot among the table's.  Inputs
// merge in the order they were parsed, so the search starts where the last
// one ended.
void release_decoder(elf_link_symtab *table, sframe_decoder **decoder) {
  elf_sframe_output &out = table->sframe_info;
  for (uint32_t n = 0; n < out.decoder_count; n++) {
    const uint32_t i = (out.merge_cursor + n) % out.decoder_count;
    if (out.decoders[i] != *decoder) continue;
    out.decoders[i] = nullptr;
    out.merge_cursor = i + 1;
    break;
  }
  sframe_decoder_release(decoder);
}

}  // namespace

bool zaf_elf_sframe_parse(zaf_file *file, zaf_link_params *params, zaf_sect *section, elf_reloc_cookie *cookie) {
  if (section->size == 0 || !(section->flags & ZAF_SECT_CONTENTS) || section->info_kind != 0 ||
      section->output_section == &zaf_abs_section)
    return false;

  unsigned char *contents = nullptr;
  sframe_decoder *decoder = nullptr;
  zaf_sframe_input_info *info = nullptr;
  const bool ok = [&] {
    if (!zaf_elf_map_contents(file, section, &contents)) return false;
    info = zaf_pool_new<zaf_sframe_input_info>(file, 1);
    if (!info) return false;
    int error = 0;
    decoder = sframe_decode(reinterpret_cast<const char *>(contents), section->size, &error);
    if (!decoder) return false;
    const uint32_t fde_count = sframe_decoder_fde_count(decoder);
    // The FDE table lies inside the section, so the count is bounded by
    // the section's size.
    info->entries = zaf_pool_new<zaf_sframe_fde_entry>(file, fde_count);
    if (!info->entries && fde_count) return false;
    info->fde_count = fde_count;
    return track_decoder(zaf_elf_link_table(params), decoder);
  }();
  if (!ok) {
    if (contents) _zaf_elf_munmap_section_contents(section, contents);
    sframe_decoder_release(&decoder);
    _zaf_report_error("error in %pB(%pA); no .sframe will be created", file, section);
    return false;
  }

  if (!made_without_relocs(section, cookie)) {
    const uint64_t relocs = cookie_reloc_count(cookie);
    uint32_t i = 0;
    for (; i < info->fde_count && i < relocs; i++) {
      info->entries[i].reloc_offset = static_cast<uint32_t>(cookie->begin[i].offset);
      info->entries[i].reloc_index = i;
    }
    if (i < info->fde_count) {
      // The relocations ran out: the rest have no start relocation (offset
      // 0) and point past the last one.
      ZAF_ELFLINK_ASSERT(false);
      for (; i < info->fde_count; i++) {
        info->entries[i].reloc_offset = 0;
        info->entries[i].reloc_index = static_cast<uint32_t>(relocs < UINT32_MAX ? relocs : UINT32_MAX);
      }
    } else if (relocs > info->fde_count) {
      ZAF_ELFLINK_ASSERT(false);
    }
  }

  info->decoder = decoder;
  zaf_elf_section_data(section)->kind_data = info;
  section->info_kind = ELF_KIND_SFRAME;
  _zaf_elf_munmap_section_contents(section, contents);
  return true;
}

bool zaf_elf_sframe_discard(zaf_sect *section, bool (*deleted)(uint64_t offset, void *cookie),
                            elf_reloc_cookie *cookie) {
  zaf_sframe_input_info *info = input_info(section);
  if (!info || !deleted || !cookie || made_without_relocs(section, cookie)) return false;
  const uint64_t relocs = cookie_reloc_count(cookie);
  bool changed = false;
  for (uint32_t i = 0; i < info->fde_count; i++) {
    zaf_sframe_fde_entry &entry = info->entries[i];
    ZAF_ELFLINK_ASSERT(entry.reloc_offset != 0);
    cookie->current = entry.reloc_index < relocs ? cookie->begin + entry.reloc_index : cookie->end;
    if (!entry.deleted && deleted(entry.reloc_offset, cookie)) {
      entry.deleted = true;
      changed = true;
    }
  }
  return changed;
}

bool zaf_elf_sframe_set_output(zaf_file *output, zaf_link_params *) {
  zaf_sect *section = output ? zaf_find_section(output, ".sframe") : nullptr;
  elf_file_data *data = section ? zaf_elf_data(output) : nullptr;
  if (!data || !data->output) return false;
  data->output->sframe_section = section;
  return true;
}

bool zaf_elf_sframe_merge(zaf_file *file, zaf_link_params *params, zaf_sect *section, unsigned char *contents) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_sframe_input_info *info = input_info(section);
  if (!table || !info || !info->decoder) return false;
  sframe_decoder *decoder = info->decoder;
  elf_sframe_output &out = table->sframe_info;

  if (!out.encoder) {
    const uint8_t abi = sframe_decoder_abi(decoder);
    if (abi == 0) return false;
    int error = 0;
    out.encoder = sframe_encoder_new(SFRAME_VERSION_2, 0, abi, sframe_decoder_fixed_fp(decoder),
                                     sframe_decoder_fixed_ra(decoder), &error);
    if (!out.encoder) return false;
  }
  if (!out.section) {
    out.section = params->output ? zaf_find_section(params->output, ".sframe") : nullptr;
    if (!out.section) return false;
  }
  sframe_encoder *encoder = out.encoder;
  if (sframe_decoder_abi(decoder) != sframe_encoder_abi(encoder)) {
    _zaf_report_error("input SFrame sections with different abi prevent .sframe generation");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (sframe_decoder_version(decoder) != SFRAME_VERSION_2 ||
      sframe_decoder_version(decoder) != sframe_encoder_version(encoder)) {
    _zaf_report_error("input SFrame sections with different format versions prevent .sframe generation");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  const bool relocatable = is_relocatable(params);
  const bool linker_made = (section->flags & ZAF_SECT_LINKER_MADE) != 0;
  const uint32_t header_size = sframe_decoder_header_size(decoder);
  if (linker_made && !relocatable) ZAF_ELFLINK_ASSERT(info->fde_count <= 2);
  const uint32_t base = sframe_encoder_fde_count(encoder);
  uint32_t added = 0;
  for (uint32_t i = 0; i < info->fde_count; i++) {
    uint32_t fre_count = 0, func_size = 0;
    int32_t start = 0;
    unsigned char func_info = 0, rep_size = 0;
    if (sframe_decoder_fde_info_v2(decoder, i, &fre_count, &func_size, &start, &func_info, &rep_size) != 0)
      continue;
    if (info->entries[i].deleted) continue;

    if (!relocatable) {
      uint64_t field = 0;
      bool second = false;
      uint64_t second_field = 0;
      if (linker_made) {
        field = header_size;
        if (i > 0) {
          second = true;
          second_field = header_size + uint64_t{20} * i;
        }
      } else {
        field = info->entries[i].reloc_offset;
      }
      if (!contents) {
        ZAF_ELFLINK_ASSERT(false);
        continue;
      }
      ZAF_ELFLINK_ASSERT(field != 0);
      int32_t value = 0, second_value = 0;
      // A field whose 4 bytes do not lie inside the section gives no start:
      // the FDE goes with its FREs.
      if (!read_field(file, section, contents, field, &value) ||
          (second && !read_field(file, section, contents, second_field, &second_value))) {
        ZAF_ELFLINK_ASSERT(false);
        continue;
      }
      start = static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(second_value) +
                                   static_cast<uint32_t>(section->output_offset) + static_cast<uint32_t>(field));
    }

    if (sframe_encoder_add_fde_v2(encoder, start, func_size, func_info, rep_size, fre_count) != 0) {
      // FREs must not land on another function's FDE.
      ZAF_ELFLINK_ASSERT(false);
      added++;
      continue;
    }
    added++;
    // FREs that do not decode are dropped; once one runs past the FRE
    // bytes no later one can be read.
    uint64_t pos = 0;
    for (uint32_t j = 0; j < fre_count; j++) {
      sframe_fre fre{};
      const int got = sframe_decoder_next_fre(decoder, i, &pos, &fre);
      if (got < 0) break;
      if (got > 0) continue;
      if (sframe_encoder_add_fre(encoder, base + added - 1, &fre) != 0) ZAF_ELFLINK_ASSERT(false);
    }
  }

  release_decoder(table, &info->decoder);
  return true;
}

bool zaf_elf_sframe_write(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !table->sframe_info.section) return true;
  elf_sframe_output &out = table->sframe_info;
  zaf_sect *section = out.section;

  size_t size = 0;
  int error = 0;
  const char *image = sframe_encoder_write_sframe(out.encoder, &size, &error);
  // The image must fit the space the layout gave the section: FDEs that
  // shared FREs in their inputs each get a copy of them.
  const uint64_t room = section->size;
  if (image && size > room) {
    _zaf_report_error("%pB: merged .sframe of %lu bytes does not fit the %lu bytes laid out for it", output,
                      static_cast<unsigned long>(size), static_cast<unsigned long>(room));
    zaf_set_error(ZAF_E_BAD_VALUE);
    sframe_encoder_release(&out.encoder);
    out.section = nullptr;
    return false;
  }
  section->size = image ? size : 0;
  // The output section itself unless the section is an input placed in one.
  zaf_sect *target = section->output_section && section->output_section != &zaf_abs_section
                         ? section->output_section
                         : section;
  const bool ok = section->size == 0 ||
                  zaf_section_write_contents(output, target, image, section->output_offset, section->size);
  if (ok && !is_relocatable(params)) {
    if (elf_sect_data *data = zaf_elf_section_data(section)) data->header.size = section->size;
  }
  sframe_encoder_release(&out.encoder);
  out.section = nullptr;
  return ok;
}

bool zaf_elf_sframe_inputs_present(zaf_link_params *params) {
  zaf_sect *out = params && params->output ? zaf_find_section(params->output, ".sframe") : nullptr;
  if (!out) return false;
  for (const zaf_sect *input = zaf_elf_first_chained_input(out); input; input = zaf_elf_next_chained_input(input))
    if (input->size > sizeof(sframe_header)) return true;
  return false;
}

void _zaf_elf_sframe_free(elf_link_symtab *table) {
  elf_sframe_output &out = table->sframe_info;
  sframe_encoder_release(&out.encoder);
  out.section = nullptr;
  for (uint32_t i = 0; i < out.decoder_count; i++) sframe_decoder_release(&out.decoders[i]);
  free(out.decoders);
  out = elf_sframe_output{};
}
