// Joining null-terminated lists of strings.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

// Joins strings, given as arguments up to a null pointer, into the caller's buffer, a shared
// buffer or a new allocation. The public functions open the va_list and the helpers walk it.
// join_into_shared writes where join_shared_buffer points, so that must be set to a large enough
// buffer first.
char *join_shared_buffer = nullptr;

namespace {

// Total length of the list; SIZE_MAX when it does not fit in a size_t.
size_t list_length(const char *first, va_list ap) {
  size_t total = 0;
  for (const char *s = first; s; s = va_arg(ap, const char *))
    if (__builtin_add_overflow(total, strlen(s), &total)) return SIZE_MAX;
  return total;
}

char *copy_list(char *buffer, const char *first, va_list ap) {
  char *w = buffer;
  for (const char *s = first; s; s = va_arg(ap, const char *)) w = stpcpy(w, s);
  *w = 0;
  return buffer;
}

char *alloc_list(const char *first, va_list ap) {
  va_list again;
  // Measuring uses up ap, so the copying pass needs its own va_list taken beforehand.
  va_copy(again, ap);
  size_t len = list_length(first, ap);
  if (len == SIZE_MAX) die_out_of_memory(len);
  // One byte more than the measured length holds the terminating null.
  char *result = copy_list(static_cast<char *>(alloc_or_die(len + 1)), first, again);
  va_end(again);
  return result;
}

}  // namespace

size_t join_length(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  size_t len = list_length(first, ap);
  va_end(ap);
  return len;
}

char *join_into(char *buffer, const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  copy_list(buffer, first, ap);
  va_end(ap);
  return buffer;
}

char *join_into_shared(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  char *result = copy_list(join_shared_buffer, first, ap);
  va_end(ap);
  return result;
}

char *join_alloc(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  char *result = alloc_list(first, ap);
  va_end(ap);
  return result;
}

char *join_replace(char *old, const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  char *result = alloc_list(first, ap);
  va_end(ap);
  // Freed last, so old may itself be one of the joined strings.
  free(old);
  return result;
}
