// Demangling of symbol names read from files: the characters a format or a
// symbol-versioning scheme adds around a mangled name are kept.
#include <cstdlib>
#include <cstring>

#include "util/demangle/demangle.h"
#include "zaf/libzaf.h"

char *zaf_demangle_symbol(const zaf_file *file, const char *name, int options) {
  // The character the file's format puts before source-level names.
  bool dropped_prefix = false;
  if (file && file->target && name[0] != '\0' && name[0] == file->target->symbol_prefix_char) {
    name++;
    dropped_prefix = true;
  }

  size_t prefix_length = strspn(name, ".$");
  const char *rest = name + prefix_length;
  const char *suffix = strchr(rest, '@');

  char *demangled;
  if (suffix) {
    char *base = _zaf_heap_copy(rest, static_cast<size_t>(suffix - rest));
    if (!base) return nullptr;
    demangled = demangle_by_style(base, options);
    free(base);
  } else {
    demangled = demangle_by_style(rest, options);
  }

  if (!demangled) return dropped_prefix ? _zaf_heap_copy(name, strlen(name)) : nullptr;
  if (prefix_length == 0 && !suffix) return demangled;

  size_t demangled_length = strlen(demangled);
  size_t suffix_length = suffix ? strlen(suffix) : 0;
  char *joined = static_cast<char *>(zaf_heap_alloc(prefix_length + demangled_length + suffix_length + 1));
  if (joined) {
    memcpy(joined, name, prefix_length);
    memcpy(joined + prefix_length, demangled, demangled_length);
    memcpy(joined + prefix_length + demangled_length, suffix ? suffix : "", suffix_length + 1);
  }
  free(demangled);
  return joined;
}
