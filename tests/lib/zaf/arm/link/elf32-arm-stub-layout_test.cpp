// ARM stub layout on link tables made here from small ARM objects built
// byte by byte: the stub groups, the sizing loop and the stubs it shares,
// the secure-gateway scan of ARMv8-M objects with its reports, the input
// import library that pins veneer places, and the import-library symbol
// filter.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "support/elf32_image.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"

namespace {

using strings = std::vector<std::string>;

constexpr uint32_t SHT_PROGBITS_ = 1, SHT_SYMTAB_ = 2, SHT_STRTAB_ = 3, SHT_REL_ = 9;
constexpr uint32_t SHF_CODE = 0x2 | 0x4;  // alloc, execute
constexpr uint32_t SHF_INFO_LINK_ = 0x40;
constexpr uint8_t LOCAL = 0, GLOBAL = 1, WEAK = 2;
constexpr uint8_t NOTYPE = 0, OBJECT = 1, FUNC = 2, SECTION = 3;
constexpr uint16_t ABS = 0xfff1;
constexpr uint32_t R_ARM_CALL_ = 28;
constexpr uint32_t ARM_BL = 0xebfffffe;

// An ELF symbol of a built object.  section: an index into the object's
// code sections (1 for the first), or ABS.
struct sym {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t bind = GLOBAL;
  uint8_t type = FUNC;
  uint16_t section = 1;
};

// A code section of a built object with its R_ARM_* records (offset, type,
// symbol index).
struct code {
  std::string name;
  std::string bytes;
  std::vector<std::array<uint32_t, 3>> relocs = {};
};

// A little-endian ARM relocatable object: the code sections, then the
// symbol table (the null symbol first; locals must lead), its strings and
// the relocation sections.
std::string arm_object(const std::vector<code> &sections, const std::vector<sym> &symbols) {
  zt::elf32_builder b(false, 1, 40);
  for (const code &c : sections) (void)b.add(c.name, SHT_PROGBITS_, SHF_CODE, c.bytes, 0, 0, 4);
  std::string names(1, '\0'), table(16, '\0');
  uint32_t first_global = 1;
  for (const sym &s : symbols) {
    const uint32_t name = static_cast<uint32_t>(names.size());
    names += s.name + '\0';
    table += b.u32(name) + b.u32(s.value) + b.u32(s.size);
    table += static_cast<char>(s.bind << 4 | s.type);
    table += '\0';
    table += b.u16(s.section);
    if (s.bind == LOCAL) first_global = static_cast<uint32_t>(table.size() / 16);
  }
  const uint32_t count = static_cast<uint32_t>(sections.size());
  const uint32_t symtab = count + 1, strtab = count + 2;
  (void)b.add(".symtab", SHT_SYMTAB_, 0, table, strtab, first_global, 4, 16);
  (void)b.add(".strtab", SHT_STRTAB_, 0, names);
  for (uint32_t i = 0; i < count; i++) {
    if (sections[i].relocs.empty()) continue;
    std::string records;
    for (const auto &[offset, type, index] : sections[i].relocs) records += b.u32(offset) + b.u32(index << 8 | type);
    (void)b.add(".rel" + sections[i].name, SHT_REL_, SHF_INFO_LINK_, records, symtab, i + 1, 4, 8);
  }
  return b.build();
}

std::string arm_words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) out += static_cast<char>(w >> (8 * i));
  return out;
}

// What the layout's callbacks saw: the stub sections made (kept with
// their names) and the relayouts asked for.
zaf_file *stub_file_now = nullptr;
std::deque<std::string> stub_names;
std::vector<std::pair<zaf_sect *, zaf_sect *>> made_stub_sections;  // section, link section
int relayouts = 0;

zaf_sect *add_stub_section(const char *name, zaf_sect *output, zaf_sect *link_section, unsigned align_power) {
  stub_names.emplace_back(name);
  zaf_sect *s = zaf_new_section_flags(stub_file_now, stub_names.back().c_str(),
                                      ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS | ZAF_SECT_LOAD);
  if (!s) return nullptr;
  s->output_section = output;
  s->align_power = align_power;
  made_stub_sections.emplace_back(s, link_section);
  return s;
}

void count_relayout() { relayouts++; }

class StubLayout : public zt::arm_link_table_test {
 protected:
  void SetUp() override {
    zt::arm_link_table_test::SetUp();
    stub_names.clear();
  }
  void TearDown() override {
    stub_file_now = nullptr;
    zt::arm_link_table_test::TearDown();
  }

  // A fresh link whose output has the architecture and profile given, a
  // .text and, with veneers, a .gnu.sgstubs output section.
  void start(uint32_t arch = 10, char profile = 'A', bool veneers = false) {
    release();
    reset();
    objects.clear();
    made_stub_sections.clear();
    relayouts = 0;
    params.symtab = out->target->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(zt::set_arm_arch(out.get(), static_cast<int>(arch), profile));
    out_text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    ASSERT_NE(out_text, nullptr);
    out_text->vma = 0x8000;
    sgstubs = nullptr;
    if (veneers) {
      sgstubs = zaf_new_section_flags(out.get(), ".gnu.sgstubs", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
      ASSERT_NE(sgstubs, nullptr);
      sgstubs->vma = veneer_base;
    }
    stubs = zt::new_output_object(dir, "stubs.o");
    ASSERT_TRUE(stubs);
    stub_file_now = stubs.get();
  }

  // A built object opened as an input of the link, its globals entered in
  // the table and its sections placed one after another in .text (at the
  // offsets given, else packed).
  zaf_file *add(const std::string &bytes, std::vector<uint64_t> offsets = {}) {
    objects.push_back(std::make_unique<zt::image_file>(bytes));
    zaf_file *file = objects.back()->get();
    if (!file || objects.back()->detect().empty()) return nullptr;
    *tail = file;
    tail = &file->link_next;
    if (!out->target->add_link_symbols(file, &params)) return nullptr;
    size_t i = 0;
    for (zaf_sect *s = file->sections; s; s = s->next) {
      if (!(s->flags & ZAF_SECT_CODE)) continue;
      s->output_section = out_text;
      s->output_offset = i < offsets.size() ? offsets[i] : packed;
      packed = s->output_offset + s->size;
      i++;
    }
    return file;
  }

  // n code sections of 1,000,000 bytes one after another from 0, in an
  // input of their own.
  std::vector<zaf_sect *> million_byte_sections(int n) {
    std::vector<code> texts;
    for (int i = 0; i < n; i++) texts.push_back({".text." + std::to_string(i), arm_words({0})});
    std::vector<zaf_sect *> sections;
    zaf_file *in = add(arm_object(texts, {}));
    if (!in) return sections;
    for (zaf_sect *s = in->sections; s; s = s->next) {
      if (!(s->flags & ZAF_SECT_CODE)) continue;
      s->size = 1000000;
      s->output_offset = 1000000 * sections.size();
      sections.push_back(s);
    }
    return sections;
  }

  // An opened object that is not a link input (an import library).
  zaf_file *open(const std::string &bytes) {
    objects.push_back(std::make_unique<zt::image_file>(bytes));
    return objects.back()->detect().empty() ? nullptr : objects.back()->get();
  }

  // The groups prepared, every input section noted, then the layout.
  bool lay_out(int64_t group_size = 1) {
    EXPECT_EQ(zaf_elf32_arm_prepare_stub_groups(stubs.get(), &params), 1);
    for (zaf_file *f = params.first_input; f; f = f->link_next)
      for (zaf_sect *s = f->sections; s; s = s->next) zaf_elf32_arm_note_input_section(&params, s);
    return zaf_elf32_arm_layout_stubs(out.get(), stubs.get(), &params, group_size, add_stub_section, count_relayout);
  }

  zaf_sect *link_of(const zaf_sect *s) const { return table->stub_groups[s->id].link_section; }

  static zaf_sect *section(zaf_file *file, const char *name) { return zaf_find_section(file, name); }

  // The stub table: name -> (kind, offset).
  std::map<std::string, std::pair<uint32_t, uint64_t>> stub_entries() const {
    std::map<std::string, std::pair<uint32_t, uint64_t>> all;
    zaf_strhash_walk(
        &table->stub_table,
        [](zaf_strhash_entry *e, void *data) {
          auto *stub = static_cast<elf32_arm_stub_entry *>(e);
          (*static_cast<std::map<std::string, std::pair<uint32_t, uint64_t>> *>(data))[stub->key] = {
              stub->stub_kind, stub->stub_offset};
          return true;
        },
        &all);
    return all;
  }

  static constexpr uint64_t veneer_base = 0x10000000;
  zaf_sect *out_text = nullptr;
  zaf_sect *sgstubs = nullptr;
  zt::file_ptr stubs;
  uint64_t packed = 0;
  std::vector<std::unique_ptr<zt::image_file>> objects;
};

// ---- Groups ---------------------------------------------------------------------------------

// Eleven code sections of 1,000,000 bytes one after another: a group
// takes sections while they end within the group size of its first
// section's start; unless only later stubs are wanted, the sections ending
// within the group size past the group's last section join it too.
TEST_F(StubLayout, GroupsFollowTheGroupSize) {
  struct grouping {
    int64_t size;
    std::vector<int> links;  // the link section of each section, by number
  };
  const std::vector<grouping> cases = {
      {1, {3, 3, 3, 3, 3, 3, 3, 3, 10, 10, 10}},   // 1 stands for 4170000
      {4170000, {3, 3, 3, 3, 3, 3, 3, 3, 10, 10, 10}},
      {-1, {3, 3, 3, 3, 7, 7, 7, 7, 10, 10, 10}},  // stubs after their branches only
      {-2500000, {1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 10}},
      {2500000, {1, 1, 1, 1, 5, 5, 5, 5, 9, 9, 9}},
  };
  for (const grouping &c : cases) {
    SCOPED_TRACE(c.size);
    start();
    const std::vector<zaf_sect *> sections = million_byte_sections(11);
    ASSERT_EQ(sections.size(), 11u);
    ASSERT_TRUE(lay_out(c.size));
    for (size_t i = 0; i < sections.size(); i++) EXPECT_EQ(link_of(sections[i]), sections[c.links[i]]) << i;
    // Nothing branches: no stub, one pass.
    EXPECT_TRUE(stub_entries().empty());
    EXPECT_EQ(relayouts, 0);
  }
}

// With the Cortex-A8 fix the groups take only sections before their
// stubs, and the sections are laid out once before the first pass.
TEST_F(StubLayout, CortexA8FixGroupsBeforeStubsAndRelaysOutFirst) {
  start();
  table->fix_cortex_a8 = 1;
  const std::vector<zaf_sect *> sections = million_byte_sections(6);
  ASSERT_EQ(sections.size(), 6u);
  ASSERT_TRUE(lay_out(1));
  const std::vector<int> links = {3, 3, 3, 3, 5, 5};
  for (size_t i = 0; i < sections.size(); i++) EXPECT_EQ(link_of(sections[i]), sections[links[i]]) << i;
  EXPECT_EQ(relayouts, 1);
  EXPECT_EQ(table->a8_erratum_fix_count, 0u);
}

// A branch to a symbol that stands in no section (the section symbol of
// the symbol table, header 2) is left to its own range check; one whose
// symbol is past the table fails the layout with the reader's report.
TEST_F(StubLayout, BranchesWithoutTargetsGetNoStub) {
  for (const uint32_t index : {1u, 99u}) {
    SCOPED_TRACE(index);
    start();
    const code a{".text.a", arm_words({ARM_BL, 0}), {{0, R_ARM_CALL_, index}}};
    ASSERT_NE(add(arm_object({a}, {{"nowhere", 0, 0, LOCAL, SECTION, 2}})), nullptr);
    EXPECT_EQ(lay_out(), index == 1);
    EXPECT_EQ(messages(), index == 1 ? strings{}
                                     : strings{"img.o: bad reloc symbol index (0x63 >= 0x2) for offset 0 in "
                                               "section `.text.a'"});
    EXPECT_TRUE(stub_entries().empty());
    EXPECT_EQ(relayouts, 0);
  }
}

// A section made after the groups were prepared has no slot: noting it
// changes nothing and the layout goes on.
TEST_F(StubLayout, SectionsMadeLaterGetNoGroup) {
  start();
  zaf_file *in = add(arm_object({{".text", arm_words({0})}}, {}));
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(zaf_elf32_arm_prepare_stub_groups(stubs.get(), &params), 1);
  zaf_sect *later = zaf_new_section_flags(in, ".text.later", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  ASSERT_NE(later, nullptr);
  ASSERT_GT(later->id, table->top_id);
  later->output_section = out_text;
  for (zaf_sect *s = in->sections; s; s = s->next) zaf_elf32_arm_note_input_section(&params, s);
  EXPECT_TRUE(zaf_elf32_arm_layout_stubs(out.get(), stubs.get(), &params, 1, add_stub_section, count_relayout));
  EXPECT_EQ(link_of(section(in, ".text")), section(in, ".text"));
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

TEST_F(StubLayout, NonArmTablesHaveNoGroups) {
  zaf_link_params plain{};
  EXPECT_EQ(zaf_elf32_arm_prepare_stub_groups(nullptr, &plain), 0);
}

// ---- Shared stubs ---------------------------------------------------------------------------

// Two ARM calls to a function 80 MB away: from one group they share one
// stub in the group's stub section; from two groups each group has its
// own.  The loop ends once a pass adds nothing.
TEST_F(StubLayout, BranchesOfOneGroupShareTheirStub) {
  for (const bool two_groups : {false, true}) {
    SCOPED_TRACE(two_groups);
    start();
    const code a{".text.a", arm_words({ARM_BL, 0}), {{0, R_ARM_CALL_, 1}}};
    const code b{".text.b", arm_words({ARM_BL, 0}), {{0, R_ARM_CALL_, 1}}};
    zaf_file *caller = add(arm_object({a, b}, {{"far", 0, 0, GLOBAL, NOTYPE, 0}}), {0, 0x100});
    zaf_file *callee = add(arm_object({{".text.far", arm_words({0xe12fff1e})}}, {{"far", 0, 4}}), {0x5000000});
    ASSERT_TRUE(caller && callee);
    ASSERT_TRUE(lay_out(two_groups ? 0x80 : 1));

    zaf_sect *sa = section(caller, ".text.a"), *sb = section(caller, ".text.b");
    std::map<std::string, std::pair<uint32_t, uint64_t>> expected;
    char name[64];
    snprintf(name, sizeof name, "%08x_far+0_1", sb->id);
    expected[name] = {ARM_STUB_LONG_ABS, UINT64_MAX};
    if (two_groups) {
      snprintf(name, sizeof name, "%08x_far+0_1", sa->id);
      expected[name] = {ARM_STUB_LONG_ABS, UINT64_MAX};
    }
    EXPECT_EQ(stub_entries(), expected);
    // One stub section per group, named after its link section, sized for
    // its stubs; laid out again once.
    strings made;
    for (const auto &[s, link] : made_stub_sections) {
      made.push_back(s->name);
      EXPECT_EQ(s->size, 8u);
      EXPECT_EQ(s->output_section, out_text);
    }
    EXPECT_EQ(made, two_groups ? strings({".text.a.__stub", ".text.b.__stub"}) : strings({".text.b.__stub"}));
    EXPECT_EQ(relayouts, 1);
    EXPECT_EQ(messages(), strings{});
  }
}

// A section outside every group (its output section holds no code) gets
// no stub: its branches are left to their own range checks.
TEST_F(StubLayout, BranchesOutsideEveryGroupGetNoStub) {
  start();
  zaf_sect *out_data = zaf_new_section_flags(out.get(), ".data", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  ASSERT_NE(out_data, nullptr);
  const code a{".text.a", arm_words({ARM_BL, 0}), {{0, R_ARM_CALL_, 1}}};
  zaf_file *caller = add(arm_object({a}, {{"far", 0, 0, GLOBAL, NOTYPE, 0}}), {0});
  ASSERT_NE(add(arm_object({{".text.far", arm_words({0xe12fff1e})}}, {{"far", 0, 4}}), {0x5000000}), nullptr);
  ASSERT_NE(caller, nullptr);
  section(caller, ".text.a")->output_section = out_data;
  EXPECT_TRUE(lay_out());
  EXPECT_TRUE(stub_entries().empty());
  EXPECT_EQ(messages(), strings{});
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// ---- Secure-gateway veneers ------------------------------------------------------------------

// An ARMv8-M object with the special symbols given, in sections .text and
// .text.other (Thumb code, so functions have bit 0 set).
std::string secure_object(const std::vector<sym> &symbols) {
  return arm_object({{".text", arm_words({0xe97fe97f, 0, 0, 0, 0, 0, 0, 0})}, {".text.other", arm_words({0, 0})}},
                    symbols);
}

TEST_F(StubLayout, SecureEntryScanReportsEveryWrongPair) {
  struct scan_case {
    const char *what;
    std::vector<sym> symbols;
    strings messages;
    bool ok;
    uint32_t arch = 17;
  };
  const std::vector<scan_case> cases = {
      {"entry with its special symbol", {{"f", 1, 16}, {"__acle_se_f", 1, 0}}, {}, true},
      {"special symbol on ARMv7-M, reported once",
       {{"f", 1, 16}, {"__acle_se_f", 1, 0}, {"g", 9, 8}, {"__acle_se_g", 9, 0}},
       {"img.o: special symbol `__acle_se_f' only allowed for ARMv8-M architecture or later"},
       false,
       10},
      {"local special symbol",
       {{"__acle_se_f", 1, 0, LOCAL}, {"f", 1, 16}},
       {"img.o: invalid special symbol `__acle_se_f'; it must be a global or weak function symbol"},
       false},
      {"special symbol not a function",
       {{"f", 1, 16}, {"__acle_se_f", 1, 0, GLOBAL, OBJECT}},
       {"img.o: invalid special symbol `__acle_se_f'; it must be a global or weak function symbol"},
       false},
      {"absent standard symbol", {{"__acle_se_f", 1, 0}}, {"img.o: absent standard symbol `f'"}, false},
      {"local standard symbol",
       {{"f", 1, 16, LOCAL}, {"__acle_se_f", 1, 0}},
       {"img.o: invalid standard symbol `f'; it must be a global or weak function symbol"},
       false},
      {"standard symbol not a function",
       {{"f", 1, 16, GLOBAL, OBJECT}, {"__acle_se_f", 1, 0}},
       {"img.o: invalid standard symbol `f'; it must be a global or weak function symbol"},
       false},
      {"pair in two sections",
       {{"f", 1, 16}, {"__acle_se_f", 1, 0, GLOBAL, FUNC, 2}},
       {"img.o: `f' and its special symbol are in different sections"},
       false},
      {"empty entry function", {{"f", 1, 0}, {"__acle_se_f", 1, 0}}, {"img.o: entry function `f' is empty"}, false},
      {"pair at two places: no veneer", {{"f", 1, 16}, {"__acle_se_f", 9, 0}}, {}, true},
      {"weak entry", {{"f", 1, 16, WEAK}, {"__acle_se_f", 1, 0, WEAK}}, {}, true},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    start(c.arch, 'M', true);
    ASSERT_NE(add(secure_object(c.symbols)), nullptr);
    EXPECT_EQ(lay_out(), c.ok);
    EXPECT_EQ(messages(), c.messages);
    const auto entries = stub_entries();
    const bool veneer = entries.count("f") != 0;
    EXPECT_EQ(veneer, c.ok && c.messages.empty() && c.symbols[1].value == c.symbols[0].value);
    if (veneer) {
      EXPECT_EQ(entries.at("f").first, ARM_STUB_CMSE_GATEWAY);
      ASSERT_NE(table->cmse_stub_section, nullptr);
      EXPECT_STREQ(table->cmse_stub_section->name, ".gnu.sgstubs.__stub");
      EXPECT_EQ(table->cmse_stub_section->output_section, sgstubs);
      EXPECT_EQ(table->cmse_stub_section->size, 32u);  // one veneer, rounded to 32
    }
  }
}

TEST_F(StubLayout, EntryFunctionOutsideTheOutputGetsNoVeneer) {
  start(17, 'M', true);
  zaf_file *in = add(secure_object({{"f", 1, 16}, {"__acle_se_f", 1, 0}}));
  ASSERT_NE(in, nullptr);
  section(in, ".text")->output_section = nullptr;
  EXPECT_TRUE(lay_out());
  EXPECT_EQ(messages(), strings{"img.o: entry function `f' not output"});
  EXPECT_TRUE(stub_entries().empty());
}

TEST_F(StubLayout, VeneersNeedTheirOutputSection) {
  start(17, 'M', false);
  ASSERT_NE(add(secure_object({{"f", 1, 16}, {"__acle_se_f", 1, 0}})), nullptr);
  EXPECT_FALSE(lay_out());
  EXPECT_EQ(messages(), strings{"no address assigned to the veneers output section .gnu.sgstubs"});
  EXPECT_TRUE(made_stub_sections.empty());
}

// ---- Input import library --------------------------------------------------------------------

// An import library: absolute symbols (Thumb functions have bit 0 set).
std::string import_library(const std::vector<sym> &symbols) {
  std::vector<sym> all = symbols;
  for (sym &s : all)
    if (s.section == 1) s.section = ABS;
  return arm_object({}, all);
}

sym entry_at(const std::string &name, uint64_t offset, uint8_t bind = GLOBAL, uint32_t size = 8) {
  return {name, static_cast<uint32_t>(0x10000000 + offset) | 1, size, bind, FUNC, ABS};
}

// After a failed entry the veneers still new are listed (none by name
// when the library names them all).
constexpr const char *NEW_ENTRIES = "new entry function(s) introduced but no output import library specified:";

TEST_F(StubLayout, ImportLibraryPinsVeneerPlaces) {
  struct implib_case {
    const char *what;
    std::vector<sym> entries;
    strings messages;
    bool ok;
    std::map<std::string, uint64_t> offsets = {};  // of the veneers placed
    uint64_t next = 0;                            // new-veneer offset
  };
  const std::vector<implib_case> cases = {
      {"both entries kept", {entry_at("g", 0), entry_at("f", 8)}, {}, true, {{"f", 8}, {"g", 0}}, 16},
      {"a new entry without an output import library",
       {entry_at("f", 0)},
       {NEW_ENTRIES, "  g"},
       true,
       {{"f", 0}},
       8},
      {"an entry gone from the code keeps its slot",
       {entry_at("f", 0), entry_at("g", 8), entry_at("gone", 16)},
       {"entry function `gone' disappeared from secure code"},
       true,
       {{"f", 0}, {"g", 8}, {"gone", 16}},
       24},
      {"an entry of the wrong kind",
       {entry_at("f", 0), entry_at("g", 8), {"h", 0x10000010, 8, GLOBAL, FUNC, ABS}},
       {"img.o: invalid import library entry: `h'; symbol should be absolute, global and refer to Thumb functions"},
       false},
      {"a local entry",
       {{"h", 0x10000011, 8, LOCAL, FUNC, ABS}, entry_at("f", 0), entry_at("g", 8)},
       {"img.o: invalid import library entry: `h'; symbol should be absolute, global and refer to Thumb functions",
        NEW_ENTRIES, "start address of `.gnu.sgstubs' is different from previous link"},
       false},
      {"a wrong size",
       {entry_at("f", 0), entry_at("g", 8, GLOBAL, 4)},
       {"img.o: incorrect size for symbol `g'", NEW_ENTRIES},
       false},
      {"an offset between slots",
       {entry_at("f", 0), entry_at("g", 12)},
       {"offset of veneer for entry function `g' not a multiple of its size", NEW_ENTRIES},
       false},
      {"two entries in one slot",
       {entry_at("f", 0), entry_at("g", 0)},
       {"offset of veneer for entry function `g' not a multiple of its size", NEW_ENTRIES},
       false},
      {"veneers moved from the section start",
       {entry_at("f", 8), entry_at("g", 16)},
       {"start address of `.gnu.sgstubs' is different from previous link"},
       false},
      {"visibility changed", {entry_at("f", 0, WEAK), entry_at("g", 8)},
       {"img.o: visibility of symbol `f' has changed"}, true, {{"f", 0}, {"g", 8}}, 16},
      {"a function that is no entry", {entry_at("f", 0), entry_at("g", 8), entry_at("plain", 16)},
       {"`plain' refers to a non entry function"}, false},
      {"a secure gateway of its own", {entry_at("f", 0), entry_at("g", 8), entry_at("gate", 16)}, {}, true,
       {{"f", 0}, {"g", 8}}, 24},
  };
  for (const implib_case &c : cases) {
    SCOPED_TRACE(c.what);
    start(17, 'M', true);
    ASSERT_NE(add(arm_object({{".text", arm_words({0, 0, 0, 0})}, {".text.gate", arm_words({0xe97fe97f, 0})}},
                             {{"f", 1, 4}, {"__acle_se_f", 1, 0}, {"g", 9, 4}, {"__acle_se_g", 9, 0}, {"plain", 5, 4},
                              {"gate", 1, 8, GLOBAL, FUNC, 2}})),
              nullptr);
    table->cmse_implib = 1;
    table->in_implib = open(import_library(c.entries));
    ASSERT_NE(table->in_implib, nullptr);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(lay_out(), c.ok);
    EXPECT_EQ(messages(), c.messages);
    // A refused library says why in the status too.
    if (!c.ok) EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    // A library that does not fit ends the layout before any veneer is
    // placed.
    ASSERT_NE(table->cmse_stub_section, nullptr);
    if (!c.ok) {
      EXPECT_EQ(table->cmse_stub_section->size, 0u);
      EXPECT_EQ(relayouts, 0);
      continue;
    }
    for (const auto &[name, offset] : c.offsets) {
      const auto entries = stub_entries();
      ASSERT_EQ(entries.count(name), 1u) << name;
      EXPECT_EQ(entries.at(name).second, offset) << name;
    }
    EXPECT_EQ(table->new_cmse_stub_offset, c.next);
  }
}

TEST_F(StubLayout, ImportLibraryOnlyForSecureGatewayLibraries) {
  start(17, 'M', true);
  ASSERT_NE(add(secure_object({{"f", 1, 16}, {"__acle_se_f", 1, 0}})), nullptr);
  table->in_implib = open(import_library({entry_at("f", 0)}));
  ASSERT_NE(table->in_implib, nullptr);
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(lay_out());
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(messages(), strings{"img.o: --in-implib only supported for Secure Gateway import libraries"});
}

TEST_F(StubLayout, NewEntriesListedOnlyWithoutAnOutputImportLibrary) {
  start(17, 'M', true);
  ASSERT_NE(add(secure_object({{"f", 1, 16}, {"__acle_se_f", 1, 0}, {"g", 9, 8}, {"__acle_se_g", 9, 0}})), nullptr);
  table->cmse_implib = 1;
  table->in_implib = open(import_library({entry_at("f", 0)}));
  zt::file_ptr implib_out = zt::new_output_object(dir, "implib.o");
  params.import_library = implib_out.get();
  EXPECT_TRUE(lay_out());
  params.import_library = nullptr;
  EXPECT_EQ(messages(), strings{});
  // The new veneer follows the kept ones.
  EXPECT_EQ(table->new_cmse_stub_offset, 8u);
  EXPECT_EQ(table->cmse_stub_section->size, 32u);
}

// ---- Import-library symbol filter -------------------------------------------------------------

TEST_F(StubLayout, ImportLibraryKeepsSecureEntryFunctions) {
  start(17, 'M', true);
  zaf_file *in = add(secure_object(
      {{"f", 1, 16}, {"__acle_se_f", 1, 0}, {"g", 9, 8}, {"d", 16, 4, GLOBAL, OBJECT}, {"w", 17, 4, WEAK}}));
  ASSERT_NE(in, nullptr);
  const long bytes = in->target->symtab_size(in);
  ASSERT_GT(bytes, 0);
  auto read = [&] {
    std::vector<zaf_sym *> symbols(static_cast<size_t>(bytes) / sizeof(zaf_sym *) + 1);
    symbols.resize(static_cast<size_t>(in->target->read_symbols(in, symbols.data())) + 1);
    return symbols;
  };
  auto names = [](const std::vector<zaf_sym *> &symbols, uint64_t count) {
    strings out;
    for (uint64_t i = 0; i < count; i++) out.push_back(symbols[i]->name);
    EXPECT_EQ(symbols[count], nullptr);
    return out;
  };
  zaf_file *implib = stubs.get();  // any object not an executable

  // Not a secure-gateway library: the linked globals.
  std::vector<zaf_sym *> symbols = read();
  uint64_t kept = elf32_arm_select_implib_symbols(implib, &params, symbols.data(), symbols.size() - 1);
  EXPECT_EQ(names(symbols, kept), (strings{"f", "__acle_se_f", "g", "d", "w"}));

  // A secure-gateway library without stubs: nothing.
  table->cmse_implib = 1;
  symbols = read();
  EXPECT_EQ(elf32_arm_select_implib_symbols(implib, &params, symbols.data(), symbols.size() - 1), 0u);

  // With the stub sections made: the entry functions only.
  ASSERT_TRUE(lay_out());
  symbols = read();
  kept = elf32_arm_select_implib_symbols(implib, &params, symbols.data(), symbols.size() - 1);
  EXPECT_EQ(names(symbols, kept), strings{"f"});
}

}  // namespace
