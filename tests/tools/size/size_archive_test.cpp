// size over archives as a user runs it: one Berkeley line per member, named
// "<member> (ex <archive>)", with the figures size gives the same object as
// a file of its own; the header once; archives inside archives skipped; and
// the reports and exit status of empty archives, members in no format,
// damaged headers and thin members that cannot be opened.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/archive_image.h"
#include "support/run.h"

namespace {

using namespace zt::ar;

const std::string berkeley_header = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n";

zt::run_result run_size(const std::vector<std::string> &args, const std::string &cwd) {
  zt::run_options opts;
  opts.cwd = cwd;
  opts.argv0 = "size";
  opts.env = {{"TAVEXTARGET", std::nullopt}};
  return zt::run(zt::bin("size"), args, opts);
}

// The figures of size's line for a file of its own: the line without the
// name.
std::string figures_of(const std::string &fixture) {
  static std::map<std::string, std::string> known;
  if (auto found = known.find(fixture); found != known.end()) return found->second;
  zt::run_result r = run_size({zt::fixture(fixture)}, zt::fixture(""));
  EXPECT_EQ(r.status, 0) << fixture;
  std::string line = r.out.substr(std::min(r.out.size(), berkeley_header.size()));
  return known[fixture] = line.substr(0, line.rfind('\t') + 1);
}

struct member {
  std::string name;     // as size shows it
  std::string fixture;  // the object it holds
};

std::string expected_lines(const std::string &archive, const std::vector<member> &members) {
  std::string out;
  for (const member &m : members) out += figures_of(m.fixture) + m.name + " (ex " + archive + ")\n";
  return out;
}

const std::vector<member> demo_and_syms = {{"demo.o", "demo-le.o"}, {"syms.o", "arm-syms-le.o"}};

struct archive_case {
  const char *what;
  std::string cwd;      // below the fixture directory
  std::string archive;  // as given on the command line
  std::vector<member> members;
};

TEST(SizeArchive, EveryFormLlvmArWrites) {
  const std::vector<archive_case> cases = {
      {"default form with a map", "", "ar-map.a", demo_and_syms},
      {"no map", "", "ar-nomap.a", demo_and_syms},
      {"long names", "", "ar-long.a",
       {{"demo.o", "demo-le.o"}, {"member-with-a-long-name.o", "demo-le.o"}, {"syms.o", "arm-syms-le.o"}}},
      {"BSD form", "", "ar-bsd.a",
       {{"demo.o", "demo-le.o"}, {"syms.o", "arm-syms-le.o"}, {"member-with-a-long-name.o", "demo-le.o"}}},
      {"an archive inside is skipped", "", "ar-nested.a", demo_and_syms},
      {"thin", "", "ar-thin.a", {{"demo-le.o", "demo-le.o"}, {"arm-syms-le.o", "arm-syms-le.o"}}},
      {"thin from another directory", "..", "out/ar-thin.a",
       {{"out/demo-le.o", "demo-le.o"}, {"out/arm-syms-le.o", "arm-syms-le.o"}}},
  };
  for (const archive_case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::run_result r = run_size({c.archive}, zt::fixture(c.cwd));
    EXPECT_EQ(r.out, berkeley_header + expected_lines(c.archive, c.members));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(SizeArchive, HeaderOnceOverArchivesAndFiles) {
  zt::run_result r = run_size({"ar-map.a", "demo-le.o", "ar-bsd.a"}, zt::fixture(""));
  EXPECT_EQ(r.out, berkeley_header + expected_lines("ar-map.a", demo_and_syms) + figures_of("demo-le.o") +
                       "demo-le.o\n" +
                       expected_lines("ar-bsd.a", {{"demo.o", "demo-le.o"},
                                                   {"syms.o", "arm-syms-le.o"},
                                                   {"member-with-a-long-name.o", "demo-le.o"}}));
  EXPECT_EQ(r.status, 0);
}

// A 64-bit map, byte-built, in front of the two objects.
TEST(SizeArchive, SixtyFourBitMap) {
  image im;
  im.add("demo.o/", zt::fixture_bytes("demo-le.o")).add("syms.o/", zt::fixture_bytes("arm-syms-le.o"));
  im.symbols = {{"demo_add", 0}, {"syms_entry", 1}};
  zt::temp_dir dir;
  dir.write("map64.a", im.build(map_form::sym64));
  zt::run_result r = run_size({"map64.a"}, dir.path());
  EXPECT_EQ(r.out, berkeley_header + expected_lines("map64.a", demo_and_syms));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

struct failure_case {
  const char *what;
  std::string bytes;                 // of bad.a
  std::vector<member> shown;         // members printed before or around the failure
  std::string err;
  int status;
};

TEST(SizeArchive, FailuresAreReportedWithTheirStatus) {
  std::string demo = zt::fixture_bytes("demo-le.o");
  std::string syms = zt::fixture_bytes("arm-syms-le.o");
  zt::temp_dir dir;
  dir.write("demo.o", demo);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.o").c_str(), 0644), 0);

  image text;
  text.add("demo.o/", demo).add("notes.txt/", "plain text, no object\n").add("syms.o/", syms);
  image damaged;
  damaged.add("demo.o/", demo);
  auto thin = [&](const std::string &second) {
    image t;
    t.thin = true;
    t.long_names = "demo.o/\n" + second + "/\n";
    t.add("/0", demo).add("/8", "0123");
    return t.build();
  };
  const std::vector<failure_case> cases = {
      {"only the magic", "!<arch>\n", {}, "", 0},
      {"a member in no format", text.build(), demo_and_syms, "size: notes.txt: file format not recognized\n", 3},
      {"a damaged header", damaged.build() + header("syms.o/", syms.size(), "x\n") + syms, {{"demo.o", "demo-le.o"}},
       "size: bad.a: malformed archive\n", 2},
      {"a missing thin member", thin("missing.o"), {{"demo.o", "demo-le.o"}},
       "size: bad.a: No such file or directory\n", 2},
      {"a thin member that is a FIFO", thin("fifo.o"), {{"demo.o", "demo-le.o"}},
       "size: bad.a: Invalid argument\n", 2},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("bad.a", c.bytes);
    zt::run_result r = run_size({"bad.a"}, dir.path());
    EXPECT_EQ(r.out, c.shown.empty() ? "" : berkeley_header + expected_lines("bad.a", c.shown));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
