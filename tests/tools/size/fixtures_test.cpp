// size over every ELF32 file the fixture script makes: the figures it
// prints agree with those worked out here from the file's own section
// headers and symbol table.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "tools/size/elf32_sections.h"

namespace {

struct fixture_file {
  std::string name;
  elf32::file elf;
};

// The ELF32 files among the fixtures (core files aside: their sections come
// from notes, not headers).
std::vector<fixture_file> elf_fixtures() {
  std::vector<fixture_file> files;
  std::string dir = zt::fixture("");
  DIR *d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<elf32::file> elf = elf32::read(zt::read_file(dir + "/" + name));
    if (elf && elf->headers.type != elf32::ET_CORE) files.push_back({name, *elf});
  }
  closedir(d);
  std::sort(files.begin(), files.end(), [](const fixture_file &a, const fixture_file &b) { return a.name < b.name; });
  return files;
}

zt::run_result run_size(const std::vector<std::string> &args) {
  zt::run_options opts;
  opts.cwd = zt::fixture("");
  opts.argv0 = "size";
  opts.env = {{"TAVEXTARGET", std::nullopt}};
  return zt::run(zt::bin("size"), args, opts);
}

std::string berkeley_line(const elf32::sums &s, const std::string &name) {
  char line[256];
  uint64_t sum = s.text + s.data + s.bss;
  snprintf(line, sizeof line, "%7" PRIu64 "\t%7" PRIu64 "\t%7" PRIu64 "\t%7" PRIu64 "\t%7" PRIx64 "\t%s\n", s.text,
           s.data, s.bss, sum, sum, name.c_str());
  return line;
}

std::string tavex_line(const elf32::sums &s, const std::string &name) {
  char line[256];
  snprintf(line, sizeof line, "%10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %s\n", s.text, s.data, s.bss,
           s.text + s.data + s.bss, name.c_str());
  return line;
}

// Sections in the order the library makes them: header order, except that
// relocations attached to a later section make that section first.
std::vector<unsigned> creation_order(const elf32::file &f) {
  std::vector<unsigned> order;
  const std::vector<elf32::section> &sections = f.headers.sections;
  std::vector<bool> made(sections.size());
  auto make = [&](unsigned i) {
    if (!made[i] && elf32::becomes_section(f, i)) order.push_back(i);
    made[i] = true;
  };
  for (unsigned i = 1; i < sections.size(); i++) {
    const elf32::section &s = sections[i];
    if ((s.type == elf32::SHT_REL || s.type == elf32::SHT_RELA) && !elf32::becomes_section(f, i)) make(s.info);
    make(i);
  }
  return order;
}

struct sysv_row {
  std::string name;
  uint64_t size, address;
  bool operator==(const sysv_row &) const = default;
};

std::ostream &operator<<(std::ostream &os, const sysv_row &r) {
  return os << r.name << " " << r.size << " " << r.address;
}

// The rows of a System V table in decimal, "Total" and "*COM*" included.
std::vector<sysv_row> parse_sysv(const std::string &out) {
  std::vector<sysv_row> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // "<file>  :"
  std::getline(in, line);  // column titles
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream fields(line);
    sysv_row row{"", 0, 0};
    fields >> row.name >> row.size;
    if (row.name != "Total") fields >> row.address;
    rows.push_back(row);
  }
  return rows;
}

TEST(SizeFixtures, EveryElfFixture) {
  std::vector<fixture_file> files = elf_fixtures();
  ASSERT_GE(files.size(), 6u) << "the fixtures are missing";
  for (const fixture_file &file : files) {
    SCOPED_TRACE(file.name);
    const elf32::file &f = file.elf;
    bool relocatable = f.headers.type == elf32::ET_REL;
    uint64_t common = relocatable ? elf32::common_total(f) : 0;

    zt::run_result r = run_size({file.name});
    EXPECT_EQ(r.out, "   text\t   data\t    bss\t    dec\t    hex\tfilename\n" +
                         berkeley_line(elf32::allocated_sums(f, true), file.name));
    // Its property note holds a processor-specific property no ARM reader
    // knows: a warning, and the sizes all the same.
    const bool processor_property = file.name == "prop-proc.o";
    EXPECT_EQ(r.err, processor_property
                         ? "size: warning: prop-proc.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000002\n"
                         : "");
    EXPECT_EQ(r.status, 0);

    elf32::sums with_common = elf32::allocated_sums(f, true);
    with_common.bss += common;
    r = run_size({"--common", file.name});
    EXPECT_EQ(r.out, "   text\t   data\t    bss\t    dec\t    hex\tfilename\n" + berkeley_line(with_common, file.name));

    r = run_size({"-G", file.name});
    EXPECT_EQ(r.out, "      text       data        bss      total filename\n" +
                         tavex_line(elf32::allocated_sums(f, false), file.name));

    std::vector<sysv_row> expected;
    uint64_t total = 0;
    for (unsigned i : creation_order(f)) {
      const elf32::section &s = f.headers.sections[i];
      if (elf32::flagless(s)) continue;
      expected.push_back({s.name, s.size, s.addr});
      total += s.size;
    }
    expected.push_back({"*COM*", common, 0});
    expected.push_back({"Total", total + common, 0});
    r = run_size({"-A", "--common", file.name});
    EXPECT_EQ(r.out.rfind(file.name + "  :\n", 0), 0u) << r.out;
    EXPECT_EQ(parse_sysv(r.out), expected) << r.out;
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
