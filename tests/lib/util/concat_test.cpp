#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/util.h"

namespace {

TEST(Join, LengthAndInto) {
  EXPECT_EQ(join_length("ab", "", "c", nullptr), 3u);
  EXPECT_EQ(join_length(nullptr, nullptr), 0u);
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(join_into(buffer, "ab", "", "cd", nullptr), buffer);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_STREQ(join_into(buffer, nullptr, nullptr), "");
}

TEST(Join, IntoSharedBuffer) {
  char buffer[8];
  join_shared_buffer = buffer;
  EXPECT_EQ(join_into_shared("x", "yz", nullptr), buffer);
  EXPECT_STREQ(buffer, "xyz");
  join_shared_buffer = nullptr;
}

TEST(Join, Alloc) {
  struct {
    char *got;
    const char *want;
  } rows[] = {
      {join_alloc("ab", "", "c", nullptr), "abc"},
      {join_alloc(nullptr, nullptr), ""},
      {join_alloc("", nullptr), ""},
      {join_alloc("only", nullptr), "only"},
  };
  for (auto &row : rows) {
    EXPECT_STREQ(row.got, row.want);
    free(row.got);
  }
}

TEST(Join, ReplaceFreesTheOldString) {
  // A leak or a double free of the old string shows under the sanitizers.
  char *s = join_replace(nullptr, "a", "b", nullptr);
  EXPECT_STREQ(s, "ab");
  s = join_replace(s, s, "c", nullptr);
  EXPECT_STREQ(s, "abc");
  free(s);
}

}  // namespace
