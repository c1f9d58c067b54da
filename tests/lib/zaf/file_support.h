// Helpers for tests that open real files through the library.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zaf/libzaf.h"

namespace zt {

// n bytes that differ from their neighbours and repeat rarely.
inline std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

struct file_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};
using file_ptr = std::unique_ptr<zaf_file, file_closer>;

// count bytes read at the file's position, or "" after a failed read.
inline std::string read_at(zaf_file *file, int64_t position, size_t count) {
  if (zaf_io_seek(file, position, SEEK_SET) != 0) return "";
  std::string out(count, '\0');
  int64_t n = zaf_io_read(out.data(), count, file);
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  return out;
}

// Messages that reached the error handler, formatted, when record_message is
// the handler.
inline std::vector<std::string> recorded_messages;

inline void record_message(const char *format, va_list args) {
  char text[512] = "";
  zaf_strbuf out = {text, sizeof text};
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
  recorded_messages.push_back(text);
}

// Assertion reports, formatted, when record_assertion is the assert
// handler.
inline std::vector<std::string> recorded_assertions;

inline void record_assertion(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  recorded_assertions.push_back(text);
}

// Callbacks serving a std::string as a file (zaf_open_callbacks with the
// string as the open function's data).
inline void *string_open(zaf_file *, void *data) { return data; }

inline int64_t string_pread(zaf_file *, void *stream, void *buffer, uint64_t count, int64_t position) {
  auto *bytes = static_cast<std::string *>(stream);
  if (position < 0 || static_cast<uint64_t>(position) >= bytes->size()) return 0;
  uint64_t n = std::min<uint64_t>(count, bytes->size() - position);
  memcpy(buffer, bytes->data() + position, n);
  return static_cast<int64_t>(n);
}

inline int string_stat(zaf_file *, void *stream, struct stat *st) {
  st->st_size = static_cast<off_t>(static_cast<std::string *>(stream)->size());
  return 0;
}

// Sets up the library the way every program does.
class zaf_test : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(zaf_initialize(), 272u);
    zaf_set_program_name("prog");
  }
};

// Tests whose library messages are recorded in recorded_messages; the
// previous handler comes back afterwards.
class recording_test : public zaf_test {
 protected:
  void SetUp() override {
    zaf_test::SetUp();
    recorded_messages.clear();
    previous_handler_ = zaf_set_error_handler(record_message);
  }
  void TearDown() override { zaf_set_error_handler(previous_handler_); }

 private:
  zaf_error_handler previous_handler_ = nullptr;
};

// The sections of a file in order, and their names.
inline std::vector<zaf_sect *> sections_of(const zaf_file *file) {
  std::vector<zaf_sect *> out;
  for (zaf_sect *s = file->sections; s; s = s->next) out.push_back(s);
  return out;
}

inline std::vector<std::string> section_names(const zaf_file *file) {
  std::vector<std::string> out;
  for (zaf_sect *s : sections_of(file)) out.push_back(s->name);
  return out;
}

}  // namespace zt
