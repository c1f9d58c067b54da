// Links of clang objects with the ARM vectors themselves (no test
// backend), in both byte orders: static executables and relocatable
// objects by the test driver, read by llvm-readelf without a warning,
// opened again by the library and made byte for byte the same by a second
// run; and the same links in process: every relocated field of the
// executable decoded here and checked against S + A, S + A - P and the
// branch encodings (BLX for calls that change instruction set) over the
// symbols of the output read back, and the fields of the relocatable
// output checked against their inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

enum : uint32_t {
  R_ARM_ABS32 = 2,
  R_ARM_REL32 = 3,
  R_ARM_THM_CALL = 10,
  R_ARM_CALL = 28,
  R_ARM_JUMP24 = 29,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_PREL31 = 42,
  R_ARM_MOVW_ABS_NC = 43,
  R_ARM_MOVT_ABS = 44,
  R_ARM_THM_MOVW_ABS_NC = 47,
  R_ARM_THM_MOVT_ABS = 48,
};

const std::vector<std::string> link_inputs = {"final-main", "final-helper", "final-cfi", "interwork-arm",
                                              "interwork-thumb"};

// ---- Decoders of the fields ----------------------------------------------------------

int32_t sign_extend(uint32_t value, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ m) - m);
}

// A Thumb-2 BL, BLX or B.W: the halfword pair's offset from the
// instruction's PC.
int32_t thumb_branch_offset(uint32_t hw1, uint32_t hw2) {
  const uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  const uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3ff) << 12 | (hw2 & 0x7ff) << 1;
  return sign_extend(v, 25);
}

// The 16-bit immediates of MOVW/MOVT in ARM and Thumb-2 form.
uint32_t arm_mov_imm(uint32_t insn) { return (insn >> 4 & 0xf000) | (insn & 0xfff); }
uint32_t thumb_mov_imm(uint32_t hw1, uint32_t hw2) {
  return (hw1 & 0xf) << 12 | (hw1 >> 10 & 1) << 11 | (hw2 >> 12 & 7) << 8 | (hw2 & 0xff);
}

// A field's input addend (REL: held in the field).
int64_t input_addend(uint32_t type, uint32_t word, uint32_t hw1, uint32_t hw2) {
  switch (type) {
    case R_ARM_CALL:
    case R_ARM_JUMP24: return sign_extend(word & 0xffffff, 24) * 4;
    case R_ARM_PREL31: return sign_extend(word & 0x7fffffff, 31);
    case R_ARM_THM_CALL:
    case R_ARM_THM_JUMP24: return thumb_branch_offset(hw1, hw2);
    case R_ARM_MOVW_ABS_NC:
    case R_ARM_MOVT_ABS: return sign_extend(arm_mov_imm(word), 16);
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS: return sign_extend(thumb_mov_imm(hw1, hw2), 16);
    default: return static_cast<int32_t>(word);
  }
}

// ---- Output images -----------------------------------------------------------------------

std::vector<std::string> output_problems(const std::string &path) {
  std::vector<std::string> problems = zt::readelf_problems(path, true);
  if (!zt::reopens_as_object(path)) problems.push_back("not opened again as an object");
  return problems;
}

// The named symbols of an image's .symtab (value and type), first of a name.
std::map<std::string, std::pair<uint32_t, uint8_t>> symbols_of(const std::string &image, const zt::elf32_headers &h) {
  std::map<std::string, std::pair<uint32_t, uint8_t>> out;
  for (const auto &[name, symbol] : zt::symtab_of(image, h)) out.insert({name, {symbol.value, symbol.info}});
  return out;
}

int64_t file_offset_of(const zt::elf32_headers &h, uint64_t address, uint32_t bytes) {
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & 2) && s.type != 8 && address >= s.addr && address + bytes <= uint64_t{s.addr} + s.size)
      return static_cast<int64_t>(s.offset + (address - s.addr));
  return -1;
}

uint32_t get_u16(const std::string &image, size_t at, bool big) {
  const auto b0 = static_cast<unsigned char>(image[at]), b1 = static_cast<unsigned char>(image[at + 1]);
  return big ? (b0 << 8 | b1) : (b1 << 8 | b0);
}

// The global symbols that an image's REL records name (name and
// relocation type), and how many records name symbol 0.
struct reloc_symbols {
  std::multiset<std::string> globals;
  int unnamed = 0;
};

reloc_symbols reloc_symbols_of(const std::string &image) {
  reloc_symbols out;
  const zt::elf32_headers h = zt::read_elf32(image);
  for (const zt::elf32_section &rel : h.sections) {
    if (rel.type != 9 || rel.link >= h.sections.size()) continue;
    const zt::elf32_section &symtab = h.sections[rel.link];
    if (symtab.link >= h.sections.size()) continue;
    const zt::elf32_section &strings = h.sections[symtab.link];
    for (uint32_t k = 0; k < rel.size / 8; k++) {
      const uint32_t info = zt::get_u32(image, rel.offset + size_t{k} * 8 + 4, h.big);
      const uint32_t index = info >> 8;
      if (index == 0 || index >= symtab.size / 16) {
        out.unnamed++;
        continue;
      }
      const size_t at = symtab.offset + size_t{index} * 16;
      const uint32_t name = zt::get_u32(image, at, h.big);
      if ((static_cast<uint8_t>(image[at + 12]) >> 4) == 0 || name >= strings.size) continue;  // local
      out.globals.insert(std::string(image.c_str() + strings.offset + name) + " " + std::to_string(info & 0xff));
    }
  }
  return out;
}

// ---- The driver ---------------------------------------------------------------------------

class ArmLinkDriver : public zt::zaf_test {
 protected:
  zt::run_result driver_link(bool big, const std::vector<std::string> &options, const std::string &out,
                             const std::vector<std::string> &inputs = link_inputs) {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm", "--use-blx"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-o");
    args.push_back(out);
    for (const std::string &input : inputs) args.push_back(zt::fixture(input + (big ? "-be.o" : "-le.o")));
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  zt::temp_dir dir;
};

struct driver_case {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;  // fixtures without the "-le.o"/"-be.o" ending
};

const driver_case driver_cases[] = {
    {"static", {}, link_inputs},
    {"relocatable", {"-r"}, link_inputs},
    {"static-gc", {"--gc-sections"}, link_inputs},
    {"static-c++", {}, {"final-inline-a", "final-inline-b"}},
    {"relocatable-comdat", {"-r"}, {"comdat-link-a", "comdat-link-b"}},
};

TEST_F(ArmLinkDriver, ExecutablesAndRelocatableOutputsAreReadAgainAndRepeat) {
  for (const driver_case &c : driver_cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
      const std::vector<std::string> &options = c.options;
      const bool relocatable = !options.empty() && options[0] == "-r";
      const std::string first = dir.path() + "/first", second = dir.path() + "/second";
      zt::run_result r = driver_link(big, options, first, c.inputs);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
      r = driver_link(big, options, second, c.inputs);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string image = zt::read_file(first);
      EXPECT_EQ(image, zt::read_file(second));
      const zt::elf32_headers h = zt::read_elf32(image);
      EXPECT_EQ(h.big, big);
      EXPECT_EQ(h.type, relocatable ? 1 : 2);
      EXPECT_EQ(h.machine, 40);
      for (const std::string &problem : output_problems(first)) ADD_FAILURE() << problem;
      if (!relocatable || c.inputs != link_inputs) continue;
      // Each input relocation against a global symbol is one output
      // relocation against the same name.
      std::multiset<std::string> globals_in;
      for (const std::string &input : link_inputs) {
        const reloc_symbols in = reloc_symbols_of(zt::read_file(zt::fixture(input + (big ? "-be.o" : "-le.o"))));
        globals_in.insert(in.globals.begin(), in.globals.end());
      }
      const reloc_symbols out = reloc_symbols_of(image);
      EXPECT_EQ(out.unnamed, 0);
      EXPECT_EQ(out.globals, globals_in);
    }
}

// --be8 marks a big-endian executable BE8 (e_flags bit 0x800000); an
// unknown TARGET2 type is reported and fails the link.
TEST_F(ArmLinkDriver, TargetOptionsReachTheLinkTable) {
  const std::string path = dir.path() + "/out";
  for (bool be8 : {false, true}) {
    zt::run_result r = driver_link(true, be8 ? std::vector<std::string>{"--be8"} : std::vector<std::string>{}, path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path);
    ASSERT_GE(image.size(), 40u);
    EXPECT_EQ(zt::get_u32(image, 36, true) & 0x800000, be8 ? 0x800000u : 0u);
  }
  zt::run_result r = driver_link(false, {"--target2=pc"}, path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("invalid TARGET2 relocation type 'pc'"), std::string::npos) << r.err;
}

// R_ARM_TARGET1 is S + A, or S + A - P with --target1-rel; R_ARM_TARGET2
// follows --target2 ("rel" S + A - P, "abs" S + A).
TEST_F(ArmLinkDriver, Target1AndTarget2TakeTheChosenTypes) {
  struct option_case {
    std::vector<std::string> options;
    bool target1_relative, target2_relative;
  };
  const option_case cases[] = {{{"--target2=abs"}, false, false},
                               {{"--target1-rel", "--target2=abs"}, true, false},
                               {{"--target2=rel"}, false, true},
                               {{}, false, true}};
  const std::string path = dir.path() + "/out";
  for (const option_case &c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.options) + (big ? " big-endian" : " little-endian"));
      std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"-o", path, zt::fixture(big ? "target-relocs-be.o" : "target-relocs-le.o")});
      zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string image = zt::read_file(path);
      const zt::elf32_headers h = zt::read_elf32(image);
      const auto symbols = symbols_of(image, h);
      ASSERT_EQ(symbols.count("target_words"), 1u);
      ASSERT_EQ(symbols.count("target_data"), 1u);
      const uint32_t words = symbols.at("target_words").first, data = symbols.at("target_data").first;
      const int64_t at = file_offset_of(h, words, 8);
      ASSERT_GE(at, 0);
      const uint32_t s_plus_a = data + 8;
      EXPECT_EQ(zt::get_u32(image, static_cast<size_t>(at), big), c.target1_relative ? s_plus_a - words : s_plus_a);
      EXPECT_EQ(zt::get_u32(image, static_cast<size_t>(at) + 4, big),
                c.target2_relative ? s_plus_a - (words + 4) : s_plus_a);
    }
}

// A relocatable output's sections stand at 0 and its symbols, thread-local
// ones too, at their offsets in their sections, also when a section is
// asked at an address.
TEST_F(ArmLinkDriver, RelocatableSymbolsAreOffsetsInTheirSections) {
  struct expected_symbol {
    const char *name, *section;
    uint32_t value;
  };
  // dyn-main's sections come first: 4 bytes of .tdata, and .text.
  const zt::elf32_headers main_headers = zt::read_elf32(zt::fixture_bytes("dyn-main-le.o"));
  const zt::elf32_section *main_text = zt::section_named(main_headers, ".text");
  ASSERT_NE(main_text, nullptr);
  const uint32_t text_end = (main_text->size + 3) & ~3u;
  const expected_symbol expected[] = {{"tls_r_data", ".tdata", 8},  {"tls_r_local", ".tdata", 12},
                                      {"tls_r_bss", ".tbss", 4},    {"tls_r_local_bss", ".tbss", 0},
                                      {"main_tls", ".tdata", 0},    {"tls_r_use", ".text", text_end}};
  const std::string path = dir.path() + "/out";
  for (const std::string &start : {std::string(), std::string(".tdata=0x100")}) {
    SCOPED_TRACE(start);
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o", path};
    if (!start.empty()) args.insert(args.end(), {"--section-start", start});
    args.insert(args.end(), {zt::fixture("dyn-main-le.o"), zt::fixture("tls-r-le.o")});
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path);
    const zt::elf32_headers h = zt::read_elf32(image);
    for (const zt::elf32_section &s : h.sections)
      EXPECT_EQ(s.addr, s.name == ".tdata" && !start.empty() ? 0x100u : 0u) << s.name;
    const auto symbols = zt::symtab_of(image, h);
    for (const expected_symbol &e : expected) {
      ASSERT_EQ(symbols.count(e.name), 1u) << e.name;
      const zt::image_symbol &sym = symbols.find(e.name)->second;
      EXPECT_EQ(sym.value, e.value) << e.name;
      ASSERT_LT(sym.shndx, h.sections.size()) << e.name;
      EXPECT_EQ(h.sections[sym.shndx].name, e.section) << e.name;
      EXPECT_EQ(sym.info & 0xf, e.section == std::string(".text") ? 2 : 6) << e.name;
    }
  }
}

// --arm links only into ARM vectors.
TEST_F(ArmLinkDriver, ArmOptionRefusesOtherVectors) {
  for (const char *vector : {"elf32-little", "elf32-big"}) {
    const std::string out = dir.path() + "/out";
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", vector, "--arm", "-o", out,
                                                 zt::fixture("final-main-le.o")});
    EXPECT_NE(r.status, 0) << vector;
    EXPECT_NE(r.err.find("not an ARM output"), std::string::npos) << r.err;
  }
}

// A mergeable input section named ".ctf" (whose output section the writer
// leaves to a later producer and gives no buffer) links like any other.
TEST_F(ArmLinkDriver, MergeableCtfSectionLinks) {
  std::string image = zt::fixture_bytes("merge-str.o");
  const size_t name = image.find(std::string(".rodata.str1.1\0", 15));
  ASSERT_NE(name, std::string::npos);
  image.replace(name, 5, std::string(".ctf\0", 5));
  const std::string input = dir.write("ctf.o", image);
  for (const char *kind : {"", "-r"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-o", dir.path() + "/out", input};
    if (*kind) args.push_back(kind);
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    for (const std::string &problem : output_problems(dir.path() + "/out")) ADD_FAILURE() << problem;
  }
}

// ---- Attributes of the outputs ------------------------------------------------------------

struct attributes_case {
  const char *name;
  bool big;
  std::vector<std::string> inputs;  // fixtures
  bool gnu = false;                  // the inputs have ".gnu.attributes" too (vendor "gnu" tag 4 = 1)
};

// Inputs of different architectures (an ARMv4T object before ARMv7 ones,
// in little-endian form) calling between ARM and Thumb code; two inputs
// with ".gnu.attributes".
const attributes_case attributes_cases[] = {
    {"little-endian", false, {"merge-v4t.o", "interwork-arm-le.o", "interwork-thumb-le.o"}},
    {"big-endian", true, {"interwork-arm-be.o", "interwork-thumb-be.o"}},
    {".gnu.attributes", false, {"gnu-attributes.o", "gnu-attributes.o"}, true},
};

std::string section_bytes(const std::string &image, const zt::elf32_headers &h, const std::string &name) {
  const zt::elf32_section *s = zt::section_named(h, name);
  if (!s || s->type == 8 || uint64_t{s->offset} + s->size > image.size()) return "(none)";
  return image.substr(s->offset, s->size);
}

// Tag_CPU_arch as llvm-readelf -A decodes a little-endian file's
// attributes: "" when it finds none, "(no tool)" when it is missing.
std::string readelf_cpu_arch(const std::string &path) {
  if (access("/usr/bin/llvm-readelf", X_OK) != 0) return "(no tool)";
  const std::string text = zt::run("/usr/bin/llvm-readelf", {"-A", path}).out;
  std::smatch m;
  static const std::regex value(R"(Value: (\d+)\s+TagName: CPU_arch\s)");
  return std::regex_search(text, m, value) ? m[1].str() : "";
}

// Relocatable and executable outputs carry one .ARM.attributes of the
// inputs' merged attributes (the newest input's architecture), which a
// later link of the relocatable output reads: it then interworks as the
// link of the objects themselves does (BLX, no glue), section for section.
// A ".gnu.attributes" output section holds the same merged attributes,
// not its inputs one after another.
TEST_F(ArmLinkDriver, OutputsCarryTheMergedAttributes) {
  for (const attributes_case &c : attributes_cases) {
    SCOPED_TRACE(c.name);
    const std::string vector = c.big ? "elf32-bigarm" : "elf32-littlearm";
    const std::string part = dir.path() + "/part.o", direct = dir.path() + "/direct", via = dir.path() + "/via";
    auto link = [&](const std::vector<std::string> &options, const std::string &out,
                    const std::vector<std::string> &inputs) {
      std::vector<std::string> args = {"link", "-O", vector, "--arm"};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {"-o", out});
      args.insert(args.end(), inputs.begin(), inputs.end());
      const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    };
    std::vector<std::string> objects;
    for (const std::string &input : c.inputs) objects.push_back(zt::fixture(input));
    const std::vector<std::string> placed = {"--section-start", ".text=0x10000"};
    link({"-r"}, part, objects);
    link(placed, direct, objects);
    link(placed, via, {part});
    std::string attributes;
    for (const std::string &path : {part, direct, via}) {
      SCOPED_TRACE(path);
      const std::string image = zt::read_file(path);
      const zt::elf32_headers h = zt::read_elf32(image);
      const auto count = std::count_if(h.sections.begin(), h.sections.end(),
                                       [](const zt::elf32_section &s) { return s.name == ".ARM.attributes"; });
      ASSERT_EQ(count, 1);
      EXPECT_EQ(zt::section_named(h, ".ARM.attributes")->type, 0x70000003u);
      for (const std::string &problem : output_problems(path)) ADD_FAILURE() << problem;
      zt::file_ptr again(zaf_open_input(path.c_str(), nullptr));
      ASSERT_TRUE(again && zaf_identify_format(again.get(), ZAF_FORMAT_OBJECT));
      EXPECT_EQ(zaf_elf_get_obj_attr_int(again.get(), 0, 6), 10u);   // Tag_CPU_arch: ARMv7
      EXPECT_EQ(zaf_elf_get_obj_attr_int(again.get(), 0, 7), uint32_t{'A'});  // Tag_CPU_arch_profile
      EXPECT_EQ(zaf_elf_get_obj_attr_int(again.get(), 0, 8), 1u);    // Tag_ARM_ISA_use
      EXPECT_EQ(zaf_elf_get_obj_attr_int(again.get(), 1, 4), c.gnu ? 1u : 0u);
      // llvm-readelf decodes the attributes of little-endian files only.
      if (const std::string seen = c.big ? "(no tool)" : readelf_cpu_arch(path); seen != "(no tool)")
        EXPECT_EQ(seen, "10");
      const std::string bytes = section_bytes(image, h, ".ARM.attributes");
      if (attributes.empty()) attributes = bytes;
      EXPECT_EQ(bytes, attributes);
      EXPECT_EQ(section_bytes(image, h, ".gnu.attributes"), c.gnu ? bytes : "(none)");
    }
    const std::string direct_image = zt::read_file(direct), via_image = zt::read_file(via);
    const zt::elf32_headers direct_h = zt::read_elf32(direct_image), via_h = zt::read_elf32(via_image);
    for (const char *name : {".text", ".ARM.exidx", ".data"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(section_bytes(via_image, via_h, name), section_bytes(direct_image, direct_h, name));
    }
    for (const auto &[name, symbol] : zt::symtab_of(via_image, via_h))
      EXPECT_EQ(name.find("_from_"), std::string::npos) << "glue: " << name;
  }
}

// ---- Fields of .reloc assembly ----------------------------------------------------------------

// What a row's field holds after the link, decoded from its bits.
enum class field_kind {
  word, half, byte,
  arm_imm12,     // ABS12: the low 12 bits
  thm_imm5,      // bits 6-10 of a halfword
  low8,          // the low byte of a halfword
  arm_imm16,     // MOVW/MOVT
  thm_imm16,
  arm_branch,    // B/BL: imm24 * 4; BLX adds the H bit's halfword
  thm_branch,    // BL, BLX, B.W
  thm_jump19,    // B<c>.W
  thm_jump6,     // CBZ/CBNZ: i:imm5 * 2
  thm_jump11,    // B
  thm_jump8,     // B<c>
  thm_alu12,     // ADR.W: i:imm3:imm8, negative in the SUB form
  thm_pc12,      // LDR.W literal: imm12, negative without U
  thm_bf16, thm_bf12, thm_bf18,  // branch-future offsets
  arm_alu,       // ADD/SUB immediate: the rotated immediate, negative for SUB
  arm_ldr,       // imm12, negative without U
  arm_ldrs,      // imm4H:imm4L, negative without U
  arm_ldc,       // imm8 * 4, negative without U
};

// S, A, P and T of one field, with the base of the SB forms (the output
// address of .bss, where t_far lies).
struct row_values {
  int64_t S, A, P, T, B;
};

struct reloc_row {
  const char *place;   // label of the field
  uint32_t type;       // as the record names it after patching
  const char *symbol;  // target
  int64_t A;           // the addend the field holds
  field_kind kind;
  int64_t (*expected)(const row_values &);  // what the field must hold
  uint32_t keep;       // bits the relocation leaves as they were
  uint32_t form_mask = 0, form = 0;  // bits the relocation sets (BL or BLX)
};

enum class field_shape { word, half, pair, byte };

field_shape shape_of(field_kind kind) {
  switch (kind) {
    case field_kind::half:
    case field_kind::thm_imm5:
    case field_kind::low8:
    case field_kind::thm_jump6:
    case field_kind::thm_jump11:
    case field_kind::thm_jump8: return field_shape::half;
    case field_kind::thm_imm16:
    case field_kind::thm_branch:
    case field_kind::thm_jump19:
    case field_kind::thm_alu12:
    case field_kind::thm_pc12:
    case field_kind::thm_bf16:
    case field_kind::thm_bf12:
    case field_kind::thm_bf18: return field_shape::pair;
    case field_kind::byte: return field_shape::byte;
    default: return field_shape::word;
  }
}

// The field's value from its bits: word, the first halfword hw1 (the
// halfword of a 16-bit field), the second hw2, the first byte.
int64_t decode_field(field_kind kind, uint32_t word, uint32_t hw1, uint32_t hw2, uint8_t byte) {
  const uint32_t hw = hw1;
  const int64_t up = (word >> 23) & 1 ? 1 : -1;
  switch (kind) {
    case field_kind::word: return word;
    case field_kind::half: return hw;
    case field_kind::byte: return byte;
    case field_kind::arm_imm12: return word & 0xfff;
    case field_kind::thm_imm5: return (hw >> 6) & 0x1f;
    case field_kind::low8: return hw & 0xff;
    case field_kind::arm_imm16: return arm_mov_imm(word);
    case field_kind::thm_imm16: return thumb_mov_imm(hw1, hw2);
    case field_kind::arm_branch:
      return int64_t{sign_extend(word & 0xffffff, 24)} * 4 + ((word >> 28) == 0xf ? int64_t{(word >> 24) & 1} * 2 : 0);
    case field_kind::thm_branch: return thumb_branch_offset(hw1, hw2);
    case field_kind::thm_jump19:
      return sign_extend((hw1 >> 10 & 1) << 20 | (hw2 >> 11 & 1) << 19 | (hw2 >> 13 & 1) << 18 | (hw1 & 0x3f) << 12 |
                             (hw2 & 0x7ff) << 1,
                         21);
    case field_kind::thm_jump6: return ((hw >> 9 & 1) << 5 | (hw >> 3 & 0x1f)) * 2;
    case field_kind::thm_jump11: return sign_extend(hw & 0x7ff, 11) * 2;
    case field_kind::thm_jump8: return sign_extend(hw & 0xff, 8) * 2;
    case field_kind::thm_alu12: {
      const int64_t m = (hw1 >> 10 & 1) << 11 | (hw2 >> 12 & 7) << 8 | (hw2 & 0xff);
      return (hw1 & 0xa0) == 0xa0 ? -m : m;
    }
    case field_kind::thm_pc12: return ((hw1 >> 7) & 1 ? 1 : -1) * static_cast<int64_t>(hw2 & 0xfff);
    case field_kind::thm_bf16:
    case field_kind::thm_bf12:
    case field_kind::thm_bf18: {
      const unsigned immh_bits = kind == field_kind::thm_bf16 ? 5 : kind == field_kind::thm_bf12 ? 1 : 7;
      const uint32_t r = (hw1 & ((1u << immh_bits) - 1)) << 12 | (hw2 >> 1 & 0x3ff) << 2 | (hw2 >> 11 & 1) << 1;
      return sign_extend(r, 12 + immh_bits);
    }
    case field_kind::arm_alu: {
      const uint32_t imm8 = word & 0xff, rotate = (word >> 8 & 0xf) * 2;
      const int64_t value = rotate ? (imm8 >> rotate | imm8 << (32 - rotate)) & 0xffffffff : imm8;
      return ((word >> 21) & 0xf) == 2 ? -value : value;
    }
    case field_kind::arm_ldr: return up * (word & 0xfff);
    case field_kind::arm_ldrs: return up * ((word >> 4 & 0xf0) | (word & 0xf));
    case field_kind::arm_ldc: return up * (word & 0xff) * 4;
  }
  return 0;
}

int64_t abs_value(const row_values &v) { return (v.S + v.A) | v.T; }
int64_t rel_value(const row_values &v) { return static_cast<uint32_t>(((v.S + v.A) | v.T) - v.P); }
int64_t offset(const row_values &v) { return v.S + v.A - v.P; }
int64_t blx_offset(const row_values &v) { return (v.S + v.A - v.P + 2) & ~int64_t{3}; }
int64_t aligned_offset(const row_values &v) { return v.S + v.A - (v.P & ~int64_t{3}); }
int64_t low16(const row_values &v) { return abs_value(v) & 0xffff; }
int64_t high16(const row_values &v) { return (abs_value(v) >> 16) & 0xffff; }
int64_t prel_low16(const row_values &v) { return rel_value(v) & 0xffff; }
int64_t prel_high16(const row_values &v) { return (rel_value(v) >> 16) & 0xffff; }

// The rows of the relocation table in arm-reloc-rows.s.
const reloc_row reloc_rows[] = {
    {"r_call_arm", 28, "t_arm", -8, field_kind::arm_branch, offset, 0, 0xff000000, 0xeb000000},
    // BLX with the H bit.
    {"r_call_thumb", 28, "t_thumb", -8, field_kind::arm_branch, offset, 0, 0xfe000000, 0xfa000000},
    {"r_jump24", 29, "t_arm", -8, field_kind::arm_branch, offset, 0xff000000},
    {"r_pc24", 1, "t_arm", -8, field_kind::arm_branch, offset, 0xff000000},
    {"r_plt32", 27, "t_arm", -8, field_kind::arm_branch, offset, 0xff000000},
    {"r_abs12", 6, "a_small", 0, field_kind::arm_imm12, abs_value, 0xfffff000},
    {"r_movw_abs", 43, "t_data", 4, field_kind::arm_imm16, low16, 0xfff0f000},
    {"r_movt_abs", 44, "t_data", 0, field_kind::arm_imm16, high16, 0xfff0f000},
    {"r_movw_prel", 45, "t_data", 0, field_kind::arm_imm16, prel_low16, 0xfff0f000},
    {"r_movt_prel", 46, "t_data", -1, field_kind::arm_imm16, prel_high16, 0xfff0f000},
    // The BREL forms measure from a segment base of 0.
    {"r_movw_brel_nc", 84, "t_data", 0, field_kind::arm_imm16, low16, 0xfff0f000},
    {"r_movt_brel", 85, "t_data", 0, field_kind::arm_imm16, high16, 0xfff0f000},
    {"r_movw_brel", 86, "t_data", 8, field_kind::arm_imm16, low16, 0xfff0f000},
    {"r_movw_thumb", 43, "t_thumb", 0, field_kind::arm_imm16, low16, 0xfff0f000},
    {"r_alu_pc_g0", 58, "t_arm_lit", -8, field_kind::arm_alu, offset, 0xff1ff000},
    {"r_ldr_pc_g0", 4, "t_arm_lit", -8, field_kind::arm_ldr, offset, 0xff7ff000},
    {"r_ldrs_pc_g0", 64, "t_arm_lit", -8, field_kind::arm_ldrs, offset, 0xff7ff0f0},
    {"r_ldc_pc_g0", 67, "t_arm_lit", -8, field_kind::arm_ldc, offset, 0xff7fff00},
    {"r_thm_call", 10, "t_thumb", -4, field_kind::thm_branch, offset, 0xf800c000, 0x1000, 0x1000},
    {"r_thm_call_arm", 10, "t_arm", -4, field_kind::thm_branch, blx_offset, 0xf800c000, 0x1000, 0},
    {"r_thm_jump24", 30, "t_thumb", -4, field_kind::thm_branch, offset, 0xf800d000},
    {"r_thm_xpc22", 16, "t_arm", -4, field_kind::thm_branch, blx_offset, 0xf800d000},
    {"r_thm_jump19", 51, "t_back", -4, field_kind::thm_jump19, offset, 0xfbc0d000},
    {"r_thm_jump6", 52, "t_fwd", 0, field_kind::thm_jump6, offset, 0xfd07},
    {"r_thm_jump11", 102, "t_back", -4, field_kind::thm_jump11, offset, 0xf800},
    {"r_thm_jump8", 103, "t_lit", -4, field_kind::thm_jump8, offset, 0xff00},
    // -4 keeps the opcode bits: only the five bits of the field change.
    {"r_thm_abs5_neg", 7, "a_neg", 0, field_kind::thm_imm5, [](const row_values &v) { return (v.S + v.A) & 0x1f; },
     0xf83f},
    {"r_thm_abs5", 7, "a_small", 1, field_kind::thm_imm5, abs_value, 0xf83f},
    {"r_thm_pc8", 11, "t_lit", -4, field_kind::low8, [](const row_values &v) { return aligned_offset(v) >> 2; },
     0xff00},
    {"r_thm_movw_abs", 47, "t_data", 4, field_kind::thm_imm16, low16, 0xfbf08f00},
    {"r_thm_movt_abs", 48, "t_data", 0, field_kind::thm_imm16, high16, 0xfbf08f00},
    {"r_thm_movw_prel", 49, "t_data", 0, field_kind::thm_imm16, prel_low16, 0xfbf08f00},
    {"r_thm_movt_prel", 50, "t_data", -1, field_kind::thm_imm16, prel_high16, 0xfbf08f00},
    {"r_thm_movw_brel_nc", 87, "t_data", 0, field_kind::thm_imm16, low16, 0xfbf08f00},
    {"r_thm_movt_brel", 88, "t_data", 0, field_kind::thm_imm16, high16, 0xfbf08f00},
    {"r_thm_movw_brel", 89, "t_data", 8, field_kind::thm_imm16, low16, 0xfbf08f00},
    {"r_thm_movw_thumb", 47, "t_thumb", 0, field_kind::thm_imm16, low16, 0xfbf08f00},
    {"r_thm_alu_prel", 53, "t_lit", -4, field_kind::thm_alu12, aligned_offset, 0xfb0f8f00},
    {"r_thm_alu_prel_back", 53, "t_back", 0, field_kind::thm_alu12, aligned_offset, 0xfb0f8f00},
    {"r_thm_pc12", 54, "t_lit", -4, field_kind::thm_pc12, aligned_offset, 0xff7ff000},
    {"r_alu_abs_g0", 132, "t_thumb", 1, field_kind::low8, [](const row_values &v) { return abs_value(v) & 0xff; },
     0xff00},
    {"r_alu_abs_g1", 133, "t_thumb", 0, field_kind::low8,
     [](const row_values &v) { return (abs_value(v) >> 8) & 0xff; }, 0xff00},
    {"r_alu_abs_g2", 134, "a_word", 0, field_kind::low8,
     [](const row_values &v) { return (abs_value(v) >> 16) & 0xff; }, 0xff00},
    {"r_alu_abs_g3", 135, "a_word", 0, field_kind::low8,
     [](const row_values &v) { return (abs_value(v) >> 24) & 0xff; }, 0xff00},
    {"r_thm_bf16", 136, "t_lit", 0, field_kind::thm_bf16, offset, 0xffe0f001},
    {"r_thm_bf12", 137, "t_lit", 0, field_kind::thm_bf12, offset, 0xfffef001},
    {"r_thm_bf18", 138, "t_back", 0, field_kind::thm_bf18, offset, 0xff80f001},
    {"r_abs32", 2, "t_data", 4, field_kind::word, abs_value, 0},
    {"r_abs32_thumb", 2, "t_thumb", 0, field_kind::word, abs_value, 0},
    {"r_rel32", 3, "t_thumb", 0, field_kind::word, rel_value, 0},
    {"r_abs32_noi", 55, "t_thumb", 0, field_kind::word, [](const row_values &v) { return v.S + v.A; }, 0},
    {"r_rel32_noi", 56, "t_thumb", 8, field_kind::word, [](const row_values &v) { return offset(v) & 0xffffffff; },
     0},
    {"r_prel31", 42, "t_arm", 4, field_kind::word,
     [](const row_values &v) { return 0x80000000 | (offset(v) & 0x7fffffff); }, 0},
    {"r_abs16", 5, "t_data", 2, field_kind::half, abs_value, 0},
    {"r_abs8", 8, "a_small", 1, field_kind::byte, abs_value, 0},
};

// Two sequences of group relocations reach t_far: from the place of the
// first instruction plus 8, and from the base of .bss.
struct group_sequence {
  const char *places[3];
  bool from_bss;
};
const group_sequence group_sequences[] = {
    {{"r_alu_pc_g0_nc", "r_alu_pc_g1_nc", "r_ldr_pc_g2"}, false},
    {{"r_alu_sb_g0_nc", "r_alu_sb_g1_nc", "r_ldr_sb_g2"}, true},
};

// arm-reloc-rows with its R_ARM_PRIVATE_0..3 records (112-115) turned into
// R_ARM_THM_ALU_ABS_G0_NC..G3_NC (132-135), which the assembler does not name.
std::string rows_object(bool big) {
  std::string image = zt::fixture_bytes(big ? "arm-reloc-rows-be.o" : "arm-reloc-rows-le.o");
  const zt::elf32_headers h = zt::read_elf32(image);
  int patched = 0;
  for (const zt::elf32_section &rel : h.sections) {
    if (rel.type != 9) continue;
    for (uint32_t k = 0; k < rel.size / 8; k++) {
      const size_t type_at = rel.offset + size_t{k} * 8 + 4 + (big ? 3 : 0);
      const auto type = static_cast<uint8_t>(image[type_at]);
      if (type >= 112 && type <= 115) {
        image[type_at] = static_cast<char>(type + 20);
        patched++;
      }
    }
  }
  EXPECT_EQ(patched, 4);
  return image;
}

// Every field of the .reloc rows is its row's formula over the symbols of
// the output read back, in both byte orders; the bits around each field
// are those the assembler wrote.
TEST_F(ArmLinkDriver, RelocationTableRowsOfReloc) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string e = big ? "be" : "le";
    const std::string rows = dir.write("rows-" + e + ".o", rows_object(big));
    const std::string path = dir.path() + "/rows-" + e;
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm",
                                                 "--use-blx", "-o", path, rows,
                                                 zt::fixture("arm-reloc-abs-" + e + ".o")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing but the note that code and data share a segment.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(line.find("LOAD segment with RWX permissions"), std::string::npos) << line;
    for (const std::string &problem : output_problems(path)) ADD_FAILURE() << problem;
    const std::string image = zt::read_file(path), input = zt::read_file(rows);
    const zt::elf32_headers h = zt::read_elf32(image), in = zt::read_elf32(input);
    const auto symbols = symbols_of(image, h), input_symbols = symbols_of(input, in);
    const zt::elf32_section *bss = zt::section_named(h, ".bss");
    ASSERT_NE(bss, nullptr);
    std::set<uint32_t> types;
    for (const reloc_row &row : reloc_rows) {
      SCOPED_TRACE(row.place);
      ASSERT_EQ(symbols.count(row.place), 1u);
      ASSERT_EQ(symbols.count(row.symbol), 1u);
      const uint32_t place = symbols.at(row.place).first;
      const auto [value, info] = symbols.at(row.symbol);
      const bool thumb_function = (info & 0xf) == 2 && (value & 1);
      const row_values v{thumb_function ? value & ~1u : value, row.A, place, thumb_function ? 1 : 0, bss->addr};
      const int64_t at = file_offset_of(h, place, 1);
      ASSERT_GE(at, 0);
      const size_t a = static_cast<size_t>(at);
      ASSERT_LE(a + 4, image.size());
      const uint32_t word = zt::get_u32(image, a, big), hw1 = get_u16(image, a, big), hw2 = get_u16(image, a + 2, big);
      const auto byte = static_cast<uint8_t>(image[a]);
      const int64_t got = decode_field(row.kind, word, hw1, hw2, byte);
      const int64_t want = row.expected(v);
      EXPECT_EQ(got, want) << std::hex << got << " " << want;
      // The bits outside the field, against the same label's input field
      // (data rows in .data, instructions in .text).
      const bool data = row.kind == field_kind::word || row.kind == field_kind::half || row.kind == field_kind::byte;
      const zt::elf32_section *from = zt::section_named(in, data ? ".data" : ".text");
      ASSERT_NE(from, nullptr);
      const size_t i = from->offset + input_symbols.at(row.place).first;
      ASSERT_LE(i + 4, input.size());
      uint32_t now = word, before = zt::get_u32(input, i, big);
      switch (shape_of(row.kind)) {
        case field_shape::word: break;
        case field_shape::half:
          now = hw1;
          before = get_u16(input, i, big);
          break;
        case field_shape::pair:
          now = hw1 << 16 | hw2;
          before = get_u16(input, i, big) << 16 | get_u16(input, i + 2, big);
          break;
        case field_shape::byte:
          now = byte;
          before = static_cast<uint8_t>(input[i]);
          break;
      }
      EXPECT_EQ(now & row.keep, before & row.keep) << std::hex << now << " " << before;
      EXPECT_EQ(now & row.form_mask, row.form) << std::hex << now;
      types.insert(row.type);
    }
    EXPECT_EQ(types.size(), 48u);
    // The group sequences: the three fields add up to the distance.
    for (const group_sequence &g : group_sequences) {
      SCOPED_TRACE(g.places[0]);
      int64_t sum = 0;
      for (int k = 0; k < 3; k++) {
        ASSERT_EQ(symbols.count(g.places[k]), 1u);
        const int64_t at = file_offset_of(h, symbols.at(g.places[k]).first, 4);
        ASSERT_GE(at, 0);
        const uint32_t word = zt::get_u32(image, static_cast<size_t>(at), big);
        sum += decode_field(k < 2 ? field_kind::arm_alu : field_kind::arm_ldr, word, 0, 0, 0);
      }
      const int64_t base = g.from_bss ? bss->addr : symbols.at(g.places[0]).first + 8;
      EXPECT_EQ(base + sum, symbols.at("t_far").first);
    }
  }
}

// ---- The same link in process: every field ------------------------------------------------

// One relocated field as the inputs describe it.
struct expected_field {
  std::string where;
  uint32_t type;
  uint64_t place;
  uint64_t target;     // S (with the Thumb bit of a Thumb function) when a local symbol's
  std::string global;  // else the global symbol's name, looked up in the output
  int64_t addend;
  uint32_t input_word;  // the instruction or word (a Thumb pair: first halfword high)
  std::string string_at_target;  // a merged string the field must point at
  std::string out_section;        // the output section holding the field
  uint64_t out_offset = 0;        // and the field's offset in it
  uint64_t local_offset = 0;      // a local target's offset in its output section
};

class ArmLinkFields : public zt::whole_link_test {
 protected:
  bool link(bool big, bool relocatable = false) {
    out.reset(zaf_open_output(path().c_str(), big ? "elf32-bigarm" : "elf32-littlearm"));
    if (!out || !zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) return false;
    link_steps::settings how;
    how.exit_on_fatal = false;
    if (relocatable) how.output_kind = ZAF_LINK_RELOCATABLE;
    how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
      elf32_arm_link_options options{};
      options.target2_type = "rel";
      options.use_blx = 1;
      zaf_elf32_arm_apply_link_options(output, params, &options);
    };
    return link_steps::link(out.get(), files, how, session);
  }
  std::string path() const { return dir.path() + "/out"; }

  void collect(std::vector<expected_field> &fields) {
    for (zaf_file *input : files) {
      zt::linked_input in;
      ASSERT_TRUE(zt::read_linked_input(input, out.get(), in));
      zt::visit_kept_relocations(in, [&](zaf_sect *section, const elf_rel_rec &r, const unsigned char *bytes) {
        expected_field f;
        f.type = r.info & 0xff;
        f.where = std::string(input->path) + " " + section->name + "+" + std::to_string(r.offset) + " type " +
                  std::to_string(f.type);
        ASSERT_LE(r.offset + 4, section->size);
        f.place = section->output_section->vma + section->output_offset + r.offset;
        f.out_section = section->output_section->name;
        f.out_offset = section->output_offset + r.offset;
        const unsigned char *p = bytes + r.offset;
        const bool thumb_pair = f.type == R_ARM_THM_CALL || f.type == R_ARM_THM_JUMP24 ||
                                f.type == R_ARM_THM_MOVW_ABS_NC || f.type == R_ARM_THM_MOVT_ABS;
        if (thumb_pair)
          f.input_word = static_cast<uint32_t>(input->target->read_u16(p)) << 16 |
                         static_cast<uint32_t>(input->target->read_u16(p + 2));
        else
          f.input_word = static_cast<uint32_t>(input->target->read_u32(p));
        f.addend = input_addend(f.type, f.input_word, f.input_word >> 16, f.input_word & 0xffff);
        const uint64_t index = r.info >> 8;
        ASSERT_LT(index, in.symbols.size());
        const elf_sym_rec &s = in.symbols[index];
        if (index >= in.first_global) {
          f.global = in.name_of(s);
        } else {
          zaf_sect *where = in.section_of(s);
          ASSERT_NE(where, nullptr) << f.where;
          if (where->info_kind == 2) {
            // A merged string: the field points at the same text.
            ASSERT_EQ(f.type, R_ARM_ABS32) << f.where;
            f.string_at_target = zt::string_in_section(input, where, s.value + static_cast<uint64_t>(f.addend));
            ASSERT_FALSE(f.string_at_target.empty()) << f.where;
          } else {
            ASSERT_TRUE(in.kept(where)) << f.where;
          }
          f.target = where->output_section->vma + where->output_offset + s.value;
          f.local_offset = where->output_offset + s.value;
        }
        fields.push_back(f);
      });
    }
  }

  // Links the fixtures in one byte order and collects their fields.
  void link_and_collect(bool big, bool relocatable, std::vector<expected_field> &fields) {
    files.clear();
    inputs.clear();
    session = {};
    std::vector<std::string> names;
    for (const std::string &input : link_inputs) names.push_back(input + (big ? "-be.o" : "-le.o"));
    ASSERT_TRUE(zt::open_link_inputs(names, inputs, files, [](zaf_file *) {}));
    ASSERT_TRUE(link(big, relocatable)) << (session.messages.empty() ? "" : session.messages.back());
    for (const std::string &m : session.messages) ADD_FAILURE() << m;
    collect(fields);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(zaf_close_file(out.release()));
  }

};

TEST_F(ArmLinkFields, EveryFieldIsItsFormulaOverTheSymbolsReadBack) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::vector<expected_field> fields;
    link_and_collect(big, false, fields);
    ASSERT_FALSE(HasFatalFailure());

    const std::string image = zt::read_file(path());
    for (const std::string &problem : output_problems(path())) ADD_FAILURE() << problem;
    const zt::elf32_headers h = zt::read_elf32(image);
    const auto symtab = symbols_of(image, h);
    std::set<uint32_t> types_seen;
    int h_bits = 0;  // BLX to a Thumb function two bytes past a word
    for (const expected_field &f : fields) {
      SCOPED_TRACE(f.where);
      const int64_t at = file_offset_of(h, f.place, 4);
      ASSERT_GE(at, 0);
      const size_t a = static_cast<size_t>(at);
      uint64_t target = f.target;  // S | T
      if (!f.global.empty()) {
        auto it = symtab.find(f.global);
        ASSERT_NE(it, symtab.end()) << f.global;
        target = it->second.first;
      }
      const uint32_t thumb = static_cast<uint32_t>(target & 1);
      const uint64_t s = target & ~uint64_t{1};
      const uint32_t word = zt::get_u32(image, a, big);
      const uint32_t hw1 = get_u16(image, a, big), hw2 = get_u16(image, a + 2, big);
      const uint32_t in_hw1 = f.input_word >> 16, in_hw2 = f.input_word & 0xffff;
      const uint32_t absolute = static_cast<uint32_t>(s + static_cast<uint64_t>(f.addend)) | thumb;
      const uint32_t relative = static_cast<uint32_t>(s + static_cast<uint64_t>(f.addend) - f.place) | thumb;
      if (!f.string_at_target.empty()) {
        const int64_t text = file_offset_of(h, word, 1);
        ASSERT_GE(text, 0);
        EXPECT_EQ(std::string(image.c_str() + text), f.string_at_target);
        types_seen.insert(f.type);
        continue;
      }
      switch (f.type) {
        case R_ARM_ABS32: EXPECT_EQ(word, absolute); break;
        case R_ARM_REL32: EXPECT_EQ(word, relative); break;
        case R_ARM_PREL31:
          EXPECT_EQ(word & 0x7fffffff, relative & 0x7fffffff);
          EXPECT_EQ(word & 0x80000000, f.input_word & 0x80000000);
          break;
        case R_ARM_CALL:
        case R_ARM_JUMP24: {
          // The branch's destination: PC (place + 8) plus the offset, and
          // the H bit's halfword for BLX.
          const bool blx = (word >> 28) == 0xf;
          const uint64_t dest = f.place + 8 + static_cast<uint64_t>(sign_extend(word & 0xffffff, 24) * 4) +
                                (blx ? ((word >> 24) & 1) * 2 : 0);
          EXPECT_EQ(dest, static_cast<uint32_t>(s + static_cast<uint64_t>(f.addend) + 8));
          if (f.type == R_ARM_CALL && thumb) {
            EXPECT_TRUE(blx) << std::hex << word;
            h_bits += (word >> 24) & 1;
          } else {
            EXPECT_EQ(word >> 24, f.input_word >> 24) << std::hex << word;
          }
          break;
        }
        case R_ARM_THM_CALL:
        case R_ARM_THM_JUMP24: {
          // BL and B.W keep bit 12 of the second halfword; BLX clears it
          // and its destination is the word-aligned PC plus the offset.
          const bool blx = f.type == R_ARM_THM_CALL && !thumb;
          EXPECT_EQ((hw2 >> 12) & 1, blx ? 0u : 1u) << std::hex << hw2;
          EXPECT_EQ(hw1 & 0xf800, in_hw1 & 0xf800);
          EXPECT_EQ(hw2 & 0xc000, in_hw2 & 0xc000);
          const uint64_t pc = blx ? (f.place + 4) & ~uint64_t{3} : f.place + 4;
          const uint64_t dest = pc + static_cast<uint64_t>(thumb_branch_offset(hw1, hw2));
          EXPECT_EQ(static_cast<uint32_t>(dest), static_cast<uint32_t>(s + static_cast<uint64_t>(f.addend) + 4));
          break;
        }
        case R_ARM_MOVW_ABS_NC:
        case R_ARM_MOVT_ABS:
          EXPECT_EQ(arm_mov_imm(word), f.type == R_ARM_MOVW_ABS_NC ? absolute & 0xffff : absolute >> 16);
          EXPECT_EQ(word & 0xfff0f000, f.input_word & 0xfff0f000);
          break;
        case R_ARM_THM_MOVW_ABS_NC:
        case R_ARM_THM_MOVT_ABS:
          EXPECT_EQ(thumb_mov_imm(hw1, hw2), f.type == R_ARM_THM_MOVW_ABS_NC ? absolute & 0xffff : absolute >> 16);
          EXPECT_EQ(hw1 & 0xfbf0, in_hw1 & 0xfbf0);
          EXPECT_EQ(hw2 & 0x8f00, in_hw2 & 0x8f00);
          break;
        default: ADD_FAILURE() << "a type the fixtures were not built to hold"; break;
      }
      types_seen.insert(f.type);
    }
    EXPECT_EQ(types_seen, (std::set<uint32_t>{R_ARM_ABS32, R_ARM_REL32, R_ARM_PREL31, R_ARM_CALL, R_ARM_JUMP24,
                                              R_ARM_THM_CALL, R_ARM_THM_JUMP24, R_ARM_MOVW_ABS_NC, R_ARM_MOVT_ABS,
                                              R_ARM_THM_MOVW_ABS_NC, R_ARM_THM_MOVT_ABS}));
    EXPECT_EQ(h_bits, 1);
  }
}

// The width of a field's addend in bits.
unsigned addend_bits(uint32_t type) {
  switch (type) {
    case R_ARM_CALL:
    case R_ARM_JUMP24: return 26;
    case R_ARM_PREL31: return 31;
    case R_ARM_THM_CALL:
    case R_ARM_THM_JUMP24: return 25;
    case R_ARM_MOVW_ABS_NC:
    case R_ARM_MOVT_ABS:
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS: return 16;
    default: return 32;
  }
}

// A relocatable link keeps each field against a global symbol as it was
// and adds to the addend of one against a local symbol its target's
// offset in the output section (the output relocation names that
// section).
TEST_F(ArmLinkFields, RelocatableFieldsMoveWithTheirSections) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::vector<expected_field> fields;
    link_and_collect(big, true, fields);
    ASSERT_FALSE(HasFatalFailure());

    const std::string image = zt::read_file(path());
    for (const std::string &problem : output_problems(path())) ADD_FAILURE() << problem;
    const zt::elf32_headers h = zt::read_elf32(image);
    std::set<uint32_t> moved;
    for (const expected_field &f : fields) {
      SCOPED_TRACE(f.where);
      const zt::elf32_section *section = zt::section_named(h, f.out_section);
      ASSERT_NE(section, nullptr);
      ASSERT_LE(f.out_offset + 4, section->size);
      const size_t a = section->offset + f.out_offset;
      const uint32_t word = zt::get_u32(image, a, big);
      const uint32_t hw1 = get_u16(image, a, big), hw2 = get_u16(image, a + 2, big);
      const bool thumb_pair = f.type == R_ARM_THM_CALL || f.type == R_ARM_THM_JUMP24 ||
                              f.type == R_ARM_THM_MOVW_ABS_NC || f.type == R_ARM_THM_MOVT_ABS;
      const uint32_t now = thumb_pair ? hw1 << 16 | hw2 : word;
      if (!f.global.empty() || !f.string_at_target.empty()) {
        if (!f.global.empty()) EXPECT_EQ(now, f.input_word) << std::hex << now;
        continue;
      }
      const unsigned bits = addend_bits(f.type);
      const int64_t expected = sign_extend(static_cast<uint32_t>(f.addend + static_cast<int64_t>(f.local_offset)) &
                                               static_cast<uint32_t>((uint64_t{1} << bits) - 1),
                                           bits);
      EXPECT_EQ(input_addend(f.type, word, hw1, hw2), expected);
      if (f.local_offset != 0) moved.insert(f.type);
    }
    // Fields of these types moved by a non-zero offset.
    EXPECT_TRUE(moved.count(R_ARM_PREL31));
  }
}

}  // namespace
