// D demangler (not written yet: finds nothing).
#include "util/demangle/demangle.h"

char *dm_d_decode(const char *, int) { return nullptr; }
