// The small entry points of the top-level unit that look into a file's
// format: address width and printing, sign extension, global-pointer
// values, alternative machine codes, page sizes of named vectors, link
// parameters and the symbols that name section groups; on committed
// fixtures and on images built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf32-target.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

constexpr uint32_t PROGBITS = 1, SYMTAB = 2;
constexpr uint32_t A = 2, X = 4;

// A generic ELF32 backend that reads addresses sign-extended and has two
// alternative machine numbers, and its little-endian vector.
constexpr elf_backend_ops sign_backend = [] {
  elf_backend_ops b = zaf_elf32_backend_defaults;
  b.flags |= ELF_BACKEND_SIGN_EXTEND_VMA;
  b.arch_id = ZAF_ARCH_ARM;
  b.elf_machine = 40;
  b.alt_machine_1 = 0x1234;
  b.alt_machine_2 = 0x9026;
  return b;
}();
const zaf_target_ops sign_vec = zaf_elf32_vector("test-sign-little", ZAF_ORDER_LITTLE, 2, nullptr, &sign_backend);

class ZafEntries : public zt::symbol_test {
 protected:
  // A fixture detected as an object; the file lives as long as the test.
  zaf_file *open_fixture(const std::string &name, const char *target = nullptr) {
    return open_image(zt::fixture_bytes(name), target);
  }
  // An image recognised by one vector alone.
  zaf_file *open_as(const std::string &bytes, const zaf_target_ops *target) {
    images.push_back(std::make_unique<image_file>(bytes));
    if (!images.back()->recognise_as(target)) return nullptr;
    images.back()->get()->format = ZAF_FORMAT_OBJECT;
    return images.back()->get();
  }
};

// A small ARM object whose addresses have bit 31 set.
std::string high_address_object() {
  elf32_builder b(false, 1, 40);
  b.add(".text", PROGBITS, A | X, "abcdefgh", 0, 0, 4, 0, 0x80000000);
  b.set_entry(0x80000010);
  return b.build();
}

// What zaf_print_address writes.
std::string printed_address(const zaf_file *file, uint64_t value) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  zaf_print_address(file, stream, value);
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

// A file of a format other than ELF whose architecture has the given
// number of address bits.
struct plain_file {
  zaf_arch_desc arch = zaf_unknown_arch;
  zaf_target_ops target = zaf_srec_vec;
  zaf_file file{};
  explicit plain_file(int address_bits, const char *name = "srec") {
    arch.address_bits = address_bits;
    target.target_name = name;
    file.target = &target;
    file.arch = &arch;
    file.format = ZAF_FORMAT_OBJECT;
  }
};

// ---- Address width and printing ------------------------------------------------------------------------

TEST_F(ZafEntries, ClassBitsAndAddressText) {
  zaf_file *elf = open_fixture("demo-le.o");
  ASSERT_NE(elf, nullptr);
  plain_file narrow(32), wide(64), odd(40);
  struct row {
    const zaf_file *file;
    uint64_t value;
    int bits;
    const char *text;
  };
  const row rows[] = {
      {elf, 0x1234, 32, "00001234"},
      {elf, 0xffffffff80001234, 32, "80001234"},  // the low 32 bits only
      {&narrow.file, 0x123456789a, 32, "3456789a"},
      {&wide.file, 0x1234, 64, "0000000000001234"},
      {&wide.file, UINT64_MAX, 64, "ffffffffffffffff"},
      {&odd.file, 0x1234, 64, "0000000000001234"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(zaf_file_class_bits(r.file), r.bits);
    char buffer[ZAF_ADDRESS_TEXT_SIZE];
    memset(buffer, 'x', sizeof buffer);
    zaf_format_address(r.file, buffer, r.value);
    EXPECT_STREQ(buffer, r.text);
    EXPECT_EQ(printed_address(r.file, r.value), r.text);
  }
}

// ---- Sign extension ---------------------------------------------------------------------------------------

TEST_F(ZafEntries, SignExtensionByFormat) {
  struct row {
    const char *name;
    int result;
  };
  const row rows[] = {
      {"pe-i386", 1},
      {"pei-i386", 1},
      {"pe-x86-64", 1},
      {"pei-x86-64", 1},
      {"pe-aarch64-little", 1},
      {"pei-aarch64-little", 1},
      {"pe-arm-wince-little", 1},
      {"pei-arm-wince-little", 1},
      {"pei-loongarch64", 1},
      {"pei-riscv64-little", 1},
      {"aixcoff-rs6000", 1},
      {"aix5coff64-rs6000", 1},
      {"coff-go32", 1},
      {"coff-go32-exe", 1},
      {"mach-o-le", 0},
      {"mach-o", 0},
      {"pe-i386x", -1},  // listed names match exactly
      {"coff-go3", -1},
      {"srec", -1},
      {"", -1},
  };
  for (const row &r : rows) {
    plain_file f(32, r.name);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_sign_extends_addresses(&f.file), r.result) << r.name;
    EXPECT_EQ(zaf_last_error(), r.result < 0 ? ZAF_E_WRONG_FORMAT : ZAF_E_OK) << r.name;
  }

  // ELF files follow their backend.
  zaf_file *arm = open_fixture("demo-le.o");
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(zaf_sign_extends_addresses(arm), 0);
  zaf_file *sign = open_as(high_address_object(), &sign_vec);
  ASSERT_NE(sign, nullptr);
  EXPECT_EQ(zaf_sign_extends_addresses(sign), 1);
}

TEST_F(ZafEntries, SignExtendingBackendWidensAddressesAsRead) {
  const std::string bytes = high_address_object();
  struct row {
    const zaf_target_ops *target;
    uint64_t entry, text_vma;
  };
  const row rows[] = {
      {&zaf_elf32_little_vec, 0x80000010, 0x80000000},
      {&sign_vec, 0xffffffff80000010, 0xffffffff80000000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target->target_name);
    zaf_file *file = open_as(bytes, r.target);
    ASSERT_NE(file, nullptr) << zaf_status_text(zaf_last_error());
    EXPECT_EQ(file->start_address, r.entry);
    zaf_sect *text = zaf_find_section(file, ".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->vma, r.text_vma);
    // Printed, the address is the same either way.
    EXPECT_EQ(printed_address(file, text->vma), "80000000");
  }
}

// ---- Global pointer -----------------------------------------------------------------------------------------

TEST_F(ZafEntries, GlobalPointerIsKeptWithElfObjectsOnly) {
  zaf_file *elf = open_fixture("demo-le.o");
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(zaf_get_gp_size(elf), 0u);
  EXPECT_EQ(_zaf_get_gp_value(elf), 0u);
  zaf_set_gp_size(elf, 8);
  _zaf_set_gp_value(elf, 0x80001000);
  EXPECT_EQ(zaf_get_gp_size(elf), 8u);
  EXPECT_EQ(_zaf_get_gp_value(elf), 0x80001000u);
  EXPECT_EQ(zaf_elf_data(elf)->gp_size, 8u);
  EXPECT_EQ(zaf_elf_data(elf)->gp, 0x80001000u);

  // The same file taken for something other than an object, and a file of
  // another format: nothing is kept.
  elf->format = ZAF_FORMAT_ARCHIVE;
  EXPECT_EQ(zaf_get_gp_size(elf), 0u);
  EXPECT_EQ(_zaf_get_gp_value(elf), 0u);
  zaf_set_gp_size(elf, 16);
  _zaf_set_gp_value(elf, 4);
  elf->format = ZAF_FORMAT_OBJECT;
  EXPECT_EQ(zaf_get_gp_size(elf), 8u);
  EXPECT_EQ(_zaf_get_gp_value(elf), 0x80001000u);

  plain_file srec(32);
  zaf_set_gp_size(&srec.file, 16);
  _zaf_set_gp_value(&srec.file, 4);
  EXPECT_EQ(zaf_get_gp_size(&srec.file), 0u);
  EXPECT_EQ(_zaf_get_gp_value(&srec.file), 0u);
}

TEST_F(ZafEntries, SettingTheGlobalPointerOfNoFileIsAnInternalError) {
  EXPECT_EXIT(_zaf_set_gp_value(nullptr, 1), testing::ExitedWithCode(1),
              "prog: ZAF .* internal error, aborting at zaf:[0-9]+ in _zaf_set_gp_value\n"
              "Please report this bug.");
}

// ---- Alternative machine codes ----------------------------------------------------------------------------------

TEST_F(ZafEntries, AlternativeMachineCodes) {
  zaf_file *arm = open_fixture("demo-le.o");
  zaf_file *alt = open_as(high_address_object(), &sign_vec);
  ASSERT_NE(arm, nullptr);
  ASSERT_NE(alt, nullptr);
  struct row {
    zaf_file *file;
    int alternative;
    bool ok;
    uint16_t machine;  // afterwards (each row starts from 0xbeef)
  };
  const row rows[] = {
      {arm, 0, true, 40},       {arm, 1, false, 0xbeef}, {arm, 2, false, 0xbeef},
      {arm, 3, false, 0xbeef},  {arm, -1, false, 0xbeef}, {alt, 0, true, 40},
      {alt, 1, true, 0x1234},   {alt, 2, true, 0x9026},  {alt, 3, false, 0xbeef},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.file->target->target_name << " " << r.alternative);
    zaf_elf_data(r.file)->header.machine = 0xbeef;
    EXPECT_EQ(zaf_alt_machine_code(r.file, r.alternative), r.ok);
    EXPECT_EQ(zaf_elf_data(r.file)->header.machine, r.machine);
  }

  // Other formats, and an ELF file whose data is not made yet.
  plain_file srec(32);
  EXPECT_FALSE(zaf_alt_machine_code(&srec.file, 0));
  zaf_target_ops generic = zaf_elf32_little_vec;
  zaf_file bare{};
  bare.target = &generic;
  EXPECT_FALSE(zaf_alt_machine_code(&bare, 0));
}

// ---- Page sizes of named vectors ---------------------------------------------------------------------------------

TEST_F(ZafEntries, PageSizesOfNamedVectors) {
  struct row {
    const char *name;
    uint64_t max, common;
  };
  const row rows[] = {
      {"elf32-littlearm", 0x1000, 0x1000},
      {"elf32-bigarm", 0x1000, 0x1000},
      {"elf32-littlearm-fdpic", 0x1000, 0x1000},
      {"elf32-little", 1, 1},
      {"elf32-big", 1, 1},
      {"srec", 0, 0},
      {"binary", 0, 0},
      {"elf32-nonesuch", 0, 0},
      {nullptr, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name ? r.name : "(null)");
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_target_max_page_size(r.name), r.max);
    EXPECT_EQ(zaf_target_common_page_size(r.name), r.common);
    EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  }
}

// ---- Link parameters ------------------------------------------------------------------------------------------------

TEST_F(ZafEntries, LinkParametersComeFromTheOutputData) {
  zaf_file *input = open_fixture("demo-le.o");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(zaf_elf_data(input)->output, nullptr);
  EXPECT_EQ(_zaf_get_link_params(input), nullptr);

  zt::file_ptr output(zaf_create("out.o", input));
  ASSERT_NE(output, nullptr);
  elf_output_data *data = zaf_elf_data(output.get())->output;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(_zaf_get_link_params(output.get()), nullptr);
  auto *params = reinterpret_cast<zaf_link_params *>(&data->program_header_size);
  data->link_params = params;
  EXPECT_EQ(_zaf_get_link_params(output.get()), params);
  data->link_params = nullptr;

  plain_file srec(32);
  EXPECT_EQ(_zaf_get_link_params(&srec.file), nullptr);
}

// ---- Symbols that name groups -------------------------------------------------------------------------------------------

TEST_F(ZafEntries, GroupsAreNamedByTheirSignatureSymbols) {
  for (const char *name : {"groups-le.o", "groups-be.o"}) {
    SCOPED_TRACE(name);
    zaf_file *file = open_fixture(name);
    ASSERT_NE(file, nullptr);
    ASSERT_GT(read_symbols(file), 0);
    std::vector<std::string> named;
    for (zaf_sect *s : zt::sections_of(file)) {
      zaf_sym *symbol = zaf_group_name_symbol(s, symbols);
      if (!(s->flags & ZAF_SECT_GROUP)) {
        EXPECT_EQ(symbol, nullptr) << s->name;
        continue;
      }
      ASSERT_NE(symbol, nullptr) << s->name;
      named.push_back(symbol->name);
      EXPECT_EQ(zaf_group_name_symbol(s, nullptr), nullptr);
    }
    EXPECT_EQ(named, (std::vector<std::string>{"_Z5twicei", "_Z6thriceIiET_S0_", "_Z6thriceIsET_S0_"}));
  }
}

TEST_F(ZafEntries, GroupInfoMustNameARecordOfTheSymbolTable) {
  // Three symbol records after the null one: symbols 1 to 3.
  elf32_builder b(false, 1, 3);
  b.add(".text", PROGBITS, A | X, "abcd", 0, 0, 4);
  uint32_t strtab = b.add(".strtab", 3, 0, std::string("\0a\0b\0c\0", 7));
  std::string records(16, '\0');
  for (uint32_t name = 1; name <= 5; name += 2) {
    std::string record(16, '\0');
    record[0] = static_cast<char>(name);
    record[12] = 0x10;  // a global without type
    record[14] = 1;     // in section 1
    records += record;
  }
  uint32_t symtab = b.add(".symtab", SYMTAB, 0, records, strtab, 1, 4, 16);
  uint32_t group = b.add(".group", 17, 0, std::string("\1\0\0\0", 4), symtab, 2, 4, 4);
  zaf_file *file = open_image(b.build(), "elf32-little");
  ASSERT_NE(file, nullptr) << zaf_status_text(zaf_last_error());
  ASSERT_EQ(read_symbols(file), 3);
  zaf_sect *group_section = zaf_elf_section_by_index(file, group);
  ASSERT_NE(group_section, nullptr);
  elf_shdr_rec &header = zaf_elf_section_data(group_section)->header;

  struct row {
    uint32_t link, info;
    int symbol;  // index into the symbols read, or -1 for none
  };
  const row rows[] = {
      {symtab, 0, -1}, {symtab, 1, 0}, {symtab, 2, 1}, {symtab, 3, 2},
      {symtab, 4, -1}, {symtab, 0xffffffff, -1}, {1, 2, -1}, {0, 2, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.link << " " << r.info);
    header.link = r.link;
    header.info = r.info;
    zaf_sym *symbol = zaf_group_name_symbol(group_section, symbols);
    EXPECT_EQ(symbol, r.symbol < 0 ? nullptr : symbols[r.symbol]);
  }

  // A file without a symbol table names no group, and neither does a
  // static section or a section of another format.
  header.link = 0;
  header.info = 1;
  zaf_elf_data(file)->symtab_index = 0;
  zaf_elf_data(file)->symtab_header.size = 0;
  EXPECT_EQ(zaf_group_name_symbol(group_section, symbols), nullptr);
  EXPECT_EQ(zaf_group_name_symbol(&zaf_abs_section, symbols), nullptr);
  plain_file srec(32);
  zaf_sect plain{};
  plain.owner = &srec.file;
  EXPECT_EQ(zaf_group_name_symbol(&plain, symbols), nullptr);
}

}  // namespace
