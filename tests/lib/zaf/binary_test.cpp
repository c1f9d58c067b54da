// Raw binary: any file read as one ".data" section when the format is
// named, with the three symbols that locate it; images written with every
// loaded section at its load address less the lowest one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/output_support.h"
#include "support/run.h"
#include "zaf/targets.h"

namespace {

using zt::recorded_messages;

// The copy and write tests compare the recorded messages with an exact list: empty after a
// successful write, a single warning after the failing one.
class BinaryTest : public zt::recording_test {};

// Runs the tool inside the fixture directory, so tests pass bare file names, and gives it a fixed
// argv[0].
zt::run_result run_size(const std::vector<std::string> &args) {
  zt::run_options opts;
  opts.cwd = zt::fixture("");
  opts.argv0 = "size";
  return zt::run(zt::bin("size"), args, opts);
}

// The expected size comes from the fixture's own byte count, so changing the fixture needs no new
// number here.
TEST_F(BinaryTest, SizeShowsOneDataSectionOfTheFileSize) {
  const std::string size = std::to_string(zt::fixture_bytes("demo-le.o").size());
  zt::run_result berkeley = run_size({"--target=binary", "demo-le.o"});
  EXPECT_EQ(berkeley.status, 0) << berkeley.err;
  // The size is right-aligned in seven columns between tabs: 1234 is preceded by three spaces. The
  // subtraction needs a size of at most seven digits.
  EXPECT_NE(berkeley.out.find("\t" + std::string(7 - size.size(), ' ') + size + "\t"), std::string::npos)
      << berkeley.out;
  zt::run_result sysv = run_size({"-A", "--target=binary", "demo-le.o"});
  EXPECT_EQ(sysv.status, 0) << sysv.err;
  // The last column is the section's address, which is zero for raw bytes.
  EXPECT_NE(sysv.out.find("\n.data   " + size + "      0\n"), std::string::npos) << sysv.out;
}

TEST_F(BinaryTest, OnlyANamedFormatReadsRawBytes) {
  zt::file_ptr defaulted(zaf_open_input(zt::fixture("ar-text.a").c_str(), nullptr));
  ASSERT_TRUE(defaulted);
  ASSERT_TRUE(defaulted->target_defaulted);
  // The recogniser is called directly on a handle whose target was defaulted. Since any bytes
  // would fit raw binary, it has to refuse such a file rather than claim it.
  EXPECT_EQ(zaf_binary_vec.recognise[ZAF_FORMAT_OBJECT](defaulted.get()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);

  zt::file_ptr named(zaf_open_input(zt::fixture("ar-text.a").c_str(), "binary"));
  ASSERT_TRUE(zaf_identify_format(named.get(), ZAF_FORMAT_OBJECT));
  EXPECT_EQ(named->target, &zaf_binary_vec);
  ASSERT_EQ(zt::section_names(named.get()), std::vector<std::string>{".data"});
  unsigned char *contents = nullptr;
  ASSERT_TRUE(zaf_malloc_and_get_section(named.get(), named->sections, &contents));
  // The section must hold the whole archive, its headers included, not the contents of a member.
  // The buffer is allocated by the call and freed here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), named->sections->size), zt::fixture_bytes("ar-text.a"));
  free(contents);
}

// The section name is a borrowed pointer, so rows made by symbols_of must not outlive the file
// they came from.
struct symbol_row {
  std::string name;
  uint64_t value;
  const char *section;
};

// Sizes the table from the byte count the target reports, then lets the target fill it with
// pointers.
std::vector<symbol_row> symbols_of(zaf_file *file) {
  std::vector<symbol_row> out;
  long bytes = file->target->symtab_size(file);
  std::vector<zaf_sym *> table(static_cast<size_t>(bytes) / sizeof(zaf_sym *));
  long count = file->target->read_symbols(file, table.data());
  for (long i = 0; i < count; i++) {
    EXPECT_EQ(table[i]->flags, ZAF_SYM_GLOBAL);
    out.push_back({table[i]->name, table[i]->value, table[i]->section->name});
  }
  // The slot after the last symbol must be null, so the reported size has to cover one pointer
  // more than the count: four for three symbols.
  EXPECT_EQ(table[static_cast<size_t>(count)], nullptr);
  return out;
}

TEST_F(BinaryTest, SymbolsNameThePathAndLocateTheData) {
  struct symbol_case {
    const char *path;
    std::string bytes;
    std::vector<symbol_row> want;
  };
  // Slashes, dashes and dots of the path become underscores. Start and end are offsets in .data,
  // while the size is absolute; an empty file still gets all three symbols, each with value 0.
  const symbol_case cases[] = {
      {"dir/my-file.bin",
       "12345",
       {{"_binary_dir_my_file_bin_start", 0, ".data"},
        {"_binary_dir_my_file_bin_end", 5, ".data"},
        {"_binary_dir_my_file_bin_size", 5, "*ABS*"}}},
      {"empty",
       "",
       {{"_binary_empty_start", 0, ".data"}, {"_binary_empty_end", 0, ".data"}, {"_binary_empty_size", 0, "*ABS*"}}},
  };
  for (const symbol_case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = c.bytes;
    // The bytes are served from a string, so the path need not exist on disk. The string is
    // declared before the handle and so outlives it.
    zt::file_ptr file(zaf_open_callbacks(c.path, "binary", zt::string_open, &bytes, zt::string_pread, nullptr,
                                         zt::string_stat));
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    EXPECT_EQ(file->sections->size, c.bytes.size());
    std::vector<symbol_row> got = symbols_of(file.get());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].value, c.want[i].value);
      EXPECT_STREQ(got[i].section, c.want[i].section);
    }
  }
}

TEST_F(BinaryTest, CopiedSectionsLandAtTheirLoadAddressesLessTheLowest) {
  zt::read_image in = zt::read_object(zt::fixture("image-le.elf"), nullptr);
  ASSERT_TRUE(in.ok);
  std::string text, data;
  for (size_t i = 0; i < in.sections.size(); i++) {
    if (in.names[i] == ".text") text = in.sections[i].bytes;
    if (in.names[i] == ".data") data = in.sections[i].bytes;
  }
  ASSERT_EQ(text, "TEXT-0123456789abcdef");
  ASSERT_EQ(data, "DATA:xyz");
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.bin";
  ASSERT_TRUE(zt::copy_object(zt::fixture("image-le.elf"), path, "binary"));
  std::string image = zt::read_file(path);
  // The lowest load address, that of .text, becomes offset 0, and .data lies 0x400 above it: 1024
  // + 8 = 1032 bytes in all. The 21 bytes of .text end well before .data; what fills the gap is
  // not checked.
  ASSERT_EQ(image.size(), 0x400 + data.size());
  EXPECT_EQ(image.substr(0, text.size()), text);
  EXPECT_EQ(image.substr(0x400), data);
  EXPECT_TRUE(recorded_messages.empty());
}

TEST_F(BinaryTest, SectionsBelowTheImageDrawAWarningAndFail) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.bin";
  // Without contents, .bss takes no part in choosing the lowest address;
  // nor does a section that is not loaded, which is not written either.
  ASSERT_TRUE(zt::write_output(path, "binary",
                               {{".bss", ZAF_SECT_ALLOC, 0x100, std::string(4, '\0')},
                                {".text", zt::loaded, 0x2000, "code"},
                                {".note", ZAF_SECT_CONTENTS, 0x10, "note"}}));
  EXPECT_EQ(zt::read_file(path), "code");
  EXPECT_TRUE(recorded_messages.empty());

  // The .early section is allocated and has contents but is not loaded, so it does not lower the
  // base from 0x2000. It is still written, at 0x1000 - 0x2000 = -0x1000, hence the warning and the
  // failure.
  EXPECT_FALSE(zt::write_output(path, "binary",
                                {{".text", zt::loaded, 0x2000, "code"},
                                 {".early", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS, 0x1000, "early"}}));
  EXPECT_EQ(recorded_messages,
            std::vector<std::string>{"warning: writing section `.early' at huge (ie negative) file offset"});
}

}  // namespace
