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

// The output of one size run over many files, cut after each `end` (which
// stays with the piece before it): one piece per file, in order.
std::vector<std::string> split_after(const std::string &out, const std::string &end) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < out.size();) {
    size_t next = out.find(end, at);
    next = next == std::string::npos ? out.size() : next + end.size();
    pieces.push_back(out.substr(at, next - at));
    at = next;
  }
  return pieces;
}

// Each mode runs once over every fixture (one process per fixture and mode
// would cost a sanitized start-up each); the output is cut per file and
// every file's part is checked against its own figures.
TEST(SizeFixtures, EveryElfFixture) {
  std::vector<fixture_file> files = elf_fixtures();
  ASSERT_GE(files.size(), 6u) << "the fixtures are missing";
  std::vector<std::string> names;
  for (const fixture_file &file : files) names.push_back(file.name);
  auto with_options = [&](std::vector<std::string> options) {
    options.insert(options.end(), names.begin(), names.end());
    return options;
  };
  // One line per file after the column titles (printed once).
  auto lines_after_titles = [&](const zt::run_result &r, const std::string &titles) {
    EXPECT_EQ(r.out.rfind(titles, 0), 0u) << r.out;
    std::vector<std::string> lines = split_after(r.out.substr(std::min(r.out.size(), titles.size())), "\n");
    EXPECT_EQ(lines.size(), files.size()) << r.out;
    lines.resize(files.size());
    return lines;
  };

  const std::string berkeley_titles = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n";
  zt::run_result plain = run_size(with_options({}));
  zt::run_result common = run_size(with_options({"--common"}));
  zt::run_result tavex = run_size(with_options({"-G"}));
  zt::run_result sysv = run_size(with_options({"-A", "--common"}));
  std::vector<std::string> plain_lines = lines_after_titles(plain, berkeley_titles);
  std::vector<std::string> common_lines = lines_after_titles(common, berkeley_titles);
  std::vector<std::string> tavex_lines =
      lines_after_titles(tavex, "      text       data        bss      total filename\n");
  // Each file's table ends with its "Total" line and two empty lines.
  std::vector<std::string> sysv_tables = split_after(sysv.out, "\n\n\n");
  EXPECT_EQ(sysv_tables.size(), files.size()) << sysv.out;
  sysv_tables.resize(files.size());

  std::string warnings;
  for (size_t n = 0; n < files.size(); n++) {
    const fixture_file &file = files[n];
    SCOPED_TRACE(file.name);
    const elf32::file &f = file.elf;
    bool relocatable = f.headers.type == elf32::ET_REL;
    uint64_t common_size = relocatable ? elf32::common_total(f) : 0;

    EXPECT_EQ(plain_lines[n], berkeley_line(elf32::allocated_sums(f, true), file.name));
    // Its property note holds a processor-specific property no ARM reader
    // knows: a warning, and the sizes all the same.
    if (file.name == "prop-proc.o")
      warnings += "size: warning: prop-proc.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000002\n";

    elf32::sums with_common = elf32::allocated_sums(f, true);
    with_common.bss += common_size;
    EXPECT_EQ(common_lines[n], berkeley_line(with_common, file.name));

    EXPECT_EQ(tavex_lines[n], tavex_line(elf32::allocated_sums(f, false), file.name));

    std::vector<sysv_row> expected;
    uint64_t total = 0;
    for (unsigned i : creation_order(f)) {
      const elf32::section &s = f.headers.sections[i];
      if (elf32::flagless(s)) continue;
      expected.push_back({s.name, s.size, s.addr});
      total += s.size;
    }
    expected.push_back({"*COM*", common_size, 0});
    expected.push_back({"Total", total + common_size, 0});
    const std::string &table = sysv_tables[n];
    EXPECT_EQ(table.rfind(file.name + "  :\n", 0), 0u) << table;
    EXPECT_EQ(parse_sysv(table), expected) << table;
  }
  EXPECT_EQ(plain.err, warnings);
  for (const zt::run_result *r : {&plain, &common, &tavex, &sysv}) EXPECT_EQ(r->status, 0) << r->err;
}

}  // namespace
