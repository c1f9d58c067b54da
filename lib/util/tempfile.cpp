// The temporary directory and temporary files in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

// Finds a writable directory once, keeps its name here with a trailing slash, and creates uniquely
// named files in it. Callers of temp_dir_path share this string and must not free it.
const char *temp_dir_cached;

// Null, as from an unset environment variable, counts as unusable.
bool usable_temp_dir(const char *dir) {
  struct stat st;
  return dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir, R_OK | W_OK | X_OK) == 0;
}

}  // namespace

const char *temp_dir_path() {
  if (temp_dir_cached) return temp_dir_cached;
  const char *const candidates[] = {getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"),
                                    "/tmp/",          "/var/tmp",    "/tmp"};
  const char *dir = ".";
  // The first usable candidate wins, so the environment takes precedence; the current directory is
  // the last resort.
  for (const char *candidate : candidates) {
    if (usable_temp_dir(candidate)) {
      dir = candidate;
      break;
    }
  }
  return temp_dir_cached = join_alloc(dir, "/", nullptr);
}

char *temp_file_with_prefix(const char *prefix, const char *suffix) {
  const char *dir = temp_dir_path();
  if (!prefix) prefix = "cc";
  if (!suffix) suffix = "";
  // mkstemps needs the six X characters directly before the suffix: ".o" gives ccXXXXXX.o with
  // length 2.
  char *name = join_alloc(dir, prefix, "XXXXXX", suffix, nullptr);
  size_t suffix_len = strlen(suffix);
  int fd = -1;
  if (suffix_len <= INT_MAX)
    fd = mkstemps(name, static_cast<int>(suffix_len));
  else
    errno = ENAMETOOLONG;
  if (fd < 0) {
    fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, strerror(errno));
    abort();
  }
  // The empty file stays on disk to hold the name, and the caller must remove it.
  if (close(fd) != 0) abort();
  return name;
}

char *temp_file_with_suffix(const char *suffix) { return temp_file_with_prefix(nullptr, suffix); }
