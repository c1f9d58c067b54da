// Rust demangler on arbitrary text.  The first byte chooses the option bits;
// the rest is the name.  The text collected through the sink must equal the
// text returned by the heap entry point.
#include "demangle_options.h"
#include "util/demangle/demangle.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int options = fuzz_demangle_options(data[0], DEMANGLE_RUST);
  std::string name(reinterpret_cast<const char *>(data + 1), size - 1);

  std::string collected;
  auto sink = [](const char *text, size_t length, void *out) {
    static_cast<std::string *>(out)->append(text, length);
  };
  int ok = dm_rust_decode_to_sink(name.c_str(), options, sink, &collected);
  char *text = dm_rust_decode(name.c_str(), options);
  if ((ok != 0) != (text != nullptr)) abort();
  if (text) {
    if (collected != text || collected.size() > (size_t{1} << 20)) abort();
    free(text);
  }
  return 0;
}
