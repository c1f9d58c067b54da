// Relocation values written as expressions in symbol names, and their
// store into self-describing bit fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/elf/elf-syms.h"

namespace {

using zt::recorded_assertions;
using zt::recorded_messages;

// Two tables drive the checks: one pairs prefix expressions with the 64-bit result, leftover text
// and message they must give, the other pairs packed addends with the bytes and status a store
// must give. The fixture class builds a small output layout and symbol table, so each expected
// address is a section address plus offsets set there. The evaluator runs once without local
// symbols and once with those of a real object; the store runs on a fresh 8-byte buffer per case.
// Recorded messages, recorded assertions and the library's last error outlive a case, so the loops
// reset what they check.
constexpr uint64_t ALL = ~uint64_t{0};

// One expression and its outcome. Numbers after "#" are hexadecimal, so "#10" is 16 and "#40" is
// 64. The same text may appear twice with a different is_signed, because right shift, comparison,
// division and remainder depend on it.
struct eval_case {
  const char *text;
  bool is_signed;
  bool ok;
  uint64_t value;
  // Compared only when ok is true; failing cases leave it null.
  const char *rest;     // what follows the expression
  const char *message;  // the one message reported, or null
};

// Operators come before their operands, so the long case reads as (3 * 4) - (0xf ^ (1 | (6 & 3))),
// which is 0xc - 0xc = 0. The addresses follow from SetUp: "S5:.text" is the section at 0x1000,
// ".text.end" adds its size 0x200, and "s5:.text" is the symbol at 0x1000 + 0x10 + 8 = 0x1018.
// "S3:foo" finds no such section and falls back to the symbol at 0x1014, while "s3:bar" falls back
// to the section at 0x3000.
const eval_case eval_cases[] = {
    {"+:#10:#20", false, true, 0x30, "", nullptr},
    {">>:#ffffffffffffffff:#1", false, true, 0x7fffffffffffffff, "", nullptr},
    {">>:#ffffffffffffffff:#1", true, true, ALL, "", nullptr},
    {"<<:#1:#40", false, true, 0, "", nullptr},
    {"/:#1:#0", false, false, 0, nullptr, "division by zero"},
    {"%:#1:#0", true, false, 0, nullptr, "division by zero"},
    {"S5:.text", false, true, 0x1000, "", nullptr},
    {"S9:.text.end", false, true, 0x1200, "", nullptr},
    // Shifts of 64 and more, by the expression's kind.
    {">>:#8000000000000000:#40", true, true, ALL, "", nullptr},
    {">>:#8000000000000000:#40", false, true, 0, "", nullptr},
    {">>:#8000000000000000:#4", true, true, 0xf800000000000000, "", nullptr},
    {"<:#ffffffffffffffff:#1", true, true, 1, "", nullptr},
    {"<:#ffffffffffffffff:#1", false, true, 0, "", nullptr},
    {">=:#ffffffffffffffff:#1", true, true, 0, "", nullptr},
    {"/:#fffffffffffffffc:#2", true, true, 0xfffffffffffffffe, "", nullptr},
    {"/:#fffffffffffffffc:#2", false, true, 0x7ffffffffffffffe, "", nullptr},
    {"%:#fffffffffffffffd:#2", true, true, ALL, "", nullptr},
    // The one signed quotient that does not fit.
    {"/:#8000000000000000:#ffffffffffffffff", true, true, 0x8000000000000000, "", nullptr},
    {"%:#8000000000000000:#ffffffffffffffff", true, true, 0, "", nullptr},
    {"0-#1", false, true, ALL, "", nullptr},
    {"0-:#1", false, true, ALL, "", nullptr},
    {"~#0", false, true, ALL, "", nullptr},
    {"!#0", false, true, 1, "", nullptr},
    {"!#5", false, true, 0, "", nullptr},
    {"&&:#1:#0", false, true, 0, "", nullptr},
    {"&&:#1:#2", false, true, 1, "", nullptr},
    {"||:#0:#0", false, true, 0, "", nullptr},
    {"||:#0:#3", false, true, 1, "", nullptr},
    {"-:*:#3:#4:^:#f:|:#1:&:#6:#3", false, true, 0xc - (0xf ^ (1 | (6 & 3))), "", nullptr},
    {"+:.:#4", false, true, 0x4448, "", nullptr},
    {"+:#1:#2 tail", false, true, 3, " tail", nullptr},
    // "s" takes the symbol first, "S" the section.
    {"s5:.text", false, true, 0x1018, "", nullptr},
    {"S3:foo", false, true, 0x1014, "", nullptr},
    {"s3:bar", false, true, 0x3000, "", nullptr},
    {"s7:bar.end", false, true, 0x3010, "", nullptr},
    {"s3:zzz", false, false, 0, nullptr, "undefined symbol reference in complex symbol: zzz"},
    {"S3:zzz", false, false, 0, nullptr, "undefined section reference in complex symbol: zzz"},
    {"s3:und", false, false, 0, nullptr, "undefined symbol reference in complex symbol: und"},
    {"?#1", false, false, 0, nullptr, "unknown operator '?' in complex symbol"},
    {"+:#1 ?", false, false, 0, nullptr, "unknown operator '?' in complex symbol"},
    {"+:#1", false, false, 0, nullptr, "unknown operator '"},  // the end of the text
    // A length past the text, or not below the limit.
    {"s9:foo", false, false, 0, nullptr, nullptr},
    {"s3", false, false, 0, nullptr, nullptr},
    {"s4096:x", false, false, 0, nullptr, nullptr},
};

class ElfLinkComplex : public zt::elflink_fixture {
 protected:
  // The offsets are all different, so a result shows which parts were added. ".text" is
  // deliberately both a section and a symbol, which lets the "s" and "S" lookup orders be told
  // apart, and "und" gets an entry but no definition. A fatal failure here makes gtest skip the
  // test body.
  void SetUp() override {
    zt::elflink_fixture::SetUp();
    start(ZAF_LINK_RELOCATABLE);
    text_->output_offset = 0x10;
    text_->output_section->vma = 0x1000;
    text_->output_section->size = 0x200;
    zaf_sect *bar = zaf_new_section_flags(out_, "bar", ZAF_SECT_ALLOC);
    ASSERT_NE(bar, nullptr);
    bar->vma = 0x3000;
    bar->size = 0x10;
    define("foo", 4);
    define(".text", 8);
    (void)entry("und");
    state_.params = &params_;
    state_.output = out_;
  }
  // Defines the name relative to text_, so its final address is the output section's vma, plus
  // text_'s output offset, plus value: foo is 0x1000 + 0x10 + 4 = 0x1014.
  void define(const char *name, uint64_t value) {
    zaf_link_sym *e = entry(name);
    ASSERT_NE(e, nullptr);
    e->type = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = text_;
    e->u.def.value = value;
  }
  elf_final_link_state state_{};
};

TEST_F(ElfLinkComplex, EvaluatesExpressions) {
  for (const eval_case &c : eval_cases) {
    SCOPED_TRACE(std::string(c.text) + (c.is_signed ? " signed" : " unsigned"));
    recorded_messages.clear();
    // Without this reset, an error left by an earlier case would satisfy the check that a failure
    // sets one.
    zaf_set_error(ZAF_E_OK);
    const char *p = c.text;
    uint64_t value = 0;
    // 0x4444 is the value of "." in expressions, so "+:.:#4" gives 0x4448. The null symbol array
    // with count 0 leaves only the link's table and the output sections to search. On success p is
    // moved past the expression, which is how " tail" is left over.
    const bool ok = elf_link_eval_complex_symbol(&value, &p, in_, &state_, 0x4444, nullptr, 0, c.is_signed);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_STREQ(p, c.rest);
    } else {
      EXPECT_NE(zaf_last_error(), ZAF_E_OK);
    }
    // The whole list is compared, so a second message fails the case as well as a wrong one. A
    // null message demands silence, also for failures such as a bad length.
    if (c.message)
      EXPECT_EQ(recorded_messages, std::vector<std::string>{c.message});
    else
      EXPECT_TRUE(recorded_messages.empty());
  }
}

// Local symbols of the input come first, by name and binding: .text of
// arm-syms-le.o is placed at 0x20 in the output's .text.
TEST_F(ElfLinkComplex, LocalSymbolsOfTheInput) {
  zt::image_file image(zt::fixture_bytes("arm-syms-le.o"));
  ASSERT_FALSE(image.detect().empty());
  zaf_file *input = image.get();
  elf_sym_rec *syms = zaf_elf_get_elf_syms(input, &zaf_elf_data(input)->symtab_header, 19, 0, nullptr, nullptr,
                                           nullptr);
  ASSERT_NE(syms, nullptr);
  zaf_sect *text = zaf_elf_section_by_index(input, 2);
  ASSERT_NE(text, nullptr);
  // The input's section shares the output section of text_ but sits at 0x20 instead of 0x10, so a
  // local symbol and a table symbol of equal value get different addresses.
  text->output_section = text_->output_section;
  text->output_offset = 0x20;
  // A rival for the local of the same name. Picked from the table it would give 0x1000 + 0x10 +
  // 0x100 = 0x1110; the expected 0x1028 is 0x1000 + 0x20 + 8, from the local.
  define("$a.1", 0x100);
  const struct {
    const char *text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"s4:$a.1", true, 0x1028},           // the local, not the table's entry
      {"+:s4:$d.3:#1", true, 0x1061},
      {"s8:syms_arm", false, 0},           // a global of the input is not searched
      {"s3:foo", true, 0x1014},            // the table after the locals
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *p = c.text;
    uint64_t value = 0;
    EXPECT_EQ(elf_link_eval_complex_symbol(&value, &p, input, &state_, 0, syms, 19, false), c.ok);
    if (c.ok) EXPECT_EQ(value, c.value);
  }
  // The symbol array was allocated for the caller, which must release it after the last
  // evaluation.
  free(syms);
}

// The self-describing addend: start bit, field length, word and chunk
// sizes in bytes, and the flag bits.
constexpr int64_t LSB0 = 1 << 27, SIGNED = 1 << 28, NO_CHECK = 1 << 29;
// Packs the description into one addend. Start must stay below 64 and word below 16, or they spill
// into the next part. For field(7, 8, 4, 4) the parts are 7, 0x200, 0x100000 and 0x1000000,
// together 0x1100207.
constexpr int64_t field(unsigned start, unsigned length, unsigned word, unsigned chunk) {
  return start | length << 6 | word << 18 | chunk << 22;
}

// One store: the bytes before and after it, the status returned and the number of library
// assertions recorded. An overflow still writes the truncated value, so its after differs from
// before, whereas rejected cases keep both equal.
struct store_case {
  const char *what;
  int64_t addend;
  uint64_t offset;
  uint64_t value;
  std::vector<uint8_t> before, after;  // the section's 8 bytes
  zaf_reloc_status status;
  size_t assertions;
};

// Defined ahead of store_cases, which copies them during its own initialisation; objects in one
// source file are initialised in order of definition.
const std::vector<uint8_t> zeros(8, 0), ones(8, 0xff);

// With LSB0, start names the field's top bit, so the shift is start + 1 - length: 15 and 8 give 8,
// the second byte. Without it, start counts from the word's top bit: 0 and 8 in 32 bits give a
// shift of 24, the last byte in little-endian order. "offset wraps" matters because ALL + 4 is 3,
// which a plain sum would accept as inside the 8 bytes.
const store_case store_cases[] = {
    {"lsb0 low byte", field(7, 8, 4, 4) | LSB0, 0, 0xab, zeros, {0xab, 0, 0, 0, 0, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"lsb0 second byte", field(15, 8, 4, 4) | LSB0, 0, 0xab, zeros, {0, 0xab, 0, 0, 0, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"msb0 first bits", field(0, 8, 4, 4), 0, 0xab, zeros, {0, 0, 0, 0xab, 0, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"at an offset", field(7, 8, 2, 2) | LSB0, 6, 0xab, zeros, {0, 0, 0, 0, 0, 0, 0xab, 0}, ZAF_RELOC_ST_OK, 0},
    // The first chunk is the most significant.
    {"chunks of 2", field(7, 8, 4, 2) | LSB0, 0, 0xab, zeros, {0, 0, 0xab, 0, 0, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"chunks of 1", field(7, 8, 4, 1) | LSB0, 0, 0xab, zeros, {0, 0, 0, 0xab, 0, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"chunk of 8", field(39, 8, 8, 8) | LSB0, 0, 0xab, zeros, {0, 0, 0, 0, 0xab, 0, 0, 0}, ZAF_RELOC_ST_OK, 0},
    {"other bits kept", field(11, 8, 4, 4) | LSB0, 0, 0, ones, {0x0f, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     ZAF_RELOC_ST_OK, 0},
    {"unsigned overflow", field(7, 8, 4, 4) | LSB0, 0, 0x1ab, zeros, {0xab, 0, 0, 0, 0, 0, 0, 0},
     ZAF_RELOC_ST_OVERFLOW, 0},
    {"signed fits", field(7, 8, 4, 4) | LSB0 | SIGNED, 0, ALL - 1, zeros, {0xfe, 0, 0, 0, 0, 0, 0, 0},
     ZAF_RELOC_ST_OK, 0},
    {"signed overflow", field(7, 8, 4, 4) | LSB0 | SIGNED, 0, 0x80, zeros, {0x80, 0, 0, 0, 0, 0, 0, 0},
     ZAF_RELOC_ST_OVERFLOW, 0},
    {"no check", field(7, 8, 4, 4) | LSB0 | NO_CHECK, 0, 0x1ab, zeros, {0xab, 0, 0, 0, 0, 0, 0, 0},
     ZAF_RELOC_ST_OK, 0},
    // Nothing is touched outside the section, nor for fields or chunks
    // that do not fit a word of at most 8 bytes.
    {"word past the end", field(7, 8, 4, 4) | LSB0, 6, 0xab, ones, ones, ZAF_RELOC_ST_OUT_OF_RANGE, 0},
    {"offset far away", field(7, 8, 4, 4) | LSB0, uint64_t{1} << 62, 0xab, ones, ones, ZAF_RELOC_ST_OUT_OF_RANGE, 0},
    {"offset wraps", field(7, 8, 4, 4) | LSB0, ALL, 0xab, ones, ones, ZAF_RELOC_ST_OUT_OF_RANGE, 0},
    {"word of 15 bytes", field(7, 8, 15, 1) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 0},
    {"lsb0 field below bit 0", field(3, 8, 4, 4) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 0},
    {"lsb0 field above the word", field(40, 8, 4, 4) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 0},
    {"msb0 field past the word", field(30, 8, 4, 4), 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 0},
    {"chunk of 0", field(7, 8, 4, 0) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 1},
    {"word of 0", field(7, 8, 0, 1) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 1},
    {"chunk above the word", field(7, 8, 2, 4) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 1},
    {"chunk not dividing", field(7, 8, 6, 4) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 1},
    {"chunk of 3", field(7, 8, 6, 3) | LSB0, 0, 0xab, ones, ones, ZAF_RELOC_ST_NOT_SUPPORTED, 1},
};

TEST_F(ElfLinkComplex, StoresBitFields) {
  zaf_sect *data = zaf_new_section_flags(in_, ".data", ZAF_SECT_ALLOC);
  ASSERT_NE(data, nullptr);
  // Matches the length of each before vector. A 2-byte word at offset 6 just fits, since 6 + 2 =
  // 8, while a 4-byte word there would end at 10.
  data->size = 8;
  for (const store_case &c : store_cases) {
    SCOPED_TRACE(c.what);
    recorded_assertions.clear();
    // A copy, because the store edits the buffer in place and the table is const.
    std::vector<uint8_t> bytes = c.before;
    // The addend carries only the field's description; the number to store is passed separately as
    // c.value.
    const elf_rel_rec reloc = {c.offset, 0, c.addend};
    EXPECT_EQ(zaf_elf_perform_complex_reloc(in_, data, bytes.data(), &reloc, c.value), c.status);
    EXPECT_EQ(bytes, c.after);
    EXPECT_EQ(recorded_assertions.size(), c.assertions);
  }
}

}  // namespace
