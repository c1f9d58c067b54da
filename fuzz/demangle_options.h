// Option bits of the demangler fuzz targets, chosen by the bits of the first
// input byte; `style` is the demangler's own style bit.
#pragma once

#include "util/demangle/demangle.h"

#include <cstdint>
#include <iterator>

inline int fuzz_demangle_options(uint8_t byte, int style) {
  const int bits[] = {DEMANGLE_PARAMS, DEMANGLE_VERBOSE,        DEMANGLE_TYPES,
                      style,           DEMANGLE_NO_DEPTH_LIMIT, DEMANGLE_AUTO};
  int options = 0;
  for (size_t i = 0; i < std::size(bits); i++)
    if (byte & (1u << i)) options |= bits[i];
  return options;
}
