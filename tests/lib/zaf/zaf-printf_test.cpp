// The library's printf engine: argument scanning (positions, '*'), every
// flag and length modifier, %pA and %pB, and malformed formats.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zaf/libzaf.h"

namespace {

// Works in the engine's two passes: the scan fetches every argument from args into values, then
// the print pass works from values and no longer sees the va_list. A negative result becomes
// "<failed>". Otherwise the returned count must equal the length of the text, so every test that
// goes through format checks the count too.
std::string vformat(const char *format, va_list args) {
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  static char text[4096];
  // The buffer is static and still holds the text of the previous call. Callers get a std::string
  // copy, so reusing the buffer does not change earlier results.
  text[0] = '\0';
  zaf_strbuf out = {text, sizeof text};
  int n = _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
  if (n < 0) return "<failed>";
  EXPECT_EQ(static_cast<size_t>(n), strlen(text));
  return text;
}

std::string format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

class PrintfTest : public testing::Test {
 protected:
  void SetUp() override {
    // In this style a death test re-executes the program, so SetUp runs again in the child and
    // gives it the name "prog" that the expected reports begin with.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zaf_set_program_name("prog");
  }
};

TEST_F(PrintfTest, IntegerFlagsAndLengths) {
  EXPECT_EQ(format("a%db", 42), "a42b");
  EXPECT_EQ(format("%5d|%-5d|%+d|% d|%05d|%i", 42, 42, 42, 42, 42, -3), "   42|42   |+42| 42|00042|-3");
  EXPECT_EQ(format("%#x|%#o|%X|%u|%o", 255, 8, 0xabc, 7u, 8), "0xff|010|ABC|7|10");
  EXPECT_EQ(format("%'d|%Id", 1234567, 5), "1234567|5");  // C locale: no grouping
  // The length modifiers cut the int that was passed: 65537 is 0x10001 and keeps 1 in its low 16
  // bits, 257 is 0x101 and keeps 1 in its low 8 bits, and 65535 + 2 is 65537 again.
  EXPECT_EQ(format("%hd|%hhd|%hu", 65537, 257, 65535 + 2), "1|1|1");
  EXPECT_EQ(format("%ld|%lx", LONG_MIN, 0x123456789abcdefUL), "-9223372036854775808|123456789abcdef");
  EXPECT_EQ(format("%zu|%zx", size_t{18446744073709551615UL}, size_t{255}), "18446744073709551615|ff");
  // L before an integer conversion takes a long long, just as ll does.
  EXPECT_EQ(format("%lld|%Ld|%llu", LLONG_MAX, -5LL, ULLONG_MAX),
            "9223372036854775807|-5|18446744073709551615");
  EXPECT_EQ(format("%c%c|%lc", 'o', 'k', static_cast<long>('z')), "ok|z");
  // Precision is a minimum number of digits. For %8.3x, 0x1f first becomes 01f, then five spaces
  // fill the width of 8.
  EXPECT_EQ(format("%.3d|%8.3x", 7, 0x1f), "007|     01f");
}

TEST_F(PrintfTest, FloatingStringAndPointer) {
  EXPECT_EQ(format("%.3f|%e|%g|%G|%E", 3.14159, 1.0, 0.5, 1e20, 2.5), "3.142|1.000000e+00|0.5|1E+20|2.500000E+00");
  // ll before a floating conversion takes a long double, as L does.
  EXPECT_EQ(format("%lf|%Lf|%llf|%.1Le", 1.25, 1.5L, 2.5L, 12.0L), "1.250000|1.500000|2.500000|1.2e+01");
  EXPECT_EQ(format("%s|%.2s|%5s|%-4s|", "abc", "abc", "ab", "x"), "abc|ab|   ab|x   |");
  int object;
  char expected[64];
  // The spelling of a pointer depends on the C library, so the expected text comes from snprintf.
  snprintf(expected, sizeof expected, "%p", static_cast<void *>(&object));
  EXPECT_EQ(format("%p", &object), expected);
  // Any other letter after %p is ordinary text.
  EXPECT_EQ(format("%pZ", &object), std::string(expected) + "Z");
  EXPECT_EQ(format("100%% of %d%%", 3), "100% of 3%");
  EXPECT_EQ(format("%%"), "%");
  EXPECT_EQ(format("plain text"), "plain text");
}

TEST_F(PrintfTest, StarWidthAndPrecisionTakeAbsoluteValues) {
  EXPECT_EQ(format("[%*d]", 5, 42), "[   42]");
  // Differs from standard printf, where a negative '*' width means left-justify: here the sign is
  // dropped and the number stays on the right.
  EXPECT_EQ(format("[%*d]", -5, 42), "[   42]");
  EXPECT_EQ(format("[%-*d]", 4, 1), "[1   ]");
  EXPECT_EQ(format("[%.*f]", 2, 3.14159), "[3.14]");
  // Standard printf ignores a negative '*' precision; here -3 counts as 3 and pads to 007.
  EXPECT_EQ(format("[%.*d]", -3, 7), "[007]");
  EXPECT_EQ(format("[%*.*s]", 6, 2, "abcdef"), "[    ab]");
  // INT_MIN has a magnitude too (computed without overflow); a width that
  // large makes the print function fail, which stops printing.
  EXPECT_EQ(format("[%*d]", INT_MIN, 1), "<failed>");
  // The precision becomes 2147483648, one more than INT_MAX, and the print fails even though "ab"
  // is short.
  EXPECT_EQ(format("[%.*s]", INT_MIN, "ab"), "<failed>");
}

TEST_F(PrintfTest, PositionalArguments) {
  EXPECT_EQ(format("%2$s %1$s", "first", "second"), "second first");
  EXPECT_EQ(format("%1$d %1$d %2$ld", 7, 8L), "7 7 8");
  // The value is argument 2 and the width argument 1, so 42 is printed in five columns.
  EXPECT_EQ(format("[%2$*1$d]", 5, 42), "[   42]");
  // Argument 1 is the precision. 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the
  // tie goes to the even digit.
  EXPECT_EQ(format("[%3$.*1$f|%2$s]", 1, "x", 2.25), "[2.2|x]");
  // Nine arguments are accepted; a format with ten is among the malformed ones below.
  EXPECT_EQ(format("%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9), "987654321");
  // Mixed types fetched in number order.
  EXPECT_EQ(format("%3$s|%2$.1f|%1$lld", 1LL << 40, 0.5, "s"), "s|0.5|1099511627776");
}

TEST_F(PrintfTest, SectionsAndFiles) {
  zaf_target_ops elf_vec{};
  elf_vec.format_flavour = ZAF_FLAVOUR_ELF;
  zaf_target_ops srec_vec{};
  srec_vec.format_flavour = ZAF_FLAVOUR_SREC;

  zaf_file plain{};
  plain.path = "a.o";
  plain.target = &elf_vec;
  zaf_file archive{};
  archive.path = "lib.a";
  zaf_file member{};
  member.path = "b.o";
  member.container = &archive;
  zaf_file thin{};
  thin.path = "thin.a";
  thin.thin_archive = 1;
  zaf_file thin_member{};
  thin_member.path = "dir/c.o";
  thin_member.container = &thin;

  EXPECT_EQ(format("%pB", &plain), "a.o");
  EXPECT_EQ(format("%pB: x", &member), "lib.a(b.o): x");
  // A thin archive's member prints as its own path, without the archive's name around it.
  EXPECT_EQ(format("%pB", &thin_member), "dir/c.o");

  zaf_sect group{};
  group.name = ".group";
  group.owner = &plain;
  elf_sect_data group_data{};
  // The group section's data points back to the section itself. That is how %pA tells it from a
  // member and leaves out the signature.
  group_data.group_section = &group;
  group_data.group_signature = "sig";
  group.format_data = &group_data;

  zaf_sect text{};
  text.name = ".text.f";
  text.owner = &plain;
  elf_sect_data text_data{};
  text_data.group_section = &group;
  text_data.group_signature = "sig";
  text.format_data = &text_data;

  zaf_sect loose{};
  loose.name = ".data";
  loose.owner = &plain;
  elf_sect_data loose_data{};
  loose.format_data = &loose_data;

  EXPECT_EQ(format("%pA", &text), ".text.f[sig]");
  EXPECT_EQ(format("%pA", &group), ".group");  // the group section itself
  EXPECT_EQ(format("%pA", &loose), ".data");
  text_data.group_signature = nullptr;  // group name unknown
  EXPECT_EQ(format("%pA", &text), ".text.f");
  text_data.group_signature = "sig";
  plain.target = &srec_vec;  // not ELF: format data is not ELF's
  EXPECT_EQ(format("%pA", &text), ".text.f");
  // Back to ELF, or the last check would print .text.f without its signature.
  plain.target = &elf_vec;

  // Unnumbered and numbered directives mix: the first two take arguments 1 and 2, and %2$pA prints
  // argument 2 again. The outer parentheses are ordinary text of the format.
  EXPECT_EQ(format("%pB(%pA) %2$pA", &member, &text), "lib.a(b.o)(.text.f[sig]) .text.f[sig]");
}

// A print function whose stream is a call counter. The second call fails; the others return the
// formatted length, as a working print function would.
int fail_on_second(void *stream, const char *format, ...) {
  int *calls = static_cast<int *>(stream);
  if (++*calls == 2) return -1;
  va_list args;
  va_start(args, format);
  char sink[64];
  int n = vsnprintf(sink, sizeof sink, format, args);
  va_end(args);
  return n;
}

TEST_F(PrintfTest, PrintFailureStopsPrinting) {
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  auto scan = [&](const char *format, ...) {
    va_list args;
    va_start(args, format);
    _zaf_doprnt_scan(format, args, values);
    va_end(args);
  };
  scan("a%db%dc", 1, 2);
  int calls = 0;
  EXPECT_EQ(_zaf_doprnt(fail_on_second, &calls, "a%db%dc", values), -1);
  // Two calls show that nothing was printed after the failure, and the result is -1 itself, not a
  // total that includes the first piece.
  EXPECT_EQ(calls, 2);
}

TEST_F(PrintfTest, StrbufStopsAtItsEnd) {
  char text[8];
  zaf_strbuf out = {text, sizeof text};
  EXPECT_EQ(zaf_strbuf_printf(&out, "%s", "abc"), 3);
  EXPECT_EQ(out.left, 5u);
  // Five bytes are left, so four characters and the terminator fit. The result is still 7, the
  // full length, as with snprintf. A later write into the full buffer changes nothing but also
  // returns its full length.
  EXPECT_EQ(zaf_strbuf_printf(&out, "%s", "defghij"), 7);
  EXPECT_EQ(out.left, 0u);
  EXPECT_EQ(out.next, text + sizeof text);
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_EQ(zaf_strbuf_printf(&out, "%s", "more"), 4);
  EXPECT_STREQ(text, "abcdefg");
}

TEST_F(PrintfTest, MalformedFormatsAreInternalErrors) {
  const char *const bad[] = {
      "%2$d",           // argument 1 never used: a gap
      "%d %3$d",        // gap at 2
      "%q",             // unknown conversion
      "%n",             // not supported
      "%lllld",         // unknown length
      "%hf",            // no short floating type
      "%ls",            // no wide strings
      "%",              // directive cut short
      "%1$d %1$s",      // one argument, two types
      "%d%d%d%d%d%d%d%d%d%d",  // ten arguments
  };
  // The va_list is zeroed and has no arguments behind it, so each format must be refused from its
  // text alone, before anything is fetched.
  for (const char *f : bad) {
    EXPECT_EXIT(
        {
          zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
          va_list none;
          memset(&none, 0, sizeof none);
          _zaf_doprnt_scan(f, none, values);
        },
        testing::ExitedWithCode(1), "^prog: ZAF \\(Tavex Kestrel\\) 2\\.44 internal error, aborting at zaf-printf:")
        << f;
  }
  // These formats are well formed; the null argument is what ends the process. The cast passes a
  // real pointer through the variadic call.
  EXPECT_EXIT(format("%pA", static_cast<zaf_sect *>(nullptr)), testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(format("%pB", static_cast<zaf_file *>(nullptr)), testing::ExitedWithCode(1), "internal error");
}

TEST_F(PrintfTest, PrintMessageToStream) {
  zaf_file file{};
  file.path = "x.o";
  char text[128];
  zaf_strbuf out = {text, sizeof text};
  auto print = [&](const char *format, ...) {
    va_list args;
    va_start(args, format);
    zaf_print_message_to(zaf_strbuf_printf, &out, format, args);
    va_end(args);
  };
  print("%pB: %s", &file, "odd");
  // The message gets the program name in front but no newline at its end.
  EXPECT_STREQ(text, "prog: x.o: odd");
}

}  // namespace
