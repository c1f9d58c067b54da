// Dynamic symbols and versions: a versioned shared object and an
// executable calling it (both byte orders) with their copies without
// section headers, version names and their damaged forms, the printed
// description of a symbol and of a file's private data, dynamic segments
// of byte-built files, addresses to file offsets, the hashes, the FDPIC PLT
// symbols and images read from target memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

// Section types and flags as the ELF numbers, for the byte-built files. The same SHT and SHF
// values also appear as bare numbers in the builder calls below, such as 11 for a dynamic symbol
// table.
constexpr uint32_t PROGBITS = 1, STRTAB = 3, DYNAMIC = 6, VERDEF = 0x6ffffffd, VERNEED = 0x6ffffffe;
constexpr uint32_t W = 1, A = 2;

// Adds reading of dynamic symbols to the shared symbol fixture. The pointer table lives in the
// inherited symbols member and is replaced at each read, while tests keep zaf_sym pointers from
// earlier reads. They therefore rely on the symbol records outliving the table.
class ElfDynamicTest : public zt::symbol_test {
 protected:
  // The file's dynamic symbols as read (pointers into the last table read).
  std::vector<zaf_sym *> dynamic_symbols(zaf_file *file) {
    // A negative size or count gives an empty vector, so a failed read looks like a file without
    // dynamic symbols. Tests that need the difference check the size or the name they expect.
    long bytes = file->target->dyn_symtab_size(file);
    if (bytes < 0) return {};
    // The table of the previous read goes first. The new one stays in the member after the return,
    // because the synthetic symbol tests hand that same array to the target.
    free(symbols);
    symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
    // The size in bytes only sets the allocation. The count returned here decides how many
    // pointers are taken, so spare room in the table never reaches the caller.
    long count = file->target->read_dyn_symbols(file, symbols);
    if (count < 0) return {};
    return std::vector<zaf_sym *>(symbols, symbols + count);
  }
  // Gives the table filled by the last dynamic_symbols call. The pointer dies with the next such
  // call, which frees the array.
  zaf_sym **symbols_array() { return symbols; }
  // Reads the table again on each call and returns the first symbol of that name, or null when
  // none matches or the read failed.
  zaf_sym *dynamic_symbol(zaf_file *file, const char *name) {
    for (zaf_sym *s : dynamic_symbols(file))
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
};

// The version text of a symbol: "name" or "(name)" when hidden; "-" for none.
std::string version_text(zaf_file *file, zaf_sym *symbol, bool base_allowed = true) {
  // A null name becomes "-", which keeps "no version information" apart from the empty string that
  // index 0 gives. The parentheses carry the hidden flag, so one string compares both results.
  bool hidden = false;
  const char *name = zaf_elf_symbol_version_name(file, symbol, base_allowed, &hidden);
  if (!name) return "-";
  return hidden ? "(" + std::string(name) + ")" : std::string(name);
}

using zt::printed;

const char *target_of(bool big) { return big ? "elf32-bigarm" : "elf32-littlearm"; }
std::string order_name(bool big) { return big ? "be" : "le"; }

// ---- The fixtures -------------------------------------------------------------------------------------

TEST_F(ElfDynamicTest, VersionsOfTheSharedObjectAndItsCaller) {
  for (bool big : {false, true}) {
    zaf_file *lib = open_image(zt::fixture_bytes("versions-" + order_name(big) + ".so"), target_of(big));
    zaf_file *exe = open_image(zt::fixture_bytes("versions-" + order_name(big) + ".elf"), target_of(big));
    ASSERT_TRUE(lib && exe);
    std::map<std::string, std::string> lib_versions, exe_versions;
    // The maps are keyed by name, so order in the table does not matter, and two symbols of one
    // name would leave just the later one's version.
    for (zaf_sym *s : dynamic_symbols(lib)) lib_versions[s->name] = version_text(lib, s);
    for (zaf_sym *s : dynamic_symbols(exe)) exe_versions[s->name] = version_text(exe, s);
    // The definitions: f and g in VERS_1, h in VERS_2, k only as k@VERS_2.
    EXPECT_EQ(lib_versions["f"], "VERS_1");
    EXPECT_EQ(lib_versions["g"], "VERS_1");
    EXPECT_EQ(lib_versions["h"], "VERS_2");
    EXPECT_EQ(lib_versions["k"], "(VERS_2)");
    // The caller's needs name the same versions, reported hidden.
    EXPECT_EQ(exe_versions, (std::map<std::string, std::string>{
                                {"f", "(VERS_1)"}, {"g", "(VERS_1)"}, {"h", "(VERS_2)"}}));
    // The top bit, 0x8000, marks the version hidden and the rest is the index: 0x8003 is hidden
    // index 3. The base is 1 and VERS_1 is 2, which leaves 3 for VERS_2.
    EXPECT_EQ(elf_symbol_of(dynamic_symbol(lib, "k"))->version, 0x8003);

    // Index 0, the base and an index that nothing defines or needs.
    zaf_sym *f = dynamic_symbol(lib, "f");
    ASSERT_NE(f, nullptr);
    // A copy of the symbol lets the test set version indices freely without changing the symbol
    // that the file holds.
    elf_sym_wrap copy = *elf_symbol_of(f);
    // Index 0 is a local symbol without a version name, and 1 is the base, named only if the
    // caller allows it. 0x8001 is the base with the hidden bit. Index 9 lies past the three
    // definitions, so it must give the corrupt text rather than a null name.
    const std::tuple<uint16_t, bool, std::string> rows[] = {
        {0, true, ""}, {1, true, "Base"}, {1, false, ""}, {0x8001, true, "(Base)"}, {9, true, "<corrupt>"},
    };
    for (const auto &[version, base_allowed, want] : rows) {
      copy.version = version;
      EXPECT_EQ(version_text(lib, &copy, base_allowed), want) << version;
    }
    // A definition's own name is dropped when the base is not allowed.
    copy.version = 2;
    // Index 2 is VERS_1, so symbol and version now carry the same name, and the expected text is
    // empty instead of the name twice.
    copy.name = "VERS_1";
    EXPECT_EQ(version_text(lib, &copy, false), "");
    // A file without versions has no version names.
    zaf_file *plain = open_image(zt::fixture_bytes("arm-syms-le.so"), "elf32-littlearm");
    ASSERT_NE(plain, nullptr);
    std::vector<zaf_sym *> plain_symbols = dynamic_symbols(plain);
    ASSERT_FALSE(plain_symbols.empty());
    // The answer is the null name, shown as "-", and not the empty string that index 0 gives in a
    // file with versions.
    EXPECT_EQ(version_text(plain, plain_symbols[0]), "-");
  }
}

TEST_F(ElfDynamicTest, CopiesWithoutSectionHeadersGiveTheSameDynamicSymbols) {
  for (bool big : {false, true}) {
    for (const char *kind : {".so", ".elf"}) {
      std::string whole = "versions-" + order_name(big) + kind;
      std::string stripped = "versions-nosections-" + order_name(big) + kind;
      // One line for each symbol: name, address and version. The address is value plus section
      // address, since the value is relative to its section and the two files need not divide
      // memory into the same sections.
      auto listing = [&](const std::string &name) {
        std::vector<std::string> out;
        zaf_file *file = open_image(zt::fixture_bytes(name), target_of(big));
        // An unopened file gives an empty listing. The size check on the whole file and the
        // comparison with the stripped one turn that into a failure for either.
        if (!file) return out;
        for (zaf_sym *s : dynamic_symbols(file)) {
          char line[128];
          snprintf(line, sizeof line, "%s %#llx %s", s->name,
                   static_cast<unsigned long long>(s->value + s->section->vma), version_text(file, s).c_str());
          out.push_back(line);
        }
        return out;
      };
      std::vector<std::string> expected = listing(whole);
      // The library defines f, g, h and k; the caller needs just f, g and h.
      EXPECT_EQ(expected.size(), std::string(kind) == ".so" ? 4u : 3u) << whole;
      EXPECT_EQ(listing(stripped), expected) << stripped;
      zaf_file *file = open_image(zt::fixture_bytes(stripped), target_of(big));
      ASSERT_NE(file, nullptr);
      // Without this check the comparison could pass on a file that still had its section headers.
      // Null shows that the symbols were found without them.
      EXPECT_EQ(zaf_elf_data(file)->section_headers, nullptr);
      EXPECT_TRUE(zt::recorded_messages.empty());
    }
  }
}

TEST_F(ElfDynamicTest, DescribingAHiddenVersionPadsItToTenColumns) {
  zaf_file *lib = open_image(zt::fixture_bytes("versions-le.so"), "elf32-littlearm");
  ASSERT_NE(lib, nullptr);
  zaf_sym *k = dynamic_symbol(lib, "k");
  zaf_sym *h = dynamic_symbol(lib, "h");
  ASSERT_TRUE(k && h);
  // The value and flag columns come from the printer itself, so the expectations below pin only
  // what the ELF description adds after them.
  auto columns = [&](zaf_sym *s) { return printed([&](FILE *out) { zaf_print_symbol_value_flags(lib, out, s); }); };
  auto size = [&](zaf_sym *s) {
    char text[16];
    snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(elf_symbol_of(s)->internal.size));
    return std::string(text);
  };
  // Style 2 is the full line. A hidden name takes " (", the name, ")" and padding of ten less the
  // name's length: VERS_2 has 6 characters, so 4 spaces follow, then one more before k. The
  // visible form below is two spaces and the name padded to 11, so the symbol name starts 14
  // characters after the size in both.
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, k, 2); }),
            columns(k) + " .text\t" + size(k) + " (VERS_2)     k");
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, h, 2); }),
            columns(h) + " .text\t" + size(h) + "  VERS_2      h");
  // Style 0 prints the name alone, style 1 the raw value and flags after "elf", and a style
  // outside 0 to 2 prints nothing.
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, k, 0); }), "k");
  char style1[64];
  snprintf(style1, sizeof style1, "elf %08llx %x", static_cast<unsigned long long>(k->value), k->flags);
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, k, 1); }), style1);
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, k, 3); }), "");
  // Visibility follows the name's column.
  elf_sym_wrap hidden = *elf_symbol_of(h);
  // The low bits of the other field hold the visibility, and 2 is STV_HIDDEN, which prints as a
  // word. The value 0x14 further down is no plain visibility, so the whole byte is shown in hex.
  hidden.internal.other = 2;
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, &hidden, 2); }),
            columns(h) + " .text\t" + size(h) + "  VERS_2      .hidden h");
  hidden.internal.other = 0x14;
  EXPECT_EQ(printed([&](FILE *out) { zaf_elf_describe_symbol(lib, out, &hidden, 2); }),
            columns(h) + " .text\t" + size(h) + "  VERS_2      0x14 h");
}

// ---- Damaged version tables -----------------------------------------------------------------------------

// The offsets, within the file, of the version definitions: (index, aux
// count) pairs, walked by their next fields.
std::vector<size_t> definition_offsets(const std::string &image, bool big) {
  // The offsets let a test patch single fields of a record: the version index is at +4 and the
  // count of names at +6, both 16 bits wide.
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<size_t> out;
  for (const zt::elf32_section &s : h.sections) {
    if (s.type != VERDEF) continue;
    size_t at = s.offset;
    // The section's info field holds the number of definitions. It bounds the walk, so a chain of
    // next fields that never reaches 0 still ends.
    for (uint32_t i = 0; i < s.info; i++) {
      out.push_back(at);
      // The next field at +16 is a distance from the start of this record, not from the start of
      // the section, and 0 marks the last record.
      uint32_t next = zt::get_u32(image, at + 16, big);
      if (next == 0) break;
      at += next;
    }
  }
  return out;
}

TEST_F(ElfDynamicTest, DefinitionsThatAreMissingOrHaveNoNamesAreCorrupt) {
  std::string image = zt::fixture_bytes("versions-le.so");
  std::vector<size_t> defs = definition_offsets(image, false);
  ASSERT_EQ(defs.size(), 3u);  // the base, VERS_1, VERS_2
  // VERS_1 moves to index 4: index 2 has no definition; VERS_2 loses its
  // names.
  zt::put_u16(image, defs[1] + 4, 4, false);
  // The symbols themselves are untouched: f still asks for index 2, which now has no record, and h
  // for index 3, whose record has no name to give. Both must come out as corrupt instead of
  // failing the read.
  zt::put_u16(image, defs[2] + 6, 0, false);
  zaf_file *lib = open_image(image, "elf32-littlearm");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(version_text(lib, dynamic_symbol(lib, "f")), "<corrupt>");
  EXPECT_EQ(version_text(lib, dynamic_symbol(lib, "h")), "<corrupt>");
  // The dump still succeeds on the damaged table. The unused index 2 gets a row with zero flags
  // and hash, index 3 keeps its row with the corrupt text, and the moved definition follows as row
  // 4.
  std::string text = printed([&](FILE *out) { EXPECT_TRUE(zaf_elf_dump_private_info(lib, out)); });
  size_t at = text.find("\nVersion definitions:\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find("\n2 0x00 0x00000000 <corrupt>\n", at), std::string::npos) << text;
  EXPECT_NE(text.find(" <corrupt>\n4 0x00 0x", at), std::string::npos) << text;

  // An index of 0 makes the whole table invalid.
  std::string zero = zt::fixture_bytes("versions-le.so");
  // This starts from a fresh image, because the damage above must not mix with the zero index.
  zt::put_u16(zero, definition_offsets(zero, false)[1] + 4, 0, false);
  zaf_file *bad = open_image(zero, "elf32-littlearm");
  ASSERT_NE(bad, nullptr);
  // The file itself opens; it is the reading of the version tables that fails, with exactly one
  // message. The other definitions do not save the table.
  EXPECT_FALSE(zaf_elf_read_version_tables(bad, false));
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"img.o: .gnu.version_d invalid entry"});
}

// ---- Private data -------------------------------------------------------------------------------------------

TEST_F(ElfDynamicTest, PrivateDataOfAByteBuiltFile) {
  // Little-endian, type 3 (shared object) and machine 40 (ARM). The string table is given an
  // explicit length because it contains null bytes. Its names start at 1 (libc.so.6), 11
  // (libx.so), 19 (V1), 22 (V2) and 25 (GLIBC_2.4), and the tables below refer to them by these
  // offsets.
  elf32_builder b(false, 3, 40);
  std::string strings("\0libc.so.6\0libx.so\0V1\0V2\0GLIBC_2.4\0", 35);
  uint32_t dynstr = b.add(".dynstr", STRTAB, A, strings, 0, 0, 1, 0, 0x100);
  // An entry is a tag and a value of 4 bytes each. The pair (3, 3) stands after the null tag and
  // must not be printed. Tag 0x70000001 has no name here, so its number is printed in the name
  // column.
  auto dyn = [&](uint32_t tag, uint32_t value) { return b.u32(tag) + b.u32(value); };
  std::string entries = dyn(1, 1) + dyn(0x6ffffef5, 0x200) + dyn(0x70000001, 5) + dyn(5, 0x100) +
                        dyn(0x6ffffffc, 0x300) + dyn(0x7ffffffe, 7) + dyn(0, 0) + dyn(3, 3);
  uint32_t dynamic = b.add(".dynamic", DYNAMIC, W | A, entries, dynstr, 0, 4, 8, 0x1000);
  // Two definitions: the base "libx.so" and V2 (its parent V1 second).
  std::string verdef = b.u16(1) + b.u16(1) + b.u16(1) + b.u16(1) + b.u32(0x1234) + b.u32(20) + b.u32(28) +
                       b.u32(11) + b.u32(0) + b.u16(1) + b.u16(0) + b.u16(2) + b.u16(2) + b.u32(0xabcdef) +
                       b.u32(20) + b.u32(0) + b.u32(22) + b.u32(8) + b.u32(19) + b.u32(0);
  // Each record is 20 bytes, followed by 8 bytes for each name. The base has one name, so its next
  // field is 20 + 8 = 28. The second record has two: string 22 (V2), the version's own name, then
  // 8 bytes on string 19 (V1), its parent. The info value 2 is the number of records.
  b.add(".gnu.version_d", VERDEF, A, verdef, dynstr, 2, 4, 0, 0x300);
  // One needed file, string 1, with one version 16 bytes further on: hash, flags 0, index 3 and
  // string 25. These give the last line of the expected dump, where the index prints as 03.
  std::string verneed = b.u16(1) + b.u16(1) + b.u32(1) + b.u32(16) + b.u32(0) + b.u32(0x0d696914) + b.u16(0) +
                        b.u16(3) + b.u32(25) + b.u32(0);
  b.add(".gnu.version_r", VERNEED, A, verneed, dynstr, 1, 4, 0, 0x400);
  b.add_segment({1, 0, 0, 0, 0x200, 0x300, 5, 0x1000});
  // The section index passed along ties the segment to .dynamic, whose file offset is known only
  // after the build. The size 64 is the eight entries of 8 bytes, including the one after the null
  // tag.
  b.add_segment({2, 0, 0x1000, 0x1000, 64, 64, 6, 4}, static_cast<int>(dynamic));
  // A type without a name and a flag bit beyond read, write and execute: 0x100004 prints as r--
  // and then the remaining bits, 100000.
  b.add_segment({0x70000001, 0, 0, 0, 0, 0, 0x100004, 4});
  zaf_file *file = open_image(b.build(), "elf32-littlearm");
  ASSERT_NE(file, nullptr);
  // The builder chooses the offset, so it is read back after build() and put into the expected
  // text.
  uint32_t dynamic_offset = b.built()[dynamic].offset;
  char header[512];
  snprintf(header, sizeof header,
           "\nProgram Header:\n"
           "    LOAD off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**12\n"
           "         filesz 0x00000200 memsz 0x00000300 flags r-x\n"
           " DYNAMIC off    0x%08x vaddr 0x00001000 paddr 0x00001000 align 2**2\n"
           "         filesz 0x00000040 memsz 0x00000040 flags rw-\n"
           "0x70000001 off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**2\n"
           "         filesz 0x00000000 memsz 0x00000000 flags r-- 100000\n",
           dynamic_offset);
  EXPECT_EQ(printed([&](FILE *out) { EXPECT_TRUE(zaf_elf_dump_private_info(file, out)); }),
            std::string(header) +
                "\nDynamic Section:\n"
                "  NEEDED               libc.so.6\n"
                "  GNU_HASH             0x00000200\n"
                "  0x70000001           0x00000005\n"
                "  STRTAB               0x00000100\n"
                "  VERDEF               0x00000300\n"
                "  USED                 0x00000007\n"
                "\nVersion definitions:\n"
                "1 0x01 0x00001234 libx.so\n"
                "2 0x00 0x00abcdef V2\n"
                "\tV1 \n"
                "\nVersion References:\n"
                "  required from libc.so.6:\n"
                "    0x0d696914 0x00 03 GLIBC_2.4\n");
}

// ---- Files without section headers ------------------------------------------------------------------------

// A shared object without section headers: one PT_LOAD over the whole file
// at address 0 and a PT_DYNAMIC; tags as given, where the AT_ values stand
// for a table's address, filled in here (a first pass lays the file out).
enum : uint32_t { AT_STRINGS = 0xffffff01, AT_SYMBOLS, AT_HASH, AT_GNU_HASH };

// nchain is the symbol count that the SysV hash table claims, and may be more than the table
// holds. An empty gnu_hash leaves a placeholder section, so the layout keeps the same sections in
// either case.
std::string no_section_file(const std::vector<std::pair<uint32_t, uint32_t>> &tags, uint32_t nchain = 2,
                            const std::string &gnu_hash = "") {
  std::string strings("\0f\0", 3);
  std::string image;
  std::vector<uint32_t> offsets;
  // The first pass uses 0 for the addresses and records where the tables land; the second fills
  // those offsets in. This relies on both passes having the same layout, which is why only values
  // change between them and no sizes.
  for (int pass = 0; pass < 2; pass++) {
    elf32_builder b(false, 3, 40);
    uint32_t at_strings = pass ? offsets[0] : 0, at_symbols = pass ? offsets[1] : 0, at_hash = pass ? offsets[2] : 0,
             at_gnu = pass ? offsets[3] : 0;
    std::string dyn;
    for (auto [tag, value] : tags) {
      if (value == AT_STRINGS) value = at_strings;
      if (value == AT_SYMBOLS) value = at_symbols;
      if (value == AT_HASH) value = at_hash;
      if (value == AT_GNU_HASH) value = at_gnu;
      dyn += b.u32(tag) + b.u32(value);
    }
    dyn += b.u32(0) + b.u32(0);
    // The null symbol of 16 bytes, then f: name at string 1, value 0x500, size 4, info 0x12 for a
    // global function. Its section index, 5, has no header to refer to once the headers are cut
    // off.
    std::string symbols = std::string(16, '\0') + b.u32(1) + b.u32(0x500) + b.u32(4) + std::string("\x12\0", 2) +
                          b.u16(5);
    // One bucket, nchain, the bucket and two chain words. With nchain 2 the table describes the
    // null symbol and f, so one dynamic symbol is reported.
    std::string hash = b.u32(1) + b.u32(nchain) + b.u32(0) + b.u32(0) + b.u32(0);
    uint32_t s = b.add(".dynstr", STRTAB, A, strings, 0, 0, 1, 0, at_strings);
    uint32_t y = b.add(".dynsym", 11, A, symbols, s, 1, 4, 16, at_symbols);
    uint32_t h = b.add(".hash", 5, A, hash, y, 0, 4, 4, at_hash);
    uint32_t g = b.add(".gnu.hash", 0x6ffffff6, A, gnu_hash.empty() ? std::string(4, '\0') : gnu_hash, y, 0, 4, 0,
                       at_gnu);
    uint32_t d = b.add(".dynamic", DYNAMIC, W | A, dyn, s, 0, 4, 8);
    // The load's sizes stay 0 here, as the length of the image is known only when it is built.
    // They are patched in after the loop.
    b.add_segment({1, 0, 0, 0, 0, 0, 5, 4});
    b.add_segment({2, 0, 0, 0, static_cast<uint32_t>(dyn.size()), static_cast<uint32_t>(dyn.size()), 6, 4},
                  static_cast<int>(d));
    image = b.build();
    const std::vector<zt::elf32_section> &built = b.built();
    offsets = {built[s].offset, built[y].offset, built[h].offset, built[g].offset};
    // The dynamic segment's address is its offset.
    zt::elf32_headers headers = zt::read_elf32(image);
    // Program headers are 32 bytes long, so this is the address field, at +8, of the second one.
    // The load maps offset 0 to address 0, which makes offset and address equal throughout the
    // file.
    zt::put_u32(image, headers.phoff + 32 + 8, built[d].offset, false);
  }
  zt::elf32_headers headers = zt::read_elf32(image);
  // File size and memory size of the first program header become the whole image, so the addresses
  // of the tables fall inside the load.
  zt::put_u32(image, headers.phoff + 16, static_cast<uint32_t>(image.size()), false);
  zt::put_u32(image, headers.phoff + 20, static_cast<uint32_t>(image.size()), false);
  // Clearing the offset, count and name index in the file header hides the section headers. Their
  // bytes stay in the image, but nothing points to them any more.
  zt::put_u32(image, zt::ELF32_E_SHOFF, 0, false);
  zt::put_u16(image, zt::ELF32_E_SHNUM, 0, false);
  zt::put_u16(image, zt::ELF32_E_SHSTRNDX, 0, false);
  return image;
}

TEST_F(ElfDynamicTest, DynamicSegmentsOfFilesWithoutSectionHeaders) {
  // The tags are string table, symbol table, string size (3, the length of the strings), symbol
  // size (16) and SysV hash. The refused rows below each change or remove one of them, or the
  // claimed symbol count.
  const std::pair<uint32_t, uint32_t> base[] = {{5, AT_STRINGS}, {6, AT_SYMBOLS}, {10, 3}, {11, 16}, {4, AT_HASH}};
  std::vector<std::pair<uint32_t, uint32_t>> good(std::begin(base), std::end(base));
  zaf_file *file = open_image(no_section_file(good), "elf32-littlearm");
  ASSERT_NE(file, nullptr);
  std::vector<zaf_sym *> found = dynamic_symbols(file);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->name, "f");
  EXPECT_EQ(found[0]->value + found[0]->section->vma, 0x500u);
  EXPECT_STREQ(found[0]->section->name, ".text");

  auto without = [&](uint32_t tag) {
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    for (auto t : good)
      if (t.first != tag) tags.push_back(t);
    return tags;
  };
  // Replaces the value of a tag that is already present; a tag missing from the good list would
  // leave it unchanged.
  auto with = [&](uint32_t tag, uint32_t value) {
    std::vector<std::pair<uint32_t, uint32_t>> tags = good;
    for (auto &t : tags)
      if (t.first == tag) t.second = value;
    return tags;
  };
  struct row {
    const char *what;
    std::string bytes;
  };
  // Each of these must stop the file from being recognised at all. In the last row 0x10000000
  // symbols of 16 bytes make 2 to the power 32 bytes, a product that would wrap to 0 in 32 bits
  // and then seem to fit.
  const row refused[] = {
      {"no DT_STRTAB", no_section_file(without(5))},
      {"no DT_SYMTAB", no_section_file(without(6))},
      {"no hash table", no_section_file(without(4))},
      {"DT_SYMENT 20", no_section_file(with(11, 20))},
      {"DT_STRSZ 0", no_section_file(with(10, 0))},
      {"DT_STRSZ beyond the file", no_section_file(with(10, 0x7fffffff))},
      {"more symbols than the file holds", no_section_file(good, 0x10000000)},
  };
  for (const row &r : refused) EXPECT_EQ(open_image(r.bytes, "elf32-littlearm"), nullptr) << r.what;

  // A GNU hash table whose buckets are all empty: no dynamic symbols.
  std::vector<std::pair<uint32_t, uint32_t>> gnu = without(4);
  gnu.push_back({0x6ffffef5, AT_GNU_HASH});
  // Header words: 2 buckets, first hashed symbol 1, one filter word, shift 0. The filter word and
  // two zero buckets follow. A GNU table holds no symbol count, so the count must come from the
  // buckets and chains, and is 0 here although the symbol table has f.
  std::string table = zt::elf32_builder().u32(2) + zt::elf32_builder().u32(1) + zt::elf32_builder().u32(1) +
                      zt::elf32_builder().u32(0) + std::string(4, '\xff') + std::string(8, '\0');
  zaf_file *empty = open_image(no_section_file(gnu, 2, table), "elf32-littlearm");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(zaf_elf_data(empty)->dynamic_segment.symbol_count, 0u);
  EXPECT_TRUE(dynamic_symbols(empty).empty());
  // One bucket naming symbol 1 whose chain ends at once.
  std::string one = zt::elf32_builder().u32(1) + zt::elf32_builder().u32(1) + zt::elf32_builder().u32(1) +
                    zt::elf32_builder().u32(0) + std::string(4, '\xff') + zt::elf32_builder().u32(1) +
                    zt::elf32_builder().u32(1);
  // The bucket names symbol 1, and its chain word is 1, whose low bit marks the end of the chain.
  // Symbol 1 is thus the last one, and f is the single symbol after the null one.
  zaf_file *hashed = open_image(no_section_file(gnu, 2, one), "elf32-littlearm");
  ASSERT_NE(hashed, nullptr);
  EXPECT_EQ(dynamic_symbols(hashed).size(), 1u);
}

TEST(ElfDynamic, AddressesToFileOffsets) {
  // The fields are type, flags, offset, address, physical address, file size, memory size and
  // alignment. Only loads count: address 0x100 lies in the range of the note and is still not
  // found.
  const elf_phdr_rec headers[] = {
      {PT_NOTE, 0, 0x100, 0x0, 0, 0x100, 0x100, 4},
      {PT_LOAD, 5, 0x0, 0x10000, 0, 0x800, 0x800, 0x1000},
      {PT_LOAD, 6, 0x800, 0x20800, 0, 0x100, 0x400, 0x1000},
      // Would place 0x30000 before the start of the file.
      {PT_LOAD, 6, 0x10, 0x30100, 0, 0x100, 0x100, 0x1000},
      {PT_LOAD, 6, 0x2000, 0x30000, 0, 0x200, 0x200, 0x1000},
  };
  struct row {
    uint64_t address, size;
    int64_t offset;
    uint64_t room;
  };
  // The bytes must lie within the file part of one load, and room is what remains there: 0x107fc
  // leaves 0x10800 - 0x107fc = 4, while 4 bytes at 0x107fe run past the end. 0x20900 exists in
  // memory only. 0x20000 is 0x800 below its segment, so it maps to offset 0x800 - 0x800 = 0, with
  // room 0x800 + 0x100 = 0x900.
  const row rows[] = {
      {0x10000, 4, 0x0, 0x800},      {0x107fc, 4, 0x7fc, 4},       {0x107fe, 4, -1, 0},
      {0x20800, 0x100, 0x800, 0x100}, {0x20900, 1, -1, 0},         {0x30000, 8, 0x2000, 0x200},
      // Below the segment but on its first page.
      {0x20000, 4, 0x0, 0x900},
      {0x30100, 8, 0x10, 0x100},     {0x100, 4, -1, 0},            {0xf000, 4, -1, 0},
  };
  for (const row &r : rows) {
    // The odd start value shows that room is written on failure too, where it must become 0.
    uint64_t room = 99;
    // The error is cleared for each row, so one left by an earlier row cannot satisfy the check at
    // the end.
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_elf_vma_to_file_offset(headers, 5, r.address, r.size, &room), r.offset) << std::hex << r.address;
    EXPECT_EQ(room, r.room) << std::hex << r.address;
    if (r.offset < 0) EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  }
}

TEST(ElfDynamic, Hashes) {
  // An empty name gives the start value of each hash: 0 for SysV and 5381 for GNU.
  EXPECT_EQ(zaf_elf_hash_sysv(""), 0u);
  EXPECT_EQ(zaf_elf_hash_gnu(""), 5381u);
  // One character each: the byte itself, and 5381 * 33 + the byte.
  EXPECT_EQ(zaf_elf_hash_sysv("a"), 0x61u);
  EXPECT_EQ(zaf_elf_hash_gnu("a"), 5381u * 33 + 0x61);
}

// ---- FDPIC PLT symbols ----------------------------------------------------------------------------------------

TEST_F(ElfDynamicTest, FdpicPltSymbolsOfTheCaller) {
  std::string image = zt::fixture_bytes("versions-le.elf");
  image[7] = 65;  // EI_OSABI: ARM FDPIC
  zaf_file *exe = open_image(image, "elf32-littlearm-fdpic");
  ASSERT_NE(exe, nullptr);
  EXPECT_STREQ(exe->target->target_name, "elf32-littlearm-fdpic");
  std::vector<zaf_sym *> dynamic = dynamic_symbols(exe);
  ASSERT_EQ(dynamic.size(), 3u);
  zaf_sym *made = nullptr;
  // The array in symbols is the one filled by the dynamic_symbols call above, so that call must
  // come first and no other read may come between. No static symbols are passed.
  long count = exe->target->make_synthetic_symbols(exe, 0, nullptr, static_cast<long>(dynamic.size()), symbols,
                                                   &made);
  ASSERT_EQ(count, 3);
  zaf_sect *plt = zaf_find_section(exe, ".plt");
  ASSERT_NE(plt, nullptr);
  std::vector<std::string> names;
  for (long i = 0; i < count; i++) {
    names.push_back(made[i].name);
    EXPECT_EQ(made[i].section, plt);
    // Values are relative to .plt. The entries start after a 64-byte header and take 16 bytes
    // each, so f is at 64, g at 80 and h at 96.
    EXPECT_EQ(made[i].value + plt->vma, plt->vma + 64 + 16 * static_cast<uint64_t>(i)) << made[i].name;
    EXPECT_TRUE(made[i].flags & ZAF_SYM_SYNTHETIC);
    EXPECT_TRUE(made[i].flags & ZAF_SYM_GLOBAL);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"f@plt", "g@plt", "h@plt"}));
  // The array of made symbols belongs to the caller, who releases it with free.
  free(made);

  // The plain vector's table has no PLT entry addresses: nothing is made.
  zaf_file *plain = open_image(zt::fixture_bytes("versions-le.elf"), "elf32-littlearm");
  ASSERT_NE(plain, nullptr);
  dynamic = dynamic_symbols(plain);
  // A pointer that is not null, and is never followed, shows that the call itself sets the result
  // to null when it makes nothing.
  made = reinterpret_cast<zaf_sym *>(1);
  EXPECT_EQ(plain->target->make_synthetic_symbols(plain, 0, nullptr, static_cast<long>(dynamic.size()), symbols,
                                                  &made),
            0);
  EXPECT_EQ(made, nullptr);
}

TEST_F(ElfDynamicTest, PltSymbolNamesShowTheirAddends) {
  // A VxWorks executable (RELA dynamic relocations) with two PLT slots
  // for f: addends -16 and 0x20.
  elf32_builder b(false, 2, 40);
  uint32_t dynstr = b.add(".dynstr", STRTAB, A, std::string("\0f\0", 3), 0, 0, 1, 0, 0x100);
  std::string symbols = std::string(16, '\0') + b.u32(1) + b.u32(0x1000) + b.u32(4) + std::string("\x12\0", 2) +
                        b.u16(3);
  uint32_t dynsym = b.add(".dynsym", 11, A, symbols, dynstr, 1, 4, 16, 0x200);
  // 96 bytes are room for the 64-byte header and two slots of 16.
  uint32_t plt = b.add(".plt", PROGBITS, A | 4, std::string(96, '\0'), 0, 0, 4, 0, 0x1000);
  // Each relocation has 12 bytes: place, symbol 1 (f) above type 22, the ARM jump slot, and the
  // addend.
  std::string relocs = b.u32(0x2000) + b.u32((1 << 8) | 22) + b.u32(static_cast<uint32_t>(-16)) + b.u32(0x2004) +
                       b.u32((1 << 8) | 22) + b.u32(0x20);
  b.add(".rela.plt", 4, A | 0x40, relocs, dynsym, plt, 4, 12, 0x300);
  // The vector is named explicitly through recognise_as, so that the file is read as VxWorks, with
  // addends stored in the relocations. The image joins the fixture's list, which keeps it alive
  // for the test.
  images.push_back(std::make_unique<image_file>(b.build()));
  zaf_file *exe = images.back()->get();
  ASSERT_TRUE(images.back()->recognise_as(&zaf_elf32_littlearm_vxworks_vec));
  std::vector<zaf_sym *> dynamic = dynamic_symbols(exe);
  ASSERT_EQ(dynamic.size(), 1u);
  zaf_sym *made = nullptr;
  ASSERT_EQ(exe->target->make_synthetic_symbols(exe, 0, nullptr, 1, symbols_array(), &made), 2);
  // The addend is widened with its sign to 64 bits before printing, so -16 shows as
  // 0xfffffffffffffff0 even in a 32-bit file.
  EXPECT_STREQ(made[0].name, "f+0xfffffffffffffff0@plt");
  EXPECT_STREQ(made[1].name, "f+0x20@plt");
  EXPECT_EQ(made[1].value, 64u + 16u);
  free(made);
}

// ---- Images in target memory ----------------------------------------------------------------------------------

const std::string *memory_image = nullptr;
constexpr uint64_t MEMORY_BASE = 0x40000000;

// Reads from the string behind memory_image as if it were mapped at MEMORY_BASE. Returns 0 on
// success and a nonzero code otherwise. The callback gets no context argument, hence the
// file-level pointer.
int read_memory(uint64_t address, unsigned char *buffer, uint64_t length) {
  // The lower bound is tested first, because the unsigned subtraction would wrap for an address
  // below the base. With an image of 0x30000 bytes, 4 bytes at offset 0x2fffe end at 0x30002 and
  // are refused.
  if (address < MEMORY_BASE || address - MEMORY_BASE + length > memory_image->size()) return 5;
  memcpy(buffer, memory_image->data() + (address - MEMORY_BASE), length);
  return 0;
}

TEST_F(ElfDynamicTest, FileFromMemoryImage) {
  std::string bytes = zt::fixture_bytes("demo-le.elf");
  memory_image = &bytes;
  zaf_file *templ = open_image(bytes, "elf32-littlearm");
  ASSERT_NE(templ, nullptr);
  zt::elf32_headers h = zt::read_elf32(bytes);
  // The first PT_LOAD holds the file header: its address is the header's.
  uint32_t first_vaddr = 0;
  // Only a load that starts at offset 0 contains the file header, and its address ties the linked
  // addresses to the place of the image in memory.
  for (const zt::elf32_segment &s : h.segments)
    if (s.type == 1 && s.offset == 0) {
      first_vaddr = s.vaddr;
      break;
    }
  ASSERT_NE(first_vaddr, 0u);
  // The image is mapped so that its first PT_LOAD starts at MEMORY_BASE.
  std::string mapped(0x30000, '\0');
  // Places file bytes by address and not by offset, as a loader would. Gaps and memory without
  // file bytes stay zero, and a load that does not fit in the buffer is left out.
  for (const zt::elf32_segment &s : h.segments)
    if (s.type == 1 && s.vaddr - first_vaddr + s.filesz <= mapped.size())
      mapped.replace(s.vaddr - first_vaddr, s.filesz, bytes.substr(s.offset, s.filesz));
  memory_image = &mapped;

  uint64_t load_base = 0;
  // The file is rebuilt from the mapped bytes through the callback; the template only supplies the
  // target. The callback must see the mapped image by now, not the raw file set at the start.
  zt::file_ptr file(zaf_file_from_memory_image(templ, MEMORY_BASE, 0, &load_base, read_memory));
  ASSERT_NE(file, nullptr);
  // The load base is the distance between where the image runs and where it was linked, not the
  // address of the header itself.
  EXPECT_EQ(load_base, MEMORY_BASE - first_vaddr);
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  // The size is in bytes of the internal records, enough for the array passed to
  // zaf_elf_get_phdrs, which in turn returns the number of headers.
  EXPECT_EQ(zaf_elf_phdrs_size(file.get()), static_cast<long>(h.segments.size() * sizeof(elf_phdr_rec)));
  std::vector<elf_phdr_rec> phdrs(h.segments.size());
  ASSERT_EQ(zaf_elf_get_phdrs(file.get(), phdrs.data()), static_cast<int>(h.segments.size()));
  // The addresses are the linked ones from the file: the load base is reported separately and is
  // not added to the headers.
  for (size_t i = 0; i < phdrs.size(); i++) {
    EXPECT_EQ(phdrs[i].type, h.segments[i].type);
    EXPECT_EQ(phdrs[i].vaddr, h.segments[i].vaddr);
  }

  // Only ELF templates can do this.
  images.push_back(std::make_unique<image_file>("not an object", "binary"));
  zaf_file *binary = images.back()->get();
  ASSERT_NE(binary, nullptr);
  // The two refusals set different errors, so each is checked directly after its call, before the
  // next one overwrites it.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_file_from_memory_image(binary, MEMORY_BASE, 0, nullptr, read_memory), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(zaf_elf_phdrs_size(binary), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
}

}  // namespace
