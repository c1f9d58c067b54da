/*
 * Runs the Rust demangler over both of its name formats, the legacy "_ZN...E" form that ends in a
 * hash and the v0 "_R" form, and then over its sink interface. Fixed names go through tables: one
 * helper demands exact text, the other demands no result at all. Names too long to write out, for
 * deep nesting and for output that doubles at every step, are built in the tests. No state is
 * carried between tests; options travel with each call.
 */
#include "demangle_result.h"
#include "util/demangle/demangle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// demangle_result copies and frees the heap text and turns null into an empty optional, so a
// rejected name can't be confused with one that demangles to empty text.
std::optional<std::string> demangle(const std::string &mangled, int options = 0) {
  return demangle_result(dm_rust_decode(mangled.c_str(), options));
}

// Options belong to the row because the same name prints differently when verbose.
struct rust_case {
  const char *mangled;
  int options;
  const char *expected;
};

// In the rows below, verbose keeps the legacy hash, prints crate disambiguators in brackets and
// adds the type after a constant.
constexpr int V = DEMANGLE_VERBOSE;

void check_table(const rust_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto got = demangle(cases[i].mangled, cases[i].options);
    // A missing result ends the table here, which protects the dereference below; wrong text fails
    // only its own row. ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(got.has_value()) << cases[i].mangled;
    EXPECT_EQ(*got, cases[i].expected) << cases[i].mangled;
  }
}

void check_rejected(std::initializer_list<const char *> names, int options = 0) {
  for (const char *mangled : names)
    EXPECT_FALSE(demangle(mangled, options).has_value()) << mangled;
}

// Base-62 number text for a back reference to `position`.
std::string base62(uint64_t value) {
  // Zero is a bare "_" and other values are written less one: 1 is "0_", 62 is "Z_" and 63 is
  // "10_".
  if (value == 0) return "_";
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  // The exit test comes after the digit is inserted, so x = 0 still produces one digit.
  for (uint64_t x = value - 1;; x /= 62) {
    s.insert(s.begin(), digits[x % 62]);
    if (x < 62) break;
  }
  return s + "_";
}

// The hash is the last element, 17 characters long: 'h' and 16 hex digits. The final row has five
// distinct digits, just enough to count as a hash; the rejection test below holds one with four.
TEST(RustLegacy, HashKeptOnlyWhenVerbose) {
  static const rust_case cases[] = {
      {"_ZN3foo3bar17h0123456789abcdefE", 0, "foo::bar"},
      {"_ZN3foo3bar17h0123456789abcdefE", V, "foo::bar::h0123456789abcdef"},
      {"_ZN3foo3bar17h0123456789abcdefE.cold.123", 0, "foo::bar"},
      {"_ZN3foo17h0000011111222234E", V, "foo::h0000011111222234"},
  };
  check_table(cases, std::size(cases));
}

// In the first row "$LT$", "$u20$" and "$GT$" become "<", a space and ">", and ".." becomes "::",
// while a single dot stays. An underscore that opens an element before '$' is dropped, as the
// second row shows. Hex digits in "$u..$" must be lower case and may not name a control character
// such as 1f, though 7f passes.
TEST(RustLegacy, Escapes) {
  static const rust_case cases[] = {
      {"_ZN20$LT$impl$u20$foo$GT$4a..b17h0123456789abcdefE", 0, "<impl foo>::a::b"},
      {"_ZN5_$LT$3a.b17h0123456789abcdefE", 0, "<::a.b"},
      {"_ZN33$C$$SP$$BP$$RF$$LP$$RP$$u7e$$u7f$17h0123456789abcdefE", 0, ",@*&()~\x7f"},
      // An escape that matches no rule leaves the rest as it is.
      {"_ZN10a$xx$b$LT$17h0123456789abcdefE", 0, "a$xx$b$LT$"},
      {"_ZN8$u1f$$C$17h0123456789abcdefE", 0, "$u1f$$C$"},
      {"_ZN6$u7F$x17h0123456789abcdefE", 0, "$u7F$x"},
  };
  check_table(cases, std::size(cases));
}

TEST(RustLegacy, Rejected) {
  check_rejected({
      "_ZN3foo3bar17h0000111122223333E",   // four distinct hash digits
      "_ZN3foo3bar17h0123456789abcdeFE",   // upper-case hash digit
      "_ZN3foo3bar17h0123456789abcdegE",
      "_ZN3foo3bar17x0123456789abcdefE",
      "_ZN17h0123456789abcdefE",           // nothing before the hash
      "_ZN017h0123456789abcdefE",          // an empty element
      "_ZN3foo3bar17h0123456789abcdefEE",
      "_ZN3foo3bar17h0123456789abcdefEx",
      "_ZN3f-o3bar17h0123456789abcdefE",   // a character no legacy name has
      "_ZN4foo3bar17h0123456789abcdefE",   // elements do not meet the hash
      "_ZN99999999999999999999999bar17h0123456789abcdefE",
      "_ZN", "_ZN3fooE", "_Z3foo", "ZN3foo3bar17h0123456789abcdefE", "",
  });
  // Verbose changes what is printed, not what counts as a hash.
  check_rejected({"_ZN3foo3bar17h0000111122223333E"}, V);
}

// A disambiguator is 0 when absent, otherwise the base-62 number after 's' plus one: "s_" is 1,
// and "sa_" is 11 + 1 = 12, printed in hex as [c]. Closure numbers follow the same rule in
// decimal. The path that follows M or X locates the impl and is read but not printed. Back
// references count from the character after "_R".
TEST(RustV0, Paths) {
  static const rust_case cases[] = {
      {"_RNvC7mycrate3foo", 0, "mycrate::foo"},
      {"_RNvC7mycrate3foo", V, "mycrate[0]::foo"},
      {"_RNvCs_7mycrate3foo", V, "mycrate[1]::foo"},
      {"_RNvCsa_7mycrate3foo", V, "mycrate[c]::foo"},
      {"_RNvC3foo3bar.cold.123", 0, "foo::bar"},
      {"_RNvC3foo3barC3baz", 0, "foo::bar"},  // instantiating crate
      {"_RNvC3foo3_bar", 0, "foo::bar"},
      {"_RNvNvC3foo03bar", 0, "foo::bar"},
      // Closures, shims and other special namespaces.
      {"_RNCNvC3foo3bar0", 0, "foo::bar::{closure#0}"},
      {"_RNCNvC3foo3bars_0", 0, "foo::bar::{closure#1}"},
      {"_RNCNvC3foo3bars0_4name", 0, "foo::bar::{closure:name#2}"},
      {"_RNSNvC3foo3bar6vtable", 0, "foo::bar::{shim:vtable#0}"},
      {"_RNXNvC3foo3bar1x", 0, "foo::bar::{X:x#0}"},
      // Impl paths.
      {"_RNvMC3fooNtC3foo3Baz3new", 0, "<foo::Baz>::new"},
      {"_RNvMs_C3fooNtC3foo3Baz3new", 0, "<foo::Baz>::new"},
      {"_RNvXC3fooNtC3foo3BazNtC3foo5Trait3new", 0, "<foo::Baz as foo::Trait>::new"},
      {"_RNvYNtC3foo3BazNtC3foo5Trait3new", 0, "<foo::Baz as foo::Trait>::new"},
      // Generic arguments: "::" only in value position.
      {"_RINvC3foo3barlhE", 0, "foo::bar::<i32, u8>"},
      {"_RNvINtC3foo3BazlE3new", 0, "foo::Baz::<i32>::new"},
      {"_RNvYINtC3foo3BazlENtC3foo5Trait3new", 0, "<foo::Baz<i32> as foo::Trait>::new"},
      // A back reference to the crate root at 3.
      {"_RINvC3foo3barNtB2_3BazE", 0, "foo::bar::<foo::Baz>"},
  };
  check_table(cases, std::size(cases));
}

// A one-element tuple keeps its comma, a function returning unit prints no arrow, and underscores
// in an ABI name become hyphens. "Bb_" is 11 + 1 = 12, the position of the 'T'.
TEST(RustV0, Types) {
  static const rust_case cases[] = {
      {"_RINvC3foo3barRhQhPhOhAhj4_ShTlETlhETEE", 0,
       "foo::bar::<&u8, &mut u8, *const u8, *mut u8, [u8; 4], [u8], (i32,), (i32, u8), ()>"},
      {"_RINvC3foo3barabcdefhijlmnopstuvxyzE", 0,
       "foo::bar::<i8, bool, char, f64, str, f32, u8, isize, usize, i32, u32, i128, u128, _, "
       "i16, u16, (), ..., i64, u64, !>"},
      {"_RINvC3foo3barAhj4_E", V, "foo[0]::bar::<[u8; 4: usize]>"},
      // The tuple at 12 again through a back reference.
      {"_RINvC3foo3barTlhEBb_E", 0, "foo::bar::<(i32, u8), (i32, u8)>"},
      {"_RINvC3foo3barFhElFUKCEuFKCEuFK7sys_v64EuE", 0,
       "foo::bar::<fn(u8) -> i32, unsafe extern \"C\" fn(), extern \"C\" fn(), "
       "extern \"sys-v64\" fn()>"},
  };
  check_table(cases, std::size(cases));
}

// "G_" binds one lifetime and "G0_" two. An index counts back from the innermost binding, so under
// "G0_" the "L1_" (index 2) is 'a and "L0_" (index 1) is 'b. Index 0, "L_", is the erased
// lifetime: '_ as a generic argument, nothing in a reference or after dyn. Associated types join
// the trait's own argument list, or open one if it has none.
TEST(RustV0, LifetimesAndBinders) {
  static const rust_case cases[] = {
      {"_RINvC3foo3barFG_RL0_hEuE", 0, "foo::bar::<for<'a> fn(&'a u8)>"},
      {"_RINvC3foo3barFG0_RL1_hRL0_hEuE", 0, "foo::bar::<for<'a, 'b> fn(&'a u8, &'b u8)>"},
      {"_RINvC3foo3barL_RL_hE", 0, "foo::bar::<'_, &u8>"},
      {"_RINvC3foo3barFG_RL0_DNtC3foo1AEL0_EuE", 0,
       "foo::bar::<for<'a> fn(&'a dyn foo::A + 'a)>"},
      {"_RINvC3foo3barDNtC3foo1ANtC3foo1BEL_E", 0, "foo::bar::<dyn foo::A + foo::B>"},
      {"_RINvC3foo3barDG_INtC3foo5TraitlEp4ItemhEL_E", 0,
       "foo::bar::<dyn for<'a> foo::Trait<i32, Item = u8>>"},
      {"_RINvC3foo3barDNtC3foo5Traitp4ItemhEL_E", 0, "foo::bar::<dyn foo::Trait<Item = u8>>"},
  };
  check_table(cases, std::size(cases));
  check_rejected({
      "_RINvC3foo3barRL0_hE",          // lifetime index with no binder
      "_RINvC3foo3barFG_RL1_hEuE",     // index 2 under one bound lifetime
      "_RINvC3foo3barFGzzzzzzzzzz_EuE",  // more lifetimes than text left
      "_RINvC3foo3barDNtC3foo1AEE",    // dyn without its lifetime
  });
}

// Values are hex digits closed by '_', with 'n' before them for a minus sign. Up to 64 bits they
// print in decimal; the 17-digit row is wider and stays in hex.
TEST(RustV0, Constants) {
  static const rust_case cases[] = {
      {"_RINvC3foo3barKhff_Kan1_Kb1_Kb0_Kc61_KpE", 0, "foo::bar::<255, -1, true, false, 'a', _>"},
      {"_RINvC3foo3barKhff_Kan1_Kb1_Kc61_KpE", V,
       "foo[0]::bar::<255: u8, -1: i8, true: bool, 'a': char, _>"},
      {"_RINvC3foo3barKy10000000000000000_Kyffffffffffffffff_E", 0,
       "foo::bar::<0x10000000000000000, 18446744073709551615>"},
      {"_RINvC3foo3barKc20_Kc9_Kcd_Kca_Kc7e_Kc3bb_E", 0,
       "foo::bar::<'\\u{20}', '\\t', '\\r', '\\n', '\\u{7e}', '\\u{3bb}'>"},
      // The constant at 13 ("j5_") again through a back reference.
      {"_RINvC3foo3barKj5_KBc_E", 0, "foo::bar::<5, 5>"},
  };
  check_table(cases, std::size(cases));
  // A bool must be 0 or 1, at least one digit is required, and hex digits must be lower case.
  check_rejected({
      "_RINvC3foo3barKb2_E", "_RINvC3foo3barKb10_E", "_RINvC3foo3barKh_E",
      "_RINvC3foo3barKc123456789_E", "_RINvC3foo3barKg1_E", "_RINvC3foo3barKhF_E",
  });
}

// The 'u' before the length marks Punycode, and the last underscore separates the plain letters
// from the encoded part. In "tda" the digits 19, 3 and 0 give 19 + 3 * 35 = 124, and 128 + 124 =
// 252 is U+00FC, written out as UTF-8.
TEST(RustV0, Punycode) {
  static const rust_case cases[] = {
      {"_RNvC7mycrateu7caf_dma", 0, "mycrate::caf\xc3\xa9"},
      {"_RNvC7mycrateu3tda", 0, "mycrate::\xc3\xbc"},
      {"_RNvC7mycrateu4hb9b", 0, "mycrate::\xed\x9f\xbf"},  // U+D7FF
  };
  check_table(cases, std::size(cases));
  // The decoded value must be a code point that UTF-8 can carry. "ib9b" is one above the accepted
  // "hb9b", which steps from U+D7FF into the surrogates.
  check_rejected({
      "_RNvC7mycrateu4ib9b",          // U+D800, a surrogate
      "_RNvC7mycrateu6_99999a",       // above U+10FFFF
      "_RNvC7mycrateu10_9999999999",  // overflows
      "_RNvC7mycrateu4abc_",          // nothing after the delimiter
      "_RNvC7mycrateu1_9",           // runs out inside a number
      "_RINvC3foo3barFKu3tdaEuE",     // a Punycode ABI name
  });
}

TEST(RustV0, Rejected) {
  check_rejected({
      "_R", "_Rx", "_RNvC3foo", "_RNvC3foo3bar-x", "_RNvC3foo3barC3bazX", "_RNvC3foo4bar",
      "_RNvC99999999999999999999999foo", "_RNvCszzzzzzzzzzzzzz_3foo3bar",
      "_RINvC3foo3barBzzzzzzzzzzzzz_E", "_RN1C3foo3bar", "_RINvC3foo3barqE",
      "_RNvB5_1a",  // a back reference forwards
  });
}

// "B_" is position 0, the very path being read, so following it would never finish. The call has
// to end without a result even when the depth limit is off.
TEST(RustV0, BackReferenceToItsOwnPathEnds) {
  // The elements of a braced list must share one type; the unary plus makes the middle one an int
  // like its neighbours.
  for (int options : {0, +DEMANGLE_NO_DEPTH_LIMIT, DEMANGLE_NO_DEPTH_LIMIT | V})
    EXPECT_FALSE(demangle("_RNvB_1a", options).has_value()) << options;
}

// Every 'P' adds one level and one "*const ". The default limit lies between 1000 and 1100 levels,
// and the option lifts it only as far as the stack allows.
TEST(RustV0, DepthLimit) {
  auto nested = [](int n) { return "_RINvC3foo3bar" + std::string(n, 'P') + "hE"; };
  auto printed = [](int n) {
    std::string s = "foo::bar::<";
    for (int i = 0; i < n; i++) s += "*const ";
    return s + "u8>";
  };
  EXPECT_EQ(demangle(nested(1000)), printed(1000));
  EXPECT_FALSE(demangle(nested(1100)).has_value());
  EXPECT_EQ(demangle(nested(1100), DEMANGLE_NO_DEPTH_LIMIT), printed(1100));
  // The stack stays safe even without the limit.
  EXPECT_FALSE(demangle(nested(1000000), DEMANGLE_NO_DEPTH_LIMIT).has_value());
  // The same check for nested paths instead of types. What matters is that the call returns
  // instead of running out of stack.
  std::string paths = "_R" + std::string(1000000, 'I') + "C3foo";
  EXPECT_FALSE(demangle(paths, DEMANGLE_NO_DEPTH_LIMIT).has_value());
}

TEST(RustV0, OutputIsBounded) {
  // Each tuple holds the previous one twice through back references.
  std::string sym = "INvC3foo3barTlE";
  size_t previous = sym.size() - 3;
  for (int k = 0; k < 30; k++) {
    size_t here = sym.size();
    // `here` was taken before this append, so it is the position of the new 'T'. The first round
    // adds "TBb_Bb_E", two references to position 12.
    sym += "TB" + base62(previous) + "B" + base62(previous) + "E";
    previous = here;
  }
  sym += "E";
  // After 30 rounds the last tuple alone would print 2^30 elements from a short name. Nesting is
  // only about 30 deep, so a bound on the output has to stop it, not the depth limit.
  EXPECT_FALSE(demangle("_R" + sym).has_value());
  EXPECT_FALSE(demangle("_R" + sym, DEMANGLE_NO_DEPTH_LIMIT).has_value());
}

TEST(RustSink, PiecesAndResult) {
  std::string collected;
  // The lambda captures nothing; the target string reaches it through the data pointer. Appending
  // by length lets the text arrive in any number of pieces.
  auto sink = [](const char *text, size_t length, void *data) {
    static_cast<std::string *>(data)->append(text, length);
  };
  EXPECT_EQ(dm_rust_decode_to_sink("_RNvC3foo3bar", 0, sink, &collected), 1);
  EXPECT_EQ(collected, "foo::bar");
  // Success is told by the return value alone. `collected` is not compared after a failing call,
  // so nothing is promised here about pieces delivered before the failure.
  EXPECT_EQ(dm_rust_decode_to_sink("_RNvC3foo4bar", 0, sink, &collected), 0);
  EXPECT_EQ(dm_rust_decode_to_sink(nullptr, 0, sink, &collected), 0);
  EXPECT_EQ(dm_rust_decode(nullptr, 0), nullptr);
}

}  // namespace
