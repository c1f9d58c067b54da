// Reading and writing the text of the hex record formats (Intel HEX,
// S-records, Tektronix): a buffered character reader over a file and the
// conversions between bytes and pairs of hex digits.
#pragma once

#include <cstdio>
#include <cstring>

#include "util/charclass.h"
#include "zaf/libzaf.h"

namespace zaf_text {

// Characters of a file from a starting position, read in blocks.  At the end
// of the file the error is ZAF_E_FILE_TRUNCATED; a failed read keeps its own.
class text_reader {
 public:
  text_reader(zaf_file *file, uint64_t position) : file_(file), next_pos_(position) {}

  // The next character, or -1 at the end or after a failure.
  int get() {
    if (at_ < end_) [[likely]]
      return buffer_[at_++];
    return fill() ? buffer_[at_++] : -1;
  }
  // n characters into out; false when fewer remain.
  bool get_n(unsigned char *out, size_t n) {
    while (n > 0) {
      if (at_ == end_ && !fill()) return false;
      size_t take = end_ - at_ < n ? end_ - at_ : n;
      memcpy(out, buffer_ + at_, take);
      at_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  // The file position of the character get returned last.
  uint64_t last_position() const { return next_pos_ - (end_ - at_) - 1; }
  // Whether reading stopped at the end of the file rather than on a failure.
  bool at_end() const { return ended_; }

 private:
  [[gnu::noinline]] bool fill() {
    if (ended_ || failed_) return false;
    at_ = end_ = 0;
    uint64_t want = sizeof buffer_;
    if (_zaf_is_plain_member(file_)) {
      // A member ends before its archive does.
      uint64_t size = file_->member_info->parsed_size;
      if (next_pos_ >= size) return end_of_file();
      if (size - next_pos_ < want) want = size - next_pos_;
    }
    if (next_pos_ > static_cast<uint64_t>(INT64_MAX) ||
        zaf_io_seek(file_, static_cast<int64_t>(next_pos_), SEEK_SET) != 0) {
      failed_ = true;
      return false;
    }
    zaf_set_error(ZAF_E_OK);
    int64_t n = zaf_io_read(buffer_, want, file_);
    if (n < 0 || (static_cast<uint64_t>(n) < want && zaf_last_error() == ZAF_E_SYSCALL)) {
      failed_ = true;
      return false;
    }
    if (n == 0) return end_of_file();
    end_ = static_cast<size_t>(n);
    next_pos_ += static_cast<uint64_t>(n);
    return true;
  }
  bool end_of_file() {
    ended_ = true;
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return false;
  }

  zaf_file *file_;
  uint64_t next_pos_;  // file position of the byte after the buffer
  size_t at_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  unsigned char buffer_[32768];
};

constexpr unsigned hex_pair(const unsigned char *text) {
  return static_cast<unsigned>(hex_value(text[0]) << 4 | hex_value(text[1]));
}

// The first character of text[0, n) that is not a hex digit, or n.
inline size_t first_non_hex(const unsigned char *text, size_t n) {
  size_t i = 0;
  while (i < n && is_xdigit(text[i])) i++;
  return i;
}

// A character as messages show it: itself when printable, else a backslash
// and its value in three octal digits.
struct character_text {
  char text[8];
  explicit character_text(int c) {
    if (is_print(c)) {
      text[0] = static_cast<char>(c);
      text[1] = '\0';
    } else {
      snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c & 0xff));
    }
  }
};

// A new loaded section ".sec<n>" (n the section count + 1) of size bytes
// at address whose records start at file position position; null when
// memory is short.
inline zaf_sect *new_data_section(zaf_file *file, uint64_t address, uint64_t size, uint64_t position) {
  char name[16];
  int length = snprintf(name, sizeof name, ".sec%u", file->section_count + 1);
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, static_cast<size_t>(length) + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, static_cast<size_t>(length) + 1);
  zaf_sect *section = zaf_new_section_flags(file, copy, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
  if (!section) return nullptr;
  section->vma = section->lma = address;
  section->size = size;
  section->file_pos = position;
  return section;
}

// The read_section_data slot of the formats whose sections are decoded
// from the file's records when first read and kept (as the section's format
// data): decode fills a buffer of the section's size.  A size beyond what
// the file's text could hold is refused, through refuse, before anything is
// set aside for it.
inline bool read_kept_contents(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count,
                               bool (*decode)(zaf_file *, zaf_sect *, unsigned char *),
                               void (*refuse)(zaf_file *)) {
  uint64_t end;
  if (!_zaf_add_ok(offset, count, &end) || end > section->size) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!section->format_data) {
    uint64_t known = zaf_io_file_size(file);
    if (section->size > SIZE_MAX || (known != 0 && section->size > known)) {
      refuse(file);
      return false;
    }
    auto *contents = static_cast<unsigned char *>(zaf_pool_alloc(file, static_cast<size_t>(section->size)));
    if (!contents) return false;
    if (!decode(file, section, contents)) {
      zaf_pool_release(file, contents);
      return false;
    }
    section->format_data = contents;
  }
  if (count != 0) memcpy(buffer, static_cast<unsigned char *>(section->format_data) + offset, count);
  return true;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// The two upper-case hex digits of the low byte of value at out; the
// position after them.
inline char *put_hex_byte(char *out, unsigned value) {
  out[0] = hex_digits[(value >> 4) & 0xf];
  out[1] = hex_digits[value & 0xf];
  return out + 2;
}

}  // namespace zaf_text
