#include "demangle_result.h"
#include "util/demangle/demangle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> demangle(const std::string &mangled, int options = 0) {
  return demangle_result(dm_d_decode(mangled.c_str(), options));
}

struct d_case {
  const char *mangled;
  const char *expected;
};

void check_table(const d_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto got = demangle(cases[i].mangled);
    ASSERT_TRUE(got.has_value()) << cases[i].mangled;
    EXPECT_EQ(*got, cases[i].expected) << cases[i].mangled;
  }
}

// The text of a back reference ('Q' and the number) reaching `distance`
// characters back.
std::string backref(size_t distance) {
  std::string digits;
  digits += static_cast<char>('a' + distance % 26);
  for (distance /= 26; distance; distance /= 26) digits.insert(digits.begin(), 'A' + distance % 26);
  return "Q" + digits;
}

TEST(DDemangle, NamesAndFunctions) {
  static const d_case cases[] = {
      {"_Dmain", "D main"},
      {"_D3fooZ", "foo"},
      {"_D3foo3barFiZv", "foo.bar(int)"},
      {"_D3foo3Bar3bazMxFZi", "foo.Bar.baz() const"},
      {"_D3foo3Bar3bazMNgOyFZi", "foo.Bar.baz() inout shared immutable"},
      {"_D3foo1fFNaNbNfZv", "foo.f()"},
      {"_D3foo3bazFAyaPiKkJlLbMNkxhZv",
       "foo.baz(immutable(char)[], int*, ref uint, out long, lazy bool, "
       "scope return const(ubyte))"},
      {"_D3foo1fFIiIKiZv", "foo.f(in int, in ref int)"},
      {"_D3foo1fFiYv", "foo.f(int, ...)"},
      {"_D3foo1fFYv", "foo.f(...)"},
      {"_D3foo1fFiXv", "foo.f(int...)"},
      // Anonymous components and local scopes print nothing.
      {"_D3foo03barFZv", "foo.bar()"},
      {"_D3foo4__S13barFZv", "foo.bar()"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, Types) {
  static const d_case cases[] = {
      {"_D1fFG4iHiyaB2ikNgiNhfNnnziOizkZv",
       "f(int[4], immutable(char)[int], Tuple!(int, uint), inout(int), "
       "__vector(float), typeof(*null), typeof(null), cent, shared(int), ucent)"},
      {"_D1fFabcdefghijklmopqrstuwZv",
       "f(char, bool, creal, double, real, float, byte, ubyte, int, ireal, uint, long, "
       "ulong, ifloat, idouble, cfloat, cdouble, short, ushort, wchar, dchar)"},
      {"_D1fFC3foo3BarE3foo1ES3foo1ST3foo1TZv", "f(foo.Bar, foo.E, foo.S, foo.T)"},
      {"_D1fFPFNaNbZiZv", "f(int() pure nothrow function)"},
      {"_D1fFPUZvZv", "f(extern(C) void() function)"},
      {"_D1fFRZvWZvVZvPYZvZv",
       "f(extern(C++) void() function, extern(Windows) void() function, "
       "extern(Pascal) void() function, extern(Objective-C) void() function)"},
      {"_D1fFDxFiZvZv", "f(void(int) delegate const)"},
      {"_D1fFDFNcNdNeNiNjNlNmZiZv",
       "f(int() ref @property @trusted @nogc return scope @live delegate)"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, SpecialNames) {
  static const d_case cases[] = {
      {"_D3foo6__ctorMFZC3foo", "foo.this()"},
      {"_D3foo6__dtorMFZv", "foo.~this()"},
      {"_D3foo3Bar6__initZ", "initializer for foo.Bar"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo3Bar10__postblitMFZv", "foo.Bar.this(this)"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, TemplateInstances) {
  static const d_case cases[] = {
      {"_D3foo__T3BarTiZ3bazFZv", "foo.Bar!(int).baz()"},
      {"_D3foo10__T3BarTiZ3bazFZv", "foo.Bar!(int).baz()"},
      {"_D3foo__T1XTiTkZ1yFZv", "foo.X!(int, uint).y()"},
      // Integer values by type.
      {"_D3foo__T1XVii5VlN3Vki7Vmi7Vhi1Vbi1Vbi0Z1yFZv",
       "foo.X!(5, -3L, 7u, 7uL, 1u, true, false).y()"},
      // Character values.
      {"_D3foo__T1XVai97Vai10Vui955Vwi128512Z1yFZv",
       "foo.X!('a', '\\x0a', '\\u03bb', '\\U0001f600').y()"},
      // String literals with escapes; 'd' and 'w' keep their suffix.
      {"_D3foo__T1XVAyaa3_616263VAyaa5_4109207f22VAyud2_4142Z1yFZv",
       "foo.X!(\"abc\", \"A\\t \\x7f\"\", \"AB\"d).y()"},
      // Arrays, associative arrays, structs and null.
      {"_D3foo__T1XVAiA2i1i2VHiiA1i1i2VS3foo1SS2i1i2VPinZ1yFZv",
       "foo.X!([1, 2], [1:2], foo.S(1, 2), null).y()"},
      // Reals and complex numbers.
      {"_D3foo__T1XVdeA8P1VfeNANVdeNINFVeeINFVdeN1PN4VqcA8P1cNANZ1yFZv",
       "foo.X!(0xA.8p1, NaN, -Inf, Inf, -0x1.p-4, 0xA.8p1+NaNi).y()"},
      // Raw text and symbols (the length's digits run into the name's).
      {"_D3foo__T1XX3abcS63foo1xZ1yFZv", "foo.X!(abc, foo.x).y()"},
      {"_D3foo__T1XS_D3foo1xZZ1yFZv", "foo.X!(foo.x).y()"},
      {"_D3foo__T1XHTiZ1yFZv", "foo.X!(int).y()"},
  };
  check_table(cases, std::size(cases));
}

TEST(DDemangle, BackReferences) {
  static const d_case cases[] = {
      // Identifier: "3foo" eight characters before the 'Q'.
      {"_D3foo3barQiFZv", "foo.bar.foo()"},
      // Type: "S3foo1S" seven characters back.
      {"_D3foo1fFS3foo1SQhZv", "foo.f(foo.S, foo.S)"},
  };
  check_table(cases, std::size(cases));
  // A value whose type is a back reference takes its type letter from the
  // target: the 'Q' at 14 reaches the 'k' (uint) at 10.
  EXPECT_EQ(demangle("_D1X__T1YVki7VQei8Z1zFZv"), "X.Y!(7u, 8u).z()");
}

TEST(DDemangle, Rejected) {
  static const char *const cases[] = {
      "", "_", "_D", "_Dmain_", "D3fooZ", "_D3", "_D3fo", "_D3foo", "_D4fooZ",
      "_D0", "_D0Z",
      "_D3foo3barFiZ",    // the return type is missing
      "_D3foo3barFiZvX",  // text left over
      "_D99999999999fooZ",
      "_D3foo3barFiZk!",
      "_D3fooQaZ",        // back reference 0
      "_D3fooQzZ",        // reaching before the start
      "_D3fooQZZZZZZZZZZZZZZZZZZZZb3barZ",
      "_D3foo1fFQbZv",    // a type that refers to its own function type
      "_D3foo__T0XTiZ1yFZv",
      "_D3foo__T1XVAyaa3_61626gZ1yFZv",
      "_D3foo__T1XVdeA8Z1yFZv",
      "_D3foo11__T3BarTiZ3bazFZv",  // the instance is shorter than its length
      "_D1fFNzZv",
      "_D1fFNoZv",
  };
  for (const char *mangled : cases) EXPECT_FALSE(demangle(mangled).has_value()) << mangled;
  EXPECT_EQ(dm_d_decode(nullptr, 0), nullptr);
}

TEST(DDemangle, DeepNestingGivesNoResult) {
  std::string deep = "_D1fF" + std::string(200000, 'P') + "iZv";
  EXPECT_FALSE(demangle(deep).has_value());
  EXPECT_FALSE(demangle(deep, DEMANGLE_NO_DEPTH_LIMIT).has_value());
  // Moderate nesting is fine.
  std::string pointers(300, '*');
  EXPECT_EQ(demangle("_D1fF" + std::string(300, 'P') + "iZv"), "f(int" + pointers + ")");
  std::string templates = "_D1f";
  for (int i = 0; i < 100000; i++) templates += "__T1fTS";
  EXPECT_FALSE(demangle(templates).has_value());
}

TEST(DDemangle, OutputIsBounded) {
  // Each argument is a two-type tuple of back references to the previous
  // argument, so argument k prints 2^k names.
  std::string mangled = "_D1fFi";
  size_t previous = mangled.size() - 1;
  for (int k = 0; k < 40; k++) {
    size_t here = mangled.size();
    mangled += "B2";
    mangled += backref(mangled.size() - previous);
    mangled += backref(mangled.size() - previous);
    previous = here;
  }
  mangled += "Zv";
  EXPECT_FALSE(demangle(mangled).has_value());
  EXPECT_FALSE(demangle(mangled, DEMANGLE_NO_DEPTH_LIMIT).has_value());

  // A few levels of the same shape still demangle.
  EXPECT_EQ(demangle("_D1fFiB2QdQfZv"), "f(int, Tuple!(int, int))");
}

}  // namespace
