// Helpers of the tests that edit input sections for a link by hand: images
// built in the test opened as inputs, output sections of the test's ARM
// output, its layout, and the bytes written at an output section.
#pragma once

#include <string>

#include "lib/zaf/link/link_inputs.h"

namespace zt {

class link_output_test : public link_test {
 protected:
  // An image opened as an object input named name; null when it is not
  // recognised.
  zaf_file *image_input(const std::string &bytes, const std::string &name = "img.o") {
    auto stored = std::make_unique<std::string>(bytes);
    file_ptr file(zaf_open_callbacks(name.c_str(), nullptr, string_open, stored.get(), string_pread, nullptr,
                                     string_stat));
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    zaf_file *f = file.get();
    images.push_back(std::move(stored));
    inputs.push_back(std::move(file));
    return f;
  }

  // A section of the output with contents.
  zaf_sect *output_section(const char *name, uint32_t flags, uint64_t size) {
    zaf_sect *s = zaf_new_section_flags(out.get(), name, flags | ZAF_SECT_CONTENTS);
    EXPECT_NE(s, nullptr) << name;
    if (s) EXPECT_TRUE(zaf_section_assign_size(s, size));
    return s;
  }

  bool lay_out() { return _zaf_elf_lay_out_file(out.get(), nullptr); }

  // count bytes of the output file from the output section's place.
  std::string written(const zaf_sect *section, uint64_t count) {
    if (zaf_io_flush(out.get()) != 0) return "<flush>";
    std::string all = read_file(out->path);
    if (section->file_pos + count > all.size()) return "<short>";
    return all.substr(section->file_pos, count);
  }

  // The contents of a section of an input.
  static std::string contents_of(zaf_file *file, zaf_sect *section) {
    unsigned char *bytes = nullptr;
    if (!zaf_section_full_contents(file, section, &bytes)) return "<unreadable>";
    uint64_t size = section->raw_size ? section->raw_size : section->size;
    std::string out(reinterpret_cast<char *>(bytes), size);
    free(bytes);
    return out;
  }
};

}  // namespace zt
