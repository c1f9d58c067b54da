#include "zaf/zaf.h"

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

// Ada names under "oxel": the wrapper keeps what surrounds any demangled
// name.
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

TEST_F(ZafDemangle, CppNames) {
  struct {
    const char *in;
    int options;
    const char *out;
  } cases[] = {
      {"_Z3foov@@VER_1", DEMANGLE_PARAMS, "foo()@@VER_1"},
      {"_Z3foov@VER_1", DEMANGLE_PARAMS, "foo()@VER_1"},
      {"_Z3fooi", DEMANGLE_PARAMS, "foo(int)"},
      {".._Z3foov", DEMANGLE_PARAMS, "..foo()"},
      {"$._Z3fooi@@V", DEMANGLE_PARAMS, "$.foo(int)@@V"},
      {"_ZN1A1fEv@a@b", DEMANGLE_PARAMS, "A::f()@a@b"},
      {"_ZNK1A1fEv", DEMANGLE_PARAMS, "A::f() const"},
      {"._Z1fv.cold@@V", DEMANGLE_PARAMS, ".f() [clone .cold]@@V"},
      {"_ZTV1A@@GLIBCXX_3.4", DEMANGLE_PARAMS, "vtable for A@@GLIBCXX_3.4"},
      // Without parameters the function prints as its name.
      {"_Z3foov@@VER_1", 0, "foo@@VER_1"},
      {"_ZNK1A1fEv", 0, "A::f"},
      // Standard substitutions print in full with DEMANGLE_VERBOSE.
      {"_ZNSolsEi@@V", DEMANGLE_PARAMS, "std::ostream::operator<<(int)@@V"},
      {"_ZNSolsEi@@V", DEMANGLE_PARAMS | DEMANGLE_VERBOSE,
       "std::basic_ostream<char, std::char_traits<char> >::operator<<(int)@@V"},
      // An explicit style bit picks the C++ demangler alone.
      {"$_Z3foov@V", DEMANGLE_PARAMS | DEMANGLE_TAVEX_V3, "$foo()@V"},
  };
  for (const auto &c : cases) EXPECT_EQ(demangle(c.in, c.options), c.out) << c.in;
}

TEST_F(ZafDemangle, CppNameThatDoesNotParseGivesNothing) {
  for (const char *name : {"_Z5fooi@@V", "_Z@@V", "._ZN1A@V", "_Z3foov!", "@_Z3foov", "__Z3foov"})
    EXPECT_EQ(demangle(name, DEMANGLE_PARAMS), "(null)") << name;
  // Only the text before the first '@' is demangled.
  EXPECT_EQ(demangle("_Z3fo@ov", DEMANGLE_PARAMS), "(null)");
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
