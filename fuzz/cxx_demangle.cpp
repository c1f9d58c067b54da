// libFuzzer target for the Itanium C++ demangler's entry points.  The first
// byte picks the option bits (and whether the Java entry is tried); the rest
// is the name.  Checks that the sink receives NUL-terminated pieces of at
// most 255 characters that add up to the heap result, that the text stays
// within its bound, and that the constructor and destructor queries agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/demangle/demangle.h"

namespace {

void collect(const char *text, size_t length, void *data) {
  if (length > 255 || text[length] != '\0') abort();
  static_cast<std::string *>(data)->append(text, length);
}

int options_from(uint8_t sel) {
  int options = 0;
  if (sel & 0x01) options |= DEMANGLE_PARAMS;
  if (sel & 0x02) options |= DEMANGLE_JAVA;
  if (sel & 0x04) options |= DEMANGLE_VERBOSE;
  if (sel & 0x08) options |= DEMANGLE_TYPES;
  if (sel & 0x10) options |= DEMANGLE_RETURN_LAST;
  if (sel & 0x20) options |= DEMANGLE_NO_RETURN;
  if (sel & 0x40) options |= DEMANGLE_NO_DEPTH_LIMIT;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  int options = options_from(sel);
  std::string name(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *mangled = name.c_str();

  char *text = dm_itanium_decode(mangled, options);
  std::string pieces;
  int ok = dm_itanium_decode_to_sink(mangled, options, collect, &pieces);
  if ((ok != 0) != (text != nullptr)) abort();
  if (text) {
    if (strlen(text) > (size_t{1} << 20) || pieces != text) abort();
    free(text);
  }
  if (sel & 0x80) free(dm_java_decode(mangled));

  int ctor = -1, dtor = -1;
  int is_special = dm_ctor_dtor_kind(mangled, &ctor, &dtor);
  if (ctor < 0 || ctor > 5 || dtor < 0 || dtor > 5 || (ctor && dtor)) abort();
  if (is_special != (ctor || dtor)) abort();
  if (dm_ctor_kind(mangled) != ctor || dm_dtor_kind(mangled) != dtor) abort();
  return 0;
}
