// Takes over the heap text a demangler returned: its contents, or nothing.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

inline std::optional<std::string> demangle_result(char *text) {
  if (!text) return std::nullopt;
  std::string result(text);
  free(text);
  return result;
}
