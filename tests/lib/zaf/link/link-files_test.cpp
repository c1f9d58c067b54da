// What a link through the test driver does with the files it names: an
// output that would take the place of one of its inputs is refused and
// every file kept, a failed link leaves no output behind, and an input that
// is not a file (a FIFO, a socket, a directory) is refused at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "support/run.h"

namespace {

// Every file below a directory (not following links) with its bytes, or
// with "-> target" for a symbolic link.
std::map<std::string, std::string> contents_of(const std::string &dir) {
  std::map<std::string, std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[256] = "";
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        files[e->d_name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
      } else {
        files[e->d_name] = S_ISREG(st.st_mode) ? zt::read_file(path) : "(not a file)";
      }
    }
    closedir(d);
  }
  return files;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LinkFilesTest : public zt::zaf_test {
 protected:
  std::string at(const std::string &name) const { return dir.path() + "/" + name; }
  std::string place(const std::string &fixture, const std::string &name) const {
    return dir.write(name, zt::fixture_bytes(fixture));
  }
  zt::run_result link(const std::string &out, const std::vector<std::string> &inputs) const {
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "-o", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return zt::run(ZAF_TEST_DRIVER, args);
  }

  zt::temp_dir dir;
};

// However the output names an input (the same name, another spelling, a
// hard or a symbolic link, an archive, a member that a thin archive names
// and only the link opens), the link fails with a message naming both and
// every file stays as it was.
TEST_F(LinkFilesTest, AnOutputThatIsAnInputIsRefusedAndEveryFileKept) {
  place("link-main.o", "main.o");
  place("link-helper.o", "helper.o");
  place("link-chain.a", "chain.a");
  for (const char *member : {"chain-a.o", "chain-b.o", "chain-c.o"})
    place(std::string("link-") + member, member);
  ASSERT_EQ(::link(at("main.o").c_str(), at("hard.o").c_str()), 0);
  ASSERT_EQ(symlink("main.o", at("soft.o").c_str()), 0);
  zt::run_options in_dir;
  in_dir.cwd = dir.path();
  const zt::run_result made = zt::run(ZAF_LLVM_AR, {"rcsT", "thin.a", "chain-a.o", "chain-b.o", "chain-c.o"}, in_dir);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::map<std::string, std::string> before = contents_of(dir.path());
  const std::vector<std::string> with_archive = {at("main.o"), at("helper.o"), at("chain.a")};
  const std::vector<std::string> with_thin = {at("main.o"), at("helper.o"), at("thin.a")};
  const struct {
    const char *what;
    std::string output;
    const std::vector<std::string> &inputs;
    std::string input;  // as the message names it
  } rows[] = {
      {"same name", at("main.o"), with_archive, at("main.o")},
      {"another spelling", dir.path() + "/./main.o", with_archive, at("main.o")},
      {"hard link", at("hard.o"), with_archive, at("main.o")},
      {"symbolic link", at("soft.o"), with_archive, at("main.o")},
      {"archive", at("chain.a"), with_archive, at("chain.a")},
      {"thin archive member", at("chain-b.o"), with_thin, at("chain-b.o")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const zt::run_result r = link(row.output, row.inputs);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("driver: cannot write " + row.output + ": it is also the input " + row.input),
              std::string::npos)
        << r.err;
    EXPECT_EQ(contents_of(dir.path()), before);
  }
  // The same inputs link when the output is elsewhere.
  const zt::run_result r = link(at("out"), with_thin);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A link that fails (an undefined reference) puts no output in place: no
// file where there was none, the old file as it was (no execute
// permission added) where there was one, no temporary file.
TEST_F(LinkFilesTest, AFailedLinkLeavesNoOutput) {
  const std::vector<std::string> inputs = {place("link-main.o", "main.o"), place("link-helper.o", "helper.o")};
  for (const bool old_file : {false, true}) {
    SCOPED_TRACE(old_file ? "over an old file" : "new file");
    if (old_file) dir.write("out", "old bytes");
    const std::map<std::string, std::string> before = contents_of(dir.path());
    const zt::run_result r = link(at("out"), inputs);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("undefined reference to `chain_a'"), std::string::npos) << r.err;
    EXPECT_EQ(contents_of(dir.path()), before);
    if (old_file) EXPECT_EQ(mode_of(at("out")) & 0111, 0u);
  }
}

// An input that is not a file is refused with a message naming it,
// without waiting for a FIFO's writer; no output is made.
TEST_F(LinkFilesTest, InputsThatAreNotFilesAreRefused) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(at("directory").c_str(), 0700), 0);
  ASSERT_FALSE(dir.socket("socket").empty());
  const std::string main_o = place("link-main.o", "main.o");
  const struct {
    const char *name;
    const char *reason;
  } rows[] = {{"fifo", "Invalid argument"}, {"socket", "Invalid argument"}, {"directory", "Is a directory"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const zt::run_result r = link(at("out"), {main_o, at(row.name)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("driver: " + at(row.name) + ": cannot read: " + row.reason), std::string::npos) << r.err;
    EXPECT_EQ(access(at("out").c_str(), F_OK), -1);
  }
}

}  // namespace
