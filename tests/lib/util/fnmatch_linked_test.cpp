// Calls fnmatch through the C library's own declaration: the program must
// still reach the utility library's matcher, which lets a '*' run past '/'
// under FNM_PATHNAME where the C library's stops.
#include <fnmatch.h>
#include <gtest/gtest.h>

TEST(FnmatchLinked, OursReplacesTheCLibrarys) {
  EXPECT_EQ(fnmatch("*.c", "dir/x.c", FNM_PATHNAME), 0);
  EXPECT_EQ(fnmatch("*", "a/b", FNM_PATHNAME), 0);
}
