#include "zaf/zaf-demangle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/demangle/demangle.h"

namespace {

// The result of zaf_demangle_symbol without a file, or "(null)".
std::string demangle(const char *name, int options = 0) {
  char *text = zaf_demangle_symbol(nullptr, name, options);
  std::string result = text ? text : "(null)";
  free(text);
  return result;
}

class ZafDemangle : public ::testing::Test {
 protected:
  void TearDown() override { set_demangle_style(DEMANGLE_AUTO); }
};

}  // namespace

// Until the C++ demangler exists, Ada names under "oxel" stand for mangled
// names.
TEST_F(ZafDemangle, KeepsPrefixAndVersionSuffix) {
  set_demangle_style(DEMANGLE_OXEL);
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"..pkg__sub@@V", "..pkg.sub@@V"},
      {"pkg__sub@@VER_1", "pkg.sub@@VER_1"},
      {"pkg__sub@VER_1", "pkg.sub@VER_1"},
      {"$.pkg__sub", "$.pkg.sub"},
      {"pkg__sub@a@b", "pkg.sub@a@b"},
      {"pkg__sub", "pkg.sub"},
      {"pkg__fn__2@@V", "pkg.fn@@V"},  // the suffix is not part of the demangled name
      {"@@V", "<>@@V"},
  };
  for (const auto &c : cases) EXPECT_EQ(demangle(c.in), c.out) << c.in;
}

TEST_F(ZafDemangle, NotMangledGivesNothing) {
  for (const char *name : {"main", "..main@@V", "pkg__sub@@V", "_start", ""})
    EXPECT_EQ(demangle(name), "(null)") << name;
}

TEST_F(ZafDemangle, OptionsReachTheDemangler) {
  // An explicit style bit in the options overrides the current style.
  EXPECT_EQ(demangle("..pkg__sub@@V", DEMANGLE_OXEL), "..pkg.sub@@V");
  set_demangle_style(DEMANGLE_OXEL);
  EXPECT_EQ(demangle("..pkg__sub@@V", DEMANGLE_DLANG), "(null)");
}

TEST_F(ZafDemangle, StyleNoneCopiesTheName) {
  set_demangle_style(-1);
  EXPECT_EQ(demangle("..x@@V"), "..x@@V");
}
