// Itanium C++ demangler (not written yet: every entry point finds nothing).
#include "util/demangle/demangle.h"

// Each function reports failure without calling a sink, and the constructor and destructor query
// also zeroes whichever outputs it was given, so callers that read them after a 0 result get
// defined values.
char *dm_itanium_decode(const char *, int) { return nullptr; }
int dm_itanium_decode_to_sink(const char *, int, demangle_sink, void *) { return 0; }
int dm_itanium_decode_with_sink(const char *, int, demangle_sink, void *) { return 0; }
char *dm_java_decode(const char *) { return nullptr; }
int dm_java_decode_to_sink(const char *, demangle_sink, void *) { return 0; }
int dm_ctor_kind(const char *) { return 0; }
int dm_dtor_kind(const char *) { return 0; }
int dm_ctor_dtor_kind(const char *, int *ctor_kind, int *dtor_kind) {
  if (ctor_kind) *ctor_kind = 0;
  if (dtor_kind) *dtor_kind = 0;
  return 0;
}
