// The exception-index steps of an ARM link as a front end drives them:
// the tables placed in one ".ARM.exidx" output section, ordered by the
// addresses of the code they describe once the sections are laid out, and
// every code section, in address order, then covered by the tables.  Used
// by the test driver and the ARM link fuzz target.  Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/libzaf.h"

namespace arm_exidx {

// Whether identical inline entries in a row are merged.
inline bool merge_entries = true;

// The output_name step of link_steps::settings: a final link gathers the
// tables of every input (".ARM.exidx", ".ARM.exidx" followed by the name of
// the code's section, ".gnu.linkonce.armexidx.*") into one ".ARM.exidx", the
// table the unwinder finds; a relocatable link keeps their names for the
// link that takes its output.
inline const char *output_name(const zaf_sect *section, const zaf_link_params *params) {
  if (params->output_kind == ZAF_LINK_RELOCATABLE || !section->name) return nullptr;
  const std::string_view name = section->name;
  if (name.starts_with(".ARM.exidx") || name.starts_with(".gnu.linkonce.armexidx."))
    return ".ARM.exidx";
  return nullptr;
}

// The order_sections step of link_steps::settings: the tables of each
// output section, in the slots of the layout they hold, sorted by the
// address of the code they are linked to, so that the output table is
// sorted as its entries are; tables of code that is not placed go last.
// True when the order changed.
inline bool order_tables(std::vector<zaf_sect *> &laid) {
  std::vector<std::pair<zaf_sect *, std::vector<size_t>>> outputs;  // each output's table slots
  for (size_t i = 0; i < laid.size(); i++) {
    const zaf_sect *section = laid[i];
    if (!section->owner || section->owner->target->format_flavour != ZAF_FLAVOUR_ELF || !section->output_section)
      continue;
    const elf_sect_data *data = zaf_elf_section_data(section);
    if (!data || data->header.type != SHT_ARM_EXIDX) continue;
    auto it = std::find_if(outputs.begin(), outputs.end(),
                           [&](const auto &slots) { return slots.first == section->output_section; });
    if (it == outputs.end()) it = outputs.insert(outputs.end(), {section->output_section, {}});
    it->second.push_back(i);
  }
  auto code_address = [](const zaf_sect *table) {
    const zaf_sect *code = zaf_elf_section_data(table)->linked_to;
    if (!code || !code->output_section || code->output_section == &zaf_abs_section)
      return std::numeric_limits<uint64_t>::max();
    return code->output_section->vma + code->output_offset;
  };
  bool changed = false;
  for (const auto &[out, slots] : outputs) {
    std::vector<zaf_sect *> tables;
    for (size_t i : slots) tables.push_back(laid[i]);
    std::stable_sort(tables.begin(), tables.end(),
                     [&](const zaf_sect *a, const zaf_sect *b) { return code_address(a) < code_address(b); });
    for (size_t k = 0; k < slots.size(); k++) {
      changed |= laid[slots[k]] != tables[k];
      laid[slots[k]] = tables[k];
    }
  }
  return changed;
}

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

// All the exception-index steps in how.
inline void use(link_steps::settings &how) {
  how.output_name = output_name;
  how.order_sections = order_tables;
  how.edit_after_layout = complete_coverage;
}

}  // namespace arm_exidx
