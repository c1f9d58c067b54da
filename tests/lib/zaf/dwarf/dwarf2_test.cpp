// The debug-information reader on clang-built fixtures: every row of every
// line program, function names, inlined callers, symbol mode, and the
// life of the reader state.

#include <gtest/gtest.h>

#include <set>

#include "lib/zaf/dwarf/dwarf_support.h"

namespace {

using zt::debug_file;
using zt::fixture_path;

class Dwarf2Fixture : public zt::recording_test {};

const char *const kExecutables[] = {
    "dwarf-v2-O0.elf", "dwarf-v4-O0.elf",    "dwarf-v4-O2.elf",    "dwarf-v5-O0.elf",   "dwarf-v5-O2.elf",
    "dwarf-v5-thumb.elf", "dwarf-v5-prof.elf", "dwarf-mixed.elf", "dwarf-cxx-v5.elf",
};

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every row address answers with its row's line and discriminator and a
// file of the fixture's sources; no message is printed.
TEST_F(Dwarf2Fixture, EveryRowOfEveryFixture) {
  const char *const objects[] = {"dwarf-v4-be.o", "dwarf-v5-be.o", "dwarf-v4-le.o"};
  std::vector<std::string> names(std::begin(kExecutables), std::end(kExecutables));
  names.insert(names.end(), std::begin(objects), std::end(objects));
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::string image = zt::slurp(fixture_path(name));
    zt::elf32_headers h = zt::read_elf32(image);
    std::vector<zt::test_row> rows;
    if (!h.big) rows = zt::decode_lines(image);
    debug_file f(fixture_path(name));
    ASSERT_NE(f.get(), nullptr);
    size_t checked = 0;
    for (const auto &[address, row] : zt::expected_rows(rows)) {
      zt::line_answer a = f.lookup(address);
      EXPECT_EQ(a.result, 1) << std::hex << address;
      EXPECT_EQ(a.line, row.line) << std::hex << address;
      EXPECT_EQ(a.discriminator, row.discriminator) << std::hex << address;
      EXPECT_TRUE(ends_with(a.file, ".c") || ends_with(a.file, ".cpp")) << a.file;
      EXPECT_EQ(a.file.rfind("/fx/src/dwarf-", 0), 0u) << a.file;
      checked++;
    }
    if (!h.big) EXPECT_GT(checked, 5u);
    // Big-endian objects: each function's first line (its declaration at
    // -O0, maybe its body at -O2), unrelocated.
    if (h.big) {
      const struct {
        const char *function;
        unsigned line;
      } starts[] = {{"dl_outer", 15}, {"dl_plain", 20}, {"dl_branchy", 30}, {"_start", 37}};
      for (const auto &start : starts) {
        // At -O2 the other functions begin in inlined code.
        if (name == "dwarf-v5-be.o" && std::string(start.function) != "dl_plain") continue;
        zt::line_answer a = f.lookup(f.address_of(start.function));
        EXPECT_EQ(a.result, 1);
        EXPECT_TRUE(a.line >= start.line && a.line <= start.line + 2) << start.function << " " << a.line;
        EXPECT_EQ(a.function, start.function);
        EXPECT_EQ(a.file, "/fx/src/dwarf-lines.c");
      }
    }
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The function at each function's first address, as DWARF or the symbol
// table names it, at every version and optimisation.
TEST_F(Dwarf2Fixture, FunctionNames) {
  struct Case {
    const char *file;
    const char *symbol;
    const char *function;
    unsigned line;
  } cases[] = {
      {"dwarf-v2-O0.elf", "dl_plain", "dl_plain", 20},
      {"dwarf-v4-O2.elf", "dl_plain", "dl_plain", 0},
      {"dwarf-v5-O0.elf", "dm_thrice", "dm_thrice", 9},
      {"dwarf-mixed.elf", "dm_twice", "dm_twice", 5},
      {"dwarf-mixed.elf", "dl_plain", "dl_plain", 20},
      {"dwarf-v5-thumb.elf", "dl_plain", "dl_plain", 0},
      {"dwarf-cxx-v5.elf", "_ZN2dc7counter3addEi", "_ZN2dc7counter3addEi", 10},
      {"dwarf-cxx-v5.elf", "_ZN2dc5twiceEi", "_ZN2dc5twiceEi", 15},
      // Only DW_AT_name in C++: the ELF symbol at the function's address.
      {"dwarf-cxx-v5.elf", "dc_plain_c", "dc_plain_c", 20},
      {"dwarf-cxx-v5.elf", "_Z4mainv", "_Z4mainv", 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.symbol);
    debug_file f(fixture_path(c.file));
    ASSERT_NE(f.get(), nullptr);
    zt::line_answer a = f.lookup(f.address_of(c.symbol));
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.function, c.function);
    if (c.line) EXPECT_EQ(a.line, c.line);
    // Asked again, the settled name stays.
    EXPECT_EQ(f.lookup(f.address_of(c.symbol)).function, c.function);
  }
}

// A first lookup in the second unit finds it; the first unit answers after.
TEST_F(Dwarf2Fixture, FirstLookupInSecondUnit) {
  for (const char *name : {"dwarf-v4-O0.elf", "dwarf-v5-O2.elf", "dwarf-mixed.elf"}) {
    SCOPED_TRACE(name);
    debug_file f(fixture_path(name));
    zt::line_answer a = f.lookup(f.address_of("dm_thrice"));
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.file, "/fx/src/dwarf-more.c");
    EXPECT_EQ(a.function, "dm_thrice");
    EXPECT_EQ(f.lookup(f.address_of("dl_plain")).function, "dl_plain");
  }
}

// Inlined code gives the innermost function, then each caller with its
// call site, then nothing; so in both ranges of a split inlined function.
TEST_F(Dwarf2Fixture, InlinedCallers) {
  for (const char *name : {"dwarf-v4-O2.elf", "dwarf-v5-O2.elf", "dwarf-v5-thumb.elf"}) {
    SCOPED_TRACE(name);
    std::string image = zt::slurp(fixture_path(name));
    debug_file f(fixture_path(name));
    uint64_t outer = f.address_of("dl_outer"), plain = f.address_of("dl_plain");
    uint64_t branchy = f.address_of("dl_branchy");
    zaf_sym *branchy_sym = f.symbol("dl_branchy");
    uint64_t branchy_end = branchy + elf_symbol_of(branchy_sym)->internal.size;
    int inner_rows = 0, split_rows = 0;
    std::set<uint64_t> split_addresses;
    for (const auto &[address, row] : zt::expected_rows(zt::decode_lines(image))) {
      zt::line_answer a = f.lookup(address);
      if (address >= outer && address < plain && row.line == 8) {
        EXPECT_EQ(a.function, "dl_inner");
        EXPECT_EQ(f.callers(), (std::vector<std::string>{"dl_middle /fx/src/dwarf-lines.c:12",
                                                         "dl_outer /fx/src/dwarf-lines.c:16"}));
        inner_rows++;
      }
      if (address >= branchy && address < branchy_end && row.line >= 25 && row.line <= 27) {
        EXPECT_EQ(a.function, "dl_split");
        std::vector<std::string> up = f.callers();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_TRUE(up[0] == "dl_branchy /fx/src/dwarf-lines.c:31" || up[0] == "dl_branchy /fx/src/dwarf-lines.c:33")
            << up[0];
        split_rows++;
        split_addresses.insert(address);
      }
    }
    EXPECT_GT(inner_rows, 0);
    EXPECT_GT(split_rows, 1);
    // Every range of a non-contiguous inlined dl_split answers with it.
    int second_ranges = 0;
    for (dwarf2_unit_rec *u = f.state()->main.units; u; u = u->older)
      for (uint32_t i = 0; i < u->func_count; i++) {
        dwarf2_func_rec *fn = &u->functions[i];
        const char *name = dwarf2_func_name(u, fn);
        if (dwarf2_func_tag(fn) != 0x1d || !name || std::string(name) != "dl_split") continue;
        for (uint32_t k = 1; k < dwarf2_func_range_count(fn); k++) {
          uint64_t low = dwarf2_func_range(u, fn, k).low;
          zt::line_answer a = f.lookup(low);
          EXPECT_EQ(a.function, "dl_split") << std::hex << low;
          std::vector<std::string> up = f.callers();  // dl_branchy, itself maybe inlined into _start
          ASSERT_FALSE(up.empty());
          EXPECT_EQ(up[0].rfind("dl_branchy ", 0), 0u) << up[0];
          second_ranges++;
        }
      }
    if (std::string(name).find("v5") != std::string::npos) EXPECT_GT(second_ranges, 0);
    // After a lookup outside inlined code, and after a failed one, there is
    // no caller.
    (void)f.lookup(plain);
    EXPECT_TRUE(f.callers().empty());
    (void)f.lookup(*split_addresses.begin());
    EXPECT_EQ(f.lookup_in(f.section(".data"), 1).result, 0);
    EXPECT_TRUE(f.callers().empty());
    // A lookup refused early (an alternate file in no object format)
    // leaves no chain either.
    (void)f.lookup(*split_addresses.begin());
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0;
    std::string text = std::string(ZAF_FIXTURE_DIR) + "/src/ar-text.txt";
    EXPECT_EQ(_zaf_dwarf2_locate_line_ext(f.get(), text.c_str(), f.symbols(), nullptr, f.section(".text"), 0, &file,
                                          &function, &line, nullptr, dwarf2_debug_section_names, &f.state()),
              0);
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
    EXPECT_TRUE(f.callers().empty());
  }
}

// dwz moved the shared types and the abstract inline functions into a
// partial unit on the first unit's line table: every address of .text
// answers as in the executable before dwz, with the inlined functions
// (named in the partial unit) and their callers.
TEST_F(Dwarf2Fixture, PartialUnitsFromDwz) {
  debug_file plain(fixture_path("dwz-v4-plain.elf")), dwz(fixture_path("dwz-v4.elf"));
  ASSERT_NE(plain.get(), nullptr);
  ASSERT_NE(dwz.get(), nullptr);
  zaf_sect *text = plain.section(".text");
  ASSERT_NE(text, nullptr);
  std::set<std::string> first_chains;
  uint64_t first = plain.address_of("dz_first"), second = plain.address_of("dz_second");
  for (uint64_t address = text->vma; address < text->vma + text->size; address += 2) {
    zt::line_answer want = plain.lookup(address), got = dwz.lookup(address);
    std::vector<std::string> want_up = plain.callers(), got_up = dwz.callers();
    SCOPED_TRACE(testing::Message() << std::hex << address);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.file, want.file);
    EXPECT_EQ(got.line, want.line);
    EXPECT_EQ(got.function, want.function);
    EXPECT_EQ(got_up, want_up);
    if (address >= first && address < second) {
      std::string chain = got.function;
      for (const std::string &up : got_up) chain += " < " + up;
      first_chains.insert(chain);
    }
  }
  // dz_first has dz_area inlined, and dz_width inlined in it.
  EXPECT_EQ(first_chains.count("dz_width < dz_area /fx/src/dwz-shared.h:18 < dz_first /fx/src/dwz-a.c:6"), 1u)
      << testing::PrintToString(first_chains);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// No row but inside a function symbol: result 2 and the symbol's name;
// outside every function: 0.
TEST_F(Dwarf2Fixture, SymbolTableFallback) {
  for (const char *name : kExecutables) {
    if (std::string(name).find("cxx") != std::string::npos) continue;
    SCOPED_TRACE(name);
    debug_file f(fixture_path(name));
    zt::line_answer a = f.lookup(f.address_of("dn_bare") + 4);
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.function, "dn_bare");
    EXPECT_EQ(a.line, 0u);
    // Without symbols nothing; nor in a data section without a symbol there.
    EXPECT_EQ(f.lookup(f.address_of("dn_bare") + 4, ".text", false).result, 0);
    EXPECT_EQ(f.lookup_in(f.section(".data"), 1).result, 0);
  }
}

// Symbol mode: a data symbol gives its variable's declaration (DWARF 4),
// also once the name tables exist; DWARF 5's indexed address gives none.
TEST_F(Dwarf2Fixture, DataSymbols) {
  debug_file f(fixture_path("dwarf-v4-O0.elf"));
  for (int round = 0; round < 120; round++) {
    SCOPED_TRACE(round);
    zt::line_answer a = f.lookup_symbol("dl_counter");
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.file, "/fx/src/dwarf-lines.c");
    EXPECT_EQ(a.line, 4u);
    a = f.lookup_symbol("dm_hidden");
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.line, 3u);
    EXPECT_EQ(a.file, "/fx/src/dwarf-more.c");
    // Address mode in .data switches to the symbol there.
    zaf_sym *table = f.symbol("dl_table");
    a = f.lookup_in(table->section, table->value);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.line, 5u);
    // A function symbol gives its declaration line.
    a = f.lookup_symbol("dl_plain");
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.line, 20u);
  }
  EXPECT_EQ(f.state()->name_table_state, 1);

  debug_file v5(fixture_path("dwarf-v5-O0.elf"));
  EXPECT_EQ(v5.lookup_symbol("dl_counter").result, 0);
  EXPECT_EQ(v5.lookup_symbol("dl_plain").line, 20u);
}

// The state is reused, rebuilt when a section its contents depend on moves
// and after release.  In an executable that is a section whose symbol gave
// a function its name: a section nothing was taken from may move under it.
TEST_F(Dwarf2Fixture, StateReuse) {
  debug_file f(fixture_path("dwarf-v4-O0.elf"));
  uint64_t plain = f.address_of("dl_plain");
  ASSERT_EQ(f.lookup(plain).line, 20u);
  dwarf2_reader_state *state = f.state();
  dwarf2_unit_rec *unit = state->main.units;
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(f.lookup(plain).line, 20u);
  EXPECT_EQ(f.state()->main.units, unit);

  zaf_sect *data = f.section(".data");
  data->vma += 0x100;
  zt::line_answer a = f.lookup(plain);
  EXPECT_EQ(a.line, 20u);
  EXPECT_EQ(a.function, "dl_plain");
  EXPECT_EQ(f.state()->main.units, unit);
  data->vma -= 0x100;

  debug_file cxx(fixture_path("dwarf-cxx-v5.elf"));
  uint64_t c_name = cxx.address_of("dc_plain_c");
  ASSERT_EQ(cxx.lookup(c_name).function, "dc_plain_c");
  unit = cxx.state()->main.units;
  ASSERT_NE(unit, nullptr);
  cxx.section(".data")->vma += 0x100;
  EXPECT_EQ(cxx.lookup(c_name).function, "dc_plain_c");
  EXPECT_EQ(cxx.state()->main.units, unit);
  zaf_sect *text = cxx.section(".text");
  text->vma += 0x100;
  (void)cxx.lookup(c_name);
  EXPECT_NE(cxx.state()->main.units, unit);  // read again
  text->vma -= 0x100;
  EXPECT_EQ(cxx.lookup(c_name).function, "dc_plain_c");

  _zaf_dwarf2_release_reader(f.get(), &f.state());
  EXPECT_EQ(f.state(), nullptr);
  EXPECT_EQ(f.lookup(plain).line, 20u);
  EXPECT_NE(f.state(), nullptr);
}

// In an object .text and .data both start at 0: a lookup spreads them and
// puts them back.
TEST_F(Dwarf2Fixture, ObjectSectionsSpreadDuringLookup) {
  debug_file f(fixture_path("dwarf-v4-le.o"));
  zaf_sect *text = f.section(".text"), *data = f.section(".data");
  ASSERT_EQ(text->vma, 0u);
  ASSERT_EQ(data->vma, 0u);
  zt::line_answer a = f.lookup_in(text, f.symbol("dl_plain")->value);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.line, 20u);
  EXPECT_EQ(text->vma, 0u);
  EXPECT_EQ(data->vma, 0u);
  dwarf2_reader_state *state = f.state();
  ASSERT_GT(state->adjusted_count, 1);
  bool data_moved = false;
  for (int32_t i = 0; i < state->adjusted_count; i++) {
    const dwarf2_adjusted_section &r = state->adjusted[i];
    if (r.section == text) EXPECT_EQ(r.adjusted_address, 0u);
    if (r.section == data) {
      uint64_t align = uint64_t{1} << data->align_power;
      EXPECT_GE(r.adjusted_address, text->size);
      EXPECT_EQ(r.adjusted_address % align, 0u);
      data_moved = true;
    }
  }
  EXPECT_TRUE(data_moved);
  // The second lookup reuses the state.
  EXPECT_EQ(f.lookup_in(text, f.symbol("dl_plain")->value).line, 20u);
  EXPECT_EQ(f.state(), state);
}

// The symbol table's function at an offset: ties, shortening and file
// symbols, through the ARM probe.
TEST_F(Dwarf2Fixture, SymtabFunctionAt) {
  debug_file f(fixture_path("dwarf-v4-O0.elf"));
  zaf_sect *text = f.section(".text");
  const char *file = nullptr, *function = nullptr;
  zaf_sym *plain = f.symbol("dl_plain");
  zaf_sym *got = _zaf_elf_symtab_function_at(f.get(), f.symbols(), text, plain->value + 2, &file, &function);
  EXPECT_EQ(got, plain);
  EXPECT_STREQ(function, "dl_plain");
  // A global after the second file symbol takes no file name.
  EXPECT_EQ(file, nullptr);
  // Cached answer.
  EXPECT_EQ(_zaf_elf_symtab_function_at(f.get(), f.symbols(), text, plain->value, nullptr, &function), plain);
  // Without symbols nothing.
  EXPECT_EQ(_zaf_elf_symtab_function_at(f.get(), nullptr, text, plain->value, nullptr, nullptr), nullptr);
  // In an object with one file symbol the name comes with it.
  debug_file o(fixture_path("dwarf-v4-le.o"));
  EXPECT_EQ(_zaf_elf_symtab_function_at(o.get(), o.symbols(), o.section(".text"), o.symbol("dl_plain")->value, &file,
                                        &function),
            o.symbol("dl_plain"));
  EXPECT_STREQ(file, "dwarf-lines.c");
}

}  // namespace
