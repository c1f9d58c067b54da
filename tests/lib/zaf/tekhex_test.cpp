// Tektronix extended hex: files made record by record by the fixture
// script, read through the library and by size and strings; records the
// reader refuses; files written from sections and symbols, every record's
// checksum checked here, and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/output_support.h"
#include "support/run.h"
#include "zaf/targets.h"

namespace {

using zt::out_section;
using zt::out_symbol;
using symbol = zt::read_image::symbol;

zt::run_result run_tool(const char *program, const std::vector<std::string> &args) {
  return zt::run_in_fixtures(program, args);
}

class TekhexTest : public zt::recording_test {};

// ---- Reading ----------------------------------------------------------------------------------------------------

struct want_section {
  std::string name;
  uint64_t size, vma;
  uint32_t flags;
};

TEST_F(TekhexTest, FilesReadAsSectionsAndSymbols) {
  struct read_case {
    const char *file;
    std::vector<want_section> sections;
    std::vector<symbol> symbols;
  };
  const uint32_t loaded = zt::loaded;
  const read_case cases[] = {
      {"tekhex-section.tek", {{"demo", 0x100, 0, loaded}}, {{"abs", "*ABS*", 0x1234, ZAF_SYM_GLOBAL}}},
      {"tekhex-split.tek",
       {{".text", 0x40, 0x1000, loaded | ZAF_SECT_CODE}, {".text", 0, 0, loaded | ZAF_SECT_DATA}},
       {{"start", ".text", 0x1000, ZAF_SYM_GLOBAL},
        {"loop", ".text", 0x1010, ZAF_SYM_GLOBAL},
        {"table", ".text", 0x1030, ZAF_SYM_GLOBAL}}},
      {"tekhex-zeros.tek", {{"zero", 0x20, 0x200, loaded}}, {}},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.file);
    zt::read_image image = zt::read_object(zt::fixture(c.file), nullptr);
    ASSERT_TRUE(image.ok) << zaf_last_error();
    EXPECT_EQ(image.target, "tekhex");
    ASSERT_EQ(image.sections.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); i++) {
      EXPECT_EQ(image.names[i], c.sections[i].name);
      EXPECT_EQ(image.sections[i].bytes.size(), c.sections[i].size);
      EXPECT_EQ(image.sections[i].vma, c.sections[i].vma);
      EXPECT_EQ(image.sections[i].flags, c.sections[i].flags);
    }
    EXPECT_EQ(image.symbols, c.symbols);
    EXPECT_EQ(image.start, 0u);
  }
  std::string demo(0x100, '\0');
  demo.replace(0x40, 23, "Hello, tekhex text here");
  EXPECT_EQ(zt::read_object(zt::fixture("tekhex-section.tek"), nullptr).sections.at(0).bytes, demo);
  EXPECT_EQ(zt::read_object(zt::fixture("tekhex-zeros.tek"), nullptr).sections.at(0).bytes, std::string(32, '\0'));
  // The table symbol lies in the second ".text".
  zt::file_ptr file(zaf_open_input(zt::fixture("tekhex-split.tek").c_str(), nullptr));
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  zaf_sym *table[4];
  ASSERT_EQ(file->target->read_symbols(file.get(), table), 3);
  EXPECT_EQ(table[2]->section, file->sections->next);
  EXPECT_EQ(table[3], nullptr);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(TekhexTest, SizeAndStringsReadTheSections) {
  zt::run_result size = run_tool("size", {"-A", "tekhex-split.tek"});
  EXPECT_EQ(size.status, 0) << size.err;
  EXPECT_EQ(size.out,
            "tekhex-split.tek  :\n"
            "section   size   addr\n"
            ".text     64   4096\n"
            ".text      0      0\n"
            "Total     64\n\n\n");
  // The code part counts as text.
  zt::run_result berkeley = run_tool("size", {"tekhex-split.tek"});
  EXPECT_EQ(berkeley.status, 0) << berkeley.err;
  EXPECT_EQ(berkeley.out,
            "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
            "     64\t      0\t      0\t     64\t     40\ttekhex-split.tek\n");
  zt::run_result strings = run_tool("strings", {"-d", "tekhex-section.tek"});
  EXPECT_EQ(strings.status, 0) << strings.err;
  EXPECT_EQ(strings.out, "Hello, tekhex text here\n");
}

// Texts the reader takes or refuses as a whole; nothing is reported.
TEST_F(TekhexTest, RecordsTheReaderRefuses) {
  struct pass_case {
    const char *what;
    std::string text;
    bool ok;
  };
  const pass_case cases[] = {
      {"length below 5", "%0461\n", false},
      {"record cut short", "%1A6001122\n", false},
      {"address without its digits", "%08600512\n", false},
      {"address digit that is no hex digit", "%09600312G\n", false},
      {"symbol record with an unknown item", "%083001s9\n", false},
      {"section name cut short", "%083008ab\n", false},
      {"symbol without its value", "%0A3001s21a\n", false},
      {"size that does not fit 31 bits", "%133001s110980000000\n", false},
      {"records of other types are passed over", "%0A5001234\n%0781010\n", true},
      {"a non-hex length ends the reading", "%0781010\n%zz000\n", true},
      {"text between records is skipped", "%0781010\nnot a record\n%0781010\n", true},
  };
  for (const pass_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    zt::file_ptr file(zaf_open_callbacks("text.tek", nullptr, zt::string_open, &text, zt::string_pread, nullptr,
                                         zt::string_stat));
    ASSERT_TRUE(file);
    EXPECT_EQ(zaf_tekhex_vec.recognise[ZAF_FORMAT_OBJECT](file.get()) != nullptr, c.ok);
  }
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// Bytes as pairs of upper-case hex digits.
std::string hex(const std::string &bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    out += "0123456789ABCDEF"[b >> 4];
    out += "0123456789ABCDEF"[b & 0xf];
  }
  return out;
}

// A number as the records spell it: its digit count (16 as 0), then its
// digits.
std::string tek_number(uint64_t value) {
  char digits[17];
  snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
  size_t n = strlen(digits);
  return std::string(1, "0123456789ABCDEF"[n & 0xf]) + digits;
}
// A record of the type with the data; the reader does not check the sum.
std::string record_text(char type, const std::string &data) {
  char head[8];
  snprintf(head, sizeof head, "%%%02zX%c00", data.size() + 5, type);
  return head + data + "\n";
}

// Nonzero bytes far apart take memory in proportion to the text that holds
// them, not a block of the image each: files of one-byte records 64 KiB
// apart, at two counts, in a section over all of them.  What is not
// written reads as zeros.
TEST_F(TekhexTest, ScatteredBytesTakeMemoryInProportionToTheFile) {
  auto scattered = [](uint64_t n) {
    std::string text = record_text('3', "3big1" + tek_number(0) + tek_number(n << 16));
    for (uint64_t i = 0; i < n; i++) text += record_text('6', tek_number(i << 16) + "41");
    return text + "%0781010\n";
  };
  uint64_t memory[2];
  size_t text_size[2];
  for (int k = 0; k < 2; k++) {
    uint64_t n = k ? 4000 : 1000;
    std::string text = scattered(n);
    text_size[k] = text.size();
    zt::file_ptr file(zaf_open_callbacks("scattered.tek", "tekhex", zt::string_open, &text, zt::string_pread,
                                         nullptr, zt::string_stat));
    ASSERT_TRUE(file);
    uint64_t before = file->alloc_total;
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    memory[k] = file->alloc_total - before;
    ASSERT_TRUE(file->sections);
    for (uint64_t i : {uint64_t{0}, n / 2, n - 1}) {
      char bytes[3];
      ASSERT_TRUE(zaf_section_read_contents(file.get(), file->sections, bytes, (i << 16) - (i ? 1 : 0), 3));
      EXPECT_EQ(std::string(bytes, 3), i ? std::string("\0A\0", 3) : std::string("A\0\0", 3)) << i;
    }
    // Reading stores nothing.
    EXPECT_EQ(file->alloc_total - before, memory[k]);
  }
  uint64_t per_text_byte = (memory[1] - memory[0]) / (text_size[1] - text_size[0]);
  EXPECT_LE(per_text_byte, 32u) << memory[0] << " then " << memory[1];
}

// A file of a few dozen bytes whose section claims 256 MiB: strings -d
// reads it a block at a time, so it finds the text at both ends with its
// allocations capped at half the section's size.
TEST_F(TekhexTest, StringsReadsAHugeSparseSectionInBlocks) {
  const uint64_t size = 0x10000000;
  const std::string start = "Hello, start", end = "the far end";
  std::string text = record_text('3', "3big1" + tek_number(0) + tek_number(size)) +
                     record_text('6', tek_number(0x10) + hex(start)) +
                     record_text('6', tek_number(size - 0x20) + hex(end)) + "%0781010\n";
  zt::temp_dir dir;
  dir.write("huge.tek", text);
  zt::run_options opts{.cwd = dir.path(), .argv0 = "strings", .memory_cap_mb = 128};
  zt::run_result r = zt::run(zt::bin("strings"), {"-d", "huge.tek"}, opts);
  EXPECT_EQ(r.out, start + "\n" + end + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---- Writing ----------------------------------------------------------------------------------------------------

unsigned checksum_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 40);
  switch (c) {
    case '$':
      return 36;
    case '%':
      return 37;
    case '.':
      return 38;
    case '_':
      return 39;
    default:
      return 0;
  }
}

struct tek_record {
  char type;
  std::string data;
};

// The records of a written file; every line must be a record whose length
// and checksum are right, ending in a newline.
std::vector<tek_record> parse_records(const std::string &text) {
  std::vector<tek_record> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    EXPECT_GE(line.size(), 6u);
    EXPECT_EQ(line[0], '%');
    EXPECT_EQ(std::stoul(line.substr(1, 2), nullptr, 16), line.size() - 1) << line;
    unsigned sum = 0;
    for (size_t i = 1; i < line.size(); i++)
      if (i != 4 && i != 5) sum += checksum_value(line[i]);
    EXPECT_EQ(std::stoul(line.substr(4, 2), nullptr, 16), sum & 0xff) << line;
    out.push_back({line[3], line.substr(6)});
    at = end + 1;
  }
  return out;
}

TEST_F(TekhexTest, WrittenRecordsSpellNumbersAndNames) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/out.tek";
  const std::vector<out_section> sections = {
      {"s", zt::loaded, 0x1234, "\x01"},
      {"a_name_of_twenty_chr", zt::loaded, 0, std::string(32, '\0')},
      {"big", ZAF_SECT_ALLOC, 0xf000000000000000, ""},
  };
  ASSERT_TRUE(zt::write_output(path, "tekhex", sections));
  std::string text = zt::read_file(path);
  std::vector<tek_record> got = parse_records(text);
  std::string span(32, '\0');
  span[0x14] = 1;
  const std::vector<std::pair<char, std::string>> want = {
      {'6', "41220" + hex(span)},
      {'3', "1s141234" "41235"},
      {'3', "0a_name_of_twenty" "1" "10" "220"},
      {'3', "3big" "1" "0F000000000000000" "0F000000000000000"},
      {'8', "10"},
  };
  ASSERT_EQ(got.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].type, want[i].first) << i;
    EXPECT_EQ(got[i].data, want[i].second) << i;
  }
  EXPECT_EQ(text.substr(text.size() - 9), "%0781010\n");
}

TEST_F(TekhexTest, SymbolsAreWrittenWithTheirTypeDigit) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/syms.tek";
  const std::vector<out_section> sections = {
      {".text", zt::loaded | ZAF_SECT_CODE, 0x8000, "code"},
      {".data", zt::loaded | ZAF_SECT_DATA, 0x9000, "data"},
      {".rodata", zt::loaded | ZAF_SECT_DATA | ZAF_SECT_READONLY, 0xa000, "rodata"},
      {".note", zt::loaded | ZAF_SECT_READONLY, 0xb000, "note"},
  };
  struct symbol_case {
    out_symbol symbol;
    char type;  // 0: left out
  };
  const symbol_case cases[] = {
      {{"main", 0, 2}, '3'},
      {{"table", 1, 0}, '4'},
      {{"limit", out_symbol::absolute, 0x4000}, '2'},
      {{"inner", 0, 1, ZAF_SYM_LOCAL}, '7'},
      {{"counter", 1, 3, ZAF_SYM_LOCAL}, '8'},
      {{"scale", out_symbol::absolute, 5, ZAF_SYM_LOCAL}, '6'},
      {{"weak_hook", 0, 0, ZAF_SYM_WEAK}, '0'},
      {{"message", 2, 1, ZAF_SYM_LOCAL}, '8'},
      {{"a_symbol_name_longer_than_sixteen", 1, 2}, '4'},
      {{"note_mark", 3, 0, ZAF_SYM_LOCAL}, 0},
  };
  std::vector<out_symbol> symbols;
  for (const symbol_case &c : cases) symbols.push_back(c.symbol);
  ASSERT_TRUE(zt::write_output(path, "tekhex", sections, 0, symbols));
  std::vector<tek_record> got = parse_records(zt::read_file(path));
  // The data records, a record for each section, one for each symbol
  // written and the end.
  size_t first = 0;
  while (first < got.size() && got[first].type == '6') first++;
  first += sections.size();
  const size_t written = std::size(cases) - 1;
  ASSERT_EQ(got.size(), first + written + 1);
  for (size_t i = 0; i < written; i++) {
    const tek_record &r = got[first + i];
    SCOPED_TRACE(cases[i].symbol.name);
    EXPECT_EQ(r.type, '3');
    std::string section = cases[i].symbol.section >= 0 ? sections[cases[i].symbol.section].name : "*ABS*";
    std::string head = std::string(1, "0123456789ABCDEF"[section.size()]) + section + cases[i].type;
    EXPECT_EQ(r.data.substr(0, head.size()), head);
  }

  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.symbols.size(), written);
  for (size_t i = 0; i < written; i++) {
    const out_symbol &o = cases[i].symbol;
    SCOPED_TRACE(o.name);
    EXPECT_EQ(image.symbols[i].name, std::string(o.name).substr(0, 16));
    uint64_t base = o.section >= 0 ? sections[o.section].lma : 0;
    EXPECT_EQ(image.symbols[i].address, base + o.value);
    EXPECT_EQ(image.symbols[i].flags, cases[i].type <= '4' ? ZAF_SYM_GLOBAL : ZAF_SYM_LOCAL);
  }
}

TEST_F(TekhexTest, CommonAndUndefinedSymbolsCannotBeWritten) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/bad.tek";
  const std::vector<out_symbol> cases = {
      {"common", out_symbol::common, 4},
      {"missing", out_symbol::undefined, 0},
      {"weak_missing", out_symbol::undefined, 0, ZAF_SYM_WEAK},
  };
  for (const out_symbol &s : cases) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(zt::write_output(path, "tekhex", {{".data", zt::loaded, 0, "x"}}, 0, {s}));
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  }
}

TEST_F(TekhexTest, WrittenImagesReadBackUnchanged) {
  const std::vector<out_section> sections = {
      {".text", zt::loaded | ZAF_SECT_CODE, 0x08000000, zt::pattern(20000)},
      {".data", zt::loaded | ZAF_SECT_DATA, 0x20000010, "0123456789abcdefghijklmnopqrstuvwxyz!"},
      {".bss", ZAF_SECT_ALLOC, 0x20001000, std::string(64, '\0')},
  };
  const std::vector<out_symbol> symbols = {{"reset", 0, 0x10}, {"buffer", 1, 4}};
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.tek";
  ASSERT_TRUE(zt::write_output(path, "tekhex", sections, 0x08000101, symbols));
  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.sections.size(), sections.size());
  for (size_t i = 0; i < sections.size(); i++) {
    EXPECT_EQ(image.names[i], sections[i].name);
    EXPECT_EQ(image.sections[i].vma, sections[i].lma);
    EXPECT_EQ(image.sections[i].bytes, sections[i].bytes);
  }
  const std::vector<symbol> want = {{"reset", ".text", 0x08000010, ZAF_SYM_GLOBAL},
                                    {"buffer", ".data", 0x20000014, ZAF_SYM_GLOBAL}};
  EXPECT_EQ(image.symbols, want);
  // The entry address is always written as 0.
  EXPECT_EQ(image.start, 0u);
}

// Contents written and read in pieces land at their offsets.
TEST_F(TekhexTest, PiecesOfASectionLandAtTheirOffsets) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/pieces.tek";
  zaf_file *out = zaf_open_output(path.c_str(), "tekhex");
  ASSERT_TRUE(out);
  ASSERT_TRUE(zaf_declare_format(out, ZAF_FORMAT_OBJECT));
  zaf_sect *section = zaf_new_section_flags(out, ".data", zt::loaded);
  ASSERT_TRUE(section && zaf_section_assign_size(section, 64));
  section->vma = section->lma = 0x2000;
  ASSERT_TRUE(zaf_section_write_contents(out, section, "first", 0, 5));
  ASSERT_TRUE(zaf_section_write_contents(out, section, "second", 40, 6));
  ASSERT_TRUE(zaf_close_file(out));

  zt::file_ptr in(zaf_open_input(path.c_str(), nullptr));
  ASSERT_TRUE(zaf_identify_format(in.get(), ZAF_FORMAT_OBJECT));
  char piece[6];
  ASSERT_TRUE(zaf_section_read_contents(in.get(), in->sections, piece, 40, 6));
  EXPECT_EQ(std::string(piece, 6), "second");
  ASSERT_TRUE(zaf_section_read_contents(in.get(), in->sections, piece, 2, 3));
  EXPECT_EQ(std::string(piece, 3), "rst");
  EXPECT_FALSE(zaf_section_read_contents(in.get(), in->sections, piece, 60, 6));
}

// Only loaded sections have contents in the memory image: a section that is
// not loaded cannot be written.
TEST_F(TekhexTest, CopiedExecutablesKeepTheirLoadedBytesAndAddresses) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.tek";
  ASSERT_TRUE(zt::copy_object(zt::fixture("image-le.elf"), path, "tekhex", true));
  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.sections.size(), 2u);
  EXPECT_EQ(image.names[0], ".text");
  EXPECT_EQ(image.sections[0].vma, 0x1000u);
  EXPECT_EQ(image.sections[0].bytes, "TEXT-0123456789abcdef");
  EXPECT_EQ(image.names[1], ".data");
  EXPECT_EQ(image.sections[1].vma, 0x1400u);
  EXPECT_EQ(image.sections[1].bytes, "DATA:xyz");
  EXPECT_FALSE(zt::write_output(dir.path() + "/comment.tek", "tekhex", {{".comment", ZAF_SECT_CONTENTS, 0, "text"}}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace
