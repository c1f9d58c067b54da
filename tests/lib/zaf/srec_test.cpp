// S-records: files made record by record by the fixture script, read
// through the library and by size and strings; the faults each reported
// with their line; sections re-read after the file changed; files written
// from sections and symbols, every record's checksum checked here, and read
// back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/output_support.h"
#include "support/run.h"
#include "zaf/targets.h"

namespace {

using zt::out_section;
using zt::out_symbol;
using zt::recorded_messages;

// Fixture files are passed by bare name, and the expected outputs below repeat those names without
// a directory.
zt::run_result run_tool(const char *program, const std::vector<std::string> &args) {
  return zt::run_in_fixtures(program, args);
}

class SrecTest : public zt::recording_test {
 protected:
  // The two writer settings are globals of the library, and a write can itself change one: a
  // record length of 300 comes back as 252 below. Without this reset the next test in the process
  // would write with whatever the last one left behind.
  void TearDown() override {
    zaf_srec_max_record_data = 16;
    zaf_srec_force_s3 = false;
    zt::recording_test::TearDown();
  }
};

// The bytes 0 to 15. They are appended one at a time because the first is NUL, which would end a
// string built from a plain literal.
std::string sixteen() {
  std::string out;
  for (int i = 0; i < 16; i++) out += static_cast<char>(i);
  return out;
}

// A file served from a string that the test may change after the scan.
zt::file_ptr open_text(std::string *text, const char *name = "text.srec") {
  // The string is handed over by address, so the callbacks see what it holds at the time of each
  // read. It has to outlive the returned file, which is why callers declare the text before the
  // file.
  return zt::file_ptr(zaf_open_callbacks(name, nullptr, zt::string_open, text, zt::string_pread, nullptr,
                                         zt::string_stat));
}

// ---- Reading ----------------------------------------------------------------------------------------------------

TEST_F(SrecTest, FilesReadAsSectionsOfContiguousData) {
  struct read_case {
    const char *file;
    const char *target;
    std::vector<std::pair<uint64_t, uint64_t>> sections;  // size, address
    uint64_t start;
  };
  // The second file shows that an address gap is not the only thing that ends a section: 0x1000 +
  // 16 is 0x1010, exactly where .sec2 begins, yet two sections are expected.
  const read_case cases[] = {
      {"srec-plain.srec", "srec", {{32, 0x1000}, {2, 0x2000}}, 0x1004},
      {"srec-s5-split.srec", "srec", {{16, 0x1000}, {16, 0x1010}}, 0},
      {"srec-symbols.srec", "symbolsrec", {{16, 0x12000}}, 0x12001},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.file);
    // With no target named, the library has to find the vector by itself, so the next check on the
    // target name tests recognition as well as reading.
    zt::read_image image = zt::read_object(zt::fixture(c.file), nullptr);
    ASSERT_TRUE(image.ok) << zaf_last_error();
    EXPECT_EQ(image.target, c.target);
    ASSERT_EQ(image.sections.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); i++) {
      // Sections carry no names in the format, so they are numbered from 1 in file order; index 0
      // is .sec1.
      EXPECT_EQ(image.names[i], ".sec" + std::to_string(i + 1));
      EXPECT_EQ(image.sections[i].bytes.size(), c.sections[i].first);
      EXPECT_EQ(image.sections[i].lma, c.sections[i].second);
      // A record has a single address field, so load and virtual address must come out equal.
      EXPECT_EQ(image.sections[i].vma, c.sections[i].second);
      EXPECT_EQ(image.sections[i].flags, zt::loaded);
    }
    EXPECT_EQ(image.start, c.start);
  }
  zt::read_image plain = zt::read_object(zt::fixture("srec-plain.srec"), "srec");
  ASSERT_TRUE(plain.ok);
  // Sixteen bytes from the helper and sixteen characters of text make up the 32 bytes the table
  // above expects for .sec1.
  EXPECT_EQ(plain.sections[0].bytes, sixteen() + "Hello, srec text");
  EXPECT_EQ(plain.sections[1].bytes, "\xAA\xBB");
  EXPECT_TRUE(plain.symbols.empty());
  EXPECT_TRUE(recorded_messages.empty());
}

TEST_F(SrecTest, SizeAndStringsReadTheSections) {
  zt::run_result size = run_tool("size", {"-A", "srec-plain.srec"});
  EXPECT_EQ(size.status, 0) << size.err;
  // The -A listing prints addresses in decimal: 0x1000 is 4096 and 0x2000 is 8192. The total is 32
  // + 2 = 34.
  EXPECT_EQ(size.out,
            "srec-plain.srec  :\n"
            "section   size   addr\n"
            ".sec1     32   4096\n"
            ".sec2      2   8192\n"
            "Total     34\n\n\n");
  zt::run_result berkeley = run_tool("size", {"srec-plain.srec"});
  EXPECT_EQ(berkeley.status, 0) << berkeley.err;
  // With neither section marked as code, all 34 bytes are counted under data; the hex column shows
  // the same sum as 22.
  EXPECT_EQ(berkeley.out,
            "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
            "      0\t     34\t      0\t     34\t     22\tsrec-plain.srec\n");
  zt::run_result split = run_tool("size", {"-A", "srec-s5-split.srec"});
  EXPECT_EQ(split.status, 0) << split.err;
  // 4112 is 0x1010, the address of the second of the two adjoining sections.
  EXPECT_NE(split.out.find(".sec2     16   4112\n"), std::string::npos) << split.out;
  for (const char *file : {"srec-plain.srec", "srec-symbols.srec"}) {
    zt::run_result strings = run_tool("strings", {"-d", file});
    EXPECT_EQ(strings.status, 0) << strings.err;
    // In the plain file the text follows the bytes 0 to 15. Of those only the tab could count as
    // printable, and a run of one is too short to be listed, so both files give the same single
    // line.
    EXPECT_EQ(strings.out, "Hello, srec text\n") << file;
  }
}

TEST_F(SrecTest, ASymbolBlockIsReadOnlyAsSymbolsrecWithItsSymbolsInFileOrder) {
  const std::string path = zt::fixture("srec-symbols.srec");
  zt::file_ptr plain(zaf_open_input(path.c_str(), "srec"));
  ASSERT_TRUE(plain);
  // The recogniser is called directly, past the search over all vectors. It must answer null with
  // the wrong-format error, not report a fault, because the same file is valid for the other
  // vector.
  EXPECT_EQ(zaf_srec_vec.recognise[ZAF_FORMAT_OBJECT](plain.get()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);

  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.target, "symbolsrec");
  // The values are deliberately not in ascending order, so a reader that sorted by address would
  // fail here. Each symbol is absolute because a symbol line gives a name and a value but no
  // section.
  const std::vector<zt::read_image::symbol> want = {
      {"alpha", "*ABS*", 0x1000, ZAF_SYM_GLOBAL},
      {"beta", "*ABS*", 0x20, ZAF_SYM_GLOBAL},
      {"gamma", "*ABS*", 0x30, ZAF_SYM_GLOBAL},
      {"delta", "*ABS*", 0x40, ZAF_SYM_GLOBAL},
  };
  EXPECT_EQ(image.symbols, want);
  // The plain S-records of a file have no symbols.
  zt::file_ptr file(zaf_open_input(zt::fixture("srec-plain.srec").c_str(), nullptr));
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  EXPECT_FALSE(file->flags & ZAF_FILE_SYMBOLS);
}

TEST_F(SrecTest, FaultsAreReportedWithTheirLine) {
  struct fault_case {
    const char *file;
    const char *message;
  };
  // Each fault lies on the second or third line, so the reported number proves that the scan
  // counts the lines it has accepted before.
  const fault_case cases[] = {
      {"srec-bad-count.srec", "srec-bad-count.srec:2: byte count 2 too small"},
      {"srec-bad-checksum.srec", "srec-bad-checksum.srec:2: bad checksum in S-record file"},
      {"srec-bad-char.srec", "srec-bad-char.srec:3: unexpected character `x' in S-record file"},
  };
  for (const fault_case &c : cases) zt::expect_scan_fault(zaf_srec_vec, c.file, c.message);

}

TEST_F(SrecTest, ScanCornerCases) {
  struct scan_case {
    const char *what;
    std::string text;
    bool ok;
    zaf_status error;
    const char *message;
  };
  // The smallest count is the address bytes plus the checksum: 3 for S1, 4 for S2 and 5 for S7, so
  // an S2 with 3 and an S7 with 4 are both refused. "S1050000" promises five bytes and has two.
  // Text that ends early sets only the truncation status, while a bad character or count also
  // gives a message with its line. A last record without a line end is accepted.
  const scan_case cases[] = {
      {"non-hex count", "S1030000FC\r\nS1G30000FC\r\n", false, ZAF_E_BAD_VALUE,
       "text.srec:2: unexpected character `G' in S-record file"},
      {"no line end after the last record", "S9030000FC", true, ZAF_E_OK, ""},
      {"S2 count of 3", "S2030000FC\r\n", false, ZAF_E_BAD_VALUE, "text.srec:1: byte count 3 too small"},
      {"S7 count of 4", "S0030000FC\nS7040000FB\n", false, ZAF_E_BAD_VALUE, "text.srec:2: byte count 4 too small"},
      {"record cut short", "S1050000", false, ZAF_E_FILE_TRUNCATED, ""},
      {"dollar line without its end", "S1030000FC\n$$", false, ZAF_E_FILE_TRUNCATED, ""},
      {"symbol line cut short", "S1030000FC\n alpha $10", false, ZAF_E_FILE_TRUNCATED, ""},
      {"bad character after a value", "S1030000FC\n alpha $10x\n", false, ZAF_E_BAD_VALUE,
       "text.srec:2: unexpected character `x' in S-record file"},
      {"type digits the scan passes over", "S1030000FC\nS4030000FC\nSX030000FC\n", true, ZAF_E_OK, ""},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The messages are cleared for each case, since the comparison below expects exactly one
    // message or none.
    recorded_messages.clear();
    std::string text = c.text;
    zt::file_ptr file = open_text(&text);
    ASSERT_TRUE(file);
    // Starting from a clean status keeps an error left by an earlier case from passing as this
    // one's.
    zaf_set_error(ZAF_E_OK);
    bool found = zaf_srec_vec.recognise[ZAF_FORMAT_OBJECT](file.get()) != nullptr;
    EXPECT_EQ(found, c.ok);
    // The status is compared only after a refusal; an accepted scan is judged by its result and
    // the absence of messages.
    if (!c.ok) EXPECT_EQ(zaf_last_error(), c.error);
    if (*c.message)
      EXPECT_EQ(recorded_messages, std::vector<std::string>{c.message});
    else
      EXPECT_TRUE(recorded_messages.empty());
  }
}

// The records the scan passes over, and symbol lines after a section's last
// record, do not stop its contents from being read whole.
TEST_F(SrecTest, SectionsReadWholeAcrossRecordsTheScanPassesOver) {
  // The first data record covers 0x1000 to 0x1003 and the next starts at 0x1004, so the S4 record
  // between them must not split the section or end the read after four bytes. The first checksum
  // works out as 07+10+00+01+02+03+04 = 0x21, whose complement is DE.
  std::string text =
      "S107100001020304DE\r\n"
      "S4030000FC\r\n"
      "S107100405060708CA\r\n"
      " after $10\r\n"
      "$$ \r\n"
      "S9030000FC\r\n";
  zt::file_ptr file = open_text(&text);
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  ASSERT_EQ(file->section_count, 1u);
  unsigned char *contents = nullptr;
  ASSERT_TRUE(zaf_malloc_and_get_section(file.get(), file->sections, &contents)) << zaf_last_error();
  // The length is given explicitly, so all eight bytes are compared whatever their values.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), 8), "\1\2\3\4\5\6\7\x08");
  // The library allocated this buffer and leaves it to the caller to free.
  free(contents);
}

// A file changed after it was scanned: records that no longer fit the
// section are refused and nothing is written past its buffer.
TEST_F(SrecTest, RecordsThatNoLongerFitTheSectionAreRefused) {
  struct change_case {
    const char *what;
    std::string now;
    size_t assertions;
  };
  // The last column is the number of internal assertions the read may raise. Only the non-hex
  // count reaches one; the other changes are refused by status alone.
  const change_case cases[] = {
      {"longer record", "S10B10000102030405060708BA\r\nS9030000FC\r\n", 0},
      {"non-hex count", "S1G7100001020304DE\r\nS9030000FC\r\n", 1},
      {"fewer data", "S105100001E9\r\n", 0},
      {"no record", "junk\r\n", 0},
  };
  zt::recorded_assertions.clear();
  // The handler is process-wide, so the one in force before is kept and put back after the loop.
  zaf_assert_handler previous = zaf_set_assert_handler(zt::record_assertion);
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "S107100001020304DE\r\nS9030000FC\r\n";
    zt::file_ptr file = open_text(&text);
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    // The count of 7 less two address bytes and one checksum byte leaves four bytes of data.
    ASSERT_EQ(file->sections->size, 4u);
    // The swap happens after the scan has fixed the section's size at 4, so the read below meets
    // records that the section was not built from.
    text = c.now;
    // Cleared again after the scan, so that only assertions raised by the read are counted.
    zt::recorded_assertions.clear();
    unsigned char buffer[4];
    EXPECT_FALSE(zaf_section_read_contents(file.get(), file->sections, buffer, 0, 4));
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    EXPECT_EQ(zt::recorded_assertions.size(), c.assertions);
  }
  zaf_set_assert_handler(previous);
}

// ---- Writing ----------------------------------------------------------------------------------------------------

struct srec_record {
  // The digit after the S, as a number; the address and data beside it leave out the count and the
  // checksum.
  int type;
  uint64_t address;
  std::string data;
};

// The records of a written file; every line must be a record with a good
// checksum, a count that matches its length, and end in CR LF.  Lines
// before the first record (a symbol block) go to block.
std::vector<srec_record> parse_records(const std::string &text, std::string *block = nullptr) {
  std::vector<srec_record> out;
  size_t at = 0;
  // Takes an index into the whole text, not into the line. std::stoul throws when no digits are
  // found, which fails the test.
  auto byte = [&](size_t i) { return static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16)); };
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) break;
    if (text[at] != 'S') {
      // A line that is not a record is accepted only before the first record, and only when the
      // caller asked for the block; a caller expecting plain S-records passes nothing and so fails
      // on any such line.
      EXPECT_TRUE(out.empty() && block) << text.substr(at, end - at);
      if (block) *block += text.substr(at, end + 2 - at);
      at = end + 2;
      continue;
    }
    int type = text[at + 1] - '0';
    unsigned count = byte(at + 2);
    // Two characters for the type and two for the count come before the counted bytes, each of
    // which takes two digits: "S1030000FC" has 4 + 2 * 3 = 10 characters.
    EXPECT_EQ(end - at, 4 + 2 * count) << text.substr(at, end - at);
    // S2 and S8 have three address bytes, S3 and S7 four, and the other types written here two.
    unsigned width = type == 2 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : 2;
    srec_record r{type, 0, ""};
    unsigned sum = count;
    for (unsigned i = 0; i < width; i++) {
      r.address = r.address << 8 | byte(at + 4 + 2 * i);
      sum += byte(at + 4 + 2 * i);
    }
    // The bound stops one short of the count because the last counted byte is the checksum. With a
    // count of 7 and two address bytes, i runs from 2 to 5, giving four data bytes.
    for (unsigned i = width; i + 1 < count; i++) {
      r.data += static_cast<char>(byte(at + 4 + 2 * i));
      sum += byte(at + 4 + 2 * i);
    }
    // The checksum is the complement of the low byte of the sum, so adding it back must give 0xff:
    // for "S1030000FC", 03 + 00 + 00 + FC.
    EXPECT_EQ((sum + byte(at + 2 + 2 * count)) & 0xff, 0xffu) << text.substr(at, end - at);
    out.push_back(r);
    at = end + 2;
  }
  return out;
}

TEST_F(SrecTest, TheHighestAddressChoosesTheRecordType) {
  struct write_case {
    const char *what;
    uint64_t lma;
    size_t size;
    bool force_s3;
    int data_type;
  };
  // The address that decides is that of the last byte, not the first: 0xfff0 + 15 is 0xffff and
  // still fits S1, while 0xfff1 + 15 is 0x10000 and needs S2. The same step from 0xffffff to
  // 0x1000000 brings S3. The forced case uses 40 bytes, so several records are checked.
  const write_case cases[] = {
      {"last byte at 0xffff", 0xfff0, 16, false, 1},
      {"last byte at 0x10000", 0xfff1, 16, false, 2},
      {"last byte at 0xffffff", 0xfffff0, 16, false, 2},
      {"last byte above 0xffffff", 0xfffff1, 16, false, 3},
      {"S3 forced", 0x100, 40, true, 3},
  };
  zt::temp_dir dir;
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.what);
    zaf_srec_force_s3 = c.force_s3;
    std::string path = dir.path() + "/out.srec";
    std::string bytes = zt::pattern(c.size);
    ASSERT_TRUE(zt::write_output(path, "srec", {{".data", zt::loaded, c.lma, bytes}}, 0x104));
    std::vector<srec_record> got = parse_records(zt::read_file(path));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front().type, 0);
    std::string data;
    for (size_t i = 1; i + 1 < got.size(); i++) {
      EXPECT_EQ(got[i].type, c.data_type);
      // Records must follow one another without a gap: the 40 bytes at 0x100 split into 16, 16 and
      // 8, at 0x100, 0x110 and 0x120.
      EXPECT_EQ(got[i].address, c.lma + data.size());
      EXPECT_LE(got[i].data.size(), 16u);
      data += got[i].data;
    }
    EXPECT_EQ(data, bytes);
    // The termination type mirrors the data type, with the same address width: S1 ends with S9, S2
    // with S8 and S3 with S7.
    EXPECT_EQ(got.back().type, 10 - c.data_type);
    EXPECT_EQ(got.back().address, 0x104u);
    EXPECT_EQ(got.back().data, "");
  }
}

// The termination record holds the whole start address: a start beyond
// what the data's records hold widens every record, never the other way.
TEST_F(SrecTest, TheStartAddressWidensTheRecords) {
  struct start_case {
    const char *what;
    uint64_t lma, start;
    int data_type;
  };
  // Three bytes of data at 0x100 fit S1, so in the first three cases the start address alone sets
  // the type. The last case turns this round: the low start is still written in a 24-bit record
  // because the data needs one.
  const start_case cases[] = {
      {"start fits 16 bits", 0x100, 0xffff, 1},
      {"start needs 24 bits", 0x100, 0x12345, 2},
      {"start needs 32 bits", 0x100, 0x1234567, 3},
      {"start needs 32 bits, data 24", 0x20000, 0xff000000, 3},
      {"low start, data needs 24 bits", 0x20000, 0x100, 2},
  };
  zt::temp_dir dir;
  std::string path = dir.path() + "/start.srec";
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zt::write_output(path, "srec", {{".data", zt::loaded, c.lma, "abc"}}, c.start));
    std::vector<srec_record> got = parse_records(zt::read_file(path));
    // One header, one data record for the three bytes, and one termination record.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].type, c.data_type);
    EXPECT_EQ(got[1].address, c.lma);
    EXPECT_EQ(got[2].type, 10 - c.data_type);
    EXPECT_EQ(got[2].address, c.start);
    zt::read_image image = zt::read_object(path, nullptr);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.start, c.start);
  }
  // No record holds more than 32 bits of start address.
  EXPECT_FALSE(zt::write_output(path, "srec", {{".data", zt::loaded, 0x100, "abc"}}, 0x100000000));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
}

TEST_F(SrecTest, TheHeaderHoldsTheFirst40CharactersOfThePath) {
  zt::temp_dir dir;
  {
    // Pads the path to exactly 50 characters, or adds a single one if the directory is already
    // long. The comparison comes first because the sizes are unsigned: subtracting from 50 with a
    // longer directory would wrap to a huge length.
    size_t room = dir.path().size() + 1 < 50 ? 50 - dir.path().size() - 1 : 1;
    std::string path = dir.path() + "/" + std::string(room, 'n');
    ASSERT_GE(path.size(), 50u);
    ASSERT_TRUE(zt::write_output(path, "srec", {{".data", zt::loaded, 0, "x"}}));
    std::vector<srec_record> got = parse_records(zt::read_file(path));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, 0);
    EXPECT_EQ(got[0].address, 0u);
    EXPECT_EQ(got[0].data, path.substr(0, 40));
  }
}

TEST_F(SrecTest, RecordLengthFollowsTheSettingWithinWhatARecordHolds) {
  struct length_case {
    unsigned setting;
    size_t per_record;
    unsigned kept;
  };
  // A count byte holds at most 255, and two address bytes and the checksum take three of them,
  // leaving 252 for data. A setting of 0 is raised to 1, as a record without data would make no
  // progress.
  const length_case cases[] = {{0, 1, 1}, {5, 5, 5}, {300, 252, 252}};
  zt::temp_dir dir;
  std::string path = dir.path() + "/out.srec";
  for (const length_case &c : cases) {
    SCOPED_TRACE(c.setting);
    zaf_srec_max_record_data = c.setting;
    std::string bytes = zt::pattern(600);
    ASSERT_TRUE(zt::write_output(path, "srec", {{".data", zt::loaded, 0x200, bytes}}));
    std::vector<srec_record> got = parse_records(zt::read_file(path));
    EXPECT_EQ(got[1].data.size(), c.per_record);
    // The corrected length is stored back into the global setting, not just used for this one
    // write.
    EXPECT_EQ(zaf_srec_max_record_data, c.kept);
    EXPECT_EQ(zt::read_object(path, nullptr).sections.at(0).bytes, bytes);
  }
}

TEST_F(SrecTest, DataReachingBeyond32BitsIsRefused) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/far.srec";
  // The last of three bytes from 0xfffffffe would lie at 0x100000000. Starting one lower puts it
  // at 0xffffffff, the highest address an S3 record can hold, and that write must succeed.
  EXPECT_FALSE(zt::write_output(path, "srec", {{".far", zt::loaded, 0xfffffffe, "abc"}}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_TRUE(zt::write_output(path, "srec", {{".top", zt::loaded, 0xfffffffd, "abc"}}));
  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.sections.at(0).lma, 0xfffffffdu);
}

TEST_F(SrecTest, TheSymbolBlockListsTheSymbolsThatAreWritten) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/syms.srec";
  const std::vector<out_section> sections = {{".text", zt::loaded | ZAF_SECT_CODE, 0x8000, "code"},
                                             {".data", zt::loaded | ZAF_SECT_DATA, 0x9000, "data"}};
  // The second field picks the section and the third is the offset in it, so "main" becomes 0x8000
  // + 2 = 0x8002. The local label and the debugging symbol are there to be left out of the block.
  const std::vector<out_symbol> symbols = {
      {"main", 0, 2},
      {"table", 1, 0},
      {".Llabel", 0, 1, ZAF_SYM_LOCAL},
      {"debug", 0, 1, ZAF_SYM_DEBUG},
      {"limit", out_symbol::absolute, 0x4000},
  };
  ASSERT_TRUE(zt::write_output(path, "symbolsrec", sections, 0x8000, symbols));
  std::string block;
  std::vector<srec_record> records = parse_records(zt::read_file(path), &block);
  EXPECT_EQ(block, "$$ " + path + "\r\n  main $8002\r\n  table $9000\r\n  limit $4000\r\n$$ \r\n");
  EXPECT_EQ(records.front().data, path.substr(0, 40));
  EXPECT_EQ(records.back().type, 9);

  zt::read_image image = zt::read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.target, "symbolsrec");
  // Sections do not survive the trip: the values come back as full addresses in the absolute
  // section.
  const std::vector<zt::read_image::symbol> want = {
      {"main", "*ABS*", 0x8002, ZAF_SYM_GLOBAL},
      {"table", "*ABS*", 0x9000, ZAF_SYM_GLOBAL},
      {"limit", "*ABS*", 0x4000, ZAF_SYM_GLOBAL},
  };
  EXPECT_EQ(image.symbols, want);

  // Plain S-records leave the symbols out.
  ASSERT_TRUE(zt::write_output(path, "srec", sections, 0x8000, symbols));
  // The file opens with its header record, so no "$$" line was written ahead of it.
  EXPECT_EQ(zt::read_file(path).substr(0, 2), "S0");
}

TEST_F(SrecTest, WrittenImagesReadBackUnchanged) {
  zt::temp_dir dir;
  for (const char *target : {"srec", "symbolsrec"}) {
    SCOPED_TRACE(target);
    // The file is written again for the second target, so the symbolsrec pass has to replace the
    // plain one.
    zt::expect_image_round_trip(dir.path() + "/image.srec", target);
  }
}

TEST_F(SrecTest, CopiedExecutablesKeepTheirLoadedBytesAndAddresses) {
  zt::temp_dir dir;
  zt::expect_image_copy_reads_back(dir.path() + "/image.srec", "srec");
}

// Each text format's recogniser needs its own first character, so no two
// vectors take one file.
TEST_F(SrecTest, EveryTextFormatIsFoundAlone) {
  // The order matters twice: the files are passed to the tool by index, and the target names
  // further down are matched to them by position.
  const std::vector<std::string> files = {"ihex-two-runs.hex", "srec-plain.srec", "srec-symbols.srec",
                                          "tekhex-section.tek"};
  zt::run_result r = run_tool("size", {"-A", files[0], files[1], files[2], files[3]});
  EXPECT_EQ(r.status, 0);
  // Empty error output shows that no file was reported as ambiguous or unrecognised.
  EXPECT_EQ(r.err, "");
  for (const std::string &f : files) EXPECT_NE(r.out.find(f + "  :\n"), std::string::npos) << f;
  const char *targets[] = {"ihex", "srec", "symbolsrec", "tekhex"};
  for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(zt::read_object(zt::fixture(files[i]), nullptr).target, targets[i]);
}

}  // namespace
