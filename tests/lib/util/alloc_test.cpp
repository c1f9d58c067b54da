/*
 * Tests the allocation helpers that end the program when memory runs out, together with the exit
 * hook and the errno text. Calls that exit run in death-test children, where the exit status must
 * match and standard error is compared from start to end. The other calls run in the test process
 * itself, and the blocks they return are handed to free.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

// Let a huge request fail with a null result instead of a sanitizer report.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A regular expression that matches exactly `text` (death tests compare
// standard error through a regular expression).
std::string quoted(const std::string &text) {
  std::string re;
  for (char c : text) {
    // The backslash makes a special character match only itself: "a.b" becomes "a\.b", so the dot
    // no longer stands for any character.
    if (strchr(".[]{}()\\*+?|^$", c)) re += '\\';
    re += c;
  }
  return re;
}
// Without the anchors, extra output around the message would still match.
std::string exactly(const std::string &text) { return "^" + quoted(text) + "$"; }

// The same after the one line AddressSanitizer writes when it refuses a
// huge request.
std::string exactly_after_refusal(const std::string &text) {
  return "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?" +
         quoted(text) + "$";
}

// 2^50 is 1125899906842624, the count the messages below spell out.
constexpr size_t huge = size_t{1} << 50;

struct oom_case {
  const char *what;
  const char *program;
  std::function<void()> allocate;
  const char *message;
};

TEST(Alloc, OutOfMemoryMessageAndStatus) {
  // The calloc case multiplies 2^25 by 2^25, so its message must give the product, 2^50. An empty
  // name drops the "prog: " part but not the leading newline.
  const oom_case cases[] = {
      {"malloc", "prog", [] { (void)alloc_or_die(huge); },
       "\nprog: out of memory allocating 1125899906842624 bytes\n"},
      {"no name", "", [] { (void)alloc_or_die(huge); },
       "\nout of memory allocating 1125899906842624 bytes\n"},
      {"calloc", "x", [] { (void)calloc_or_die(size_t{1} << 25, size_t{1} << 25); },
       "\nx: out of memory allocating 1125899906842624 bytes\n"},
      {"realloc null", "x", [] { (void)realloc_or_die(nullptr, huge); },
       "\nx: out of memory allocating 1125899906842624 bytes\n"},
      {"realloc block", "x",
       [] {
         // The message counts the new size alone, not the 16 bytes already held: 2^50 + 3 ends in
         // 627.
         void *p = alloc_or_die(16);
         (void)realloc_or_die(p, huge + 3);
       },
       "\nx: out of memory allocating 1125899906842627 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          set_oom_program_name(c.program);
          c.allocate();
        },
        testing::ExitedWithCode(1), exactly_after_refusal(c.message));
  }
}

TEST(Alloc, ExitHookSeesStatusBeforeExit) {
  EXPECT_EXIT(
      {
        set_exit_hook([](int status) { fprintf(stderr, "hook %d\n", status); });
        exit_with_hook(3);
      },
      testing::ExitedWithCode(3), exactly("hook 3\n"));
  // The hook text follows the message, so the message must be written before the hook runs with
  // status 1.
  EXPECT_EXIT(
      {
        set_exit_hook([](int status) { fprintf(stderr, "hook %d", status); });
        set_oom_program_name("p");
        die_out_of_memory(0);
      },
      testing::ExitedWithCode(1), exactly("\np: out of memory allocating 0 bytes\nhook 1"));
}

TEST(Alloc, ZeroSizesGiveUsableBlocks) {
  auto *a = static_cast<char *>(alloc_or_die(0));
  auto *b = static_cast<char *>(calloc_or_die(0, 100));
  auto *c = static_cast<char *>(realloc_or_die(nullptr, 0));
  a[0] = b[0] = c[0] = 'x';  // one byte each, which ASan checks
  EXPECT_EQ(b[0], 'x');
  free(a);
  free(b);
  free(c);

  auto *z = static_cast<unsigned char *>(calloc_or_die(3, 5));
  for (int i = 0; i < 15; i++) EXPECT_EQ(z[i], 0);
  free(z);

  auto *p = static_cast<char *>(alloc_or_die(4));
  // Four bytes include the terminator, which must survive the resize for the string comparison.
  memcpy(p, "abc", 4);
  p = static_cast<char *>(realloc_or_die(p, 1000));
  EXPECT_STREQ(p, "abc");
  free(p);

  char *s = strdup_or_die("text");
  EXPECT_STREQ(s, "text");
  free(s);
}

TEST(Alloc, ErrnoText) {
  EXPECT_STREQ(errno_text(ENOENT), strerror(ENOENT));
  EXPECT_STRNE(errno_text(123456), "");
}

}  // namespace
