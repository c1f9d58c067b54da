// The strings program as a user runs it: exact standard output, standard
// error and exit status for each command line.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run.h"

using namespace std::string_literals;

namespace {

// Both usage texts end with this line, so it must be defined above them: within one file these
// strings are initialised in order of definition. It carries its own "strings: " prefix, which
// ProgramNameAsInvoked swaps for another program name.
const std::string targets_line =
    "strings: supported targets: elf32-littlearm elf32-littlearm-fdpic elf32-bigarm "
    "elf32-bigarm-fdpic elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex "
    "plugin\n";

// The program name appears only in the first line, so the caller can ask for the text under
// another argv[0]. The targets line is left out because it has a prefix of its own, and because
// --help adds one more line after it.
std::string usage_body(const std::string &prog) {
  return "Usage: " + prog + " [option(s)] [file(s)]\n" +
         " Display printable strings in [file(s)] (stdin by default)\n"
         " The options are:\n"
         "  -a - --all                Scan the entire file, not just the data section [default]\n"
         "  -d --data                 Only scan the data sections in the file\n"
         "  -f --print-file-name      Print the name of the file before each string\n"
         "  -n <number>               Locate & print any sequence of at least <number>\n"
         "    --bytes=<number>         displayable characters.  (The default is 4).\n"
         "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n"
         "  -w --include-all-whitespace Include all whitespace as valid string characters\n"
         "  -o                        An alias for --radix=o\n"
         "  -T --target=<ZAFNAME>     Specify the binary file format\n"
         "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n"
         "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n"
         "  --unicode={default|locale|invalid|hex|escape|highlight}\n"
         "  -U {d|l|i|x|e|h}          Specify how to treat UTF-8 encoded unicode characters\n"
         "  -s --output-separator=<string> String used to separate strings in output.\n"
         "  @<file>                   Read options from <file>\n"
         "  -h --help                 Display this information\n"
         "  -v -V --version           Print the program's version number\n";
}

// The usage text as printed for an option error (standard error, status 1).
const std::string usage_error = usage_body("strings") + targets_line;
// As printed for --help (standard output, status 0).
const std::string usage_help =
    usage_body("strings") + targets_line + "Report bugs to <bugs@tavex-kestrel.invalid>\n";

// One command line.  `input` is written to the file "in" of a scratch
// directory that is the program's working directory; argv[0] is "strings".
struct cli_case {
  // Label attached to a failed expectation, the only thing that tells which row of a table went
  // wrong.
  const char *what;
  // Arguments after argv[0], passed as separate words, so an empty string is a real empty
  // argument.
  std::vector<std::string> args;
  // Holds raw bytes. A literal with embedded NULs needs the s suffix, since conversion from a
  // plain literal stops at the first NUL.
  std::string input;
  std::string out;
  // The defaults describe a silent, successful run. Rows are filled by position, so a row that
  // sets stdin_data must also spell out err and status.
  std::string err = "";
  int status = 0;
  std::string stdin_data = "";
};

// Runs each row in a scratch directory of its own, so no row sees files left by another. "in" is
// written even when the row never names it. The checks are EXPECT, not ASSERT, so one bad row does
// not hide the results of the rest.
void run_cases(const std::vector<cli_case> &cases) {
  for (const cli_case &c : cases) {
    zt::temp_dir dir;
    dir.write("in", c.input);
    zt::run_options opts;
    // With the scratch directory as working directory, operands and messages can say plain "in",
    // and the expected text does not depend on where the directory lies.
    opts.cwd = dir.path();
    opts.argv0 = "strings";
    opts.stdin_data = c.stdin_data;
    zt::run_result r = zt::run(zt::bin("strings"), c.args, opts);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// Two runs long enough for the default minimum of 4, at offsets 3 and 9, between two that are too
// short: "ab" before the first NUL and "abc" after the \1 byte.
const std::string hello_wxyz = "ab\0hello\0wxyz\1abc"s;

// Covers what counts as a string and which length option wins. Some literals are split in two
// because an octal escape takes up to three digits: "\0" directly followed by "12" would become
// the single byte \012. In the -w row the whole input after \1 is one run that itself ends in a
// newline, and the separator adds the second.
TEST(StringsScan, WholeFilesAndMinimumLength) {
  // Runs of 2, 3, 4 and 5 characters, so each minimum gives a different output: 3 prints three
  // strings, 4 would print two and 5 prints one.
  const std::string lengths = "ab\0abc\0abcd\0abcde\0"s;
  run_cases({
      {"default scan", {"in"}, hello_wxyz, "hello\nwxyz\n"},
      {"standard input", {}, "", "hello\nwxyz\n", "", 0, hello_wxyz},
      {"run of exactly min_length; min_length - 1 is not printed", {"in"}, "abc\0abcd\0"s, "abcd\n"},
      {"run cut by end of file keeps its separator", {"in"}, "\1abcdef", "abcdef\n"},
      {"tab belongs to strings, newline and CR do not", {"in"}, "ab\tc\nline\r\n", "ab\tc\nline\n"},
      {"-w adds newline, VT, FF, CR", {"-w", "in"}, "\1ab\tc\nli\v\fne\r\n", "ab\tc\nli\v\fne\r\n\n"},
      {"-n", {"-n", "3", "in"}, lengths, "abc\nabcd\nabcde\n"},
      {"--bytes=", {"--bytes=5", "in"}, lengths, "abcde\n"},
      {"digit option", {"-3", "in"}, lengths, "abc\nabcd\nabcde\n"},
      {"several digits", {"-12", "in"}, "12345678901\0" "123456789012\0"s, "123456789012\n"},
      {"digits win over a later -n", {"-3", "-n", "10", "in"}, lengths, "abc\nabcd\nabcde\n"},
      {"digits win over an earlier -n", {"-n", "10", "-3", "in"}, lengths, "abc\nabcd\nabcde\n"},
      {"digit option after the file operand", {"in", "-5"}, lengths, "abcde\n"},
      {"hexadecimal length", {"-n", "0x5", "in"}, lengths, "abcde\n"},
      {"octal length", {"-n", "010", "in"}, "1234567\0""12345678\0"s, "12345678\n"},
      {"-s empty", {"-s", "", "in"}, hello_wxyz, "hellowxyz"},
      {"-s comma ends every string", {"-s", ",", "in"}, hello_wxyz, "hello,wxyz,"},
      {"--output-separator", {"--output-separator= | ", "in"}, hello_wxyz, "hello | wxyz | "},
      {"-d on a file in no object format scans it whole", {"-d", "in"}, hello_wxyz, "hello\nwxyz\n"},
      {"-d with standard input", {"-d"}, "", "hello\nwxyz\n", "", 0, hello_wxyz},
      {"-T and --data on a file in no object format", {"-T", "elf32-littlearm", "--data", "in"}, hello_wxyz,
       "hello\nwxyz\n"},
      {"-a and --all", {"-d", "-a", "--all", "in"}, hello_wxyz, "hello\nwxyz\n"},
      {"- is not a file", {"-", "in"}, hello_wxyz, "hello\nwxyz\n"},
      {"file twice", {"-f", "in", "in"}, "abcd", "in: abcd\nin: abcd\n"},
  });
}

// The offset is right-aligned in seven columns and followed by one space, and the file name comes
// before it. Offsets count from the start of the input, and a custom separator replaces only the
// newline after the string.
TEST(StringsScan, NamesAndOffsets) {
  // Offset 8 reads 10 in octal and 8 in hexadecimal, so a mixed-up radix shows in the output.
  const std::string at8 = "\0\0\0\0\0\0\0\0hello"s;
  // Offset 255 is ff in hexadecimal, which tells -t d from -t x and fixes the digits as lower
  // case.
  const std::string at255 = std::string(255, '\0') + "hello";
  // The smallest offset that needs eight octal digits, 10000000. The field has to grow by a column
  // rather than cut a digit off.
  const std::string at8_7 = std::string(2097152, '\0') + "hello";  // 8 to the 7th
  run_cases({
      {"-f", {"-f", "in"}, hello_wxyz, "in: hello\nin: wxyz\n"},
      {"--print-file-name", {"--print-file-name", "in"}, "abcd", "in: abcd\n"},
      {"-f on standard input", {"-f"}, "", "{standard input}: hello\n{standard input}: wxyz\n", "", 0,
       hello_wxyz},
      {"-o", {"-o", "in"}, at8, "     10 hello\n"},
      {"-t o", {"-t", "o", "in"}, at8, "     10 hello\n"},
      {"-t d", {"-t", "d", "in"}, at255, "    255 hello\n"},
      {"-t x", {"-t", "x", "in"}, at255, "     ff hello\n"},
      {"--radix=x", {"--radix=x", "in"}, at8, "      8 hello\n"},
      {"an offset wider than seven digits", {"-o", "in"}, at8_7, "10000000 hello\n"},
      {"-f before the offset", {"-f", "-t", "x", "in"}, at255, "in:      ff hello\n"},
      {"offsets with a separator", {"-t", "d", "-s", ";", "in"}, hello_wxyz, "      3 hello;      9 wxyz;"},
  });
}

// After a rejected wide character the scan moves on by one byte, not by the character's width,
// which is how strings at odd offsets are found. In "A\0B\x01C\0..." read as l, offset 2 gives
// 0x0142 and offset 3 gives 0x4301, both above 255, so the string starts at offset 4 with C.
// Literals are split after \x escapes because such an escape swallows every hex digit that
// follows, and letters such as c or C are hex digits.
TEST(StringsScan, Encodings) {
  run_cases({
      {"s rejects 128-255", {"in"}, "ab\xe9" "cdef\x80", "cdef\n"},
      {"S prints 128-255 raw", {"-e", "S", "in"}, "ab\xe9" "cdef\x80\x7f", "ab\xe9" "cdef\x80\n"},
      {"b", {"-e", "b", "-t", "x", "in"}, "\0A\0B\0C\0D"s, "      0 ABCD\n"},
      {"l", {"--encoding=l", "in"}, "A\0B\0C\0D\0"s, "ABCD\n"},
      {"B", {"-e", "B", "in"}, "\0\0\0A\0\0\0B\0\0\0C\0\0\0D"s, "ABCD\n"},
      {"L", {"-e", "L", "in"}, "A\0\0\0B\0\0\0C\0\0\0D\0\0\0"s, "ABCD\n"},
      {"b resumes one byte after a rejected character", {"-e", "b", "-t", "x", "in"},
       "\x01\0A\0B\0C\0D"s, "      1 ABCD\n"},
      {"l finds an odd-aligned string", {"-e", "l", "-t", "x", "in"}, "XA\0B\0C\0D\0"s,
       "      1 ABCD\n"},
      {"l rejects a value above 255", {"-e", "l", "-t", "x", "in"}, "A\0B\x01" "C\0D\0E\0F\0"s,
       "      4 CDEF\n"},
      {"L resumes one byte after a rejected character", {"-e", "L", "-t", "x", "in"},
       "\x01" "A\0\0\0B\0\0\0C\0\0\0D\0\0\0"s, "      1 ABCD\n"},
      {"B value 0xFFFFFFFF is a character, not the end", {"-e", "B", "-t", "x", "in"},
       "\xff\xff\xff\xff\0\0\0A\0\0\0B\0\0\0C\0\0\0D"s, "      4 ABCD\n"},
      {"L value 0xFFFFFFFF ends a string only", {"-e", "L", "-t", "x", "in"},
       "A\0\0\0B\0\0\0\xff\xff\xff\xff" "C\0\0\0D\0\0\0E\0\0\0F\0\0\0"s, "      c CDEF\n"},
      {"tab in a 16-bit string", {"-e", "l", "in"}, "A\0\t\0B\0C\0"s, "A\tBC\n"},
      {"-w with 16-bit characters", {"-e", "l", "-w", "in"}, "A\0\n\0B\0C\0"s, "A\nBC\n"},
      {"partial character at end of file", {"-e", "b", "in"}, "\0A\0B\0C\0D\0"s, "ABCD\n"},
      {"bad encoding letter", {"-e", "q", "in"}, "", "", usage_error, 1},
      {"encoding of two letters", {"-e", "ll", "in"}, "", "", usage_error, 1},
  });
}

// The first table pins down that both spellings of a mode behave alike. The second takes the
// sequence handling apart: lengths, broken sequences, end of file and the interplay with other
// options.
TEST(StringsScan, Utf8Modes) {
  // One row per spelling of every mode.  The file holds a valid sequence, a
  // plain string and a lead byte followed by a non-continuation byte.
  const std::string mixed = "caf\xc3\xa9!\0wxyz\0ab\xc3" "cd\0"s;
  // The third piece of the input is absent: \xc3 followed by c is no valid sequence, so it splits
  // "ab" from "cd", and each is shorter than 4.
  const std::string raw = "caf\xc3\xa9!\nwxyz\n";
  // The bytes c3 a9 carry the bits 0x03 and 0x29, and 0x03 * 64 + 0x29 is 0xe9, printed with at
  // least four digits.
  const std::string escaped = "caf\\u00e9!\nwxyz\n";
  // Hex mode shows the bytes of the sequence as they stand in the file, not the code point.
  const std::string hexed = "caf<0xc3a9>!\nwxyz\n";
  // With -e S and no UTF-8 handling \xc3 is an ordinary 8-bit character, so "ab\xc3cd" is one run
  // of five and gets printed.
  const std::string eight_bit = "caf\xc3\xa9!\nwxyz\nab\xc3" "cd\n";
  run_cases({
      {"--unicode=default", {"-e", "S", "--unicode=default", "in"}, mixed, eight_bit},
      {"-U d", {"-e", "S", "-U", "d", "in"}, mixed, eight_bit},
      {"--unicode=locale", {"-e", "S", "--unicode=locale", "in"}, mixed, raw},
      {"-U l", {"-e", "S", "-U", "l", "in"}, mixed, raw},
      {"--unicode=escape", {"--unicode=escape", "in"}, mixed, escaped},
      {"-U e", {"-U", "e", "in"}, mixed, escaped},
      {"--unicode=hex", {"--unicode=hex", "in"}, mixed, hexed},
      {"-U x", {"-U", "x", "in"}, mixed, hexed},
      {"--unicode=highlight", {"--unicode=highlight", "in"}, mixed, escaped},
      {"-U h", {"-U", "h", "in"}, mixed, escaped},
      {"--unicode=invalid", {"--unicode=invalid", "in"}, mixed, "wxyz\n"},
      {"-U i", {"-U", "i", "in"}, mixed, "wxyz\n"},
  });

  // A byte that breaks a sequence is not consumed with it. In "\x01abc\xc3defg" the d after \xc3
  // starts a new run, so with -n 3 the strings begin at offsets 1 and 5; with the default minimum
  // "abc" is dropped and only "defg" remains. A sequence also counts towards the minimum: "caf"
  // alone is too short, but "caf\xc3\xa9" is printed. Escapes have four digits for sequences of
  // two and three bytes and six for those of four.
  run_cases({
      {"escape, 2 bytes", {"-U", "e", "in"}, "caf\xc3\xa9", "caf\\u00e9\n"},
      {"escape, 3 bytes", {"-U", "e", "in"}, "abc\xe2\x82\xac", "abc\\u20ac\n"},
      {"escape, 4 bytes", {"-U", "e", "in"}, "abc\xf0\x9f\x98\x80", "abc\\u01f600\n"},
      {"hex, 4 bytes", {"-U", "x", "in"}, "abc\xf0\x9f\x98\x80", "abc<0xf09f9880>\n"},
      {"a UTF-8 mode forces 8-bit bytes", {"-e", "l", "-U", "e", "in"}, "caf\xc3\xa9", "caf\\u00e9\n"},
      {"default mode with 7-bit encoding", {"-U", "d", "in"}, "caf\xc3\xa9!\0wxyz"s, "wxyz\n"},
      {"invalid breaks at a valid sequence", {"-U", "i", "in"}, "abcd\xc3\xa9" "efgh", "abcd\nefgh\n"},
      {"broken sequence: the next byte is examined afresh", {"-U", "e", "in"}, "abc\xc3" "defg",
       "defg\n"},
      {"broken sequence with -n 3", {"-U", "e", "-n", "3", "-t", "d", "in"}, "\x01" "abc\xc3" "defg",
       "      1 abc\n      5 defg\n"},
      {"broken at the third byte", {"-U", "e", "in"}, "abcd\xe2\x82" "xyz!", "abcd\nxyz!\n"},
      {"a run that begins with a sequence", {"-U", "x", "-t", "x", "in"}, "\x01\xc3\xa9" "abc",
       "      1 <0xc3a9>abc\n"},
      {"127 and continuation bytes end strings", {"-U", "e", "in"}, "ab\x7f" "cdef\x80" "ghij",
       "cdef\nghij\n"},
      {"-w in a UTF-8 mode", {"-U", "e", "-w", "in"}, "ab\ncd\xc3\xa9", "ab\ncd\\u00e9\n"},
      {"end of file inside a sequence", {"-U", "e", "in"}, "abcd\xf0\x9f", "abcd\n"},
      {"highlight on a pipe has no colour", {"-U", "h", "-f", "in"}, "caf\xc3\xa9", "in: caf\\u00e9\n"},
  });
}

// Bad numbers and bad -U words give a single message, a bad radix gives the usage text alone, and
// an unknown option or missing argument gives a message and then the usage text. 4294967295 and
// 4294967296 are worded differently, so both sides of that boundary are listed. The
// missing-argument rows put the option last, as otherwise it would take "in" as its value. A lone
// "-" is no operand and does not select standard input.
TEST(StringsCli, OptionErrors) {
  // Builds a one-line message with the program prefix. Rows that also expect the usage text append
  // usage_error to it.
  auto die = [](const std::string &msg) { return "strings: " + msg + "\n"; };
  run_cases({
      {"-n 0", {"-n", "0", "in"}, "", "", die("minimum string length is too small: 0"), 1},
      {"-0", {"-0", "in"}, "", "", die("minimum string length is too small: 0"), 1},
      {"--bytes= empty", {"--bytes=", "in"}, "", "", die("minimum string length is too small: "), 1},
      {"-n 4294967295", {"-n", "4294967295", "in"}, "", "",
       die("minimum string length 4294967295 is too big"), 1},
      {"-n 4294967296", {"-n", "4294967296", "in"}, "", "",
       die("minimum string length is too big: 4294967296"), 1},
      {"-n -1", {"-n", "-1", "in"}, "", "", die("minimum string length is too big: -1"), 1},
      {"-n 12x", {"-n", "12x", "in"}, "", "", die("invalid integer argument 12x"), 1},
      {"-t q", {"-t", "q", "in"}, "", "", usage_error, 1},
      {"-t xx", {"-t", "xx", "in"}, "", "", usage_error, 1},
      {"--radix= empty", {"--radix=", "in"}, "", "", usage_error, 1},
      {"-U q", {"-U", "q", "in"}, "", "", die("invalid argument to -U/--unicode: q"), 1},
      {"-U is case-sensitive", {"--unicode=Escape", "in"}, "", "",
       die("invalid argument to -U/--unicode: Escape"), 1},
      {"unknown short option", {"-q", "in"}, "", "", die("invalid option -- q") + usage_error, 1},
      {"unknown long option", {"--frob", "in"}, "", "",
       die("unrecognized option `--frob'") + usage_error, 1},
      {"missing argument", {"in", "-n"}, "", "",
       die("option requires an argument -- n") + usage_error, 1},
      {"missing long argument", {"in", "--bytes"}, "", "",
       die("option `--bytes' requires an argument") + usage_error, 1},
      {"only -", {"-"}, "", "", usage_error, 1},
  });
}

// Help and version act as soon as they are reached: the unknown options and missing files after
// them cause no error. In the row "-e q -v" the bad encoding letter comes first and still gives no
// error, so the letter must not be judged until all options have been read.
TEST(StringsCli, HelpAndVersion) {
  run_cases({
      {"--help", {"--help"}, "", usage_help},
      {"-h", {"-h", "in"}, "", usage_help},
      {"-H then more", {"-H", "-q", "nofile"}, "", usage_help},
  });
  // The version banner: its first line, then the notice lines, and nothing
  // else whatever follows it on the command line.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"}, {"-v", "-q", "nofile"}, {"-V", "--frob"},
        {"-e", "q", "-v"}}) {
    zt::run_result r = zt::run(zt::bin("strings"), args, {.argv0 = "strings"});
    // Compares the first line including its newline. Without any newline, find returns npos,
    // adding 1 wraps to 0, and the empty string fails the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Tavex strings (Tavex Kestrel) 2.44\n") << args[0];
    // The title plus four notice lines, whose wording is not compared.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
  }
}

// A failing operand sets status 1 for good, but the operands after it are still scanned. "in/x"
// fails with "Not a directory" because "in" is a regular file, which reaches a different message
// from a name that does not exist. /proc/self/mem can be opened, but reading it at offset 0 fails,
// so it stands for an error in the middle of a file.
TEST(StringsCli, FileErrors) {
  run_cases({
      {"missing file, then the next operand", {"nofile", "in"}, "hello", "hello\n",
       "strings: 'nofile': No such file\n", 1},
      {"directory", {".", "in"}, "hello", "hello\n", "strings: Warning: '.' is a directory\n", 1},
      {"stat fails otherwise", {"in/x"}, "hello", "",
       "strings: Warning: could not locate 'in/x'.  reason: Not a directory\n", 1},
      {"read error, then the next operand", {"/proc/self/mem", "in"}, "hello", "hello\n",
       "strings: /proc/self/mem: Input/output error\n", 1},
      {"a failure is not undone by later files", {"nofile", "-", "in"}, "hello", "hello\n",
       "strings: 'nofile': No such file\n", 1},
  });

  // Standard input that cannot be read.
  zt::run_result r = zt::run(zt::bin("strings"), {}, {.argv0 = "strings", .stdin_closed = true});
  // The failure is reported under the same {standard input} name that -f prints.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "strings: {standard input}: Bad file descriptor\n");
  EXPECT_EQ(r.status, 1);

  // A file that exists but cannot be opened.
  zt::temp_dir dir;
  // The directory and "in" are opened up for other users so that the unprivileged run can still
  // reach them. Only "secret", with no permission bits at all, should be refused.
  chmod(dir.path().c_str(), 0755);
  chmod(dir.write("in", "hello").c_str(), 0644);
  chmod(dir.write("secret", "hidden").c_str(), 0);
  // Root ignores permission bits, so the refusal may be impossible to produce here. Skipping
  // leaves the test function at once, which is why this part stands last, after the other checks
  // have run.
  if (std::string why = zt::refusal_unavailable(dir.path(), "secret"); !why.empty()) GTEST_SKIP() << why;
  zt::run_options opts{.cwd = dir.path(), .argv0 = "strings", .unprivileged = true};
  r = zt::run(zt::bin("strings"), {"secret", "in"}, opts);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "strings: secret: Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// Messages use argv[0] exactly as given, directory part included, and not the path of the executed
// file or its last component.
TEST(StringsCli, ProgramNameAsInvoked) {
  zt::temp_dir dir;
  zt::run_options opts{.cwd = dir.path(), .argv0 = "./bin/strings"};
  zt::run_result r = zt::run(zt::bin("strings"), {"nofile"}, opts);
  EXPECT_EQ(r.err, "./bin/strings: 'nofile': No such file\n");
  EXPECT_EQ(r.status, 1);
  r = zt::run(zt::bin("strings"), {"-n", "0"}, opts);
  EXPECT_EQ(r.err, "./bin/strings: minimum string length is too small: 0\n");
  r = zt::run(zt::bin("strings"), {"-t", "q"}, opts);
  std::string usage = usage_body("./bin/strings") + targets_line;
  // Searching for "strings: supported" skips the name in the first usage line and finds the
  // targets line. The 7 characters replaced are the word "strings"; the colon stays.
  usage.replace(usage.find("strings: supported"), 7, "./bin/strings");
  EXPECT_EQ(r.err, usage);
  r = zt::run(zt::bin("strings"), {"/proc/self/mem"}, opts);
  EXPECT_EQ(r.err, "./bin/strings: /proc/self/mem: Input/output error\n");
}

// Words from a response file take the place of the @ operand, so options in it apply to the "in"
// that follows.
TEST(StringsCli, ResponseFiles) {
  zt::temp_dir dir;
  // "wxyz" starts at offset 7, after "ab" and "abc" with their NULs. "abc" is printed only if the
  // -n 3 from the response file took effect.
  dir.write("in", "ab\0abc\0wxyz"s);
  dir.write("opts", "-n 3 -f\n");
  // Names a second response file, so its words must be expanded in turn. The quotes in "inner"
  // keep the blanks around the bar within one argument.
  dir.write("outer", "-t x @inner");
  dir.write("inner", "-s ' | '");
  zt::run_options opts{.cwd = dir.path(), .argv0 = "strings"};
  zt::run_result r = zt::run(zt::bin("strings"), {"@opts", "in"}, opts);
  EXPECT_EQ(r.out, "in: abc\nin: wxyz\n");
  EXPECT_EQ(r.status, 0);
  r = zt::run(zt::bin("strings"), {"@outer", "in"}, opts);
  EXPECT_EQ(r.out, "      7 wxyz | ");
  EXPECT_EQ(r.status, 0);
  // A response file that cannot be read stays an ordinary operand.
  r = zt::run(zt::bin("strings"), {"@nope", "in"}, opts);
  // "abc" is missing because no option was read and the minimum is still 4. The operand "in" is
  // scanned all the same.
  EXPECT_EQ(r.out, "wxyz\n");
  EXPECT_EQ(r.err, "strings: '@nope': No such file\n");
  EXPECT_EQ(r.status, 1);
}

// Allocation failure of a huge run buffer gives the out-of-memory exit; the
// sizes are those of a 64-bit computation, never a wrapped small buffer.
TEST(StringsCli, HugeMinimumLengthRunsOutOfMemory) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  // In a UTF-8 mode the buffer takes four bytes a character plus one: 1073741824 * 4 + 1 is
  // 4294967297, which 32-bit arithmetic would wrap to 1. The second row uses the largest length
  // the option check lets through, as 4294967295 is already refused in OptionErrors.
  const std::vector<row> rows = {
      {{"-n", "1073741824", "-U", "e", "in"}, "\nstrings: out of memory allocating 4294967297 bytes\n"},
      {{"-n", "4294967294", "in"}, "\nstrings: out of memory allocating 4294967295 bytes\n"},
  };
  zt::temp_dir dir;
  dir.write("in", "hello");
  for (const row &c : rows) {
    // The cap lies well below the roughly 4 GB requested, so the allocation fails however much
    // memory the machine has.
    zt::run_options opts{.cwd = dir.path(), .argv0 = "strings", .memory_cap_mb = 1024};
    zt::run_result r = zt::run(zt::bin("strings"), c.args, opts);
    // The sanitizer's own note on the refused allocation is not ours.
    std::string err = r.err;
    // Drops one leading line, and only if it starts with "==", so other unexpected output still
    // fails the comparison. If there is no newline, npos + 1 is 0 and nothing is erased.
    if (err.rfind("==", 0) == 0) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(err, c.err) << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
  }
}

// ---- Standard output and standard error in one file, and a terminal ----

// Runs the program with standard output on `out_fd` and standard error on
// `err_fd`; returns the exit status.
int run_on_fds(const std::vector<std::string> &args, int out_fd, int err_fd,
               const std::string &cwd) {
  // Owns the characters argv points into, so it must not change once the pointers are taken.
  std::vector<std::string> words = {"strings"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // Worked out before the fork, so that the child makes nothing but system calls until it runs the
  // program.
  std::string path = zt::bin("strings");
  pid_t pid = fork();
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    // out_fd and err_fd may be the same descriptor. Both streams then share one file offset and
    // their writes land in the order made. Neither may be 0, and err_fd may not be 1, as those
    // have been replaced by the time they are copied.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // _exit rather than exit keeps the child from flushing stdio buffers inherited from the test
    // process. 126 and 127 tell a failed chdir from a failed exec.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal gives 128 plus the signal number, so it cannot pass for the expected 0 or 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A report that does not flush standard output (a file that fails on read)
// lands where it would if every byte had been written with its own putc: a
// full stdio buffer goes out only when the next byte comes.
TEST(StringsCli, UnflushedReportInterleavesLikeBytewiseOutput) {
  zt::temp_dir dir;
  std::string both = dir.path() + "/both";
  // The stdio buffer size of a stream on a file in this directory.
  FILE *probe = fopen((dir.path() + "/probe").c_str(), "w");
  ASSERT_TRUE(probe);
  // The C library allocates the buffer on the first write, so the size would read as 0 before
  // this.
  fputc('x', probe);
  size_t buffer = __fbufsize(probe);
  fclose(probe);
  // The size is a divisor below, so the test cannot go on with 0.
  ASSERT_GT(buffer, 1u);

  struct row {
    const char *what;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string err = "strings: /proc/self/mem: Input/output error\n";
  for (const row &c : std::vector<row>{
           {"output of exactly two buffers", {"-s", "", "in", "/proc/self/mem"},
            std::string(2 * buffer, 'a')},
           {"two buffers and a little", {"-s", "", "in", "/proc/self/mem"},
            std::string(2 * buffer + 3, 'a')},
           {"a short string", {"in", "/proc/self/mem"}, "abcd"},
       }) {
    dir.write("in", c.input);
    int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run_on_fds(c.args, fd, fd, dir.path()), 1) << c.what;
    close(fd);
    std::string out = c.input + (c.args[0] == "-s" ? "" : "\n");
    // The bytes that are out before the error message. With a buffer of 4096, 8192 bytes give 8191
    // / 4096 = 1, so 4096 are flushed and a full buffer is still held back. 8195 bytes give 8192
    // flushed and 3 held, and the 5 bytes of "abcd\n" give 0, so the message comes first.
    size_t flushed = (out.size() - 1) / buffer * buffer;
    EXPECT_EQ(zt::read_file(both), out.substr(0, flushed) + err + out.substr(flushed)) << c.what;
  }

  // A warning flushes standard output first.
  dir.write("in", std::string(2 * buffer, 'a'));
  int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(run_on_fds({"-s", "", "in", "nofile"}, fd, fd, dir.path()), 1);
  close(fd);
  // All the output precedes the message, including the last full buffer that the read error above
  // leaves behind it.
  EXPECT_EQ(zt::read_file(both), std::string(2 * buffer, 'a') + "strings: 'nofile': No such file\n");
}

// On a terminal, highlight mode colours the escaped sequences.
TEST(StringsCli, HighlightOnTerminal) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Opens only after grantpt and unlockpt. It stays open in this process for both runs, so the
  // terminal and its settings outlive each child.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  tcgetattr(slave, &raw);
  // Raw mode turns off output processing, which would otherwise send each newline as CR and
  // newline and break the comparison.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  zt::temp_dir dir;
  dir.write("in", "caf\xc3\xa9!\0wxyz\0"s);
  int err = open("/dev/null", O_WRONLY);
  // The e row runs on the same terminal and must stay plain, which shows that colour needs both
  // highlight mode and a terminal.
  for (auto [mode, expected] : std::vector<std::pair<std::string, std::string>>{
           {"h", "caf\033[31;47m\\u00e9\033[0m!\nwxyz\n"},
           {"e", "caf\\u00e9!\nwxyz\n"}}) {
    EXPECT_EQ(run_on_fds({"-U", mode, "in"}, slave, err, dir.path()), 0);
    std::string got;
    char buf[256];
    // Everything the child wrote is in the terminal's queue once it ended.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The slave side is still open here, so a blocking read would wait for ever once the queue is
    // empty. Non-blocking, it returns -1 and ends the loop.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, expected) << mode;
  }
  close(err);
  close(slave);
  close(master);
}

}  // namespace
