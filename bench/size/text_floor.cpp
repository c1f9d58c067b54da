// The floor for reading S-records and Tektronix hex: decodes every line of
// the files named on the command line (128 KiB reads, hex digits through a
// table): S-records with their checksums checked, Tektronix data records
// with their addresses, and prints the data bytes and records of each.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int8_t hex_table[256];

int pair(const unsigned char *p) {
  int hi = hex_table[p[0]], lo = hex_table[p[1]];
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// An S-record line: 'S', type, count, address, data, checksum.
bool srec_line(const std::vector<unsigned char> &line, uint64_t *bytes) {
  if (line.size() < 4 || line[0] != 'S') return false;
  int count = pair(&line[2]);
  if (count < 0 || line.size() != 4 + 2 * static_cast<size_t>(count)) return false;
  unsigned sum = static_cast<unsigned>(count);
  for (int i = 0; i < count; i++) {
    int b = pair(&line[4 + 2 * i]);
    if (b < 0) return false;
    sum += static_cast<unsigned>(b);
  }
  if ((sum & 0xff) != 0xff) return false;
  int address = line[1] == '2' ? 3 : line[1] == '3' ? 4 : 2;
  if (line[1] >= '1' && line[1] <= '3') *bytes += static_cast<uint64_t>(count - address - 1);
  return true;
}

// A Tektronix line: '%', length, type, checksum, data; data records decode
// their address and bytes.
bool tek_line(const std::vector<unsigned char> &line, uint64_t *bytes, uint64_t *sum) {
  if (line.size() < 6 || line[0] != '%' || pair(&line[1]) != static_cast<int>(line.size() - 1)) return false;
  if (line[3] != '6') return true;
  size_t at = 6;
  int digits = hex_table[line[at++]];
  if (digits < 0) return false;
  if (digits == 0) digits = 16;
  uint64_t address = 0;
  for (int i = 0; i < digits; i++, at++) {
    if (at >= line.size() || hex_table[line[at]] < 0) return false;
    address = address << 4 | static_cast<unsigned>(hex_table[line[at]]);
  }
  for (; at + 1 < line.size(); at += 2, address++) {
    int b = pair(&line[at]);
    if (b < 0) return false;
    *sum += address ^ static_cast<unsigned>(b);
    ++*bytes;
  }
  return true;
}

bool decode(int fd, uint64_t *bytes, uint64_t *records, uint64_t *sum) {
  std::vector<unsigned char> buffer(128 * 1024);
  std::vector<unsigned char> line;
  auto finish = [&]() {
    if (line.empty()) return true;
    bool ok = line[0] == '%' ? tek_line(line, bytes, sum) : srec_line(line, bytes);
    ++*records;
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

}  // namespace

int main(int argc, char **argv) {
  for (int c = 0; c < 256; c++) hex_table[c] = -1;
  for (int c = 0; c < 10; c++) hex_table['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; c++) hex_table['A' + c] = hex_table['a' + c] = static_cast<int8_t>(10 + c);
  int status = 0;
  for (int i = 1; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY);
    uint64_t bytes = 0, records = 0, sum = 0;
    if (fd < 0 || !decode(fd, &bytes, &records, &sum)) {
      fprintf(stderr, "%s: cannot decode\n", argv[i]);
      status = 1;
    } else {
      printf("%s: %llu bytes in %llu records (%llx)\n", argv[i], static_cast<unsigned long long>(bytes),
             static_cast<unsigned long long>(records), static_cast<unsigned long long>(sum));
    }
    if (fd >= 0) close(fd);
  }
  return status;
}
