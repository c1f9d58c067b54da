// Demangling of symbol names read from files.
#pragma once

struct zaf_file;

// Demangles `name` with demangle_by_style(options), keeping a leading run of
// '.' and '$' and an "@VERSION" suffix around the result.  Null when no
// demangler accepts the name.  The caller frees the result.
[[nodiscard]] char *zaf_demangle_symbol(const zaf_file *file, const char *name, int options);
