// The test driver lays a program out as a linker's default layout does:
// archive members where their archive stands among the inputs, the
// archives of a group searched again until none adds a member, input
// sections gathered into output sections by name (constructor arrays by
// priority, one TLS block), one GOT that starts at _GLOBAL_OFFSET_TABLE_,
// the indirect functions' relocations in .rel.dyn between the bounds a
// static start-up reads, and the symbols such a layout defines when the
// program refers to them; a relocatable link keeps the debugging
// information, the comment and the stack note.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr uint32_t PT_TLS = 7, SHT_REL = 9, SHF_EXECINSTR = 4, R_ARM_IRELATIVE = 160;

class DriverLayout : public testing::Test {
 protected:
  // Links the program's inputs (the libraries in a group when asked) with
  // extra options.
  zt::run_result link(const std::string &out, const std::vector<std::string> &options, bool group = true,
                      const std::vector<std::string> &first = {zt::fixture("layout-start.o")}) {
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-o", out};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), first.begin(), first.end());
    if (group) args.push_back("--start-group");
    args.insert(args.end(), {zt::fixture("layout-lib1.a"), zt::fixture("layout-lib2.a")});
    if (group) args.push_back("--end-group");
    args.push_back(zt::fixture("layout-end.o"));
    return zt::run(ZAF_TEST_DRIVER, args);
  }

  void read(const std::string &path) {
    image = zt::read_file(path);
    h = zt::read_elf32(image);
    symbols.clear();
    for (const zt::elf32_symbol &s : zt::read_elf32_symbols(image, h)) symbols[s.name] = s;
  }
  const zt::elf32_section &section(const std::string &name) {
    const zt::elf32_section *s = zt::section_named(h, name);
    if (!s) {
      ADD_FAILURE() << "no section " << name;
      static const zt::elf32_section none{};
      return none;
    }
    return *s;
  }
  // The words of a section's contents.
  std::vector<uint32_t> words(const std::string &name) {
    const zt::elf32_section &s = section(name);
    std::vector<uint32_t> out;
    for (uint32_t at = 0; at + 4 <= s.size; at += 4) out.push_back(zt::get_u32(image, s.offset + at, false));
    return out;
  }
  uint32_t word_at(uint32_t address) {
    for (const zt::elf32_section &s : h.sections)
      if ((s.flags & 2) && s.type != 8 && address >= s.addr && address - s.addr + 4 <= s.size)
        return zt::get_u32(image, s.offset + (address - s.addr), false);
    ADD_FAILURE() << "nothing loaded at " << address;
    return 0;
  }

  zt::temp_dir dir;
  std::string image;
  zt::elf32_headers h;
  std::map<std::string, zt::elf32_symbol> symbols;
};

// Without the group, the member that only the second archive needs is not
// found; with it, the program links (an unbalanced group is refused).  The pieces of .init follow the
// inputs' order, the member's between the first object's and the last
// one's; .text.*, .rodata.*, .data.*, .bss.*, .tbss.* and the numbered
// constructor arrays join the sections of their kinds.  The collection of
// unused sections keeps .init and the constructor array, which nothing
// refers to.
TEST_F(DriverLayout, ArchivesAndGroupsKeepTheInputOrder) {
  const std::string out = dir.path() + "/program";
  zt::run_result r = link(out, {}, false);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("undefined reference to `back_in_first'"), std::string::npos) << r.err;
  // A group left open, or closed without being opened, is a usage error.
  for (const char *option : {"--start-group", "--end-group"}) {
    r = link(out, {}, true, {zt::fixture("layout-start.o"), option});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << option;
  }
  for (const bool collect : {false, true}) {
    SCOPED_TRACE(collect ? "unused sections collected" : "");
    r = link(out, collect ? std::vector<std::string>{"--gc-sections"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    read(out);
    EXPECT_EQ(words(".init"), (std::vector<uint32_t>{0xa0a0a0a0, 0xb1b1b1b1, 0xc2c2c2c2}));
    EXPECT_EQ(words(".init_array").size(), 3u);
    for (const zt::elf32_section &s : h.sections)
      for (const char *prefix : {".text.", ".rodata.", ".data.", ".bss.", ".tdata.", ".tbss.", ".init_array."})
        EXPECT_NE(s.name.rfind(prefix, 0), 0u) << s.name;
    for (const char *name : {"from_member", "in_second_archive", "back_in_first"})
      EXPECT_EQ(symbols.count(name), 1u) << name;
  }
}

// The constructor array in priority order, the unnumbered entry last; one
// .tbss after .tdata under one PT_TLS; one .got, its first word at
// _GLOBAL_OFFSET_TABLE_, where GOT offsets count from; the indirect
// function's R_ARM_IRELATIVE in .rel.dyn between __rel_iplt_start and
// __rel_iplt_end, on a .got slot holding the resolver; the referenced
// bounds and ends at their places, __ehdr_start at the file header;
// etext as the input defines it, and the unreferenced names undefined.
TEST_F(DriverLayout, SectionsAndSymbolsOfTheLayout) {
  const std::string out = dir.path() + "/program";
  const zt::run_result r = link(out, {});
  ASSERT_EQ(r.status, 0) << r.err;
  read(out);
  EXPECT_EQ(words(".init_array"), (std::vector<uint32_t>{0x101, 0x200, 0xffff}));

  const zt::elf32_section &tdata = section(".tdata"), &tbss = section(".tbss");
  EXPECT_EQ(tbss.size, 12u);
  const auto tls = std::find_if(h.segments.begin(), h.segments.end(), [](const auto &p) { return p.type == PT_TLS; });
  ASSERT_NE(tls, h.segments.end());
  EXPECT_EQ(tls->vaddr, tdata.addr);
  EXPECT_EQ(tls->filesz, tdata.size);
  EXPECT_EQ(tls->memsz, tbss.addr + tbss.size - tdata.addr);

  // The data words of layout-start.s, in .rodata: the GOT offset of
  // got_target, the GOT's address, then the layout's symbols in pairs.
  const std::vector<uint32_t> data = words(".rodata");
  ASSERT_EQ(data.size(), 13u);
  const zt::elf32_section &got = section(".got");
  EXPECT_EQ(zt::section_named(h, ".got.plt"), nullptr);
  EXPECT_EQ(zt::section_named(h, ".igot.plt"), nullptr);
  EXPECT_EQ(data[1], got.addr);
  EXPECT_EQ(symbols["_GLOBAL_OFFSET_TABLE_"].value, got.addr);
  EXPECT_EQ(word_at(data[1] + data[0]), symbols["got_target"].value);

  const zt::elf32_section &init_array = section(".init_array"), &relocs = section(".rel.dyn");
  EXPECT_EQ(data[2], init_array.addr);
  EXPECT_EQ(data[3], init_array.addr + init_array.size);
  EXPECT_EQ(data[4], data[5]);  // no .preinit_array
  EXPECT_EQ(relocs.type, SHT_REL);
  EXPECT_EQ(data[6], relocs.addr);
  EXPECT_EQ(data[7], relocs.addr + 8);
  ASSERT_EQ(relocs.size, 8u);
  EXPECT_EQ(zt::get_u32(image, relocs.offset + 4, false), R_ARM_IRELATIVE);
  const uint32_t slot = zt::get_u32(image, relocs.offset, false);
  EXPECT_GE(slot, got.addr);
  EXPECT_LT(slot, got.addr + got.size);
  EXPECT_EQ(word_at(slot), symbols["pick"].value);

  const zt::elf32_section &data_section = section(".data"), &bss = section(".bss");
  EXPECT_EQ(data[8], bss.addr);                          // __bss_start
  EXPECT_EQ(data[9], data_section.addr + data_section.size);  // _edata
  EXPECT_EQ(data[10], bss.addr + bss.size);              // _end
  uint32_t code_end = 0;
  for (const zt::elf32_section &s : h.sections)
    if (s.flags & SHF_EXECINSTR) code_end = std::max(code_end, s.addr + s.size);
  EXPECT_EQ(data[11], code_end);  // _etext
  const auto first_load = std::find_if(h.segments.begin(), h.segments.end(), [](const auto &p) { return p.type == 1; });
  ASSERT_NE(first_load, h.segments.end());
  EXPECT_EQ(first_load->offset, 0u);
  EXPECT_EQ(data[12], first_load->vaddr);  // __ehdr_start
  EXPECT_EQ(symbols["etext"].value, symbols["_start"].value + 12);
  for (const char *name : {"end", "__exidx_start", "__exidx_end", "__fini_array_start"})
    EXPECT_EQ(symbols.count(name), 0u) << name;
}

// A relocatable link keeps the debugging section with its relocation, the
// comment and the stack note, and keeps the input sections' names; the
// final link of its output lays the program out as before.
TEST_F(DriverLayout, RelocatableLinkKeepsWhatItIsGiven) {
  const std::string partial = dir.path() + "/partial.o";
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o", partial,
                                               zt::fixture("layout-start.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  read(partial);
  for (const char *name : {".debug_info", ".comment", ".note.GNU-stack", ".text.helper", ".tbss.first"})
    EXPECT_NE(zt::section_named(h, name), nullptr) << name;
  const zt::elf32_section &debug_relocs = section(".rel.debug_info");
  EXPECT_EQ(debug_relocs.type, SHT_REL);
  EXPECT_EQ(debug_relocs.size, 8u);
  ASSERT_LT(debug_relocs.info, h.sections.size());
  EXPECT_EQ(h.sections[debug_relocs.info].name, ".debug_info");
  EXPECT_EQ(image.substr(section(".comment").offset, 7), std::string("layout", 7));

  const std::string out = dir.path() + "/program";
  r = link(out, {}, true, {partial});
  ASSERT_EQ(r.status, 0) << r.err;
  read(out);
  EXPECT_EQ(words(".init"), (std::vector<uint32_t>{0xa0a0a0a0, 0xb1b1b1b1, 0xc2c2c2c2}));
  EXPECT_EQ(words(".init_array"), (std::vector<uint32_t>{0x101, 0x200, 0xffff}));
  EXPECT_EQ(section(".tbss").size, 12u);
}

}  // namespace
