// Stabs sections in links: two hand-written inputs sharing header blocks
// merged, the stabs of discarded code dropped, the edited sections and the
// merged strings written into a laid-out ARM output, offsets mapped; and
// string indexes that lead outside .stabstr.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/zaf/link/link_output.h"
#include "zaf/link/stabs.h"

namespace {

constexpr uint8_t N_FUN = 0x24, N_SO = 0x64, N_LSYM = 0x80, N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2;
constexpr uint8_t N_SLINE = 0x44, N_LCSYM = 0x28;

struct stab {
  uint8_t type;
  std::string text;
  uint32_t value;
  uint16_t desc;
  bool operator==(const stab &) const = default;
};

std::ostream &operator<<(std::ostream &o, const stab &s) {
  return o << "{" << int{s.type} << " \"" << s.text << "\" " << s.value << " " << s.desc << "}";
}

uint32_t u32(const std::string &bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
         static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Entries of a written .stab with their strings from the written .stabstr.
std::vector<stab> decode(const std::string &stabs, const std::string &strings) {
  std::vector<stab> out;
  for (size_t at = 0; at + 12 <= stabs.size(); at += 12) {
    uint32_t index = u32(stabs, at);
    std::string text = index < strings.size() ? std::string(strings.c_str() + index) : "<bad>";
    out.push_back({static_cast<uint8_t>(stabs[at + 4]), text, u32(stabs, at + 8),
                   static_cast<uint16_t>(static_cast<uint8_t>(stabs[at + 6]) | static_cast<uint8_t>(stabs[at + 7]) << 8)});
  }
  return out;
}

// The sum of a text's characters as signed chars.
uint32_t sum_of(const std::string &text) {
  int64_t sum = 0;
  for (char c : text) sum += static_cast<signed char>(c);
  return static_cast<uint32_t>(sum);
}

// The deleted-test of the link: the cookie is the set of deleted places.
bool deleted(uint64_t offset, void *cookie) { return static_cast<std::set<uint64_t> *>(cookie)->count(offset) != 0; }

class stabs_test : public zt::link_output_test {
 protected:
  void TearDown() override {
    if (info.strings) zaf_strtab_free(info.strings);
    zaf_strhash_free(&info.includes);
    link_output_test::TearDown();
  }

  static void **slot_of(zaf_sect *section) { return &zaf_elf_section_data(section)->kind_data; }

  // Merges the .stab and .stabstr of file into the link, both placed in
  // the output's sections.
  bool merge(zaf_file *file) {
    zaf_sect *s = zaf_find_section(file, ".stab");
    zaf_sect *strings = zaf_find_section(file, ".stabstr");
    EXPECT_TRUE(s && strings);
    if (!s || !strings) return false;
    s->output_section = out_stab;
    strings->output_section = out_strings;
    uint64_t running = 0;
    bool ok = _zaf_stabs_merge_into_link(file, &info, s, strings, slot_of(s), &running);
    s->info_kind = 1;
    return ok;
  }

  zaf_stab_info info{};
  zaf_sect *out_stab = nullptr;
  zaf_sect *out_strings = nullptr;
};

TEST_F(stabs_test, two_objects_share_their_header_blocks) {
  out_stab = output_section(".stab", ZAF_SECT_DEBUG, 0);
  out_strings = output_section(".stabstr", ZAF_SECT_DEBUG, 0);
  zaf_file *a = input("stabs-link-a.o");
  zaf_file *b = input("stabs-link-b.o");
  ASSERT_TRUE(a && b);
  zaf_sect *sa = zaf_find_section(a, ".stab");
  zaf_sect *sb = zaf_find_section(b, ".stab");
  ASSERT_TRUE(merge(a));
  ASSERT_TRUE(merge(b));
  EXPECT_EQ(sa->size, 11u * 12);
  EXPECT_EQ(sb->raw_size, 15u * 12);
  // B loses its header and the repeated blocks' entries 3, 5, 6 and 7.
  EXPECT_EQ(sb->size, 10u * 12);
  EXPECT_EQ(zaf_find_section(b, ".stabstr")->flags & ZAF_SECT_EXCLUDE, ZAF_SECT_EXCLUDE);
  ASSERT_NE(info.stabstr, nullptr);

  // The function "gone" and the static "sv" lie in discarded places.
  std::set<uint64_t> none, in_b = {8 * 12 + 8, 11 * 12 + 8};
  EXPECT_FALSE(_zaf_stabs_drop_removed_functions(a, sa, *slot_of(sa), deleted, &none));
  EXPECT_TRUE(_zaf_stabs_drop_removed_functions(b, sb, *slot_of(sb), deleted, &in_b));
  EXPECT_EQ(sb->size, 6u * 12);

  struct {
    zaf_sect *section;
    uint64_t offset, expected;
  } maps[] = {
      {sb, 0, UINT64_MAX},       {sb, 12, 0},          {sb, 24, 12},         {sb, 36, UINT64_MAX},
      {sb, 48, 24},              {sb, 96, UINT64_MAX}, {sb, 140, UINT64_MAX}, {sb, 144, 36},
      {sb, 170, 60 + 2},         {sb, 180, 72},        {sb, 184, 76},        {sa, 40, 40},
  };
  for (const auto &m : maps) {
    EXPECT_EQ(_zaf_stabs_map_offset(m.section, *slot_of(m.section), m.offset), m.expected) << m.offset;
    EXPECT_EQ(zaf_elf_output_offset(out.get(), &params, m.section, m.offset), m.expected) << m.offset;
  }

  // Writing.
  out_stab->size = sa->size + sb->size;
  sb->output_offset = sa->size;
  info.stabstr->output_section = out_strings;
  out_strings->size = info.stabstr->size;
  ASSERT_TRUE(lay_out());
  for (zaf_file *f : {a, b}) {
    zaf_sect *s = zaf_find_section(f, ".stab");
    std::string contents = contents_of(f, s);
    ASSERT_EQ(contents.size(), s->raw_size);
    ASSERT_TRUE(_zaf_stabs_write_section(out.get(), &info, s, slot_of(s), reinterpret_cast<unsigned char *>(contents.data())));
  }
  const std::vector<std::string> strings = {"",         "a.c",         "inc.h",     "t:t(1,2)=r(1,2);0;127;",
                                            "inner.h",  "u:t(2,1)",    "fa:F(0,1)", "b.c",
                                            "gone:F(0,1)", "sv:S(0,1)", "lv:V(0,1)", "fb:F(0,1)"};
  uint32_t table_size = 0;
  for (const std::string &s : strings) table_size += static_cast<uint32_t>(s.size() + 1);
  EXPECT_EQ(info.stabstr->size, table_size);
  ASSERT_TRUE(_zaf_stabs_write_strings(out.get(), &info));
  EXPECT_EQ(info.strings, nullptr);

  std::string written_strings = written(out_strings, table_size);
  std::string all;
  for (const std::string &s : strings) all += s + std::string(1, '\0');
  EXPECT_EQ(written_strings, all);
  uint32_t inc = sum_of("t:t(,2)=r(,2);0;127;"), inner = sum_of("u:t(,1)");
  std::vector<stab> entries = decode(written(out_stab, out_stab->size), written_strings);
  for (stab &e : entries)
    if (e.type != 0 && e.type != N_BINCL && e.type != N_EXCL) e.value = 0;  // relocated later
  const std::vector<stab> expected = {
      {0, "a.c", table_size, 16},
      {N_SO, "a.c", 0, 0},
      {N_BINCL, "inc.h", inc, 0},
      {N_LSYM, "t:t(1,2)=r(1,2);0;127;", 0, 0},
      {N_BINCL, "inner.h", inner, 0},
      {N_LSYM, "u:t(2,1)", 0, 0},
      {N_EINCL, "", 0, 0},
      {N_EINCL, "", 0, 0},
      {N_FUN, "fa:F(0,1)", 0, 0},
      {N_SLINE, "", 0, 3},
      {N_FUN, "", 0, 0},
      {N_SO, "b.c", 0, 0},
      {N_EXCL, "inc.h", inc, 0},
      {N_EXCL, "inner.h", inner, 0},
      {N_LCSYM, "lv:V(0,1)", 0, 0},
      {N_FUN, "fb:F(0,1)", 0, 0},
      {N_FUN, "", 0, 0},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(stabs_test, a_string_index_outside_the_strings_fails_the_link) {
  auto entry = [](const zt::elf32_builder &b, uint32_t strx, uint8_t type, uint32_t value) {
    return b.u32(strx) + std::string(1, static_cast<char>(type)) + std::string(1, '\0') + b.u16(0) + b.u32(value);
  };
  // .stabstr: "", "h", then "ab" whose NUL is missing.
  const std::string strings("\0h\0ab", 5);
  struct {
    const char *what;
    uint32_t kept, in_block;  // string indexes of entry 1 (kept) and of entry 2
    const char *message;
  } cases[] = {
      {"kept entry starts outside", 9, 1, "img.o(.stab+0xc): stabs entry has invalid string index"},
      {"kept entry has no end", 3, 1, "img.o(.stab+0xc): stabs entry has invalid string index"},
      {"block entry starts outside", 1, 5, "img.o(.stab+0x18): stabs entry has invalid string index"},
      {"block entry has no end", 1, 4, "img.o(.stab+0x18): stabs entry has invalid string index"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (info.strings) zaf_strtab_free(info.strings);
    zaf_strhash_free(&info.includes);
    info = {};
    zt::elf32_builder b;
    std::string stabs = entry(b, 0, 0, static_cast<uint32_t>(strings.size())) + entry(b, c.kept, N_BINCL, 0) +
                        entry(b, c.in_block, N_LSYM, 0) + entry(b, 0, N_EINCL, 0);
    b.add(".stab", 1, 0, stabs);
    b.add(".stabstr", 1, 0, strings);
    zaf_file *file = image_input(b.build());
    ASSERT_NE(file, nullptr);
    out_stab = output_section(".stab", ZAF_SECT_DEBUG, 48);
    out_strings = output_section(".stabstr", ZAF_SECT_DEBUG, 8);
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(merge(file));
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
  }
}

// One unit of a hand-made .stab: its name (the header's string) and its
// entries; each entry's string goes into the unit's part of .stabstr.
struct stab_unit {
  std::string name;
  std::vector<std::pair<uint8_t, std::string>> entries;
};

// An object whose .stab holds the units one after another, each behind its
// header (whose value is the size of the unit's strings).
std::string stab_image(const std::vector<stab_unit> &units) {
  zt::elf32_builder b;
  std::string stabs, strings;
  auto entry = [&](uint32_t strx, uint8_t type, uint32_t value) {
    stabs += b.u32(strx) + std::string(1, static_cast<char>(type)) + std::string(1, '\0') + b.u16(0) + b.u32(value);
  };
  for (const stab_unit &u : units) {
    std::string part(1, '\0');
    std::vector<uint32_t> at;
    for (const auto &e : u.entries) {
      at.push_back(static_cast<uint32_t>(part.size()));
      part += e.second + std::string(1, '\0');
    }
    const uint32_t name_at = static_cast<uint32_t>(part.size());
    part += u.name + std::string(1, '\0');
    entry(name_at, 0, static_cast<uint32_t>(part.size()));
    for (size_t i = 0; i < u.entries.size(); i++) entry(at[i], u.entries[i].first, 0);
    strings += part;
  }
  b.add(".stab", 1, 0, stabs);
  b.add(".stabstr", 1, 0, strings);
  return b.build();
}

// Header blocks nested, holding an N_EXCL, closed by a later header or by
// the end of the section, several contents under one name: each block's
// contents are its own level's strings (type-reference file numbers left
// out), a block seen before becomes N_EXCL and loses its own level's
// entries and its N_EINCL, within an input and across two.
TEST_F(stabs_test, header_blocks_are_matched_by_name_and_contents) {
  const stab_unit first = {"a.c",
                           {
                               {N_BINCL, "x.h"},   // 1: block A, up to 6
                               {N_LSYM, "p(1,2)"},  // 2
                               {N_BINCL, "y.h"},   // 3: block B, inside A
                               {N_LSYM, "q"},      // 4
                               {N_EINCL, ""},      // 5
                               {N_EINCL, ""},      // 6
                               {N_BINCL, "x.h"},   // 7: A's contents again
                               {N_LSYM, "p(3,2)"},  // 8
                               {N_EXCL, "z.h"},    // 9: stays
                               {N_EINCL, ""},      // 10
                               {N_BINCL, "x.h"},   // 11: x.h with other contents, up to the next header
                               {N_LSYM, "r"},      // 12
                               {N_BINCL, "w.h"},   // 13
                               {N_LSYM, "s"},      // 14
                               {N_EINCL, ""},      // 15
                               {N_BINCL, "v.h"},   // 16: never closed
                               {N_LSYM, "t"},      // 17
                           }};
  const stab_unit second = {"b.c",
                            {
                                {N_BINCL, "x.h"},  // 19: as 11, up to the end
                                {N_LSYM, "r"},     // 20
                                {N_BINCL, "v.h"},  // 21: as 16
                                {N_LSYM, "t"},     // 22
                                {N_BINCL, "q.h"},  // 23: "q" under a new name
                                {N_LSYM, "q"},     // 24
                            }};
  struct expected_excl {
    uint64_t index;
    uint32_t type;
    const char *contents;
  };
  // Index 18 is the second unit's header.
  const std::vector<expected_excl> own = {
      {1, N_BINCL, "p(,2)"}, {3, N_BINCL, "q"},  {7, N_EXCL, "p(,2)"},  {11, N_BINCL, "r"}, {13, N_BINCL, "s"},
      {16, N_BINCL, "t"},    {19, N_EXCL, "r"},  {21, N_EXCL, "t"},     {23, N_BINCL, "q"},
  };
  const std::set<uint64_t> own_removed = {8, 10, 18, 20, 22};
  const std::string image = stab_image({first, second});
  for (int copy = 0; copy < 2; copy++) {
    SCOPED_TRACE(copy == 0 ? "first input" : "second input");
    zaf_file *file = image_input(image, copy == 0 ? "one.o" : "two.o");
    ASSERT_NE(file, nullptr);
    if (copy == 0) {
      out_stab = output_section(".stab", ZAF_SECT_DEBUG, 0);
      out_strings = output_section(".stabstr", ZAF_SECT_DEBUG, 0);
    }
    ASSERT_TRUE(merge(file));
    zaf_sect *stab = zaf_find_section(file, ".stab");
    const auto *sect_info = static_cast<const zaf_stab_sect_info *>(*slot_of(stab));
    ASSERT_NE(sect_info, nullptr);
    ASSERT_EQ(sect_info->count, 25u);
    // In the second input every block was seen before, and its header goes
    // too.
    std::set<uint64_t> removed = own_removed;
    if (copy == 1) removed.insert({0, 2, 4, 5, 6, 12, 14, 15, 17, 24});
    std::set<uint64_t> got_removed;
    for (uint64_t i = 0; i < sect_info->count; i++)
      if (sect_info->string_indexes[i] == ZAF_STAB_REMOVED) got_removed.insert(i);
    EXPECT_EQ(got_removed, removed);
    EXPECT_EQ(stab->size, (25 - removed.size()) * 12);
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> got_excls;
    for (const zaf_stab_excl *e = sect_info->excls; e; e = e->next)
      got_excls[e->offset / 12] = {e->type, static_cast<uint32_t>(e->value)};
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> want_excls;
    for (const expected_excl &e : own)
      want_excls[e.index] = {copy == 1 ? N_EXCL : e.type, sum_of(e.contents)};
    EXPECT_EQ(got_excls, want_excls);
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

// A .stab whose size the file cannot hold is not merged: no entry table
// sized by it.
TEST_F(stabs_test, a_stab_section_larger_than_its_file_is_left_alone) {
  zt::elf32_builder b;
  const std::string header = b.u32(0) + std::string(1, '\0') + std::string(1, '\0') + b.u16(0) + b.u32(3);
  b.add(".stab", 1, 0, header);
  b.add(".stabstr", 1, 0, std::string("\0h\0", 3));
  std::string image = b.build();
  const zt::elf32_headers h = zt::read_elf32(image);
  for (size_t i = 0; i < h.sections.size(); i++)
    if (h.sections[i].name == ".stab") zt::put_u32(image, h.shoff + i * 40 + 20, 0x24000000, false);
  zaf_file *file = image_input(image);
  ASSERT_NE(file, nullptr);
  out_stab = output_section(".stab", ZAF_SECT_DEBUG, 12);
  out_strings = output_section(".stabstr", ZAF_SECT_DEBUG, 3);
  EXPECT_TRUE(merge(file));
  zaf_sect *s = zaf_find_section(file, ".stab");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 0x24000000u);
  EXPECT_EQ(*slot_of(s), nullptr);
}

}  // namespace
