// unravel run by path: operands, options, the standard-input filter.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

using namespace std::string_literals;

const std::string usage_body =
    "Options are:\n"
    "  [-_|--strip-underscore]     Ignore first leading underscore\n"
    "  [-n|--no-strip-underscore]  Do not ignore a leading underscore (default)\n"
    "  [-p|--no-params]            Do not display function arguments\n"
    "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
    "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
    "  [-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
    "  [-t|--types]                Also attempt to demangle type encodings\n"
    "  [-s|--format {none,auto,tavex-v3,java,oxel,dlang,rust}]\n"
    "  [@<file>]                   Read extra options from <file>\n"
    "  [-h|--help]                 Display this information\n"
    "  [-v|--version]              Show the version information\n"
    "Demangled names are displayed to stdout.\n"
    "If a name cannot be demangled it is just echoed to stdout.\n"
    "If no names are provided on the command line, stdin is read.\n";
const std::string usage_error = "Usage: unravel [options] [mangled names]\n" + usage_body;
const std::string usage_help =
    usage_error + "Report bugs to <bugs@tavex-kestrel.invalid>.\n";
const std::string banner =
    "Tavex unravel (Tavex Kestrel) 2.44\n"
    "Copyright (C) 2026 The Tavex Kestrel developers.\n"
    "This program is free software; you may redistribute it under the terms of\n"
    "the licence that comes with it.  This program has absolutely no warranty,\n"
    "to the extent permitted by law.\n";
const std::string no_alphabet = "unravel: Internal error: no symbol alphabet for current style\n";

struct cli_case {
  std::vector<std::string> args;
  std::string in;
  std::string out;
  std::string err;
  int status;
};

void check(const std::vector<cli_case> &cases) {
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    zt::run_options opts;
    opts.stdin_data = c.in;
    opts.argv0 = "unravel";
    zt::run_result r = zt::run(zt::bin("unravel"), c.args, opts);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
}

}  // namespace

TEST(Unravel, Styles) {
  check({
      // pkg__sub is an Ada name: only the style oxel decodes it.
      {{"-s", "none", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "auto", "pkg__sub"}, "", "pkg__sub\n", "", 0},  // auto never tries Ada
      {{"pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "tavex-v3", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "java", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "oxel", "pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"--format=oxel", "pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"--format", "oxel", "pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"-s", "dlang", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "rust", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "oxel", "-s", "auto", "pkg__sub"}, "", "pkg__sub\n", "", 0},
      {{"-s", "nonsense", "pkg__sub"}, "", "", "unravel: unknown demangling style `nonsense'\n", 1},
      {{"--format=Java"}, "x\n", "", "unravel: unknown demangling style `Java'\n", 1},
      {{"-s", "", "x"}, "", "", "unravel: unknown demangling style `'\n", 1},
      {{"-s", "nonsense", "-h"}, "", "", "unravel: unknown demangling style `nonsense'\n", 1},
  });
}

TEST(Unravel, DAndRustOperands) {
  check({
      {{"_Dmain"}, "", "D main\n", "", 0},
      {{"_D3foo3barFiZv"}, "", "foo.bar(int)\n", "", 0},
      {{"-s", "dlang", "_D3foo3barFiZv"}, "", "foo.bar(int)\n", "", 0},
      {{"-s", "dlang", "_D3foo3barFiZ"}, "", "_D3foo3barFiZ\n", "", 0},
      // The legacy hash element is an implementation detail: -i drops it.
      {{"_ZN3foo3bar17h0123456789abcdefE"}, "", "foo::bar::h0123456789abcdef\n", "", 0},
      {{"-i", "_ZN3foo3bar17h0123456789abcdefE"}, "", "foo::bar\n", "", 0},
      {{"-s", "rust", "_RNvC7mycrate3foo"}, "", "mycrate[0]::foo\n", "", 0},
      {{"-s", "rust", "-i", "_RNvC7mycrate3foo"}, "", "mycrate::foo\n", "", 0},
      {{"-s", "rust", "_Dmain"}, "", "_Dmain\n", "", 0},
      {{"-s", "rust"}, "call _RNvC7mycrate3foo now\n", "call mycrate[0]::foo now\n", "", 0},
  });
}

TEST(Unravel, CppOperands) {
  // "_Z" and a 1,100-character identifier: over the length cap unless -r.
  std::string id(1100, 'a');
  std::string long_name = "_Z1100" + id + "v";
  check({
      {{"_Z3fooi"}, "", "foo(int)\n", "", 0},
      {{"-p", "_Z3fooi"}, "", "foo\n", "", 0},
      {{"--no-params", "_ZNK1A1fEv", "_Z1fv.cold"}, "", "A::f\nf\n", "", 0},
      {{"_ZNK1A1fEv", "_Z1fv.isra.0.cold", "_ZTV1A", "_ZThn8_N1B1fEv"},
       "",
       "A::f() const\nf() [clone .isra.0] [clone .cold]\nvtable for A\nnon-virtual thunk to B::f()\n",
       "",
       0},
      {{"_Z1fIiEvT_", "_ZZ1fvE1x", "_ZN1A1fB5cxx11Ev"}, "", "void f<int>(int)\nf()::x\nA::f[abi:cxx11]()\n", "", 0},
      // Empty packs bring no ", " into any list.
      {{"_Z1fIJEJiEEvDpT_DpT0_", "_Z1fIJEEvDpT_i", "_Z1hIJEEPDwDpT_iEFivEPDwiS1_EFivE"},
       "",
       "void f<int>(int)\nvoid f<>(int)\nint (*h<>(int (*)() throw(int)))() throw(int)\n",
       "",
       0},
      // Standard substitutions print in full unless -i.
      {{"_ZNSolsEi"}, "", "std::basic_ostream<char, std::char_traits<char> >::operator<<(int)\n", "", 0},
      {{"-i", "_ZNSolsEi"}, "", "std::ostream::operator<<(int)\n", "", 0},
      {{"--no-verbose", "_ZNSdC2Ev"}, "", "std::basic_iostream<char, std::char_traits<char> >::basic_iostream()\n", "", 0},
      // Type encodings only with -t.
      {{"PKc", "i"}, "", "PKc\ni\n", "", 0},
      {{"-t", "PKc", "i", "PFviE", "St6vectorIiSaIiEE"},
       "",
       "char const*\nint\nvoid (*)(int)\nstd::vector<int, std::allocator<int> >\n",
       "",
       0},
      {{"--types", "-p", "_Z3fooi", "Pi"}, "", "foo\nint*\n", "", 0},
      // One leading '.' is kept, one leading '$' dropped.
      {{"._Z3foov", "$_Z3foov", ".._Z3foov", "$$_Z3foov"}, "", ".foo()\nfoo()\n.._Z3foov\n$$_Z3foov\n", "", 0},
      // -_ drops one '_' after the prefix character.
      {{"-_", "__Z3foov", "._Z3foov", "$__Z3fooi"}, "", "foo()\n._Z3foov\nfoo(int)\n", "", 0},
      {{"__Z3foov"}, "", "__Z3foov\n", "", 0},
      {{"-_", "_Z3foov"}, "", "_Z3foov\n", "", 0},
      // Names that do not parse are echoed.
      {{"_Z5fooi", "_Z1fv!", "_ZN1A", "_Z"}, "", "_Z5fooi\n_Z1fv!\n_ZN1A\n_Z\n", "", 0},
      {{long_name}, "", long_name + "\n", "", 0},
      {{"-r", long_name}, "", id + "()\n", "", 0},
      {{"-r", "-R", long_name}, "", long_name + "\n", "", 0},
      {{"_GLOBAL__I__Z3foov", "_GLOBAL__D_bar"},
       "",
       "global constructors keyed to foo()\nglobal destructors keyed to bar\n",
       "",
       0},
  });
}

TEST(Unravel, CppStyles) {
  check({
      // tavex-v3 tries only the C++ demangler: a bad name, or a D name, is
      // left as it is.
      {{"-s", "tavex-v3", "_Z3fooi"}, "", "foo(int)\n", "", 0},
      {{"-s", "tavex-v3", "_Z5fooi", "_D3foo3barFiZv", "_RNvC7mycrate3foo"},
       "",
       "_Z5fooi\n_D3foo3barFiZv\n_RNvC7mycrate3foo\n",
       "",
       0},
      {{"-s", "tavex-v3"}, "_Z5fooi _Z3fooi _Dmain\n", "_Z5fooi foo(int) _Dmain\n", "", 0},
      // java: '.' between components, no '*', Java type names, the return
      // type after the parameters.
      {{"-s", "java", "_ZN4java4lang6String6lengthEJiv", "_ZN3Foo3bazEPN4java4lang6StringEbw"},
       "",
       "java.lang.String.length()int\nFoo.baz(java.lang.String, boolean, char)\n",
       "",
       0},
      {{"-s", "java", "_Z3fooi", "_Z5fooi"}, "", "foo(int)\n_Z5fooi\n", "", 0},
      {{"-s", "dlang", "_Z3fooi"}, "", "_Z3fooi\n", "", 0},
      {{"-s", "oxel", "_Z3fooi"}, "", "<_Z3fooi>\n", "", 0},
      // Shaped like a legacy Rust name, but its hash has only four distinct
      // digits: not Rust, so the C++ demangler reads it as a nested name.
      {{"_ZN3foo3bar17h0000111122223333E"}, "", "foo::bar::h0000111122223333\n", "", 0},
      {{"-s", "rust", "_ZN3foo3bar17h0000111122223333E"}, "", "_ZN3foo3bar17h0000111122223333E\n", "", 0},
      {{"-s", "tavex-v3", "_ZN3foo3bar17h0123456789abcdefE"}, "", "foo::bar::h0123456789abcdef\n", "", 0},
  });
}

TEST(Unravel, CppFilter) {
  check({
      {{}, "call _Z3foov at 0x10\n", "call foo() at 0x10\n", "", 0},
      {{}, "x(_Z3fooi, ._Z3foov, $_Z3foov)\n", "x(foo(int), .foo(), foo())\n", "", 0},
      {{}, "0x8000 <_ZN3zaf4file4openEPKc+0x10>\n", "0x8000 <zaf::file::open(char const*)+0x10>\n", "", 0},
      // '.' is a symbol character: a clone suffix stays with its name.
      {{}, "_Z1fv.cold:_ZTV1A\n_Z5fooi\n", "f() [clone .cold]:vtable for A\n_Z5fooi\n", "", 0},
      {{"-p"}, "_Z3fooi _ZN1A1fEv.cold\n", "foo A::f\n", "", 0},
      {{"-i"}, "_ZNSolsEi\n", "std::ostream::operator<<(int)\n", "", 0},
      {{"-_"}, "__Z3fooi+__ZTV1A _Z3fooi\n", "foo(int)+vtable for A _Z3fooi\n", "", 0},
      {{"-t"}, "PKc i\n", "char const* int\n", "", 0},
      {{"-s", "java"}, "at _ZN4java4lang6String6lengthEJiv\n", "at java.lang.String.length()int\n", "", 0},
      // no newline at the end: the pending name is still demangled
      {{}, "_Z3fooi", "foo(int)", "", 0},
  });
}

TEST(Unravel, AdaOperands) {
  check({
      {{"-s", "oxel", "_ada_main", "pkg__Oadd", "pkg__item___elabb", "pkg__objTKB", "pkg__typeSR",
        "pkg__fn__2", "pkg__fn.5", "aSO__bSO__cSO__d", "Main", "<Main>"},
       "",
       "main\npkg.\"+\"\npkg.item'Elab_Body\npkg.obj\npkg.type'Read\npkg.fn\npkg.fn\n"
       "a'Output.b'Output.c'Output.d\n<Main>\n<Main>\n",
       "",
       0},
  });
}

TEST(Unravel, OperandPrefixes) {
  check({
      {{"-s", "oxel", ".pkg__sub"}, "", ".pkg.sub\n", "", 0},
      {{"-s", "oxel", "$pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"-s", "oxel", "..pkg__sub"}, "", ".<.pkg__sub>\n", "", 0},  // only one '.' is taken
      {{"-s", "oxel", "_pkg__sub"}, "", "<_pkg__sub>\n", "", 0},
      {{"-s", "oxel", "-_", "_pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"-s", "oxel", "--strip-underscore", "__pkg__sub"}, "", "<_pkg__sub>\n", "", 0},
      {{"-s", "oxel", "-_", "._pkg__sub", "$_pkg__sub"}, "", ".pkg.sub\npkg.sub\n", "", 0},
      {{"-s", "oxel", "-_", "-n", "_pkg__sub"}, "", "<_pkg__sub>\n", "", 0},
      // No result: the whole operand is echoed, prefix included.
      {{"$pkg__sub", ".x", "-_", "_y"}, "", "$pkg__sub\n.x\n_y\n", "", 0},
      // "none" copies what is left after the prefix.
      {{"-s", "none", "$pkg__sub", ".x"}, "", "pkg__sub\n.x\n", "", 0},
      // The bits are passed on; the Ada decoder ignores them.
      {{"-s", "oxel", "-p", "-i", "-t", "-r", "-R", "pkg__sub"}, "", "pkg.sub\n", "", 0},
      {{"-s", "oxel", "--", "-pkg"}, "", "<-pkg>\n", "", 0},
      {{"-s", "oxel", ""}, "", "<>\n", "", 0},
  });
}

TEST(Unravel, HelpVersionAndOptionErrors) {
  check({
      {{"--help"}, "", usage_help, "", 0},
      {{"-h", "-s", "nonsense"}, "", usage_help, "", 0},
      {{"--he"}, "", usage_help, "", 0},
      {{"-x"}, "", "", "unravel: invalid option -- x\n" + usage_error, 1},
      {{"--bogus"}, "", "", "unravel: unrecognized option `--bogus'\n" + usage_error, 1},
      {{"-s"}, "", "", "unravel: option requires an argument -- s\n" + usage_error, 1},
      {{"--format"}, "", "", "unravel: option `--format' requires an argument\n" + usage_error, 1},
      {{"--help=yes"}, "", "", "unravel: option `--help' doesn't allow an argument\n" + usage_error, 1},
      {{"--no"}, "", "", "unravel: option `--no' is ambiguous\n" + usage_error, 1},
      {{"--version"}, "", banner, "", 0},
      {{"-v", "-x", "pkg__sub"}, "", banner, "", 0},
      {{"-s", "oxel", "-v", "pkg__sub"}, "x\n", banner, "", 0},
  });
}

TEST(Unravel, ProgramNameAsInvoked) {
  zt::run_result r = zt::run(zt::bin("unravel"), {"-s", "bad"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, zt::bin("unravel") + ": unknown demangling style `bad'\n");
  EXPECT_EQ(r.status, 1);
  r = zt::run(zt::bin("unravel"), {"-q"});
  EXPECT_EQ(r.err, zt::bin("unravel") + ": invalid option -- q\nUsage: " + zt::bin("unravel") +
                       " [options] [mangled names]\n" + usage_body);
}

TEST(Unravel, Filter) {
  std::string a32766(32766, 'A'), a7233(7233, 'A');
  check({
      {{}, "call pkg__sub at 0x10\n", "call pkg__sub at 0x10\n", "", 0},
      {{"-s", "oxel"}, "call pkg__sub at 0x10\n", "call pkg.sub at <0x10>\n", "", 0},
      {{"-s", "oxel"}, "x(pkg__sub, $pkg__sub, .pkg__sub)\n", "x(pkg.sub, pkg.sub, .pkg.sub)\n", "", 0},
      {{"-s", "oxel", "-_"}, "_pkg__sub+_a__b\n", "pkg.sub+a.b\n", "", 0},
      // every byte that is not a symbol character ends the token and is copied
      {{"-s", "oxel"}, "pkg__sub\0a__b\x80x__y\xffq__r\tv__w"s, "pkg.sub\0a.b\x80x.y\xffq.r\tv.w"s, "", 0},
      {{"-s", "oxel"}, "Ab;cD\r\n\n", "<Ab>;<cD>\r\n\n", "", 0},
      // a pending token at end of input, no newline
      {{"-s", "oxel"}, "pkg__sub", "pkg.sub", "", 0},
      {{"-s", "oxel"}, "", "", "", 0},
      // a run of 40,000 symbol characters
      {{"-s", "oxel"}, std::string(40000, 'A') + "\n", "<" + a32766 + ">A<" + a7233 + ">\n", "", 0},
      {{"-s", "oxel"}, std::string(32766, 'A') + "\n", "<" + a32766 + ">\n", "", 0},
      {{"-s", "oxel"}, std::string(32767, 'A'), "<" + a32766 + ">A", "", 0},
      {{"-s", "oxel"}, std::string(32768, 'A'), "<" + a32766 + ">A<A>", "", 0},
      // operands win over standard input
      {{"-s", "oxel", "x__y"}, "pkg__sub\n", "x.y\n", "", 0},
      // no symbol alphabet for "none"; operands still work
      {{"-s", "none"}, "pkg__sub\n", "", no_alphabet, 1},
      {{"-s", "none", "pkg__sub"}, "", "pkg__sub\n", "", 0},
  });
}

TEST(Unravel, StandardInputThatCannotBeRead) {
  // A read error is not the end of the input: it is told, status 1.
  zt::temp_dir dir;
  zt::run_options directory, closed;
  directory.stdin_path = dir.path();
  closed.stdin_closed = true;
  struct {
    const char *what;
    const zt::run_options &opts;
    const char *error;
  } cases[] = {{"a directory", directory, "Is a directory"}, {"closed", closed, "Bad file descriptor"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::run_result r = zt::run(zt::bin("unravel"), {"-s", "oxel"}, c.opts);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, zt::bin("unravel") + ": error reading standard input: " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Unravel, ResponseFiles) {
  zt::temp_dir dir;
  std::string inner = dir.write("inner", "pkg__Oand 'a__b'\n");
  std::string outer = dir.write("outer", "-s oxel @" + inner + " x__y\n");
  check({
      {{"@" + outer}, "", "pkg.\"and\"\na.b\nx.y\n", "", 0},
      {{"@" + dir.path() + "/missing"}, "", "@" + dir.path() + "/missing\n", "", 0},
      {{"-s", "oxel", "@" + dir.path() + "/missing"}, "", "<@" + dir.path() + "/missing>\n", "", 0},
  });
}

// Output is flushed after every newline, so unravel works as an interactive
// filter: each line comes back while standard input is still open.
TEST(Unravel, FlushesEveryLine) {
  zt::run_options opts;
  opts.argv0 = "unravel";
  zt::interactive unravel(zt::bin("unravel"), {"-s", "oxel"}, opts);
  ASSERT_TRUE(unravel.send("pkg__sub\n"));
  EXPECT_EQ(unravel.read_lines(1), "pkg.sub\n");
  ASSERT_TRUE(unravel.send("a__b c\n"));
  EXPECT_EQ(unravel.read_lines(1), "a.b c\n");
  EXPECT_EQ(unravel.finish(), 0);
}
