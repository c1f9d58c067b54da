// The bytes of a fuzz input served as a file through caller callbacks, with
// its size known (a stat callback) or not.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zaf/libzaf.h"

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

// Formats every library message, as a program would, without printing it.
inline void format_message(const char *format, va_list args) {
  char text[1024];
  zaf_strbuf out = {text, sizeof text};
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
}

inline void quiet_assertion(const char *, ...) {}

// Starts the library once, with messages formatted and dropped.
inline void start_library() {
  static const bool ready = [] {
    (void)zaf_initialize();
    zaf_set_error_handler(format_message);
    zaf_set_assert_handler(quiet_assertion);
    return true;
  }();
  (void)ready;
}

}  // namespace fuzz
