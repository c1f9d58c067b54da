// The symbol table's function at an offset: the answers of the index
// compared with a plain walk of the symbols in table order, lookup after
// lookup (the cache the answers leave decides later ones), on tables with
// ties at one start, sizes that run into later starts in either table
// order, file symbols, and symbols of other sections at the same
// addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/zaf/dwarf/dwarf_support.h"
#include "support/elf32_image.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

using bytes = std::string;

// The helpers put the low byte first, so u32(0x1040) gives the bytes 40 10 00 00.
bytes u8(unsigned v) { return bytes(1, static_cast<char>(v)); }
bytes u16(unsigned v) { return u8(v & 0xff) + u8(v >> 8); }
bytes u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }

// The first three values index both the section array in executable() and the one in compare().
// ABS lies past the end of both, so it may appear in a symbol_spec but not in a probe.
enum : unsigned { TEXT, TEXT2, TEXT3, ABS };
// Bindings already sit in the high four bits of the info byte, so a plain OR with a type completes
// it: GLOBAL | FUNC is 0x12.
constexpr unsigned LOCAL = 0x00, GLOBAL = 0x10, WEAK = 0x20;
constexpr unsigned NOTYPE = 0, OBJECT = 1, FUNC = 2, FILE_SYM = 4;

struct symbol_spec {
  std::string name;
  uint32_t value;
  uint32_t size;
  unsigned info;  // binding | type
  unsigned section;
};

// An executable whose .text and .text2 both lie at 0x1000 (0x200 bytes)
// and whose .text3 follows at 0x1200, with the symbols in table order.
bytes executable(const std::vector<symbol_spec> &symbols) {
  zt::elf32_builder b(false, 2, 40);
  uint32_t index[3];
  index[TEXT] = b.add(".text", 1, 0x6, bytes(0x200, '\0'), 0, 0, 4, 0, 0x1000);
  index[TEXT2] = b.add(".text2", 1, 0x6, bytes(0x200, '\0'), 0, 0, 4, 0, 0x1000);
  index[TEXT3] = b.add(".text3", 1, 0x6, bytes(0x200, '\0'), 0, 0, 4, 0, 0x1200);
  // ELF reserves symbol 0 and name offset 0, hence the 16 zero bytes and the leading NUL.
  bytes strtab(1, '\0'), symtab(16, '\0');
  for (const symbol_spec &s : symbols) {
    uint32_t shndx = s.section == ABS ? 0xfff1 : index[s.section];
    // The name offset is the size of strtab before the name is appended, so this line must come
    // before the next. With names "x" and "f" the offsets are 1 and 3.
    symtab += u32(static_cast<uint32_t>(strtab.size())) + u32(s.value) + u32(s.size) + u8(s.info) + u8(0) + u16(shndx);
    strtab += s.name + '\0';
  }
  uint32_t strings = b.add(".strtab", 3, 0, strtab);
  b.add(".symtab", 2, 0, symtab, strings, 1, 4, 16);
  return b.build();
}

// The walk over the symbols in table order, with the cache it keeps.
struct walk_cache {
  // Start and size are offsets within the section. The size may be less than the symbol's own,
  // because walk() cuts it at a later start. A null function means there is no answer to reuse.
  zaf_sect *section = nullptr;
  zaf_sym *function = nullptr;
  const char *file_name = nullptr;
  uint64_t size = 0, start = 0;
};

bool typed(const zaf_sym *s) { return elf_st_type(elf_symbol_of(s)->internal.info) != STT_NOTYPE; }

zaf_sym *walk(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset, walk_cache &c) {
  // A hit skips the walk, so earlier probes influence later answers. In the first case of
  // TiesSizesAndOrder, probe 0x50 leaves f with the range 0x40 to 0x80, and 0x70 then answers f.
  // After 0x90 has moved the cache to y, the same 0x70 walks again and answers x.
  if (c.section == section && c.function && c.start <= offset && offset < c.start + c.size) return c.function;
  c = {section, nullptr, nullptr, 0, 0};
  const char *file_symbol = nullptr;
  // 0 until an ordinary symbol appears, 1 after that, and 2 once a file symbol follows an ordinary
  // one. File symbols at the head of the table leave it at 0.
  int seen = 0;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *sym = *sp;
    if (sym->flags & ZAF_SYM_FILE) {
      // A file symbol with an empty name clears the current file instead of keeping the previous
      // one.
      file_symbol = *sym->name ? sym->name : nullptr;
      if (seen == 1) seen = 2;
      continue;
    }
    if (seen == 0) seen = 1;
    uint64_t start = 0;
    // A size of 0 means the symbol is no candidate for this section. It has still counted towards
    // seen above.
    uint64_t size = zaf_elf_backend(file)->maybe_function_symbol(sym, section, &start);
    if (size == 0) continue;
    if (start > offset) {
      // Only a best already found can be cut, so table order matters. For offset 0x50, x at 0x60
      // comes before f and cuts nothing, while y at 0x80 comes after and reduces f from 0x100 to
      // 0x40.
      if (c.function && c.start < start && start < c.start + c.size) c.size = start - c.start;
      continue;
    }
    // The nearest start at or below the offset wins even if its size ends short of it. That is why
    // x, covering 0x60 to 0x64, can answer 0x70.
    bool replace = !c.function || start > c.start;
    if (c.function && start == c.start) {
      // At equal starts, if the best does not reach the offset, the larger size wins. If it does,
      // a rival must reach it too before kind and size are weighed: at 0x8 small (0x10) beats big
      // (0x40), but tiny (4) is passed over.
      if (offset >= c.start + c.size) {
        replace = size > c.size;
      } else if (offset < start + size) {
        bool func = sym->flags & ZAF_SYM_FUNC, best_func = c.function->flags & ZAF_SYM_FUNC;
        if (func != best_func) replace = func;
        else if (typed(sym) != typed(c.function)) replace = typed(sym);
        else replace = size < c.size;
      }
    }
    if (!replace) continue;
    c.function = sym;
    c.size = size;
    c.start = start;
    // Once seen is 2, only local symbols take the file name, since a global can no longer be tied
    // to one file. With a.c, t1, b.c, t3 in that order, global t1 gets a.c and global t3 gets
    // none.
    c.file_name = file_symbol && (seen != 2 || (sym->flags & ZAF_SYM_LOCAL)) ? file_symbol : nullptr;
  }
  return c.function;
}

struct probe {
  unsigned section;
  uint32_t offset;
};

// Asks the library and the walk the same questions in the same order.
void compare(const std::vector<symbol_spec> &symbols, const std::vector<probe> &probes,
             const std::vector<const char *> &expected = {}) {
  zt::debug_file f(executable(symbols), true);
  ASSERT_NE(f.get(), nullptr);
  zaf_sect *sections[3] = {f.section(".text"), f.section(".text2"), f.section(".text3")};
  // One cache serves the whole run of probes, as the library's own does, so both sides carry the
  // same history from probe to probe.
  walk_cache c;
  for (size_t i = 0; i < probes.size(); i++) {
    const probe &p = probes[i];
    SCOPED_TRACE(testing::Message() << "probe " << i << ": section " << p.section << " offset 0x" << std::hex
                                    << p.offset);
    const char *file = "unset", *function = "unset";
    zaf_sym *got = _zaf_elf_symtab_function_at(f.get(), f.symbols(), sections[p.section], p.offset, &file, &function);
    zaf_sym *want = walk(f.get(), f.symbols(), sections[p.section], p.offset, c);
    // Pointers are compared, so two symbols sharing a name still count as different. A mismatch
    // ends the run, because later answers depend on this one.
    ASSERT_EQ(got, want);
    if (i < expected.size()) EXPECT_STREQ(got ? got->name : nullptr, expected[i]);
    if (!want) continue;
    EXPECT_STREQ(function, want->name);
    EXPECT_EQ(zt::text_or_empty(file), zt::text_or_empty(c.file_name));
    const elf_symtab_func_cache *cache = zaf_elf_data(f.get())->func_cache;
    // A wrong cached range could go unnoticed here and only spoil a later probe, so it is checked
    // at once.
    EXPECT_EQ(cache->start, c.start);
    EXPECT_EQ(cache->size, c.size);
  }
}

TEST(ElfSymtabFunction, TiesSizesAndOrder) {
  struct Case {
    const char *what;
    std::vector<symbol_spec> symbols;
    std::vector<probe> probes;
    std::vector<const char *> expected;
  } cases[] = {
      {"a later start listed before the best leaves its size; listed after, it shortens it",
       {{"x", 0x1060, 4, GLOBAL | FUNC, TEXT}, {"f", 0x1040, 0x100, GLOBAL | FUNC, TEXT},
        {"y", 0x1080, 4, GLOBAL | FUNC, TEXT}},
       {{TEXT, 0x50}, {TEXT, 0x70}, {TEXT, 0x7c}, {TEXT, 0x90}, {TEXT, 0x70}, {TEXT, 0x50}, {TEXT, 0x7f}},
       {"f", "f", "f", "y", "x", "f", "f"}},
      {"ties at one start: function, then typed, then smaller; a size beyond the offset first",
       {{"big", 0x1000, 0x40, GLOBAL | FUNC, TEXT}, {"label", 0x1000, 0x40, GLOBAL | NOTYPE, TEXT},
        {"small", 0x1000, 0x10, GLOBAL | FUNC, TEXT}, {"tiny", 0x1000, 4, LOCAL | NOTYPE, TEXT},
        {"next", 0x1100, 0x100, GLOBAL | FUNC, TEXT}, {"cut", 0x1180, 0x20, GLOBAL | FUNC, TEXT}},
       {{TEXT, 0x8}, {TEXT, 0x2}, {TEXT, 0x20}, {TEXT, 0x60}, {TEXT, 0x140}, {TEXT, 0x1a0}, {TEXT, 0x1f0}},
       {"small", "small", "big", "big", "next", "cut", "cut"}},
      {"symbols of a section at the same address, and of none, answer only for theirs",
       {{"a.c", 0, 0, LOCAL | FILE_SYM, ABS}, {"t2", 0x1000, 0x100, LOCAL | FUNC, TEXT2},
        {"t1", 0x1010, 0x10, GLOBAL | FUNC, TEXT}, {"b.c", 0, 0, LOCAL | FILE_SYM, ABS},
        {"t2b", 0x1020, 0x10, LOCAL | FUNC, TEXT2}, {"data", 0x1000, 0x100, GLOBAL | OBJECT, TEXT},
        {"t3", 0x1200, 0x10, GLOBAL | FUNC, TEXT3}},
       {{TEXT, 0x5}, {TEXT, 0x15}, {TEXT2, 0x15}, {TEXT2, 0x25}, {TEXT, 0x25}, {TEXT3, 0x0}, {TEXT3, 0x40}},
       {nullptr, "t1", "t2", "t2b", "t1", "t3", "t3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    compare(c.symbols, c.probes, c.expected);
  }
}

// Many small tables drawn from few starts and sizes, so that ties, nested
// sizes and order matter, each asked a run of offsets.
TEST(ElfSymtabFunction, DrawnTablesMatchTheWalk) {
  uint64_t seed = 0x2545f4914f6cdd1d;
  auto draw = [&seed](uint32_t n) {
    // The product wraps modulo 2^64. The low bits of such a generator repeat quickly, so the draw
    // uses the high ones. n must not be 0.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>((seed >> 33) % n);
  };
  const uint32_t starts[] = {0, 0x10, 0x10, 0x20, 0x30, 0x40, 0x80, 0x100};
  const uint32_t sizes[] = {0, 1, 4, 0x10, 0x18, 0x40, 0x100, 0x300};
  const unsigned types[] = {FUNC, FUNC, NOTYPE, OBJECT};
  const unsigned bindings[] = {LOCAL, GLOBAL, GLOBAL, WEAK};
  const char *files[] = {"f1.c", "f2.c", ""};
  for (int table = 0; table < 300; table++) {
    SCOPED_TRACE(testing::Message() << "table " << table);
    std::vector<symbol_spec> symbols;
    uint32_t count = 1 + draw(24);
    for (uint32_t i = 0; i < count; i++) {
      if (draw(6) == 0) {
        symbols.push_back({files[draw(3)], 0, 0, LOCAL | FILE_SYM, ABS});
        continue;
      }
      unsigned section = draw(4) == 0 ? TEXT2 : draw(5) == 0 ? TEXT3 : TEXT;
      // Symbols hold addresses while probes hold section offsets, so only symbols get a base.
      uint32_t base = section == TEXT3 ? 0x1200 : 0x1000;
      symbols.push_back({"s" + std::to_string(i), base + starts[draw(8)] + (draw(4) == 0 ? 1 : 0), sizes[draw(8)],
                         bindings[draw(4)] | types[draw(4)], section});
    }
    std::vector<probe> probes;
    for (int k = 0; k < 40; k++) {
      unsigned section = draw(3) == 0 ? TEXT2 : draw(4) == 0 ? TEXT3 : TEXT;
      probes.push_back({section, draw(0x140)});
    }
    compare(symbols, probes);
    // A fatal assertion leaves compare() only, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

// Another symbol array for the same file is indexed afresh.
TEST(ElfSymtabFunction, AnotherSymbolArray) {
  zt::debug_file f(executable({{"one", 0x1000, 0x10, GLOBAL | FUNC, TEXT}, {"two", 0x1010, 0x10, GLOBAL | FUNC, TEXT}}),
                   true);
  zaf_sect *text = f.section(".text");
  const char *function = nullptr;
  ASSERT_NE(_zaf_elf_symtab_function_at(f.get(), f.symbols(), text, 0x14, nullptr, &function), nullptr);
  EXPECT_STREQ(function, "two");
  // The array needs its own null end, and its one symbol still belongs to f.
  zaf_sym *first_only[] = {f.symbols()[0], nullptr};
  // Offset 0x14 lies inside "two", which this array lacks, so an index or cached answer kept from
  // the first lookup would show up here. "one" ends at 0x10 but has the nearest start.
  for (uint64_t offset : {0x4, 0x14}) {
    ASSERT_NE(_zaf_elf_symtab_function_at(f.get(), first_only, text, offset, nullptr, &function), nullptr);
    EXPECT_STREQ(function, "one");
  }
}

}  // namespace
