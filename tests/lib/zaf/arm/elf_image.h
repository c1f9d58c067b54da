// A fixture's ELF32 bytes held in memory for tests that damage them: its
// section headers and symbols found and patched by their standard offsets
// (through the shared ELF32 image reader, not the library), then opened
// with zt::image_file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"

namespace zt {

// An ARM architecture note in the given byte order: the three words
// (namesz, descsz, type 1), the name field and the description field as
// given.
inline std::vector<unsigned char> arm_note(bool big, uint32_t namesz, uint32_t descsz, const std::string &name,
                                           const std::string &desc) {
  std::vector<unsigned char> bytes;
  for (uint32_t word : {namesz, descsz, uint32_t{1}}) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<unsigned char>(word >> (8 * (big ? 3 - i : i))));
  }
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), desc.begin(), desc.end());
  return bytes;
}

struct elf_image {
  std::string bytes;
  elf32_headers headers;
  bool big;

  explicit elf_image(const std::string &fixture_name)
      : bytes(fixture_bytes(fixture_name)), headers(read_elf32(bytes)), big(headers.big) {}

  // The 32-bit field at offset; a 16- or 32-bit field written there.
  uint32_t get(size_t offset) const { return get_u32(bytes, offset, big); }
  void put(size_t offset, unsigned width, uint32_t value) {
    if (width == 2)
      put_u16(bytes, offset, value, big);
    else
      put_u32(bytes, offset, value, big);
  }

  // Section headers: the first of that name or type (0 when none), and
  // their fields by offset in the header.
  unsigned section_named(const std::string &name) const {
    for (unsigned i = 1; i < headers.sections.size(); i++)
      if (headers.sections[i].name == name) return i;
    return 0;
  }
  unsigned section_of_type(uint32_t type) const {
    for (unsigned i = 1; i < headers.sections.size(); i++)
      if (headers.sections[i].type == type) return i;
    return 0;
  }
  enum field : size_t { sh_type = 4, sh_flags = 8, sh_offset = 16, sh_size = 20, sh_link = 24, sh_info = 28,
                        sh_entsize = 36 };
  uint32_t section_field(unsigned index, field f) const { return get(headers.shoff + 40 * index + f); }
  void set_section_field(unsigned index, field f, uint32_t value) { put(headers.shoff + 40 * index + f, 4, value); }

  // Symbols of the table in section table: where symbol index lies, and
  // the first symbol of that name (0 when none).
  size_t symbol(unsigned table, unsigned index) const { return headers.sections[table].offset + 16 * index; }
  unsigned symbol_named(unsigned table, const std::string &name) const {
    const elf32_section &strings = headers.sections[headers.sections[table].link];
    for (unsigned i = 1; i < headers.sections[table].size / 16; i++)
      if (bytes.c_str() + strings.offset + get(symbol(table, i)) == name) return i;
    return 0;
  }
};

}  // namespace zt
