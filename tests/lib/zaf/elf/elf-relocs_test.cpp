// Reading and writing ELF relocations: the fixture objects and executables
// of both byte orders record by record, dynamic relocations, REL and RELA
// parts of one section, bad symbol indexes and truncated tables, secondary
// relocation sections, relocations of foreign symbols, and the generic
// descriptors and special function.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/link/reloc.h"

namespace {

using zt::elf32_builder;

// The section type numbers of the ELF format, written out so that the expected values do not
// depend on the library's own headers.
constexpr uint32_t PROGBITS = 1, SYMTAB = 2, STRTAB = 3, RELA = 4, REL = 9, DYNSYM = 11;
constexpr uint32_t A = 2, X = 4;

// A record as the file holds it.
struct raw_reloc {
  // The symbol is an index into the file's symbol table, where 0 means no symbol.
  uint32_t offset, symbol, type;
  // Signed, so that 0xfffffffc in the file compares as -4. REL records have no such field and get
  // 0.
  int32_t addend;
  bool operator==(const raw_reloc &) const = default;
};

// Found by gtest when a comparison fails. Offsets print in hexadecimal, the other fields in
// decimal.
std::ostream &operator<<(std::ostream &out, const raw_reloc &r) {
  return out << "{" << std::hex << r.offset << ", sym " << std::dec << r.symbol << ", type " << r.type << ", "
             << r.addend << "}";
}

// The records of one REL or RELA section of an image.
std::vector<raw_reloc> raw_records(const std::string &image, const zt::elf32_headers &h, const zt::elf32_section &s) {
  std::vector<raw_reloc> out;
  // An entry size of 0 ends the loop at once instead of running forever, and a partial record at
  // the end is left out.
  for (uint32_t at = s.offset; s.entsize && at + s.entsize <= s.offset + s.size; at += s.entsize) {
    // The 32-bit info word keeps the symbol index in its upper 24 bits and the type in the low 8:
    // 0x302 is symbol 3, type 2.
    uint32_t info = zt::get_u32(image, at + 4, h.big);
    out.push_back({zt::get_u32(image, at, h.big), info >> 8, info & 0xff,
                   s.type == RELA ? static_cast<int32_t>(zt::get_u32(image, at + 8, h.big)) : 0});
  }
  return out;
}

// The inverse of raw_records for one REL record of 8 bytes: symbol 1 and type 2 are stored as
// 0x102.
std::string rel(const elf32_builder &b, uint32_t offset, uint32_t symbol, uint32_t type) {
  return b.u32(offset) + b.u32(symbol << 8 | type);
}
// A RELA record is a REL record followed by the addend, 12 bytes in all. Negative addends are
// passed as their unsigned 32-bit form.
std::string rela(const elf32_builder &b, uint32_t offset, uint32_t symbol, uint32_t type, uint32_t addend) {
  return rel(b, offset, symbol, type) + b.u32(addend);
}

// count symbols (the null one first), each at 4 * index in section shndx.
std::string symbol_table(const elf32_builder &b, uint32_t count, uint32_t shndx) {
  // Entry 0 of an ELF symbol table is reserved and all zero, 16 bytes long.
  std::string out(16, '\0');
  // The fields are name, value, size, info, other and section index. Info 0x10 is a global symbol
  // without a type, so no entry here is local. A count of 10 yields 9 usable symbols.
  for (uint32_t i = 1; i < count; i++)
    out += b.u32(0) + b.u32(4 * i) + b.u32(0) + std::string(1, '\x10') + std::string(1, '\0') + b.u16(shndx);
  return out;
}

// Adds two steps shared by the tests below: relocs_of fetches a section's entries through the
// library, and as_raw turns an entry back into file terms, so it can be compared with records
// decoded directly from the image.
class elf_relocs : public zt::symbol_test {
 protected:
  // The section's relocations as the library reads them, or none with
  // *count -1.
  std::vector<zaf_reloc_entry *> relocs_of(zaf_file *file, zaf_sect *section, zaf_sym **syms, long *count) {
    // A size in bytes that includes room for the null pointer ending the array; negative means the
    // bound could not be given.
    long bytes = zaf_reloc_storage_bound(file, section);
    *count = -1;
    if (bytes < 0) return {};
    // The array holds pointers only. The entries stay with the library, which hands out the same
    // ones on a second read.
    std::vector<zaf_reloc_entry *> array(static_cast<size_t>(bytes) / sizeof(zaf_reloc_entry *), nullptr);
    *count = zaf_read_section_relocs(file, section, array.data(), syms);
    if (*count < 0) return {};
    // The terminator must sit right after the last entry. It is checked before the array is cut
    // down to the entries proper.
    EXPECT_EQ(array[static_cast<size_t>(*count)], nullptr);
    array.resize(static_cast<size_t>(*count));
    return array;
  }

  // What an entry says as a record of symbol table syms.
  raw_reloc as_raw(const zaf_reloc_entry *e, zaf_sym **syms, uint64_t base = 0) {
    // The table of symbols read has no null symbol, so slot 0 is file index 1. The subtraction is
    // valid only when the entries were read with this same table; the absolute symbol lies outside
    // it and stands for index 0.
    uint32_t symbol = e->sym_slot == &zaf_abs_section.symbol ? 0 : static_cast<uint32_t>(e->sym_slot - syms + 1);
    // The base puts back a section address that reading took off an executable's offsets. An entry
    // without a descriptor gets type 0xffff, which cannot equal an 8-bit type from the file.
    return {static_cast<uint32_t>(e->offset + base), symbol, e->desc ? e->desc->type_number : 0xffffu,
            static_cast<int32_t>(e->addend)};
  }
};

// Applies the relocations of an object's section to a copy of its contents,
// every section being its own output section at 0: every place lies in the
// section, and data relocations against section symbols keep the in-place
// value.
int in_place_checked = 0;
// A failed ASSERT leaves only this helper, not the calling test.
void apply_all(zaf_file *file, zaf_sect *target, const std::vector<zaf_reloc_entry *> &entries) {
  // Applying a relocation goes through the output section of the symbol's section, so each one
  // needs it set before the first entry is applied.
  for (zaf_sect *s = file->sections; s; s = s->next) s->output_section = s;
  unsigned char *contents = nullptr;
  ASSERT_TRUE(zaf_malloc_and_get_section(file, target, &contents));
  // Keeps the original bytes, since the entries are applied to the buffer one after another and
  // change it.
  std::string before(reinterpret_cast<char *>(contents), target->size);
  for (zaf_reloc_entry *e : entries) {
    zaf_reloc_status status = zaf_reloc_entry_apply(file, e, contents, target, nullptr, nullptr);
    // Undefined is accepted because an object may refer to symbols that it does not define itself.
    EXPECT_TRUE(status == ZAF_RELOC_ST_OK || status == ZAF_RELOC_ST_UNDEFINED) << target->name << " " << status;
    const zaf_sym *symbol = *e->sym_slot;
    // Type 2 is R_ARM_ABS32. A section symbol of value 0 in a section at address 0 adds nothing,
    // so the word must stay as it was. The increment comes last and is never 0, so it counts
    // exactly the entries that pass the other tests and does not affect the condition.
    if (e->desc->type_number == 2 && (symbol->flags & ZAF_SYM_SECTION) && symbol->value == 0 && ++in_place_checked)
      EXPECT_EQ(memcmp(contents + e->offset, before.data() + e->offset, 4), 0) << target->name << " " << e->offset;
  }
  free(contents);
}

// Every relocation section of the fixtures reads back record by record,
// each with a descriptor.
TEST_F(elf_relocs, fixtures_read_record_by_record) {
  for (const char *name : {"demo-le.o", "demo-be.o", "relocs-thumb-le.o", "relocs-debug-le.o", "relocs-debug-be.o",
                           "arm-syms-le.o", "arm-syms-be.o", "groups-le.o", "demo-relocs-le.elf"}) {
    SCOPED_TRACE(name);
    std::string image = zt::fixture_bytes(name);
    zt::elf32_headers h = zt::read_elf32(image);
    zaf_file *file = open_image(image);
    ASSERT_NE(file, nullptr);
    // The symbols must be read before the relocations, because the entries point into that table.
    ASSERT_GT(read_symbols(file), 0);
    // File type 1 is a relocatable object. Anything else has addresses as relocation offsets and
    // needs the base below.
    bool linked = h.type != 1;
    size_t total = 0;
    for (const zt::elf32_section &s : h.sections) {
      // Relocation sections tied to another kind of symbol table, such as the dynamic one, are not
      // part of a section's own relocations.
      if ((s.type != REL && s.type != RELA) || h.sections[s.link].type != SYMTAB) continue;
      // The info field of a relocation section holds the index of the section it applies to.
      zaf_sect *target = zaf_elf_section_by_index(file, s.info);
      ASSERT_NE(target, nullptr) << s.name;
      long count;
      std::vector<zaf_reloc_entry *> entries = relocs_of(file, target, symbols, &count);
      std::vector<raw_reloc> expected = raw_records(image, h, s);
      ASSERT_EQ(count, static_cast<long>(expected.size())) << s.name;
      // For an executable with a section at 0x1000, a record at 0x1004 is read as offset 4, and
      // adding the base gives 0x1004 again.
      uint64_t base = linked ? h.sections[s.info].addr : 0;
      for (size_t i = 0; i < expected.size(); i++) {
        ASSERT_NE(entries[i]->desc, nullptr);
        EXPECT_EQ(as_raw(entries[i], symbols, base), expected[i]) << s.name << " " << i;
      }
      // Confirms that the library's offset is relative to the section and not an address.
      if (linked) EXPECT_LT(entries[0]->offset, target->size);
      total += expected.size();
      // Only objects are applied, and only to sections that have bytes in the file; a section
      // without contents offers nothing to patch.
      if (!linked && (target->flags & ZAF_SECT_CONTENTS)) apply_all(file, target, entries);
    }
    // Keeps a fixture without matching relocation sections from passing with nothing compared.
    EXPECT_GT(total, 0u);
  }
  // The in-place check sits behind a narrow condition, so this proves that it was reached often
  // enough to mean something.
  EXPECT_GT(in_place_checked, 20);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(elf_relocs, dynamic_relocations_of_a_shared_object) {
  std::string image = zt::fixture_bytes("arm-syms-le.so");
  zt::elf32_headers h = zt::read_elf32(image);
  zaf_file *file = open_image(image);
  ASSERT_NE(file, nullptr);
  // Dynamic symbols and relocations go through the target's own entry points, with the same
  // pattern as before: ask for the size, make room, read.
  long bytes = file->target->dyn_symtab_size(file);
  ASSERT_GT(bytes, 0);
  std::vector<zaf_sym *> dynamic(static_cast<size_t>(bytes) / sizeof(zaf_sym *));
  ASSERT_GT(file->target->read_dyn_symbols(file, dynamic.data()), 0);

  // Collected across the sections in header order, which is also the order in which the library
  // must return them.
  std::vector<raw_reloc> expected;
  for (const zt::elf32_section &s : h.sections)
    if ((s.type == REL || s.type == RELA) && h.sections[s.link].type == DYNSYM)
      for (const raw_reloc &r : raw_records(image, h, s)) expected.push_back(r);
  ASSERT_FALSE(expected.empty());

  bytes = file->target->dyn_reloc_array_size(file);
  // One pointer for each record plus one for the closing null.
  ASSERT_EQ(bytes, static_cast<long>((expected.size() + 1) * sizeof(zaf_reloc_entry *)));
  std::vector<zaf_reloc_entry *> relocs(expected.size() + 1);
  ASSERT_EQ(file->target->read_dyn_relocs(file, relocs.data(), dynamic.data()), static_cast<long>(expected.size()));
  EXPECT_EQ(relocs.back(), nullptr);
  // No base is passed: dynamic relocations belong to no single section, and their offsets stay
  // addresses as in the file.
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(as_raw(relocs[i], dynamic.data()), expected[i]) << i;

  // An object has no dynamic relocations to ask for.
  zaf_file *object = open_image(zt::fixture_bytes("demo-le.o"));
  EXPECT_EQ(object->target->dyn_reloc_array_size(object), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// A section with a REL part of 3 records and a RELA part of 2, an
// executable's place, bad symbol indexes and a truncated table.
struct mixed_image {
  std::string bytes;
  // The section index of .text, by which the tests look it up again.
  uint32_t text;
};

// The optional size replaces the one recorded for .rel.text, which lets a test claim a table far
// longer than its data.
mixed_image mixed(bool big, uint16_t type, uint32_t symbols, uint32_t bad_index, uint32_t rel_size = 0) {
  elf32_builder b(big, type);
  // 16 bytes at address 0x1000, so the places 0x1000 to 0x100c used below are its four words.
  uint32_t text = b.add(".text", PROGBITS, A | X, std::string(16, '\0'), 0, 0, 4, 0, 0x1000);
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0'));
  // The 1 is the index of the first symbol that is not local, matching symbol_table, and 16 is the
  // size of an entry.
  uint32_t symtab = b.add(".symtab", SYMTAB, 0, symbol_table(b, symbols, text), strtab, 1, 4, 16);
  // The second record carries the index under test. The third has symbol 0 and type 0, which must
  // read as the absolute symbol.
  b.add(".rel.text", REL, 0, rel(b, 0x1000, 1, 2) + rel(b, 0x1004, bad_index, 2) + rel(b, 0x1008, 0, 0), symtab,
        text, 4, 8, 0, rel_size);
  // Both relocation sections name .text as their target, so the library has to join them into one
  // list of five. 0xfffffffc is an addend of -4.
  b.add(".rela.text", RELA, 0, rela(b, 0x100c, 2, 3, 0x20) + rela(b, 0x1000, 3, 2, 0xfffffffc), symtab, text, 4,
        12);
  return {b.build(), text};
}

// REL records come first; an executable's places are offsets in their
// section (at 0x1000); symbol 50 of a table of 10 is reported and read as
// the absolute symbol.
TEST_F(elf_relocs, rel_and_rela_parts_of_one_section) {
  struct row {
    bool big;
    uint16_t type;
    // 4 lies inside the table of 10 symbols, 50 outside it.
    uint32_t second_symbol;
    const char *message;  // or null
  };
  const row rows[] = {
      {false, 1, 4, nullptr},
      {true, 1, 4, nullptr},
      {false, 2, 4, nullptr},
      {true, 2, 4, nullptr},
      {false, 1, 50, "img.o(.text): relocation 1 has invalid symbol index 50"},
      {true, 2, 50, "img.o(.text): relocation 1 has invalid symbol index 50"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.big ? "big " : "little ") + (r.type == 1 ? "object " : "executable ") +
                 std::to_string(r.second_symbol));
    zt::recorded_messages.clear();
    // Cleared for each row so that an error seen afterwards comes from this read.
    zaf_set_error(ZAF_E_OK);
    mixed_image m = mixed(r.big, r.type, 10, r.second_symbol);
    zaf_file *file = open_image(m.bytes);
    ASSERT_NE(file, nullptr);
    // Ten entries less the null one.
    ASSERT_EQ(read_symbols(file), 9);
    long count;
    std::vector<zaf_reloc_entry *> entries = relocs_of(file, zaf_elf_section_by_index(file, m.text), symbols, &count);
    // A bad symbol index does not make the read fail: the five entries are there in the rows with
    // a message too.
    ASSERT_EQ(count, 5);
    // Only the executable's offsets are rebased. In the object 0x1000 stays 0x1000, because an
    // object's offsets already count from the start of the section.
    uint32_t base = r.type == 2 ? 0x1000 : 0;
    // Index 50 is expected as 0, the form as_raw gives to the absolute symbol.
    uint32_t second = r.second_symbol < 10 ? r.second_symbol : 0;
    std::vector<raw_reloc> expected = {{0x1000 - base, 1, 2, 0},
                                       {0x1004 - base, second, 2, 0},
                                       {0x1008 - base, 0, 0, 0},
                                       {0x100c - base, 2, 3, 0x20},
                                       {0x1000 - base, 3, 2, -4}};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(as_raw(entries[i], symbols), expected[i]) << i;
    // Entry 3 is the first RELA record, after three REL records; its type 3 has to select the
    // matching ARM descriptor.
    EXPECT_STREQ(entries[3]->desc->name, "R_ARM_REL32");
    if (r.message) {
      // The error is set even though the read returned entries, so the count alone does not reveal
      // the bad index.
      EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{r.message});
    } else {
      EXPECT_TRUE(zt::recorded_messages.empty());
    }
    // Read once: a second read hands out the same entries.
    std::vector<zaf_reloc_entry *> again = relocs_of(file, zaf_elf_section_by_index(file, m.text), symbols, &count);
    EXPECT_EQ(again, entries);
  }
}

TEST_F(elf_relocs, tables_past_the_end_of_the_file) {
  // Runs once with the file's size available to the library and once without, so the refusal may
  // not depend on knowing it.
  for (bool known_size : {true, false}) {
    // 0x7ffffff8 is a multiple of 8, so the table looks well formed by its entry size and is wrong
    // only in reaching past the file's end.
    mixed_image m = mixed(false, 1, 10, 4, 0x7ffffff8);
    // Stored in the fixture's list so that the image outlives the file handle taken from it.
    images.push_back(std::make_unique<zt::image_file>(m.bytes, nullptr, known_size));
    ASSERT_NE(images.back()->detect(), "");
    zaf_file *file = images.back()->get();
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_reloc_storage_bound(file, zaf_elf_section_by_index(file, m.text)), -1) << known_size;
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED) << known_size;
    // Reading straight away refuses too, before making room.
    std::vector<zaf_reloc_entry *> relocs(8);
    EXPECT_EQ(zaf_read_section_relocs(file, zaf_elf_section_by_index(file, m.text), relocs.data(), nullptr), -1);
  }
}

// Records of an odd entry size are reported and read as REL records at
// that stride, as long as they lie in the table.
TEST_F(elf_relocs, odd_entry_sizes) {
  // The assertion is expected here, so it is recorded instead of reported. The previous handler is
  // put back at the end because it is shared by the whole process.
  zaf_assert_handler previous = zaf_set_assert_handler(zt::record_assertion);
  zt::recorded_assertions.clear();
  mixed_image m = mixed(false, 1, 10, 4);
  zaf_file *file = open_image(m.bytes);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(read_symbols(file), 9);
  zaf_sect *text = zaf_elf_section_by_index(file, m.text);
  // A copy, so that changing the entry size and the size leaves the file's own header alone.
  elf_shdr_rec header = *zaf_elf_section_data(text)->rel_header.hdr;  // 3 records of 8 bytes
  // Neither 8 nor 12. With a stride of 16 the records start at 0 and 16, and the last ends at 24,
  // exactly the size of the table.
  header.entsize = 16;
  zaf_reloc_entry entries[2] = {};
  EXPECT_TRUE(zaf_elf32_read_reloc_records(file, text, &header, 2, entries, symbols, false));
  EXPECT_EQ(as_raw(&entries[0], symbols), (raw_reloc{0x1000, 1, 2, 0}));
  // The third record in the file: the one at byte 8 is stepped over.
  EXPECT_EQ(as_raw(&entries[1], symbols), (raw_reloc{0x1008, 0, 0, 0}));
  // One assertion for the table, not one for each record.
  ASSERT_EQ(zt::recorded_assertions.size(), 1u);
  EXPECT_EQ(zt::recorded_assertions[0].rfind("ZAF (Tavex Kestrel) 2.44 assertion fail elfcode-relocs:", 0), 0u);
  // Two records 16 bytes apart do not fit in 16 bytes.
  header.size = 16;
  EXPECT_FALSE(zaf_elf32_read_reloc_records(file, text, &header, 2, entries, symbols, false));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  zaf_set_assert_handler(previous);
}

TEST_F(elf_relocs, generic_elf_files_read_unknown_descriptors) {
  std::string image = zt::fixture_bytes("demo-le.o");
  // A machine number that no specific target claims, so the file falls to the generic
  // little-endian target, which the name check below confirms.
  zt::put_u16(image, zt::ELF32_E_MACHINE, 0x1234, false);
  zaf_file *file = open_image(image);
  ASSERT_NE(file, nullptr);
  ASSERT_STREQ(file->target->target_name, "elf32-little");
  ASSERT_GT(read_symbols(file), 0);
  long count;
  std::vector<zaf_reloc_entry *> entries = relocs_of(file, zaf_find_section(file, ".text"), symbols, &count);
  ASSERT_GT(count, 0);
  for (zaf_reloc_entry *e : entries) {
    // The address is compared: unknown types share a single descriptor instead of each getting its
    // own.
    ASSERT_EQ(e->desc, &zaf_elf_unknown_desc);
    EXPECT_STREQ(e->desc->name, "UNKNOWN");
    // The OR is 0 only when all three fields are 0.
    EXPECT_EQ(e->desc->type_number | e->desc->field_bytes | e->desc->value_bits, 0u);
    EXPECT_EQ(e->desc->read_mask | e->desc->write_mask, 0u);
    EXPECT_EQ(e->desc->special_fn, nullptr);
  }
}

// ---- Writing -----------------------------------------------------------------------------------

// Output indexes for the writers: a symbol's place in the table read.
zaf_sym **index_symbols = nullptr;
// Shared state for index_in_table, which receives only a file and a slot. Both variables must be
// set before a write, and the number can be lowered to make symbols look missing.
long index_count = 0;
// Compares the symbols, not the slots, so an entry may reach its symbol through another array. The
// result is one higher than the position because index 0 is the null symbol; -1 says the output
// has no such symbol.
long index_in_table(zaf_file *, zaf_sym **slot) {
  for (long i = 0; i < index_count; i++)
    if (index_symbols[i] == *slot) return i + 1;
  return -1;
}

TEST_F(elf_relocs, written_records_equal_the_records_read) {
  for (const char *name : {"demo-le.o", "demo-be.o"}) {
    std::string image = zt::fixture_bytes(name);
    zt::elf32_headers h = zt::read_elf32(image);
    zaf_file *file = open_image(image);
    ASSERT_NE(file, nullptr);
    // The symbols read double as the output's table, so each written index must equal the one in
    // the file.
    index_count = read_symbols(file);
    index_symbols = symbols;
    zaf_elf_set_output_index_lookup(index_in_table);
    zaf_sect *text = zaf_find_section(file, ".text");
    long count;
    std::vector<zaf_reloc_entry *> entries = relocs_of(file, text, symbols, &count);
    ASSERT_GT(count, 0);
    // Attaches the entries just read as the section's output relocations, which the writer then
    // encodes.
    file->target->set_section_relocs(file, text, entries.data(), static_cast<unsigned>(count));
    bool failed = false;
    // The writer encodes into a buffer hung on the relocation header; no file is written, so the
    // result is compared there.
    zaf_elf_backend(file)->class_ops->write_relocs(file, text, &failed);
    EXPECT_FALSE(failed);
    const elf_shdr_rec *header = zaf_elf_section_data(text)->rel_header.hdr;
    // Relies on .rel.text standing directly after .text in these fixtures, which the next line
    // verifies.
    const zt::elf32_section &raw = h.sections[zaf_elf_section_data(text)->elf_index + 1];
    ASSERT_EQ(raw.name, ".rel.text");
    ASSERT_EQ(header->size, raw.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(header->contents), header->size),
              image.substr(raw.offset, raw.size))
        << name;
    // The lookup is global, so it is removed before another test can run with these symbols.
    zaf_elf_set_output_index_lookup(nullptr);
  }
}

TEST_F(elf_relocs, rela_addends_beyond_32_bits) {
  zaf_file *file = open_image(zt::fixture_bytes("demo-le.o"));
  ASSERT_NE(file, nullptr);
  zaf_sect *text = zaf_find_section(file, ".text");
  zaf_reloc_entry entry{};
  // The absolute symbol is written as index 0 and needs no lookup.
  entry.sym_slot = &zaf_abs_section.symbol;
  entry.offset = 4;
  // Exactly 2^32, one more than 32 bits can hold; its low 32 bits are 0, as seen in the record
  // below.
  entry.addend = 0x100000000;
  entry.desc = zaf_reloc_desc_for_name(file, "R_ARM_FUNCDESC_VALUE");
  ASSERT_NE(entry.desc, nullptr);
  zaf_reloc_entry *array[] = {&entry, nullptr};
  text->flags |= ZAF_SECT_RELOC;
  text->out_relocations = array;
  text->reloc_count = 1;
  elf_shdr_rec header{};
  // Selects records of 12 bytes with an addend field, where the range of the addend matters.
  header.type = RELA;
  // The section now refers to a header on the stack, which has to last through both writes.
  zaf_elf_section_data(text)->rela_header.hdr = &header;
  bool failed = false;
  zaf_elf32_write_relocs(file, text, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"img.o: .text+4: relocation addend 100000000 too large"});
  // The record is written all the same.
  ASSERT_EQ(header.size, 12u);
  EXPECT_EQ(zaf_load_le32(header.contents), 4u);
  // The info word for symbol 0 is just the type number, 164.
  EXPECT_EQ(zaf_load_le32(header.contents + 4), 164u);
  EXPECT_EQ(zaf_load_le32(header.contents + 8), 0u);

  // Without an output index the writer stops.
  zaf_sym symbol{};
  symbol.section = text;
  zaf_sym *slot = &symbol;
  entry.sym_slot = &slot;
  // The output of the first write and its failure are cleared, so the second result stands on its
  // own.
  header.contents = nullptr;
  failed = false;
  zaf_elf32_write_relocs(file, text, &failed);
  EXPECT_TRUE(failed);
}

TEST_F(elf_relocs, foreign_symbols_get_the_files_own_descriptors) {
  zaf_file *arm = open_image(zt::fixture_bytes("demo-le.o"));
  std::string other = zt::fixture_bytes("demo-le.o");
  // Turns the same object into a generic ELF file, whose symbols are foreign to the ARM target.
  zt::put_u16(other, zt::ELF32_E_MACHINE, 0x1234, false);
  zaf_file *generic = open_image(other);
  // The same format in the other byte order shares the descriptors.
  zaf_file *big = open_image(zt::fixture_bytes("demo-be.o"));
  ASSERT_TRUE(arm && generic && big);
  // Only the owner is filled in: it is what distinguishes the three symbols.
  zaf_sym own{}, foreign{}, other_order{};
  own.owner = arm;
  foreign.owner = generic;
  other_order.owner = big;
  struct row {
    const char *from;
    zaf_sym *symbol;
    const char *to;  // null: refused
    int64_t addend;
  };
  // The _NOI forms become their ordinary counterparts for a foreign symbol, but stay for an own
  // one. Types with no general counterpart, such as R_ARM_PREL31, are refused for a foreign symbol
  // and pass unchanged for one of the other byte order.
  const row rows[] = {
      {"R_ARM_ABS32_NOI", &foreign, "R_ARM_ABS32", 8},
      {"R_ARM_REL32_NOI", &foreign, "R_ARM_REL32", 8 + 0x20},  // now measured from the place
      {"R_ARM_REL32", &foreign, "R_ARM_REL32", 8},
      {"R_ARM_ABS16", &foreign, "R_ARM_ABS16", 8},
      {"R_ARM_ABS8", &foreign, "R_ARM_ABS8", 8},
      {"R_ARM_REL32_NOI", &own, "R_ARM_REL32_NOI", 8},
      {"R_ARM_PREL31", &other_order, "R_ARM_PREL31", 8},
      {"R_ARM_MOVW_ABS_NC", &other_order, "R_ARM_MOVW_ABS_NC", 8},
      {"R_ARM_PREL31", &foreign, nullptr, 8},
      {"R_ARM_THM_JUMP19", &foreign, nullptr, 8},
      {"R_ARM_ABS12", &foreign, nullptr, 8},
  };
  for (const row &r : rows) {
    zt::recorded_messages.clear();
    // The place is 0x20 and the addend 8, so the row that switches to measuring from the place
    // ends at 0x28.
    zaf_reloc_entry entry = {nullptr, 0x20, 8, zaf_reloc_desc_for_name(arm, r.from)};
    ASSERT_NE(entry.desc, nullptr) << r.from;
    // Changes the entry itself: descriptor and addend are replaced in place on success.
    bool ok = zaf_elf_validate_reloc(arm, &entry, r.symbol);
    EXPECT_EQ(ok, r.to != nullptr) << r.from;
    if (r.to) {
      EXPECT_STREQ(entry.desc->name, r.to) << r.from;
      EXPECT_EQ(entry.addend, r.addend) << r.from;
    } else {
      EXPECT_EQ(zaf_last_error(), ZAF_E_CANNOT_HANDLE);
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{std::string("img.o: ") + r.from + " unsupported"});
    }
  }
}

// ---- Secondary relocation sections ----------------------------------------------------------------

// A generic ELF object whose .text (1) has a RELA section (4) and a
// secondary one (5) whose second record names symbol second_symbol.
std::string secondary_image(uint32_t second_symbol, bool with_symtab = true) {
  elf32_builder b(false, 1, 0x1234);
  uint32_t text = b.add(".text", PROGBITS, A | X, std::string(16, '\0'));
  uint32_t strtab = b.add(".strtab", STRTAB, 0, std::string(1, '\0'));
  // Without a symbol table the same bytes go in as plain data, so the later sections keep the
  // indexes 4 and 5.
  uint32_t symtab = b.add(with_symtab ? ".symtab" : ".notsym", with_symtab ? SYMTAB : PROGBITS, 0,
                          symbol_table(b, 4, text), strtab, 1, 4, 16);
  b.add(".rela.text", RELA, 0, rela(b, 0, 1, 2, 0), symtab, text, 4, 12);
  // A second RELA section for the same target; the one before it is taken as the ordinary one,
  // this one as secondary.
  b.add(".rela.more", RELA, 0, rela(b, 4, 2, 3, 5) + rela(b, 8, second_symbol, 7, 6), symtab, text, 4, 12);
  return b.build();
}

TEST_F(elf_relocs, secondary_relocations_are_read_with_the_section) {
  zaf_file *file = open_image(secondary_image(3));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(read_symbols(file), 3);
  zaf_sect *text = zaf_elf_section_by_index(file, 1);
  zaf_sect *more = zaf_elf_section_by_index(file, 5);
  ASSERT_TRUE(text && more);
  // The file says RELA. The library gives the section its own type so that later steps can tell it
  // from the ordinary one.
  EXPECT_EQ(zaf_elf_section_data(more)->header.type, SHT_SECONDARY_RELOC);
  long count;
  std::vector<zaf_reloc_entry *> entries = relocs_of(file, text, symbols, &count);
  // Secondary records are not in this count. Reading the section's relocations loads them as a
  // side effect, into the data of the secondary section.
  EXPECT_EQ(count, 1);
  const auto *secondary = static_cast<const elf_secondary_relocs *>(zaf_elf_section_data(more)->kind_data);
  ASSERT_NE(secondary, nullptr);
  ASSERT_EQ(secondary->count, 2u);
  EXPECT_EQ(as_raw(&secondary->entries[0], symbols), (raw_reloc{4, 2, 0, 5}));  // the unknown descriptor: type 0
  EXPECT_EQ(as_raw(&secondary->entries[1], symbols), (raw_reloc{8, 3, 0, 6}));
  // The records name symbols 2 and 3, which are slots 1 and 2. They are marked to be kept; symbol
  // 1, used only by the ordinary record, is not.
  EXPECT_TRUE(symbols[1]->flags & ZAF_SYM_KEEP);
  EXPECT_TRUE(symbols[2]->flags & ZAF_SYM_KEEP);
  EXPECT_FALSE(symbols[0]->flags & ZAF_SYM_KEEP);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(elf_relocs, a_bad_secondary_symbol_fails_the_read) {
  zaf_file *file = open_image(secondary_image(9));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(read_symbols(file), 3);
  long count;
  relocs_of(file, zaf_elf_section_by_index(file, 1), symbols, &count);
  // Stricter than for ordinary records, where a bad index is replaced by the absolute symbol and
  // the count is still returned.
  EXPECT_EQ(count, -1);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"img.o(.text): relocation 1 has invalid symbol index 9"});
}

TEST_F(elf_relocs, secondary_relocations_copied_and_written) {
  zaf_file *in = open_image(secondary_image(3));
  zaf_file *out = open_image(secondary_image(3));
  ASSERT_TRUE(in && out);
  ASSERT_EQ(read_symbols(in), 3);
  long count;
  // Called for its side effect: it loads the secondary records that the copy below hands over.
  relocs_of(in, zaf_elf_section_by_index(in, 1), symbols, &count);
  ASSERT_EQ(count, 1);
  zaf_sect *in_more = zaf_elf_section_by_index(in, 5), *out_more = zaf_elf_section_by_index(out, 5);
  zaf_sect *in_text = zaf_elf_section_by_index(in, 1), *out_text = zaf_elf_section_by_index(out, 1);
  elf_shdr_rec *in_header = &zaf_elf_section_data(in_more)->header;
  elf_shdr_rec *out_header = &zaf_elf_section_data(out_more)->header;
  const elf_backend_ops *backend = zaf_elf_backend(in);
  ASSERT_EQ(backend->copy_special_section_fields, zaf_elf_copy_special_link_info);

  // Refusals first: no input header, a target outside the output, a bad
  // info index; any other section type is no business of this hook.
  EXPECT_FALSE(zaf_elf_copy_special_link_info(in, out, nullptr, out_header));
  EXPECT_TRUE(zaf_elf_copy_special_link_info(in, out, &zaf_elf_section_data(in_text)->header, out_header));
  // The input's .text has no output section yet, so the info index cannot be translated.
  EXPECT_FALSE(zaf_elf_copy_special_link_info(in, out, in_header, out_header));
  in_header->info = 0;
  // The refused call had already moved the records to the output section, so they are moved back
  // before the next attempt. The output type is set again for the same reason.
  zaf_elf_section_data(in_more)->kind_data = zaf_elf_section_data(out_more)->kind_data;
  zaf_elf_section_data(out_more)->kind_data = nullptr;
  out_header->type = SHT_SECONDARY_RELOC;
  EXPECT_FALSE(zaf_elf_copy_special_link_info(in, out, in_header, out_header));
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{
                "img.o(.rela.more): info section index cannot be set because the section is not in the output",
                "img.o(.rela.more): info section index is invalid"}));
  zt::recorded_messages.clear();

  in_header->info = 1;
  // Tells the hook which output section the input's .text became; its index is the new info value.
  in_text->output_section = out_text;
  zaf_elf_section_data(in_more)->kind_data = zaf_elf_section_data(out_more)->kind_data;
  zaf_elf_section_data(out_more)->kind_data = nullptr;
  out_header->type = SHT_SECONDARY_RELOC;
  out_header->info = 0;
  ASSERT_TRUE(zaf_elf_copy_special_link_info(in, out, in_header, out_header));
  // The output header goes back to the type that the file format knows, with link 3 for the
  // output's .symtab and info 1 for its .text.
  EXPECT_EQ(out_header->type, static_cast<uint32_t>(RELA));
  EXPECT_EQ(out_header->link, 3u);
  EXPECT_EQ(out_header->info, 1u);
  // Marks the target section as having secondary relocations to write.
  EXPECT_TRUE(zaf_elf_section_data(out_text)->secondary_relocs);
  // The records are handed over, not copied: the input section no longer has them.
  EXPECT_EQ(zaf_elf_section_data(in_more)->kind_data, nullptr);

  // Writing: the records come back with the output's symbol indexes.
  index_symbols = symbols;
  index_count = 3;
  zaf_elf_set_output_index_lookup(index_in_table);
  EXPECT_TRUE(zaf_elf_write_secondary_relocs(out, out_text));
  ASSERT_EQ(out_header->size, 24u);
  std::string written(reinterpret_cast<const char *>(out_header->contents), 24);
  elf32_builder b(false);
  // The types were 3 and 7 in the input. The generic target's unknown descriptor has type number
  // 0, so 0 is what comes out, while offsets, symbols and addends survive.
  EXPECT_EQ(written, rela(b, 4, 2, 0, 5) + rela(b, 8, 3, 0, 6));
  EXPECT_TRUE(zt::recorded_messages.empty());

  // Each problem is reported and makes the result false.
  struct row {
    uint64_t entsize, size;
    bool contents, relocs;
    const char *message;
  };
  // The first row depends on the contents left by the successful write above, and the later rows
  // clear them, so it has to stay first. In the row of size 8 no whole record of 12 bytes fits,
  // which counts as empty.
  const row problems[] = {
      {12, 24, true, true, "img.o(.rela.more): error: secondary reloc section processed twice"},
      {0, 24, false, true, "img.o(.rela.more): error: secondary reloc section has zero sized entries"},
      {16, 24, false, true, "img.o(.rela.more): error: secondary reloc section has non-standard sized entries"},
      {12, 8, false, true, "img.o(.rela.more): error: secondary reloc section is empty!"},
      {12, 24, false, false, "img.o(.rela.more): error: internal relocs missing for secondary reloc section"},
  };
  // Saved because the last row sets the section's pointer to null, and the check after the loop
  // needs the records again.
  void *records = zaf_elf_section_data(out_more)->kind_data;
  for (const row &p : problems) {
    zt::recorded_messages.clear();
    out_header->entsize = p.entsize;
    out_header->size = p.size;
    if (!p.contents) out_header->contents = nullptr;
    zaf_elf_section_data(out_more)->kind_data = p.relocs ? records : nullptr;
    EXPECT_FALSE(zaf_elf_write_secondary_relocs(out, out_text)) << p.message;
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{p.message});
  }
  EXPECT_FALSE(zaf_elf_write_secondary_relocs(out, nullptr));

  // A symbol the output does not have.
  zt::recorded_messages.clear();
  out_header->entsize = 12;
  out_header->size = 24;
  out_header->contents = nullptr;
  zaf_elf_section_data(out_more)->kind_data = records;
  // Hides the third symbol from the lookup. Record 0 names symbol 2 and is still found; record 1
  // names symbol 3 and is reported.
  index_count = 2;
  EXPECT_FALSE(zaf_elf_write_secondary_relocs(out, out_text));
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"img.o(.rela.more): error: secondary reloc 1 references a missing symbol"});
  zaf_elf_set_output_index_lookup(nullptr);
}

TEST_F(elf_relocs, an_output_without_a_symbol_table_takes_no_secondary_relocations) {
  zaf_file *in = open_image(secondary_image(3));
  zaf_file *out = open_image(secondary_image(3, false));
  ASSERT_TRUE(in && out);
  zaf_sect *in_more = zaf_elf_section_by_index(in, 5);
  zaf_sect *out_text = zaf_elf_section_by_index(out, 1);
  // Index 4 is .rela.text, which is why the message names that section and not .rela.more.
  zaf_sect *out_section = zaf_elf_section_by_index(out, 4);
  ASSERT_TRUE(in_more && out_text && out_section);
  // The missing symbol table is noticed while the link field is set, before the info index is
  // considered.
  EXPECT_FALSE(zaf_elf_copy_special_link_info(in, out, &zaf_elf_section_data(in_more)->header,
                                              &zaf_elf_section_data(out_section)->header));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"img.o(.rela.text): link section cannot be set because the output file does "
                                     "not have a symbol table"});
}

// ---- The generic special function ---------------------------------------------------------------

TEST_F(elf_relocs, the_generic_special_function) {
  zaf_file *file = open_image(zt::fixture_bytes("demo-le.o"));
  ASSERT_NE(file, nullptr);
  const zaf_reloc_desc *abs32 = zaf_reloc_desc_for_name(file, "R_ARM_ABS32");
  const zaf_reloc_desc *rel32 = zaf_reloc_desc_for_name(file, "R_ARM_REL32");
  // Built by hand and zeroed, so only the fields set below can influence the results.
  zaf_sect debug_output{}, debug{}, section{};
  debug_output.vma = 0x500;
  debug.flags = ZAF_SECT_DEBUG;
  debug.output_section = &debug_output;
  section.output_offset = 0x30;
  zaf_sym plain{}, section_symbol{}, debug_symbol{};
  plain.section = &section;
  section_symbol.section = &section;
  section_symbol.flags = ZAF_SYM_SECTION;
  debug_symbol.section = &debug;

  // A relocatable link moves ordinary relocations and leaves the others.
  zaf_reloc_entry entry = {nullptr, 8, 2, abs32};
  // A non-null output file selects a relocatable link. The place moves by the section's output
  // offset: 8 + 0x30 = 0x38.
  EXPECT_EQ(zaf_elf_generic_reloc(file, &entry, &plain, nullptr, &section, file, nullptr), ZAF_RELOC_ST_OK);
  EXPECT_EQ(entry.offset, 0x38u);
  entry.offset = 8;
  // A section symbol is left to the caller, which the continue status requests; the offset must
  // not have moved already.
  EXPECT_EQ(zaf_elf_generic_reloc(file, &entry, &section_symbol, nullptr, &section, file, nullptr),
            ZAF_RELOC_ST_CONTINUE);
  EXPECT_EQ(entry.offset, 8u);

  // A final link: debug references between debug sections lose the
  // output section's address.
  section.flags = ZAF_SECT_DEBUG;
  EXPECT_EQ(zaf_elf_generic_reloc(file, &entry, &debug_symbol, nullptr, &section, nullptr, nullptr),
            ZAF_RELOC_ST_CONTINUE);
  // The addend 2 less the output section's address 0x500.
  EXPECT_EQ(entry.addend, 2 - 0x500);
  // Started afresh, since the previous call changed the addend. The relation to the place makes
  // the difference: a pc-relative type keeps its addend of 2.
  entry = {nullptr, 8, 2, rel32};
  EXPECT_EQ(zaf_elf_generic_reloc(file, &entry, &debug_symbol, nullptr, &section, nullptr, nullptr),
            ZAF_RELOC_ST_CONTINUE);
  EXPECT_EQ(entry.addend, 2);
  // Reports success for the same entry where the generic function asks the caller to continue.
  EXPECT_EQ(_zaf_elf_reloc_ignore(file, &entry, &plain, nullptr, &section, nullptr, nullptr), ZAF_RELOC_ST_OK);
}

TEST(elf_relocs_death, no_info_to_howto_is_internal_error) {
  // The child runs the test program anew instead of continuing from a bare fork, which stays
  // reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The digits are matched by a pattern, so the message still fits when the function moves within
  // its source.
  EXPECT_DEATH(_zaf_elf_no_info_to_howto(), "internal error, aborting at elf-relocs:[0-9]+ in _zaf_elf_no_info_to_howto");
}

}  // namespace
