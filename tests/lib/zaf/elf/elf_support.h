// Helpers of the ELF tests: an ELF image opened as a file, recognition
// through detection or one vector, and a fixture for reading symbols.
#pragma once

#include <cstdio>
#include <cstdlib>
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

// What print writes to a stream, as a string.
template <typename F>
std::string printed(F print) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  print(stream);
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

// A new object of the named vector open for writing as dir/name, or null.
inline file_ptr new_output_object(const temp_dir &dir, const std::string &name,
                                  const char *target = "elf32-littlearm") {
  std::string path = dir.path() + "/" + name;
  file_ptr file(zaf_open_mode(path.c_str(), target, "w", -1));
  if (file && !zaf_declare_format(file.get(), ZAF_FORMAT_OBJECT)) file.reset();
  return file;
}

// Tests whose assertion reports are recorded in recorded_assertions as
// well as their messages.
class assertion_test : public recording_test {
 protected:
  void SetUp() override {
    recording_test::SetUp();
    recorded_assertions.clear();
    previous_assert_ = zaf_set_assert_handler(record_assertion);
  }
  void TearDown() override {
    zaf_set_assert_handler(previous_assert_);
    recording_test::TearDown();
  }

 private:
  zaf_assert_handler previous_assert_ = nullptr;
};

// Tests that open images and read their symbol tables: the files live as
// long as the test, and so does the last table read.
class symbol_test : public recording_test {
 protected:
  void TearDown() override {
    recording_test::TearDown();
    free(symbols);
  }

  // The image detected as an object: its file, or null.
  zaf_file *open_image(const std::string &bytes, const char *target = nullptr) {
    images.push_back(std::make_unique<image_file>(bytes, target));
    return images.back()->detect().empty() ? nullptr : images.back()->get();
  }
  // The file's static symbols as read; the count, or -1.
  long read_symbols(zaf_file *file) {
    long bytes = file->target->symtab_size(file);
    if (bytes < 0) return -1;
    free(symbols);
    symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
    return file->target->read_symbols(file, symbols);
  }

  zaf_sym **symbols = nullptr;
  std::vector<std::unique_ptr<image_file>> images;
};

}  // namespace zt
