// Copies made by the test driver from the fixture objects and executables:
// what the reader sees of the copy equals the input (section names, flags,
// addresses, sizes and contents, symbols and relocations), the copy keeps
// the layout rules, and an independent ELF reader reads it without a
// warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/elf32_image.h"
#include "support/run.h"

namespace {

// The lines of a dump that a copy must keep, with the section type and
// link left out (they are copied with the private section data).
std::vector<std::string> kept_lines(const std::string &dump) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("section ", 0) == 0) {
      std::istringstream words(line);
      std::string word;
      std::vector<std::string> w;
      while (words >> word) w.push_back(word);
      // section NAME type T flags F addr A size S align P link L entsize E hash H
      if (w.size() >= 18) line = w[1] + " " + w[5] + " " + w[7] + " " + w[9] + " " + w[11] + " " + w[17];
      out.push_back(line);
    } else if (line.rfind("symbol ", 0) == 0 || line.rfind("reloc ", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

std::string readelf() {
  for (const char *path : {"/usr/bin/llvm-readelf", "/usr/lib/llvm-14/bin/llvm-readelf"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

TEST(elf_copy, copies_of_fixtures_read_back_as_their_inputs) {
  zt::temp_dir dir;
  for (const char *name : {"demo-le.o", "demo-be.o", "relocs-debug-le.o", "relocs-debug-be.o", "demo-le.elf",
                           "demo-be.elf", "demo-relocs-le.elf"}) {
    std::string in = zt::fixture(name), out = dir.path() + "/" + name;
    zt::run_result copied = zt::run(ZAF_TEST_DRIVER, {"copy", in, out});
    ASSERT_EQ(copied.status, 0) << name << copied.err;
    EXPECT_EQ(copied.err, "") << name;
    zt::run_result before = zt::run(ZAF_TEST_DRIVER, {"dump", in});
    zt::run_result after = zt::run(ZAF_TEST_DRIVER, {"dump", out});
    ASSERT_EQ(after.status, 0) << name << after.err;
    EXPECT_EQ(kept_lines(after.out), kept_lines(before.out)) << name;
    EXPECT_FALSE(kept_lines(after.out).empty());
    std::string image = zt::read_file(out);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << name;
    if (std::string tool = readelf(); !tool.empty()) {
      zt::run_result r = zt::run(tool, {"-h", "-S", "-l", "-s", "-r", "-g", out});
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_EQ(r.err, "") << name;
      EXPECT_EQ(r.out.find("warning"), std::string::npos) << name << r.out;
    }
  }
}

TEST(elf_copy, a_copy_into_the_other_byte_order_keeps_what_it_copies) {
  zt::temp_dir dir;
  std::string out = dir.path() + "/be.elf";
  zt::run_result copied = zt::run(ZAF_TEST_DRIVER, {"copy", "-O", "elf32-bigarm", zt::fixture("demo-le.elf"), out});
  ASSERT_EQ(copied.status, 0) << copied.err;
  zt::elf32_headers h = zt::read_elf32(zt::read_file(out));
  EXPECT_TRUE(h.big);
  EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{});
}

TEST(elf_copy, the_driver_refuses_bad_use) {
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", "/nonexistent/in.o"});
  EXPECT_EQ(r.status, 2);
  r = zt::run(ZAF_TEST_DRIVER, {"dump", "/nonexistent/in.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("driver: /nonexistent/in.o: cannot read"), std::string::npos) << r.err;
}

}  // namespace
