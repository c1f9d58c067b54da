// The exception-index step of an ARM link as a front end drives it: once
// the sections are laid out, every code section, in address order, gets
// its coverage by the exception-index tables.  Used by the test driver and
// the ARM link fuzz target.  Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zaf/arm/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/libzaf.h"

namespace arm_exidx {

// Whether identical inline entries in a row are merged.
inline bool merge_entries = true;

// The edit_after_layout step of link_steps::settings.  An output table
// links to the output section of its first input's code, as the ELF
// writer finds it through the input section.
inline bool complete_coverage(zaf_file *output, zaf_link_params *params, const std::vector<zaf_sect *> &laid) {
  std::vector<zaf_sect *> text;
  for (zaf_sect *section : laid) {
    zaf_sect *out = section->output_section;
    if (!out) continue;
    if ((out->flags & ZAF_SECT_CODE) && (section->flags & ZAF_SECT_CODE)) text.push_back(section);
    if (out->owner != output || !section->owner || section->owner->target->format_flavour != ZAF_FLAVOUR_ELF)
      continue;
    const elf_sect_data *in = zaf_elf_section_data(section);
    elf_sect_data *made = zaf_elf_section_data(out);
    if (in && made && in->header.type == SHT_ARM_EXIDX && in->linked_to && in->linked_to->output_section &&
        !made->linked_to)
      made->linked_to = in->linked_to;
  }
  auto address = [](const zaf_sect *s) { return s->output_section->vma + s->output_offset; };
  std::stable_sort(text.begin(), text.end(),
                   [&](const zaf_sect *a, const zaf_sect *b) { return address(a) < address(b); });
  return zaf_elf32_arm_complete_exidx_coverage(text.data(), static_cast<uint32_t>(text.size()), params,
                                               merge_entries);
}

}  // namespace arm_exidx
