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

// Where each member header starts, for the archives llvm-ar writes: the
// special members (map, long-name table) are passed over.
std::vector<size_t> member_headers(const std::string &bytes) {
  std::vector<size_t> out;
  bool thin = bytes.starts_with("!<thin>");
  for (size_t at = 8; at + 60 <= bytes.size();) {
    std::string name = bytes.substr(at, 16);
    size_t size = std::stoul(bytes.substr(at + 48, 10));
    bool special = name.starts_with("/ ") || name.starts_with("//") || name.starts_with("/SYM64/") ||
                   (name.starts_with("#1/") && bytes.compare(at + 60, 9, "__.SYMDEF") == 0);
    if (!special) out.push_back(at);
    at += 60 + (thin && !special ? 0 : size);
    at += at & 1;
  }
  return out;
}

// An archive cut inside a member header is reported after the members
// before it, whichever member and form; '\n' padding after the last member
// is a clean end.  (Cut before a whole name field right after the magic,
// the file is no archive at all.)
TEST(SizeArchive, CutInsideAMemberHeaderIsReported) {
  zt::temp_dir dir;
  // The members of the thin archive, beside it.
  dir.write("demo-le.o", zt::fixture_bytes("demo-le.o"));
  dir.write("arm-syms-le.o", zt::fixture_bytes("arm-syms-le.o"));
  for (const char *archive : {"ar-map.a", "ar-nomap.a", "ar-long.a", "ar-bsd.a", "ar-nested.a", "ar-thin.a"}) {
    std::string bytes = zt::fixture_bytes(archive);
    std::vector<size_t> headers = member_headers(bytes);
    ASSERT_GE(headers.size(), 2u) << archive;
    for (size_t at : headers) {
      dir.write("cut.a", bytes.substr(0, at));
      zt::run_result before = run_size({"cut.a"}, dir.path());
      EXPECT_EQ(before.status, 0);
      for (size_t k : {1, 15, 16, 59}) {
        SCOPED_TRACE(std::string(archive) + " cut " + std::to_string(k) + " bytes into the header at " +
                     std::to_string(at));
        dir.write("cut.a", bytes.substr(0, at + k));
        zt::run_result r = run_size({"cut.a"}, dir.path());
        if (at == 8 && k < 16) {
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, "size: cut.a: file format not recognized\n");
          EXPECT_EQ(r.status, 3);
          continue;
        }
        EXPECT_EQ(r.out, before.out);
        EXPECT_EQ(r.err, "size: cut.a: file truncated\n");
        EXPECT_EQ(r.status, 2);
      }
    }
    SCOPED_TRACE(archive);
    dir.write("whole.a", bytes);
    zt::run_result whole = run_size({"whole.a"}, dir.path());
    dir.write("whole.a", bytes + "\n");
    zt::run_result padded = run_size({"whole.a"}, dir.path());
    EXPECT_EQ(padded.out, whole.out);
    EXPECT_EQ(padded.err, "");
    EXPECT_EQ(padded.status, 0);
  }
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
