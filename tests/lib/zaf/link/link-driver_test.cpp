// Links of clang objects (calls across objects, data pointers both ways, a
// common made larger by the other object, a weak function overridden, an
// archive pulled in member by member) by the test driver into the simple
// formats, checked field by field against the inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/zaf/file_support.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

using zt::read_file;

// The symbols of a "symbolsrec" file: name and address, in order.
std::vector<std::pair<std::string, uint64_t>> symbol_block(const std::string &text) {
  // The symbols stand between two lines starting with $$. Inside, "  start $8008" gives the name
  // start and the address 0x8008. Duplicates are kept, so that callers can count them.
  std::vector<std::pair<std::string, uint64_t>> symbols;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CR LF line ending in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("$$", 0) == 0) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The last " $" is taken because names may start with a dollar sign themselves: in "  $a.0
    // $8000" the first match would cut the name away.
    const size_t dollar = line.rfind(" $");
    if (line.rfind("  ", 0) != 0 || dollar == std::string::npos) continue;
    symbols.emplace_back(line.substr(2, dollar - 2), std::stoull(line.substr(dollar + 2), nullptr, 16));
  }
  return symbols;
}

class LinkDriverTest : public zt::zaf_test {
 protected:
  // Runs the driver in a process of its own and returns its status and error text unchecked, as
  // some tests expect a failure. The options go before -o and the inputs follow in the given
  // order, which also settles the layout.
  zt::run_result link(const std::string &vector, const std::string &out, std::vector<std::string> options = {},
                      std::vector<std::string> inputs = {"link-main.o", "link-helper.o", "link-chain.a"}) {
    std::vector<std::string> args = {"link", "-O", vector};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-o");
    args.push_back(dir.path() + "/" + out);
    for (const std::string &input : inputs) args.push_back(zt::fixture(input));
    return zt::run(ZAF_TEST_DRIVER, args);
  }

  std::map<std::string, uint64_t> symbols(std::vector<std::string> options = {}) {
    // EXPECT is used because ASSERT cannot return from a function with a value. After a failed
    // link the map may be empty or incomplete.
    zt::run_result r = link("symbolsrec", "image.sym", options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, uint64_t> by_name;
    // A name that occurs twice keeps its last address. Tests about duplicates go through
    // symbol_block instead.
    for (auto &[name, address] : symbol_block(read_file(dir.path() + "/image.sym"))) by_name[name] = address;
    return by_name;
  }

  // A file opened as an object of the named format (null: detected); it
  // stays open until the test ends.
  zaf_file *open_file(const std::string &path, const char *vector = nullptr) {
    zt::file_ptr file(zaf_open_input(path.c_str(), vector));
    // On failure the local owner closes the file on the way out, and only files that were
    // recognised are kept.
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    opened.push_back(std::move(file));
    return opened.back().get();
  }

  zt::temp_dir dir;
  // Declared after dir and so destroyed before it: the files are closed while the directory still
  // exists.
  std::vector<zt::file_ptr> opened;
};

// Reads a little-endian word from an image whose first byte is at 0x8000, highest byte first in
// the loop, so 78 56 34 12 gives 0x12345678. Past the end it returns a marker, which lets the
// comparison fail instead of reading outside the string.
uint32_t word_at(const std::string &image, uint64_t address) {
  uint32_t w = 0;
  const uint64_t at = address - 0x8000;
  if (at + 4 > image.size()) return 0xdeadbeef;
  for (int i = 3; i >= 0; i--) w = (w << 8) | static_cast<unsigned char>(image[at + i]);
  return w;
}

TEST_F(LinkDriverTest, FieldsAreRelocatedAndEveryOtherByteIsTheInputs) {
  // The addresses come from one link and the bytes from another, so the test relies on both
  // formats getting the same layout.
  std::map<std::string, uint64_t> at = symbols();
  for (const char *name : {"start", "chosen", "helper", "main_data", "main_ptr", "helper_data", "helper_ptr",
                           "shared_common", "chain_a", "chain_b", "chain_c", "twice"})
    ASSERT_EQ(at.count(name), 1u) << name;
  // The check above matters: indexing the map with a missing name would quietly give the address
  // 0.
  zt::run_result r = link("binary", "image.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = read_file(dir.path() + "/image.bin");

  // The layout: sections in order of first use from 0x8000.
  const uint64_t main_text = at["start"] - 8;
  EXPECT_EQ(main_text, 0x8000u);
  const uint64_t helper_text = at["helper"] - 8;
  EXPECT_EQ(at["chosen"], helper_text);  // the strong definition
  EXPECT_EQ(at["twice"], main_text + 0x60);
  const uint64_t main_data = at["main_data"];
  const uint64_t helper_data = at["helper_data"];

  // place is the output address of a 4-byte word that the link had to fill in. branch tells a call
  // instruction from a plain address.
  struct field {
    uint64_t place;
    const char *symbol;
    bool branch;
  };
  const field fields[] = {
      {main_text + 0x18, "helper", true},       {main_text + 0x1c, "twice", true},
      {main_text + 0x24, "chosen", true},       {main_text + 0x48, "chain_a", true},
      {main_text + 0x54, "main_data", false},   {main_text + 0x58, "shared_common", false},
      {main_text + 0x5c, "main_ptr", false},    {main_data + 4, "helper_data", false},
      {helper_text + 0x24, "helper_data", false}, {helper_text + 0x28, "shared_common", false},
      {helper_data + 4, "main_data", false},
  };
  for (const field &f : fields) {
    SCOPED_TRACE(f.symbol);
    const uint32_t word = word_at(image, f.place);
    const uint64_t s = at[f.symbol];
    if (f.branch) {
      // An ARM call that is always executed has 0xeb as its top byte. The low 24 bits count words
      // from the place plus 8: from 0x8018 to 0x8078 that is 0x58 / 4 = 0x16. Backward calls wrap,
      // and the mask keeps the low 24 bits of the negative distance.
      EXPECT_EQ(word >> 24, 0xebu);
      EXPECT_EQ(word & 0xffffff, ((s - f.place - 8) >> 2) & 0xffffff);
    } else {
      EXPECT_EQ(word, s);  // S + A, the addend 0
    }
  }
  // The rest of the code is the input's.
  zaf_file *main = open_file(zt::fixture("link-main.o"));
  ASSERT_NE(main, nullptr);
  zaf_sect *text = zaf_find_section(main, ".text");
  unsigned char *bytes = nullptr;
  // The buffer is allocated by the call and freed by the test.
  ASSERT_TRUE(zaf_malloc_and_get_section(main, text, &bytes));
  for (uint64_t i = 0; i < text->size; i++) {
    bool relocated = false;
    // A byte is skipped if it lies in any of the 4-byte fields. The loop can index the image with
    // i directly only because this code is placed first, at 0x8000.
    for (const field &f : fields) relocated |= f.place <= main_text + i && main_text + i < f.place + 4;
    if (!relocated) EXPECT_EQ(static_cast<unsigned char>(image[i]), bytes[i]) << i;
  }
  free(bytes);
}

TEST_F(LinkDriverTest, EveryTextFormatHoldsTheSameImage) {
  zt::run_result r = link("binary", "image.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = read_file(dir.path() + "/image.bin");
  for (const char *vector : {"srec", "symbolsrec", "ihex", "tekhex"}) {
    SCOPED_TRACE(vector);
    const std::string name = std::string("image.") + vector;
    r = link(vector, name);
    ASSERT_EQ(r.status, 0) << r.err;
    // The format is named rather than detected, so each file is read back by the reader that
    // matches its writer.
    zaf_file *file = open_file(dir.path() + "/" + name, vector);
    ASSERT_NE(file, nullptr);
    // Adds up the image bytes found in the sections. Comparing each section alone would not show
    // that some part of the image was left out.
    uint64_t covered = 0;
    for (zaf_sect *s = file->sections; s; s = s->next) {
      unsigned char *bytes = nullptr;
      ASSERT_TRUE(zaf_malloc_and_get_section(file, s, &bytes)) << s->name;
      // Tektronix records may run past the last byte, or describe the
      // sections without contents: zeros.
      const uint64_t start = std::min<uint64_t>(s->vma - 0x8000, image.size());
      // The start is clamped to the image's size, so a section lying wholly beyond the image has 0
      // bytes within it and must consist of zeros.
      const uint64_t within = std::min<uint64_t>(s->size, image.size() - start);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), within), image.substr(start, within));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes) + within, s->size - within),
                std::string(s->size - within, '\0'));
      covered += within;
      free(bytes);
    }
    EXPECT_EQ(covered, image.size());
  }
}

TEST_F(LinkDriverTest, StripAndDiscardSettings) {
  const std::set<std::string> globals = {"start",   "chosen",  "helper",  "main_data", "main_ptr", "helper_data",
                                         "helper_ptr", "shared_common", "chain_a", "chain_b", "chain_c"};
  // kept_globals lists names that survive even though globals_kept is false. The local symbol
  // checked is twice.
  struct setting {
    std::vector<std::string> options;
    bool globals_kept;
    bool local_kept;
    std::set<std::string> kept_globals;
  };
  const setting settings[] = {
      {{}, true, true, {}},
      {{"--strip", "1"}, true, true, {}},
      {{"--strip", "2", "--keep", "start", "--keep", "shared_common"}, false, false, {"start", "shared_common"}},
      {{"--strip", "3"}, false, false, {}},
      {{"--discard", "1"}, true, true, {}},
      {{"--discard", "2"}, true, true, {}},
      {{"--discard", "3"}, true, false, {}},
  };
  for (const setting &s : settings) {
    SCOPED_TRACE(testing::PrintToString(s.options));
    zt::run_result r = link("symbolsrec", "image.sym", s.options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Counts occurrences, so a symbol written twice fails just as a missing one does.
    std::map<std::string, int> count;
    for (auto &[name, address] : symbol_block(read_file(dir.path() + "/image.sym"))) count[name]++;
    for (const std::string &g : globals) {
      // With --strip 2 and two --keep options, only start and shared_common are expected among the
      // globals, once each, and the local is gone. With --discard 3 it is the other way round: the
      // globals stay and the local goes.
      const bool kept = s.globals_kept || s.kept_globals.count(g);
      EXPECT_EQ(count[g], kept ? 1 : 0) << g;  // written once, or not at all
    }
    EXPECT_EQ(count["twice"], s.local_kept ? 1 : 0);
    EXPECT_GT(count["$a.0"], 0);  // mapping symbols are always kept
  }
}

TEST_F(LinkDriverTest, AThinArchiveMemberThatIsGoneEndsTheLink) {
  const std::string member = dir.write("gone.o", zt::fixture_bytes("link-chain-a.o"));
  const std::string thin = dir.path() + "/thin.a";
  // The T makes a thin archive, which records the path of the member and not its contents. That is
  // why deleting the object afterwards breaks the archive.
  zt::run_result made = zt::run(ZAF_LLVM_AR, {"rcsT", thin, member});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(unlink(member.c_str()), 0);
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-o", dir.path() + "/x.srec", zt::fixture("link-main.o"),
                                zt::fixture("link-helper.o"), thin});
  EXPECT_EQ(r.status, 1);
  // The message names both the archive and the member. The system's reason after the last colon is
  // left out of the comparison.
  EXPECT_NE(r.err.find("driver: " + thin + "(" + member + "): error opening thin archive member: "),
            std::string::npos)
      << r.err;
}

TEST_F(LinkDriverTest, UndefinedReferencesFailTheLink) {
  // The archive that defines chain_a is missing from the inputs.
  zt::run_result r = link("srec", "image.srec", {}, {"link-main.o", "link-helper.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("undefined reference to `chain_a'"), std::string::npos) << r.err;
}

// The fixture with the binding of its symbol name changed (st_info's high
// half), written below the test's directory.
std::string with_binding(const zt::temp_dir &dir, const std::string &fixture, const std::string &name,
                         unsigned binding) {
  std::string image = zt::fixture_bytes(fixture);
  const zt::elf32_headers h = zt::read_elf32(image);
  // The symbol table's link field is the index of the section holding its names.
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  const zt::elf32_section &strtab = h.sections.at(symtab->link);
  // A symbol entry has 16 bytes, with the name's offset in the first four and st_info at byte 12.
  // The low half of st_info, the type, is kept: binding 13 with type 1 gives 0xd1. Every entry of
  // that name is changed, and if there is none the copy is written unaltered.
  for (uint32_t at = symtab->offset; at + 16 <= symtab->offset + symtab->size; at += 16) {
    uint32_t name_offset = 0;
    memcpy(&name_offset, image.data() + at, 4);
    if (image.c_str() + strtab.offset + name_offset == name)
      image[at + 12] = static_cast<char>((binding << 4) | (image[at + 12] & 0xf));
  }
  return dir.write("patched.o", image);
}

TEST_F(LinkDriverTest, ASymbolOfAnUnknownBindingIsNotOutput) {
  // A defined symbol bound neither local, global, weak nor unique (13, the first
  // for processors) takes no part in the link and is not output.
  const std::string patched = with_binding(dir, "link-fuzz-strong.o", "_GLOBAL__I_fixed", 13);
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "symbolsrec", "-o", dir.path() + "/image.sym",
                                               zt::fixture("link-fuzz-fixed.o"), patched});
  ASSERT_EQ(r.status, 0) << r.err;
  int count = 0;
  // Adds 1 for each match, so a second definition in the output would be noticed.
  for (auto &[name, address] : symbol_block(read_file(dir.path() + "/image.sym"))) count += name == "_GLOBAL__I_fixed";
  EXPECT_EQ(count, 1);  // the weak definition, from the table
}

TEST_F(LinkDriverTest, AStrongConstructorListOverAWeakOneLinks) {
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "symbolsrec", "-o", dir.path() + "/image.sym",
                                               zt::fixture("link-fuzz-fixed.o"), zt::fixture("link-fuzz-strong.o")});
  // Two definitions of the same name must not fail the link when one is weak.
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, uint64_t> at;
  for (auto &[name, address] : symbol_block(read_file(dir.path() + "/image.sym"))) at[name] = address;
  // A missing name would give 0 here, so this checks both that the symbol was written and that it
  // has an address.
  EXPECT_NE(at["_GLOBAL__I_fixed"], 0u);
  EXPECT_NE(at["fuzz_ref"], 0u);
}

}  // namespace
