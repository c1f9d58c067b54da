// Allocation that ends the program on failure, the exit routine and the
// text of an error number.
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *oom_program_name = "";
void (*exit_hook)(int status) = nullptr;

}  // namespace

// The pointer is kept, not copied, so the text must stay valid for as long as an allocation can
// fail.
void set_oom_program_name(const char *name) { oom_program_name = name; }

void set_exit_hook(void (*hook)(int status)) { exit_hook = hook; }

void exit_with_hook(int status) {
  // A hook that returns still leads to exit with the same status.
  if (exit_hook) exit_hook(status);
  exit(status);
}

void die_out_of_memory(size_t size) {
  const char *name = oom_program_name ? oom_program_name : "";
  fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", name, *name ? ": " : "",
          static_cast<unsigned long>(size));
  exit_with_hook(1);
}

void *alloc_or_die(size_t size) {
  // malloc(0) may return null, which would be mistaken here for running out of memory.
  if (size == 0) size = 1;
  void *p = malloc(size);
  if (!p) die_out_of_memory(size);
  return p;
}

void *calloc_or_die(size_t count, size_t size) {
  // Either zero sets both to 1: 5 items of 0 bytes become one byte, since calloc may answer a zero
  // product with null.
  if (count == 0 || size == 0) count = size = 1;
  void *p = calloc(count, size);
  if (!p) die_out_of_memory(count * size);
  return p;
}

void *realloc_or_die(void *ptr, size_t size) {
  if (size == 0) size = 1;
  void *p = ptr ? realloc(ptr, size) : malloc(size);
  if (!p) die_out_of_memory(size);
  return p;
}

char *strdup_or_die(const char *text) {
  size_t len = strlen(text) + 1;
  return static_cast<char *>(memcpy(alloc_or_die(len), text, len));
}

const char *errno_text(int number) {
  const char *text = strerror(number);
  if (text && *text) return text;
  // Sized for the longest int, sign and NUL included; being static, it is overwritten by the next
  // call that gets here.
  static char buffer[sizeof "undocumented error #-2147483648"];
  snprintf(buffer, sizeof buffer, "undocumented error #%d", number);
  return buffer;
}
