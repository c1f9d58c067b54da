// The open-file cache: files opened by name keep their stdio streams open
// only while fewer than a limit are open.  The open ones form a ring, most
// recently used at the head; going ring_next from the head reaches the least
// recently used first.  A stream the cache closed is reopened, and put back
// at its position, on the next access through the cached I/O vector.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/util.h"
#include "zaf/libzaf.h"
#include "zaf/sysdep.h"

namespace {

zaf_file *ring_head;
uint64_t open_count;
uint64_t max_open;  // 0 until computed

// Largest piece handed to stdio at once.
constexpr uint64_t read_piece = 0x800000;

FILE *stream_of(const zaf_file *file) { return static_cast<FILE *>(file->stream); }

// ---- Read windows -----------------------------------------------------------------------------
//
// glibc's fseeko asks the system for every seek, even to bytes it holds in
// its buffer, and format detection goes back to the start of a file once
// for each format it tries.  So files opened by name for reading only are
// read with pread through a window of bytes kept here: a read inside the
// window costs no system call, and neither does a seek to a position that
// pread has already reached.  The stdio stream is then left behind the
// file's position (lagging) until something needs it there.  A stream on
// which pread does not work (a pipe) keeps its slot but is read through
// stdio as before.  A few files at a time have a window; the others are read
// through stdio.
//
// A window holds 32 KB, filled from a page boundary one page or more
// below the read that fills it, so that reads going back a little (an
// object's string table after its section headers at its end) stay inside
// it: the members of an archive walked in order are read a score at a time.
constexpr uint64_t window_bytes = 32768;
constexpr uint64_t window_alignment = 4096;

struct read_window {
  FILE *stream;  // null: the slot is free
  const zaf_file *file;
  uint32_t file_id;
  bool tried;       // pread has been tried on the stream
  bool usable;      // and it worked
  bool lagging;     // the stream may not be at the file's position
  uint64_t reach;   // offset just past the furthest byte pread has read
  uint64_t start;   // file offset of bytes[0]
  uint64_t length;  // bytes held
  uint64_t asked_from;  // start of the read that filled the window
  uint64_t asked;       // end of that read
  bool beyond;          // a later read took bytes outside what it asked
  uint64_t served;      // bytes handed out from the window since it was filled
  unsigned char bytes[window_bytes];
};

read_window windows[4];
// The window found last: most reads and seeks in a row are of one file.
read_window *last_window = windows;

bool window_belongs(const read_window &w, const zaf_file *file, const FILE *stream) {
  return w.stream && w.stream == stream && w.file == file && w.file_id == file->id;
}

[[gnu::noinline]] read_window *search_windows(const zaf_file *file, const FILE *stream) {
  for (read_window &w : windows)
    if (window_belongs(w, file, stream)) return last_window = &w;
  return nullptr;
}

inline read_window *window_of(const zaf_file *file, const FILE *stream) {
  if (window_belongs(*last_window, file, stream)) return last_window;
  return search_windows(file, stream);
}

// The window of a file read through stream, taking a free slot for a file
// opened by name for reading only; null when it has none.  Until it has a
// window the stream is at the file's position.
read_window *window_for_read(zaf_file *file, FILE *stream) {
  if (read_window *w = window_of(file, stream)) return w;
  if (!file->cacheable || file->direction != ZAF_DIRECTION_READ) return nullptr;
  for (read_window &w : windows) {
    if (w.stream) continue;
    w.stream = stream;
    w.file = file;
    w.file_id = file->id;
    w.tried = w.usable = w.lagging = false;
    w.reach = w.start = w.length = w.asked_from = w.asked = 0;
    w.beyond = false;
    w.served = 0;
    return last_window = &w;
  }
  return nullptr;
}

void drop_window(const zaf_file *file, const FILE *stream) {
  if (read_window *w = window_of(file, stream)) w->stream = nullptr;
}

// Puts a lagging stream at the file's position; false (errno set) when it
// cannot be.
bool catch_up(zaf_file *file, read_window *w, FILE *stream) {
  if (!w || !w->lagging) return true;
  if (file->pos > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return false;
  }
  if (fseeko(stream, static_cast<off_t>(file->pos), SEEK_SET) != 0) return false;
  w->lagging = false;
  return true;
}

// Reads at least wanted and up to room bytes at offset, going on after short
// reads as fread does; fewer at the end of the file or after a failure,
// which sets *failed.
uint64_t pread_fully(int fd, unsigned char *out, uint64_t wanted, uint64_t room, uint64_t offset, bool *failed) {
  uint64_t done = 0;
  *failed = false;
  while (done < wanted) {
    ssize_t n = pread(fd, out + done, static_cast<size_t>(room - done), static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      *failed = true;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return done;
}

constexpr int64_t through_stdio = -2;

// Reads count bytes at the file's position through its window, with the
// errors of a stdio read; through_stdio when pread does not work on the
// stream (or the position is out of its reach), and the read must go
// through stdio.
int64_t window_fill(zaf_file *file, read_window *w, FILE *stream, unsigned char *out, uint64_t count);

// Whether the window holds all of count bytes (at least one) at pos.  A
// window holding bytes was filled through pread, so pread works.
bool window_holds(const read_window *w, uint64_t pos, uint64_t count) {
  return count != 0 && pos >= w->start && pos - w->start <= w->length && count <= w->length - (pos - w->start);
}

// Copies count bytes at pos, which the window holds, out of it.
void copy_held(read_window *w, uint64_t pos, void *buffer, uint64_t count) {
  memcpy(buffer, w->bytes + (pos - w->start), static_cast<size_t>(count));
  if (pos < w->asked_from || pos + count > w->asked) w->beyond = true;
  w->served += count;
}

// Copies count bytes (at least one) at the file's position out of the
// window when it holds them all; false, having done nothing, when it does
// not.
bool copy_from_window(const zaf_file *file, read_window *w, void *buffer, uint64_t count) {
  const uint64_t pos = file->pos;
  if (!window_holds(w, pos, count)) return false;
  copy_held(w, pos, buffer, count);
  return true;
}

int64_t window_read(zaf_file *file, read_window *w, FILE *stream, void *buffer, uint64_t count) {
  if (copy_from_window(file, w, buffer, count)) return static_cast<int64_t>(count);
  if (w->tried && !w->usable) return through_stdio;
  if (count == 0) return 0;
  return window_fill(file, w, stream, static_cast<unsigned char *>(buffer), count);
}

// Whether a seek to position from the start of the file (whence SEEK_SET)
// needs no more than the stream left lagging: pread can go where it has
// been, or anywhere inside a file of known size, and the stream catches
// up when it is needed.
bool seek_by_pread(const zaf_file *file, const read_window *w, int64_t position, int whence) {
  if (!w || !w->usable || whence != SEEK_SET || position < 0) return false;
  auto where = static_cast<uint64_t>(position);
  return where <= w->reach ||
         (file->file_size != 0 && file->file_size != ZAF_FILE_SIZE_NOT_FOUND && where <= file->file_size);
}

// window_read for bytes the window does not hold: they are read with pread,
// into the window or (a large read) straight to out.  Kept out of line, so
// that reads inside the window stay cheap.
[[gnu::noinline]] int64_t window_fill(zaf_file *file, read_window *w, FILE *stream, unsigned char *out,
                                      uint64_t count) {
  const uint64_t pos = file->pos;
  if (pos > static_cast<uint64_t>(INT64_MAX) || count > static_cast<uint64_t>(INT64_MAX) - pos) {
    if (!catch_up(file, w, stream)) {
      zaf_set_error(ZAF_E_SYSCALL);
      return 0;
    }
    return through_stdio;
  }

  const int fd = fileno(stream);
  bool failed;
  uint64_t done = 0;
  if (count >= sizeof w->bytes) {
    // Large reads go straight to the buffer, in pieces as through stdio.
    while (done < count) {
      uint64_t piece = count - done < read_piece ? count - done : read_piece;
      uint64_t got = pread_fully(fd, out + done, piece, piece, pos + done, &failed);
      if (!w->tried && failed && got == 0) {
        w->tried = true;
        return through_stdio;
      }
      w->tried = w->usable = true;
      done += got;
      if (pos + done > w->reach) w->reach = pos + done;
      if (got < piece) break;
    }
  } else {
    // Reads that hop from place to place and use nothing of the window but
    // what they asked for, or little of it (a core file's build-id scan
    // reads one header at each of thousands of segments), fill it with only
    // what they ask: the rest would be copied for nothing.  A read that
    // goes on from there, or one after reads that used the window, fills
    // the whole window again.
    bool sparse = w->served * 8 < w->length;
    bool hopping = pos != w->start + w->length && (!w->beyond || sparse);
    uint64_t room = hopping ? count : sizeof w->bytes;
    uint64_t behind = 0;
    if (!hopping) {
      behind = pos % window_alignment + window_alignment;
      if (behind > pos) behind = pos;
      if (behind > sizeof w->bytes - count) behind = sizeof w->bytes - count;
    }
    uint64_t got = pread_fully(fd, w->bytes, behind + count, room, pos - behind, &failed);
    if (!w->tried && failed && got == 0) {
      w->tried = true;
      return through_stdio;
    }
    w->tried = w->usable = true;
    w->start = pos - behind;
    w->length = got;
    w->asked_from = pos;
    w->asked = pos + count;
    w->beyond = false;
    if (w->start + got > w->reach) w->reach = w->start + got;
    done = got <= behind ? 0 : got - behind < count ? got - behind : count;
    w->served = done;
    memcpy(out, w->bytes + behind, static_cast<size_t>(done));
  }
  if (done) w->lagging = true;
  if (done < count) zaf_set_error(failed ? ZAF_E_SYSCALL : ZAF_E_FILE_TRUNCATED);
  return static_cast<int64_t>(done);
}

void ring_unlink(zaf_file *file) {
  if (!file->ring_next) return;
  if (file->ring_next == file) {
    ring_head = nullptr;
  } else {
    file->ring_prev->ring_next = file->ring_next;
    file->ring_next->ring_prev = file->ring_prev;
    if (file == ring_head) ring_head = file->ring_prev;
  }
  file->ring_next = file->ring_prev = nullptr;
}

// Links the file behind the head (just before the least recently used) and
// makes it the head.
void ring_push_head(zaf_file *file) {
  if (!ring_head) {
    file->ring_next = file->ring_prev = file;
  } else {
    file->ring_next = ring_head->ring_next;
    file->ring_prev = ring_head;
    ring_head->ring_next->ring_prev = file;
    ring_head->ring_next = file;
  }
  ring_head = file;
}

bool _zaf_cache_close_one(zaf_file *file) {
  bool ok = true;
  drop_window(file, stream_of(file));
  if (fclose(stream_of(file)) != 0) {
    zaf_set_error(ZAF_E_SYSCALL);
    ok = false;
  }
  ring_unlink(file);
  file->stream = nullptr;
  ZAF_ASSERT(open_count != 0);
  file->flags |= ZAF_FILE_CACHE_CLOSED;
  if (open_count) open_count--;
  return ok;
}

// Closes the least recently used stream that may be reopened by name.
bool _zaf_cache_close_lru() {
  if (!ring_head) return true;
  zaf_file *file = ring_head->ring_next;
  for (;;) {
    if (file->cacheable) {
      // A lagging stream is behind the file's position, which is right.
      const read_window *w = window_of(file, stream_of(file));
      off_t where = w && w->lagging ? -1 : ftello(stream_of(file));
      if (where >= 0) file->pos = static_cast<uint64_t>(where);
      return _zaf_cache_close_one(file);
    }
    if (file == ring_head) return true;
    file = file->ring_next;
  }
}

bool _zaf_cache_insert(zaf_file *file) {
  ZAF_ASSERT(file->stream != nullptr);
  if (open_count >= zaf_cache_max_open() && !_zaf_cache_close_lru()) return false;
  file->io = &_zaf_cache_io;
  ring_push_head(file);
  file->flags &= ~ZAF_FILE_CACHE_CLOSED;
  open_count++;
  return true;
}

// ---- Files on disk ------------------------------------------------------------------------------
//
// Every file whose stream reads or writes a file on disk is listed with the
// device and inode of that file until its record is freed.  A new output
// never takes the place of a listed file (an input still being read, say):
// neither when it is opened, which would remove or truncate the file at
// its name, nor when it is put in place at its close.

zaf_file *disk_files;

void list_disk_file(zaf_file *file, const struct stat &st) {
  file->disk_device = static_cast<uint64_t>(st.st_dev);
  file->disk_inode = static_cast<uint64_t>(st.st_ino);
  if (file->disk_listed) return;
  file->disk_prev = nullptr;
  file->disk_next = disk_files;
  if (disk_files) disk_files->disk_prev = file;
  disk_files = file;
  file->disk_listed = 1;
}

void unlist_disk_file(zaf_file *file) {
  if (!file->disk_listed) return;
  (file->disk_prev ? file->disk_prev->disk_next : disk_files) = file->disk_next;
  if (file->disk_next) file->disk_next->disk_prev = file->disk_prev;
  file->disk_next = file->disk_prev = nullptr;
  file->disk_listed = 0;
}

// The listed file other than self that path names; null when there is
// none (or nothing at path).
const zaf_file *listed_file_at(const char *path, const zaf_file *self) {
  struct stat st;
  if (!disk_files || stat(path, &st) != 0) return nullptr;
  for (const zaf_file *f = disk_files; f; f = f->disk_next)
    if (f != self && f->disk_device == static_cast<uint64_t>(st.st_dev) &&
        f->disk_inode == static_cast<uint64_t>(st.st_ino))
      return f;
  return nullptr;
}

// Whether the output may take path's place: not when path names a listed
// file, which is reported.
bool output_may_take(const zaf_file *output, const char *path) {
  const zaf_file *other = listed_file_at(path, output);
  if (!other) return true;
  _zaf_report_error("cannot write %s: it is also the %s %s", path, other->new_output ? "output" : "input",
                    other->path ? other->path : "");
  errno = EBUSY;
  zaf_set_error(ZAF_E_SYSCALL);
  return false;
}

// Removes what a new output wrote: its temporary file, or the file it
// was written in at its name while that is still the file written.
void remove_new_output(const zaf_file *file) {
  if (file->temp_path) {
    (void)unlink(file->temp_path);
    return;
  }
  struct stat st;
  if (file->disk_listed && file->path && lstat(file->path, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == file->disk_device && static_cast<uint64_t>(st.st_ino) == file->disk_inode)
    (void)unlink(file->path);
}

// New outputs left open when the process exits (a link that ended early)
// leave nothing behind either.  Only those this process made: a child
// that shares the list leaves its parent's alone.
bool exit_cleanup_set;

void remove_new_outputs_at_exit() {
  for (const zaf_file *f = disk_files; f; f = f->disk_next)
    if (f->new_output && f->new_output_pid == getpid()) remove_new_output(f);
}

// The stream of a new output under a temporary name in the output's
// directory, made with the mode a new file gets; null (nothing made) when
// it cannot be made.
FILE *open_temporary_output(zaf_file *file) {
  const size_t length = strlen(file->path);
  static constexpr char suffix[] = ".XXXXXX";
  auto *name = static_cast<char *>(malloc(length + sizeof suffix));
  if (!name) return nullptr;
  memcpy(name, file->path, length);
  memcpy(name + length, suffix, sizeof suffix);
  const int fd = mkostemp(name, O_CLOEXEC);
  FILE *stream = nullptr;
  if (fd >= 0) {
    (void)fchmod(fd, 0666 & ~zaf_host_umask());
    stream = fdopen(fd, "w+");
    if (!stream) {
      close(fd);
      (void)unlink(name);
    }
  }
  if (!stream) {
    free(name);
    return nullptr;
  }
  file->temp_path = name;
  return stream;
}

// The stream of a new output.  When nothing is at its name, or a file
// that it replaces rather than writes through (a non-empty regular file,
// or a symbolic link, which may lead to something else), it is written
// under a temporary name and put in place when it is closed, so that a
// failed output leaves the old file as it was; when no temporary can be
// made there, the old file is removed first.  Anything else (an empty
// file, a device) is written through at its name.  Null when the name is
// that of a listed file.
FILE *open_new_output(zaf_file *file) {
  const char *path = file->path;
  if (!output_may_take(file, path)) return nullptr;
  struct stat st;
  const bool nothing = lstat(path, &st) != 0 && errno == ENOENT;
  const bool replaced = !nothing && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && stat(path, &st) == 0 &&
                        st.st_size != 0;
  if (nothing || replaced)
    if (FILE *stream = open_temporary_output(file)) return stream;
  if (replaced) (void)unlink_plain_file(path);
  return zaf_fopen(path, "w+");
}

FILE *_zaf_cache_open_stream(zaf_file *file) {
  file->cacheable = 1;
  if (open_count >= zaf_cache_max_open() && !_zaf_cache_close_lru()) return nullptr;

  FILE *stream;
  bool created = false;
  if (!(file->direction & ZAF_DIRECTION_WRITE)) {
    // A file that is not what it was (a FIFO now, say) is not waited on.
    struct stat st;
    const int fd = _zaf_open_for_reading(file->path, false, &st);
    stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!stream && fd >= 0) close(fd);
  } else if (file->opened_once) {
    const char *name = file->temp_path ? file->temp_path : file->path;
    stream = zaf_fopen(name, "r+");
    if (!stream) stream = zaf_fopen(name, "w+");
  } else {
    stream = open_new_output(file);
    file->opened_once = 1;
    created = stream != nullptr;
  }
  if (!stream) {
    zaf_set_error(ZAF_E_SYSCALL);
    return nullptr;
  }
  file->stream = stream;
  if (created) {
    file->new_output = 1;
    file->new_output_pid = getpid();
    if (!exit_cleanup_set) exit_cleanup_set = atexit(remove_new_outputs_at_exit) == 0;
    struct stat st;
    if (fstat(fileno(stream), &st) == 0) list_disk_file(file, st);
  }
  if (!_zaf_cache_insert(file)) {
    fclose(stream);
    file->stream = nullptr;
    return nullptr;
  }
  return stream;
}

FILE *reopen_failed(zaf_file *file) {
  _zaf_report_error("reopening %pB: %s", file, zaf_status_text(zaf_last_error()));
  return nullptr;
}

}  // namespace

void _zaf_cache_forget(zaf_file *file) {
  if (!file->ring_next && !(file->io == &_zaf_cache_io && file->stream) && !file->disk_listed && !file->temp_path)
    return;
  if (!_zaf_lock()) return;
  if (file->io == &_zaf_cache_io && file->stream)
    (void)_zaf_cache_close_one(file);
  else
    ring_unlink(file);
  // A new output that was never closed leaves nothing behind.
  if (file->new_output) remove_new_output(file);
  file->new_output = 0;
  unlist_disk_file(file);
  free(const_cast<char *>(file->temp_path));
  file->temp_path = nullptr;
  (void)_zaf_unlock();
}

void _zaf_cache_list_disk_file(zaf_file *file, const struct stat *st) {
  struct stat own;
  if (!st) {
    const int fd = file->stream ? fileno(static_cast<FILE *>(file->stream)) : -1;
    if (fd < 0 || fstat(fd, &own) != 0) return;
    st = &own;
  }
  if (!_zaf_lock()) return;
  list_disk_file(file, *st);
  (void)_zaf_unlock();
}

bool _zaf_cache_finish_output(zaf_file *file, bool keep) {
  if (!file->new_output) return true;
  if (!_zaf_lock()) return false;
  file->new_output = 0;
  if (keep && file->temp_path) {
    keep = output_may_take(file, file->path);
    if (keep && rename(file->temp_path, file->path) != 0) {
      zaf_set_error(ZAF_E_SYSCALL);
      keep = false;
    }
  }
  if (!keep) remove_new_output(file);
  free(const_cast<char *>(file->temp_path));
  file->temp_path = nullptr;
  return _zaf_unlock() && keep;
}

FILE *zaf_cache_lookup_worker(zaf_file *file, int flags) {
  if ((file->flags & ZAF_FILE_IN_MEMORY) || (file->container && !file->container->thin_archive))
    ZAF_INTERNAL_ERROR();
  if (file->uncloseable) {
    if (!file->stream) ZAF_INTERNAL_ERROR();
    return stream_of(file);
  }
  if (file->stream) {
    if (file != ring_head) {
      ring_unlink(file);
      ring_push_head(file);
    }
    return stream_of(file);
  }
  if (flags & ZAF_CACHE_NO_OPEN) return nullptr;

  FILE *stream = _zaf_cache_open_stream(file);
  if (!stream) return reopen_failed(file);
  if (flags & ZAF_CACHE_NO_SEEK) return stream;
  // Nothing is buffered in the new stream, so moving its descriptor moves
  // the stream, without stdio setting up a buffer that pread through a
  // read window never needs.
  if (file->pos > static_cast<uint64_t>(INT64_MAX) ||
      lseek(fileno(stream), static_cast<off_t>(file->pos), SEEK_SET) < 0) {
    if (flags & ZAF_CACHE_NO_SEEK_ERROR) return stream;
    zaf_set_error(ZAF_E_SYSCALL);
    return reopen_failed(file);
  }
  return stream;
}

namespace {

// Holds the library lock for the life of the object; ok tells whether it
// was taken.  A failing unlock is reported through release().
class library_lock {
 public:
  library_lock() : ok_(_zaf_lock()) {}
  library_lock(const library_lock &) = delete;
  library_lock &operator=(const library_lock &) = delete;
  ~library_lock() {
    if (ok_) (void)_zaf_unlock();
  }
  bool ok() const { return ok_; }
  // Unlocks now; false when the unlock hook fails.
  bool release() {
    ok_ = false;
    return _zaf_unlock();
  }

 private:
  bool ok_;
};

// Whether a file read through the cached vector has its stream at hand,
// with no move in the ring: the head of the ring, and a file held open (as
// during detection) that is no member.
bool stream_at_hand(const zaf_file *file) {
  return file == ring_head ||
         (file->uncloseable && file->stream && !(file->flags & ZAF_FILE_IN_MEMORY) && !file->container);
}

// The stream of a file read through the cached vector.
FILE *stream_for(zaf_file *file, int flags) {
  if (stream_at_hand(file)) return stream_of(file);
  return zaf_cache_lookup_worker(file, flags);
}

// The read window of a file whose transfers need nothing but the window
// (the library lock without hooks, the stream at hand), or null.
read_window *window_alone(const zaf_file *file) {
  if (_zaf_lock_hooks.lock || _zaf_lock_hooks.unlock || !stream_at_hand(file) || !file->stream) return nullptr;
  return window_of(file, stream_of(file));
}

// ---- The cached I/O vector ----------------------------------------------------------------------

// Reads count bytes through stdio, in pieces; fewer at the end of the file
// or after a failure, with the error set.
[[gnu::noinline]] uint64_t stdio_read(FILE *stream, void *buffer, uint64_t count) {
  auto *out = static_cast<unsigned char *>(buffer);
  uint64_t done = 0;
  while (done < count) {
    size_t piece = static_cast<size_t>(count - done < read_piece ? count - done : read_piece);
    size_t got = fread(out + done, 1, piece, stream);
    done += got;
    if (got < piece) {
      zaf_set_error(ferror(stream) ? ZAF_E_SYSCALL : ZAF_E_FILE_TRUNCATED);
      break;
    }
  }
  return done;
}

// The seek of _zaf_cache_seek that moves the stream itself.
[[gnu::noinline]] int stdio_seek(zaf_file *file, read_window *w, FILE *stream, int64_t position, int whence) {
  // A relative seek starts from the file's position.
  if (whence != SEEK_SET && !catch_up(file, w, stream)) return -1;
  int result = fseeko(stream, static_cast<off_t>(position), whence);
  if (result == 0 && w) w->lagging = false;
  if (w && whence != SEEK_SET && whence != SEEK_CUR) {
    // Such a seek leaves the stream away from the file's position: the
    // stream is read through stdio from now on, as it would have been.
    w->tried = true;
    w->usable = false;
    w->length = 0;
  }
  return result;
}

int64_t _zaf_cache_read(zaf_file *file, void *buffer, uint64_t count) {
  // Bytes the read window holds are copied without the lock or a lookup
  // when neither has anything to do.
  if (read_window *w = window_alone(file); w && copy_from_window(file, w, buffer, count))
    return static_cast<int64_t>(count);
  library_lock lock;
  if (!lock.ok()) return -1;
  FILE *stream = stream_for(file, 0);
  if (!stream) return -1;
  if (read_window *w = window_for_read(file, stream)) {
    int64_t n = window_read(file, w, stream, buffer, count);
    if (n != through_stdio) {
      if (!lock.release()) return -1;
      return n;
    }
  }
  uint64_t done = stdio_read(stream, buffer, count);
  if (!lock.release()) return -1;
  return static_cast<int64_t>(done);
}

int64_t _zaf_cache_write(zaf_file *file, const void *data, uint64_t count) {
  library_lock lock;
  if (!lock.ok()) return -1;
  FILE *stream = stream_for(file, 0);
  if (!stream) return -1;
  if (!catch_up(file, window_of(file, stream), stream)) {
    zaf_set_error(ZAF_E_SYSCALL);
    return -1;
  }
  size_t written = fwrite(data, 1, static_cast<size_t>(count), stream);
  if (written < count && ferror(stream)) {
    zaf_set_error(ZAF_E_SYSCALL);
    return -1;
  }
  if (!lock.release()) return -1;
  return static_cast<int64_t>(written);
}

int64_t _zaf_cache_tell(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return -1;
  FILE *stream = stream_for(file, ZAF_CACHE_NO_OPEN);
  const read_window *w = stream ? window_of(file, stream) : nullptr;
  int64_t where = stream && !(w && w->lagging) ? static_cast<int64_t>(ftello(stream)) : static_cast<int64_t>(file->pos);
  if (!lock.release()) return -1;
  return where;
}

int _zaf_cache_seek(zaf_file *file, int64_t position, int whence) {
  // So is a seek that pread can serve.
  if (read_window *w = window_alone(file); w && seek_by_pread(file, w, position, whence)) {
    w->lagging = true;
    return 0;
  }
  library_lock lock;
  if (!lock.ok()) return -1;
  FILE *stream = stream_for(file, whence == SEEK_CUR ? 0 : ZAF_CACHE_NO_SEEK);
  if (!stream) return -1;
  read_window *w = window_of(file, stream);
  if (seek_by_pread(file, w, position, whence)) {
    w->lagging = true;
    return lock.release() ? 0 : -1;
  }
  int result = stdio_seek(file, w, stream, position, whence);
  if (!lock.release()) return -1;
  return result;
}

int _zaf_cache_close(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return -1;
  bool ok = true;
  if (file->io == &_zaf_cache_io && file->stream) ok = _zaf_cache_close_one(file);
  if (!lock.release()) return -1;
  return ok ? 0 : -1;
}

int _zaf_cache_flush(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return -1;
  int result = 0;
  if (FILE *stream = stream_for(file, ZAF_CACHE_NO_OPEN); stream) {
    result = fflush(stream);
    if (result < 0) zaf_set_error(ZAF_E_SYSCALL);
  }
  if (!lock.release()) return -1;
  return result;
}

int _zaf_cache_stat(zaf_file *file, struct stat *buffer) {
  library_lock lock;
  if (!lock.ok()) return -1;
  FILE *stream = stream_for(file, ZAF_CACHE_NO_SEEK_ERROR);
  if (!stream) return -1;
  int result = fstat(fileno(stream), buffer);
  if (result < 0) zaf_set_error(ZAF_E_SYSCALL);
  if (!lock.release()) return -1;
  return result;
}

void *cache_bmmap(zaf_file *file, void *address, size_t length, int protection, int flags, int64_t offset,
                  void **map_base, size_t *map_length) {
  if (file->flags & ZAF_FILE_IN_MEMORY) ZAF_INTERNAL_ERROR();
  library_lock lock;
  if (!lock.ok()) return MAP_FAILED;
  FILE *stream = stream_for(file, ZAF_CACHE_NO_SEEK_ERROR);
  if (!stream) return MAP_FAILED;

  // Map whole pages from the page that holds the offset.
  uint64_t within = static_cast<uint64_t>(offset) & zaf_page_mask;
  uint64_t span;
  uint64_t pages;
  if (offset < 0 || !_zaf_add_ok(uint64_t{length}, within, &span) ||
      !_zaf_add_ok(span, uint64_t{zaf_page_mask}, &pages) || pages > SIZE_MAX) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return MAP_FAILED;
  }
  size_t map_size = static_cast<size_t>(pages & ~uint64_t{zaf_page_mask});
  void *base = mmap(address, map_size, protection, flags, fileno(stream), static_cast<off_t>(offset - within));
  if (base == MAP_FAILED) {
    zaf_set_error(ZAF_E_SYSCALL);
    return MAP_FAILED;
  }
  *map_base = base;
  *map_length = map_size;
  if (!lock.release()) return MAP_FAILED;
  return static_cast<unsigned char *>(base) + within;
}

}  // namespace

bool _zaf_cache_read_at_in_window(zaf_file *file, int64_t position, void *buffer, uint64_t count) {
  read_window *w = window_alone(file);
  if (!w || position < 0 || !window_holds(w, static_cast<uint64_t>(position), count)) return false;
  // The seek: one away from the file's position leaves the stream behind.
  if (static_cast<uint64_t>(position) != file->pos) w->lagging = true;
  copy_held(w, static_cast<uint64_t>(position), buffer, count);
  return true;
}

const zaf_io_ops _zaf_cache_io = {
    .read = _zaf_cache_read,
    .write = _zaf_cache_write,
    .tell = _zaf_cache_tell,
    .seek = _zaf_cache_seek,
    .close = _zaf_cache_close,
    .flush = _zaf_cache_flush,
    .stat = _zaf_cache_stat,
    .mmap = cache_bmmap,
};

// ---- Entry points -------------------------------------------------------------------------------

uint64_t zaf_cache_max_open() {
  if (max_open == 0) {
    int64_t n = zaf_host_open_file_limit() / 8;
    max_open = n > 10 ? static_cast<uint64_t>(n) : 10;
  }
  return max_open;
}

uint64_t zaf_cache_open_count() { return open_count; }

bool zaf_cache_add(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return false;
  bool ok = _zaf_cache_insert(file);
  return lock.release() && ok;
}

FILE *zaf_cache_open(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return nullptr;
  FILE *stream = _zaf_cache_open_stream(file);
  return lock.release() ? stream : nullptr;
}

bool zaf_cache_close(zaf_file *file) {
  library_lock lock;
  if (!lock.ok()) return false;
  bool ok = !file->stream || _zaf_cache_close_one(file);
  return lock.release() && ok;
}

bool zaf_cache_close_all() {
  bool ok = true;
  while (ring_head && ring_head->io == &_zaf_cache_io && ring_head->stream) ok &= zaf_cache_close(ring_head);
  return ok;
}

bool zaf_cache_set_uncloseable(zaf_file *file, bool value, bool *old) {
  library_lock lock;
  if (!lock.ok()) return false;
  if (old) *old = file->uncloseable;
  bool ok = true;
  // A member read through its archive's stream has none of its own.
  bool outermost = !file->container || file->container->thin_archive;
  if (value != static_cast<bool>(file->uncloseable) && file->io == &_zaf_cache_io &&
      !(file->flags & ZAF_FILE_IN_MEMORY) && outermost) {
    if (value) {
      // Out of the ring, so never chosen for closing; it still counts as
      // open.  A closed stream is opened again first.
      ok = file->stream || zaf_cache_lookup_worker(file, 0) != nullptr;
      if (ok) ring_unlink(file);
    } else {
      ring_push_head(file);
    }
  }
  if (ok) file->uncloseable = value;
  return lock.release() && ok;
}
