// locus on relocatable objects (debug sections relocated by a tool link),
// on hand-made DWARF 1 and stabs, and the order in which the debug formats
// answer.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "lib/zaf/dwarf/dwarf_support.h"
#include "support/run.h"

namespace {

const std::string lines_c = "/fx/src/dwarf-lines.c";

// One command line, run as "locus" in a scratch directory holding:
//   v4.o, v5.o, v4z.o   dwarf-lines.c at -O0 with a section per function,
//                       DWARF 4 and 5; v4z.o with zlib-compressed debug
//                       sections
//   v2be.o, thumbbe.o   big-endian: DWARF 2 at -O0, DWARF 5 Thumb at -O2
//   d1.elf, d1.o        legacy.c with the DWARF 1 of dwarf1.s: "dw1-a.c"
//                       over lg_add, "/src/dw1-b.c" over lg_twice, _start
//   st.elf, st.o        legacy.c with the stabs of stabs.s
//   gdb.elf             the same stabs as "$GDB_SYMBOLS$"/"$GDB_STRINGS$"
//   nostr.elf           .stab without .stabstr
//   pcrel.o             a pc-relative stab
//   dwst.elf            legacy.c with DWARF 4 and the stabs
struct cli_case {
  const char *what;
  std::vector<std::string> args;
  std::string out;
  std::string err = "";
  int status = 0;
};

void run_cases(const std::vector<cli_case> &cases) {
  static const std::map<std::string, std::string> files = {
      {"v4.o", "locus-fs-v4.o"},       {"v5.o", "locus-fs-v5.o"},          {"v4z.o", "locus-fs-v4-zlib.o"},
      {"v2be.o", "locus-v2-be.o"},     {"thumbbe.o", "locus-v5-thumb-be.o"}, {"d1.elf", "dwarf1.elf"},
      {"d1.o", "dwarf1.o"},            {"st.elf", "stabs.elf"},            {"st.o", "stabs.o"},
      {"gdb.elf", "stabs-gdb.elf"},    {"nostr.elf", "stabs-nostr.elf"},   {"pcrel.o", "stabs-pcrel.o"},
      {"dwst.elf", "dwarf-stabs.elf"},
  };
  for (const cli_case &c : cases) {
    zt::temp_dir dir;
    for (const auto &[name, fixture] : files) dir.write(name, zt::fixture_bytes(fixture));
    zt::elf_image past_end("locus-fs-v4.o");
    unsigned rel = past_end.section_named(".rel.debug_line");
    past_end.put(past_end.section_field(rel, zt::elf_image::sh_offset), 4,
                 past_end.section_field(past_end.section_named(".debug_line"), zt::elf_image::sh_size));
    dir.write("pastend.o", past_end.bytes);
    zt::run_options opts;
    opts.cwd = dir.path();
    opts.argv0 = "locus";
    opts.env = {{"TAVEXTARGET", std::nullopt}, {"POSIXLY_CORRECT", std::nullopt}, {"LC_ALL", "C"}};
    zt::run_result r = zt::run(zt::bin("locus"), c.args, opts);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// The line the tests' decoder finds at offset in the n-th sequence of an
// object's .debug_line (one sequence per function section).
unsigned decoded_line(const char *fixture, unsigned sequence, uint64_t offset) {
  std::vector<zt::test_row> rows = zt::decode_lines(zt::fixture_bytes(fixture));
  unsigned seen = 0, line = 0;
  for (const zt::test_row &row : rows) {
    if (row.end) {
      if (seen++ == sequence) break;
      continue;
    }
    if (seen == sequence && row.address <= offset) line = row.line;
  }
  return line;
}

TEST(LocusObjects, FunctionSections) {
  // dl_plain is the second function of the file.
  std::vector<cli_case> cases;
  for (auto [name, fixture] : {std::pair{"v4.o", "locus-fs-v4.o"}, std::pair{"v5.o", "locus-fs-v5.o"},
                               std::pair{"v4z.o", "locus-fs-v4.o"}}) {
    unsigned first = decoded_line(fixture, 1, 0), body = decoded_line(fixture, 1, 0x10);
    ASSERT_NE(first, 0u);
    ASSERT_NE(body, first);
    cases.push_back({name, {"-f", "-j", ".text.dl_plain", "-e", name, "0", "0x10"},
                     "dl_plain\n" + lines_c + ":" + std::to_string(first) + "\ndl_plain\n" + lines_c + ":" +
                         std::to_string(body) + "\n"});
  }
  run_cases(cases);
}

TEST(LocusObjects, BigEndianObjectsAndSymbolOperands) {
  // Every section of an object lies at 0: a symbol's address is its own
  // value, however often the reader spread the sections for a lookup, and
  // the first section there (.text.dl_outer) answers.
  const std::string outer = "dl_outer\n" + lines_c + ":15\n";
  run_cases({
      {"DWARF 2", {"-a", "-f", "-e", "v2be.o", "dl_plain+0", "dl_outer+4", "dl_plain+0"},
       "0x00000000\n" + outer + "0x00000004\n" + outer + "0x00000000\n" + outer},
      {"DWARF 2 in a section", {"-f", "-j", ".text.dl_plain", "-e", "v2be.o", "0"},
       "dl_plain\n" + lines_c + ":20\n"},
      {"DWARF 5 Thumb, inlined", {"-a", "-i", "-f", "-e", "thumbbe.o", "dl_plain+0", "dl_plain+0"},
       "0x00000000\ndl_inner\n" + lines_c + ":8\ndl_middle\n" + lines_c + ":12\ndl_outer\n" + lines_c +
           ":16\n0x00000000\ndl_inner\n" + lines_c + ":8\ndl_middle\n" + lines_c + ":12\ndl_outer\n" + lines_c +
           ":16\n"},
      {"DWARF 5 Thumb in a section", {"-f", "-j", ".text.dl_plain", "-e", "thumbbe.o", "0"},
       "dl_plain\n" + lines_c + ":21\n"},
  });
}

TEST(LocusObjects, ARelocationPastItsSectionLeavesNoLine) {
  // No line table: the symbol table gives the function and its file symbol.
  run_cases({{"the line table cannot be read", {"-f", "-j", ".text.dl_plain", "-e", "pastend.o", "0"},
              "dl_plain\ndwarf-lines.c:?\n"}});
}

// lg_add, lg_twice and _start as operands, at offsets with known lines.
const std::vector<std::string> legacy_operands = {"lg_add+0",   "lg_add+8",   "lg_add+0x14", "lg_add+0x1c",
                                                  "lg_twice+0", "lg_twice+8", "_start",      "_start+0x10"};

std::vector<std::string> args_for(const char *file) {
  std::vector<std::string> args = {"-f", "-e", file};
  args.insert(args.end(), legacy_operands.begin(), legacy_operands.end());
  return args;
}

std::string answers(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string out;
  for (const auto &[function, where] : pairs) out += function + "\n" + where + "\n";
  return out;
}

TEST(LocusObjects, Dwarf1) {
  // Null entries pad between the units and end each list of children.
  const std::string expected = answers({{"lg_add", "dw1-a.c:6"},
                                        {"lg_add", "dw1-a.c:7"},
                                        {"lg_add", "dw1-a.c:8"},
                                        {"lg_add", "dw1-a.c:8"},
                                        {"lg_twice", "/src/dw1-b.c:10"},
                                        {"lg_twice", "/src/dw1-b.c:11"},
                                        {"_start", "/src/dw1-b.c:14"},
                                        {"_start", "/src/dw1-b.c:14"}});
  run_cases({{"linked", args_for("d1.elf"), expected}, {"an object", args_for("d1.o"), expected}});
}

TEST(LocusObjects, Stabs) {
  // lg_add: the directory and file pair, a header by N_SOL and back, rising
  // addresses; lg_twice: listed after _start, which lies after it; _start:
  // the last function of the index.
  const std::string expected = answers({{"lg_add", "/src/stab-a.c:20"},
                                        {"lg_add", "/src/stab-a.c:21"},
                                        {"lg_add", "/src/stab-a.h:30"},
                                        {"lg_add", "/src/stab-a.c:22"},
                                        {"lg_twice", "/src/stab-a.c:40"},
                                        {"lg_twice", "/src/stab-a.c:41"},
                                        {"_start", "/src/stab-a.c:50"},
                                        {"_start", "/src/stab-a.c:51"}});
  const std::string symbol_table = answers({{"lg_add", "legacy.c:?"},
                                            {"lg_add", "legacy.c:?"},
                                            {"lg_add", "legacy.c:?"},
                                            {"lg_add", "legacy.c:?"},
                                            {"lg_twice", "legacy.c:?"},
                                            {"lg_twice", "legacy.c:?"},
                                            {"_start", "legacy.c:?"},
                                            {"_start", "legacy.c:?"}});
  run_cases({
      {"linked", args_for("st.elf"), expected},
      {"an object", args_for("st.o"), expected},
      {"the GDB names", args_for("gdb.elf"), expected},
      {"falling addresses", {"-e", "st.elf", "_start+0x10", "lg_add+0x1c", "lg_add+0x14", "lg_add+0"},
       "/src/stab-a.c:51\n/src/stab-a.c:22\n/src/stab-a.h:30\n/src/stab-a.c:20\n"},
      {"no string table: the symbol table answers", args_for("nostr.elf"), symbol_table},
      {"a pc-relative stab: one message, the symbol table at once and later",
       {"-f", "-e", "pcrel.o", "lg_add+0", "lg_add+0", "_start"},
       answers({{"lg_add", "legacy.c:?"}, {"lg_add", "legacy.c:?"}, {"_start", "legacy.c:?"}}),
       "locus: unsupported .stab relocation\n"},
  });
}

TEST(LocusObjects, DwarfBeforeStabs) {
  run_cases({{"DWARF 4 and stabs", {"-f", "-e", "dwst.elf", "lg_add+0", "_start+0x10"},
              "lg_add\n/fx/src/legacy.c:5\n_start\n/fx/src/legacy.c:14\n"}});
}

}  // namespace
