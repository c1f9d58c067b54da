// A link table over a fresh output of the test backend, for the tests of
// the ELF link steps that follow symbol intake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "support/link_steps.h"
#include "support/test_backend.h"
#include "zaf/elf/elflink.h"

namespace zt {

// Opens the named fixtures as link inputs (objects or archives), each
// handed to prepare (by default switched to the test backend): false when
// one cannot be opened.
inline bool open_link_inputs(const std::vector<std::string> &names, std::vector<file_ptr> &inputs,
                             std::vector<zaf_file *> &files,
                             void (*prepare)(zaf_file *) = [](zaf_file *f) { (void)test_backend::use_test_backend(f); }) {
  for (const std::string &name : names) {
    file_ptr file(zaf_open_input(fixture(name).c_str(), nullptr));
    if (!file || !link_steps::identify_input(file.get())) return false;
    prepare(file.get());
    files.push_back(file.get());
    inputs.push_back(std::move(file));
  }
  return true;
}

class elflink_fixture : public assertion_test {
 protected:
  // A new object of the test backend, kept for the test.
  zaf_file *file() {
    files_.push_back(new_output_object(dir_, "f" + std::to_string(files_.size())));
    zaf_file *f = files_.back().get();
    if (f) test_backend::use_test_backend(f);
    return f;
  }
  // A fresh table (the previous one freed) over a new output; in_ is the
  // first input, with a .text section placed in the output's .text.
  void start(uint32_t kind) {
    if (table_) table_->free_fn(out_);
    table_ = nullptr;
    out_ = file();
    in_ = file();
    ASSERT_TRUE(out_ && in_);
    params_ = {};
    params_.output = out_;
    params_.output_kind = kind;
    params_.first_input = in_;
    params_.symtab = _zaf_elf_link_symtab_new(out_);
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
    text_ = zaf_new_section_flags(in_, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    ASSERT_NE(text_, nullptr);
    text_->output_section = zaf_new_section_flags(out_, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  }
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, true, true, false));
  }
  // The output written (the table freed first), closed and opened again
  // as an object: the file, kept for the test, or null.
  zaf_file *reopen_output() {
    if (table_) table_->free_fn(out_);
    table_ = nullptr;
    const std::string path = out_->path;
    for (file_ptr &f : files_)
      if (f.get() == out_ && !zaf_close_file(f.release())) return nullptr;
    out_ = nullptr;
    files_.push_back(file_ptr(zaf_open_input(path.c_str(), nullptr)));
    zaf_file *back = files_.back().get();
    return back && zaf_identify_format(back, ZAF_FORMAT_OBJECT) ? back : nullptr;
  }
  void TearDown() override {
    if (table_) table_->free_fn(out_);
    table_ = nullptr;
    files_.clear();
    assertion_test::TearDown();
  }

  temp_dir dir_;
  std::vector<file_ptr> files_;
  zaf_file *out_ = nullptr;
  zaf_file *in_ = nullptr;
  zaf_sect *text_ = nullptr;
  zaf_link_params params_{};
  elf_link_symtab *table_ = nullptr;
};

}  // namespace zt
