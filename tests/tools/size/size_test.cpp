// The size program as a user runs it: exact standard output, standard error
// and exit status for each command line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/zaf/archive_image.h"
#include "support/run.h"

namespace {

// Begins with the program name, which matches the argv0 "size" that run_cases passes. The order of
// the targets counts, since the whole text is compared exactly.
const std::string targets_line =
    "size: supported targets: elf32-littlearm elf32-littlearm-fdpic elf32-bigarm "
    "elf32-bigarm-fdpic elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex "
    "plugin\n";

// Built from targets_line, so it has to stay below it: namespace-scope strings in one file are
// initialised in the order they are defined, and usage_error and usage_help are in turn built from
// this one.
const std::string usage_body =
    "Usage: size [option(s)] [file(s)]\n"
    " Displays the sizes of sections inside binary files\n"
    " If no input file(s) are specified, a.out is assumed\n"
    " The options are:\n"
    "  -A|-B|-G  --format={sysv|berkeley|tavex}  Select output style (default is berkeley)\n"
    "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
    "  -t        --totals                  Display the total sizes (Berkeley only)\n"
    "  -f                                  Ignored.\n"
    "            --common                  Display total size for *COM* syms\n"
    "            --target=<zafname>        Set the binary file format\n"
    "            @<file>                   Read options from <file>\n"
    "  -h|-H|-?  --help                    Display this information\n"
    "  -v|-V     --version                 Display the program's version\n"
    "\n" +
    targets_line;
// For option errors and -h (standard error, status 1) and for --help
// (standard output, status 0).
const std::string usage_error = usage_body;
// The bug-report line is the only difference between the two texts. A case that expects
// usage_error therefore also checks that this line is absent after an option error or -h.
const std::string usage_help = usage_body + "Report bugs to <bugs@tavex-kestrel.invalid>\n";

const std::string banner =
    "Tavex size (Tavex Kestrel) 2.44\n"
    "Copyright (C) 2026 The Tavex Kestrel developers.\n"
    "This program is free software; you may redistribute it under the terms of\n"
    "the licence that comes with it.  This program has absolutely no warranty,\n"
    "to the extent permitted by law.\n";

// Figures are right-aligned in seven columns with a tab after each, and the name follows the last
// tab. The fourth heading names the radix of the sum, which stays decimal under -x, so the hex
// cases use this header as well.
const std::string berkeley_header = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n";
// Only -o and --radix=8 change the fourth heading, because there the sum itself is octal. The
// fifth column is hex in either header.
const std::string berkeley_octal_header = "   text\t   data\t    bss\t    oct\t    hex\tfilename\n";
// Columns here are ten wide and separated by spaces, and there is a single total, printed in the
// chosen radix. The heading is therefore the same in decimal, octal and hex.
const std::string tavex_header = "      text       data        bss      total filename\n";

// The System V table of the demo object (either byte order) under its
// title line, in decimal.
std::string demo_object_table(const std::string &title) {
  // The title is passed whole because a plain file ("le.o  :") and an archive member ("le.o   (ex
  // lib.a):") are spaced differently. The total takes in every row: 88 + 24 + 51 + 4 + 64 + 0 + 54
  // + 2 = 287. The Berkeley sum for the same object is 231, since it leaves out .ARM.attributes
  // (54) and .llvm_addrsig (2).
  return title +
         "section           size   addr\n"
         ".text               88      0\n"
         ".ARM.exidx          24      0\n"
         ".rodata             51      0\n"
         ".data                4      0\n"
         ".bss                64      0\n"
         ".note.GNU-stack      0      0\n"
         ".ARM.attributes     54      0\n"
         ".llvm_addrsig        2      0\n"
         "Total              287\n"
         "\n\n";
}

// One command line, run as "size" in a scratch directory holding:
//   le.o, be.o    the demo object (.text 88, .ARM.exidx 24, .rodata 51,
//                 .data 4, .bss 64) in both byte orders
//   le.elf        the demo program (.ARM.exidx 32, .rodata 51, .text 88,
//                 .data 4, .bss 64)
//   com.o         .text 80, .ARM.exidx 8, .data 4, .bss 4 and common
//                 symbols of 4 + 100 + 14 bytes
//   text, empty, dir/   a text file, an empty file and a directory
//   opts          a response file: -A --format=berkeley -d
//   lib.a         archive of le.o and be.o
//   a.out         only with `a_out`: a copy of the demo program
struct cli_case {
  // Printed with a failed expectation, so it should tell the case apart from the others in its
  // table.
  const char *what;
  std::vector<std::string> args;
  // Compared byte for byte with standard output, including column padding and trailing blank
  // lines.
  std::string out;
  // This and the members below have defaults, so a case that succeeds silently can stop after out.
  // The initialisers are positional: a case that needs a_out must also spell out err, status and
  // env.
  std::string err = "";
  int status = 0;
  // Entries given here win over the ones run_cases adds for TAVEXTARGET and POSIXLY_CORRECT.
  std::map<std::string, std::optional<std::string>> env = {};
  bool a_out = false;
};

// Fills a new directory for one case. The fixture bytes are static, so they are read on the first
// call and reused for later cases, while the files themselves are written anew each time.
void populate(const zt::temp_dir &dir, bool a_out) {
  static const std::string le = zt::fixture_bytes("demo-le.o"), be = zt::fixture_bytes("demo-be.o");
  static const std::string program = zt::fixture_bytes("demo-le.elf"), common = zt::fixture_bytes("common-le.o");
  // Must come after le and be, whose bytes it packs. The slash ends the member name in the archive
  // header and is not part of the name size shows: "le.o/" appears as "le.o (ex lib.a)".
  static const std::string archive = zt::ar::image{}.add("le.o/", le).add("be.o/", be).build();
  dir.write("le.o", le);
  dir.write("be.o", be);
  dir.write("le.elf", program);
  dir.write("com.o", common);
  dir.write("text", "nothing but text\n");
  dir.write("empty", "");
  // Two lines, so that options are split at a newline as well as at a space. -A comes before
  // --format=berkeley, so the response file case gets Berkeley output only if the later style
  // wins.
  dir.write("opts", "-A --format=berkeley\n-d\n");
  mkdir((dir.path() + "/dir").c_str(), 0755);
  // Left out by default because the case with no operands expects the complaint that 'a.out' does
  // not exist.
  if (a_out) dir.write("a.out", program);
  dir.write("lib.a", archive);
}

// Runs each case in its own scratch directory, so nothing carries over from one case to the next.
// The checks are EXPECTs, so one mismatch still lets the other two results and the remaining cases
// be reported.
void run_cases(const std::vector<cli_case> &cases) {
  for (const cli_case &c : cases) {
    zt::temp_dir dir;
    populate(dir, c.a_out);
    zt::run_options opts;
    opts.cwd = dir.path();
    opts.argv0 = "size";
    opts.env = c.env;
    // emplace does nothing when the key is already there, so a case that sets TAVEXTARGET itself
    // keeps its value. Assigning through the index operator here would overwrite it and break the
    // target cases.
    opts.env.emplace("TAVEXTARGET", std::nullopt);
    // By convention this variable ends option parsing at the first operand. Cases such as "le.o
    // --version" need options to be recognised after operands, so the caller's setting must not
    // decide the result.
    opts.env.emplace("POSIXLY_CORRECT", std::nullopt);
    zt::run_result r = zt::run(zt::bin("size"), c.args, opts);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// -h and --help differ in more than their stream. -h ends the run at once, even with --version
// after it. --help gives way to a later --version or a later option error, so it takes effect only
// once the options have been read. With --version the operands are never looked at: "missing"
// brings no message.
TEST(SizeCli, UsageVersionAndOptionErrors) {
  run_cases({
      {"--help", {"--help"}, usage_help},
      {"-h", {"-h"}, "", usage_error, 1},
      {"-H", {"-H"}, "", usage_error, 1},
      {"-?", {"-?"}, "", "size: invalid option -- ?\n" + usage_error, 1},
      {"unknown option letter", {"-q"}, "", "size: invalid option -- q\n" + usage_error, 1},
      {"-h acts at once, before --version", {"-h", "--version"}, "", usage_error, 1},
      {"--version", {"--version"}, banner},
      {"-V", {"-V"}, banner},
      {"-v", {"-v"}, banner},
      {"--version wins over --help", {"--help", "--version"}, banner},
      {"--version before operands and options",
       {"--version", "le.o", "missing", "-A", "--radix=16", "--format=t", "-t"},
       banner},
      {"--version after an operand", {"le.o", "--version"}, banner},
      {"--format with no style", {"--format="}, "", "size: invalid argument to --format: \n" + usage_error, 1},
      {"--format=x", {"--format=x", "le.o"}, "", "size: invalid argument to --format: x\n" + usage_error, 1},
      {"--format=Xsysv", {"--format=Xsysv"}, "", "size: invalid argument to --format: Xsysv\n" + usage_error, 1},
      {"--radix=7", {"--radix=7", "le.o"}, "", "size: Invalid radix: 7\n" + usage_error, 1},
      {"--radix=ten", {"--radix=ten"}, "", "size: Invalid radix: ten\n" + usage_error, 1},
      {"--radix without its value", {"--radix"}, "",
       "size: option `--radix' requires an argument\n" + usage_error, 1},
      {"unknown long option", {"--sizes"}, "", "size: unrecognized option `--sizes'\n" + usage_error, 1},
      {"--help and an option error", {"--help", "--radix=3"}, "", "size: Invalid radix: 3\n" + usage_error, 1},
  });
}

// Standard output is empty in each case: the Berkeley header is not printed until there is a line
// to go under it. The status is 1 except for a file in no known format, which gives 3. An unknown
// target is reported against the operand, whether it came from the option or from the environment.
TEST(SizeCli, InputsThatCannotBeShown) {
  run_cases({
      {"no operand and no a.out", {}, "", "size: 'a.out': No such file\n", 1},
      {"missing file", {"missing"}, "", "size: 'missing': No such file\n", 1},
      {"directory", {"dir"}, "", "size: Warning: 'dir' is a directory\n", 1},
      {"path through a file", {"text/x"}, "",
       "size: Warning: could not locate 'text/x'.  reason: Not a directory\n", 1},
      {"empty file: no message", {"empty"}, "", "", 1},
      {"file in no format", {"text"}, "", "size: text: file format not recognized\n", 3},
      {"unknown --target", {"--target=foo", "le.o"}, "", "size: le.o: invalid zaf target\n", 1},
      {"unknown TAVEXTARGET", {"le.o"}, "", "size: le.o: invalid zaf target\n", 1, {{"TAVEXTARGET", "foo"}}},
  });
}

// The status is overwritten by each failure and not raised to the highest: "text" then "empty"
// goes from 3 to 1, and "missing" then "text" from 1 to 3. A file shown successfully does not
// reset it. The two streams are captured apart, so these cases do not fix how messages and lines
// interleave.
TEST(SizeCli, TheLastFailureDecidesTheStatus) {
  // Text is .text, .ARM.exidx and .rodata together: 88 + 24 + 51 = 163. With 4 of data and 64 of
  // bss the sum is 231, which is e7 in hex.
  const std::string le_line = "    163\t      4\t     64\t    231\t     e7\tle.o\n";
  run_cases({
      {"unrecognised, then missing", {"text", "missing"}, "",
       "size: text: file format not recognized\nsize: 'missing': No such file\n", 1},
      {"missing, then unrecognised", {"missing", "text"}, "",
       "size: 'missing': No such file\nsize: text: file format not recognized\n", 3},
      {"unrecognised, then empty", {"text", "empty"}, "", "size: text: file format not recognized\n", 1},
      {"a success leaves the status", {"text", "le.o"}, berkeley_header + le_line,
       "size: text: file format not recognized\n", 3},
      {"output before and after a failure", {"le.o", "dir", "le.o"}, berkeley_header + le_line + le_line,
       "size: Warning: 'dir' is a directory\n", 1},
  });
}

// Where style or radix is given twice, the last one counts. The radix argument is read as decimal,
// so 010 means ten and not eight. In octal, 163 is 0243 and the sum 231 is 347, without the
// leading zero that the first three columns carry.
TEST(SizeCli, BerkeleyStyle) {
  const std::string le = "    163\t      4\t     64\t    231\t     e7\tle.o\n";
  const std::string be = "    163\t      4\t     64\t    231\t     e7\tbe.o\n";
  // The program's .ARM.exidx is 32 bytes where the object's is 24, so text is 32 + 51 + 88 = 171
  // and the sum 239, or ef in hex.
  const std::string elf = "    171\t      4\t     64\t    239\t     ef\tle.elf\n";
  run_cases({
      {"default style, one header for all files", {"le.o", "be.o", "le.elf"}, berkeley_header + le + be + elf},
      {"-B", {"-A", "-B", "le.o"}, berkeley_header + le},
      {"--format=berkeley", {"--format=berkeley", "le.o"}, berkeley_header + le},
      {"--format=B", {"--format=B", "le.o"}, berkeley_header + le},
      {"a.out when no operand is given", {}, berkeley_header + "    171\t      4\t     64\t    239\t     ef\ta.out\n",
       "", 0, {}, true},
      {"-d", {"-x", "-d", "le.o"}, berkeley_header + le},
      {"--radix=010 is ten", {"--radix=010", "le.o"}, berkeley_header + le},
      {"-o: octal columns, octal sum", {"-o", "le.o"},
       berkeley_octal_header + "   0243\t     04\t   0100\t    347\t     e7\tle.o\n"},
      {"--radix=8", {"--radix=8", "le.o"}, berkeley_octal_header + "   0243\t     04\t   0100\t    347\t     e7\tle.o\n"},
      {"-x: hex columns, decimal sum", {"-x", "le.o"},
       berkeley_header + "   0xa3\t    0x4\t   0x40\t    231\t     e7\tle.o\n"},
      {"--radix=16", {"--radix=16", "le.elf"}, berkeley_header + "   0xab\t    0x4\t   0x40\t    239\t     ef\tle.elf\n"},
      {"-f is ignored", {"-f", "le.o"}, berkeley_header + le},
      {"response file", {"@opts", "le.o"}, berkeley_header + le},
      {"--target naming the file's format", {"--target=elf32-bigarm", "be.o"}, berkeley_header + be},
      {"TAVEXTARGET naming the file's format", {"be.o"}, berkeley_header + be, "", 0,
       {{"TAVEXTARGET", "elf32-bigarm"}}},
  });
}

// Only .text counts as text here, and read-only sections move to data: 24 + 51 + 4 = 79 for the
// object and 32 + 51 + 4 = 87 for the program. The total is the same as in Berkeley style, 231 and
// 239. Unlike there, the total follows the radix and carries its prefix, as in 0xe7 and 0347.
TEST(SizeCli, TavexStyle) {
  run_cases({
      {"-G: read-only data counts as data", {"-G", "le.o", "le.elf"},
       tavex_header + "        88         79         64        231 le.o\n" +
           "        88         87         64        239 le.elf\n"},
      {"--format=tavex", {"--format=tavex", "le.o"}, tavex_header + "        88         79         64        231 le.o\n"},
      {"--format=T, hex", {"--format=T", "-x", "le.o"},
       tavex_header + "      0x58       0x4f       0x40       0xe7 le.o\n"},
      {"octal", {"-G", "-o", "le.o"}, tavex_header + "      0130       0117       0100       0347 le.o\n"},
  });
}

// A table for each file, each with its own title and headings, and -t adds nothing in this style.
// In the octal case a zero is printed as "00", the prefix and then the digit, and the total 0226
// is 80 + 8 + 4 + 4 + 54 = 150: the common symbols are not in it.
TEST(SizeCli, SystemVStyle) {
  const std::string le_table = demo_object_table("le.o  :\n");
  // Column widths follow the widest entry plus three. The total 0x13f has five characters, more
  // than any single size, and makes the size column eight wide; addresses such as 0x100f4 have
  // seven and make theirs ten. The total is 32 + 51 + 88 + 4 + 64 + 54 + 26 = 319.
  const std::string elf_hex =
      "le.elf  :\n"
      "section            size      addr\n"
      ".ARM.exidx         0x20   0x100f4\n"
      ".rodata            0x33   0x10114\n"
      ".text              0x58   0x20148\n"
      ".data               0x4   0x301a0\n"
      ".bss               0x40   0x301a4\n"
      ".ARM.attributes    0x36       0x0\n"
      ".comment           0x1a       0x0\n"
      "Total             0x13f\n"
      "\n\n";
  run_cases({
      {"-A", {"-A", "le.o"}, le_table},
      {"--format=Sys", {"--format=Sys", "le.o"}, le_table},
      {"--format=s, no header line between files, no totals", {"--format=s", "-t", "le.o", "le.o"},
       le_table + le_table},
      {"hex addresses set the column width", {"-A", "-x", "le.elf"}, elf_hex},
      {"octal", {"-A", "-o", "com.o"},
       "com.o  :\n"
       "section           size   addr\n"
       ".text             0120     00\n"
       ".ARM.exidx         010     00\n"
       ".data               04     00\n"
       ".bss                04     00\n"
       ".note.GNU-stack     00     00\n"
       ".ARM.attributes    066     00\n"
       ".llvm_addrsig       00     00\n"
       "Total             0226\n"
       "\n\n"},
  });
}

// Totals add up only the files that were shown, and the line appears even when there were none,
// then without a header above it. The common symbols of com.o come to 4 + 100 + 14 = 118. Under
// --common they raise bss from 4 to 122 and the sum from 96 to 214; in System V style they get a
// row of their own, which brings the total to 268.
TEST(SizeCli, TotalsAndCommonSymbols) {
  run_cases({
      {"-t sums the columns", {"-t", "le.o", "le.elf"},
       berkeley_header + "    163\t      4\t     64\t    231\t     e7\tle.o\n" +
           "    171\t      4\t     64\t    239\t     ef\tle.elf\n" +
           "    334\t      8\t    128\t    470\t    1d6\t(TOTALS)\n"},
      {"--totals in tavex style, hex", {"--totals", "-G", "-x", "le.o", "le.elf"},
       tavex_header + "      0x58       0x4f       0x40       0xe7 le.o\n" +
           "      0x58       0x57       0x40       0xef le.elf\n" +
           "      0xb0       0xa6       0x80      0x1d6 (TOTALS)\n"},
      {"-t skips failures", {"-t", "missing", "le.o"},
       berkeley_header + "    163\t      4\t     64\t    231\t     e7\tle.o\n" +
           "    163\t      4\t     64\t    231\t     e7\t(TOTALS)\n",
       "size: 'missing': No such file\n", 1},
      {"-t with nothing shown", {"-t", "missing"}, "      0\t      0\t      0\t      0\t      0\t(TOTALS)\n",
       "size: 'missing': No such file\n", 1},
      {"common symbols are not counted by default", {"com.o"},
       berkeley_header + "     88\t      4\t      4\t     96\t     60\tcom.o\n"},
      {"--common adds them to bss", {"--common", "com.o"},
       berkeley_header + "     88\t      4\t    122\t    214\t     d6\tcom.o\n"},
      {"--common in tavex style", {"--common", "-G", "com.o"},
       tavex_header + "        80         12        122        214 com.o\n"},
      {"--common leaves an executable alone", {"--common", "le.elf"},
       berkeley_header + "    171\t      4\t     64\t    239\t     ef\tle.elf\n"},
      {"--common in System V style: a *COM* row", {"--common", "-A", "com.o"},
       "com.o  :\n"
       "section           size   addr\n"
       ".text               80      0\n"
       ".ARM.exidx           8      0\n"
       ".data                4      0\n"
       ".bss                 4      0\n"
       ".note.GNU-stack      0      0\n"
       ".ARM.attributes     54      0\n"
       ".llvm_addrsig        0      0\n"
       "*COM*              118      0\n"
       "Total              268\n"
       "\n\n"},
  });
}

// Members in every style (the Berkeley forms of archives, with their
// failures, are covered with the archive reader's own fixtures).
TEST(SizeCli, ArchiveMembersInEveryStyle) {
  // Both members hold the demo object, in different byte orders, so their figures agree and only
  // the names differ. Totals run over members as over files: 163 + 163 = 326 for text and 231 +
  // 231 = 462, or 1ce, for the sum.
  const std::string le = "    163\t      4\t     64\t    231\t     e7\tle.o (ex lib.a)\n";
  const std::string be = "    163\t      4\t     64\t    231\t     e7\tbe.o (ex lib.a)\n";
  run_cases({
      {"totals over members", {"-t", "lib.a"},
       berkeley_header + le + be + "    326\t      8\t    128\t    462\t    1ce\t(TOTALS)\n"},
      {"tavex", {"-G", "lib.a"},
       tavex_header + "        88         79         64        231 le.o (ex lib.a)\n" +
           "        88         79         64        231 be.o (ex lib.a)\n"},
      {"System V", {"-A", "lib.a"},
       demo_object_table("le.o   (ex lib.a):\n") + demo_object_table("be.o   (ex lib.a):\n")},
  });
}

// A file that may not be opened gets a message and status 1, and the operand after it is still
// shown without clearing that status.
TEST(SizeCli, UnreadableFile) {
  zt::temp_dir dir;
  // The program runs as a user without privileges, who must be able to enter the directory and
  // read le.o. Otherwise le.o would be refused too and the test would not single out secret.o.
  chmod(dir.path().c_str(), 0755);
  chmod(dir.write("le.o", zt::fixture_bytes("demo-le.o")).c_str(), 0644);
  // Mode 0 is set after the bytes are written.
  chmod(dir.write("secret.o", zt::fixture_bytes("demo-le.o")).c_str(), 0);
  // Where the refusal cannot be brought about, the test is skipped with the reason given, because
  // the expected error could not occur.
  if (std::string why = zt::refusal_unavailable(dir.path(), "secret.o"); !why.empty()) GTEST_SKIP() << why;
  // Root is not held back by mode bits, so a privileged run would read secret.o and print its
  // figures.
  zt::run_options opts{.cwd = dir.path(), .argv0 = "size", .unprivileged = true};
  zt::run_result r = zt::run(zt::bin("size"), {"secret.o", "le.o"}, opts);
  EXPECT_EQ(r.out, berkeley_header + "    163\t      4\t     64\t    231\t     e7\tle.o\n");
  EXPECT_EQ(r.err, "size: secret.o: Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// argv0 differs from the path of the binary that is run, so the output shows which of the two size
// uses in its messages: argv0 as given, directory part included.
TEST(SizeCli, ProgramNameAsInvoked) {
  zt::temp_dir dir;
  zt::run_result r = zt::run(zt::bin("size"), {"-h"}, {.cwd = dir.path(), .argv0 = "./bin/size"});
  // rfind with position 0 can match only at the start of the string, so this checks that the usage
  // text is the first thing written.
  EXPECT_EQ(r.err.rfind("Usage: ./bin/size [option(s)] [file(s)]\n", 0), 0u) << r.err;
  // The leading newline ties the match to the start of a line, so the name must open the targets
  // line and not merely occur somewhere in it.
  EXPECT_NE(r.err.find("\n./bin/size: supported targets: "), std::string::npos) << r.err;
  r = zt::run(zt::bin("size"), {"missing"}, {.cwd = dir.path(), .argv0 = "./bin/size"});
  EXPECT_EQ(r.err, "./bin/size: 'missing': No such file\n");
}

}  // namespace
