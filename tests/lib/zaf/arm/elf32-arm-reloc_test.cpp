// ARM relocation processing: the field and instruction services, one
// relocation's value stored in its field, and the relocations of a section
// with their reports.  Expected fields are built here byte by byte and
// checked with decoders of this file, never the library's encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using bytes = std::vector<unsigned char>;

// ---- Services ----------------------------------------------------------------------------

TEST(ArmRelocServices, GroupSplitting) {
  // A row splits value into ARM data-processing immediates: encoded is the chunk taken by the
  // given group, as a 4-bit rotate count above an 8-bit constant, and residual is what remains
  // after groups 0 up to that one.
  struct row {
    uint32_t value;
    int group;
    uint32_t encoded, residual;
  };
  // A chunk starts at an even bit, since the rotation is twice the 4-bit count. For 0x1234 the top
  // set bit is 12, so the chunk is bits 6 to 13: 0x48 with count 13, which is 0x1200, leaving
  // 0x34. Group -1 takes nothing and leaves the whole value.
  const row rows[] = {
      {0x1234, -1, 0, 0x1234},
      {0x1234, 0, 0xd48, 0x34},  // 0x48 rotated right by 26, then 0x34 is left
      {0x1234, 1, 0x34, 0},
      {0x1234, 2, 0, 0},
      {static_cast<uint32_t>(-0x1234), 0, 0xd48, 0x34},  // the magnitude is split
      {0x40000001, 0, 0x440, 1},                         // the top byte first
      {0xff, 0, 0xff, 0},
      {0x100, 0, 0xf40, 0},
      {0, 0, 0, 0},
      {0x00ff00ff, 0, 0x8ff, 0xff},
      {0x00ff00ff, 1, 0xff, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.value << " group " << r.group);
    // Preset to a value no row expects, so a call that leaves the residual unwritten fails.
    uint32_t residual = 0xdead;
    EXPECT_EQ(elf32_arm_group_reloc_residual(r.value, r.group, &residual), r.encoded);
    EXPECT_EQ(residual, r.residual);
  }
}

TEST(ArmRelocServices, VfpRegisterOverlap) {
  // The mask has one bit per single-precision register, here s3 and s10. In the lists, 32 + n
  // stands for dn, which covers s(2n) and s(2n+1); d16 and up (48 and 60 below) share no single
  // registers and so never overlap.
  const uint32_t mask = (1u << 3) | (1u << 10);
  struct row {
    std::vector<int> regs;
    bool overlaps;
  };
  const row rows[] = {
      {{3}, true},      {{4}, false},          {{32 + 1}, true},  // d1 is s2:s3
      {{32 + 5}, true},  // d5 is s10:s11
      {{32 + 2}, false}, {{48, 60}, false},   {{4, 5, 10}, true}, {{}, false},
  };
  for (const row &r : rows) EXPECT_EQ(elf32_arm_vfp11_regs_overlap(mask, r.regs.data(), static_cast<int>(r.regs.size())), r.overlaps);
  // The listed register is in the mask, so only the count of 0 can make the answer false.
  const int three[] = {3};
  EXPECT_FALSE(elf32_arm_vfp11_regs_overlap(mask, three, 0));
}

TEST(ArmRelocServices, CortexA8BranchOrder) {
  elf32_arm_a8_branch a{}, b{}, c{};
  // The addresses must be compared as unsigned 64-bit values: the difference from 1, taken as
  // signed or cut to 32 bits, is negative and would put this branch first.
  a.address = 0xffffffff00000000ull;
  b.address = 1;
  c.address = 1;
  EXPECT_EQ(elf32_arm_compare_a8_branches(&a, &b), 1);
  EXPECT_EQ(elf32_arm_compare_a8_branches(&b, &a), -1);
  EXPECT_EQ(elf32_arm_compare_a8_branches(&b, &c), 0);
}

class ArmRelocFiles : public zt::recording_test {
 protected:
  zt::temp_dir dir;
};

// What the output-symbol callback received.
struct emitted {
  std::string name;
  elf_sym_rec symbol;
  zaf_sect *section;
  // What the callback returns; the emitter must count 1 alone as success, so 2 and 0 both give
  // false.
  int answer;
};

TEST_F(ArmRelocFiles, NamedStubSymbol) {
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(out);
  zaf_sect *text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  zaf_sect *stubs = zaf_new_section_flags(out.get(), ".stubs", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(text && stubs);
  text->vma = 0x8000;
  stubs->output_section = text;
  stubs->output_offset = 0x20;
  for (int answer : {1, 2, 0}) {
    emitted seen{};
    seen.answer = answer;
    elf32_arm_symbol_output_context context{};
    context.argument = &seen;
    context.section = stubs;
    context.section_index = 7;
    // A lambda without captures, so the record to fill arrives through the context's argument.
    context.output = [](void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *section, elf_link_sym *) {
      auto *e = static_cast<emitted *>(argument);
      e->name = name;
      e->symbol = *symbol;
      e->section = section;
      return e->answer;
    };
    EXPECT_EQ(elf32_arm_emit_named_symbol(&context, "__stub", 4, 12), answer == 1);
    EXPECT_EQ(seen.name, "__stub");
    // Output section address 0x8000, plus the stub section's offset 0x20 in it, plus the symbol's
    // offset 4.
    EXPECT_EQ(seen.symbol.value, 0x8024u);
    EXPECT_EQ(seen.symbol.size, 12u);
    EXPECT_EQ(seen.symbol.info, 0x02);  // local function
    EXPECT_EQ(seen.symbol.other, 0);
    EXPECT_EQ(seen.symbol.target_byte & 3, 0);
    EXPECT_EQ(seen.symbol.shndx, 7);
    EXPECT_EQ(seen.section, text);
  }
}

// A 32-bit word in the given byte order.
bytes word_bytes(uint32_t w, bool big) {
  bytes b(4);
  // Byte i counts from the least significant, so big-endian order stores it at 3 - i: 0x12345678
  // puts 0x78 last.
  for (int i = 0; i < 4; i++) b[big ? 3 - i : i] = static_cast<unsigned char>(w >> (8 * i));
  return b;
}

bytes words_bytes(std::initializer_list<uint32_t> words, bool big) {
  bytes out;
  for (uint32_t w : words) {
    bytes b = word_bytes(w, big);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST_F(ArmRelocFiles, ExceptionIndexRebase) {
  struct row {
    uint32_t first, second;
    uint64_t adjustment;
    uint32_t new_first, new_second;
  };
  // A word with its top bit clear is a 31-bit offset and takes the adjustment modulo 2^31:
  // 0x7ffffff8 + 0x10 becomes 0x8. A word with the top bit set, or a second word of 1, is copied
  // unchanged.
  const row rows[] = {
      {0x1000, 0x2000, 0x10, 0x1010, 0x2010},
      {0x80001000, 1, 0x10, 0x80001000, 1},            // inline data, cannot unwind
      {0x7ffffff8, 0x80abcdef, 0x10, 0x8, 0x80abcdef},  // prel31 wraps in 31 bits
      {0x10, 0x7ffffff0, 0x20, 0x30, 0x10},
      {0x100, 0x200, static_cast<uint64_t>(-0x40), 0xc0, 0x1c0},
  };
  for (bool big : {false, true}) {
    zt::file_ptr out = zt::new_output_object(dir, big ? "be.o" : "le.o", big ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_TRUE(out);
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << std::hex << r.first << " " << r.second << (big ? " big" : " little"));
      const bytes source = words_bytes({r.first, r.second}, big);
      bytes destination(8, 0xee);
      elf32_arm_rebase_exidx_entry(out.get(), destination.data(), source.data(), r.adjustment);
      EXPECT_EQ(destination, words_bytes({r.new_first, r.new_second}, big));
    }
  }
}

TEST_F(ArmRelocFiles, ThumbTwoStore) {
  struct row {
    bool big, be8;
    bytes stored;
  };
  // The high halfword is stored first in each row; only the bytes within a halfword swap, and be8
  // reverses the order the output file has.
  const row rows[] = {
      {false, false, {0x00, 0xf0, 0x01, 0xf8}},
      {true, false, {0xf0, 0x00, 0xf8, 0x01}},
      {true, true, {0x00, 0xf0, 0x01, 0xf8}},  // BE8 code is little-endian
      {false, true, {0xf0, 0x00, 0xf8, 0x01}},
  };
  for (const row &r : rows) {
    zt::file_ptr out = zt::new_output_object(dir, "o.o", r.big ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_TRUE(out);
    // One guard byte on either side shows a store outside the four bytes, and the instruction
    // starts at offset 1 to cover an odd position in the buffer.
    bytes place(6, 0xee);
    elf32_arm_store_thumb2_insn(r.be8, out.get(), 0xf000f801, place.data() + 1);
    bytes expected{0xee};
    expected.insert(expected.end(), r.stored.begin(), r.stored.end());
    expected.push_back(0xee);
    EXPECT_EQ(place, expected) << r.big << r.be8;
  }
}

}  // namespace
