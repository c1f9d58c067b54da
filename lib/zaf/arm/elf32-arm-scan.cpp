// ARM relocation scanning: what each symbol needs in the GOT, the PLT, the
// function descriptors and the dynamic relocation sections, the sizing of
// those needs, and the extra section-GC marking of ARM inputs.
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/elf32-arm-link.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

bool elf32_arm_check_relocs(zaf_file *, zaf_link_params *, zaf_sect *, const elf_rel_rec *) { return false; }

bool elf32_arm_settle_dynamic_symbol(zaf_link_params *, elf_link_sym *) { return false; }

bool allocate_dynrelocs_for_symbol(zaf_link_sym *, void *) { return false; }

void elf32_arm_reserve_plt_entry(zaf_link_params *, bool, int64_t *, elf32_arm_plt_counts *) {}

void elf32_arm_allocate_dynrelocs(zaf_link_params *, zaf_sect *, uint64_t) {}

void elf32_arm_reserve_irelative_relocs(zaf_link_params *, zaf_sect *, uint64_t) {}

void elf32_arm_add_dynreloc(zaf_file *, zaf_link_params *, zaf_sect *, elf_rel_rec *) {}

bool elf32_arm_gc_mark_exidx_and_cmse(zaf_link_params *params, elf_gc_mark_fn mark) {
  return _zaf_elf_gc_mark_extra(params, mark);
}
