// Separate debug files: the CRC, the build-id note and its relative path,
// the ".gnu_debuglink" and ".gnu_debugaltlink" records, the candidate
// order of the search (seen through a recording check), the three searches
// on real files in a scratch directory (wrong CRC, wrong build id, FIFOs
// and names with a directory part), and the ".gnu_debuglink" of an output
// whose contents-writing slot keeps the bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/archive_image.h"
#include "lib/zaf/elf/elf_support.h"
#include "support/run.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

// ELF section types (SHT_PROGBITS and SHT_NOTE). The difference matters here because notes in a
// section of type NOTE are already read when the file is recognised.
constexpr uint32_t PROGBITS = 1, NOTE = 7;

using DebugFileTest = zt::recording_test;

std::string le32(uint32_t v) { return zt::ar::le32(v); }

// Starts from 0 and covers all the bytes, which gives the value a debuglink record must hold for a
// file with these contents.
uint32_t crc_of(const std::string &bytes) {
  return zaf_crc32_update(0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// Lays out one ELF note: name size, descriptor size, type, "GNU" with its NUL, then the id. That
// is 16 bytes before the id, so a three-byte id ends at 19 and zeros fill the rest up to pad_to.
// The descriptor size still says 3, so the padding never counts as part of the id. A note already
// longer than pad_to is not cut.
std::string build_id_note(const std::string &id, uint32_t type = 3, size_t pad_to = 36) {
  std::string note = le32(4) + le32(static_cast<uint32_t>(id.size())) + le32(type) + std::string("GNU\0", 4) + id;
  if (note.size() < pad_to) note.resize(pad_to, '\0');
  return note;
}

// The name and its NUL are padded with zeros to a multiple of four, and the CRC follows. Adding 4
// and masking rounds size + 1 up: "app.debug" (9) gives 13 & ~3 = 12, while "abc.dbg" (7) gives 8,
// with no padding beyond the NUL.
std::string debuglink(const std::string &name, uint32_t crc) {
  std::string s = name + '\0';
  s.resize((name.size() + 4) & ~size_t{3}, '\0');
  return s + le32(crc);
}

struct section {
  std::string name;
  std::string data;
  bool progbits = false;  // a ".note…" section not of the note type
};

// Builds an object that always has a small .text, so even an empty list of sections yields a file
// that can be recognised.
std::string image_with(const std::vector<section> &sections) {
  elf32_builder b;
  b.add(".text", PROGBITS, 6, "\x1e\xff\x2f\xe1", 0, 0, 4);
  // The section type follows from the name: one that begins with ".note" gets NOTE unless progbits
  // asks otherwise. That flag lets the same note bytes be tried along both reading paths.
  for (const section &s : sections)
    b.add(s.name, s.name.rfind(".note", 0) == 0 && !s.progbits ? NOTE : PROGBITS, 0, s.data, 0, 0, 4);
  return b.build();
}

// A null id gives an empty string, so the tables can use "" for "no id found".
std::string hex_id(const zaf_build_id *id) {
  std::string out;
  char two[3];
  for (uint64_t i = 0; id && i < id->size; i++) {
    snprintf(two, sizeof two, "%02x", id->data[i]);
    out += two;
  }
  return out;
}

// Takes over a malloc'd string and frees it. Null becomes "<null>", which keeps a failed lookup
// distinct from an empty name and lets both be compared as text.
std::string take(char *heap) {
  std::string out = heap ? heap : "<null>";
  free(heap);
  return out;
}

// Resolves symbolic links, since the scratch directory may itself be reached through one and the
// search builds some candidates from the resolved directory. A path that cannot be resolved is
// returned as given.
std::string canonical(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  free(resolved);
  return out;
}

// A file on disk opened and detected as an object.
zt::file_ptr open_file(const std::string &path) {
  // Only EXPECT can be used here, because gtest's ASSERT macros need a function returning void.
  // Hence the explicit null test before the format is checked.
  zaf_file *file = zaf_open_input(path.c_str(), nullptr);
  EXPECT_NE(file, nullptr) << path;
  if (file) EXPECT_TRUE(zaf_identify_format(file, ZAF_FORMAT_OBJECT)) << path;
  return zt::file_ptr(file);
}

// ---- Records ---------------------------------------------------------------------------------

TEST(DebugFileCrc, ZlibCrc32) {
  auto crc = [](const char *s, uint32_t start = 0) {
    return zaf_crc32_update(start, reinterpret_cast<const unsigned char *>(s), strlen(s));
  };
  EXPECT_EQ(crc("abc"), 0x352441c2u);
  // The usual check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc("123456789"), 0xcbf43926u);
  // No input leaves the running value untouched, so an empty read in the middle of a file does no
  // harm.
  EXPECT_EQ(crc("", 0x1234u), 0x1234u);
  // The result of one piece is the start value of the next, so a file can be summed in blocks
  // without any final step by the caller.
  EXPECT_EQ(crc("c", crc("ab")), crc("abc"));
}

// The cases vary one property of the note at a time. In "descriptor past the end" the header
// claims 40 bytes of id, but the cut at 40 bytes leaves only 24 after the 16 bytes of header and
// name.
TEST_F(DebugFileTest, BuildIdNotes) {
  struct {
    const char *what;
    std::vector<section> sections;
    const char *id;
    zaf_status error;
  } cases[] = {
      {"three bytes", {{".note.gnu.build-id", build_id_note("\xab\xcd\xef")}}, "abcdef", ZAF_E_OK},
      // Notes of the note type are read when the file is recognised: the id
      // comes from there.  A section of another type is read here.
      {"35-byte note", {{".note.gnu.build-id", build_id_note(std::string(15, 'x'), 3, 35), true}}, "",
       ZAF_E_INVALID_OPERATION},
      {"35-byte note read at recognition", {{".note.gnu.build-id", build_id_note(std::string(15, 'x'), 3, 35)}},
       "787878787878787878787878787878", ZAF_E_OK},
      {"type 2", {{".note.gnu.build-id", build_id_note("\xab\xcd\xef", 2)}}, "", ZAF_E_INVALID_OPERATION},
      {"descriptor past the end", {{".note.gnu.build-id", build_id_note(std::string(40, 'x')).substr(0, 40)}}, "",
       ZAF_E_INVALID_OPERATION},
      {"no note", {}, "", ZAF_E_DEBUG_SECTION_MISSING},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_file file(image_with(c.sections));
    ASSERT_NE(file.detect(), "");
    // Recognition may have set an error of its own. Clearing it first ties the code checked below
    // to the build-id lookup, and lets the good cases expect ZAF_E_OK.
    zaf_set_error(ZAF_E_OK);
    const zaf_build_id *id = zaf_get_build_id(file.get());
    EXPECT_EQ(hex_id(id), c.id);
    EXPECT_EQ(zaf_last_error(), c.error);
    if (id) EXPECT_EQ(zaf_get_build_id(file.get()), id);  // cached
  }
}

TEST_F(DebugFileTest, BuildIdPaths) {
  image_file three(image_with({{".note.gnu.build-id", build_id_note("\xab\xcd\xef")}}));
  ASSERT_NE(three.detect(), "");
  const zaf_build_id *id = nullptr;
  // The first id byte names the folder and the remaining bytes the file, so ab cd ef becomes
  // "ab/cdef.debug". The id is also handed back through the second argument, as the same pointer
  // the plain lookup returns.
  EXPECT_EQ(take(zaf_build_id_debug_path(three.get(), &id)), ".build-id/ab/cdef.debug");
  EXPECT_EQ(id, zaf_get_build_id(three.get()));

  std::string twenty;
  // The first byte comes out as 0, which shows that a zero byte neither ends the id nor loses a
  // hex digit: the folder is "00".
  for (int i = 0; i < 20; i++) twenty += static_cast<char>(0x10 * (i % 16) + i % 7);
  image_file long_id(image_with({{".note.gnu.build-id", build_id_note(twenty)}}));
  ASSERT_NE(long_id.detect(), "");
  std::string path = take(zaf_build_id_debug_path(long_id.get(), &id));
  // ".build-id/" is 10 characters, "00/" 3, the other 19 bytes 38 digits and ".debug" 6, together
  // 57.
  EXPECT_EQ(path.size(), 57u);
  EXPECT_EQ(path.substr(0, 13), ".build-id/00/");
}

// A record needs a terminated name and four bytes of CRC after the padding. "abc.dbg" with its NUL
// fills exactly 8 bytes, so it is good in a 12-byte record and refused in an 8-byte one, where
// nothing is left for the CRC.
TEST_F(DebugFileTest, DebuglinkRecords) {
  struct {
    const char *what;
    std::string data;
    const char *name;
    uint32_t crc;
  } cases[] = {
      {"name and CRC", debuglink("app.debug", 0x11223344), "app.debug", 0x11223344},
      {"name filling a word", debuglink("abc.dbg", 0xa1b2c3d4), "abc.dbg", 0xa1b2c3d4},
      {"7-character name in 8 bytes", std::string("abc.dbg\0", 8), "<null>", 0},
      {"no NUL", std::string(16, 'n'), "<null>", 0},
      {"shorter than 8 bytes", std::string("a\0\0\0\1\2\3", 7), "<null>", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_file file(image_with({{".gnu_debuglink", c.data}}));
    ASSERT_NE(file.detect(), "");
    // Refused records expect 0 here, so a failed read must not leave part of a CRC behind.
    uint32_t crc = 0;
    EXPECT_EQ(take(zaf_get_debuglink_info(file.get(), &crc)), c.name);
    EXPECT_EQ(crc, c.crc);
  }
}

// Unlike the debuglink, this record has no padding: whatever follows the name's NUL is the id, and
// its length comes from the section size. In the first case 16 bytes less 13 for name and NUL
// leave an id of 3.
TEST_F(DebugFileTest, AltlinkRecords) {
  struct {
    const char *what;
    std::string data;
    const char *name;
    std::string id;
  } cases[] = {
      {"name and id", std::string("/d/alt.debug\0\x01\x02\x03", 16), "/d/alt.debug", "\x01\x02\x03"},
      {"no room for an id", std::string("alt.debu\0", 9), "<null>", ""},
      {"no NUL", std::string(12, 'a'), "<null>", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_file file(image_with({{".gnu_debugaltlink", c.data}}));
    ASSERT_NE(file.detect(), "");
    size_t length = 0;
    // The id comes back as a heap block owned by the caller. It stays null for refused records,
    // which the comparison below treats as an empty id.
    unsigned char *id = nullptr;
    EXPECT_EQ(take(zaf_get_altlink_info(file.get(), &length, &id)), c.name);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id), id ? length : 0), c.id);
    free(id);
  }
}

// ---- Candidate order ---------------------------------------------------------------------------

std::vector<std::string> tried;

// Name callback that ignores the file and returns a heap copy of the string passed as data, so the
// order can be tested with any base name.
char *fixed_name(zaf_file *, void *data) { return strdup(static_cast<const char *>(data)); }

// Check callback that refuses every candidate. The search therefore has to go through its whole
// list, where an accepted path would end it early. The list must be cleared before each search.
bool record(const char *path, void *) {
  tried.push_back(path);
  return false;
}

// With include_dirs the file's own directory takes part: as it was opened for the first two
// candidates, in resolved form below the debug roots. Without it the base name is used alone. A
// null directory argument acts as ".", and a trailing slash on it does not double the separator.
TEST_F(DebugFileTest, CandidateOrder) {
  zt::temp_dir dir;
  std::string app = dir.write("bin/app", image_with({}));
  std::string d = dir.path() + "/bin/";
  // Begins with a slash, so it can be appended directly to a root: /tmp/x/bin/ below
  // /usr/lib/debug gives /usr/lib/debug/tmp/x/bin/app.debug.
  std::string c = canonical(dir.path() + "/bin") + "/";
  auto file = open_file(app);
  struct {
    const char *dir;
    bool include_dirs;
    const char *base;
    std::vector<std::string> expected;
  } cases[] = {
      {"/dbg", true, "app.debug",
       {d + "app.debug", d + ".debug/app.debug", "/usr/lib/debug" + c + "app.debug",
        "/usr/lib/debug/usr" + c + "app.debug", "/dbg" + c + "app.debug"}},
      {nullptr, true, "app.debug",
       {d + "app.debug", d + ".debug/app.debug", "/usr/lib/debug" + c + "app.debug",
        "/usr/lib/debug/usr" + c + "app.debug", "." + c + "app.debug"}},
      {"/dbg", false, ".build-id/ab/cdef.debug",
       {".build-id/ab/cdef.debug", ".debug/.build-id/ab/cdef.debug", "/usr/lib/debug/.build-id/ab/cdef.debug",
        "/usr/lib/debug/usr/.build-id/ab/cdef.debug", "/dbg/.build-id/ab/cdef.debug"}},
      {"/dbg/", false, ".build-id/ab/cdef.debug",
       {".build-id/ab/cdef.debug", ".debug/.build-id/ab/cdef.debug", "/usr/lib/debug/.build-id/ab/cdef.debug",
        "/usr/lib/debug/usr/.build-id/ab/cdef.debug", "/dbg/.build-id/ab/cdef.debug"}},
  };
  for (const auto &k : cases) {
    tried.clear();
    EXPECT_EQ(take(zaf_search_debug_file(file.get(), k.dir, k.include_dirs, fixed_name, record,
                                         const_cast<char *>(k.base))),
              "<null>");
    EXPECT_EQ(tried, k.expected);
  }
  // An empty name tries nothing.
  tried.clear();
  EXPECT_EQ(zaf_search_debug_file(file.get(), "/dbg", true, fixed_name, record, const_cast<char *>("")), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_DEBUG_SECTION_MISSING);
  EXPECT_TRUE(tried.empty());
}

// ---- The three searches on real files ------------------------------------------------------------

TEST_F(DebugFileTest, DebuglinkSearchChecksTheCrc) {
  zt::temp_dir dir;
  // Plain text is enough: the search by link compares the CRC of the contents and does not ask for
  // an object file.
  std::string debug = "the debug file's bytes";
  std::string app = dir.write("bin/app", image_with({{".gnu_debuglink", debuglink("app.debug", crc_of(debug))}}));
  // Sits at the first candidate with the right name but another CRC, so the search has to pass
  // over it and go on to .debug/.
  dir.write("bin/app.debug", "another file of that name");
  auto file = open_file(app);
  EXPECT_EQ(take(zaf_find_debug_file_by_link(file.get(), "/nonexistent")), "<null>");
  std::string good = dir.write("bin/.debug/app.debug", debug);
  EXPECT_EQ(take(zaf_find_debug_file_by_link(file.get(), "/nonexistent")), good);
  // Under the directory argument, by the canonical directory.
  std::string dbg = dir.path() + "/dbg";
  std::string under = dir.write("dbg" + canonical(dir.path() + "/bin") + "/app.debug", debug);
  // The copy in .debug/ comes earlier in the order and would hide the one below the directory
  // argument.
  unlink(good.c_str());
  EXPECT_EQ(take(zaf_find_debug_file_by_link(file.get(), dbg.c_str())), under);
}

TEST_F(DebugFileTest, CandidatesThatAreNotRegularFilesAreSkipped) {
  zt::temp_dir dir;
  std::string debug = "debug bytes";
  std::string app = dir.write("bin/app", image_with({{".gnu_debuglink", debuglink("app.debug", crc_of(debug))},
                                                     {".gnu_debugaltlink", std::string("alt.debug\0\1\2", 12)}}));
  // Opening a FIFO for reading blocks until a writer appears, so a search that opened this
  // candidate without looking at its type first would hang the test.
  ASSERT_EQ(mkfifo((dir.path() + "/bin/app.debug").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/bin/alt.debug").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir.path() + "/bin/.debug").c_str(), 0700), 0);
  // A directory can be opened for reading but has no contents to sum, so it covers a second kind
  // of candidate that is not a regular file.
  ASSERT_EQ(mkdir((dir.path() + "/bin/.debug/app.debug").c_str(), 0700), 0);
  auto file = open_file(app);
  EXPECT_EQ(take(zaf_find_debug_file_by_link(file.get(), "/nonexistent")), "<null>");
  EXPECT_EQ(take(zaf_find_debug_file_by_altlink(file.get(), "/nonexistent")), "<null>");
  // The FIFO in first place must not end the search: the regular file in .debug/ with the recorded
  // id is still found.
  std::string alt =
      dir.write("bin/.debug/alt.debug", image_with({{".note.gnu.build-id", build_id_note(std::string("\1\2", 2))}}));
  EXPECT_EQ(take(zaf_find_debug_file_by_altlink(file.get(), "/nonexistent")), alt);
}

TEST_F(DebugFileTest, DebuglinkNamesWithADirectoryAreRefused) {
  zt::temp_dir dir;
  std::string debug = "debug bytes";
  dir.write("x.debug", debug);
  // For "../x.debug" and "sub/x.debug" a file with the matching CRC lies where the name leads from
  // bin/, so the null result comes from the name and not from a lack of candidates.
  for (const char *name : {"../x.debug", "/etc/x.debug", "sub/x.debug"}) {
    SCOPED_TRACE(name);
    std::string app = dir.write("bin/app", image_with({{".gnu_debuglink", debuglink(name, crc_of(debug))}}));
    dir.write("bin/sub/x.debug", debug);
    auto file = open_file(app);
    EXPECT_EQ(take(zaf_find_debug_file_by_link(file.get(), dir.path().c_str())), "<null>");
  }
}

TEST_F(DebugFileTest, BuildIdSearchComparesTheIds) {
  zt::temp_dir dir;
  std::string note = build_id_note("\xab\xcd\xef");
  std::string app = dir.write("bin/app", image_with({{".note.gnu.build-id", note}}));
  std::string dbg = dir.path() + "/dbg";
  auto file = open_file(app);
  // The path fits the wanted id, but the note inside ends in ee instead of ef. The location alone
  // is not enough.
  dir.write("dbg/.build-id/ab/cdef.debug", image_with({{".note.gnu.build-id", build_id_note("\xab\xcd\xee")}}));
  EXPECT_EQ(take(zaf_find_debug_file_by_build_id(file.get(), dbg.c_str())), "<null>");
  std::string good = dir.write("dbg/.build-id/ab/cdef.debug", image_with({{".note.gnu.build-id", note}}));
  EXPECT_EQ(take(zaf_find_debug_file_by_build_id(file.get(), dbg.c_str())), good);
}

// The name may climb into other folders: only the file whose build id is
// the one the link records is taken, wherever the name leads.
TEST_F(DebugFileTest, AltlinkSearchComparesTheBuildIds) {
  zt::temp_dir dir;
  std::string id = "\xab\xcd\xef\x01";
  std::string matching = image_with({{".note.gnu.build-id", build_id_note(id)}});
  for (std::string name : {"alt.debug", "../other/alt.debug"}) {
    SCOPED_TRACE(name);
    std::string app = dir.write("bin/app", image_with({{".gnu_debugaltlink", name + '\0' + id}}));
    auto file = open_file(app);
    // Runs the search afresh on the same open file, so each call sees what was last written to
    // disk.
    auto found = [&] { return take(zaf_find_debug_file_by_altlink(file.get(), "/nonexistent")); };
    EXPECT_EQ(found(), "<null>");
    // Four ways to miss: not an object at all, an object without an id, an id of equal length with
    // another last byte, and a shorter one.
    const std::string others[] = {
        "anything",
        image_with({}),
        image_with({{".note.gnu.build-id", build_id_note("\xab\xcd\xef\x02")}}),
        // A shorter id that begins the same is another id.
        image_with({{".note.gnu.build-id", build_id_note(id.substr(0, 3))}}),
    };
    for (const std::string &other : others) {
      dir.write("bin/" + name, other);
      EXPECT_EQ(found(), "<null>");
    }
    std::string path = dir.write("bin/" + name, matching);
    EXPECT_EQ(found(), path);
    // With another id in the first place, the one in .debug/ is next.
    dir.write("bin/" + name, image_with({}));
    // The name is appended to the folder as it stands, so the second round expects a path that
    // still contains "..", not a simplified one.
    std::string next = dir.write("bin/.debug/" + name, matching);
    EXPECT_EQ(found(), next);
    unlink(next.c_str());
  }
}

// ---- The debuglink of an output ---------------------------------------------------------------------

std::string written;

// Stands in for the target's routine that writes section contents. Pieces may arrive in any order:
// the buffer grows as needed and gaps are zero. The section is ignored, so the buffer must be
// cleared before another one is captured.
bool keep_bytes(zaf_file *, zaf_sect *, const void *data, uint64_t offset, uint64_t count) {
  if (written.size() < offset + count) written.resize(offset + count, '\0');
  memcpy(written.data() + offset, data, count);
  return true;
}

TEST_F(DebugFileTest, DebuglinkSectionOfAnOutput) {
  zt::temp_dir dir;
  std::string debug = "separate debug information";
  std::string path = dir.write("out/prog.debug", debug);
  image_file out(image_with({}));
  ASSERT_NE(out.detect(), "");
  // The file is turned into an output by giving it a copy of its target table with one slot
  // replaced. The original table is kept so that it can be put back, and is not itself changed.
  const zaf_target_ops *saved = out.get()->target;
  zaf_target_ops target = *saved;
  target.write_section_data = keep_bytes;
  out.get()->target = &target;
  out.get()->direction = ZAF_DIRECTION_WRITE;

  EXPECT_EQ(zaf_add_debuglink_section(nullptr, path.c_str()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  // Adding only creates and sizes the section from the file name; the contents are written by the
  // fill call further down.
  zaf_sect *s = zaf_add_debuglink_section(out.get(), path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, ".gnu_debuglink");
  EXPECT_EQ(s->flags, 0x2108u);
  EXPECT_EQ(s->align_power, 2u);
  EXPECT_EQ(s->size, 16u);  // "prog.debug", NUL and padding to 12, the CRC
  // A file can hold one such section, so a second request fails and leaves the first in place.
  EXPECT_EQ(zaf_add_debuglink_section(out.get(), path.c_str()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  written.clear();
  EXPECT_TRUE(zaf_fill_debuglink_section(out.get(), s, path.c_str()));
  // Only the last part of the path is recorded, and the CRC is that of the file on disk at the
  // time of filling.
  EXPECT_EQ(written, debuglink("prog.debug", crc_of(debug)));
  EXPECT_FALSE(zaf_fill_debuglink_section(out.get(), s, (dir.path() + "/missing").c_str()));
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  // The copied table is a local declared after the file, so it is destroyed first. The file must
  // point to its own table again before its destructor runs.
  out.get()->target = saved;
  out.get()->direction = ZAF_DIRECTION_READ;
}

}  // namespace
