// The bytes of a fuzz input as a file with a descriptor (an anonymous
// memory file, named through /proc/self/fd), so that opening it by name
// takes the path the programs' own files take: the library's stream cache
// and its read windows over pread.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fuzz {

// The name of a file now holding exactly data[0, size), or null when no
// such file can be made here.
inline const char *disk_copy(const uint8_t *data, size_t size) {
  static int fd = -2;
  static char path[48];
  if (fd == -2) {
    fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd >= 0) snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  if (fd < 0 || ftruncate(fd, 0) != 0) return nullptr;
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace fuzz
