#include "support/test_backend.h"

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/targets.h"

namespace test_backend {

namespace {

bool make_dynamic_sections(zaf_file *file, zaf_link_params *params) {
  return _zaf_elf_make_got_sections(file, params) && _zaf_elf_make_plt_and_copy_sections(file, params);
}

// The PLT stays empty: only the standard tags are added.
bool size_dynamic_sections(zaf_file *output, zaf_link_params *params) {
  return zaf_elf_link_add_std_dynamic_tags(output, params, false);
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

elf_backend_ops backend_of(bool alternate) {
  elf_backend_ops b = elf32_arm_backend;
  b.create_dynamic_sections = make_dynamic_sections;
  b.size_dynamic_sections = size_dynamic_sections;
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
