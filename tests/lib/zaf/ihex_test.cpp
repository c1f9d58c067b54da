// Intel HEX: files made record by record by the fixture script, read
// through the library and by size and strings; the faults each reported
// with their line; files written from sections, every record's checksum
// checked here, and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/output_support.h"
#include "support/run.h"
#include "zaf/targets.h"

namespace {

using zt::out_section;
using zt::recorded_messages;

zt::run_result run_tool(const char *program, const std::vector<std::string> &args) {
  return zt::run_in_fixtures(program, args);
}

class IhexTest : public zt::recording_test {};

// ---- Reading ----------------------------------------------------------------------------------------------------

struct read_case {
  const char *file;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sections;  // name, {size, address}
  uint64_t start;
};

// Sections are numbered in file order from .sec1. Adjoining addresses do not always merge: the
// split file gives 16 bytes at 0 and 16 at 0x10 as two sections. A file without an end record
// still reads, and one with no data gives no sections.
TEST_F(IhexTest, FilesReadAsSectionsOfContiguousData) {
  const read_case cases[] = {
      {"ihex-end-only.hex", {}, 0},
      {"ihex-two-runs.hex", {{".sec1", {32, 0}}, {".sec2", {4, 0x100}}}, 0},
      {"ihex-linear-split.hex", {{".sec1", {16, 0}}, {".sec2", {16, 0x10}}}, 0},
      {"ihex-no-end.hex", {{".sec1", {16, 0x10000}}}, 0},
      {"ihex-start.hex", {{".sec1", {16, 0x08000020}}}, 0x08000101},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.file);
    // A null target leaves the format to be detected, while the read after the loop names "ihex"
    // outright.
    zt::read_image image = zt::read_object(zt::fixture(std::string() + c.file), nullptr);
    ASSERT_TRUE(image.ok) << zaf_last_error();
    ASSERT_EQ(image.sections.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); i++) {
      EXPECT_EQ(image.names[i], c.sections[i].first);
      EXPECT_EQ(image.sections[i].bytes.size(), c.sections[i].second.first);
      EXPECT_EQ(image.sections[i].lma, c.sections[i].second.second);
      EXPECT_EQ(image.sections[i].flags, zt::loaded);
    }
    EXPECT_EQ(image.start, c.start);
  }
  zt::read_image runs = zt::read_object(zt::fixture("ihex-two-runs.hex"), "ihex");
  ASSERT_TRUE(runs.ok);
  std::string first(16, '\0');
  for (int i = 0; i < 16; i++) first[i] = static_cast<char>(i);
  // The 16 counting bytes and the 16 characters of text together make the 32 bytes expected of
  // .sec1.
  EXPECT_EQ(runs.sections[0].bytes, first + "Hello, hex world");
  EXPECT_EQ(runs.sections[1].bytes, "\xAA\xBB\xCC\xDD");
  EXPECT_TRUE(recorded_messages.empty());
}

TEST_F(IhexTest, SizeAndStringsReadTheSections) {
  zt::run_result size = run_tool("size", {"-A", "ihex-two-runs.hex"});
  EXPECT_EQ(size.status, 0) << size.err;
  // Addresses are printed in decimal, so 0x100 appears as 256, and the total of 36 is 32 + 4.
  EXPECT_EQ(size.out,
            "ihex-two-runs.hex  :\n"
            "section   size   addr\n"
            ".sec1     32      0\n"
            ".sec2      4    256\n"
            "Total     36\n\n\n");
  zt::run_result strings = run_tool("strings", {"-d", "ihex-two-runs.hex"});
  EXPECT_EQ(strings.status, 0) << strings.err;
  // The bytes 0 to 15 and AA to DD hold no printable run long enough to be listed, which leaves
  // the text alone.
  EXPECT_EQ(strings.out, "Hello, hex world\n");
}

TEST_F(IhexTest, FaultsAreReportedWithTheirLine) {
  struct fault_case {
    const char *file;
    const char *message;
  };
  // Each message starts with the file name and the line of the fault. Checksums are given in
  // decimal, and an unprintable character as an octal escape.
  const fault_case cases[] = {
      {"ihex-bad-checksum.hex", "ihex-bad-checksum.hex:2: bad checksum in Intel Hex file (expected 235, found 66)"},
      {"ihex-bad-segment.hex", "ihex-bad-segment.hex:2: bad extended address record length in Intel Hex file"},
      {"ihex-bad-start-segment.hex",
       "ihex-bad-start-segment.hex:2: bad extended start address length in Intel Hex file"},
      {"ihex-bad-linear.hex", "ihex-bad-linear.hex:2: bad extended linear address record length in Intel Hex file"},
      {"ihex-bad-start-linear.hex",
       "ihex-bad-start-linear.hex:2: bad extended linear start address length in Intel Hex file"},
      {"ihex-bad-type.hex", "ihex-bad-type.hex:2: unrecognized ihex type 6 in Intel Hex file"},
      {"ihex-bad-char.hex", "ihex-bad-char.hex:2: unexpected character `x' in Intel Hex file"},
      {"ihex-bad-control.hex", "ihex-bad-control.hex:3: unexpected character `\\001' in Intel Hex file"},
  };
  for (const fault_case &c : cases) zt::expect_scan_fault(zaf_ihex_vec, c.file, c.message);

}

// A file changed after it was scanned: the data no longer fit the section.
TEST_F(IhexTest, DataBeyondTheScannedSectionAreRefused) {
  // The callbacks serve the file straight from this string, so assigning to it changes the file
  // behind the library's back. It is declared before the file so that it outlives it.
  std::string text = ":0400000001020304F2\r\n:00000001FF\r\n";
  zt::file_ptr file(zaf_open_callbacks("changed.hex", "ihex", zt::string_open, &text, zt::string_pread, nullptr,
                                       zt::string_stat));
  ASSERT_TRUE(file);
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  // Identification scans the records and fixes the section at 4 bytes. The contents are read from
  // the records again on demand, which is when the change shows.
  ASSERT_EQ(file->section_count, 1u);
  text = ":080000000102030405060708DC\r\n:00000001FF\r\n";
  unsigned char buffer[4];
  // The 4 bytes requested would fit the section as scanned, but the record now carries 8, so the
  // whole read is refused.
  EXPECT_FALSE(zaf_section_read_contents(file.get(), file->sections, buffer, 0, 4));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(recorded_messages, std::vector<std::string>{"changed.hex: bad section length in ihex_read_section"});

  // Fewer data than the scan found: the same report.
  text = ":0400000001020304F2\r\n:00000001FF\r\n";
  zt::file_ptr again(zaf_open_callbacks("short.hex", "ihex", zt::string_open, &text, zt::string_pread, nullptr,
                                        zt::string_stat));
  ASSERT_TRUE(zaf_identify_format(again.get(), ZAF_FORMAT_OBJECT));
  text = ":020000000102FB\r\n";
  // Drops the report of the first file so that the comparison below sees just the second.
  recorded_messages.clear();
  EXPECT_FALSE(zaf_section_read_contents(again.get(), again->sections, buffer, 0, 4));
  EXPECT_EQ(recorded_messages, std::vector<std::string>{"short.hex: bad section length in ihex_read_section"});
}

// ---- Writing ----------------------------------------------------------------------------------------------------

struct record {
  // count is the number of data bytes, and address is the record's own 16-bit field, without any
  // base set by an earlier record.
  unsigned count, address, type;
  std::string data;
};

// The records of a written file; every line must be a record with a good
// checksum and end in CR LF.
std::vector<record> parse_records(const std::string &text) {
  std::vector<record> out;
  size_t at = 0;
  // Reads the two hex digits at offset i of the text as one byte.
  auto byte = [&](size_t i) { return static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16)); };
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos);
    // Without this, end + 2 would wrap round to 1 and the loop would start again near the
    // beginning of the text.
    if (end == std::string::npos) break;
    EXPECT_EQ(text[at], ':');
    record r{byte(at + 1), byte(at + 3) << 8 | byte(at + 5), byte(at + 7), ""};
    // The fixed 11 characters are the colon, 2 digits of count, 4 of address, 2 of type and 2 of
    // checksum. Each data byte adds 2 more.
    EXPECT_EQ(end - at, 2 * r.count + 11);
    unsigned sum = r.count + (r.address >> 8) + (r.address & 0xff) + r.type;
    for (unsigned i = 0; i < r.count; i++) {
      r.data += static_cast<char>(byte(at + 9 + 2 * i));
      sum += static_cast<unsigned char>(r.data.back());
    }
    // All bytes of a record, checksum included, must add up to 0 modulo 256. For the end record
    // :00000001FF that is 0x01 + 0xFF = 0x100.
    EXPECT_EQ((sum + byte(at + 9 + 2 * r.count)) & 0xff, 0u) << text.substr(at, end - at);
    out.push_back(r);
    at = end + 2;
  }
  return out;
}

std::string bytes_from(unsigned first, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>(first + i);
  return out;
}

// Data records carry at most 16 bytes and a 16-bit address. From 0xfff8, 8 bytes reach the window
// end at 0x10000. A type 2 record then sets base 0x1000, which counts 16 times, and the other 12
// bytes start again at address 0. The base for 0x12345678 does not fit that form, so a type 4
// record gives the upper half, 0x1234.
TEST_F(IhexTest, WritingPicksBaseRecordsAndSplitsAtWindowEnds) {
  struct want_record {
    unsigned count, address, type;
    const char *data;  // of records other than data records, whose data are the section's bytes in order
  };
  struct write_case {
    const char *what;
    uint64_t lma;
    size_t size;
    // With 0 no start record is expected. 0x12345 becomes a type 3 record with segment 0x1000 and
    // offset 0x2345, since 0x1000 * 16 + 0x2345 gives it back. 0x100000 needs more than 20 bits
    // and is written whole in a type 5 record.
    uint64_t start;
    std::vector<want_record> want;
  };
  const want_record end = {0, 0, 1, ""};
  const write_case cases[] = {
      {"window end", 0xfff8, 20, 0, {{8, 0xfff8, 0, ""}, {2, 0, 2, "\x10\x00"}, {12, 0, 0, ""}, end}},
      {"linear base", 0x12345678, 4, 0, {{2, 0, 4, "\x12\x34"}, {4, 0x5678, 0, ""}, end}},
      {"16-byte records", 0x40, 40, 0, {{16, 0x40, 0, ""}, {16, 0x50, 0, ""}, {8, 0x60, 0, ""}, end}},
      {"linear start", 0, 1, 0x100000, {{1, 0, 0, ""}, {4, 0, 5, "\x00\x10\x00\x00"}, end}},
      {"segment start", 0, 1, 0x12345, {{1, 0, 0, ""}, {4, 0, 3, "\x10\x00\x23\x45"}, end}},
  };
  zt::temp_dir dir;
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path() + "/out.hex";
    std::string bytes = bytes_from(1, c.size);
    ASSERT_TRUE(zt::write_output(path, "ihex", {{".data", zt::loaded, c.lma, bytes}}, c.start));
    std::vector<record> got = parse_records(zt::read_file(path));
    ASSERT_EQ(got.size(), c.want.size());
    // Joins the data of all data records, to show that splitting neither loses, repeats nor
    // reorders bytes.
    std::string data;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].count, c.want[i].count) << i;
      EXPECT_EQ(got[i].address, c.want[i].address) << i;
      EXPECT_EQ(got[i].type, c.want[i].type) << i;
      if (got[i].type == 0)
        data += got[i].data;
      else
        EXPECT_EQ(got[i].data, std::string(c.want[i].data, c.want[i].count)) << i;
    }
    EXPECT_EQ(data, bytes);
    // The 11 characters of the end record and its CR LF make 13.
    EXPECT_EQ(zt::read_file(path).substr(zt::read_file(path).size() - 13), ":00000001FF\r\n");
  }
}

TEST_F(IhexTest, AddressesBeyond32BitsAreRefused) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/far.hex";
  // 0x100000000 is the first address that needs a 33rd bit.
  EXPECT_FALSE(zt::write_output(path, "ihex", {{".far", zt::loaded, 0x100000000, "x"}}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(recorded_messages,
            std::vector<std::string>{path + " 64-bit address 0x100000000 out of range for Intel Hex file"});
  // A sign-extended 32-bit address is its low 32 bits.
  EXPECT_TRUE(zt::write_output(path, "ihex", {{".low", zt::loaded, 0xffffffff80000000, "x"}}));
  std::vector<record> got = parse_records(zt::read_file(path));
  // Base record, data record and end record. 0x80000000 splits into the base 0x8000 and address 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, std::string("\x80\x00", 2));
  EXPECT_EQ(got[1].address, 0u);
}

TEST_F(IhexTest, WrittenImagesReadBackUnchanged) {
  zt::temp_dir dir;
  zt::expect_image_round_trip(dir.path() + "/image.hex", "ihex");
}

TEST_F(IhexTest, CopiedExecutablesKeepTheirLoadedBytesAndAddresses) {
  zt::temp_dir dir;
  zt::expect_image_copy_reads_back(dir.path() + "/image.hex", "ihex");
}

TEST_F(IhexTest, DetectionFindsIntelHexOnlyForItsRecords) {
  zt::file_ptr hex(zaf_open_input(zt::fixture("ihex-two-runs.hex").c_str(), nullptr));
  ASSERT_TRUE(zaf_identify_format(hex.get(), ZAF_FORMAT_OBJECT));
  // Opened without a target name, so the match has to come from detection.
  EXPECT_EQ(hex->target, &zaf_ihex_vec);
  for (const char *other : {"demo-le.o", "ar-text.a"}) {
    zt::file_ptr file(zaf_open_input(zt::fixture(other).c_str(), "ihex"));
    // Calls the recogniser directly on an object file and an archive. Refusal is a null result
    // together with ZAF_E_WRONG_FORMAT.
    EXPECT_EQ(zaf_ihex_vec.recognise[ZAF_FORMAT_OBJECT](file.get()), nullptr) << other;
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT) << other;
  }
}

}  // namespace
