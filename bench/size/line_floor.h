// The shared part of the floors for reading text record formats: 128 KiB
// reads split into lines (CR dropped, LF ends a line), hex digits through a
// table, and a main that decodes each file named on the command line and
// prints its data bytes and records.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace floor_lines {

// Hex digit values; -1 for other characters.
inline int8_t hex_table[256];

inline void fill_hex_table() {
  for (int c = 0; c < 256; c++) hex_table[c] = -1;
  for (int c = 0; c < 10; c++) hex_table['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; c++) hex_table['A' + c] = hex_table['a' + c] = static_cast<int8_t>(10 + c);
}

// The byte of two hex digits, or -1.
inline int pair(const unsigned char *p) {
  int hi = hex_table[p[0]], lo = hex_table[p[1]];
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// What a file's lines hold.
struct totals {
  uint64_t bytes = 0, records = 0, sum = 0;
};

// Passes every line of fd to line (false: the file cannot be decoded),
// including a last line without its LF.
template <typename Line>
bool decode(int fd, totals *t, Line line_fn) {
  std::vector<unsigned char> buffer(128 * 1024);
  std::vector<unsigned char> line;
  auto finish = [&]() {
    bool ok = line_fn(line, t);
    line.clear();
    return ok;
  };
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return finish();
    for (ssize_t i = 0; i < n; i++) {
      unsigned char c = buffer[i];
      if (c == '\r') continue;
      if (c == '\n') {
        if (!finish()) return false;
        continue;
      }
      line.push_back(c);
    }
  }
}

template <typename Line>
int run(int argc, char **argv, Line line_fn) {
  fill_hex_table();
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY);
    totals t;
    if (fd < 0 || !decode(fd, &t, line_fn)) {
      fprintf(stderr, "%s: cannot decode\n", argv[i]);
      status = 1;
    } else {
      printf("%s: %llu bytes in %llu records (%llx)\n", argv[i], static_cast<unsigned long long>(t.bytes),
             static_cast<unsigned long long>(t.records), static_cast<unsigned long long>(t.sum));
    }
    if (fd >= 0) close(fd);
  }
  return status;
}

}  // namespace floor_lines
