// Writes a relocatable object of COUNT small code sections (".text.f0",
// ".text.f1", ...; four bytes and one local symbol each) through the
// library, and prints the time of building the file in memory and of
// closing it (layout and writing), in milliseconds.
//
// usage: bench_write_sections OUT COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zaf/libzaf.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  long count = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
  if (count <= 0) {
    fprintf(stderr, "usage: %s OUT COUNT\n", argv[0]);
    return 2;
  }
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  constexpr uint32_t code = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY;
  static const unsigned char nop[4] = {0x00, 0xf0, 0x20, 0xe3};

  auto start = std::chrono::steady_clock::now();
  zaf_file *out = zaf_open_mode(argv[1], "elf32-littlearm", "w", -1);
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return 1;
  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<zaf_sect *> sections(static_cast<size_t>(count));
  std::vector<zaf_sym *> symbols(static_cast<size_t>(count));
  for (long i = 0; i < count; i++) {
    names[i] = ".text.f" + std::to_string(i);
    zaf_sect *s = zaf_new_section_always_flags(out, names[i].c_str(), code);
    if (!s || !zaf_section_assign_size(s, sizeof nop)) return 1;
    s->align_power = 2;
    sections[i] = s;
    zaf_sym *sym = out->target->new_symbol(out);
    if (!sym) return 1;
    sym->name = names[i].c_str() + 6;
    sym->section = s;
    sym->value = 0;
    sym->flags = ZAF_SYM_LOCAL | ZAF_SYM_FUNC;
    symbols[i] = sym;
  }
  if (!zaf_install_symbols(out, symbols.data(), static_cast<uint32_t>(count))) return 1;
  for (zaf_sect *s : sections)
    if (!zaf_section_write_contents(out, s, nop, 0, sizeof nop)) return 1;
  double build = ms_since(start);
  start = std::chrono::steady_clock::now();
  if (!zaf_close_file(out)) return 1;
  double close = ms_since(start);
  printf("%ld %.1f %.1f\n", count, build, close);
  return 0;
}
