// The erratum steps of an ARM link as a front end drives them: once the
// inputs are merged, the fix settings are picked, the mapping-symbol maps
// built and the VFP11 and STM32L4XX scans run (before the glue is
// allocated; with dynamic sections, their sizing does that); once the
// layout is final, the veneer addresses are resolved.  The maps stay with
// the inputs: the final link swaps BE8 code by them, then frees them.
// Header-only.
#pragma once

#include <string>

#include "link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/libzaf.h"

namespace arm_errata {

inline bool scan(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || params->output_kind == ZAF_LINK_RELOCATABLE) return true;
  zaf_elf32_arm_pick_cortex_a8_fix(output, params);
  // With dynamic sections their sizing has done the rest.
  if (table->dynobj) return true;
  zaf_elf32_arm_pick_vfp11_fix(output, params);
  zaf_elf32_arm_pick_stm32l4xx_fix(output, params);
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    zaf_elf32_arm_build_mapping_maps(input);
    if (zaf_elf32_arm_vfp11_erratum_scan(input, params) && zaf_elf32_arm_stm32l4xx_hazard_scan(input, params))
      continue;
    link_steps::note(std::string("errors encountered processing file ") + input->path, true);
    return false;
  }
  return true;
}

inline void locate(zaf_link_params *params) {
  if (!elf32_arm_link_table(params) || params->output_kind == ZAF_LINK_RELOCATABLE) return;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    zaf_elf32_arm_vfp11_fix_veneer_locations(input, params);
    zaf_elf32_arm_stm32l4xx_fix_veneer_locations(input, params);
  }
}

}  // namespace arm_errata
