// The test support itself: what reaches a program under test, and running
// one as an unprivileged user wherever the build tree lies.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/run.h"

namespace {

// Puts the process's variables back as they were when the test ends.
class saved_variables {
 public:
  explicit saved_variables(std::initializer_list<const char *> names) {
    for (const char *name : names) {
      const char *value = getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~saved_variables() {
    for (const auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(Run, ChildrenStartFromAFixedEnvironment) {
  const std::string env = "/usr/bin/env";
  if (access(env.c_str(), X_OK) != 0) GTEST_SKIP() << env << " is needed to list a child's environment";
  saved_variables saved({"POSIXLY_CORRECT", "COLUMNS", "LC_ALL", "TAVEXTARGET", "ZT_PROBE"});
  for (const char *name : {"POSIXLY_CORRECT", "COLUMNS", "TAVEXTARGET", "ZT_PROBE"}) setenv(name, "30", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string tmpdir = std::string("TMPDIR=") + getenv("TMPDIR");  // the tests' own

  const std::string listed = zt::run(env, {}).out;
  std::set<std::string> got = lines_of(listed);
  EXPECT_TRUE(got.count("LC_ALL=C")) << listed;
  EXPECT_TRUE(got.count(tmpdir)) << tmpdir;
  for (const std::string &line : got) {
    std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(name == "LC_ALL" || name == "PATH" || name == "TMPDIR" || name.ends_with("SAN_OPTIONS"))
        << line << ": not part of the fixed environment";
  }

  // A test sets or removes variables itself.
  zt::run_options opts;
  opts.env = {{"POSIXLY_CORRECT", "1"}, {"COLUMNS", "30"}, {"LC_ALL", std::nullopt}};
  got = lines_of(zt::run(env, {}, opts).out);
  EXPECT_TRUE(got.count("POSIXLY_CORRECT=1"));
  EXPECT_TRUE(got.count("COLUMNS=30"));
  for (const std::string &line : got) EXPECT_NE(line.rfind("LC_ALL=", 0), 0u) << line;
}

// The caller's variables do not change what a program does; a test that is
// about one sets it for the child.
TEST(Run, VariablesReachProgramsOnlyWhenTheTestSetsThem) {
  saved_variables saved({"POSIXLY_CORRECT"});
  setenv("POSIXLY_CORRECT", "1", 1);
  zt::run_result r = zt::run(zt::bin("strings"), {"-q"}, {.argv0 = "strings"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "strings: invalid option -- q\n");
  r = zt::run(zt::bin("strings"), {"-q"}, {.env = {{"POSIXLY_CORRECT", "1"}}, .argv0 = "strings"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "strings: illegal option -- q\n");
}

TEST(Run, TestProcessEnvironmentIsFixed) {
  saved_variables saved({"POSIXLY_CORRECT", "COLUMNS", "LC_ALL", "LANG", "TAVEXTARGET", "SOURCE_DATE_EPOCH",
                         "TMP", "TEMP", "TMPDIR", "SFRAME_DEBUG"});
  for (const char *name :
       {"POSIXLY_CORRECT", "COLUMNS", "LANG", "TAVEXTARGET", "SOURCE_DATE_EPOCH", "TMP", "TEMP", "SFRAME_DEBUG"})
    setenv(name, "1", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("TMPDIR", "/nonexistent/dir", 1);
  zt::fix_test_environment();
  for (const char *name :
       {"POSIXLY_CORRECT", "COLUMNS", "LANG", "TAVEXTARGET", "SOURCE_DATE_EPOCH", "TMP", "TEMP", "SFRAME_DEBUG"})
    EXPECT_EQ(getenv(name), nullptr) << name;
  EXPECT_STREQ(getenv("LC_ALL"), "C");
  // A temporary directory that cannot be used gives way to /tmp.
  EXPECT_STREQ(getenv("TMPDIR"), "/tmp");
}

// The program lies behind a directory only its owner may enter and is
// executable by its owner alone; the files it reads lie in a directory
// anyone may enter.  Run as the unprivileged user, it still starts and is
// refused the file without read permission.
TEST(Run, UnprivilegedChildWhereverTheProgramLies) {
  zt::temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  const std::string program = dir.path() + "/closed/strings";
  std::filesystem::create_directories(dir.path() + "/closed");
  ASSERT_EQ(chmod((dir.path() + "/closed").c_str(), 0700), 0);
  std::filesystem::copy_file(zt::bin("strings"), program);
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  const std::string work = dir.path() + "/work";
  chmod(dir.write("work/in", "hello").c_str(), 0644);
  chmod(dir.write("work/secret", "hidden").c_str(), 0);
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  if (std::string why = zt::refusal_unavailable(work, "secret"); !why.empty()) GTEST_SKIP() << why;

  zt::run_result r = zt::run(program, {"secret", "in"}, {.cwd = work, .argv0 = "strings", .unprivileged = true});
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "strings: secret: Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Run, RefusalUnavailableNamesTheReason) {
  zt::temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  chmod(dir.write("secret", "").c_str(), 0);
  chmod(dir.write("open", "").c_str(), 0644);
  mkdir((dir.path() + "/locked").c_str(), 0555);
  chmod((dir.path() + "/locked").c_str(), 0555);
  if (std::string why = zt::refusal_unavailable(dir.path(), "secret"); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(zt::refusal_unavailable(dir.path(), "locked/new", O_WRONLY | O_CREAT | O_EXCL), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/locked/new"));
  EXPECT_NE(zt::refusal_unavailable(dir.path(), "open").find("not refused open"), std::string::npos);
  EXPECT_EQ(zt::refusal_unavailable(dir.path(), "missing"), "missing fails for another reason than a refusal");
  EXPECT_EQ(zt::refusal_unavailable(dir.path() + "/missing", "secret"), "cannot enter " + dir.path() + "/missing");
}

}  // namespace
