// Wildcard matching on arbitrary patterns, strings and flags.  Input: one
// byte of flags, the pattern, a NUL, the string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/fnmatch.h"

namespace {

// Exactly sized copy, so that a read past the terminator is caught.
std::unique_ptr<char[]> exact_copy(const uint8_t *data, size_t size) {
  auto copy = std::make_unique<char[]>(size + 1);
  memcpy(copy.get(), data, size);
  copy[size] = 0;
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0] & 31;
  data++;
  size--;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
  size_t pattern_len = nul ? static_cast<size_t>(nul - data) : size;
  size_t string_start = nul ? pattern_len + 1 : size;
  const uint8_t *string_end = static_cast<const uint8_t *>(
      memchr(data + string_start, 0, size - string_start));
  size_t string_len = (string_end ? static_cast<size_t>(string_end - data) : size) - string_start;
  auto pattern = exact_copy(data, pattern_len);
  auto string = exact_copy(data + string_start, string_len);
  int result = fnmatch(pattern.get(), string.get(), flags);
  if (result != 0 && result != 1) __builtin_trap();
  return 0;
}
