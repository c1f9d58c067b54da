// Dynamic symbols with versions: the library reading a shared object's
// dynamic symbols and asking each its version name, beside a loop that
// reads .dynsym, .dynstr, .gnu.version and .gnu.version_d itself and finds
// each symbol's name and version name.  Prints the best of twenty runs of
// each in milliseconds and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zaf/libzaf.h"

namespace {

uint32_t u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The library: returns the total length of the names and version names.
size_t with_library(const char *path) {
  zaf_file *file = zaf_open_input(path, "elf32-littlearm");
  if (!file || !zaf_identify_format(file, ZAF_FORMAT_OBJECT)) {
    fprintf(stderr, "%s: not recognised\n", path);
    exit(1);
  }
  long bytes = file->target->dyn_symtab_size(file);
  auto **symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
  long count = file->target->read_dyn_symbols(file, symbols);
  size_t total = 0;
  for (long i = 0; i < count; i++) {
    bool hidden;
    const char *version = file->target->symbol_version_text(file, symbols[i], true, &hidden);
    total += strlen(symbols[i]->name) + (version ? strlen(version) : 0);
  }
  free(symbols);
  (void)zaf_close_file(file);
  return total;
}

std::vector<unsigned char> read_range(int fd, uint32_t offset, uint32_t size) {
  std::vector<unsigned char> out(size);
  if (pread(fd, out.data(), size, offset) != static_cast<ssize_t>(size)) exit(1);
  return out;
}

// The loop: little-endian files with section headers only.
size_t with_loop(const char *path) {
  int fd = open(path, O_RDONLY);
  unsigned char ehdr[52];
  if (fd < 0 || pread(fd, ehdr, 52, 0) != 52) exit(1);
  uint32_t shoff = u32(ehdr + 32), shnum = u16(ehdr + 48);
  std::vector<unsigned char> headers = read_range(fd, shoff, shnum * 40);
  const unsigned char *dynsym = nullptr, *versym = nullptr, *verdef = nullptr;
  for (uint32_t i = 0; i < shnum; i++) {
    uint32_t type = u32(&headers[i * 40 + 4]);
    if (type == 11) dynsym = &headers[i * 40];
    if (type == 0x6fffffff) versym = &headers[i * 40];
    if (type == 0x6ffffffd) verdef = &headers[i * 40];
  }
  if (!dynsym || !versym || !verdef) exit(1);
  const unsigned char *dynstr = &headers[u32(dynsym + 24) * 40];
  std::vector<unsigned char> symbols = read_range(fd, u32(dynsym + 16), u32(dynsym + 20));
  std::vector<unsigned char> strings = read_range(fd, u32(dynstr + 16), u32(dynstr + 20));
  std::vector<unsigned char> versions = read_range(fd, u32(versym + 16), u32(versym + 20));
  std::vector<unsigned char> defs = read_range(fd, u32(verdef + 16), u32(verdef + 20));
  close(fd);
  std::vector<const char *> names(1, "");
  for (size_t at = 0;;) {
    uint16_t index = u16(&defs[at + 4]);
    if (names.size() <= index) names.resize(index + 1u, "");
    names[index] = reinterpret_cast<const char *>(&strings[u32(&defs[at + u32(&defs[at + 12])])]);
    uint32_t next = u32(&defs[at + 16]);
    if (next == 0) break;
    at += next;
  }
  size_t total = 0;
  size_t count = symbols.size() / 16;
  for (size_t i = 1; i < count; i++) {
    const char *name = reinterpret_cast<const char *>(&strings[u32(&symbols[i * 16])]);
    uint16_t version = u16(&versions[i * 2]) & 0x7fff;
    total += strlen(name) + (version < names.size() ? strlen(names[version]) : 0);
  }
  return total;
}

template <typename F>
double best_ms(F run, size_t *result) {
  double best = 1e30;
  for (int i = 0; i < 20; i++) {
    auto t0 = std::chrono::steady_clock::now();
    *result = run();
    auto t1 = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SHARED-OBJECT\n", argv[0]);
    return 2;
  }
  (void)zaf_initialize();
  size_t library_total = 0, loop_total = 0;
  double loop = best_ms([&] { return with_loop(argv[1]); }, &loop_total);
  double library = best_ms([&] { return with_library(argv[1]); }, &library_total);
  printf("%-28s %10s %10s %8s\n", "input", "loop ms", "zaf ms", "x loop");
  printf("%-28s %10.1f %10.1f %8.2f\n", "dynamic symbols, versions", loop, library, library / loop);
  // Base and each symbol's version are named alike by both: the totals
  // differ only by the library's "Base" text, which no symbol here uses.
  if (library_total != loop_total) fprintf(stderr, "totals differ: %zu %zu\n", library_total, loop_total);
  return 0;
}
