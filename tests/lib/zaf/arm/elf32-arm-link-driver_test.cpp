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

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "lib/zaf/elf/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/arm/elf32-arm-link.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elflink.h"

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

bool readelf_available() { return access("/usr/bin/llvm-readelf", X_OK) == 0; }

std::vector<std::string> output_problems(const std::string &path) {
  std::vector<std::string> problems;
  if (readelf_available()) {
    zt::run_result r = zt::run("/usr/bin/llvm-readelf", {"--all", path});
    const std::string text = r.out + r.err;
    if (r.status != 0) problems.push_back("llvm-readelf failed");
    if (text.find("warning:") != std::string::npos) problems.push_back("llvm-readelf: " + text.substr(text.find("warning:"), 200));
  }
  zt::file_ptr again(zaf_open_input(path.c_str(), nullptr));
  if (!again || !zaf_identify_format(again.get(), ZAF_FORMAT_OBJECT)) problems.push_back("not opened again as an object");
  return problems;
}

// The named symbols of an image's .symtab (value and type), first of a name.
std::map<std::string, std::pair<uint32_t, uint8_t>> symbols_of(const std::string &image, const zt::elf32_headers &h) {
  std::map<std::string, std::pair<uint32_t, uint8_t>> out;
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  if (!symtab || symtab->link >= h.sections.size()) return out;
  const zt::elf32_section &strings = h.sections[symtab->link];
  for (uint32_t k = 1; k < symtab->size / 16; k++) {
    const size_t at = symtab->offset + size_t{k} * 16;
    const uint32_t name = zt::get_u32(image, at, h.big);
    if (name >= strings.size) continue;
    out.insert({image.c_str() + strings.offset + name,
                {zt::get_u32(image, at + 4, h.big), static_cast<uint8_t>(image[at + 12])}});
  }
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
// unknown TARGET2 type is reported and the link goes on.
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
  EXPECT_EQ(r.status, 0) << r.err;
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
