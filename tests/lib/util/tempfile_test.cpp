// temp_dir_path caches its answer for the process, so every case runs in a
// child of its own; this process never calls it.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "child_check.h"
#include "support/run.h"
#include "util/util.h"

namespace {

// A null value removes the variable, which is a different case from an empty string: the rows of
// FirstUsableCandidate use both. The final 1 overwrites a value that the child inherited.
void set_env(const char *name, const std::string *value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// access() checks the real user: make it an unprivileged one while staying
// able to do everything else.
std::string unprivileged_real_user() {
  // These calls change the real ids and keep effective id 0. Without them a run as root would pass
  // access() on the readonly and unreadable directories. The supplementary groups go too, so that
  // none of them grants access. For an ordinary user the && stops at getuid() and nothing changes.
  if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setregid(65534, 0) != 0 ||
                        setreuid(65534, 0) != 0))
    return "cannot change the real user";
  return "";
}

bool usable_dir(const char *dir) {
  struct stat st;
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, R_OK | W_OK | X_OK) == 0;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.path();
    // Real user 65534 needs search permission here to reach the candidates by relative name.
    chmod(root.c_str(), 0755);
    // The three bad directories lack one permission apiece: 0555 write, 0666 search, 0333 read. A
    // lookup that skips one of these checks picks the wrong directory.
    for (auto [name, mode] : {std::pair{"good", 0777}, {"good2", 0777}, {"readonly", 0555},
                              {"unsearchable", 0666}, {"unreadable", 0333}}) {
      mkdir((root + "/" + name).c_str(), 0700);
      // mkdir's mode is filtered by the umask and chmod's is not: under umask 022 a 0777 directory
      // would end up 0755, closed to the unprivileged user's writes.
      chmod((root + "/" + name).c_str(), static_cast<mode_t>(mode));
    }
    t.write("file", "");
  }
  std::string dir(const char *name) const { return root + "/" + name; }

  zt::temp_dir t;
  std::string root;
};

TEST_F(TempDir, FirstUsableCandidate) {
  // Names relative to the scratch directory, which the child enters before
  // it changes its real user: the directories above it may be closed to
  // that user.
  const std::string good = "good", good2 = "good2", missing = "missing", slash = good + "/", empty,
                    file = "file", readonly = "readonly", unsearchable = "unsearchable",
                    unreadable = "unreadable";
  // The row with nothing but a nonexistent TMPDIR expects the fallback "/tmp//", which needs a
  // usable /tmp.
  if (!usable_dir("/tmp/")) GTEST_SKIP() << "/tmp is not a usable directory here";
  struct {
    const std::string *tmpdir, *tmp, *temp;  // null: unset
    // A slash is appended even after an existing one, so "good/" gives "good//".
    std::string want;
  } rows[] = {
      {&good, &good2, &good2, good + "/"},
      {&slash, nullptr, nullptr, good + "//"},
      {&missing, nullptr, &good2, good2 + "/"},
      {&missing, nullptr, nullptr, "/tmp//"},
      {&empty, &good, nullptr, good + "/"},
      {&file, &good, nullptr, good + "/"},
      {&readonly, &good, nullptr, good + "/"},
      {&unsearchable, &unreadable, &good2, good2 + "/"},
  };
  for (const auto &row : rows) {
    EXPECT_IN_CHILD([&] {
      if (chdir(root.c_str()) != 0) return std::string("cannot enter ") + root;
      std::string failure = unprivileged_real_user();
      if (!failure.empty()) return failure;
      set_env("TMPDIR", row.tmpdir);
      set_env("TMP", row.tmp);
      set_env("TEMP", row.temp);
      return zt::same("temp_dir_path", temp_dir_path(), row.want);
    }) << "TMPDIR " << (row.tmpdir ? *row.tmpdir : "unset");
  }
}

TEST_F(TempDir, CachedForTheProcess) {
  EXPECT_IN_CHILD([&] {
    setenv("TMPDIR", dir("good").c_str(), 1);
    const char *first = temp_dir_path();
    setenv("TMPDIR", dir("good2").c_str(), 1);
    // Pointers are compared, not text: the cached string itself must come back. The check after it
    // shows that its contents did not change either.
    if (temp_dir_path() != first) return std::string("a second lookup was made");
    return zt::same("temp_dir_path", first, dir("good") + "/");
  });
}

// name must be dir/prefix, six characters, suffix, naming an empty file.
std::string check_temp_file(char *name, const std::string &dir, const std::string &prefix,
                            const std::string &suffix) {
  std::string s = name;
  // The name is heap memory owned by the caller, so it is copied first and then freed here.
  free(name);
  std::string start = dir + "/" + prefix;
  // The length is tested first, which keeps the suffix position below from wrapping around on a
  // short name.
  if (s.size() != start.size() + 6 + suffix.size() || s.compare(0, start.size(), start) != 0 ||
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "unexpected name " + s;
  struct stat st;
  if (stat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
    return "no empty file " + s;
  return "";
}

TEST_F(TempDir, TempFilesAreCreatedEmpty) {
  EXPECT_IN_CHILD([&] {
    const std::string good = dir("good");
    setenv("TMPDIR", good.c_str(), 1);
    std::string failure = check_temp_file(temp_file_with_prefix("zt", ".o"), good, "zt", ".o");
    // A null prefix becomes "cc" and a null suffix adds nothing.
    if (failure.empty())
      failure = check_temp_file(temp_file_with_prefix(nullptr, nullptr), good, "cc", "");
    if (failure.empty())
      failure = check_temp_file(temp_file_with_suffix(".s"), good, "cc", ".s");
    return failure;
  });
  // The files outlive the child, so the parent can count them: three calls, three distinct files
  // and no leftovers.
  std::filesystem::directory_iterator files(dir("good"));
  EXPECT_EQ(std::distance(begin(files), end(files)), 3);
}

// The slash in the prefix leads into a directory that does not exist inside good, so creation
// fails although good itself is usable. The setenv runs in the death test's child and leaves this
// process alone.
TEST_F(TempDir, CreationFailureAborts) {
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir("good").c_str(), 1);
        (void)temp_file_with_prefix("missing/x", nullptr);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^Cannot create temporary file in .*/good/: No such file or directory\n");
}

}  // namespace
