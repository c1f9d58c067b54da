// The floor for reading Intel HEX: decodes every record of the files named
// on the command line (128 KiB reads, hex pairs through a table, checksums
// checked) and prints the data bytes and records of each.
#include "line_floor.h"

namespace {

using floor_lines::pair;

// A record: ':', count, address, type, data, checksum; empty lines pass.
bool ihex_line(const std::vector<unsigned char> &line, floor_lines::totals *t) {
  if (line.size() < 11 || line[0] != ':') return line.empty();
  unsigned sum = 0;
  size_t pairs = (line.size() - 1) / 2;
  for (size_t i = 0; i < pairs; i++) {
    int b = pair(&line[1 + 2 * i]);
    if (b < 0) return false;
    sum += static_cast<unsigned>(b);
  }
  if ((sum & 0xff) != 0) return false;
  t->bytes += pairs - 5;
  ++t->records;
  return true;
}

}  // namespace

int main(int argc, char **argv) { return floor_lines::run(argc, argv, ihex_line); }
