#include "util/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A writable argv built from words; argv[0] is "prog".
struct arg_list {
  std::vector<std::string> words;
  std::vector<char *> ptrs;
  explicit arg_list(const std::vector<std::string> &rest) : words{"prog"} {
    words.insert(words.end(), rest.begin(), rest.end());
    for (auto &w : words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char **argv() { return ptrs.data(); }
  std::string order() const {
    std::string s;
    for (size_t i = 1; i + 1 < ptrs.size(); i++) s += (i > 1 ? " " : "") + std::string(ptrs[i]);
    return s;
  }
};

int flag_target = 0;

const option_row rows[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"output", required_argument, nullptr, 'o'},
    {"color", optional_argument, nullptr, 'c'},
    {"flag", no_argument, &flag_target, 7},
    {"out", no_argument, nullptr, 'O'},
    {nullptr, 0, nullptr, 0},
};

enum parse_mode { SHORT_ONLY, LONG, LONG_ONLY };

std::string show(int v) {
  if (v > 32 && v < 127) return std::string(1, static_cast<char>(v));
  return std::to_string(v);
}

// Calls the parser until it returns -1 and describes each result:
// the value, "=optarg", "(optopt)" after '?' or ':', "#longindex", and
// "end@optind" for the final -1.
std::string parse_all(arg_list &args, const char *optstring, parse_mode mode) {
  std::string trace;
  optind = 0;
  for (int calls = 0; calls < 50; calls++) {
    int index = -1;
    optopt = '!';  // shows which results leave optopt alone
    int r = mode == SHORT_ONLY ? getopt(args.argc(), args.argv(), optstring)
            : mode == LONG     ? getopt_long(args.argc(), args.argv(), optstring, rows, &index)
                               : getopt_long_only(args.argc(), args.argv(), optstring, rows, &index);
    if (!trace.empty()) trace += ' ';
    if (r == -1) return trace + "end@" + std::to_string(optind);
    trace += show(r);
    if (optarg) trace += "=" + std::string(optarg);
    if (r == '?' || r == ':') trace += "(" + show(optopt) + ")";
    if (index >= 0) trace += "#" + std::to_string(index);
  }
  return trace + " (no end)";
}

struct parse_case {
  std::vector<std::string> words;
  const char *optstring;
  parse_mode mode;
  bool posix;        // POSIXLY_CORRECT set
  const char *trace;
  const char *err;   // everything written to standard error
  const char *order; // the words after parsing (null: unchanged)
};

class GetoptCases : public testing::TestWithParam<parse_case> {};

TEST_P(GetoptCases, ResultsMessagesAndOrder) {
  const parse_case &c = GetParam();
  if (c.posix) setenv("POSIXLY_CORRECT", "1", 1);
  else unsetenv("POSIXLY_CORRECT");
  opterr = 1;
  arg_list args(c.words);
  arg_list original(c.words);

  testing::internal::CaptureStderr();
  std::string trace = parse_all(args, c.optstring, c.mode);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("POSIXLY_CORRECT");

  EXPECT_EQ(trace, c.trace);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(args.order(), c.order ? c.order : original.order());

  // With opterr cleared the results are the same and nothing is printed.
  if (c.posix) setenv("POSIXLY_CORRECT", "1", 1);
  opterr = 0;
  arg_list quiet(c.words);
  testing::internal::CaptureStderr();
  std::string quiet_trace = parse_all(quiet, c.optstring, c.mode);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet_trace, c.trace);
  opterr = 1;
  unsetenv("POSIXLY_CORRECT");
}

const parse_case short_cases[] = {
    // Operands are moved behind the options.
    {{"a", "-x", "b", "-y"}, "xy", SHORT_ONLY, false, "x y end@3", "", "-x -y a b"},
    // Stopping at the first operand: POSIXLY_CORRECT or a leading '+'.
    {{"-x", "a", "-y"}, "xy", SHORT_ONLY, true, "x end@2", "", nullptr},
    {{"-x", "a", "-y"}, "+xy", SHORT_ONLY, false, "x end@2", "", nullptr},
    // A leading '-' returns operands in place as option 1.
    {{"a", "-x", "b"}, "-xy", SHORT_ONLY, false, "1=a x 1=b end@4", "", nullptr},
    // "--" ends the options; what follows stays an operand.
    {{"-x", "--", "-y", "a"}, "xy", SHORT_ONLY, false, "x end@3", "", nullptr},
    {{"a", "-x", "--", "-y"}, "xy", SHORT_ONLY, false, "x end@3", "", "-x -- a -y"},
    {{"--"}, "xy", SHORT_ONLY, false, "end@2", "", nullptr},
    {{"-"}, "xy", SHORT_ONLY, false, "end@1", "", nullptr},
    // Grouped options and attached or separate arguments.
    {{"-xab1", "-b", "2", "-b3"}, "ab:x", SHORT_ONLY, false, "x a b=1 b=2 b=3 end@5", "", nullptr},
    {{"-cfoo", "-c", "bar"}, "c::", SHORT_ONLY, false, "c=foo c end@3", "", "-cfoo -c bar"},
    // Missing argument: '?' normally, ':' with a leading ':'; the message
    // is printed either way.
    {{"-x", "-b"}, "xb:", SHORT_ONLY, false, "x ?(b) end@3",
     "prog: option requires an argument -- b\n", nullptr},
    {{"-b"}, ":b:", SHORT_ONLY, false, ":(b) end@2", "prog: option requires an argument -- b\n",
     nullptr},
    {{"-b"}, "+:b:", SHORT_ONLY, false, ":(b) end@2", "prog: option requires an argument -- b\n",
     nullptr},
    // Unknown options, ':' is never an option character.
    {{"-zx"}, "x", SHORT_ONLY, false, "?(z) x end@2", "prog: invalid option -- z\n", nullptr},
    {{"-z"}, "x", SHORT_ONLY, true, "?(z) end@2", "prog: illegal option -- z\n", nullptr},
    {{"-:"}, "x:", SHORT_ONLY, false, "?(:) end@2", "prog: invalid option -- :\n", nullptr},
    // Without long options a "--name" word is a group of short options.
    {{"--x"}, "x", SHORT_ONLY, false, "?(-) x end@2", "prog: invalid option -- -\n", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Short, GetoptCases, testing::ValuesIn(short_cases));

const parse_case long_cases[] = {
    {{"--verbose", "--verb", "a", "--outp", "f"}, "x", LONG, false, "v#0 v#0 o=f#2 end@5", "",
     "--verbose --verb --outp f a"},
    // A prefix of two rows is ambiguous unless it names one row exactly.
    {{"--ver", "--out", "--ou"}, "x", LONG, false, "?(0) O#5 ?(0) end@4",
     "prog: option `--ver' is ambiguous\nprog: option `--ou' is ambiguous\n", nullptr},
    {{"--output=f", "--output", "g", "--output="}, "x", LONG, false, "o=f#2 o=g#2 o=#2 end@5", "",
     nullptr},
    {{"--color", "--color=red"}, "x", LONG, false, "c#3 c=red#3 end@3", "", nullptr},
    {{"--verbose=1"}, "x", LONG, false, "?(v) end@2",
     "prog: option `--verbose' doesn't allow an argument\n", nullptr},
    {{"--output"}, "x", LONG, false, "?(o) end@2", "prog: option `--output' requires an argument\n",
     nullptr},
    {{"--output"}, ":x", LONG, false, ":(o) end@2",
     "prog: option `--output' requires an argument\n", nullptr},
    {{"--nope=3", "-x"}, "x", LONG, false, "?(0) x end@3", "prog: unrecognized option `--nope=3'\n",
     nullptr},
    {{"--flag"}, "x", LONG, false, "0#4 end@2", "", nullptr},
    // A single dash is never a long option for getopt_long.
    {{"-verbose"}, "erbosv", LONG, false, "v e r b o s e end@2", "", nullptr},
    // getopt_long_only: a single-dash word is tried as a long option first.
    {{"-verb", "-x", "-xa"}, "ax", LONG_ONLY, false, "v#0 x x a end@4", "", nullptr},
    {{"-verbose=1"}, "x", LONG_ONLY, false, "?(v) end@2",
     "prog: option `-verbose' doesn't allow an argument\n", nullptr},
    {{"-q", "-o"}, "x", LONG_ONLY, false, "?(0) ?(0) end@3",
     "prog: unrecognized option `-q'\nprog: option `-o' is ambiguous\n", nullptr},
    {{"--x"}, "x", LONG_ONLY, false, "?(0) end@2", "prog: unrecognized option `--x'\n", nullptr},
    // "W;": -W takes a long option as its argument.
    {{"-W", "verbose", "-Wverbose", "-W", "output=f", "-W", "outp", "g"}, "W;", LONG, false,
     "v=verbose#0 v=verbose#0 o=f#2 o=g#2 end@9", "", nullptr},
    {{"-W", "nosuch", "-Wx=1"}, "W;", LONG, false, "W=nosuch W=x=1 end@4", "", nullptr},
    {{"-W", "ver"}, "W;", LONG, false, "?=ver(!) end@3", "prog: option `-W ver' is ambiguous\n",
     nullptr},
    {{"-W", "verbose=1"}, "W;", LONG, false, "?=verbose=1(!) end@3",
     "prog: option `-W verbose' doesn't allow an argument\n", nullptr},
    {{"-W", "output"}, "W;", LONG, false, "?=output(!) end@3",
     "prog: option `output' requires an argument\n", nullptr},
    {{"-W"}, ":W;", LONG, false, ":(W) end@2", "prog: option requires an argument -- W\n",
     nullptr},
    {{"-W", "verbose"}, "W;", SHORT_ONLY, false, "W=verbose end@3", "", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Long, GetoptCases, testing::ValuesIn(long_cases));

TEST(Getopt, FlagRowStoresValue) {
  arg_list args({"--flag"});
  flag_target = 0;
  optind = 0;
  EXPECT_EQ(getopt_long(args.argc(), args.argv(), "", rows, nullptr), 0);
  EXPECT_EQ(flag_target, 7);
}

TEST(Getopt, ResetReadsEnvironmentAgain) {
  arg_list args({"-x", "a", "-y"});
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(parse_all(args, "xy", SHORT_ONLY), "x y end@3");
  setenv("POSIXLY_CORRECT", "", 1);
  arg_list again({"-x", "a", "-y"});
  EXPECT_EQ(parse_all(again, "xy", SHORT_ONLY), "x end@2");
  unsetenv("POSIXLY_CORRECT");
}

// Words are read only below argc, whatever optind and argc say.
TEST(Getopt, NeverReadsPastTheWords) {
  char *empty[] = {nullptr};
  optind = 0;
  EXPECT_EQ(getopt_long(0, empty, "x", rows, nullptr), -1);

  arg_list args({"-x", "-b"});
  optind = 0;
  EXPECT_EQ(getopt(args.argc(), args.argv(), "xb:"), 'x');
  optind = 7;
  EXPECT_EQ(getopt(args.argc(), args.argv(), "xb:"), -1);
  optind = -3;
  EXPECT_EQ(getopt(args.argc(), args.argv(), "xb:"), -1);

  // The caller shortens argc in the middle of a group.
  arg_list group({"-xb"});
  optind = 0;
  opterr = 0;
  EXPECT_EQ(getopt(group.argc(), group.argv(), "xb:"), 'x');
  EXPECT_EQ(getopt(1, group.argv(), "xb:"), '?');
  EXPECT_EQ(optopt, 'b');
  opterr = 1;
}

}  // namespace
