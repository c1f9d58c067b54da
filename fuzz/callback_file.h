// The bytes of a fuzz input served as a file through caller callbacks, with
// its size known (a stat callback) or not.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zaf/zaf.h"

namespace fuzz {

struct input {
  const uint8_t *data;
  size_t size;
};

inline void *open_input(zaf_file *, void *data) { return data; }

inline int64_t read_input(zaf_file *, void *stream, void *buffer, uint64_t count, int64_t position) {
  const auto *in = static_cast<const input *>(stream);
  if (position < 0 || static_cast<uint64_t>(position) >= in->size) return 0;
  uint64_t n = in->size - static_cast<uint64_t>(position);
  if (n > count) n = count;
  memcpy(buffer, in->data + position, n);
  return static_cast<int64_t>(n);
}

inline int stat_input(zaf_file *, void *stream, struct stat *st) {
  st->st_size = static_cast<off_t>(static_cast<const input *>(stream)->size);
  return 0;
}

// A file named path reading *in (which must outlive it), in the named
// format (null: the default one), or null.
inline zaf_file *open_input_file(const char *path, const char *target, input *in, bool size_known) {
  return zaf_open_callbacks(path, target, open_input, in, read_input, nullptr, size_known ? stat_input : nullptr);
}

}  // namespace fuzz
