// locus run by path on an executable whose allocated sections overlap:
// an address is asked of the sections that hold it in the order of the
// section list until one answers, whatever their addresses and sizes
// (equal starts, one section nested in another, empty and unallocated
// sections, a section ending at the top of the address space).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/elf32_image.h"
#include "support/run.h"

namespace {

using bytes = std::string;

bytes u8(unsigned v) { return bytes(1, static_cast<char>(v)); }
bytes u16(unsigned v) { return u8(v & 0xff) + u8(v >> 8); }
bytes u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }

struct section_spec {
  const char *name;
  uint32_t flags;  // SHF_ALLOC 2, SHF_EXECINSTR 4
  uint32_t addr;
  uint32_t size;
  const char *function;  // a function symbol covering the section, or null
};

// Sections in list order, each with no symbol or one global function
// that covers it; NOBITS sections, so sizes cost no bytes.
bytes executable(const std::vector<section_spec> &sections) {
  zt::elf32_builder b(false, 2, 40);
  bytes strtab(1, '\0'), symtab(16, '\0');
  for (const section_spec &s : sections) {
    uint32_t index = b.add(s.name, 8, s.flags, "", 0, 0, 4, 0, s.addr, s.size);
    if (!s.function) continue;
    symtab += u32(static_cast<uint32_t>(strtab.size())) + u32(s.addr) + u32(s.size) + u8(0x12) + u8(0) + u16(index);
    strtab += bytes(s.function) + '\0';
  }
  uint32_t strings = b.add(".strtab", 3, 0, strtab);
  b.add(".symtab", 2, 0, symtab, strings, 1, 4, 16);
  return b.build();
}

// The same again after a hundred sections that all hold 0x3000 and answer
// nothing, too many nested ones for the segments of the sections: then
// 0x3000 finds the one that answers after them.
TEST(LocusSections, OverlappingSectionsAskedInListOrder) {
  const std::vector<section_spec> sections = {
      {".plain", 6, 0x1000, 0x100, nullptr},      // holds 0x1000-0x10ff, answers nothing
      {".unalloc", 0, 0x1000, 0x100, "unalloc"},   // not allocated: never asked
      {".empty", 6, 0x1040, 0, "empty"},           // holds nothing
      {".inner", 6, 0x1080, 0x10, "inner"},        // nested in the two around it
      {".outer", 6, 0x1000, 0x100, "outer"},
      {".twin", 6, 0x1000, 0x100, "twin"},         // same place as .outer, later in the list
      {".high", 6, 0x2000, 0x20, "high"},
      {".top", 6, 0xfffffff0, 0x10, "top"},        // ends at the top of the address space
  };
  const std::string queries =
      "fff\n1000\n1040\n107f\n1080\n108f\n1090\n10ff\n1100\n1fff\n2000\n201f\n2020\nffffffef\nfffffff0\n"
      "ffffffff\n1084\n0\n3000\n3008\n3010\n";
  const std::string answers =
      "?? ??:0\n"                                       // fff
      "outer at ??:?\nouter at ??:?\nouter at ??:?\n"    // 1000 1040 107f
      "inner at ??:?\ninner at ??:?\n"                   // 1080 108f
      "outer at ??:?\nouter at ??:?\n"                   // 1090 10ff
      "?? ??:0\n?? ??:0\n"                              // 1100 1fff
      "high at ??:?\nhigh at ??:?\n?? ??:0\n"             // 2000 201f 2020
      "?? ??:0\ntop at ??:?\ntop at ??:?\n"               // ffffffef fffffff0 ffffffff
      "inner at ??:?\n?? ??:0\n";                       // 1084 0
  std::vector<section_spec> crowded = sections;
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) names.push_back(".nested" + std::to_string(i));
  for (int i = 0; i < 100; i++) crowded.push_back({names[i].c_str(), 6, 0x3000, 0x400 - 4u * i, nullptr});
  crowded.push_back({".late", 6, 0x3000, 0x10, "late"});
  struct {
    const char *what;
    const std::vector<section_spec> &sections;
    std::string tail;  // the answers at 3000 3008 3010
  } cases[] = {
      {"few sections", sections, "?? ??:0\n?? ??:0\n?? ??:0\n"},
      {"many nested sections", crowded, "late at ??:?\nlate at ??:?\n?? ??:0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::temp_dir dir;
    dir.write("overlap.elf", executable(c.sections));
    zt::run_options opts;
    opts.cwd = dir.path();
    opts.argv0 = "locus";
    opts.env = {{"TAVEXTARGET", std::nullopt}, {"POSIXLY_CORRECT", std::nullopt}, {"LC_ALL", "C"}};
    opts.stdin_data = queries;
    zt::run_result r = zt::run(zt::bin("locus"), {"-f", "-p", "-e", "overlap.elf"}, opts);
    EXPECT_EQ(r.out, answers + c.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
