// The open-file cache: its limit, which streams it closes, reopening at the
// saved position, files kept open, and mapping through the cached vector.
// The limit is computed once per process, so every test that depends on it
// runs in a fresh process (a re-executed child) that sets the open-file
// limit first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_support.h"
#include "lib/util/child_check.h"
#include "support/run.h"
#include "zaf/libzaf.h"

namespace {

using CacheTest = zt::zaf_test;

// Changes the soft limit and leaves the hard one alone unless it is too low, so a later call can
// raise the soft limit again. Raising the hard limit needs privilege; without it setrlimit fails
// and the result is false.
bool set_soft_limit(rlim_t soft) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) limit.rlim_max = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// n files f0, f1, ... of 64 pattern bytes each, and handles on them.
struct many_files {
  zt::temp_dir dir;
  std::vector<std::string> paths;
  std::vector<zaf_file *> files;

  // Writes the files but opens none: the order of opening decides which stream the cache closes
  // first, so each test chooses it.
  explicit many_files(int n) {
    for (int i = 0; i < n; i++) paths.push_back(dir.write("f" + std::to_string(i), zt::pattern(64)));
  }
  // Closes the handles before the members are destroyed, so the directory still exists then. This
  // also covers the early returns of the tests.
  ~many_files() {
    for (zaf_file *file : files) (void)zaf_close_without_write(file);
  }
  // The index selects a path, while handles are stored in the order of opening. So files[i]
  // belongs to paths[i] only when a test opens from 0 upwards without gaps. A failed open returns
  // null and stores nothing.
  zaf_file *open(int i) {
    zaf_file *file = zaf_open_input(paths[i].c_str(), nullptr);
    if (file) files.push_back(file);
    return file;
  }
};

// Returns an empty string on success and a message otherwise, which a child can hand back as its
// result. It does not seek: offset only selects the expected bytes, so it must equal the handle's
// current position. That is how the tests prove that a position was restored.
std::string expect_bytes(zaf_file *file, size_t offset, size_t count) {
  std::string got(count, '\0');
  int64_t n = zaf_io_read(got.data(), count, file);
  if (n != static_cast<int64_t>(count)) return std::string(file->path) + ": short read";
  return zt::same(file->path, got, zt::pattern(64).substr(offset, count));
}

TEST_F(CacheTest, LimitIsAnEighthOfTheOpenFileLimitAndAtLeastTen) {
  const struct {
    rlim_t soft;
    uint64_t limit;
  } rows[] = {{64, 10}, {80, 10}, {88, 11}, {1024, 128}, {4096, 512}};
  // An eighth of 64 is 8, raised to the minimum of 10; 80 gives exactly 10, and 88 is the first
  // row above the minimum, with 11.
  for (const auto &row : rows) {
    EXPECT_IN_CHILD([&] {
      if (!set_soft_limit(row.soft)) return std::string("setrlimit failed");
      // For the row of 88, the doubled limit of 176 would give 22 if it were computed again, but
      // 11 must remain. Where the limit cannot be raised, the second check is skipped.
      std::string failure = zt::same("limit", std::to_string(zaf_cache_max_open()), std::to_string(row.limit));
      // Computed once: a later change of the process limit does not count.
      if (failure.empty() && set_soft_limit(row.soft * 2))
        failure = zt::same("limit again", std::to_string(zaf_cache_max_open()), std::to_string(row.limit));
      return failure;
    }) << row.soft;
  }
}

TEST_F(CacheTest, LeastRecentlyUsedStreamIsClosedAndReopenedAtItsPosition) {
  EXPECT_IN_CHILD([] {
    // A limit of 64 gives a cache of ten streams, so the eleventh file opened forces one out.
    if (!set_soft_limit(64)) return std::string("setrlimit failed");
    many_files m(12);
    for (int i = 0; i < 10; i++)
      if (!m.open(i)) return std::string("open failed");
    // Every file read 3 bytes, in order: f0 is the least recently used.
    for (int i = 0; i < 10; i++)
      if (std::string f = expect_bytes(m.files[i], 0, 3); !f.empty()) return f;
    if (zaf_cache_open_count() != 10) return std::string("not 10 open");

    if (!m.open(10)) return std::string("open 10 failed");
    if (zaf_cache_open_count() != 10) return std::string("more than 10 open");
    zaf_file *f0 = m.files[0];
    // A file closed by the cache keeps its handle: the stream is null, the flag is set and the
    // position stays at the 3 bytes already read.
    if (f0->stream || !(f0->flags & ZAF_FILE_CACHE_CLOSED)) return std::string("f0 still open");
    if (f0->pos != 3) return "f0 position " + std::to_string(f0->pos);
    for (int i = 1; i <= 10; i++)
      if (!m.files[i]->stream) return "f" + std::to_string(i) + " closed";

    // Reading f0 again reopens it where it was and closes the next oldest.
    if (std::string f = expect_bytes(f0, 3, 5); !f.empty()) return f;
    if (!f0->stream || (f0->flags & ZAF_FILE_CACHE_CLOSED)) return std::string("f0 not reopened");
    // With f0 gone, f1 had the oldest read, and f10 was opened after all of them.
    if (m.files[1]->stream) return std::string("f1 still open");
    if (zaf_cache_open_count() != 10) return std::string("count after reopening");

    // A seek to a new position reopens without restoring the old one first.
    if (zaf_io_seek(m.files[1], 60, SEEK_SET) != 0) return std::string("seek failed");
    // The file was closed at position 3, so getting its last four bytes, 60 to 63, shows that the
    // seek replaced the saved position.
    if (std::string f = expect_bytes(m.files[1], 60, 4); !f.empty()) return f;
    return std::string();
  });
}

TEST_F(CacheTest, MovingAboutAFileReadsItsBytes) {
  zt::temp_dir dir;
  const std::string bytes = zt::pattern(20000);
  std::string path = dir.write("f", bytes);
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  const struct {
    int64_t position;
    size_t count;
  } reads[] = {{0, 8},       {0, 52},     {100, 40},   {4090, 20},  {50, 10},    {12000, 5000}, {6001, 4096},
               {3, 1},       {19990, 100}, {0, 20000},  {7, 9000},   {19999, 1},  {8000, 3},     {0, 0},
               // Reads a little behind the last one and across page
               // boundaries, then one that runs past the file's end.
               {9000, 40},   {8200, 300},  {8190, 20},  {8191, 16380}, {16383, 3000}, {19000, 2000}, {20000, 0}};
  for (const auto &r : reads) {
    // substr cuts the count at the end of the data: 100 bytes at 19990 leave 10, and the position
    // must then be 20000. A start of exactly 20000 is still valid and gives an empty string.
    std::string want = bytes.substr(r.position, r.count);
    EXPECT_EQ(zt::read_at(file.get(), r.position, r.count), want) << r.position << " " << r.count;
    EXPECT_EQ(zaf_io_tell(file.get()), r.position + static_cast<int64_t>(want.size()));
  }
  // The short reads above may have left an error, so it is cleared to show that this read sets its
  // own.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zt::read_at(file.get(), 20000, 1), "");
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);

  // Relative seeks start from the position the reads left.
  ASSERT_EQ(zt::read_at(file.get(), 500, 10), bytes.substr(500, 10));
  // The read ended at 510, so going back 30 lands on 480; reading two bytes then leaves the
  // position at 482.
  ASSERT_EQ(zaf_io_seek(file.get(), -30, SEEK_CUR), 0);
  char two[2];
  ASSERT_EQ(zaf_io_read(two, 2, file.get()), 2);
  EXPECT_EQ(std::string(two, 2), bytes.substr(480, 2));
  // From 482 this would land before the start. The seek must fail and leave the position alone, as
  // the next read, from 482, confirms.
  EXPECT_EQ(zaf_io_seek(file.get(), -1000, SEEK_CUR), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(zaf_io_tell(file.get()), 482);
  ASSERT_EQ(zaf_io_read(two, 2, file.get()), 2);
  EXPECT_EQ(std::string(two, 2), bytes.substr(482, 2));
}

TEST_F(CacheTest, AFileMovedAboutInWhatItReadIsReopenedAtItsPosition) {
  EXPECT_IN_CHILD([] {
    if (!set_soft_limit(64)) return std::string("setrlimit failed");
    many_files m(11);
    zaf_file *f0 = m.open(0);
    if (!f0) return std::string("open failed");
    // Reads 8 bytes, goes back to 2, reads to 5, then goes back to 1. The position saved on
    // closing must be this last one, not how far the stream has been read.
    if (std::string f = expect_bytes(f0, 0, 8); !f.empty()) return f;
    if (zaf_io_seek(f0, 2, SEEK_SET) != 0) return std::string("seek failed");
    if (std::string f = expect_bytes(f0, 2, 3); !f.empty()) return f;
    if (zaf_io_seek(f0, 1, SEEK_SET) != 0) return std::string("seek back failed");
    // Ten more opens bring the total to eleven, one over the limit, and f0 is the oldest.
    for (int i = 1; i < 11; i++)
      if (!m.open(i)) return std::string("open failed");
    if (f0->stream) return std::string("f0 still open");
    if (f0->pos != 1) return "f0 position " + std::to_string(f0->pos);
    if (std::string f = expect_bytes(f0, 1, 6); !f.empty()) return f;
    return std::string();
  });
}

// A stream on which pread fails keeps its read window but is read through
// stdio.  A pipe is opened on its descriptor (by name the library refuses
// it) and marked as opened by name, as a thin archive marks its members.
TEST_F(CacheTest, APipeReadThroughAWindowIsReadInOrder) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opened for reading and writing, the pipe does not wait for a reader.
  int writer = open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // All the bytes are written before any read, so the reads below do not wait for a writer.
  ASSERT_EQ(write(writer, "hello world", 11), 11);
  zt::file_ptr file(zaf_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDONLY)));
  // The reader is already open, so the buffered bytes survive this close. With no writer left,
  // reading past them would meet the end of the file instead of blocking.
  close(writer);
  ASSERT_NE(file, nullptr);
  file->cacheable = 1;
  char text[8];
  ASSERT_EQ(zaf_io_read(text, 5, file.get()), 5);
  EXPECT_EQ(std::string(text, 5), "hello");
  // The first read must not lose what it fetched beyond its 5 bytes, since a pipe cannot deliver
  // them twice.
  ASSERT_EQ(zaf_io_read(text, 6, file.get()), 6);
  EXPECT_EQ(std::string(text, 6), " world");
  EXPECT_NE(zaf_io_seek(file.get(), 0, SEEK_SET), 0) << "a pipe has no positions";
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
}

TEST_F(CacheTest, StreamsNotOpenedByNameAreNeverClosed) {
  EXPECT_IN_CHILD([] {
    if (!set_soft_limit(64)) return std::string("setrlimit failed");
    many_files m(14);
    // These two handles get a descriptor and a stream that the test opened itself, so the cache
    // has no name-based open to repeat.
    int fd = open(m.paths[0].c_str(), O_RDONLY);
    zaf_file *by_fd = zaf_fdopenr(m.paths[0].c_str(), nullptr, fd);
    FILE *stream = fopen(m.paths[1].c_str(), "r");
    zaf_file *by_stream = zaf_open_stream(m.paths[1].c_str(), nullptr, stream);
    if (!by_fd || !by_stream) return std::string("open failed");
    // They did not come from m.open, so they are added by hand for the destructor to close.
    m.files.push_back(by_fd);
    m.files.push_back(by_stream);
    // The oldest of the rest is kept open on request.
    zaf_file *kept = m.open(2);
    // Starts as true so that the call has to store the previous setting, false, to pass.
    bool old = true;
    if (!kept || !zaf_cache_set_uncloseable(kept, true, &old) || old) return std::string("uncloseable failed");
    for (int i = 3; i < 14; i++)
      if (!m.open(i)) return std::string("open failed");
    // Fourteen handles were opened against a limit of ten, so others had to be closed around the
    // three that are protected.
    if (zaf_cache_open_count() != 10) return "open count " + std::to_string(zaf_cache_open_count());
    if (!by_fd->stream || !by_stream->stream || !kept->stream) return std::string("a kept stream was closed");
    if (std::string f = expect_bytes(by_fd, 0, 8); !f.empty()) return f;
    if (std::string f = expect_bytes(by_stream, 0, 8); !f.empty()) return f;

    // Closable again, it goes back to the head of the ring.
    if (!zaf_cache_set_uncloseable(kept, false, &old) || !old) return std::string("closable failed");
    // The cache is full, so a second handle on the same path forces another stream out. Although
    // opened before the others, the released file must survive.
    if (!m.open(3)) return std::string("open failed");
    if (!kept->stream) return std::string("the most recently used was closed");
    return std::string();
  });
}

TEST_F(CacheTest, AFileThatCannotBeReopenedReportsIt) {
  EXPECT_IN_CHILD([] {
    if (!set_soft_limit(64)) return std::string("setrlimit failed");
    zaf_set_error_handler(zt::record_message);
    many_files m(11);
    zaf_file *gone = m.open(0);
    // The open stream stays usable after its name is removed, so the failure can appear only once
    // the cache has closed it and must open it by name.
    if (!gone || unlink(m.paths[0].c_str()) != 0) return std::string("setup failed");
    for (int i = 1; i < 11; i++)
      if (!m.open(i)) return std::string("open failed");
    if (gone->stream) return std::string("not closed by the cache");
    char byte;
    if (zaf_io_read(&byte, 1, gone) != -1) return std::string("read succeeded");
    // The recorded message lacks the program name, so the same prefix is put on both sides.
    std::string want = "prog: reopening " + m.paths[0] + ": No such file or directory";
    const auto &messages = zt::recorded_messages;
    if (messages.size() != 1) return "messages: " + std::to_string(messages.size());
    return zt::same("message", "prog: " + messages[0], want);
  });
}

TEST_F(CacheTest, OutputsAreReopenedForUpdate) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/out";
  zaf_file *file = zaf_open_output(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zaf_io_write("abc", 3, file), 3);
  // Closes the stream but keeps the handle. Reopening with truncation would leave just "def" in
  // the file, and reopening at the start would overwrite "abc".
  ASSERT_TRUE(zaf_cache_close(file));
  EXPECT_EQ(zaf_io_write("def", 3, file), 3) << "reopened \"r+\" at its position";
  EXPECT_TRUE(zaf_close_without_write(file));
  EXPECT_EQ(zt::read_file(path), "abcdef");
}

TEST_F(CacheTest, CloseAll) {
  many_files m(3);
  for (int i = 0; i < 3; i++) ASSERT_NE(m.open(i), nullptr);
  uint64_t before = zaf_cache_open_count();
  // Gives one file a position other than 0, so that the read after the closing shows it was saved.
  ASSERT_EQ(zaf_io_seek(m.files[1], 10, SEEK_SET), 0);
  EXPECT_TRUE(zaf_cache_close_all());
  EXPECT_EQ(zaf_cache_open_count(), 0u);
  for (zaf_file *file : m.files) EXPECT_TRUE(file->flags & ZAF_FILE_CACHE_CLOSED);
  // Only the file that is read comes back, so the count goes from 0 to 1.
  EXPECT_EQ(expect_bytes(m.files[1], 10, 4), "");
  EXPECT_EQ(zaf_cache_open_count(), 1u);
  EXPECT_EQ(zaf_io_tell(m.files[2]), 0) << "a closed stream tells its saved position";
  EXPECT_EQ(zaf_cache_open_count(), 1u) << "without reopening";
  (void)before;
}

TEST_F(CacheTest, MappingsCoverWholePages) {
  zt::temp_dir dir;
  std::string bytes = zt::pattern(3 * zaf_page_size);
  std::string path = dir.write("f", bytes);
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  const uint64_t offset = zaf_page_size + 100;
  void *base = nullptr;
  size_t length = 0;
  // The mapping starts at the page boundary below the offset, so the data lies 100 bytes after
  // base. Those 100 and the 200 requested fit in one page. Unmapping needs base and length, not
  // the data pointer.
  void *data = zaf_io_mmap(file.get(), nullptr, 200, PROT_READ, MAP_PRIVATE, offset, &base, &length);
  ASSERT_NE(data, MAP_FAILED);
  EXPECT_EQ(static_cast<char *>(data) - static_cast<char *>(base), 100);
  EXPECT_EQ(length, zaf_page_size);
  EXPECT_EQ(std::string(static_cast<char *>(data), 200), bytes.substr(offset, 200));
  munmap(base, length);

  // Spanning a page boundary takes two pages.
  data = zaf_io_mmap(file.get(), nullptr, zaf_page_size, PROT_READ, MAP_PRIVATE, offset, &base, &length);
  ASSERT_NE(data, MAP_FAILED);
  // The 100 bytes before the data push a page-long request past the boundary: 100 + 4096 bytes
  // need two pages of 4096.
  EXPECT_EQ(length, 2 * zaf_page_size);
  munmap(base, length);

  EXPECT_EQ(zaf_io_mmap(file.get(), nullptr, 10, PROT_READ, MAP_PRIVATE, -1, &base, &length), MAP_FAILED);
}

TEST_F(CacheTest, MisuseIsAnInternalError) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "abc");
  // The statement runs in a child process, so the altered flag and the open handle do not reach
  // the other tests.
  EXPECT_EXIT(
      {
        zaf_file *file = zaf_open_input(path.c_str(), nullptr);
        file->flags |= ZAF_FILE_IN_MEMORY;
        void *base;
        size_t length;
        (void)zaf_io_mmap(file, nullptr, 1, PROT_READ, MAP_PRIVATE, 0, &base, &length);
      },
      testing::ExitedWithCode(1), "internal error, aborting at cache:[0-9]+ in cache_bmmap");
  // Opening a second file puts it at the head of the ring. The read of the first one therefore
  // takes the slower lookup, where a file marked as in memory is fatal.
  EXPECT_EXIT(
      {
        zaf_file *file = zaf_open_input(path.c_str(), nullptr);
        zaf_file *other = zaf_open_input(path.c_str(), nullptr);
        file->flags |= ZAF_FILE_IN_MEMORY;
        (void)other;
        char byte;
        (void)zaf_io_read(&byte, 1, file);  // not the ring head: looked up
      },
      testing::ExitedWithCode(1), "internal error, aborting at cache:[0-9]+ in zaf_cache_lookup_worker");
}

}  // namespace
