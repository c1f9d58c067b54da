// Helpers of the ELF tests: an ELF image opened as a file, recognition
// through detection or one vector, and the sections of a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

namespace zt {

// An image served through caller callbacks; with known_size false the file
// has no stat callback, so its size is unknown.
class image_file {
 public:
  explicit image_file(std::string bytes, const char *target = nullptr, bool known_size = true)
      : bytes_(std::make_unique<std::string>(std::move(bytes))) {
    file_.reset(zaf_open_callbacks("img.o", target, string_open, bytes_.get(), string_pread, nullptr,
                                   known_size ? string_stat : nullptr));
  }
  zaf_file *get() const { return file_.get(); }
  // Detection as an object; the chosen vector's name, or "" with the error.
  std::string detect() {
    if (!zaf_identify_format(get(), ZAF_FORMAT_OBJECT)) return "";
    return get()->target->target_name;
  }
  // The object recogniser of one vector alone.
  bool recognise_as(const zaf_target_ops *target) {
    get()->target = target;
    if (zaf_io_seek(get(), 0, SEEK_SET) != 0) return false;
    return target->recognise[ZAF_FORMAT_OBJECT](get()) != nullptr;
  }

 private:
  std::unique_ptr<std::string> bytes_;  // outlives the file
  file_ptr file_;
};

inline std::vector<zaf_sect *> sections_of(const zaf_file *file) {
  std::vector<zaf_sect *> out;
  for (zaf_sect *s = file->sections; s; s = s->next) out.push_back(s);
  return out;
}

inline std::vector<std::string> section_names(const zaf_file *file) {
  std::vector<std::string> out;
  for (zaf_sect *s : sections_of(file)) out.push_back(s->name);
  return out;
}

// The fixture's bytes.
inline std::string fixture_bytes(const std::string &name) { return read_file(fixture(name)); }

// Messages recorded from here on.
inline void record_messages() {
  zaf_set_error_handler(record_message);
  recorded_messages.clear();
}

}  // namespace zt
