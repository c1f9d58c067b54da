// ELF symbol tables: reading damaged tables (extension indexes, section
// indexes, string-table links and offsets, sizes), pointer-array sizes,
// values in executables, plugin common symbols, names, local labels,
// function sizes, the global test and the local-symbol cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/targets.h"

namespace {

using zt::elf_image;

// Reads symbol tables out of ELF images whose bytes the tests change in memory, and checks the
// symbols, error codes and messages that come back. A test takes an elf_image, patches its fields,
// opens the bytes with open_image and calls read_symbols, which fills the shared symbols array and
// returns its count. Patches have to be made before the open, since the file is opened from those
// bytes. The array leaves out the null symbol, so table index n is symbols[n - 1], while raw reads
// keep the table's own numbering. The plain tests at the end of the label and size part need no
// image: they hand small made-up records straight to the library functions.
class ElfSyms : public zt::symbol_test {
 protected:
  // The count has to be the one the last read returned; a failed read's -1 runs no pass and gives
  // null. The first symbol of a name wins.
  zaf_sym *named(long count, const std::string &name) {
    // Corrupt symbols are told by the address of zaf_corrupt_name, not by its text, so a symbol
    // really spelled that way can still be found.
    for (long i = 0; i < count; i++)
      if (symbols[i]->name != zaf_corrupt_name && name == symbols[i]->name) return symbols[i];
    return nullptr;
  }
};

// The object whose symbols the tests patch, and the indexes they use.
struct syms_object : elf_image {
  // Declared before thumb, whose initializer uses it: members are set in declaration order, after
  // the base class has loaded the image.
  unsigned symtab = section_of_type(2);
  unsigned thumb = symbol_named(symtab, "syms_thumb");

  syms_object() : elf_image("arm-syms-le.o") {}
  // File offset of a field in the 16-byte entry of syms_thumb; offset 0 is the name, 14 the
  // section index.
  size_t thumb_field(size_t offset) const { return symbol(symtab, thumb) + offset; }
};

// ---- Damaged tables ---------------------------------------------------------------------------------

TEST_F(ElfSyms, ExtendedIndexWithoutItsTable) {
  syms_object image;
  image.put(image.thumb_field(14), 2, 0xffff);  // SHN_XINDEX
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  // One entry that can't be resolved fails the whole read; the other symbols are not returned
  // either.
  EXPECT_EQ(read_symbols(file), -1);
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  // The message counts the null symbol, so it shows the table index itself and not the place in
  // the array.
  EXPECT_EQ(zt::recorded_messages[0], "img.o symbol number " + std::to_string(image.thumb) +
                                          " references nonexistent SHT_SYMTAB_SHNDX section");
}

TEST_F(ElfSyms, ExtendedIndexFromItsTable) {
  // An empty section becomes the extension table of the symbol table, its
  // words appended to the file.
  syms_object image;
  unsigned spare = image.section_named(".note.GNU-stack");
  unsigned data = image.section_named(".data");
  // Index 0 is the null section, so patching it would give no usable extension table.
  ASSERT_NE(spare, 0u);
  // The extension table holds one 4-byte word for each 16-byte symbol, the null one included: 19
  // symbols need 19 words, 76 bytes.
  uint64_t words = image.section_field(image.symtab, elf_image::sh_size) / 16;
  image.set_section_field(spare, elf_image::sh_type, 18);  // SHT_SYMTAB_SHNDX
  image.set_section_field(spare, elf_image::sh_link, image.symtab);
  // The offset is the file's size before the words are appended, which is where they will start;
  // taken after the append it would point past them.
  image.set_section_field(spare, elf_image::sh_offset, image.bytes.size());
  image.set_section_field(spare, elf_image::sh_size, words * 4);
  image.set_section_field(spare, elf_image::sh_entsize, 4);
  size_t table = image.bytes.size();
  image.bytes.append(words * 4, '\0');
  // Words run parallel to the symbols, so the word for syms_thumb sits at 4 times its table index.
  // The others stay 0.
  image.put(table + 4 * image.thumb, 4, data);
  // The 16-bit index becomes the escape value that sends the reader to the extension word.
  image.put(image.thumb_field(14), 2, 0xffff);

  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  long count = read_symbols(file);
  ASSERT_EQ(count, static_cast<long>(words) - 1);
  EXPECT_STREQ(named(count, "syms_thumb")->section->name, ".data");
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(ElfSyms, SectionIndexesOutsideTheTable) {
  // 0x80 is an ordinary number beyond the section headers of this object, 0xff05 one from the
  // reserved range above 0xff00. Both end in the absolute section and the read goes on.
  for (uint64_t index : {uint64_t{0x80}, uint64_t{0xff05}}) {
    syms_object image;
    image.put(image.thumb_field(14), 2, index);
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    long count = read_symbols(file);
    ASSERT_EQ(count, 18);
    EXPECT_EQ(named(count, "syms_thumb")->section, &zaf_abs_section) << index;
  }

  // A section symbol whose index lies outside the table gets no name from it.
  syms_object image;
  // Table entry 2 is a section symbol and comes back as symbols[1]. Such a symbol borrows its
  // section's name, so losing the section also loses the name.
  image.put(image.symbol(image.symtab, 2) + 14, 2, 0x80);
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(read_symbols(file), 18);
  EXPECT_STREQ(symbols[1]->name, "");
  EXPECT_EQ(symbols[1]->section, &zaf_abs_section);
}

TEST_F(ElfSyms, UnreadableNamesAreCorrupt) {
  {
    syms_object image;
    image.put(image.thumb_field(0), 4, 0x7fff);  // beyond the string table
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    long count = read_symbols(file);
    ASSERT_EQ(count, 18);
    EXPECT_EQ(symbols[image.thumb - 1]->name, zaf_corrupt_name);
    // The damage stays with the one symbol; names read from good offsets are still there.
    EXPECT_NE(named(count, "syms_arm"), nullptr);
    ASSERT_EQ(zt::recorded_messages.size(), 1u);
    // Finding the text at position 0 makes this a prefix test, which leaves the string table's
    // size after ">=" open. 32767 is the 0x7fff patched in.
    EXPECT_EQ(zt::recorded_messages[0].rfind("img.o: invalid string offset 32767 >= ", 0), 0u)
        << zt::recorded_messages[0];
  }
  {
    // The string-table link names a section of code.
    syms_object image;
    // The link is a valid section index, but not one of a string table, so names can't be looked
    // up through it. The read still returns its 18 symbols.
    image.set_section_field(image.symtab, elf_image::sh_link, image.section_named(".text"));
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(read_symbols(file), 18);
    EXPECT_EQ(symbols[image.thumb - 1]->name, zaf_corrupt_name);
    EXPECT_STREQ(symbols[1]->name, ".text");  // a section symbol is named by its section
  }
}

// The string table's last byte is its final NUL, an empty name; the offset
// one past it lies outside, whether or not earlier names were read.
TEST_F(ElfSyms, NameOffsetsAtTheEndOfTheStringTable) {
  for (uint32_t past : {0u, 1u}) {
    syms_object image;
    // The symbol table's link gives the string table's index, and that section's header gives the
    // size.
    uint32_t size = image.section_field(image.section_field(image.symtab, elf_image::sh_link), elf_image::sh_size);
    // With past 0 the offset is size - 1, the last byte; with past 1 it equals the size, the
    // smallest offset that must be refused.
    image.put(image.thumb_field(0), 4, size - 1 + past);
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(read_symbols(file), 18);
    EXPECT_NE(named(18, "syms_arm"), nullptr);
    if (past == 0) {
      EXPECT_STREQ(symbols[image.thumb - 1]->name, "");
      EXPECT_TRUE(zt::recorded_messages.empty());
    } else {
      EXPECT_EQ(symbols[image.thumb - 1]->name, zaf_corrupt_name);
      ASSERT_EQ(zt::recorded_messages.size(), 1u);
      std::string expected = "img.o: invalid string offset " + std::to_string(size) + " >= " + std::to_string(size);
      EXPECT_EQ(zt::recorded_messages[0].rfind(expected, 0), 0u) << zt::recorded_messages[0];
    }
    // The list outlives one pass of the loop, so it is emptied to let the next pass count its own
    // messages.
    zt::recorded_messages.clear();
  }
}

TEST_F(ElfSyms, TableSizes) {
  // Only the null symbol: no symbols, and the array gets its null.
  {
    syms_object image;
    // 16 bytes is one entry. The header's info field, the index after the last local symbol, is
    // lowered to 1 to agree with it.
    image.set_section_field(image.symtab, elf_image::sh_size, 16);
    image.set_section_field(image.symtab, elf_image::sh_info, 1);
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    // The size is in bytes of pointers: the null symbol's place is reused for the closing null, so
    // one entry asks for one 8-byte pointer.
    EXPECT_EQ(file->target->symtab_size(file), 8);
    EXPECT_EQ(read_symbols(file), 0);
    EXPECT_EQ(symbols[0], nullptr);
  }
  // A table that claims more than the file holds is refused before
  // anything of its size is allocated.
  {
    syms_object image;
    // A multiple of 16, so the entry size divides it and the length alone is at odds with the
    // file. It claims 0x7ffffff entries.
    image.set_section_field(image.symtab, elf_image::sh_size, 0x7ffffff0);
    zaf_file *file = open_image(image.bytes);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->target->symtab_size(file), -1);
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
    // No array is passed, because the refusal has to come before a pointer is stored.
    EXPECT_EQ(file->target->read_symbols(file, nullptr), -1);

    // The same when the file's size is unknown: the table's end is not there.
    zt::image_file unsized(image.bytes, nullptr, false);
    ASSERT_EQ(unsized.detect(), "elf32-littlearm");
    EXPECT_EQ(unsized.get()->target->symtab_size(unsized.get()), -1);
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
    EXPECT_EQ(unsized.get()->target->read_symbols(unsized.get(), nullptr), -1);
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  }
  // A whole table in a file of unknown size reads as usual.
  syms_object image;
  zt::image_file unsized(image.bytes, nullptr, false);
  ASSERT_EQ(unsized.detect(), "elf32-littlearm");
  // 19 entries give room for 18 symbols and the closing null.
  EXPECT_EQ(unsized.get()->target->symtab_size(unsized.get()), 19 * 8);
  EXPECT_EQ(read_symbols(unsized.get()), 18);
}

// ---- Values, sections and names --------------------------------------------------------------------

TEST_F(ElfSyms, ValuesInExecutablesAreSectionRelative) {
  elf_image image("demo-le.elf");
  unsigned symtab = image.section_of_type(2);
  // The raw value at offset 4 of the entry, read from the bytes without the library, is the
  // address the symbol has in the executable.
  uint64_t address = image.get(image.symbol(symtab, image.symbol_named(symtab, "demo_add")) + 4);
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  long count = read_symbols(file);
  zaf_sym *add = named(count, "demo_add");
  ASSERT_NE(add, nullptr);
  EXPECT_STREQ(add->section->name, ".text");
  EXPECT_EQ(add->value, address - add->section->vma);
  // With a section address of 0 the subtraction above would prove nothing.
  EXPECT_NE(add->section->vma, 0u);
}

TEST_F(ElfSyms, CommonSymbolsOfPluginObjects) {
  syms_object image;
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  // The flag has to be set before the symbols are read, as the read is what chooses their
  // sections.
  file->flags |= ZAF_FILE_PLUGIN_OBJECT;
  long count = read_symbols(file);
  zaf_sym *common = named(count, "syms_common");
  ASSERT_NE(common, nullptr);
  EXPECT_STREQ(common->section->name, "COMMON");
  EXPECT_EQ(common->section->flags, 0x209001u);
  // The section belongs to this file and is found there by name, unlike the shared
  // zaf_com_section.
  EXPECT_EQ(common->section, zaf_find_section(file, "COMMON"));
  EXPECT_EQ(common->value, 4u);
}

TEST_F(ElfSyms, NewSymbolsAndSummaries) {
  syms_object image;
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  zaf_sym *sym = file->target->new_symbol(file);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->owner, file);
  EXPECT_EQ(elf_symbol_of(sym)->version, 0u);

  long count = read_symbols(file);
  zaf_sym_summary summary{};
  file->target->symbol_summary(file, named(count, "syms_data"), &summary);
  // An upper-case D, as nm prints it, stands for a global symbol in initialized data.
  EXPECT_EQ(summary.class_letter, 'D');
  EXPECT_STREQ(summary.name, "syms_data");
}

// ---- Local labels, function sizes, globals -------------------------------------------------------------

TEST(ElfSymbolTests, LocalLabels) {
  struct label_case {
    const char *name;
    bool local;
  };
  // Names starting with .L, .. or _.L_ are local. So is L followed by digits and then a byte 1 or
  // 2, whatever comes after it. Without that byte (L12), or with a letter before it (L12x), the
  // name is ordinary. Some literals are split so that the hex escape does not swallow the digit
  // behind it.
  const label_case cases[] = {
      {".L5", true},      {"..x", true},       {"_.L_1", true},          {"L1\x01", true},
      {"L1\x01zz", true}, {"L12\x02" "3", true}, {"L1" "22\x01" "4", true}, {"L12", false},
      {"L1", false},      {"Lx1", false},      {"L12x\x01", false},      {".x", false},
      {"_L_1", false},    {"main", false},     {"", false},
  };
  for (const label_case &c : cases) EXPECT_EQ(zaf_elf_is_local_label(nullptr, c.name), c.local) << c.name;
}

TEST(ElfSymbolTests, FunctionSizesAndGlobals) {
  zaf_sect text{}, data{};
  text.name = ".text";
  struct size_case {
    const char *what;
    uint8_t bind, type, other;
    uint64_t size;
    uint32_t flags;
    uint64_t want;
  };
  // 0 means that the symbol is no function here. A function of unknown size gets 1, so that it
  // still counts as one: the unsized global label shows this. A hidden local label without a type
  // is passed over, but the same symbol typed as a function is kept. The synthetic symbol's size
  // of 9 is not used, and it gets 1.
  const size_case cases[] = {
      {"sized function", STB_GLOBAL, STT_FUNC, 0, 8, ZAF_SYM_GLOBAL | ZAF_SYM_FUNC, 8},
      {"global label", STB_GLOBAL, STT_NOTYPE, 0, 0, ZAF_SYM_GLOBAL, 1},
      {"hidden local label", STB_LOCAL, STT_NOTYPE, STV_HIDDEN, 0, ZAF_SYM_LOCAL, 0},
      {"hidden local function", STB_LOCAL, STT_FUNC, STV_HIDDEN, 0, ZAF_SYM_LOCAL, 1},
      {"object", STB_GLOBAL, STT_OBJECT, 0, 4, ZAF_SYM_OBJECT, 0},
      {"file", STB_LOCAL, STT_FILE, 0, 0, ZAF_SYM_FILE, 0},
      {"synthetic", STB_GLOBAL, STT_NOTYPE, 0, 9, ZAF_SYM_SYNTHETIC, 1},
  };
  for (const size_case &c : cases) {
    elf_sym_wrap sym{};
    sym.value = 0x10;
    sym.section = &text;
    sym.flags = c.flags;
    sym.internal.info = elf_st_info(c.bind, c.type);
    sym.internal.other = c.other;
    sym.internal.size = c.size;
    uint64_t offset = 0;
    EXPECT_EQ(zaf_elf_function_size_at(&sym, &text, &offset), c.want) << c.what;
    // The offset is checked just where a size was found, as a refusal need not set it.
    if (c.want) EXPECT_EQ(offset, 0x10u) << c.what;
    // The same symbol asked about in a section it does not belong to is refused.
    EXPECT_EQ(zaf_elf_function_size_at(&sym, &data, &offset), 0u) << c.what;
  }
  EXPECT_TRUE(zaf_elf_is_func_type(STT_FUNC));
  EXPECT_TRUE(zaf_elf_is_func_type(STT_GNU_IFUNC));
  EXPECT_FALSE(zaf_elf_is_func_type(STT_OBJECT));

  zaf_file file{};
  file.target = &zaf_elf32_littlearm_vec;
  zaf_sect common{};
  common.flags = ZAF_SECT_COMMON;
  struct global_case {
    uint32_t flags;
    zaf_sect *section;
    bool global;
  };
  // A binding flag makes a symbol global, and so does lying in the undefined or a common section
  // without any flag. The common section here is a made-up one, so it is recognized by its flag
  // and not by its address.
  const global_case globals[] = {
      {ZAF_SYM_GLOBAL, &text, true}, {ZAF_SYM_WEAK, &text, true},    {ZAF_SYM_UNIQUE, &text, true},
      {0, &zaf_und_section, true},   {0, &common, true},             {ZAF_SYM_LOCAL, &text, false},
  };
  for (const global_case &g : globals) {
    elf_sym_wrap sym{};
    sym.flags = g.flags;
    sym.section = g.section;
    EXPECT_EQ(zaf_elf_sym_is_global(&file, &sym), g.global) << g.flags;
  }
}

// ---- Raw symbols and the cache ----------------------------------------------------------------------------

TEST_F(ElfSyms, RawSymbolsAndTheLocalCache) {
  syms_object image;
  zaf_file *file = open_image(image.bytes);
  ASSERT_NE(file, nullptr);
  const elf_shdr_rec *table = &zaf_elf_data(file)->symtab_header;

  // Symbols past the table are refused.
  EXPECT_EQ(zaf_elf_get_elf_syms(file, table, 2, 18, nullptr, nullptr, nullptr), nullptr);
  // Two symbols from index 18 would need entry 19, one past the end of the 19 entries.
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  // Without buffers passed in, the function allocates the array itself and the caller frees it.
  elf_sym_rec *all = zaf_elf_get_elf_syms(file, table, 19, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all[image.thumb].value, 0u);  // through the ARM reader: Thumb bit cleared
  free(all);

  elf_sym_cache cache{};
  // A symbol's slot in the cache is the low five bits of its index. A second request for the same
  // symbol must return the same record, not a fresh one.
  const elf_sym_rec *first = zaf_elf_cached_local_symbol(&cache, file, image.thumb);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size, 8u);
  EXPECT_EQ(zaf_elf_cached_local_symbol(&cache, file, image.thumb), first);
  // A failed read leaves the slot as it was.
  EXPECT_EQ(zaf_elf_cached_local_symbol(&cache, file, image.thumb + 32 * 10), nullptr);
  // The failed index was 320 higher, a multiple of 32, so it shares this slot; the earlier record
  // must survive both in place and in content.
  EXPECT_EQ(zaf_elf_cached_local_symbol(&cache, file, image.thumb), first);
  EXPECT_EQ(first->size, 8u);

  // Another file empties the cache.
  syms_object other_image;
  zaf_file *other = open_image(other_image.bytes);
  ASSERT_NE(zaf_elf_cached_local_symbol(&cache, other, 1), nullptr);
  EXPECT_EQ(cache.file, other);
  // The other file asked for symbol 1, yet the slot of syms_thumb was emptied too: records of two
  // files never share the cache.
  EXPECT_EQ(cache.indexes[image.thumb & 31], -1);
}

TEST_F(ElfSyms, RawSymbolsOfAnotherFormatAreAnInternalError) {
  std::string bytes = "S0030000FC\n";
  zt::image_file file(bytes, "srec");
  elf_shdr_rec table{};
  // The library ends the process here, so the call runs in a child process and its exit status and
  // error text are checked.
  EXPECT_EXIT((void)zaf_elf_get_elf_syms(file.get(), &table, 1, 0, nullptr, nullptr, nullptr),
              testing::ExitedWithCode(1), "Please report this bug");
}

}  // namespace
