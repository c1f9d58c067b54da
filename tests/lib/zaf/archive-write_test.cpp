// Archive writing: archives of the fixture objects written through the
// archive kind's write_out, normal and thin, read back by llvm-ar as an
// independent reader and by our size; the symbol map parsed here; long
// names, reproducible writes, the 64-bit map, header fields.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/archive_image.h"
#include "lib/zaf/file_support.h"
#include "support/run.h"

namespace {

using zt::recorded_messages;

// ---- Writing ----------------------------------------------------------------------------------------------

struct ar_options {
  bool thin = false;
  bool map = true;
  // On by default, which makes dates and ids 0 and modes 644, so that expected bytes do not depend
  // on the machine or the clock.
  bool reproducible = true;
  bool short_names = false;
  bool full_paths = false;
  bool close_streams = false;  // each member's stream closed once it is opened
};

// What a program writing an archive does: the members opened by name,
// chained, and the archive closed so that it is written.
bool write_archive(const std::string &path, const std::vector<std::string> &members, const ar_options &o = {}) {
  zaf_file *archive = zaf_open_output(path.c_str(), nullptr);
  if (!archive) return false;
  // The handle has to be declared an archive before it is closed as one; on failure it is closed
  // without writing.
  if (!zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE)) {
    (void)zaf_close_without_write(archive);
    return false;
  }
  archive->thin_archive = o.thin;
  archive->has_symbol_map = o.map;
  if (o.reproducible) archive->flags |= ZAF_FILE_REPRODUCIBLE;
  if (o.short_names) archive->flags |= ZAF_FILE_SHORT_NAMES;
  if (o.full_paths) archive->flags |= ZAF_FILE_FULL_PATHS;
  // link holds the address of the field that takes the next member: first first_member, then the
  // next_member of the one just added. The chain keeps the order of the names, and an empty list
  // leaves it as it was.
  zaf_file **link = &archive->first_member;
  for (const std::string &m : members) {
    zaf_file *member = zaf_open_input(m.c_str(), nullptr);
    if (!member) {
      (void)zaf_close_without_write(archive);
      return false;
    }
    // With its stream closed, a member has to be opened again by the writer when its bytes are
    // copied.
    if (o.close_streams) EXPECT_TRUE(zaf_cache_close(member));
    *link = member;
    link = &member->next_member;
  }
  // The archive is written during this close, so errors in laying it out or copying members show
  // up in this result and not earlier.
  return zaf_close_file(archive);
}

// ---- Reading back, with code of our own ----------------------------------------------------------------------

struct ar_entry {
  std::string name;  // the 16-byte name field
  // Offset of the header, not of the data, from the start of the archive. The symbol map refers to
  // members by this number.
  uint64_t position;
  std::string header;
  std::string data;  // empty for the members of a thin archive
};

// Walks from header to header, starting behind the 8-byte magic. A header is 60 bytes: name at 0,
// date at 16, user at 28, group at 34, mode at 40, size at 48 and the two closing bytes at 58.
std::vector<ar_entry> parse_archive(const std::string &bytes) {
  std::vector<ar_entry> out;
  bool thin = bytes.compare(0, 8, "!<thin>\n") == 0;
  EXPECT_TRUE(thin || bytes.compare(0, 8, "!<arch>\n") == 0);
  uint64_t at = 8;
  while (at + 60 <= bytes.size()) {
    ar_entry e{bytes.substr(at, 16), at, bytes.substr(at, 60), ""};
    EXPECT_EQ(e.header.substr(58), "`\n");
    uint64_t size = std::stoull(e.header.substr(48, 10));
    // The symbol map is "/ " or "/SYM64/" and the name table is "//". A name such as "/19" also
    // starts with a slash but belongs to an ordinary member whose name lies in the table at offset
    // 19.
    bool special = e.name[0] == '/' && (e.name[1] == ' ' || e.name[1] == '/' || e.name.compare(0, 7, "/SYM64/") == 0);
    // In a thin archive the size field of an ordinary member gives the size of the outside file,
    // and no data follows the header. The map and the name table are stored in both kinds.
    uint64_t stored = thin && !special ? 0 : size;
    e.data = bytes.substr(at + 60, stored);
    out.push_back(e);
    // Headers start at even offsets: a member of 5 bytes takes 60 + 5 + 1, and the padding byte is
    // not counted in its size field.
    at += 60 + stored + (stored & 1);
  }
  // The walk must end exactly at the end of the file. Stray bytes, a cut-off header or data that
  // runs past the end make the two differ.
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Reads a big-endian number of width bytes. The cast keeps bytes from 0x80 up from being
// sign-extended and spoiling the higher bits.
uint64_t be(const std::string &bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The map's names by the header position they point to.
std::map<uint64_t, std::set<std::string>> parse_map(const std::string &data, int width) {
  std::map<uint64_t, std::set<std::string>> out;
  uint64_t n = be(data, 0, width);
  // The map is a count n, then n header positions, then the names, each ended by a NUL. With
  // 4-byte words and three symbols the names start at 4 x (3 + 1) = 16.
  size_t names = width * (n + 1);
  for (uint64_t i = 0; i < n; i++) {
    // Building the string from a pointer stops at the NUL, and the + 1 below steps over it. Names
    // and positions run in parallel, so name i belongs to position i.
    std::string name = data.c_str() + names;
    names += name.size() + 1;
    out[be(data, width * (i + 1), width)].insert(name);
  }
  return out;
}

zt::run_result run_in(const std::string &program, const std::vector<std::string> &args, const std::string &cwd) {
  zt::run_options opts;
  opts.cwd = cwd;
  opts.argv0 = program;
  // llvm-ar comes from the configured path and other programs from our own build. Running in cwd
  // lets the tests pass bare file names, which the programs then print back.
  return zt::run(program == "llvm-ar" ? std::string(ZAF_LLVM_AR) : zt::bin(program), args, opts);
}

class ArchiveWriteTest : public zt::recording_test {
 protected:
  void SetUp() override {
    // The base class has its own SetUp, which this override would otherwise hide.
    zt::recording_test::SetUp();
    dir_ = std::make_unique<zt::temp_dir>();
  }
  // A copy of a fixture below the scratch directory.
  std::string place(const std::string &fixture, const std::string &as) {
    return dir_->write(as, zt::fixture_bytes(fixture));
  }
  std::unique_ptr<zt::temp_dir> dir_;
};

// Names the map must list for demo-le.o. The sets here are compared whole, so an extra symbol
// fails a test as much as an absent one, while the order within a member does not matter.
const std::set<std::string> demo_symbols = {"demo_greeting", "demo_short", "demo_buffer", "demo_counter",
                                            "demo_add",      "demo_pick",  "_start"};
const std::set<std::string> syms_symbols = {"syms_data",  "syms_common", "syms_tls",    "syms_thumb",
                                            "syms_arm",   "syms_weak",   "syms_hidden", "syms_entry"};
const std::set<std::string> common_symbols = {"common_counter", "common_buffer", "common_table",
                                              "common_defined", "common_zeroed", "common_sum"};

// ---- Archives of objects -------------------------------------------------------------------------------------

TEST_F(ArchiveWriteTest, ObjectArchivesAreReadByLlvmArAndSize) {
  const std::vector<std::string> names = {"demo-le.o", "arm-syms-le.o", "common-le.o"};
  std::vector<std::string> paths;
  for (const std::string &n : names) paths.push_back(place(n, n));
  std::string archive = dir_->path() + "/lib.a";
  // The three names have at most 13 characters, so they fit their headers and no name table is
  // written.
  ASSERT_TRUE(write_archive(archive, paths)) << zaf_last_error();

  zt::run_result listing = run_in("llvm-ar", {"t", "lib.a"}, dir_->path());
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "demo-le.o\narm-syms-le.o\ncommon-le.o\n");
  for (const std::string &n : names) {
    zt::run_result member = run_in("llvm-ar", {"p", "lib.a", n}, dir_->path());
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_TRUE(member.out == zt::fixture_bytes(n)) << n;
  }
  zt::run_result size = run_in("size", {"lib.a"}, dir_->path());
  EXPECT_EQ(size.status, 0) << size.err;
  for (const std::string &n : names) {
    zt::run_result alone = run_in("size", {n}, dir_->path());
    // The heading line is dropped, which leaves the row for the one object. The archive's name is
    // then put in before the final newline, giving the row that the archive listing must contain.
    std::string line = alone.out.substr(alone.out.find('\n') + 1);
    line.insert(line.size() - 1, " (ex lib.a)");
    EXPECT_NE(size.out.find(line), std::string::npos) << size.out;
  }

  // The map names exactly the defined global, weak and common symbols, at
  // their members' header positions.
  std::vector<ar_entry> entries = parse_archive(zt::read_file(archive));
  // The symbol map comes first, then the three members.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, std::string("/") + std::string(15, ' '));
  std::map<uint64_t, std::set<std::string>> map = parse_map(entries[0].data, 4);
  std::map<uint64_t, std::set<std::string>> want = {
      {entries[1].position, demo_symbols}, {entries[2].position, syms_symbols}, {entries[3].position, common_symbols}};
  EXPECT_EQ(map, want);
  // Entry 0 is the map, so entry i belongs to name i - 1.
  for (size_t i = 1; i < entries.size(); i++) EXPECT_EQ(entries[i].data, zt::fixture_bytes(names[i - 1]));
}

TEST_F(ArchiveWriteTest, ReproducibleWritesAreIdentical) {
  std::vector<std::string> paths = {place("demo-le.o", "a.o"), place("ar-text.a", "text.txt")};
  std::string first = dir_->path() + "/one.a", second = dir_->path() + "/two.a";
  ASSERT_TRUE(write_archive(first, paths));
  // Another modification time of a member changes nothing.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, paths[0].c_str(), times, 0), 0);
  ASSERT_TRUE(write_archive(second, paths));
  std::string bytes = zt::read_file(first);
  EXPECT_TRUE(bytes == zt::read_file(second));
  for (const ar_entry &e : parse_archive(bytes)) {
    SCOPED_TRACE(e.name);
    // These 24 characters are date (12), user (6) and group (6), each a 0 padded with spaces.
    EXPECT_EQ(e.header.substr(16, 24), std::string("0") + std::string(11, ' ') + "0     0     ");
    // The members get mode 644 whatever their files have, and the map gets 0. Both member names
    // are short, so a leading slash can only mean the map.
    EXPECT_EQ(e.header.substr(40, 3), e.name[0] == '/' ? "0  " : "644");
  }
}

TEST_F(ArchiveWriteTest, MembersAreCopiedWholeWhetherTheirStreamsAreOpenOrClosed) {
  // Objects beside an odd-sized text and an empty file, with a map.
  std::vector<std::string> paths = {place("demo-le.o", "a.o"), place("ar-text.a", "odd.txt"),
                                    dir_->write("empty", ""), place("common-le.o", "b.o")};
  std::string text = zt::fixture_bytes("ar-text.a");
  // The member has to be odd-sized to exercise padding, so a byte is added should the fixture have
  // an even size.
  if (!(text.size() & 1)) paths[1] = dir_->write("odd.txt", text + "x");
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    std::string archive = dir_->path() + (closed ? "/closed.a" : "/open.a");
    ar_options o;
    o.close_streams = closed;
    ASSERT_TRUE(write_archive(archive, paths, o)) << zaf_last_error();
    std::vector<ar_entry> entries = parse_archive(zt::read_file(archive));
    // The map and four members. The empty file still gets a header, and the position of b.o behind
    // it must allow for those 60 bytes.
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 1; i < entries.size(); i++) EXPECT_TRUE(entries[i].data == zt::read_file(paths[i - 1])) << i;
    // Only the two objects occur in the map: entry 1 is a.o and entry 4 is b.o. The text and the
    // empty file between them move the second position but add no symbols.
    std::map<uint64_t, std::set<std::string>> want = {{entries[1].position, demo_symbols},
                                                      {entries[4].position, common_symbols}};
    EXPECT_EQ(parse_map(entries[0].data, 4), want);
  }
  // The state of the streams must not show in the output at all.
  EXPECT_TRUE(zt::read_file(dir_->path() + "/closed.a") == zt::read_file(dir_->path() + "/open.a"));
}

TEST_F(ArchiveWriteTest, HeadersTakeDatesIdsAndModesFromTheFiles) {
  std::string member = place("demo-le.o", "a.o");
  ASSERT_EQ(chmod(member.c_str(), 0640), 0);
  struct timespec times[2] = {{1234567, 0}, {1234567, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, member.c_str(), times, 0), 0);
  std::string archive = dir_->path() + "/lib.a";
  ar_options o;
  o.reproducible = false;
  // Without a map the member's header is the only one in the archive.
  o.map = false;
  ASSERT_TRUE(write_archive(archive, {member}, o));
  std::vector<ar_entry> entries = parse_archive(zt::read_file(archive));
  ASSERT_EQ(entries.size(), 1u);
  // 28 characters: the name with its closing slash in 16, then the date in 12.
  EXPECT_EQ(entries[0].header.substr(0, 28), "a.o/            1234567     ");
  EXPECT_EQ(std::stol(entries[0].header.substr(28, 6)), static_cast<long>(getuid()));
  // The mode is octal and includes the file type, so a regular file with 0640 gives 100640.
  EXPECT_EQ(entries[0].header.substr(40, 8), "100640  ");

  // SOURCE_DATE_EPOCH stands for every date.
  setenv("SOURCE_DATE_EPOCH", "777", 1);
  bool ok = write_archive(archive, {member}, o);
  // The variable is removed before the result is asserted: a failing ASSERT returns at once and
  // would leave it set for later tests.
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(ok);
  EXPECT_EQ(parse_archive(zt::read_file(archive))[0].header.substr(16, 12), "777         ");
}

TEST_F(ArchiveWriteTest, NoMapWithoutObjectMembers) {
  std::string archive = dir_->path() + "/text.a";
  ASSERT_TRUE(write_archive(archive, {place("ar-text.a", "one.txt"), place("ar-text.a", "two.txt")}));
  std::vector<ar_entry> entries = parse_archive(zt::read_file(archive));
  // A map was asked for, but with no symbols to list it is left out altogether, not written empty.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "one.txt/        ");
  EXPECT_EQ(entries[1].name, "two.txt/        ");
  // An odd size is followed by a newline.
  std::string text = zt::fixture_bytes("ar-text.a");
  // The padding byte follows the 8-byte magic, the 60-byte header and the first member's data.
  if (text.size() & 1) EXPECT_EQ(zt::read_file(archive)[8 + 60 + text.size()], '\n');
}

TEST_F(ArchiveWriteTest, LongNamesGoToTheTable) {
  struct name_case {
    const char *what;
    ar_options options;
    std::string member;  // below the scratch directory
    // A name and its closing slash share 16 characters. Fifteen characters fit exactly; sixteen go
    // to the table, and the header holds "/0", a slash and the offset in the table. With
    // short_names the name is cut to fifteen instead.
    const char *header_name;
    const char *table;  // "" without a table
  };
  ar_options shorten, full;
  shorten.short_names = true;
  full.full_paths = true;
  const name_case cases[] = {
      {"sixteen characters", {}, "sixteen-chars.oo", "/0              ", "sixteen-chars.oo/\n"},
      {"fifteen characters", {}, "fifteen-chars.o", "fifteen-chars.o/", ""},
      {"cut short", shorten, "sixteen-chars.oo", "sixteen-chars.o/", ""},
      {"full path", full, "sub/x.o", "", ""},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string member = place("demo-le.o", c.member);
    std::string archive = dir_->path() + "/names.a";
    ar_options o = c.options;
    // With the map off, the name table is entry 0 if there is one.
    o.map = false;
    ASSERT_TRUE(write_archive(archive, {member}, o));
    std::vector<ar_entry> entries = parse_archive(zt::read_file(archive));
    // The expected table depends on where the scratch directory lies, so it is built here and the
    // strings of the case are not used.
    if (c.options.full_paths) {
      // The whole path names the member: too long for the header.
      ASSERT_EQ(entries.size(), 2u);
      // An odd table is padded with a newline.
      std::string table = member + "/\n";
      if (table.size() & 1) table += '\n';
      EXPECT_EQ(entries[0].data, table);
      continue;
    }
    ASSERT_EQ(entries.size(), std::string(c.table).empty() ? 1u : 2u);
    // The member is last with or without a table before it.
    const ar_entry &last = entries.back();
    EXPECT_EQ(last.name, c.header_name);
    if (entries.size() == 2) {
      EXPECT_EQ(entries[0].name, "//              ");
      EXPECT_EQ(entries[0].data, c.table);
      // An independent reader must find the full name again through the table.
      zt::run_result listing = run_in("llvm-ar", {"t", "names.a"}, dir_->path());
      EXPECT_EQ(listing.out, c.member + "\n") << listing.err;
    }
  }
}

TEST_F(ArchiveWriteTest, ThinArchivesNameMembersRelativeToThemselves) {
  place("demo-le.o", "objs/demo-le.o");
  place("arm-syms-le.o", "objs/arm-syms-le.o");
  // The archive is put in a directory of its own, so that paths relative to it differ from paths
  // relative to the current directory.
  ASSERT_EQ(mkdir((dir_->path() + "/lib").c_str(), 0755), 0);
  char *previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  ar_options o;
  o.thin = true;
  bool ok = write_archive("lib/thin.a", {"objs/demo-le.o", "objs/arm-syms-le.o"}, o);
  // The current directory belongs to the whole process, so it is restored before the result of the
  // write is asserted.
  EXPECT_EQ(chdir(previous), 0);
  free(previous);
  ASSERT_TRUE(ok) << zaf_last_error();

  std::string bytes = zt::read_file(dir_->path() + "/lib/thin.a");
  std::vector<ar_entry> entries = parse_archive(bytes);
  // Map, name table and two member headers.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].name, "//              ");
  EXPECT_EQ(entries[1].data, "../objs/demo-le.o/\n../objs/arm-syms-le.o/\n");
  EXPECT_EQ(entries[2].name, "/0              ");
  // The first name "../objs/demo-le.o" has 17 characters; with its slash and newline it takes 19,
  // which is where the second one starts.
  EXPECT_EQ(entries[3].name, "/19             ");
  EXPECT_EQ(parse_map(entries[0].data, 4),
            (std::map<uint64_t, std::set<std::string>>{{entries[2].position, demo_symbols},
                                                       {entries[3].position, syms_symbols}}));

  std::string lib = dir_->path() + "/lib";
  // The member is asked for by its name as stored, relative to the archive's directory, which is
  // also the directory the program runs in.
  zt::run_result member = run_in("llvm-ar", {"p", "thin.a", "../objs/arm-syms-le.o"}, lib);
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_TRUE(member.out == zt::fixture_bytes("arm-syms-le.o"));
  zt::run_result size = run_in("size", {"thin.a"}, lib);
  EXPECT_EQ(size.status, 0) << size.err;
  EXPECT_NE(size.out.find("demo-le.o (ex thin.a)"), std::string::npos) << size.out;
  EXPECT_NE(size.out.find("arm-syms-le.o (ex thin.a)"), std::string::npos) << size.out;
}

// Members taken from an archive that was read keep their headers; a thin
// archive points into the archive that holds them.
TEST_F(ArchiveWriteTest, MembersOfAReadArchiveAreCopiedOrPointedAt) {
  std::string source = place("ar-long.a", "src/long.a");
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "normal");
    // Opened anew for each round, because the loop below relinks the members of this handle into
    // the output's chain.
    zt::file_ptr input(zaf_open_input(source.c_str(), nullptr));
    ASSERT_TRUE(zaf_identify_format(input.get(), ZAF_FORMAT_ARCHIVE));
    std::string path = dir_->path() + (thin ? "/flat.a" : "/copy.a");
    zaf_file *archive = zaf_open_output(path.c_str(), nullptr);
    ASSERT_TRUE(zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE));
    archive->thin_archive = thin;
    archive->has_symbol_map = 1;
    archive->flags |= ZAF_FILE_REPRODUCIBLE;
    zaf_file **link = &archive->first_member;
    std::vector<uint64_t> headers;
    for (zaf_file *m = zaf_archive_next_member(input.get(), nullptr); m; m = zaf_archive_next_member(input.get(), m)) {
      // origin is where the member's data starts in the source archive, so its header lies 60
      // bytes before.
      headers.push_back(m->origin - 60);
      *link = m;
      // The next member is looked up from m before m's own next_member is filled in on the
      // following round, so the walk through the input does not run into the chain being built.
      link = &m->next_member;
    }
    ASSERT_EQ(headers.size(), 3u);
    ASSERT_TRUE(zaf_close_file(archive)) << zaf_last_error();
    // The input is released only after the output is closed: its members are what the closing
    // archive is written from.
    input.reset();

    std::vector<ar_entry> entries = parse_archive(zt::read_file(path));
    if (thin) {
      // Map, name table and three members. The three come from one file, so the table holds a
      // single path.
      ASSERT_EQ(entries.size(), 5u);
      // Absolute names are kept as they are (the table is padded to an
      // even size, which depends on where the test's directory lies).
      std::string table = source + "/\n";
      if (table.size() % 2) table += "\n";
      EXPECT_EQ(entries[1].data, table);
      // Such a name gives the offset in the table and, after the colon, the position of the
      // member's header in the source archive: a header at 1000 would give "/0:1000", padded to 16
      // characters.
      for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(entries[2 + i].name, zt::ar::padded("/0:" + std::to_string(headers[i]), 16));
      zt::run_result size = run_in("size", {"flat.a"}, dir_->path());
      EXPECT_EQ(size.status, 0) << size.err;
      EXPECT_NE(size.out.find("member-with-a-long-name.o"), std::string::npos) << size.out;
    } else {
      zt::run_result listing = run_in("llvm-ar", {"t", "copy.a"}, dir_->path());
      EXPECT_EQ(listing.out, "demo.o\nmember-with-a-long-name.o\nsyms.o\n") << listing.err;
      zt::run_result member = run_in("llvm-ar", {"p", "copy.a", "member-with-a-long-name.o"}, dir_->path());
      EXPECT_TRUE(member.out == zt::fixture_bytes("demo-le.o"));
      // Three positions in the map mean that each copied member has symbols listed under its own
      // header.
      EXPECT_EQ(parse_map(entries[0].data, 4).size(), 3u);
    }
  }
}

TEST_F(ArchiveWriteTest, RelativePaths) {
  struct path_case {
    const char *member;
    const char *archive;
    const char *want;
  };
  // Names that exist nowhere stay as they are given.
  const path_case cases[] = {
      {"objs/x.o", "lib/t.a", "../objs/x.o"},
      {"x.o", "t.a", "x.o"},
      {"d/x.o", "d/t.a", "x.o"},
      {"/nowhere/a/x.o", "/nowhere/b/c/t.a", "../../a/x.o"},
      {"a/b/x.o", "a/t.a", "b/x.o"},
  };
  // The result leads from the archive's directory to the member. For "/nowhere/a/x.o" and
  // "/nowhere/b/c/t.a" the shared "/nowhere" drops out, b and c become two "../", and "a/x.o"
  // remains.
  for (const path_case &c : cases) EXPECT_STREQ(_zaf_thin_relative_path(c.member, c.archive), c.want) << c.member;

  // An archive above the current directory: the member's path goes through
  // the current directory's name.
  ASSERT_EQ(mkdir((dir_->path() + "/here").c_str(), 0755), 0);
  char *previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir((dir_->path() + "/here").c_str()), 0);
  // The archive lies in the parent directory, so the way down to x.o needs the name "here", which
  // neither argument contains. It has to be taken from the current directory, hence the call
  // before changing back.
  std::string got = _zaf_thin_relative_path("x.o", "../t.a");
  EXPECT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_EQ(got, "here/x.o");
}

TEST_F(ArchiveWriteTest, SlimIntermediateLanguageMembersAreNoticedOnce) {
  std::vector<std::string> paths = {place("lto-slim-le.o", "one.o"), place("lto-slim-le.o", "two.o")};
  ASSERT_TRUE(write_archive(dir_->path() + "/lto.a", paths));
  // Two such members give one message, naming the first.
  EXPECT_EQ(recorded_messages, std::vector<std::string>{paths[0] + ": plugin needed to handle lto object"});
  ASSERT_TRUE(write_archive(dir_->path() + "/again.a", paths));
  // Still one message: the second archive does not repeat it.
  EXPECT_EQ(recorded_messages.size(), 1u);
}

TEST_F(ArchiveWriteTest, MembersOpenForWritingAreRefused) {
  zaf_file *archive = zaf_open_output((dir_->path() + "/bad.a").c_str(), nullptr);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE));
  archive->first_member = zaf_open_output((dir_->path() + "/out.o").c_str(), nullptr);
  ASSERT_TRUE(archive->first_member);
  // Chaining the member succeeds; the refusal comes when closing tries to write the archive.
  EXPECT_FALSE(zaf_close_file(archive));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// ---- The symbol map alone --------------------------------------------------------------------------------------

// An archive output whose members are handles whose headers claim the
// given sizes; the map is written alone.
class MapWriteTest : public ArchiveWriteTest {
 protected:
  // The members have no files behind them. Only parsed_size matters for working out positions, so
  // a member of 4 GiB costs no disk space.
  zaf_file *archive_with(const std::vector<uint64_t> &sizes) {
    zaf_file *archive = zaf_open_output(path().c_str(), nullptr);
    EXPECT_TRUE(archive && zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE));
    zaf_file **link = &archive->first_member;
    for (uint64_t size : sizes) {
      zaf_file *member = zaf_create("member.o", nullptr);
      // Zeroed, so that the fields not set here hold no stray values.
      member->member_info = static_cast<zaf_member_info *>(zaf_heap_alloc_zeroed(sizeof(zaf_member_info)));
      member->member_info->parsed_size = size;
      *link = member;
      link = &member->next_member;
    }
    return archive;
  }
  std::string path() const { return dir_->path() + "/map.a"; }
  // The map member's header and data as written.
  std::string written() { return zt::read_file(path()); }
};

TEST_F(MapWriteTest, OddStringTablesGetOneNul) {
  zaf_file *archive = archive_with({10, 11});
  // An entry gives a name, its member and the name's offset among the strings: "ab" and its NUL
  // take 3 bytes, so "c" starts at 3. The call below passes the number of entries, 2, and the
  // length of the strings, 5.
  zaf_map_entry entries[] = {{"ab", archive->first_member, 0}, {"c", archive->first_member->next_member, 3}};
  // This archive is not reproducible, so the map carries the current time, which can only be
  // bounded from both sides.
  time_t before = time(nullptr);
  ASSERT_TRUE(archive->target->write_symbol_map(archive, 0, entries, 2, 5));
  time_t after = time(nullptr);
  // The map is already in the file. Closing without writing keeps the archive writer from running
  // over the made-up members.
  ASSERT_TRUE(zaf_close_without_write(archive));
  std::string bytes = written();
  // 4 + 2 x 4 + 5 + 1 bytes; members from 8 + 60 + 18.
  ASSERT_EQ(bytes.size(), 60u + 18u);
  EXPECT_EQ(bytes.substr(0, 16), "/               ");
  long date = std::stol(bytes.substr(16, 12));
  EXPECT_GE(date, before);
  EXPECT_LE(date, after);
  EXPECT_EQ(bytes.substr(28, 30), "0     0     0       18        ");
  // The first member is at 8 + 60 + 18 = 86 = 0x56 and the second at 86 + 60 + 10 = 156 = 0x9c.
  // The 8 counts the magic, although this file starts with the map's header. The literal is split
  // after \x9c because "ab" would be read as more hex digits, and the length is given because of
  // the NULs.
  EXPECT_EQ(bytes.substr(60), std::string("\0\0\0\2\0\0\0\x56\0\0\0\x9c" "ab\0c\0\0", 18));
}

TEST_F(MapWriteTest, MembersBeyond4GiBTurnTheMapWide) {
  zaf_file *archive = archive_with({0x100000000, 4});
  // Only the second member has a symbol. Its position lies beyond 2^32 because of the first
  // member's size and no longer fits a 4-byte word.
  zaf_map_entry entries[] = {{"far", archive->first_member->next_member, 0}};
  setenv("SOURCE_DATE_EPOCH", "4242", 1);
  bool ok = archive->target->write_symbol_map(archive, 0, entries, 1, 4);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(zaf_close_without_write(archive));
  std::string bytes = written();
  // 8 + 8 + 4 bytes padded to 24; the member at 8 + 60 + 24 + 60 + 2^32.
  ASSERT_EQ(bytes.size(), 60u + 24u);
  EXPECT_EQ(bytes.substr(0, 16), "/SYM64/         ");
  EXPECT_EQ(bytes.substr(16, 12), "4242        ");
  EXPECT_EQ(bytes.substr(48, 10), "24        ");
  EXPECT_EQ(be(bytes, 60, 8), 1u);
  EXPECT_EQ(be(bytes, 68, 8), 8u + 60 + 24 + 60 + 0x100000000);
  // The name and its NUL take 4 bytes, and 4 more NULs fill the map up to a multiple of 8.
  EXPECT_EQ(bytes.substr(76), std::string("far\0\0\0\0\0", 8));
}

TEST_F(MapWriteTest, BsdMapsCarryStringOffsetsAndALaterDate) {
  zaf_file *archive = archive_with({10});
  archive->flags |= ZAF_FILE_REPRODUCIBLE;
  zaf_map_entry entries[] = {{"abc", archive->first_member, 0}};
  ASSERT_TRUE(_zaf_write_bsd_symbol_map(archive, 0, entries, 1, 4));
  // In a reproducible archive the date must still read 0 after this call, as the header check
  // below shows.
  EXPECT_TRUE(_zaf_bsd_update_map_timestamp(archive));
  ASSERT_TRUE(zaf_close_without_write(archive));
  std::string bytes = written();
  // 4 + 8 + 4 + 4 bytes of strings; the member at 8 + 60 + 20.  Words in
  // the header byte order of the vector (little-endian here).
  EXPECT_EQ(bytes.substr(0, 48), "__.SYMDEF       0           0     0     0       ");
  EXPECT_EQ(bytes.substr(48, 10), "20        ");
  // The first word, 8, is the length in bytes of the table of pairs. Its one pair is the string
  // offset 0 and the member's position 0x58 = 88 = 8 + 60 + 20. Then come the length of the
  // strings, 4, and "abc" with its NUL.
  EXPECT_EQ(bytes.substr(60), std::string("\x08\0\0\0\0\0\0\0\x58\0\0\0\x04\0\0\0" "abc\0", 20));
}

// ---- Member names ------------------------------------------------------------------------------------------------

TEST_F(ArchiveWriteTest, NameFittersFollowTheirRules) {
  // The fitters are handed an archive, so a declared one is needed although nothing is written to
  // it.
  zaf_file *archive = zaf_open_output((dir_->path() + "/names.a").c_str(), nullptr);
  ASSERT_TRUE(zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE));
  struct fit_case {
    void (*fit)(zaf_file *, const char *, char *);
    const char *path;
    // The directory part is dropped in each case. The first fitter leaves the field blank when a
    // name is too long, the second cuts it at 15 characters, and the third does so too but keeps a
    // final ".o": 13 characters and the suffix. The ".c" name is simply cut.
    const char *want;
  };
  // The ELF vectors pad names with '/' and keep at most 15 characters.
  const fit_case cases[] = {
      {zaf_dont_truncate_arname, "dir/short.o", "short.o/        "},
      {zaf_dont_truncate_arname, "dir/a-name-of-16-chr", "                "},
      {_zaf_bsd_truncate_arname, "dir/a-name-of-16-chr", "a-name-of-16-ch "},
      {_zaf_bsd_truncate_arname, "x.o", "x.o/            "},
      {_zaf_keep_suffix_truncate_arname, "dir/a-very-long-name.o", "a-very-long-n.o/"},
      {_zaf_keep_suffix_truncate_arname, "dir/a-very-long-name.c", "a-very-long-nam/"},
  };
  for (const fit_case &c : cases) {
    // Exactly the width of the name field, with no room for a NUL, and filled with spaces as the
    // expected blanks require.
    char header[16];
    memset(header, ' ', sizeof header);
    c.fit(archive, c.path, header);
    EXPECT_EQ(std::string(header, 16), c.want) << c.path;
  }
  ASSERT_TRUE(zaf_close_without_write(archive));
}

TEST_F(ArchiveWriteTest, Bsd44NamesFollowTheHeader) {
  std::string member = place("ar-text.a", "a name with spaces");
  zaf_file *archive = zaf_open_output((dir_->path() + "/bsd.a").c_str(), nullptr);
  ASSERT_TRUE(zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE));
  archive->flags |= ZAF_FILE_REPRODUCIBLE;
  archive->first_member = zaf_open_input(member.c_str(), nullptr);
  zaf_file *m = archive->first_member;
  ASSERT_TRUE(m);
  // The header as write_out makes it, then the BSD names and header.
  m->member_info = static_cast<zaf_member_info *>(zaf_heap_alloc_zeroed(sizeof(zaf_member_info) + 61));
  // The header text sits right behind the structure in the same allocation, which has 61 bytes to
  // spare: 60 for the header and a zero after it.
  m->member_info->header = reinterpret_cast<char *>(m->member_info + 1);
  memcpy(m->member_info->header, zt::ar::header("x", 5).data(), 60);
  m->member_info->parsed_size = 5;
  char *table;
  uint64_t size;
  const char *name;
  ASSERT_TRUE(_zaf_archive_bsd44_names(archive, &table, &size, &name));
  // The name has 18 characters and is padded with NULs to 20, a multiple of 4.
  EXPECT_EQ(m->member_info->extra_size, 20u);
  // Starting at offset 0 puts the header at the front of the file, with no magic before it, so the
  // checks below count from 0.
  ASSERT_EQ(zaf_io_seek(archive, 0, SEEK_SET), 0);
  ASSERT_TRUE(_zaf_archive_write_bsd44_member_header(archive, m));
  ASSERT_TRUE(zaf_close_without_write(archive));
  std::string bytes = zt::read_file(dir_->path() + "/bsd.a");
  EXPECT_EQ(bytes.substr(0, 16), "#1/20           ");
  // The size field covers the name behind the header as well as the data: 20 + 5. The "#1/20" in
  // the name field tells a reader how much of it is name.
  EXPECT_EQ(bytes.substr(48, 10), "25        ");
  EXPECT_EQ(bytes.substr(60), std::string("a name with spaces\0\0", 20));
}

// ---- Header fields -----------------------------------------------------------------------------------------------

TEST(ArchiveHeaderFields, NumbersFitTheirFieldsOrAreZero) {
  struct field_case {
    size_t width;
    const char *format;
    long number;
    // A number that needs more characters than its field becomes 0 and is not cut: 1000000 has
    // seven digits for six places, while -99999 just fits with its sign.
    const char *want;
  };
  const field_case cases[] = {
      {6, "%ld", 1000, "1000  "},     {6, "%ld", 999999, "999999"},       {6, "%ld", 1000000, "0     "},
      {12, "%-12ld", LONG_MIN, "0           "}, {8, "%-8lo", 0100644, "100644  "}, {6, "%ld", -99999, "-99999"},
  };
  for (const field_case &c : cases) {
    char text[32];
    // The filler shows whether something is written behind the field: the character at text[width]
    // must still be an x, so not even a terminating NUL may land there.
    memset(text, 'x', sizeof text);
    _zaf_header_field(text, c.width, c.format, c.number);
    EXPECT_EQ(std::string(text, c.width), c.want) << c.number;
    EXPECT_EQ(text[c.width], 'x');
  }
  char size[10];
  // Ten nines are the largest size that ten decimal places can hold.
  EXPECT_TRUE(_zaf_header_size_field(size, 10, 9999999999));
  EXPECT_EQ(std::string(size, 10), "9999999999");
  // The error is cleared so that the code checked below can only come from the next call.
  zaf_set_error(ZAF_E_OK);
  // A size that does not fit is refused and not replaced by 0, unlike the other fields: a reader
  // needs the size to find the next header.
  EXPECT_FALSE(_zaf_header_size_field(size, 10, 10000000000));
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TOO_BIG);
}

}  // namespace
