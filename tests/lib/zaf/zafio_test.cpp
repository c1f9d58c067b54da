// Positioned I/O: member windows through every I/O vector, in-memory files
// and their growth, seek elision and seek errors, the size and time caches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_support.h"
#include "support/run.h"
#include "zaf/libzaf.h"

// Growth failures need an allocator that can fail.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using IoTest = zt::zaf_test;

// An in-memory file holding bytes, open for reading (or writing).
zaf_file *memory_file(const std::string &bytes, bool writable = false) {
  zaf_file *file = zaf_create("mem", nullptr);
  if (!file || !zaf_make_writable(file)) return file;
  if (zaf_io_write(bytes.data(), bytes.size(), file) != static_cast<int64_t>(bytes.size())) return file;
  if (!writable) file->direction = ZAF_DIRECTION_READ;
  file->pos = 0;
  return file;
}

using zt::string_open;
using zt::string_pread;
using zt::string_stat;

// A member of an ordinary archive, built by hand: its data lie at origin
// in the container.
struct member_record {
  char header[61] = "m.o/            0           0     0     644     100       `\n";
  zaf_member_info info{};
  zaf_file member{};

  member_record(zaf_file *container, uint64_t origin, uint64_t size) {
    info.header = header;
    info.parsed_size = size;
    member.path = "m.o";
    member.container = container;
    member.origin = origin;
    member.member_info = &info;
    member.io = container->io;
    member.direction = ZAF_DIRECTION_READ;
  }
};

TEST_F(IoTest, ReadsStayInsideAMemberThroughEveryVector) {
  const std::string bytes = zt::pattern(3000);
  zt::temp_dir dir;
  std::string path = dir.write("ar", bytes);
  std::string callback_bytes = bytes;

  struct container {
    const char *what;
    zt::file_ptr file;
  };
  container containers[] = {
      {"disk", zt::file_ptr(zaf_open_input(path.c_str(), nullptr))},
      {"memory", zt::file_ptr(memory_file(bytes))},
      {"callbacks", zt::file_ptr(zaf_open_callbacks("cb", nullptr, string_open, &callback_bytes, string_pread,
                                                    nullptr, string_stat))},
  };
  for (container &c : containers) {
    ASSERT_NE(c.file, nullptr) << c.what;
    member_record m(c.file.get(), 1000, 100);
    zaf_file *member = &m.member;
    EXPECT_EQ(zt::read_at(member, 0, 50), bytes.substr(1000, 50)) << c.what;
    EXPECT_EQ(zaf_io_tell(member), 50) << c.what;
    EXPECT_EQ(zt::read_at(member, 90, 100), bytes.substr(1090, 10)) << c.what << ": cut at the member's end";
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zt::read_at(member, 100, 1), "") << c.what;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION) << c.what;

    // Sizes: the member's, bounded by its container's (a member's answer is
    // kept, so each header is a member of its own).
    EXPECT_EQ(zaf_io_file_size(member), 100u) << c.what;
    member_record larger(c.file.get(), 1000, 5000);
    EXPECT_EQ(zaf_io_file_size(&larger.member), 3000u) << c.what;
    member_record compressed(c.file.get(), 1000, 5000);
    memcpy(compressed.header + 58, "Z\n", 2);  // compressed: may unpack to 8 times its size
    EXPECT_EQ(zaf_io_file_size(&compressed.member), 5000u) << c.what;

    // A position beyond any offset fails instead of wrapping around.
    zaf_set_error(ZAF_E_OK);
    uint64_t pos = c.file->pos;
    EXPECT_NE(zaf_io_seek(member, INT64_MAX, SEEK_SET), 0) << c.what;
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED) << c.what;
    EXPECT_EQ(c.file->pos, pos) << c.what;
  }
}

TEST_F(IoTest, AMemberOfAnArchiveOfUnknownSizeHasItsOwnSize) {
  std::string bytes = zt::pattern(3000);
  // Without a stat function the archive's size cannot be found.
  zt::file_ptr archive(zaf_open_callbacks("cb", nullptr, string_open, &bytes, string_pread, nullptr, nullptr));
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(zaf_io_size(archive.get()), 0u);
  member_record m(archive.get(), 1000, 100);
  EXPECT_EQ(zaf_io_file_size(&m.member), 100u);
  memcpy(m.header + 58, "Z\n", 2);
  EXPECT_EQ(zaf_io_file_size(&m.member), 100u) << "compressed";
  EXPECT_EQ(zt::read_at(&m.member, 90, 100), bytes.substr(1090, 10)) << "the size that bounds reads";
}

TEST_F(IoTest, InMemoryFilesGrowInWholeBlocksOfZeros) {
  zt::file_ptr file(memory_file("", true));
  ASSERT_NE(file, nullptr);
  auto *buffer = static_cast<zaf_memory_buffer *>(file->stream);
  ASSERT_EQ(zaf_io_seek(file.get(), 200, SEEK_SET), 0) << "a writable file grows on a seek";
  EXPECT_EQ(buffer->size, 200u);
  EXPECT_EQ(zaf_io_write("x", 1, file.get()), 1);
  EXPECT_EQ(buffer->size, 201u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), 256), std::string(200, '\0') + "x" + std::string(55, '\0'));
  ASSERT_EQ(zaf_io_seek(file.get(), 250, SEEK_SET), 0);
  EXPECT_EQ(zaf_io_write("0123456789", 10, file.get()), 10);
  EXPECT_EQ(buffer->size, 260u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data) + 201, 183),
            std::string(49, '\0') + "0123456789" + std::string(124, '\0'));
  EXPECT_EQ(zaf_io_size(file.get()), 260u);

  // Reads stop at the end.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zt::read_at(file.get(), 255, 100), "56789");
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  // A negative position is refused.
  EXPECT_EQ(zaf_io_seek(file.get(), -1, SEEK_SET), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
}

TEST_F(IoTest, InMemoryFilesNotOpenForWritingDoNotGrow) {
  zt::file_ptr file(memory_file("abcdef"));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(zaf_io_seek(file.get(), 2, SEEK_SET), 0);
  EXPECT_EQ(zaf_io_seek(file.get(), 10, SEEK_SET), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(file->pos, 6u) << "left at the end";
  EXPECT_EQ(static_cast<zaf_memory_buffer *>(file->stream)->size, 6u);
  EXPECT_EQ(zaf_io_mmap(file.get(), nullptr, 1, PROT_READ, MAP_PRIVATE, 0, nullptr, nullptr), MAP_FAILED);
}

TEST_F(IoTest, FailedGrowthKeepsTheContents) {
  zt::file_ptr file(memory_file("keep me", true));
  ASSERT_NE(file, nullptr);
  auto *buffer = static_cast<zaf_memory_buffer *>(file->stream);
  const uint64_t huge = uint64_t{1} << 46;

  ASSERT_EQ(zaf_io_seek(file.get(), 7, SEEK_SET), 0);
  errno = 0;
  EXPECT_EQ(zaf_io_write("x", huge, file.get()), 0) << "nothing written";
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  EXPECT_EQ(buffer->size, 7u);
  EXPECT_EQ(file->pos, 7u);

  EXPECT_EQ(zaf_io_seek(file.get(), static_cast<int64_t>(huge), SEEK_SET), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(buffer->size, 7u);
  EXPECT_EQ(zt::read_at(file.get(), 0, 7), "keep me");
}

// A memory vector that counts the seeks that reach it.
int seeks;
int counting_seek(zaf_file *file, int64_t position, int whence) {
  seeks++;
  return _zaf_memory_io.seek(file, position, whence);
}

// A positioned read does what a seek followed by a read does, whether the
// read window serves it or not: the bytes, the answer, the position, the
// last transfer and the error, in a file and in a member of it; a read cut
// short by the end says the file is truncated.
TEST_F(IoTest, PositionedReadsAreASeekAndARead) {
  const std::string bytes = zt::pattern(3000);
  zt::temp_dir dir;
  std::string path = dir.write("f", bytes);
  zt::file_ptr stepwise(zaf_open_input(path.c_str(), nullptr));
  zt::file_ptr together(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(stepwise, nullptr);
  ASSERT_NE(together, nullptr);
  // Held open, so that reading the other file leaves its window at hand.
  ASSERT_TRUE(zaf_cache_set_uncloseable(together.get(), true, nullptr));
  member_record stepwise_member(stepwise.get(), 1000, 100);
  member_record together_member(together.get(), 1000, 100);

  struct step {
    bool member;
    int64_t position;
    uint64_t count;
  } steps[] = {
      {false, 2000, 64},  // fills the window with what it asks
      {false, 2064, 16},  // goes on from there: fills it whole
      {false, 100, 20},   // held by it
      {false, 120, 8},    // from where the last read ended
      {true, 0, 50},      // a member's first bytes
      {true, 40, 10},     // back inside it
      {true, 90, 20},     // cut at the member's end
      {true, 100, 1},     // at its end
      {false, 0, 0},
      {false, -1, 4},     // before the file's start
      {false, 2990, 20},  // past its end
  };
  for (const step &s : steps) {
    zaf_file *a = s.member ? &stepwise_member.member : stepwise.get();
    zaf_file *b = s.member ? &together_member.member : together.get();
    std::string from_a(s.count, '\0');
    std::string from_b(s.count, '\0');
    zaf_set_error(ZAF_E_OK);
    bool read_a = zaf_io_seek(a, s.position, SEEK_SET) == 0 &&
                  zaf_io_read(from_a.data(), s.count, a) == static_cast<int64_t>(s.count);
    zaf_status error_a = zaf_last_error();
    zaf_set_error(ZAF_E_OK);
    bool read_b = _zaf_io_read_at(b, s.position, from_b.data(), s.count);
    SCOPED_TRACE(testing::Message() << (s.member ? "member " : "file ") << s.position << "+" << s.count);
    EXPECT_EQ(read_b, read_a);
    // A range the file ends inside is a truncated file.
    EXPECT_EQ(zaf_last_error(), !read_a && error_a == ZAF_E_OK ? ZAF_E_FILE_TRUNCATED : error_a);
    if (read_a) EXPECT_EQ(from_b, from_a);
    EXPECT_EQ(together->pos, stepwise->pos);
    EXPECT_EQ(together->last_io, stepwise->last_io);
    EXPECT_EQ(zaf_io_tell(b), zaf_io_tell(a));
  }
}

TEST_F(IoTest, SeeksAreElidedUnlessOwed) {
  zt::file_ptr file(memory_file("", true));
  ASSERT_NE(file, nullptr);
  zaf_io_ops counting = _zaf_memory_io;
  counting.seek = counting_seek;
  file->io = &counting;
  seeks = 0;

  EXPECT_EQ(zaf_io_write("0123456789", 10, file.get()), 10);
  EXPECT_EQ(zaf_io_seek(file.get(), 10, SEEK_SET), 0);
  EXPECT_EQ(zaf_io_seek(file.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(seeks, 0) << "seeks to the current position cost nothing";

  char bytes[4];
  EXPECT_EQ(zaf_io_read(bytes, 4, file.get()), 0);
  EXPECT_EQ(seeks, 1) << "a read after a write owes a seek";
  EXPECT_EQ(zaf_io_seek(file.get(), 2, SEEK_SET), 0);
  EXPECT_EQ(seeks, 2);
  EXPECT_EQ(zaf_io_read(bytes, 4, file.get()), 4);
  EXPECT_EQ(zaf_io_read(bytes, 1, file.get()), 1);
  EXPECT_EQ(seeks, 2);
  EXPECT_EQ(zaf_io_write("x", 1, file.get()), 1);
  EXPECT_EQ(seeks, 3) << "so does a write after a read";
  EXPECT_EQ(zaf_io_seek(file.get(), 2, SEEK_CUR), 0);
  EXPECT_EQ(seeks, 4);
  EXPECT_EQ(file->pos, 10u);
  file->io = &_zaf_memory_io;
}

TEST_F(IoTest, SeekFailuresOnDisk) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "abc");
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(zaf_io_seek(file.get(), 1, SEEK_SET), 0);
  EXPECT_EQ(zaf_io_seek(file.get(), -5, SEEK_CUR), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(file->pos, 1u);
  EXPECT_EQ(zt::read_at(file.get(), 1, 5), "bc");
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED) << "a short read at the end of a disk file";
}

TEST_F(IoTest, OtherWhenceValuesAreReported) {
  std::vector<std::string> &seen = zt::recorded_assertions;
  seen.clear();
  zaf_set_assert_handler(zt::record_assertion);
  std::string bytes = "abcdef";
  zt::file_ptr file(zaf_open_callbacks("cb", nullptr, string_open, &bytes, string_pread, nullptr, nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zaf_io_seek(file.get(), 0, SEEK_END), -1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("assertion fail zafio:"), std::string::npos) << seen[0];
}

TEST_F(IoTest, SizeCache) {
  zt::temp_dir dir;
  const struct {
    const char *name;
    std::string bytes;
    uint64_t size;
  } rows[] = {{"one", "x", 1}, {"two", "xy", 2}, {"empty", "", 0}};
  for (const auto &row : rows) {
    std::string path = dir.write(row.name, row.bytes);
    zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(zaf_io_size(file.get()), row.size) << row.name;
    // The cached value is used from now on.
    dir.write(row.name, "grown since");
    EXPECT_EQ(zaf_io_size(file.get()), row.size) << row.name;
    EXPECT_EQ(zaf_io_file_size(file.get()), row.size) << row.name;
  }

  // Files open for writing ask again every time.
  zt::file_ptr out(memory_file("abc", true));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zaf_io_size(out.get()), 3u);
  EXPECT_EQ(zaf_io_write("defg", 4, out.get()), 4);
  EXPECT_EQ(zaf_io_size(out.get()), 4u) << "written over from the start";
  EXPECT_EQ(zaf_io_file_size(out.get()), 4u);
  EXPECT_EQ(zaf_io_write("hi", 2, out.get()), 2);
  EXPECT_EQ(zaf_io_file_size(out.get()), 6u);

  // A file asked before it was made writable is asked again after.
  zt::file_ptr later(zaf_create("later", nullptr));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(zaf_io_file_size(later.get()), 0u);
  ASSERT_TRUE(zaf_make_writable(later.get()));
  EXPECT_EQ(zaf_io_write("abcde", 5, later.get()), 5);
  EXPECT_EQ(zaf_io_file_size(later.get()), 5u);
}

TEST_F(IoTest, ModificationTime) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "x");
  struct utimbuf times = {1234567, 1234567};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zaf_io_mtime(file.get()), 1234567);
  EXPECT_FALSE(file->mtime_set);
  file->mtime = 42;
  file->mtime_set = 1;
  EXPECT_EQ(zaf_io_mtime(file.get()), 42);

  zaf_file bare{};
  EXPECT_EQ(zaf_io_mtime(&bare), 0);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(zaf_io_tell(&bare), 0);
  EXPECT_EQ(zaf_io_flush(&bare), 0);
}

TEST_F(IoTest, ReproducibleTime) {
  const struct {
    const char *value;  // null: unset
    int64_t given;
    int64_t expected;
  } rows[] = {{"1000", 5, 1000}, {"0x10", 5, 16}, {"010", 5, 8}, {nullptr, 5, 5}};
  for (const auto &row : rows) {
    if (row.value)
      setenv("SOURCE_DATE_EPOCH", row.value, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(zaf_reproducible_time(row.given), row.expected) << (row.value ? row.value : "unset");
  }
  int64_t now = time(nullptr);
  EXPECT_GE(zaf_reproducible_time(0), now);
}

TEST_F(IoTest, StreamsAreClosedOnExec) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "x");
  FILE *stream = zaf_fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC);
  fclose(stream);
}

TEST_F(IoTest, LargeReadsFromDisk) {
  zt::temp_dir dir;
  const size_t size = 0x800000 * 2 + 12345;  // three pieces
  std::string bytes = zt::pattern(size);
  std::string path = dir.write("big", bytes);
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(zt::read_at(file.get(), 0, size + 100) == bytes);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(file->pos, size);
}

}  // namespace
