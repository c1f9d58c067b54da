// ARM symbols: the branch type between the file's records and the
// library's, the symbol tables of real ARM objects and shared libraries,
// mapping symbols, special symbols, function starts and output types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/targets.h"

namespace {

// ---- Symbol records ------------------------------------------------------------------------------

// An external symbol in the byte order of file.
elf32_ext_sym external(const zaf_file &file, uint32_t value, uint8_t info, uint16_t shndx) {
  // The braces zero every field, so the name offset and the visibility byte stay 0. Only the
  // multi-byte fields go through the target's header writers, since info is a single byte and has
  // no byte order. The size is fixed at 4 because no case depends on it.
  elf32_ext_sym sym{};
  file.target->hdr_write_32(value, sym.value);
  file.target->hdr_write_32(4, sym.size);
  sym.info[0] = info;
  file.target->hdr_write_16(shndx, sym.shndx);
  return sym;
}

// Each record is read, checked, then written back from what was read. The trip is not symmetrical.
// A Thumb STT_FUNC at 0x8001 becomes value 0x8000 with a Thumb branch type and returns as 0x8001,
// but STT_ARM_TFUNC at 0x40 comes back as STT_FUNC at 0x41, and an undefined Thumb function with
// value 1 is written with value 0.
TEST(ArmSymbolRecords, ReadAndWriteBack) {
  struct record_case {
    const char *what;
    uint8_t type;
    uint32_t value;
    uint16_t shndx;
    // The read columns describe the library's record and the written columns the file's record
    // made from it, so a wrong read usually shows up in both.
    uint8_t read_type;
    uint64_t read_value;
    // Once bit 0 is taken off the value, this is the one place that still tells Thumb from ARM.
    // Data and untyped symbols keep an odd value such as 0x33, because there bit 0 is part of the
    // address.
    arm_branch_type branch;
    uint8_t written_type;
    uint32_t written_value;
  };
  const record_case cases[] = {
      {"Thumb function", STT_FUNC, 0x8001, 1, STT_FUNC, 0x8000, ARM_BRANCH_THUMB, STT_FUNC, 0x8001},
      {"ARM function", STT_FUNC, 0x8000, 1, STT_FUNC, 0x8000, ARM_BRANCH_ARM, STT_FUNC, 0x8000},
      {"Thumb indirect function", STT_GNU_IFUNC, 0x41, 1, STT_GNU_IFUNC, 0x40, ARM_BRANCH_THUMB, STT_GNU_IFUNC,
       0x41},
      {"old Thumb function type", STT_ARM_TFUNC, 0x40, 1, STT_FUNC, 0x40, ARM_BRANCH_THUMB, STT_FUNC, 0x41},
      {"undefined Thumb function", STT_FUNC, 0x1, 0, STT_FUNC, 0, ARM_BRANCH_THUMB, STT_FUNC, 0},
      {"section symbol", STT_SECTION, 0, 1, STT_SECTION, 0, ARM_BRANCH_LONG, STT_SECTION, 0},
      {"odd data symbol", STT_OBJECT, 0x33, 1, STT_OBJECT, 0x33, ARM_BRANCH_UNKNOWN, STT_OBJECT, 0x33},
      {"untyped label", STT_NOTYPE, 0x11, 1, STT_NOTYPE, 0x11, ARM_BRANCH_UNKNOWN, STT_NOTYPE, 0x11},
  };
  // Both vectors run the same table, so a field stored without its byte swap fails for one of
  // them.
  for (const zaf_target_ops *vec : {&zaf_elf32_littlearm_vec, &zaf_elf32_bigarm_vec}) {
    zaf_file file{};
    file.target = vec;
    for (const record_case &c : cases) {
      // Weak binding is used because it is not zero: a converter that rebuilt info from the type
      // alone would give a local symbol and fail the binding checks.
      uint8_t info = elf_st_info(STB_WEAK, c.type);
      elf32_ext_sym in = external(file, c.value, info, c.shndx);
      elf_sym_rec sym{};
      // The null argument is the extended section index table, which ordinary indices such as 0
      // and 1 do not need. A failed read ends the test, since the checks below would look at an
      // empty record.
      ASSERT_TRUE(elf32_arm_read_symbol_record(&file, &in, nullptr, &sym)) << c.what;
      EXPECT_EQ(elf_st_type(sym.info), c.read_type) << c.what;
      EXPECT_EQ(elf_st_bind(sym.info), STB_WEAK) << c.what;
      EXPECT_EQ(sym.value, c.read_value) << c.what;
      EXPECT_EQ(arm_sym_branch_type(sym), c.branch) << c.what;

      elf32_ext_sym out{};
      // The writer gets the record just read, not one built by hand, so the branch type set by the
      // reader decides whether bit 0 returns.
      elf32_arm_write_symbol_record(&file, &sym, &out, nullptr);
      EXPECT_EQ(elf_st_type(out.info[0]), c.written_type) << c.what;
      EXPECT_EQ(elf_st_bind(out.info[0]), STB_WEAK) << c.what;
      EXPECT_EQ(file.target->hdr_read_u32(out.value), c.written_value) << c.what;
      EXPECT_EQ(file.target->hdr_read_u16(out.shndx), c.shndx) << c.what;
    }

    // A symbol that needs the extension table it does not have is refused.
    elf32_ext_sym in = external(file, 0, STT_FUNC, 0xffff);
    elf_sym_rec sym{};
    // In ELF the index 0xffff means that the real section index is in a separate table. With null
    // passed for it the section cannot be known, so the read has to fail and not keep 0xffff as an
    // index.
    EXPECT_FALSE(elf32_arm_read_symbol_record(&file, &in, nullptr, &sym));
  }
}

// The proposed type normally wins. STT_ARM_TFUNC is kept even against STT_FUNC, while
// STT_ARM_16BIT is kept against STT_NOTYPE but gives way to STT_OBJECT and STT_TLS.
TEST(ArmSymbolRecords, OutputTypes) {
  struct type_case {
    uint8_t type;
    int proposed, want;
  };
  const type_case cases[] = {
      {STT_ARM_TFUNC, STT_FUNC, STT_ARM_TFUNC},  {STT_ARM_16BIT, STT_NOTYPE, STT_ARM_16BIT},
      {STT_ARM_16BIT, STT_OBJECT, STT_OBJECT},   {STT_ARM_16BIT, STT_TLS, STT_TLS},
      {STT_FUNC, STT_NOTYPE, STT_NOTYPE},        {STT_OBJECT, STT_FUNC, STT_FUNC},
  };
  for (const type_case &c : cases) {
    elf_sym_rec sym{};
    sym.info = elf_st_info(STB_GLOBAL, c.type);
    // The braces turn the uint8_t into an int, so a failure prints the type as a number and not as
    // a character.
    EXPECT_EQ(elf32_arm_classify_symbol_type(&sym, c.proposed), c.want) << int{c.type} << " " << c.proposed;
  }
}

// ---- Symbol tables of real files -------------------------------------------------------------------

class ArmSymbols : public zt::zaf_test {
 protected:
  // Releases the pointer array of the last read and not the symbols it points to. The pointer is
  // null if a test never called read, which free accepts.
  void TearDown() override { free(symbols); }

  // The symbols of the file, by name (the first of each name).
  std::map<std::string, zaf_sym *> read(zaf_file *file, bool dynamic) {
    // The size is in bytes and includes room for the null pointer that ends the array, so it can
    // be passed to malloc as it is.
    long bytes = dynamic ? file->target->dyn_symtab_size(file) : file->target->symtab_size(file);
    EXPECT_GT(bytes, 0);
    // A test may read twice, as the shared library test does, so the array of the previous read
    // goes first. A map returned earlier holds its own copies of the pointers and does not depend
    // on the array.
    free(symbols);
    symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
    count = dynamic ? file->target->read_dyn_symbols(file, symbols) : file->target->read_symbols(file, symbols);
    EXPECT_GE(count, 0);
    std::map<std::string, zaf_sym *> by_name;
    for (long i = 0; i < count; i++) by_name.emplace(symbols[i]->name, symbols[i]);
    // The array ends with a null after count entries, which is the extra slot included in the size
    // asked for above.
    EXPECT_EQ(symbols[count], nullptr);
    return by_name;
  }

  // Owned by the fixture and allocated with malloc. It is replaced by each read, so an index into
  // it is good only until the next call.
  zaf_sym **symbols = nullptr;
  // The number of symbols of the last read, without the closing null. Tests look at it after read
  // to cover the symbols that their tables do not list.
  long count = 0;
};

// The flags are compared as a whole, so an unexpected extra flag fails just like a missing one.
// The value is relative to the named section.
struct expected_symbol {
  const char *name;
  const char *section;
  uint64_t value;
  uint32_t flags;
  arm_branch_type branch;
};

// Looks up only the wanted names and ignores others in the file, which is why the callers also
// compare the count. A missing name ends this function at once, because the iterator could not be
// dereferenced, but the calling test goes on.
void check(const std::map<std::string, zaf_sym *> &got, const std::vector<expected_symbol> &want,
           const char *what) {
  for (const expected_symbol &w : want) {
    auto it = got.find(w.name);
    ASSERT_NE(it, got.end()) << what << ": " << w.name;
    const zaf_sym *sym = it->second;
    EXPECT_STREQ(sym->section->name, w.section) << what << ": " << w.name;
    EXPECT_EQ(sym->value, w.value) << what << ": " << w.name;
    EXPECT_EQ(sym->flags, w.flags) << what << ": " << w.name;
    // The branch type is not in the general symbol. It sits in the ELF record behind it, which
    // elf_symbol_of reaches.
    EXPECT_EQ(arm_sym_branch_type(elf_symbol_of(sym)->internal), w.branch) << what << ": " << w.name;
  }
}

// One table serves both objects: after reading, nothing in a symbol may depend on the byte order
// of its file.
TEST_F(ArmSymbols, RelocatableObjectsInBothByteOrders) {
  // K is expected on the mapping symbols $t.0, $a.1 and $d.3 here. In the shared library below the
  // same kind of symbol has to come without it.
  constexpr uint32_t G = ZAF_SYM_GLOBAL, L = ZAF_SYM_LOCAL, F = ZAF_SYM_FUNC, K = ZAF_SYM_KEEP;
  const std::vector<expected_symbol> want = {
      {"arm-syms.c", "*ABS*", 0, L | ZAF_SYM_FILE | ZAF_SYM_DEBUG, ARM_BRANCH_UNKNOWN},
      {".text", ".text", 0, L | ZAF_SYM_SECTION | ZAF_SYM_DEBUG | ZAF_SYM_SECTION_USED, ARM_BRANCH_LONG},
      {"$t.0", ".text", 0, L | K, ARM_BRANCH_UNKNOWN},
      {"$a.1", ".text", 8, L | K, ARM_BRANCH_UNKNOWN},
      {"$d.3", ".text", 0x40, L | K, ARM_BRANCH_UNKNOWN},
      {"syms_thumb_local", ".text", 0x26, L | F, ARM_BRANCH_THUMB},
      {"syms_thumb", ".text", 0, G | F, ARM_BRANCH_THUMB},
      {"syms_arm", ".text", 8, G | F, ARM_BRANCH_ARM},
      {"syms_weak", ".text", 0x1c, ZAF_SYM_WEAK | F, ARM_BRANCH_THUMB},
      {"syms_hidden", ".text", 0x2c, G | F, ARM_BRANCH_THUMB},
      {"syms_entry", ".text", 0x44, G | F, ARM_BRANCH_ARM},
      {"syms_data", ".data", 0, G | ZAF_SYM_OBJECT, ARM_BRANCH_UNKNOWN},
      {"syms_tls", ".tbss", 0, G | ZAF_SYM_THREAD_LOCAL, ARM_BRANCH_UNKNOWN},
      // A common symbol's value is its size; neither it nor an undefined
      // symbol counts as global.
      {"syms_common", "*COM*", 4, ZAF_SYM_OBJECT, ARM_BRANCH_UNKNOWN},
      {"syms_external", "*UND*", 0, 0, ARM_BRANCH_UNKNOWN},
  };
  for (const char *name : {"arm-syms-le.o", "arm-syms-be.o"}) {
    zt::file_ptr file(zaf_open_input(zt::fixture(name).c_str(), nullptr));
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    // The 18 symbols counted below plus the closing null make 19 pointers of 8 bytes, so the
    // number holds for a host with 64-bit pointers.
    EXPECT_EQ(file->target->symtab_size(file.get()), 19 * 8);
    check(read(file.get(), false), want, name);
    // This count was set by the read inside the call above, so the order of these lines matters.
    EXPECT_EQ(count, 18);
    EXPECT_EQ(file->symbol_count, 18u);
    // An object has no dynamic symbols.
    EXPECT_EQ(file->target->dyn_symtab_size(file.get()), -1);
    // The error belongs to the call just before it; another library call in between could replace
    // it.
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  }
}

// Reads the dynamic table first and the static one second through the same file. Each count check
// has to follow its own read, as both go through the same fixture fields.
TEST_F(ArmSymbols, SharedLibraryTables) {
  zt::file_ptr file(zaf_open_input(zt::fixture("arm-syms-le.so").c_str(), nullptr));
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  // Unlike in the object test, G includes the dynamic flag, which is expected on every symbol of
  // the dynamic table. The weak and undefined entries spell it out because they do not count as
  // global.
  constexpr uint32_t G = ZAF_SYM_GLOBAL | ZAF_SYM_DYNAMIC, F = ZAF_SYM_FUNC;

  // Values are relative to the symbol's section in a shared object.
  check(read(file.get(), true),
        {
            {"syms_thumb", ".text", 0, G | F, ARM_BRANCH_THUMB},
            {"syms_arm", ".text", 8, G | F, ARM_BRANCH_ARM},
            {"syms_weak", ".text", 0x20, ZAF_SYM_WEAK | ZAF_SYM_DYNAMIC | F, ARM_BRANCH_THUMB},
            {"syms_entry", ".text", 0x48, G | F, ARM_BRANCH_ARM},
            {"syms_data", ".data", 0, G | ZAF_SYM_OBJECT, ARM_BRANCH_UNKNOWN},
            {"syms_common", ".bss", 0, G | ZAF_SYM_OBJECT, ARM_BRANCH_UNKNOWN},
            {"syms_external", "*UND*", 0, ZAF_SYM_DYNAMIC, ARM_BRANCH_UNKNOWN},
        },
        "dynamic");
  // The table above names seven of the nine, so the count covers the other two.
  EXPECT_EQ(count, 9);
  EXPECT_EQ(file->dyn_symbol_count, 9u);
  // Index 2 relies on the order of the dynamic table and on the array of the read above, so this
  // must come before the second read. The symbol's value within .text is 0, so the summary has to
  // add the section's address to reach 0x10394.
  zaf_sym_summary summary;
  (void)zaf_symbol_summary(symbols[2], &summary);  // syms_thumb: the address, bit 0 clear
  EXPECT_EQ(summary.value, 0x10394u);

  // Mapping symbols of a shared object are not kept.
  check(read(file.get(), false),
        {
            {"$t.0", ".text", 0, ZAF_SYM_LOCAL, ARM_BRANCH_UNKNOWN},
            {"syms_hidden", ".text", 0x30, ZAF_SYM_LOCAL | F, ARM_BRANCH_THUMB},
        },
        "static");
  EXPECT_EQ(count, 32);
}

// ---- Symbol hooks -----------------------------------------------------------------------------------

// An ELF symbol of a relocatable ARM object, built by hand.
struct hand_symbol {
  // The symbol points at the file and the section stored beside it, so an object must be built
  // where it is used: a copy would still point into the original. The file's flags stay 0, which
  // makes it neither an executable nor a shared object.
  zaf_file file{};
  zaf_sect text{};
  elf_sym_wrap sym{};

  // The library flags and the ELF binding and type are given separately, so a case can combine
  // them freely, such as STT_ARM_TFUNC without the function flag. The default for other is default
  // visibility.
  hand_symbol(const char *name, uint8_t bind, uint8_t type, uint64_t size, uint32_t flags, uint8_t other = 0) {
    file.target = &zaf_elf32_littlearm_vec;
    text.name = ".text";
    sym.owner = &file;
    sym.name = name;
    // An arbitrary offset that is not zero. The function start test expects exactly this value
    // back.
    sym.value = 0x20;
    sym.section = &text;
    sym.flags = flags;
    sym.internal.info = elf_st_info(bind, type);
    sym.internal.size = size;
    sym.internal.other = other;
  }
};

// Two rules are checked on one symbol. Marking accepts $a, $t, $d or $x, followed by the end of
// the name or a dot, so "$d.realdata" is kept and "$tx" is not.
TEST(ArmSymbolHooks, MappingSymbolsOfObjects) {
  struct mark_case {
    const char *name;
    bool keep;
  };
  const mark_case cases[] = {{"$a", true}, {"$t", true}, {"$d.realdata", true}, {"$x.1", true},
                             {"$b", false}, {"$tx", false}, {"$m", false},     {"a", false}};
  for (const mark_case &c : cases) {
    hand_symbol h(c.name, STB_LOCAL, STT_NOTYPE, 0, ZAF_SYM_LOCAL);
    elf32_arm_mark_mapping_symbol(&h.file, &h.sym);
    EXPECT_EQ((h.sym.flags & ZAF_SYM_KEEP) != 0, c.keep) << c.name;
    // The special symbol test is wider than the marking: "$b" and "$m" count as special although
    // they are not kept. "$tx" fails both, as its letter is followed by neither a dot nor the end.
    EXPECT_EQ(elf32_arm_special_symbol_test(&h.file, &h.sym), c.name[0] == '$' && c.name != std::string("$tx"))
        << c.name;
  }
  // Not in executables or shared objects, nor in the absolute section.
  for (uint32_t kind : {uint32_t{ZAF_FILE_EXECUTABLE}, uint32_t{ZAF_FILE_DYNAMIC}, 0u}) {
    hand_symbol h("$a", STB_LOCAL, STT_NOTYPE, 0, ZAF_SYM_LOCAL);
    h.file.flags = kind;
    // With kind 0 the file is relocatable, just as in the loop above where "$a" was kept, so the
    // absolute section alone makes the difference here.
    if (kind == 0) h.sym.section = &zaf_abs_section;
    elf32_arm_mark_mapping_symbol(&h.file, &h.sym);
    EXPECT_FALSE(h.sym.flags & ZAF_SYM_KEEP) << kind;
  }
}

// The probe returns the size of the function that starts at the symbol and stores its offset in
// the section. A function of size 0 is reported as 1, because 0 already means that no function
// starts there.
TEST(ArmSymbolHooks, FunctionStarts) {
  struct probe_case {
    const char *what;
    const char *name;
    uint8_t bind, type;
    uint64_t size;
    uint32_t flags;
    uint8_t other;
    uint64_t want;  // 0: starts no function
  };
  constexpr uint32_t L = ZAF_SYM_LOCAL, G = ZAF_SYM_GLOBAL;
  // Names like "$a" are refused for local symbols, even of type STT_FUNC, but a global "$a"
  // counts. A synthetic symbol counts whatever its type, as "f@plt" shows with STT_OBJECT, yet the
  // rule for local names still applies to it.
  const probe_case cases[] = {
      {"sized function", "f", STB_GLOBAL, STT_FUNC, 8, G | ZAF_SYM_FUNC, 0, 8},
      {"function of size 0", "f", STB_GLOBAL, STT_FUNC, 0, G | ZAF_SYM_FUNC, 0, 1},
      {"old Thumb type", "f", STB_GLOBAL, STT_ARM_TFUNC, 6, G, 0, 6},
      {"untyped global label", "l", STB_GLOBAL, STT_NOTYPE, 0, G, 0, 1},
      {"untyped sized local", "l", STB_LOCAL, STT_NOTYPE, 12, L, 0, 12},
      {"untyped local label", "l", STB_LOCAL, STT_NOTYPE, 0, L, 0, 1},
      {"hidden untyped local", "l", STB_LOCAL, STT_NOTYPE, 0, L, STV_HIDDEN, 0},
      {"mapping symbol", "$a", STB_LOCAL, STT_NOTYPE, 0, L, 0, 0},
      {"tag symbol", "$m.2", STB_LOCAL, STT_NOTYPE, 0, L, 0, 0},
      {"global '$' name", "$a", STB_GLOBAL, STT_NOTYPE, 0, G, 0, 1},
      {"local function named like a mapping symbol", "$t", STB_LOCAL, STT_FUNC, 4, L | ZAF_SYM_FUNC, 0, 0},
      {"data object", "d", STB_GLOBAL, STT_OBJECT, 4, G | ZAF_SYM_OBJECT, 0, 0},
      {"TLS", "t", STB_GLOBAL, STT_TLS, 4, G | ZAF_SYM_THREAD_LOCAL, 0, 0},
      {"section symbol", "", STB_LOCAL, STT_SECTION, 0, L | ZAF_SYM_SECTION, 0, 0},
      {"synthetic", "f@plt", STB_GLOBAL, STT_OBJECT, 0, G | ZAF_SYM_SYNTHETIC, 0, 1},
      {"synthetic local mapping name", "$d", STB_LOCAL, STT_NOTYPE, 0, L | ZAF_SYM_SYNTHETIC, 0, 0},
  };
  for (const probe_case &c : cases) {
    hand_symbol h(c.name, c.bind, c.type, c.size, c.flags, c.other);
    // The 99 is a marker: when the probe refuses a symbol it must leave the caller's offset as it
    // was, and the check below would see a stored 0.
    uint64_t offset = 99;
    EXPECT_EQ(elf32_arm_probe_function_symbol(&h.sym, &h.text, &offset), c.want) << c.what;
    EXPECT_EQ(offset, c.want ? 0x20u : 99u) << c.what;
  }
  // A symbol of another section starts nothing here.
  hand_symbol h("f", STB_GLOBAL, STT_FUNC, 8, ZAF_SYM_GLOBAL | ZAF_SYM_FUNC);
  // The symbol itself would be accepted, as the first case shows, so only the different section
  // can cause the refusal.
  zaf_sect other{};
  uint64_t offset = 0;
  EXPECT_EQ(elf32_arm_probe_function_symbol(&h.sym, &other, &offset), 0u);
}

// ---- Map entries, garbage collection and FDPIC section symbols -----------------------------------------

TEST(ArmSymbolHooks, MapEntriesSortByAddressThenLetter) {
  // The result is compared exactly, so the comparison must return -1, 0 or 1 and not just a value
  // of the right sign.
  struct compare_case {
    elf32_arm_map_entry a, b;
    int result;
  };
  // In the third case the first address would look smaller if taken as signed, or if cut to its
  // low 32 bits (0 against 1). Only a full unsigned comparison gives 1.
  const compare_case cases[] = {
      {{0x10, 'a'}, {0x20, 'a'}, -1},
      {{0x20, 'a'}, {0x10, 't'}, 1},
      {{0xffffffff00000000, 'a'}, {0x1, 'd'}, 1},  // addresses compare unsigned
      {{0x10, 'a'}, {0x10, 'd'}, -1},
      {{0x10, 't'}, {0x10, 'd'}, 1},
      {{0x10, 'd'}, {0x10, 'd'}, 0},
      {{0x10, static_cast<char>(0x80)}, {0x10, 'a'}, -1},  // letters compare signed
  };
  for (const compare_case &c : cases) {
    EXPECT_EQ(elf32_arm_compare_map_entries(&c.a, &c.b), c.result) << c.a.address << c.a.type;
    // Swapping the arguments must turn the sign around, since qsort may pass two entries in either
    // order.
    EXPECT_EQ(elf32_arm_compare_map_entries(&c.b, &c.a), -c.result) << c.a.address << c.a.type;
  }
  // Addresses 0 and 8 each occur twice with their letters in the wrong order, so the sort needs
  // the second key. No two entries are equal, which leaves one possible result although qsort is
  // not stable.
  elf32_arm_map_entry map[] = {{8, 't'}, {0, 'd'}, {8, 'a'}, {4, 'a'}, {0, 'a'}};
  qsort(map, std::size(map), sizeof map[0], elf32_arm_compare_map_entries);
  std::string order;
  for (const elf32_arm_map_entry &e : map) order += std::to_string(e.address) + e.type + " ";
  EXPECT_EQ(order, "0a 0d 4a 8a 8t ");
}

TEST(ArmSymbolHooks, GarbageCollectionAndFdpicSectionSymbols) {
  zt::file_ptr file(zaf_open_mode(zt::fixture("demo-le.o").c_str(), nullptr, "r", -1));
  ASSERT_TRUE(file && zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  zaf_sect *text = zaf_find_section(file.get(), ".text");
  ASSERT_NE(text, nullptr);
  // Virtual-table relocations against a global mark nothing; neither does
  // anything else while no section is kept by the collector.
  // The hook looks only at whether a link entry is given.
  alignas(16) unsigned char entry_storage[64] = {};
  // The storage is only zeroed bytes with enough alignment, not a constructed link entry. It
  // serves as a pointer that is not null, and a hook that read its fields would need a real entry
  // here.
  auto *global = reinterpret_cast<elf_link_sym *>(entry_storage);
  elf_sym_rec local{};
  for (uint64_t type : {100u, 101u, 2u, 28u}) {
    // The relocation info packs symbol index 1 with the type; the type is what varies between the
    // rounds.
    elf_rel_rec reloc{0, zaf_elf32_reloc_info(1, type), 0};
    // A relocation is against either a global or a local symbol, so one of the two arguments is
    // given and the other is null.
    EXPECT_EQ(elf32_arm_gc_mark_target(text, nullptr, &reloc, global, nullptr), nullptr) << type;
    EXPECT_EQ(elf32_arm_gc_mark_target(text, nullptr, &reloc, nullptr, &local), nullptr) << type;
  }

  // Skipped means that the section gets no section symbol in the dynamic table. Types 0, 1 and 8
  // keep theirs and the other types listed do not.
  struct dynsym_case {
    uint32_t type;
    bool skipped;
  };
  const dynsym_case cases[] = {{0, false}, {1, false}, {8, false}, {2, true},
                               {3, true},  {7, true},  {SHT_ARM_EXIDX, true}, {14, true}};
  // This is the section's live record, so a type stored here is what the hook sees through text.
  elf_sect_data *data = zaf_elf_section_data(text);
  const uint32_t saved = data->header.type;
  for (const dynsym_case &c : cases) {
    // Only the type changes while the name and flags remain those of .text, so the answers show
    // that the type decides.
    data->header.type = c.type;
    EXPECT_EQ(elf32_arm_fdpic_skip_dynsym_section(file.get(), nullptr, text), c.skipped) << c.type;
  }
  // Puts the real type back before the file is closed, so closing does not meet the last type
  // tried.
  data->header.type = saved;
}

}  // namespace
