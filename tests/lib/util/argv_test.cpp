/*
 * Tests splitting text into words, writing words out escaped so that they can be read back,
 * copying vectors, and replacing @file words by the words of the file. Vectors are null-terminated
 * arrays of C strings; those the library returns are released with free_arg_vector, while the
 * caller's own array must come through expansion unchanged. Helpers turn vectors into std::string
 * lists so that they can be compared whole. Calls that end the program or give up root run in
 * death-test children.
 */
#include "util/util.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> words_of(char **vector) {
  std::vector<std::string> out;
  for (char **p = vector; p && *p; p++) out.emplace_back(*p);
  return out;
}

std::vector<std::string> split(const char *text) {
  char **v = split_into_args(text);
  std::vector<std::string> out = words_of(v);
  free_arg_vector(v);
  return out;
}

using words = std::vector<std::string>;

TEST(SplitIntoArgs, QuotingRules) {
  // Quotes don't end a word: "x y"'z w'v is the single word x yz wv. An empty pair standing alone
  // gives no word, so '' "" x gives just x. A backslash before a newline removes both, so the text
  // on either side joins up.
  const struct {
    const char *text;
    words expected;
  } cases[] = {
      {"a 'b c' \"d\\\"e\" f\\ g", {"a", "b c", "d\"e", "f g"}},
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"x\\\ny", {"xy"}},
      {"a''b", {"ab"}},
      {"'' \"\" x", {"x"}},
      {"  lead  trail  ", {"lead", "trail"}},
      // Inside double quotes a backslash escapes only $ ` " \ and newline.
      {"\"a\\b \\$ \\` \\\\ \\\nz\"", {"a\\b $ ` \\ z"}},
      // Inside single quotes everything is literal.
      {"'a\\b \" c'", {"a\\b \" c"}},
      {"a\\\\b \\'q\\'", {"a\\b", "'q'"}},
      {"\"x y\"'z w'v", {"x yz wv"}},
      // Unfinished quotes and a trailing backslash end with the text.
      {"'abc", {"abc"}},
      {"ab\\", {"ab"}},
      {"\"ab\\", {"ab"}},
      {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
  };
  for (const auto &c : cases) EXPECT_EQ(split(c.text), c.expected) << "text: " << c.text;

  EXPECT_EQ(split_into_args(nullptr), nullptr);
  // Unlike null, empty text gives a real vector with nothing but its terminator, and it has to be
  // freed.
  char **empty = split_into_args("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  free_arg_vector(empty);
}

TEST(SplitIntoArgs, ManyWords) {
  std::string text;
  words expected;
  for (int i = 0; i < 100; i++) {
    expected.push_back("w" + std::to_string(i));
    text += expected.back() + " ";
  }
  EXPECT_EQ(split(text.c_str()), expected);
}

std::string written(const words &args) {
  std::vector<std::string> storage(args);
  std::vector<char *> v;
  for (auto &s : storage) v.push_back(s.data());
  v.push_back(nullptr);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(write_arg_vector(v.data(), f), 0);
  // open_memstream sets buf and len when the stream is flushed or closed, so the close must come
  // before they are read.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(WriteArgVector, EscapesAndReadsBack) {
  const words args = {"plain", "a b", "it's", "q\"q", "back\\slash", "tab\there", "-n", "@f"};
  std::string text = written(args);
  EXPECT_EQ(text,
            "plain\na\\ b\nit\\'s\nq\\\"q\nback\\\\slash\ntab\\\there\n-n\n@f\n");
  EXPECT_EQ(split(text.c_str()), args);

  EXPECT_EQ(written({""}), "\"\"\n");
  EXPECT_EQ(written({}), "");
}

TEST(WriteArgVector, WriteErrors) {
  char arg[] = "word";
  char *v[] = {arg, nullptr};
  EXPECT_EQ(write_arg_vector(v, nullptr), 1);
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Writes to /dev/full fail for lack of space. Without a buffer the failure comes during the
  // call, not later in fclose.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(write_arg_vector(v, full), 1);
  fclose(full);
}

TEST(ArgVector, CopyCountFree) {
  EXPECT_EQ(copy_arg_vector(nullptr), nullptr);
  EXPECT_EQ(count_args(nullptr), 0);
  free_arg_vector(nullptr);

  char a[] = "one", b[] = "two";
  char *v[] = {a, b, nullptr};
  char **copy = copy_arg_vector(v);
  EXPECT_EQ(count_args(copy), 2);
  // The strings must be copies too, not just the array: a and b live on the stack and can't be
  // freed.
  EXPECT_NE(copy[0], a);
  EXPECT_EQ(words_of(copy), (words{"one", "two"}));
  free_arg_vector(copy);
}

// The caller's argv: an array of pointers into strings this object owns,
// neither of which expand_response_files may change or free.
struct caller_argv {
  std::vector<std::string> strings;
  std::vector<char *> ptrs;
  explicit caller_argv(const words &w) : strings(w) {
    // ptrs holds addresses inside strings, so strings must not be resized or changed in length
    // afterwards.
    for (auto &s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // Expands and returns the words; checks that the caller's vector is intact.
  words expand() {
    std::vector<char *> before = ptrs;
    int argc = static_cast<int>(strings.size());
    char **argv = ptrs.data();
    expand_response_files(&argc, &argv);
    EXPECT_EQ(ptrs, before);
    for (size_t i = 0; i < strings.size(); i++) EXPECT_STREQ(ptrs[i], strings[i].c_str());
    words out = words_of(argv);
    EXPECT_EQ(argc, static_cast<int>(out.size()));
    // A different pointer means a new vector that the caller must free. Otherwise argv is still
    // this object's own storage, which must not be freed.
    if (argv != ptrs.data()) free_arg_vector(argv);
    return out;
  }
};

TEST(ResponseFiles, NestedExpansion) {
  zt::temp_dir dir;
  std::string other = dir.write("other", "x 'y z'\n\n");
  std::string first = dir.write("first", "-n 5 @" + other);
  std::string empty = dir.write("empty", "");
  std::string missing = dir.path() + "/missing";

  // In the first case @first gives -n, 5 and @other, and that last word in turn gives x and y z.
  // An empty file makes its word vanish; a missing file leaves it as it is.
  const struct {
    words argv;
    words expected;
  } cases[] = {
      {{"prog", "@" + first, "tail"}, {"prog", "-n", "5", "x", "y z", "tail"}},
      {{"prog", "@" + other, "@" + other}, {"prog", "x", "y z", "x", "y z"}},
      {{"prog", "a", "@" + empty, "b"}, {"prog", "a", "b"}},
      {{"prog", "@" + missing, "@", "@@"}, {"prog", "@" + missing, "@", "@@"}},
      // Only the words after the program name are examined.
      {{"@" + other}, {"@" + other}},
      {{"@" + other, "a"}, {"@" + other, "a"}},
  };
  for (const auto &c : cases) EXPECT_EQ(caller_argv(c.argv).expand(), c.expected);
}

TEST(ResponseFiles, NothingToExpandKeepsTheCallersVector) {
  caller_argv args({"prog", "a", "@/nonexistent/file"});
  int argc = 3;
  char **argv = args.ptrs.data();
  expand_response_files(&argc, &argv);
  EXPECT_EQ(argv, args.ptrs.data());
  EXPECT_EQ(argc, 3);
}

// Runs in a death-test child: enters `dir` and gives up root (which reads
// any file), then expands an @-word naming the unreadable file there.
[[noreturn]] void expand_unreadable(const std::string &dir) {
  // The exit status tells what went wrong: 2 for the setup, 3 for a name that can't be seen, 1 for
  // changed words.
  if (chdir(dir.c_str()) != 0 || !zt::drop_root()) _exit(2);
  struct stat st;
  if (stat("secret", &st) != 0) _exit(3);  // the name must still be visible
  const words argv = {"prog", "@secret", "b"};
  bool kept = caller_argv(argv).expand() == argv;
  fprintf(stderr, kept ? "kept" : "changed");
  _exit(kept ? 0 : 1);
}

TEST(ResponseFiles, UnreadableFileStaysAnArgument) {
  zt::temp_dir dir;
  std::string secret = dir.write("secret", "hidden");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  if (std::string why = zt::refusal_unavailable(dir.path(), "secret"); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EXIT(expand_unreadable(dir.path()), testing::ExitedWithCode(0), "^kept$");
}

// The text is not quoted, so it must hold no character that is special in a regular expression.
std::string exactly(const std::string &text) { return "^" + text + "$"; }

TEST(ResponseFiles, DirectoryIsFatal) {
  zt::temp_dir dir;
  caller_argv args({"prog", "a", "@" + dir.path()});
  EXPECT_EXIT(args.expand(), testing::ExitedWithCode(1),
              exactly("prog: error: @-file refers to a directory\n"));
}

// The 2,000th word that begins with '@', counted over every nesting level
// and whether or not the file exists, ends the program.
TEST(ResponseFiles, AtFileBudget) {
  zt::temp_dir dir;
  std::string missing = "@" + dir.path() + "/missing";
  std::string nested = "@" + dir.write("nested", "x " + missing + " y");
  std::string self = dir.path() + "/self";
  // The file names itself, so each expansion brings in another z and another @-word until the
  // budget runs out.
  dir.write("self", "z @" + self);

  auto argv_with = [&](int missing_count, const words &tail) {
    words w{"prog"};
    for (int i = 0; i < missing_count; i++) w.push_back(missing);
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  const char *too_many = "^prog: error: too many @-files encountered\n$";

  words ok = caller_argv(argv_with(1999, {})).expand();
  EXPECT_EQ(ok.size(), 2000u);
  // 1,997 missing files, plus nested and the missing one inside it, make 1,999 @-words. The result
  // has prog, 1,997 words and the three from nested: 2,001.
  ok = caller_argv(argv_with(1997, {nested})).expand();
  EXPECT_EQ(ok.size(), 2001u);
  EXPECT_EQ(ok.back(), "y");

  EXPECT_EXIT(caller_argv(argv_with(2000, {})).expand(), testing::ExitedWithCode(1), too_many);
  // One more than the case that passes: 1,998, nested and the one inside it make 2,000.
  EXPECT_EXIT(caller_argv(argv_with(1998, {nested})).expand(), testing::ExitedWithCode(1),
              too_many);
  caller_argv looping({"prog", "@" + self});
  EXPECT_EXIT(looping.expand(), testing::ExitedWithCode(1), too_many);
}

}  // namespace
