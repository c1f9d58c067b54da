// Section merging: chains of mergeable input sections pooled, written once
// into a laid-out ARM output, and offsets mapped to the chain's first
// section; the ELF relocation helpers that map through it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "lib/zaf/link/link_output.h"
#include "zaf/link/merge.h"

namespace {

// Checks that mergeable sections with the same flags, entry size, alignment and output section are
// pooled into one chain whose bytes belong to the chain's first section. A typical test registers
// its sections, merges the chains, writes the first section's bytes and compares them, or the
// offsets mapped into them, with hand-worked values. The order matters: output sections are
// assigned before merging, and sizes and file offsets are settled after it and before writing. The
// fixture holds the chain list that these steps share, while removed sections are gathered in a
// global list. The last test runs the link driver instead and looks at its exit status and error
// text.
constexpr uint32_t SHF_ALLOC_ = 0x2, SHF_MERGE_ = 0x10, SHF_STRINGS_ = 0x20;
constexpr uint32_t STRINGS = SHF_ALLOC_ | SHF_MERGE_ | SHF_STRINGS_;
constexpr uint32_t CONSTANTS = SHF_ALLOC_ | SHF_MERGE_;
constexpr uint32_t RODATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_DATA;

// Global because the removal callback is a plain function with no context argument. SetUp empties
// it, so a test sees just its own removals, in the order they were reported.
std::vector<zaf_sect *> removed_sections;
void record_removal(zaf_file *, zaf_sect *section) { removed_sections.push_back(section); }

// Gives each entry the same hash, so entries can be told apart by their contents alone.
uint32_t constant_hash(const void *, size_t) { return 7; }

// The explicit length keeps embedded NULs and can take in the literal's own terminator:
// bytes("abc", 4) is three letters and a NUL.
std::string bytes(const char *text, size_t n) { return std::string(text, n); }

class merge_test : public zt::link_output_test {
 protected:
  void SetUp() override {
    link_output_test::SetUp();
    removed_sections.clear();
  }
  // The chains go before the base fixture is torn down. A test that released them itself has set
  // the pointer to null, so the release is also called with null. The hash override and the
  // allocation failure are not tied to a fixture object; left set, they would leak into the next
  // test.
  void TearDown() override {
    _zaf_merge_info_release(chains);
    chains = nullptr;
    _zaf_merge_set_hash(nullptr);
    _zaf_fail_heap_allocation(0);
    link_output_test::TearDown();
  }

  // The address of the section's kind_data is what registration fills in; a null value there
  // afterwards means the section was not taken for merging.
  static void **slot_of(zaf_sect *section) { return &zaf_elf_section_data(section)->kind_data; }
  static void *record_of(zaf_sect *section) { return *slot_of(section); }

  // Registers the sections (giving the merged kind to those that got a
  // record) and merges the chains.
  void merge(const std::vector<zaf_sect *> &sections) {
    for (zaf_sect *s : sections) {
      // A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
      // with unmerged sections.
      ASSERT_TRUE(_zaf_add_merge_section(out.get(), &chains, s, slot_of(s))) << s->name;
      if (record_of(s)) s->info_kind = 2;
    }
    // Runs after all sections are registered, so entries of every section in a chain are pooled
    // together.
    ASSERT_TRUE(_zaf_merge_registered_sections(out.get(), &params, &chains, record_removal));
  }

  // Sections of one output section: the first gets its place at 0.
  zaf_sect *place_in(const char *name, const std::vector<zaf_sect *> &sections, uint64_t size) {
    // The size is provisional: write_chain replaces it with the merged size. Calling this again
    // for a section moves it to the newer output section.
    zaf_sect *o = output_section(name, RODATA, size);
    for (zaf_sect *s : sections) s->output_section = o;
    return o;
  }

  // Lays out the output and writes the chain of first; its bytes.
  std::string write_chain(zaf_sect *first) {
    // The merged size is known only now and layout depends on it. This assumes that the output
    // section holds nothing but this one chain. Failures come back as marker strings, so the
    // caller's comparison fails and shows which step went wrong.
    first->output_section->size = first->size;
    if (!lay_out()) return "<layout>";
    if (!_zaf_write_merged_section(out.get(), first, record_of(first))) return "<write>";
    return written(first->output_section, first->size);
  }

  uint64_t lookup(zaf_sect *section, uint64_t offset, zaf_sect **result = nullptr) {
    zaf_sect *s = section;
    // The call may redirect s to the chain's first section, so it works on a copy, while the
    // record is taken from the section asked about.
    uint64_t at = _zaf_merged_offset_lookup(out.get(), &s, record_of(section), offset);
    if (result) *result = s;
    return at;
  }

  // An input image of mergeable sections {name, flags, data, align, entsize}.
  struct image_section {
    std::string name;
    uint32_t flags;
    std::string data;
    uint32_t align;
    uint32_t entsize;
  };
  std::vector<zaf_sect *> image_sections(const std::vector<image_section> &list) {
    zt::elf32_builder b;
    for (const image_section &s : list) b.add(s.name, 1, s.flags, s.data, 0, 0, s.align, s.entsize);
    zaf_file *file = image_input(b.build());
    std::vector<zaf_sect *> made;
    EXPECT_NE(file, nullptr);
    // Callers check the size of the returned list, so an unreadable image ends the test there
    // instead of indexing an empty vector.
    if (!file) return made;
    for (const image_section &s : list) made.push_back(zaf_find_section(file, s.name.c_str()));
    return made;
  }

  // Null when nothing is registered. Tests that merge several times release it and set it back to
  // null after each round, before the next reset().
  zaf_merge_chain *chains = nullptr;
};

TEST_F(merge_test, clang_string_sections_of_two_objects_share_abc) {
  zaf_file *a = input("merge-str.o");
  zaf_file *b = input("merge-str.o");
  ASSERT_TRUE(a && b);
  zaf_sect *first = zaf_find_section(a, ".rodata.str1.1");
  zaf_sect *second = zaf_find_section(b, ".rodata.str1.1");
  ASSERT_TRUE(first && second);
  // Each input holds "abc" and "bc", 7 bytes. "bc" is a tail of "abc", so both inputs shrink to
  // the 4 bytes of one "abc", and offset 4 (the start of "bc") becomes 1.
  place_in(".rodata", {first, second}, 14);
  merge({first, second});
  EXPECT_EQ(first->size, 4u);
  EXPECT_EQ(first->raw_size, 7u);
  EXPECT_EQ(second->flags & (ZAF_SECT_EXCLUDE | ZAF_SECT_KEEP), ZAF_SECT_EXCLUDE | ZAF_SECT_KEEP);
  EXPECT_EQ(first->flags & ZAF_SECT_EXCLUDE, 0u);
  EXPECT_EQ(write_chain(first), bytes("abc", 4));
  zaf_sect *to = nullptr;
  EXPECT_EQ(lookup(second, 4, &to), 1u);  // "bc"
  EXPECT_EQ(to, first);
  EXPECT_EQ(lookup(second, 0), 0u);
  EXPECT_EQ(lookup(first, 4), 1u);
  EXPECT_EQ(lookup(first, 5), 2u);  // inside "bc"
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(merge_test, wide_strings_and_constants_of_an_assembly_object) {
  zaf_file *file = input("merge-more.o");
  ASSERT_NE(file, nullptr);
  zaf_sect *wide = zaf_find_section(file, ".rodata.wide");
  zaf_sect *k4 = zaf_find_section(file, ".rodata.k4");
  ASSERT_TRUE(wide && k4);
  place_in(".rodata.wide", {wide}, 14);
  place_in(".rodata.k4", {k4}, 20);
  merge({wide, k4});
  // "ab", "b" folded into it, "cd" ended by the zeroed unit past the end.
  EXPECT_EQ(wide->size, 12u);
  EXPECT_EQ(k4->size, 12u);
  // Expected offsets follow the entry, then the distance into it. In k4, offset 18 is 2 bytes into
  // the entry at 16, which equals the one kept at 4, giving 6. In wide, 14 is the raw size and
  // maps to the merged size, 12.
  struct {
    zaf_sect *section;
    uint64_t offset, expected;
  } cases[] = {{wide, 0, 0},   {wide, 6, 2},  {wide, 10, 6}, {wide, 12, 8}, {wide, 14, 12},
               {k4, 0, 0},     {k4, 4, 4},    {k4, 8, 0},    {k4, 12, 8},   {k4, 18, 6}};
  for (const auto &c : cases) EXPECT_EQ(lookup(c.section, c.offset), c.expected) << c.section->name << c.offset;
  // write_chain(k4) lays out the whole output but sets the size of k4's output section alone, so
  // the other one needs its merged size first. That layout then also serves the direct write of
  // wide.
  wide->output_section->size = wide->size;
  EXPECT_EQ(write_chain(k4), bytes("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
  EXPECT_TRUE(_zaf_write_merged_section(out.get(), wide, record_of(wide)));
  EXPECT_EQ(written(wide->output_section, 12), bytes("a\0b\0\0\0c\0d\0\0\0", 12));
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(merge_test, sections_that_are_left_alone) {
  zaf_file *file = input("merge-more.o");
  ASSERT_NE(file, nullptr);
  struct {
    const char *name;
    uint32_t align_power;  // 0: as read
    uint32_t add_flags;
  } cases[] = {
      {".rodata.rel4", 0, 0},  // relocations
      {".rodata.odd4", 0, 0},  // 4 does not divide 6
      {".rodata.none", 0, 0},  // empty
      {".rodata.k4", 32, 0},   // alignment power above 31
      {".rodata.k4", 0, ZAF_SECT_EXCLUDE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zaf_sect *s = zaf_find_section(file, c.name);
    ASSERT_NE(s, nullptr);
    uint32_t power = s->align_power, flags = s->flags;
    uint64_t size = s->size;
    if (c.align_power) s->align_power = c.align_power;
    s->flags |= c.add_flags;
    // Starts as a non-null value, so the null check below proves that registration cleared the
    // slot and did not merely leave it untouched. Being left alone still counts as success.
    void *slot = &slot;
    EXPECT_TRUE(_zaf_add_merge_section(out.get(), &chains, s, &slot));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(chains, nullptr);
    EXPECT_EQ(s->size, size);
    // The file is shared by all cases and .rodata.k4 appears twice, so changes to a section are
    // undone before the next case.
    s->align_power = power;
    s->flags = flags;
  }
}

TEST_F(merge_test, a_section_that_cannot_be_read_leaves_merging) {
  zt::elf32_builder b;
  b.add(".good", 1, STRINGS, bytes("abc", 4), 0, 0, 1, 1);
  b.add(".bad", 1, STRINGS, bytes("bc", 3), 0, 0, 1, 1, 0, 0x100000);  // past the end of the file
  b.add(".also", 1, STRINGS, bytes("xbc", 4), 0, 0, 1, 1);
  zaf_file *file = image_input(b.build());
  ASSERT_NE(file, nullptr);
  zaf_sect *good = zaf_find_section(file, ".good");
  zaf_sect *bad = zaf_find_section(file, ".bad");
  zaf_sect *also = zaf_find_section(file, ".also");
  place_in(".rodata", {good, bad, also}, 8);
  // All three register, and .bad fails only when its contents are read during the merge. It then
  // loses its record and is reported through the callback, while its neighbours still merge: "abc"
  // at 0 and "xbc" at 4, so offset 1 of .also becomes 5.
  merge({good, bad, also});
  EXPECT_EQ(removed_sections, std::vector<zaf_sect *>{bad});
  EXPECT_EQ(record_of(bad), nullptr);
  EXPECT_EQ(bad->flags & ZAF_SECT_EXCLUDE, 0u);
  EXPECT_EQ(good->size, 8u);
  EXPECT_EQ(lookup(also, 1), 5u);
  EXPECT_EQ(write_chain(good), bytes("abc\0xbc", 8));
}

TEST_F(merge_test, chains_are_apart_by_flags_entry_size_alignment_and_output_section) {
  struct {
    const char *what;
    uint32_t flags, align, entsize;
    std::string data;
    bool other_output;
    bool joined;
  } cases[] = {
      {"same", STRINGS, 1, 1, bytes("abc", 4), false, true},
      {"constants", CONSTANTS, 1, 1, bytes("abc", 4), false, false},
      {"entry size", STRINGS, 2, 2, bytes("a\0b\0\0\0", 6), false, false},
      {"alignment", STRINGS, 2, 1, bytes("abc", 4), false, false},
      {"output section", STRINGS, 1, 1, bytes("abc", 4), true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    std::vector<zaf_sect *> s = image_sections({{".a", STRINGS, bytes("abc", 4), 1, 1},
                                                {".b", c.flags, c.data, c.align, c.entsize}});
    ASSERT_EQ(s.size(), 2u);
    place_in(".rodata", {s[0], s[1]}, 8);
    // Overrides the placement just made for the second section, leaving the two sections alike in
    // all but their output section.
    if (c.other_output) place_in(".rodata.other", {s[1]}, 8);
    merge(s);
    EXPECT_EQ((s[1]->flags & ZAF_SECT_EXCLUDE) != 0, c.joined);
    zaf_sect *to = nullptr;
    (void)lookup(s[1], 0, &to);
    // A section that joined maps into the first one; a section that did not is the first of its
    // own chain and maps to itself.
    EXPECT_EQ(to, c.joined ? s[0] : s[1]);
    _zaf_merge_info_release(chains);
    chains = nullptr;
  }
}

TEST_F(merge_test, an_entry_met_at_a_larger_alignment_is_padded_to_it) {
  // The chain can grow past the inputs' sum: "c" must start at 8.
  std::vector<zaf_sect *> s =
      image_sections({{".a", STRINGS, bytes("x\0ab\0c", 7), 4, 1}, {".b", STRINGS, bytes("c", 2), 4, 1}});
  ASSERT_EQ(s.size(), 2u);
  // In .a, "c" sits at offset 5, but in .b it starts the section and so needs 4-byte alignment.
  // "x" takes 0 to 1 and "ab" 2 to 4, so "c" moves from 5 up to 8 and the total is 10, against 9
  // input bytes.
  place_in(".rodata", s, 12);
  merge(s);
  EXPECT_EQ(s[0]->size, 10u);
  EXPECT_EQ(lookup(s[1], 0), 8u);
  EXPECT_EQ(lookup(s[0], 5), 8u);
  EXPECT_EQ(lookup(s[0], 2), 2u);
  EXPECT_EQ(write_chain(s[0]), bytes("x\0ab\0\0\0\0c", 10));
}

TEST_F(merge_test, random_string_sets_map_every_offset_to_its_string) {
  std::mt19937 random(38);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    uint32_t seed = static_cast<uint32_t>(random());
    // The plain hash must come first, since its image is the reference for the constant one. Both
    // passes restart from the same seed and so build identical inputs; equal images show that the
    // layout does not depend on hash values.
    for (bool constant_hash_on : {false, true}) {
      reset();
      _zaf_merge_set_hash(constant_hash_on ? constant_hash : nullptr);
      std::mt19937 r(seed);
      uint32_t align = 1u << (r() % 3);
      std::vector<image_section> list;
      std::vector<std::vector<std::pair<uint32_t, std::string>>> strings;
      size_t inputs_size = 0, string_count = 0;
      int count = 1 + static_cast<int>(r() % 4);
      for (int i = 0; i < count; i++) {
        std::string data;
        std::vector<std::pair<uint32_t, std::string>> at;
        int n = static_cast<int>(r() % 12);
        for (int k = 0; k < n; k++) {
          std::string text;
          size_t length = r() % 6;
          for (size_t j = 0; j < length; j++) text += static_cast<char>('a' + r() % 3);
          at.emplace_back(static_cast<uint32_t>(data.size()), text);
          string_count++;
          data += text;
          data += '\0';
        }
        // An empty section would be left out of merging and have no record, so it gets a single
        // empty string instead.
        if (data.empty()) data = std::string(1, '\0'), at.emplace_back(0, "");
        inputs_size += data.size();
        list.push_back({".s" + std::to_string(i), STRINGS, data, align, 1});
        strings.push_back(at);
      }
      std::vector<zaf_sect *> s = image_sections(list);
      ASSERT_EQ(s.size(), list.size());
      place_in(".rodata", s, inputs_size + 64);
      merge(s);
      std::string image = write_chain(s[0]);
      ASSERT_EQ(image.size(), s[0]->size);
      // Written strings: no two alike.
      std::set<std::string> seen;
      for (size_t at = 0; at < image.size();) {
        std::string text = image.c_str() + at;
        at += text.size() + 1;
        // Empty strings are skipped because alignment padding reads as a run of them.
        if (!text.empty()) EXPECT_TRUE(seen.insert(text).second) << text;
      }
      // Sharing can only shrink the data, but each string may cost up to align - 1 bytes of
      // padding. With 30 input bytes, 10 strings and align 4 the limit is 30 + 11 * 3 + 4 = 67.
      EXPECT_LE(image.size(), inputs_size + (string_count + 1) * (align - 1) + align);
      for (size_t i = 0; i < s.size(); i++) {
        for (const auto &[offset, text] : strings[i]) {
          // Runs up to and including the terminator, which must map to a NUL in the output. Tails
          // are compared by content, because a string may lie inside a longer one.
          for (size_t k = 0; k <= text.size(); k++) {
            zaf_sect *to = nullptr;
            uint64_t mapped = lookup(s[i], offset + k, &to);
            ASSERT_EQ(to, s[0]);
            ASSERT_LT(mapped, image.size());
            EXPECT_EQ(std::string(image.c_str() + mapped), text.substr(k)) << i << " " << offset + k;
          }
        }
      }
      static std::map<int, std::string> first_bytes;
      // Keyed by round and static, so the reference outlives the pass that made it.
      if (!constant_hash_on)
        first_bytes[round] = image;
      else
        EXPECT_EQ(image, first_bytes[round]);
      _zaf_merge_info_release(chains);
      chains = nullptr;
    }
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(merge_test, offsets_at_and_past_the_raw_size) {
  std::vector<zaf_sect *> s =
      image_sections({{".a", STRINGS, bytes("abc\0bc", 7), 1, 1}, {".b", STRINGS, bytes("abc", 4), 1, 1}});
  ASSERT_EQ(s.size(), 2u);
  place_in(".rodata", s, 16);
  merge(s);
  // The end of the first section is a valid offset and maps to the merged size, 4, without a
  // message. One byte further gives the same offset but reports an error.
  EXPECT_EQ(lookup(s[0], 7), 4u);
  EXPECT_EQ(lookup(s[1], 4), 0u);  // not the first: no list
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(lookup(s[0], 8), 4u);
  EXPECT_EQ(messages(), std::vector<std::string>{"img.o: access beyond end of merged section (8)"});
  // A section without record keeps its offsets.
  zaf_sect *plain = s[0];
  EXPECT_EQ(_zaf_merged_offset_lookup(out.get(), &plain, nullptr, 99), 99u);
  EXPECT_EQ(plain, s[0]);
}

TEST_F(merge_test, lookups_without_an_index_give_the_same_offsets) {
  // A section of many entries, so that the map spans many 32-byte blocks.
  std::string data;
  std::vector<uint32_t> starts;
  for (int i = 0; i < 300; i++) {
    starts.push_back(static_cast<uint32_t>(data.size()));
    // Just 97 different strings among 300, so repeats occur within a section as well as between
    // the two.
    data += "s" + std::to_string(i % 97) + std::string(1, '\0');
  }
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    reset();
    std::vector<zaf_sect *> s = image_sections({{".a", STRINGS, data, 1, 1}, {".b", STRINGS, data, 1, 1}});
    ASSERT_EQ(s.size(), 2u);
    place_in(".rodata", s, data.size());
    merge(s);
    std::string image = write_chain(s[0]);
    // The first lookup of a section builds its index: made to fail.
    if (fail) _zaf_fail_heap_allocation(1);
    for (zaf_sect *section : s) {
      for (uint32_t offset = 0; offset < data.size(); offset++) {
        uint64_t mapped = lookup(section, offset);
        ASSERT_LT(mapped, image.size());
        // Compares the text from each offset to its NUL, so offsets in the middle of a string are
        // checked too.
        ASSERT_EQ(std::string(image.c_str() + mapped), std::string(data.c_str() + offset)) << offset;
      }
    }
    _zaf_fail_heap_allocation(0);
    _zaf_merge_info_release(chains);
    chains = nullptr;
  }
}

TEST_F(merge_test, a_compressed_output_section_gets_the_bytes_in_its_buffer) {
  std::vector<zaf_sect *> s = image_sections({{".a", STRINGS, bytes("zz\0abc", 7), 1, 1}});
  ASSERT_EQ(s.size(), 1u);
  zaf_sect *o = place_in(".rodata", s, 16);
  merge(s);
  // A non-zero offset shows that the write starts at the section's place in the buffer: 3
  // untouched bytes, 7 merged ones, then untouched bytes again.
  s[0]->output_offset = 3;
  ASSERT_TRUE(lay_out());
  uint64_t placed = zaf_elf_section_data(o)->header.offset;
  // Has to follow lay_out(), which assigns the real file offset. With this value and a contents
  // buffer set, the bytes go to memory instead of the file.
  zaf_elf_section_data(o)->header.offset = UINT64_MAX;
  unsigned char buffer[16];
  memset(buffer, 0xee, sizeof buffer);
  o->contents = buffer;
  EXPECT_TRUE(_zaf_write_merged_section(out.get(), s[0], record_of(s[0])));
  // The buffer is on the stack, so the output section must not keep pointing to it.
  o->contents = nullptr;
  zaf_elf_section_data(o)->header.offset = placed;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 12), "\xee\xee\xee" + bytes("zz\0abc", 7) + "\xee\xee");
}

TEST_F(merge_test, local_symbol_values_map_through_merged_sections) {
  zaf_file *a = input("merge-str.o");
  zaf_file *b = input("merge-str.o");
  ASSERT_TRUE(a && b);
  zaf_sect *first = zaf_find_section(a, ".rodata.str1.1");
  zaf_sect *second = zaf_find_section(b, ".rodata.str1.1");
  zaf_sect *o = place_in(".rodata", {first, second}, 16);
  merge({first, second});
  o->vma = 0x1000;
  first->output_offset = 0x10;
  second->output_offset = 0x40;
  elf_sym_rec section_symbol{};
  section_symbol.info = STT_SECTION;
  elf_rel_rec reloc{};
  reloc.addend = 5;  // "c" of "bc" in the second object
  zaf_sect *slot = second;
  // The returned value is still the second section's old address, 0x1000 + 0x40, so the addend has
  // to absorb the move. Offset 5 maps to 2 in the first section, at 0x1012, and 0x1012 - 0x1040
  // leaves an addend of -0x2e.
  EXPECT_EQ(zaf_elf_rela_local_sym_value(out.get(), &section_symbol, &slot, &reloc), 0x1040u);
  EXPECT_EQ(reloc.addend, 0x1000 + 0x10 + 2 - 0x1040);
  EXPECT_EQ(slot, first);
  // Other symbols keep their addend.
  elf_sym_rec object{};
  object.info = 1;
  object.value = 4;
  reloc.addend = 1;
  slot = second;
  // A non-section symbol is not mapped: 0x1000 + 0x40 + 4, with section and addend unchanged.
  EXPECT_EQ(zaf_elf_rela_local_sym_value(out.get(), &object, &slot, &reloc), 0x1044u);
  EXPECT_EQ(reloc.addend, 1);
  EXPECT_EQ(slot, second);
  slot = second;
  // This variant returns the mapped offset itself, not an address: 6 is the NUL ending "bc", which
  // is byte 3 of "abc".
  EXPECT_EQ(zaf_elf_rel_local_sym_value(out.get(), &section_symbol, &slot, 6), 3u);
  EXPECT_EQ(slot, first);
  // Merged sections are not moved by the output offset of stabs edits.
  EXPECT_EQ(zaf_elf_output_offset(out.get(), &params, second, 5), 5u);
}

}  // namespace

// Nothing is allocated for a section that cannot lie inside its file: with
// the first heap allocation made to fail, the section after it is the one
// that meets the failure.
TEST_F(merge_test, a_section_larger_than_its_file_gets_no_buffer) {
  zt::elf32_builder b;
  b.add(".huge", 1, STRINGS, bytes("bc", 3), 0, 0, 1, 1, 0, 0xff000000);
  b.add(".good", 1, STRINGS, bytes("abc", 4), 0, 0, 1, 1);
  zaf_file *file = image_input(b.build());
  ASSERT_NE(file, nullptr);
  zaf_sect *huge = zaf_find_section(file, ".huge");
  zaf_sect *good = zaf_find_section(file, ".good");
  place_in(".rodata", {huge, good}, 4);
  // Registers by hand instead of through merge(), because the failure must be armed between
  // registration and merging.
  for (zaf_sect *s : {huge, good}) {
    ASSERT_TRUE(_zaf_add_merge_section(out.get(), &chains, s, slot_of(s))) << s->name;
    s->info_kind = 2;
  }
  _zaf_fail_heap_allocation(1);
  ASSERT_TRUE(_zaf_merge_registered_sections(out.get(), &params, &chains, record_removal));
  // Had .huge been given a buffer, that request would have used up the failure and .good would
  // have stayed merged. Both being removed shows that the first allocation was made for .good.
  EXPECT_EQ(removed_sections, (std::vector<zaf_sect *>{huge, good}));
}

// A relocation whose addend points past the end of a merged section is an
// error that fails the link.
TEST(MergeLink, AnAddendBeyondAMergedSectionFailsTheLink) {
  zt::temp_dir dir;
  // Goes through the real driver because the point is the exit status: the same message from a
  // direct lookup still returns an offset, whereas here it must end in failure.
  const zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "-o", dir.path() + "/out",
                                                      zt::fixture("merge-beyond.o")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("merge-beyond.o: access beyond end of merged section (100)"), std::string::npos) << r.err;
}
