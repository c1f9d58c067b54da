// Positioned I/O on a file: positions relative to archive members, the
// elided seeks between transfers, the size and time caches, and the I/O
// vectors of in-memory files and of caller callbacks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zaf/libzaf.h"
#include "zaf/sysdep.h"

// Climbs from a member to the file that owns the stream, adding up origins on the way: a member at
// 68 in an archive that itself sits at 1000 gives 1068. The climb stops below a thin archive,
// whose members are read from streams of their own. An overflowing sum sticks at UINT64_MAX, which
// seek_target rejects and which zaf_io_read finds beyond the current position.
zaf_file *_zaf_outermost(zaf_file *file, uint64_t *origins) {
  uint64_t sum = file->origin;
  while (file->container && !file->container->thin_archive) {
    file = file->container;
    if (!_zaf_add_ok(sum, file->origin, &sum)) sum = UINT64_MAX;
  }
  *origins = sum;
  return file;
}

namespace {

// EINVAL from a seek means the offset itself was unacceptable, which is taken as the file being
// too short for it. The memory and callback vectors set EINVAL on their failures so that they are
// reported the same way.
bool is_seek_failure_truncation() { return errno == EINVAL; }

void report_seek_failure() { zaf_set_error(is_seek_failure_truncation() ? ZAF_E_FILE_TRUNCATED : ZAF_E_SYSCALL); }

// The seek target position + origins as a signed offset; false when it
// cannot be one.
bool seek_target(int64_t position, uint64_t origins, int64_t *target) {
  // Checked before the cast below, which would otherwise turn a huge or saturated sum into a
  // negative offset.
  if (origins > static_cast<uint64_t>(INT64_MAX)) return false;
  return _zaf_add_ok(position, static_cast<int64_t>(origins), target);
}

}  // namespace

// ---- Transfers -------------------------------------------------------------------------------

int64_t zaf_io_read(void *buffer, uint64_t count, zaf_file *file) {
  // Here and in the functions below, pos, last_io and io are used on the outermost file, since
  // members share its stream. A position kept for one member is therefore lost once a sibling
  // moves the stream.
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);

  if (_zaf_is_plain_member(file)) {
    uint64_t size = file->member_info->parsed_size;
    // A member's read must start inside its own bytes. Starting exactly at its end is an error
    // here, not a read of zero bytes.
    if (outer->pos < origins || outer->pos - origins >= size) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return -1;
    }
    // Keeps the read from running into the next member: with origins 68, size 100 and pos 158, 90
    // bytes are behind, so a request for 64 is cut to 10.
    uint64_t left = size - (outer->pos - origins);
    if (count > left) count = left;
  }
  if (!outer->io) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  // The results are signed: a larger count can never be read in one call.
  if (count > static_cast<uint64_t>(INT64_MAX)) count = INT64_MAX;

  // A stdio stream needs a positioning call between a write and a following read. Marking the seek
  // as owed first is what gets it past the shortcut in zaf_io_seek, which would otherwise drop a
  // move of 0.
  if (outer->last_io == ZAF_LAST_IO_WRITE) {
    outer->last_io = ZAF_LAST_IO_SEEK_OWED;
    if (zaf_io_seek(file, 0, SEEK_CUR) != 0) return -1;
  }
  outer->last_io = ZAF_LAST_IO_READ;
  int64_t n = outer->io->read(outer, buffer, count);
  // A failed read leaves pos as it was; otherwise pos advances by what was really read, so later
  // seeks can be elided correctly.
  if (n == -1) return -1;
  outer->pos += static_cast<uint64_t>(n);
  return n;
}

// Reads exactly count bytes at a position relative to file, or fails. The quick path applies only
// when the last operation was a seek or a read, and for a member only when the whole range lies
// within parsed_size; all else goes through an ordinary seek and read, which report the errors.
bool _zaf_io_read_at(zaf_file *file, int64_t position, void *buffer, uint64_t count) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  // Bytes the cache's read window holds are copied at once, when the read
  // would take them all and nothing is owed to the stream first.
  int64_t target;
  if (outer->io == &_zaf_cache_io && (outer->last_io == ZAF_LAST_IO_SEEK || outer->last_io == ZAF_LAST_IO_READ) &&
      position >= 0 && seek_target(position, origins, &target) &&
      (!_zaf_is_plain_member(file) || (static_cast<uint64_t>(position) < file->member_info->parsed_size &&
                                       count <= file->member_info->parsed_size - static_cast<uint64_t>(position))) &&
      _zaf_cache_read_at_in_window(outer, target, buffer, count)) {
    // The quick path bypasses zaf_io_read, so it has to leave the same state behind: a read just
    // done, and pos just after the bytes copied.
    outer->last_io = ZAF_LAST_IO_READ;
    outer->pos = static_cast<uint64_t>(target) + count;
    return true;
  }
  if (zaf_io_seek(file, position, SEEK_SET) != 0) return false;
  const int64_t got = zaf_io_read(buffer, count, file);
  if (got == static_cast<int64_t>(count)) return true;
  // The file ends inside the range.
  if (got >= 0) zaf_set_error(ZAF_E_FILE_TRUNCATED);
  return false;
}

int64_t zaf_io_write(const void *data, uint64_t count, zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  if (!outer->io) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  // The mirror of the switch in zaf_io_read: going from reading to writing needs a real seek too,
  // even though the position stays the same.
  if (outer->last_io == ZAF_LAST_IO_READ) {
    outer->last_io = ZAF_LAST_IO_SEEK_OWED;
    if (zaf_io_seek(file, 0, SEEK_CUR) != 0) return -1;
  }
  outer->last_io = ZAF_LAST_IO_WRITE;
  int64_t n = outer->io->write(outer, data, count);
  // A partial write still moves pos by the bytes that went out. If 6 of 10 bytes are written, pos
  // grows by 6, the error is set and 6 is returned, so callers must compare the result with count.
  if (n != -1) outer->pos += static_cast<uint64_t>(n);
  if (n < 0 || static_cast<uint64_t>(n) != count) {
    errno = ENOSPC;
    zaf_set_error(ZAF_E_SYSCALL);
  }
  return n;
}

// Moves the shared stream, skipping the call when the stream is already in place. SEEK_SET
// positions are relative to file and get the origins added; SEEK_CUR moves are relative to the
// stream and need no such addition. On success pos is updated here, not by the I/O vector.
int zaf_io_seek(zaf_file *file, int64_t position, int whence) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  if (!outer->io) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }

  int64_t target;
  int result;
  switch (whence) {
    case SEEK_SET:
      if (!seek_target(position, origins, &target)) {
        errno = EINVAL;
        report_seek_failure();
        return -1;
      }
      // The elision rests on pos matching the stream's real position, so code that moves the
      // stream by other means must bring pos up to date. An owed seek is always carried out, even
      // to the same place.
      if (static_cast<uint64_t>(target) == outer->pos && outer->last_io != ZAF_LAST_IO_SEEK_OWED) return 0;
      outer->last_io = ZAF_LAST_IO_SEEK;
      result = outer->io->seek(outer, target, SEEK_SET);
      if (result == 0) outer->pos = static_cast<uint64_t>(target);
      break;
    case SEEK_CUR:
      if (position == 0) {
        // With nothing owed, a move of 0 has no effect. Otherwise the call is made for its effect
        // on the stream's read or write state, and pos stays as it is.
        if (outer->last_io != ZAF_LAST_IO_SEEK_OWED) return 0;
        outer->last_io = ZAF_LAST_IO_SEEK;
        result = outer->io->seek(outer, 0, SEEK_CUR);
        break;
      }
      outer->last_io = ZAF_LAST_IO_SEEK;
      result = outer->io->seek(outer, position, SEEK_CUR);
      if (result == 0) outer->pos += static_cast<uint64_t>(position);
      break;
    default:
      ZAF_ASSERT(whence == SEEK_SET || whence == SEEK_CUR);
      if (!seek_target(position, origins, &target)) {
        errno = EINVAL;
        report_seek_failure();
        return -1;
      }
      result = outer->io->seek(outer, target, whence);
      if (result == 0) outer->pos = static_cast<uint64_t>(target);
      break;
  }
  if (result != 0) report_seek_failure();
  return result;
}

// Asks the stream itself and refreshes pos from the answer, then makes the result relative to
// file. If the stream stands before the member's start, the result is negative: 50 with origins 68
// gives -18.
int64_t zaf_io_tell(zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  if (!outer->io) return 0;
  int64_t where = outer->io->tell(outer);
  if (where < 0) return where;
  outer->pos = static_cast<uint64_t>(where);
  return static_cast<int64_t>(static_cast<uint64_t>(where) - origins);
}

int zaf_io_flush(zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  return outer->io ? outer->io->flush(outer) : 0;
}

// For a member this describes the outermost file, not the member, so the size and time found are
// those of the whole archive.
int zaf_io_stat(zaf_file *file, struct stat *buffer) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  if (!outer->io) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  int result = outer->io->stat(outer, buffer);
  if (result < 0) zaf_set_error(ZAF_E_SYSCALL);
  return result;
}

// The offset is relative to file and is turned into one of the outermost file. In-memory and
// callback files always answer MAP_FAILED, so callers need another way to get at the bytes.
void *zaf_io_mmap(zaf_file *file, void *address, size_t length, int protection, int flags, int64_t offset,
                  void **map_base, size_t *map_length) {
  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  int64_t where;
  if (!outer->io) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return MAP_FAILED;
  }
  if (!seek_target(offset, origins, &where)) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return MAP_FAILED;
  }
  return outer->io->mmap(outer, address, length, protection, flags, where, map_base, map_length);
}

// ---- Sizes and times ---------------------------------------------------------------------------

int64_t zaf_io_mtime(zaf_file *file) {
  // Only mtime_set makes the stored time binding. It is not set here, so without it each call
  // stats the file again. A failed stat gives 0.
  if (file->mtime_set) return file->mtime;
  struct stat st;
  if (zaf_io_stat(file, &st) != 0) return 0;
  file->mtime = zaf_host_mtime(st);
  return file->mtime;
}

namespace {

bool open_for_writing(const zaf_file *file) { return file->direction & ZAF_DIRECTION_WRITE; }

}  // namespace

// Returns 0 both for an empty file and for one whose size cannot be found; the cache keeps
// ZAF_FILE_SIZE_NOT_FOUND for these, as a plain 0 there means not looked up yet. A file open for
// writing is measured afresh on each call, since it may have grown.
uint64_t zaf_io_size(zaf_file *file) {
  if (!open_for_writing(file) && file->file_size != 0)
    return file->file_size == ZAF_FILE_SIZE_NOT_FOUND ? 0 : file->file_size;
  struct stat st;
  if (zaf_io_stat(file, &st) == 0 && st.st_size > 0) {
    file->file_size = static_cast<uint64_t>(st.st_size);
    return file->file_size;
  }
  file->file_size = ZAF_FILE_SIZE_NOT_FOUND;
  return 0;
}

namespace {

// The usable size of a file or member, recorded once nothing can change it:
// a file's size is kept while it is not open for writing, and a member's
// answer depends only on its header and its archive's kept size.
[[gnu::noinline]] uint64_t find_usable_size(zaf_file *file) {
  uint64_t usable;
  // The file whose size the answer depends on: the file itself, or for a member its archive. The
  // result may be kept only if that one is not open for writing.
  const zaf_file *fixed_by = file;
  if (!_zaf_is_plain_member(file)) {
    usable = zaf_io_size(file);
  } else {
    fixed_by = file->container;
    uint64_t member = file->member_info->parsed_size;
    uint64_t size = zaf_io_size(file->container);
    usable = member;
    // The member's size bounds every read even when its archive's is unknown.
    if (size != 0) {
      const char *header = file->member_info->header;
      // A compressed member (header ending "Z\n") may unpack to 8 times its size.
      if (header && header[58] == 'Z' && header[59] == '\n' && !_zaf_mul_ok(size, uint64_t{8}, &size))
        size = UINT64_MAX;
      // With an archive of 1000 bytes, a member claiming 5000 is limited to 1000. If it is
      // compressed the limit is 8000, so a claim of 5000 stands and one of 20000 becomes 8000.
      if (size < usable) usable = size;
    }
  }
  if (!open_for_writing(fixed_by)) file->usable_size = usable != 0 ? usable : ZAF_FILE_SIZE_NOT_FOUND;
  return usable;
}

}  // namespace

// Gives an upper bound for sizes and offsets read from the file. 0 in usable_size means not
// computed yet, while ZAF_FILE_SIZE_NOT_FOUND is a remembered answer of 0.
uint64_t zaf_io_file_size(zaf_file *file) {
  if (file->usable_size == 0) return find_usable_size(file);
  return file->usable_size == ZAF_FILE_SIZE_NOT_FOUND ? 0 : file->usable_size;
}

FILE *zaf_fopen(const char *path, const char *mode) { return zaf_host_fopen_cloexec(path, mode); }

// Returns a descriptor the caller must close, or -1 with errno and the library error set. Regular
// files are accepted, and character devices too unless regular_only is set. On success st holds
// what fstat said about the opened descriptor.
int _zaf_open_for_reading(const char *path, bool regular_only, struct stat *st) {
  auto readable = [regular_only](const struct stat &s) {
    return S_ISREG(s.st_mode) || (!regular_only && S_ISCHR(s.st_mode));
  };
  auto refuse = [](const struct stat &s) {
    errno = S_ISDIR(s.st_mode) ? EISDIR : EINVAL;
    zaf_set_error(ZAF_E_SYSCALL);
    return -1;
  };
  // The name is looked at before it is opened, so that nothing waiting
  // for a reader at the other end of a FIFO is woken; the descriptor is
  // looked at again, as the name may have changed in between, and is
  // opened without waiting for a writer meanwhile.
  if (stat(path, st) == 0 && !readable(*st)) return refuse(*st);
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    zaf_set_error(ZAF_E_SYSCALL);
    return -1;
  }
  auto fail = [fd] {
    // close may change errno, so the cause of the failure is saved across it.
    const int error = errno;
    close(fd);
    errno = error;
    zaf_set_error(ZAF_E_SYSCALL);
    return -1;
  };
  if (fstat(fd, st) != 0) return fail();
  if (!readable(*st)) {
    close(fd);
    return refuse(*st);
  }
  // A device is read as it would be without O_NONBLOCK, which changes
  // nothing for a regular file.
  if (S_ISCHR(st->st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  }
  return fd;
}

// SOURCE_DATE_EPOCH wins even over a time the caller gives; the clock is used only when both are
// missing. Base 0 lets the variable be decimal, octal or hexadecimal, and text that is not a
// number gives 0.
int64_t zaf_reproducible_time(int64_t time) {
  if (const char *text = getenv("SOURCE_DATE_EPOCH")) return static_cast<int64_t>(strtoull(text, nullptr, 0));
  if (time != 0) return time;
  return static_cast<int64_t>(::time(nullptr));
}

// ---- In-memory files ------------------------------------------------------------------------------

namespace {

zaf_memory_buffer *buffer_of(zaf_file *file) { return static_cast<zaf_memory_buffer *>(file->stream); }

// The allocation holding size bytes; false when it cannot be expressed.
bool rounded_allocation(uint64_t size, uint64_t *allocation) {
  // Rounds up to a multiple of ZAF_MEMORY_BUFFER_ROUND, which must be a power of two for the mask
  // to work. If it were 128, then 1 would give 128, 128 would stay 128 and 130 would give 256.
  if (!_zaf_add_ok(size, ZAF_MEMORY_BUFFER_ROUND - 1, allocation)) return false;
  *allocation &= ~(ZAF_MEMORY_BUFFER_ROUND - 1);
  return *allocation <= SIZE_MAX;
}

// Makes the buffer hold new_size bytes; the added bytes read as zero.  On
// failure the buffer keeps its size and data.
bool grow_buffer(zaf_memory_buffer *buffer, uint64_t new_size) {
  if (new_size <= buffer->size) return true;
  // The buffer does not store its allocation; it is worked out again from size. Any code that sets
  // size or data must therefore keep data allocated to the rounded size.
  uint64_t old_allocation;
  uint64_t new_allocation;
  if (!rounded_allocation(buffer->size, &old_allocation) || !rounded_allocation(new_size, &new_allocation)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  if (new_allocation > old_allocation) {
    void *data = zaf_heap_resize(buffer->data, new_allocation);
    if (!data) return false;
    buffer->data = static_cast<unsigned char *>(data);
    // Clearing the whole new tail, not just up to new_size, lets later growth within the same
    // allocation skip this step and still expose zeros.
    memset(buffer->data + old_allocation, 0, new_allocation - old_allocation);
  }
  buffer->size = new_size;
  return true;
}

// Copies what there is from pos on. A read that passes the end sets ZAF_E_FILE_TRUNCATED but still
// returns the short count: with 100 bytes and pos 90, a request for 20 gives 10. It does not move
// pos, as zaf_io_read does that.
int64_t _zaf_memory_read(zaf_file *file, void *data, uint64_t count) {
  zaf_memory_buffer *buffer = buffer_of(file);
  uint64_t end;
  if (!_zaf_add_ok(file->pos, count, &end) || buffer->size < end) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    count = file->pos < buffer->size ? buffer->size - file->pos : 0;
  }
  if (count) memcpy(data, buffer->data + file->pos, count);
  return static_cast<int64_t>(count);
}

int64_t _zaf_memory_write(zaf_file *file, const void *data, uint64_t count) {
  zaf_memory_buffer *buffer = buffer_of(file);
  uint64_t end;
  // A failure here or in growing returns 0 rather than -1, which zaf_io_write sees as a short
  // write whenever count is not 0.
  if (!_zaf_add_ok(file->pos, count, &end)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return 0;
  }
  if (!grow_buffer(buffer, end)) return 0;
  if (count) memcpy(buffer->data + file->pos, data, count);
  return static_cast<int64_t>(count);
}

int64_t _zaf_memory_tell(zaf_file *file) { return static_cast<int64_t>(file->pos); }

// Checks a target and makes room for it, but on success leaves pos alone: zaf_io_seek stores the
// new position. On failure it may move pos itself, to 0 for a negative target or to the end for
// one beyond a file not open for writing.
int _zaf_memory_seek(zaf_file *file, int64_t position, int whence) {
  zaf_memory_buffer *buffer = buffer_of(file);
  int64_t target = position;
  if (whence == SEEK_CUR && !_zaf_add_ok(static_cast<int64_t>(file->pos), position, &target)) {
    errno = EINVAL;
    return -1;
  }
  if (target < 0) {
    file->pos = 0;
    errno = EINVAL;
    return -1;
  }
  uint64_t where = static_cast<uint64_t>(target);
  if (where <= buffer->size) return 0;
  if (!open_for_writing(file)) {
    file->pos = buffer->size;
    errno = EINVAL;
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return -1;
  }
  // Seeking past the end of a writable buffer enlarges it at once, before any write: going to 500
  // in a buffer of 100 bytes makes its size 500, with zeros in between.
  if (!grow_buffer(buffer, where)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int _zaf_memory_close(zaf_file *file) {
  // A file whose stream is already null is accepted, and clearing stream makes a second close
  // harmless.
  zaf_memory_buffer *buffer = buffer_of(file);
  if (buffer) free(buffer->data);
  free(buffer);
  file->stream = nullptr;
  return 0;
}

int _zaf_memory_flush(zaf_file *) { return 0; }

int _zaf_memory_stat(zaf_file *file, struct stat *st) {
  // Only st_size carries information; the other fields, the modification time among them, read as
  // 0.
  memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(buffer_of(file)->size);
  return 0;
}

void *_zaf_memory_mmap(zaf_file *, void *, size_t, int, int, int64_t, void **, size_t *) { return MAP_FAILED; }

}  // namespace

// In-memory files keep no position of their own: these functions work from the file's pos, which
// the zaf_io functions maintain.
const zaf_io_ops _zaf_memory_io = {
    .read = _zaf_memory_read,
    .write = _zaf_memory_write,
    .tell = _zaf_memory_tell,
    .seek = _zaf_memory_seek,
    .close = _zaf_memory_close,
    .flush = _zaf_memory_flush,
    .stat = _zaf_memory_stat,
    .mmap = _zaf_memory_mmap,
};

// ---- Caller callbacks ---------------------------------------------------------------------------------

namespace {

// Unlike an in-memory file, a callback stream has its own position, handed to pread on each call.
// It runs in step with the file's pos because both move by the same amounts in reads and seeks.
zaf_callback_stream *callbacks_of(zaf_file *file) { return static_cast<zaf_callback_stream *>(file->stream); }

int64_t _zaf_callbacks_read(zaf_file *file, void *buffer, uint64_t count) {
  zaf_callback_stream *cb = callbacks_of(file);
  int64_t n = cb->pread(file, cb->stream, buffer, count, cb->position);
  if (n >= 0) cb->position += n;
  return n;
}

// Callback files are read only. The -1 makes zaf_io_write report a failure and leave pos
// unchanged.
int64_t _zaf_callbacks_write(zaf_file *, const void *, uint64_t) { return -1; }

int64_t _zaf_callbacks_tell(zaf_file *file) { return callbacks_of(file)->position; }

// No end is checked, since the size may be unknown here. A seek beyond the data succeeds, and only
// the read that follows can show that nothing is there.
int _zaf_callbacks_seek(zaf_file *file, int64_t position, int whence) {
  zaf_callback_stream *cb = callbacks_of(file);
  if (whence == SEEK_SET) {
    cb->position = position;
    return 0;
  }
  if (whence == SEEK_CUR && _zaf_add_ok(cb->position, position, &cb->position)) return 0;
  errno = EINVAL;
  return -1;
}

int _zaf_callbacks_close(zaf_file *file) {
  zaf_callback_stream *cb = callbacks_of(file);
  int result = cb && cb->close ? cb->close(file, cb->stream) : 0;
  file->stream = nullptr;
  return result;
}

int _zaf_callbacks_flush(zaf_file *) { return 0; }

int _zaf_callbacks_stat(zaf_file *file, struct stat *st) {
  memset(st, 0, sizeof *st);
  zaf_callback_stream *cb = callbacks_of(file);
  // Without a stat callback the zeroed buffer counts as success, so zaf_io_size finds a size of 0
  // and treats it as unknown.
  return cb->stat ? cb->stat(file, cb->stream, st) : 0;
}

void *_zaf_callbacks_mmap(zaf_file *, void *, size_t, int, int, int64_t, void **, size_t *) { return MAP_FAILED; }

}  // namespace

const zaf_io_ops _zaf_callbacks_io = {
    .read = _zaf_callbacks_read,
    .write = _zaf_callbacks_write,
    .tell = _zaf_callbacks_tell,
    .seek = _zaf_callbacks_seek,
    .close = _zaf_callbacks_close,
    .flush = _zaf_callbacks_flush,
    .stat = _zaf_callbacks_stat,
    .mmap = _zaf_callbacks_mmap,
};
