// Section headers into sections: the sections of real objects, executables
// and shared objects against what their headers say (read by the tests'
// own reader), the default types of section names, table headers that make
// no section, relocation sections attached to their targets, groups,
// string tables and damaged headers of byte-built files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf32-target.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

// ELF section type numbers as they stand in a header's type field. Note sections have no constant
// here and appear as the bare type 7.
constexpr uint32_t PROGBITS = 1, SYMTAB = 2, STRTAB = 3, RELA = 4, DYNAMIC = 6, NOBITS = 8, REL = 9, GROUP = 17,
                   SYMTAB_SHNDX = 18, DYNSYM = 11;
// Bits of a section header's flags field. They are not the ZAF_SECT_ bits that the library puts on
// a section; expected_sections translates the one into the other.
constexpr uint32_t W = 1, A = 2, X = 4, INFO_LINK = 0x40, LINK_ORDER = 0x80, GROUP_FLAG = 0x200, TLS = 0x400;

using ElfSectionsTest = zt::recording_test;

// ---- Real files -------------------------------------------------------------------------------

struct expected_section {
  std::string name;
  uint64_t size, vma, file_pos;
  // The flags are ZAF_SECT_ bits, align_power is the base-two logarithm of the alignment (4 gives
  // 2), and reloc_count counts relocation entries, not relocation sections.
  uint32_t flags, align_power, reloc_count;
};

bool is_reloc(uint32_t type) { return type == REL || type == RELA; }

// What the headers of an image make, by the rules of the ELF reader: every
// header but the null one, the section-name table, a symbol table (unless
// allocated in a shared object), its string table, extension tables and
// relocation sections that apply to a section of the static symbol table.
std::vector<expected_section> expected_sections(const std::string &image) {
  zt::elf32_headers h = zt::read_elf32(image);
  size_t count = h.sections.size();
  // Zero stands for no symbol table, which is unambiguous because header 0 is the null header and
  // the search begins at 1.
  uint32_t symtab = 0;
  // The search stops at the first static symbol table, as the reader ignores any later one. The
  // lambda below and the string table rule both depend on this choice.
  for (uint32_t i = 1; i < count && !symtab; i++)
    if (h.sections[i].type == SYMTAB) symtab = i;
  // File type 3 is a shared object and type 1, tested below, a relocatable file.
  bool dyn = h.type == 3;
  // True for a relocation section that is folded into its target instead of becoming a section. It
  // must link to the static symbol table and name an existing target that is not itself a
  // relocation section. Outside relocatable files it must also be unallocated, so the relocations
  // that a dynamic loader reads stay sections of their own.
  auto attached = [&](const zt::elf32_section &s) {
    return is_reloc(s.type) && symtab && s.link == symtab && s.info != 0 && s.info < count &&
           !is_reloc(h.sections[s.info].type) && (h.type == 1 || !(s.flags & A));
  };
  std::vector<expected_section> out;
  for (uint32_t i = 1; i < count; i++) {
    const zt::elf32_section &s = h.sections[i];
    if (s.type == 0 || i == h.shstrndx || s.type == SYMTAB_SHNDX || attached(s)) continue;
    // A symbol table stays only when it is allocated in a shared object; elsewhere its symbols are
    // reached through the file and not through a section.
    if (s.type == SYMTAB && !(dyn && (s.flags & A))) continue;
    // Just the string table of the chosen symbol table is dropped. Others, such as one holding
    // dynamic names, remain sections.
    if (s.type == STRTAB && symtab && i == h.sections[symtab].link) continue;

    uint32_t flags = 0;
    // NOBITS occupies no file space, so it gets neither contents nor load. An allocated .bss
    // therefore ends with ZAF_SECT_ALLOC alone, while an allocated PROGBITS section gets contents,
    // alloc and load.
    if (s.type != NOBITS) flags |= ZAF_SECT_CONTENTS | ((s.flags & A) ? ZAF_SECT_ALLOC | ZAF_SECT_LOAD : 0);
    else if (s.flags & A) flags |= ZAF_SECT_ALLOC;
    if (s.type == GROUP) flags |= ZAF_SECT_GROUP;
    // The sense is inverted here: the header marks what is writable, the section marks what is
    // not.
    if (!(s.flags & W)) flags |= ZAF_SECT_READONLY;
    // Data means loaded and not executable, so this test has to follow the one that sets
    // ZAF_SECT_LOAD. Unallocated sections and .bss get neither code nor data.
    if (s.flags & X) flags |= ZAF_SECT_CODE;
    else if (flags & ZAF_SECT_LOAD) flags |= ZAF_SECT_DATA;
    if (s.flags & 0x10) flags |= ZAF_SECT_MERGE;
    if (s.flags & 0x20) flags |= ZAF_SECT_STRINGS;
    if (s.flags & TLS) flags |= ZAF_SECT_TLS;
    if (s.flags & 0x80000000u) flags |= ZAF_SECT_EXCLUDE;
    // Only the .debug prefix is modelled. A fixture with other specially marked names, such as
    // .stab or .note.gnu.property, would need more rules here; those names are checked in
    // SectionNamesMarkDebuggingNoteAndLinkOnceSections.
    if (!(s.flags & A) && s.name.rfind(".debug", 0) == 0) flags |= ZAF_SECT_DEBUG | ZAF_SECT_OCTETS;
    // The first word of a group holds its flags, and bit 0 says that one copy is kept among
    // duplicates. The size test keeps the read within the group's contents, and h.big selects the
    // byte order of the file.
    if (s.type == GROUP && s.size >= 4 && (zt::get_u32(image, s.offset, h.big) & 1)) flags |= ZAF_SECT_LINK_ONCE;
    // Entries of all the relocation sections folded into this one: 16 bytes of 8-byte entries add
    // 2.
    uint32_t relocs = 0;
    for (const zt::elf32_section &r : h.sections)
      if (attached(r) && r.info == i) relocs += r.size / r.entsize;
    if (relocs) flags |= ZAF_SECT_RELOC;
    // Counting trailing zeros is undefined for 0, so a header without alignment is given power 0,
    // the same as alignment 1. An alignment of 16 gives 4.
    uint32_t power = s.align ? static_cast<uint32_t>(__builtin_ctz(s.align)) : 0;
    // Sections are pushed in header order, and expect_same compares position by position, so the
    // library's order is tested along with the values.
    out.push_back({s.name, s.size, s.addr, s.offset, flags, power, relocs});
  }
  return out;
}

std::vector<expected_section> actual_sections(const zaf_file *file) {
  std::vector<expected_section> out;
  for (zaf_sect *s : zt::sections_of(file))
    out.push_back({s->name, s->size, s->vma, s->file_pos, s->flags, s->align_power, s->reloc_count});
  return out;
}

// A difference in length ends the comparison at once, since the loop indexes both lists by the
// expected length. The fatal assertion leaves only this helper; the calling test goes on.
void expect_same(const std::vector<expected_section> &actual, const std::vector<expected_section> &expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const expected_section &a = actual[i], &e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.size, e.size);
    EXPECT_EQ(a.vma, e.vma);
    EXPECT_EQ(a.file_pos, e.file_pos);
    // The flags are printed a second time in hexadecimal, because single bits are hard to find in
    // the decimal values of the default message.
    EXPECT_EQ(a.flags, e.flags) << std::hex << a.flags << " " << e.flags;
    EXPECT_EQ(a.align_power, e.align_power);
    EXPECT_EQ(a.reloc_count, e.reloc_count);
  }
}

struct fixture_case {
  const char *name;
  const char *vector;
  // A lower bound on the expected list, so that two empty or badly shortened lists cannot agree
  // and pass unnoticed.
  size_t min_sections;
};

const fixture_case fixture_cases[] = {
    {"demo-le.o", "elf32-little", 7},          {"demo-be.o", "elf32-big", 7},
    {"demo-le.elf", "elf32-little", 5},        {"demo-be.elf", "elf32-big", 5},
    {"demo-relocs-le.elf", "elf32-little", 7}, {"groups-le.o", "elf32-little", 14},
    {"groups-be.o", "elf32-big", 14},          {"arm-syms-le.so", "elf32-little", 15},
};

TEST_F(ElfSectionsTest, RealFilesGetTheSectionsTheirHeadersDescribe) {
  for (const fixture_case &c : fixture_cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = zt::fixture_bytes(c.name);
    image_file f(bytes, c.vector);
    // detect gives the name of the vector that recognised the image, or an empty string when none
    // did.
    ASSERT_EQ(f.detect(), c.vector) << zaf_status_text(zaf_last_error());
    std::vector<expected_section> expected = expected_sections(bytes);
    EXPECT_GE(expected.size(), c.min_sections);
    expect_same(actual_sections(f.get()), expected);
    EXPECT_TRUE(zt::recorded_messages.empty());
    // The ELF data knows each section's header.
    for (zaf_sect *s : zt::sections_of(f.get())) {
      // Header index and section must lead to each other: the index stored in the section finds
      // the same section again, and the test's own reader finds the same name under that index.
      uint32_t index = zaf_elf_section_data(s)->elf_index;
      EXPECT_EQ(zaf_elf_section_by_index(f.get(), index), s);
      EXPECT_EQ(zt::read_elf32(bytes).sections[index].name, s->name);
    }
  }
}

TEST_F(ElfSectionsTest, ExecutableKeepsItsRelocationsOnTheirTarget) {
  image_file f(zt::fixture_bytes("demo-relocs-le.elf"), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  // The relocation section was folded into .text, so it can no longer be found by name; its header
  // is reached through the target's ELF data below.
  EXPECT_EQ(zaf_find_section(f.get(), ".rel.text"), nullptr);
  zaf_sect *text = zaf_find_section(f.get(), ".text");
  ASSERT_NE(text, nullptr);
  elf_sect_data *data = zaf_elf_section_data(text);
  ASSERT_NE(data->rel_header.hdr, nullptr);
  EXPECT_EQ(data->rel_header.hdr->type, REL);
  // The position of the relocations in the file is taken from the attached REL header, not from
  // the section's own contents.
  EXPECT_EQ(zaf_elf_reloc_pos(text), data->rel_header.hdr->offset);
  // REL and RELA headers have separate slots on a section, and a file with only REL entries leaves
  // this one null.
  EXPECT_EQ(data->rela_header.hdr, nullptr);
  EXPECT_TRUE(f.get()->flags & ZAF_FILE_RELOCS);
  EXPECT_TRUE(f.get()->flags & ZAF_FILE_SYMBOLS);
  EXPECT_TRUE(f.get()->flags & ZAF_FILE_EXECUTABLE);
  // The load address comes from the segment that holds the section.
  EXPECT_EQ(text->lma, text->vma);
}

TEST_F(ElfSectionsTest, GroupsOfARealObjectFormRingsNamedByTheirSymbols) {
  for (const char *name : {"groups-le.o", "groups-be.o"}) {
    SCOPED_TRACE(name);
    // No vector is named, so one loop body can serve both byte orders and the choice is left to
    // detection.
    image_file f(zt::fixture_bytes(name), nullptr);
    ASSERT_NE(f.detect(), "");
    std::vector<std::string> signatures;
    for (zaf_sect *s : zt::sections_of(f.get())) {
      if (!(s->flags & ZAF_SECT_GROUP)) continue;
      EXPECT_TRUE(s->flags & ZAF_SECT_LINK_ONCE);
      elf_sect_data *g = zaf_elf_section_data(s);
      // The group section points into the ring of its members but is not part of it: group to
      // first, first to second, second back to first.
      ASSERT_NE(g->next_in_group, nullptr);
      // Members in reverse file order: the exception index, then the code.
      zaf_sect *first = g->next_in_group;
      zaf_sect *second = zaf_elf_section_data(first)->next_in_group;
      EXPECT_EQ(zaf_elf_section_data(second)->next_in_group, first);
      EXPECT_EQ(std::string(first->name).rfind(".ARM.exidx.text.", 0), 0u) << first->name;
      EXPECT_EQ(std::string(second->name).rfind(".text.", 0), 0u) << second->name;
      for (zaf_sect *m : {first, second}) {
        // Membership and signature are asked through the target's function pointers here; the
        // byte-built tests further down call the ELF functions directly.
        EXPECT_TRUE(f.get()->target->in_group(f.get(), m));
        EXPECT_EQ(zaf_elf_section_data(m)->group_section, s);
        EXPECT_TRUE(zaf_elf_section_data(m)->header.flags & GROUP_FLAG);
      }
      const char *signature = f.get()->target->group_signature(f.get(), second);
      ASSERT_NE(signature, nullptr);
      // Each code member is named .text. followed by the signature, which ties the symbol name to
      // the right group.
      EXPECT_EQ(std::string(".text.") + signature, second->name);
      signatures.push_back(signature);
    }
    // The signatures come in the order in which the group sections stand in the file's section
    // list, so a change of that order fails here too.
    EXPECT_EQ(signatures, (std::vector<std::string>{"_Z5twicei", "_Z6thriceIiET_S0_", "_Z6thriceIsET_S0_"}));
    // The plain .text belongs to no group. The query must say so, and the signature must be null
    // rather than an empty string.
    zaf_sect *text = zaf_find_section(f.get(), ".text");
    EXPECT_FALSE(f.get()->target->in_group(f.get(), text));
    EXPECT_EQ(f.get()->target->group_signature(f.get(), text), nullptr);
    // The exception index of the code is linked to it.
    zaf_sect *exidx = zaf_find_section(f.get(), ".ARM.exidx");
    // The link from the index table to its code is resolved to a section pointer, not left as a
    // header number.
    EXPECT_EQ(zaf_elf_section_data(exidx)->linked_to, text);
  }
}

// ---- Names and their default types -------------------------------------------------------------

TEST_F(ElfSectionsTest, SectionNamesGiveDefaultTypesAndFlags) {
  struct name_case {
    const char *name;
    // Copied to the section's use_rela before the lookup, since the answer for names beginning
    // with .rel depends on it.
    bool rela;
    uint32_t type;  // 0: no row
    uint64_t flags;
  };
  // A row may match a whole name, a name followed by a dot and more, or any continuation. So
  // .text.hot matches .text but .textual does not, and .stab.indexstr matches by its beginning and
  // its str ending. With use_rela unset .relx falls under REL; with it set, .relx has no row while
  // .rel.text still does.
  const name_case cases[] = {
      {".text", false, PROGBITS, A | X},      {".text.hot", false, PROGBITS, A | X},
      {".textual", false, 0, 0},              {".stab.indexstr", false, STRTAB, 0},
      {".stabstr", false, STRTAB, 0},         {".stabs", false, 0, 0},
      {".rela.dyn", false, RELA, 0},          {".relx", false, REL, 0},
      {".relx", true, 0, 0},                  {".rel.text", true, REL, 0},
      {".rel", true, REL, 0},                 {".data1", false, PROGBITS, W | A},
      {".data.rel.ro", false, PROGBITS, W | A}, {".tbss", false, NOBITS, W | A | TLS},
      {".note.ABI-tag", false, 7, 0},         {".note.GNU-stack", false, PROGBITS, 0},
      {".gnu.lto_main", false, PROGBITS, 0x80000000u}, {".dynamic", false, DYNAMIC, A},
      {".zdebug_info", false, PROGBITS, 0},   {".bss.x", false, NOBITS, W | A},
      {"text", false, 0, 0},                  {".a", false, 0, 0},
      {".Z", false, 0, 0},                    {".", false, 0, 0},
  };
  // A zeroed file with only its target set is enough, because the lookup needs the target's tables
  // and no open image.
  zaf_file file{};
  file.target = &zaf_elf32_little_vec;
  for (const name_case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.rela ? " rela" : ""));
    zaf_sect section{};
    section.name = c.name;
    section.use_rela = c.rela;
    const elf_special_section *row = zaf_elf_find_special_section(&file, &section);
    // Type 0 is that of the null header, so it is free to mean that no row may be found.
    if (c.type == 0) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(row->flags, c.flags);
  }
}

// Names that share their first bytes with a row, or stop inside one, are
// told apart from it as by a whole comparison.
TEST_F(ElfSectionsTest, NamesSharingTheFirstBytesOfARowAreToldApart) {
  struct name_case {
    const char *name;
    uint32_t type;  // 0: no row
  };
  // The pairs stand close together: .rodata1 has a row and .rodatax has none, .dynsym matches
  // while .dynsy and .dynsymx do not, and .texT shows that case counts.
  const name_case cases[] = {
      {".te", 0},          {".tex", 0},           {".texT", 0},        {".tdat", 0},
      {".tdata", PROGBITS}, {".rodata1", PROGBITS}, {".rodatax", 0},    {".sta", 0},
      {".stab", 0},        {".stabstr", STRTAB},  {".debug_x", 0},     {".debug_info", PROGBITS},
      {".d", 0},           {".dynsy", 0},         {".dynsym", DYNSYM}, {".dynsymx", 0},
  };
  zaf_file file{};
  file.target = &zaf_elf32_little_vec;
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.name);
    zaf_sect section{};
    section.name = c.name;
    const elf_special_section *row = zaf_elf_find_special_section(&file, &section);
    if (c.type == 0) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->type, c.type);
    }
  }
}

// ---- Byte-built files ----------------------------------------------------------------------------

TEST_F(ElfSectionsTest, SymbolTablesMakeNoSectionAndASecondIsIgnored) {
  elf32_builder b;
  // The length is given because the contents start with a NUL, from which a plain C string would
  // come out empty. add returns the header index, which later headers use as their link.
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string("\0x\0", 3));
  // 32 bytes with an entry size of 16 make two symbols. The arguments after the contents are link,
  // info, alignment and entry size.
  uint32_t first = b.add(".symtab", SYMTAB, 0, std::string(32, '\0'), strtab, 1, 4, 16);
  // This is header 3, the number that the expected warning names.
  b.add(".symtab2", SYMTAB, 0, std::string(32, '\0'), strtab, 1, 4, 16);
  b.add(".text", PROGBITS, A | X, "abcd");
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  // .strtab is missing from the list as well, since it holds the names of the static symbol table
  // that is in use.
  EXPECT_EQ(zt::section_names(f.get()), std::vector<std::string>{".text"});
  EXPECT_EQ(zaf_elf_data(f.get())->symtab_index, first);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{
                "img.o: warning: multiple symbol tables detected - ignoring the table in section 3"});
}

// A section read from a header keeps the header's type and flags whatever
// its name implies; one made afterwards still gets its name's defaults.
TEST_F(ElfSectionsTest, HeaderTypeOverridesTheNameAndLaterSectionsGetTheirDefaults) {
  elf32_builder b;
  uint32_t bss = b.add(".bss", PROGBITS, 0, "abcd");
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  // By its name .bss would be NOBITS, writable and allocated. The header says PROGBITS with no
  // flags, and the header must win.
  const elf_shdr_rec &read = zaf_elf_section_data(zaf_elf_section_by_index(f.get(), bss))->header;
  EXPECT_EQ(read.type, PROGBITS);
  EXPECT_EQ(read.flags, 0u);
  // No header describes this section, so its type and flags can come from its name alone.
  zaf_sect *made = zaf_new_section(f.get(), ".tbss");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(zaf_elf_section_data(made)->header.type, NOBITS);
  EXPECT_EQ(zaf_elf_section_data(made)->header.flags, W | A | TLS);
}

// Unallocated debugging and note sections are known by their names, as are
// link-once sections outside a group.
TEST_F(ElfSectionsTest, SectionNamesMarkDebuggingNoteAndLinkOnceSections) {
  constexpr uint32_t DEBUG = ZAF_SECT_DEBUG, OCTETS = ZAF_SECT_OCTETS, ONCE = ZAF_SECT_LINK_ONCE;
  struct name_case {
    const char *name;
    uint32_t header_flags;
    uint32_t expected;  // of DEBUG, OCTETS and ONCE
  };
  // Pairs differ in one respect. The same .debug_info loses its marks once it is allocated,
  // .gdb_index counts only as a whole name, and .gnu.debuglto_.debug lacks the underscore that
  // would make it match. The link-once mark does not depend on allocation, and .gnu.linkonce.wi.
  // adds the debugging marks to it.
  const name_case cases[] = {
      {".debug_info", 0, DEBUG | OCTETS},
      {".debug_info", A, 0},
      {".zdebug_line", 0, DEBUG | OCTETS},
      {".gnu.debuglto_.debug_info", 0, DEBUG | OCTETS},
      {".gnu.debuglto_.debug", 0, 0},
      {".gnu.linkonce.wi.f", 0, DEBUG | OCTETS | ONCE},
      {".gnu.linkonce.t.f", A | X, ONCE},
      {".gnu.linkonce", 0, ONCE},
      {".gnu.build.attributes", 0, OCTETS},
      {".gnu.build.attributes", A, 0},
      {".note.gnu.property", 0, OCTETS},
      {".note.GNU-stack", 0, 0},
      {".line", 0, DEBUG},
      {".stabstr", 0, DEBUG},
      {".stab", A, 0},
      {".gdb_index", 0, DEBUG},
      {".gdb_index2", 0, 0},
      {".data", W | A, 0},
      {".d", 0, 0},
      {".", 0, 0},
      {"debug_info", 0, 0},
  };
  elf32_builder b;
  // Names such as .debug_info occur twice in the table, so sections are looked up by header index;
  // a search by name could not tell the two apart.
  std::vector<uint32_t> indexes;
  for (const name_case &c : cases) indexes.push_back(b.add(c.name, PROGBITS, c.header_flags, "abcd"));
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(testing::Message() << cases[i].name << " " << cases[i].header_flags);
    zaf_sect *section = zaf_elf_section_by_index(f.get(), indexes[i]);
    ASSERT_NE(section, nullptr);
    // The mask leaves out contents, load, read-only and the other bits, which follow from the
    // header flags and are not at issue here.
    EXPECT_EQ(section->flags & (DEBUG | OCTETS | ONCE), cases[i].expected);
  }
}

TEST_F(ElfSectionsTest, EmptySymbolTableWithSymbolCountIsAcceptedWithoutSymbols) {
  elf32_builder b;
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0'));
  // The table has no bytes, yet its info field claims five symbols.
  uint32_t symtab = b.add(".symtab", SYMTAB, 0, "", strtab, 5, 4, 16);
  b.add(".text", PROGBITS, A | X, "abcd");
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  // The claimed count is reset to 0 in the loaded header, so later readers of info do not look for
  // symbols in an empty table. This happens without a warning.
  EXPECT_EQ(zaf_elf_section_header(f.get(), symtab)->info, 0u);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// A relocatable file whose REL or RELA sections apply to .text.
struct reloc_image {
  std::string bytes;
  // Header index of .text, the target of every relocation section in the image.
  uint32_t text;
};

reloc_image relocations(uint16_t file_type, std::vector<std::pair<uint32_t, uint32_t>> kinds /* type, flags */) {
  elf32_builder b(false, file_type);
  uint32_t text = b.add(".text", PROGBITS, A | X, std::string(16, 'c'), 0, 0, 4);
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0'));
  // The relocation sections need the index of a symbol table that is added after them, so it is
  // worked out ahead. With .text at 1, .strtab at 2 and two relocation sections at 3 and 4, it is
  // 1 + 2 + 2 = 5. Adding another section before .symtab means changing this sum.
  uint32_t symtab_index = text + 2 + static_cast<uint32_t>(kinds.size());
  // Both kinds hold two zeroed entries: 16 / 8 for REL and 24 / 12 for RELA. Tests can therefore
  // expect a count of 2 for either.
  for (auto [type, flags] : kinds)
    b.add(type == REL ? ".rel.text" : ".rela.text", type, flags | INFO_LINK,
          std::string(type == REL ? 16 : 24, '\0'), symtab_index, text, 4, type == REL ? 8 : 12);
  b.add(".symtab", SYMTAB, 0, std::string(32, '\0'), strtab, 1, 4, 16);
  return {b.build(), text};
}

TEST_F(ElfSectionsTest, RelocationSectionsAttachToTheirTargetUnlessLoaded) {
  struct reloc_case {
    uint16_t file_type;
    uint32_t flags;
    bool attached;
  };
  // File type 1 is relocatable and 2 executable. Allocation keeps the relocations apart only in
  // the executable, whereas the compressed flag does so even in a relocatable file.
  for (const reloc_case &c : {reloc_case{1, 0, true}, reloc_case{2, 0, true}, reloc_case{2, A, false},
                              reloc_case{1, A, true}, reloc_case{1, 0x800 /* compressed */, false}}) {
    SCOPED_TRACE(testing::Message() << c.file_type << " " << c.flags);
    reloc_image r = relocations(c.file_type, {{REL, c.flags}});
    image_file f(r.bytes, "elf32-little");
    ASSERT_EQ(f.detect(), "elf32-little");
    zaf_sect *text = zaf_elf_section_by_index(f.get(), r.text);
    ASSERT_NE(text, nullptr);
    // Attached and visible as a section exclude each other: the name must be absent exactly when
    // .text takes the entries.
    EXPECT_EQ(zaf_find_section(f.get(), ".rel.text") == nullptr, c.attached);
    EXPECT_EQ(text->reloc_count, c.attached ? 2u : 0u);
    EXPECT_EQ((text->flags & ZAF_SECT_RELOC) != 0, c.attached);
  }
}

TEST_F(ElfSectionsTest, SecondRelocationSectionGoesToTheSecondaryHook) {
  // A second RELA section: the generic hook makes it a secondary relocation
  // section of its own and marks the target.
  reloc_image r = relocations(1, {{RELA, 0}, {RELA, 0}});
  image_file f(r.bytes, "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  zaf_sect *text = zaf_elf_section_by_index(f.get(), r.text);
  // The count stays at 2 and not 4, as the entries of the second section are not added to those of
  // the first.
  EXPECT_EQ(text->reloc_count, 2u);
  EXPECT_TRUE(text->use_rela);
  EXPECT_TRUE(zaf_elf_section_data(text)->secondary_relocs);
  // Both headers share this name, but the first was folded into .text, so the search can only find
  // the second.
  zaf_sect *secondary = zaf_find_section(f.get(), ".rela.text");
  ASSERT_NE(secondary, nullptr);
  // The type in the section's header is changed from RELA, which is how later code tells a
  // secondary relocation section from an ordinary one.
  EXPECT_EQ(zaf_elf_section_data(secondary)->header.type, SHT_SECONDARY_RELOC);
  EXPECT_TRUE(zt::recorded_messages.empty());

  // A second REL section is refused by the hook and only warned about.
  reloc_image r2 = relocations(1, {{REL, 0}, {REL, 0}});
  image_file f2(r2.bytes, "elf32-little");
  ASSERT_EQ(f2.detect(), "elf32-little");
  EXPECT_EQ(zaf_elf_section_by_index(f2.get(), r2.text)->reloc_count, 2u);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{
                "img.o: warning: secondary relocation section '.rel.text' for section .text found - ignoring"});
}

// An image whose group section (3) lists members 1 (the symbol table's
// string table: no section), 5 and 6, named by symbol 1.
std::string group_image(uint32_t group_info, const std::string &symbol_name, uint8_t symbol_type = 0,
                        uint32_t symbol_section = 0) {
  elf32_builder b;
  // The name starts at offset 1, after the leading NUL. An empty name leaves two NULs, and the
  // symbol then uses name offset 0.
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0') + symbol_name + '\0');
  // A null symbol of 16 zero bytes, then one whose fields add up to 16: name, value and size of 4
  // bytes each, the type byte, a zero byte and the 2-byte section index. The type fills the low
  // bits of its byte, leaving the binding local.
  std::string symbols = std::string(16, '\0') + b.u32(symbol_name.empty() ? 0 : 1) + b.u32(0) + b.u32(0) +
                        std::string(1, static_cast<char>(symbol_type)) + std::string(1, '\0') +
                        b.u16(symbol_section);
  uint32_t symtab = b.add(".symtab", SYMTAB, 0, symbols, strtab, 1, 4, 16);
  // The first word is the flag that keeps one copy; the member indexes follow it. The link names
  // the symbol table and the info field the symbol that gives the signature. The indexes are
  // written out, so the order of the add calls must not change.
  b.add(".group", GROUP, 0, b.u32(1) + b.u32(1) + b.u32(5) + b.u32(6), symtab, group_info, 4, 4);
  // Header 4 carries the group flag but is left out of the list, so that the flag can be told
  // apart from real membership.
  b.add(".text.a", PROGBITS, A | X | GROUP_FLAG, "aaaa");
  b.add(".text.b", PROGBITS, A | X | GROUP_FLAG, "bbbb");
  b.add(".data.c", PROGBITS, A | W | GROUP_FLAG, "cccc");
  return b.build();
}

TEST_F(ElfSectionsTest, GroupMembersFormARingInReverseOrderWithTheSignature) {
  image_file f(group_image(1, "sig"), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  zaf_sect *group = zaf_elf_section_by_index(f.get(), 3);
  zaf_sect *b = zaf_elf_section_by_index(f.get(), 5), *c = zaf_elf_section_by_index(f.get(), 6);
  ASSERT_TRUE(group && b && c);
  EXPECT_TRUE(group->flags & ZAF_SECT_LINK_ONCE);
  // Members are put at the front as the list is read, so 5 and then 6 leave the group pointing at
  // 6. The ring is 6 to 5 and back to 6.
  EXPECT_EQ(zaf_elf_section_data(group)->next_in_group, c);
  EXPECT_EQ(zaf_elf_section_data(c)->next_in_group, b);
  EXPECT_EQ(zaf_elf_section_data(b)->next_in_group, c);
  for (zaf_sect *m : {b, c}) {
    EXPECT_STREQ(zaf_elf_section_group_signature(f.get(), m), "sig");
    EXPECT_EQ(zaf_elf_section_data(m)->group_section, group);
  }
  // The group flag in header 4 is not enough; a section is in a group only if a group lists it.
  EXPECT_FALSE(zaf_elf_section_in_group(f.get(), zaf_elf_section_by_index(f.get(), 4)));
  // Member 1 is the string table, which makes no section. It is reported and left out of the ring,
  // and the file is still accepted.
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"img.o: unexpected type (0x3) section `.strtab' in group [3]"});
}

TEST_F(ElfSectionsTest, GroupSignatureOfASectionSymbolIsTheSectionName) {
  // The symbol has no name of its own and refers to section 5, so the signature has to come from
  // that section's name.
  image_file f(group_image(1, "", 3 /* STT_SECTION */, 5), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_STREQ(zaf_elf_section_group_signature(f.get(), zaf_elf_section_by_index(f.get(), 5)), ".text.b");
}

TEST_F(ElfSectionsTest, GroupWhoseSymbolIsOutsideItsTableIsRejected) {
  // The table holds symbols 0 and 1, so 7 lies outside it.
  image_file f(group_image(7, "sig"), "elf32-little");
  EXPECT_EQ(f.detect(), "");
  // Detection reports that no vector took the file. Asking a single vector through recognise_as
  // ends in ZAF_E_WRONG_FORMAT instead, as the next test shows.
  EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
}

TEST_F(ElfSectionsTest, CorruptGroupsAndLinksAreReportedAndRejected) {
  struct corrupt_case {
    const char *what;
    std::string message;
  };
  // Each image breaks one thing of a good group image.
  std::string good = group_image(1, "sig");
  zt::elf32_headers h = zt::read_elf32(good);
  // An ELF32 section header has ten 4-byte fields, 40 bytes in all. Counting from 0, field 2 is
  // flags, 4 offset, 6 link and 9 entry size; header 3 field 9 is thus at shoff + 120 + 36.
  auto header_field = [&](uint32_t index, unsigned field) { return h.shoff + index * 40 + field * 4; };

  std::string bad_entsize = good;
  // Group entries are 4-byte words, so an entry size of 8 does not fit.
  zt::put_u32(bad_entsize, header_field(3, 9), 8, false);
  std::string bad_member = good;
  // Eight bytes in, past the flag word and the first member, is the second member; 5 becomes 0x99,
  // far beyond the number of headers.
  zt::put_u32(bad_member, h.sections[3].offset + 8, 0x99, false);
  std::string bad_link_order = good;
  // Both changes are needed, because the link of a section like this is followed as a section only
  // when the link-order flag is set.
  zt::put_u32(bad_link_order, header_field(4, 2), A | X | LINK_ORDER, false);
  zt::put_u32(bad_link_order, header_field(4, 6), 2, false);  // the symbol table: no section
  std::string unreadable = good;
  zt::put_u32(unreadable, header_field(3, 4), 0x100000, false);  // contents past the end of the file

  const std::pair<std::string, std::string> cases[] = {
      {bad_entsize, "img.o: section group entry number 3 is corrupt"},
      {bad_member, "img.o: invalid entry (0x99) in group [3]"},
      {bad_link_order, "img.o: sh_link [2] in section `.text.a' is incorrect"},
      {unreadable, "img.o: could not read contents of group [3]"},
  };
  for (const auto &[bytes, message] : cases) {
    SCOPED_TRACE(message);
    // Cleared for every image, so that a message left by the previous case cannot satisfy the
    // search below.
    zt::recorded_messages.clear();
    image_file f(bytes, "elf32-little");
    EXPECT_FALSE(f.recognise_as(&zaf_elf32_little_vec));
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
    // This is a search and not a comparison of the whole list, as the good image already draws a
    // message about member 1 and may do so here before the file is refused.
    EXPECT_NE(std::find(zt::recorded_messages.begin(), zt::recorded_messages.end(), message),
              zt::recorded_messages.end());
  }
}

// ---- String tables --------------------------------------------------------------------------------

TEST_F(ElfSectionsTest, StringTableWithoutFinalNulIsWarnedAboutOnceAndMended) {
  elf32_builder b;
  // Nine bytes: abc at offset 1, def at 5, and an x at offset 8 where the closing NUL belongs.
  uint32_t strings = b.add(".strings", STRTAB, 0, std::string("\0abc\0defx", 9));
  b.add(".text", PROGBITS, A | X, "abcd");
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_STREQ(zaf_elf_string_at(f.get(), strings, 1), "abc");
  // Mending overwrites the last byte instead of adding one, so defx is read as def and the table
  // keeps its size of 9.
  EXPECT_STREQ(zaf_elf_string_at(f.get(), strings, 5), "def");
  // The repeated read must add no second message, which the comparison of the whole list below
  // checks.
  EXPECT_STREQ(zaf_elf_string_at(f.get(), strings, 5), "def");
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"img.o: string table [1] is corrupt"});
  zt::recorded_messages.clear();

  // Offset 9 equals the size and is the first one refused; 8 would still be inside the table.
  EXPECT_EQ(zaf_elf_string_at(f.get(), strings, 9), nullptr);
  EXPECT_STREQ(zaf_elf_string_at_or_empty(f.get(), strings, 0), "");
  uint32_t shstrndx = zaf_elf_data(f.get())->header.shstrndx;
  uint32_t own_name = zaf_elf_section_header(f.get(), shstrndx)->name;
  EXPECT_EQ(zaf_elf_string_at(f.get(), shstrndx, 4000), nullptr);
  // A header index out of range gives null silently. That is why the three failing reads around it
  // account for all three expected messages.
  EXPECT_EQ(zaf_elf_string_at(f.get(), 99, 0), nullptr);
  EXPECT_EQ(zaf_elf_string_at(f.get(), 2, 0), nullptr);  // .text
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{
                "img.o: invalid string offset 9 >= 9 for section `.strings'",
                "img.o: invalid string offset 4000 >= " +
                    std::to_string(zaf_elf_section_header(f.get(), shstrndx)->size) + " for section `.shstrtab'",
                "img.o: attempt to load strings from a non-string section (number 2)"}));
  (void)own_name;
}

// A header's name comes from the section-name table while the table holds
// its offset; a name past the table's end stops the loading of the headers
// and the file is not recognised.  A table without its final NUL is
// reported and ended with one.
TEST_F(ElfSectionsTest, HeaderNamesAndTheNameTable) {
  elf32_builder b;
  b.add(".text", PROGBITS, A | X, "abcd");
  b.add(".data", PROGBITS, W | A, "efgh");
  const std::string image = b.build();
  const zt::elf32_headers headers = zt::read_elf32(image);
  const uint32_t names = headers.shstrndx;
  const zt::elf32_section &table = headers.sections[names];
  const std::string table_size = std::to_string(table.size);

  struct name_case {
    const char *what;
    uint32_t text_name;      // .text's name offset
    bool table_unended;      // the table's last byte not a NUL
    const char *name;        // .text's section name; null: not recognised
    std::string message;
  };
  // The edge lies between size - 1, the final NUL, which is a valid empty name, and size, which is
  // refused. In the last case only the table's last byte changes, so .text and .data keep their
  // names.
  const name_case cases[] = {
      {"intact", headers.sections[1].name_offset, false, ".text", ""},
      {"the table's final NUL", table.size - 1, false, "", ""},
      {"offset at the end", table.size, false, nullptr,
       "img.o: invalid string offset " + table_size + " >= " + table_size + " for section `.shstrtab'"},
      {"offset far past the end", 0x7fffffff, false, nullptr,
       "img.o: invalid string offset 2147483647 >= " + table_size + " for section `.shstrtab'"},
      {"table without its final NUL", headers.sections[1].name_offset, true, ".text",
       "img.o: string table [" + std::to_string(names) + "] is corrupt"},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::recorded_messages.clear();
    std::string damaged = image;
    // The name offset is the first field of a header, so header 1 needs no offset within its 40
    // bytes.
    zt::put_u32(damaged, headers.shoff + 40 * 1, c.text_name, false);
    if (c.table_unended) damaged[table.offset + table.size - 1] = 'x';
    image_file f(damaged, "elf32-little");
    std::vector<std::string> messages;
    if (!c.message.empty()) messages.push_back(c.message);
    // With a refused file there are no sections to look at, so the case ends after the message
    // check.
    if (!c.name) {
      EXPECT_EQ(f.detect(), "");
      EXPECT_EQ(zt::recorded_messages, messages);
      continue;
    }
    ASSERT_EQ(f.detect(), "elf32-little");
    EXPECT_EQ(zt::recorded_messages, messages);
    zaf_sect *text = zaf_elf_section_by_index(f.get(), 1);
    zaf_sect *data = zaf_elf_section_by_index(f.get(), 2);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(text->name, c.name);
    // The damage is confined to the name of .text and must not reach the next header.
    EXPECT_STREQ(data->name, ".data");
  }
}

TEST_F(ElfSectionsTest, StringTablesLinkedToEachOtherAreALoop) {
  elf32_builder b;
  // Header 1 links to 2 and header 2 back to 1. Loading a header can require loading its link
  // first, so without loop detection the two would call for each other endlessly.
  b.add(".s1", STRTAB, 0, std::string(1, '\0'), 2);
  b.add(".s2", STRTAB, 0, std::string(1, '\0'), 1);
  image_file f(b.build(), "elf32-little");
  EXPECT_FALSE(f.recognise_as(&zaf_elf32_little_vec));
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"img.o: warning: loop in section dependencies detected"});

  // A string table that names itself is refused as well.
  elf32_builder c;
  // The shortest loop: this is header 1 and its link is 1.
  c.add(".s1", STRTAB, 0, std::string(1, '\0'), 1);
  image_file g(c.build(), "elf32-little");
  EXPECT_FALSE(g.recognise_as(&zaf_elf32_little_vec));
}

// ---- Other header types ------------------------------------------------------------------------------

TEST_F(ElfSectionsTest, DynamicSectionLinkedToDataTakesTheDynamicStringTable) {
  elf32_builder b(false, 3);
  uint32_t dynstr = b.add(".dynstr", STRTAB, A, std::string("\0lib\0", 5));
  b.add(".dynsym", DYNSYM, A, std::string(16, '\0'), dynstr, 1, 4, 16);
  uint32_t data = b.add(".data", PROGBITS, A | W, "dddd");
  // The link names .data, header 3, which is no string table; the entries could not be given names
  // from it.
  uint32_t dynamic = b.add(".dynamic", DYNAMIC, A | W, std::string(8, '\0'), data, 0, 4, 8);
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  // The string table's header comes first, yet its section follows that of the symbol table which
  // uses it. Section order is therefore not always header order.
  EXPECT_EQ(zt::section_names(f.get()), (std::vector<std::string>{".dynsym", ".dynstr", ".data", ".dynamic"}));
  // The wrong link 3 is replaced by 1, the string table of the dynamic symbols. The file's header
  // and the copy held by the section must both show it.
  EXPECT_EQ(zaf_elf_section_header(f.get(), dynamic)->link, dynstr);
  EXPECT_EQ(zaf_elf_section_data(zaf_elf_section_by_index(f.get(), dynamic))->header.link, dynstr);
  EXPECT_TRUE(f.get()->flags & ZAF_FILE_DYNAMIC);
}

TEST_F(ElfSectionsTest, UnknownAndReservedTypes) {
  struct type_case {
    uint32_t type;
    uint32_t flags;
    bool section;
  };
  // The generic backend makes a section of every type it does not know.
  for (const type_case &c : {type_case{0x70000001, A, true}, type_case{0x80000001, 0, true},
                             type_case{0x60000010, 0x100, true}, type_case{12, 0, true},
                             type_case{SYMTAB_SHNDX, 0, false}}) {
    SCOPED_TRACE(c.type);
    elf32_builder b;
    b.add(".x", c.type, c.flags, "xxxx");
    image_file f(b.build(), "elf32-little");
    ASSERT_EQ(f.detect(), "elf32-little");
    EXPECT_EQ(zaf_find_section(f.get(), ".x") != nullptr, c.section);
  }
}

TEST_F(ElfSectionsTest, LoadAddressesComeFromTheSegmentHoldingTheSection) {
  elf32_builder b(false, 2);
  b.add(".text", PROGBITS, A | X, std::string(16, 't'), 0, 0, 4, 0, 0x8000);
  b.add(".data", PROGBITS, A | W, std::string(8, 'd'), 0, 0, 4, 0, 0x20000);
  // A NOBITS section has no contents to measure, so its size of 32 is passed as the last argument,
  // after the address 0x20008.
  b.add(".bss", NOBITS, A | W, "", 0, 0, 4, 0, 0x20008, 32);
  b.add(".comment", PROGBITS, 0, "c");
  b.add_segment({1, 0, 0x8000, 0x100000, 16, 16, 5, 4}, 1);
  // The segment occupies 8 bytes in the file and 40 in memory. The extra 32 are .bss, which would
  // otherwise lie outside the segment and get no load address from it.
  b.add_segment({1, 0, 0x20000, 0x100010, 8, 40, 6, 4}, 2);
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_EQ(zaf_find_section(f.get(), ".text")->lma, 0x100000u);
  EXPECT_EQ(zaf_find_section(f.get(), ".data")->lma, 0x100010u);
  // The load address keeps the section's distance from the start of its segment: 0x100010 +
  // (0x20008 - 0x20000) = 0x100018.
  EXPECT_EQ(zaf_find_section(f.get(), ".bss")->lma, 0x100018u);
  // .comment is not allocated and lies in no segment, so its load address stays 0.
  EXPECT_EQ(zaf_find_section(f.get(), ".comment")->lma, 0u);
  EXPECT_TRUE(zaf_find_section(f.get(), ".text")->has_address);
}

TEST_F(ElfSectionsTest, DebugSectionsAndTheirRelocations) {
  elf32_builder b;
  uint32_t info = b.add(".debug_info", PROGBITS, 0, "dddd");
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0'));
  // Not attached: it names no symbol table.
  b.add(".rel.debug_info", REL, 0, std::string(8, '\0'), 0, info, 4, 8);
  b.add(".symtab", SYMTAB, 0, std::string(16, '\0'), strtab, 1, 4, 16);
  b.add(".gnu.linkonce.t.f", PROGBITS, A | X, "ffff");
  b.add(".note.gnu.build-id", 7, 0, std::string(12, '\0'));
  image_file f(b.build(), "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_EQ(zaf_find_section(f.get(), ".debug_info")->flags & (ZAF_SECT_DEBUG | ZAF_SECT_OCTETS),
            ZAF_SECT_DEBUG | ZAF_SECT_OCTETS);
  // With no symbol table to link to, the relocations remain a section, and that section is marked
  // as debugging although its name begins with .rel.
  EXPECT_TRUE(zaf_find_section(f.get(), ".rel.debug_info")->flags & ZAF_SECT_DEBUG);
  EXPECT_TRUE(zaf_find_section(f.get(), ".gnu.linkonce.t.f")->flags & ZAF_SECT_LINK_ONCE);
  // The note is marked as counted in octets but not as debugging; masking both bits checks the
  // absence of the second.
  EXPECT_EQ(zaf_find_section(f.get(), ".note.gnu.build-id")->flags & (ZAF_SECT_OCTETS | ZAF_SECT_DEBUG),
            ZAF_SECT_OCTETS);
}

// A backend that lets the ELF layer map large section contents.
constexpr elf_backend_ops mapping_backend = [] {
  // Starts from the default backend and changes one flag, so everything else behaves as in the
  // ordinary ELF vectors.
  elf_backend_ops b = zaf_elf32_backend_defaults;
  b.flags |= ELF_BACKEND_MMAP_SECTION_CONTENTS;
  return b;
}();
const zaf_target_ops mapping_vec = zaf_elf32_vector("test-mapping", ZAF_ORDER_LITTLE, 2, nullptr, &mapping_backend);

TEST_F(ElfSectionsTest, LargeContentsAreMappedInPlaceAndReleased) {
  elf32_builder b;
  // Five pages of 4096 bytes, 20480 in all, are enough for mapping to be chosen; the five bytes of
  // .small are not.
  std::string big = zt::pattern(5 * 4096);
  b.add(".big", PROGBITS, A, big, 0, 0, 4);
  b.add(".small", PROGBITS, A, "small", 0, 0, 4);
  zt::temp_dir dir;
  std::string path = dir.write("mapped.o", b.build());
  // The same bytes are read twice, once from a file on disk and once through the callbacks of
  // image_file. The results must agree although only the first has a real file behind it.
  for (bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "disk" : "callbacks");
    // In the callback pass this pointer is null, and in the disk pass the image_file below is
    // empty; only the one chosen for file is used.
    zt::file_ptr disk(on_disk ? zaf_open_input(path.c_str(), "elf32-little") : nullptr);
    image_file callbacks(on_disk ? "" : zt::read_file(path));
    zaf_file *file = on_disk ? disk.get() : callbacks.get();
    ASSERT_NE(file, nullptr);
    // The target has to be replaced before the recogniser runs, because the ELF code takes the
    // mapping flag from the backend of the file's current target. The recogniser is then called
    // directly, without detection.
    file->target = &mapping_vec;
    ASSERT_NE(mapping_vec.recognise[ZAF_FORMAT_OBJECT](file), nullptr);

    zaf_sect *large = zaf_find_section(file, ".big");
    unsigned char *contents = nullptr;
    ASSERT_TRUE(zaf_elf_map_contents(file, large, &contents));
    EXPECT_TRUE(large->mapped_in_place);
    EXPECT_EQ(contents, large->contents);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), big.size()), big);
    // Asked again, the same contents come back.
    unsigned char *again = nullptr;
    ASSERT_TRUE(zaf_elf_map_contents(file, large, &again));
    EXPECT_EQ(again, contents);
    // One release is enough for the two requests, since the second handed back the same contents.
    // From here on contents points at released memory and must not be read.
    _zaf_elf_munmap_section_contents(large, contents);
    EXPECT_FALSE(large->mapped_in_place);
    EXPECT_EQ(large->contents, nullptr);
    // The recorded base is cleared too; a stale one could cause a later release to unmap the same
    // range again.
    EXPECT_EQ(zaf_elf_section_data(large)->mapped_base, nullptr);

    // A small section is read into a heap buffer that the release frees.
    zaf_sect *small = zaf_find_section(file, ".small");
    ASSERT_TRUE(zaf_elf_map_contents(file, small, &contents));
    // The flag tells the two kinds of buffer apart, and the release call below handles either, so
    // callers need not check it themselves.
    EXPECT_FALSE(small->mapped_in_place);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), 5), "small");
    _zaf_elf_munmap_section_contents(small, contents);
  }
}

}  // namespace
