// Tool support between the programs and the object-file library: the
// reports, the input check, display names of members and the routines that
// front ends share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/run.h"
#include "tools/common/toolcom.h"
#include "zaf/zaf.h"

namespace {

// Tests on this fixture compare report text, so SetUp fixes the program name that starts each
// message and readies the library. The path, descriptor and mode tests further down compare no
// reports and use plain TEST.
class Toolcom : public testing::Test {
 protected:
  void SetUp() override {
    tool_program_name = "prog";
    (void)zaf_initialize();
  }
};

// Everything a function writes to a memory stream.
template <typename F>
std::string to_stream(F fn) {
  // open_memstream sets text and length when the stream is flushed or closed, so fclose has to
  // come before both are read. The buffer then belongs to this function, which copies it into the
  // result before freeing it.
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  fn(stream);
  fclose(stream);
  std::string result(text, length);
  free(text);
  return result;
}

// A library file that exists by name only, closed at the end of the scope. Tests link members to
// archives by setting container by hand; the destructor clears that link first, so that the close
// handles each file as one standing alone.
struct owned_file {
  zaf_file *file;
  explicit owned_file(const char *name) : file(zaf_create(name, nullptr)) {}
  ~owned_file() {
    file->container = nullptr;
    (void)zaf_close_without_write(file);
  }
};

TEST_F(Toolcom, LibraryErrorReports) {
  // With no error recorded the report still says something: "cause of error unknown".
  zaf_set_error(ZAF_E_OK);
  testing::internal::CaptureStderr();
  tool_report_lib_error("x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: x: cause of error unknown\n");

  // A null context drops the "x: " part and leaves the program name and the error text.
  zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
  testing::internal::CaptureStderr();
  tool_report_lib_error(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: file format not recognized\n");

  // A system-call error shows the system's text for errno.
  EXPECT_EQ(open("/nonexistent/file", O_RDONLY), -1);
  // The report takes its text from errno, so the value left by the failed open must survive until
  // the call below.
  zaf_set_error(ZAF_E_SYSCALL);
  testing::internal::CaptureStderr();
  tool_report_lib_error("f.o");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: f.o: No such file or directory\n");

  zaf_set_error(ZAF_E_NO_SYMBOLS);
  // The exit happens in a child process, which starts with the error set above. The pattern is
  // anchored at both ends, so nothing else may be printed.
  EXPECT_EXIT(tool_die_lib_error("a.o"), testing::ExitedWithCode(1), "^prog: a.o: no symbols\n$");
}

// Child of the test below: standard output and standard error both go to
// one file, standard output fully buffered.
[[noreturn]] void report_into(const std::string &path) {
  // dup2 makes descriptor 2 share the open file of standard output, and with it one file offset.
  // Writes from both therefore follow one another; two separate opens of the path would overwrite
  // each other from offset 0.
  FILE *out = freopen(path.c_str(), "w", stdout);
  if (!out || dup2(fileno(out), 2) < 0) _exit(2);
  // Full buffering holds "first" back until someone flushes. Unbuffered or line-buffered output
  // would reach the file in order anyway, and the test could not tell whether the reports flush.
  setvbuf(stdout, nullptr, _IOFBF, 4096);
  printf("first\n");
  zaf_set_error(ZAF_E_BAD_VALUE);
  tool_report_lib_error("ctx");
  const char *names[] = {"a", nullptr};
  // The list must come from malloc because tool_print_format_matches frees it. Only the array is
  // freed; the names in it are literals.
  auto *list = static_cast<const char **>(malloc(sizeof names));
  memcpy(list, names, sizeof names);
  printf("second\n");
  tool_print_format_matches(list);
  exit(0);
}

TEST_F(Toolcom, ReportsGoAfterPendingStandardOutput) {
  // Standard output is flushed before anything goes to standard error, so
  // both land in order in one file.
  zt::temp_dir dir;
  std::string path = dir.path() + "/both";
  // The pattern is empty because the child's standard error goes to the file, where the next line
  // checks it. Status 0 also rules out the _exit(2) taken when the redirection fails.
  EXPECT_EXIT(report_into(path), testing::ExitedWithCode(0), "");
  // Without the flushes both "prog:" lines would come first, with "first" and "second" following
  // only when exit empties the buffer.
  EXPECT_EQ(zt::read_file(path), "first\nprog: ctx: bad value\nsecond\nprog: Matching formats: a\n");
}

TEST_F(Toolcom, FormatMatchesAreListedAndFreed) {
  const char *names[] = {"elf32-littlearm", "elf32-little", nullptr};
  auto *list = static_cast<const char **>(malloc(sizeof names));
  memcpy(list, names, sizeof names);
  testing::internal::CaptureStderr();
  tool_print_format_matches(list);  // the sanitizer sees a leak if it is kept
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: Matching formats: elf32-littlearm elf32-little\n");
}

TEST_F(Toolcom, TargetAndArchitectureLines) {
  std::string named = to_stream([](FILE *s) { tool_print_targets("size", s); });
  std::string plain = to_stream([](FILE *s) { tool_print_targets(nullptr, s); });
  // The order of the targets is part of what is checked, and both forms must print the same list;
  // they differ only in the heading before it.
  const std::string names =
      " elf32-littlearm elf32-littlearm-fdpic elf32-bigarm elf32-bigarm-fdpic elf32-little elf32-big "
      "srec symbolsrec verilog tekhex binary ihex plugin\n";
  EXPECT_EQ(named, "size: supported targets:" + names);
  EXPECT_EQ(plain, "Supported targets:" + names);

  std::string expected_archs;
  // The architecture names come from the library itself, so this part checks the heading, the
  // separators and the line end, not which architectures exist. The array is freed, the names in
  // it are not.
  const char **archs = zaf_list_arch_names();
  for (const char **a = archs; a && *a; a++) expected_archs += std::string(" ") + *a;
  free(archs);
  EXPECT_EQ(to_stream([](FILE *s) { tool_print_architectures("size", s); }),
            "size: supported architectures:" + expected_archs + "\n");
  EXPECT_EQ(to_stream([](FILE *s) { tool_print_architectures(nullptr, s); }),
            "Supported architectures:" + expected_archs + "\n");
}

TEST_F(Toolcom, InputSizeChecksTheKindOfFile) {
  zt::temp_dir dir;
  const std::string d = dir.path();
  dir.write("five", "12345");
  dir.write("empty", "");
  mkdir((d + "/sub").c_str(), 0755);
  // Nothing opens this fifo for writing, so a plain open for reading would block for ever. The
  // check has to recognise the kind of file without such an open.
  mkfifo((d + "/fifo").c_str(), 0644);

  struct input_case {
    std::string path;
    int64_t size;
    std::string err;
  };
  // An empty file gives 0, which callers must keep apart from the -1 of a refusal. A missing file
  // has its own message; another failure of the lookup, such as "five/x" where "five" is no
  // directory, gives the system's reason.
  const std::vector<input_case> cases = {
      {d + "/five", 5, ""},
      {d + "/empty", 0, ""},
      {d + "/missing", -1, "prog: '" + d + "/missing': No such file\n"},
      {d + "/sub", -1, "prog: Warning: '" + d + "/sub' is a directory\n"},
      {d + "/fifo", -1, "prog: Warning: '" + d + "/fifo' is not an ordinary file\n"},
      {d + "/five/x", -1, "prog: Warning: could not locate '" + d + "/five/x'.  reason: Not a directory\n"},
  };
  for (const input_case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool_input_size(c.path.c_str()), c.size) << c.path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.path;
  }
  testing::internal::CaptureStderr();
  // A null path is refused without any message.
  EXPECT_EQ(tool_input_size(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Toolcom, ArchiveMemberDisplayNames) {
  owned_file archive("lib.a"), thin("thin.a"), member("b.o"), thin_member("c.o"), plain("plain.o");
  thin.file->thin_archive = 1;
  member.file->container = archive.file;
  thin_member.file->container = thin.file;

  EXPECT_STREQ(zaf_get_archive_filename(plain.file), "plain.o");
  EXPECT_STREQ(zaf_get_archive_filename(thin_member.file), "c.o");
  // A member of an ordinary archive is shown as archive(member), while one of a thin archive keeps
  // its bare name. The result lies in a buffer that the next such call may overwrite or move, so
  // callers must use or copy it before then.
  const char *first = zaf_get_archive_filename(member.file);
  EXPECT_STREQ(first, "lib.a(b.o)");
  EXPECT_EQ(zaf_get_archive_filename(member.file), first) << "the buffer is reused";

  // A longer name grows the buffer.
  std::string long_name(300, 'm');
  // "lib.a(" and ")" add 7 characters to the 300, so the buffer needs 308 bytes with the
  // terminator. The short name asked for afterwards must come out whole, with no tail of the long
  // one.
  owned_file long_member(long_name.c_str());
  long_member.file->container = archive.file;
  EXPECT_EQ(std::string(zaf_get_archive_filename(long_member.file)), "lib.a(" + long_name + ")");
  EXPECT_STREQ(zaf_get_archive_filename(member.file), "lib.a(b.o)");

  EXPECT_DEATH((void)zaf_get_archive_filename(nullptr),
               "toolcom:[0-9]+: zaf_get_archive_filename: Assertion `azaf != NULL' failed");
}

TEST_F(Toolcom, ObjectErrorReports) {
  owned_file archive("lib.a"), member("b.o");
  member.file->container = archive.file;
  zaf_sect *text = zaf_new_section_flags(member.file, ".text", ZAF_SECT_CODE);
  ASSERT_NE(text, nullptr);

  zaf_set_error(ZAF_E_OK);
  testing::internal::CaptureStderr();
  // The section goes in brackets after the name, and the formatted text stands before the
  // library's error.
  tool_report_object_error("x.o", nullptr, text, "bad entry %d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: x.o[.text]: bad entry 7: cause of error unknown\n");

  zaf_set_error(ZAF_E_FILE_TRUNCATED);
  testing::internal::CaptureStderr();
  // With no name given, the display name of the file is used, archive included. A null format
  // leaves out the middle part.
  tool_report_object_error(nullptr, member.file, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: lib.a(b.o): file truncated\n");
}

TEST_F(Toolcom, TemporaryNamesBesideAPath) {
  struct template_case {
    const char *path, *expected;
  };
  // Everything after the last slash is replaced, so the temporary name stays in the same directory
  // as the path. "/x.o" keeps its root slash, and "dir/" has nothing to replace.
  for (const template_case &c : std::vector<template_case>{{"dir/sub/x.o", "dir/sub/stXXXXXX"},
                                                          {"x.o", "stXXXXXX"},
                                                          {"/x.o", "/stXXXXXX"},
                                                          {"dir/", "dir/stXXXXXX"}}) {
    char *name = tool_temp_template(c.path);
    EXPECT_STREQ(name, c.expected) << c.path;
    free(name);
  }

  zt::temp_dir dir;
  // out.a is never created: only its directory matters to the two calls below.
  std::string beside = dir.path() + "/out.a";
  int fd = -1;
  char *file = tool_create_temp_file(beside.c_str(), &fd);
  ASSERT_NE(file, nullptr);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // rfind with position 0 can match only at the start, so this asks whether the name begins with
  // the scratch directory and "st".
  EXPECT_EQ(std::string(file).rfind(dir.path() + "/st", 0), 0u) << file;
  close(fd);
  char *made_dir = tool_create_temp_dir(beside.c_str());
  ASSERT_NE(made_dir, nullptr);
  EXPECT_EQ(stat(made_dir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(std::string(made_dir).rfind(dir.path() + "/st", 0), 0u) << made_dir;
  unlink(file);
  rmdir(made_dir);
  free(file);
  free(made_dir);

  std::string nowhere = dir.path() + "/missing/out.a";
  // The error is cleared before each failing call, so that the code read afterwards was set by
  // that call and is not left from an earlier one.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(tool_create_temp_file(nowhere.c_str(), &fd), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(tool_create_temp_dir(nowhere.c_str()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
}

TEST_F(Toolcom, NumbersAndArenaBlocks) {
  // The prefix chooses the base: 0x1f is 16 + 15 = 31 and 017 is 8 + 7 = 15. The whole text must
  // be a number, so the "k" of "42k" ends the program.
  EXPECT_EQ(tool_parse_number("0x1f", "start"), 31u);
  EXPECT_EQ(tool_parse_number("017", "start"), 15u);
  EXPECT_EQ(tool_parse_number("42", "start"), 42u);
  EXPECT_EXIT(tool_parse_number("42k", "start"), testing::ExitedWithCode(1), "^prog: start: bad number: 42k\n$");

  owned_file f("arena.o");
  auto *block = static_cast<unsigned char *>(tool_obj_alloc_or_die(f.file, 100));
  ASSERT_NE(block, nullptr);
  block[99] = 1;  // the sanitizer checks the block is really that large
}

TEST(ToolcomPaths, MemberPathCheck) {
  struct path_case {
    const char *path;
    int ok;
  };
  // Refused are absolute paths and those with a component that is exactly "..". Dots inside a
  // longer component, as in "..a" or "b..", are allowed, and doubled slashes do not hide a ".."
  // between them.
  const std::vector<path_case> cases = {
      {"a/b.o", 1},  {"b.o", 1},        {"", 1},      {".", 1},       {"..a/b", 1},
      {"a/..b", 1},  {"a/b..", 1},      {"/a/b", 0},  {"/", 0},       {"..", 0},
      {"../a", 0},   {"a/../b", 0},     {"a/..", 0},  {"a//..//b", 0}, {"a/../", 0},
  };
  for (const path_case &c : cases) EXPECT_EQ(tool_member_path_ok(c.path), c.ok) << c.path;
}

// Closed standard descriptors get /dev/null, so that the next file opened
// lands above them, the wrong way round (standard input for writing, the
// others for reading), so that using them still fails; open ones are left
// alone.  Each case runs in a child process, whose exit status says what it
// found.
TEST(ToolcomDescriptors, ClosedStandardDescriptorsGetDevNull) {
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  // The empty set is the control: with nothing closed, no descriptor may change.
  const std::vector<std::vector<int>> closed_sets = {{}, {0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int> &closed : closed_sets) {
    std::string what;
    for (int fd : closed) what += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + what);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own standard descriptors, for those left open: one
      // file for all, so that an open one is seen to stay what it was.
      int mine = open("/dev/zero", O_RDONLY);
      for (int fd = 0; fd <= 2; fd++)
        if (dup2(mine, fd) < 0) _exit(10);
      close(mine);
      for (int fd : closed) close(fd);
      tool_keep_standard_descriptors();
      // The exit status names the failed check and the descriptor: 20 + fd for one still closed,
      // 30 + fd for the wrong file, 40 + fd for the wrong direction. 31, for instance, means
      // standard output was replaced while open or not replaced while closed.
      for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fstat(fd, &st) != 0) _exit(20 + fd);
        bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        bool is_null = S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
        if (is_null != was_closed) _exit(30 + fd);
        if (was_closed && (fcntl(fd, F_GETFL) & O_ACCMODE) != (fd == 0 ? O_WRONLY : O_RDONLY)) _exit(40 + fd);
      }
      // open returns the lowest free descriptor, so a number above 2 shows that all three standard
      // ones are taken.
      int next = open("/dev/null", O_RDONLY);
      _exit(next > 2 ? 0 : 50);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ToolcomModes, ModeLetters) {
  struct mode_case {
    mode_t mode;
    const char *letters;
  };
  // A special bit takes the place of the x it belongs to, in lower case if x is set and in upper
  // case if not. In 02745 the group has 4, r--, so setgid makes it "r-S"; with 02755 it is "r-s".
  const std::vector<mode_case> cases = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFBLK | 0600, "brw-------"}, {S_IFCHR | 0620, "crw--w----"}, {S_IFSOCK | 0755, "srwxr-xr-x"},
      {S_IFIFO | 0001, "p--------x"}, {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
      {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 0, "----------"},
  };
  for (const mode_case &c : cases) {
    // Ten letters and the terminator. The '#' filling makes a position left unwritten, or a
    // missing terminator, show up in the comparison.
    char out[11];
    memset(out, '#', sizeof out);
    tool_mode_letters(c.mode, out);
    EXPECT_STREQ(out, c.letters) << std::oct << c.mode;
  }
}

TEST_F(Toolcom, MemberLines) {
  owned_file archive("lib.a"), thin("thin.a"), member("b.o"), thin_member("c.o");
  member.file->container = archive.file;
  member.file->origin = 0x44;
  thin.file->thin_archive = 1;
  thin_member.file->container = thin.file;
  // A thin archive's member is listed at its proxy_origin, 0x80 here; the 0 in origin would show
  // if the wrong field were printed.
  thin_member.file->origin = 0;
  thin_member.file->proxy_origin = 0x80;

  EXPECT_EQ(to_stream([&](FILE *s) { tool_print_member_line(s, member.file, false, false); }), "b.o\n");
  EXPECT_EQ(to_stream([&](FILE *s) { tool_print_member_line(s, member.file, false, true); }), "b.o 0x44\n");
  EXPECT_EQ(to_stream([&](FILE *s) { tool_print_member_line(s, thin_member.file, false, true); }),
            "c.o 0x80\n");
  // Without a member header the verbose columns are left out.
  EXPECT_EQ(to_stream([&](FILE *s) { tool_print_member_line(s, member.file, true, false); }), "b.o\n");
}

// Number of entries of a directory, "." and ".." left out.
int entries_of(const std::string &path) {
  int count = 0;
  DIR *dir = opendir(path.c_str());
  // -1 keeps a directory that cannot be opened apart from an empty one, so a caller expecting 0
  // fails on it.
  if (!dir) return -1;
  while (dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) count++;
  closedir(dir);
  return count;
}

// The matrix for two made-up targets, one of which supports ARM.
std::string matrix_for(const char *columns) {
  if (columns)
    setenv("COLUMNS", columns, 1);
  else
    unsetenv("COLUMNS");
  tool_target_table table = {nullptr, false, 0, 0, nullptr};
  // The supported flags are indexed from TOOL_ARCH_FIRST, not by the architecture's own number.
  // The returned row is used at once, since a later addition may move the rows.
  tool_target_table_add(&table, "t-one")->supported[ZAF_ARCH_ARM - TOOL_ARCH_FIRST] = 1;
  tool_target_table_add(&table, "t-two");
  testing::internal::CaptureStdout();
  tool_print_target_matrix(&table);
  fflush(stdout);
  free(table.rows);
  return testing::internal::GetCapturedStdout();
}

TEST_F(Toolcom, TargetMatrixBlocks) {
  // The column of architecture names is as wide as the longest name of the
  // numbers covered, "UNKNOWN!" included; only known architectures get rows.
  std::string arm = zaf_arch_mach_printable_name(ZAF_ARCH_ARM, 0);
  int width = 8;
  for (int a = TOOL_ARCH_FIRST; a <= TOOL_ARCH_LAST; a++)
    width = std::max(width, static_cast<int>(strlen(zaf_arch_mach_printable_name(static_cast<zaf_arch>(a), 0))));
  const std::string indent(width + 1, ' ');
  // Labels are right-aligned in the column. If the library does not know ARM, the label is empty
  // and the expected blocks consist of the heading alone.
  std::string arm_label = arm == "UNKNOWN!" ? "" : std::string(width - arm.size(), ' ') + arm + " ";
  auto rows = [&](const std::string &cells) { return arm_label.empty() ? "" : arm_label + cells + "\n"; };

  // A supported target shows its name in the row, any other as many dashes as its name has
  // letters. The heading keeps a space after its last name; a row does not.
  const std::string one_block = "\n" + indent + "t-one t-two \n" + rows("t-one -----");
  const std::string two_blocks = "\n" + indent + "t-one \n" + rows("t-one") + "\n" + indent + "t-two \n" + rows("-----");
  EXPECT_EQ(matrix_for(nullptr), one_block) << "80 columns by default";
  EXPECT_EQ(matrix_for("0"), one_block) << "0 means the default";
  // Each name takes 5 letters and a space, so two need 12 columns after the label and its space.
  // With 11 the second target moves to a block of its own.
  EXPECT_EQ(matrix_for(std::to_string(width + 1 + 12).c_str()), one_block) << "both names just fit";
  EXPECT_EQ(matrix_for(std::to_string(width + 1 + 11).c_str()), two_blocks) << "the second does not fit";
  // Too narrow for any name: still one target per block, and it ends.
  EXPECT_EQ(matrix_for("1"), two_blocks);
  // Unlike 0, a negative width does not mean the default; it counts as too narrow.
  EXPECT_EQ(matrix_for("-5"), two_blocks);
}

TEST_F(Toolcom, TargetTableGrowth) {
  tool_target_table table = {nullptr, false, 0, 0, nullptr};
  for (int i = 0; i < 130; i++) {
    tool_target_row *row = tool_target_table_add(&table, "t");
    // A new row must start with all flags clear, also in memory gained by growing. Setting a flag
    // in each row afterwards would expose one that starts as a copy of an earlier row.
    for (unsigned char flag : row->supported) ASSERT_EQ(flag, 0) << "row " << i;
    row->supported[0] = 1;
    if (i == 0) EXPECT_EQ(table.capacity, 128 * sizeof(tool_target_row));
  }
  // capacity counts bytes, not rows. 130 rows exceed the first 128, and one doubling is enough for
  // them.
  EXPECT_EQ(table.capacity, 256 * sizeof(tool_target_row)) << "doubled once 64 or more rows are in use";
  EXPECT_EQ(table.row_count, 130u);
  // The flag set in the first row must survive the growth.
  EXPECT_EQ(table.rows[0].supported[0], 1);
  free(table.rows);
}

TEST_F(Toolcom, TargetArchitectureTable) {
  // The probe opens a scratch file in the temporary directory and removes it.
  zt::temp_dir dir;
  // The scratch directory is private to this test, so the count of 0 at the end shows that the
  // probe left nothing behind.
  setenv("TMPDIR", dir.path().c_str(), 1);
  // The heading checked below needs both ARM names side by side in one block, so a narrow COLUMNS
  // from the caller's environment must not apply.
  unsetenv("COLUMNS");
  testing::internal::CaptureStdout();
  bool error = tool_print_target_arch_table();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error);
  EXPECT_EQ(out.rfind("ZAF header file version (Tavex Kestrel) 2.44\n", 0), 0u);
  for (const char *line : {"\nelf32-littlearm\n (header little endian, data little endian)\n",
                           "\nelf32-bigarm\n (header big endian, data big endian)\n",
                           "\nsrec\n (header endianness unknown, data endianness unknown)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_NE(out.find(" elf32-littlearm elf32-littlearm-fdpic "), std::string::npos) << out;
  EXPECT_EQ(entries_of(dir.path()), 0) << "the scratch file is removed";
}

}  // namespace
