// The close of an ARM link: sections written through the ARM section
// writer in process (BE8 spans by a hand-made map, a section written
// twice, glue sections mapped by their entries), then whole BE8 links of
// big-endian objects, each compared with the same link without BE8: code
// (input code, glue, BX, VFP11 and STM32L4XX veneers and the branches to
// them, long-branch and Cortex-A8 stubs, PLT entries and TLS trampolines)
// byte-reversed per instruction, data words unchanged, the same bytes
// again with all symbols stripped, and calls followed through glue,
// veneers and stubs in the little-endian instructions; and an erratum
// workaround that cannot be applied failing the link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/branch_follower.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

// ---- The section writer in process ---------------------------------------------------------------

class ArmSectionWriter : public zt::arm_link_table_test {
 protected:
  // A code section of the output with an ARM link table.
  void start(bool be8) {
    use_output(&zaf_elf32_bigarm_vec);
    params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
    params.symtab = out->target->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
    table->byteswap_code = be8 ? 1 : 0;
    section = zaf_new_section_always_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    ASSERT_NE(section, nullptr);
  }
  elf32_arm_sect_data *data() const { return static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section)); }

  zaf_sect *section = nullptr;
};

// Under BE8 the sorted map's spans are swapped: ARM spans word by word,
// Thumb spans halfword by halfword, data spans left, every span ending at
// the next entry or at the end of the contents, whatever the map says.
// The map is then freed and the section stays mapped; without BE8 only
// that.
TEST_F(ArmSectionWriter, Be8SwapsCodeSpansClampedToTheContents) {
  struct swap_case {
    const char *name;
    bool be8;
    std::vector<elf32_arm_map_entry> map;
    std::vector<unsigned char> expected;  // of bytes 0, 1, 2, ...
  };
  const swap_case cases[] = {
      {"ARM span of 10 bytes", true, {{0, 'a'}}, {3, 2, 1, 0, 7, 6, 5, 4, 8, 9}},
      {"Thumb, data, ARM", true, {{0, 't'}, {4, 'd'}, {8, 'a'}}, {1, 0, 3, 2, 4, 5, 6, 7, 11, 10, 9, 8, 12, 13}},
      {"unsorted map", true, {{6, 'd'}, {0, 't'}}, {1, 0, 3, 2, 5, 4, 6, 7}},
      {"code before the first entry stays", true, {{2, 't'}}, {0, 1, 3, 2, 5, 4}},
      {"Thumb span at an odd offset", true, {{1, 't'}}, {0, 2, 1, 4, 3, 5}},
      {"entries past the end", true, {{4, 'a'}, {64, 'd'}, {0x100, 'a'}}, {0, 1, 2, 3, 7, 6, 5, 4, 8, 9}},
      {"only an entry past the end", true, {{0x1000, 't'}}, {0, 1, 2, 3}},
      {"no BE8", false, {{0, 'a'}, {4, 't'}}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const swap_case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.be8);
    std::vector<unsigned char> contents(c.expected.size());
    for (size_t i = 0; i < contents.size(); i++) contents[i] = static_cast<unsigned char>(i);
    section->size = contents.size();
    for (const elf32_arm_map_entry &e : c.map) elf32_arm_map_append(data(), e.type, e.address);
    EXPECT_FALSE(elf32_arm_write_section(out.get(), &params, section, contents.data()));
    EXPECT_EQ(contents, c.expected);
    EXPECT_EQ(data()->map, nullptr);
    EXPECT_EQ(data()->map_count, 0u);
    EXPECT_TRUE(elf32_arm_section_mapped(section));
    // Written again (a veneer section offered twice, say): nothing changes.
    EXPECT_TRUE(elf32_arm_write_section(out.get(), &params, section, contents.data()));
    EXPECT_EQ(contents, c.expected);
  }
}

// A section without map entries is left to the generic writer, unchanged
// and unmapped; so is a section of no ARM link.
TEST_F(ArmSectionWriter, SectionsWithoutMapsGoToTheGenericWriter) {
  start(true);
  unsigned char contents[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const unsigned char before[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  section->size = sizeof contents;
  EXPECT_FALSE(elf32_arm_write_section(out.get(), &params, section, contents));
  EXPECT_EQ(0, memcmp(contents, before, sizeof before));
  EXPECT_FALSE(elf32_arm_section_mapped(section));
  EXPECT_FALSE(elf32_arm_write_section(out.get(), &params, section, contents));
  zaf_link_params other{};
  elf32_arm_map_append(data(), 'a', 0);
  EXPECT_FALSE(elf32_arm_write_section(out.get(), &other, section, contents));
  EXPECT_EQ(0, memcmp(contents, before, sizeof before));
  EXPECT_EQ(data()->map_count, 1u);
  free(data()->map);
  data()->map = nullptr;
  data()->map_count = data()->map_capacity = 0;
}

// The glue owner's glue sections get the map entries their mapping symbols
// would give: each ARM-to-Thumb entry ARM code then a literal word, each
// Thumb-to-ARM entry Thumb then ARM code, the BX veneers ARM code; only
// whole entries inside the section, and nothing over a map already made.
TEST_F(ArmSectionWriter, GlueSectionsAreMappedByTheirEntries) {
  struct glue_case {
    const char *name;
    const char *section;
    uint32_t kind;
    bool use_blx;
    uint64_t glue_size, section_size;
    std::vector<elf32_arm_map_entry> map;
  };
  const glue_case cases[] = {
      {".glue_7", ".glue_7", ZAF_LINK_FIXED_EXECUTABLE, false, 24, 24, {{0, 'a'}, {8, 'd'}, {12, 'a'}, {20, 'd'}}},
      {".glue_7 with BLX", ".glue_7", ZAF_LINK_FIXED_EXECUTABLE, true, 8, 8, {{0, 'a'}, {4, 'd'}}},
      {"position-independent .glue_7", ".glue_7", ZAF_LINK_PIE, false, 16, 16, {{0, 'a'}, {12, 'd'}}},
      {".glue_7 larger than its section", ".glue_7", ZAF_LINK_FIXED_EXECUTABLE, false, 24, 20, {{0, 'a'}, {8, 'd'}}},
      {".glue_7t", ".glue_7t", ZAF_LINK_FIXED_EXECUTABLE, false, 16, 16, {{0, 't'}, {4, 'a'}, {8, 't'}, {12, 'a'}}},
      {".v4_bx", ".v4_bx", ZAF_LINK_FIXED_EXECUTABLE, false, 24, 24, {{0, 'a'}}},
      {"another section", ".text", ZAF_LINK_FIXED_EXECUTABLE, false, 24, 24, {}},
  };
  for (const glue_case &c : cases) {
    SCOPED_TRACE(c.name);
    start(true);
    params.output_kind = c.kind;
    table->use_blx = c.use_blx;
    table->glue_owner = out.get();
    table->arm_glue_size = table->thumb_glue_size = table->bx_glue_size = c.glue_size;
    zaf_sect *glue = zaf_new_section_always_flags(out.get(), c.section, ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    ASSERT_NE(glue, nullptr);
    glue->size = c.section_size;
    auto *glue_data = static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(glue));
    elf32_arm_map_glue_section(table, &params, glue);
    std::vector<std::pair<uint64_t, char>> got, want;
    for (uint32_t i = 0; i < glue_data->map_count; i++) got.emplace_back(glue_data->map[i].address, glue_data->map[i].type);
    for (const elf32_arm_map_entry &e : c.map) want.emplace_back(e.address, e.type);
    EXPECT_EQ(got, want);
    // Once mapped, a section gains nothing more.
    elf32_arm_map_glue_section(table, &params, glue);
    EXPECT_EQ(glue_data->map_count, c.map.size());
    free(glue_data->map);
    glue_data->map = nullptr;
    glue_data->map_count = glue_data->map_capacity = 0;
  }
}

// ---- BE8 links -----------------------------------------------------------------------------------

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint32_t SHF_EXECINSTR = 4;

struct mapping {
  uint32_t address;
  char type;
};

// The mapping symbols ($a, $t, $d, alone or with a '.' suffix) of an
// image's symbol table, by address then letter.
std::vector<mapping> mapping_symbols(const std::string &image) {
  const zt::elf32_headers h = zt::read_elf32(image);
  std::vector<mapping> result;
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  if (!symtab || symtab->link >= h.sections.size()) return result;
  const zt::elf32_section &strings = h.sections[symtab->link];
  for (uint64_t k = 1; k < symtab->size / 16; k++) {
    const uint64_t at = symtab->offset + k * 16;
    if (at + 16 > image.size()) break;
    const uint32_t name = zt::get_u32(image, at, h.big);
    if (name >= strings.size || uint64_t{strings.offset} + name + 2 >= image.size()) continue;
    const char *text = image.c_str() + strings.offset + name;
    if (text[0] != '$' || !strchr("atd", text[1]) || (text[2] != 0 && text[2] != '.')) continue;
    result.push_back({zt::get_u32(image, at + 4, h.big), text[1]});
  }
  std::sort(result.begin(), result.end(),
            [](const mapping &a, const mapping &b) { return a.address != b.address ? a.address < b.address : a.type < b.type; });
  return result;
}

// The section of h at the same place as s, or null.
const zt::elf32_section *same_section(const zt::elf32_headers &h, const zt::elf32_section &s) {
  const zt::elf32_section *other = zt::section_named(h, s.name);
  return other && other->addr == s.addr && other->size == s.size && other->type == s.type ? other : nullptr;
}

// How a BE8 image differs from the same link without BE8: in each loaded
// code section every span of the mapping symbols (those of the section in
// maps, else the section's entry of fallback, by offset) has its ARM words
// and Thumb halfwords byte-reversed and its data as it was; bytes before
// the first span and every other loaded section are the same.  One line
// per difference.
std::vector<std::string> be8_differences(const std::string &be8, const std::string &plain,
                                         const std::vector<mapping> &maps,
                                         const std::map<std::string, std::vector<mapping>> &fallback) {
  std::vector<std::string> problems;
  const zt::elf32_headers h8 = zt::read_elf32(be8), h = zt::read_elf32(plain);
  for (const zt::elf32_section &s : h8.sections) {
    if (!(s.flags & SHF_ALLOC) || s.type != SHT_PROGBITS || s.size == 0) continue;
    const zt::elf32_section *p = same_section(h, s);
    if (!p || uint64_t{s.offset} + s.size > be8.size() || uint64_t{p->offset} + p->size > plain.size()) {
      problems.push_back(s.name + ": not laid out alike");
      continue;
    }
    const std::string a = be8.substr(s.offset, s.size), b = plain.substr(p->offset, p->size);
    std::vector<mapping> spans;
    if (s.flags & SHF_EXECINSTR) {
      for (const mapping &m : maps)
        if (m.address >= s.addr && m.address < s.addr + s.size) spans.push_back({m.address - s.addr, m.type});
      if (spans.empty()) {
        const auto f = fallback.find(s.name);
        if (f == fallback.end()) {
          problems.push_back(s.name + ": code without mapping symbols");
          continue;
        }
        spans = f->second;
      }
    }
    std::string expected = b;
    for (size_t i = 0; i < spans.size(); i++) {
      const uint32_t width = spans[i].type == 'a' ? 4 : spans[i].type == 't' ? 2 : 0;
      const uint32_t end = i + 1 < spans.size() ? std::min(spans[i + 1].address, s.size) : s.size;
      if (width)
        for (uint32_t at = spans[i].address; at < end && end - at >= width; at += width)
          std::reverse(expected.begin() + at, expected.begin() + at + width);
    }
    for (uint32_t at = 0; at < s.size; at++)
      if (a[at] != expected[at]) {
        char line[96];
        snprintf(line, sizeof line, ": byte at 0x%x is 0x%02x, not 0x%02x", s.addr + at,
                 static_cast<unsigned char>(a[at]), static_cast<unsigned char>(expected[at]));
        problems.push_back(s.name + line);
        break;
      }
  }
  return problems;
}

// The loaded contents of two images of one layout differ: one line per
// section.
std::vector<std::string> content_differences(const std::string &one, const std::string &other) {
  std::vector<std::string> problems;
  const zt::elf32_headers h1 = zt::read_elf32(one), h2 = zt::read_elf32(other);
  for (const zt::elf32_section &s : h1.sections) {
    if (!(s.flags & SHF_ALLOC) || s.type != SHT_PROGBITS) continue;
    const zt::elf32_section *p = same_section(h2, s);
    if (!p || one.compare(s.offset, s.size, other, p->offset, p->size) != 0) problems.push_back(s.name);
  }
  return problems;
}

class ArmBe8Link : public zt::zaf_test {
 protected:
  // The output's name is one of its strings (a version name): every link
  // writes "out", in a directory of its own.
  zt::run_result link(const std::vector<std::string> &options, const std::vector<std::string> &inputs,
                      const std::string &name) {
    (void)mkdir((dir.path() + "/" + name).c_str(), 0700);
    std::vector<std::string> args = {"link", "-O", "elf32-bigarm", "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", path(name)});
    for (const std::string &input : inputs) args.push_back(zt::fixture(input));
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string path(const std::string &name) const { return dir.path() + "/" + name + "/out"; }
  zt::temp_dir dir;
};

// A call at offset from a function's start, in its ARM or Thumb code,
// that must arrive at target; with from_call false the path starts with
// instructions other than a branch.
struct call {
  std::string from;
  uint32_t offset;
  std::string target;
  bool from_call = true;
};

// Each link big-endian, BE8, and BE8 with all symbols stripped: the BE8
// code is the big-endian link's code in little-endian instructions, its
// data unchanged, and stripping changes no byte.  Linker-made sections
// without mapping symbols in the output are mapped by the layout they
// have (glue entry, veneers, PLT header, entries and trampolines).
TEST_F(ArmBe8Link, CodeIsLittleEndianAndDataBigEndianWithOrWithoutSymbols) {
  using spans = std::vector<mapping>;
  struct be8_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    std::map<std::string, spans> fallback;
    std::vector<std::string> sections;  // that the link must make
    std::vector<call> calls = {};        // followed in the BE8 image
  };
  const std::vector<std::string> far = {"--section-start", ".far=0x4010000"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const be8_case cases[] = {
      {"ARM and Thumb code with literals",
       {},
       {"be8-code.o"},
       {},
       {".text", ".data"},
       {{"_start", 4, "thumb_fn"}, {"thumb_fn", 6, "arm_fn"}}},
      {"ARMv4T glue and BX veneers",
       {"--fix-v4bx-interworking"},
       {"be8-v4t.o"},
       {{".glue_7", {{0, 'a'}, {8, 'd'}}}, {".v4_bx", {{0, 'a'}}}},
       {".glue_7", ".v4_bx"},
       {{"_start", 0, "thumb_fn"}, {"_start", 4, "thumb_fn", false}}},
      {"ARMv4T glue and BX veneers of data words",
       {"--fix-v4bx-interworking"},
       {"glue-calls-be.o"},
       {{".glue_7", {{0, 'a'}, {8, 'd'}}}, {".v4_bx", {{0, 'a'}}}},
       {".glue_7", ".v4_bx"}},
      {"BLX-era glue", {"--use-blx"}, {"be8-v4t.o"}, {{".glue_7", {{0, 'a'}, {4, 'd'}}}}, {".glue_7"}},
      {"position-independent glue", {"--pie"}, {"glue-calls-be.o"}, {{".glue_7", {{0, 'a'}, {12, 'd'}}}}, {".glue_7"}},
      {"VFP11 veneers", {"--vfp11-fix=vector"}, {"be8-vfp11.o"}, {{".vfp11_veneer", {{0, 'a'}}}}, {".vfp11_veneer"}},
      {"STM32L4XX veneers",
       {"--stm32l4xx-fix"},
       {"be8-stm32.o"},
       {{".text.stm32l4xx_veneer", {{0, 't'}}}},
       {".text.stm32l4xx_veneer"}},
      {"Cortex-A8 stubs and the branches to them",
       {"--cortex-a8-fix"},
       {"errata-a8-be.o"},
       {},
       {".text"},
       {{"_start", 0xffe, "_start"}, {"_start", 0x2ffe, "t19", false}, {"_start", 0x4ffe, "a21", false}}},
      {"ARMv7-A long-branch stubs",
       far,
       {"stub-calls-v7a-be.o", "stub-second-be.o"},
       {},
       {".far"},
       {{"_start", 4, "thumb_far"}, {"_start", 8, "arm_far"}, {"thumb_near", 4, "arm_far"}}},
      {"ARMv4T long-branch stubs",
       far,
       {"stub-calls-v4t-be.o"},
       {},
       {".far"},
       {{"_start", 4, "thumb_far"}, {"arm_far", 0, "thumb_near"}}},
      {"position-independent stubs", with(far, {"--pic-veneer"}), {"stub-thumb2-be.o"}, {}, {".far"}},
      {"PLT entries of an executable",
       {},
       {"dyn-main-be.o", "dyn-exec-refs-be.o", "dyn-so-be.so"},
       {{".plt", {{0, 'a'}, {16, 'd'}, {20, 'a'}}}},
       {".plt"}},
      {"PLT entries, Thumb stub, TLS trampolines and .iplt of a library",
       {"--shared"},
       {"dyn-lib-be.o", "dyn-thumb-be.o", "dyn-got-be.o", "dyn-tlsdesc-be.o", "dyn-so-be.so"},
       {{".plt", {{0, 'a'}, {16, 'd'}, {20, 'a'}, {0x2c, 't'}, {0x30, 'a'}, {0x60, 'd'}}}, {".iplt", {{0, 'a'}}}},
       {".plt", ".iplt"}},
  };
  for (const be8_case &c : cases) {
    SCOPED_TRACE(c.name);
    const zt::run_result plain = link(c.options, c.inputs, "plain");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const zt::run_result be8 = link(with(c.options, {"--be8"}), c.inputs, "be8");
    ASSERT_EQ(be8.status, 0) << be8.err;
    EXPECT_EQ(be8.err.find("assertion fail"), std::string::npos) << be8.err;
    const zt::run_result stripped = link(with(c.options, {"--be8", "--strip", "3"}), c.inputs, "stripped");
    ASSERT_EQ(stripped.status, 0) << stripped.err;
    const std::string image = zt::read_file(path("be8"));
    const zt::elf32_headers h = zt::read_elf32(image);
    for (const std::string &name : c.sections) EXPECT_NE(zt::section_named(h, name), nullptr) << name;
    EXPECT_EQ(be8_differences(image, zt::read_file(path("plain")), mapping_symbols(image), c.fallback),
              std::vector<std::string>{});
    EXPECT_EQ(content_differences(image, zt::read_file(path("stripped"))), std::vector<std::string>{});
    const zt::branch_follower follower(image);
    for (const call &k : c.calls) {
      SCOPED_TRACE(k.from + "+" + std::to_string(k.offset));
      uint32_t at = 0;
      bool thumb = false;
      ASSERT_TRUE(follower.find(k.from, at, thumb));
      const zt::branch_arrival a = follower.follow(at + k.offset, thumb, k.from_call);
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_TRUE(a.arrives_at(k.target));
    }
  }
}

// A veneer its branch cannot reach: the error is reported and the final
// link itself answers false, BE8 or not.
TEST_F(ArmBe8Link, AnErratumWorkaroundThatCannotBeAppliedFailsTheLink) {
  for (bool be8 : {false, true}) {
    SCOPED_TRACE(be8 ? "BE8" : "big-endian");
    std::vector<std::string> options = {"--vfp11-fix=scalar", "--section-start", ".vfp11_veneer=0x10000000"};
    if (be8) options.push_back("--be8");
    const zt::run_result r = link(options, {"be8-vfp11.o"}, "far");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(": error: VFP11 veneer out of range"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("link failed: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
  }
}

}  // namespace
