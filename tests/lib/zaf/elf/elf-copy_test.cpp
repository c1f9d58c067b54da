// Copies made by the test driver from the fixture objects and executables:
// what the reader sees of the copy equals the input (section names, flags,
// addresses, sizes and contents, symbols and relocations), the copy keeps
// the layout rules, and an independent ELF reader reads it without a
// warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <tuple>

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

// The independent reader, when installed, reads path without a warning.
void expect_read_without_warning(const std::string &path, const std::string &label) {
  std::string tool = readelf();
  if (tool.empty()) return;
  zt::run_result r = zt::run(tool, {"-h", "-S", "-l", "-s", "-r", "-g", path});
  EXPECT_EQ(r.status, 0) << label;
  EXPECT_EQ(r.err, "") << label;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << label << r.out;
}

// Copies IN to OUT with the driver (options before the names) and checks
// the copy against its input: (a) what the reader sees, (b) the layout
// rules, (c) an independent reader.
void check_copy(const std::string &in, const std::string &out, const std::vector<std::string> &options = {}) {
  std::vector<std::string> args{"copy"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {in, out});
  zt::run_result copied = zt::run(ZAF_TEST_DRIVER, args);
  ASSERT_EQ(copied.status, 0) << in << copied.err;
  EXPECT_EQ(copied.err, "") << in;
  zt::run_result before = zt::run(ZAF_TEST_DRIVER, {"dump", in});
  zt::run_result after = zt::run(ZAF_TEST_DRIVER, {"dump", out});
  ASSERT_EQ(after.status, 0) << in << after.err;
  EXPECT_EQ(kept_lines(after.out), kept_lines(before.out)) << in;
  EXPECT_FALSE(kept_lines(after.out).empty());
  std::string image = zt::read_file(out);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << in;
  expect_read_without_warning(out, in);
}

TEST(elf_copy, copies_of_fixtures_read_back_as_their_inputs) {
  zt::temp_dir dir;
  for (const char *name : {"demo-le.o", "demo-be.o", "relocs-debug-le.o", "relocs-debug-be.o", "demo-le.elf",
                           "demo-be.elf", "demo-relocs-le.elf"})
    check_copy(zt::fixture(name), dir.path() + "/" + name);
}

TEST(elf_copy, a_copy_into_another_vector_of_the_machine_keeps_what_it_copies) {
  // The objects' relocations (MOVW/MOVT, CALL, PREL31 of .ARM.exidx) keep
  // their types in the other byte order and in the FDPIC vectors.
  struct order_case {
    const char *name;
    const char *vector;
    bool big;
  };
  const order_case cases[] = {
      {"demo-le.elf", "elf32-bigarm", true},
      {"demo-le.o", "elf32-bigarm", true},
      {"relocs-debug-be.o", "elf32-littlearm", false},
      {"demo-le.o", "elf32-littlearm-fdpic", false},
      {"relocs-debug-be.o", "elf32-littlearm-fdpic", false},
  };
  zt::temp_dir dir;
  for (const order_case &c : cases) {
    std::string out = dir.path() + "/" + c.name;
    check_copy(zt::fixture(c.name), out, {"-O", c.vector});
    EXPECT_EQ(zt::read_elf32(zt::read_file(out)).big, c.big) << c.name;
  }
}

TEST(elf_copy, the_architecture_note_is_rewritten_with_the_machines_own_name) {
  // "ep9312" reads as machine 6, whose note name is "armv4t".
  zt::temp_dir dir;
  std::string out = dir.path() + "/note.o";
  zt::run_result copied = zt::run(ZAF_TEST_DRIVER, {"copy", zt::fixture("arm-note-ep9312-be.o"), out});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  std::string image = zt::read_file(out);
  zt::elf32_headers h = zt::read_elf32(image);
  bool found = false;
  for (const zt::elf32_section &s : h.sections) {
    if (s.name != ".note.gnu.arm.ident") continue;
    found = true;
    EXPECT_EQ(image.substr(s.offset + 12, 16), std::string("arch: \0\0armv4t\0\0", 16));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST(elf_copy, an_excluded_section_inside_a_load_is_placed_outside_the_segments) {
  // .rodata of the one-load executable, marked SHF_EXCLUDE, leaves the
  // segment map but its address still lies inside the load: it gets file
  // bytes of its own after the others, and the headers stay intact.  In
  // the execute-only program it is the only section of the load that
  // holds the headers, which keeps its addresses.
  zt::temp_dir dir;
  for (const char *name : {"demo-one-load-le.elf", "demo-le.elf", "execute-only-le.elf"}) {
    std::string image = zt::fixture_bytes(name);
    const zt::elf32_headers h = zt::read_elf32(image);
    size_t rodata = 0;
    for (size_t i = 1; i < h.sections.size(); i++)
      if (h.sections[i].name == ".rodata") rodata = i;
    ASSERT_NE(rodata, 0u) << name;
    zt::put_u32(image, h.shoff + 40 * rodata + 8, h.sections[rodata].flags | 0x80000000u, h.big);
    const std::string in = dir.write(std::string("x-") + name, image), out = dir.path() + "/" + name;
    zt::run_result copied = zt::run(ZAF_TEST_DRIVER, {"copy", in, out});
    ASSERT_EQ(copied.status, 0) << name << copied.err;
    EXPECT_EQ(copied.err, "driver: " + out + ": warning: allocated section `.rodata' not in segment\n") << name;
    zt::run_result before = zt::run(ZAF_TEST_DRIVER, {"dump", in});
    zt::run_result after = zt::run(ZAF_TEST_DRIVER, {"dump", out});
    ASSERT_EQ(after.status, 0) << name << after.err;
    EXPECT_EQ(kept_lines(after.out), kept_lines(before.out)) << name;
    const std::string copy = zt::read_file(out);
    const zt::elf32_headers c = zt::read_elf32(copy);
    ASSERT_EQ(c.segments.size(), h.segments.size()) << name;
    for (size_t i = 0; i < h.segments.size(); i++) {
      EXPECT_EQ(c.segments[i].type, h.segments[i].type) << name << i;
      EXPECT_EQ(c.segments[i].vaddr, h.segments[i].vaddr) << name << i;
      EXPECT_EQ(c.segments[i].paddr, h.segments[i].paddr) << name << i;
    }
    const zt::elf32_section *placed = zt::section_named(c, ".rodata");
    ASSERT_NE(placed, nullptr) << name;
    EXPECT_EQ(copy.substr(placed->offset, placed->size), image.substr(h.sections[rodata].offset, placed->size))
        << name;
    EXPECT_EQ(zt::check_elf32_layout(copy), std::vector<std::string>{}) << name;
    expect_read_without_warning(out, name);
  }
}

TEST(elf_copy, a_load_holding_only_the_headers_keeps_its_place) {
  // The linker's first load of a program of code alone holds the file and
  // program headers and no section; the copy gives every program header
  // the place and size it had.
  zt::temp_dir dir;
  const std::string out = dir.path() + "/code-only-le.elf";
  zt::run_result copied = zt::run(ZAF_TEST_DRIVER, {"copy", zt::fixture("code-only-le.elf"), out});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const zt::elf32_headers h = zt::read_elf32(zt::fixture_bytes("code-only-le.elf"));
  const std::string copy = zt::read_file(out);
  const zt::elf32_headers c = zt::read_elf32(copy);
  ASSERT_EQ(c.segments.size(), h.segments.size());
  for (size_t i = 0; i < h.segments.size(); i++) {
    const zt::elf32_segment &a = h.segments[i], &b = c.segments[i];
    EXPECT_EQ(std::make_tuple(b.type, b.offset, b.vaddr, b.paddr, b.filesz, b.memsz, b.flags),
              std::make_tuple(a.type, a.offset, a.vaddr, a.paddr, a.filesz, a.memsz, a.flags))
        << i;
  }
  EXPECT_EQ(zt::check_elf32_layout(copy), std::vector<std::string>{});
}

TEST(elf_copy, the_driver_refuses_bad_use) {
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", "/nonexistent/in.o"});
  EXPECT_EQ(r.status, 2);
  r = zt::run(ZAF_TEST_DRIVER, {"dump", "/nonexistent/in.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("driver: /nonexistent/in.o: cannot read"), std::string::npos) << r.err;
}

}  // namespace
