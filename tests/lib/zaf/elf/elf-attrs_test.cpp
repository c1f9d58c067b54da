// Object attributes: the attributes of clang objects, damaged and
// byte-built attribute sections, the setters and lists, the bytes of an
// output section read back, copying, and the merge helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using ElfAttrs = zt::recording_test;

// Null when the file cannot be opened or is no object. Identification is part of opening here
// because the tests read the parsed attributes straight afterwards.
zt::file_ptr open_fixture(const std::string &name) {
  zt::file_ptr file(zaf_open_mode(zt::fixture(name).c_str(), nullptr, "r", -1));
  if (file && !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) file.reset();
  return file;
}

// Indexes the vendor's fixed slots directly, without a bounds check, so the tag must be below 77.
// Higher tags live in the sorted list that list_of shows.
const elf_obj_attr &attr(zaf_file *file, unsigned vendor, uint32_t tag) {
  return zaf_elf_obj_attrs(file, vendor)[tag];
}

// Keeps a null string apart from an empty one, which a plain conversion could not do.
std::string string_of(const elf_obj_attr &a) { return a.string ? a.string : "<none>"; }

// The list of high tags of a vendor as "tag=value/string" items.
std::string list_of(zaf_file *file, unsigned vendor) {
  std::string text;
  for (const elf_obj_attr_node *n = zaf_elf_data(file)->obj_attr_lists[vendor]; n; n = n->next)
    text += std::to_string(n->tag) + "=" + std::to_string(n->attr.int_value) + "/" + string_of(n->attr) + " ";
  return text;
}

// An object whose only extra section is an attribute section of these
// bytes (its header size may claim more).
std::string image_with_attrs(const std::string &bytes, bool big = false, uint32_t size_override = 0) {
  // The .text section holds four zero bytes. A size_override of 0 leaves the attribute section's
  // header with the true size of the bytes.
  zt::elf32_builder b(big);
  b.add(".text", 1, 6, std::string(4, '\0'), 0, 0, 4);
  b.add(".ARM.attributes", SHT_ARM_ATTRIBUTES, 0, bytes, 0, 0, 1, 0, 0, size_override);
  return b.build();
}

// A subsection of a vendor holding a sub-subsection of a tag, both lengths
// in the byte order given.
std::string word(uint32_t value, bool big) {
  // word(7, false) is the bytes 07 00 00 00, and word(7, true) is 00 00 00 07.
  std::string w(4, '\0');
  zt::put_u32(w, 0, value, big);
  return w;
}
std::string subsection(const std::string &vendor, const std::string &body, bool big = false, char tag = 1) {
  // Both lengths count themselves. For "aeabi" and a body of two bytes the inner length is 7 (tag,
  // four length bytes, body) and the outer one is 4 + 5 + 1 + 7 = 17. The format byte 'A' is not
  // part of this and is put in front by the callers, once per section.
  std::string sub = std::string(1, tag) + word(static_cast<uint32_t>(body.size() + 5), big) + body;
  return word(static_cast<uint32_t>(4 + vendor.size() + 1 + sub.size()), big) + vendor + std::string(1, '\0') + sub;
}

// ---- Clang objects ---------------------------------------------------------------------------------------

TEST_F(ElfAttrs, ClangObjectsOfBothByteOrders) {
  for (const char *name : {"attrs-le.o", "attrs-be.o"}) {
    zt::file_ptr file = open_fixture(name);
    ASSERT_NE(file, nullptr) << name;
    zaf_file *f = file.get();
    struct int_case {
      uint32_t tag, value;
    };
    // .cpu cortex-a9, .fpu neon and the .eabi_attribute lines.
    const int_case ints[] = {{6, 10}, {7, 'A'}, {8, 1}, {9, 2}, {10, 3}, {12, 1}, {18, 4}, {28, 1}, {34, 0},
                             {64, 0}, {300, 7}, {301, 0}, {11, 0}};
    // The getter serves slots and list alike: 300 comes from the list. It also gives 0 for tags
    // that were not set, such as 11 and 301, so a 0 here does not prove that a tag is present; the
    // type checks below do that.
    for (const int_case &c : ints) EXPECT_EQ(zaf_elf_get_obj_attr_int(f, OBJ_ATTR_PROC, c.tag), c.value) << c.tag;
    EXPECT_EQ(string_of(attr(f, 0, 5)), "cortex-a9");
    EXPECT_EQ(string_of(attr(f, 0, 67)), "2.09");
    // Eight characters with real backslashes, not two control bytes.
    EXPECT_EQ(string_of(attr(f, 0, 65)), "\\006\\013");
    // Types follow the tags' kinds: Tag_nodefaults is an integer always
    // written.
    EXPECT_EQ(attr(f, 0, 5).type, 2u);
    EXPECT_EQ(attr(f, 0, 6).type, 1u);
    EXPECT_EQ(attr(f, 0, 64).type, 5u);
    EXPECT_EQ(list_of(f, 0), "101=0/hi 300=7/<none> ");
    EXPECT_EQ(list_of(f, 1), "");
    EXPECT_EQ(zaf_file_mach(f), 19u);
    EXPECT_STREQ(zaf_file_printable_name(f), "armv7");
  }
  // Tag_CPU_arch 4 with Tag_CPU_name "XSCALE" and Tag_WMMX_arch 1.
  for (const char *name : {"attrs-xscale-le.o", "attrs-xscale-be.o"}) {
    zt::file_ptr file = open_fixture(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(zaf_elf_get_obj_attr_int(file.get(), OBJ_ATTR_PROC, 6), 4u);
    EXPECT_EQ(zaf_elf_get_obj_attr_int(file.get(), OBJ_ATTR_PROC, 11), 1u);
    EXPECT_STREQ(zaf_file_printable_name(file.get()), "iwmmxt") << name;
  }
  // Nothing clears the record between the files, so this covers all four fixtures.
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// ---- Byte-built and damaged sections ---------------------------------------------------------------------

TEST_F(ElfAttrs, ParsingBuiltAndDamagedSections) {
  // A NUL written inside a literal would end it when it is turned into a std::string, so
  // terminators are appended as a string of length one.
  const std::string nul(1, '\0');
  struct parse_case {
    const char *what;
    // The whole section, from the format byte on.
    std::string bytes;
    uint32_t cpu_arch;     // Tag_CPU_arch afterwards
    std::string cpu_name;  // Tag_CPU_name afterwards
    std::string message;   // "" for none
    // Chooses the byte order of the ELF image; the lengths inside bytes must be built to match.
    bool big = false;
  };
  // Damaged lengths are written by hand with word(), as subsection() makes only correct ones.
  // Values may be read past their sub-subsection: outer length 16 leaves six bytes for tag, length
  // and 06, yet the 0a after them is still taken as the value 10. A number cut off by the end
  // keeps what it has: 8a 80 80 is 10. The 256-byte section is 1 + 10 + 5 + 240: format byte,
  // outer length and vendor name, inner tag and length, then a body of three bytes, 236 letters
  // and a NUL.
  const parse_case cases[] = {
      {"a good section", "A" + subsection("aeabi", "\x06\x0a\x05xy" + nul), 10, "xy", ""},
      {"big-endian lengths", "A" + subsection("aeabi", "\x06\x0a\x05xy" + nul, true), 10, "xy", "", true},
      {"'A' and a zero length", "A" + word(0, false) + subsection("aeabi", "\x06\x0a"), 0, "<none>", ""},
      {"another format byte", "B" + subsection("aeabi", "\x06\x0a"), 0, "<none>", ""},
      {"a length below 5", "A" + word(4, false) + "aeabi" + nul, 0, "<none>",
       "img.o: error: attribute section length too small: 4"},
      {"a length beyond the section is cut",
       "A" + word(100, false) + "aeabi" + nul + "\x01" + word(7, false) + "\x06\x0a", 10, "<none>", ""},
      {"a vendor name without room after it", "A" + word(10, false) + "aeabi" + nul, 0, "<none>", ""},
      {"a number running to the end", "A" + subsection("aeabi", "\x06\x8a\x80\x80"), 10, "<none>", ""},
      {"a string running to the end", "A" + subsection("aeabi", "\x06\x02\x05xyz"), 2, "xyz", ""},
      {"another vendor skipped",
       "A" + subsection("xyz", "\x06\x09\x05no" + nul) + subsection("aeabi", "\x06\x0a"), 10, "<none>", ""},
      {"a section sub-subsection skipped",
       "A" + word(26, false) + "aeabi" + nul + "\x02" + word(9, false) + std::string("\x01\x00\x06\x01", 4) +
           "\x01" + word(7, false) + "\x06\x0a",
       10, "<none>", ""},
      {"a sub-subsection length below its header",
       "A" + word(16, false) + "aeabi" + nul + "\x01" + word(2, false) + "\x06\x0a", 0, "<none>", ""},
      {"a sub-subsection length cut to the subsection",
       "A" + word(16, false) + "aeabi" + nul + "\x01" + word(0x1000, false) + "\x06\x0a", 10, "<none>", ""},
      {"a number running past its sub-subsection, then a long one",
       "A" + word(28, false) + "aeabi" + nul + "\x01" + word(6, false) + "\x06" + std::string("\x85\x80\x80\x00", 4) +
           "\x01" + word(0xffff, false) + "\x05" "ab",
       5, "ab", ""},
      {"a tag and no room for a length", "A" + word(12, false) + "aeabi" + nul + std::string("\x01\x00\x00", 3), 0, "<none>", ""},
      // Sections of 256 and 257 bytes, around the size read onto the stack.
      {"a section of 256 bytes", "A" + subsection("aeabi", "\x06\x0a\x05" + std::string(236, 'n') + nul), 10,
       std::string(236, 'n'), ""},
      {"a section of 257 bytes", "A" + subsection("aeabi", "\x06\x0a\x05" + std::string(237, 'n') + nul), 10,
       std::string(237, 'n'), ""},
      {"a string running to the end of 256 bytes", "A" + subsection("aeabi", "\x06\x0a\x05" + std::string(237, 'n')),
       10, std::string(237, 'n'), ""},
  };
  for (const parse_case &c : cases) {
    // The record is shared by the whole test, so each case must start from an empty one.
    zt::recorded_messages.clear();
    zt::image_file image(image_with_attrs(c.bytes, c.big));
    // Damaged attributes must not keep the file from being recognised as an object.
    ASSERT_NE(image.detect(), "") << c.what;
    EXPECT_EQ(attr(image.get(), 0, 6).int_value, c.cpu_arch) << c.what;
    EXPECT_EQ(string_of(attr(image.get(), 0, 5)), c.cpu_name) << c.what;
    // The text after the check is built only when the check fails, and then the record has a first
    // entry.
    if (c.message.empty())
      EXPECT_TRUE(zt::recorded_messages.empty()) << c.what << ": " << zt::recorded_messages[0];
    else
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{c.message}) << c.what;
  }

  // The gnu vendor: odd tags are strings, even ones integers (300 is
  // 0xac 0x02), tag 32 both.
  zt::recorded_messages.clear();
  // The tag bytes 82 01 are 2 + 128 = 130, which is beyond the slots and ends up in the list. Tag
  // 32 reads its integer 1 first and then the string.
  zt::image_file gnu(image_with_attrs(
      "A" + subsection("gnu", "\x05xyz" + nul + "\x04\xac\x02" + "\x20\x01gnu" + nul + "\x82\x01\x05")));
  ASSERT_NE(gnu.detect(), "");
  EXPECT_EQ(string_of(attr(gnu.get(), 1, 5)), "xyz");
  EXPECT_EQ(attr(gnu.get(), 1, 5).type, 2u);
  EXPECT_EQ(attr(gnu.get(), 1, 4).int_value, 300u);
  EXPECT_EQ(attr(gnu.get(), 1, 4).type, 1u);
  EXPECT_EQ(attr(gnu.get(), 1, 32).int_value, 1u);
  EXPECT_EQ(string_of(attr(gnu.get(), 1, 32)), "gnu");
  EXPECT_EQ(list_of(gnu.get(), 1), "130=5/<none> ");
  // Type 0 marks a slot nothing was stored in: the same tag under the other vendor is a separate
  // slot.
  EXPECT_EQ(attr(gnu.get(), 0, 5).type, 0u);

  // A section larger than the file.
  zt::recorded_messages.clear();
  // The header claims 0x100000 bytes while the image holds only a few. Two messages are expected
  // in this order, first from reading the section headers and then from the attribute reader, and
  // the file is still recognised.
  zt::image_file big(image_with_attrs("A" + subsection("aeabi", "\x06\x0a"), false, 0x100000));
  ASSERT_NE(big.detect(), "");
  EXPECT_EQ(zt::recorded_messages, (std::vector<std::string>{
                                        "warning: img.o has a section extending past end of file",
                                        "img.o: error: attribute section '.ARM.attributes' too big: 0x100000"}));
  EXPECT_EQ(attr(big.get(), 0, 6).int_value, 0u);
  // Of a file of unknown size the section cannot be read whole: nothing.
  zt::recorded_messages.clear();
  zt::image_file unknown(image_with_attrs("A" + subsection("aeabi", "\x06\x0a"), false, 0x100000), nullptr, false);
  ASSERT_NE(unknown.detect(), "");
  EXPECT_EQ(attr(unknown.get(), 0, 6).int_value, 0u);
  // Other messages may appear here; only one about the attribute section would be wrong.
  for (const std::string &m : zt::recorded_messages) EXPECT_EQ(m.find("attribute section"), std::string::npos) << m;
}

// ---- Setters, writing and copying ------------------------------------------------------------------------

TEST_F(ElfAttrs, SettersAndLists) {
  zt::temp_dir dir;
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_NE(out, nullptr);
  zaf_file *f = out.get();
  // A new node goes after the nodes of lower or equal tags.
  for (uint32_t tag : {300u, 200u, 300u, 100u}) ASSERT_NE(zaf_elf_add_obj_attr_int(f, 0, tag, tag + 1), nullptr);
  // The list is now 100, 200, 300, 300, so three steps reach the second 300. Giving it another
  // value makes the two distinguishable, and the lookup below then shows that the first of equal
  // tags answers.
  zaf_elf_data(f)->obj_attr_lists[0]->next->next->next->attr.int_value = 9;
  EXPECT_EQ(list_of(f, 0), "100=101/<none> 200=201/<none> 300=301/<none> 300=9/<none> ");
  EXPECT_EQ(zaf_elf_get_obj_attr_int(f, 0, 300), 301u);
  // 250 falls between two existing tags, so the walk must not answer with a neighbour.
  EXPECT_EQ(zaf_elf_get_obj_attr_int(f, 0, 250), 0u);

  // The array is longer than its text, so the bytes from index 6 on are NUL and an end pointer of
  // text + 10 is still inside it.
  const char text[16] = "abcdef";
  // The end pointer is exclusive: text + 3 takes "abc". The result must be a copy, since the
  // caller's buffer need not last as long as the file.
  elf_obj_attr *a = zaf_elf_add_obj_attr_string_n(f, 0, 5, text, text + 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(string_of(*a), "abc");
  EXPECT_NE(a->string, text);
  EXPECT_EQ(a->type, 2u);
  a = zaf_elf_add_obj_attr_int_string(f, 1, 32, 1, "gnu");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, 3u);
  EXPECT_EQ(a->int_value, 1u);
  // The copy stops at the NUL at index 6 although the end is at 10.
  a = zaf_elf_add_obj_attr_int_string_n(f, 1, 7, 4, text, text + 10);  // a NUL before the end
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(string_of(*a), "abcdef");
  // The type follows the tag's kind and not the setter used: 7 is odd, hence a string for this
  // vendor, even though an integer was passed too.
  EXPECT_EQ(a->type, 2u);
  a = zaf_elf_add_obj_attr_string(f, 0, 101, "hi");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, 2u);
  // The type has the always-written bit although the value is 0, so this attribute does not count
  // as default.
  EXPECT_EQ(zaf_elf_add_obj_attr_int(f, 0, 64, 0)->type, 5u);

  struct default_case {
    elf_obj_attr attr;
    bool is_default;
  };
  // Type is a set of bits: 1 for an integer, 2 for a string, 4 for written even when empty. An
  // attribute is default when the parts its type names are 0 or empty, so {1, 2} is not, and {5,
  // 0} is not because of bit 4. With bit 8 set, {9, 2} counts as default in spite of its value.
  const default_case defaults[] = {
      {{0, 0, nullptr}, true},  {{1, 0, nullptr}, true},  {{1, 2, nullptr}, false}, {{2, 0, ""}, true},
      {{2, 0, "x"}, false},     {{5, 0, nullptr}, false}, {{6, 0, ""}, false},      {{9, 2, nullptr}, true},
      {{3, 0, nullptr}, true},  {{3, 0, "x"}, false},
  };
  for (const default_case &c : defaults)
    EXPECT_EQ(zaf_elf_obj_attr_is_default(&c.attr), c.is_default) << c.attr.type << " " << c.attr.int_value;
}

TEST_F(ElfAttrs, OutputSectionsReadBackEqual) {
  zt::temp_dir dir;
  for (const char *name : {"attrs-le.o", "attrs-be.o"}) {
    zt::file_ptr in = open_fixture(name);
    ASSERT_NE(in, nullptr);
    bool big = in->target->data_byte_order == ZAF_ORDER_BIG;
    uint64_t size = zaf_elf_obj_attr_size(in.get());
    // The size call and the writer must agree to the byte. The 0xee filling makes a byte the
    // writer left out show up in the comparison.
    std::string bytes(size, '\xee');
    zaf_elf_set_obj_attr_contents(in.get(), reinterpret_cast<unsigned char *>(bytes.data()), size);

    // Tag_conformance, Tag_nodefaults (always written), 2 to 63 (Tag 34 is
    // 0 and left out), Tag_also_compatible_with, then the list.
    const std::string nul(1, '\0');
    // Tags are in hex: 43 is 67, 40 is 64, 41 is 65, 65 is 101, and ac 02 is 300. Some literals
    // are split because a hex escape takes every hex digit that follows: "\x05" joined to "cortex"
    // would swallow the c.
    std::string body = "\x43" "2.09" + nul + "\x40" + nul + "\x05" "cortex-a9" + nul +
                       "\x06\x0a\x07\x41\x08\x01\x09\x02\x0a\x03\x0c\x01\x12\x04\x1c\x01" + "\x41\\006\\013" + nul +
                       "\x65hi" + nul + "\xac\x02\x07";
    EXPECT_EQ(bytes, "A" + subsection("aeabi", body, big)) << name;

    // The written bytes go through the parser again, in the same byte order, to show that nothing
    // is lost.
    zt::image_file back(image_with_attrs(bytes, big));
    ASSERT_NE(back.detect(), "");
    for (unsigned vendor = 0; vendor < 2; vendor++) {
      // Slots are compared from 2 on, as tag 1 is what introduces the sub-subsection itself.
      for (uint32_t tag = 2; tag < 77; tag++) {
        const elf_obj_attr &x = attr(in.get(), vendor, tag), &y = attr(back.get(), vendor, tag);
        // A zero integer is not written, so it may come back absent.
        if (zaf_elf_obj_attr_is_default(&x)) {
          // The types are not compared here: tag 34 has the integer type in the input but was not
          // written, so its slot comes back with type 0.
          EXPECT_TRUE(zaf_elf_obj_attr_is_default(&y)) << tag;
          continue;
        }
        EXPECT_EQ(x.type, y.type) << tag;
        EXPECT_EQ(x.int_value, y.int_value) << tag;
        EXPECT_EQ(string_of(x), string_of(y)) << tag;
      }
      EXPECT_EQ(list_of(in.get(), vendor), list_of(back.get(), vendor));
    }
  }

  // Nothing to write: size 0, no format byte.  The gnu vendor alone.
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zaf_elf_obj_attr_size(out.get()), 0u);
  // Setting an integer to 0 leaves it at its default, so the section stays empty and is not given
  // even its format byte.
  zaf_elf_add_obj_attr_int(out.get(), 0, 6, 0);
  EXPECT_EQ(zaf_elf_obj_attr_size(out.get()), 0u);
  ASSERT_NE(zaf_elf_add_obj_attr_int(out.get(), 1, 4, 300), nullptr);
  // 17 bytes: the format byte, 8 for the length and "gnu" with its NUL, 5 for the inner tag and
  // length, and 3 for the attribute. The other vendor holds only a default and adds no subsection.
  uint64_t size = zaf_elf_obj_attr_size(out.get());
  std::string bytes(size, '\0');
  zaf_elf_set_obj_attr_contents(out.get(), reinterpret_cast<unsigned char *>(bytes.data()), size);
  EXPECT_EQ(bytes, "A" + subsection("gnu", "\x04\xac\x02"));
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// The backend's write order serves both vendors: on ARM tag 67 comes
// first, then tag 64, then the others in order; list tags follow.
TEST_F(ElfAttrs, BothVendorsFollowTheWriteOrder) {
  zt::temp_dir dir;
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_NE(out, nullptr);
  zaf_file *f = out.get();
  for (unsigned vendor = 0; vendor < 2; vendor++) {
    // The tags are set in rising order, so the order found in the bytes comes from the writer and
    // not from the calls. The same tags suit both vendors, as 67 is a string and 6, 64 and 100 are
    // integers in each.
    ASSERT_NE(zaf_elf_add_obj_attr_int(f, vendor, 6, 300), nullptr);
    ASSERT_NE(zaf_elf_add_obj_attr_int(f, vendor, 64, 2), nullptr);
    ASSERT_NE(zaf_elf_add_obj_attr_string(f, vendor, 67, "v"), nullptr);
    ASSERT_NE(zaf_elf_add_obj_attr_int(f, vendor, 100, 1), nullptr);
  }
  uint64_t size = zaf_elf_obj_attr_size(f);
  std::string bytes(size, '\0');
  zaf_elf_set_obj_attr_contents(f, reinterpret_cast<unsigned char *>(bytes.data()), size);
  // 64 01 at the end is tag 100 with value 1, from the list. The NUL is added as a char, since it
  // would cut the literal short.
  const std::string body = std::string("\x43v") + '\0' + "\x40\x02\x06\xac\x02\x64\x01";
  EXPECT_EQ(bytes, "A" + subsection("aeabi", body) + subsection("gnu", body));
}

TEST_F(ElfAttrs, CopyingAttributes) {
  zt::temp_dir dir;
  zt::file_ptr in = open_fixture("attrs-be.o");
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(in && out);
  // The fixture has nothing under this vendor, so these add one slot with both an integer and a
  // string, and one list node of each kind, to cover every form the copy handles.
  ASSERT_NE(zaf_elf_add_obj_attr_int_string(in.get(), 1, 32, 1, "gnu"), nullptr);
  ASSERT_NE(zaf_elf_add_obj_attr_string(in.get(), 1, 131, "z"), nullptr);
  ASSERT_NE(zaf_elf_add_obj_attr_int(in.get(), 1, 132, 2), nullptr);
  _zaf_elf_copy_obj_attributes(in.get(), out.get());
  for (unsigned vendor = 0; vendor < 2; vendor++) {
    for (uint32_t tag = 2; tag < 77; tag++) {
      const elf_obj_attr &x = attr(in.get(), vendor, tag), &y = attr(out.get(), vendor, tag);
      EXPECT_EQ(x.type, y.type) << tag;
      EXPECT_EQ(x.int_value, y.int_value) << tag;
      EXPECT_EQ(string_of(x), string_of(y)) << tag;
      // Strings live in the output's memory.
      if (x.string) EXPECT_NE(x.string, y.string);
    }
    EXPECT_EQ(list_of(in.get(), vendor), list_of(out.get(), vendor));
  }
  // Equal sizes show that the copies also count as written or default just as the originals do.
  EXPECT_EQ(zaf_elf_obj_attr_size(out.get()), zaf_elf_obj_attr_size(in.get()));

  // A file that never set an attribute copies as empty slots: the output's
  // are cleared, its lists kept.
  zt::file_ptr none = zt::new_output_object(dir, "none.o");
  ASSERT_TRUE(none);
  // The output still holds the attributes of the first copy, which is what makes the clearing
  // visible.
  _zaf_elf_copy_obj_attributes(none.get(), out.get());
  for (unsigned vendor = 0; vendor < 2; vendor++) {
    for (uint32_t tag = 2; tag < 77; tag++) {
      const elf_obj_attr &y = attr(out.get(), vendor, tag);
      EXPECT_TRUE(y.type == 0 && y.int_value == 0 && !y.string) << vendor << " " << tag;
    }
    EXPECT_EQ(list_of(out.get(), vendor), list_of(in.get(), vendor));
  }
  // Tag 32 sat in a slot and is gone; 132 sat in the list and stays.
  EXPECT_EQ(zaf_elf_get_obj_attr_int(out.get(), 1, 32), 0u);
  EXPECT_EQ(zaf_elf_get_obj_attr_int(out.get(), 1, 132), 2u);
}

// ---- Merge helpers -------------------------------------------------------------------------------------

TEST_F(ElfAttrs, CompatibilityTag) {
  // One pair of inputs for tag 32, the compatibility tag, with the verdict and the message
  // expected.
  struct compat_case {
    const char *what;
    unsigned vendor;
    uint32_t in_value;
    const char *in_string;  // null: set by the integer setter
    uint32_t out_value;     // 0: not set
    const char *out_string;
    bool ok;
    const char *message;  // after "error: <input>: "
  };
  // A nonzero input value with a string other than "gnu" is refused before the output is looked
  // at: "xyz" on both sides still fails, as does a missing string, shown as ''. After that, value
  // and string must equal the output's, where an unset tag counts as '0, '.
  const compat_case cases[] = {
      {"neither", 1, 0, nullptr, 0, nullptr, true, nullptr},
      {"input 0, output set", 1, 0, nullptr, 1, "gnu", false, "object tag '0, ' is incompatible with tag '1, gnu'"},
      {"input gnu, output without", 1, 1, "gnu", 0, nullptr, false,
       "object tag '1, gnu' is incompatible with tag '0, '"},
      {"input of another toolchain", 0, 1, "xyz", 1, "xyz", false,
       "object has vendor-specific contents that must be processed by the 'xyz' toolchain"},
      {"input without a string", 1, 2, nullptr, 2, "gnu", false,
       "object has vendor-specific contents that must be processed by the '' toolchain"},
      {"different values", 1, 1, "gnu", 2, "gnu", false, "object tag '1, gnu' is incompatible with tag '2, gnu'"},
      {"equal", 1, 3, "gnu", 3, "gnu", true, nullptr},
  };
  zt::temp_dir dir;
  for (const compat_case &c : cases) {
    zt::recorded_messages.clear();
    // New files for each case, as attributes set in one would carry over to the next.
    zt::file_ptr in = zt::new_output_object(dir, "in.o");
    zt::file_ptr out = zt::new_output_object(dir, "out.o");
    ASSERT_TRUE(in && out);
    if (c.in_string)
      ASSERT_NE(zaf_elf_add_obj_attr_int_string(in.get(), c.vendor, 32, c.in_value, c.in_string), nullptr);
    else if (c.in_value)
      ASSERT_NE(zaf_elf_add_obj_attr_int(in.get(), c.vendor, 32, c.in_value), nullptr);
    // An out_value of 0 leaves the slot untouched instead of storing a zero.
    if (c.out_value) ASSERT_NE(zaf_elf_add_obj_attr_int_string(out.get(), c.vendor, 32, c.out_value, c.out_string), nullptr);
    // The merge finds the output file through these parameters; everything else stays zero.
    zaf_link_params params{};
    params.output = out.get();
    EXPECT_EQ(zaf_elf_merge_attr_compat(in.get(), &params), c.ok) << c.what;
    // The message names the input file by its full path, so the expected text is put together
    // here.
    if (c.message)
      EXPECT_EQ(zt::recorded_messages,
                std::vector<std::string>{"error: " + dir.path() + "/in.o: " + std::string(c.message)})
          << c.what;
    else
      EXPECT_TRUE(zt::recorded_messages.empty()) << c.what;
  }
}

TEST_F(ElfAttrs, UnknownTagsThroughTheArmHook) {
  zt::temp_dir dir;
  const std::string in_name = dir.path() + "/in.o", out_name = dir.path() + "/out.o";
  struct unknown_case {
    const char *what;
    uint32_t tag, in_value, out_value;
    bool ok;
    // The output's value after the merge: it survives only if input and output agreed.
    uint32_t out_after;
    std::string message;
  };
  // A tag is mandatory when its low seven bits are below 64: 2 and 3 are, 73 is not. Mandatory
  // tags fail the merge with a message, optional ones only warn. The message names the output when
  // the output has the tag set, otherwise the input, as the first and fourth cases show.
  const unknown_case cases[] = {
      {"mandatory, input only", 2, 5, 0, false, 0, in_name + ": unknown mandatory EABI object attribute 2"},
      {"optional, output only", 73, 0, 1, true, 0, "warning: " + out_name + ": unknown EABI object attribute 73"},
      {"optional, both equal", 73, 1, 1, true, 1, "warning: " + out_name + ": unknown EABI object attribute 73"},
      {"mandatory, both different", 3, 1, 2, false, 0, out_name + ": unknown mandatory EABI object attribute 3"},
      {"neither", 3, 0, 0, true, 0, ""},
  };
  for (const unknown_case &c : cases) {
    zt::recorded_messages.clear();
    zt::file_ptr in = zt::new_output_object(dir, "in.o");
    zt::file_ptr out = zt::new_output_object(dir, "out.o");
    ASSERT_TRUE(in && out);
    if (c.in_value) (void)zaf_elf_add_obj_attr_int(in.get(), 0, c.tag, c.in_value);
    if (c.out_value) (void)zaf_elf_add_obj_attr_int(out.get(), 0, c.tag, c.out_value);
    // Cleared first, so that a success can be told from an error left by an earlier case.
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_elf_merge_unknown_attr(in.get(), out.get(), c.tag), c.ok) << c.what;
    EXPECT_EQ(zaf_last_error(), c.ok ? ZAF_E_OK : ZAF_E_BAD_VALUE) << c.what;
    if (!c.ok) EXPECT_STREQ(zaf_status_text(zaf_last_error()), "bad value");
    // A difference resets the output's slot to 0 whether the merge passed (73) or was refused (3).
    EXPECT_EQ(attr(out.get(), 0, c.tag).int_value, c.out_after) << c.what;
    if (c.message.empty())
      EXPECT_TRUE(zt::recorded_messages.empty()) << c.what;
    else
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{c.message}) << c.what;
  }

  // The lists: 90 (optional) equal in both, 150 (mandatory) only in the
  // output, 200 (optional) different.  The first refusal stops the calls;
  // the walk still removes what differs.
  zt::recorded_messages.clear();
  zt::file_ptr in = zt::new_output_object(dir, "in.o");
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  for (auto [tag, value] : {std::pair{90u, 1u}, {200u, 2u}}) (void)zaf_elf_add_obj_attr_int(in.get(), 0, tag, value);
  for (auto [tag, value] : {std::pair{90u, 1u}, {150u, 3u}, {200u, 5u}})
    (void)zaf_elf_add_obj_attr_int(out.get(), 0, tag, value);
  // Modulo 128 the tags 150 and 200 are 22 and 72, so the first is mandatory and the second
  // optional. Tag 90 warns and stays, 150 is refused and removed, and 200 is removed without a
  // message because the hook is no longer asked.
  EXPECT_FALSE(zaf_elf_merge_unknown_attr_lists(in.get(), out.get()));
  EXPECT_EQ(list_of(out.get(), 0), "90=1/<none> ");
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{"warning: " + out_name + ": unknown EABI object attribute 90",
                                      out_name + ": unknown mandatory EABI object attribute 150"}));

  // A tag only in the input is asked of the input; lists that agree pass.
  zt::recorded_messages.clear();
  zt::file_ptr in2 = zt::new_output_object(dir, "in.o");
  zt::file_ptr out2 = zt::new_output_object(dir, "out.o");
  (void)zaf_elf_add_obj_attr_int(in2.get(), 0, 130, 1);
  // 130 modulo 128 is 2, so the tag is mandatory and the merge fails.
  EXPECT_FALSE(zaf_elf_merge_unknown_attr_lists(in2.get(), out2.get()));
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{in_name + ": unknown mandatory EABI object attribute 130"});
  // With one file on both sides the lists cannot differ.
  EXPECT_TRUE(zaf_elf_merge_unknown_attr_lists(out2.get(), out2.get()));
}

// ---- The ARM hooks -----------------------------------------------------------------------------------------

TEST_F(ElfAttrs, ArmKindsAndOrder) {
  struct kind_case {
    uint32_t tag;
    int kind;
  };
  // Below 32 tags are integers except 4 and 5; above it odd tags are strings and even ones
  // integers, so 31 is an integer but 33 a string. Two tags stand out: 32 has both parts, 1 + 2 =
  // 3, and 64 has the always-written bit, 1 + 4 = 5.
  const kind_case kinds[] = {{2, 1},  {4, 2},  {5, 2},  {6, 1},  {31, 1},  {32, 3},  {33, 2},
                             {34, 1}, {63, 2}, {64, 5}, {65, 2}, {67, 2},  {101, 2}, {300, 1}};
  for (const kind_case &c : kinds) EXPECT_EQ(elf32_arm_attr_value_kind(c.tag), c.kind) << c.tag;
  // The backend's table answers as the hook does for every tag it covers.
  const elf_backend_ops &b = elf32_arm_backend;
  // The backend must point at the shared table itself, with its full length, and not at a copy
  // that could drift from it.
  ASSERT_EQ(b.attr_kinds, elf32_arm_attr_kinds.data());
  ASSERT_EQ(b.attr_kind_count, elf32_arm_attr_kinds.size());
  // The table is indexed by tag and the hook computes the same answer, so a change to one must be
  // made in the other.
  for (uint32_t tag = 0; tag < b.attr_kind_count; tag++) EXPECT_EQ(b.attr_kinds[tag], b.attr_arg_type(tag)) << tag;

  // Positions 2 to 76 visit every tag once: 67, 64, 2 to 63, 65, 66, 68 on.
  std::vector<uint32_t> order;
  // Positions 2 and 3 give 67 and 64. That shifts the rest: positions 4 to 65 give 2 to 63, then
  // 66 and 67 give 65 and 66, and from 68 on position and tag are equal again. A tag visited twice
  // or left out would be written twice or lost.
  for (uint32_t i = 2; i <= 76; i++) order.push_back(elf32_arm_attr_visit_order(i));
  std::vector<uint32_t> expected = {67, 64};
  for (uint32_t t = 2; t <= 63; t++) expected.push_back(t);
  for (uint32_t t : {65u, 66u}) expected.push_back(t);
  for (uint32_t t = 68; t <= 76; t++) expected.push_back(t);
  EXPECT_EQ(order, expected);
}

}  // namespace
