// What size should make of an ELF32 file, worked out from its headers with
// the test tree's own reader (support/elf32_image.h): which headers the
// library turns into sections, the text, data and bss sums of the allocated
// ones, and the sizes of the common symbols.  Nothing here comes from the
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/elf32_image.h"

namespace elf32 {

enum : uint32_t {
  SHT_NULL = 0,
  SHT_PROGBITS = 1,
  SHT_SYMTAB = 2,
  SHT_STRTAB = 3,
  SHT_RELA = 4,
  SHT_NOBITS = 8,
  SHT_REL = 9,
  SHT_SHLIB = 10,
  SHT_SYMTAB_SHNDX = 18,
};
enum : uint32_t {
  SHF_WRITE = 0x1,
  SHF_ALLOC = 0x2,
  SHF_EXECINSTR = 0x4,
  SHF_COMPRESSED = 0x800,
};
enum : uint16_t { ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4 };
constexpr uint16_t SHN_COMMON = 0xfff2;

using section = zt::elf32_section;

struct file {
  zt::elf32_headers headers;
  std::string bytes;
};

// The headers of an ELF32 file whose section headers and contents lie
// within it; nothing for anything else.
inline std::optional<file> read(const std::string &bytes) {
  if (bytes.size() < 52 || bytes.compare(0, 5, "\x7f" "ELF\x01") != 0) return std::nullopt;
  file f{zt::read_elf32(bytes), bytes};
  const zt::elf32_headers &h = f.headers;
  if (h.sections.empty() || h.shoff > bytes.size() || (bytes.size() - h.shoff) / 40 < h.sections.size() ||
      h.shstrndx >= h.sections.size())
    return std::nullopt;
  for (const section &s : h.sections)
    if (s.type != SHT_NOBITS && (s.offset > bytes.size() || bytes.size() - s.offset < s.size)) return std::nullopt;
  return f;
}

// Index of the first header of a type, or 0.
inline unsigned first_of_type(const file &f, uint32_t type) {
  for (unsigned i = 1; i < f.headers.sections.size(); i++)
    if (f.headers.sections[i].type == type) return i;
  return 0;
}

// Whether the library makes a section of header i: not the symbol table and
// the string tables that serve only it and the section names, nor the
// relocations it attaches to the sections they apply to.
inline bool becomes_section(const file &f, unsigned i) {
  const auto &sections = f.headers.sections;
  const section &s = sections[i];
  unsigned symtab = first_of_type(f, SHT_SYMTAB);
  bool linked = f.headers.type == ET_EXEC || f.headers.type == ET_DYN;
  switch (s.type) {
    case SHT_NULL:
    case SHT_SHLIB:
    case SHT_SYMTAB_SHNDX:
      return false;
    case SHT_SYMTAB:
      return i == symtab && (s.flags & SHF_ALLOC) && f.headers.type == ET_DYN;
    case SHT_STRTAB:
      return i != f.headers.shstrndx && !(symtab && sections[symtab].link == i);
    case SHT_REL:
    case SHT_RELA: {
      bool attached = (!linked || !(s.flags & SHF_ALLOC)) && !(s.flags & SHF_COMPRESSED) && s.link != 0 &&
                      s.link == symtab && s.info != 0 && s.info < sections.size() &&
                      sections[s.info].type != SHT_REL && sections[s.info].type != SHT_RELA;
      return !attached;
    }
    default:
      return true;
  }
}

// What the library's flags make of a section.
inline bool allocated(const section &s) { return s.flags & SHF_ALLOC; }
inline bool code(const section &s) { return s.flags & SHF_EXECINSTR; }
inline bool read_only(const section &s) { return !(s.flags & SHF_WRITE); }
inline bool has_contents(const section &s) { return s.type != SHT_NOBITS; }
// A section with no flags at all: not allocated, writable, without contents.
inline bool flagless(const section &s) { return !allocated(s) && !read_only(s) && !has_contents(s); }

// Text, data and bss as the Berkeley style counts them (read-only data as
// text), or as the tavex style does (read-only data as data).
struct sums {
  uint64_t text = 0, data = 0, bss = 0;
};
inline sums allocated_sums(const file &f, bool readonly_is_text) {
  sums r;
  for (unsigned i = 1; i < f.headers.sections.size(); i++) {
    const section &s = f.headers.sections[i];
    if (!becomes_section(f, i) || !allocated(s)) continue;
    if (code(s) || (readonly_is_text && read_only(s)))
      r.text += s.size;
    else if (has_contents(s))
      r.data += s.size;
    else
      r.bss += s.size;
  }
  return r;
}

// The sum of the sizes of the symbols in the common section.
inline uint64_t common_total(const file &f) {
  unsigned symtab = first_of_type(f, SHT_SYMTAB);
  if (!symtab) return 0;
  const section &s = f.headers.sections[symtab];
  bool big = f.headers.big;
  uint64_t total = 0;
  for (uint32_t at = s.offset + 16; at + 16 <= s.offset + s.size; at += 16) {
    // st_shndx is the last 16 bits of the record.
    auto high = static_cast<unsigned char>(f.bytes[at + (big ? 14 : 15)]);
    auto low = static_cast<unsigned char>(f.bytes[at + (big ? 15 : 14)]);
    if ((high << 8 | low) == SHN_COMMON) total += zt::get_u32(f.bytes, at + 8, big);
  }
  return total;
}

}  // namespace elf32
