// The close of an ARM link: the ELF final link, then the stub and glue
// sections it does not know about; every section's contents rewritten on
// the way out (erratum branches and veneers, Cortex-A8 redirection,
// exception-index edits, BE8 byte swapping); and the mapping symbols and
// other local symbols of linker-made code.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zaf/arm/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

// ---- Section writing ----------------------------------------------------------------------------

namespace {

elf32_arm_sect_data *arm_section_data(zaf_sect *section) {
  return static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
}

bool is_arm_file(const zaf_file *file) {
  return file && elf_link_is_elf_file(file) && zaf_elf_backend(file)->elf_target_id == ELF32_ARM_TARGET_ID;
}

// The output-symbol callback of a stub walk that only maps the section:
// each mapping symbol becomes a map entry (unless the map already ends
// with it), the other symbols go nowhere.
int map_stub_symbol(void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *, elf_link_sym *) {
  auto *section = static_cast<zaf_sect *>(argument);
  if (!name || !symbol || !zaf_arm_special_name_test(name, ARM_SPECIAL_MAPPING)) return 1;
  const uint64_t base = section->output_offset + (section->output_section ? section->output_section->vma : 0);
  const uint64_t offset = symbol->value - base;
  elf32_arm_sect_data *data = arm_section_data(section);
  if (data->map_count && data->map && data->map[data->map_count - 1].address == offset &&
      data->map[data->map_count - 1].type == name[1])
    return 1;
  elf32_arm_map_append(data, name[1], offset);
  return 1;
}

// Code the link made is swapped whether or not its mapping symbols are
// output: a glue section or a section of the stub file without map entries
// gets the entries of what it holds.
void map_linker_code(zaf_link_params *params, elf32_arm_link_symtab *table, zaf_sect *section) {
  const elf32_arm_sect_data *data = arm_section_data(section);
  if (data->map_count != 0) return;
  if (section->owner == table->glue_owner) {
    elf32_arm_map_glue_section(table, params, section);
  } else if (section->owner == table->stub_file) {
    elf32_arm_symbol_output_context context{params, section, map_stub_symbol, section, 0};
    zaf_strhash_walk(&table->stub_table, elf32_arm_emit_stub_symbols_cb, &context);
  }
}

// BE8: from the first entry of the sorted map, ARM spans have every whole
// word reversed and Thumb spans every whole halfword swapped; data spans
// stay.  Each span ends at the next entry, or at the end of the contents.
void swap_code_spans(const elf32_arm_sect_data *data, uint64_t size, unsigned char *contents) {
  for (uint32_t i = 0; i < data->map_count; i++) {
    const char type = data->map[i].type;
    const uint64_t width = type == 'a' ? 4 : type == 't' ? 2 : 0;
    if (width == 0) continue;
    const uint64_t start = data->map[i].address;
    uint64_t end = i + 1 < data->map_count ? data->map[i + 1].address : size;
    if (end > size) end = size;
    for (uint64_t at = start; at < end && end - at >= width; at += width)
      std::reverse(contents + at, contents + at + width);
  }
}

// Frees a written section's map (one held in its file's memory is just
// forgotten); the section stays mapped.
void forget_map(elf32_arm_sect_data *data) {
  if (data->map_capacity != 0) free(data->map);
  data->map = nullptr;
  data->map_count = data->map_capacity = 0;
  data->map_written = true;
}

}  // namespace

bool elf32_arm_write_section(zaf_file *output, zaf_link_params *params, zaf_sect *section, unsigned char *contents) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output || !section || !contents || !is_arm_file(section->owner) || !zaf_elf_section_data(section))
    return false;
  elf32_arm_sect_data *data = arm_section_data(section);
  // Written once already: its contents went out then.
  if (data->map_written) return true;
  elf32_arm_write_erratum_records(output, table, section, contents);
  if (elf32_arm_write_exidx_section(output, params, section, contents)) return true;
  elf32_arm_redirect_a8_branches(output, table, section, contents);
  if (table->byteswap_code) map_linker_code(params, table, section);
  if (data->map_count == 0 || !data->map) return false;
  if (table->byteswap_code) {
    if (data->map_count > 1)
      qsort(data->map, data->map_count, sizeof(elf32_arm_map_entry), elf32_arm_compare_map_entries);
    swap_code_spans(data, section->size, contents);
  }
  forget_map(data);
  return false;
}

// ---- Final link ---------------------------------------------------------------------------------

namespace {

// A stub section through the section writer, then its contents at its
// output offset.
bool write_stub_section(zaf_file *output, zaf_link_params *params, zaf_sect *section) {
  if (!section->contents || !section->output_section || section->size == 0) return true;
  (void)elf32_arm_write_section(output, params, section, section->contents);
  return zaf_section_write_contents(output, section->output_section, section->contents, section->output_offset,
                                    section->size);
}

// Maps still held when the link ends (those of sections that were not
// written) are freed with it.
struct map_release {
  zaf_link_params *params;
  ~map_release() {
    if (!params) return;
    for (zaf_file *input = params->first_input; input; input = input->link_next)
      zaf_elf32_arm_release_mapping_maps(input);
    if (elf32_arm_link_symtab *table = elf32_arm_link_table(params))
      for (zaf_file *file : {table->stub_file, table->glue_owner, table->dynobj})
        if (file) zaf_elf32_arm_release_mapping_maps(file);
  }
};

}  // namespace

bool elf32_arm_run_final_link(zaf_file *output, zaf_link_params *params) {
  const map_release release{params};
  if (!_zaf_elf_final_link_output(output, params)) return false;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  // Each group's stub section once: from the slot of its link section.
  if (table->stub_groups) {
    for (uint64_t i = 0; i <= table->top_id; i++) {
      const elf32_arm_stub_group &group = table->stub_groups[i];
      if (group.stub_section && group.link_section && group.link_section->id == i &&
          !write_stub_section(output, params, group.stub_section))
        return false;
    }
  }
  if (table->cmse_stub_section && !write_stub_section(output, params, table->cmse_stub_section)) return false;
  // The glue, written while relocations were applied.
  if (table->glue_owner)
    for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".text.stm32l4xx_veneer", ".v4_bx"})
      if (!elf32_arm_flush_glue_section(params, output, table->glue_owner, name)) return false;
  // An erratum workaround that could not be applied leaves hazardous code:
  // its error was reported.
  if (table->erratum_failed) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  return true;
}

// ---- Symbols ---------------------------------------------------------------------------------

bool elf32_arm_emit_map_symbol(elf32_arm_symbol_output_context *context, int type, uint64_t offset) {
  static const char *const names[] = {"$a", "$t", "$d"};
  if (type < 0 || type > 2) return false;
  zaf_sect *section = context->section;
  elf_sym_rec symbol{};
  symbol.value = offset + section->output_offset + (section->output_section ? section->output_section->vma : 0);
  symbol.size = 0;
  symbol.info = static_cast<uint8_t>(STB_LOCAL << 4);
  symbol.shndx = context->section_index;
  return context->output(context->argument, names[type], &symbol, section->output_section, nullptr) == 1;
}


namespace {

struct symbol_walk {
  elf32_arm_symbol_output_context context;
  bool failed;
};

bool stub_symbols_of_section(zaf_strhash_entry *entry, void *data) {
  auto *walk = static_cast<symbol_walk *>(data);
  if (elf32_arm_emit_stub_symbols_cb(entry, &walk->context)) return true;
  walk->failed = true;
  return false;
}

}  // namespace

int elf32_arm_emit_local_code_symbols(zaf_file *, zaf_link_params *params, void *argument,
                                      elf_output_symbol_fn output_symbol) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return 1;
  if (params->strip == 3 && !params->emit_relocs && params->output_kind != ZAF_LINK_RELOCATABLE) return 1;
  if (!table->stub_file) return 1;
  for (zaf_sect *section = table->stub_file->sections; section; section = section->next) {
    if (!elf32_arm_is_stub_section(section) || !section->output_section) continue;
    symbol_walk walk{{params, argument, output_symbol, section,
                      static_cast<int32_t>(zaf_elf_section_data(section->output_section)->elf_index)},
                     false};
    zaf_strhash_walk(&table->stub_table, stub_symbols_of_section, &walk);
    if (walk.failed) return 0;
  }
  return 1;
}
