// A link table over a fresh ARM output, for the tests of the ELF link steps
// that follow symbol intake.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace zt {

// Opens the named fixtures as link inputs (objects or archives), each
// handed to prepare when given: false when one cannot be opened.
inline bool open_link_inputs(const std::vector<std::string> &names, std::vector<file_ptr> &inputs,
                             std::vector<zaf_file *> &files, void (*prepare)(zaf_file *) = nullptr) {
  for (const std::string &name : names) {
    file_ptr file(zaf_open_input(fixture(name).c_str(), nullptr));
    if (!file || !link_steps::identify_input(file.get())) return false;
    if (prepare) prepare(file.get());
    files.push_back(file.get());
    inputs.push_back(std::move(file));
  }
  return true;
}

// An input of a finished link as the field checks read it: its ELF
// symbols and which of its sections the output kept.
struct linked_input {
  zaf_file *input = nullptr;
  zaf_file *output = nullptr;
  const elf_file_data *data = nullptr;
  uint64_t first_global = 0;
  std::vector<elf_sym_rec> symbols;

  // The input section of a symbol (null for reserved indexes).
  zaf_sect *section_of(const elf_sym_rec &s) const {
    if (s.shndx <= 0 || static_cast<uint32_t>(s.shndx) >= data->section_count || s.shndx >= 0xff00) return nullptr;
    return data->section_headers[s.shndx]->section;
  }
  // Whether a section went into the output.
  bool kept(const zaf_sect *s) const {
    return s && s->output_section && s->output_section != &zaf_abs_section && s->output_section->owner == output &&
           !(s->flags & ZAF_SECT_EXCLUDE);
  }
  std::string name_of(const elf_sym_rec &s) const {
    return zaf_elf_string_at_or_empty(input, data->symtab_header.link, s.name);
  }
};

// Reads the symbols of input, linked into output; false when they cannot
// be read.
inline bool read_linked_input(zaf_file *input, zaf_file *output, linked_input &in) {
  in.input = input;
  in.output = output;
  in.data = zaf_elf_data(input);
  in.first_global = in.data->symtab_header.info;
  in.symbols.assign(in.data->symtab_header.size / 16, elf_sym_rec{});
  return zaf_elf_get_elf_syms(input, &in.data->symtab_header, in.symbols.size(), 0, in.symbols.data(), nullptr,
                              nullptr) != nullptr;
}

// The text a string section of an input holds at offset at (empty past
// its end or when it cannot be read).
inline std::string string_in_section(zaf_file *input, zaf_sect *section, uint64_t at) {
  unsigned char *text = nullptr;
  if (at >= section->size || !zaf_malloc_and_get_section(input, section, &text)) return {};
  const char *start = reinterpret_cast<const char *>(text + at);
  std::string out(start, strnlen(start, section->size - at));
  free(text);
  return out;
}

// Calls visit(section, relocation, input bytes of the section) for every
// relocation of the input's ordinary allocated sections that the output
// kept.
template <typename Visit>
void visit_kept_relocations(const linked_input &in, Visit visit) {
  for (zaf_sect *section = in.input->sections; section; section = section->next) {
    if (!in.kept(section) || section->reloc_count == 0 || !(section->flags & ZAF_SECT_ALLOC) ||
        section->info_kind != 0)
      continue;
    std::unique_ptr<elf_rel_rec, void (*)(void *)> relocs(
        zaf_elf_link_read_section_relocs(in.input, section, nullptr, nullptr, false), free);
    ASSERT_NE(relocs, nullptr) << section->name;
    unsigned char *contents = nullptr;
    ASSERT_TRUE(zaf_malloc_and_get_section(in.input, section, &contents));
    std::unique_ptr<unsigned char, void (*)(void *)> bytes(contents, free);
    for (uint32_t i = 0; i < section->reloc_count; i++) visit(section, relocs.get()[i], bytes.get());
  }
}

// A test of whole links: the output, its opened inputs and the link's
// session, released after each test.
class whole_link_test : public zaf_test {
 protected:
  void TearDown() override {
    out.reset();
    inputs.clear();
    zaf_test::TearDown();
  }

  temp_dir dir;
  file_ptr out;
  std::vector<file_ptr> inputs;
  std::vector<zaf_file *> files;
  link_steps::session session;
};

class elflink_fixture : public assertion_test {
 protected:
  // A new ARM object, kept for the test.
  zaf_file *file() {
    files_.push_back(new_output_object(dir_, "f" + std::to_string(files_.size())));
    return files_.back().get();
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
    params_.symtab = out_->target->new_link_table(out_);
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

// What llvm-readelf --all finds wrong with a linked file: its first
// warning, and a failed run when that counts; nothing when the tool is
// missing.
inline std::vector<std::string> readelf_problems(const std::string &path, bool run_must_succeed) {
  std::vector<std::string> problems;
  if (access("/usr/bin/llvm-readelf", X_OK) != 0) return problems;
  const run_result r = run("/usr/bin/llvm-readelf", {"--all", path});
  const std::string text = r.out + r.err;
  if (run_must_succeed && r.status != 0) problems.push_back("llvm-readelf failed");
  if (const size_t warning = text.find("warning:"); warning != std::string::npos)
    problems.push_back("llvm-readelf: " + text.substr(warning, 300));
  return problems;
}

// Whether the library opens a linked file again as an object.
inline bool reopens_as_object(const std::string &path) {
  file_ptr again(zaf_open_input(path.c_str(), nullptr));
  return again && zaf_identify_format(again.get(), ZAF_FORMAT_OBJECT);
}

// A symbol of a linked image's .symtab.
struct image_symbol {
  uint32_t value;
  uint16_t shndx;
  uint8_t info;
};

// Its named symbols, in table order.
inline std::multimap<std::string, image_symbol> symtab_of(const std::string &image, const elf32_headers &h) {
  std::multimap<std::string, image_symbol> out;
  const elf32_section *symtab = section_named(h, ".symtab");
  if (!symtab || symtab->link >= h.sections.size()) return out;
  const elf32_section &strings = h.sections[symtab->link];
  for (uint32_t k = 1; k < symtab->size / 16; k++) {
    const size_t at = symtab->offset + size_t{k} * 16;
    const uint32_t name = get_u32(image, at, h.big);
    if (name >= strings.size) continue;
    const std::string text = image.c_str() + strings.offset + name;
    const uint32_t shndx = h.big ? (static_cast<unsigned char>(image[at + 14]) << 8 | static_cast<unsigned char>(image[at + 15]))
                                 : (static_cast<unsigned char>(image[at + 15]) << 8 | static_cast<unsigned char>(image[at + 14]));
    out.insert({text, {get_u32(image, at + 4, h.big), static_cast<uint16_t>(shndx),
                       static_cast<uint8_t>(image[at + 12])}});
  }
  return out;
}

}  // namespace zt
