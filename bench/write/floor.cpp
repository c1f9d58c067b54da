// The floor for copying a file: its bytes read and written again in
// blocks of 8 MiB, with no parsing.
//
// usage: bench_write_floor IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 1;
  std::vector<char> block(8u << 20);
  for (;;) {
    ssize_t got = read(in, block.data(), block.size());
    if (got < 0) return 1;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, block.data() + done, static_cast<size_t>(got - done));
      if (put <= 0) return 1;
      done += put;
    }
  }
  return close(in) == 0 && close(out) == 0 ? 0 : 1;
}
