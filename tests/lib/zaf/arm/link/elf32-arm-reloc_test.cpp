// ARM relocation processing: the field and instruction services, one
// relocation's value stored in its field, and the relocations of a section
// with their reports.  Expected fields are built here byte by byte and
// checked with decoders of this file, never the library's encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/link/merge.h"

namespace {

using bytes = std::vector<unsigned char>;

// ---- Services ----------------------------------------------------------------------------

TEST(ArmRelocServices, GroupSplitting) {
  // A row names a value, the group asked for, and both results. `encoded` is an ARM modified
  // immediate: the rotation field in bits 8-11, which counts steps of two bits, over an 8-bit
  // constant. `residual` is what remains of the magnitude after that group. Group -1 takes nothing
  // away, so it encodes 0 and leaves the whole value.
  struct row {
    uint32_t value;
    int group;
    uint32_t encoded, residual;
  };
  // 0x1234 has its top bit at 12, so the first chunk is bits 6-13: 0x1234 >> 6 is 0x48, worth
  // 0x1200, and 0x34 remains. Rotating right by 26 is a left shift by 6, and 26 / 2 = 0xd gives
  // 0xd48. Once the residual is 0, later groups encode 0 as well, as group 2 shows.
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
    // 0xdead is no row's residual, so a call that left the result unwritten would fail the
    // comparison, also for group -1 and for the value 0.
    uint32_t residual = 0xdead;
    EXPECT_EQ(elf32_arm_group_reloc_residual(r.value, r.group, &residual), r.encoded);
    EXPECT_EQ(residual, r.residual);
  }
}

// Register numbers 0-31 are single-precision registers and 32 + n is dn. The mask has one bit per
// single register, so a double below d16 covers two neighbouring bits, n * 2 and n * 2 + 1.
TEST(ArmRelocServices, VfpRegisterOverlap) {
  // Bits 3 and 10 stand for s3 and s10. s3 is the upper half of d1 and s10 the lower half of d5,
  // so both halves of a double get a hit. d2 (s4:s5) misses.
  const uint32_t mask = (1u << 3) | (1u << 10);
  struct row {
    std::vector<int> regs;
    bool overlaps;
  };
  // 48 and 60 are d16 and d28, which have no single-precision alias and so cannot meet the mask.
  // {4, 5, 10} hits with its last element, so a search that stopped after the first register would
  // fail.
  const row rows[] = {
      {{3}, true},      {{4}, false},          {{32 + 1}, true},  // d1 is s2:s3
      {{32 + 5}, true},  // d5 is s10:s11
      {{32 + 2}, false}, {{48, 60}, false},   {{4, 5, 10}, true}, {{}, false},
  };
  for (const row &r : rows) EXPECT_EQ(elf32_arm_vfp11_regs_overlap(mask, r.regs.data(), static_cast<int>(r.regs.size())), r.overlaps);
  // The array holds a register that is in the mask, but the count passed is 0. The count decides,
  // and the element must not be looked at.
  const int three[] = {3};
  EXPECT_FALSE(elf32_arm_vfp11_regs_overlap(mask, three, 0));
}

TEST(ArmRelocServices, CortexA8BranchOrder) {
  elf32_arm_a8_branch a{}, b{}, c{};
  // The order must be that of unsigned 64-bit addresses. The difference to address 1 is
  // 0xfffffffeffffffff, which is negative as a signed number, also when cut to its low 32 bits, so
  // a comparison by subtraction would put this branch first.
  a.address = 0xffffffff00000000ull;
  b.address = 1;
  c.address = 1;
  EXPECT_EQ(elf32_arm_compare_a8_branches(&a, &b), 1);
  EXPECT_EQ(elf32_arm_compare_a8_branches(&b, &a), -1);
  EXPECT_EQ(elf32_arm_compare_a8_branches(&b, &c), 0);
}

class ArmRelocFiles : public zt::recording_test {
 protected:
  // The directory for the object files the tests create. It is a member so that it outlives the
  // file pointers held in a test body.
  zt::temp_dir dir;
};

// What the output-symbol callback received.
struct emitted {
  std::string name;
  elf_sym_rec symbol;
  zaf_sect *section;
  // Set by the test before the call and returned by the callback, so one record carries both the
  // input and the observations.
  int answer;
};

// Runs the helper against a section placed at 0x20 in an output section at 0x8000 and looks at the
// symbol handed to the callback. The callback's answer must decide the result: 1 is success, while
// 2 and 0 both count as failure.
TEST_F(ArmRelocFiles, NamedStubSymbol) {
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(out);
  zaf_sect *text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  zaf_sect *stubs = zaf_new_section_flags(out.get(), ".stubs", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(text && stubs);
  text->vma = 0x8000;
  // The stub section has no address of its own here. Its address comes from the output section's
  // vma plus output_offset, 0x8000 + 0x20.
  stubs->output_section = text;
  stubs->output_offset = 0x20;
  // 2 is in the list because a plain test for non-zero would accept it. The symbol fields are
  // checked for the failing answers too, since the callback has been called by then.
  for (int answer : {1, 2, 0}) {
    emitted seen{};
    seen.answer = answer;
    elf32_arm_symbol_output_context context{};
    context.argument = &seen;
    context.section = stubs;
    context.section_index = 7;
    // The lambda captures nothing and gets its state through `argument`, which is the `seen`
    // record set above. It copies the symbol by value, so the checks after the call do not depend
    // on the caller's record still existing.
    context.output = [](void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *section, elf_link_sym *) {
      auto *e = static_cast<emitted *>(argument);
      e->name = name;
      e->symbol = *symbol;
      e->section = section;
      return e->answer;
    };
    EXPECT_EQ(elf32_arm_emit_named_symbol(&context, "__stub", 4, 12), answer == 1);
    EXPECT_EQ(seen.name, "__stub");
    // 0x8000 + 0x20 + 4: output address, place of the section in it, and the offset passed in. The
    // 12 is the size and must not enter the value.
    EXPECT_EQ(seen.symbol.value, 0x8024u);
    EXPECT_EQ(seen.symbol.size, 12u);
    EXPECT_EQ(seen.symbol.info, 0x02);  // local function
    EXPECT_EQ(seen.symbol.other, 0);
    // The low bits of target_byte hold the branch kind. They must be 0 here, in contrast to a
    // Thumb symbol, whose target_byte the tests below set to ARM_BRANCH_THUMB.
    EXPECT_EQ(seen.symbol.target_byte & 3, 0);
    EXPECT_EQ(seen.symbol.shndx, 7);
    // The callback receives the output section, not the stub section set in the context.
    EXPECT_EQ(seen.section, text);
  }
}

// A 32-bit word in the given byte order.
bytes word_bytes(uint32_t w, bool big) {
  // Byte i of the value, counted from the least significant, goes to index i or to 3 - i.
  // 0x11223344 becomes 44 33 22 11 in little-endian order and 11 22 33 44 in big-endian order.
  bytes b(4);
  for (int i = 0; i < 4; i++) b[big ? 3 - i : i] = static_cast<unsigned char>(w >> (8 * i));
  return b;
}

// Swaps bytes within a word but keeps the words in the order given, as an index entry of two words
// needs in either byte order.
bytes words_bytes(std::initializer_list<uint32_t> words, bool big) {
  bytes out;
  for (uint32_t w : words) {
    bytes b = word_bytes(w, big);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// An exception index entry is two words: a prel31 reference to the function, then either another
// prel31 reference, inline unwind data with bit 31 set, or the value 1 for "cannot unwind".
// Rebasing may add the adjustment to the references alone.
TEST_F(ArmRelocFiles, ExceptionIndexRebase) {
  struct row {
    uint32_t first, second;
    uint64_t adjustment;
    uint32_t new_first, new_second;
  };
  // Bit 31 stays out of the sum: 0x7ffffff8 + 0x10 is 0x80000008, of which the low 31 bits are 8.
  // The same holds for the second word, where 0x7ffffff0 + 0x20 gives 0x10. A word that has bit 31
  // set already is copied as it is, and so is a second word of 1.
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
      // The destination starts as 0xee bytes and the source is a separate buffer, so words that
      // need no change must still be copied and not just left in place.
      bytes destination(8, 0xee);
      // The adjustment is a 64-bit value that may stand for a negative number: with -0x40 the row
      // 0x100, 0x200 becomes 0xc0, 0x1c0.
      elf32_arm_rebase_exidx_entry(out.get(), destination.data(), source.data(), r.adjustment);
      EXPECT_EQ(destination, words_bytes({r.new_first, r.new_second}, big));
    }
  }
}

// A 32-bit Thumb instruction is stored as two halfwords with the leading one first in either byte
// order; byte order acts inside a halfword only. Swapping all four bytes as one word would put
// 0xf801 in front.
TEST_F(ArmRelocFiles, ThumbTwoStore) {
  struct row {
    bool big, be8;
    bytes stored;
  };
  // Code bytes are big-endian when exactly one of `big` and `be8` is set. The rows cover the four
  // combinations, so treating be8 as "little-endian" would fail the last one.
  const row rows[] = {
      {false, false, {0x00, 0xf0, 0x01, 0xf8}},
      {true, false, {0xf0, 0x00, 0xf8, 0x01}},
      {true, true, {0x00, 0xf0, 0x01, 0xf8}},  // BE8 code is little-endian
      {false, true, {0xf0, 0x00, 0xf8, 0x01}},
  };
  for (const row &r : rows) {
    zt::file_ptr out = zt::new_output_object(dir, "o.o", r.big ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_TRUE(out);
    // Storing at place + 1 leaves a guard byte of 0xee on either side and makes the address odd,
    // so the store may neither assume alignment nor write more than four bytes.
    bytes place(6, 0xee);
    elf32_arm_store_thumb2_insn(r.be8, out.get(), 0xf000f801, place.data() + 1);
    bytes expected{0xee};
    expected.insert(expected.end(), r.stored.begin(), r.stored.end());
    expected.push_back(0xee);
    EXPECT_EQ(place, expected) << r.big << r.be8;
  }
}

// ---- One relocation ----------------------------------------------------------------------

// Independent decoders of the fields the tests check.
int64_t sext(uint64_t value, unsigned bits) {
  // Masks the value to `bits` bits, then flips the sign bit and subtracts it. For 24 bits 0xfffffe
  // becomes 0x7ffffe, and minus 0x800000 that is -2. Bits above the field are dropped first, so
  // callers may pass unmasked values. `bits` must be from 1 to 64.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>(((value & ((sign << 1) - 1)) ^ sign) - sign);
}

// The byte offset a Thumb BL/BLX/B.W pair adds to its place.
int64_t thumb_bl_offset(uint32_t hw1, uint32_t hw2) {
  // The J bits are stored relative to the sign: offset bit 23 is 1 when J1 equals S, and bit 22 is
  // 1 when J2 equals S. So 0xf000 0xf800, with both J bits set and S clear, is offset 0, and
  // 0xf7ff 0xfffe decodes to 0x1fffffc in 25 bits, which is -4. The result does not include the 4
  // bytes by which the Thumb PC is ahead.
  const uint32_t s = (hw1 >> 10) & 1;
  const uint32_t i1 = ((hw2 >> 13) & 1) == s ? 1 : 0;
  const uint32_t i2 = ((hw2 >> 11) & 1) == s ? 1 : 0;
  const uint64_t raw = (uint64_t{s} << 24) | (uint64_t{i1} << 23) | (uint64_t{i2} << 22) |
                       (uint64_t{hw1 & 0x3ffu} << 12) | (uint64_t{hw2 & 0x7ffu} << 1);
  return sext(raw, 25);
}

// The 16-bit immediate of a Thumb MOVW/MOVT pair.
uint32_t thumb_mov_imm16(uint32_t hw1, uint32_t hw2) {
  // The immediate lies in four pieces: imm4, i, imm3 and imm8 from the top down. 0xf245 0x6078
  // gives 5, 0, 6 and 0x78, hence 0x5678. The piece i is a single bit in the first halfword and
  // supplies bit 11, which is why one row below needs a value with that bit set.
  return ((hw1 & 0xf) << 12) | (((hw1 >> 10) & 1) << 11) | (((hw2 >> 12) & 7) << 8) | (hw2 & 0xff);
}

// These constants fix the addresses that start() sets up, so a change here moves the expected
// offsets in the tables, several of which are written as literal numbers.
constexpr uint64_t text_address = 0x8000;  // of the output section
constexpr uint64_t text_offset = 0x100;    // of the input section in it
constexpr uint64_t place = 0x10;           // of the records below
// The address of the relocated field: 0x8000 + 0x100 + 0x10 = 0x8110. It is a multiple of 4, so
// aligning the place down changes nothing in the rows that use it.
constexpr uint64_t P = text_address + text_offset + place;

// Drives a single relocation. A test calls start() to get a fresh link, writes the field with
// put_word() or put_half(), calls apply(), and reads the field back. The bytes live in `contents`,
// and the byte order chosen in start() steers the access helpers, so fields may not be written
// before start().
class ArmRelocate : public zt::link_test {
 protected:
  void SetUp() override {
    zt::link_test::SetUp();
    // Assertions of the library go to a recorder and not to its usual handler, so tests can count
    // them. The list is shared between tests, hence the clearing, and the old handler is kept for
    // TearDown().
    zt::recorded_assertions.clear();
    previous_assert_ = zaf_set_assert_handler(zt::record_assertion);
  }
  void TearDown() override {
    zaf_set_assert_handler(previous_assert_);
    zt::link_test::TearDown();
  }

  // A fresh link: output and input of one byte order, the output's
  // architecture (Tag_CPU_arch, profile, Thumb ISA use), an ARM table.
  void start(bool big, int arch = 10, char profile = 'A', int thumb_isa = 2) {
    // Tears down the previous link before building the next, because tests call this repeatedly in
    // one body. Tables, sections and symbol entries got before the call belong to the old link, so
    // flags such as use_blx and entries from global() must be set after it.
    zt::link_test::reset();
    zt::recorded_assertions.clear();
    in_.reset();
    big_ = big;
    out = zt::new_output_object(dir, "out.o", big ? "elf32-bigarm" : "elf32-littlearm");
    in_ = zt::new_output_object(dir, "in.o", big ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_TRUE(out && in_);
    params.output = out.get();
    // The table is made by the output's own target, so it is an ARM table that
    // elf32_arm_link_table() accepts. `table` is a second view of the object in params.symtab, for
    // the ARM-only switches.
    params.symtab = out->target->new_link_table(out.get());
    ASSERT_TRUE(params.symtab);
    table = elf32_arm_link_table(params.symtab);
    ASSERT_TRUE(table);
    // The architecture is recorded on the output file. It decides which no-op, which branch reach
    // and which instruction forms the relocation code may use.
    ASSERT_TRUE(zt::set_arm_arch(out.get(), arch, profile, thumb_isa));
    out_text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    text = zaf_new_section_flags(in_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    target = zaf_new_section_flags(in_.get(), ".text.f", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    ASSERT_TRUE(out_text && text && target);
    out_text->vma = text_address;
    text->output_section = out_text;
    text->output_offset = text_offset;
    text->size = 0x40;
    // Both input sections go to the same output section. `target` lands at 0x8000 + 0x1000 =
    // 0x9000, the address many rows use as S, and `text` lands at 0x8100.
    target->output_section = out_text;
    target->output_offset = 0x1000;
    target->size = 0x40;
    // The buffer has the size given to `text` above. The two must agree, since a field's range is
    // checked against the section while the bytes written are those of this buffer.
    contents.assign(0x40, 0);
  }

  void put_word(uint64_t at, uint32_t w) {
    // Writes with this class's own arithmetic, not the library's accessors, so an error in the
    // byte order of those would show up.
    for (int i = 0; i < 4; i++) contents[at + (big_ ? 3 - i : i)] = static_cast<unsigned char>(w >> (8 * i));
  }
  void put_half(uint64_t at, uint32_t h) {
    // The halfword's two bytes trade places with the byte order. A Thumb pair is written as two
    // such calls, leading halfword first.
    contents[at + (big_ ? 1 : 0)] = static_cast<unsigned char>(h);
    contents[at + (big_ ? 0 : 1)] = static_cast<unsigned char>(h >> 8);
  }
  uint32_t word(uint64_t at) const {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w |= uint32_t{contents[at + (big_ ? 3 - i : i)]} << (8 * i);
    return w;
  }
  uint32_t half(uint64_t at) const {
    return uint32_t{contents[at + (big_ ? 1 : 0)]} | uint32_t{contents[at + (big_ ? 0 : 1)]} << 8;
  }

  // A global entry of the table in the given state.
  elf32_arm_link_sym *global(const char *name, uint8_t kind, zaf_sect *section = nullptr, uint64_t value = 0) {
    // Looks the name up and creates it if it is missing, so asking for one name twice within a
    // link yields one entry.
    auto *e = static_cast<elf32_arm_link_sym *>(zaf_link_sym_find(params.symtab, name, true, true, false));
    EXPECT_TRUE(e);
    // The qualifier is needed because the entry has two members called `type`: this one, the state
    // in the link, and the ELF symbol type in elf_link_sym, which the TLS tests set.
    e->zaf_link_sym::type = kind;
    // Section and value are stored for defined states alone. The other states are left without
    // them, as the definition is one view of the union `u`.
    if (kind == ZAF_LINK_ENTRY_DEFINED || kind == ZAF_LINK_ENTRY_WEAK_DEFINED) {
      e->u.def.section = section;
      e->u.def.value = value;
    }
    return e;
  }

  // One record at offset of type against a symbol of value S.
  zaf_reloc_status apply(uint32_t type, uint64_t S, int branch = ARM_BRANCH_ARM, elf32_arm_link_sym *entry = nullptr,
                         uint64_t offset = place, zaf_sect *sym_section = nullptr, uint64_t index = 1) {
    // The symbol index goes above the low eight bits of info and the type into them. The record's
    // addend is 0, as the addend of these relocations is taken from the field itself.
    elf_rel_rec rel{offset, index << 8 | type, 0};
    // Both are results passed by address. They are reset before the call, so a value seen
    // afterwards comes from this record and not from an earlier one.
    unresolved = true;
    message = nullptr;
    // S is the final symbol value, already computed by the caller; this path does no symbol
    // lookup. `entry` may be null for a local symbol. Without a sym_section the symbol is taken to
    // be in `target`, and tests pass the undefined or absolute section to choose those cases.
    return elf32_arm_final_link_relocate(elf32_arm_reloc_desc(type), in_.get(), out.get(), text, contents.data(), &rel,
                                         S, &params, sym_section ? sym_section : target, "f", STT_FUNC, branch, entry,
                                         &unresolved, &message);
  }

  // Messages with both files' paths shown as their names.
  std::vector<std::string> texts() const {
    // The input's path depends on the temporary directory, so it is replaced at each occurrence to
    // let expected messages be literals. The search restarts from the beginning after a
    // replacement, so it ends only for a path that is not itself contained in "in.o".
    std::vector<std::string> all = messages();
    const std::string path = in_->path;
    for (std::string &m : all)
      for (size_t at; (at = m.find(path)) != std::string::npos;) m.replace(at, path.size(), "in.o");
    return all;
  }

  zaf_assert_handler previous_assert_ = nullptr;
  zt::file_ptr in_;
  // Set by start() and read by the byte helpers, so that one table of values serves both byte
  // orders.
  bool big_ = false;
  elf32_arm_link_symtab *table = nullptr;
  zaf_sect *out_text = nullptr, *text = nullptr, *target = nullptr;
  bytes contents;
  bool unresolved = true;
  const char *message = nullptr;
};

// Words and halfwords of data and instructions: each row's field before,
// the symbol, and the field after, in both byte orders.
TEST_F(ArmRelocate, FieldFormulas) {
  // How much of the place a row describes. `pair` is two halfwords, kept apart from w32 because in
  // little-endian order their bytes differ from those of a word of the same value.
  enum width { w32, w16, w8, pair };
  struct row {
    const char *what;
    uint32_t type;
    width size;
    uint32_t before;  // a pair as hw1 << 16 | hw2
    uint64_t S;
    int branch;
    zaf_reloc_status status;
    // For a failing status this equals `before`: in these rows an overflow or refusal leaves the
    // field as it was.
    uint32_t after;
  };
  const uint32_t S = 0x9000;
  // 0x9000 - 0x8110 = 0xef0. A relocation to a Thumb function has bit 0 set in its result, so
  // REL32 then gives 0xef1 and ABS32 with addend 4 gives 0x9005.
  const uint32_t rel = static_cast<uint32_t>(S - P);
  // MOVW and MOVT split 16 bits: 0x5678 puts 5 in bits 16-19 and 0x678 in the low 12, giving
  // 0xe3050678. THM_PC8 counts words, and 0xff in its field is an addend of -4: 0x40 - 4 = 0x3c is
  // stored as 0x0f. THM_BF16 with 0x1802 has bit 12 in immh, bits 2-11 (0x200) at bits 1-10 of the
  // second halfword and bit 1 at its bit 11, so 0xf041 0xec01.
  const row rows[] = {
      {"ABS32 with its addend", 2, w32, 4, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, S + 4},
      {"ABS32 to Thumb", 2, w32, 4, S, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, S + 5},
      {"REL32", 3, w32, 0, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, rel},
      {"REL32 to Thumb", 3, w32, 0, S, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, rel + 1},
      {"ABS32_NOI keeps no Thumb bit", 55, w32, 0, S, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, S},
      {"REL32_NOI", 56, w32, 8, S, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, rel + 8},
      {"PREL31 keeps bit 31", 42, w32, 0x80000000, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x80000000 | rel},
      {"PREL31 out of reach", 42, w32, 0x80000000, P + 0x40000000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0x80000000},
      {"ABS16", 5, w16, 2, 0xfffd, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xffff},
      {"ABS16 overflow", 5, w16, 2, 0xfffe, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 2},
      {"ABS8", 8, w8, 0, 0xff, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xff},
      {"ABS8 negative", 8, w8, 0, static_cast<uint64_t>(-128), ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x80},
      {"ABS8 overflow", 8, w8, 0, 0x100, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0},
      {"ABS12", 6, w32, 0xe59f0000, 0x123, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe59f0123},
      {"ABS12 overflow", 6, w32, 0xe59f0000, 0x1000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0xe59f0000},
      {"THM_ABS5", 7, w16, 0x6840, 4, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x6940},  // addend 1 in the field
      {"THM_ABS5 overflow", 7, w16, 0x6800, 32, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0x6800},
      // A negative value keeps the opcode bits 11-15.
      {"THM_ABS5 negative", 7, w16, 0x6800, static_cast<uint64_t>(-4), ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x6f00},
      {"THM_ABS5 below -16", 7, w16, 0x6800, static_cast<uint64_t>(-17), ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW,
       0x6800},
      // ldr r0, [pc, #imm8 * 4]: the word distance from the aligned place.
      {"THM_PC8", 11, w16, 0x48ff, P + 0x40, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x480f},
      {"THM_PC8 at its reach", 11, w16, 0x4800, P + 0x3fc, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x48ff},
      {"THM_PC8 beyond its reach", 11, w16, 0x4800, P + 0x400, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0x4800},
      {"THM_PC8 backward", 11, w16, 0x4800, P - 4, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0x4800},
      {"MOVW_ABS_NC", 43, w32, 0xe3000000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe3050678},
      {"MOVW_ABS_NC to Thumb", 43, w32, 0xe3000000, 0x12345678, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, 0xe3050679},
      {"MOVT_ABS", 44, w32, 0xe3400000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe3410234},
      {"MOVW_PREL_NC", 45, w32, 0xe3000000, P + 0x1234, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe3010234},
      {"MOVT_PREL", 46, w32, 0xe3400000, P + 0x12340000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe3410234},
      {"MOVW_BREL", 86, w32, 0xe3000000, 0xffff, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe30f0fff},
      {"MOVW_BREL overflow", 86, w32, 0xe3000000, 0x10000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0xe3000000},
      {"MOVW_BREL_NC", 84, w32, 0xe3000000, 0x10001, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe3000001},
      {"MOVT_BREL", 85, w32, 0xe3400000, 0xabcd0000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xe34a0bcd},
      {"THM_MOVW_ABS_NC", 47, pair, 0xf2400000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2456078},
      {"THM_MOVW_ABS_NC with i", 47, pair, 0xf2400000, 0x0fff, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, 0xf64070ff},
      {"THM_MOVT_ABS", 48, pair, 0xf2c00000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2c12034},
      {"THM_MOVW_PREL_NC", 49, pair, 0xf2400000, P + 0x1234, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2412034},
      {"THM_MOVT_PREL", 50, pair, 0xf2c00000, P + 0x56780000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2c56078},
      {"THM_MOVW_BREL overflow", 89, pair, 0xf2400000, 0x10000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0xf2400000},
      {"THM_MOVT_BREL", 88, pair, 0xf2c00000, 0x12340000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2c12034},
      // adr.w: ADD forward, SUB (bits 21 and 23) backward.
      {"THM_ALU_PREL_11_0 forward", 53, pair, 0xf20f0000, P + 0x804, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf60f0004},
      {"THM_ALU_PREL_11_0 backward", 53, pair, 0xf20f0000, P - 0x10, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf2af0010},
      {"THM_ALU_PREL_11_0 to Thumb", 53, pair, 0xf20f0000, P + 0x20, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, 0xf20f0021},
      // SUB of the distance to the odd address: one less.
      {"THM_ALU_PREL_11_0 backward to Thumb", 53, pair, 0xf20f0000, P - 0x10, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK,
       0xf2af000f},
      {"THM_ALU_PREL_11_0 overflow", 53, pair, 0xf20f0000, P + 0x1000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW,
       0xf20f0000},
      // ldr.w r0, [pc, #-0]: U set by the store.
      {"THM_PC12", 54, pair, 0xf85f0000, P + 0x123, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf8df0123},
      {"THM_PC12 backward", 54, pair, 0xf8df0000, P - 4, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW, 0xf8df0000},
      {"THM_ALU_ABS_G0_NC", 132, w16, 0x2000, 0x12345678, ARM_BRANCH_THUMB, ZAF_RELOC_ST_OK, 0x2079},
      {"THM_ALU_ABS_G1_NC", 133, w16, 0x2000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x2056},
      {"THM_ALU_ABS_G2_NC", 134, w16, 0x2000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x2034},
      {"THM_ALU_ABS_G3_NC", 135, w16, 0x2000, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x2012},
      {"THM_ALU_ABS_G0_NC with its addend", 132, w16, 0x2001, 0x12345678, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0x2079},
      // Branch-future offsets: immh, then imm10:imm1.
      {"THM_BF16", 136, pair, 0xf040e001, P + 0x1802, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf041ec01},
      {"THM_BF12 at its reach", 137, pair, 0xf000e001, P + 0xffe, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf000efff},
      {"THM_BF12 back at its reach", 137, pair, 0xf000e001, P - 0x1000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf001e001},
      {"THM_BF18", 138, pair, 0xf000c001, P - 2, ARM_BRANCH_ARM, ZAF_RELOC_ST_OK, 0xf07fcfff},
      {"THM_BF16 beyond its reach", 136, pair, 0xf040e001, P + 0x10000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW,
       0xf040e001},
      {"THM_BF12 beyond its reach back", 137, pair, 0xf000e001, P - 0x1002, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW,
       0xf000e001},
      {"THM_BF18 beyond its reach", 138, pair, 0xf000c001, P + 0x40000, ARM_BRANCH_ARM, ZAF_RELOC_ST_OVERFLOW,
       0xf000c001},
      {"ALU_PCREL7_0 is refused", 32, w32, 0xe28f0000, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_NOT_SUPPORTED, 0xe28f0000},
      {"ALU_PCREL23_15 is refused", 34, w32, 0xe28f0000, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_NOT_SUPPORTED, 0xe28f0000},
      {"SBREL32 is refused", 9, w32, 0, S, ARM_BRANCH_ARM, ZAF_RELOC_ST_NOT_SUPPORTED, 0},
  };
  for (bool big : {false, true}) {
    // One link serves all rows of a byte order, as the rows define no symbols and change no table
    // flags. Only the contents are set anew for a row.
    start(big);
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      // The pattern fills the buffer before the field is written, so the loop at the end can tell
      // any byte outside the field that was changed.
      contents.assign(0x40, 0xa5);
      switch (r.size) {
        case w32: put_word(place, r.before); break;
        case w16: put_half(place, r.before); break;
        case w8: contents[place] = static_cast<unsigned char>(r.before); break;
        case pair:
          put_half(place, r.before >> 16);
          put_half(place + 2, r.before & 0xffff);
          break;
      }
      EXPECT_EQ(apply(r.type, r.S, r.branch), r.status);
      uint32_t after = 0;
      switch (r.size) {
        case w32: after = word(place); break;
        case w16: after = half(place); break;
        case w8: after = contents[place]; break;
        case pair: after = half(place) << 16 | half(place + 2); break;
      }
      EXPECT_EQ(after, r.after) << std::hex << after << " " << r.after;
      // The MOVW and MOVT rows get a second check that starts from the symbol: decoding the stored
      // pair must give its low half, with the Thumb bit, or its high half. A wrong literal in the
      // table would show here.
      if (r.type == 47 || r.type == 48)
        EXPECT_EQ(thumb_mov_imm16(after >> 16, after & 0xffff), (r.type == 47 ? (r.S & 0xffff) | (r.branch & 1) : r.S >> 16));
      // Nothing outside the field changes.
      const unsigned span = r.size == w8 ? 1 : r.size == w16 ? 2 : 4;
      // The span is that of the field and not of the whole word, so an 8-bit store that touched
      // its neighbours would fail.
      for (uint64_t k = 0; k < contents.size(); k++)
        if (k < place || k >= place + span) ASSERT_EQ(contents[k], 0xa5) << k;
    }
    // Checked once after the rows, so it covers them together: overflows and refusals here are
    // reported by status alone, with no message or assertion.
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(zt::recorded_assertions.empty());
  }
}

// The place an ARM B/BL/BLX reaches.
uint64_t arm_branch_target(uint32_t insn, uint64_t at) {
  // The ARM PC reads 8 bytes ahead and the field counts words. For 0xeb0003ba at 0x8110: 0x3ba * 4
  // = 0xee8, plus 0x8118 is 0x9000. With condition field 0xf the instruction is BLX, whose bit 24
  // adds a halfword, so 0xfb0003ba reaches 0x9002.
  uint64_t target = at + 8 + static_cast<uint64_t>(sext(insn & 0xffffff, 24) * 4);
  if ((insn >> 28) == 0xf) target += ((insn >> 24) & 1) * 2;  // BLX: the H bit
  return target;
}

TEST_F(ArmRelocate, ArmBranches) {
  // The two undefined kinds take different routes. A weak undefined symbol has a global entry in
  // that state, while an undefined local has no entry and is known by its section alone.
  enum target_kind { defined, weak_undefined, undefined_local };
  struct row {
    const char *what;
    uint32_t type;
    uint32_t before;
    uint64_t S;
    int branch;
    target_kind kind;
    int arch;
    zaf_reloc_status status;
    uint32_t after;
  };
  // The field 0xfffffe is an addend of -8, which cancels the PC's lead. At the limit, 0x2000004 -
  // 8 = 0x1fffffc is word 0x7fffff, the largest positive 24-bit value, and 4 bytes more overflow.
  // A branch to nothing becomes the NOP 0xe320f000 in the rows for architectures 8, 9, 10 and 14,
  // and mov r0, r0 (0xe1a00000) for 4 and 6. In both, the top four bits are those of the branch:
  // 0x1afffffe gives 0x1320f000.
  const row rows[] = {
      {"CALL to ARM", 28, 0xebfffffe, 0x9000, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK, 0xeb0003ba},
      // BLX with the H bit from bit 1 of the offset.
      {"CALL to Thumb", 28, 0xebfffffe, 0x9002, ARM_BRANCH_THUMB, defined, 10, ZAF_RELOC_ST_OK, 0xfb0003ba},
      {"CALL to Thumb, word aligned", 28, 0xebfffffe, 0x9004, ARM_BRANCH_THUMB, defined, 10, ZAF_RELOC_ST_OK,
       0xfa0003bb},
      {"CALL as BLX to ARM becomes BL", 28, 0xfafffffe, 0x9000, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK,
       0xeb0003ba},
      {"CALL of unknown type keeps its form", 28, 0xfafffffe, 0x9000, ARM_BRANCH_UNKNOWN, defined, 10,
       ZAF_RELOC_ST_OK, 0xfa0003ba},
      {"JUMP24", 29, 0xeafffffe, 0x9000, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK, 0xea0003ba},
      {"PC24 conditional", 1, 0x0afffffe, 0x9000, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK, 0x0a0003ba},
      {"PLT32 backward", 27, 0xebfffffe, 0x8000, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK, 0xebffffba},
      {"CALL at the forward limit", 28, 0xebfffffe, P + 0x2000000 + 4, ARM_BRANCH_ARM, defined, 10, ZAF_RELOC_ST_OK,
       0xeb7fffff},
      {"CALL past the forward limit", 28, 0xebfffffe, P + 0x2000000 + 8, ARM_BRANCH_ARM, defined, 10,
       ZAF_RELOC_ST_OVERFLOW, 0xebfffffe},
      // Calls to nothing become no-ops that keep their condition.
      {"CALL to a weak undefined symbol on v7", 28, 0xebfffffe, 0, ARM_BRANCH_ARM, weak_undefined, 10,
       ZAF_RELOC_ST_OK, 0xe320f000},
      {"CALL to a weak undefined symbol on v5TE", 28, 0xebfffffe, 0, ARM_BRANCH_ARM, weak_undefined, 4,
       ZAF_RELOC_ST_OK, 0xe1a00000},
      {"JUMP24 to a weak undefined symbol on v6K", 29, 0x1afffffe, 0, ARM_BRANCH_ARM, weak_undefined, 9,
       ZAF_RELOC_ST_OK, 0x1320f000},
      {"JUMP24 to a weak undefined symbol on v6T2", 29, 0x1afffffe, 0, ARM_BRANCH_ARM, weak_undefined, 8,
       ZAF_RELOC_ST_OK, 0x1320f000},
      {"JUMP24 to a weak undefined symbol on v6", 29, 0x1afffffe, 0, ARM_BRANCH_ARM, weak_undefined, 6,
       ZAF_RELOC_ST_OK, 0x11a00000},
      {"CALL to an undefined local on v8", 28, 0xebfffffe, 0, ARM_BRANCH_ARM, undefined_local, 14, ZAF_RELOC_ST_OK,
       0xe320f000},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      // A new link per row, since the architecture belongs to the output file and a symbol entry
      // from one row must not be found by the next.
      start(big, r.arch);
      put_word(place, r.before);
      elf32_arm_link_sym *entry = r.kind == weak_undefined ? global("f", ZAF_LINK_ENTRY_WEAK_UNDEFINED) : nullptr;
      zaf_sect *where = r.kind == undefined_local ? &zaf_und_section : nullptr;
      EXPECT_EQ(apply(r.type, r.S, r.branch, entry, place, where), r.status);
      const uint32_t after = word(place);
      EXPECT_EQ(after, r.after) << std::hex << after;
      // A second check without the table's literal: the stored branch must reach S. No-ops and
      // rejected branches have no target, so they are left out.
      if (r.kind == defined && r.status == ZAF_RELOC_ST_OK) EXPECT_EQ(arm_branch_target(after, P), r.S);
      EXPECT_TRUE(messages().empty());
    }
  }
}

TEST_F(ArmRelocate, ThumbCallsAndLongBranches) {
  // `distance` is S - P. Since the fields written before hold an addend of 0, the offset read back
  // is the distance itself, with no allowance for the PC's lead.
  struct row {
    const char *what;
    uint32_t type;
    uint32_t before;  // hw1 << 16 | hw2
    int64_t distance;
    int branch;
    int arch;
    bool use_blx;
    zaf_reloc_status status;
    bool blx;  // the BLX form results
  };
  const int64_t MiB = 1 << 20;
  // The reach depends on the architecture. With J1 and J2 as offset bits a v7 branch goes 16 MiB
  // either way, so 5 MiB fits; v5TE has 4 MiB, so the same distance overflows. A call to ARM code
  // turns into BLX when the table says BLX may be used, and a BLX to Thumb code turns back into
  // BL.
  const row rows[] = {
      {"THM_CALL 5 MiB ahead on v7", 10, 0xf000f800, 5 * MiB, ARM_BRANCH_THUMB, 10, false, ZAF_RELOC_ST_OK, false},
      {"THM_CALL 5 MiB ahead on v5TE", 10, 0xf000f800, 5 * MiB, ARM_BRANCH_THUMB, 4, false, ZAF_RELOC_ST_OVERFLOW,
       false},
      {"THM_CALL 5 MiB back on v7", 10, 0xf000f800, -5 * MiB, ARM_BRANCH_THUMB, 10, false, ZAF_RELOC_ST_OK, false},
      {"THM_CALL 20 MiB ahead on v7", 10, 0xf000f800, 20 * MiB, ARM_BRANCH_THUMB, 10, false, ZAF_RELOC_ST_OVERFLOW,
       false},
      {"THM_CALL 20 MiB ahead on v5TE", 10, 0xf000f800, 20 * MiB, ARM_BRANCH_THUMB, 4, false, ZAF_RELOC_ST_OVERFLOW,
       false},
      {"THM_CALL 2 MiB back on v5TE", 10, 0xf000f800, -2 * MiB + 0x100, ARM_BRANCH_THUMB, 4, false, ZAF_RELOC_ST_OK,
       false},
      {"THM_JUMP24 on v6T2", 30, 0xf000b800, 0x123456, ARM_BRANCH_THUMB, 8, false, ZAF_RELOC_ST_OK, false},
      {"THM_CALL as BLX to Thumb with BLX in use", 10, 0xf000e800, 0x1000, ARM_BRANCH_THUMB, 10, true,
       ZAF_RELOC_ST_OK, false},
      // A call to ARM code with BLX: the offset from the aligned place.
      {"THM_CALL to ARM with BLX in use", 10, 0xf000f800, 0x1002, ARM_BRANCH_ARM, 10, true, ZAF_RELOC_ST_OK, true},
      {"THM_XPC22 to ARM with BLX in use", 16, 0xf000e800, 0x2000, ARM_BRANCH_ARM, 10, true, ZAF_RELOC_ST_OK, true},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      start(big, r.arch);
      // This is set on the table made by the start() call just above; set earlier, it would be
      // lost with the old table.
      table->use_blx = r.use_blx;
      put_half(place, r.before >> 16);
      put_half(place + 2, r.before & 0xffff);
      const uint64_t S = P + static_cast<uint64_t>(r.distance);
      EXPECT_EQ(apply(r.type, S, r.branch), r.status);
      const uint32_t hw1 = half(place), hw2 = half(place + 2);
      // Three properties outlast the new offset. The top five bits of the first halfword stay
      // 11110. Bit 12 of the second is clear exactly for BLX. Its top two bits stay as they were,
      // which keeps a B.W (0xb800) from becoming a BL.
      EXPECT_EQ(hw1 >> 11, 0x1eu);
      EXPECT_EQ(!(hw2 & 0x1000), r.blx) << std::hex << hw2;
      EXPECT_EQ(hw2 & 0xc000, 0xc000u & r.before);
      // The field is written even when it overflows.
      // The sign bit is that of the offset, the rest its low 24 bits.
      const int64_t r_value = r.blx ? ((r.distance + 2) & ~int64_t{3}) : r.distance;
      // The expectation for BLX is rounded to a word, as ARM code is word aligned: 0x1002 becomes
      // 0x1004. For an overflow only 24 bits and the sign survive: 20 MiB is 0x1400000, whose low
      // 24 bits are 0x400000, so the field reads 4 MiB.
      const int64_t expected = (r_value & 0xffffff) - (r_value < 0 ? 0x1000000 : 0);
      EXPECT_EQ(thumb_bl_offset(hw1, hw2), expected);
      EXPECT_TRUE(messages().empty());
    }
  }
}

TEST_F(ArmRelocate, ThumbCallsToWeakUndefinedSymbols) {
  struct row {
    int arch;
    char profile;
    int thumb_isa;
    uint32_t hw1, hw2;
  };
  // Where Thumb-2 exists a single 32-bit no-op replaces the call. Otherwise the two halfwords are
  // separate instructions: 0xe000 is a branch with offset 0, which lands 4 bytes on and so skips
  // the halfword 0xbf00 behind it.
  const row rows[] = {
      {10, 'A', 2, 0xf3af, 0x8000},  // Thumb-2: NOP.W
      {4, 0, 1, 0xe000, 0xbf00},     // v5TE: B over a NOP
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << "arch " << r.arch << (big ? ", big-endian" : ", little-endian"));
      start(big, r.arch, r.profile, r.thumb_isa);
      // The pair 0xf7ff 0xfffe is a BL with the usual addend of -4. Both halfwords must be
      // replaced, since half of a BL left in place would be another instruction.
      put_half(place, 0xf7ff);
      put_half(place + 2, 0xfffe);
      EXPECT_EQ(apply(10, 0, ARM_BRANCH_THUMB, global("w", ZAF_LINK_ENTRY_WEAK_UNDEFINED)), ZAF_RELOC_ST_OK);
      EXPECT_EQ(half(place), r.hw1);
      EXPECT_EQ(half(place + 2), r.hw2);
    }
  }
}

// Unlike the data fields above, these branches are written even when they overflow. The status is
// what tells the caller, and the stored field holds the low bits of the offset.
TEST_F(ArmRelocate, ShortThumbBranches) {
  struct row {
    const char *what;
    uint32_t type;
    bool pair;
    uint32_t before;
    int64_t distance;
    zaf_reloc_status status;
    uint32_t after;
  };
  // JUMP6 stores offset / 2 in a split field: 62 gives 31 in bits 3-7 (0xf8), and 64 sets bit 9,
  // giving 0xb300. JUMP11 shows why the status matters: -0x7fc - 4 = -0x800 fits, while +0x800
  // does not, yet both end as 0xe400. In JUMP19 the J bits are plain offset bits, not tied to the
  // sign as in BL: 0xffffe sets both with S clear, and -0x100000 clears both with S set.
  const row rows[] = {
      {"JUMP6 62 bytes ahead", 52, false, 0xb100, 62, ZAF_RELOC_ST_OK, 0xb1f8},
      {"JUMP6 64 bytes ahead", 52, false, 0xb100, 64, ZAF_RELOC_ST_OVERFLOW, 0xb300},
      {"JUMP6 backwards", 52, false, 0xb100, -2, ZAF_RELOC_ST_OVERFLOW, 0xb3f8},
      {"JUMP6 with its addend", 52, false, 0xb108, 0, ZAF_RELOC_ST_OK, 0xb108},
      {"JUMP11 ahead", 102, false, 0xe000, 0x100, ZAF_RELOC_ST_OK, 0xe080},
      {"JUMP11 back", 102, false, 0xe7fe, -0x7fc, ZAF_RELOC_ST_OK, 0xe400},
      {"JUMP11 too far", 102, false, 0xe000, 0x800, ZAF_RELOC_ST_OVERFLOW, 0xe400},
      {"JUMP8 back", 103, false, 0xd0fe, -0xfc, ZAF_RELOC_ST_OK, 0xd080},
      {"JUMP8 too far", 103, false, 0xd000, 0x100, ZAF_RELOC_ST_OVERFLOW, 0xd080},
      {"JUMP19 ahead", 51, true, 0xf0008000, 0x1000, ZAF_RELOC_ST_OK, 0xf0018000},
      {"JUMP19 far back", 51, true, 0xf0008000, -0x100000, ZAF_RELOC_ST_OK, 0xf4008000},
      {"JUMP19 far ahead", 51, true, 0xf0008000, 0xffffe, ZAF_RELOC_ST_OK, 0xf03fafff},
      {"JUMP19 too far", 51, true, 0xf0008000, 0x100000, ZAF_RELOC_ST_OVERFLOW, 0xf4008000},
  };
  for (bool big : {false, true}) {
    // No row changes the table or the architecture, and each overwrites the field it uses, so one
    // link per byte order is enough.
    start(big);
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      if (r.pair) {
        put_half(place, r.before >> 16);
        put_half(place + 2, r.before & 0xffff);
      } else {
        put_half(place, r.before);
      }
      EXPECT_EQ(apply(r.type, P + static_cast<uint64_t>(r.distance), ARM_BRANCH_THUMB), r.status);
      const uint32_t after = r.pair ? half(place) << 16 | half(place + 2) : half(place);
      EXPECT_EQ(after, r.after) << std::hex << after;
    }
  }
}

using strings = std::vector<std::string>;

// Type 38 has no fixed meaning; the table's target1_is_rel flag selects one. With addend 4 and a
// Thumb symbol at 0x9000, the absolute form gives 0x9005 and the relative form 0x9004 - 0x8110 + 1
// = 0xef5.
TEST_F(ArmRelocate, Target1BothWays) {
  for (bool big : {false, true}) {
    for (bool relative : {false, true}) {
      start(big);
      table->target1_is_rel = relative;
      put_word(place, 4);
      EXPECT_EQ(apply(38, 0x9000, ARM_BRANCH_THUMB), ZAF_RELOC_ST_OK);
      EXPECT_EQ(word(place), relative ? static_cast<uint32_t>(0x9000 + 4 - P) + 1 : 0x9005u);
    }
  }
}

// A group relocation spreads a distance over several instructions. An ALU form stores one 8-bit
// chunk, and the checked form fails if anything is left over. A load form takes what earlier
// groups left and must fit it in its own offset field. The sign goes into the instruction, as ADD
// or SUB, or as the U bit of a load.
TEST_F(ArmRelocate, GroupRelocations) {
  struct row {
    const char *what;
    uint32_t type;
    uint32_t before;
    uint64_t S;
    zaf_reloc_status status;
    uint32_t after;
    strings messages;
  };
  // LDR_PC_G1 with 0x12345: the first group takes 0x12000, and the remaining 0x345 fits in 12
  // bits. The SUB in 0xe24f0004 is an addend of -4, so 0x100 - 4 = 0xfc is positive and the result
  // is an ADD. LDRS splits its 8 bits, so 0xab becomes 0xa in bits 8-11 and 0xb in bits 0-3. LDC
  // counts words: 0x3fc / 4 = 0xff, and 0x3fe is refused for its low bits. For ALU_SB, 0x9234 -
  // 0x8000 = 0x1234.
  const row rows[] = {
      // add r0, pc, #0: 0x1234 needs two immediates.
      {"ALU_PC_G0_NC", 57, 0xe28f0000, P + 0x1234, ZAF_RELOC_ST_OK, 0xe28f0d48, {}},
      {"ALU_PC_G0",
       58,
       0xe28f0000,
       P + 0x1234,
       ZAF_RELOC_ST_OVERFLOW,
       0xe28f0000,
       {"in.o(.text+0x10): overflow whilst splitting 0x1234 for group relocation R_ARM_ALU_PC_G0"}},
      {"ALU_PC_G0 in one immediate", 58, 0xe28f0000, P + 0x1200, ZAF_RELOC_ST_OK, 0xe28f0d48, {}},
      {"ALU_PC_G1 takes the second group", 60, 0xe2800000, P + 0x1234, ZAF_RELOC_ST_OK, 0xe2800034, {}},
      {"ALU_PC_G0 backward becomes SUB", 58, 0xe28f0000, P - 0x100, ZAF_RELOC_ST_OK, 0xe24f0f40, {}},
      {"ALU_PC_G0 of a SUB", 58, 0xe24f0004, P + 0x100, ZAF_RELOC_ST_OK, 0xe28f00fc, {}},
      {"ALU_PC_G0 of an ORR",
       58,
       0xe38f0000,
       P,
       ZAF_RELOC_ST_OVERFLOW,
       0xe38f0000,
       {"in.o(.text+0x10): only ADD or SUB instructions are allowed for ALU group relocations"}},
      {"LDR_PC_G0", 4, 0xe59f0000, P + 0x123, ZAF_RELOC_ST_OK, 0xe59f0123, {}},
      {"LDR_PC_G0 backward", 4, 0xe59f0000, P - 0x10, ZAF_RELOC_ST_OK, 0xe51f0010, {}},
      {"LDR_PC_G1", 62, 0xe5900000, P + 0x12345, ZAF_RELOC_ST_OK, 0xe5900345, {}},
      {"LDR_PC_G0 too far",
       4,
       0xe59f0000,
       P + 0x1000,
       ZAF_RELOC_ST_OVERFLOW,
       0xe59f0000,
       {"in.o(.text+0x10): overflow whilst splitting 0x1000 for group relocation R_ARM_LDR_PC_G0"}},
      {"LDRS_PC_G0", 64, 0xe1df00b0, P + 0xab, ZAF_RELOC_ST_OK, 0xe1df0abb, {}},
      {"LDC_PC_G0", 67, 0xed9f0a00, P + 0x3fc, ZAF_RELOC_ST_OK, 0xed9f0aff, {}},
      {"LDC_PC_G0 unaligned",
       67,
       0xed9f0a00,
       P + 0x3fe,
       ZAF_RELOC_ST_OVERFLOW,
       0xed9f0a00,
       {"in.o(.text+0x10): overflow whilst splitting 0x3fe for group relocation R_ARM_LDC_PC_G0"}},
      // The SB forms measure from the symbol's output section.
      {"ALU_SB_G0_NC", 70, 0xe2800000, text_address + 0x1234, ZAF_RELOC_ST_OK, 0xe2800d48, {}},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      // The messages are compared as a whole list below, so a row must not see those of the row
      // before it.
      start(big);
      put_word(place, r.before);
      EXPECT_EQ(apply(r.type, r.S), r.status);
      EXPECT_EQ(word(place), r.after) << std::hex << word(place);
      // Rows without an expected message compare with an empty list, which also fails a successful
      // relocation that printed a warning.
      EXPECT_EQ(texts(), r.messages);
    }
  }
}

// Covers three ways of reporting: a warning on a relocation that succeeds, an error message with a
// refusal, and text handed back through the message pointer for missing glue. The last is not
// printed at this level, hence its own column.
TEST_F(ArmRelocate, MessagesAndRefusals) {
  enum target_kind { local_arm, global_arm, absolute };
  struct row {
    const char *what;
    uint32_t type;
    int branch;
    target_kind kind;
    int arch;
    char profile;
    zaf_reloc_status status;
    strings messages;
    // Defaults to null, so rows that expect no returned text can leave the field out.
    const char *dangerous = nullptr;
  };
  // A symbol without a table entry is named '(local)' in the warnings. An ARM target on a
  // Thumb-only output is refused for a label in a section, but for an absolute symbol the branch
  // is forced to Thumb mode with a warning.
  const row rows[] = {
      {"XPC25 to ARM", 15, ARM_BRANCH_ARM, global_arm, 10, 'A', ZAF_RELOC_ST_OK,
       {"in.o: warning: ARM BLX instruction targets ARM function 'f'"}},
      {"XPC25 to a local ARM label", 15, ARM_BRANCH_ARM, local_arm, 10, 'A', ZAF_RELOC_ST_OK,
       {"in.o: warning: ARM BLX instruction targets ARM function '(local)'"}},
      {"THM_XPC22 to Thumb", 16, ARM_BRANCH_THUMB, global_arm, 10, 'A', ZAF_RELOC_ST_OK,
       {"in.o: warning: Thumb BLX instruction targets Thumb function 'f'"}},
      {"THM_CALL to an absolute ARM symbol on a Thumb-only output", 10, ARM_BRANCH_ARM, absolute, 11, 'M',
       ZAF_RELOC_ST_OK,
       {"warning: (f): Forcing branch to absolute symbol in Thumb mode (Thumb-only CPU) in in.o"}},
      {"THM_JUMP24 to ARM code on a Thumb-only output", 30, ARM_BRANCH_ARM, local_arm, 11, 'M',
       ZAF_RELOC_ST_NOT_SUPPORTED, {"in.o(f): Unknown destination type (ARM/Thumb) in in.o"}},
      {"THM_CALL of unknown type", 10, ARM_BRANCH_UNKNOWN, global_arm, 10, 'A', ZAF_RELOC_ST_NOT_SUPPORTED,
       {"in.o(f): Unknown destination type (ARM/Thumb) in in.o"}},
      {"PC24 to Thumb needs glue", 1, ARM_BRANCH_THUMB, global_arm, 10, 'A', ZAF_RELOC_ST_DANGEROUS, {},
       "unable to find ARM glue '__f_from_arm' for 'f'"},
      {"THM_XPC22 to ARM without BLX needs glue", 16, ARM_BRANCH_ARM, global_arm, 4, 0, ZAF_RELOC_ST_DANGEROUS, {},
       "unable to find Thumb glue '__f_from_thumb' for 'f'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(false, r.arch, r.profile);
    // Thumb types need the field written as two halfwords. Type 16 gets 0xe800, the BLX form, as
    // it stands for a call that changes to ARM state.
    const bool thumb = r.type == 10 || r.type == 16 || r.type == 30;
    if (thumb) {
      put_half(place, 0xf000);
      put_half(place + 2, r.type == 16 ? 0xe800 : 0xf800);
    } else {
      put_word(place, 0xebfffffe);
    }
    // Only the global_arm rows have an entry. The others pass null, and the absolute rows differ
    // by the section given to apply().
    elf32_arm_link_sym *entry = r.kind == global_arm ? global("f", ZAF_LINK_ENTRY_DEFINED, target, 0) : nullptr;
    EXPECT_EQ(apply(r.type, 0x9000, r.branch, entry, place, r.kind == absolute ? &zaf_abs_section : nullptr),
              r.status);
    EXPECT_EQ(texts(), r.messages);
    if (r.dangerous) {
      ASSERT_TRUE(message);
      EXPECT_STREQ(message, r.dangerous);
    }
    EXPECT_TRUE(zt::recorded_assertions.empty());
  }
}

// Records whose field does not lie in the section, and assertions that used
// to go on writing: not supported, nothing touched.
TEST_F(ArmRelocate, NothingTouchedOutsideOrAfterAssertion) {
  struct row {
    const char *what;
    uint32_t type;
    uint64_t offset;
    zaf_reloc_status status;
    int fix_v4bx;
    bool assertion;
  };
  // The section is 0x40 bytes long. A word at 0x3e would end at 0x42, and one at 0x3d at 0x41. The
  // last offset is above 32 bits: cut to 32 bits, 1 << 40 would be 0 and look valid. The rows with
  // an assertion use a valid place but lack what the relocation needs: a .got section, or a BX
  // instruction for V4BX.
  const row rows[] = {
      {"ABS32 across the end", 2, 0x3e, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"THM_CALL pair across the end", 10, 0x3e, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"THM_MOVW pair across the end", 47, 0x3e, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      // The descriptor says one byte; the instruction is a word.
      {"LDR_PC_G0 across the end", 4, 0x3d, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"ALU_PC_G0 past the end", 58, 0x40, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"THM_ALU_ABS_G0_NC past the end", 132, 0x3f, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"V4BX past the end", 40, 0x3e, ZAF_RELOC_ST_OUT_OF_RANGE, 1, false},
      {"CALL far past the end", 28, uint64_t{1} << 40, ZAF_RELOC_ST_OUT_OF_RANGE, 0, false},
      {"BASE_PREL without .got", 25, place, ZAF_RELOC_ST_NOT_SUPPORTED, 0, true},
      {"GOTOFF32 without .got", 24, place, ZAF_RELOC_ST_NOT_SUPPORTED, 0, true},
      {"V4BX on an ADD", 40, place, ZAF_RELOC_ST_NOT_SUPPORTED, 1, true},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      start(big);
      table->fix_v4bx = r.fix_v4bx;
      // The word 0xe2e2e2e2 reads the same in either byte order and is not a BX, which gives the
      // V4BX row its wrong instruction.
      contents.assign(0x40, 0xe2);
      const bytes before = contents;
      EXPECT_EQ(apply(r.type, 0x9000, ARM_BRANCH_ARM, nullptr, r.offset), r.status);
      EXPECT_EQ(contents, before);
      // Out-of-range records are an ordinary result and must not trip an assertion, while the
      // three others must record exactly one.
      EXPECT_EQ(zt::recorded_assertions.size(), r.assertion ? 1u : 0u);
    }
  }
}

// Type 40 marks a BX for processors without that instruction, and fix_v4bx chooses the treatment.
// 0 leaves it. 1 rewrites it as mov pc, rN, keeping the condition and register fields: 0xe12fff13
// gives 0xe1a0f003. 2 does the same for r15 and refuses the other register tried here.
TEST_F(ArmRelocate, V4bx) {
  struct row {
    int handling;
    uint32_t before, after;
    zaf_reloc_status status;
  };
  const row rows[] = {
      {0, 0xe12fff10, 0xe12fff10, ZAF_RELOC_ST_OK},
      {1, 0xe12fff13, 0xe1a0f003, ZAF_RELOC_ST_OK},  // bx r3 becomes mov pc, r3
      {1, 0x012fff1e, 0x01a0f00e, ZAF_RELOC_ST_OK},  // the condition stays
      {2, 0xe12fff1f, 0xe1a0f00f, ZAF_RELOC_ST_OK},
      {2, 0xe12fff13, 0xe12fff13, ZAF_RELOC_ST_NOT_SUPPORTED},  // veneers are not made
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      start(big);
      table->fix_v4bx = r.handling;
      put_word(place, r.before);
      EXPECT_EQ(apply(40, 0), r.status);
      EXPECT_EQ(word(place), r.after);
    }
  }
}

// ---- The relocations of a section ------------------------------------------------------------

// A symbol-table entry: index 1 up are locals of the input.
elf_sym_rec local_sym(uint8_t type, uint64_t value = 0, uint8_t bind = 0) {
  // Builds a symbol without a name, so messages about it show the name of its section. The section
  // index 1 merely has to be non-zero, to mark the symbol as defined; the section itself comes
  // from the list given to run().
  elf_sym_rec sym{};
  sym.value = value;
  sym.info = static_cast<uint8_t>(bind << 4 | type);
  sym.shndx = 1;
  return sym;
}

// Runs the loop over a section's records, which has to find each symbol first, where ArmRelocate
// hands over a finished value. Tests list their locals, the matching sections and their globals,
// and run() lays them out the way the loop expects to read them.
class ArmSectionRelocs : public ArmRelocate {
 protected:
  // Runs the section loop over the records with the given locals (index 0
  // is added) and globals; its result.
  int run(std::vector<elf_rel_rec> &relocs, std::vector<elf_sym_rec> locals, std::vector<zaf_sect *> sections,
          std::vector<elf_link_sym *> globals = {}, zaf_sect *section = nullptr) {
    // Entry 0 of an ELF symbol table is the null symbol, so one is put in front of both lists.
    // Record index 1 then means the first local given, and the two lists must stay equally long.
    locals.insert(locals.begin(), elf_sym_rec{});
    sections.insert(sections.begin(), nullptr);
    elf_file_data *data = zaf_elf_data(in_.get());
    // `info` is the number of locals, which is also the index of the first global. With one local
    // given it is 2, so record index 2 is globals[0]. The table size is set to match, at 16 bytes
    // a symbol.
    data->symtab_header.info = static_cast<uint32_t>(locals.size());
    data->symtab_header.entsize = 16;
    data->symtab_header.size = 16 * (locals.size() + globals.size());
    // The file data borrows the array of this call's parameter, which is gone when run() returns,
    // so the pointer is cleared again below.
    data->symbol_hashes = globals.empty() ? nullptr : globals.data();
    section = section ? section : text;
    // The loop takes the number of records from the section. The records are passed by reference,
    // and tests look at both afterwards, since the loop may rewrite or drop records.
    section->reloc_count = static_cast<uint32_t>(relocs.size());
    // Returns the loop's own result: 1 when it went through, 0 when the section failed. Problems
    // sent to callbacks may leave it at 1, so tests check the messages as well.
    const int result = elf32_arm_apply_section_relocs(out.get(), &params, in_.get(), section, contents.data(),
                                                      relocs.data(), locals.data(), sections.data());
    data->symbol_hashes = nullptr;
    return result;
  }
  static elf_rel_rec record(uint64_t offset, uint64_t index, uint32_t type) { return {offset, index << 8 | type, 0}; }
};

// A relocatable link moves in-field addends against section symbols by the
// section's place in its output section.
TEST_F(ArmSectionRelocs, RelocatableAddends) {
  const int64_t MiB = 1 << 20;
  struct row {
    const char *what;
    uint32_t type;
    uint32_t before;
    uint64_t moved;
    uint32_t after;      // for ARM words
    int64_t thumb_offset;  // for Thumb pairs: the offset after
  };
  // An ARM branch counts words: 0x100 is 0x40 words, and -2 + 0x40 = 0x3e. For the first Thumb
  // call, -4 + 0x100 = 0xfc. The larger moves carry into the J bits, so a sum kept within the
  // imm10 and imm11 pieces would be lost.
  const row rows[] = {
      {"CALL moved 0x100", 28, 0xebfffffe, 0x100, 0xeb00003e, 0},
      {"JUMP24 moved back", 29, 0xea000010, static_cast<uint64_t>(-0x40), 0xea000000, 0},
      {"ABS32 moved 0x100", 2, 0x10, 0x100, 0x110, 0},
      {"PREL31 keeps bit 31", 42, 0x80000004, 0x100, 0x80000104, 0},
      {"THM_CALL moved 0x100", 10, 0xf7fffffe, 0x100, 0, 0xfc},
      // Past 4 MiB the carry goes through J1 and J2.
      {"THM_CALL moved 5 MiB", 10, 0xf7fffffe, 5 * MiB, 0, 5 * MiB - 4},
      {"THM_JUMP24 moved 5 MiB", 30, 0xf000b800, 5 * MiB, 0, 5 * MiB},
      {"THM_CALL moved 12 MiB", 10, 0xf000f800, 12 * MiB, 0, 12 * MiB},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      start(big);
      params.output_kind = ZAF_LINK_RELOCATABLE;
      // This replaces the offset set by start(), so the move equals the row's value and no output
      // address is added to it.
      target->output_offset = r.moved;
      const bool thumb = r.type == 10 || r.type == 30;
      if (thumb) {
        put_half(place, r.before >> 16);
        put_half(place + 2, r.before & 0xffff);
      } else {
        put_word(place, r.before);
      }
      std::vector<elf_rel_rec> relocs{record(place, 1, r.type)};
      EXPECT_EQ(run(relocs, {local_sym(STT_SECTION)}, {target}), 1);
      if (thumb)
        EXPECT_EQ(thumb_bl_offset(half(place), half(place + 2)), r.thumb_offset);
      else
        EXPECT_EQ(word(place), r.after) << std::hex << word(place);
      // The record must still name the same symbol index and type, as a later link will process it
      // again.
      EXPECT_EQ(relocs[0].info, 1u << 8 | r.type);
      EXPECT_TRUE(texts().empty());
    }
  }
}

TEST_F(ArmSectionRelocs, RelocatableLeavesOtherRecords) {
  start(false);
  params.output_kind = ZAF_LINK_RELOCATABLE;
  put_word(place, 0xebfffffe);
  put_word(place + 4, 8);
  // Index 1 is the function symbol and index 2 the global. Neither is a section symbol: their own
  // values move in the output's symbol table, so an adjusted addend would count the move twice.
  std::vector<elf_rel_rec> relocs{record(place, 1, 28), record(place + 4, 2, 2)};
  elf_link_sym *g = global("g", ZAF_LINK_ENTRY_DEFINED, target, 4);
  EXPECT_EQ(run(relocs, {local_sym(STT_FUNC, 4)}, {target}, {g}), 1);
  EXPECT_EQ(word(place), 0xebfffffeu);  // a named local
  EXPECT_EQ(word(place + 4), 8u);       // a global
}

// When a section's copy was discarded, references from debug data are cleared to 0. A relocatable
// link must also remove their records and shrink the headers of input and output. A final link
// writes no records, so it just blanks them.
TEST_F(ArmSectionRelocs, DiscardedTargets) {
  for (bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "final");
    start(false);
    if (relocatable) params.output_kind = ZAF_LINK_RELOCATABLE;
    zaf_sect *debug = zaf_new_section_flags(in_.get(), ".debug_info", ZAF_SECT_DEBUG | ZAF_SECT_CONTENTS);
    zaf_sect *out_debug = zaf_new_section_flags(out.get(), ".debug_info", ZAF_SECT_DEBUG);
    ASSERT_TRUE(debug && out_debug);
    debug->size = 0x40;
    debug->output_section = out_debug;
    // The headers are locals of this loop body, describing three records of 8 bytes. They are
    // attached to the sections for the loop to adjust and detached at the end, before they go out
    // of scope.
    elf_shdr_rec in_header{}, out_header{};
    in_header.entsize = out_header.entsize = 8;
    in_header.size = out_header.size = 3 * 8;
    zaf_elf_section_data(debug)->rel_header.hdr = &in_header;
    zaf_elf_section_data(out_debug)->rel_header.hdr = &out_header;
    target->output_section = &zaf_abs_section;  // a discarded comdat copy
    for (uint64_t at : {0, 4, 8}) put_word(at, 0x11223344);
    std::vector<elf_rel_rec> relocs{record(0, 1, 2), record(4, 1, 2), record(8, 2, 2)};
    // This addend must not enter the result: the word checked below is its old value plus the
    // place of `text`, with no 5 added.
    relocs[2].addend = 5;
    EXPECT_EQ(run(relocs, {local_sym(STT_SECTION), local_sym(STT_SECTION)}, {target, text}, {}, debug), 1);
    for (uint64_t at : {0, 4}) EXPECT_EQ(word(at), 0u);
    // The record after the discarded ones must still be applied. It gets 0x100 in a relocatable
    // link, the offset in the output section, and 0x8100 in a final one, the full address.
    EXPECT_EQ(word(8), 0x11223344u + text_offset + (relocatable ? 0 : text_address));
    if (relocatable) {
      // Both records go while the output keeps one.
      EXPECT_EQ(debug->reloc_count, 1u);
      EXPECT_EQ(in_header.size, 8u);
      EXPECT_EQ(out_header.size, 8u);
      // The surviving record has moved to the front, so removal closes the gaps and keeps the rest
      // in order.
      EXPECT_EQ(relocs[0].offset, 8u);
    } else {
      EXPECT_EQ(debug->reloc_count, 3u);
      EXPECT_EQ(relocs[0].info, 0u);
      EXPECT_EQ(relocs[1].info, 0u);
    }
    zaf_elf_section_data(debug)->rel_header.hdr = nullptr;
    zaf_elf_section_data(out_debug)->rel_header.hdr = nullptr;
  }
}

// The sole record of a debug section is not removed, which would leave an empty relocation
// section. It is kept with info and addend set to 0, and the count and output size stay at one
// record.
TEST_F(ArmSectionRelocs, LastDebugRecordIsCleared) {
  start(false);
  params.output_kind = ZAF_LINK_RELOCATABLE;
  zaf_sect *debug = zaf_new_section_flags(in_.get(), ".debug_info", ZAF_SECT_DEBUG | ZAF_SECT_CONTENTS);
  zaf_sect *out_debug = zaf_new_section_flags(out.get(), ".debug_info", ZAF_SECT_DEBUG);
  ASSERT_TRUE(debug && out_debug);
  debug->size = 0x40;
  debug->output_section = out_debug;
  elf_shdr_rec in_header{}, out_header{};
  in_header.entsize = out_header.entsize = 8;
  in_header.size = out_header.size = 8;
  zaf_elf_section_data(debug)->rel_header.hdr = &in_header;
  zaf_elf_section_data(out_debug)->rel_header.hdr = &out_header;
  target->output_section = &zaf_abs_section;
  put_word(0, 0x11223344);
  std::vector<elf_rel_rec> relocs{record(0, 1, 2)};
  // Non-zero beforehand, so the check for 0 below shows that the record's addend was cleared as
  // well as its info.
  relocs[0].addend = 3;
  EXPECT_EQ(run(relocs, {local_sym(STT_SECTION)}, {target}, {}, debug), 1);
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(debug->reloc_count, 1u);
  EXPECT_EQ(relocs[0].info, 0u);
  EXPECT_EQ(relocs[0].addend, 0);
  EXPECT_EQ(out_header.size, 8u);
  zaf_elf_section_data(debug)->rel_header.hdr = nullptr;
  zaf_elf_section_data(out_debug)->rel_header.hdr = nullptr;
}

// A plain relocation against a TLS symbol is reported and applied; a TLS
// relocation against any other symbol fails the section once every record
// was seen.
TEST_F(ArmSectionRelocs, TlsConsistency) {
  start(false);
  put_word(place, 4);
  put_word(place + 4, 0);
  std::vector<elf_rel_rec> relocs{record(place, 1, 2)};
  EXPECT_EQ(run(relocs, {local_sym(STT_TLS, 8)}, {target}), 1);
  EXPECT_EQ(texts(), (strings{"in.o(.text+0x10): R_ARM_ABS32 used with TLS symbol .text.f"}));
  // 0x8000 + 0x1000 + 8 + 4 = 0x900c: the section's address, the symbol's value and the addend.
  // The message does not stop the store.
  EXPECT_EQ(word(place), static_cast<uint32_t>(text_address + 0x1000 + 8 + 4));

  zt::recorded_messages.clear();
  // The error code is global state. Clearing it here makes the value read after the second run
  // come from that run.
  zaf_set_error(ZAF_E_OK);
  // The failing record comes first on purpose. The message about the second, at 0x18, appears only
  // if the loop went on after the failure.
  relocs = {record(place + 4, 2, 108), record(place + 8, 1, 2)};
  put_word(place + 8, 4);
  EXPECT_EQ(run(relocs, {local_sym(STT_TLS, 8), local_sym(STT_OBJECT, 8)}, {target, target}), 0);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(texts(), (strings{"in.o(.text+0x14): R_ARM_TLS_LE32 used with non-TLS symbol .text.f",
                              "in.o(.text+0x18): R_ARM_ABS32 used with TLS symbol .text.f"}));
}

// Relaxes the steps of a TLS descriptor access. For a local symbol the offset is known, so the
// call and most of the sequence turn into no-ops. For a global the offset is loaded from the GOT,
// and the call becomes that load.
TEST_F(ArmSectionRelocs, TlsSequences) {
  struct row {
    const char *what;
    uint32_t type;
    bool thumb;  // halfwords
    // For the 16-bit Thumb steps only hw1 is the instruction. The low half of the value is the
    // halfword behind it and must come back unchanged.
    uint32_t before;  // a word, or hw1 << 16 | hw2
    bool local;
    uint32_t after;
    strings messages;
  };
  // `blx r1` (0xe12fff31) becomes mov r0, r1 for a global, as r1 already holds the result, and
  // `ldr r0, [r1, #4]` loses its offset of 4. The literal behind GOTDESC is corrected for the new
  // sequence: ARM takes 8 off 0x20, and Thumb drops bit 0 of 0x21 and takes off 4. Instructions
  // that are not part of a sequence stay, with a message that prints 16 or 32 bits according to
  // their size.
  const row rows[] = {
      {"TLS_CALL, local", 91, false, 0xebfffffe, true, 0xe1a00000, {}},
      {"TLS_CALL, global", 91, false, 0xebfffffe, false, 0xe79f0000, {}},
      {"THM_TLS_CALL, local", 93, true, 0xf000f800, true, 0xf3af8000, {}},
      {"THM_TLS_CALL, global", 93, true, 0xf000f800, false, 0x44786800, {}},
      {"DESCSEQ add, local", 92, false, 0xe08f0001, true, 0xe1a00001, {}},
      {"DESCSEQ add, global", 92, false, 0xe08f0001, false, 0xe08f0001, {}},
      {"DESCSEQ ldr, local", 92, false, 0xe5910004, true, 0xe1a00000, {}},
      {"DESCSEQ ldr, global", 92, false, 0xe5910004, false, 0xe5910000, {}},
      {"DESCSEQ blx, local", 92, false, 0xe12fff31, true, 0xe1a00000, {}},
      {"DESCSEQ blx, global", 92, false, 0xe12fff31, false, 0xe1a00001, {}},
      {"DESCSEQ other",
       92,
       false,
       0xe3a00000,
       true,
       0xe3a00000,
       {"in.o(.text+0x10): unexpected ARM instruction '0xe3a00000' in TLS trampoline",
        "reloc_dangerous unsupported relocation"}},
      {"THM_DESCSEQ add, local", 129, true, 0x44780000, true, 0x46c00000, {}},
      {"THM_DESCSEQ add, global", 129, true, 0x44780000, false, 0x44780000, {}},
      {"THM_DESCSEQ ldr, local", 129, true, 0x68480000, true, 0x46c00000, {}},
      {"THM_DESCSEQ ldr, global", 129, true, 0x68480000, false, 0x68080000, {}},
      {"THM_DESCSEQ blx, local", 129, true, 0x47880000, true, 0x46c00000, {}},
      {"THM_DESCSEQ blx, global", 129, true, 0x47880000, false, 0x46080000, {}},
      {"THM_DESCSEQ 32-bit other",
       129,
       true,
       0xf000f800,
       true,
       0xf000f800,
       {"in.o(.text+0x10): unexpected Thumb instruction '0xf000f800' in TLS trampoline",
        "reloc_dangerous unsupported relocation"}},
      {"THM_DESCSEQ 16-bit other",
       129,
       true,
       0x20000000,
       true,
       0x20000000,
       {"in.o(.text+0x10): unexpected Thumb instruction '0x2000' in TLS trampoline",
        "reloc_dangerous unsupported relocation"}},
      // The relaxed descriptor load is rewritten; a global's then needs
      // the GOT, which this link lacks.
      {"GOTDESC, local", 90, false, 0x1234, true, 0, {}},
      {"GOTDESC, global ARM", 90, false, 0x20, false, 0x18, {"reloc_dangerous unsupported relocation"}},
      {"GOTDESC, global Thumb", 90, false, 0x21, false, 0x1c, {"reloc_dangerous unsupported relocation"}},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      start(big);
      if (r.thumb) {
        put_half(place, r.before >> 16);
        put_half(place + 2, r.before & 0xffff);
      } else {
        put_word(place, r.before);
      }
      elf32_arm_link_sym *g = global("t", ZAF_LINK_ENTRY_DEFINED, target, 0);
      // Without the TLS type the loop would report these relocations as used with a non-TLS
      // symbol, and the message lists would not match.
      g->elf_link_sym::type = STT_TLS;
      // Local rows use index 1 and global rows index 2. Both symbols exist in each run, so the
      // index alone makes the difference.
      std::vector<elf_rel_rec> relocs{record(place, r.local ? 1 : 2, r.type)};
      EXPECT_EQ(run(relocs, {local_sym(STT_TLS)}, {target}, {g}), 1);
      const uint32_t after = r.thumb ? half(place) << 16 | half(place + 2) : word(place);
      EXPECT_EQ(after, r.after) << std::hex << after;
      EXPECT_EQ(texts(), r.messages);
    }
  }
}

// Type 139 is 0x8b in the message. An unknown type fails the section, unlike an unsupported one,
// which goes to a callback and lets the loop continue.
TEST_F(ArmSectionRelocs, UnknownType) {
  start(false);
  std::vector<elf_rel_rec> relocs{record(place, 1, 139)};
  EXPECT_EQ(run(relocs, {local_sym(STT_SECTION)}, {target}), 0);
  ASSERT_FALSE(texts().empty());
  EXPECT_EQ(texts()[0], "in.o: unrecognized relocation type 0x8b in section `.text'");
}

TEST_F(ArmSectionRelocs, UnresolvableReference) {
  start(false);
  // This section gets no output section, so the symbol is defined but has no address. With no
  // locals given, index 1 is already the first global.
  zaf_sect *loose = zaf_new_section_flags(in_.get(), ".loose", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  ASSERT_TRUE(loose);
  elf_link_sym *g = global("g", ZAF_LINK_ENTRY_DEFINED, loose, 0);
  std::vector<elf_rel_rec> relocs{record(place, 1, 2)};
  EXPECT_EQ(run(relocs, {}, {}, {g}), 0);
  EXPECT_EQ(texts(), strings{"in.o(.text+0x10): unresolvable R_ARM_ABS32 relocation against symbol `g'"});
}

// An offset into merged strings has to be translated, which means reading and rewriting the addend
// in the field. A Thumb call has no such addend form, so the section is refused.
TEST_F(ArmSectionRelocs, MergedSectionOfAnUnfitType) {
  start(false);
  zaf_sect *strings_section = zaf_new_section_flags(in_.get(), ".rodata.str", ZAF_SECT_ALLOC | ZAF_SECT_MERGE);
  ASSERT_TRUE(strings_section);
  // 2 marks the section as merged; MergedStringAddends sets the same value after registering its
  // sections.
  strings_section->info_kind = 2;
  strings_section->output_section = out_text;
  std::vector<elf_rel_rec> relocs{record(place, 1, 10)};
  EXPECT_EQ(run(relocs, {local_sym(STT_SECTION)}, {strings_section}), 0);
  EXPECT_EQ(texts(), strings{"in.o(.text+0x10): R_ARM_THM_CALL relocation against SEC_MERGE section"});
}

// Every status of a record reaches its callback, and the loop goes on.
TEST_F(ArmSectionRelocs, StatusesAtTheirCallbacks) {
  start(false);
  // 2 asks for a report of undefined symbols, which the record against `missing` needs in order to
  // show up in the list.
  params.unresolved_in_objects = 2;
  put_word(0x00, 0xebfffffe);
  elf_link_sym *thumb = global("thumb", ZAF_LINK_ENTRY_DEFINED, target, 0);
  thumb->target_byte = ARM_BRANCH_THUMB;
  elf_link_sym *missing = global("missing", ZAF_LINK_ENTRY_UNDEFINED);
  // In order: 0x9100 does not fit in a byte; a word at 0x3e crosses the end; type 9 is refused;
  // PC24 to a Thumb symbol lacks its glue; `missing` is undefined. The last record is type 0, does
  // nothing and adds no message. The result is still 1, so the list of texts is what shows the
  // failures.
  std::vector<elf_rel_rec> relocs{record(0x20, 1, 8),  record(0x3e, 1, 2),  record(0x24, 1, 9),
                                  record(0x00, 2, 1),  record(0x28, 3, 2),  record(0x2c, 1, 0)};
  EXPECT_EQ(run(relocs, {local_sym(STT_OBJECT, 0x100)}, {target}, {thumb, missing}), 1);
  EXPECT_EQ(texts(), (strings{"reloc_overflow .text.f R_ARM_ABS8 0", "reloc_dangerous out of range",
                              "reloc_dangerous unsupported relocation",
                              "reloc_dangerous unable to find ARM glue '__thumb_from_arm' for 'thumb'",
                              "undefined_symbol missing"}));
}

// An overflow against an undefined symbol is reported unless the symbol
// was already reported as an error: a library's undefined symbols are
// not reported at all, a warning does not fail the link.
TEST_F(ArmSectionRelocs, OverflowsAgainstUndefinedSymbols) {
  struct policy {
    uint32_t unresolved;  // 1 ignore, 2 report
    bool warn;
    strings texts;
  };
  // The symbol's value is 0, so the distance from the place near 0x8110 is far beyond a JUMP11.
  // The overflow is left out when the undefined symbol was already an error, since it is only a
  // consequence of it. With a warning, or with no report, the overflow is news and is shown.
  const policy policies[] = {
      {1, false, {"reloc_overflow ext R_ARM_THM_JUMP11 0"}},
      {2, false, {"undefined_symbol ext"}},
      {2, true, {"undefined_symbol ext", "reloc_overflow ext R_ARM_THM_JUMP11 0"}},
  };
  for (const policy &p : policies) {
    SCOPED_TRACE(testing::Message() << p.unresolved << (p.warn ? " warn" : ""));
    start(false);
    params.unresolved_in_objects = p.unresolved;
    params.warn_unresolved = p.warn;
    put_half(place, 0xe000);
    elf_link_sym *ext = global("ext", ZAF_LINK_ENTRY_UNDEFINED);
    std::vector<elf_rel_rec> relocs{record(place, 1, 102)};
    EXPECT_EQ(run(relocs, {}, {}, {ext}), 1);
    EXPECT_EQ(texts(), p.texts);
  }
}

// In-field addends against a merged string section follow their strings:
// "bc" at 4 in the second copy is the tail of "abc" in the first.
TEST_F(ArmSectionRelocs, MergedStringAddends) {
  start(false);
  // The same object is opened twice, giving two sections with equal strings, so merging keeps one
  // copy and the second section's addends must lead into the first.
  zaf_file *a = input("merge-str.o");
  zaf_file *b = input("merge-str.o");
  ASSERT_TRUE(a && b);
  zaf_sect *first = zaf_find_section(a, ".rodata.str1.1");
  zaf_sect *second = zaf_find_section(b, ".rodata.str1.1");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->flags & ZAF_SECT_MERGE);
  zaf_sect *rodata = zaf_new_section_flags(out.get(), ".rodata", ZAF_SECT_ALLOC);
  ASSERT_TRUE(rodata);
  // An address above 16 bits makes the high half non-zero, so the MOVT check cannot pass by
  // leaving 0 in the field.
  rodata->vma = 0x20000;
  zaf_merge_chain *chains = nullptr;
  for (zaf_sect *s : {first, second}) {
    s->output_section = rodata;
    // Registration stores the merge data in this slot of the section, where the relocation loop
    // can find it. Both sections must be registered before the merge runs, as strings are compared
    // across the chain.
    void **slot = &zaf_elf_section_data(s)->kind_data;
    ASSERT_TRUE(_zaf_add_merge_section(out.get(), &chains, s, slot));
    ASSERT_TRUE(*slot);
    s->info_kind = 2;
  }
  ASSERT_TRUE(_zaf_merge_registered_sections(out.get(), &params, &chains, nullptr));
  const uint64_t abc = rodata->vma + first->output_offset;
  // The three fields hold the addend 4 in different encodings: a plain word, an ARM MOVW and a
  // Thumb MOVT. The MOVT holds 4 as well and not its high half, because the whole offset must be
  // read from the field to find the string.
  put_word(0, 4);
  put_word(4, 0xe3000004);  // movw r0, #4
  put_half(8, 0xf2c0);      // movt r0, #0
  put_half(10, 0x0004);
  std::vector<elf_rel_rec> relocs{record(0, 1, 2), record(4, 1, 43), record(8, 1, 48)};
  EXPECT_EQ(run(relocs, {local_sym(STT_SECTION)}, {second}), 1);
  // Offset 4 was "bc" in the second copy. It now lies one byte into "abc", so the expected address
  // is abc + 1; simply adding 4 to a section address would be wrong.
  EXPECT_EQ(word(0), abc + 1);
  EXPECT_EQ(word(4), 0xe3000000 | (((abc + 1) & 0xf000) << 4) | ((abc + 1) & 0xfff));
  EXPECT_EQ(thumb_mov_imm16(half(8), half(10)), (abc + 1) >> 16);
  EXPECT_TRUE(texts().empty());
  // The chains were built by this test and not by the link, so it releases them, after the loop
  // has used them.
  _zaf_merge_info_release(chains);
}

// The loop's own reads and writes (relocatable addends, TLS sequences)
// check their bytes too: out of range, nothing touched, the loop goes on.
TEST_F(ArmSectionRelocs, OwnFieldsOutsideTheSection) {
  for (bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "final");
    start(false);
    if (relocatable) params.output_kind = ZAF_LINK_RELOCATABLE;
    contents.assign(0x40, 0xe2);
    const bytes before = contents;
    // The offsets are chosen per field size: a word or pair at 0x3e, a word at 0x3d and a halfword
    // at 0x3f all cross the end at 0x40. 1 << 40 would pass as 0 if it were cut to 32 bits.
    std::vector<elf_rel_rec> relocs{record(0x3e, 1, 28), record(0x3e, 1, 10), record(0x3d, 1, 2),
                                    record(0x3e, 2, 91), record(0x3f, 2, 129), record(uint64_t{1} << 40, 1, 28),
                                    record(0x3e, 2, 93), record(0x3d, 2, 165), record(0x3e, 2, 166),
                                    record(0x3f, 2, 167)};
    EXPECT_EQ(run(relocs, {local_sym(STT_SECTION), local_sym(STT_TLS)}, {target, target}), 1);
    EXPECT_EQ(contents, before);
    // A relocatable link leaves the records against the TLS object alone.
    EXPECT_EQ(texts(), strings(relocatable ? 4 : 10, "reloc_dangerous out of range"));
  }
}

}  // namespace
