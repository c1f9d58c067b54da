// D demangler on arbitrary text.  The first byte chooses the option bits
// (which the D demangler accepts and ignores); the rest is the name.
#include "demangle_options.h"
#include "util/demangle/demangle.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int options = fuzz_demangle_options(data[0], DEMANGLE_DLANG);
  std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
  if (char *text = dm_d_decode(name.c_str(), options)) {
    size_t length = strlen(text);
    if (length == 0 || length > (size_t{1} << 20)) abort();
    free(text);
  }
  return 0;
}
