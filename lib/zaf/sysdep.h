// The library's host layer: the few facts it asks of the operating system,
// in one place.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The host's page size in bytes, or 0 when it cannot be found.
inline size_t zaf_host_page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

// How many files the process may have open: the soft limit on descriptors,
// or the system's maximum when that limit is unlimited or cannot be read.
// Negative when neither is known.
inline int64_t zaf_host_open_file_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    return limit.rlim_cur > static_cast<rlim_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
  return sysconf(_SC_OPEN_MAX);
}

// fopen with the descriptor opened close-on-exec (the C library's "e" mode
// flag, which sets it atomically).  Modes are at most "r+b" long.
inline FILE *zaf_host_fopen_cloexec(const char *path, const char *mode) {
  char with_cloexec[8];
  size_t n = strlen(mode);
  if (n + 2 > sizeof with_cloexec) return fopen(path, mode);
  memcpy(with_cloexec, mode, n);
  with_cloexec[n] = 'e';
  with_cloexec[n + 1] = '\0';
  return fopen(path, with_cloexec);
}

// fdopen that accepts an update mode ("r+", "w+", "a+") on a write-only
// descriptor, as BSD stdio does: the stream is then opened for writing only
// (fdopen never truncates), and reads fail as they would on the descriptor.
inline FILE *zaf_host_fdopen(int fd, const char *mode) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && strchr(mode, '+')) return fdopen(fd, mode[0] == 'a' ? "a" : "w");
  return fdopen(fd, mode);
}

// The modification time of a stat record, in seconds.
inline int64_t zaf_host_mtime(const struct stat &st) { return static_cast<int64_t>(st.st_mtime); }

// The process's file-creation mask (read by setting it and putting it back).
inline mode_t zaf_host_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}
