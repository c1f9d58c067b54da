// The floor for reading Intel HEX: decodes every record of the files named
// on the command line (128 KiB reads, hex pairs through a table, checksums
// checked) and prints the data bytes and records of each.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int8_t hex_table[256];

bool decode(int fd, uint64_t *bytes, uint64_t *records) {
  std::vector<unsigned char> buffer(128 * 1024);
  std::vector<unsigned char> line;
  auto finish = [&]() {
    if (line.size() < 11 || line[0] != ':') return line.empty();
    unsigned sum = 0;
    size_t pairs = (line.size() - 1) / 2;
    for (size_t i = 0; i < pairs; i++) {
      int hi = hex_table[line[1 + 2 * i]], lo = hex_table[line[2 + 2 * i]];
      if (hi < 0 || lo < 0) return false;
      sum += static_cast<unsigned>(hi << 4 | lo);
    }
    if ((sum & 0xff) != 0) return false;
    *bytes += pairs - 5;
    ++*records;
    line.clear();
    return true;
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

}  // namespace

int main(int argc, char **argv) {
  for (int c = 0; c < 256; c++) hex_table[c] = -1;
  for (int c = 0; c < 10; c++) hex_table['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; c++) hex_table['A' + c] = hex_table['a' + c] = static_cast<int8_t>(10 + c);
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY);
    uint64_t bytes = 0, records = 0;
    if (fd < 0 || !decode(fd, &bytes, &records)) {
      fprintf(stderr, "%s: cannot decode\n", argv[i]);
      status = 1;
    } else {
      printf("%s: %llu bytes in %llu records\n", argv[i], static_cast<unsigned long long>(bytes),
             static_cast<unsigned long long>(records));
    }
    if (fd >= 0) close(fd);
  }
  return status;
}
