// locus run by path: exact standard output, standard error and exit status
// for each command line, standard input, and answers from the debug
// information and the symbol tables of the fixtures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Compared character for character, so spacing, option order and the closing list of targets all
// count. The error and help texts share this body so that a change to the options is made once
// here.
const std::string usage_body =
    "Usage: locus [option(s)] [addr(s)]\n"
    " Convert addresses into line number/file name pairs.\n"
    " If no addresses are specified on the command line, they will be read from stdin\n"
    " The options are:\n"
    "  @<file>                Read options from <file>\n"
    "  -a --addresses         Show addresses\n"
    "  -b --target=<zafname>  Set the binary file format\n"
    "  -e --exe=<executable>  Set the input file name (default is a.out)\n"
    "  -i --inlines           Unwind inlined functions\n"
    "  -j --section=<name>    Read section-relative offsets instead of addresses\n"
    "  -p --pretty-print      Make the output easier to read for humans\n"
    "  -s --basenames         Strip directory names\n"
    "  -f --functions         Show function names\n"
    "  -C --demangle[=style]  Demangle function names\n"
    "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  [Default]\n"
    "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n"
    "  -h --help              Display this information\n"
    "  -v --version           Display the program's version\n"
    "\n"
    "locus: supported targets: elf32-littlearm elf32-littlearm-fdpic elf32-bigarm "
    "elf32-bigarm-fdpic elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex "
    "plugin\n";
// The form that goes to standard error, after a line naming the bad option and with status 1. It
// lacks the bug-report line. These strings are built from usage_body at start-up, so they must
// stay below it.
const std::string usage_error = usage_body;
// The form for -h, -H and --help, which goes to standard output with status 0.
const std::string usage_help = usage_body + "Report bugs to <bugs@tavex-kestrel.invalid>\n";

const std::string banner = zt::banner("locus");

// Source files the debug information names.
const std::string lines_c = "/fx/src/dwarf-lines.c";
// The second compilation unit of the dwarf-*.elf fixtures built from C. An answer naming it shows
// that the lookup went past the first unit.
const std::string more_c = "/fx/src/dwarf-more.c";
// Used with cxx.elf, where the function names in the answers are mangled unless -C or --demangle
// is given.
const std::string cxx_cpp = "/fx/src/dwarf-cxx.cpp";
// Used with disc.elf, for the cases that mix inlined frames with discriminators.
const std::string disc_c = "/fx/src/locus-disc.c";

// One command line, run as "locus" in a scratch directory holding:
//   v2.elf, v4.elf, v5.elf   dwarf-lines.c and dwarf-more.c at -O0 with
//                            DWARF 2, 4 and 5 (.text at 0x2011c)
//   o2.elf, o2v5.elf         the same at -O2 (inlined calls), DWARF 4 and 5
//   thumb.elf, prof.elf      -O2 DWARF 5 as Thumb code, and with
//                            discriminators
//   cxx.elf                  dwarf-cxx.cpp, DWARF 5
//   disc.elf                 locus-disc.c: an inlined loop with
//                            discriminators
//   nodebug.elf              locus-t.c and locus-label.s without debug
//                            information; stripped.elf the same stripped
//   dynsym.so                a shared library with only .dynsym
//   text, empty, adir/, lib.a (an archive of objects)
//   opts                     a response file: -f -e v4.elf
struct cli_case {
  // Label printed when an expectation fails; it plays no part in the command line.
  const char *what;
  std::vector<std::string> args;
  std::string out;
  // The cases are filled in by position, so one that sets a later field must spell out those
  // before it: a case with standard input has to give err and status too, as in "", 0, "20124".
  std::string err = "";
  int status = 0;
  // Read by locus when args holds no addresses. Left empty, it stands for input that ends at once.
  std::string in = "";
  // When false, the directory has no a.out, so a command line without -e fails with a message
  // about the missing default file.
  bool a_out = false;  // a copy of v4.elf as a.out
};

// Writes the fixtures under the short names that the cases use. Messages quote the name given on
// the command line, so renaming a file here changes the expected errors as well as the arguments.
void populate(const zt::temp_dir &dir, bool a_out) {
  // Maps the name in the scratch directory to the name of the fixture. It is static because
  // populate runs once for each case, while the table never changes.
  static const std::map<std::string, std::string> files = {
      {"v2.elf", "dwarf-v2-O0.elf"},       {"v4.elf", "dwarf-v4-O0.elf"},
      {"v5.elf", "dwarf-v5-O0.elf"},       {"o2.elf", "dwarf-v4-O2.elf"},
      {"o2v5.elf", "dwarf-v5-O2.elf"},     {"thumb.elf", "dwarf-v5-thumb.elf"},
      {"prof.elf", "dwarf-v5-prof.elf"},   {"cxx.elf", "dwarf-cxx-v5.elf"},
      {"nodebug.elf", "locus-nodebug.elf"}, {"stripped.elf", "locus-stripped.elf"},
      {"disc.elf", "locus-disc.elf"},      {"dynsym.so", "locus-dynsym.so"},
      {"lib.a", "ar-map.a"},
  };
  for (const auto &[name, fixture] : files) dir.write(name, zt::fixture_bytes(fixture));
  if (a_out) dir.write("a.out", zt::fixture_bytes("dwarf-v4-O0.elf"));
  // Has contents but no object format, which earns a message; the empty file below is refused with
  // status 1 and no message.
  dir.write("text", "nothing but text\n");
  dir.write("empty", "");
  // Stands in for three arguments: "@opts 2011c" has to act as "-f -e v4.elf 2011c".
  dir.write("opts", "-f -e v4.elf\n");
  // Serves two tests: as the file given to -e, and as standard input that opens but cannot be
  // read.
  mkdir((dir.path() + "/adir").c_str(), 0755);
}

// Settings shared by every run of locus here. They hold the path of dir, so dir must outlive the
// run that uses them.
zt::run_options options_in(const zt::temp_dir &dir) {
  zt::run_options opts;
  // Lets the cases use bare names such as v4.elf, which keeps the scratch path out of the
  // arguments and the expected messages.
  opts.cwd = dir.path();
  // Error messages start with this name, and the expected texts have "locus: " written in.
  opts.argv0 = "locus";
  // Results must not vary with the caller's environment. LC_ALL=C fixes the wording of system
  // errors such as "Is a directory", which are compared exactly.
  opts.env = {{"TAVEXTARGET", std::nullopt}, {"POSIXLY_CORRECT", std::nullopt}, {"LC_ALL", "C"}};
  return opts;
}

// Runs each case in a directory of its own, so an a.out made for one case cannot satisfy another
// that expects it to be missing. Failed expectations do not stop the loop, so one run reports
// every broken case.
void run_cases(const std::vector<cli_case> &cases) {
  for (const cli_case &c : cases) {
    zt::temp_dir dir;
    populate(dir, c.a_out);
    zt::run_options opts = options_in(dir);
    // Set even when empty, so that a case without addresses meets the end of input instead of
    // waiting on the input of the test program.
    opts.stdin_data = c.in;
    zt::run_result r = zt::run(zt::bin("locus"), c.args, opts);
    // The two streams are compared apart, so a message on the wrong one fails both checks.
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// A bad option gives its message plus the usage text and status 1, while a bad demangling style
// gives a single line without the usage. With --version the missing file draws no complaint, and
// of -h and -v the first one wins.
TEST(LocusCli, UsageVersionAndOptionErrors) {
  run_cases({
      {"--help", {"--help"}, usage_help},
      {"-h", {"-h"}, usage_help},
      {"-H", {"-H"}, usage_help},
      {"unknown option letter", {"-q"}, "", "locus: invalid option -- q\n" + usage_error, 1},
      {"unknown long option", {"--nosuch"}, "", "locus: unrecognized option `--nosuch'\n" + usage_error, 1},
      {"-e without its name", {"-e"}, "", "locus: option requires an argument -- e\n" + usage_error, 1},
      {"-v", {"-v"}, banner},
      {"-V", {"-V"}, banner},
      {"--version", {"--version", "-e", "missing"}, banner},
      {"help before version", {"-h", "-v"}, usage_help},
      {"unknown demangling style", {"--demangle=nosuchstyle", "-e", "v4.elf", "0"}, "",
       "locus: unknown demangling style `nosuchstyle'\n", 1},
  });
}

// Each refusal has status 1 and nothing on standard output. The archive is recognized as one and
// still refused, with a message different from that for plain text.
TEST(LocusCli, FilesThatCannotBeUsed) {
  // The working a.out case writes out "", 0 and "" just to reach the last field, a_out.
  run_cases({
      {"missing file", {"-e", "x", "0"}, "", "locus: 'x': No such file\n", 1},
      {"a directory", {"-e", "adir", "0"}, "", "locus: Warning: 'adir' is a directory\n", 1},
      {"an empty file", {"-e", "empty", "0"}, "", "", 1},
      {"a text file", {"-e", "text", "0"}, "", "locus: text: file format not recognized\n", 1},
      {"an archive", {"-e", "lib.a", "0"}, "", "locus: lib.a: cannot get addresses from archive\n", 1},
      {"no such section", {"-e", "v4.elf", "-j", ".nosuch", "0"}, "",
       "locus: v4.elf: cannot find section .nosuch\n", 1},
      {"a.out by default, missing", {"0"}, "", "locus: 'a.out': No such file\n", 1},
      {"a.out by default", {"2011c"}, lines_c + ":15\n", "", 0, "", true},
      {"an unknown target", {"-b", "nosuch", "-e", "v4.elf", "0"}, "", "locus: v4.elf: invalid zaf target\n", 1},
  });
}

TEST(LocusCli, EveryOption) {
  // -C without -f changes nothing visible, as no function name is printed. The case for -r and -R
  // also takes the --recursion-limit spellings, which the usage text does not list.
  run_cases({
      {"response file", {"@opts", "2011c"}, "dl_outer\n" + lines_c + ":15\n"},
      {"-a", {"-a", "-e", "v4.elf", "2011c"}, "0x0002011c\n" + lines_c + ":15\n"},
      {"--addresses", {"--addresses", "--exe=v4.elf", "2011c"}, "0x0002011c\n" + lines_c + ":15\n"},
      {"-f", {"-f", "-e", "v4.elf", "0x20124"}, "dl_outer\n" + lines_c + ":16\n"},
      {"--functions", {"--functions", "--exe", "v4.elf", "0x20124"}, "dl_outer\n" + lines_c + ":16\n"},
      {"-s", {"-s", "-e", "v4.elf", "0x20124"}, "dwarf-lines.c:16\n"},
      {"--basenames", {"--basenames", "-e", "v4.elf", "0x20124"}, "dwarf-lines.c:16\n"},
      {"-p without -f", {"-p", "-e", "v4.elf", "0x20124"}, lines_c + ":16\n"},
      {"-a -p", {"-a", "-p", "-e", "v4.elf", "0x20124"}, "0x00020124: " + lines_c + ":16\n"},
      {"-a -f -p", {"-afp", "-e", "v4.elf", "0x20124"}, "0x00020124: dl_outer at " + lines_c + ":16\n"},
      {"--pretty-print -s -f", {"--pretty-print", "-s", "-f", "-e", "v4.elf", "0x20124"},
       "dl_outer at dwarf-lines.c:16\n"},
      {"-i at -O0 has no callers", {"-i", "-f", "-e", "v4.elf", "0x20124"}, "dl_outer\n" + lines_c + ":16\n"},
      {"--inlines", {"--inlines", "-e", "o2.elf", "dl_outer+0"},
       lines_c + ":8\n" + lines_c + ":12\n" + lines_c + ":16\n"},
      {"-j", {"-j", ".text", "-e", "v4.elf", "8"}, lines_c + ":16\n"},
      {"--section", {"--section=.text", "-a", "-e", "v4.elf", "0x15c"}, "0x0000015c\n" + lines_c + ":38\n"},
      {"--target", {"--target=elf32-littlearm", "-e", "v4.elf", "0x20124"}, lines_c + ":16\n"},
      {"-b", {"-b", "elf32-little", "-e", "v4.elf", "0x20124"}, lines_c + ":16\n"},
      {"-C alone", {"-C", "-e", "cxx.elf", "_ZN2dc5twiceEi+4"}, cxx_cpp + ":15\n"},
      {"-r and -R", {"-r", "-R", "--no-recurse-limit", "--recursion-limit", "--no-recursion-limit",
                     "--recurse-limit", "-C", "-f", "-e", "cxx.elf", "_ZN2dc5twiceEi+4"},
       "dc::twice(int)\n" + cxx_cpp + ":15\n"},
  });
}

// An operand without '+' is read as hex as far as its digits go, so "dl_plain" becomes 0xd, from
// its first letter; "dl_plain+0" forces the name lookup. An unknown name gives 0 and its offset is
// dropped: "nosuch+0x10" is 0, not 0x10. Spaces around '+' are accepted, so "_start + 8" is
// 0x2026c + 8 = 0x20274.
TEST(LocusCli, Operands) {
  // "main()" is found without -C, yet the answer shows _Z4mainv: demangling helps to match the
  // operand but does not alter the output.
  run_cases({
      {"hex with and without 0x", {"-a", "-e", "v4.elf", "0x2011c", "2011C", "0X20124"},
       "0x0002011c\n" + lines_c + ":15\n0x0002011c\n" + lines_c + ":15\n0x00020124\n" + lines_c + ":16\n"},
      {"hex letters are an address, with '+' a name", {"-a", "-e", "v4.elf", "fade", "fade+0"},
       "0x0000fade\n??:0\n0x00000000\n??:0\n"},
      {"name and name+offset", {"-a", "-f", "-e", "v4.elf", "_start", "_start+0x10", "_start + 8"},
       "0x0002026c\n_start\n" + lines_c + ":37\n0x0002027c\n_start\n" + lines_c + ":38\n" +
           "0x00020274\n_start\n" + lines_c + ":37\n"},
      {"a name starting with a hex letter needs the offset", {"-a", "-e", "v4.elf", "dl_plain", "dl_plain+0"},
       "0x0000000d\n??:0\n0x00020168\n" + lines_c + ":20\n"},
      {"an unknown name is address 0", {"-a", "-e", "v4.elf", "nosuch", "nosuch+0x10"},
       "0x00000000\n??:0\n0x00000000\n??:0\n"},
      {"a demangled name through the second comparison", {"-a", "-f", "-e", "cxx.elf", "main()", "main()+0x10"},
       "0x00020190\n_Z4mainv\n" + cxx_cpp + ":24\n0x000201a0\n_Z4mainv\n" + cxx_cpp + ":25\n"},
      {"cut to 32 bits", {"-a", "-e", "v4.elf", "10002011c", "ffffffff00020124"},
       "0x0002011c\n" + lines_c + ":15\n0x00020124\n" + lines_c + ":16\n"},
      {"leading whitespace", {"-e", "v4.elf", "  0x20124", "\t_start+0x10"}, lines_c + ":16\n" + lines_c + ":38\n"},
  });
}

// An empty line still counts as a question and is answered as address 0, whereas input with no
// lines at all gives no output.
TEST(LocusCli, StandardInput) {
  // Five digits and 94 blanks fill exactly one 99-character piece, so the 20124 appended below
  // starts the next one. With one blank fewer, the first piece would take the 2 and leave 0124 for
  // the second.
  const std::string piece = "2011c" + std::string(94, ' ');  // 99 characters
  run_cases({
      {"one address a line", {"-f", "-e", "v4.elf"}, "dl_outer\n" + lines_c + ":15\n_start\n" + lines_c + ":38\n", "",
       0, "0x2011c\n_start+0x10\n"},
      {"an empty line is address 0", {"-a", "-e", "v4.elf"}, "0x00000000\n??:0\n0x00020124\n" + lines_c + ":16\n",
       "", 0, "\n20124\n"},
      {"a last line without newline", {"-e", "v4.elf"}, lines_c + ":16\n", "", 0, "20124"},
      {"a 104-character line gives two answers", {"-a", "-e", "v4.elf"},
       "0x0002011c\n" + lines_c + ":15\n0x00020124\n" + lines_c + ":16\n", "", 0, piece + "20124\n"},
      {"operands win over standard input", {"-e", "v4.elf", "20124"}, lines_c + ":16\n", "", 0, "2011c\n"},
      {"no input, no output", {"-e", "v4.elf"}, ""},
  });
}

// Standard input that fails is reported, never taken as its end; closed,
// it fails as well, and the file locus opens does not take its place.
TEST(LocusCli, StandardInputThatCannotBeRead) {
  zt::temp_dir dir;
  // The a.out is needed by the last case, which has no arguments: locus must get past opening its
  // default file for the input error to be the one reported.
  populate(dir, true);
  zt::run_options directory = options_in(dir), closed = options_in(dir);
  directory.stdin_path = dir.path() + "/adir";
  // With descriptor 0 free, the next file opened receives that number, as open hands out the
  // lowest one available. Reading standard input could then read the object file; "Bad file
  // descriptor" shows that it does not.
  closed.stdin_closed = true;
  struct {
    const char *what;
    // Refers to the option sets above, which therefore have to stay alive as long as this table.
    const zt::run_options &opts;
    std::vector<std::string> args;
    // The system's own wording for the failed read, stable because options_in sets LC_ALL=C.
    const char *error;
  } cases[] = {
      {"a directory", directory, {"-e", "v4.elf"}, "Is a directory"},
      {"closed", closed, {"-e", "v4.elf"}, "Bad file descriptor"},
      {"closed, a.out", closed, {}, "Bad file descriptor"},
  };
  for (const auto &c : cases) {
    // Adds the label to any failure until the end of this turn of the loop.
    SCOPED_TRACE(c.what);
    zt::run_result r = zt::run(zt::bin("locus"), c.args, c.opts);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("locus: error reading standard input: ") + c.error + "\n");
    // A failed read must differ from an empty input, which ends with status 0 and no message.
    EXPECT_EQ(r.status, 1);
  }
}

TEST(LocusCli, OutputForms) {
  // The last case puts addresses without a chain after one that has it: 0x10 and dl_plain must
  // each give a single frame, so no callers may be left over from 0x20160.
  run_cases({
      {"nothing found", {"-e", "v4.elf", "0x10"}, "??:0\n"},
      {"nothing found, -f", {"-f", "-e", "v4.elf", "0x10"}, "??\n??:0\n"},
      {"nothing found, -a -f -p", {"-a", "-f", "-p", "-e", "v4.elf", "0x10"}, "0x00000010: ?? ??:0\n"},
      {"below .text", {"-e", "v4.elf", "0x2011b"}, "??:0\n"},
      {"-j offset at the section's size", {"-j", ".text", "-e", "v4.elf", "0x214", "0x213", "0x1000"},
       "??:0\n??:?\n??:0\n"},
      {"-j a section not loaded", {"-j", ".debug_info", "-e", "v4.elf", "0"}, "??:0\n"},
      {"discriminator", {"-e", "prof.elf", "0x201f8", "0x201f4"}, lines_c + ":39 (discriminator 2)\n" + lines_c + ":38\n"},
      {"discriminator, -p -f", {"-p", "-f", "-e", "prof.elf", "0x201f8"},
       "_start at " + lines_c + ":39 (discriminator 2)\n"},
      {"a data address: its declaration", {"-f", "-e", "v4.elf", "dl_counter+0"}, "??\n" + lines_c + ":4\n"},
      {"-i -p chain", {"-i", "-p", "-f", "-a", "-e", "o2.elf", "0x2011c"},
       "0x0002011c: dl_inner at " + lines_c + ":8\n (inlined by) dl_middle at " + lines_c +
           ":12\n (inlined by) dl_outer at " + lines_c + ":16\n"},
      {"an inlined frame's discriminator is not repeated for its callers",
       {"-i", "-f", "-e", "disc.elf", "0x20124", "0x20134"},
       "ld_sum\n" + disc_c + ":6 (discriminator 6)\nld_use\n" + disc_c + ":11\nld_sum\n" + disc_c +
           ":6 (discriminator 2)\nld_use\n" + disc_c + ":11\n"},
      {"-i -f chain", {"-i", "-f", "-e", "o2.elf", "0x20160"},
       "dl_split\n" + lines_c + ":26\ndl_branchy\n" + lines_c + ":31\n"},
      {"-i -s -p chain", {"-i", "-s", "-p", "-e", "o2.elf", "0x20160"},
       "dwarf-lines.c:26\n (inlined by) dwarf-lines.c:31\n"},
      {"-i after an address with no chain", {"-i", "-f", "-e", "o2.elf", "0x20160", "0x10", "dl_plain+0"},
       "dl_split\n" + lines_c + ":26\ndl_branchy\n" + lines_c + ":31\n??\n??:0\ndl_plain\n" + lines_c + ":21\n"},
  });
}

// The same operands must give the same answers in DWARF 2, 4 and 5. They are names with offsets,
// so a case does not depend on where a build placed the function. The Thumb addresses come out
// even, although ARM ELF symbols mark Thumb functions by setting bit 0. With the rust style,
// _ZN2dc5twiceEi stays as it is.
TEST(LocusCli, DebugFormats) {
  // dl_plain at -O0 starts at line 20, at -O2 its first instruction is
  // line 21; dm_thrice lives in the second unit.
  run_cases({
      {"DWARF 2", {"-f", "-e", "v2.elf", "dl_plain+0", "dm_thrice+4"},
       "dl_plain\n" + lines_c + ":20\ndm_thrice\n" + more_c + ":9\n"},
      {"DWARF 4", {"-f", "-e", "v4.elf", "dl_plain+0", "dm_thrice+4"},
       "dl_plain\n" + lines_c + ":20\ndm_thrice\n" + more_c + ":9\n"},
      {"DWARF 5", {"-f", "-e", "v5.elf", "dl_plain+0", "dm_thrice+4"},
       "dl_plain\n" + lines_c + ":20\ndm_thrice\n" + more_c + ":9\n"},
      {"DWARF 5, last unit first", {"-f", "-e", "v5.elf", "dm_twice+0", "dl_branchy+0xc"},
       "dm_twice\n" + more_c + ":5\ndl_branchy\n" + lines_c + ":31\n"},
      {"DWARF 5 -O2", {"-f", "-i", "-e", "o2v5.elf", "dl_plain+0", "dl_outer+8"},
       "dl_plain\n" + lines_c + ":21\ndl_inner\n" + lines_c + ":8\ndl_middle\n" + lines_c + ":12\ndl_outer\n" +
           lines_c + ":16\n"},
      {"Thumb", {"-a", "-f", "-i", "-p", "-e", "thumb.elf", "dl_plain+0", "dl_outer+8", "_start+0"},
       "0x00020130: dl_plain at " + lines_c + ":21\n0x00020124: dl_inner at " + lines_c + ":8\n" +
           " (inlined by) dl_middle at " + lines_c + ":12\n (inlined by) dl_outer at " + lines_c + ":16\n" +
           "0x00020186: _start at " + lines_c + ":38\n"},
      {"C++ without -C", {"-f", "-e", "cxx.elf", "_ZN2dc7counter3addEi+4", "dc_plain_c+0"},
       "_ZN2dc7counter3addEi\n" + cxx_cpp + ":10\ndc_plain_c\n" + cxx_cpp + ":20\n"},
      {"C++ with -C", {"-C", "-f", "-e", "cxx.elf", "_ZN2dc7counter3addEi+4", "dc_plain_c+0", "main()"},
       "dc::counter::add(int)\n" + cxx_cpp + ":10\ndc_plain_c\n" + cxx_cpp + ":20\nmain()\n" + cxx_cpp + ":24\n"},
      {"--demangle", {"--demangle", "-f", "-e", "cxx.elf", "_ZN2dc5twiceEi+4"}, "dc::twice(int)\n" + cxx_cpp + ":15\n"},
      {"--demangle=rust switches the style", {"--demangle=rust", "-f", "-e", "cxx.elf", "_ZN2dc5twiceEi+4"},
       "_ZN2dc5twiceEi\n" + cxx_cpp + ":15\n"},
  });
}

TEST(LocusCli, SymbolTableOnly) {
  run_cases({
      {"functions from the symbol table", {"-a", "-f", "-e", "nodebug.elf", "main", "main+4", "helper", "_start+0"},
       "0x00020114\nmain\nlocus-t.c:?\n0x00020118\nmain\nlocus-t.c:?\n0x0002013c\nhelper\nlocus-t.c:?\n"
       "0x00020158\n_start\nlocus-t.c:?\n"},
      {"an untyped label, not the mapping symbol beside it", {"-f", "-p", "-e", "nodebug.elf", "lt_label", "lt_label+8"},
       "lt_label at locus-t.c:?\nlt_label at locus-t.c:?\n"},
      {"a data address", {"-f", "-e", "nodebug.elf", "lt_data"}, "??\n??:0\n"},
      {"stripped", {"-f", "-e", "stripped.elf", "0x20118", "main"}, "??\n??:0\n??\n??:0\n"},
      {"only dynamic symbols: no file name, line 0", {"-a", "-f", "-e", "dynsym.so", "syms_arm+4", "syms_thumb+2"},
       "0x000103a0\nsyms_arm\n??:?\n0x00010396\nsyms_thumb\n??:?\n"},
  });
}

// The answers are flushed before more input is read: a pipe held open
// gets the answer at once.
TEST(LocusCli, AnswersWhileInputIsOpen) {
  zt::temp_dir dir;
  populate(dir, false);
  // With -f each address gives two lines, the function and the location, so the reads below ask
  // for two per line sent.
  zt::interactive locus(zt::bin("locus"), {"-f", "-e", "v4.elf"}, options_in(dir));
  // Stops the test if sending fails, since the read after it would wait for an answer that cannot
  // come.
  ASSERT_TRUE(locus.send("2011c\n"));
  EXPECT_EQ(locus.read_lines(2), "dl_outer\n" + lines_c + ":15\n");
  ASSERT_TRUE(locus.send("nosuch\n"));
  EXPECT_EQ(locus.read_lines(2), "??\n??:0\n");
  // An address that could not be resolved is an answer, not an error, so the status stays 0.
  EXPECT_EQ(locus.finish(), 0);
}

// Lines that arrive together are answered together: every answer is out
// before locus waits for more input.
TEST(LocusCli, AnswersToSeveralLinesWhileInputIsOpen) {
  zt::temp_dir dir;
  populate(dir, false);
  zt::interactive locus(zt::bin("locus"), {"-f", "-e", "v4.elf"}, options_in(dir));
  // Sent in one piece, so locus may receive three lines in a single read. Flushing after the first
  // answer alone would leave the read of six lines waiting.
  ASSERT_TRUE(locus.send("2011c\nnosuch\n2011c\n"));
  EXPECT_EQ(locus.read_lines(6), "dl_outer\n" + lines_c + ":15\n??\n??:0\ndl_outer\n" + lines_c + ":15\n");
  // A further line shows that locus returns to reading after a batch and still answers at once.
  ASSERT_TRUE(locus.send("nosuch\n"));
  EXPECT_EQ(locus.read_lines(2), "??\n??:0\n");
  EXPECT_EQ(locus.finish(), 0);
}

}  // namespace
