// Heap text returned by the demanglers, taken over by the tests, and the
// table check of the Itanium demangler's results.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "util/demangle/demangle.h"

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

// Takes over the heap text a demangler returned: its contents, or nothing.
inline std::optional<std::string> demangle_result(char *text) {
  if (!text) return std::nullopt;
  std::string result(text);
  free(text);
  return result;
}

// The Itanium demangler's text for `mangled`, or "<null>" when there is none.
inline std::string itanium_text(const std::string &mangled, int options) {
  return demangle_result(dm_itanium_decode(mangled.c_str(), options)).value_or("<null>");
}

// One row of a table of mangled name -> expected text.
struct itanium_row {
  const char *mangled;
  const char *expected;
};

template <size_t N>
void check_itanium_rows(const itanium_row (&rows)[N], int options) {
  for (const itanium_row &r : rows) EXPECT_EQ(itanium_text(r.mangled, options), r.expected) << r.mangled;
}
