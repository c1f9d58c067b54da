// The interworking glue steps of an ARM link as a front end drives them:
// the glue sections made in the first input, which carries them, and,
// once the sections are placed, the glue reserved and placed, before the
// long-branch stubs are laid out.  Used by the test driver and the ARM
// link fuzz target.  Header-only.
#pragma once

#include <initializer_list>
#include <string>

#include "arm_errata_steps.h"
#include "link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/libzaf.h"

namespace arm_glue {

// Run once the link table exists: the glue sections in the first input.
inline void prepare(zaf_link_params *params) {
  if (zaf_file *first = params->first_input; first && !(first->flags & ZAF_FILE_DYNAMIC)) {
    if (!zaf_elf32_arm_create_glue_sections(first, params) || !zaf_elf32_arm_choose_glue_owner(first, params))
      link_steps::note("cannot make the glue sections", true);
  }
}

// Once the sections are placed: without dynamic sections (whose sizing
// does it) each input's calls are scanned for glue and the glue allocated
// (a relocatable output only has its inputs' maps built);
// each glue section that stays goes into an output section of its name
// right after the owner's code, and all is placed again.
inline bool add_sections(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  // A relocatable output gets no glue, but its inputs' sections are mapped
  // all the same: the output's data mapping symbols go where there is none.
  if (params->output_kind == ZAF_LINK_RELOCATABLE) {
    for (zaf_file *input = params->first_input; input; input = input->link_next)
      zaf_elf32_arm_build_mapping_maps(input);
    return true;
  }
  if (!arm_errata::scan(output, params)) return false;
  if (!table->dynobj) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (zaf_elf32_arm_scan_interworking_calls(input, params)) continue;
      link_steps::note(std::string("errors encountered processing file ") + input->path, true);
      return false;
    }
    (void)zaf_elf32_arm_alloc_glue_contents(params);
  }
  zaf_elf32_arm_keep_veneer_output_sections(params);
  zaf_file *owner = table->glue_owner;
  if (!owner) return true;
  zaf_sect *text = zaf_find_section(owner, ".text");
  zaf_sect *anchor = text && text->output_section && text->output_section->owner == output ? text->output_section
                                                                                          : nullptr;
  link_steps::session &session = *link_steps::current;
  bool added = false;
  for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".text.stm32l4xx_veneer", ".v4_bx"}) {
    zaf_sect *glue = zaf_find_section(owner, name);
    if (!glue || glue->output_section || (glue->flags & ZAF_SECT_EXCLUDE) || glue->size == 0) continue;
    zaf_sect *out = zaf_new_section_always_flags(output, name, glue->flags & ~ZAF_SECT_LINKER_MADE);
    if (!out) return false;
    out->align_power = glue->align_power;
    if (anchor && anchor->next != out) {
      _zaf_section_list_remove(output, out);
      out->prev = anchor;
      out->next = anchor->next;
      (anchor->next ? anchor->next->prev : output->last_section) = out;
      anchor->next = out;
      output->section_count++;
    }
    if (anchor) anchor = out;
    glue->output_section = out;
    glue->output_offset = 0;
    link_steps::add_after(session, glue, nullptr);
    added = true;
  }
  if (added && session.relayout) session.relayout();
  return true;
}

// The add_sections step that runs after the glue's (the stubs', say).
inline bool (*next_add_sections)(zaf_file *output, zaf_link_params *params) = nullptr;

inline bool add_sections_then_next(zaf_file *output, zaf_link_params *params) {
  return add_sections(output, params) && (!next_add_sections || next_add_sections(output, params));
}

// The glue steps in how, before its add_sections step; set after the
// other steps.
inline void use(link_steps::settings &how) {
  next_add_sections = how.add_sections;
  how.add_sections = add_sections_then_next;
}

}  // namespace arm_glue
