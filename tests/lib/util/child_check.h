// Checks that must run in a process of their own: the body runs in a forked
// child (so caches of the test process, which never fills them, start empty
// there, and changes to the environment, the working directory or the user
// stay there) and returns "" on success or a description of what went
// wrong, which the failure report shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zt {

[[noreturn]] inline void end_child_check(const std::string &failure) {
  if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
  fflush(nullptr);
  _exit(failure.empty() ? 0 : 1);
}

// "" when got equals want, else a message naming what.
inline std::string same(const std::string &what, const std::string &got, const std::string &want) {
  return got == want ? "" : what + ": got '" + got + "', want '" + want + "'";
}

}  // namespace zt

#define EXPECT_IN_CHILD(body)                                                       \
  EXPECT_EXIT(::zt::end_child_check((body)()), ::testing::ExitedWithCode(0), "") \
      << "in child"
