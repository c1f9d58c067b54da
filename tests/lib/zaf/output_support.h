// Writing output files through the library from tests: sections made from
// scratch, or copied with their contents and start address from an input
// file into an output of a named format.
#pragma once

#include <string>
#include <vector>

#include "lib/zaf/file_support.h"

namespace zt {

struct out_section {
  const char *name;
  uint32_t flags;
  uint64_t lma;
  std::string bytes;
  uint64_t vma = ~uint64_t{0};  // the LMA unless given
};

constexpr uint32_t loaded = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;

// Writes an object of the named format at path holding the sections; false
// (the library's error standing) when a step fails.  The sections' names
// must outlive the call.
inline bool write_output(const std::string &path, const char *target, const std::vector<out_section> &sections,
                         uint64_t start = 0) {
  zaf_file *out = zaf_open_output(path.c_str(), target);
  if (!out) return false;
  if (!zaf_declare_format(out, ZAF_FORMAT_OBJECT)) {
    (void)zaf_close_without_write(out);
    return false;
  }
  std::vector<zaf_sect *> made;
  for (const out_section &s : sections) {
    zaf_sect *section = zaf_new_section_flags(out, s.name, s.flags);
    if (!section || !zaf_section_assign_size(section, s.bytes.size())) {
      (void)zaf_close_without_write(out);
      return false;
    }
    section->lma = s.lma;
    section->vma = s.vma == ~uint64_t{0} ? s.lma : s.vma;
    made.push_back(section);
  }
  (void)zaf_set_entry_address(out, start);
  for (size_t i = 0; i < sections.size(); i++) {
    if ((sections[i].flags & ZAF_SECT_CONTENTS) &&
        !zaf_section_write_contents(out, made[i], sections[i].bytes.data(), 0, sections[i].bytes.size())) {
      (void)zaf_close_without_write(out);
      return false;
    }
  }
  return zaf_close_file(out);
}

// The sections of an object file as our reader gives them, contents
// included (empty for sections without contents), and its start address.
struct read_image {
  bool ok = false;
  std::vector<std::string> names;
  std::vector<out_section> sections;  // names point into names
  uint64_t start = 0;
};

inline read_image read_object(const std::string &path, const char *target) {
  read_image image;
  file_ptr in(zaf_open_input(path.c_str(), target));
  if (!in || !zaf_identify_format(in.get(), ZAF_FORMAT_OBJECT)) return image;
  image.names.reserve(in->section_count);
  for (zaf_sect *s = in->sections; s; s = s->next) {
    std::string bytes;
    if (s->flags & ZAF_SECT_CONTENTS) {
      unsigned char *contents = nullptr;
      if (!zaf_malloc_and_get_section(in.get(), s, &contents)) return image;
      bytes.assign(reinterpret_cast<char *>(contents), s->size);
      free(contents);
    }
    image.names.push_back(s->name);
    image.sections.push_back({nullptr, s->flags, s->lma, bytes, s->vma});
  }
  for (size_t i = 0; i < image.sections.size(); i++) image.sections[i].name = image.names[i].c_str();
  image.start = in->start_address;
  image.ok = true;
  return image;
}

// What a copy into another format does: every section of the input with its
// flags (those the output format knows), addresses and contents, and the
// start address.
inline bool copy_object(const std::string &in_path, const std::string &out_path, const char *target) {
  read_image image = read_object(in_path, nullptr);
  if (!image.ok) return false;
  const zaf_target_ops *out_vec = zaf_find_target_by_name(target);
  if (!out_vec) return false;
  for (out_section &s : image.sections) s.flags &= out_vec->valid_section_flags;
  return write_output(out_path, target, image.sections, image.start);
}

}  // namespace zt
