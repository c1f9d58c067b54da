// The library's host layer: the few facts it asks of the operating system,
// in one place.
#pragma once

#include <unistd.h>

#include <cstddef>

// The host's page size in bytes, or 0 when it cannot be found.
inline size_t zaf_host_page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 0;
}
