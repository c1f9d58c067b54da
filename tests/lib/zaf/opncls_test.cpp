// File handles: creation, every way of opening one, in-memory outputs, and
// closing (what it frees, what it closes, the execute bit of outputs).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_support.h"
#include "support/run.h"
#include "lib/util/child_check.h"
#include "zaf/libzaf.h"

namespace {

using OpenTest = zt::zaf_test;

// F_GETFD fails on a number that names no open descriptor. The check is on the number alone, so it
// has to run before another open could reuse it.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Keeps the permission bits and drops the file type, so a regular file with st_mode 0100755 gives
// 0755. A failed stat gives 0, which matches neither 0644 nor 0755.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Comparing this number before and after a write tells a file written in place from one that was
// replaced. A failed stat gives 0.
ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs in a child process because identifiers are counted per process: files created by earlier
// tests would already have used up 0 and 1.
TEST_F(OpenTest, IdentifiersCountFromZero) {
  EXPECT_IN_CHILD([] {
    zaf_file *a = _zaf_file_create();
    zaf_file *b = _zaf_file_create();
    std::string failure = a && b ? "" : "create failed";
    // The check for an empty failure comes first, so neither pointer is read unless both creations
    // succeeded.
    if (failure.empty() && (a->id != 0 || b->id != 1))
      failure = "ids " + std::to_string(a->id) + ", " + std::to_string(b->id);
    // Each handle is freed on its own condition, since one creation can succeed while the other
    // fails.
    if (a) _zaf_file_free(a);
    if (b) _zaf_file_free(b);
    return failure;
  });
}

TEST_F(OpenTest, NewFilesStartEmpty) {
  zaf_file *file = _zaf_file_create();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_NONE);
  EXPECT_EQ(file->arch, &zaf_unknown_arch);
  // Zero is a valid descriptor number, so "no descriptor" has to be -1.
  EXPECT_EQ(file->plugin_fd, -1);
  EXPECT_EQ(file->section_table.bucket_count, 13u);
  EXPECT_NE(file->arena, nullptr);
  _zaf_file_free(file);
}

// ---- By name -------------------------------------------------------------------------------------

TEST_F(OpenTest, DirectionFollowsTheMode) {
  zt::temp_dir dir;
  // A "+" gives both directions whatever the letter. Without it "r" reads, and "w" and "a" write;
  // a "b" changes nothing.
  const struct {
    const char *mode;
    uint32_t direction;
  } rows[] = {
      {"r", ZAF_DIRECTION_READ},  {"r+", ZAF_DIRECTION_BOTH}, {"w", ZAF_DIRECTION_WRITE},
      {"w+", ZAF_DIRECTION_BOTH}, {"a", ZAF_DIRECTION_WRITE}, {"a+", ZAF_DIRECTION_BOTH},
      {"rb", ZAF_DIRECTION_READ},
  };
  // The count covers the whole process, so the test compares against its starting value instead of
  // assuming zero.
  uint64_t open_before = zaf_cache_open_count();
  for (const auto &row : rows) {
    // Each mode gets its own file, such as "fr+" or "fw", and it exists beforehand because the "r"
    // modes cannot create one.
    std::string path = dir.write(std::string("f") + row.mode, "contents");
    // The last argument is the descriptor to open on; with -1 the file is opened by name.
    zaf_file *file = zaf_open_mode(path.c_str(), nullptr, row.mode, -1);
    ASSERT_NE(file, nullptr) << row.mode;
    EXPECT_EQ(file->direction, row.direction) << row.mode;
    EXPECT_EQ(file->io, &_zaf_cache_io) << row.mode;
    EXPECT_TRUE(file->cacheable) << row.mode;
    EXPECT_TRUE(file->opened_once) << row.mode;
    EXPECT_TRUE(file->target_defaulted) << row.mode;
    // This compares pointers, not text; the next check compares the text.
    EXPECT_NE(file->path, path.c_str()) << "the name is copied";
    EXPECT_STREQ(file->path, path.c_str());
    EXPECT_EQ(zaf_cache_open_count(), open_before + 1) << row.mode;
    // Unlike zaf_close_file, this close does not go through the target's write_out, so rows opened
    // for writing need no working object writer.
    EXPECT_TRUE(zaf_close_without_write(file)) << row.mode;
    EXPECT_EQ(zaf_cache_open_count(), open_before) << row.mode;
  }
}

TEST_F(OpenTest, ReadsByName) {
  zt::temp_dir dir;
  std::string path = dir.write("in", zt::pattern(1000));
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  // Asks for 20 bytes from offset 10, so bytes 10 to 29 of the pattern must come back.
  EXPECT_EQ(zt::read_at(file.get(), 10, 20), zt::pattern(1000).substr(10, 20));
  EXPECT_EQ(zaf_io_size(file.get()), 1000u);
}

TEST_F(OpenTest, FailuresToOpen) {
  zt::temp_dir dir;
  std::string path = dir.write("in", "x");
  // Compared again at the end of the test, to show that none of the failed opens left a stream
  // counted as open.
  uint64_t open_before = zaf_cache_open_count();

  EXPECT_EQ(zaf_open_input((dir.path() + "/missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);

  // An unknown target frees the file and closes a given descriptor.
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(zaf_fdopenr(path.c_str(), "no-such-target", fd), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_TARGET);
  EXPECT_FALSE(fd_is_open(fd));

  // So does a mode stdio refuses.
  fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(zaf_open_mode(path.c_str(), nullptr, "q", fd), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  EXPECT_FALSE(fd_is_open(fd));

  // 1000 is a number no descriptor is expected to have here, so the open fails with EBADF. The
  // errno check shows that the cause survives the library's own cleanup.
  EXPECT_EQ(zaf_fdopenr(path.c_str(), nullptr, 1000), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(zaf_cache_open_count(), open_before);
}

// ---- On descriptors and streams ------------------------------------------------------------------

TEST_F(OpenTest, OnDescriptors) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "0123456789");
  // A reading open takes every access mode, and anything other than O_RDONLY gives both
  // directions, even O_WRONLY. A writing open refuses O_RDONLY and otherwise gives the write
  // direction only.
  const struct {
    int flags;
    uint32_t read_direction;   // zaf_fdopenr
    uint32_t write_direction;  // zaf_fdopenw; NONE: refused
  } rows[] = {
      {O_RDONLY, ZAF_DIRECTION_READ, ZAF_DIRECTION_NONE},
      {O_RDWR, ZAF_DIRECTION_BOTH, ZAF_DIRECTION_WRITE},
      {O_WRONLY, ZAF_DIRECTION_BOTH, ZAF_DIRECTION_WRITE},
  };
  uint64_t open_before = zaf_cache_open_count();
  for (const auto &row : rows) {
    // Each open needs a fresh descriptor, because closing the file, or a refused open, closes the
    // one it was given.
    int fd = open(path.c_str(), row.flags);
    zaf_file *file = zaf_fdopenr(path.c_str(), nullptr, fd);
    ASSERT_NE(file, nullptr) << row.flags;
    EXPECT_EQ(file->direction, row.read_direction) << row.flags;
    // A file opened on a descriptor is not cacheable, unlike one opened by name.
    EXPECT_FALSE(file->cacheable) << row.flags;
    EXPECT_TRUE(zaf_close_without_write(file));
    EXPECT_FALSE(fd_is_open(fd)) << "closing the file closes its descriptor";

    fd = open(path.c_str(), row.flags);
    file = zaf_fdopenw(path.c_str(), nullptr, fd);
    // The refused row also gives up its descriptor. It skips the rest of the loop, where there
    // would be no file to write to.
    if (row.write_direction == ZAF_DIRECTION_NONE) {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
      EXPECT_FALSE(fd_is_open(fd));
      continue;
    }
    ASSERT_NE(file, nullptr) << row.flags;
    EXPECT_EQ(file->direction, row.write_direction);
    // Writing "ab" at offset 2 replaces only the characters 2 and 3 of "0123456789". Had the open
    // truncated the file, the digits after them would be missing.
    ASSERT_EQ(zaf_io_seek(file, 2, SEEK_SET), 0);
    EXPECT_EQ(zaf_io_write("ab", 2, file), 2);
    EXPECT_TRUE(zaf_close_without_write(file));
    EXPECT_EQ(zt::read_file(path), "01ab456789") << "a descriptor is never truncated";
    // Puts the ten digits back, so the next row starts from the same contents.
    path = dir.write("f", "0123456789");
  }
  EXPECT_EQ(zaf_cache_open_count(), open_before);
}

TEST_F(OpenTest, OnTheCallersStream) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "stream contents");

  FILE *stream = fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  // Taken now because the stream can no longer be asked for its number once the file has closed
  // it.
  int fd = fileno(stream);
  zaf_file *file = zaf_open_stream("name", nullptr, stream);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_READ);
  EXPECT_FALSE(file->cacheable);
  // "stream " is seven characters, so offset 7 with length 8 gives exactly "contents".
  EXPECT_EQ(zt::read_at(file, 7, 8), "contents");
  EXPECT_TRUE(zaf_close_without_write(file));
  EXPECT_FALSE(fd_is_open(fd)) << "the file owned the stream";

  // A failed open leaves the stream to the caller, open.
  stream = fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zaf_open_stream("name", "no-such-target", stream), nullptr);
  // Six bytes are read into seven zeroed ones, which leaves the terminator EXPECT_STREQ needs.
  // Getting "stream" also shows that the failed open did not move the read position.
  char bytes[7] = {};
  EXPECT_EQ(fread(bytes, 1, 6, stream), 6u);
  EXPECT_STREQ(bytes, "stream");
  fclose(stream);
}

// ---- On caller callbacks ----------------------------------------------------------------------------

struct callback_log {
  // What cb_pread serves and cb_stat reports the size of.
  std::string bytes;
  int opens = 0;
  int closes = 0;
  // The stream cb_close was last given, kept so that a test can check it is the pointer cb_open
  // returned.
  void *closed_stream = nullptr;
  // Makes cb_open return null, the way a caller reports that it cannot open.
  bool refuse = false;
};

// What this returns becomes the file's stream and is handed to the other callbacks, so the log
// serves both as the caller's data and as the stream.
void *cb_open(zaf_file *, void *data) {
  auto *log = static_cast<callback_log *>(data);
  log->opens++;
  return log->refuse ? nullptr : log;
}

// Reads past the end are cut short rather than failed: with 300 bytes, a request for 100 at
// position 250 copies 50 and returns 50. At or past the end, or at a negative position, it returns
// 0.
int64_t cb_pread(zaf_file *, void *stream, void *buffer, uint64_t count, int64_t position) {
  auto *log = static_cast<callback_log *>(stream);
  // Has to come before the subtraction below, which is unsigned and would wrap to a huge count for
  // a position past the end.
  if (position < 0 || static_cast<uint64_t>(position) >= log->bytes.size()) return 0;
  uint64_t n = std::min<uint64_t>(count, log->bytes.size() - position);
  memcpy(buffer, log->bytes.data() + position, n);
  return static_cast<int64_t>(n);
}

int cb_close(zaf_file *, void *stream) {
  auto *log = static_cast<callback_log *>(stream);
  log->closes++;
  log->closed_stream = stream;
  return 0;
}

// Fills in only st_size, from which zaf_io_size gets its answer for a callback file.
int cb_stat(zaf_file *, void *stream, struct stat *st) {
  st->st_size = static_cast<off_t>(static_cast<callback_log *>(stream)->bytes.size());
  return 0;
}

TEST_F(OpenTest, OnCallerCallbacks) {
  callback_log log;
  log.bytes = zt::pattern(300);
  zaf_file *file = zaf_open_callbacks("cb", nullptr, cb_open, &log, cb_pread, cb_close, cb_stat);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(log.opens, 1);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_READ);
  EXPECT_EQ(file->io, &_zaf_callbacks_io);
  // Only 50 bytes follow offset 250, so the request for 100 must return the short tail.
  EXPECT_EQ(zt::read_at(file, 250, 100), log.bytes.substr(250));
  EXPECT_EQ(zaf_io_size(file), 300u);
  // There is no callback for writing, so a write reports -1.
  EXPECT_EQ(zaf_io_write("x", 1, file), -1);
  EXPECT_TRUE(zaf_close_without_write(file));
  EXPECT_EQ(log.closes, 1);
  EXPECT_EQ(log.closed_stream, &log);

  // The caller's open refusing, or our own failure before it, leave
  // nothing to close.
  log = {};
  log.refuse = true;
  EXPECT_EQ(zaf_open_callbacks("cb", nullptr, cb_open, &log, cb_pread, cb_close, cb_stat), nullptr);
  EXPECT_EQ(log.opens, 1);
  log = {};
  // The target is looked up before the caller's open is called, which is why the count of opens
  // stays at zero and there is no stream to close.
  EXPECT_EQ(zaf_open_callbacks("cb", "no-such-target", cb_open, &log, cb_pread, cb_close, cb_stat), nullptr);
  EXPECT_EQ(log.opens, 0);
  EXPECT_EQ(log.closes, 0);
}

TEST_F(OpenTest, MembersOfACallbackArchiveShareItsStream) {
  callback_log log;
  log.bytes = zt::pattern(2000);
  // The stat callback may be null; reading the archive and its member does not need it.
  zaf_file *archive = zaf_open_callbacks("ar", nullptr, cb_open, &log, cb_pread, cb_close, nullptr);
  ASSERT_NE(archive, nullptr);
  zaf_file *member = _zaf_new_contained_file(archive);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->stream, archive->stream);
  EXPECT_EQ(member->io, archive->io);
  EXPECT_EQ(member->container, archive);
  EXPECT_EQ(member->direction, ZAF_DIRECTION_READ);
  // The member is laid over bytes 1000 to 1099 of the archive: origin is where it starts and
  // parsed_size, set below, how long it is.
  member->origin = 1000;
  member->member_info = static_cast<zaf_member_info *>(calloc(1, sizeof(zaf_member_info)));
  member->member_info->parsed_size = 100;
  // Offset 90 in the member is byte 1090 of the archive. Only 10 of the member's 100 bytes are
  // left there, so the read stops at 10 although the archive goes on.
  EXPECT_EQ(zt::read_at(member, 90, 100), log.bytes.substr(1090, 10));

  // The archive owns the stream: closing the member leaves it open.
  EXPECT_TRUE(zaf_close_without_write(member));
  EXPECT_EQ(log.closes, 0);
  // Reading through the archive again shows that the shared stream still works, beyond the close
  // count being zero.
  EXPECT_EQ(zt::read_at(archive, 0, 4), log.bytes.substr(0, 4));
  EXPECT_TRUE(zaf_close_without_write(archive));
  EXPECT_EQ(log.closes, 1);
}

TEST_F(OpenTest, MembersOfInMemoryArchivesAreRefused) {
  zt::file_ptr file(zaf_create("mem", nullptr));
  ASSERT_NE(file, nullptr);
  // The file becomes an in-memory output here; before this call it has no direction and no memory
  // behind it.
  ASSERT_TRUE(zaf_make_writable(file.get()));
  EXPECT_EQ(_zaf_new_contained_file(file.get()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_ARCHIVE_MALFORMED);
}

// ---- Outputs -----------------------------------------------------------------------------------------

TEST_F(OpenTest, OutputsReplaceExistingFiles) {
  zt::temp_dir dir;
  std::string path = dir.write("out", "old contents");
  std::string link = dir.path() + "/link";
  // The second name keeps the old inode reachable. If the output were written into the old file,
  // the new bytes would show up under this name too. The call is qualified because the local
  // string hides the function.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

  zaf_file *file = zaf_open_output(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_WRITE);
  EXPECT_TRUE(file->cacheable);
  EXPECT_EQ(zaf_io_write("new", 3, file), 3);
  EXPECT_TRUE(zaf_close_without_write(file));
  EXPECT_EQ(zt::read_file(path), "new");
  EXPECT_EQ(zt::read_file(link), "old contents") << "the old file was replaced, not written through";

  // An empty file is written in place.
  std::string empty = dir.write("empty", "");
  ino_t inode = inode_of(empty);
  file = zaf_open_output(empty.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(zaf_close_without_write(file));
  // The same inode number means that no new file was moved over the empty one.
  EXPECT_EQ(inode_of(empty), inode);

  // The directories leading to the name do not exist, so there is nowhere to create the output.
  EXPECT_EQ(zaf_open_output((dir.path() + "/no/such/dir").c_str(), nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
}

TEST_F(OpenTest, ExecutableOutputsGetExecutePermission) {
  zt::temp_dir dir;
  // Pins the mask so that the expected modes are fixed: a file created with 0666 ends up 0644, and
  // one made executable 0755.
  mode_t old_mask = umask(022);
  const struct {
    const char *name;
    uint32_t flags;
    bool renamed;       // an empty file written in place, renamed while open; a new file takes the old name
    bool cache_closed;  // the cache had closed the stream
    const char *mode;   // fopen mode of the output
    mode_t expected;
  } rows[] = {
      {"exec", ZAF_FILE_EXECUTABLE, false, false, "w", 0755},
      {"dyn", ZAF_FILE_DYNAMIC, false, false, "w", 0755},
      {"plain", ZAF_FILE_RELOCS, false, false, "w", 0644},
      {"update", ZAF_FILE_EXECUTABLE, false, false, "w+", 0644},
      {"renamed", ZAF_FILE_EXECUTABLE, true, false, "w", 0755},
      {"reopened", ZAF_FILE_EXECUTABLE, false, true, "w", 0755},
  };
  for (const auto &row : rows) {
    std::string path = dir.path() + "/" + row.name;
    // An existing empty file makes the output go straight to its own name. The rename below needs
    // that, since it moves the file being written while it is open.
    if (row.renamed) dir.write(row.name, "");
    zaf_file *file = std::string(row.mode) == "w" ? zaf_open_output(path.c_str(), nullptr)
                                                  : zaf_open_mode(path.c_str(), nullptr, row.mode, -1);
    ASSERT_NE(file, nullptr) << row.name;
    // The execute bits are expected at close only for a file flagged executable or dynamic, and
    // only if it was opened for writing alone: the "w+" row stays 0644.
    file->flags |= row.flags;
    EXPECT_EQ(zaf_io_write("data", 4, file), 4);
    std::string written = path;
    if (row.renamed) {
      written = path + ".moved";
      ASSERT_EQ(rename(path.c_str(), written.c_str()), 0);
      // With another file now at the old name, setting permissions by path would change the wrong
      // one. The checks below expect 0755 on the moved file and 0644 on this one.
      dir.write(row.name, "someone else's");
    }
    if (row.cache_closed) {
      // The close that follows starts with no stream open on the output, and must still deliver
      // both the data and the execute bits.
      ASSERT_TRUE(zaf_cache_close(file));
      ASSERT_TRUE(file->flags & ZAF_FILE_CACHE_CLOSED);
    }
    EXPECT_TRUE(zaf_close_without_write(file)) << row.name;
    EXPECT_EQ(mode_of(written), row.expected) << row.name;
    EXPECT_EQ(zt::read_file(written), "data") << row.name;
    if (row.renamed) EXPECT_EQ(mode_of(path), 0644u) << "the file now at the old name is not touched";
  }
  umask(old_mask);
}

// ---- In memory -----------------------------------------------------------------------------------------

// The default vector, but with an object writer that succeeds, so that an
// in-memory output can be turned into an input.
bool write_nothing(zaf_file *) { return true; }

TEST_F(OpenTest, InMemoryOutputsBecomeInputs) {
  zaf_file *file = zaf_create("mem", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_NONE);
  ASSERT_NE(file->target, nullptr);
  // Works on a copy, so that replacing the writers does not affect other files using the same
  // target. The copy is a local and stays alive until the file is closed below.
  zaf_target_ops vector = *file->target;
  // Every format's entry is replaced, so it does not matter which format the file has when it is
  // turned into an input.
  for (auto &write_out : vector.write_out) write_out = write_nothing;
  file->target = &vector;

  EXPECT_FALSE(zaf_make_readable(file)) << "not an in-memory output yet";
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  ASSERT_TRUE(zaf_make_writable(file));
  EXPECT_TRUE(file->flags & ZAF_FILE_IN_MEMORY);
  EXPECT_EQ(file->direction, ZAF_DIRECTION_WRITE);
  EXPECT_EQ(file->io, &_zaf_memory_io);
  // The conversion works once: a file that already has a direction is refused.
  EXPECT_FALSE(zaf_make_writable(file));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  // Seeking past the end of an empty buffer and writing one byte makes the size 201: 200 bytes of
  // gap and the "z".
  ASSERT_EQ(zaf_io_seek(file, 200, SEEK_SET), 0);
  EXPECT_EQ(zaf_io_write("z", 1, file), 1);
  auto *buffer = static_cast<zaf_memory_buffer *>(file->stream);
  EXPECT_EQ(buffer->size, 201u);
  // The allocation is 256 bytes, and everything but the byte written is zero.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), 256),
            std::string(200, '\0') + "z" + std::string(55, '\0'));

  // Stands in for the state a real output would have gathered; turning the file into an input has
  // to clear it.
  file->output_started = 1;
  file->section_count = 3;
  ASSERT_TRUE(zaf_make_readable(file));
  EXPECT_EQ(file->direction, ZAF_DIRECTION_READ);
  EXPECT_TRUE(file->target_defaulted);
  EXPECT_FALSE(file->output_started);
  EXPECT_EQ(file->section_count, 0u);
  // The write left the position at 201, so becoming readable must also rewind.
  EXPECT_EQ(file->pos, 0u);
  EXPECT_EQ(zaf_io_size(file), 201u);
  // Only bytes 199 and 200 are left of the ten asked for: the last zero of the gap and the "z".
  // The explicit length keeps the string from ending at the leading zero byte.
  EXPECT_EQ(zt::read_at(file, 199, 10), std::string("\0z", 2));
  EXPECT_TRUE(zaf_close_without_write(file));

  // A file opened from disk already has a direction and is not in memory, so both conversions
  // refuse it.
  zt::temp_dir dir;
  std::string path = dir.write("disk", "x");
  zt::file_ptr disk(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(disk, nullptr);
  EXPECT_FALSE(zaf_make_readable(disk.get()));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_FALSE(zaf_make_writable(disk.get()));
}

// ---- Names -----------------------------------------------------------------------------------------------

TEST_F(OpenTest, RenamingAFile) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "abc");
  zt::file_ptr file(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->cacheable);
  EXPECT_STREQ(zaf_assign_file_name(file.get(), "other"), "other");
  EXPECT_FALSE(file->cacheable) << "the cache could no longer reopen it by name";

  zaf_file *closed = zaf_open_input(path.c_str(), nullptr);
  ASSERT_NE(closed, nullptr);
  // From here on the cache has to reopen the file by its name, so a new name is refused and the
  // old one stays in place.
  ASSERT_TRUE(zaf_cache_close(closed));
  EXPECT_EQ(zaf_assign_file_name(closed, "other"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_STREQ(closed->path, path.c_str());
  EXPECT_TRUE(zaf_close_without_write(closed));
}

// ---- What closing frees -----------------------------------------------------------------------------------

TEST_F(OpenTest, ClosingUndoesMappings) {
  zt::temp_dir dir;
  // Eight pages, of which half are asked for, so the request lies well inside the file.
  std::string path = dir.write("big", zt::pattern(8 * zaf_page_size));
  zaf_file *file = zaf_open_input(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(zaf_io_seek(file, 0, SEEK_SET), 0);
  void *data = _zaf_map_or_pool_read(file, 4 * zaf_page_size);
  ASSERT_NE(data, nullptr);
  // The call may map or read into the pool; a recorded region shows that it mapped, without which
  // the checks below would prove nothing.
  ASSERT_NE(file->mapped_regions, nullptr);
  // Rounds the data pointer down to its page, because msync accepts only page-aligned addresses.
  void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(data) & ~uintptr_t{zaf_page_mask});
  // msync serves as a probe: it succeeds on mapped pages and fails with ENOMEM on unmapped ones.
  // Succeeding here gives the failure after the close its meaning.
  ASSERT_EQ(msync(page, zaf_page_size, MS_ASYNC), 0);
  EXPECT_TRUE(zaf_close_without_write(file));
  EXPECT_EQ(msync(page, zaf_page_size, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM) << "the mapping is gone";
}

TEST_F(OpenTest, FreeingAnOpenFileTakesItOutOfTheCache) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "abc");
  uint64_t open_before = zaf_cache_open_count();
  zaf_file *file = zaf_open_input(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  // Read before the free, after which neither the handle nor its stream may be touched.
  int fd = fileno(static_cast<FILE *>(file->stream));
  // Frees the handle with no close before it, so this call alone must close the stream and unlink
  // the file from the cache.
  _zaf_file_free(file);
  EXPECT_EQ(zaf_cache_open_count(), open_before);
  EXPECT_FALSE(fd_is_open(fd));
  // The ring still works: opening and closing others walks it.
  for (int i = 0; i < 3; i++) {
    zt::file_ptr other(zaf_open_input(path.c_str(), nullptr));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(zt::read_at(other.get(), 0, 3), "abc");
  }
}

TEST_F(OpenTest, DroppingMemoryKeepsTheName) {
  zt::temp_dir dir;
  std::string path = dir.write("f", "abc");
  zaf_file *file = zaf_open_input(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(_zaf_file_drop_memory(file));
  EXPECT_EQ(file->arena, nullptr);
  EXPECT_STREQ(file->path, path.c_str());
  // Dropping twice is allowed: with the arena already gone the call still succeeds.
  EXPECT_TRUE(_zaf_file_drop_memory(file));
  // The handle stays usable without its arena: reading from offset 1 of "abc" gives "bc".
  EXPECT_EQ(zt::read_at(file, 1, 2), "bc");
  EXPECT_TRUE(zaf_close_without_write(file));  // frees the heap name (checked by the leak checker)
}

TEST_F(OpenTest, ClosingWritesOutputs) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/out";
  zaf_file *file = zaf_open_output(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  zaf_target_ops vector = *file->target;
  // Static so that the lambda below can use it without capturing; only a lambda without captures
  // converts to the plain function pointer write_out holds.
  static int writes;
  writes = 0;
  // Fails on the first call and succeeds on the second, so one vector serves both halves of the
  // test.
  vector.write_out[ZAF_FORMAT_UNKNOWN] = [](zaf_file *) { return ++writes > 1; };
  file->target = &vector;
  // Taken while the output is open, hence the count one lower after the close.
  uint64_t open_before = zaf_cache_open_count();
  EXPECT_FALSE(zaf_close_file(file)) << "a failing writer fails the close";
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(zaf_cache_open_count(), open_before - 1) << "and the file is closed all the same";

  file = zaf_open_output(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  file->target = &vector;
  EXPECT_TRUE(zaf_close_file(file));
  EXPECT_EQ(writes, 2);
}

// ---- Files on disk -----------------------------------------------------------------------------

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &path) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one with no entries.
  if (DIR *d = opendir(path.c_str())) {
    while (const dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir returns names in no particular order, and callers compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

// By name only regular files and devices are read: a FIFO (with a writer
// here, so that an open would not wait), a socket or a directory is
// refused at once.
TEST_F(OpenTest, ByNameOnlyFilesAndDevicesAreRead) {
  zt::temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing does not wait for another process at the other end, and
  // leaves this process as the FIFO's writer.
  const int writer = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "E"
  // would be read as one.
  ASSERT_EQ(write(writer, "\x7f" "ELF", 4), 4);
  const std::string socket_path = dir.socket("socket");
  ASSERT_FALSE(socket_path.empty());
  const struct {
    const char *what;
    std::string path;
    int error;  // 0: read
  } rows[] = {
      {"fifo", fifo, EINVAL},     {"socket", socket_path, EINVAL},         {"directory", dir.path(), EISDIR},
      {"device", "/dev/null", 0}, {"file", dir.write("file", "bytes"), 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Cleared so that an errno left by an earlier row cannot pass for this one's.
    errno = 0;
    zt::file_ptr file(zaf_open_input(row.path.c_str(), nullptr));
    if (row.error == 0) {
      EXPECT_NE(file, nullptr);
      continue;
    }
    // Saved at once, since the checks that follow may make calls that change errno.
    const int error = errno;
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
    EXPECT_EQ(error, row.error);
  }
  close(writer);
}

using OutputPlaceTest = zt::recording_test;

// An output is never opened over a file that is open, however it is
// named or was opened: the open fails before anything is written, with a
// message naming both, and leaves the file as it was.
TEST_F(OutputPlaceTest, AnOutputNeverTakesThePlaceOfAnOpenFile) {
  const struct {
    const char *what;
    const char *output;    // name of the output in the directory
    bool by_descriptor;    // the input opened on a descriptor
    bool closed_by_cache;  // and its stream closed by the cache since
  } rows[] = {
      {"same name", "in", false, false},
      {"another spelling", "./in", false, false},
      {"hard link", "hard", false, false},
      {"symbolic link", "soft", false, false},
      {"opened on a descriptor", "in", true, false},
      {"closed by the cache", "./in", false, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zt::temp_dir dir;
    const std::string in = dir.write("in", "input bytes");
    ASSERT_EQ(link(in.c_str(), (dir.path() + "/hard").c_str()), 0);
    // The target is relative, so it resolves next to the link, to the same "in".
    ASSERT_EQ(symlink("in", (dir.path() + "/soft").c_str()), 0);
    zt::file_ptr input(row.by_descriptor ? zaf_fdopenr(in.c_str(), nullptr, open(in.c_str(), O_RDONLY))
                                         : zaf_open_input(in.c_str(), nullptr));
    ASSERT_NE(input, nullptr);
    // The input now has no open stream, but it is still in use and the cache may reopen it, so the
    // output must be refused all the same.
    if (row.closed_by_cache) ASSERT_TRUE(zaf_cache_close(input.get()));
    // Drops anything reported while the input was opened; the comparison below expects exactly one
    // message.
    zt::recorded_messages.clear();
    const std::string out = dir.path() + "/" + row.output;
    errno = 0;
    zt::file_ptr output(zaf_open_output(out.c_str(), nullptr));
    const int error = errno;
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_SYSCALL);
    EXPECT_EQ(error, EBUSY);
    // The message gives the output as the caller spelled it, "./in" included, and the input by the
    // name it was opened with.
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"cannot write " + out + ": it is also the input " + in});
    EXPECT_EQ(zt::read_file(in), "input bytes");
    EXPECT_EQ(zt::read_at(input.get(), 0, 11), "input bytes");
    // Only the three names set up above may be there, so the refused open left no temporary file
    // either.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hard", "in", "soft"}));
  }
}

// A file that is opened only once the output is (a member a thin archive
// names, say) is found when the output is put in place: the output is
// not, and the file stays as it was.
TEST_F(OutputPlaceTest, AnOutputIsNotPutInPlaceOfAFileOpenedSince) {
  zt::temp_dir dir;
  const std::string path = dir.write("member.o", "member bytes");
  zaf_file *output = zaf_open_output(path.c_str(), nullptr);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(zt::read_file(path), "member bytes") << "written under another name until it is closed";
  // Opened after the output, so the check made when the output was opened could not have found it.
  // Only the one made at close can.
  zt::file_ptr input(zaf_open_input(path.c_str(), nullptr));
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(zaf_io_write("output", 6, output), 6);
  zt::recorded_messages.clear();
  // Putting the output in place is part of closing even without writing an object, so the conflict
  // makes this call return false.
  EXPECT_FALSE(zaf_close_without_write(output));
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"cannot write " + path + ": it is also the input " + path});
  EXPECT_EQ(zt::read_file(path), "member bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"member.o"});
}

// An output whose writing or closing fails, that is discarded or that is
// still open when the process exits leaves nothing behind: no file where
// there was none, the old file as it was where there was one (no execute
// permission either), no temporary.  An empty file written in place goes.
TEST_F(OpenTest, FailedOutputsLeaveNothingBehind) {
  enum class ending { failing_writer, discarded, full_disk, exit };
  const struct {
    const char *what;
    ending how;
    // Null and "" differ: with "" an empty file exists and the output is written straight into it.
    const char *before;  // the file at the output's name; null none
  } rows[] = {
      {"failing writer", ending::failing_writer, nullptr},
      {"failing writer over a file", ending::failing_writer, "old bytes"},
      {"failing writer, empty file", ending::failing_writer, ""},
      {"discarded", ending::discarded, nullptr},
      {"discarded over a file", ending::discarded, "old bytes"},
      {"full disk", ending::full_disk, nullptr},
      {"full disk over a file", ending::full_disk, "old bytes"},
      {"exit", ending::exit, nullptr},
      {"exit over a file", ending::exit, "old bytes"},
  };
  static zaf_target_ops failing;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zt::temp_dir dir;
    const std::string path = dir.path() + "/out";
    if (row.before) dir.write("out", row.before);
    auto write_output = [&] {
      zaf_file *file = zaf_open_output(path.c_str(), nullptr);
      if (file) {
        // Asks for execute permission, so that a failed close which still changed the old file's
        // mode would be noticed.
        file->flags |= ZAF_FILE_EXECUTABLE;
        (void)zaf_io_write(std::string(1000, 'x').data(), 1000, file);
      }
      return file;
    };
    // The ways that end in a child.  A file size limit below what stdio
    // holds back stands for a disk that fills up when the output is
    // flushed at its close.
    if (row.how == ending::full_disk || row.how == ending::exit) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (row.how == ending::exit) {
          (void)write_output();
          // Calls exit rather than _exit so that handlers registered for process exit run. The
          // stack is not unwound, so the child does not destroy its copy of dir, and the parent
          // can still look inside.
          exit(0);
        }
        // Going over the limit raises this signal, which would kill the child; ignored, the write
        // fails with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // 100 bytes is below the 1000 written, so the flush at close cannot complete.
        const rlimit limit = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        zaf_file *file = write_output();
        // The status says what went wrong: 2 the limit could not be set, 3 the output did not
        // open, 4 the close succeeded when it should have failed. 0 is the expected failure. Using
        // _exit skips the exit handlers, so the cleanup must come from the close itself.
        _exit(!file ? 3 : zaf_close_without_write(file) ? 4 : 0);
      }
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      zaf_file *file = write_output();
      ASSERT_NE(file, nullptr);
      if (row.how == ending::discarded) {
        (void)_zaf_discard_output(file);
      } else {
        // Copied afresh from the file's own target, with only the writer for the unknown format
        // replaced by one that fails.
        failing = *file->target;
        failing.write_out[ZAF_FORMAT_UNKNOWN] = [](zaf_file *) { return false; };
        file->target = &failing;
        EXPECT_FALSE(zaf_close_file(file));
      }
    }
    // Only a file that had contents is expected to survive. With no file before, or an empty one,
    // the directory must end up empty.
    if (row.before && *row.before) {
      EXPECT_EQ(zt::read_file(path), row.before);
      EXPECT_EQ(mode_of(path) & 0111, 0u);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
    } else {
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
