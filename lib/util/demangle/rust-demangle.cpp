// Rust demangler (not written yet: finds nothing).
#include "util/demangle/demangle.h"

char *dm_rust_decode(const char *, int) { return nullptr; }
int dm_rust_decode_to_sink(const char *, int, demangle_sink, void *) { return 0; }
