// The floor for reading S-records and Tektronix hex: decodes every line of
// the files named on the command line (128 KiB reads, hex digits through a
// table): S-records with their checksums checked, Tektronix data records
// with their addresses, and prints the data bytes and records of each.
#include "line_floor.h"

namespace {

using floor_lines::hex_table;
using floor_lines::pair;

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

// Either kind of line by its first character; empty lines pass.
bool text_line(const std::vector<unsigned char> &line, floor_lines::totals *t) {
  if (line.empty()) return true;
  ++t->records;
  return line[0] == '%' ? tek_line(line, &t->bytes, &t->sum) : srec_line(line, &t->bytes);
}

}  // namespace

int main(int argc, char **argv) { return floor_lines::run(argc, argv, text_line); }
