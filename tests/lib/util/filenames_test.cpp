/*
 * Runs the path helpers of util/util.h against literal strings and against real files in a
 * temporary directory. Most tests walk a table; an '@' in a row stands for the temporary root,
 * which at() fills in when the test runs. Heap strings from the library pass through take(), which
 * frees them and keeps a null result distinct from an empty string. Cases that change the working
 * directory run in a child process through EXPECT_IN_CHILD, whose body returns an empty string for
 * success and a message for failure. PATH is changed in the test process itself, so its fixture
 * saves and restores it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "child_check.h"
#include "util/util.h"

namespace {

using opt_string = std::optional<std::string>;

// Expected paths are built on the resolved root, because the functions under test may resolve
// links themselves and a temporary directory reached through a link would then differ. A failed
// lookup gives an empty string.
std::string real_path(const std::string &path) {
  char *r = realpath(path.c_str(), nullptr);
  std::string s = r ? r : "";
  free(r);
  return s;
}

// Takes a heap string returned by the library.
opt_string take(char *s) {
  if (!s) return std::nullopt;
  std::string copy = s;
  free(s);
  return copy;
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link still counts as existing; stat would report
  // it as missing before anything had removed it.
  return lstat(path.c_str(), &st) == 0;
}

// Replaces each '@' by root.
std::string at(const std::string &root, const char *text) {
  std::string s;
  for (const char *p = text; *p; p++) s += *p == '@' ? root : std::string(1, *p);
  return s;
}

// A null value removes the variable, which is a different state from an empty one.
void set_env(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(PathNames, CompareAndHash) {
  EXPECT_LT(path_compare("a/b", "a/c"), 0);
  EXPECT_EQ(path_compare_n("abc", "abd", 2), 0);
  EXPECT_TRUE(path_equal("a/b", "a/b"));
  EXPECT_FALSE(path_equal("a/b", "a/B"));

  EXPECT_EQ(path_hash(""), 0u);
  EXPECT_EQ(path_hash("a"), 0xfffffff0u);  // 'a' - 113
  // After 'a' the running value is -16, so 'b' gives -1072 - 15 = -1087, which wraps to 0xfffffbc1
  // in 32 bits.
  EXPECT_EQ(path_hash("ab"), 0xfffffbc1u);  // -16 * 67 + 'b' - 113
  // The hash ignores case and the direction of slashes, although path_equal tells "a/b" from
  // "a/B": unequal paths may share a hash, but equal ones must not differ.
  EXPECT_EQ(path_hash("Dir\\X.O"), path_hash("dir/x.o"));
  EXPECT_NE(path_hash("ab"), path_hash("ba"));
}

TEST(PathNames, LastComponent) {
  // The Unix column splits after '/' alone, while the DOS column also splits after a backslash and
  // after a drive prefix. A drive needs a letter, so "c:x.o" loses its prefix and "1:x" stays
  // whole.
  struct {
    const char *path, *unix_part, *dos_part;
  } rows[] = {
      {"/a/b/c.o", "c.o", "c.o"}, {"c.o", "c.o", "c.o"},   {"dir/", "", ""},
      {"", "", ""},               {"a\\b", "a\\b", "b"},   {"c:x.o", "c:x.o", "x.o"},
      {"c:\\d/e\\x.o", "e\\x.o", "x.o"},                   {"1:x", "1:x", "1:x"},
  };
  for (const auto &row : rows) {
    EXPECT_STREQ(path_last_component(row.path), row.unix_part) << row.path;
    EXPECT_STREQ(path_last_component_generic(row.path), row.unix_part) << row.path;
    EXPECT_STREQ(path_last_component_dos(row.path), row.dos_part) << row.path;
  }
}

TEST(PathNames, SplitComponentsKeepTheirSlashes) {
  // A run of slashes stays with the component before it, so joining the parts gives back the path:
  // "a//", "b/" and "c" make "a//b/c".
  struct {
    const char *path;
    std::vector<std::string> parts;
  } rows[] = {
      {"/usr/lib", {"/", "usr/", "lib"}}, {"a//b/c", {"a//", "b/", "c"}}, {"/", {"/"}},
      {"//x//", {"//", "x//"}},           {"dir/", {"dir/"}},            {"", {}},
  };
  for (const auto &row : rows) {
    // Starting at -1 shows whether the count is stored even for the empty path, where it must
    // become 0 and the list is null.
    int count = -1;
    char **list = split_path_components(row.path, &count);
    EXPECT_EQ(count, static_cast<int>(row.parts.size())) << row.path;
    if (row.parts.empty()) {
      EXPECT_EQ(list, nullptr) << row.path;
      continue;
    }
    ASSERT_NE(list, nullptr) << row.path;
    std::vector<std::string> got;
    for (char **p = list; *p; p++) got.push_back(*p);
    EXPECT_EQ(got, row.parts) << row.path;
    free_arg_vector(list);
  }
}

TEST(PathNames, CanonicalCopyResolvesLinksAndLongPaths) {
  zt::temp_dir t;
  const std::string r = real_path(t.path());
  t.write("d/f", "");
  ASSERT_EQ(symlink("d", (r + "/l").c_str()), 0);
  // A directory chain far longer than 1,024 bytes.
  std::string chain;
  // Each round adds a slash and 200 letters, so twelve rounds make 12 * 201 = 2,412 bytes while
  // each name stays below the usual 255-byte limit. The levels are made one at a time because
  // mkdir does not create missing parents.
  for (int i = 0; i < 12; i++) {
    chain += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir((r + "/d" + chain).c_str(), 0755), 0);
  }

  struct {
    std::string path, want;
  } rows[] = {
      {r + "/l/f", r + "/d/f"},
      {r + "/d/./f", r + "/d/f"},
      {r + "/l/../d/f", r + "/d/f"},
      {r + "/l" + chain + "/.", r + "/d" + chain},
      {r + "/missing/x", r + "/missing/x"},
      {"relative-missing", "relative-missing"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(take(canonical_path_copy(row.path.c_str())), row.want) << row.path;

  EXPECT_TRUE(path_equal_canonical((r + "/l/f").c_str(), (r + "/d/f").c_str()));
  EXPECT_FALSE(path_equal_canonical((r + "/l/f").c_str(), (r + "/d").c_str()));
  // Neither path can be resolved, yet a name must still equal itself.
  EXPECT_TRUE(path_equal_canonical("no/such", "no/such"));
}

// Sets up one usable program, opt/bin/prog, a link to it in links, and two decoys of the same name
// that a PATH search has to pass over. The tests overwrite PATH, so its earlier state is kept for
// TearDown.
class RelocatedPrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    root = real_path(t.path());
    t.write("opt/bin/prog", "");
    chmod((root + "/opt/bin/prog").c_str(), 0755);
    t.write("a/prog", "");  // not executable
    mkdir((root + "/b").c_str(), 0755);
    mkdir((root + "/b/prog").c_str(), 0755);  // executable, but a directory
    mkdir((root + "/links").c_str(), 0755);
    ASSERT_EQ(symlink("../opt/bin/prog", (root + "/links/prog").c_str()), 0);
    const char *path = getenv("PATH");
    // The value is copied because a later setenv may invalidate the pointer from getenv; an empty
    // optional records that PATH was unset.
    saved_path = path ? opt_string(path) : std::nullopt;
  }
  void TearDown() override { set_env("PATH", saved_path ? saved_path->c_str() : nullptr); }

  zt::temp_dir t;
  std::string root;
  opt_string saved_path;
};

TEST_F(RelocatedPrefix, SearchesPathAndRelocatesTheTargetPrefix) {
  const char *bin = "/usr/local/bin/", *lib = "/usr/local/lib/zaf/";
  // A result is the program's directory, one "../" for each part of bin_prefix past what it shares
  // with target_prefix, then the rest of target_prefix. /usr/local/bin/ and /usr/local/lib/zaf/
  // share /usr/local/, so "bin/" becomes one "../" and "lib/zaf/" follows; /usr/local/x/bin/ needs
  // two. When the search finds no program, the bare name adds no directory and the result starts
  // with "../".
  struct {
    const char *path;  // PATH, null for unset
    const char *program, *bin_prefix, *target_prefix;
    bool resolve;
    const char *want;  // null for no result
  } rows[] = {
      {"@/a:@/b/:@/opt/bin", "prog", bin, lib, true, "@/opt/bin/../lib/zaf/"},
      {"@/links", "prog", bin, lib, true, "@/opt/bin/../lib/zaf/"},
      {"@/links", "prog", bin, lib, false, "@/links/../lib/zaf/"},
      {"@/opt/bin", "@/links/prog", bin, lib, false, "@/links/../lib/zaf/"},
      {"@/a", "prog", bin, lib, false, "../lib/zaf/"},
      {nullptr, "prog", bin, lib, true, "../lib/zaf/"},
      {"@/opt/bin", "prog", "/usr/local/x/bin/", "/usr/local/lib/", true, "@/opt/bin/../../lib/"},
      {"@/opt/bin", "prog", "@/opt/bin/", "@/opt/lib/", true, nullptr},  // in its place
      {"@/opt/bin", "prog", bin, "lib/zaf/", true, nullptr},             // nothing shared
      {"@/opt/bin", "prog", "", lib, true, nullptr},
  };
  for (const auto &row : rows) {
    std::string path = row.path ? at(root, row.path) : "";
    set_env("PATH", row.path ? path.c_str() : nullptr);
    std::string program = at(root, row.program), bin_prefix = at(root, row.bin_prefix),
                target_prefix = at(root, row.target_prefix);
    // The two functions differ in following links: for PATH "@/links" the first starts from
    // @/opt/bin, the plain one from @/links. A program given with a directory keeps it, even when
    // PATH names another place that has the program.
    auto relocate = row.resolve ? relocated_prefix : relocated_prefix_plain;
    opt_string want = row.want ? opt_string(at(root, row.want)) : std::nullopt;
    EXPECT_EQ(take(relocate(program.c_str(), bin_prefix.c_str(), target_prefix.c_str())), want)
        << "PATH " << path << " program " << program << " resolve " << row.resolve;
  }

  EXPECT_EQ(relocated_prefix_core(nullptr, bin, lib, true), nullptr);
  EXPECT_EQ(relocated_prefix_core("prog", nullptr, lib, true), nullptr);
  EXPECT_EQ(relocated_prefix_core("prog", bin, nullptr, true), nullptr);
}

TEST_F(RelocatedPrefix, EmptyPathElementIsTheCurrentDirectory) {
  // The search meets a/prog, which is not executable, then the empty element between the colons,
  // then links. Finding the program through the empty element gives "./", whereas skipping that
  // element would give the links directory.
  std::string bin_dir = root + "/opt/bin", path = root + "/a::" + root + "/links";
  EXPECT_IN_CHILD([&] {
    if (chdir(bin_dir.c_str()) != 0) return std::string("chdir failed");
    setenv("PATH", path.c_str(), 1);
    return zt::same("relocated",
                    take(relocated_prefix_plain("prog", "/usr/bin/", "/usr/lib/")).value_or("null"),
                    "./../lib/");
  });
}

// current_directory caches its answer for the process, so every case runs
// in a child of its own; this process never calls it.
class CurrentDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root = real_path(t.path());
    mkdir((root + "/real").c_str(), 0755);
    mkdir((root + "/other").c_str(), 0755);
    // The link gives the directory "real" a second valid name, so a result taken from PWD can be
    // told from one taken from getcwd.
    ASSERT_EQ(symlink("real", (root + "/link").c_str()), 0);
  }
  zt::temp_dir t;
  std::string root;
};

TEST_F(CurrentDirectory, PwdWhenItNamesTheSameDirectoryElseGetcwd) {
  // The child stands in @/real. PWD is accepted with its spelling unchanged when it is absolute
  // and names that directory; "../link" does name it but is relative, so the getcwd answer is
  // expected.
  struct {
    const char *pwd;  // null: unset
    const char *want;
  } rows[] = {
      {"@/link", "@/link"},   {"@/real/.", "@/real/."}, {"@/other", "@/real"},
      {"../link", "@/real"},  {"@/missing", "@/real"},  {nullptr, "@/real"},
  };
  for (const auto &row : rows) {
    std::string pwd = row.pwd ? at(root, row.pwd) : "", want = at(root, row.want);
    std::string dir = root + "/real";
    EXPECT_IN_CHILD([&] {
      if (chdir(dir.c_str()) != 0) return std::string("chdir failed");
      set_env("PWD", row.pwd ? pwd.c_str() : nullptr);
      const char *got = current_directory();
      if (!got) return std::string("null result");
      // This compares addresses, not text: an accepted PWD must be returned as the environment's
      // own string.
      if (want == pwd && got != getenv("PWD")) return std::string("not the PWD string itself");
      return zt::same("directory", got, want);
    }) << (row.pwd ? row.pwd : "PWD unset");
  }
}

TEST_F(CurrentDirectory, ResultIsCachedForTheProcess) {
  EXPECT_IN_CHILD([&] {
    if (chdir((root + "/real").c_str()) != 0) return std::string("chdir failed");
    setenv("PWD", (root + "/link").c_str(), 1);
    const char *first = current_directory();
    // Both the directory and PWD now agree on "other", so a fresh lookup would succeed with a new
    // answer; the old pointer shows that the first one was kept.
    if (chdir((root + "/other").c_str()) != 0) return std::string("chdir failed");
    setenv("PWD", (root + "/other").c_str(), 1);
    const char *second = current_directory();
    if (first != second) return std::string("a second lookup was made");
    return zt::same("directory", first ? first : "null", root + "/link");
  });
}

TEST_F(CurrentDirectory, FailureIsCachedWithItsErrorNumber) {
  EXPECT_IN_CHILD([&] {
    std::string gone = root + "/gone";
    if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
      return std::string("setup failed");
    unsetenv("PWD");
    // The first attempt fails because the current directory has been removed. The child then moves
    // to a valid directory, where a new lookup would succeed, so the second attempt must fail from
    // the cache and set errno again after it was cleared.
    for (int attempt = 0; attempt < 2; attempt++) {
      errno = 0;
      if (current_directory() != nullptr || errno != ENOENT)
        return "attempt " + std::to_string(attempt) + ": errno " + std::to_string(errno);
      if (chdir(root.c_str()) != 0) return std::string("chdir failed");
    }
    return std::string();
  });
}

TEST_F(CurrentDirectory, LongDirectoryNames) {
  EXPECT_IN_CHILD([&] {
    std::string want = root;
    if (chdir(root.c_str()) != 0) return std::string("chdir failed");
    for (int i = 0; i < 10; i++) {  // about 2,500 bytes
      std::string name(250, static_cast<char>('a' + i));
      // Entering each level before making the next keeps every argument short, however long the
      // full path grows.
      if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0)
        return std::string("setup failed");
      want += "/" + name;
    }
    unsetenv("PWD");
    const char *got = current_directory();
    return zt::same("directory", got ? got : "null", want);
  });
}

TEST(UnlinkPlainFile, RemovesOnlyFilesAndLinks) {
  zt::temp_dir t;
  const std::string r = t.path();
  t.write("file", "x");
  t.write("target", "x");
  symlink("target", (r + "/link").c_str());
  symlink("nowhere", (r + "/dangling").c_str());
  mkdir((r + "/dir").c_str(), 0755);
  mkfifo((r + "/fifo").c_str(), 0644);

  // A result of 1 means that nothing was removed, either because the name is neither a file nor a
  // link or because it does not exist.
  struct {
    const char *name;
    int want;
    bool remains;
  } rows[] = {
      {"file", 0, false}, {"link", 0, false}, {"dangling", 0, false},
      {"dir", 1, true},   {"fifo", 1, true},  {"missing", 1, false},
  };
  for (const auto &row : rows) {
    std::string path = r + "/" + row.name;
    EXPECT_EQ(unlink_plain_file(path.c_str()), row.want) << row.name;
    EXPECT_EQ(exists(path), row.remains) << row.name;
  }
  // Unlinking "link" must remove the link and leave the file it points to.
  EXPECT_TRUE(exists(r + "/target"));
}

TEST(UnlinkPlainFile, ReportsAFailingUnlink) {
  zt::temp_dir t;
  const std::string file = t.write("locked/file", "x");
  chmod(t.path().c_str(), 0755);
  // Removing a name needs write permission on its directory, so the mode of "locked" decides the
  // outcome, not that of the file.
  chmod((t.path() + "/locked").c_str(), 0555);
  if (std::string why = zt::refusal_unavailable(t.path(), "locked/new", O_WRONLY | O_CREAT | O_EXCL); !why.empty())
    GTEST_SKIP() << why;
  EXPECT_IN_CHILD([&] {
    // The directory is entered before privileges are dropped, so the other user needs no access to
    // the parents of the temporary root. Root would bypass the permission check and the unlink
    // would succeed.
    if (chdir(t.path().c_str()) != 0 || !zt::drop_root()) return std::string("cannot enter as another user");
    int got = unlink_plain_file("locked/file");
    return got == -1 && errno == EACCES ? "" : "got " + std::to_string(got);
  });
  EXPECT_TRUE(exists(file));
}

}  // namespace
