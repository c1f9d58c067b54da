// Program-property notes: the sorted list read from a note, the warnings of
// corrupt notes, merging one property, merging the notes of a link's
// inputs into one written note, and re-encoding a note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/zaf/link/link_inputs.h"
#include "zaf/elf/elf-notes.h"
#include "zaf/elf/elf-properties.h"

namespace {

using Properties = zt::link_test;
using strings = std::vector<std::string>;

// A property as a test sees it: type, data size, value.
struct prop {
  // Kept as written in the note, so a property with no data shows size 0 and value 0.
  uint32_t type;
  uint32_t size;
  uint64_t value;
  // Lets gtest compare whole vectors of properties, so an expected list checks order as well as
  // content.
  bool operator==(const prop &) const = default;
};

// Follows the file's linked list from its head without sorting. The comparisons in the tests
// therefore also prove that the parser keeps the list in ascending type order.
std::vector<prop> list_of(zaf_file *file) {
  std::vector<prop> out;
  for (const elf_property_node *p = zaf_elf_data(file)->properties; p; p = p->next)
    out.push_back({p->pr_type, p->pr_datasz, p->value});
  return out;
}

// Decodes a little-endian ELF32 property note on its own: the header must
// be {4, size - 16, 5, "GNU"}; entries are type, data size, data.
std::optional<std::vector<prop>> decode_note(const unsigned char *bytes, uint64_t size) {
  // Does no bounds check, so callers test the remaining size first. The top byte is cast to
  // unsigned before the shift because a value of 0x80 or more would otherwise move into the sign
  // bit of an int.
  auto word = [&](uint64_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                 static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  // The size test must come first: it stops evaluation before the 16 header bytes are touched. For
  // a note of 68 bytes the descriptor size must be 52. The memcmp of 4 bytes includes the name's
  // terminating zero.
  if (size < 16 || word(0) != 4 || word(4) != size - 16 || word(8) != 5 || memcmp(bytes + 12, "GNU", 4) != 0)
    return std::nullopt;
  std::vector<prop> out;
  for (uint64_t p = 16; p < size;) {
    if (size - p < 8) return std::nullopt;
    prop e{word(p), word(p + 4), 0};
    // Only 4-byte data is turned into a value. Any other size, or data cut off by the end of the
    // note, leaves the value at 0, so a mismatch shows up in the comparison.
    if (e.size == 4 && size - p >= 12) e.value = word(p + 8);
    out.push_back(e);
    // Data is padded to 4 bytes in a 32-bit note: size 0 advances by 8, size 4 by 12, and a size
    // of 5 would advance by 16.
    p += 8 + ((e.size + 3) & ~3u);
  }
  return out;
}

// Low byte first, four bytes a word: words({1, 8}) gives 01 00 00 00 08 00 00 00. The result may
// hold zero bytes, so its length must come from size().
std::string words(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; i++) out += static_cast<char>(v >> (8 * i));
  return out;
}

TEST_F(Properties, ReadFromObjects) {
  zaf_file *a = input("prop-a.o");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(list_of(a), (std::vector<prop>{
                            {1, 4, 0x1000}, {2, 0, 0}, {3, 0, 0}, {0xb0000001, 4, 3}, {0xb0008000, 4, 1}}));
  // Both flags have their source in the list above: the entry of type 2, and type 0xb0008000 with
  // bit 0 set. prop-c.o below has neither entry and gets 0.
  EXPECT_EQ(zaf_elf_data(a)->link_flags, ELF_LINK_NO_COPY_ON_PROTECTED | ELF_LINK_INDIRECT_EXTERN_ACCESS);

  zaf_file *c = input("prop-c.o");  // a 12-byte descriptor
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(list_of(c), (std::vector<prop>{{0xb0008001, 4, 6}}));
  EXPECT_EQ(zaf_elf_data(c)->link_flags, 0);

  zaf_file *proc = input("prop-proc.o");
  ASSERT_NE(proc, nullptr);
  // A processor-specific type that the target does not handle is warned about and skipped, not
  // stored.
  EXPECT_TRUE(list_of(proc).empty());
  EXPECT_EQ(messages(), strings{"warning: prop-proc.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000002"});
}

TEST_F(Properties, CorruptNotes) {
  struct corrupt_case {
    const char *what;
    std::string desc;
    // The expected result of the parse. An unknown type is only warned about and still counts as
    // success, and parsing goes on to the entries after it.
    bool ok;
    std::vector<prop> list;  // what is left of the list
    const char *message;     // with the file name "prop-c.o"
  };
  // Some failures empty the list, while others keep what was read before the bad entry. A good
  // first entry in front of the bad one makes the two outcomes distinguishable.
  const std::vector<prop> first{{0xb0000001, 4, 3}};
  const std::string entry = words({0xb0000001, 4, 3});
  // The sizes pick the check that fires. {1, 8, 0} claims 8 data bytes with 4 left and fails on
  // bounds, whereas {1, 8, 0, 0} has its 8 bytes and fails on the size required of a stack size.
  // In the trailing-bytes case the message gives the whole descriptor, 12 + 4 = 0x10.
  const corrupt_case cases[] = {
      {"descriptor of 6 bytes", words({1}).append(2, '\0'), false, {},
       "warning: prop-c.o: corrupt GNU_PROPERTY_TYPE (5) size: 0x6"},
      {"data past the descriptor", entry + words({1, 8, 0}), false, {},
       "warning: prop-c.o: corrupt GNU_PROPERTY_TYPE (5) type (0x1) datasz: 0x8"},
      {"no copy on protected with data", entry + words({2, 4, 0}), false, {},
       "warning: prop-c.o: corrupt no copy on protected size: 0x4"},
      {"memory sealing with data", entry + words({3, 4, 0}), false, first,
       "warning: prop-c.o: corrupt memory sealing size: 0x4"},
      {"stack size of 8 bytes", entry + words({1, 8, 0, 0}), false, first,
       "warning: prop-c.o: corrupt stack size: 0x8"},
      {"mask of 8 bytes", entry + words({0xb0008000, 8, 0, 0}), false, first,
       "error: prop-c.o: <corrupt property (0xb0008000) size: 0x8>"},
      {"4 bytes after the last entry", entry + words({0}), false, first,
       "warning: prop-c.o: corrupt GNU_PROPERTY_TYPE (5) size: 0x10"},
      {"unknown type, then more", words({0x10, 0, 0xb0000001, 4, 3}), true, first,
       "warning: prop-c.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x10"},
  };
  zaf_file *file = input("prop-c.o");
  ASSERT_NE(file, nullptr);
  for (const corrupt_case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::recorded_messages.clear();
    // The cases share one file, and parsing adds to its list, so nodes of the previous case must
    // be dropped before the next parse.
    zaf_elf_data(file)->properties = nullptr;
    elf_note_rec note{};
    note.namesz = 4;
    note.descsz = c.desc.size();
    note.type = 5;
    note.name = "GNU";
    // The note only points into the case's string, which must stay alive until the parse is done.
    note.desc = reinterpret_cast<const unsigned char *>(c.desc.data());
    EXPECT_EQ(zaf_elf_parse_properties(file, &note), c.ok);
    EXPECT_EQ(list_of(file), c.list);
    EXPECT_EQ(messages(), strings{c.message});
  }
}

TEST_F(Properties, MergeOne) {
  struct merge_case {
    uint32_t type;
    // No value means the input lacks the property, which is passed as a null node. That differs
    // from a present value of 0.
    std::optional<uint64_t> a, b;
    // True when the first node changed, or when it is absent and the second input's property has
    // to be taken over.
    bool result;
    uint64_t value;  // a's value afterwards
    // Removal is told by the node's kind, not by its value: an AND property missing from the
    // second input is removed with its value still 1.
    bool removed;
  };
  // One type from the range combined by OR and one from the range combined by AND. With OR, 1 and
  // 2 give 3, and a missing side loses nothing. With AND, 3 and 1 give 1, 2 and 1 give 0 and are
  // removed, and a missing side removes the property.
  const uint32_t OR = 0xb0008002, AND = 0xb0000003;
  const merge_case cases[] = {
      {1, 0x1000, 0x10000, true, 0x10000, false},
      {1, 0x10000, 0x1000, false, 0x10000, false},
      {1, std::nullopt, 0x10000, true, 0, false},
      {1, 0x1000, std::nullopt, false, 0x1000, false},
      {2, std::nullopt, 0, true, 0, false},
      {2, 0, std::nullopt, false, 0, false},
      {3, 0, 0, false, 0, false},
      {OR, 1, 2, true, 3, false},
      {OR, 1, 1, false, 1, false},
      {OR, 0, 0, true, 0, true},
      {OR, std::nullopt, 4, true, 0, false},
      {OR, std::nullopt, 0, false, 0, false},
      {OR, 1, std::nullopt, false, 1, false},
      {OR, 0, std::nullopt, true, 0, true},
      {AND, 3, 1, true, 1, false},
      {AND, 2, 1, true, 0, true},
      {AND, 3, 3, false, 3, false},
      {AND, std::nullopt, 1, false, 0, false},
      {AND, 1, std::nullopt, true, 1, true},
  };
  zaf_file *file = input("prop-c.o");
  ASSERT_NE(file, nullptr);
  for (const merge_case &c : cases) {
    // Built anew for each row, because the merge writes its outcome into the first node.
    elf_property_node a{nullptr, c.type, 4, c.a.value_or(0), ELF_PROPERTY_NUMBER};
    elf_property_node b{nullptr, c.type, 4, c.b.value_or(0), ELF_PROPERTY_NUMBER};
    const bool result = elf_merge_gnu_properties(&params, file, file, c.a ? &a : nullptr, c.b ? &b : nullptr);
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << c.a.value_or(~0ull) << " " << c.b.value_or(~0ull));
    EXPECT_EQ(result, c.result);
    // With no first node there is nothing to inspect. The merge only reports whether the second
    // property is wanted, and the value in the row is unused.
    if (!c.a) continue;
    EXPECT_EQ(a.value, c.value);
    EXPECT_EQ(a.kind == ELF_PROPERTY_REMOVE, c.removed);
  }
}

TEST_F(Properties, PrepareTwoInputs) {
  zaf_file *a = input("prop-a.o");
  zaf_file *b = input("prop-b.o");
  ASSERT_TRUE(a && b);
  // Starts at 1 so that the 0 expected at the end must have been written by the call.
  params.extern_protected_data = 1;
  EXPECT_EQ(zaf_elf_link_prepare_properties(&params), a);
  // Only properties whose value changes are reported: the larger stack size wins, and 3 & 1 leaves
  // 1.
  EXPECT_EQ(messages(), (strings{"\n", "Merging program properties\n", "\n",
                                 "Updated property 1 (0x10000) to merge prop-a.o (0x1000) and prop-b.o (0x10000)\n",
                                 "Updated property b0000001 (0x1) to merge prop-a.o (0x3) and prop-b.o (0x1)\n"}));
  // Pointing the second input's note at the absolute section keeps it out of the output; the
  // merged note lives in the first input alone.
  EXPECT_EQ(zaf_find_section(b, ".note.gnu.property")->output_section, &zaf_abs_section);
  zaf_sect *note = zaf_find_section(a, ".note.gnu.property");
  ASSERT_NE(note->contents, nullptr);
  // Memory sealing is off, and with indirect external access 0 its bit is
  // cleared; the no-copy bit forbids copying protected data.
  EXPECT_EQ(decode_note(note->contents, note->size),
            (std::vector<prop>{{1, 4, 0x10000}, {2, 0, 0}, {0xb0000001, 4, 1}, {0xb0008000, 4, 0}}));
  EXPECT_EQ(params.extern_protected_data, 0);
  EXPECT_EQ(params.dynamic_undefined_weak, 0);
}

TEST_F(Properties, PrepareThreeInputsWithSettings) {
  zaf_file *a = input("prop-a.o");
  zaf_file *c = input("prop-c.o");
  // The input order is a, c, b. prop-c.o lacks 0xb0000001, so the first merge removes it, and the
  // later merge with prop-b.o finds it missing on the first side and reports it again.
  zaf_file *b = input("prop-b.o");
  ASSERT_TRUE(a && b && c);
  params.indirect_extern_access = 1;
  params.memory_seal = 1;
  params.property_messages = 1;
  // Larger than the 0x10000 that merging yields, so the written note shows the link's own setting.
  params.stack_size = 0x20000;
  EXPECT_EQ(zaf_elf_link_prepare_properties(&params), a);
  EXPECT_EQ(messages(),
            (strings{"\n", "Merging program properties\n", "\n",
                     "Removed property b0000001 to merge prop-a.o (0x3) and prop-c.o (not found)\n",
                     "Updated property 1 (0x10000) to merge prop-a.o (0x1000) and prop-b.o (0x10000)\n",
                     "Removed property b0000001 to merge prop-a.o (not found) and prop-b.o (0x1)\n"}));
  for (zaf_file *other : {b, c})
    EXPECT_EQ(zaf_find_section(other, ".note.gnu.property")->output_section, &zaf_abs_section);
  zaf_sect *note = zaf_find_section(a, ".note.gnu.property");
  EXPECT_EQ(decode_note(note->contents, note->size),
            (std::vector<prop>{{1, 4, 0x20000}, {2, 0, 0}, {3, 0, 0}, {0xb0008000, 4, 1}, {0xb0008001, 4, 6}}));
  EXPECT_EQ(params.indirect_extern_access, 1);
  EXPECT_EQ(params.dynamic_undefined_weak, 2);
}

TEST_F(Properties, PrepareWithoutProperties) {
  ASSERT_NE(input("merge-plain.o"), nullptr);
  ASSERT_NE(input("merge-v7.o"), nullptr);
  EXPECT_EQ(zaf_elf_link_prepare_properties(&params), nullptr);
  EXPECT_TRUE(messages().empty());
  // Indirect external access alone makes a note in the last input.
  params.indirect_extern_access = 1;
  zaf_file *chosen = zaf_elf_link_prepare_properties(&params);
  // Neither input carries properties, so the note is made in a section created for it.
  ASSERT_EQ(chosen, inputs.back().get());
  zaf_sect *note = zaf_find_section(chosen, ".note.gnu.property");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->align_power, 2u);
  EXPECT_EQ(zaf_elf_section_data(note)->header.type, SHT_NOTE);
  EXPECT_EQ(decode_note(note->contents, note->size), (std::vector<prop>{{0xb0008000, 4, 1}}));
}

TEST_F(Properties, ConvertNote) {
  zaf_file *a = input("prop-a.o");
  ASSERT_NE(a, nullptr);
  zaf_sect *in_section = zaf_find_section(a, ".note.gnu.property");
  ASSERT_NE(in_section, nullptr);
  // 16 bytes of header, three entries of 12 bytes with data and two of 8 without: 16 + 36 + 16 =
  // 68.
  EXPECT_EQ(zaf_elf_convert_property_note_size(a, out.get()), 68u);
  zaf_sect *out_section = zaf_new_section(out.get(), ".note.gnu.property");
  ASSERT_NE(out_section, nullptr);
  out_section->size = 68;
  in_section->output_section = out_section;
  in_section->size = 60;  // a smaller input buffer is replaced
  // Must come from malloc, since the conversion may swap the buffer for a larger one and the test
  // releases whichever it gets back with free.
  auto *buffer = static_cast<unsigned char *>(malloc(60));
  uint64_t size = 0;
  ASSERT_TRUE(zaf_elf_convert_property_note(a, in_section, out.get(), &buffer, &size));
  EXPECT_EQ(size, 68u);
  EXPECT_EQ(out_section->align_power, 2u);
  EXPECT_EQ(decode_note(buffer, size), (std::vector<prop>{{1, 4, 0x1000},
                                                          {2, 0, 0},
                                                          {3, 0, 0},
                                                          {0xb0000001, 4, 3},
                                                          {0xb0008000, 4, 1}}));
  free(buffer);
}

}  // namespace
