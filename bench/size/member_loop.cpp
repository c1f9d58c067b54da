// The floor for size over archives: for each archive named on the command
// line, open it, walk its member headers ("ar" format: the symbol map and
// the long-name table are passed over, a "/N" name is looked up in the
// latter), pread each member's ELF32 header and section headers, add up the
// allocated sections as text, data and bss, and print one line as size does
// for a member.  No symbols, no checks beyond what keeps the reads in bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t load(const unsigned char *p, bool big, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | p[big ? i : bytes - 1 - i];
  return v;
}

// The sums of one member at offset `at`; false when it is no ELF32 file.
bool member_sums(int fd, uint64_t at, uint64_t *text, uint64_t *data, uint64_t *bss,
                 std::vector<unsigned char> &headers) {
  unsigned char ehdr[52];
  if (pread(fd, ehdr, sizeof ehdr, static_cast<off_t>(at)) != sizeof ehdr || memcmp(ehdr, "\x7f" "ELF\x01", 5) != 0)
    return false;
  bool big = ehdr[5] == 2;
  uint32_t shoff = load(ehdr + 32, big, 4);
  uint32_t count = load(ehdr + 48, big, 2);
  headers.resize(size_t{count} * 40);
  if (pread(fd, headers.data(), headers.size(), static_cast<off_t>(at + shoff)) !=
      static_cast<ssize_t>(headers.size()))
    return false;
  *text = *data = *bss = 0;
  for (uint32_t s = 0; s < count; s++) {
    const unsigned char *h = headers.data() + 40 * s;
    uint32_t type = load(h + 4, big, 4), flags = load(h + 8, big, 4), size = load(h + 20, big, 4);
    if (!(flags & 0x2)) continue;  // SHF_ALLOC
    if ((flags & 0x4) || !(flags & 0x1))
      *text += size;
    else if (type != 8)  // not SHT_NOBITS
      *data += size;
    else
      *bss += size;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<unsigned char> headers;
  std::string long_names;
  int status = 0;
  puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  for (int i = 1; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY);
    struct stat st;
    char magic[8];
    if (fd < 0 || fstat(fd, &st) != 0 || pread(fd, magic, 8, 0) != 8 || memcmp(magic, "!<arch>\n", 8) != 0) {
      fprintf(stderr, "%s: not an archive\n", argv[i]);
      status = 2;
      if (fd >= 0) close(fd);
      continue;
    }
    uint64_t end = static_cast<uint64_t>(st.st_size);
    long_names.clear();
    for (uint64_t at = 8; at + 60 <= end;) {
      char header[61];
      if (pread(fd, header, 60, static_cast<off_t>(at)) != 60) break;
      header[60] = '\0';
      uint64_t size = strtoull(header + 48, nullptr, 10);
      uint64_t data_at = at + 60;
      at = data_at + size + (size & 1);
      if (header[0] == '/' && header[1] == ' ') continue;  // the symbol map
      if (header[0] == '/' && header[1] == '/') {            // the long-name table
        long_names.resize(size);
        if (pread(fd, long_names.data(), size, static_cast<off_t>(data_at)) != static_cast<ssize_t>(size)) break;
        continue;
      }
      std::string name;
      if (header[0] == '/') {
        size_t offset = strtoul(header + 1, nullptr, 10);
        size_t stop = long_names.find("/\n", offset);
        name = offset < long_names.size() ? long_names.substr(offset, stop - offset) : "";
      } else {
        const char *slash = static_cast<const char *>(memchr(header, '/', 16));
        name.assign(header, slash ? static_cast<size_t>(slash - header) : 16);
      }
      uint64_t text, data, bss;
      if (!member_sums(fd, data_at, &text, &data, &bss, headers)) {
        fprintf(stderr, "%s(%s): not an ELF32 file\n", argv[i], name.c_str());
        status = 3;
        continue;
      }
      uint64_t sum = text + data + bss;
      printf("%7lu\t%7lu\t%7lu\t%7lu\t%7lx\t%s (ex %s)\n", static_cast<unsigned long>(text),
             static_cast<unsigned long>(data), static_cast<unsigned long>(bss), static_cast<unsigned long>(sum),
             static_cast<unsigned long>(sum), name.c_str(), argv[i]);
    }
    close(fd);
  }
  return status;
}
