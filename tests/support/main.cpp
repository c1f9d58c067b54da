// The main function of every test program: the tests run in the fixed
// environment they expect, whatever the caller's, then GoogleTest runs them.
#include <gtest/gtest.h>

#include "support/run.h"

int main(int argc, char **argv) {
  zt::fix_test_environment();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
