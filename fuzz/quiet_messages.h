// Message and assertion handlers for fuzz targets: every message is
// formatted, as a program would, and dropped; assertion reports are dropped.
#pragma once

#include <cstdarg>

#include "zaf/libzaf.h"

namespace fuzz {

inline void format_message(const char *format, va_list args) {
  char text[1024];
  zaf_strbuf out = {text, sizeof text};
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
}

inline void quiet_assertion(const char *, ...) {}

// Initialises the library once with the handlers above.
inline void quiet_library() {
  static const bool ready = [] {
    (void)zaf_initialize();
    zaf_set_error_handler(format_message);
    zaf_set_assert_handler(quiet_assertion);
    return true;
  }();
  (void)ready;
}

}  // namespace fuzz
