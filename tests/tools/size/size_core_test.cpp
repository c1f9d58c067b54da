// size on ARM Linux core files: the sections their program headers and
// notes become, in every style, the command the core was invoked with, and
// a segment that runs past the end of the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

zt::run_result run_size(const std::vector<std::string> &args, const std::string &cwd) {
  zt::run_options opts;
  opts.cwd = cwd;
  opts.argv0 = "size";
  opts.env = {{"TAVEXTARGET", std::nullopt}};
  return zt::run(zt::bin("size"), args, opts);
}

// What the generator put in each core: a note segment (two notes of 168
// and 144 bytes), the status note's registers for thread 4242, and loads
// R-X 0x100 at 0x10000, RW 0x80 of 0x200 at 0x20000, R 0x40 at 0x30000,
// RW 0x1000 memory only at 0x40000.
std::string sysv_text(const std::string &name) {
  return name +
         "  :\n"
         "section     size     addr\n"
         "note0        312        0\n"
         ".reg/4242     72        0\n"
         ".reg          72        0\n"
         "load1        256    65536\n"
         "load2a       128   131072\n"
         "load2b       384   131200\n"
         "load3         64   196608\n"
         "load4       4096   262144\n"
         "Total       5384\n\n"
         " (core file invoked as ./prog -v)\n\n";
}

TEST(SizeCore, EveryStyleShowsTheSegmentsAndNotes) {
  struct row {
    const char *style;
    std::string (*expected)(const std::string &name);
  };
  const row rows[] = {
      {"-B",
       [](const std::string &name) {
         // Text: R-X and R loads; data: the RW file part; bss: the rest.
         return "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
                "    320\t    128\t   4480\t   4928\t   1340\t" +
                name + " (core file invoked as ./prog -v)\n\n";
       }},
      {"-G",
       [](const std::string &name) {
         // Read-only data with contents counts as data here.
         return "      text       data        bss      total filename\n"
                "       256        192       4480       4928 " +
                name + " (core file invoked as ./prog -v)\n\n";
       }},
      {"-A", sysv_text},
  };
  for (const char *name : {"core-le.core", "core-be.core"}) {
    for (const row &r : rows) {
      zt::run_result result = run_size({r.style, name}, zt::fixture(""));
      EXPECT_EQ(result.status, 0) << name << " " << r.style;
      EXPECT_EQ(result.err, "") << name << " " << r.style;
      EXPECT_EQ(result.out, r.expected(name)) << name << " " << r.style;
    }
  }
}

TEST(SizeCore, SegmentPastTheEndWarnsOnceAndTheCoreIsShown) {
  // Cut the file inside load2's file part: load2 and load3 both run past
  // the end, yet one warning is given.
  std::string bytes = zt::fixture_bytes("core-le.core");
  bytes.resize(bytes.size() - 0x60);
  zt::temp_dir dir;
  dir.write("cut.core", bytes);
  zt::run_result result = run_size({"cut.core"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "size: warning: cut.core has a segment extending past end of file\n");
  EXPECT_EQ(result.out,
            "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
            "    320\t    128\t   4480\t   4928\t   1340\tcut.core (core file invoked as ./prog -v)\n\n");
}

}  // namespace
