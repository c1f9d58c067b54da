// The floor for size: for each file named on the command line, open it,
// read its ELF32 header and section headers, add up the allocated sections
// as text, data and bss, and print one line as size does.  No names, no
// symbols, no checks beyond what keeps the reads in bounds.
//
// Built with FLOOR_STAT_FIRST (stat_loop.cpp), each name is first given to
// stat() and skipped unless it is a non-empty regular file, as size's operand
// check does: the system calls size itself must make, without its work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint32_t load(const unsigned char *p, bool big, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[big ? i : bytes - 1 - i];
  return v;
}

#ifndef FLOOR_STAT_FIRST
#define FLOOR_STAT_FIRST 0
#endif

}  // namespace

int main(int argc, char **argv) {
  std::vector<unsigned char> headers;
  int status = 0;
  puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (FLOOR_STAT_FIRST && (stat(argv[i], &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)) {
      status = 1;
      continue;
    }
    int fd = open(argv[i], O_RDONLY);
    unsigned char ehdr[52];
    if (fd < 0 || pread(fd, ehdr, sizeof ehdr, 0) != sizeof ehdr || memcmp(ehdr, "\x7f" "ELF\x01", 5) != 0) {
      fprintf(stderr, "%s: not an ELF32 file\n", argv[i]);
      status = 3;
      if (fd >= 0) close(fd);
      continue;
    }
    bool big = ehdr[5] == 2;
    uint32_t shoff = load(ehdr + 32, big, 4);
    uint32_t count = load(ehdr + 48, big, 2);
    headers.resize(size_t{count} * 40);
    if (pread(fd, headers.data(), headers.size(), shoff) != static_cast<ssize_t>(headers.size())) {
      fprintf(stderr, "%s: truncated\n", argv[i]);
      status = 3;
      close(fd);
      continue;
    }
    close(fd);
    uint64_t text = 0, data = 0, bss = 0;
    for (uint32_t s = 0; s < count; s++) {
      const unsigned char *h = headers.data() + 40 * s;
      uint32_t type = load(h + 4, big, 4), flags = load(h + 8, big, 4), size = load(h + 20, big, 4);
      if (!(flags & 0x2)) continue;  // SHF_ALLOC
      if ((flags & 0x4) || !(flags & 0x1))
        text += size;
      else if (type != 8)  // not SHT_NOBITS
        data += size;
      else
        bss += size;
    }
    uint64_t sum = text + data + bss;
    printf("%7lu\t%7lu\t%7lu\t%7lu\t%7lx\t%s\n", static_cast<unsigned long>(text), static_cast<unsigned long>(data),
           static_cast<unsigned long>(bss), static_cast<unsigned long>(sum), static_cast<unsigned long>(sum), argv[i]);
  }
  return status;
}
