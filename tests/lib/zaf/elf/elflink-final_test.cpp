// The ELF final link: output symbols and strings, copied and reversed
// contents, relocations of link orders, the finished .dynamic, and GOT
// offsets, through the link steps and the test backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/output_support.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "support/link_steps.h"
#include "support/test_backend.h"
#include "zaf/elf/elflink.h"

namespace {

// Run by the output's link_output before the final link itself.
void (*before_final_link)(zaf_file *output, zaf_link_params *params) = nullptr;

// A front end's last steps: the segment map of a loadable output, then the
// final link.
bool final_link_output(zaf_file *output, zaf_link_params *params) {
  if (before_final_link) before_final_link(output, params);
  if (params->output_kind != ZAF_LINK_RELOCATABLE && !zaf_elf_build_segment_map(output, params, false)) return false;
  return zaf_elf_final_link(output, params);
}

// The little-endian test vector with the final link as its link_output
// (made on first use: the test vector is another unit's constant).
const zaf_target_ops *final_little() {
  static const zaf_target_ops vector = [] {
    zaf_target_ops v = test_backend::little_vec;
    v.link_output = final_link_output;
    return v;
  }();
  return &vector;
}

// Moves an ARM file to the final-link vector.
void use_final(zaf_file *file) {
  if (test_backend::use_test_backend(file) || file->target == &test_backend::little_vec) file->target = final_little();
}

// The section of an input named name, or null.
zaf_sect *input_section(zaf_file *file, const char *name) {
  for (zaf_sect *s = file->sections; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) return s;
  return nullptr;
}

class ElfFinalLink : public zt::assertion_test {
 protected:
  void SetUp() override {
    zt::assertion_test::SetUp();
    before_final_link = nullptr;
  }
  void TearDown() override {
    before_final_link = nullptr;
    out_.reset();
    inputs_.clear();
    zt::assertion_test::TearDown();
  }
  bool open_inputs(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
      zt::file_ptr file(zaf_open_input(zt::fixture(name).c_str(), nullptr));
      if (!file || !link_steps::identify_input(file.get())) return false;
      use_final(file.get());
      files_.push_back(file.get());
      inputs_.push_back(std::move(file));
    }
    return true;
  }
  // Links the inputs into dir/out with the final link; the output is closed.
  bool link(link_steps::settings how = {}) {
    out_.reset(zaf_open_output(path().c_str(), "elf32-littlearm"));
    if (!out_ || !zaf_declare_format(out_.get(), ZAF_FORMAT_OBJECT)) return false;
    out_->target = final_little();
    if (how.output_kind == ZAF_LINK_FIXED_EXECUTABLE || how.output_kind == ZAF_LINK_PIE)
      out_->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
    how.exit_on_fatal = false;
    if (!how.prepare_input) how.prepare_input = use_final;
    const bool ok = link_steps::link(out_.get(), files_, how, session_);
    return ok && (keep_open_ || zaf_close_file(out_.release()));
  }
  // The link table of the last link, while the output is open.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(session_.params.symtab, name, false, false, true));
  }
  // llvm-readelf's output for the linked file.
  std::string readelf(const std::string &option) {
    return zt::run("/usr/bin/llvm-readelf", {option, path()}).out;
  }
  std::string path() const { return dir_.path() + "/out"; }
  zt::read_image image() { return zt::read_object(path(), "elf32-littlearm"); }
  bool reported(const std::string &text) {
    auto has = [&](const std::vector<std::string> &list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::string &m) { return m.find(text) != std::string::npos; });
    };
    return has(zt::recorded_messages) || has(session_.messages);
  }

  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<zt::file_ptr> inputs_;
  std::vector<zaf_file *> files_;
  link_steps::session session_;
  bool keep_open_ = false;
};

zaf_file *hooked_input = nullptr;

// Two inputs with a local tmp each: with unique local names the second is
// tmp.1; without, both keep their names.  Every input gets its FILE symbol.
TEST_F(ElfFinalLink, UniqueLocalNamesNumberRepeatedLocals) {
  ASSERT_TRUE(open_inputs({"final-a.o", "final-b.o"}));
  link_steps::settings how;
  how.set_options = [](zaf_link_params *params) { params->unique_local_names = 1; };
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  zt::read_image out = image();
  ASSERT_TRUE(out.ok);
  std::vector<std::string> names;
  for (const auto &s : out.symbols) names.push_back(s.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "tmp.0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tmp.1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "final-a.o"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "final-b.o"), names.end());
}

// A .ctors placed in .init_array is copied element by element in reverse;
// a six-byte one cannot be.
TEST_F(ElfFinalLink, ConstructorTablesAreCopiedInReverse) {
  ASSERT_TRUE(open_inputs({"final-b.o"}));
  link_steps::settings how;
  how.prepare_input = [](zaf_file *file) {
    use_final(file);
    if (zaf_sect *ctors = input_section(file, ".ctors")) {
      ctors->name = ".init_array";
      zaf_elf_section_data(ctors)->reverse_copy = true;
    }
  };
  ASSERT_TRUE(link(how));
  zt::read_image out = image();
  ASSERT_TRUE(out.ok);
  const zt::out_section *array = nullptr;
  for (const auto &s : out.sections)
    if (std::string(s.name) == ".init_array") array = &s;
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->bytes, std::string("\x22\x22\x22\x22\x11\x11\x11\x11", 8));

  files_.clear();
  inputs_.clear();
  ASSERT_TRUE(open_inputs({"final-b.o"}));
  how.prepare_input = [](zaf_file *file) {
    use_final(file);
    if (zaf_sect *dtors = input_section(file, ".dtors")) {
      dtors->name = ".fini_array";
      zaf_elf_section_data(dtors)->reverse_copy = true;
    }
  };
  EXPECT_FALSE(link(how));
  EXPECT_TRUE(reported("size of section .fini_array is not multiple of address size"));
}


// __ehdr_start, referenced, is defined hidden at the file header's address.
TEST_F(ElfFinalLink, EhdrStartNamesTheFileHeader) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  keep_open_ = true;
  link_steps::settings how;
  // Small pages, and the headers loaded: the first load segment takes them
  // below 0x8000.
  how.set_options = [](zaf_link_params *params) {
    params->max_page_size = 0x1000;
    params->load_phdrs = 1;
  };
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  elf_link_sym *start = entry("__ehdr_start");
  ASSERT_NE(start, nullptr);
  if (elf_link_kind(start) != ZAF_LINK_ENTRY_DEFINED) {
    ASSERT_TRUE(zaf_close_file(out_.release()));
    FAIL() << readelf("-lS");
  }
  EXPECT_EQ(start->other & 3, 2);
  const uint64_t address = start->u.def.value + start->u.def.section->vma;
  ASSERT_TRUE(zaf_close_file(out_.release()));
  std::string bytes = zt::read_file(path());
  zt::elf32_headers h = zt::read_elf32(bytes);
  uint64_t header_address = UINT64_MAX;
  for (const zt::elf32_segment &p : h.segments)
    if (p.type == 1 && p.offset == 0) header_address = p.vaddr;
  EXPECT_EQ(address, header_address);
}

// A relocation whose global symbol has no link-table entry fails the link.
TEST_F(ElfFinalLink, RelocationAgainstAMissingGlobalFails) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  hooked_input = files_[0];
  before_final_link = [](zaf_file *, zaf_link_params *) {
    elf_file_data *data = zaf_elf_data(hooked_input);
    if (data->symbol_hashes) data->symbol_hashes[6 - data->symtab_header.info] = nullptr;  // ext_undef
  };
  EXPECT_FALSE(link());
  EXPECT_TRUE(reported("contains a reloc (0x602) for section .text that references a non-existent global symbol"));
}

// GOT counts become offsets: locals of each input, then the table's
// entries, one GOT entry each; entries without references get -1.
TEST_F(ElfFinalLink, GotCountsBecomeOffsets) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  hooked_input = files_[0];
  keep_open_ = true;
  ASSERT_TRUE(link());
  zaf_file *output = out_.get();
  zaf_link_params *params = &session_.params;
  elf_file_data *data = zaf_elf_data(hooked_input);
  auto *counts = static_cast<int64_t *>(zaf_pool_alloc_zeroed(hooked_input, 4 * sizeof(int64_t)));
  ASSERT_NE(counts, nullptr);
  counts[2] = 3;  // tmp
  data->local_got_refcounts = counts;
  entry("_start")->got = 1;
  entry("ext_undef")->got = 0;
  ASSERT_TRUE(zaf_elf_gc_finalize_got_offsets(output, params));
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const int64_t first =
      (backend->flags & ELF_BACKEND_SEPARATE_GOT_PLT) ? 0 : static_cast<int64_t>(backend->got_header_size);
  EXPECT_EQ(counts[1], -1);
  EXPECT_EQ(counts[2], first);
  EXPECT_EQ(counts[3], -1);
  EXPECT_EQ(entry("_start")->got, first + 4);
  EXPECT_EQ(entry("ext_undef")->got, -1);
  data->local_got_refcounts = nullptr;
}

}  // namespace
