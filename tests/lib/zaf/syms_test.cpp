// Generic symbols: the factory in the shared vector base, class letters,
// summaries, the printed value and flag columns, local labels, installing an
// output symbol table, reading the symbol table as an array, the stubs of
// formats without symbols or line information, and the stabs index order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_support.h"
#include "zaf/targets.h"

namespace {

class SymsTest : public zt::zaf_test {
 protected:
  // A file read through callbacks with the "srec" vector: 32-bit addresses,
  // no symbol prefix.
  zt::file_ptr open_srec() {
    // The callbacks get the address of the fixture's string, which therefore has to outlive the
    // file. It does: the file is a local of the test body, and the fixture is destroyed after
    // that.
    zaf_file *file = zaf_open_callbacks("in.srec", "srec", zt::string_open, &bytes, zt::string_pread, nullptr,
                                        zt::string_stat);
    EXPECT_NE(file, nullptr);
    return zt::file_ptr(file);
  }

  // A header record alone is enough to be a valid file and brings no sections or symbols of its
  // own.
  std::string bytes = "S0030000FC\n";
};

// Fields not set here stay zero, so a class letter can depend only on the name and flags given.
// The name pointer is kept, not copied; callers pass literals.
zaf_sect section_named(const char *name, uint32_t flags, uint64_t vma = 0) {
  zaf_sect section{};
  section.name = name;
  section.flags = flags;
  section.vma = vma;
  return section;
}

// ---- Creation --------------------------------------------------------------------------------------

TEST_F(SymsTest, FactoryMakesZeroedSymbolsOwnedByTheFile) {
  zt::file_ptr file = open_srec();
  // Makes sure the slot really holds the generic factory, so that the checks below do not test
  // some other one.
  ASSERT_EQ(file->target->new_symbol, &_zaf_generic_new_symbol);
  zaf_sym *a = file->target->new_symbol(file.get());
  zaf_sym *b = file->target->new_symbol(file.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->owner, file.get());
  EXPECT_EQ(a->name, nullptr);
  EXPECT_EQ(a->value, 0u);
  EXPECT_EQ(a->flags, 0u);
  EXPECT_EQ(a->section, nullptr);
  EXPECT_EQ(a->client, 0u);

  // Sections of the simple formats get their section symbol from it.
  zaf_sect *text = zaf_new_section(file.get(), ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol->owner, file.get());
  EXPECT_EQ(text->symbol->flags, ZAF_SYM_SECTION);
  EXPECT_EQ(text->symbol->section, text);
}

// ---- Classes ---------------------------------------------------------------------------------------

TEST_F(SymsTest, ClassLetters) {
  constexpr uint32_t L = ZAF_SYM_LOCAL, G = ZAF_SYM_GLOBAL, W = ZAF_SYM_WEAK, O = ZAF_SYM_OBJECT;
  zaf_sect text = section_named(".text", ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  zaf_sect idata_dollar = section_named(".idata$2", ZAF_SECT_DATA | ZAF_SECT_CONTENTS);
  zaf_sect idata_letter = section_named(".idatax", ZAF_SECT_DATA | ZAF_SECT_CONTENTS);
  zaf_sect idata = section_named(".idata", ZAF_SECT_DATA | ZAF_SECT_CONTENTS);
  zaf_sect drectve = section_named(".drectve.x", ZAF_SECT_CONTENTS);
  zaf_sect edata = section_named(".edata", ZAF_SECT_CONTENTS);
  zaf_sect pdata = section_named(".pdata7", ZAF_SECT_CODE);
  zaf_sect rodata = section_named(".rodata", ZAF_SECT_DATA | ZAF_SECT_READONLY | ZAF_SECT_SMALL);
  zaf_sect sdata = section_named(".sdata", ZAF_SECT_DATA | ZAF_SECT_SMALL | ZAF_SECT_CONTENTS);
  zaf_sect data = section_named(".data", ZAF_SECT_DATA | ZAF_SECT_CONTENTS);
  zaf_sect sbss = section_named(".sbss", ZAF_SECT_SMALL);
  zaf_sect bss = section_named(".bss", ZAF_SECT_ALLOC);
  zaf_sect debug = section_named(".debug_info", ZAF_SECT_DEBUG | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY);
  zaf_sect comment = section_named(".comment", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY);
  zaf_sect note = section_named(".note", ZAF_SECT_CONTENTS);
  zaf_sect small_common = section_named(".scommon", ZAF_SECT_COMMON | ZAF_SECT_SMALL);
  struct row {
    zaf_sect *section;
    uint32_t flags;
    char letter;
  };
  // Lower case stands for local and upper case for global, where a class has both. Names count
  // before flags: .pdata7 gives P though it is marked as code. The .idata match accepts the bare
  // name or a "$" suffix, so .idatax falls back to D. Read-only wins over small in .rodata, and an
  // indirect function wins over weak. A section symbol with neither binding, or a symbol with no
  // section, gives a question mark.
  const row rows[] = {
      {&text, G, 'T'},
      {&text, L, 't'},
      {&idata_dollar, G, 'I'},
      {&idata_dollar, L, 'i'},
      {&idata, G, 'I'},
      {&idata_letter, G, 'D'},
      {&drectve, L, 'i'},
      {&edata, L, 'e'},
      {&pdata, G, 'P'},
      {&rodata, L, 'r'},
      {&sdata, G, 'G'},
      {&data, L, 'd'},
      {&sbss, L, 's'},
      {&bss, G, 'B'},
      {&debug, L, 'N'},
      {&comment, L, 'n'},
      {&note, G, '?'},
      {&zaf_abs_section, L, 'a'},
      {&zaf_abs_section, G, 'A'},
      {&zaf_com_section, G | W, 'C'},
      {&small_common, G, 'c'},
      {&zaf_und_section, G, 'U'},
      {&zaf_und_section, G | W, 'w'},
      {&zaf_und_section, G | W | O, 'v'},
      {&zaf_ind_section, G, 'I'},
      {&text, G | W | ZAF_SYM_IFUNC, 'i'},
      {&data, G | W | O, 'V'},
      {&text, G | W | ZAF_SYM_UNIQUE, 'W'},
      {&data, ZAF_SYM_UNIQUE, 'u'},
      {&text, 0, '?'},
      {nullptr, G, '?'},
  };
  for (const row &r : rows) {
    zaf_sym symbol{nullptr, "s", 0, r.flags, r.section, 0};
    EXPECT_EQ(zaf_symbol_class(&symbol), r.letter)
        << (r.section ? r.section->name : "(no section)") << " flags " << std::hex << r.flags;
  }
  // A null symbol is a permitted argument and is answered like one that cannot be classed.
  EXPECT_EQ(zaf_symbol_class(nullptr), '?');

  // Only U, v and w mean undefined. V and W are the letters of weak symbols that have a
  // definition, so case matters here.
  for (char c : std::string("Uvw")) EXPECT_TRUE(zaf_symbol_class_undefined(c)) << c;
  for (char c : std::string("VWtu?")) EXPECT_FALSE(zaf_symbol_class_undefined(c)) << c;
}

TEST_F(SymsTest, Summary) {
  zaf_sect data = section_named(".data", ZAF_SECT_DATA | ZAF_SECT_CONTENTS, 0x1000);
  zaf_sym defined{nullptr, "counter", 0x10, ZAF_SYM_GLOBAL, &data, 0};
  zaf_sym_summary summary{};
  EXPECT_STREQ(zaf_symbol_summary(&defined, &summary), "counter");
  EXPECT_EQ(summary.class_letter, 'D');
  // The summary gives the full address: section address 0x1000 plus symbol value 0x10.
  EXPECT_EQ(summary.value, 0x1010u);

  // An undefined symbol has no address, so its stored 0x40 must not show up in the summary; the
  // value becomes 0.
  zaf_sym weak_undefined{nullptr, "maybe", 0x40, ZAF_SYM_WEAK | ZAF_SYM_OBJECT, &zaf_und_section, 0};
  EXPECT_STREQ(zaf_symbol_summary(&weak_undefined, &summary), "maybe");
  EXPECT_EQ(summary.class_letter, 'v');
  EXPECT_EQ(summary.value, 0u);

  // The name is a marker recognised by the library; the summary still gives the class and value as
  // for a sound symbol.
  zaf_sym corrupt{nullptr, zaf_corrupt_name, 4, ZAF_SYM_LOCAL, &zaf_abs_section, 0};
  EXPECT_STREQ(zaf_symbol_summary(&corrupt, &summary), "<corrupt>");
  EXPECT_EQ(summary.name, std::string("<corrupt>"));
  EXPECT_EQ(summary.class_letter, 'a');
  EXPECT_EQ(summary.value, 4u);
}

// ---- Printing -------------------------------------------------------------------------------------

TEST_F(SymsTest, ValueAndFlagColumns) {
  zt::file_ptr file = open_srec();
  // The address lies above 32 bits on purpose. Adding 0x20 gives 0x100000120, which a file with
  // 32-bit addresses prints as 00000120.
  zaf_sect high = section_named(".high", ZAF_SECT_CODE, 0x1'0000'0100);
  struct row {
    uint32_t flags;
    zaf_sect *section;
    uint64_t value;
    const char *printed;
  };
  // Seven flag columns follow the value and a space, and flags that share a column have a fixed
  // precedence. Local with global shows "!". In the third row indirect hides the indirect
  // function, debugging hides dynamic, and function hides both file and object. The fifth row
  // shows file ahead of object. Unset columns stay blank, so the width never changes.
  const row rows[] = {
      {ZAF_SYM_LOCAL | ZAF_SYM_GLOBAL, nullptr, 0x1234, "00001234 !      "},
      {ZAF_SYM_LOCAL | ZAF_SYM_FUNC, &high, 0x20, "00000120 l     F"},
      {ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_CTOR | ZAF_SYM_WARNING | ZAF_SYM_INDIRECT | ZAF_SYM_IFUNC |
           ZAF_SYM_DEBUG | ZAF_SYM_DYNAMIC | ZAF_SYM_FUNC | ZAF_SYM_FILE | ZAF_SYM_OBJECT,
       nullptr, 0, "00000000 gwCWIdF"},
      {ZAF_SYM_UNIQUE | ZAF_SYM_IFUNC | ZAF_SYM_DYNAMIC | ZAF_SYM_OBJECT, nullptr, 0xffffffff,
       "ffffffff u   iDO"},
      {ZAF_SYM_FILE | ZAF_SYM_OBJECT, nullptr, 1, "00000001       f"},
      {0, nullptr, 0, "00000000        "},
  };
  for (const row &r : rows) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    zaf_sym symbol{file.get(), "s", r.value, r.flags, r.section, 0};
    zaf_print_symbol_value_flags(file.get(), stream, &symbol);
    // The buffer and size of a memory stream are valid only after a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to the caller, who frees it.
    fclose(stream);
    EXPECT_EQ(std::string(text, size), r.printed);
    free(text);
  }
}

// ---- Local labels ----------------------------------------------------------------------------------

TEST_F(SymsTest, LocalLabels) {
  zt::file_ptr file = open_srec();
  struct row {
    const char *name;
    uint32_t flags;
    bool local_label;
  };
  // The local flag is not required: a label with no flags passes. What rules a name out is being
  // global, weak, a section symbol or a file symbol. A missing or corrupt name is refused even
  // when the flags would allow it.
  const row rows[] = {
      {".L12", ZAF_SYM_LOCAL, true},
      {".L12", 0, true},
      {"main", ZAF_SYM_LOCAL, false},
      {".L12", ZAF_SYM_GLOBAL, false},
      {".L12", ZAF_SYM_LOCAL | ZAF_SYM_WEAK, false},
      {".L12", ZAF_SYM_LOCAL | ZAF_SYM_SECTION, false},
      {".L12", ZAF_SYM_LOCAL | ZAF_SYM_FILE, false},
      {nullptr, ZAF_SYM_LOCAL, false},
      {zaf_corrupt_name, ZAF_SYM_LOCAL, false},
  };
  for (const row &r : rows) {
    zaf_sym symbol{file.get(), r.name, 0, r.flags, &zaf_abs_section, 0};
    EXPECT_EQ(zaf_symbol_is_local_label(file.get(), &symbol), r.local_label)
        << (r.name ? r.name : "(null)") << " flags " << std::hex << r.flags;
  }
}

// ---- Symbol tables ---------------------------------------------------------------------------------

TEST_F(SymsTest, InstallOnlyIntoOutputObjects) {
  // The file is created bare, without opening anything, so each row can set direction and format
  // at will.
  zaf_file *file = _zaf_file_create();
  ASSERT_NE(file, nullptr);
  file->target = &zaf_srec_vec;
  zaf_sym symbol{};
  // The count passed below is 1: the closing null entry is not counted.
  zaf_sym *table[] = {&symbol, nullptr};
  const struct {
    uint32_t direction;
    zaf_format_kind format;
    // A direction of none is accepted like write, while both is refused even though it includes
    // writing.
    bool installed;
  } rows[] = {
      {ZAF_DIRECTION_WRITE, ZAF_FORMAT_OBJECT, true},
      {ZAF_DIRECTION_NONE, ZAF_FORMAT_OBJECT, true},
      {ZAF_DIRECTION_BOTH, ZAF_FORMAT_OBJECT, false},
      {ZAF_DIRECTION_READ, ZAF_FORMAT_OBJECT, false},
      {ZAF_DIRECTION_WRITE, ZAF_FORMAT_ARCHIVE, false},
  };
  for (const auto &r : rows) {
    file->direction = r.direction;
    file->format = r.format;
    // Cleared for every row, so a refused call is shown to leave the table and count untouched
    // instead of keeping those of an earlier success.
    file->symbols = nullptr;
    file->symbol_count = 0;
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_install_symbols(file, table, 1), r.installed);
    // The caller's array itself is installed, not a copy, so it must stay alive as long as the
    // file uses it.
    EXPECT_EQ(file->symbols, r.installed ? table : nullptr);
    EXPECT_EQ(file->symbol_count, r.installed ? 1u : 0u);
    EXPECT_EQ(zaf_last_error(), r.installed ? ZAF_E_OK : ZAF_E_INVALID_OPERATION);
  }
  // The last row leaves the format at archive on a file that was never opened as one, so it is
  // reset before the file is released.
  file->format = ZAF_FORMAT_UNKNOWN;
  _zaf_file_free(file);
}

// A symbol table served by the vector below.
struct table_behaviour {
  long size;   // what the size slot answers
  long count;  // what the reading slot answers
};
// These are globals because the vector's slots are plain function pointers: the lambdas below
// cannot capture anything from a test.
table_behaviour static_table, dynamic_table;
int reads;
zaf_sym table_symbols[2];

// Writes the symbols and then a null entry, so the caller's array needs room for one more than the
// count. A negative count stands for a failed read: nothing is written and the value is passed
// back. Each call is counted, whether it fails or not.
long serve(const table_behaviour &b, zaf_sym **out) {
  reads++;
  for (long i = 0; i < b.count; i++) out[i] = &table_symbols[i];
  if (b.count >= 0) out[b.count > 0 ? b.count : 0] = nullptr;
  return b.count;
}

// A copy of the srec vector with only the table slots replaced. The compact reading slots stay as
// inherited, so the tests run the library's own code over the tables served here.
const zaf_target_ops table_vec = [] {
  zaf_target_ops v = zaf_srec_vec;
  v.target_name = "table";
  v.symtab_size = [](zaf_file *) { return static_table.size; };
  v.read_symbols = [](zaf_file *, zaf_sym **out) { return serve(static_table, out); };
  v.dyn_symtab_size = [](zaf_file *) { return dynamic_table.size; };
  v.read_dyn_symbols = [](zaf_file *, zaf_sym **out) { return serve(dynamic_table, out); };
  return v;
}();

TEST_F(SymsTest, CompactSymbolReading) {
  zt::file_ptr file = open_srec();
  file->target = &table_vec;
  struct row {
    const char *what;
    bool dynamic;
    table_behaviour behaviour;
    long result;
    int reads;
  };
  // Sizes are in bytes: 3 * 8 is room for two pointers and the closing null, and 8 is room for the
  // null alone. A size of 0 must end the work before any read, but a size of 8 still leads to one,
  // even if it gives no symbols.
  const row rows[] = {
      {"two symbols", false, {3 * 8, 2}, 2, 1},
      {"two dynamic symbols", true, {3 * 8, 2}, 2, 1},
      {"an empty table is not read", false, {0, 0}, 0, 0},
      {"a table that reads no symbols", true, {8, 0}, 0, 1},
      {"a size that fails", false, {-1, 0}, -1, 0},
      {"a read that fails", true, {3 * 8, -1}, -1, 1},
  };
  for (const row &r : rows) {
    // The table that the row does not ask for is made to fail, so taking the wrong one gives -1
    // instead of a result that happens to match.
    static_table = r.dynamic ? table_behaviour{-1, -1} : r.behaviour;
    dynamic_table = r.dynamic ? r.behaviour : table_behaviour{-1, -1};
    reads = 0;
    void *array = nullptr;
    unsigned element_size = 0;
    zaf_set_error(ZAF_E_OK);
    long n = file->target->read_compact_symbols(file.get(), r.dynamic, &array, &element_size);
    EXPECT_EQ(n, r.result) << r.what;
    EXPECT_EQ(reads, r.reads) << r.what;
    if (n > 0) {
      ASSERT_NE(array, nullptr) << r.what;
      EXPECT_EQ(element_size, 8u) << r.what;
      auto *bytes = static_cast<const unsigned char *>(array);
      zaf_sym scratch{};
      // Each element is a pointer to a symbol, so turning it back yields the original symbol and
      // not the scratch one.
      for (long i = 0; i < n; i++)
        EXPECT_EQ(file->target->compact_to_symbol(file.get(), r.dynamic, bytes + i * element_size, &scratch),
                  &table_symbols[i])
            << r.what;
      // The caller owns the array only when symbols were returned; in the other branch it must be
      // null, leaving nothing to free.
      free(array);
    } else {
      EXPECT_EQ(array, nullptr) << r.what;
      // A failing size and a failing read both end in the no-symbols error, while an empty table
      // is no error at all.
      EXPECT_EQ(zaf_last_error(), n < 0 ? ZAF_E_NO_SYMBOLS : ZAF_E_OK) << r.what;
    }
  }
}

// The shared base answers for formats without symbols, lines or dynamic
// symbols.
TEST_F(SymsTest, BaseStubs) {
  zt::file_ptr file = open_srec();
  const zaf_target_ops &v = zaf_default_vector_ops;
  zaf_sym symbol{};
  zaf_sym *symbols[] = {nullptr};
  const char *name = nullptr;
  const char *function = nullptr;
  unsigned line = 0, discriminator = 0;
  bool hidden = false;

  EXPECT_EQ(v.read_symbols(file.get(), symbols), 0);
  EXPECT_EQ(v.read_dyn_symbols(file.get(), symbols), 0);
  void *array = nullptr;
  unsigned size = 0;
  EXPECT_EQ(v.read_compact_symbols(file.get(), false, &array, &size), 0) << "the base table is empty";

  // The argument is evaluated before the body runs, so the status read here is the one the tested
  // call has just set. It is then reset, which keeps one refusal from covering for a later stub
  // that sets no error.
  const auto refused = [](bool result_is_refusal) {
    bool ok = result_is_refusal && zaf_last_error() == ZAF_E_INVALID_OPERATION;
    zaf_set_error(ZAF_E_OK);
    return ok;
  };
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(v.symbol_version_text(file.get(), &symbol, true, &hidden) == nullptr));
  EXPECT_TRUE(refused(v.line_numbers(file.get(), &symbol) == nullptr));
  EXPECT_TRUE(refused(!v.nearest_line(file.get(), symbols, nullptr, 0, &name, &function, &line, &discriminator)));
  EXPECT_TRUE(refused(
      !v.nearest_line_alt(file.get(), "alt", symbols, nullptr, 0, &name, &function, &line, &discriminator)));
  EXPECT_TRUE(refused(!v.symbol_line(file.get(), symbols, &symbol, &name, &line)));
  EXPECT_TRUE(refused(!v.inlined_caller(file.get(), &name, &function, &line)));
  EXPECT_TRUE(refused(v.new_debug_symbol(file.get(), nullptr, 0) == nullptr));
  EXPECT_TRUE(refused(v.make_synthetic_symbols(file.get(), 0, symbols, 0, symbols, symbols) == -1));
  // Unlike the base slot above, which answers 0 for an empty table, the variant for formats
  // without symbols refuses the request with -1 and an error.
  EXPECT_TRUE(refused(_zaf_nosymbols_read_compact_symbols(file.get(), false, &array, &size) == -1));
  EXPECT_TRUE(refused(_zaf_nosymbols_compact_to_symbol(file.get(), false, symbols, &symbol) == nullptr));
  // This one gives a plain no and is not expected to set an error.
  EXPECT_FALSE(_zaf_nosymbols_local_label_test(file.get(), ".L1"));
}

// ---- Stabs index order -----------------------------------------------------------------------------

TEST_F(SymsTest, StabIndexOrder) {
  // Two entries share address 0x10 with positions 3 and 1, given in the wrong order. qsort does
  // not promise to keep equal elements in place, so the comparison itself must settle ties by
  // position. UINT64_MAX must sort last, which would fail if addresses were compared as signed
  // numbers or by a difference cut down to int.
  std::vector<zaf_stab_index_entry> entries = {
      {.address = 0x30, .position = 0}, {.address = 0x10, .position = 3}, {.address = UINT64_MAX, .position = 1},
      {.address = 0x10, .position = 1}, {.address = 0x20, .position = 2},
  };
  qsort(entries.data(), entries.size(), sizeof entries[0], _zaf_stab_entry_compare);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto &e : entries) order.emplace_back(e.address, e.position);
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint32_t>>{
                       {0x10, 1}, {0x10, 3}, {0x20, 2}, {0x30, 0}, {UINT64_MAX, 1}}));
}

}  // namespace
