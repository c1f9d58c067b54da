// The in-memory ARM ELF file of the DWARF 1 and stabs targets: a .text of
// 0x400 bytes, a .data, a few symbols, and sections cut from the input.
//
// Input: a flags byte (bit 0 big-endian, bit 1 a relocatable object), then
// chunks {section number (1 byte), length (2 bytes, little-endian),
// contents}.  Section numbers pick from the target's names; a name
// "rel:N" makes an SHT_REL section applying to the N-th name (objects
// only), whose records hold symbol indexes into the four symbols.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "callback_file.h"
#include "tests/support/elf32_image.cpp"  // the ELF32 image builder of the tests
#include "zaf/libzaf.h"

namespace fuzz {

inline constexpr uint32_t kLegacyTextSize = 0x400;
inline constexpr uint32_t kLegacyTextAddress = 0x8000;

inline std::string build_legacy_image(const uint8_t *data, size_t size, const std::vector<const char *> &names,
                                      bool big, bool object) {
  zt::elf32_builder b(big, object ? 1 : 2, 40);
  uint32_t text_index =
      b.add(".text", 1, 0x6, std::string(kLegacyTextSize, '\0'), 0, 0, 4, 0, object ? 0 : kLegacyTextAddress);
  uint32_t data_index = b.add(".data", 1, 0x3, std::string(16, '\x01'), 0, 0, 4, 0, object ? 0 : 0x80000);
  std::vector<std::string> contents(names.size());
  std::vector<bool> present(names.size(), false);
  while (size >= 3) {
    size_t which = data[0] % names.size();
    size_t length = data[1] | (size_t{data[2]} << 8);
    data += 3;
    size -= 3;
    if (length > size) length = size;
    contents[which].append(reinterpret_cast<const char *>(data), length);
    present[which] = true;
    data += length;
    size -= length;
  }
  std::vector<uint32_t> index(names.size(), 0);
  for (size_t i = 0; i < names.size(); i++)
    if (present[i] && std::string(names[i]).rfind("rel:", 0) != 0) index[i] = b.add(names[i], 1, 0, contents[i]);
  std::string strtab("\0fuzz.c\0f0\0f1\0v0\0", 17);
  auto sym = [&](uint32_t name, uint32_t value, uint32_t sym_size, unsigned info, uint32_t shndx) {
    return b.u32(name) + b.u32(value) + b.u32(sym_size) + std::string(1, static_cast<char>(info)) +
           std::string(1, '\0') + b.u16(shndx);
  };
  uint32_t base = object ? 0 : kLegacyTextAddress;
  std::string symtab = std::string(16, '\0') + sym(1, 0, 0, 0x04, 0xfff1) +
                       sym(8, base, kLegacyTextSize / 2, 0x12, text_index) +
                       sym(11, base + kLegacyTextSize / 2, kLegacyTextSize / 2, 0x12, text_index) +
                       sym(14, object ? 0 : 0x80000, 4, 0x11, data_index);
  uint32_t strtab_index = b.add(".strtab", 3, 0, strtab);
  uint32_t symtab_index = b.add(".symtab", 2, 0, symtab, strtab_index, 2, 4, 16);
  if (object) {
    for (size_t i = 0; i < names.size(); i++) {
      std::string name = names[i];
      if (!present[i] || name.rfind("rel:", 0) != 0) continue;
      size_t target = static_cast<size_t>(atoi(name.c_str() + 4));
      if (target >= names.size() || !index[target]) continue;
      std::string records = contents[i].substr(0, contents[i].size() / 8 * 8);
      b.add(std::string(".rel") + names[target], 9, 0, records, symtab_index, index[target], 4, 8);
    }
  }
  return b.build();
}

// Opens the image as an object with its symbols and runs round(file,
// symbols) twice; release(file) follows each round.
template <typename Round, typename Release>
void run_legacy_rounds(const std::string &image, Round round, Release release) {
  input in = {reinterpret_cast<const uint8_t *>(image.data()), image.size()};
  zaf_file *file = open_input_file("fuzz.elf", nullptr, &in, true);
  if (!file) abort();
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT)) {
    long bytes = file->target->symtab_size(file);
    zaf_sym **symbols = bytes > 0 ? static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes))) : nullptr;
    if (symbols && file->target->read_symbols(file, symbols) < 0) symbols[0] = nullptr;
    for (int i = 0; i < 2; i++) {
      round(file, symbols);
      release(file);
    }
    free(symbols);
  }
  (void)zaf_close_without_write(file);
}

}  // namespace fuzz
