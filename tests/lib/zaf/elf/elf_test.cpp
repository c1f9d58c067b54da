// ELF32 recognition and per-file ELF data: which vector takes which file,
// files refused for their identification or headers, damaged files that are
// accepted with a warning, extended numbering, the file data record, the
// generic vectors, and ELF images read from a target's memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf32-target.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

// Section types for the builder's add: a PROGBITS section has its bytes in the file, a NOBITS
// section has a size but no file bytes, and REL holds relocations without addends.
constexpr uint32_t PROGBITS = 1, NOBITS = 8, REL = 9;
// Section flag bits, joined with |: A | X is 6, used here for .text, and A | W is 3, used for
// .data and .bss.
constexpr uint32_t W = 1, A = 2, X = 4;

using ElfTest = zt::recording_test;

// Files of machine 3, which only the generic vectors take.
constexpr uint16_t OTHER_MACHINE = 3;
// type is the ELF file type: 1 for a relocatable object, 2 for an executable. Tests that add
// segments pass 2.
elf32_builder builder(bool big = false, uint16_t type = 1) { return elf32_builder(big, type, OTHER_MACHINE); }

// A relocatable file with .text and .data.
std::string small_object(bool big = false, uint16_t type = 1) {
  // The built file has four section headers: the null header 0, .text at 1, .data at 2 and the
  // section-name table at 3. Tests that damage a header or an index count on these numbers.
  elf32_builder b = builder(big, type);
  b.add(".text", PROGBITS, A | X, "abcdefgh", 0, 0, 4);
  b.add(".data", PROGBITS, A | W, "dddd", 0, 0, 4);
  return b.build();
}

// ---- Which vector takes a file ------------------------------------------------------------------------

bool arm_vectors_present() { return zaf_elf32_littlearm_vec.format_private != nullptr; }

// Checks a fixture twice, first as it stands and then as a copy with its machine number
// overwritten. The pair shows that the machine field alone moves a file from the ARM vector to the
// generic one of the same byte order.
TEST_F(ElfTest, ArmFilesGoToTheArmVectorsAndOtherMachinesToTheGenericOnes) {
  struct detect_case {
    const char *fixture;
    bool big;
    const char *arm_vector;
    const char *generic_vector;
  };
  const detect_case cases[] = {
      {"demo-le.o", false, "elf32-littlearm", "elf32-little"},
      {"demo-be.o", true, "elf32-bigarm", "elf32-big"},
      {"demo-le.elf", false, "elf32-littlearm", "elf32-little"},
      {"demo-be.elf", true, "elf32-bigarm", "elf32-big"},
  };
  for (const detect_case &c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string bytes = zt::fixture_bytes(c.fixture);
    // A library without the ARM vectors skips this half but still runs the generic half below.
    // That is why the test is marked as skipped after the loop and not here.
    if (arm_vectors_present()) {
      image_file arm(bytes);
      EXPECT_EQ(arm.detect(), c.arm_vector);
    }
    // The same file for another machine (3) is generic ELF32.
    zt::put_u16(bytes, zt::ELF32_E_MACHINE, 3, c.big);
    // The machine number was patched in the file's own byte order; in the wrong one, 3 would read
    // back as 0x0300. The image above took its own copy of the bytes, so the patch did not reach
    // it.
    image_file other(bytes);
    EXPECT_EQ(other.detect(), c.generic_vector) << zaf_status_text(zaf_last_error());
    EXPECT_EQ(zaf_elf_data(other.get())->header.machine, 3);
    EXPECT_EQ(zaf_file_arch(other.get()), ZAF_ARCH_UNKNOWN);
  }
  if (!arm_vectors_present()) GTEST_SKIP() << "the ARM vectors are not part of the library yet";
}

// Asks single vectors through recognise_as, because detection would hide one vector's refusal
// behind the other's success. recognise_as seeks back to 0 first, so the same image can be offered
// to a second vector.
TEST_F(ElfTest, EachGenericVectorTakesOnlyItsByteOrder) {
  image_file big(small_object(true));
  EXPECT_FALSE(big.recognise_as(&zaf_elf32_little_vec));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_TRUE(big.recognise_as(&zaf_elf32_big_vec));

  image_file little(small_object(false));
  EXPECT_FALSE(little.recognise_as(&zaf_elf32_big_vec));
  EXPECT_TRUE(little.recognise_as(&zaf_elf32_little_vec));
}

TEST_F(ElfTest, GenericVectorsCarryTheGenericBackend) {
  for (const zaf_target_ops *v : {&zaf_elf32_little_vec, &zaf_elf32_big_vec}) {
    SCOPED_TRACE(v->target_name);
    // An assertion and not an expectation, since the pointer is dereferenced through the cast
    // below.
    ASSERT_NE(v->format_private, nullptr);
    const auto *backend = static_cast<const elf_backend_ops *>(v->format_private);
    EXPECT_EQ(backend->elf_machine, 0u);
    // The same id is expected in a file's data record by
    // FileDataIsNeverSmallerThanTheGenericRecord.
    EXPECT_EQ(backend->elf_target_id, 44u);
    EXPECT_EQ(backend->class_ops, &zaf_elf32_class_ops);
    EXPECT_EQ(elf_backend_plt_align_power(backend->flags), 2u);
    EXPECT_EQ(v->match_rank, 2);
    EXPECT_EQ(v->recognise[ZAF_FORMAT_OBJECT], zaf_elf32_recognize_object);
    EXPECT_EQ(v->init_section, zaf_elf_init_new_section);
  }
  // Compares addresses: lookup by name must return the vector itself, not an equal copy.
  EXPECT_EQ(zaf_find_target_by_name("elf32-big"), &zaf_elf32_big_vec);
}

// ---- Refused files ----------------------------------------------------------------------------------------

TEST_F(ElfTest, FilesThatAreNotELF32OfTheRightShapeAreNotRecognized) {
  // The cases start from this sound image and mostly change one property, so that a refusal can be
  // put down to that property.
  std::string good = small_object();
  zt::elf32_headers h = zt::read_elf32(good);
  // Returns a damaged copy and leaves good as it was. Values go in little-endian order because
  // good is a little-endian file; width is 1, 2 or otherwise 4 bytes.
  auto with = [&](size_t offset, unsigned width, uint32_t value) {
    std::string bytes = good;
    if (width == 1) bytes[offset] = static_cast<char>(value);
    else if (width == 2) zt::put_u16(bytes, offset, value, false);
    else zt::put_u32(bytes, offset, value, false);
    return bytes;
  };
  // File offset of a 32-bit field, counted in words, within a 40-byte section header.
  // section_field(1, 6) is shoff + 40 + 24, the link of .text; the value 9 stored there lies
  // beyond a table of four headers.
  auto section_field = [&](uint32_t index, unsigned field) { return h.shoff + index * 40 + field * 4; };
  elf32_builder rel = builder();
  rel.add(".text", PROGBITS, A | X, "abcd");
  // The info value 7 names the section the relocations apply to, but this file's header indexes
  // end at 3.
  rel.add(".rel.text", REL, 0x40, std::string(8, '\0'), 0, 7, 4, 8);

  struct refused_case {
    const char *what;
    std::string bytes;
  };
  const refused_case cases[] = {
      {"64-bit class", with(4, 1, 2)},
      {"no byte order", with(5, 1, 0)},
      {"byte order 3", with(5, 1, 3)},
      {"version 0", with(6, 1, 0)},
      {"bad magic", with(1, 1, 'e')},
      {"too short", good.substr(0, 40)},
      {"core file", with(zt::ELF32_E_TYPE, 2, 4)},
      {"object without section headers", with(zt::ELF32_E_SHOFF, 4, 0)},
      {"section header size 32", with(zt::ELF32_E_SHENTSIZE, 2, 32)},
      {"link beyond the table", with(section_field(1, 6), 4, 9)},
      {"relocations for a missing section", rel.build()},
      {"no count in section header 0", with(zt::ELF32_E_SHNUM, 2, 0)},
      {"name table without sections",
       [&] {
         // An executable may lack a section table, as ExecutableWithoutSectionHeaders shows. With
         // shoff and shnum zeroed, the name-table index left by the builder is what contradicts
         // the missing table.
         std::string exec = with(zt::ELF32_E_TYPE, 2, 2);
         zt::put_u32(exec, zt::ELF32_E_SHOFF, 0, false);
         zt::put_u16(exec, zt::ELF32_E_SHNUM, 0, false);
         return exec;
       }()},
      {"section table past the end", good.substr(0, good.size() - 20)},
      {"empty file", ""},
  };
  // Detection tries vectors and ends in ZAF_E_FORMAT_UNKNOWN when none takes the file; one vector
  // asked alone reports ZAF_E_WRONG_FORMAT instead. A refused file must also be left without
  // sections from the attempt.
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.what);
    image_file f(c.bytes);
    EXPECT_EQ(f.detect(), "");
    EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
    EXPECT_EQ(zt::section_names(f.get()), std::vector<std::string>{});
  }
}

// Section tables of a few headers and of many are read differently: both
// load whole, and both fail when the file ends in header 0, in the middle or
// in the last header, whether its size is known or not: a failed read, not
// a file refused as another format.
TEST_F(ElfTest, SectionTablesOfAnyCountLoadWholeOrFailWhenCutShort) {
  // The null header and the name table come on top of the added sections, so the tables hold 3,
  // 63, 64, 65 and 92 headers, on both sides of 64.
  for (uint32_t added : {1u, 61u, 62u, 63u, 90u}) {
    elf32_builder b = builder();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < added; i++) {
      names.push_back(".s" + std::to_string(i));
      b.add(names.back().c_str(), PROGBITS, A, "abcd", 0, 0, 4);
    }
    std::string good = b.build();
    zt::elf32_headers h = zt::read_elf32(good);
    const size_t count = h.sections.size();
    SCOPED_TRACE(count);
    // The cuts below rely on the section table being the last thing in the file: only then does
    // dropping 20 bytes end it in the middle of the last header.
    ASSERT_EQ(h.shoff + 40 * count, good.size());

    image_file whole(good);
    ASSERT_EQ(whole.detect(), "elf32-little");
    EXPECT_EQ(zt::section_names(whole.get()), names);

    const size_t shoff = h.shoff;
    // For 3 headers the cuts fall 20 bytes into header 0, 7 bytes into header 1 and 20 bytes into
    // header 2.
    for (size_t cut : {shoff + 20, shoff + 40 * (count / 2) + 7, good.size() - 20}) {
      for (bool known_size : {true, false}) {
        SCOPED_TRACE(testing::Message() << cut << (known_size ? " known" : " unknown"));
        image_file f(good.substr(0, cut), nullptr, known_size);
        // The vector is asked directly because detection would replace its error with
        // ZAF_E_FORMAT_UNKNOWN, hiding the difference between a failed read and a wrong format.
        EXPECT_FALSE(f.recognise_as(&zaf_elf32_little_vec));
        EXPECT_NE(zaf_last_error(), ZAF_E_WRONG_FORMAT);
      }
    }
  }
}

// Program headers counted in section header 0: the count must fit the
// file, and a file of unknown size must hold the last header.
TEST_F(ElfTest, ProgramHeaderCountFromSectionHeaderZeroIsBoundedByTheFile) {
  elf32_builder b = builder(false, 2);
  b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4, 0, 0x1000);
  b.add_segment({1, 0, 0x1000, 0x1000, 4, 4, 5, 4}, 1);
  std::string good = b.build();
  zt::elf32_headers h = zt::read_elf32(good);
  // At 32 bytes a header, 0x100000 needs 32 MiB, 0x3ffffff stays just under 2 GiB and 0x4000000
  // reaches it exactly. 0xffffffff times 32 does not fit 32 bits, so a product cut to that width
  // would be wrong.
  for (uint32_t count : {0x100000u, 0x3ffffffu, 0x4000000u, 0xffffffffu}) {
    for (bool known_size : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << count << (known_size ? " known" : " unknown"));
      std::string bytes = good;
      // 0xffff in the 16-bit count at offset 44 says that the real count is in the info field of
      // section header 0, which lies 28 bytes into the table.
      zt::put_u16(bytes, 44, 0xffff, false);
      zt::put_u32(bytes, h.shoff + 28, count, false);
      image_file f(bytes, nullptr, known_size);
      EXPECT_FALSE(f.recognise_as(&zaf_elf32_little_vec));
      // Refused outright when the size shows it, or the count is beyond any
      // table read without a size.
      if (known_size || count > 0x3ffffff) EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
    }
  }
  // A count that fits is taken from header 0.
  std::string bytes = good;
  // The same redirection with the true count of 1 succeeds even though the size is unknown, so the
  // refusals above come from the counts and not from the redirection.
  zt::put_u16(bytes, 44, 0xffff, false);
  zt::put_u32(bytes, h.shoff + 28, 1, false);
  image_file f(bytes, nullptr, false);
  ASSERT_TRUE(f.recognise_as(&zaf_elf32_little_vec));
  EXPECT_EQ(zaf_elf_data(f.get())->header.phnum, 1u);
}

// ---- Damaged files that are accepted ----------------------------------------------------------------

TEST_F(ElfTest, CorruptSectionNameTableIndexGivesOneWarningAndNoSections) {
  std::string good = small_object();
  // Index 1 is .text, which exists but is not a string table; index 40 is beyond the four headers.
  // Both are handled alike.
  for (uint32_t index : {1u, 40u}) {
    SCOPED_TRACE(index);
    // The two passes share one fixture, so the first pass's warning would otherwise be counted in
    // the second.
    zt::recorded_messages.clear();
    std::string bytes = good;
    zt::put_u16(bytes, zt::ELF32_E_SHSTRNDX, index, false);
    image_file f(bytes);
    ASSERT_EQ(f.detect(), "elf32-little");
    EXPECT_EQ(zt::section_names(f.get()), std::vector<std::string>{});
    // The bad index is replaced by 0 in the host record, so later code does not use it for name
    // lookups.
    EXPECT_EQ(zaf_elf_data(f.get())->header.shstrndx, 0u);
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"warning: img.o has a corrupt string table index"});
  }
}

TEST_F(ElfTest, SectionsPastTheEndGiveOneWarning) {
  elf32_builder b = builder();
  // The last argument overrides the size in the header while only four bytes are stored. Both
  // .text and .data then overrun the file, yet one warning is expected; .bss has a large size too
  // but needs no file bytes.
  b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4, 0, 0, 0x10000);
  b.add(".data", PROGBITS, A | W, "dddd", 0, 0, 4, 0, 0, 0x20000);
  b.add(".bss", NOBITS, A | W, "", 0, 0, 4, 0, 0, 0x40000);
  image_file f(b.build());
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_EQ(zt::section_names(f.get()), (std::vector<std::string>{".text", ".data", ".bss"}));
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"warning: img.o has a section extending past end of file"});
  // Its contents cannot be read.
  unsigned char *contents = nullptr;
  EXPECT_FALSE(zaf_malloc_and_get_section(f.get(), zaf_find_section(f.get(), ".text"), &contents));
}

// An invalid alignment is cut to its lowest set bit, the largest power of two that divides it: 12
// is binary 1100 and gives 4, 24 is 11000 and gives 8. Two bad headers still give a single
// warning.
TEST_F(ElfTest, ProgramHeaderAlignmentIsMadeAPowerOfTwo) {
  elf32_builder b = builder(false, 2);
  b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4, 0, 0x1000);
  b.add_segment({1, 0, 0x1000, 0x1000, 4, 4, 5, 12}, 1);
  b.add_segment({1, 0, 0x1000, 0x1000, 4, 4, 5, 24}, 1);
  image_file f(b.build());
  ASSERT_EQ(f.detect(), "elf32-little");
  const elf_file_data *data = zaf_elf_data(f.get());
  EXPECT_EQ(data->program_headers[0].align, 4u);
  EXPECT_EQ(data->program_headers[1].align, 8u);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"warning: img.o has a program header with invalid alignment"});
}

TEST_F(ElfTest, ExecutableWithoutSectionHeaders) {
  elf32_builder b = builder(false, 2);
  b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4, 0, 0x1000);
  b.add_segment({1, 0, 0x1000, 0x1000, 4, 4, 5, 4}, 1);
  b.add_segment({3, 0, 0x1000, 0x1000, 4, 4, 6, 4}, 1);
  b.set_entry(0x1002);
  std::string bytes = b.build();
  // All three fields must go to zero together: a name-table index left without a table gets the
  // file refused.
  zt::put_u32(bytes, zt::ELF32_E_SHOFF, 0, false);
  zt::put_u16(bytes, zt::ELF32_E_SHNUM, 0, false);
  zt::put_u16(bytes, zt::ELF32_E_SHSTRNDX, 0, false);
  image_file f(bytes);
  ASSERT_EQ(f.detect(), "elf32-little");
  EXPECT_EQ(zt::section_names(f.get()), std::vector<std::string>{});
  // The mask includes ZAF_FILE_DYNAMIC so that its absence is checked as well: the second segment,
  // of type 3, must not make the file count as dynamic.
  EXPECT_EQ(f.get()->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED | ZAF_FILE_DYNAMIC),
            ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED);
  EXPECT_EQ(f.get()->start_address, 0x1002u);
  EXPECT_EQ(zaf_elf_data(f.get())->section_headers, nullptr);
  EXPECT_EQ(zaf_elf_data(f.get())->header.phnum, 2u);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// A backend of another machine with pages of 4 KiB, built the way a
// processor backend builds its vectors.
constexpr elf_backend_ops paged_backend = [] {
  // Starting from the defaults leaves the remaining fields usable. The machine numbers 3 and 6 are
  // the two this backend accepts.
  elf_backend_ops b = zaf_elf32_backend_defaults;
  b.arch_id = ZAF_ARCH_ARM;
  b.min_page_size = 0x1000;
  b.elf_machine = 3;
  b.alt_machine_1 = 6;
  return b;
}();
const zaf_target_ops paged_vec = zaf_elf32_vector("test-paged", ZAF_ORDER_LITTLE, 1, nullptr, &paged_backend);

// A file counts as paged here when a section's address and file offset agree modulo the page size.
// At offset 0x54, address 0x1054 leaves 0x54 within a 0x1000 page and matches, while 0x1000 leaves
// 0 and does not.
TEST_F(ElfTest, BackendMachinesAndPagesDecide) {
  struct machine_case {
    uint32_t machine;
    uint32_t address;  // of .text, at file offset 0x54
    bool accepted;
    bool paged;
  };
  for (const machine_case &c : {machine_case{3, 0x1054, true, true}, machine_case{6, 0x1054, true, true},
                                machine_case{3, 0x1000, true, false}, machine_case{40, 0x1054, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.machine << " " << std::hex << c.address);
    elf32_builder b(false, 2, static_cast<uint16_t>(c.machine));
    b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4, 0, c.address);
    b.add_segment({1, 0, 0x1000, 0x1000, 0x58, 0x58, 5, 0x1000});
    std::string bytes = b.build();
    // The addresses in the cases were chosen for this offset, 52 bytes of file header plus one
    // 32-byte program header. Another layout would turn the paged column around.
    ASSERT_EQ(zt::read_elf32(bytes).sections[1].offset, 0x54u);
    image_file f(bytes);
    ASSERT_EQ(f.recognise_as(&paged_vec), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
      continue;
    }
    EXPECT_EQ((f.get()->flags & ZAF_FILE_PAGED) != 0, c.paged);
  }
}

TEST_F(ElfTest, MoreThan65279SectionsAreCountedInSectionHeaderZero) {
  // 65320 headers. A 16-bit count holds at most 0xfeff, or 65279, because values from 0xff00 up
  // are reserved.
  constexpr uint32_t count = 0xff00 + 40;  // with the null header and the name table
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    elf32_builder b = builder(big);
    // Adds count - 2 sections; the builder supplies the other two headers. The last one added gets
    // its own name so that the end of the list can be recognised.
    for (uint32_t i = 1; i < count - 1; i++) b.add(i == count - 2 ? ".last" : ".s", PROGBITS, A, "");
    std::string bytes = b.build();
    ASSERT_EQ(zt::read_elf32(bytes).sections.size(), count);
    image_file f(bytes);
    ASSERT_EQ(f.detect(), big ? "elf32-big" : "elf32-little");
    // The library's section count leaves out the null header and the name table, while the ELF
    // data below counts both.
    EXPECT_EQ(f.get()->section_count, count - 2);
    const elf_file_data *data = zaf_elf_data(f.get());
    EXPECT_EQ(data->section_count, count);
    EXPECT_EQ(data->header.shnum, count);
    EXPECT_EQ(data->header.shstrndx, count - 1);
    EXPECT_STREQ(f.get()->last_section->name, ".last");
    // This index, 65318, lies in the range reserved for 16-bit fields, so section numbering must
    // run straight through that range.
    EXPECT_EQ(zaf_elf_section_data(f.get()->last_section)->elf_index, count - 2);
  }
}

// ---- Per-file data ---------------------------------------------------------------------------------------

TEST_F(ElfTest, FileDataIsNeverSmallerThanTheGenericRecord) {
  std::vector<std::string> &assertions = zt::recorded_assertions;
  assertions.clear();
  zaf_set_assert_handler(zt::record_assertion);
  for (uint32_t direction : {ZAF_DIRECTION_READ, ZAF_DIRECTION_BOTH}) {
    SCOPED_TRACE(direction);
    zaf_file *file = _zaf_file_create();
    ASSERT_NE(file, nullptr);
    file->target = &zaf_elf32_little_vec;
    file->direction = direction;
    uint64_t before = file->alloc_total;
    // Asks for 8 bytes, less than elf_file_data needs. The call must report an assertion, raise
    // the size to the full record and still succeed; alloc_total shows how much was really taken.
    ASSERT_TRUE(zaf_elf_alloc_file_data(file, 8));
    EXPECT_GE(file->alloc_total - before, sizeof(elf_file_data));
    const elf_file_data *data = zaf_elf_data(file);
    EXPECT_EQ(data->target_id, 44);
    // The output record exists only for a file that can be written, so code for read-only files
    // must not rely on it.
    if (direction == ZAF_DIRECTION_READ) {
      EXPECT_EQ(data->output, nullptr);
    } else {
      ASSERT_NE(data->output, nullptr);
      EXPECT_EQ(data->output->program_header_size, -1);
    }
    _zaf_file_free(file);
  }
  // One report for each of the two directions.
  ASSERT_EQ(assertions.size(), 2u);
  // rfind from position 0 is a prefix test; what follows "elf:" is left open.
  EXPECT_EQ(assertions[0].rfind("ZAF (Tavex Kestrel) 2.44 assertion fail elf:", 0), 0u) << assertions[0];

  zaf_file *core = _zaf_file_create();
  core->target = &zaf_elf32_big_vec;
  core->direction = ZAF_DIRECTION_READ;
  ASSERT_TRUE(zaf_elf_make_core_file(core));
  ASSERT_NE(zaf_elf_data(core)->core, nullptr);
  EXPECT_EQ(zaf_elf_data(core)->core->pid, 0);
  _zaf_file_free(core);
}

// ---- Images in target memory -----------------------------------------------------------------------------

// Target memory: an image placed at an address.
struct target_memory {
  uint64_t base = 0;
  std::string bytes;
  // When not zero, the reader returns this error number at once and leaves the buffer untouched.
  int fail_with = 0;
};
// Shared with read_memory, whose signature has no argument for state. A test must fill it before
// the library reads through the callback.
target_memory memory;

int read_memory(uint64_t address, unsigned char *buffer, uint64_t length) {
  if (memory.fail_with) return memory.fail_with;
  for (uint64_t i = 0; i < length; i++) {
    // The subtraction is unsigned, so an address below base wraps to a huge number and fails the
    // same bounds check as one past the end. Either way the byte reads as 0 and the read succeeds.
    uint64_t at = address + i - memory.base;
    buffer[i] = at < memory.bytes.size() ? static_cast<unsigned char>(memory.bytes[at]) : 0;
  }
  return 0;
}

// An executable linked at 0x10000 whose one loaded segment holds its file
// header, program header and .text (at file offset 0x54), but not its
// section-name table or section headers.
std::string memory_image() {
  elf32_builder b = builder(false, 2);
  b.add(".text", PROGBITS, A | X, "textTEXT", 0, 0, 4, 0, 0x10000 + 0x54);
  // The segment covers 0x5c bytes: .text begins at 0x54 and is 8 bytes long. Whatever the builder
  // puts after it is not loaded.
  b.add_segment({1, 0, 0x10000, 0x10000, 0x5c, 0x5c, 5, 0x1000});
  return b.build();
}

TEST_F(ElfTest, ImageFromMemoryReadsTheLoadedSegments) {
  std::string image = memory_image();
  zt::elf32_headers h = zt::read_elf32(image);
  ASSERT_EQ(h.sections[1].offset, 0x54u);
  memory = {0x50000, image, 0};
  // The template supplies the target for the files made from memory, so it has to be detected
  // before it is used.
  image_file templ(small_object());
  ASSERT_EQ(templ.detect(), "elf32-little");

  // Without a size hint the section headers lie beyond what was loaded.
  uint64_t base = 0;
  zt::file_ptr plain(zaf_elf32_image_from_memory(templ.get(), 0x50000, 0, &base, read_memory));
  ASSERT_NE(plain, nullptr);
  // The image is linked at 0x10000 but sits at 0x50000, so the value returned is the difference,
  // 0x40000, to be added to linked addresses.
  EXPECT_EQ(base, 0x40000u);
  EXPECT_STREQ(plain->path, "<in-memory>");
  EXPECT_TRUE(plain->flags & ZAF_FILE_IN_MEMORY);
  EXPECT_EQ(zt::read_at(plain.get(), 0x54, 8), "textTEXT");
  ASSERT_TRUE(zaf_identify_format(plain.get(), ZAF_FORMAT_OBJECT));
  EXPECT_EQ(zt::section_names(plain.get()), std::vector<std::string>{});

  // A size hint that covers them keeps them.
  zt::file_ptr hinted(zaf_elf32_image_from_memory(templ.get(), 0x50000, image.size(), nullptr, read_memory));
  // The hint is the full image size, which takes in the section headers after the segment. The
  // call also shows that the pointer for the load base may be null.
  ASSERT_NE(hinted, nullptr);
  ASSERT_TRUE(zaf_identify_format(hinted.get(), ZAF_FORMAT_OBJECT));
  EXPECT_EQ(zt::section_names(hinted.get()), std::vector<std::string>{".text"});

  // A failed read of target memory is a system call error.
  memory.fail_with = EIO;
  // Cleared first, so that the EIO checked below must come from this call.
  errno = 0;
  EXPECT_EQ(zaf_elf32_image_from_memory(templ.get(), 0x50000, 0, nullptr, read_memory), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  EXPECT_EQ(errno, EIO);

  // Memory that holds no ELF header, or one without program headers.
  memory = {0x50000, std::string(64, 'x'), 0};
  // 64 bytes are enough for a 52-byte file header, so the refusal is due to the contents and not
  // to a short read.
  EXPECT_EQ(zaf_elf32_image_from_memory(templ.get(), 0x50000, 0, nullptr, read_memory), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  // A relocatable object has a valid file header but no segments to load.
  memory = {0x50000, small_object(), 0};
  EXPECT_EQ(zaf_elf32_image_from_memory(templ.get(), 0x50000, 0, nullptr, read_memory), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
}

}  // namespace
