// Code compiled against the C library's own declarations of the option
// parser reaches ours: this unit deliberately includes only the system
// headers, never util/getopt.h.
#include <getopt.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct arg_list {
  std::vector<std::string> words;
  std::vector<char *> ptrs;
  explicit arg_list(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char **argv() { return ptrs.data(); }
};

const struct option table[] = {
    {"name", required_argument, nullptr, 'n'},
    {nullptr, 0, nullptr, 0},
};

TEST(GetoptExport, EntryPointsAndVariablesAreOurs) {
  unsetenv("POSIXLY_CORRECT");
  opterr = 1;

  // The messages carry our wording, which the C library's parser does not.
  arg_list a({"prog", "-z", "-b", "val", "--nope", "-nope"});
  optind = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(::getopt(a.argc(), a.argv(), "b:"), '?');
  EXPECT_EQ(optopt, 'z');
  EXPECT_EQ(::getopt(a.argc(), a.argv(), "b:"), 'b');
  ASSERT_NE(optarg, nullptr);
  EXPECT_STREQ(optarg, "val");
  EXPECT_EQ(optind, 4);
  EXPECT_EQ(::getopt_long(a.argc(), a.argv(), "b:", table, nullptr), '?');
  EXPECT_EQ(::getopt_long_only(a.argc(), a.argv(), "b:", table, nullptr), '?');
  EXPECT_EQ(::getopt_long(a.argc(), a.argv(), "b:", table, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: invalid option -- z\n"
            "prog: unrecognized option `--nope'\n"
            "prog: unrecognized option `-nope'\n");

  // Writing optind and opterr here is seen by the parser.
  arg_list b({"prog", "-z", "--name", "x", "-y"});
  optind = 0;
  opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(::getopt_long(b.argc(), b.argv(), "y", table, nullptr), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  opterr = 1;
  optind = 4;
  EXPECT_EQ(::getopt_long(b.argc(), b.argv(), "y", table, nullptr), 'y');
  optind = 0;
  EXPECT_EQ(::getopt_long(b.argc(), b.argv(), "zy", table, nullptr), 'z');
  EXPECT_EQ(::getopt_long(b.argc(), b.argv(), "zy", table, nullptr), 'n');
  EXPECT_STREQ(optarg, "x");

  // POSIXLY_CORRECT makes ours say "illegal".
  setenv("POSIXLY_CORRECT", "1", 1);
  arg_list c({"prog", "-q"});
  optind = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(::getopt(c.argc(), c.argv(), "x"), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: illegal option -- q\n");
  unsetenv("POSIXLY_CORRECT");
}

}  // namespace
