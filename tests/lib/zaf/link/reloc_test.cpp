// The relocation engine on buffers (fields, overflow checks, storing
// values, clearing fields, applying entries) in both byte orders, and the
// relocation codes with the generic relocation and link defaults.

#include "zaf/link/reloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using zt::image_file;

// All 64 bits set: -1 when read as signed, the largest value when unsigned. It doubles as the mask
// of an 8-byte field, which a shift by 64 bits could not produce.
constexpr uint64_t NEG = ~uint64_t{0};

// A descriptor of the engine's shape, without a special function.
zaf_reloc_desc field_desc(unsigned bytes, unsigned bits, unsigned value_shift, zaf_overflow_kind overflow,
                          uint64_t mask, bool pc_rel = false) {
  // Start from a named descriptor so that fields not set below, such as the special function, keep
  // the values zaf_named_desc gives them.
  zaf_reloc_desc d = zaf_named_desc("TEST");
  d.field_bytes = bytes;
  d.value_bits = bits;
  d.value_shift = value_shift;
  d.overflow_kind = overflow;
  d.pc_rel = pc_rel;
  // With both flags set, the place's own offset is subtracted as well as its section's address.
  // The "pc-relative" row of applying_entries shows the two steps: - 0x1040 for the section, then
  // - 4 for the offset.
  d.pcrel_to_place = pc_rel;
  // One mask serves both directions: the bits that supply the in-place addend are the bits that
  // receive the sum, and bits outside it survive. With 0xffff over 0xabcd0000, the upper half
  // 0xabcd stays.
  d.read_mask = mask;
  d.write_mask = mask;
  return d;
}

// An ARM object of either byte order, opened through detection.
class reloc_engine : public zt::recording_test, public testing::WithParamInterface<bool> {
 protected:
  // The base fixture is set up first, then the object is opened. A fatal failure here makes gtest
  // skip the test body, so bodies can use file without checking it. The parameter is true for
  // big-endian.
  void SetUp() override {
    recording_test::SetUp();
    image = std::make_unique<image_file>(zt::fixture_bytes(GetParam() ? "demo-be.o" : "demo-le.o"));
    ASSERT_NE(image->detect(), "");
    file = image->get();
  }
  // Bytes of a 32-bit value in the file's order.
  std::string word(uint32_t value) const {
    // Expected bytes are built in the order the engine must use, so tables can hold plain numbers
    // and still compare raw buffers in both runs.
    std::string out(4, '\0');
    if (GetParam())
      zaf_store_be32(value, out.data());
    else
      zaf_store_le32(value, out.data());
    return out;
  }

  // Owns the opened object. The file pointer below is borrowed from it and is valid just as long
  // as image lives.
  std::unique_ptr<image_file> image;
  zaf_file *file = nullptr;
};

// testing::Bool() yields false and true, so each TEST_P runs twice, once for each byte order.
INSTANTIATE_TEST_SUITE_P(orders, reloc_engine, testing::Bool(),
                         [](const auto &info) { return info.param ? "big" : "little"; });

// A signed field of 24 bits shifted by 2 holds -2^25 to 2^25 - 4. 33554428 >> 2 is 0x7fffff, the
// largest 24-bit signed number, while 33554432 >> 2 is 0x800000, one too many. A bit-field accepts
// a value that fits either as signed or as unsigned, hence both 0xffff and -0x8000 pass for 16
// bits.
TEST(reloc_overflow, cases) {
  struct row {
    zaf_overflow_kind kind;
    unsigned bits, shift, address_bits;
    uint64_t value;
    zaf_reloc_status expected;
  };
  const zaf_reloc_status OK = ZAF_RELOC_ST_OK, OVF = ZAF_RELOC_ST_OVERFLOW;
  const row rows[] = {
      // A 32-bit bit-field in a 32-bit file: the address mask drops the rest.
      {ZAF_OVERFLOW_BITFIELD, 32, 0, 32, 0xffffffff, OK},
      {ZAF_OVERFLOW_BITFIELD, 32, 0, 32, 0x80000000, OK},
      {ZAF_OVERFLOW_BITFIELD, 32, 0, 32, 0x100000000, OK},
      {ZAF_OVERFLOW_BITFIELD, 16, 0, 32, 0xffff, OK},
      {ZAF_OVERFLOW_BITFIELD, 16, 0, 32, 0xffffffffffff8000, OK},
      {ZAF_OVERFLOW_BITFIELD, 16, 0, 32, 0x10000, OVF},
      // A 24-bit branch counting words.
      {ZAF_OVERFLOW_SIGNED, 24, 2, 32, static_cast<uint64_t>(-33554432), OK},
      {ZAF_OVERFLOW_SIGNED, 24, 2, 32, 33554428, OK},
      {ZAF_OVERFLOW_SIGNED, 24, 2, 32, 33554432, OVF},
      {ZAF_OVERFLOW_SIGNED, 24, 2, 32, static_cast<uint64_t>(-33554436), OVF},
      {ZAF_OVERFLOW_UNSIGNED, 8, 0, 32, 0xff, OK},
      {ZAF_OVERFLOW_UNSIGNED, 8, 0, 32, 0x100, OVF},
      {ZAF_OVERFLOW_NONE, 8, 0, 32, NEG, OK},
      // Widths of 0 and 64 bits.
      {ZAF_OVERFLOW_SIGNED, 0, 0, 32, NEG, OK},
      {ZAF_OVERFLOW_BITFIELD, 64, 0, 64, NEG, OK},
      {ZAF_OVERFLOW_UNSIGNED, 64, 0, 0, NEG, OK},
  };
  // The stream prints every input of the row, since a bare status mismatch would not tell which
  // one failed.
  for (const row &r : rows)
    EXPECT_EQ(zaf_check_overflow(r.kind, r.bits, r.shift, r.address_bits, r.value), r.expected)
        << r.kind << " " << r.bits << " >> " << r.shift << " value " << std::hex << r.value;
}

// A kind outside the enumeration aborts instead of returning a status, so a corrupt descriptor
// cannot pass for a successful check.
TEST(reloc_overflow_death, bad_kind_is_internal_error) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test program
  // rather than in a plain fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)zaf_check_overflow(static_cast<zaf_overflow_kind>(4), 8, 0, 32, 1),
               "internal error, aborting at reloc:[0-9]+ in zaf_check_overflow");
}

// The status and the store are independent: on overflow the sum is still written, cut to the mask.
// In the unsigned 8-bit row, 0x10 + the 0xf8 already in the field is 0x108, so the status is
// overflow and 0x08 is stored. For the signed branch, -33554432 and 33554432 both leave
// 0xea800000, and just the status tells them apart.
TEST_P(reloc_engine, relocate_contents_stores_even_on_overflow) {
  struct row {
    zaf_reloc_desc desc;
    uint64_t value;
    uint32_t initial;
    zaf_reloc_status expected;
    uint32_t stored;
  };
  const zaf_reloc_status OK = ZAF_RELOC_ST_OK, OVF = ZAF_RELOC_ST_OVERFLOW;
  const row rows[] = {
      {field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff), 0xffffffff, 0, OK, 0xffffffff},
      {field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff), 0x80000000, 0, OK, 0x80000000},
      {field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff), 0x100000000, 0, OK, 0},
      // The in-place addend counts: 0xfff0 + 0x10 no longer fits 16 bits.
      {field_desc(4, 16, 0, ZAF_OVERFLOW_BITFIELD, 0xffff), 0xffff, 0, OK, 0xffff},
      {field_desc(4, 16, 0, ZAF_OVERFLOW_BITFIELD, 0xffff), 0xffffffffffff8000, 0, OK, 0x8000},
      {field_desc(4, 16, 0, ZAF_OVERFLOW_BITFIELD, 0xffff), 0x10000, 0xabcd0000, OVF, 0xabcd0000},
      {field_desc(4, 16, 0, ZAF_OVERFLOW_BITFIELD, 0xffff), 0x12345, 0, OVF, 0x2345},
      {field_desc(4, 24, 2, ZAF_OVERFLOW_SIGNED, 0xffffff), static_cast<uint64_t>(-33554432), 0xea000000, OK,
       0xea800000},
      {field_desc(4, 24, 2, ZAF_OVERFLOW_SIGNED, 0xffffff), 33554428, 0xea000000, OK, 0xea7fffff},
      {field_desc(4, 24, 2, ZAF_OVERFLOW_SIGNED, 0xffffff), 33554432, 0xea000000, OVF, 0xea800000},
      {field_desc(4, 8, 0, ZAF_OVERFLOW_UNSIGNED, 0xff), 0x10, 0xf8, OVF, 0x08},
      {field_desc(4, 32, 0, ZAF_OVERFLOW_NONE, 0xffffffff), 5, 7, OK, 12},
  };
  for (const row &r : rows) {
    std::string field = word(r.initial);
    auto *at = reinterpret_cast<unsigned char *>(field.data());
    // The engine changes the field in place through this pointer into the string, so every row
    // needs a fresh string holding its own initial word.
    EXPECT_EQ(_zaf_relocate_contents(&r.desc, file, r.value, at), r.expected) << std::hex << r.value;
    EXPECT_EQ(field, word(r.stored)) << std::hex << r.value;
  }
}

// A write takes the low bytes of the value and a read returns them zero-extended. The value has
// eight different bytes, so a swapped or shifted byte shows. A field of 0 bytes writes nothing and
// reads as 0.
TEST_P(reloc_engine, fields_of_every_size) {
  const bool big = GetParam();
  struct row {
    unsigned bytes;
    std::string little, big;
  };
  const row rows[] = {
      {0, "", ""},
      {1, "\x88", "\x88"},
      {2, "\x88\x77", "\x77\x88"},
      {3, "\x88\x77\x66", "\x66\x77\x88"},
      {4, "\x88\x77\x66\x55", "\x55\x66\x77\x88"},
      {8, "\x88\x77\x66\x55\x44\x33\x22\x11", "\x11\x22\x33\x44\x55\x66\x77\x88"},
  };
  const uint64_t value = 0x1122334455667788;
  for (const row &r : rows) {
    zaf_reloc_desc desc = field_desc(r.bytes, 0, 0, ZAF_OVERFLOW_NONE, 0);
    // The buffer is longer than the widest field. The 0xaa filler behind the field must survive,
    // which proves that no write runs over its size.
    std::string buffer(10, '\xaa');
    write_reloc(file, value, &desc, buffer.data());
    const std::string &expected = big ? r.big : r.little;
    EXPECT_EQ(buffer, expected + std::string(10 - expected.size(), '\xaa')) << r.bytes;
    // The 8-byte case is split off because shifting a 64-bit number by 64 is undefined in C++. For
    // 0 bytes the formula gives (1 << 0) - 1 = 0.
    uint64_t mask = r.bytes == 8 ? NEG : (uint64_t{1} << (8 * r.bytes)) - 1;
    EXPECT_EQ(read_reloc(file, buffer.data(), &desc), value & mask) << r.bytes;
  }
}

// Sizes outside 0, 1, 2, 3, 4 and 8 have no accessor. The buffer could hold 5 bytes, so the abort
// comes from the size itself and not from a lack of room.
TEST_P(reloc_engine, other_field_sizes_are_internal_errors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zaf_reloc_desc desc = field_desc(5, 0, 0, ZAF_OVERFLOW_NONE, 0);
  unsigned char buffer[8] = {};
  EXPECT_DEATH((void)read_reloc(file, buffer, &desc), "internal error, aborting at reloc:[0-9]+ in read_reloc");
  EXPECT_DEATH(write_reloc(file, 1, &desc, buffer), "internal error, aborting at reloc:[0-9]+ in write_reloc");
}

// With 6 bytes of section, a 4-byte field fits at offset 2 at the latest (2 + 4 = 6); at offset 4
// it would end at 8. Each entry point must refuse before it touches the contents.
TEST_P(reloc_engine, fields_past_the_end_are_out_of_range_and_untouched) {
  zaf_reloc_desc desc = field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff);
  zaf_sect section{};
  section.name = ".data";
  section.size = 6;
  std::string contents(6, '\x11');
  auto *data = reinterpret_cast<unsigned char *>(contents.data());
  EXPECT_EQ(_zaf_relocate_field_in_section(&desc, file, &section, data, 4, 5, 0), ZAF_RELOC_ST_OUT_OF_RANGE);
  EXPECT_EQ(_zaf_zero_reloc_field(&desc, file, &section, data, 4), ZAF_RELOC_ST_OUT_OF_RANGE);
  EXPECT_FALSE(_zaf_reloc_offset_in_range(&desc, file, &section, 4));
  // Adding the field size to this offset would wrap around to 3 and look in range, so the check
  // must hold up without relying on that sum.
  EXPECT_FALSE(_zaf_reloc_offset_in_range(&desc, file, &section, UINT64_MAX));
  EXPECT_EQ(contents, std::string(6, '\x11'));

  zaf_sym symbol{};
  // An absolute symbol needs no section placement, which leaves the offset as the one thing that
  // can fail here.
  symbol.section = &zaf_abs_section;
  // An entry refers to its symbol through a pointer to a pointer, so the slot has to outlive the
  // entry.
  zaf_sym *slot = &symbol;
  zaf_reloc_entry entry = {&slot, 4, 0, &desc};
  EXPECT_EQ(zaf_reloc_entry_apply(file, &entry, data, &section, nullptr, nullptr), ZAF_RELOC_ST_OUT_OF_RANGE);
  entry.offset = UINT64_MAX;
  EXPECT_EQ(zaf_reloc_entry_apply(file, &entry, data, &section, nullptr, nullptr), ZAF_RELOC_ST_OUT_OF_RANGE);
  EXPECT_EQ(contents, std::string(6, '\x11'));

  // The last offset that fits: the old 0x11111111 plus value 5 plus addend 1 gives 0x11111117,
  // which also proves that value and addend are both added to the field.
  EXPECT_EQ(_zaf_relocate_field_in_section(&desc, file, &section, data, 2, 5, 1), ZAF_RELOC_ST_OK);
  EXPECT_EQ(contents.substr(2), word(0x11111117));
}

// In DWARF a pair of zeros ends a range list, so a cleared field in .debug_ranges becomes 1 and
// the entries after it stay reachable. Elsewhere the masked bits become 0. Bits outside the mask
// are kept: 0xffffffff with mask 0xfff turns into 0xfffff001 in .debug_ranges and 0xfffff000 in
// .text.
TEST_P(reloc_engine, clearing_a_field_keeps_range_lists_going) {
  struct row {
    const char *section;
    uint64_t mask;
    uint32_t expected;
  };
  const row rows[] = {
      {".debug_ranges", 0xffffffff, 0x00000001},
      {".debug_info", 0xffffffff, 0},
      {".debug_ranges", 0xfff, 0xfffff001},
      {".text", 0xfff, 0xfffff000},
  };
  for (const row &r : rows) {
    zaf_reloc_desc desc = field_desc(4, 32, 0, ZAF_OVERFLOW_NONE, r.mask);
    zaf_sect section{};
    section.name = r.section;
    section.size = 8;
    // The field cleared is the second word; the first is there to show that nothing before the
    // offset changes.
    std::string contents = word(0xffffffff) + word(0xffffffff);
    EXPECT_EQ(_zaf_zero_reloc_field(&desc, file, &section, reinterpret_cast<unsigned char *>(contents.data()), 4),
              ZAF_RELOC_ST_OK);
    EXPECT_EQ(contents, word(0xffffffff) + word(r.expected)) << r.section;
  }
}

// A special function that records its call and answers as told.
zaf_reloc_status special_answer = ZAF_RELOC_ST_CONTINUE;
// Shared with the table loop of applying_entries, which sets the answer and resets this count
// before each row.
int special_calls = 0;
zaf_reloc_status counting_special(zaf_file *, zaf_reloc_entry *, zaf_sym *, void *, zaf_sect *, zaf_file *, char **) {
  special_calls++;
  return special_answer;
}

// For the defined symbol a final link computes 0x8000 + 0x100 + 0x10 + addend 4 = 0x8114 and adds
// it to the 0x1000 already in the field. The special function runs first, and an answer other than
// "continue" ends the work with the field untouched. An undefined symbol counts as 0, so 0x1004 is
// still stored although the status reports it; without a descriptor there is no field to write.
TEST_P(reloc_engine, applying_entries) {
  // The symbol's section sits at 0x100 in an output section at 0x8000; the
  // relocated section at 0x40 in an output section at 0x1000.
  zaf_sect symbol_output{}, symbol_section{}, output{}, section{};
  symbol_output.vma = 0x8000;
  symbol_section.output_section = &symbol_output;
  symbol_section.output_offset = 0x100;
  output.vma = 0x1000;
  section.name = ".data";
  section.size = 16;
  section.output_section = &output;
  section.output_offset = 0x40;

  zaf_sym defined{}, undefined{}, weak{};
  defined.value = 0x10;
  defined.section = &symbol_section;
  undefined.section = &zaf_und_section;
  weak.section = &zaf_und_section;
  // The weak flag is the sole difference from the undefined symbol above, and it turns the status
  // from undefined into OK while the stored value stays the same.
  weak.flags = ZAF_SYM_WEAK;

  const zaf_reloc_desc abs32 = field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff);
  const zaf_reloc_desc rel32 = field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff, true);
  // A copy of abs32 that differs in its special function alone, so "special continues" must give
  // the same result as "defined".
  zaf_reloc_desc special = abs32;
  special.special_fn = counting_special;

  struct row {
    const char *what;
    zaf_sym *symbol;
    const zaf_reloc_desc *desc;
    zaf_reloc_status answer;  // of the special function
    bool relocatable;
    zaf_reloc_status expected;
    uint32_t field;        // at offset 4, which held 0x1000
    // For relocatable output the addend takes in the symbol's value and its section's output
    // offset, but not the output section's address: 4 + 0x10 + 0x100 = 0x114. Undefined and
    // absolute symbols leave it at 4.
    int64_t addend_after;  // the entry's addend
    // Relocatable output moves the entry by the relocated section's output offset, 4 + 0x40 =
    // 0x44, whatever the symbol is. In a final link it stays at 4.
    uint64_t offset_after;
  };
  const zaf_reloc_status OK = ZAF_RELOC_ST_OK, CONT = ZAF_RELOC_ST_CONTINUE;
  const row rows[] = {
      // Final links: the field gets value + base + addend over its old bits.
      {"defined", &defined, &abs32, CONT, false, OK, 0x1000 + 0x8114, 4, 4},
      {"pc-relative", &defined, &rel32, CONT, false, OK, 0x1000 + 0x8114 - 0x1040 - 4, 4, 4},
      {"undefined weak", &weak, &abs32, CONT, false, OK, 0x1004, 4, 4},
      {"undefined", &undefined, &abs32, CONT, false, ZAF_RELOC_ST_UNDEFINED, 0x1004, 4, 4},
      {"no descriptor", &undefined, nullptr, CONT, false, ZAF_RELOC_ST_UNDEFINED, 0x1000, 4, 4},
      {"special continues", &defined, &special, CONT, false, OK, 0x1000 + 0x8114, 4, 4},
      {"special decides", &defined, &special, ZAF_RELOC_ST_DANGEROUS, false, ZAF_RELOC_ST_DANGEROUS, 0x1000, 4, 4},
      // Relocatable output: the entry moves, the contents stay.
      {"relocatable", &defined, &abs32, CONT, true, OK, 0x1000, 0x114, 0x44},
      {"relocatable undefined", &undefined, &abs32, CONT, true, OK, 0x1000, 4, 0x44},
      {"relocatable absolute", &zaf_abs_section.symbol[0], &abs32, CONT, true, OK, 0x1000, 4, 0x44},
  };
  for (const row &r : rows) {
    // Contents and entry are built anew for each row, because applying an entry can change either
    // one.
    std::string contents = word(0) + word(0x1000) + word(0) + word(0);
    zaf_sym *slot = r.symbol;
    zaf_reloc_entry entry = {&slot, 4, 4, r.desc};
    special_answer = r.answer;
    special_calls = 0;
    // A non-null output file selects relocatable output; null means a final link.
    EXPECT_EQ(zaf_reloc_entry_apply(file, &entry, contents.data(), &section, r.relocatable ? file : nullptr,
                                    nullptr),
              r.expected)
        << r.what;
    // The whole buffer is compared, so a write that strays into a neighbouring word fails too.
    EXPECT_EQ(contents, word(0) + word(r.field) + word(0) + word(0)) << r.what;
    EXPECT_EQ(entry.addend, r.addend_after) << r.what;
    EXPECT_EQ(entry.offset, r.offset_after) << r.what;
    EXPECT_EQ(special_calls, r.desc == &special ? 1 : 0) << r.what;
  }
}

// The buffer covers the section from offset 8 on, so the entry at section offset 12 lands at
// buffer byte 12 - 8 = 4. The stored value is 0x20 + 3 = 0x23. An offset below the base must be
// refused, since 4 - 8 would point in front of the buffer.
TEST_P(reloc_engine, the_in_place_writer_subtracts_the_data_base) {
  const zaf_reloc_desc abs32 = field_desc(4, 32, 0, ZAF_OVERFLOW_BITFIELD, 0xffffffff);
  zaf_sect section{};
  section.size = 16;
  zaf_sym symbol{};
  symbol.value = 0x20;
  symbol.section = &section;
  zaf_sym *slot = &symbol;
  zaf_reloc_entry entry = {&slot, 12, 3, &abs32};
  std::string window = word(0) + word(0);
  EXPECT_EQ(zaf_reloc_entry_store(file, &entry, window.data(), 8, &section, nullptr), ZAF_RELOC_ST_OK);
  EXPECT_EQ(window, word(0) + word(0x23));
  entry.offset = 4;  // before the window
  EXPECT_EQ(zaf_reloc_entry_store(file, &entry, window.data(), 8, &section, nullptr), ZAF_RELOC_ST_OUT_OF_RANGE);
}

// ---- Codes and generic operations --------------------------------------------------------------

TEST(reloc_codes, names) {
  // Codes are given as numbers on purpose: the checks pin each name to its position, so an entry
  // inserted or dropped in the middle of the table shows up. 2532 is the closing marker, and codes
  // beyond it give null.
  EXPECT_STREQ(zaf_reloc_code_name(ZAF_RELOC_UNINITIALIZED), "@@uninitialized@@");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(2)), "ZAF_RELOC_32");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(72)), "ZAF_RELOC_NONE");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(610)), "ZAF_RELOC_CTOR");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(611)), "ZAF_RELOC_ARM_PCREL_BRANCH");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(705)), "ZAF_RELOC_ARM_THUMB_ALU_ABS_G3_NC");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(732)), "ZAF_RELOC_ARM_THUMB_SHIFT");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(1522)), "ZAF_RELOC_VTABLE_INHERIT");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(1523)), "ZAF_RELOC_VTABLE_ENTRY");
  EXPECT_STREQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(2532)), "@@overflow: ZAF_RELOC_UNUSED@@");
  EXPECT_EQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(2533)), nullptr);
  EXPECT_EQ(zaf_reloc_code_name(static_cast<zaf_reloc_code>(UINT32_MAX)), nullptr);
  // The other families keep their positions under names of their own.
  for (uint32_t code : {926u, 945u})
    EXPECT_EQ(std::string(zaf_reloc_code_name(static_cast<zaf_reloc_code>(code))).rfind("ZAF_ARELOC_BFIN_", 0), 0u);
  // Calling rfind with position 0 is a prefix test. The walk stops before the closing marker at
  // 2532, whose name has another form.
  for (uint32_t code = 1; code < 2532; code++) {
    // Jumps over 926 to 945, the block with the other prefix. The code 946 is then checked in this
    // same pass, so nothing after the block is missed.
    if (code == 926) code = 946;
    EXPECT_EQ(std::string(zaf_reloc_code_name(static_cast<zaf_reloc_code>(code))).rfind("ZAF_RELOC_", 0), 0u) << code;
  }
}

class reloc_generic : public zt::recording_test {
 protected:
  // Opens an image and keeps it until the test ends. With a target name the format is taken as
  // given and detection is not run. The check is an EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  zaf_file *open(std::string bytes, const char *target = nullptr) {
    images.push_back(std::make_unique<image_file>(std::move(bytes), target));
    if (!target) EXPECT_NE(images.back()->detect(), "");
    return images.back()->get();
  }
  // The little-endian demo object with another machine number: a generic
  // ELF file.
  zaf_file *generic_elf() {
    std::string bytes = zt::fixture_bytes("demo-le.o");
    // With a machine number that the ARM target does not claim, detection falls back to the
    // generic little-endian ELF target, while the rest of the object stays valid.
    zt::put_u16(bytes, zt::ELF32_E_MACHINE, 0x1234, false);
    zaf_file *file = open(bytes);
    EXPECT_STREQ(file->target->target_name, "elf32-little");
    return file;
  }
  // Holding pointers keeps each image at its address when the vector grows, so files returned
  // earlier by open stay usable.
  std::vector<std::unique_ptr<image_file>> images;
};

// The generic ELF target answers for the constructor code but not for the plain 32-bit one, and
// looking up a name fails even for the name that descriptor carries. The ARM target has no
// descriptor for the constructor code.
TEST_F(reloc_generic, descriptors_by_code) {
  zaf_file *little = generic_elf();
  EXPECT_EQ(zaf_reloc_desc_for_code(little, ZAF_RELOC_32), nullptr);
  const zaf_reloc_desc *ctor = zaf_reloc_desc_for_code(little, ZAF_RELOC_CTOR);
  ASSERT_NE(ctor, nullptr);
  EXPECT_STREQ(ctor->name, "VRT32");
  EXPECT_EQ(ctor->field_bytes, 4u);
  EXPECT_EQ(ctor->value_bits, 32u);
  // The two flags are independent: this descriptor has pcrel_to_place set although it is not
  // pc-relative.
  EXPECT_TRUE(ctor->pcrel_to_place);
  EXPECT_FALSE(ctor->pc_rel);
  EXPECT_EQ(ctor->write_mask, 0xffffffffu);
  EXPECT_EQ(zaf_reloc_desc_for_name(little, "VRT32"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  zaf_file *arm = open(zt::fixture_bytes("demo-le.o"));
  EXPECT_EQ(zaf_reloc_desc_for_code(arm, ZAF_RELOC_CTOR), nullptr);

  zaf_file *srec = open("S00600004844521B\r\n", "srec");
  // The error is cleared first because the name lookup above left the same code behind; otherwise
  // the check below would pass even if this lookup set nothing.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_reloc_desc_for_code(srec, ZAF_RELOC_32), nullptr);
  EXPECT_STREQ(zaf_status_text(zaf_last_error()), "invalid operation");
  EXPECT_EQ(srec->target->read_dyn_relocs(srec, nullptr, nullptr), -1);
  EXPECT_EQ(zaf_none_desc.field_bytes, 0u);
  EXPECT_STREQ(zaf_none_desc.name, "unused");
}

// The report returns false, sets the error status and emits two messages in this order. The type
// is printed in hexadecimal.
TEST_F(reloc_generic, unknown_relocation_type_report) {
  zaf_file *file = open(zt::fixture_bytes("demo-le.o"));
  zaf_sect *text = zaf_find_section(file, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(_zaf_report_unknown_reloc_type(file, text, 0x8b));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{"img.o: unrecognized relocation type 0x8b in section `.text'",
                                      "is this version of the linker - (Tavex Kestrel) 2.44 - out of date ?"}));
}

// The section keeps the caller's array itself, as the pointer comparison shows, so the array must
// live as long as the section uses it. The count leaves out the closing null. A count of 0 clears
// the relocation flag again.
TEST_F(reloc_generic, attaching_relocations) {
  zaf_sect section{};
  zaf_reloc_entry entry{};
  zaf_reloc_entry *array[] = {&entry, &entry, nullptr};
  _zaf_generic_attach_relocs(nullptr, &section, array, 2);
  EXPECT_EQ(section.flags & ZAF_SECT_RELOC, ZAF_SECT_RELOC);
  EXPECT_EQ(section.reloc_count, 2u);
  EXPECT_EQ(section.out_relocations, array);
  _zaf_generic_attach_relocs(nullptr, &section, array, 0);
  EXPECT_EQ(section.flags & ZAF_SECT_RELOC, 0u);
  EXPECT_EQ(section.reloc_count, 0u);
}

std::vector<std::string> link_errors;
// Records the format string unexpanded, so the expected text below still contains its %
// directives.
void record_link_error(const char *format, ...) { link_errors.push_back(format); }

// Relaxing clears the "again" flag, which tells the caller that no further pass is needed. In a
// relocatable link it also reports an error, but as this callback returns, the call carries on and
// still succeeds. The null file and section show that the default needs neither.
TEST_F(reloc_generic, link_defaults) {
  zaf_link_callbacks callbacks{};
  callbacks.error_message = record_link_error;
  zaf_link_params params{};
  params.callbacks = &callbacks;
  bool again = true;
  EXPECT_TRUE(_zaf_generic_relax_section(nullptr, nullptr, &params, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(link_errors.empty());
  params.output_kind = ZAF_LINK_RELOCATABLE;
  again = true;
  EXPECT_TRUE(_zaf_generic_relax_section(nullptr, nullptr, &params, &again));
  EXPECT_FALSE(again);
  EXPECT_EQ(link_errors, std::vector<std::string>{"%P%F: --relax and -r may not be used together\n"});

  EXPECT_TRUE(_zaf_generic_match_section_flags(&params, nullptr, nullptr));
  // Any non-null flag request is refused with a message. The pointer here is of an unrelated type,
  // so the test holds just as long as the function checks it for null without reading through it.
  EXPECT_FALSE(_zaf_generic_match_section_flags(&params, reinterpret_cast<zaf_section_flag_info *>(&params), nullptr));
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"INPUT_SECTION_FLAGS are not supported"});
  EXPECT_TRUE(_zaf_generic_skip_gc(nullptr, &params));
  EXPECT_TRUE(_zaf_generic_skip_merge(nullptr, &params));

  // Which vectors carry these defaults.
  EXPECT_EQ(zaf_srec_vec.relax, _zaf_generic_relax_section);
  // This vector has a relax function of its own, so a change to the generic default does not reach
  // it through this slot.
  EXPECT_NE(zaf_verilog_vec.relax, _zaf_generic_relax_section);
  EXPECT_EQ(zaf_srec_vec.collect_garbage, _zaf_generic_skip_gc);
  EXPECT_EQ(zaf_elf32_little_vec.merge_link_sections, _zaf_generic_skip_merge);
  EXPECT_EQ(zaf_elf32_littlearm_vec.set_section_relocs, _zaf_generic_attach_relocs);
  EXPECT_EQ(zaf_elf32_little_vec.reloc_desc_by_name, _zaf_relocless_desc_for_name);
}

}  // namespace
