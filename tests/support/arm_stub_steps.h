// The long-branch stub steps of an ARM link as a front end drives them
// through the library, for link_steps' add_sections and fill_sections:
// the stub groups prepared over a stub file, every input section noted,
// the stubs laid out (each stub section made in the stub file and laid
// out right after the last section of its group, the link's sections laid
// out and placed again after every pass), then the stub sections filled
// once the layout is final.  One link at a time; the stub file lives until
// the next link or finish().
// Header-only: the driver links the library alone.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/arm_errata_steps.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"

namespace arm_stub_steps {

struct file_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};

struct state {
  link_steps::session *session = nullptr;
  std::unique_ptr<zaf_file, file_closer> stub_file;
  int64_t group_size = 1;  // 1: the largest groups
  // Input sections of these names leave their output sections once the
  // stubs are laid out (as a failed assignment to non-contiguous regions
  // leaves them).
  std::vector<std::string> unassigned_after_layout;
  unsigned passes = 0;  // layout passes of the last link
};

inline state current;

// The add-stub-section callback: a section of the stub file in
// output_section, laid out after link_section.
inline zaf_sect *add_stub_section(const char *name, zaf_sect *output_section, zaf_sect *link_section,
                                  unsigned align_power) {
  zaf_file *file = current.stub_file.get();
  const size_t length = strlen(name) + 1;
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, length));
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  constexpr uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CODE |
                             ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY | ZAF_SECT_KEEP | ZAF_SECT_LINKER_MADE;
  zaf_sect *section = zaf_new_section_always_flags(file, copy, flags);
  if (!section) return nullptr;
  section->output_section = output_section;
  section->output_offset = 0;
  section->align_power = align_power;
  link_steps::add_after(*current.session, section, link_section);
  return section;
}

inline void lay_out_again() {
  current.passes++;
  current.session->relayout();
}

// link_steps' add_sections for the session s (set before the link).
inline bool add_stubs(zaf_file *output, zaf_link_params *params) {
  current.passes = 1;
  current.stub_file.reset(zaf_create("linker stubs", output));
  if (!current.stub_file || zaf_elf32_arm_prepare_stub_groups(current.stub_file.get(), params) < 0) return false;
  for (zaf_file *input = params->first_input; input; input = input->link_next)
    for (zaf_sect *section = input->sections; section; section = section->next)
      zaf_elf32_arm_note_input_section(params, section);
  if (!zaf_elf32_arm_layout_stubs(output, current.stub_file.get(), params, current.group_size, add_stub_section,
                                  lay_out_again))
    return false;
  for (const std::string &name : current.unassigned_after_layout)
    for (zaf_file *input = params->first_input; input; input = input->link_next)
      for (zaf_sect *section = input->sections; section; section = section->next)
        if (name == section->name) section->output_section = nullptr;
  return true;
}

inline bool fill_stubs(zaf_link_params *params) {
  arm_errata::locate(params);
  return zaf_elf32_arm_fill_stub_sections(params);
}

// The stub steps in how, for a link of session s.
inline void use(link_steps::settings &how, link_steps::session &s) {
  current.session = &s;
  how.add_sections = add_stubs;
  how.fill_sections = fill_stubs;
}

// The stub file of the last link closed.
inline void finish() { current.stub_file.reset(); }

}  // namespace arm_stub_steps
