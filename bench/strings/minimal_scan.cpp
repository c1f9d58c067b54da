// The least a strings scanner can do: read large blocks, classify each byte
// (tab or 32-126), and write every run of 4 or more such bytes followed by a
// newline.  The strings benchmark times our program beside it.
//
// usage: bench_strings_minimal_scan FILE   (output on standard output)
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array<bool, 256> printable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = c == '\t' || (c >= 32 && c <= 126);
  return t;
}();

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char block[128 * 1024];
  std::string carry;  // a run that reaches the end of a block
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0) {
      perror(argv[1]);
      return 1;
    }
    size_t n = static_cast<size_t>(got);
    size_t i = 0;
    while (i < n) {
      size_t j = i;
      while (j < n && printable[block[j]]) j++;
      if (j == n) {
        carry.append(reinterpret_cast<char *>(block + i), j - i);
        break;
      }
      if (!carry.empty()) {
        carry.append(reinterpret_cast<char *>(block + i), j - i);
        if (carry.size() >= 4) {
          fwrite(carry.data(), 1, carry.size(), stdout);
          putchar('\n');
        }
        carry.clear();
      } else if (j - i >= 4) {
        fwrite(block + i, 1, j - i, stdout);
        putchar('\n');
      }
      i = j + 1;
    }
    if (got == 0) break;
  }
  if (carry.size() >= 4) {
    fwrite(carry.data(), 1, carry.size(), stdout);
    putchar('\n');
  }
  close(fd);
  return 0;
}
