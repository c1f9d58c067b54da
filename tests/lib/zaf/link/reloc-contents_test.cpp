// Relocated section contents for tools: plain contents where nothing is to
// be relocated, the values a tool link gives debug fields of a relocatable
// object, silent failure for a relocation past its section, the state the
// file is left in on every path, and the dispatch of link orders.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "lib/zaf/dwarf/dwarf_support.h"
#include "lib/zaf/elf/elf_support.h"
#include "zaf/link/reloc.h"

namespace {

// The contents as the tool link gives them, or "<null>".
std::string relocated(zaf_file *file, zaf_sect *section, zaf_sym **symbols = nullptr) {
  unsigned char *bytes = zaf_section_contents_relocated(file, section, nullptr, symbols);
  if (!bytes) return "<null>";
  std::string out(reinterpret_cast<char *>(bytes), section->size);
  free(bytes);
  return out;
}

std::string plain(zaf_file *file, zaf_sect *section) {
  unsigned char *bytes = nullptr;
  if (!zaf_section_full_contents(file, section, &bytes) || !bytes) return "<null>";
  std::string out(reinterpret_cast<char *>(bytes), section->size);
  free(bytes);
  return out;
}

// Where every section of a file is placed, and the file's link slots.
struct placement {
  zaf_file *link_next;
  zaf_link_symtab *link_symtab;
  unsigned linker_output;
  std::vector<std::pair<zaf_sect *, uint64_t>> sections;
  bool operator==(const placement &) const = default;
};

placement placement_of(zaf_file *file) {
  placement p{file->link_next, file->link_symtab, file->linker_output, {}};
  for (zaf_sect *s = file->sections; s; s = s->next) p.sections.emplace_back(s->output_section, s->output_offset);
  return p;
}

// A little-endian ARM object whose debug fields hold R_ARM_ABS32
// relocations:
//   .debug_info   +0  6 against .debug_abbrev's section symbol
//                 +4  4 against f (0x10 in .text)
//                 +8  0x55 against the undefined u
//                 +12 7 against g (in .text.gone, which the test discards)
//   .debug_ranges +0  0x20 against g
//                 +4  8 against f
//                 +8  0x30 against u
std::string debug_object() {
  zt::elf32_builder b;
  uint32_t text = b.add(".text", 1, 6, std::string(0x40, '\0'), 0, 0, 4);
  uint32_t gone = b.add(".text.gone", 1, 6, std::string(0x10, '\0'), 0, 0, 4);
  uint32_t abbrev = b.add(".debug_abbrev", 1, 0, std::string(8, '\0'));
  uint32_t info = b.add(".debug_info", 1, 0, b.u32(6) + b.u32(4) + b.u32(0x55) + b.u32(7));
  uint32_t ranges = b.add(".debug_ranges", 1, 0, b.u32(0x20) + b.u32(8) + b.u32(0x30));
  std::string strtab("\0f\0g\0u\0", 7);
  auto sym = [&](uint32_t name, uint32_t value, uint32_t size, unsigned info_byte, uint32_t shndx) {
    return b.u32(name) + b.u32(value) + b.u32(size) + std::string(1, static_cast<char>(info_byte)) +
           std::string(1, '\0') + b.u16(shndx);
  };
  std::string symtab = std::string(16, '\0') + sym(0, 0, 0, 0x03, abbrev) + sym(1, 0x10, 8, 0x12, text) +
                       sym(3, 4, 4, 0x12, gone) + sym(5, 0, 0, 0x10, 0);
  uint32_t strtab_index = b.add(".strtab", 3, 0, strtab);
  uint32_t symtab_index = b.add(".symtab", 2, 0, symtab, strtab_index, 2, 4, 16);
  auto rel = [&](uint32_t offset, uint32_t symbol) { return b.u32(offset) + b.u32(symbol << 8 | 2); };
  b.add(".rel.debug_info", 9, 0, rel(0, 1) + rel(4, 2) + rel(8, 4) + rel(12, 3), symtab_index, info, 4, 8);
  b.add(".rel.debug_ranges", 9, 0, rel(0, 3) + rel(4, 2) + rel(8, 4), symtab_index, ranges, 4, 8);
  return b.build();
}

std::string words(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; i++) out += static_cast<char>(v >> (8 * i));
  return out;
}

using RelocatedContentsTest = zt::symbol_test;

TEST_F(RelocatedContentsTest, PlainContentsWithoutALink) {
  // An executable, and a section of an object without relocations: the
  // contents as stored, read into the caller's buffer without allocating
  // (so no link is set up: its first allocation is made to fail).
  struct plain_case {
    const char *fixture;
    const char *section;
  };
  for (const plain_case &c : std::vector<plain_case>{{"dwarf-v4-O0.elf", ".debug_info"},
                                                     {"locus-fs-v4.o", ".debug_abbrev"},
                                                     {"locus-fs-v4.o", ".debug_str"}}) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.section);
    zaf_file *file = open_image(zt::fixture_bytes(c.fixture));
    ASSERT_NE(file, nullptr);
    zaf_sect *s = zaf_find_section(file, c.section);
    ASSERT_NE(s, nullptr);
    std::string expected = plain(file, s);
    std::string buffer(s->size, '\x5a');
    placement before = placement_of(file);
    _zaf_fail_heap_allocation(1);
    unsigned char *got =
        zaf_section_contents_relocated(file, s, reinterpret_cast<unsigned char *>(buffer.data()), nullptr);
    _zaf_fail_heap_allocation(0);
    EXPECT_EQ(got, reinterpret_cast<unsigned char *>(buffer.data()));
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(relocated(file, s), expected);
    EXPECT_TRUE(placement_of(file) == before);
  }
}

TEST_F(RelocatedContentsTest, DebugFieldsOfAnObject) {
  zaf_file *file = open_image(debug_object());
  ASSERT_NE(file, nullptr);
  zaf_sect *gone = zaf_find_section(file, ".text.gone");
  zaf_sect *text = zaf_find_section(file, ".text");
  ASSERT_NE(gone, nullptr);
  // The link dropped .text.gone; .text sits at 0x100 in an output section
  // of its own.
  gone->output_section = &zaf_abs_section;
  text->output_section = text;
  text->output_offset = 0x100;
  file->link_next = file;
  placement before = placement_of(file);
  // The in-place addend against the section symbol; f's value (and .text's
  // place) added; undefined and discarded targets cleared, to 1 in
  // .debug_ranges.
  EXPECT_EQ(relocated(file, zaf_find_section(file, ".debug_info")), words({6, 4 + 0x10 + 0x100, 0, 0}));
  EXPECT_TRUE(placement_of(file) == before);
  EXPECT_EQ(relocated(file, zaf_find_section(file, ".debug_ranges")), words({1, 8 + 0x10 + 0x100, 1}));
  EXPECT_TRUE(placement_of(file) == before);
  EXPECT_TRUE(zt::recorded_messages.empty());
  gone->output_section = nullptr;
  text->output_section = nullptr;
  text->output_offset = 0;
  file->link_next = nullptr;
}

TEST_F(RelocatedContentsTest, EveryPathRestoresTheFile) {
  // Each heap allocation of the call made to fail in turn, the save area's
  // among them: null or the right contents, and the file as it was.
  zaf_file *file = open_image(debug_object());
  ASSERT_NE(file, nullptr);
  zaf_sect *info = zaf_find_section(file, ".debug_info");
  zaf_sect *text = zaf_find_section(file, ".text");
  text->output_section = text;
  text->output_offset = 0x100;
  file->link_next = file;
  placement before = placement_of(file);
  int failures = 0;
  for (unsigned n = 1; n < 64; n++) {
    SCOPED_TRACE(n);
    _zaf_fail_heap_allocation(n);
    unsigned char *bytes = zaf_section_contents_relocated(file, info, nullptr, nullptr);
    bool injected = bytes == nullptr;
    _zaf_fail_heap_allocation(0);
    EXPECT_TRUE(placement_of(file) == before);
    if (injected) {
      failures++;
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), info->size), words({6, 4 + 0x10 + 0x100, 0, 7 + 4}));
    free(bytes);
    break;
  }
  EXPECT_GE(failures, 2);  // the link table, the save area
  text->output_section = nullptr;
  text->output_offset = 0;
  file->link_next = nullptr;
}

TEST_F(RelocatedContentsTest, ARelocationPastTheSectionEndFailsSilently) {
  zt::elf_image image("locus-fs-v4.o");
  unsigned rel = image.section_named(".rel.debug_line");
  unsigned line = image.section_named(".debug_line");
  ASSERT_NE(rel, 0u);
  image.put(image.section_field(rel, zt::elf_image::sh_offset), 4,
            image.section_field(line, zt::elf_image::sh_size));
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
  zaf_sect *s = zaf_find_section(file, ".debug_line");
  placement before = placement_of(file);
  EXPECT_EQ(relocated(file, s, symbols), "<null>");
  EXPECT_TRUE(placement_of(file) == before);
  // No line table: the function alone, at line 0.
  const char *name = nullptr, *function = nullptr;
  unsigned at = 99, discriminator = 0;
  (void)file->target->nearest_line(file, symbols, zaf_find_section(file, ".text.dl_plain"), 0, &name, &function,
                                   &at, &discriminator);
  EXPECT_EQ(at, 0u);
  for (const std::string &m : zt::recorded_messages) EXPECT_EQ(m.find("relocation"), std::string::npos) << m;
}

// A link's callbacks that record what they are told.
std::vector<std::string> link_reports;
void report_undefined(zaf_link_params *, const char *name, zaf_file *, zaf_sect *section, uint64_t address,
                      bool is_error) {
  link_reports.push_back(std::string("undefined ") + name + " in " + section->name + " at " +
                         std::to_string(address) + (is_error ? " (error)" : ""));
}
void report_error(const char *format, ...) { link_reports.push_back(format); }

TEST_F(RelocatedContentsTest, ALinkHearsOfUndefinedSymbolsAndBadPlaces) {
  // A data section (not debugging) of a final link whose output is not its
  // input: an undefined target is reported, not cleared; a place past the
  // section's end fails the section.
  zt::elf32_builder b;
  uint32_t data = b.add(".data", 1, 3, b.u32(0x11) + b.u32(0x22), 0, 0, 4);
  std::string strtab("\0u\0", 3);
  std::string symtab = std::string(16, '\0') + b.u32(1) + b.u32(0) + b.u32(0) + std::string(1, '\x10') +
                       std::string(1, '\0') + b.u16(0);
  uint32_t strtab_index = b.add(".strtab", 3, 0, strtab);
  uint32_t symtab_index = b.add(".symtab", 2, 0, symtab, strtab_index, 1, 4, 16);
  auto rel = [&](uint32_t offset) { return b.u32(offset) + b.u32(1 << 8 | 2); };
  b.add(".rel.data", 9, 0, rel(4), symtab_index, data, 4, 8);
  std::string good = b.build();
  zaf_file *file = open_image(good);
  ASSERT_NE(file, nullptr);
  ASSERT_GT(read_symbols(file), 0);
  zaf_link_callbacks callbacks{};
  callbacks.undefined_symbol = report_undefined;
  callbacks.error_message = report_error;
  zaf_link_params params{};
  params.output = file;
  params.callbacks = &callbacks;
  zaf_sect *section = zaf_find_section(file, ".data");
  zaf_link_order order{};
  order.kind = ZAF_LINK_ORDER_INDIRECT;
  order.size = section->size;
  order.u.indirect.section = section;
  link_reports.clear();
  unsigned char *bytes = _zaf_generic_relocated_contents(file, &params, &order, nullptr, false, symbols);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 8), words({0x11, 0x22}));
  free(bytes);
  EXPECT_EQ(link_reports, std::vector<std::string>{"undefined u in .data at 4 (error)"});

  std::string past = good;
  // The one record's offset (the .rel.data contents come before the
  // section headers): moved past the section.
  zt::elf32_headers h = zt::read_elf32(past);
  for (const zt::elf32_section &s : h.sections)
    if (s.name == ".rel.data") zt::put_u32(past, s.offset, 8, false);
  zaf_file *moved = open_image(past);
  ASSERT_NE(moved, nullptr);
  ASSERT_GT(read_symbols(moved), 0);
  params.output = moved;
  order.u.indirect.section = zaf_find_section(moved, ".data");
  link_reports.clear();
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(_zaf_generic_relocated_contents(moved, &params, &order, nullptr, false, symbols), nullptr);
  EXPECT_EQ(link_reports, std::vector<std::string>{"%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n"});
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);  // the failed link says why in its status too
}

// ---- Link orders ---------------------------------------------------------------------------

struct recorded_call {
  const char *slot = nullptr;
  zaf_file *output = nullptr;
  zaf_link_params *params = nullptr;
  zaf_link_order *order = nullptr;
  unsigned char *buffer = nullptr;
  bool relocatable = false;
  zaf_sym **symbols = nullptr;
};
recorded_call last_call;

unsigned char *record_input(zaf_file *output, zaf_link_params *params, zaf_link_order *order, unsigned char *buffer,
                            bool relocatable, zaf_sym **symbols) {
  last_call = {"input", output, params, order, buffer, relocatable, symbols};
  return buffer;
}
unsigned char *record_output(zaf_file *output, zaf_link_params *params, zaf_link_order *order,
                             unsigned char *buffer, bool relocatable, zaf_sym **symbols) {
  last_call = {"output", output, params, order, buffer, relocatable, symbols};
  return buffer;
}

TEST_F(RelocatedContentsTest, FetchingGoesToTheOwnerOfAnIndirectOrder) {
  zaf_file *input = open_image(zt::fixture_bytes("demo-le.o"));
  zaf_file *output = open_image(zt::fixture_bytes("demo-be.o"));
  ASSERT_NE(input, nullptr);
  ASSERT_NE(output, nullptr);
  const zaf_target_ops *input_ops = input->target, *output_ops = output->target;
  zaf_target_ops in = *input_ops, out = *output_ops;
  in.relocated_contents = record_input;
  out.relocated_contents = record_output;
  input->target = &in;
  output->target = &out;
  zaf_link_params params{};
  unsigned char buffer[4];
  zaf_sym *none[1] = {nullptr};
  for (zaf_link_order_kind kind : {ZAF_LINK_ORDER_INDIRECT, ZAF_LINK_ORDER_DATA, ZAF_LINK_ORDER_SYMBOL_RELOC}) {
    SCOPED_TRACE(kind);
    zaf_link_order order{};
    order.kind = kind;
    if (kind == ZAF_LINK_ORDER_INDIRECT) order.u.indirect.section = input->sections;
    last_call = {};
    EXPECT_EQ(zaf_fetch_relocated_contents(output, &params, &order, buffer, true, none), buffer);
    EXPECT_STREQ(last_call.slot, kind == ZAF_LINK_ORDER_INDIRECT ? "input" : "output");
    EXPECT_EQ(last_call.output, output);
    EXPECT_EQ(last_call.params, &params);
    EXPECT_EQ(last_call.order, &order);
    EXPECT_TRUE(last_call.relocatable);
    EXPECT_EQ(last_call.symbols, none);
  }
  input->target = input_ops;
  output->target = output_ops;
}

TEST_F(RelocatedContentsTest, TheVectorsRelocateThroughTheGenericSlot) {
  zaf_file *file = open_image(zt::fixture_bytes("demo-le.o"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->target->relocated_contents, _zaf_generic_relocated_contents);
}

}  // namespace
