// The floor for size on a core file: read the ELF32 header and the program
// headers, read every PT_NOTE segment and walk its notes, and read 52 bytes
// at each PT_LOAD's offset (where an executable's header would be); then
// add up the loads as text, data and bss and print one line as size does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint32_t load(const unsigned char *p, bool big) {
  return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
             : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace

int main(int argc, char **argv) {
  puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  for (int i = 1; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY);
    unsigned char ehdr[52];
    if (fd < 0 || pread(fd, ehdr, sizeof ehdr, 0) != sizeof ehdr || memcmp(ehdr, "\x7f" "ELF\x01", 5) != 0) {
      fprintf(stderr, "%s: not an ELF32 file\n", argv[i]);
      return 3;
    }
    bool big = ehdr[5] == 2;
    uint32_t phoff = load(ehdr + 28, big);
    uint32_t count = ehdr[big ? 45 : 44] | ehdr[big ? 44 : 45] << 8;
    std::vector<unsigned char> headers(size_t{count} * 32);
    if (pread(fd, headers.data(), headers.size(), phoff) != static_cast<ssize_t>(headers.size())) return 3;
    uint64_t text = 0, data = 0, bss = 0, notes = 0;
    std::vector<unsigned char> buffer;
    for (uint32_t p = 0; p < count; p++) {
      const unsigned char *h = headers.data() + 32 * p;
      uint32_t type = load(h, big), offset = load(h + 4, big), filesz = load(h + 16, big),
               memsz = load(h + 20, big), flags = load(h + 24, big);
      if (type == 4) {
        buffer.resize(filesz);
        if (pread(fd, buffer.data(), filesz, offset) != static_cast<ssize_t>(filesz)) return 3;
        for (size_t at = 0; at + 12 <= filesz;) {
          uint32_t namesz = load(&buffer[at], big), descsz = load(&buffer[at + 4], big);
          at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
          notes++;
        }
      } else if (type == 1) {
        unsigned char image[52];
        if (pread(fd, image, sizeof image, offset) < 0) return 3;
        if (flags & 1 || !(flags & 2))
          text += filesz;
        else
          data += filesz;
        bss += memsz > filesz ? memsz - filesz : 0;
      }
    }
    close(fd);
    uint64_t sum = text + data + bss;
    printf("%7llu\t%7llu\t%7llu\t%7llu\t%7llx\t%s (%llu notes)\n", static_cast<unsigned long long>(text),
           static_cast<unsigned long long>(data), static_cast<unsigned long long>(bss),
           static_cast<unsigned long long>(sum), static_cast<unsigned long long>(sum), argv[i],
           static_cast<unsigned long long>(notes));
  }
  return 0;
}
