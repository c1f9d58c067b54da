// Interworking glue and ARMv4 BX veneers: the glue sections, their owner
// and the writers' refusals in process, then whole links of the glue
// fixtures (ARMv4T): ARM calls to Thumb code by R_ARM_PC24 followed
// through their glue entry (12, 8 and 16 bytes, in both byte orders and
// BE8), BX instructions routed to BX veneers, the empty glue sections
// left out, the glue errors and warnings, and the export glue of a
// shared library's Thumb function.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/branch_follower.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

class ArmGlueLink : public zt::zaf_test {
 protected:
  zt::run_result link(bool big, const std::vector<std::string> &options, const std::vector<std::string> &inputs,
                      const std::string &name = "out") {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", path(name)});
    for (const std::string &input : inputs)
      args.push_back(input.find('/') == std::string::npos ? zt::fixture(input) : input);
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }
  zt::temp_dir dir;
};

// The word at address of a loaded section, read in the given order; false
// when no section holds it.
bool word_at(const std::string &image, const zt::elf32_headers &h, uint32_t address, bool big, uint32_t &out) {
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & 2) && s.type != 8 && address >= s.addr && address - s.addr + 4 <= s.size &&
        s.offset + (address - s.addr) + 4 <= image.size()) {
      out = zt::get_u32(image, s.offset + (address - s.addr), big);
      return true;
    }
  return false;
}

bool has_section(const zt::elf32_headers &h, const std::string &name) { return zt::section_named(h, name) != nullptr; }

void expect_clean(const zt::run_result &r) {
  EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
}

// Both R_ARM_PC24 calls to thumb_fn reach it in Thumb state through one
// shared .glue_7 entry whose words are the entry of its kind: instructions
// in code order (little-endian under BE8), the literal in the output's
// order, the address of thumb_fn with bit 0 set (PC-relative in the
// position-independent entry).
TEST_F(ArmGlueLink, ArmCallsToThumbShareOneGlueEntryOfTheirKind) {
  struct glue_case {
    const char *name;
    bool big;
    std::vector<std::string> options;
    uint32_t size;
    std::vector<uint32_t> code;
  };
  const glue_case cases[] = {
      {"plain", false, {}, 12, {0xe59fc000, 0xe12fff1c}},
      {"plain big-endian", true, {}, 12, {0xe59fc000, 0xe12fff1c}},
      {"plain BE8", true, {"--be8"}, 12, {0xe59fc000, 0xe12fff1c}},
      {"BLX", false, {"--use-blx"}, 8, {0xe51ff004}},
      {"BLX big-endian", true, {"--use-blx"}, 8, {0xe51ff004}},
      {"PIC veneers", false, {"--pic-veneer"}, 16, {0xe59fc004, 0xe08cc00f, 0xe12fff1c}},
      {"PIE", false, {"--pie"}, 16, {0xe59fc004, 0xe08cc00f, 0xe12fff1c}},
      {"PIE BE8", true, {"--pie", "--be8"}, 16, {0xe59fc004, 0xe08cc00f, 0xe12fff1c}},
  };
  for (const glue_case &c : cases) {
    SCOPED_TRACE(c.name);
    const zt::run_result r = link(c.big, c.options, {c.big ? "glue-calls-be.o" : "glue-calls-le.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_clean(r);
    const std::string image = zt::read_file(path("out"));
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    const zt::elf32_section *glue = zt::section_named(h, ".glue_7");
    ASSERT_NE(glue, nullptr);
    EXPECT_EQ(glue->size, c.size);
    uint32_t start = 0, thumb_fn = 0, entry = 0;
    bool thumb = false;
    ASSERT_TRUE(follower.find("_start", start, thumb));
    ASSERT_TRUE(follower.find("thumb_fn", thumb_fn, thumb));
    ASSERT_TRUE(follower.find("__thumb_fn_from_arm", entry, thumb));
    EXPECT_EQ(entry, glue->addr);
    bool be8 = false;
    for (const std::string &option : c.options) be8 |= option == "--be8";
    // The fixture's calls are data words (mapped $d), which BE8 leaves
    // big-endian: only the glue is followed there.
    for (uint32_t site : {start, start + 4}) {
      const zt::branch_arrival a = be8 ? follower.follow(entry, false, false) : follower.follow(site, false);
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_TRUE(a.arrives_at("thumb_fn"));
      EXPECT_TRUE(a.thumb);
      ASSERT_GE(a.path.size(), 2u);
      EXPECT_EQ(a.path[be8 ? 0 : 1], entry);
    }
    for (size_t i = 0; i < c.code.size(); i++) {
      uint32_t word = 0;
      ASSERT_TRUE(word_at(image, h, entry + 4 * static_cast<uint32_t>(i), c.big && !be8, word));
      EXPECT_EQ(word, c.code[i]) << i;
    }
    uint32_t literal = 0;
    ASSERT_TRUE(word_at(image, h, entry + c.size - 4, c.big, literal));
    const uint32_t expected = c.size == 16 ? (thumb_fn - entry - 12) | 1 : thumb_fn | 1;
    EXPECT_EQ(literal, expected);
  }
}

// With V4BX handling 2, both BX r3 branch to one 12-byte veneer __bx_r3
// (tst, moveq pc, bx in the output's order), which goes on to ARM or
// Thumb code by r3's bit 0, and BX pc becomes MOV pc, pc
// without a veneer; with handling 1 BX r3 becomes MOV pc, r3 and no
// veneer section is made.
TEST_F(ArmGlueLink, BxInstructionsGoThroughOneVeneerPerRegister) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string input = big ? "glue-calls-be.o" : "glue-calls-le.o";
    zt::run_result r = link(big, {"--fix-v4bx-interworking"}, {input});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_clean(r);
    std::string image = zt::read_file(path("out"));
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    const zt::elf32_section *v4bx = zt::section_named(h, ".v4_bx");
    ASSERT_NE(v4bx, nullptr);
    EXPECT_EQ(v4bx->size, 12u);
    uint32_t start = 0, veneer = 0;
    bool thumb = false;
    ASSERT_TRUE(follower.find("_start", start, thumb));
    ASSERT_TRUE(follower.find("__bx_r3", veneer, thumb));
    EXPECT_EQ(veneer, v4bx->addr);
    uint32_t thumb_fn = 0;
    ASSERT_TRUE(follower.find("thumb_fn", thumb_fn, thumb));
    // Through the veneer: to Thumb code by BX, to ARM code by MOV pc.
    for (uint32_t site : {start + 8, start + 12})
      for (uint32_t r3 : {thumb_fn | 1, start}) {
        const zt::branch_arrival a = follower.follow(site, false, true, 48, {{3, r3}});
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_GE(a.path.size(), 2u);
        EXPECT_EQ(a.path[1], veneer);
        EXPECT_EQ(a.address, r3 & ~1u);
        EXPECT_EQ(a.thumb, (r3 & 1) != 0);
      }
    const uint32_t words[] = {0xe3130001, 0x01a0f003, 0xe12fff13};
    for (uint32_t i = 0; i < 3; i++) {
      uint32_t word = 0;
      ASSERT_TRUE(word_at(image, h, veneer + 4 * i, big, word));
      EXPECT_EQ(word, words[i]);
    }
    uint32_t bx_pc = 0;
    ASSERT_TRUE(word_at(image, h, start + 16, big, bx_pc));
    EXPECT_EQ(bx_pc, 0xe1a0f00fu);

    r = link(big, {"--fix-v4bx"}, {input});
    ASSERT_EQ(r.status, 0) << r.err;
    image = zt::read_file(path("out"));
    const zt::elf32_headers plain = zt::read_elf32(image);
    EXPECT_FALSE(has_section(plain, ".v4_bx"));
    const zt::elf32_section *text = zt::section_named(plain, ".text");
    ASSERT_NE(text, nullptr);
    uint32_t bx_r3 = 0;
    ASSERT_TRUE(word_at(image, plain, text->addr + 8, big, bx_r3));
    EXPECT_EQ(bx_r3, 0xe1a0f003u);
  }
}

// Glue sections that nothing needs leave the output: links without
// R_ARM_PC24 or R_ARM_V4BX calls keep none of the five.
TEST_F(ArmGlueLink, EmptyGlueSectionsAreLeftOut) {
  const zt::run_result r =
      link(false, {"--use-blx"},
           {"final-main-le.o", "final-helper-le.o", "final-cfi-le.o", "interwork-arm-le.o", "interwork-thumb-le.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(r);
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(path("out")));
  for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx", ".text.stm32l4xx_veneer"})
    EXPECT_FALSE(has_section(h, name)) << name;
}

// Links that cannot be made report why and fail, without internal errors:
// Thumb-to-ARM glue is never reserved, a glue name of another making (an
// odd absolute value) is no glue entry, BE8 wants big-endian inputs, and
// a call whose glue lies beyond its reach overflows.
TEST_F(ArmGlueLink, MissingGlueAndLittleEndianBe8InputsFailTheLink) {
  struct failure_case {
    bool big;
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    const char *text;
  };
  const failure_case cases[] = {
      {false, {}, {"glue-xpc22.o"}, "unable to find Thumb glue '__arm_fn_from_thumb' for 'arm_fn'"},
      {false, {}, {"glue-calls-le.o", "glue-odd.o"}, "unable to find ARM glue '__thumb_fn_from_arm' for 'thumb_fn'"},
      {false, {"--be8"}, {"glue-calls-le.o"}, "BE8 images only valid in big-endian mode"},
      {false, {"--section-start", ".text=0x4000000"}, {"glue-calls-le.o"},
       "relocation R_ARM_PC24 against `thumb_fn' overflows"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.text);
    const zt::run_result r = link(c.big, c.options, c.inputs);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    expect_clean(r);
  }
}

// The target of ARM-to-Thumb glue in an input of the old ABI (EABI
// version 0) without the interworking flag gets the warning once; the
// calls still arrive.
TEST_F(ArmGlueLink, GlueToCodeWithoutInterworkingWarns) {
  std::string object = zt::read_file(zt::fixture("glue-calls-le.o"));
  ASSERT_GE(object.size(), 40u);
  object.replace(36, 4, std::string(4, '\0'));  // e_flags
  const std::string input = path("eabi0.o");
  FILE *f = std::fopen(input.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(object.data(), 1, object.size(), f), object.size());
  ASSERT_EQ(std::fclose(f), 0);
  const zt::run_result r = link(false, {}, {input});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "warning: interworking not enabled; first occurrence: ";
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(thumb_fn): warning"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ARM call to Thumb"), std::string::npos) << r.err;
  const zt::branch_follower follower(zt::read_file(path("out")));
  uint32_t start = 0;
  bool thumb = false;
  ASSERT_TRUE(follower.find("_start", start, thumb));
  const zt::branch_arrival a = follower.follow(start, false);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.arrives_at("thumb_fn"));
}

// An R_ARM_V4BX record placed past its section's end reserves nothing and
// reads nothing there; relocating it reports the place out of range.
TEST_F(ArmGlueLink, BxRecordsOutsideTheirSectionAreRefused) {
  std::string object = zt::read_file(zt::fixture("glue-calls-le.o"));
  const zt::elf32_headers h = zt::read_elf32(object);
  const zt::elf32_section *rel = zt::section_named(h, ".rel.text");
  ASSERT_NE(rel, nullptr);
  ASSERT_GE(rel->size, 24u);
  // The third record, the first R_ARM_V4BX: r_offset 0x1000.
  ASSERT_EQ(zt::get_u32(object, rel->offset + 20, false), 40u);
  object.replace(rel->offset + 16, 4, std::string("\x00\x10\x00\x00", 4));
  const std::string input = path("far.o");
  FILE *f = std::fopen(input.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(object.data(), 1, object.size(), f), object.size());
  ASSERT_EQ(std::fclose(f), 0);
  const zt::run_result r = link(false, {"--fix-v4bx-interworking"}, {input});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("out of range"), std::string::npos) << r.err;
  expect_clean(r);
}

// An exported Thumb function of an ARMv4T shared library is entered
// through ARM code: its symbol moves to a 16-byte glue entry (ARM, bit 0
// clear) and "__real_" + name keeps the Thumb code, where the entry leads;
// with BLX nothing of this is made.
TEST_F(ArmGlueLink, ExportedThumbFunctionsGetExportGlue) {
  const zt::run_result r = link(false, {"--shared"}, {"glue-export.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(r);
  const std::string image = zt::read_file(path("out"));
  const zt::branch_follower follower(image);
  const zt::elf32_section *glue = zt::section_named(follower.headers(), ".glue_7");
  ASSERT_NE(glue, nullptr);
  EXPECT_EQ(glue->size, 16u);
  uint32_t exported = 0, real = 0;
  bool exported_thumb = true, real_thumb = false;
  ASSERT_TRUE(follower.find("exported", exported, exported_thumb));
  ASSERT_TRUE(follower.find("__real_exported", real, real_thumb));
  EXPECT_EQ(exported, glue->addr);
  EXPECT_FALSE(exported_thumb);
  EXPECT_TRUE(real_thumb);
  const zt::branch_arrival a = follower.follow(exported, false, false);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.arrives_at("__real_exported"));
  EXPECT_TRUE(a.thumb);
  EXPECT_EQ(a.address, real);

  // With BLX the function is exported as it is.
  const zt::run_result blx = link(false, {"--shared", "--use-blx"}, {"glue-export.o"}, "blx");
  ASSERT_EQ(blx.status, 0) << blx.err;
  const zt::branch_follower plain(zt::read_file(path("blx")));
  EXPECT_FALSE(has_section(plain.headers(), ".glue_7"));
  ASSERT_TRUE(plain.find("exported", exported, exported_thumb));
  EXPECT_TRUE(exported_thumb);
  EXPECT_FALSE(plain.find("__real_exported", real, real_thumb));
}

// ---- In process -------------------------------------------------------------------------

class ArmGlueTable : public zt::arm_link_table_test {
 protected:
  void make_table(uint32_t kind = ZAF_LINK_FIXED_EXECUTABLE) {
    use_output(&zaf_elf32_littlearm_vec);
    params.output_kind = kind;
    params.symtab = out->target->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
  }
};

// The glue sections are made once in a file (the STM32L4XX one only with
// that fix), as kept read-only linker-made code aligned to 4; the first
// file offered owns the glue; a relocatable link makes and chooses
// nothing.
TEST_F(ArmGlueTable, GlueSectionsAndTheirOwner) {
  make_table(ZAF_LINK_RELOCATABLE);
  zaf_file *first = input("glue-calls-le.o");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(zaf_elf32_arm_create_glue_sections(first, &params));
  EXPECT_TRUE(zaf_elf32_arm_choose_glue_owner(first, &params));
  EXPECT_EQ(zaf_find_section(first, ".glue_7"), nullptr);
  EXPECT_EQ(table->glue_owner, nullptr);

  make_table();
  zaf_file *second = input("glue-xpc22.o");
  ASSERT_NE(second, nullptr);
  for (int round = 0; round < 2; round++) EXPECT_TRUE(zaf_elf32_arm_create_glue_sections(first, &params));
  for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx"}) {
    SCOPED_TRACE(name);
    int count = 0;
    for (zaf_sect *s = first->sections; s; s = s->next) count += strcmp(s->name, name) == 0;
    EXPECT_EQ(count, 1);
    const zaf_sect *s = zaf_find_section(first, name);
    ASSERT_NE(s, nullptr);
    const uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY |
                           ZAF_SECT_LINKER_MADE | ZAF_SECT_KEEP;
    EXPECT_EQ(s->flags & flags, flags);
    EXPECT_EQ(s->align_power, 2u);
  }
  EXPECT_EQ(zaf_find_section(first, ".text.stm32l4xx_veneer"), nullptr);
  table->stm32l4xx_fix = 1;
  EXPECT_TRUE(zaf_elf32_arm_create_glue_sections(second, &params));
  EXPECT_NE(zaf_find_section(second, ".text.stm32l4xx_veneer"), nullptr);
  EXPECT_TRUE(zaf_elf32_arm_choose_glue_owner(first, &params));
  EXPECT_TRUE(zaf_elf32_arm_choose_glue_owner(second, &params));
  EXPECT_EQ(table->glue_owner, first);

  // Nothing reserved: every glue section leaves the output.
  EXPECT_TRUE(zaf_elf32_arm_alloc_glue_contents(&params));
  for (const char *name : {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx"})
    EXPECT_TRUE(zaf_find_section(first, name)->flags & ZAF_SECT_EXCLUDE) << name;
  EXPECT_TRUE(assertions().empty());
}

// The writers refuse what was not reserved, and say so: no glue symbol,
// a BX veneer of no reserved slot, of pc, or without contents.
TEST_F(ArmGlueTable, WritersRefuseWhatWasNotReserved) {
  make_table();
  zaf_file *first = input("glue-calls-le.o");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(zaf_elf32_arm_create_glue_sections(first, &params));
  ASSERT_TRUE(zaf_elf32_arm_choose_glue_owner(first, &params));
  const char *message = nullptr;
  EXPECT_EQ(elf32_arm_emit_arm_to_thumb_glue(&params, "f", first, out.get(), nullptr, 0x8000,
                                             zaf_find_section(first, ".glue_7"), &message),
            nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "unable to find ARM glue '__f_from_arm' for 'f'");
  message = nullptr;
  EXPECT_EQ(elf32_arm_lookup_thumb_to_arm_glue(table, "g", &message), nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "unable to find Thumb glue '__g_from_thumb' for 'g'");

  for (int reg : {-1, 0, 3, 14, 15, 16}) EXPECT_EQ(elf32_arm_emit_v4bx_veneer(table, reg), ARM_NO_VENEER) << reg;
  // Reserved, but the section was never given contents.
  table->bx_glue_offset[3] = 2;
  table->bx_glue_size = 12;
  zaf_find_section(first, ".v4_bx")->size = 12;
  EXPECT_EQ(elf32_arm_emit_v4bx_veneer(table, 3), ARM_NO_VENEER);
  EXPECT_EQ(table->bx_glue_offset[3], 2u);
  EXPECT_TRUE(assertions().empty());
}

// Thumb-to-ARM glue that an entry was reserved for (by hand: no scan
// reserves it) is written once, bx pc / nop / B to the ARM target, and the
// Thumb BL is sent to it; glue outside the reserved size is refused.
TEST_F(ArmGlueTable, ThumbToArmGlueIsWrittenAndTheBlRedirected) {
  make_table();
  zaf_file *first = input("glue-calls-le.o");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(zaf_elf32_arm_create_glue_sections(first, &params));
  ASSERT_TRUE(zaf_elf32_arm_choose_glue_owner(first, &params));
  zaf_sect *text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_NE(text, nullptr);
  text->vma = 0x8000;
  zaf_sect *code = zaf_find_section(first, ".text");
  zaf_sect *glue = zaf_find_section(first, ".glue_7t");
  ASSERT_TRUE(code && glue);
  code->output_section = glue->output_section = text;
  code->output_offset = 0;
  glue->output_offset = 0x100;
  zaf_link_sym *symbol = zaf_link_sym_find(params.symtab, "__arm_fn_from_thumb", true, true, false);
  ASSERT_NE(symbol, nullptr);
  symbol->type = ZAF_LINK_ENTRY_DEFINED;
  symbol->u.def.section = glue;
  symbol->u.def.value = 1;
  const char *message = nullptr;
  unsigned char branch[4] = {0xff, 0xf7, 0xfe, 0xff};  // bl . (addend -4)
  // Not reserved yet: refused.
  EXPECT_FALSE(elf32_arm_emit_thumb_to_arm_glue(&params, "arm_fn", first, out.get(), code, branch, code, 0, -4,
                                                0x8200, &message));
  EXPECT_STREQ(message, "unable to find Thumb glue '__arm_fn_from_thumb' for 'arm_fn'");
  table->thumb_glue_size = glue->size = 8;
  elf32_arm_alloc_glue_section(first, 8, ".glue_7t");
  ASSERT_NE(glue->contents, nullptr);
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(elf32_arm_emit_thumb_to_arm_glue(&params, "arm_fn", first, out.get(), code, branch, code, 0, -4,
                                                 0x8200, &message));
    EXPECT_EQ(symbol->u.def.value, 0u);
    const unsigned char expected_glue[8] = {0x78, 0x47, 0xc0, 0x46, 0x3d, 0x00, 0x00, 0xea};
    EXPECT_EQ(std::string(reinterpret_cast<char *>(glue->contents), 8),
              std::string(reinterpret_cast<const char *>(expected_glue), 8));
    // BL from 0x8000 to the entry at 0x8100: 0xf000 0xf87e.
    const unsigned char expected_bl[4] = {0x00, 0xf0, 0x7e, 0xf8};
    EXPECT_EQ(std::string(reinterpret_cast<char *>(branch), 4),
              std::string(reinterpret_cast<const char *>(expected_bl), 4));
  }
  EXPECT_TRUE(assertions().empty());
}

// The CMSE veneers' output section is kept, when there is one.
TEST_F(ArmGlueTable, TheVeneerOutputSectionIsKept) {
  make_table();
  zaf_elf32_arm_keep_veneer_output_sections(&params);
  zaf_sect *veneers = zaf_new_section_flags(out.get(), ".gnu.sgstubs", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_NE(veneers, nullptr);
  zaf_elf32_arm_keep_veneer_output_sections(&params);
  EXPECT_TRUE(veneers->flags & ZAF_SECT_KEEP);
}

}  // namespace
