/*
 * Exercises the table of style names, the current style with the dispatcher that consults it, and
 * the Ada decoder called directly. The current style outlives a call, so the style tests share a
 * fixture that puts it back to automatic around every test, while the Ada tests never depend on
 * it. Decoded text arrives as heap memory, which two small helpers own through text_ptr and copy
 * into strings for comparison.
 */
#include "util/demangle/demangle.h"

#include <gtest/gtest.h>

#include <string>

#include "demangle_result.h"

namespace {

// The Ada decoder is expected to give text even for names it can't decode, so null is a failure
// here. EXPECT_NE doesn't leave the function, hence the second null test before a string is built.
std::string ada(const std::string &mangled) {
  text_ptr text(dm_ada_decode(mangled.c_str(), 0));
  EXPECT_NE(text, nullptr);
  return text ? std::string(text.get()) : "";
}

// The result of demangle_by_style, or "(null)".
std::string by_style(const char *mangled, int options) {
  text_ptr text(demangle_by_style(mangled, options));
  return text ? std::string(text.get()) : "(null)";
}

// Resetting in both SetUp and TearDown means a test neither inherits a style from earlier code nor
// leaves its own behind, even when an assertion ends it early.
class DemangleStyle : public ::testing::Test {
 protected:
  void SetUp() override { set_demangle_style(DEMANGLE_AUTO); }
  void TearDown() override { set_demangle_style(DEMANGLE_AUTO); }
};

}  // namespace

TEST_F(DemangleStyle, TableRowsInOrder) {
  struct row {
    const char *name;
    unsigned value;
  } expected[] = {{"none", 0xFFFFFFFFu}, {"auto", 0x100},    {"tavex-v3", 0x4000}, {"java", 0x4},
                  {"oxel", 0x8000},      {"dlang", 0x10000}, {"rust", 0x20000}};
  size_t n = 0;
  // The table ends at the row whose name is null. ASSERT_LT stops the walk before `expected` is
  // read past its end if the table is longer; the count check after the loop catches a shorter
  // one.
  for (const demangle_style_row *r = demangle_style_table; r->name; r++, n++) {
    ASSERT_LT(n, std::size(expected));
    EXPECT_STREQ(r->name, expected[n].name);
    EXPECT_EQ(r->value, expected[n].value);
    EXPECT_NE(r->description, nullptr);
    // The lookup returns int, so 0xFFFFFFFF for "none" compares as -1, the value later tests pass
    // to set_demangle_style.
    EXPECT_EQ(demangle_style_by_name(r->name), static_cast<int>(r->value));
  }
  EXPECT_EQ(n, std::size(expected));
  EXPECT_EQ(demangle_style_table[n].value, 0u);
  EXPECT_STREQ(demangle_style_table[1].description, "Automatic selection based on executable");
}

TEST_F(DemangleStyle, LookupsAndSetting) {
  // Names must match in full and in case: "tavex" is only a prefix of "tavex-v3". 0 means not
  // found.
  EXPECT_EQ(demangle_style_by_name("Java"), 0);
  EXPECT_EQ(demangle_style_by_name("tavex"), 0);
  EXPECT_EQ(demangle_style_by_name(""), 0);
  EXPECT_EQ(current_demangle_style(), DEMANGLE_AUTO);  // looking up changes nothing

  // 0 and 0x8 are values of no named style, so setting them returns 0 and the current style stays.
  EXPECT_EQ(set_demangle_style(0), 0);
  EXPECT_EQ(set_demangle_style(0x8), 0);
  EXPECT_EQ(current_demangle_style(), DEMANGLE_AUTO);
  EXPECT_EQ(set_demangle_style(DEMANGLE_OXEL), DEMANGLE_OXEL);
  EXPECT_EQ(current_demangle_style(), DEMANGLE_OXEL);
  // -1 is a valid style here ("none"), so callers must test for 0, not for a negative result, to
  // detect failure.
  EXPECT_EQ(set_demangle_style(-1), -1);
  EXPECT_EQ(current_demangle_style(), -1);
}

TEST_F(DemangleStyle, NoneCopiesWhateverTheOptions) {
  set_demangle_style(-1);
  EXPECT_EQ(by_style("pkg__sub", 0), "pkg__sub");
  EXPECT_EQ(by_style("pkg__sub", DEMANGLE_OXEL), "pkg__sub");
  // An empty name gives an empty copy, which by_style keeps apart from "(null)".
  EXPECT_EQ(by_style("", DEMANGLE_JAVA), "");
}

TEST_F(DemangleStyle, DispatchByStyleAndOptionBits) {
  // Only the Ada decoder exists so far; every other demangler finds nothing.
  struct {
    int style;
    int options;
    const char *expect;
  } cases[] = {
      {DEMANGLE_AUTO, 0, "(null)"},                            // auto never tries Ada
      {DEMANGLE_AUTO, DEMANGLE_PARAMS | DEMANGLE_VERBOSE, "(null)"},
      {DEMANGLE_OXEL, 0, "pkg.sub"},                           // current style
      {DEMANGLE_OXEL, DEMANGLE_PARAMS | DEMANGLE_BIT2 | DEMANGLE_VERBOSE, "pkg.sub"},
      {DEMANGLE_AUTO, DEMANGLE_OXEL, "pkg.sub"},               // explicit bit replaces the style
      {DEMANGLE_OXEL, DEMANGLE_JAVA, "(null)"},                // Java only
      {DEMANGLE_OXEL, DEMANGLE_DLANG, "(null)"},
      {DEMANGLE_OXEL, DEMANGLE_RUST, "(null)"},
      {DEMANGLE_OXEL, DEMANGLE_TAVEX_V3, "(null)"},
      {DEMANGLE_OXEL, DEMANGLE_TAVEX_V3 | DEMANGLE_OXEL, "(null)"},  // C++ failure stops
      {DEMANGLE_OXEL, DEMANGLE_JAVA | DEMANGLE_OXEL, "pkg.sub"},     // Java, then Ada
      {DEMANGLE_JAVA, 0, "(null)"},
      {DEMANGLE_TAVEX_V3, 0, "(null)"},
      {DEMANGLE_DLANG, 0, "(null)"},
      {DEMANGLE_RUST, 0, "(null)"},
  };
  // The style is set anew for every row, so rows don't depend on their order. The input is the
  // same throughout, so the message prints the style and options instead.
  for (const auto &c : cases) {
    set_demangle_style(c.style);
    EXPECT_EQ(by_style("pkg__sub", c.options), c.expect) << c.style << " " << c.options;
  }
}

// A name that can't be decoded comes back whole in angle brackets, unless it already starts with
// '<'. The "_ada_" prefix is removed first, which is why "_ada_Main" gives "<Main>". Suffixes can
// be chained: in "pkg__fn__2Xbn.7" the homonym number, the X letters and the dotted number are all
// dropped, leaving "pkg.fn".
TEST(AdaDecode, Forms) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"_ada_main", "main"},
      {"pkg__sub", "pkg.sub"},
      {"my_pkg__a1_b2", "my_pkg.a1_b2"},
      // operators
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Oor", "pkg.\"or\""},
      {"pkg__One", "pkg.\"/=\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Osubtract__2", "pkg.\"-\""},
      {"pkg__Ofoo", "<pkg__Ofoo>"},
      // suffixes after three underscores
      {"pkg__item___elabb", "pkg.item'Elab_Body"},
      {"pkg__item___elabs", "pkg.item'Elab_Spec"},
      {"pkg__t___size", "pkg.t'Size"},
      {"pkg__t___alignment", "pkg.t'Alignment"},
      {"pkg__t___assign", "pkg.t.\":=\""},
      {"pkg__t___elabbXYZ", "pkg.t'Elab_Body"},
      {"pkg__t___other", "<pkg__t___other>"},
      {"pkg____x", "<pkg____x>"},
      // task bodies
      {"pkg__objTKB", "pkg.obj"},
      {"pkg__objTK__run", "pkg.obj.run"},
      {"pkg__objTKBx", "<pkg__objTKBx>"},
      {"pkg__objT", "<pkg__objT>"},
      // stream attributes
      {"pkg__typeSR", "pkg.type'Read"},
      {"pkg__typeSW", "pkg.type'Write"},
      {"pkg__typeSI", "pkg.type'Input"},
      {"pkg__typeSO__2", "pkg.type'Output"},
      {"pkg__typeSR__x", "pkg.type'Read.x"},
      {"pkg__typeSZ", "<pkg__typeSZ>"},
      {"pkg__typeSRx", "<pkg__typeSRx>"},
      {"pkg__typeS", "<pkg__typeS>"},
      {"aSO__bSO__cSO__d", "a'Output.b'Output.c'Output.d"},
      // X with b/n letters
      {"pkg__fnXbn", "pkg.fn"},
      {"pkg__fnXnSW", "pkg.fn'Write"},
      {"pkg__fnXbS", "<pkg__fnXbS>"},
      {"pkg__fnXDA", "pkg.fn.Adjust"},
      // controlled operations
      {"pkg__tDA", "pkg.t.Adjust"},
      {"pkg__tDF__ignored", "pkg.t.Finalize"},
      {"pkg__tDZ", "<pkg__tDZ>"},
      // numbered homonyms and other tails
      {"pkg__fn__2", "pkg.fn"},
      {"pkg__fn__2_13", "pkg.fn"},
      {"pkg__fn__2Xbn.7", "pkg.fn"},
      {"pkg__fn__2_", "<pkg__fn__2_>"},
      {"pkg__fn__2x", "<pkg__fn__2x>"},
      {"pkg__fn.5", "pkg.fn"},
      {"pkg__fn.", "<pkg__fn.>"},
      {"pkg__fn.5a", "<pkg__fn.5a>"},
      {"pkg__fn_B12s", "pkg.fn"},
      {"pkg__fn_E3s", "pkg.fn"},
      {"pkg__fn_B12", "<pkg__fn_B12>"},
      {"pkg__fn_", "<pkg__fn_>"},
      {"pkg__fnN", "pkg.fn"},
      {"pkg__fnP", "pkg.fn"},
      {"pkg__fnNx", "<pkg__fnNx>"},
      {"pkg__fnE", "<pkg__fnE>"},
      {"pkg__fnQ", "<pkg__fnQ>"},
      {"pkg__", "<pkg__>"},
      // names it cannot decode
      {"Main", "<Main>"},
      {"_ada_Main", "<Main>"},
      {"<Main>", "<Main>"},
      {"<", "<"},
      {"", "<>"},
      {"_ada_", "<>"},
      {"9lives", "<9lives>"},
  };
  for (const auto &c : cases) EXPECT_EQ(ada(c.in), c.out) << c.in;
}

TEST(AdaDecode, StreamAttributesGrowPastTheInput) {
  // Every "SO__x" turns five characters into nine.
  std::string in = "a", out = "a";
  // After 2000 rounds the input has 10001 characters and the output 18001, so room based on the
  // input's length alone would not be enough.
  for (int i = 0; i < 2000; i++) {
    in += "SO__b";
    out += "'Output.b";
  }
  EXPECT_EQ(ada(in), out);
  // A final "SO" with no name after it takes a separate route, turning two characters into seven.
  EXPECT_EQ(ada(in + "SO"), out + "'Output");
}
