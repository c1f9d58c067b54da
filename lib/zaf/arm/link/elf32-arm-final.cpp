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
#include <iterator>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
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
  auto swap_units = [contents](uint64_t width) {
    return [contents, width](uint64_t start, uint64_t end) {
      for (uint64_t at = start; end - at >= width; at += width) std::reverse(contents + at, contents + at + width);
    };
  };
  elf32_arm_for_each_map_span(data, size, 'a', swap_units(4));
  elf32_arm_for_each_map_span(data, size, 't', swap_units(2));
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

namespace {

// The ARM data of a section of an ARM ELF file, else null.
elf32_arm_sect_data *arm_data_of(zaf_sect *section) {
  if (!section || !section->owner || !section->format_data || !elf32_arm_data(section->owner)) return nullptr;
  return static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
}

// Points the context at section: its output section's index goes with it.
// False when the section is not in the output.
bool point_at(elf32_arm_symbol_output_context &context, zaf_sect *section) {
  if (!section || !section->output_section || section->output_section == &zaf_abs_section) return false;
  const elf_sect_data *data = zaf_elf_section_data(section->output_section);
  if (!data) return false;
  context.section = section;
  context.section_index = static_cast<int32_t>(data->elf_index);
  return true;
}

// A linker-made section of the glue owner that goes to the output.
zaf_sect *glue_section(const elf32_arm_link_symtab *table, const char *name) {
  zaf_sect *section = table->glue_owner ? zaf_find_section(table->glue_owner, name) : nullptr;
  return section && !(section->flags & ZAF_SECT_EXCLUDE) ? section : nullptr;
}

enum : int { MAP_ARM = 0, MAP_THUMB = 1, MAP_DATA = 2 };

// A walk over a table whose callback outputs symbols through the context;
// a failing callback stops the walk and is remembered.
struct symbol_walk {
  elf32_arm_symbol_output_context context;
  bool failed;
};

template <typename Entry, bool (*Emit)(Entry *, void *)>
bool emit_recording_failure(Entry *entry, void *data) {
  auto *walk = static_cast<symbol_walk *>(data);
  if (Emit(entry, &walk->context)) return true;
  walk->failed = true;
  return false;
}

// The data section rule: a section of an ARM input that has no mapping
// symbol reads as data from its start.
bool mark_unmapped_sections(elf32_arm_symbol_output_context &context) {
  for (zaf_file *input = context.params->first_input; input; input = input->link_next) {
    if (!(input->flags & ZAF_FILE_SYMBOLS) || (input->flags & ZAF_FILE_LINKER_CREATED)) continue;
    for (zaf_sect *section = input->sections; section; section = section->next) {
      if (!(section->flags & ZAF_SECT_CONTENTS) || (section->flags & (ZAF_SECT_LINKER_MADE | ZAF_SECT_EXCLUDE)) ||
          section->size == 0 || !section->output_section ||
          !(section->output_section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_CODE)))
        continue;
      if (!arm_data_of(section) || elf32_arm_section_mapped(section)) continue;
      if (point_at(context, section) && context.section_index != 0 &&
          !elf32_arm_emit_map_symbol(&context, MAP_DATA, 0))
        return false;
    }
  }
  return true;
}

// A glue walk's mark as a mapping symbol (data: the output context).
bool emit_mark(void *data, char letter, uint64_t offset) {
  const int type = letter == 'a' ? MAP_ARM : letter == 't' ? MAP_THUMB : MAP_DATA;
  return elf32_arm_emit_map_symbol(static_cast<elf32_arm_symbol_output_context *>(data), type, offset);
}

// The ARM-to-Thumb glue entries, the Thumb-to-ARM ones and the BX veneers.
bool mark_glue(elf32_arm_symbol_output_context &context, const elf32_arm_link_symtab *table) {
  for (const char *name : {".glue_7", ".glue_7t", ".v4_bx"}) {
    zaf_sect *section = glue_section(table, name);
    if (point_at(context, section) && !elf32_arm_walk_glue_marks(table, context.params, section, emit_mark, &context))
      return false;
  }
  return true;
}

// The symbols of every stub, stub section by stub section.
bool mark_stubs(elf32_arm_symbol_output_context &context, elf32_arm_link_symtab *table) {
  if (!table->stub_file) return true;
  for (zaf_sect *section = table->stub_file->sections; section; section = section->next) {
    if (!elf32_arm_is_stub_section(section)) continue;
    symbol_walk walk{context, false};
    if (!point_at(walk.context, section)) continue;
    zaf_strhash_walk(&table->stub_table, emit_recording_failure<zaf_strhash_entry, elf32_arm_emit_stub_symbols_cb>,
                     &walk);
    if (walk.failed) return false;
  }
  return true;
}

// The PLT header of each kind of output.
bool mark_plt_header(elf32_arm_symbol_output_context &context, elf32_arm_link_symtab *table) {
  struct mark {
    int type;
    uint64_t offset;
  };
  static constexpr mark vxworks[] = {{MAP_ARM, 0}, {MAP_DATA, 12}};
  static constexpr mark nacl[] = {{MAP_ARM, 0}};
  static constexpr mark thumb_only[] = {{MAP_THUMB, 0}, {MAP_DATA, 12}, {MAP_THUMB, 16}};
  static constexpr mark arm[] = {{MAP_ARM, 0}, {MAP_DATA, 16}};
  const mark *first = nullptr, *last = nullptr;
  auto use = [&](const auto &marks) {
    first = std::begin(marks);
    last = std::end(marks);
  };
  if (table->target_os == 2) {
    // A shared library's PLT has no header.
    if ((context.params->output_kind & 1) == 0) use(vxworks);
  } else if (table->target_os == 3) {
    use(nacl);
  } else if (table->fdpic) {
    // No header.
  } else if (elf32_arm_arch_thumb_only(table)) {
    use(thumb_only);
  } else {
    use(arm);
  }
  for (const mark *m = first; m != last; m++)
    if (!elf32_arm_emit_map_symbol(&context, m->type, m->offset)) return false;
  return true;
}

// The PLT entries of every global and of every local indirect function,
// then the TLS trampolines.
bool mark_plt(elf32_arm_symbol_output_context &context, elf32_arm_link_symtab *table) {
  zaf_sect *plt = table->plt;
  zaf_sect *iplt = elf32_arm_iplt(table);
  if (plt && plt->size != 0 && point_at(context, plt) && !mark_plt_header(context, table)) return false;
  if (table->target_os == 3 && iplt && iplt->size != 0 && point_at(context, iplt) &&
      !elf32_arm_emit_map_symbol(&context, MAP_ARM, 0))
    return false;
  if ((!plt || plt->size == 0) && (!iplt || iplt->size == 0)) return true;

  symbol_walk walk{context, false};
  zaf_link_symtab_walk(context.params->symtab,
                       emit_recording_failure<zaf_link_sym, elf32_arm_emit_plt_map_symbols_cb>, &walk);
  if (walk.failed) return false;

  for (zaf_file *input = context.params->first_input; input; input = input->link_next) {
    const elf32_arm_file_data *data = elf32_arm_data(input);
    if (!data || !data->local_ifuncs) continue;
    const uint64_t locals = data->symtab_header.info;
    if (locals > data->local_symbol_count) {
      _zaf_report_error("%pB: Number of symbols in input file has increased from %lu to %u\n", input,
                        static_cast<unsigned long>(data->local_symbol_count), static_cast<unsigned>(locals));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    for (uint64_t i = 0; i < locals; i++)
      if (const elf32_arm_local_ifunc_rec *ifunc = data->local_ifuncs[i];
          ifunc && !elf32_arm_emit_plt_map_symbols(&context, true, ifunc->plt, &ifunc->plt_counts))
        return false;
  }

  if (!point_at(context, plt)) return true;
  if (table->tlsdesc_plt != 0 && (!elf32_arm_emit_map_symbol(&context, MAP_ARM, table->tlsdesc_plt) ||
                                  !elf32_arm_emit_map_symbol(&context, MAP_DATA, table->tlsdesc_plt + 24)))
    return false;
  if (table->tls_trampoline != 0 && table->tls_trampoline != UINT64_MAX &&
      !elf32_arm_emit_map_symbol(&context, MAP_ARM, table->tls_trampoline))
    return false;
  return true;
}

}  // namespace

bool elf32_arm_emit_map_symbol(elf32_arm_symbol_output_context *context, int type, uint64_t offset) {
  static constexpr const char *names[] = {"$a", "$t", "$d"};
  if (!context || !context->section || type < MAP_ARM || type > MAP_DATA) return false;
  zaf_sect *section = context->section;
  elf_sym_rec symbol{};
  symbol.value = offset + section->output_offset + (section->output_section ? section->output_section->vma : 0);
  symbol.size = 0;
  symbol.info = static_cast<uint8_t>(STB_LOCAL << 4);
  symbol.shndx = context->section_index;
  // The section's map learns the span too, for the byte swapping of BE8
  // code that is written after its symbols.
  if (elf32_arm_sect_data *data = arm_data_of(section)) elf32_arm_map_append(data, names[type][1], offset);
  return context->output(context->argument, names[type], &symbol, section->output_section, nullptr) == 1;
}

bool elf32_arm_emit_plt_map_symbols(elf32_arm_symbol_output_context *context, bool in_iplt, int64_t plt,
                                    const elf32_arm_plt_counts *counts) {
  if (plt < 0) return true;  // no entry
  elf32_arm_link_symtab *table = elf32_arm_link_table(context->params);
  if (!table || !counts) return true;
  zaf_sect *section = in_iplt ? elf32_arm_iplt(table) : table->plt;
  const uint64_t header = in_iplt ? 0 : table->plt_header_size;
  if (!point_at(*context, section)) return true;
  const uint64_t a = static_cast<uint64_t>(plt) & ~uint64_t{1};
  auto emit = [&](int type, uint64_t offset) { return elf32_arm_emit_map_symbol(context, type, offset); };
  const bool thumb_only = elf32_arm_arch_thumb_only(table);
  if (table->target_os == 2)
    return emit(MAP_ARM, a) && emit(MAP_DATA, a + 8) && emit(MAP_ARM, a + 12) && emit(MAP_DATA, a + 20);
  if (table->target_os == 3) return emit(MAP_ARM, a);
  if (table->fdpic) {
    const int code = thumb_only ? MAP_THUMB : MAP_ARM;
    if (elf32_arm_plt_wants_thumb_stub(context->params, counts) && !emit(MAP_THUMB, a - 4)) return false;
    if (!emit(code, a) || !emit(MAP_DATA, a + 16)) return false;
    return table->plt_entry_size != 40 || emit(code, a + 24);
  }
  if (thumb_only) return emit(MAP_THUMB, a);
  if (elf32_arm_plt_wants_thumb_stub(context->params, counts)) return emit(MAP_THUMB, a - 4) && emit(MAP_ARM, a);
  // Consecutive ARM entries share the first entry's symbol.
  return a != header || emit(MAP_ARM, a);
}

bool elf32_arm_emit_plt_map_symbols_cb(zaf_link_sym *entry, void *data) {
  auto *context = static_cast<elf32_arm_symbol_output_context *>(data);
  auto *sym = static_cast<elf_link_sym *>(entry);
  if (elf_link_kind(sym) == ZAF_LINK_ENTRY_INDIRECT) return true;
  if (elf_link_kind(sym) == ZAF_LINK_ENTRY_WARNING) sym = elf_link_follow(context->params->symtab, sym);
  if (!sym || elf_link_is_indirect(sym)) return true;
  auto *arm = static_cast<elf32_arm_link_sym *>(sym);
  return elf32_arm_emit_plt_map_symbols(context, zaf_elf_link_sym_is_local_ref(sym, context->params, true), arm->plt,
                                        &arm->plt_counts);
}

int elf32_arm_emit_local_code_symbols(zaf_file *output, zaf_link_params *params, void *argument,
                                      elf_output_symbol_fn output_symbol) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output) return 1;
  if (params->strip == 3 && !params->emit_relocs && params->output_kind != ZAF_LINK_RELOCATABLE) return 1;
  elf32_arm_note_blx_from_arch(table, output);
  elf32_arm_symbol_output_context context{params, argument, output_symbol, nullptr, 0};
  const bool done = mark_unmapped_sections(context) && mark_glue(context, table) && mark_stubs(context, table) &&
                    mark_plt(context, table);
  // The maps the symbols grew stay with their files: the glue and stub
  // sections written after this read theirs.
  for (zaf_file *input = params->first_input; input; input = input->link_next) elf32_arm_hold_maps_in_file(input);
  for (zaf_file *file : {table->stub_file, table->glue_owner, table->dynobj})
    if (file) elf32_arm_hold_maps_in_file(file);
  return done ? 1 : 0;
}
