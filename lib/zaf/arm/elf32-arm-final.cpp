// The close of an ARM link: the ELF final link, then the stub and glue
// sections it does not know about; every section's contents rewritten on
// the way out (erratum branches and veneers, Cortex-A8 redirection,
// exception-index edits); and the mapping symbols and other local symbols
// of linker-made code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zaf/arm/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

// ---- Section writing ----------------------------------------------------------------------------

bool elf32_arm_write_section(zaf_file *output, zaf_link_params *params, zaf_sect *section, unsigned char *contents) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output || !section || !contents || !zaf_elf_section_data(section)) return false;
  elf32_arm_write_erratum_records(output, table, section, contents);
  if (elf32_arm_write_exidx_section(output, params, section, contents)) return true;
  elf32_arm_redirect_a8_branches(output, table, section, contents);
  return false;
}

// ---- Final link ---------------------------------------------------------------------------------

namespace {

bool write_stub_section(zaf_file *output, const zaf_sect *section) {
  if (!section->contents || !section->output_section || section->size == 0) return true;
  return zaf_section_write_contents(output, section->output_section, section->contents, section->output_offset,
                                    section->size);
}

}  // namespace

bool elf32_arm_run_final_link(zaf_file *output, zaf_link_params *params) {
  if (!_zaf_elf_final_link_output(output, params)) return false;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  // Each group's stub section once: from the slot of its link section.
  if (table->stub_groups) {
    for (uint64_t i = 0; i <= table->top_id; i++) {
      const elf32_arm_stub_group &group = table->stub_groups[i];
      if (group.stub_section && group.link_section && group.link_section->id == i &&
          !write_stub_section(output, group.stub_section))
        return false;
    }
  }
  if (table->cmse_stub_section && !write_stub_section(output, table->cmse_stub_section)) return false;
  // The glue, written while relocations were applied.
  if (table->glue_owner)
    for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".text.stm32l4xx_veneer", ".v4_bx"})
      if (!elf32_arm_flush_glue_section(params, output, table->glue_owner, name)) return false;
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
