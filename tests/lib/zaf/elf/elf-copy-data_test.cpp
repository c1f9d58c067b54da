// Copying ELF private data between files: header data, section set-up,
// header links, reserved symbol indexes, group fix-up, section placement in
// segments; and the NaCl and VxWorks output rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-syms.h"

namespace {

// Each set builds on the next one down: RO is DATA plus ZAF_SECT_READONLY, and CODE is RO plus
// ZAF_SECT_CODE. Exact values matter in the section set-up test, which compares a copy between
// equal flags with a copy between flags one bit apart.
constexpr uint32_t CODE = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_CODE;
constexpr uint32_t RO = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
constexpr uint32_t DATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;

// Tests hold their files in local variables, which are destroyed before the fixture's members, so
// the temporary directory is still there when the last file of a test is closed.
class ElfCopy : public zt::assertion_test {
 protected:
  // serial_ goes up with each call, so the input and the output of one test get separate names
  // such as f0 and f1 in the same directory.
  zt::file_ptr file(const char *target = "elf32-littlearm") {
    return zt::new_output_object(dir_, "f" + std::to_string(serial_++), target);
  }
  // Several tests ask for one name more than once in a file and need a separate section each time,
  // hence the "always" form of the call. The load address starts equal to the address; a test that
  // needs them apart sets lma afterwards. A failed creation is passed on as null.
  zaf_sect *section(zaf_file *f, const char *name, uint32_t flags, uint64_t vma = 0, uint64_t size = 0) {
    zaf_sect *s = zaf_new_section_always_flags(f, name, flags);
    if (s) {
      s->vma = s->lma = vma;
      s->size = size;
    }
    return s;
  }
  zt::temp_dir dir_;
  int serial_ = 0;
};

// ---- Header data and links ----------------------------------------------------------------

TEST_F(ElfCopy, HeaderFlagsOsAbiAndVersionCarryOver) {
  // Both copies below run on this same pair of files. The first meets an output with nothing set
  // and fills in every value; the second meets the values the first one left, which is why its
  // checks expect the old numbers.
  auto in = file("elf32-little"), out = file("elf32-little");
  ASSERT_TRUE(in && out);
  elf_file_data *i = zaf_elf_data(in.get()), *o = zaf_elf_data(out.get());
  i->header.flags = 0x5000400;
  i->header.ident[EI_OSABI] = 97;
  i->header.ident[EI_ABIVERSION] = 2;
  i->gp = 0x1234;
  EXPECT_TRUE(zaf_elf_copy_file_header_info(in.get(), out.get()));
  EXPECT_EQ(o->header.flags, 0x5000400u);
  EXPECT_EQ(o->header.ident[EI_OSABI], 97);
  EXPECT_EQ(o->header.ident[EI_ABIVERSION], 2);
  EXPECT_EQ(o->gp, 0x1234u);
  // Flags once set stay; a zero ABI version is not copied.
  i->header.flags = 7;
  i->header.ident[EI_ABIVERSION] = 0;
  EXPECT_TRUE(zaf_elf_copy_file_header_info(in.get(), out.get()));
  EXPECT_EQ(o->header.flags, 0x5000400u);
  EXPECT_EQ(o->header.ident[EI_ABIVERSION], 2);
}

// Installs header arrays on files that have none, for the header-link code.
struct headers {
  // ptrs holds the addresses of the elements of recs, so recs must not grow after construction,
  // and a copy of the whole object would still point into the original. Changing fields of a
  // record in place is fine and is seen through both.
  std::vector<elf_shdr_rec> recs;
  std::vector<elf_shdr_rec *> ptrs;
  explicit headers(std::vector<elf_shdr_rec> r) : recs(std::move(r)) {
    for (auto &h : recs) ptrs.push_back(&h);
  }
  // Lends the arrays to the file without handing them over: the file data points straight into
  // this object, which therefore has to live until remove() has run.
  void install(zaf_file *f) {
    zaf_elf_data(f)->section_headers = ptrs.data();
    zaf_elf_data(f)->section_count = static_cast<uint32_t>(ptrs.size());
  }
  // Clears the pointer and the count together. The tests declare their headers objects after the
  // files, so the objects die first; without this call the files would be closed while
  // section_headers points at freed memory.
  static void remove(zaf_file *f) {
    zaf_elf_data(f)->section_headers = nullptr;
    zaf_elf_data(f)->section_count = 0;
  }
};

// Fields without a parameter, such as the address, the file offset and the section pointer, stay
// zero, so two records differ just where a test makes them differ. The default alignment applies
// to the null entry hdr(0, 0, 0) as well.
elf_shdr_rec hdr(uint32_t type, uint64_t flags, uint64_t size, uint32_t link = 0, uint32_t info = 0,
                 uint64_t align = 4, uint64_t entsize = 0) {
  elf_shdr_rec h{};
  h.type = type;
  h.flags = flags;
  h.size = size;
  h.link = link;
  h.info = info;
  h.addralign = align;
  h.entsize = entsize;
  return h;
}

TEST_F(ElfCopy, LinksAreMappedThroughMatchingOutputHeaders) {
  auto in = file(), out = file();
  ASSERT_TRUE(in && out);
  // Input: 1 .text, 2 .rel.text (link 3, info 1 with SHF_INFO_LINK), 3 .symtab, 4 .strtab.
  headers ih({hdr(0, 0, 0), hdr(SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x40),
              hdr(SHT_REL, SHF_INFO_LINK, 0x10, 3, 1, 4, 8), hdr(SHT_SYMTAB, 0, 0x40, 4, 2, 4, 16),
              hdr(SHT_STRTAB, 0, 0x20, 0, 0, 1), hdr(SHT_NOTE, SHF_ALLOC, 0x20)});
  // Output: the same set in another order and with other table sizes.
  headers oh({hdr(0, 0, 0), hdr(SHT_STRTAB, 0, 0x30, 0, 0, 1), hdr(SHT_SYMTAB, 0, 0x50, 0, 0, 4, 16),
              hdr(SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x40), hdr(SHT_REL, 0, 0x10, 0, 0, 4, 8)});
  ih.install(in.get());
  oh.install(out.get());
  const elf_backend_ops *backend = zaf_elf_backend(out.get());
  // The last argument is the input's own index or 0, and the output entry at that place may be
  // something else: output 3 is the code, yet the symbol table is found at 2. A different size
  // (0x40 against 0x50) or a missing SHF_INFO_LINK, as on the output's relocation header, does not
  // prevent a match.
  EXPECT_EQ(zaf_elf_find_output_shdr(out.get(), &ih.recs[3], 3), 2u);
  EXPECT_EQ(zaf_elf_find_output_shdr(out.get(), &ih.recs[1], 1), 3u);
  EXPECT_EQ(zaf_elf_find_output_shdr(out.get(), &ih.recs[2], 0), 4u);
  // Input 2 says link 3 and info 1. Input 3 is the symbol table, which sits at output 2, and input
  // 1 is the code, which sits at output 3, so the output header receives 2 and 3. SHF_INFO_LINK is
  // switched on in a header whose flags were 0, because its info now holds a section index.
  EXPECT_TRUE(zaf_elf_copy_shdr_links(in.get(), out.get(), &ih.recs[2], &oh.recs[4], 4, backend));
  EXPECT_EQ(oh.recs[4].link, 2u);
  EXPECT_EQ(oh.recs[4].info, 3u);
  EXPECT_TRUE(oh.recs[4].flags & SHF_INFO_LINK);
  EXPECT_TRUE(zt::recorded_messages.empty());

  // A link with no matching output header, and one beyond the input's count.
  elf_shdr_rec lost = hdr(SHT_PROGBITS, 0, 4, 5, 7);
  // Input 5 is the note section, which has no counterpart in the output. The call reports that and
  // still returns true, with info 7 carried over, so a true result does not mean that the link was
  // set.
  elf_shdr_rec target = hdr(SHT_PROGBITS, 0, 4);
  EXPECT_TRUE(zaf_elf_copy_shdr_links(in.get(), out.get(), &lost, &target, 5, backend));
  EXPECT_EQ(target.info, 7u);  // without SHF_INFO_LINK copied as it is
  // The input has six headers, so link 9 lies outside the table and must be refused before it is
  // used as an index. The 6 in the resulting message is the output index passed in, not the link.
  elf_shdr_rec bad = hdr(SHT_PROGBITS, 0, 4, 9);
  EXPECT_FALSE(zaf_elf_copy_shdr_links(in.get(), out.get(), &bad, &target, 6, backend));
  ASSERT_EQ(zt::recorded_messages.size(), 2u);
  EXPECT_NE(zt::recorded_messages[0].find(": failed to find link section for section 5"), std::string::npos);
  EXPECT_NE(zt::recorded_messages[1].find(": invalid sh_link field (9) in section number 6"), std::string::npos);

  // A NOBITS output header takes the input's zero fields.
  elf_shdr_rec nobits = hdr(SHT_NOBITS, 0, 4, 0, 5);
  EXPECT_TRUE(zaf_elf_copy_shdr_links(in.get(), out.get(), &ih.recs[3], &nobits, 7, backend));
  EXPECT_EQ(nobits.link, 4u);
  EXPECT_EQ(nobits.info, 5u);
  headers::remove(in.get());
  headers::remove(out.get());
}

TEST_F(ElfCopy, NullHeaderIsAnAssertion) {
  auto out = file();
  ASSERT_TRUE(out);
  // Index 0 is the null section header, so it can serve as the "not found" answer. The bad call is
  // noted as an assertion and execution goes on to return that answer.
  EXPECT_EQ(zaf_elf_find_output_shdr(out.get(), nullptr, 1), 0u);
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
}

// A processor-specific output header with no match reaches the backend hook
// with a null input header.
const elf_shdr_rec *hook_input = reinterpret_cast<const elf_shdr_rec *>(1);
int hook_calls = 0;
// Stores what it was given for the test to inspect. hook_input starts out as the non-null address
// 1, so finding null there later proves that the hook ran and wrote it. Returning false does not
// make the header copy fail; the test expects that call to succeed.
bool record_hook(zaf_file *, zaf_file *, const elf_shdr_rec *input, elf_shdr_rec *) {
  hook_calls++;
  hook_input = input;
  return false;
}

TEST_F(ElfCopy, UnmatchedProcessorHeaderReachesTheHookWithoutInput) {
  // A copy of the ARM backend with one hook replaced, and below it a copy of the target vector
  // that points to this backend. Both are static so that they outlive every use through the file's
  // target pointer, and the backend comes first because the vector stores its address.
  static const elf_backend_ops backend = [] {
    elf_backend_ops b = elf32_arm_backend;
    b.copy_special_section_fields = record_hook;
    return b;
  }();
  static const zaf_target_ops vector = [] {
    zaf_target_ops v = zaf_elf32_littlearm_vec;
    v.format_private = &backend;
    return v;
  }();
  auto in = file(), out = file();
  ASSERT_TRUE(in && out);
  out->target = &vector;
  zaf_sect *s = section(out.get(), ".ARM.special", RO);
  headers ih({hdr(0, 0, 0), hdr(SHT_PROGBITS, SHF_ALLOC, 8)});
  // Size and flags agree with the input's header, but the types, SHT_PROGBITS and 0x70000005, do
  // not, so output header 1 finds no partner. The null entry at index 0 must not reach the hook
  // either: one call is expected for two headers.
  headers oh({hdr(0, 0, 0), hdr(0x70000005, SHF_ALLOC, 8)});
  oh.recs[1].section = s;
  ih.install(in.get());
  oh.install(out.get());
  hook_calls = 0;
  EXPECT_TRUE(zaf_elf_copy_file_header_info(in.get(), out.get()));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_input, nullptr);
  headers::remove(in.get());
  headers::remove(out.get());
  // The file goes back to the vector it was opened with before it is closed at the end of the
  // test.
  out->target = &zaf_elf32_littlearm_vec;
}

// ---- Sections ----------------------------------------------------------------------------

TEST_F(ElfCopy, SectionSetUpTakesTypeFlagsGroupAndLinkOrder) {
  auto in = file(), out = file();
  ASSERT_TRUE(in && out);
  zaf_sect *is = section(in.get(), ".ARM.exidx", RO);
  zaf_sect *text = section(in.get(), ".text", CODE);
  zaf_sect *group = section(in.get(), ".group", 0);
  zaf_sect *os = section(out.get(), ".ARM.exidx", RO);
  elf_sect_data *id = zaf_elf_section_data(is);
  // The input section is given every property at once: a processor-specific type, header flags
  // that the generic section flags do not express, a linked section and a group. One call then
  // shows which of them the copy carries over.
  id->header.type = 0x70000001;
  id->header.flags = SHF_ALLOC | SHF_LINK_ORDER | SHF_GROUP | 0x80000000u | SHF_COMPRESSED;
  id->header.entsize = 8;
  id->linked_to = text;
  id->group_section = group;
  id->group_signature = "key";
  // A group ring with a single member is closed by pointing the section at itself.
  id->next_in_group = is;
  is->use_rela = 1;
  elf_sect_data *od = zaf_elf_section_data(os);
  // The output already has a type, and the copy must still replace it with the input's. That
  // happens because both sections have the same generic flags, RO; the block further down shows
  // the case where they differ.
  od->header.type = SHT_PROGBITS;
  EXPECT_TRUE(zaf_elf_copy_section_info(in.get(), is, out.get(), os));
  EXPECT_EQ(od->header.type, 0x70000001u);
  EXPECT_EQ(od->header.entsize, 8u);
  EXPECT_EQ(od->header.flags & (SHF_LINK_ORDER | SHF_GROUP | 0x80000000u | SHF_COMPRESSED),
            SHF_LINK_ORDER | SHF_GROUP | 0x80000000u | SHF_COMPRESSED);
  // linked_to still names the section of the input file. Code that reads it from an output section
  // must not take it for a section of the output.
  EXPECT_EQ(od->linked_to, text);
  EXPECT_STREQ(od->group_signature, "key");
  EXPECT_TRUE(os->use_rela);

  // Different section flags keep the type to be chosen again; converting
  // for a link forgives the relocation and link-once bits.
  zaf_sect *other = section(out.get(), ".other", RO | ZAF_SECT_RELOC);
  // A null last argument means a plain copy. RO and RO plus ZAF_SECT_RELOC are different flags, so
  // the type stays 0. With the parameters of a final link the same pair counts as equal and the
  // type 0x70000001 is taken over, even though this is the same output section as in the first
  // call.
  EXPECT_TRUE(zaf_elf_init_section_copy(in.get(), is, out.get(), other, nullptr));
  EXPECT_EQ(zaf_elf_section_data(other)->header.type, 0u);
  zaf_link_params params{};
  params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  EXPECT_TRUE(zaf_elf_init_section_copy(in.get(), is, out.get(), other, &params));
  EXPECT_EQ(zaf_elf_section_data(other)->header.type, 0x70000001u);
  zaf_sect *converted = section(out.get(), ".converted", RO);
  // The flags are equal here, so the type is not in question; what changes is SHF_COMPRESSED,
  // which the plain copy above kept and a link drops.
  EXPECT_TRUE(zaf_elf_init_section_copy(in.get(), is, out.get(), converted, &params));
  EXPECT_FALSE(zaf_elf_section_data(converted)->header.flags & SHF_COMPRESSED);
}

TEST_F(ElfCopy, TableSectionsKeepTheirInfo) {
  auto in = file(), out = file();
  ASSERT_TRUE(in && out);
  struct row {
    uint32_t type;
    uint32_t expected_info;
  } rows[] = {{SHT_SYMTAB, 9}, {SHT_DYNSYM, 9}, {SHT_GNU_verdef, 9}, {SHT_GNU_verneed, 9}, {SHT_PROGBITS, 0}};
  // Each turn makes two new sections, both called "t". The fresh output header starts with info 0,
  // so the 9 can come from nowhere but the copy, and the SHT_PROGBITS row shows that info is not
  // copied for an ordinary section.
  for (const row &r : rows) {
    zaf_sect *is = section(in.get(), "t", 0), *os = section(out.get(), "t", 0);
    ASSERT_TRUE(is && os);
    zaf_elf_section_data(is)->header.type = r.type;
    zaf_elf_section_data(is)->header.info = 9;
    EXPECT_TRUE(zaf_elf_copy_section_info(in.get(), is, out.get(), os));
    EXPECT_EQ(zaf_elf_section_data(os)->header.info, r.expected_info) << r.type;
  }
}

// ---- Symbols ------------------------------------------------------------------------------

TEST_F(ElfCopy, ReservedIndexesOfAbsoluteSymbolsBecomeMarkers) {
  auto in = file(), out = file();
  ASSERT_TRUE(in && out);
  elf_file_data *d = zaf_elf_data(in.get());
  // Every special section of the input gets an index of its own, 3 to 7, so each row shows which
  // one was recognised. Two of them are stored indirectly: the string table is the link of the
  // symbol table header, and the extended index table comes from a list.
  d->symtab_index = 3;
  d->dynsym_index = 4;
  d->symtab_header.link = 5;
  d->header.shstrndx = 6;
  elf_shndx_rec shndx{};
  shndx.index = 7;
  d->shndx_list = &shndx;
  // The markers run from 0xffffff40 to 0xffffff44 in the order symbol table, dynamic symbol table,
  // string table, section name table, extended index table. Three rows must leave the output
  // alone: index 8 belongs to none of these, and index 6 does but the symbol is undefined or
  // synthetic.
  struct row {
    int32_t index;
    zaf_sect *section;
    uint32_t flags;
    uint32_t expected;
  } rows[] = {
      {3, &zaf_abs_section, 0, 0xffffff40u}, {4, &zaf_abs_section, 0, 0xffffff41u},
      {5, &zaf_abs_section, 0, 0xffffff42u}, {6, &zaf_abs_section, 0, 0xffffff43u},
      {7, &zaf_abs_section, 0, 0xffffff44u}, {8, &zaf_abs_section, 0, 1u},
      {6, &zaf_und_section, 0, 1u},          {6, &zaf_abs_section, ZAF_SYM_SYNTHETIC, 1u},
  };
  for (const row &r : rows) {
    elf_sym_wrap is{}, os{};
    is.owner = in.get();
    is.section = r.section;
    is.flags = r.flags;
    is.internal.shndx = r.index;
    os.owner = out.get();
    // 1 is no marker, so a row that still reads 1 afterwards shows that the copy stored nothing.
    os.internal.shndx = 1;
    EXPECT_TRUE(zaf_elf_copy_symbol_info(in.get(), &is, out.get(), &os));
    EXPECT_EQ(static_cast<uint32_t>(os.internal.shndx), r.expected) << r.index;
  }
  // The list entry is a local variable and must be unhooked before the file is closed.
  d->shndx_list = nullptr;
}

// ---- Groups -------------------------------------------------------------------------------

TEST_F(ElfCopy, RemovedMembersShrinkOrExcludeTheirGroup) {
  for (int removed_count : {1, 2, 3}) {
    auto in = file();
    ASSERT_TRUE(in);
    // The 16 bytes are the flag word and three member indexes of 4 bytes each.
    zaf_sect *group = section(in.get(), ".group", 0, 0, 16);
    zaf_elf_section_data(group)->header.type = SHT_GROUP;
    zaf_sect *members[3];
    for (auto &m : members) m = section(in.get(), ".text.f", CODE, 0, 4);
    // Members form a ring, 0 to 1 to 2 and back to 0. The group section itself is not part of the
    // ring; it just points at the first member.
    for (int i = 0; i < 3; i++) zaf_elf_section_data(members[i])->next_in_group = members[(i + 1) % 3];
    zaf_elf_section_data(group)->next_in_group = members[0];
    zaf_sect *kept = section(in.get(), "kept", 0);
    // A member counts as removed when its output section is the one passed to
    // zaf_elf_fixup_groups. The first removed_count members get that mark; for the rest a
    // different section is enough.
    for (int i = 0; i < 3; i++) members[i]->output_section = i < removed_count ? &zaf_abs_section : kept;
    EXPECT_TRUE(zaf_elf_fixup_groups(in.get(), &zaf_abs_section));
    // One removal leaves 12 bytes and two leave 8. With three gone the subtraction would give 4, a
    // lone flag word, but a group without members is excluded and its size becomes 0.
    const uint64_t expected = removed_count == 3 ? 0 : 16 - 4 * removed_count;
    EXPECT_EQ(group->size, expected) << removed_count;
    // raw_size keeps the old length, so the input's contents can still be read in full after size
    // has shrunk.
    EXPECT_EQ(group->raw_size, 16u);
    EXPECT_EQ((group->flags & ZAF_SECT_EXCLUDE) != 0, removed_count == 3);
  }
}

TEST_F(ElfCopy, RelocationHeadersInTheGroupCountToo) {
  auto in = file();
  ASSERT_TRUE(in);
  // Four words again, but made up differently: the flag word, .text.a, the relocation section of
  // .text.a, and .data.a.
  zaf_sect *group = section(in.get(), ".group", 0, 0, 16);
  zaf_elf_section_data(group)->header.type = SHT_GROUP;
  zaf_sect *a = section(in.get(), ".text.a", CODE, 0, 4);
  zaf_sect *b = section(in.get(), ".data.a", DATA, 0, 4);
  // SHF_GROUP on this header is what gives the relocation section an index word in the group,
  // although it is not in the next_in_group ring. A fix-up that counted ring members alone would
  // miss it.
  elf_shdr_rec rel = hdr(SHT_REL, SHF_GROUP | SHF_INFO_LINK, 8);
  zaf_elf_section_data(a)->rel_header.hdr = &rel;
  zaf_elf_section_data(a)->next_in_group = b;
  zaf_elf_section_data(b)->next_in_group = a;
  zaf_elf_section_data(group)->next_in_group = a;
  a->output_section = &zaf_abs_section;
  b->output_section = b;
  EXPECT_TRUE(zaf_elf_fixup_groups(in.get(), &zaf_abs_section));
  // Removing .text.a takes two words away, its own and that of its relocations: 16 - 8 = 8, which
  // is the flag word and .data.a. One member is left, so the group is not excluded.
  EXPECT_EQ(group->size, 8u);
  EXPECT_FALSE(group->flags & ZAF_SECT_EXCLUDE);
}

// ---- Sections in segments ---------------------------------------------------------------

TEST_F(ElfCopy, SectionInSegment) {
  auto f = file();
  ASSERT_TRUE(f);
  elf_phdr_rec load{};
  load.type = PT_LOAD;
  load.vaddr = load.paddr = 0x8000;
  // The part in the file ends at 0x8100 and the part in memory at 0x8200. The rows use both ends
  // to show which of them limits a section.
  load.filesz = 0x100;
  load.memsz = 0x200;
  elf_phdr_rec tls = load;
  tls.type = PT_TLS;
  struct row {
    const char *what;
    uint32_t flags;
    uint64_t vma, lma, size;
    const elf_phdr_rec *phdr;
    bool by_address;
    bool inside;
  } rows[] = {
      {"at the start", CODE, 0x8000, 0x8000, 0x100, &load, true, true},
      {"into memory size", DATA, 0x8100, 0x8100, 0x100, &load, true, true},
      {"past the end", DATA, 0x8100, 0x8100, 0x101, &load, true, false},
      {"below the base", DATA, 0x7fff, 0x7fff, 1, &load, true, false},
      {"by load address", DATA, 0x1000, 0x8000, 0x10, &load, false, true},
      {"by address, loaded elsewhere", DATA, 0x1000, 0x8000, 0x10, &load, true, false},
      {"TLS without contents at the end", ZAF_SECT_ALLOC | ZAF_SECT_TLS, 0x8200, 0x8200, 0x40, &load, true, true},
      {"TLS without contents in PT_TLS", ZAF_SECT_ALLOC | ZAF_SECT_TLS, 0x8200, 0x8200, 0x40, &tls, true, false},
  };
  // 0x8100 + 0x100 = 0x8200 is just inside the memory size, while one byte more, ending at 0x8201,
  // is outside. A TLS section without contents takes no room in a PT_LOAD, so it fits at the very
  // end; in PT_TLS its 0x40 bytes count, it would end at 0x8240, and the answer is no.
  for (const row &r : rows) {
    zaf_sect *s = section(f.get(), r.what, r.flags, r.vma, r.size);
    // The helper set lma to the address. Two rows need them apart, so that testing by load address
    // and testing by address give opposite answers for the same section.
    s->lma = r.lma;
    EXPECT_EQ(zaf_elf_section_in_segment(s, r.phdr, r.phdr->paddr, r.phdr->vaddr, 1, r.by_address), r.inside)
        << r.what;
  }
  // The address is 0x8000000000000000. Multiplied by the 4 passed below it wraps to 0 in 64 bits,
  // which equals the base addresses given, so unchecked arithmetic would put this section at the
  // start of the segment.
  zaf_sect *huge = section(f.get(), "huge", DATA, ~uint64_t{0} / 2 + 1, 1);
  EXPECT_FALSE(zaf_elf_section_in_segment(huge, &load, 0, 0, 4, true));
}

// ---- NaCl ---------------------------------------------------------------------------------

std::string describe(const zaf_file *file) {
  // One line describes the whole map, so a layout can be compared in one step: (F) and (H) mark
  // the file and program headers, and section names follow the colon. Other types than PT_LOAD
  // appear as decimal numbers, for example 2 for PT_DYNAMIC and 1685382482 for PT_GNU_RELRO. An
  // empty map gives an empty string.
  std::string out;
  for (const elf_segment_map *m = zaf_elf_data(file)->output->segment_map; m; m = m->next) {
    if (!out.empty()) out += ' ';
    out += m->p_type == PT_LOAD ? "LOAD" : std::to_string(m->p_type);
    if (m->includes_filehdr) out += "(F)";
    if (m->includes_phdrs) out += "(H)";
    for (uint32_t i = 0; i < m->count; i++) out += std::string(i ? "," : ":") + m->sections[i]->name;
  }
  return out;
}

TEST_F(ElfCopy, NaclPadsCodeToThePageAndMovesTheHeaders) {
  auto f = file();
  ASSERT_TRUE(f);
  f->target = &zaf_elf32_littlearm_nacl_vec;
  // The code ends at 0x10000 + 0x10010 = 0x20010, in the middle of a page. The read-only data
  // starts 0x100 bytes into its page, which leaves space in front of it for the headers.
  zaf_sect *text = section(f.get(), ".text", CODE, 0x10000, 0x10010);
  zaf_sect *data = section(f.get(), ".data", DATA, 0x30000, 0x10);
  zaf_sect *rodata = section(f.get(), ".rodata", RO, 0x40100, 0x10);
  // tail points at the link to fill in next, first the list head and then each segment's next
  // field, so the segments end up in the order of the loop.
  elf_segment_map **tail = &zaf_elf_data(f.get())->output->segment_map;
  for (zaf_sect *s : {text, data, rodata}) {
    elf_segment_map *m = _zaf_elf_new_segment(f.get(), 1);
    ASSERT_NE(m, nullptr);
    m->p_type = PT_LOAD;
    m->sections[0] = s;
    m->count = 1;
    // The code segment starts with both headers, and the rule has to take them away from it.
    if (s == text) m->includes_filehdr = m->includes_phdrs = 1;
    *tail = m;
    tail = &m->next;
  }
  EXPECT_TRUE(zaf_elf_nacl_modify_segment_map(f.get(), nullptr));
  // The headers skip the writable .data load and go to the read-only one, and the code load moves
  // to the end. The name .text appears twice because the fill section bears it as well.
  EXPECT_EQ(describe(f.get()), "LOAD:.data LOAD(F)(H):.rodata LOAD:.text,.text");
  const elf_segment_map *last = zaf_elf_data(f.get())->output->segment_map->next->next;
  ASSERT_EQ(last->count, 2u);
  const zaf_sect *fill = last->sections[1];
  // The fill starts where the code ends, at 0x20010, and reaches the page end at 0x21000, hence
  // 0xff0 bytes. It belongs to no file: code that walks the sections of a segment must expect a
  // null owner.
  EXPECT_EQ(fill->vma, 0x20010u);
  EXPECT_EQ(fill->size, 0xff0u);
  EXPECT_EQ(fill->owner, nullptr);
  EXPECT_EQ(fill->flags,
            ZAF_SECT_LINKER_MADE | ZAF_SECT_CODE | ZAF_SECT_READONLY | ZAF_SECT_LOAD | ZAF_SECT_ALLOC);
  EXPECT_EQ(zaf_elf_section_data(fill)->header.flags, SHF_ALLOC | SHF_EXECINSTR);
  f->target = &zaf_elf32_littlearm_vec;
}

TEST_F(ElfCopy, NaclLeavesRelocatableAndSharedOutputs) {
  auto f = file();
  ASSERT_TRUE(f);
  // The section ends in the middle of a page, so a fill would show up if the rule were applied.
  // The second output kind runs on the map left by the first, which works because neither changes
  // it.
  zaf_sect *text = section(f.get(), ".text", CODE, 0x10000, 0x10);
  elf_segment_map *m = _zaf_elf_new_segment(f.get(), 1);
  ASSERT_NE(m, nullptr);
  m->p_type = PT_LOAD;
  m->sections[0] = text;
  m->count = 1;
  zaf_elf_data(f.get())->output->segment_map = m;
  for (uint64_t kind : {uint64_t{ZAF_LINK_RELOCATABLE}, uint64_t{ZAF_LINK_SHARED}}) {
    zaf_link_params params{};
    params.output_kind = kind;
    EXPECT_TRUE(zaf_elf_nacl_modify_segment_map(f.get(), &params));
    EXPECT_EQ(describe(f.get()), "LOAD:.text");
  }
}

TEST_F(ElfCopy, NaclMovesALowerLoadInFrontOfTheHeaderCarrier) {
  auto f = file();
  ASSERT_TRUE(f);
  f->target = &zaf_elf32_littlearm_nacl_vec;
  elf_file_data *d = zaf_elf_data(f.get());
  // Map: PHDR, LOAD(F) at 0x30000, LOAD at 0x40000, LOAD at 0x10000.
  const uint64_t types[] = {PT_PHDR, PT_LOAD, PT_LOAD, PT_LOAD};
  // Entry i of these tables describes both program header i and map entry i. The load at 0x10000
  // lies below the one that carries the file header at 0x30000, and that is the order the rule has
  // to mend.
  const uint64_t addresses[] = {0x30034, 0x30000, 0x40000, 0x10000};
  elf_phdr_rec phdrs[4]{};
  elf_segment_map **tail = &d->output->segment_map;
  for (int i = 0; i < 4; i++) {
    // The segments need no sections here. The address put into p_vaddr_offset serves as a label by
    // which the test can follow each map entry to its new place.
    elf_segment_map *m = _zaf_elf_new_segment(f.get(), 0);
    ASSERT_NE(m, nullptr);
    m->p_type = static_cast<uint32_t>(types[i]);
    m->p_vaddr_offset = addresses[i];
    m->includes_filehdr = i == 1;
    phdrs[i].type = types[i];
    phdrs[i].vaddr = addresses[i];
    *tail = m;
    tail = &m->next;
  }
  d->program_headers = phdrs;
  d->header.phnum = 4;
  std::vector<uint64_t> order, map_order;
  // A segment map the link was given keeps its order.
  zaf_link_params given{};
  given.had_segment_map = 1;
  EXPECT_TRUE(zaf_elf_nacl_modify_program_headers(f.get(), &given));
  for (const elf_phdr_rec &p : phdrs) order.push_back(p.vaddr);
  EXPECT_EQ(order, (std::vector<uint64_t>{0x30034, 0x30000, 0x40000, 0x10000}));
  order.clear();
  // The load at 0x10000 moves in front of the header carrier, the two loads it passes shift back
  // by one, and PT_PHDR stays first. The map has to be reordered in the same way, because map
  // entry i and program header i describe one segment.
  EXPECT_TRUE(zaf_elf_nacl_modify_program_headers(f.get(), nullptr));
  for (const elf_phdr_rec &p : phdrs) order.push_back(p.vaddr);
  for (const elf_segment_map *m = d->output->segment_map; m; m = m->next) map_order.push_back(m->p_vaddr_offset);
  EXPECT_EQ(order, (std::vector<uint64_t>{0x30034, 0x10000, 0x30000, 0x40000}));
  EXPECT_EQ(map_order, order);
  // phdrs is a local array, so the file must let go of it, and of the count that goes with it,
  // before it is closed.
  d->program_headers = nullptr;
  d->header.phnum = 0;
  d->output->segment_map = nullptr;
  f->target = &zaf_elf32_littlearm_vec;
}

TEST_F(ElfCopy, NaclExecutableIsWrittenWithItsCodeFill) {
  const std::string path = dir_.path() + "/nacl.elf";
  zt::file_ptr f(zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1));
  ASSERT_TRUE(f && zaf_declare_format(f.get(), ZAF_FORMAT_OBJECT));
  // The vector is exchanged before there are any sections and is not put back in this test,
  // because the file has to be written under the NaCl rules when it is closed.
  f->target = &zaf_elf32_littlearm_nacl_vec;
  f->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
  zaf_sect *text = section(f.get(), ".text", CODE, 0x10000, 0x10010);
  zaf_sect *rodata = section(f.get(), ".rodata", RO, 0x30100, 0x10);
  zaf_sect *exidx = section(f.get(), ".ARM.exidx", RO, 0x30110, 8);
  ASSERT_TRUE(text && rodata && exidx);
  zaf_elf_section_data(exidx)->linked_to = text;
  // Code is 0xaa and data 0x55, neither of them zero, so the checks on the image can tell the end
  // of the code from the fill behind it.
  const std::vector<unsigned char> code(0x10010, 0xaa), data(0x10, 0x55);
  ASSERT_TRUE(zaf_section_write_contents(f.get(), text, code.data(), 0, code.size()));
  ASSERT_TRUE(zaf_section_write_contents(f.get(), rodata, data.data(), 0, data.size()));
  ASSERT_TRUE(zaf_section_write_contents(f.get(), exidx, data.data(), 0, 8));
  // Closing is what writes the headers and the segments. release() gives the pointer up first, so
  // that f does not close the same file again.
  ASSERT_TRUE(zaf_close_file(f.release()));

  const std::string image = zt::read_file(path);
  const zt::elf32_headers h = zt::read_elf32(image);
  // The checker returns its findings as strings; comparing with an empty list makes a failure
  // print them.
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  const zt::elf32_section *t = section_named(h, ".text"), *r = section_named(h, ".rodata");
  ASSERT_TRUE(t && r);
  // The code segment runs to the page end; the 0xff0 bytes after the code
  // are the code fill (zeros for ARM).
  bool padded = false;
  // 0x20010 rounded up to the page is 0x21000. The test uses filesz rather than memsz, so the fill
  // has to be present in the file itself.
  for (const zt::elf32_segment &p : h.segments)
    if (p.type == PT_LOAD && p.vaddr <= 0x10000 && p.vaddr + p.filesz == 0x21000) padded = true;
  EXPECT_TRUE(padded);
  // 0x10010 bytes of code and 0xff0 of fill make 0x11000. Without this check the accesses below
  // could run past the end of a short image.
  ASSERT_GE(image.size(), size_t{t->offset} + 0x11000);
  EXPECT_EQ(static_cast<unsigned char>(image[t->offset + 0x1000f]), 0xaa);
  EXPECT_EQ(image.substr(t->offset + 0x10010, 0xff0), std::string(0xff0, '\0'));
  // The read-only data segment carries the headers, with its data intact.
  bool carrier = false;
  int exidx_segments = 0;
  for (const zt::elf32_segment &p : h.segments) {
    // File offset 0 means that the segment holds the file header. 0x30118 is the end of .ARM.exidx
    // (0x30110 + 8), so the segment has to span both read-only sections.
    if (p.type == PT_LOAD && p.offset == 0 && p.vaddr <= 0x30100 && p.vaddr + p.memsz >= 0x30118) carrier = true;
    if (p.type == PT_ARM_EXIDX && p.vaddr == 0x30110 && p.memsz == 8) exidx_segments++;
  }
  EXPECT_TRUE(carrier);
  EXPECT_EQ(image.substr(r->offset, 0x10), std::string(0x10, '\x55'));
  // The exception index got its program header before the NaCl rules ran.
  EXPECT_EQ(exidx_segments, 1);
}

// ---- Rewritten segment layout -----------------------------------------------------------

struct phdr_row {
  // The rows below are positional, so the order of these fields matters. It is the order of an
  // ELF32 program header without its flags, which the test sets to PF_R for every row.
  uint64_t type, offset, vaddr, paddr, filesz, memsz, align;
};
struct sect_row {
  const char *name;
  uint32_t type;
  uint64_t offset, vma, lma, size;
  // An exponent: 2 stands for an alignment of 4 bytes, 0 for none.
  uint32_t power;
  // When false, no output section is made and the input keeps the absolute section as its output
  // section, which marks it as removed.
  bool kept;
};

// Rewrites the layout of an input with the given program headers (file
// header and one program header at offset 0 are in the first) and sections;
// removed sections force the rewrite.  The output sections are made in the
// order given by out_order (indexes into sections; all kept ones by default).
struct rewrite_case {
  const char *what;
  std::vector<phdr_row> phdrs;
  std::vector<sect_row> sections;
  const char *expected;  // describe(); null: the copy fails with failure
  zaf_status failure;
  std::vector<int> out_order;
  bool paddr_zero;  // the backend writes p_paddr as 0: no direct copy
};

TEST_F(ElfCopy, RewrittenLayoutMergesAdjustsAndSplitsSegments) {
  // In the first case the loads cover 0x8000 to 0x8200 and 0x8100 to 0x8300, so they overlap and
  // become one. In the second, 0x8000 to 0x8100 and 0x9000 to 0x9200 do not touch. In the third a
  // single load is cut in two, because .a ends at 0x8010 and .b starts at 0x28000, many 0x1000
  // pages later.
  const rewrite_case cases[] = {
      {"overlapping loads merge",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x200, 0x200, 0x1000},
        {PT_LOAD, 0x1100, 0x8100, 0x8100, 0x200, 0x200, 0x1000}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x100, 2, true},
        {".b", SHT_PROGBITS, 0x1200, 0x8200, 0x8200, 0x100, 2, true},
        {".gone", SHT_PROGBITS, 0x1100, 0x8100, 0x8100, 0x100, 2, false}},
       "LOAD:.a,.b", ZAF_E_OK, {}, false},
      {"loads apart stay apart",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000},
        {PT_LOAD, 0x2000, 0x9000, 0x9000, 0x200, 0x200, 0x1000}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x100, 2, true},
        {".b", SHT_PROGBITS, 0x2000, 0x9000, 0x9000, 0x100, 2, true},
        {".gone", SHT_PROGBITS, 0x2100, 0x9100, 0x9100, 0x100, 2, false}},
       "LOAD:.a LOAD:.b", ZAF_E_OK, {}, false},
      {"a section on a later page starts a further load",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x30000, 0x30000, 0x1000}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x10, 2, true},
        {".gone", SHT_PROGBITS, 0x1010, 0x8010, 0x8010, 0x10, 2, false},
        {".b", SHT_PROGBITS, 0x21000, 0x28000, 0x28000, 0x10, 2, true}},
       "LOAD:.a LOAD:.b", ZAF_E_OK, {}, false},
      {"an interpreter header without addresses takes its section's, relro goes",
       {{PT_INTERP, 0x1000, 0, 0, 0x13, 0x13, 1},
        {PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000},
        {PT_GNU_RELRO, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 1}},
       {{".interp", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x13, 0, true},
        {".gone", SHT_PROGBITS, 0x1020, 0x8020, 0x8020, 0x10, 2, false}},
       "3:.interp LOAD:.interp", ZAF_E_OK, {}, false},
      {"a note header takes the notes its file range holds",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000}, {PT_NOTE, 0x1000, 0, 0, 0x20, 0x20, 4}},
       {{".note.a", SHT_NOTE, 0x1000, 0x8000, 0x8000, 0x20, 2, true},
        {".gone", SHT_PROGBITS, 0x1020, 0x8020, 0x8020, 0x10, 2, false}},
       "LOAD:.note.a 4:.note.a", ZAF_E_OK, {}, false},
      {"a dynamic header takes an empty section at its start only when it is .dynamic",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000}, {PT_DYNAMIC, 0x1010, 0x8010, 0x8010, 0x10, 0x10, 4}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x10, 2, true},
        {".empty", SHT_PROGBITS, 0x1010, 0x8010, 0x8010, 0, 2, true},
        {".dynamic", SHT_PROGBITS, 0x1010, 0x8010, 0x8010, 0, 2, true},
        {".gone", SHT_PROGBITS, 0x1020, 0x8020, 0x8020, 0x10, 2, false}},
       "LOAD:.a,.empty,.dynamic 2:.dynamic", ZAF_E_OK, {}, false},
      {"the first section must start the segment",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x2000, 0x2000, 0x1000}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x100, 2, true},
        {".b", SHT_PROGBITS, 0x2000, 0x9000, 0x9000, 0x100, 2, true},
        {".gone", SHT_PROGBITS, 0x1100, 0x8100, 0x8100, 0x100, 2, false}},
       nullptr, ZAF_E_CANNOT_HANDLE, {1, 0}, false},
      {"a split load whose headers no longer fit in front of its first section",
       {{PT_LOAD, 0, 0x8000, 0x8000, 0x30000, 0x30000, 0x1000}},
       {{".a", SHT_PROGBITS, 0x54, 0x8054, 0x8054, 0x10, 2, true},
        {".gone", SHT_PROGBITS, 0x64, 0x8064, 0x8064, 0x10, 2, false},
        {".b", SHT_PROGBITS, 0x20000, 0x28000, 0x28000, 0x10, 2, true}},
       nullptr, ZAF_E_BAD_VALUE, {}, false},
      {"same vector, nothing removed: the direct copy keeps relro",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000},
        {PT_GNU_RELRO, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 1}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x100, 2, true}},
       "LOAD:.a 1685382482:.a", ZAF_E_OK, {}, false},
      {"a backend writing p_paddr as 0 refuses the direct copy",
       {{PT_LOAD, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 0x1000},
        {PT_GNU_RELRO, 0x1000, 0x8000, 0x8000, 0x100, 0x100, 1}},
       {{".a", SHT_PROGBITS, 0x1000, 0x8000, 0x8000, 0x100, 2, true}},
       "LOAD:.a", ZAF_E_OK, {}, true},
  };
  // Each turn builds a new pair of files, so no map or header carries over from one case to the
  // next. The note case depends on file offsets: its header has address 0, but offsets 0x1000 to
  // 0x1020 are exactly those of .note.a.
  for (const rewrite_case &c : cases) {
    // Declared first: the files are closed through them.
    zaf_target_ops target{};
    elf_backend_ops backend{};
    auto in = file(), out = file();
    ASSERT_TRUE(in && out);
    out->flags |= ZAF_FILE_PAGED;
    if (c.paddr_zero) {
      // Both files get the same changed copy of the vector. They still agree on the vector and
      // nothing is removed, so the flag alone decides that the segments are rewritten; the missing
      // PT_GNU_RELRO in the expected map shows it.
      target = *in->target;
      backend = *zaf_elf_backend(in.get());
      backend.flags |= ELF_BACKEND_PHDR_PADDR_ZERO;
      target.format_private = &backend;
      in->target = out->target = &target;
    }
    std::vector<elf_phdr_rec> phdrs;
    for (const phdr_row &r : c.phdrs) {
      elf_phdr_rec p{};
      p.type = r.type;
      p.flags = PF_R;
      p.offset = r.offset;
      p.vaddr = r.vaddr;
      p.paddr = r.paddr;
      p.filesz = r.filesz;
      p.memsz = r.memsz;
      p.align = r.align;
      phdrs.push_back(p);
    }
    elf_file_data *d = zaf_elf_data(in.get());
    // The file borrows the vector's storage. phdrs must not grow from here on, and the pointer is
    // cleared at the end of the turn, before the vector goes away.
    d->program_headers = phdrs.data();
    d->header.phnum = static_cast<uint32_t>(phdrs.size());
    // ELF32 sizes: a file header of 52 bytes followed by 32 bytes for each program header. One
    // program header ends at 84 = 0x54, exactly where the failing split case places .a. Splitting
    // needs a second one, which would end at 116 = 0x74, and so the headers no longer fit.
    d->header.phentsize = 32;
    d->header.phoff = 52;
    d->header.ehsize = 52;
    std::vector<zaf_sect *> inputs;
    for (const sect_row &r : c.sections) {
      zaf_sect *s = section(in.get(), r.name, RO, r.vma, r.size);
      ASSERT_NE(s, nullptr);
      s->lma = r.lma;
      s->align_power = r.power;
      elf_shdr_rec &h = zaf_elf_section_data(s)->header;
      h.type = r.type;
      h.flags = SHF_ALLOC;
      h.offset = r.offset;
      h.addr = r.vma;
      h.size = r.size;
      // Every input section starts out as removed; the loop over order below gives the kept ones a
      // real output section.
      s->output_section = &zaf_abs_section;
      inputs.push_back(s);
    }
    // Decides which output section is created first. With {1, 0} the section .b at 0x9000 comes
    // before .a, so the first section found does not start the segment at 0x8000, and the copy
    // gives up with ZAF_E_CANNOT_HANDLE.
    std::vector<int> order = c.out_order;
    if (order.empty())
      for (size_t i = 0; i < c.sections.size(); i++) order.push_back(static_cast<int>(i));
    for (int i : order) {
      if (!c.sections[i].kept) continue;
      zaf_sect *o = section(out.get(), c.sections[i].name, RO, inputs[i]->vma, inputs[i]->size);
      ASSERT_NE(o, nullptr);
      o->lma = inputs[i]->lma;
      o->align_power = inputs[i]->align_power;
      inputs[i]->output_section = o;
    }
    // Wipes the error of an earlier case, so that the code checked after a failure was set by this
    // very call.
    zaf_set_error(ZAF_E_OK);
    const bool ok = zaf_elf_copy_segment_layout(in.get(), out.get());
    if (c.expected) {
      EXPECT_TRUE(ok) << c.what;
      EXPECT_EQ(describe(out.get()), c.expected) << c.what;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(zaf_last_error(), c.failure) << c.what;
    }
    d->program_headers = nullptr;
    d->header.phnum = 0;
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// ---- VxWorks ------------------------------------------------------------------------------

TEST_F(ElfCopy, VxworksGottNames) {
  struct row {
    const char *name;
    bool gott;
  } rows[] = {{"__GOTT_BASE__", true}, {"__GOTT_INDEX__", true}, {"_GOTT_BASE__", false},
              {"_GOTT_INDEX__", false}, {"__GOTT_BASE_", false},  {"", false}};
  auto f = file();
  ASSERT_TRUE(f);
  // The comparison is exact. A name with one underscore fewer at either end is refused, and so is
  // the empty name, which must not count as a prefix of a match.
  for (const row &r : rows) EXPECT_EQ(zaf_elf_vxworks_is_gott_symbol(f.get(), r.name), r.gott) << r.name;
}

TEST_F(ElfCopy, VxworksGottSymbolsTurnWeakForPicSharedAndSharedInputs) {
  auto f = file();
  ASSERT_TRUE(f);
  struct row {
    uint64_t kind;
    bool shared_input;
    const char *name;
    bool weak;
  } rows[] = {
      {ZAF_LINK_FIXED_EXECUTABLE, false, "__GOTT_BASE__", false}, {ZAF_LINK_PIE, false, "__GOTT_BASE__", true},
      {ZAF_LINK_RELOCATABLE, false, "__GOTT_INDEX__", false},     {ZAF_LINK_SHARED, false, "__GOTT_INDEX__", true},
      {ZAF_LINK_FIXED_EXECUTABLE, true, "__GOTT_BASE__", true},   {ZAF_LINK_SHARED, false, "other", false},
  };
  // A GOTT name turns weak when the output is PIE or shared, or when the symbol comes from a
  // shared input, even in a fixed executable. A relocatable output keeps it global, and so does
  // any other name in a shared output.
  for (const row &r : rows) {
    zaf_link_params params{};
    params.output_kind = r.kind;
    // One file serves all the rows, so ZAF_FILE_DYNAMIC has to be taken off again or later rows
    // would also count as shared inputs.
    const uint32_t saved = f->flags;
    if (r.shared_input) f->flags |= ZAF_FILE_DYNAMIC;
    elf_sym_rec sym{};
    sym.info = elf_st_info(STB_GLOBAL, STT_OBJECT);
    const char *name = r.name;
    uint32_t flags = 0;
    EXPECT_TRUE(zaf_elf_vxworks_add_symbol_hook(f.get(), &params, &sym, &name, &flags, nullptr, nullptr));
    f->flags = saved;
    // Weakness is recorded twice, in the binding half of the symbol's info byte and in the generic
    // flags, and the two have to agree. The type half, STT_OBJECT, must survive the change of
    // binding.
    EXPECT_EQ(elf_st_bind(sym.info), r.weak ? STB_WEAK : STB_GLOBAL) << r.name << r.kind;
    EXPECT_EQ((flags & ZAF_SYM_WEAK) != 0, r.weak);
    EXPECT_EQ(elf_st_type(sym.info), STT_OBJECT);
  }
}

TEST_F(ElfCopy, VxworksTlsTagValues) {
  auto f = file();
  ASSERT_TRUE(f);
  // Asked before the file has either TLS section: a tag that is known later still gives false when
  // the section it describes does not exist.
  elf_dyn_rec none{0x60000010, 0};
  EXPECT_FALSE(zaf_elf_vxworks_tls_tag_value(f.get(), &none));
  zaf_sect *tdata = section(f.get(), ".tls_data", DATA, 0x9000, 0x40);
  tdata->align_power = 3;
  section(f.get(), ".tls_vars", DATA, 0xa000, 0x18);
  // For .tls_data the tags give the address 0x9000, the size 0x40 and the alignment, 1 << 3 = 8;
  // for .tls_vars the address 0xa000 and the size 0x18. The numbers are not contiguous: 0x60000014
  // lies between known tags and is refused, as is 0x6000000f, and then the value stays 0.
  struct row {
    int64_t tag;
    bool known;
    uint64_t value;
  } rows[] = {{0x60000010, true, 0x9000}, {0x60000011, true, 0x40},   {0x60000015, true, 8},
              {0x60000012, true, 0xa000}, {0x60000013, true, 0x18},   {0x60000014, false, 0},
              {0x6000000f, false, 0}};
  for (const row &r : rows) {
    elf_dyn_rec entry{r.tag, 0};
    EXPECT_EQ(zaf_elf_vxworks_tls_tag_value(f.get(), &entry), r.known) << r.tag;
    EXPECT_EQ(entry.value, r.value) << r.tag;
  }
}

TEST_F(ElfCopy, VxworksUnloadedPltRelocationsAreLinkedWhenWritten) {
  const std::string path = dir_.path() + "/vx.o";
  zt::file_ptr f(zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1));
  ASSERT_TRUE(f && zaf_declare_format(f.get(), ZAF_FORMAT_OBJECT));
  f->target = &zaf_elf32_littlearm_vxworks_vec;
  zaf_sect *plt = section(f.get(), ".plt", CODE, 0, 0x20);
  // Neither link nor info is set for this section; both must be worked out when the file is
  // written. It has no ZAF_SECT_ALLOC, so it does not become part of the loaded image.
  zaf_sect *unloaded = section(f.get(), ".rela.plt.unloaded", ZAF_SECT_READONLY | ZAF_SECT_CONTENTS, 0, 0x18);
  ASSERT_TRUE(plt && unloaded);
  // An ELF32 relocation with addend takes 12 bytes, so the 0x18 bytes are two entries.
  unloaded->entry_size = 12;
  zaf_elf_section_data(unloaded)->header.type = SHT_RELA;
  const std::vector<unsigned char> zeros(0x20);
  ASSERT_TRUE(zaf_section_write_contents(f.get(), plt, zeros.data(), 0, 0x20));
  ASSERT_TRUE(zaf_section_write_contents(f.get(), unloaded, zeros.data(), 0, 0x18));
  ASSERT_TRUE(zaf_close_file(f.release()));
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(path));
  uint32_t plt_index = 0, symtab_index = 0;
  // Points into h.sections, so h must stay unchanged while rela is in use.
  const zt::elf32_section *rela = nullptr;
  for (size_t i = 0; i < h.sections.size(); i++) {
    if (h.sections[i].name == ".plt") plt_index = static_cast<uint32_t>(i);
    if (h.sections[i].type == SHT_SYMTAB) symtab_index = static_cast<uint32_t>(i);
    if (h.sections[i].name == ".rela.plt.unloaded") rela = &h.sections[i];
  }
  ASSERT_NE(rela, nullptr);
  // Guards the last check: if .plt were missing from the file, plt_index would still be 0 and
  // would match an info field that had not been set.
  EXPECT_NE(plt_index, 0u);
  EXPECT_EQ(rela->link, symtab_index);
  EXPECT_EQ(rela->info, plt_index);
}

}  // namespace

// ---- Copies through the test driver ---------------------------------------------------------

namespace {

std::vector<uint32_t> group_sizes(const std::string &path) {
  // Sizes are in bytes and in section header order: 4 for the flag word and 4 for each member. An
  // excluded group has no header and so adds no entry.
  std::vector<uint32_t> out;
  for (const zt::elf32_section &s : zt::read_elf32(zt::read_file(path)).sections)
    if (s.type == SHT_GROUP) out.push_back(s.size);
  return out;
}

TEST(ElfCopyDriver, RemovingAGroupMemberShrinksItsGroup) {
  zt::temp_dir dir;
  const std::string out = dir.path() + "/g.o";
  // The member takes its relocation section with it: 8 bytes.
  zt::run_result r =
      zt::run(ZAF_TEST_DRIVER, {"copy", "--remove-section", ".ARM.exidx.text._Z5twicei", zt::fixture("groups-le.o"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(group_sizes(zt::fixture("groups-le.o")), (std::vector<uint32_t>{16, 16, 16}));
  // 16 - 4 - 4 = 8. The other two groups keep their 16 bytes, so the removal has not spread to
  // them.
  EXPECT_EQ(group_sizes(out), (std::vector<uint32_t>{8, 16, 16}));
  // Each remaining exception index still links to its own code.
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(out));
  int exidx = 0;
  for (const zt::elf32_section &s : h.sections) {
    if (s.type != 0x70000001) continue;
    exidx++;
    // Stops the test before a bad link can be used as an index in the line that follows.
    ASSERT_LT(s.link, h.sections.size());
    // The rest of the name says which code the index belongs to: .ARM.exidx.text.f goes with
    // .text.f, and the plain .ARM.exidx goes with .text.
    const std::string suffix = s.name.substr(std::string(".ARM.exidx").size());
    EXPECT_EQ(h.sections[s.link].name, suffix.empty() ? ".text" : suffix) << s.name;
  }
  EXPECT_EQ(exidx, 3);
  EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{});
}

// The second reader is optional. Without it the helpers and tests below return empty results or
// skip their comparison instead of failing.
bool readelf_available() { return access("/usr/bin/llvm-readelf", X_OK) == 0; }

// What llvm-readelf prints for one option, per file, from one run over all
// of them (it heads each file's part with "File: <path>" when given several).
std::map<std::string, std::vector<std::string>> readelf_each(const std::vector<std::string> &paths,
                                                             const char *option) {
  std::map<std::string, std::vector<std::string>> out;
  // Returns without starting the program, which would have no file to read.
  if (paths.empty()) return out;
  std::vector<std::string> args{option};
  args.insert(args.end(), paths.begin(), paths.end());
  zt::run_result r = zt::run("/usr/bin/llvm-readelf", args);
  EXPECT_EQ(r.status, 0) << option;
  EXPECT_EQ(r.err, "") << option;
  // With one file there is no "File: " line, so the whole output belongs to that path from the
  // start. With several, lines stays null until the first such line, and anything before it is
  // dropped. Pointers to values of a std::map stay valid while further entries are added.
  std::vector<std::string> *lines = paths.size() == 1 ? &out[paths[0]] : nullptr;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (paths.size() > 1 && line.rfind("File: ", 0) == 0) {
      if (lines && !lines->empty() && lines->back().empty()) lines->pop_back();  // the line before the next head
      // 6 is the length of "File: ". What remains has to be the path exactly as it was passed,
      // because callers look their results up by it.
      lines = &out[line.substr(6)];
    } else if (lines) {
      lines->push_back(line);
    }
  }
  // One entry per path: a file the reader passed over shows up here, and so would a path given
  // twice.
  EXPECT_EQ(out.size(), paths.size()) << option << r.out;
  return out;
}

// The COMDAT groups and their member names in llvm-readelf's -g listing,
// members sorted.
std::vector<std::string> groups_listed(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  std::vector<std::string> members;
  // Adds the collected members, sorted, to the last group in out and empties the list. It needs a
  // group to be there, so both calls check that out is not empty.
  auto flush = [&] {
    std::sort(members.begin(), members.end());
    for (const std::string &m : members) out.back() += " " + m;
    members.clear();
  };
  for (const std::string &line : lines) {
    if (line.rfind("COMDAT group section", 0) == 0) {
      if (!out.empty()) flush();
      // Keeping the text from the backquote onwards drops the section index in front of it, which
      // may differ between a file and its copy, and keeps the group's name and signature.
      out.push_back(line.substr(line.find('`')));
    } else if (line.find("]   ") != std::string::npos && line.find("[Index]") == std::string::npos) {
      // A member line reads like "[ 3]   .text.f"; the last word is the name, and the index is
      // left out. The column heading has the same shape and is excluded by its "[Index]".
      members.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  // No further heading follows the last group, so its members are added here.
  if (!out.empty()) flush();
  return out;
}

// The COMDAT groups and their member names as an independent reader lists
// them, members sorted; empty without the reader.
std::vector<std::string> readelf_groups(const std::string &path) {
  if (!readelf_available()) return {};
  // The map is a temporary that lives to the end of this statement. That is long enough, because
  // groups_listed returns strings of its own.
  return groups_listed(readelf_each({path}, "-g")[path]);
}

TEST(ElfCopyDriver, GroupsKeepTheirMembersByName) {
  zt::temp_dir dir;
  for (const char *name : {"groups-le.o", "groups-be.o"}) {
    const std::string out = dir.path() + "/" + name;
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", zt::fixture(name), out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(group_sizes(out), group_sizes(zt::fixture(name))) << name;
    // The sizes alone would not notice a member index that points at the wrong section, so the
    // names are compared too. Without the reader both sides are empty and the comparison holds.
    EXPECT_EQ(readelf_groups(out), readelf_groups(zt::fixture(name))) << name;
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << name;
  }
}

TEST(ElfCopyDriver, RemovingAGroupsMembersShrinksThenExcludesIt) {
  zt::temp_dir dir;
  // The group: .text.alone, its relocation section, .data.alone and
  // .rodata.alone (20 bytes with the flag word); nothing outside refers to it.
  struct row {
    // The flag word and four members make 20 bytes. Removing two members leaves 12. Removing
    // .text.alone as well takes its relocation section along, so three names empty the group, and
    // its section is missing from the copy.
    std::vector<std::string> removed;
    std::vector<uint32_t> sizes;
  } rows[] = {
      {{}, {20}},
      {{".data.alone", ".rodata.alone"}, {12}},
      {{".text.alone", ".data.alone", ".rodata.alone"}, {}},
  };
  for (const char *name : {"group-alone-le.o", "group-alone-be.o"})
    for (const row &c : rows) {
      const std::string out = dir.path() + "/g.o";
      std::vector<std::string> args{"copy"};
      for (const std::string &r : c.removed) args.insert(args.end(), {"--remove-section", r});
      args.push_back(zt::fixture(name));
      args.push_back(out);
      zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      ASSERT_EQ(r.status, 0) << name << r.err;
      EXPECT_EQ(group_sizes(out), c.sizes) << name << c.removed.size();
      // The second reader must see as many groups as there are sizes, that is one or none. Without
      // it the list is empty, hence the 0.
      EXPECT_EQ(readelf_groups(out).size(), readelf_available() ? c.sizes.size() : 0u) << name;
      EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << name;
    }
}

// The flags the generic section flags cannot hold (here SHF_GNU_RETAIN)
// reach the copy's headers: every section of the input keeps its sh_flags.
TEST(ElfCopyDriver, SectionsKeepTheFlagsTheirInputsGaveThem) {
  zt::temp_dir dir;
  auto flags_by_name = [](const std::string &path) {
    std::map<std::string, uint32_t> flags;
    // Sections are keyed by name, so of several with the same name the last one counts.
    for (const zt::elf32_section &s : zt::read_elf32(zt::read_file(path)).sections) flags[s.name] = s.flags;
    return flags;
  };
  // Each copy keeps every section's flags: the retain bit (an OS-specific
  // one), the compression bit of debug sections copied still compressed,
  // and the link-order bit of the exception index in a generic copy.
  struct row {
    const char *fixture;
    const char *vector;
    const char *section;
    uint32_t flags;
  } rows[] = {
      {"retain-le.o", nullptr, ".text.keep", SHF_ALLOC | SHF_EXECINSTR | SHF_GNU_RETAIN},
      {"retain-be.o", nullptr, ".data.keep", SHF_ALLOC | SHF_WRITE | SHF_GNU_RETAIN},
      {"locus-fs-v4-zlib.o", nullptr, ".debug_info", SHF_COMPRESSED},
      {"dwarf-v4-zlib.elf", nullptr, ".debug_line", SHF_COMPRESSED},
      {"demo-le.elf", "elf32-little", ".ARM.exidx", SHF_ALLOC | SHF_LINK_ORDER},
  };
  for (const row &c : rows) {
    const std::string out = dir.path() + "/" + c.fixture;
    std::vector<std::string> args{"copy"};
    // A null vector leaves the choice of the output target to the driver, as in a plain copy.
    if (c.vector) args.insert(args.end(), {"-O", c.vector});
    args.insert(args.end(), {zt::fixture(c.fixture), out});
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    ASSERT_EQ(r.status, 0) << c.fixture << r.err;
    const std::map<std::string, uint32_t> before = flags_by_name(zt::fixture(c.fixture)), after = flags_by_name(out);
    // Checks the input first. If the fixture lacked the special bit, equal flags before and after
    // would prove nothing.
    EXPECT_EQ(before.at(c.section), c.flags) << c.fixture;
    // The copy keeps its section names in a table of their own.
    for (const auto &[section, flags] : before) {
      ASSERT_TRUE(after.count(section)) << c.fixture << " " << section;
      EXPECT_EQ(after.at(section), flags) << c.fixture << " " << section;
    }
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << c.fixture;
  }
  // The exception index keeps its link to the code it describes.
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(dir.path() + "/demo-le.elf"));
  const zt::elf32_section *exidx = zt::section_named(h, ".ARM.exidx");
  ASSERT_NE(exidx, nullptr);
  ASSERT_LT(exidx->link, h.sections.size());
  EXPECT_EQ(h.sections[exidx->link].name, ".text");
}

TEST(ElfCopyDriver, CompressedDebugSectionsCopiedStillCompressedStillRead) {
  // The copy of an executable whose debug sections are compressed answers
  // as the original does.
  zt::temp_dir dir;
  const std::string out = dir.path() + "/copy.elf";
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", zt::fixture("dwarf-v4-zlib.elf"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> answers;
  // The original comes first, so answers[0] is the reference and answers[1] the copy.
  for (const std::string &file : {zt::fixture("dwarf-v4-zlib.elf"), out}) {
    zt::run_result l = zt::run(zt::bin("locus"), {"-f", "-e", file, "0x20168", "0x202d8"});
    EXPECT_EQ(l.status, 0) << file << l.err;
    answers.push_back(l.out);
  }
  // Makes sure that the reference names a function and a source file; two equally useless answers
  // would otherwise pass as equal.
  EXPECT_NE(answers[0].find("dl_plain\n/fx/src/dwarf-lines.c:"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], answers[0]);
}

TEST(ElfCopyDriver, ALinkOrderSectionWhoseLinkedSectionIsRemovedFails) {
  zt::temp_dir dir;
  const std::string out = dir.path() + "/e.elf";
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", "-O", "elf32-little", "--remove-section", ".text",
                                               zt::fixture("demo-le.elf"), out});
  EXPECT_NE(r.status, 0);
  // .ARM.exidx is a link-order section tied to .text. With .text removed there is no output index
  // to put in its sh_link, so the copy has to fail and name both sections rather than write a
  // broken link.
  EXPECT_NE(r.err.find("sh_link of section `.ARM.exidx' points to discarded section `.text'"), std::string::npos)
      << r.err;
}

// ---- Identity copies read by two readers --------------------------------------------------

std::vector<std::string> words_of(const std::string &line) {
  // Splits at any run of blanks, so column widths do not matter; an empty or blank line gives no
  // words.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joined(const std::vector<std::string> &words, size_t from, size_t to) {
  std::string out;
  // Joins the words from "from" up to but not including "to". A "to" beyond the end is cut off,
  // and a "from" beyond the end gives an empty string, so callers need not check lengths.
  for (size_t i = from; i < to && i < words.size(); i++) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What a copy keeps of a file as the independent reader shows it, one
// record per line: offsets, indexes and the rebuilt string and symbol tables
// aside, links and symbol sections by name, group members by name.
struct second_reading {
  // Separate lists let a failure show which kind of record changed. Sections, symbols and
  // relocations are stored sorted; segments and their mapping keep the order in which they were
  // printed.
  std::vector<std::string> header, sections, segments, mapping, symbols, relocs, groups;
  std::string attributes;
};

// llvm-readelf's lines per option and file.
using readelf_listings = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

second_reading read_second(const std::string &path, readelf_listings &listings) {
  // Looks up a listing that was fetched beforehand and does not run the reader. An option or file
  // without a listing gives an empty one, since operator[] creates it; this is also why listings
  // is not const.
  auto readelf_lines = [&](const std::string &file, const char *option) -> const std::vector<std::string> & {
    return listings[option][file];
  };
  second_reading out;
  bool little = false;
  for (const std::string &line : readelf_lines(path, "-h")) {
    for (const char *key : {"Class:", "Data:", "OS/ABI:", "ABI Version:", "Type:", "Machine:", "Entry point address:",
                            "Flags:"})
      if (line.find(key) != std::string::npos && line.find("Size of") == std::string::npos) out.header.push_back(line);
    little |= line.find("little endian") != std::string::npos;
  }
  // Sections: names by index first, then one record each.
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : readelf_lines(path, "-S")) {
    const size_t close = line.find(']');
    if (line.find("  [") != 0 || close == std::string::npos || line.find("[Nr]") != std::string::npos) continue;
    // Every listed section is added, the null one included, so the position in rows equals the
    // section index. name_at relies on that.
    rows.push_back(words_of(line.substr(close + 1)));
  }
  auto name_at = [&](const std::string &index) {
    const size_t i = std::stoul(index);
    // Turns an index into a name, because a copy may number its sections differently. Index 0
    // becomes "-", and an index out of range, or one whose row is too short, becomes "?" and the
    // number instead of an invalid access.
    return i == 0 ? std::string("-") : i < rows.size() && rows[i].size() >= 9 ? rows[i][0] : "?" + index;
  };
  for (size_t i = 1; i < rows.size(); i++) {
    std::vector<std::string> w = rows[i];
    // The words are name, type, address, offset, size, entry size, flags, link, info and
    // alignment. Blank flags leave nine of them, so an empty word goes in at position 6 to keep
    // link, info and alignment at 7, 8 and 9.
    if (w.size() == 9) w.insert(w.begin() + 6, "");  // no flags
    if (w.size() != 10) continue;
    const std::string &name = w[0], &type = w[1];
    if (name == ".shstrtab") continue;  // the input may keep section names in .strtab
    const bool rebuilt = name == ".symtab" || name == ".strtab";
    const bool relocations = type == "REL" || type == "RELA";
    // sh_info where it names a section, and the counts the copy carries over
    // (the rebuilt symbol table's aside); the writer marks every relocation
    // section's sh_info as a section index.
    std::string flags = w[6];
    const bool info_names = flags.find('I') != std::string::npos || relocations;
    if (relocations && flags.find('I') != std::string::npos) flags.erase(flags.find('I'), 1);
    const bool info_count = type == "DYNSYM" || type == "VERDEF" || type == "VERNEED";
    const std::string info = info_names ? name_at(w[8]) : info_count ? w[8] : "";
    // An entry size the writer gives by type (4 for a 32-bit GNU hash table).
    const std::string entsize = type == "GNU_HASH" ? "" : w[5];
    // The offset, w[3], is left out on purpose, because a copy may place sections elsewhere in the
    // file. The size is blank for the tables that the writer builds anew.
    out.sections.push_back(name + " " + type + " addr " + w[2] + " size " + (rebuilt ? "" : w[4]) + " es " + entsize +
                           " flags " + flags + " link " + name_at(w[7]) + " info " + info + " align " + w[9]);
  }
  out.sections = sorted(out.sections);
  bool in_headers = false, in_mapping = false;
  for (const std::string &line : readelf_lines(path, "-l")) {
    const std::vector<std::string> w = words_of(line);
    if (line.find("Program Headers:") == 0) in_headers = true;
    if (line.find("Section to Segment mapping:") != std::string::npos) in_headers = false, in_mapping = true;
    // Skips blank lines, the column heading and lines in brackets, such as the one that names the
    // interpreter.
    if (w.empty() || w[0] == "Type" || w[0][0] == '[') continue;
    // Flags may be printed as several words, "R E" for example, so they are taken as everything
    // between the memory size and the last word, which is the alignment. The file offset, w[1], is
    // left out.
    if (in_headers && w.size() >= 8)
      out.segments.push_back(w[0] + " " + joined(w, 2, 6) + " flags " + joined(w, 6, w.size() - 1) + " align " +
                             w.back());
    // Mapping lines start with the segment number; a line that starts with a word instead is
    // passed over. The sections of a segment are sorted, so their order in the listing does not
    // count.
    if (in_mapping && std::isdigit(static_cast<unsigned char>(w[0][0])))
      out.mapping.push_back(w[0] + ":" + joined(sorted(std::vector<std::string>(w.begin() + 1, w.end())), 0, w.size()));
  }
  std::string table;
  for (const std::string &line : readelf_lines(path, "-s")) {
    // Keeps the table's name in front of each symbol, so that a symbol present in both .symtab and
    // .dynsym gives two different records.
    if (line.find("Symbol table '") == 0) table = line.substr(0, line.find("' "));
    const std::vector<std::string> w = words_of(line);
    // A symbol line has at least eight words, the eighth being the name, so entries printed
    // without a name are left out, as are headings.
    if (w.size() < 8 || w[0].back() != ':' || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    // A numeric section index is replaced by the section's name; words such as ABS and UND stay as
    // they are. The symbol's own number, w[0], is not recorded.
    const std::string section = std::isdigit(static_cast<unsigned char>(w[6][0])) ? name_at(w[6]) : w[6];
    out.symbols.push_back(table + " " + joined(w, 7, w.size()) + " " + joined(w, 1, 6) + " " + section);
  }
  out.symbols = sorted(out.symbols);
  std::string section;
  for (const std::string &line : readelf_lines(path, "-r")) {
    // 20 is the length of "Relocation section '", so this cuts out the quoted name.
    if (line.find("Relocation section '") == 0) section = line.substr(20, line.find("' ") - 20);
    const std::vector<std::string> w = words_of(line);
    if (w.size() < 3 || w[2].find("R_ARM_") != 0) continue;
    // The info word, w[1], is left out because it contains the symbol's index, which changes when
    // the symbol table is rebuilt. The offset, the type and the symbol's value and name remain.
    out.relocs.push_back(section + " " + w[0] + " " + w[2] + " " + joined(w, 3, w.size()));
  }
  out.relocs = sorted(out.relocs);
  out.groups = groups_listed(readelf_lines(path, "-g"));
  if (little)
    for (const std::string &line : readelf_lines(path, "-A")) out.attributes += line + "\n";
  return out;
}

// What a copy keeps of a file as our own reader shows it: every line of the
// dump, with file offsets, group contents (member indexes) and the entry size
// the writer gives a GNU hash table aside, and the group sections first (the
// writer numbers them before the other sections).
std::vector<std::string> first_reading(const std::string &path) {
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"dump", path});
  EXPECT_EQ(r.status, 0) << path << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (size_t at = line.find(" offset 0x"); at != std::string::npos && line.rfind("segment ", 0) == 0)
      line.erase(at, line.find(' ', at + 1) - at);
    if (line.find(" type 0x11 ") != std::string::npos || line.find(" type 0x6ffffff6 ") != std::string::npos)
      line = line.substr(0, line.find(" entsize ")) + line.substr(line.find(" members") == std::string::npos
                                                                        ? line.size()
                                                                        : line.find(" members"));
    out.push_back(line);
  }
  // The partition is stable: group lines move to the front, and within both halves the order of
  // the dump is kept, so a real change of order is still noticed.
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string &line) { return line.find(" type 0x11 ") != std::string::npos; });
  return out;
}

// The lines only one side has: "-" the input's, "+" the copy's.
std::vector<std::string> differences(const std::vector<std::string> &before, const std::vector<std::string> &after) {
  // Compares how often each line occurs, not just whether it does. A line found twice before and
  // once after is listed as "-", "-" and "+". If the counts agree but the sequences do not, a
  // single "order differs" is returned.
  std::vector<std::string> out;
  for (const std::string &line : before)
    if (std::count(before.begin(), before.end(), line) != std::count(after.begin(), after.end(), line))
      out.push_back("-" + line);
  for (const std::string &line : after)
    if (std::count(before.begin(), before.end(), line) != std::count(after.begin(), after.end(), line))
      out.push_back("+" + line);
  if (out.empty() && before != after) out.push_back("order differs");
  return out;
}

TEST(ElfCopyDriver, IdentityCopiesReadTheSameToBothReaders) {
  zt::temp_dir dir;
  const bool second = readelf_available();
  if (!second) GTEST_LOG_(INFO) << "no llvm-readelf at /usr/bin: the second reader's comparison is left out";
  const std::vector<std::string> names = {"groups-le.o",      "groups-be.o",         "demo-le.o",
                                          "demo-be.o",        "relocs-debug-be.o",   "demo-le.elf",
                                          "demo-be.elf",      "execute-only-le.elf", "demo-relocs-le.elf",
                                          "versions-le.so",   "versions-be.so",      "versions-le.elf",
                                          "arm-syms-le.so"};
  std::vector<std::string> paths;  // each file's input, then its copy
  for (const std::string &name : names) {
    const std::string in = zt::fixture(name), out = dir.path() + "/" + name;
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", in, out});
    ASSERT_EQ(r.status, 0) << name << r.err;
    // An identity copy must not print anything, so a mere warning fails the test too.
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(differences(first_reading(in), first_reading(out)), std::vector<std::string>{}) << name;
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << name;
    // Input and copy are stored side by side: file i has its input at 2 * i and its copy at 2 * i
    // + 1, which the loop at the end relies on.
    paths.insert(paths.end(), {in, out});
  }
  if (!second) return;
  // The second reader goes over every input and copy at once, once per
  // listing; the attributes only of little-endian files.
  readelf_listings listings;
  // Six runs of the reader cover every file. The "-h" listing has to be there before the next
  // loop, which picks the little-endian files from it.
  for (const char *option : {"-h", "-S", "-l", "-s", "-r", "-g"}) listings[option] = readelf_each(paths, option);
  std::vector<std::string> little;
  for (const std::string &path : paths)
    for (const std::string &line : listings["-h"][path])
      if (line.find("little endian") != std::string::npos) little.push_back(path);
  listings["-A"] = readelf_each(little, "-A");
  for (size_t i = 0; i < names.size(); i++) {
    const std::string &name = names[i];
    const second_reading a = read_second(paths[2 * i], listings), b = read_second(paths[2 * i + 1], listings);
    // Guards against a listing that could not be parsed: two empty readings would agree on
    // everything.
    EXPECT_FALSE(a.sections.empty()) << name;
    // Goes through the lists by pointer to member, so each kind of record gets a comparison and a
    // failure message of its own.
    for (auto part : {&second_reading::header, &second_reading::sections, &second_reading::segments,
                      &second_reading::mapping, &second_reading::symbols, &second_reading::relocs,
                      &second_reading::groups})
      EXPECT_EQ(differences(a.*part, b.*part), std::vector<std::string>{}) << name;
    EXPECT_EQ(b.attributes, a.attributes) << name;
  }
}

// The program headers of a file apart from their file offsets and order,
// one line each.
std::vector<std::string> segments_apart_from_offsets(const std::string &path) {
  std::vector<std::string> out;
  for (const zt::elf32_segment &p : zt::read_elf32(zt::read_file(path)).segments) {
    char line[160];
    // The type comes first and is followed by a space, which lets a caller pick segments of one
    // type by the start of the line. Seven values of at most ten characters and their labels fit
    // well within the 160 bytes.
    snprintf(line, sizeof line, "%#x vaddr %#x paddr %#x filesz %#x memsz %#x flags %#x align %#x", p.type, p.vaddr,
             p.paddr, p.filesz, p.memsz, p.flags, p.align);
    out.push_back(line);
  }
  return out;  // in order: the program headers keep the input's order
}

TEST(ElfCopyDriver, ExecutablesAndSharedObjectsKeepTheirSegments) {
  zt::temp_dir dir;
  for (const char *name : {"demo-le.elf", "demo-be.elf", "demo-relocs-le.elf", "versions-le.so", "versions-be.so", "versions-be.elf",
                           "execute-only-le.elf"}) {
    const std::string out = dir.path() + "/" + name;
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"copy", zt::fixture(name), out});
    ASSERT_EQ(r.status, 0) << name << r.err;
    const auto before = segments_apart_from_offsets(zt::fixture(name));
    // An input read as having no segments would equal a copy without any, so it is ruled out
    // first.
    EXPECT_FALSE(before.empty()) << name;
    EXPECT_EQ(segments_apart_from_offsets(out), before) << name;
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << name;
  }
  // The copy of an executable with an exception-index segment has just that one.
  const auto demo = segments_apart_from_offsets(dir.path() + "/demo-le.elf");
  // The space after the number makes the match cover the whole type and not just its first digits.
  EXPECT_EQ(std::count_if(demo.begin(), demo.end(), [](const std::string &p) { return p.rfind("0x70000001 ", 0) == 0; }),
            1);
  // The execute-only code keeps a segment with the execute flag alone.
  const std::string out = dir.path() + "/execute-only-le.elf";
  bool execute_only = false;
  for (const zt::elf32_segment &p : zt::read_elf32(zt::read_file(out)).segments)
    execute_only |= p.type == PT_LOAD && p.flags == PF_X;
  EXPECT_TRUE(execute_only);
}

// Each program header of a file (the relro one aside: a rewritten layout
// leaves it to layout) with its type, flags and the allocated sections in its
// address range, leaving out the named ones; sorted.
std::vector<std::string> sections_by_segment(const std::string &path, const std::vector<std::string> &removed) {
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(path));
  std::vector<std::string> out;
  for (const zt::elf32_segment &p : h.segments) {
    if (p.type == PT_GNU_RELRO) continue;
    char line[64];
    snprintf(line, sizeof line, "%#x %#x:", p.type, p.flags);
    std::string text = line;
    for (const zt::elf32_section &s : h.sections) {
      // Empty sections are skipped because at a boundary they would fit two segments at once. The
      // removed names are skipped so that an untouched input can be listed as its copy should
      // look.
      if (!(s.flags & SHF_ALLOC) || s.size == 0 || std::find(removed.begin(), removed.end(), s.name) != removed.end())
        continue;
      // The ends are added up in 64 bits, since a 32-bit sum of address and size could wrap to a
      // small number near the top of the address space.
      if (s.addr >= p.vaddr && uint64_t{s.addr} + s.size <= uint64_t{p.vaddr} + p.memsz) text += " " + s.name;
    }
    out.push_back(text);
  }
  // A rewritten layout may order its program headers differently, so just the set of them is
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ElfCopyDriver, RewrittenSegmentsHoldTheRemainingSections) {
  zt::temp_dir dir;
  struct row {
    const char *fixture;
    std::vector<std::string> args;
    std::vector<std::string> removed;
  } rows[] = {
      {"demo-le.elf", {"--remove-section", ".rodata"}, {".rodata"}},
      {"demo-le.elf", {"-O", "elf32-little"}, {}},
      {"demo-be.elf", {"-O", "elf32-big"}, {}},
      {"versions-le.so", {"--remove-section", ".gnu.hash"}, {".gnu.hash"}},
      {"versions-be.elf", {"--remove-section", ".hash"}, {".hash"}},
      {"execute-only-le.elf", {"--remove-section", ".rodata"}, {".rodata"}},
  };
  for (const row &c : rows) {
    const std::string out = dir.path() + "/r.elf";
    std::vector<std::string> args{"copy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(zt::fixture(c.fixture));
    args.push_back(out);
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    ASSERT_EQ(r.status, 0) << c.fixture << r.err;
    // The input is listed without the removed sections and the copy with nothing left out. A
    // section that should be gone but is still in the copy therefore appears on one side and fails
    // the check.
    EXPECT_EQ(sections_by_segment(out, {}), sections_by_segment(zt::fixture(c.fixture), c.removed)) << c.fixture;
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << c.fixture;
  }
  // Splitting a shared object's loads at every gap (a generic vector's page
  // is one byte) needs more program headers than fit in front of its code.
  zt::run_result r =
      zt::run(ZAF_TEST_DRIVER, {"copy", "-O", "elf32-little", zt::fixture("versions-le.so"), dir.path() + "/v.so"});
  // Here failure is the expected result: the driver exits with 1 and says why, instead of writing
  // headers over the code.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not enough room for program headers"), std::string::npos) << r.err;
}

TEST(ElfCopyDriver, RemovedAllocatedSectionsLeaveEmptyLoadsWithAWarning) {
  zt::temp_dir dir;
  struct row {
    std::vector<std::string> args;
    const char *warning;
  } rows[] = {
      {{"--remove-section", ".data", "--remove-section", ".bss"},
       "warning: empty loadable segment detected at vaddr=0x301a0, is this intentional?"},
      {{"-O", "elf32-little", "--remove-section", ".text", "--remove-section", ".ARM.exidx"},
       "warning: empty loadable segment detected at vaddr=0x20148, is this intentional?"},
  };
  for (const row &c : rows) {
    const std::string out = dir.path() + "/e.elf";
    std::vector<std::string> args{"copy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(zt::fixture("demo-le.elf"));
    args.push_back(out);
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    // Emptying a segment is reported but is no error: the exit status stays 0, the warning gives
    // the segment's address, and the file written must still pass the layout check.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(zt::check_elf32_layout(zt::read_file(out)), std::vector<std::string>{}) << c.warning;
  }
}

}  // namespace
