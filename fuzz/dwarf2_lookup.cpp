// Debug sections cut from the input, wrapped in an in-memory ARM ELF file
// with a .text, a .data and a few symbols, then asked for the source
// position of addresses across .text (with the inlined callers after
// each), for the declarations of the symbols, and once more after the
// reader is released.
//
// Input: a flags byte (bit 0 big-endian, bit 1 a relocatable object), the
// address of .text (4 bytes, little-endian), then chunks {section number
// (1 byte), length (2 bytes, little-endian), contents}.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "callback_file.h"
#include "quiet_messages.h"
#include "tests/support/elf32_image.cpp"  // the ELF32 image builder of the tests
#include "zaf/dwarf/dwarf2.h"
#include "zaf/libzaf.h"

namespace {

// The section number byte, modulo the nine names here, indexes this array, so 11 selects
// .debug_line (11 % 9 = 2). Reordering or adding names changes what existing inputs mean.
const char *const kSections[] = {".debug_info",    ".debug_abbrev", ".debug_line",
                                 ".debug_str",     ".debug_str_offsets", ".debug_addr",
                                 ".debug_line_str", ".debug_ranges", ".debug_rnglists"};
// Shared by the image builder and the lookups, so the probed offsets stay inside .text.
constexpr uint32_t kTextSize = 0x400;

std::string build_image(const uint8_t *data, size_t size, bool big, bool object, uint32_t text_address) {
  // ELF type 1 is relocatable and 2 executable; machine 40 is ARM.
  zt::elf32_builder b(big, object ? 1 : 2, 40);
  std::string text(kTextSize, '\0');
  uint32_t text_index = b.add(".text", 1, 0x6, text, 0, 0, 4, 0, object ? 0 : text_address);
  uint32_t data_index = b.add(".data", 1, 0x3, std::string(16, '\x01'), 0, 0, 4, 0, object ? 0 : 0x80000);
  std::string contents[sizeof kSections / sizeof kSections[0]];
  while (size >= 3) {
    unsigned which = data[0] % (sizeof kSections / sizeof kSections[0]);
    size_t length = data[1] | (size_t{data[2]} << 8);
    data += 3;
    size -= 3;
    // A chunk claiming more than is left takes the rest: a length of 0x200 with 10 bytes remaining
    // yields 10, and the loop ends.
    if (length > size) length = size;
    // Chunks naming the same section are joined in input order, so one section can be built from
    // several pieces.
    contents[which].append(reinterpret_cast<const char *>(data), length);
    data += length;
    size -= length;
  }
  // Sections that received no bytes are left out of the image rather than added empty.
  for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; i++)
    if (!contents[i].empty()) b.add(kSections[i], 1, 0, contents[i]);
  // Symbols: a file symbol, two functions, a data object.
  std::string strtab("\0fuzz.c\0f0\0f1\0v0\0", 17);
  auto sym = [&](uint32_t name, uint32_t value, uint32_t sym_size, unsigned info, uint32_t shndx) {
    return b.u32(name) + b.u32(value) + b.u32(sym_size) + std::string(1, static_cast<char>(info)) +
           std::string(1, '\0') + b.u16(shndx);
  };
  // Symbol values are section-relative in a relocatable object and absolute addresses in an
  // executable.
  uint32_t base = object ? 0 : text_address;
  // Sixteen zero bytes form the mandatory null symbol. The name offsets 1, 8, 11 and 14 point at
  // fuzz.c, f0, f1 and v0 in strtab, so editing that string means updating them.
  std::string symtab = std::string(16, '\0') + sym(1, 0, 0, 0x04, 0xfff1) +
                       sym(8, base, kTextSize / 2, 0x12, text_index) +
                       sym(11, base + kTextSize / 2, kTextSize / 2, 0x12, text_index) +
                       sym(14, object ? 0 : 0x80000, 4, 0x11, data_index);
  uint32_t strtab_index = b.add(".strtab", 3, 0, strtab);
  // The info value 2 is the index of the first global symbol: the null and file symbols before it
  // are local.
  b.add(".symtab", 2, 0, symtab, strtab_index, 2, 4, 16);
  return b.build();
}

void lookups(zaf_file *file, zaf_sym **symbols, uint32_t text_address) {
  dwarf2_reader_state **state = &zaf_elf_data(file)->dwarf2_state;
  zaf_sect *text = zaf_find_section(file, ".text");
  zaf_sect *data = zaf_find_section(file, ".data");
  if (!text || !data) return;
  (void)text_address;
  for (uint64_t offset = 0; offset < kTextSize; offset += 0x24) {
    const char *name, *function;
    unsigned line, discriminator;
    (void)_zaf_dwarf2_locate_line_ext(file, nullptr, symbols, nullptr, text, offset, &name, &function, &line,
                                      &discriminator, dwarf2_debug_section_names, state);
    // The cap of 64 callers ends the walk even if malformed input makes the chain loop.
    for (int i = 0; i < 64 && _zaf_dwarf2_next_inline_caller(file, &name, &function, &line, state); i++) {
    }
  }
  // Accepts a null array as well as a null-terminated one.
  for (zaf_sym **s = symbols; s && *s; s++) {
    const char *name, *function;
    unsigned line;
    if ((*s)->flags & (ZAF_SYM_FILE | ZAF_SYM_SECTION)) continue;
    (void)_zaf_dwarf2_locate_line(file, symbols, *s, (*s)->section, 0, &name, &function, &line, nullptr,
                                  dwarf2_debug_section_names, state);
  }
  const char *name, *function;
  unsigned line;
  (void)_zaf_dwarf2_locate_line(file, symbols, nullptr, data, 0, &name, &function, &line, nullptr,
                                dwarf2_debug_section_names, state);
  (void)_zaf_dwarf2_compute_symbol_bias(symbols, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size < 5) return 0;
  bool big = data[0] & 1, object = data[0] & 2;
  // Clearing the low two bits keeps .text 4-byte aligned: bytes 03 80 00 00 give 0x8000.
  uint32_t text_address = (data[1] | data[2] << 8 | data[3] << 16 | uint32_t{data[4]} << 24) & ~3u;
  // Leaves room for all of .text below the top of the 32-bit address space.
  if (text_address > 0x7ff00000) text_address = 0x1000;
  std::string image = build_image(data + 5, size - 5, big, object, text_address);
  // Only a pointer to the image bytes is stored here, so image must outlive the open file.
  fuzz::input in = {reinterpret_cast<const uint8_t *>(image.data()), image.size()};
  zaf_file *file = fuzz::open_input_file("fuzz.elf", nullptr, &in, true);
  if (!file) abort();
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT)) {
    long bytes = file->target->symtab_size(file);
    zaf_sym **symbols = bytes > 0 ? static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes))) : nullptr;
    // A failed read leaves an empty list, which lookups can still walk.
    if (symbols && file->target->read_symbols(file, symbols) < 0) symbols[0] = nullptr;
    lookups(file, symbols, text_address);
    _zaf_dwarf2_release_reader(file, &zaf_elf_data(file)->dwarf2_state);
    // Same file and symbols, but the reader state has just been released, so this pass covers
    // lookups after a release.
    lookups(file, symbols, text_address);
    _zaf_dwarf2_release_reader(file, &zaf_elf_data(file)->dwarf2_state);
    free(symbols);
  }
  (void)zaf_close_without_write(file);
  return 0;
}
