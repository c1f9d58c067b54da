// The PT_ARM_EXIDX program header over an output's exception index table.
#include "zaf/arm/elf32-arm.h"
#include "zaf/libzaf.h"

namespace {

// The file's loaded ".ARM.exidx" section, or null.
zaf_sect *loaded_exidx(zaf_file *file) {
  zaf_sect *exidx = zaf_find_section(file, ".ARM.exidx");
  return exidx && (exidx->flags & ZAF_SECT_LOAD) ? exidx : nullptr;
}

}  // namespace

// Uses the same section test as elf32_arm_add_exidx_segment, so a header is counted only where one
// can be added.
int elf32_arm_extra_phdr_count(zaf_file *file, zaf_link_params *) { return loaded_exidx(file) ? 1 : 0; }

bool elf32_arm_add_exidx_segment(zaf_file *file, zaf_link_params *) {
  zaf_sect *exidx = loaded_exidx(file);
  elf_file_data *data = zaf_elf_data(file);
  // Having nothing to add counts as success; false is left for a failed allocation.
  if (!exidx || !data || !data->output) return true;
  elf_segment_map **head = &data->output->segment_map;
  // An existing entry is kept, so repeated calls do not add a second header.
  for (const elf_segment_map *m = *head; m; m = m->next)
    if (m->p_type == PT_ARM_EXIDX) return true;
  elf_segment_map *m = _zaf_elf_new_segment(file, 1);
  if (!m) return false;
  m->p_type = PT_ARM_EXIDX;
  m->sections[0] = exidx;
  m->count = 1;
  m->next = *head;
  *head = m;
  return true;
}

bool elf32_arm_nacl_add_exidx_segment(zaf_file *file, zaf_link_params *params) {
  // The index entry goes in first, so the NaCl step sees the map with it; a failure skips that
  // step.
  return elf32_arm_add_exidx_segment(file, params) && zaf_elf_nacl_modify_segment_map(file, params);
}
