#include "support/test_backend.h"

#include <cstring>

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/link/reloc.h"
#include "zaf/targets.h"

namespace test_backend {

relative_records relative_request;
bool generic_writer = false;

namespace {

constexpr uint32_t R_ARM_NONE = 0, R_ARM_ABS32 = 2, R_ARM_REL32 = 3, R_ARM_CALL = 28, R_ARM_JUMP24 = 29,
                   R_ARM_V4BX = 40, R_ARM_PREL31 = 42;

// The dynamic relocation section of the holder, made on request.
zaf_sect *make_rel_dyn(zaf_file *holder) {
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  zaf_sect *section = zaf_find_section(holder, ".rel.dyn");
  if (!section) section = zaf_new_section_always_flags(holder, ".rel.dyn", backend->dynamic_section_flags | ZAF_SECT_READONLY);
  if (section) section->align_power = 2;
  return section;
}

bool make_dynamic_sections(zaf_file *file, zaf_link_params *params) {
  if (!_zaf_elf_make_got_sections(file, params) || !_zaf_elf_make_plt_and_copy_sections(file, params)) return false;
  return relative_request.rel_dyn == 0 || make_rel_dyn(file);
}

// Zeroed contents of count records of size bytes for a linker-made section.
unsigned char *give_contents(zaf_file *holder, zaf_sect *section, uint32_t count, uint32_t size) {
  if (!zaf_section_assign_size(section, uint64_t{count} * size)) return nullptr;
  auto *contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(holder, uint64_t{count} * size + 1));
  section->contents = contents;
  if (contents) section->flags |= ZAF_SECT_MEMORY;
  return contents;
}

// R_ARM_RELATIVE records at increasing offsets.
void fill_relative(zaf_file *holder, unsigned char *contents, uint32_t count, uint32_t first_offset) {
  constexpr uint32_t R_ARM_RELATIVE = 23;
  for (uint32_t i = 0; i < count; i++) {
    holder->target->write_32(first_offset + 4 * i, contents + 8 * i);
    holder->target->write_32(R_ARM_RELATIVE, contents + 8 * i + 4);
  }
}

// The PLT stays empty: only the standard tags are added, after the
// requested relative records are put in .rel.dyn and .rel.plt and room is
// made for the .relr.dyn words.
bool size_dynamic_sections(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  const relative_records &want = relative_request;
  if (table && table->dynamic_sections_created && table->dynobj) {
    zaf_file *holder = table->dynobj;
    if (want.rel_dyn) {
      zaf_sect *rel_dyn = make_rel_dyn(holder);
      unsigned char *contents = rel_dyn ? give_contents(holder, rel_dyn, want.rel_dyn, 8) : nullptr;
      if (!contents) return false;
      fill_relative(holder, contents, want.rel_dyn, 0x100);
    }
    if (want.rel_plt && table->rel_plt) {
      unsigned char *contents = give_contents(holder, table->rel_plt, want.rel_plt, 8);
      if (!contents) return false;
      fill_relative(holder, contents, want.rel_plt, 0x200);
    }
    if (want.relr_words && table->relr_dyn && !give_contents(holder, table->relr_dyn, want.relr_words, 4))
      return false;
  }
  return zaf_elf_link_add_std_dynamic_tags(output, params, want.rel_dyn != 0);
}

// The .relr.dyn words: an even address, then odd bitmaps.
bool finish_relative_relocs(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !table->relr_dyn || !table->relr_dyn->contents) return true;
  zaf_sect *relr = table->relr_dyn;
  const uint64_t words = relr->size / 4;
  for (uint64_t i = 0; i < words; i++)
    relr->owner->target->write_32(i == 0 ? 0x8000u : 0x3u, relr->contents + 4 * i);
  return true;
}

// The addend a REL field holds: its value bits, sign-extended and scaled.
int64_t field_addend(zaf_file *input, const zaf_reloc_desc *desc, const unsigned char *field) {
  const uint64_t raw = (read_reloc(input, field, desc) & desc->read_mask) >> desc->field_shift;
  const uint32_t bits = desc->value_bits;
  const uint64_t sign = bits && bits < 64 ? uint64_t{1} << (bits - 1) : 0;
  const uint64_t low = bits && bits < 64 ? raw & ((sign << 1) - 1) : raw;
  return static_cast<int64_t>(((low ^ sign) - sign) << desc->value_shift);
}

// Applies R_ARM_ABS32, R_ARM_REL32, R_ARM_PREL31, R_ARM_CALL and
// R_ARM_JUMP24 (ARM-state targets) through the relocation engine: each
// field is cleared and then given S + A, made relative to the place where
// the type says so.  R_ARM_NONE and R_ARM_V4BX need nothing; another type
// fails.  In a relocatable link a field against a section symbol only
// gains the section's place in its output section.
int relocate_section(zaf_file *, zaf_link_params *params, zaf_file *input, zaf_sect *section,
                     unsigned char *contents, elf_rel_rec *relocs, elf_sym_rec *local_symbols,
                     zaf_sect **local_sections) {
  const elf_file_data *data = zaf_elf_data(input);
  const uint64_t first_global = data->bad_symtab ? 0 : data->symtab_header.info;
  const uint64_t symbols = data->symtab_header.size / 16;
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    const elf_rel_rec &r = relocs[i];
    const uint32_t type = static_cast<uint32_t>(r.info & 0xff);
    const uint64_t index = r.info >> 8;
    if (type == R_ARM_NONE || type == R_ARM_V4BX) continue;
    if (type != R_ARM_ABS32 && type != R_ARM_REL32 && type != R_ARM_PREL31 && type != R_ARM_CALL &&
        type != R_ARM_JUMP24) {
      (void)_zaf_report_unknown_reloc_type(input, section, type);
      return 0;
    }
    zaf_reloc_entry lookup{};
    if (!elf32_arm_howto_for_rel(input, &lookup, &r) || !lookup.desc) return 0;
    const zaf_reloc_desc *desc = lookup.desc;
    if (!_zaf_reloc_offset_in_range(desc, input, section, r.offset)) {
      params->callbacks->reloc_dangerous(params, "relocation outside its section", input, section, r.offset);
      return 0;
    }
    unsigned char *field = contents + r.offset;
    int64_t addend = field_addend(input, desc, field);
    uint64_t target = 0;
    if (index < first_global) {
      if (!local_symbols || !local_sections || index >= symbols) return 0;
      zaf_sect *where = local_sections[index];
      const elf_sym_rec &symbol = local_symbols[index];
      if (!where) continue;
      if (relocatable) {
        if ((symbol.info & 0xf) == 3 /* STT_SECTION */ &&
            _zaf_relocate_contents(desc, input, where->output_offset, field) != ZAF_RELOC_ST_OK)
          return 0;
        continue;
      }
      if (where->output_section == &zaf_abs_section && where != &zaf_abs_section) {
        (void)_zaf_zero_reloc_field(desc, input, section, contents, r.offset);
        continue;
      }
      const uint64_t at = zaf_elf_rel_local_sym_value(input, &symbol, &where, static_cast<uint64_t>(addend));
      target = (where->output_section ? where->output_section->vma : 0) + where->output_offset + at;
    } else {
      if (relocatable) continue;
      elf_link_sym *entry = index < symbols && data->symbol_hashes ? data->symbol_hashes[index - first_global] : nullptr;
      zaf_link_sym *e = entry;
      for (int hops = 0; e && (e->type == ZAF_LINK_ENTRY_INDIRECT || e->type == ZAF_LINK_ENTRY_WARNING) && hops < 64;
           hops++)
        e = e->u.indirect.link;
      if (!e) return 0;
      if (e->type == ZAF_LINK_ENTRY_DEFINED || e->type == ZAF_LINK_ENTRY_WEAK_DEFINED) {
        zaf_sect *where = e->u.def.section;
        if (where->output_section == &zaf_abs_section && where != &zaf_abs_section) {
          (void)_zaf_zero_reloc_field(desc, input, section, contents, r.offset);
          continue;
        }
        target = (where->output_section ? where->output_section->vma + where->output_offset : where->vma) +
                 e->u.def.value + static_cast<uint64_t>(addend);
      } else if (e->type == ZAF_LINK_ENTRY_WEAK_UNDEFINED) {
        target = static_cast<uint64_t>(addend);
      } else {
        // An undefined reference counts as 0; it is reported when the
        // link asks for reports of unresolved symbols.
        if (params->unresolved_in_objects == 2)
          params->callbacks->undefined_symbol(params, e->key, input, section, r.offset, !params->warn_unresolved);
        target = static_cast<uint64_t>(addend);
      }
    }
    if (_zaf_zero_reloc_field(desc, input, section, contents, r.offset) != ZAF_RELOC_ST_OK) return 0;
    const zaf_reloc_status status = _zaf_relocate_field_in_section(desc, input, section, contents, r.offset, target, 0);
    if (status == ZAF_RELOC_ST_OVERFLOW) {
      params->callbacks->reloc_overflow(params, nullptr, nullptr, desc->name, 0, input, section, r.offset);
    } else if (status != ZAF_RELOC_ST_OK) {
      return 0;
    }
  }
  return 1;
}

// The compact exception-frame header's encoding byte and the
// cannot-unwind word of compact tables.
uint8_t compact_eh_encoding(zaf_link_params *) { return compact_eh_encoding_byte; }
uint32_t cant_unwind_opcode(zaf_link_params *) { return cant_unwind_word; }

// The vtable relocations of a section go to the collection's vtable records
// (the vtable or the parent named by the relocation's symbol, at its offset).
bool check_relocs(zaf_file *file, zaf_link_params *, zaf_sect *section, const elf_rel_rec *relocs) {
  constexpr uint64_t R_ARM_GNU_VTENTRY = 100, R_ARM_GNU_VTINHERIT = 101;
  const elf_file_data *data = zaf_elf_data(file);
  const uint64_t first_global = data->bad_symtab ? 0 : data->symtab_header.info;
  const uint64_t symbols = data->symtab_header.size / 16;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    const elf_rel_rec &r = relocs[i];
    const uint64_t type = r.info & 0xff, index = r.info >> 8;
    if (type != R_ARM_GNU_VTENTRY && type != R_ARM_GNU_VTINHERIT) continue;
    elf_link_sym *entry = index >= first_global && index < symbols && data->symbol_hashes
                              ? data->symbol_hashes[index - first_global]
                              : nullptr;
    const bool ok = type == R_ARM_GNU_VTINHERIT ? zaf_elf_gc_note_vtable_parent(file, section, entry, r.offset)
                                                : zaf_elf_gc_note_vtable_use(file, section, entry, r.offset);
    if (!ok) return false;
  }
  return true;
}

// The front end's last steps: the segment map of a loadable output, then
// the final link; or the generic writer when chosen.
bool final_link_output(zaf_file *output, zaf_link_params *params) {
  if (generic_writer) return _zaf_generic_write_link_output(output, params);
  return _zaf_elf_final_link_output(output, params);
}

elf_backend_ops backend_of(bool alternate) {
  elf_backend_ops b = elf32_arm_backend;
  // The ARM link hooks need an ARM link table; this backend's table is
  // the generic ELF one.
  b.add_symbol_hook = nullptr;
  b.adjust_dynamic_symbol = nullptr;
  b.size_sections_early = nullptr;
  b.finish_dynamic_symbol = nullptr;
  b.finish_dynamic_sections = nullptr;
  b.gc_mark_extra_sections = _zaf_elf_gc_mark_extra;
  b.create_dynamic_sections = make_dynamic_sections;
  b.size_dynamic_sections = size_dynamic_sections;
  b.finish_relative_relocs = finish_relative_relocs;
  b.relocate_section = relocate_section;
  b.compact_eh_encoding = compact_eh_encoding;
  b.cant_unwind_opcode = cant_unwind_opcode;
  b.check_relocs = check_relocs;
  if (alternate) {
    b.elf_machine = alt_machine;
    b.alt_machine_1 = 40;
  }
  return b;
}

const elf_backend_ops backend = backend_of(false);
const elf_backend_ops alt_backend = backend_of(true);

zaf_target_ops vector_of(const zaf_target_ops &base, const zaf_target_ops *other, const elf_backend_ops *table) {
  zaf_target_ops v = base;
  v.new_link_table = _zaf_elf_link_symtab_new;
  v.link_output = final_link_output;
  v.other_byte_order = other;
  v.format_private = table;
  return v;
}

}  // namespace

const zaf_target_ops little_vec = vector_of(zaf_elf32_littlearm_vec, &big_vec, &backend);
const zaf_target_ops big_vec = vector_of(zaf_elf32_bigarm_vec, &little_vec, &backend);
const zaf_target_ops alt_little_vec = vector_of(zaf_elf32_littlearm_vec, &alt_big_vec, &alt_backend);
const zaf_target_ops alt_big_vec = vector_of(zaf_elf32_bigarm_vec, &alt_little_vec, &alt_backend);

bool use_test_backend(zaf_file *file, bool alternate) {
  if (file->target == &zaf_elf32_littlearm_vec) {
    file->target = alternate ? &alt_little_vec : &little_vec;
    return true;
  }
  if (file->target == &zaf_elf32_bigarm_vec) {
    file->target = alternate ? &alt_big_vec : &big_vec;
    return true;
  }
  return false;
}

}  // namespace test_backend
