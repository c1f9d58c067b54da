// Tool support: the diagnostics every program uses, the version banner and
// the reports between the programs and the object-file library.
#include "tools/common/toolcom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/util.h"
#include "zaf/zaf.h"

// Empty rather than null, so a report made before the name is recorded still has a valid string to
// print.
const char *tool_program_name = "";

const char tool_bug_report_address[] = "<bugs@tavex-kestrel.invalid>";

// The flush comes first so that earlier output precedes the message where both streams go to the
// same place. Its result is ignored because the message must go out even when standard output is
// lost. The caller keeps the duty to call va_end.
void tool_vreport(const char *format, va_list args) {
  (void)tool_flush_stdout();
  fprintf(stderr, "%s: ", tool_program_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void tool_warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tool_vreport(format, args);
  va_end(args);
}

void tool_die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tool_vreport(format, args);
  va_end(args);
  exit_with_hook(1);
}

void tool_keep_standard_descriptors() {
  // Ascending order matters: open() returns the lowest free descriptor, so once all lower ones are
  // open, a closed fd is the very number it gives back.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Opened the wrong way round, so that standard input that was closed
    // still fails to read, and standard output still fails to write and is
    // reported as lost, as they would have.
    int null = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (null == fd) continue;
    if (null >= 0) close(null);
    // When open() succeeded but gave another number, errno says nothing useful, so EBADF is
    // reported instead.
    tool_die("cannot open /dev/null: %s", strerror(null >= 0 ? EBADF : errno));
  }
}

void tool_record_program_name(int *argc, char ***argv, const char *plain_name) {
  // Static because argv and the recorded name point into it after the return. The second element
  // stays null and ends the list, as argv requires.
  static char *fallback_argv[2];
  if (*argc < 1 || !*argv || !(*argv)[0]) {
    fallback_argv[0] = const_cast<char *>(plain_name);
    *argc = 1;
    *argv = fallback_argv;
  }
  // The name is recorded before the descriptor check below, which may end the program with a
  // message that starts with it.
  tool_program_name = (*argv)[0];
  set_oom_program_name(tool_program_name);
  zaf_set_program_name(tool_program_name);
  tool_watch_output();
  tool_keep_standard_descriptors();
}

void tool_start_library() {
  // Initialisation must precede the choice of target. The number it returns is compared with the
  // one this program was compiled with, so a library with another interface is refused before
  // further use.
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) tool_die("fatal error: libzaf ABI mismatch");
  tool_set_default_target();
}

void tool_show_banner(const char *program) {
  printf("Tavex %s %s\n", program, ZAF_VERSION_TEXT);
  puts("Copyright (C) 2026 The Tavex Kestrel developers.");
  puts("This program is free software; you may redistribute it under the terms of");
  puts("the licence that comes with it.  This program has absolutely no warranty,");
  puts("to the extent permitted by law.");
  exit(0);
}

// ---- Between the programs and the object-file library ------------------------

const char tool_default_target_name[] = "arm-gnueabi-dragonfly6.5";

namespace {

// The text of the library's current error.
const char *lib_error_text() {
  // A recorded status of OK would give a misleading text after a failure, so it is replaced.
  zaf_status code = zaf_last_error();
  return code == ZAF_E_OK ? "cause of error unknown" : zaf_status_text(code);
}

}  // namespace

void tool_report_lib_error(const char *context) {
  // Taken first: flushing may disturb errno, which a system-call error shows.
  const char *text = lib_error_text();
  (void)tool_flush_stdout();
  if (context)
    fprintf(stderr, "%s: %s: %s\n", tool_program_name, context, text);
  else
    fprintf(stderr, "%s: %s\n", tool_program_name, text);
}

void tool_die_lib_error(const char *context) {
  tool_report_lib_error(context);
  exit_with_hook(1);
}

// The error text is fetched as an argument, thus before tool_die flushes standard output and could
// disturb errno.
void tool_set_default_target() {
  if (!zaf_choose_default_target(tool_default_target_name))
    tool_die("can't set ZAF default target to `%s': %s", tool_default_target_name, lib_error_text());
}

bool tool_check_operand(const char *path, struct stat *st) {
  // stat() follows symbolic links, so a link to a directory is turned down like the directory
  // itself.
  if (stat(path, st) != 0) {
    if (errno == ENOENT)
      tool_warn("'%s': No such file", path);
    else
      tool_warn("Warning: could not locate '%s'.  reason: %s", path, strerror(errno));
    return false;
  }
  if (S_ISDIR(st->st_mode)) {
    tool_warn("Warning: '%s' is a directory", path);
    return false;
  }
  return true;
}

int64_t tool_input_size(const char *path) {
  if (!path) return -1;
  struct stat st;
  if (!tool_check_operand(path, &st)) return -1;
  // Devices, pipes and sockets pass the operand check but are refused here, as their st_size is
  // not a usable length.
  if (!S_ISREG(st.st_mode)) {
    tool_warn("Warning: '%s' is not an ordinary file", path);
    return -1;
  }
  if (st.st_size < 0) {
    tool_warn("Warning: '%s' has negative size, probably it is too large", path);
    return -1;
  }
  return st.st_size;
}

// The platform's assertion report, naming this unit rather than the path the
// build compiled it from.
#if defined(__GLIBC__)
#define TOOL_ASSERT(expr) ((expr) ? void(0) : __assert_fail(#expr, "toolcom", __LINE__, __func__))
#else
#define TOOL_ASSERT(expr) assert(expr)
#endif

const char *zaf_get_archive_filename(zaf_file *azaf) {
  static char *buffer;
  static size_t buffer_size;

  TOOL_ASSERT(azaf != NULL);
  zaf_file *archive = azaf->container;
  // A member of a thin archive is shown by its own path. This return does not touch the shared
  // buffer.
  if (!archive || archive->thin_archive) return azaf->path;
  // The 3 covers both parentheses and the NUL: "libx.a" and "y.o" need 6 + 3 + 3 = 12 bytes for
  // "libx.a(y.o)".
  size_t need = strlen(archive->path) + strlen(azaf->path) + 3;
  if (buffer_size < need) {
    free(buffer);
    // Half as much again is reserved, 18 bytes for a need of 12, so slightly longer names do not
    // reallocate. The old text is not needed, hence free and allocate rather than realloc.
    buffer_size = need + need / 2;
    buffer = static_cast<char *>(alloc_or_die(buffer_size));
  }
  snprintf(buffer, buffer_size, "%s(%s)", archive->path, azaf->path);
  return buffer;
}

// ---- Further support for front ends ------------------------------------------

char *tool_temp_template(const char *path) {
  static const char name[] = "stXXXXXX";
  const char *slash = strrchr(path, '/');
  // The slash itself is counted: "out/a.o" gives 4 and the result "out/stXXXXXX". Without a slash
  // the length is 0 and the name is relative to the current directory.
  size_t dir_length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  char *result = static_cast<char *>(alloc_or_die(dir_length + sizeof name));
  memcpy(result, path, dir_length);
  // sizeof includes the NUL, which ends the result.
  memcpy(result + dir_length, name, sizeof name);
  return result;
}

char *tool_create_temp_file(const char *path, int *fd) {
  char *name = tool_temp_template(path);
  // mkstemp replaces the X's in place, so name then holds the real path. On success the caller
  // owns both the string and the descriptor; on failure *fd is left unset.
  int descriptor = mkstemp(name);
  if (descriptor < 0) {
    free(name);
    zaf_set_error(ZAF_E_SYSCALL);
    return nullptr;
  }
  *fd = descriptor;
  return name;
}

char *tool_create_temp_dir(const char *path) {
  char *name = tool_temp_template(path);
  // As with mkstemp, the template is overwritten with the name of the directory made.
  if (!mkdtemp(name)) {
    free(name);
    zaf_set_error(ZAF_E_SYSCALL);
    return nullptr;
  }
  return name;
}

uint64_t tool_parse_number(const char *text, const char *what) {
  char *end;
  uint64_t value = zaf_parse_address(text, &end, 0);
  // The whole text must be used up: "12k" stops at the k and ends the program.
  if (*end != '\0') tool_die("%s: bad number: %s", what, text);
  return value;
}

void *tool_obj_alloc_or_die(zaf_file *file, size_t size) {
  void *block = zaf_pool_alloc(file, size);
  if (!block) tool_die_lib_error(nullptr);
  return block;
}

void tool_report_object_error(const char *name, zaf_file *file, zaf_sect *section, const char *format,
                              ...) {
  // Taken first: flushing may disturb errno, which a system-call error shows.
  const char *text = lib_error_text();
  (void)tool_flush_stdout();
  fputs(tool_program_name, stderr);
  // This may point into the buffer that zaf_get_archive_filename shares between calls, so it is
  // printed before anything else can ask for a name.
  if (!name && file) name = zaf_get_archive_filename(file);
  // A named section is shown even without a file name, as ": [.text]". With neither, this part is
  // left out.
  if (section && section->name)
    fprintf(stderr, ": %s[%s]", name ? name : "", section->name);
  else if (name)
    fprintf(stderr, ": %s", name);
  if (format) {
    fputs(": ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
  }
  // The library's text closes the line whether or not there was a message, for example "prog:
  // a.o[.text]: message: cause".
  fprintf(stderr, ": %s\n", text);
}
