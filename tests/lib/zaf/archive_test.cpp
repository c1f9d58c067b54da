// Archive reading: recognition, the member walk over every form that llvm-ar
// writes and over byte-built images (64-bit and BSD maps, thin archives
// naming members of other archives, damaged headers), the symbol-map walk,
// the member cache, and closing archives with their members.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive_image.h"
#include "file_support.h"
#include "support/run.h"
#include "zaf/libzaf.h"

namespace {

using ArchiveTest = zt::zaf_test;
using namespace zt::ar;

// ---- Opening and walking -------------------------------------------------------------------------------

zt::file_ptr open_archive(const std::string &path) {
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  if (file && !zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE)) file.reset();
  return file;
}

// The whole data of a member.
std::string contents(zaf_file *member) { return zt::read_at(member, 0, member->member_info->parsed_size); }

struct walked {
  std::vector<std::string> names;
  std::vector<std::string> data;
  zaf_status end = ZAF_E_OK;  // the code the walk ended with
};

// Walks the members as size does: each member is closed once the next one
// is open.
walked walk(zaf_file *archive) {
  walked out;
  zaf_file *previous = nullptr;
  while (zaf_file *member = zaf_archive_next_member(archive, previous)) {
    out.names.push_back(member->path);
    out.data.push_back(contents(member));
    if (previous) (void)zaf_close_file(previous);
    previous = member;
  }
  out.end = zaf_last_error();
  if (previous) (void)zaf_close_file(previous);
  return out;
}

using zt::fixture_bytes;
// A source of the fixtures, kept as it is.
std::string source_text(const std::string &name) { return zt::read_file(std::string(ZAF_FIXTURE_DIR) + "/src/" + name); }

// ---- The forms llvm-ar writes -----------------------------------------------------------------------------

struct fixture_case {
  const char *archive;
  bool has_map;
  std::vector<std::string> members;  // names in the archive
  std::vector<std::string> sources;  // the fixtures or sources they hold
};

class FixtureWalk : public zt::zaf_test, public testing::WithParamInterface<fixture_case> {};

TEST_P(FixtureWalk, EveryMemberInOrderWithItsBytes) {
  const fixture_case &c = GetParam();
  zt::file_ptr archive = open_archive(zt::fixture(c.archive));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->has_symbol_map, c.has_map);
  EXPECT_FALSE(archive->thin_archive);
  walked w = walk(archive.get());
  EXPECT_EQ(w.names, c.members);
  EXPECT_EQ(w.end, ZAF_E_NO_MORE_MEMBERS);
  ASSERT_EQ(w.data.size(), c.sources.size());
  for (size_t i = 0; i < c.sources.size(); i++) {
    std::string source = c.sources[i].ends_with(".txt") ? source_text(c.sources[i])
                                                        : fixture_bytes(c.sources[i]);
    EXPECT_EQ(w.data[i], source) << c.members[i];
  }
}

// Where each member's header starts in the archive.
std::vector<uint64_t> header_positions(zaf_file *archive) {
  std::vector<uint64_t> out;
  zaf_file *previous = nullptr;
  while (zaf_file *member = zaf_archive_next_member(archive, previous)) {
    out.push_back(member->proxy_origin - 60 - member->member_info->extra_size);
    if (previous) (void)zaf_close_file(previous);
    previous = member;
  }
  if (previous) (void)zaf_close_file(previous);
  return out;
}

// The archive cut at every length inside each member's header: the members
// before the cut are read, then the walk ends with "file truncated".  A cut
// before even a name field is complete, right after the magic, leaves no
// archive at all.  Padding of '\n' after the last member is a clean end.
TEST_P(FixtureWalk, CutInsideAHeaderIsTruncated) {
  const fixture_case &c = GetParam();
  std::string bytes = fixture_bytes(c.archive);
  zt::file_ptr intact = open_archive(zt::fixture(c.archive));
  ASSERT_TRUE(intact);
  std::vector<uint64_t> headers = header_positions(intact.get());
  ASSERT_EQ(headers.size(), c.members.size());
  zt::temp_dir dir;
  for (size_t i = 0; i < headers.size(); i++) {
    for (uint64_t k = 1; k < 60; k++) {
      SCOPED_TRACE(c.members[i] + " cut after " + std::to_string(k));
      zt::file_ptr archive = open_archive(dir.write("cut.a", bytes.substr(0, headers[i] + k)));
      if (headers[i] == 8 && k < 16) {
        EXPECT_FALSE(archive);
        continue;
      }
      ASSERT_TRUE(archive);
      walked w = walk(archive.get());
      EXPECT_EQ(w.names, std::vector<std::string>(c.members.begin(), c.members.begin() + i));
      EXPECT_EQ(w.end, ZAF_E_FILE_TRUNCATED);
    }
  }
  for (const char *padding : {"\n", "\n\n"}) {
    zt::file_ptr archive = open_archive(dir.write("padded.a", bytes + padding));
    ASSERT_TRUE(archive);
    walked w = walk(archive.get());
    EXPECT_EQ(w.names, c.members);
    EXPECT_EQ(w.end, ZAF_E_NO_MORE_MEMBERS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LlvmAr, FixtureWalk,
    testing::Values(
        fixture_case{"ar-map.a", true, {"demo.o", "syms.o"}, {"demo-le.o", "arm-syms-le.o"}},
        fixture_case{"ar-nomap.a", false, {"demo.o", "syms.o"}, {"demo-le.o", "arm-syms-le.o"}},
        fixture_case{"ar-long.a",
                     true,
                     {"demo.o", "member-with-a-long-name.o", "syms.o"},
                     {"demo-le.o", "demo-le.o", "arm-syms-le.o"}},
        fixture_case{"ar-bsd.a",
                     true,
                     {"demo.o", "syms.o", "member-with-a-long-name.o"},
                     {"demo-le.o", "arm-syms-le.o", "demo-le.o"}},
        // The text member has an odd size: the next header follows its pad byte.
        fixture_case{"ar-text.a",
                     true,
                     {"demo.o", "text.txt", "syms.o"},
                     {"demo-le.o", "ar-text.txt", "arm-syms-le.o"}},
        fixture_case{"ar-nested.a",
                     true,
                     {"demo.o", "ar-map.a", "syms.o"},
                     {"demo-le.o", "ar-map.a", "arm-syms-le.o"}}),
    [](const testing::TestParamInfo<fixture_case> &info) {
      std::string name = info.param.archive;
      std::string out;
      for (char c : name)
        if (isalnum(static_cast<unsigned char>(c))) out += c;
      return out;
    });

// An archive inside an archive is recognised as one, and its own members
// are reached through it.
TEST_F(ArchiveTest, MemberThatIsAnArchiveWalksItsOwnMembers) {
  zt::file_ptr outer = open_archive(zt::fixture("ar-nested.a"));
  ASSERT_TRUE(outer);
  zaf_file *first = zaf_archive_next_member(outer.get(), nullptr);
  ASSERT_NE(first, nullptr);
  zaf_file *inner = zaf_archive_next_member(outer.get(), first);
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(zaf_identify_format(inner, ZAF_FORMAT_ARCHIVE));
  EXPECT_TRUE(inner->has_symbol_map);
  walked w = walk(inner);
  EXPECT_EQ(w.names, (std::vector<std::string>{"demo.o", "syms.o"}));
  EXPECT_EQ(w.data[1], fixture_bytes("arm-syms-le.o"));
  // Both members stay in the outer cache until the outer archive closes.
}

// ---- Symbol maps ------------------------------------------------------------------------------------------

// Every (symbol, member name) pair of the map, the member opened through
// the symbol's index.
std::vector<std::pair<std::string, std::string>> map_pairs(zaf_file *archive) {
  std::vector<std::pair<std::string, std::string>> pairs;
  zaf_archive_symbol symbol;
  for (int64_t i = zaf_archive_next_symbol(archive, -1, &symbol); i >= 0;
       i = zaf_archive_next_symbol(archive, i, &symbol)) {
    zaf_file *member = archive->target->member_at_index(archive, static_cast<uint64_t>(i));
    pairs.emplace_back(symbol.name, member ? member->path : "(none)");
  }
  return pairs;
}

// demo.o defines 7 symbols and syms.o 8; ar-bsd.a holds demo.o twice.
TEST_F(ArchiveTest, SymbolMapsOfLlvmArNameTheirMembers) {
  struct map_fixture {
    const char *archive;
    size_t count;
    std::vector<std::string> demo_members;
  };
  for (const map_fixture &f : {map_fixture{"ar-map.a", 15, {"demo.o"}},
                               map_fixture{"ar-bsd.a", 22, {"demo.o", "member-with-a-long-name.o"}}}) {
    SCOPED_TRACE(f.archive);
    zt::file_ptr archive = open_archive(zt::fixture(f.archive));
    ASSERT_TRUE(archive);
    auto pairs = map_pairs(archive.get());
    EXPECT_EQ(pairs.size(), f.count);
    std::vector<std::string> demo_seen;
    for (const auto &[symbol, member] : pairs) {
      if (symbol.starts_with("demo_") || symbol == "_start") {
        if (std::find(demo_seen.begin(), demo_seen.end(), member) == demo_seen.end()) demo_seen.push_back(member);
      } else {
        EXPECT_EQ(member, "syms.o") << symbol;
      }
    }
    EXPECT_EQ(demo_seen, f.demo_members);
  }
}

class MapForms : public zt::zaf_test, public testing::WithParamInterface<map_form> {};

// Each byte-built form is read in full; an index past the end ends the walk.
TEST_P(MapForms, WalkGivesEveryEntry) {
  image im;
  im.add("one.o/", "first").add("two.o/", "second!");
  im.symbols = {{"alpha", 0}, {"beta", 1}, {"gamma", 1}};
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("map.a", im.build(GetParam())));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->has_symbol_map);
  EXPECT_EQ(map_pairs(archive.get()),
            (std::vector<std::pair<std::string, std::string>>{{"alpha", "one.o"}, {"beta", "two.o"}, {"gamma", "two.o"}}));
  zaf_archive_symbol symbol;
  EXPECT_EQ(zaf_archive_next_symbol(archive.get(), 2, &symbol), -1);
  EXPECT_EQ(zaf_archive_next_symbol(archive.get(), -5, &symbol), -1);
  // The members follow the map.
  EXPECT_EQ(walk(archive.get()).names, (std::vector<std::string>{"one.o", "two.o"}));
}

INSTANTIATE_TEST_SUITE_P(Forms, MapForms,
                         testing::Values(map_form::sysv, map_form::sym64, map_form::bsd, map_form::bsd_slash,
                                         map_form::bsd_sorted));

// Every entry of the map with its position, as read.
std::vector<std::pair<std::string, uint64_t>> map_entries(zaf_file *archive) {
  std::vector<std::pair<std::string, uint64_t>> entries;
  zaf_archive_symbol symbol;
  for (int64_t i = zaf_archive_next_symbol(archive, -1, &symbol); i >= 0;
       i = zaf_archive_next_symbol(archive, i, &symbol))
    entries.emplace_back(symbol.name, symbol.position);
  return entries;
}

// A map of a file whose size is known is read into place, its positions
// under its names; one whose size is not known is read as it arrives.
// Both give the same entries, from the first to the last, whatever the
// width of the positions.
TEST_F(ArchiveTest, MapsReadInPlaceGiveWhatMapsReadAsTheyArriveGive) {
  for (map_form form : {map_form::sysv, map_form::sym64}) {
    SCOPED_TRACE(form == map_form::sysv ? "sysv" : "sym64");
    image im;
    im.add("one.o/", "first").add("two.o/", "second!").add("three.o/", "3");
    for (size_t i = 0; i < 300; i++) im.symbols.emplace_back("symbol_" + std::to_string(i * 7919 % 1000), i % 3);
    std::string bytes = im.build(form);
    zt::temp_dir dir;
    zt::file_ptr known = open_archive(dir.write("map.a", bytes));
    ASSERT_TRUE(known);
    zt::file_ptr unknown(
        zaf_open_callbacks("cb.a", nullptr, zt::string_open, &bytes, zt::string_pread, nullptr, nullptr));
    ASSERT_TRUE(unknown);
    ASSERT_TRUE(zaf_identify_format(unknown.get(), ZAF_FORMAT_ARCHIVE));
    ASSERT_EQ(zaf_io_file_size(unknown.get()), 0u);
    ASSERT_NE(zaf_io_file_size(known.get()), 0u);
    auto entries = map_entries(known.get());
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries, map_entries(unknown.get()));
    for (size_t i = 0; i < entries.size(); i++) EXPECT_EQ(entries[i].first, im.symbols[i].first) << i;
    EXPECT_EQ(map_pairs(known.get())[299], (std::pair<std::string, std::string>{im.symbols[299].first, "three.o"}));
    EXPECT_EQ(walk(known.get()).names, (std::vector<std::string>{"one.o", "two.o", "three.o"}));
  }
}

// A map's entries are made when first asked for: a walk that has begun
// goes on where it was and the error code stands.  Bytes of the map gone
// by then (the file cut short under the reader) fail the asking, not the
// walk.
TEST_F(ArchiveTest, MapEntriesAskedForDuringAWalk) {
  image im;
  im.add("one.o/", "first").add("two.o/", "second!");
  // More names than one read of the file holds.
  for (size_t i = 0; i < 5000; i++) im.symbols.emplace_back("symbol_" + std::to_string(i), i % 2);
  zt::temp_dir dir;
  const std::string path = dir.write("map.a", im.build(map_form::sysv));
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    zt::file_ptr archive = open_archive(path);
    ASSERT_TRUE(archive);
    zaf_file *first = zaf_archive_next_member(archive.get(), nullptr);
    ASSERT_NE(first, nullptr);
    if (cut) ASSERT_EQ(truncate(path.c_str(), 100), 0);
    zaf_set_error(ZAF_E_NO_SYMBOLS);
    zaf_archive_symbol symbol;
    if (cut) {
      EXPECT_EQ(zaf_archive_next_symbol(archive.get(), -1, &symbol), -1);
      EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
      EXPECT_EQ(archive->target->member_at_index(archive.get(), 0), nullptr);
      continue;
    }
    auto entries = map_entries(archive.get());
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries[4999].first, "symbol_4999");
    EXPECT_EQ(zaf_last_error(), ZAF_E_NO_SYMBOLS);
    zaf_file *second = zaf_archive_next_member(archive.get(), first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->path, "two.o");
    EXPECT_EQ(contents(second), "second!");
    EXPECT_EQ(archive->target->member_at_index(archive.get(), 4999), second);
  }
}

TEST_F(ArchiveTest, NextSymbolWithoutAMapIsRefused) {
  zt::file_ptr archive = open_archive(zt::fixture("ar-nomap.a"));
  ASSERT_TRUE(archive);
  zaf_archive_symbol symbol;
  EXPECT_EQ(zaf_archive_next_symbol(archive.get(), -1, &symbol), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// A BSD map whose names run to the end of its data: every name still ends
// inside the map.
TEST_F(ArchiveTest, BsdMapNamesEndInsideTheMap) {
  std::string body = le32(8) + le32(0) + le32(8) + le32(3) + "abc";  // no NUL after "abc"
  std::string bytes = "!<arch>\n" + header("__.SYMDEF", body.size()) + body + "\n" + header("m.o/", 2) + "xy";
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("bsd.a", bytes));
  ASSERT_TRUE(archive);
  zaf_archive_symbol symbol;
  ASSERT_EQ(zaf_archive_next_symbol(archive.get(), -1, &symbol), 0);
  EXPECT_STREQ(symbol.name, "abc");
}

// A SysV map with more entries than names: the names run to the end of the
// table, and the entries after the last one get the empty text there.
TEST_F(ArchiveTest, SysvMapNamesStopAtTheEndOfTheTable) {
  std::string body = be(3, 4) + be(8, 4) + be(8, 4) + be(8, 4) + "a" + std::string(1, '\0') + "bc";
  std::string bytes = "!<arch>\n" + header("/", body.size()) + body + header("m.o/", 2) + "xy";
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("sysv.a", bytes));
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  zaf_archive_symbol symbol;
  for (int64_t i = zaf_archive_next_symbol(archive.get(), -1, &symbol); i >= 0;
       i = zaf_archive_next_symbol(archive.get(), i, &symbol))
    names.push_back(symbol.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "bc", ""}));
}

// The map readers on their own: the code each refusal leaves.
struct map_case {
  const char *what;
  std::string map;  // the bytes after the magic
  zaf_status error;
};

std::string sysv_with_count(uint64_t count, size_t body_size) {
  std::string body = be(count, 4) + std::string(body_size - 4, '\0');
  return header("/", body.size()) + body;
}

TEST_F(ArchiveTest, MapReadersRefuseBadMaps) {
  std::string bsd_body = le32(8) + le32(99) + le32(8) + le32(4) + "abc";  // name offset 99 of 4
  std::string bsd_odd = le32(7) + std::string(12, '\0');
  std::string map64 = be(uint64_t{1} << 60, 8);
  std::vector<map_case> cases = {
      {"SysV count beyond the map", sysv_with_count(3, 12), ZAF_E_ARCHIVE_MALFORMED},
      {"SysV map beyond the file", header("/", 4000) + be(0, 4), ZAF_E_ARCHIVE_MALFORMED},
      // Within the file's size, but reaching past its end from where it starts.
      {"SysV map past the end from its start", header("/", 80) + be(1, 4) + std::string(20, '\0'),
       ZAF_E_FILE_TRUNCATED},
      {"64-bit map past the end from its start", header("/SYM64/", 80) + be(1, 8) + std::string(20, '\0'),
       ZAF_E_ARCHIVE_MALFORMED},
      {"BSD name offset beyond the strings", header("__.SYMDEF", bsd_body.size()) + bsd_body + "\n",
       ZAF_E_ARCHIVE_MALFORMED},
      {"BSD entry array not whole entries", header("__.SYMDEF", bsd_odd.size()) + bsd_odd, ZAF_E_WRONG_FORMAT},
      {"BSD map shorter than its two sizes", header("__.SYMDEF", 4) + std::string(4, '\0'), ZAF_E_ARCHIVE_MALFORMED},
      {"64-bit count of 2^60", header("/SYM64/", 8) + map64, ZAF_E_ARCHIVE_MALFORMED},
  };
  zt::temp_dir dir;
  for (const map_case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::file_ptr file(zaf_open_input(dir.write("m.a", "!<arch>\n" + c.map).c_str(), nullptr));
    ASSERT_TRUE(file);
    auto *state = zaf_pool_new<zaf_archive_state>(file.get(), 1);
    ASSERT_NE(state, nullptr);
    state->first_member_pos = 8;
    file->format_data = state;
    ASSERT_EQ(zaf_io_seek(file.get(), 8, SEEK_SET), 0);
    EXPECT_FALSE(_zaf_archive_read_symbol_map(file.get()));
    EXPECT_EQ(zaf_last_error(), c.error);
    file->format_data = nullptr;
  }
}

// ---- Headers and names -----------------------------------------------------------------------------------

TEST_F(ArchiveTest, OnlyTheMagicIsAnEmptyArchive) {
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("empty.a", "!<arch>\n"));
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->has_symbol_map);
  EXPECT_EQ(zaf_archive_next_member(archive.get(), nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_NO_MORE_MEMBERS);
}

TEST_F(ArchiveTest, NotAnArchive) {
  zt::temp_dir dir;
  for (const char *bytes : {"!<arch", "!<arch>x", "plain text, long enough"}) {
    zt::file_ptr file(zaf_open_input(dir.write("x", bytes).c_str(), nullptr));
    ASSERT_TRUE(file);
    EXPECT_FALSE(zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE)) << bytes;
  }
}

// Names: inline ones end at '/', a long name comes from the table, "#1/L"
// takes L bytes from the data, and a name filling the limit is cut there.
TEST_F(ArchiveTest, MemberNamesInEveryForm) {
  image im;
  im.long_names = "a-name-longer-than-fifteen.o/\nsecond-long-name-here.o/\n";
  im.add("foo.o/", "1").add("/30", "22").add("#1/20", std::string("bsd-name.o\0\0\0\0\0\0\0\0\0\0", 20) + "333");
  im.add("sixteen-chars-xy", "4444").add("/0", "5");
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("names.a", im.build()));
  ASSERT_TRUE(archive);
  walked w = walk(archive.get());
  EXPECT_EQ(w.names, (std::vector<std::string>{"foo.o", "second-long-name-here.o", "bsd-name.o", "sixteen-chars-x",
                                               "a-name-longer-than-fifteen.o"}));
  EXPECT_EQ(w.data, (std::vector<std::string>{"1", "22", "333", "4444", "5"}));
  EXPECT_EQ(w.end, ZAF_E_NO_MORE_MEMBERS);
}

struct damage_case {
  const char *what;
  std::string member;  // the bytes after a first good member
  zaf_status error;
};

// A damaged header ends the walk with "malformed archive", a cut one with
// "file truncated", after the good members before it.
TEST_F(ArchiveTest, DamagedHeadersAreMalformed) {
  std::string good = header("ok.o/", 2) + "ok";
  std::string no_digits = header("bad.o/", 0);
  no_digits.replace(48, 10, "          ");
  std::vector<damage_case> cases = {
      {"terminator", header("bad.o/", 1, "x\n") + "z", ZAF_E_ARCHIVE_MALFORMED},
      {"size without digits", no_digits, ZAF_E_ARCHIVE_MALFORMED},
      {"long name without a table", header("/0", 1) + "z", ZAF_E_OK},
      {"BSD name longer than the member", header("#1/9", 3) + "abc", ZAF_E_ARCHIVE_MALFORMED},
      // A file cut inside a header is not a clean end; '\n' padding is.
      {"a trailing part of a header", "bad.o/   12", ZAF_E_FILE_TRUNCATED},
      {"one byte of a header", "b", ZAF_E_FILE_TRUNCATED},
      {"a header cut after padding", "\nbad.o/", ZAF_E_FILE_TRUNCATED},
      {"padding only", "\n", ZAF_E_NO_MORE_MEMBERS},
      {"more padding", "\n\n\n", ZAF_E_NO_MORE_MEMBERS},
      {"a BSD name cut short", header("#1/20", 25) + "bsd-name", ZAF_E_FILE_TRUNCATED},
  };
  zt::temp_dir dir;
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::file_ptr archive = open_archive(dir.write("d.a", "!<arch>\n" + good + c.member));
    ASSERT_TRUE(archive);
    walked w = walk(archive.get());
    if (c.error == ZAF_E_OK) {
      // Without a table "/0" is an inline name: the empty one.
      EXPECT_EQ(w.names, (std::vector<std::string>{"ok.o", ""}));
      continue;
    }
    EXPECT_EQ(w.names, std::vector<std::string>{"ok.o"});
    EXPECT_EQ(w.end, c.error);
  }
}

TEST_F(ArchiveTest, LongNameOffsetBeyondTheTableIsMalformed) {
  image im;
  im.long_names = "name.o/\n";
  im.add("/8", "x");
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("l.a", im.build()));
  ASSERT_TRUE(archive);
  EXPECT_EQ(zaf_archive_next_member(archive.get(), nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_ARCHIVE_MALFORMED);
}

// Every header field is read within its own width, even with no space
// between them.
TEST_F(ArchiveTest, StatReadsEachFieldWithinItsWidth) {
  std::string h = padded("m.o/", 16) + "000000000012" + "000001" + "000002" + "00000644" + "0000000004" + "`\n";
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("s.a", "!<arch>\n" + h + "data"));
  ASSERT_TRUE(archive);
  zaf_file *member = zaf_archive_next_member(archive.get(), nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(contents(member), "data");
  struct stat st;
  ASSERT_EQ(member->target->member_stat(member, &st), 0);
  EXPECT_EQ(st.st_mtime, 12);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  EXPECT_EQ(st.st_mode, 0644u);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(archive->target->member_stat(archive.get(), &st), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

TEST_F(ArchiveTest, AlternativeTerminatorOnlyWhenAsked) {
  std::string bytes = "!<arch>\n" + header("z.o/", 1, "Z\n") + "z";
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("z.a", bytes));
  ASSERT_TRUE(archive);
  for (const char *magic : {static_cast<const char *>(nullptr), "Z\n"}) {
    ASSERT_EQ(zaf_io_seek(archive.get(), 8, SEEK_SET), 0);
    zaf_member_info *info = _zaf_read_member_header_mag(archive.get(), magic);
    EXPECT_EQ(info != nullptr, magic != nullptr);
    if (!info) EXPECT_EQ(zaf_last_error(), ZAF_E_ARCHIVE_MALFORMED);
    free(info);
  }
}

// ---- The member cache and closing ---------------------------------------------------------------------------

int assertion_count;
void count_assertion(const char *, ...) { assertion_count++; }

TEST_F(ArchiveTest, MemberOpenedTwiceIsOneFile) {
  zaf_assert_handler old = zaf_set_assert_handler(count_assertion);
  assertion_count = 0;
  zt::file_ptr archive = open_archive(zt::fixture("ar-map.a"));
  ASSERT_TRUE(archive);
  zaf_file *first = zaf_archive_next_member(archive.get(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(zaf_archive_next_member(archive.get(), nullptr), first);
  EXPECT_EQ(archive->target->member_at_index(archive.get(), 0), first);  // demo_add is in demo.o
  zaf_file *second = zaf_archive_next_member(archive.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(zaf_archive_next_member(archive.get(), first), second);

  // Closing a member takes it out of the cache: the next request opens it
  // again, and the new handle is the cached one from then on.
  ASSERT_TRUE(zaf_close_file(second));
  zaf_file *again = zaf_archive_next_member(archive.get(), first);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(zaf_archive_next_member(archive.get(), first), again);
  EXPECT_EQ(contents(again), fixture_bytes("arm-syms-le.o"));
  // first and again are still open: the archive closes them (LeakSanitizer
  // reports what it would not).
  archive.reset();
  EXPECT_EQ(assertion_count, 0);
  zaf_set_assert_handler(old);
}

// Enough members open at once that the cache's table is rebuilt while they
// are in it; each is closed (in an order unlike the opening) out of the
// slot it has by then, and one opened again is cached afresh.
TEST_F(ArchiveTest, ManyOpenMembersLeaveTheCacheInAnyOrder) {
  zaf_assert_handler old = zaf_set_assert_handler(count_assertion);
  assertion_count = 0;
  constexpr int count = 60;
  std::string bytes = "!<arch>\n";
  for (int i = 0; i < count; i++) bytes += header("m" + std::to_string(i) + ".o/", 2) + "x" + std::to_string(i % 10);
  zt::temp_dir dir;
  zt::file_ptr archive = open_archive(dir.write("many.a", bytes));
  ASSERT_TRUE(archive);
  std::vector<zaf_file *> members;
  for (zaf_file *last = nullptr; (last = zaf_archive_next_member(archive.get(), last));) members.push_back(last);
  ASSERT_EQ(members.size(), size_t{count});
  // Asked again, every member is the one already open.
  for (int i = 1; i < count; i++) EXPECT_EQ(zaf_archive_next_member(archive.get(), members[i - 1]), members[i]) << i;

  // The even members, closed in a scattered order (7i mod 60 runs through
  // every even index once).
  for (int i = 0; i < count; i += 2) ASSERT_TRUE(zaf_close_file(members[(i * 7) % count]));
  // Each even member comes back as a new file, cached from then on; the odd
  // ones are still the files first opened.
  for (int i = 0; i < count; i += 2) {
    zaf_file *previous = i == 0 ? nullptr : members[i - 1];
    zaf_file *again = zaf_archive_next_member(archive.get(), previous);
    ASSERT_NE(again, nullptr) << i;
    EXPECT_EQ(contents(again), "x" + std::to_string(i % 10)) << i;
    EXPECT_EQ(zaf_archive_next_member(archive.get(), previous), again) << i;
    EXPECT_EQ(zaf_archive_next_member(archive.get(), again), members[i + 1]) << i;
  }
  archive.reset();
  EXPECT_EQ(assertion_count, 0);
  zaf_set_assert_handler(old);
}

TEST_F(ArchiveTest, MembersNameThemselvesWithTheirArchive) {
  zaf_error_handler old = zaf_set_error_handler(zt::record_message);
  zt::recorded_messages.clear();
  std::string path = zt::fixture("ar-long.a");
  zt::file_ptr archive = open_archive(path);
  ASSERT_TRUE(archive);
  zaf_file *first = zaf_archive_next_member(archive.get(), nullptr);
  ASSERT_NE(first, nullptr);
  zaf_file *second = zaf_archive_next_member(archive.get(), first);
  ASSERT_NE(second, nullptr);
  _zaf_report_error("%pB", second);
  zaf_set_error_handler(old);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{path + "(member-with-a-long-name.o)"});
}

TEST_F(ArchiveTest, WalkIsOnlyForArchivesOpenForReading) {
  zt::file_ptr object(zaf_open_input(zt::fixture("demo-le.o").c_str(), nullptr));
  ASSERT_TRUE(object);
  EXPECT_EQ(zaf_archive_next_member(object.get(), nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// ---- Thin archives ---------------------------------------------------------------------------------------------

// Changes the working directory for the life of the object.
class working_directory {
 public:
  explicit working_directory(const std::string &path) : old_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(path.c_str()), 0); }
  ~working_directory() {
    EXPECT_EQ(chdir(old_), 0);
    free(old_);
  }

 private:
  char *old_;
};

TEST_F(ArchiveTest, ThinMembersAreReadBesideTheArchive) {
  // From the archive's own directory under a relative name, and from
  // elsewhere under its full name.
  zt::temp_dir dir;
  ASSERT_EQ(mkdir((dir.path() + "/lib").c_str(), 0755), 0);
  std::string demo = fixture_bytes("demo-le.o");
  std::string syms = fixture_bytes("arm-syms-le.o");
  dir.write("lib/demo-le.o", demo);
  dir.write("lib/arm-syms-le.o", syms);
  dir.write("lib/ar-thin.a", fixture_bytes("ar-thin.a"));

  for (bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "relative" : "absolute");
    working_directory cwd(relative ? dir.path() : "/");
    std::string path = relative ? "lib/ar-thin.a" : dir.path() + "/lib/ar-thin.a";
    zt::file_ptr archive = open_archive(path);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->thin_archive);
    EXPECT_TRUE(archive->has_symbol_map);
    walked w = walk(archive.get());
    std::string prefix = relative ? "lib/" : dir.path() + "/lib/";
    EXPECT_EQ(w.names, (std::vector<std::string>{prefix + "demo-le.o", prefix + "arm-syms-le.o"}));
    EXPECT_EQ(w.data, (std::vector<std::string>{demo, syms}));
    EXPECT_EQ(w.end, ZAF_E_NO_MORE_MEMBERS);
  }
}

// A thin member that is missing, a directory or a FIFO cannot be opened;
// the FIFO is never waited on.
TEST_F(ArchiveTest, ThinMembersThatCannotBeOpened) {
  zt::temp_dir dir;
  ASSERT_EQ(mkdir((dir.path() + "/subdir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  struct thin_case {
    const char *name;
    int error;
  };
  for (const thin_case &c : {thin_case{"missing.o", ENOENT}, thin_case{"subdir", EISDIR}, thin_case{"fifo", EINVAL}}) {
    SCOPED_TRACE(c.name);
    image im;
    im.thin = true;
    im.long_names = std::string(c.name) + "/\n";
    im.add("/0", "0123");
    zt::file_ptr archive = open_archive(dir.write("thin.a", im.build()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(zaf_archive_next_member(archive.get(), nullptr), nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
    EXPECT_EQ(errno, c.error);
  }
}

// "/N:M" names the member at header position M of the archive named at N.
TEST_F(ArchiveTest, ThinArchiveNamesMembersOfAnotherArchive) {
  image inner;
  inner.add("x.o/", "xx").add("y.o/", "yyy");
  zt::temp_dir dir;
  dir.write("inner.a", inner.build());
  uint64_t y_at = 8 + 60 + 2;

  image thin;
  thin.thin = true;
  thin.long_names = "inner.a/\nplain.o/\n";
  thin.add("/0:" + std::to_string(y_at), "yyy").add("/9", "plain");
  dir.write("plain.o", "plain");
  zt::file_ptr archive = open_archive(dir.write("thin.a", thin.build()));
  ASSERT_TRUE(archive);
  zaf_file *y = zaf_archive_next_member(archive.get(), nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(y->path, "y.o");
  EXPECT_EQ(contents(y), "yyy");
  ASSERT_NE(archive->nested_archives, nullptr);
  EXPECT_EQ(y->container, archive->nested_archives);
  zaf_file *plain = zaf_archive_next_member(archive.get(), y);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->path, dir.path() + "/plain.o");
  EXPECT_EQ(zaf_archive_next_member(archive.get(), plain), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_NO_MORE_MEMBERS);
  // The nested archive and both members are closed with the thin archive.
}

// A thin archive that names a member of itself, or of another thin
// archive, is malformed: the references cannot lead round for ever.
TEST_F(ArchiveTest, ThinArchivesDoNotNestInThinArchives) {
  zt::temp_dir dir;
  image other;
  other.thin = true;
  other.long_names = "thin.a/\n";
  other.add("/0:" + std::to_string(8 + 60 + 8), "x");
  dir.write("other.a", other.build());
  for (const char *target : {"thin.a", "other.a"}) {
    SCOPED_TRACE(target);
    image thin;
    thin.thin = true;
    thin.long_names = std::string(target) + "/\n";
    thin.add("/0:" + std::to_string(8 + 60 + thin.long_names.size()), "x");
    zt::file_ptr archive = open_archive(dir.write("thin.a", thin.build()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(zaf_archive_next_member(archive.get(), nullptr), nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_ARCHIVE_MALFORMED);
  }
}

// ---- Archives read through caller callbacks -------------------------------------------------------------------

TEST_F(ArchiveTest, MembersOfAnArchiveOnCallbacksReadThroughThem) {
  std::string bytes = fixture_bytes("ar-text.a");
  zt::file_ptr file(zaf_open_callbacks("cb.a", nullptr, zt::string_open, &bytes, zt::string_pread, nullptr,
                                       zt::string_stat));
  ASSERT_TRUE(file);
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE));
  walked w = walk(file.get());
  EXPECT_EQ(w.names, (std::vector<std::string>{"demo.o", "text.txt", "syms.o"}));
  EXPECT_EQ(w.data[1], source_text("ar-text.txt"));
}

// Without a size to check against, a huge long-name table claimed by a
// small file is refused after reading what there is.
TEST_F(ArchiveTest, HugeClaimsInAFileOfUnknownSize) {
  std::string bytes = "!<arch>\n" + header("//", 9999999999) + "name/\n";
  zt::file_ptr file(
      zaf_open_callbacks("cb.a", nullptr, zt::string_open, &bytes, zt::string_pread, nullptr, nullptr));
  ASSERT_TRUE(file);
  EXPECT_FALSE(zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE));
}

}  // namespace
