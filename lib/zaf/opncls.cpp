// File handles: creation, every way of opening one, in-memory outputs turned
// into inputs, the extraction of an object-only section, and closing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/arena.h"
#include "util/asan-poison.h"
#include "util/util.h"
#include "zaf/libzaf.h"
#include "zaf/sysdep.h"

namespace {

uint32_t next_file_id;

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// The direction a stdio mode gives, from its first two characters.
uint32_t direction_of_mode(const char *mode) {
  if (mode[0] == 'r') return mode[1] == '+' ? ZAF_DIRECTION_BOTH : ZAF_DIRECTION_READ;
  if ((mode[0] == 'w' || mode[0] == 'a') && mode[1] == '+') return ZAF_DIRECTION_BOTH;
  return ZAF_DIRECTION_WRITE;
}

// A file that holds the stream it reads: not a member reading through its
// archive's stream (which the archive closes).
bool owns_stream(zaf_file *file) {
  uint64_t origins;
  return _zaf_outermost(file, &origins) == file;
}

// A handle that failed before it was fully open: its stream (when given) is
// closed, then the record is freed.
zaf_file *fail_open(zaf_file *file, FILE *stream) {
  if (stream) fclose(stream);
  file->stream = nullptr;
  _zaf_file_free(file);
  return nullptr;
}

// An output that is an executable or a shared object gets execute
// permission where the umask allows it.  This goes through the file's own
// descriptor, so that it is the file written that changes whatever its name
// has come to mean since it was opened.
void make_executable(zaf_file *file) {
  if (file->direction != ZAF_DIRECTION_WRITE || !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) ||
      file->io != &_zaf_cache_io || !owns_stream(file))
    return;
  FILE *stream = zaf_cache_lookup_worker(file, ZAF_CACHE_NO_SEEK);
  if (!stream) return;
  int fd = fileno(stream);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t mask = zaf_host_umask();
  (void)fchmod(fd, (st.st_mode | (0111 & ~mask)) & 0777);
}

// ---- Kept file records --------------------------------------------------------------------------
//
// A program that opens file after file, or walks the members of an archive,
// makes and frees a file record, its arena and its section table for each.
// The last record this thread freed is kept for its next file with both
// arenas emptied; a record is cleared when it is taken, and its section
// table made anew in its arena.  Under AddressSanitizer a kept record and
// the chunks its arenas keep are poisoned, so that a file, a section or a
// block of the file's used after its close is still caught.

// The record and the one chunk of an emptied arena.
void poison_arena(chunk_arena *arena, bool poisoned) {
  if (poisoned) {
    ASAN_POISON_MEMORY_REGION(arena->chunks + 1, CHUNK_ARENA_USABLE);
    ASAN_POISON_MEMORY_REGION(arena, sizeof *arena);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(arena, sizeof *arena);
    ASAN_UNPOISON_MEMORY_REGION(arena->chunks + 1, CHUNK_ARENA_USABLE);
  }
}

void free_record(zaf_file *file) {
  chunk_arena_free(file->arena);
  zaf_strhash_free(&file->section_table);
  free(file);
}

struct kept_file {
  zaf_file *file = nullptr;
  kept_file() = default;
  kept_file(const kept_file &) = delete;
  kept_file &operator=(const kept_file &) = delete;
  ~kept_file() {
    if (!file) return;
    ASAN_UNPOISON_MEMORY_REGION(file, sizeof *file);
    poison_arena(file->arena, false);
    poison_arena(file->section_table.arena, false);
    free_record(file);
  }
};

thread_local kept_file kept;

// Frees a file record with its arena and section table, or keeps them for
// the next file.
void release_file_record(zaf_file *file) {
  const zaf_strhash *table = &file->section_table;
  if (kept.file || !file->arena || !table->arena || table->make_entry != zaf_section_new_entry ||
      table->entry_size != sizeof(zaf_sect_entry)) {
    free_record(file);
    return;
  }
  chunk_arena_empty(file->arena);
  chunk_arena_empty(table->arena);
  poison_arena(file->arena, true);
  poison_arena(table->arena, true);
  ASAN_POISON_MEMORY_REGION(file, sizeof *file);
  kept.file = file;
}

// The kept record, cleared, with its empty arena and an empty section table
// made in the table's arena; null when none is kept.
zaf_file *take_kept_file() {
  zaf_file *file = kept.file;
  if (!file) return nullptr;
  kept.file = nullptr;
  ASAN_UNPOISON_MEMORY_REGION(file, sizeof *file);
  chunk_arena *arena = file->arena;
  chunk_arena *table_arena = file->section_table.arena;
  poison_arena(arena, false);
  poison_arena(table_arena, false);
  memset(static_cast<void *>(file), 0, sizeof *file);
  file->arena = arena;
  zaf_strhash *table = &file->section_table;
  const size_t heads_size = size_t{ZAF_SECTION_TABLE_CHAINS} * sizeof table->buckets[0];
  // The first block of an empty arena always fits.
  table->buckets = static_cast<zaf_strhash_entry **>(chunk_arena_alloc(table_arena, heads_size));
  memset(table->buckets, 0, heads_size);
  table->make_entry = zaf_section_new_entry;
  table->arena = table_arena;
  table->bucket_count = ZAF_SECTION_TABLE_CHAINS;
  table->entry_size = sizeof(zaf_sect_entry);
  return file;
}

}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

zaf_file *_zaf_file_create() {
  zaf_file *file = take_kept_file();
  const bool kept_record = file != nullptr;
  if (!file) file = static_cast<zaf_file *>(zaf_heap_alloc_zeroed(sizeof(zaf_file)));
  if (!file) return nullptr;
  if (!_zaf_lock()) {
    free_record(file);
    return nullptr;
  }
  file->id = next_file_id++;
  if (!_zaf_unlock()) {
    free_record(file);
    return nullptr;
  }
  if (!kept_record) {
    file->arena = chunk_arena_new();
    if (!file->arena) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      free(file);
      return nullptr;
    }
    if (!_zaf_section_table_init(&file->section_table)) {
      chunk_arena_free(file->arena);
      free(file);
      return nullptr;
    }
  }
  file->arch = &zaf_unknown_arch;
  file->plugin_fd = -1;
  return file;
}

zaf_file *_zaf_new_contained_file(zaf_file *archive) {
  if (archive->flags & ZAF_FILE_IN_MEMORY) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return nullptr;
  }
  zaf_file *file = _zaf_file_create();
  if (!file) return nullptr;
  file->target = archive->target;
  file->io = archive->io;
  if (file->io == &_zaf_callbacks_io) file->stream = archive->stream;
  file->container = archive;
  file->direction = ZAF_DIRECTION_READ;
  file->target_defaulted = archive->target_defaulted;
  file->hide_symbols = archive->hide_symbols;
  file->from_lto = archive->from_lto;
  return file;
}

const char *zaf_assign_file_name(zaf_file *file, const char *name) {
  size_t length = strlen(name);
  auto *copy = static_cast<char *>(_zaf_pool_alloc_inline(file, length + 1));
  if (!copy) return nullptr;
  if (file->path) {
    // The cache could no longer reopen the stream by its name.
    if (file->stream) {
      file->cacheable = 0;
    } else if (file->flags & ZAF_FILE_CACHE_CLOSED) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return nullptr;
    }
  }
  memcpy(copy, name, length + 1);
  file->path = copy;
  return copy;
}

// ---- Opening --------------------------------------------------------------------------------------

zaf_file *zaf_open_mode(const char *path, const char *target, const char *mode, int fd) {
  zaf_file *file = _zaf_file_create();
  if (!file) {
    close_fd(fd);
    return nullptr;
  }
  if (!zaf_find_target(target, file)) {
    _zaf_file_free(file);
    close_fd(fd);
    return nullptr;
  }

  // A file opened by name for reading only is looked at first: only a
  // regular file or a device is read, so that a FIFO never holds the
  // reader up.
  const bool by_name = fd < 0;
  struct stat st;
  const bool checked = by_name && direction_of_mode(mode) == ZAF_DIRECTION_READ;
  if (checked) {
    fd = _zaf_open_for_reading(path, false, &st);
    if (fd < 0) return fail_open(file, nullptr);
  }
  // A descriptor opened here for reading needs no look at its mode.
  FILE *stream = !by_name ? zaf_host_fdopen(fd, mode) : checked ? fdopen(fd, mode) : zaf_fopen(path, mode);
  if (!stream) {
    zaf_set_error(ZAF_E_SYSCALL);
    int saved = errno;
    close_fd(fd);
    errno = saved;
    return fail_open(file, nullptr);
  }
  file->stream = stream;
  if (!zaf_assign_file_name(file, path)) return fail_open(file, stream);
  file->direction = direction_of_mode(mode);
  if (!zaf_cache_add(file)) return fail_open(file, stream);
  file->opened_once = 1;
  if (by_name) file->cacheable = 1;
  _zaf_cache_list_disk_file(file, checked ? &st : nullptr);
  return file;
}

zaf_file *zaf_open_input(const char *path, const char *target) { return zaf_open_mode(path, target, "r", -1); }

zaf_file *zaf_fdopenr(const char *path, const char *target, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    int saved = errno;
    close(fd);
    errno = saved;
    zaf_set_error(ZAF_E_SYSCALL);
    return nullptr;
  }
  const char *mode;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY:
    case O_RDWR: mode = "r+"; break;
    default: ZAF_INTERNAL_ERROR();
  }
  return zaf_open_mode(path, target, mode, fd);
}

zaf_file *zaf_fdopenw(const char *path, const char *target, int fd) {
  zaf_file *file = zaf_fdopenr(path, target, fd);
  if (!file) return nullptr;
  if (!(file->direction & ZAF_DIRECTION_WRITE)) {
    (void)zaf_close_without_write(file);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  file->direction = ZAF_DIRECTION_WRITE;
  return file;
}

zaf_file *zaf_open_stream(const char *path, const char *target, FILE *stream) {
  zaf_file *file = _zaf_file_create();
  if (!file) return nullptr;
  // On failure the caller keeps the stream: fail_open is not told of it.
  if (!zaf_find_target(target, file)) return fail_open(file, nullptr);
  file->stream = stream;
  if (!zaf_assign_file_name(file, path)) return fail_open(file, nullptr);
  file->direction = ZAF_DIRECTION_READ;
  if (!zaf_cache_add(file)) return fail_open(file, nullptr);
  _zaf_cache_list_disk_file(file, nullptr);
  return file;
}

zaf_file *zaf_open_callbacks(const char *path, const char *target, zaf_open_fn open, void *open_data,
                             zaf_pread_fn pread, zaf_close_stream_fn close, zaf_stat_stream_fn stat) {
  zaf_file *file = _zaf_file_create();
  if (!file) return nullptr;
  if (!zaf_find_target(target, file) || !zaf_assign_file_name(file, path)) return fail_open(file, nullptr);
  file->direction = ZAF_DIRECTION_READ;

  // The record is made before the caller's stream exists, so that no
  // failure of ours can leave that stream open.
  auto *record = zaf_pool_new<zaf_callback_stream>(file, 1);
  if (!record) return fail_open(file, nullptr);
  void *stream = open(file, open_data);
  if (!stream) return fail_open(file, nullptr);
  *record = {stream, pread, close, stat, 0};
  file->io = &_zaf_callbacks_io;
  file->stream = record;
  return file;
}

zaf_file *zaf_open_output(const char *path, const char *target) {
  zaf_file *file = _zaf_file_create();
  if (!file) return nullptr;
  if (!zaf_find_target(target, file) || !zaf_assign_file_name(file, path)) return fail_open(file, nullptr);
  file->direction = ZAF_DIRECTION_WRITE;
  if (!zaf_cache_open(file)) {
    zaf_set_error(ZAF_E_SYSCALL);
    return fail_open(file, nullptr);
  }
  return file;
}

zaf_file *zaf_create(const char *name, zaf_file *templ) {
  zaf_file *file = _zaf_file_create();
  if (!file) return nullptr;
  if (!zaf_assign_file_name(file, name)) return fail_open(file, nullptr);
  // Without a template the file takes the default vector, as an open with
  // no target name does.
  if (templ)
    file->target = templ->target;
  else if (!zaf_find_target(nullptr, file))
    return fail_open(file, nullptr);
  file->direction = ZAF_DIRECTION_NONE;
  (void)zaf_declare_format(file, ZAF_FORMAT_OBJECT);
  return file;
}

// ---- In-memory outputs ------------------------------------------------------------------------------

bool zaf_make_writable(zaf_file *file) {
  if (file->direction != ZAF_DIRECTION_NONE) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  auto *buffer = static_cast<zaf_memory_buffer *>(zaf_heap_alloc_zeroed(sizeof(zaf_memory_buffer)));
  if (!buffer) return false;
  file->stream = buffer;
  file->flags |= ZAF_FILE_IN_MEMORY;
  file->io = &_zaf_memory_io;
  file->origin = 0;
  file->direction = ZAF_DIRECTION_WRITE;
  file->pos = 0;
  file->usable_size = 0;
  return true;
}

bool zaf_make_readable(zaf_file *file) {
  if (file->direction != ZAF_DIRECTION_WRITE || !(file->flags & ZAF_FILE_IN_MEMORY)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!file->target->write_out[file->format](file)) return false;
  if (!file->target->on_close(file)) return false;

  file->arch = &zaf_unknown_arch;
  file->pos = 0;
  file->container = nullptr;
  file->origin = 0;
  file->format = ZAF_FORMAT_UNKNOWN;
  file->direction = ZAF_DIRECTION_READ;
  file->target_defaulted = 1;
  file->cacheable = 0;
  file->opened_once = 0;
  file->mtime_set = 0;
  file->output_started = 0;
  file->section_count = 0;
  file->user_data = nullptr;
  file->sections = nullptr;
  file->symbol_count = 0;
  file->symbols = nullptr;
  file->format_data = nullptr;
  file->file_size = 0;
  file->usable_size = 0;
  _zaf_clear_sections(file);

  (void)zaf_identify_format(file, ZAF_FORMAT_OBJECT);
  return true;
}

// ---- Closing -------------------------------------------------------------------------------------------

namespace {

// Closes the file; a new output is put in place when keep is set and the
// close succeeds, and leaves nothing behind otherwise (nor execute
// permission before that).
bool close_file(zaf_file *file, bool keep) {
  bool result = file->target->on_close(file);
  if (result && keep) make_executable(file);
  // A member of an ordinary archive shares its archive's stream; the
  // archive closes it.
  if (file->io && owns_stream(file) && file->io->close(file) != 0) result = false;
  const bool placed = _zaf_cache_finish_output(file, result && keep);
  if (keep && !placed) result = false;
  _zaf_file_free(file);
  return result;
}

}  // namespace

bool zaf_close_file(zaf_file *file) {
  if ((file->direction & ZAF_DIRECTION_WRITE) && !file->target->write_out[file->format](file)) {
    (void)close_file(file, false);
    return false;
  }
  return close_file(file, true);
}

bool zaf_close_without_write(zaf_file *file) { return close_file(file, true); }

bool _zaf_discard_output(zaf_file *file) { return close_file(file, false); }

namespace {

// The file whose record is being freed: its memory goes with the record,
// not when the format's cached information is released.
thread_local const zaf_file *file_being_freed = nullptr;

}  // namespace

void _zaf_file_free(zaf_file *file) {
  // A file still open in the cache leaves it first, so that the ring never
  // holds a freed record.
  if (file->ring_next || file->stream || file->disk_listed || file->temp_path) _zaf_cache_forget(file);

  if (file->target && file->target->format_flavour == ZAF_FLAVOUR_ELF) {
    for (zaf_sect *section = file->sections; section; section = section->next)
      if (section->mapped_in_place) _zaf_release_mapped_section(section);
  }

  if (file->arena && file->target) {
    file_being_freed = file;
    (void)file->target->release_memory(file);
    file_being_freed = nullptr;
  }
  if (!file->arena) free(const_cast<char *>(file->path));
  if (file->mapped_regions) _zaf_unmap_regions(file);
  free(file->member_info);
  release_file_record(file);
}

bool _zaf_file_drop_memory(zaf_file *file) {
  // A record being freed keeps its arena and section table until the
  // record itself goes.
  if (!file->arena || file == file_being_freed) return true;
  char *copy = file->path ? _zaf_heap_copy(file->path, strlen(file->path)) : nullptr;
  if (file->path && !copy) return false;
  zaf_strhash_free(&file->section_table);
  chunk_arena_free(file->arena);
  file->path = copy;
  file->symbols = nullptr;
  file->arena = nullptr;
  file->sections = nullptr;
  file->last_section = nullptr;
  file->format_data = nullptr;
  file->user_data = nullptr;
  return true;
}

// ---- Object-only sections ----------------------------------------------------------------------------------

char *zaf_extract_object_only(zaf_file *file) {
  char *name = temp_file_with_suffix(".obj-only.o");
  FILE *out = zaf_fopen(name, "w");
  if (!out) {
    zaf_set_error(ZAF_E_SYSCALL);
    (void)unlink(name);
    free(name);
    return nullptr;
  }

  unsigned char *contents = nullptr;
  bool ok = zaf_section_full_contents(file, file->object_only_section, &contents);
  if (ok) {
    uint64_t size = file->object_only_section->size;
    uint64_t done = 0;
    while (done < size) {
      size_t n = fwrite(contents + done, 1, static_cast<size_t>(size - done), out);
      done += n;
      if (n == 0 || ferror(out)) {
        zaf_set_error(ZAF_E_SYSCALL);
        ok = false;
        break;
      }
    }
  }
  free(contents);
  if (fclose(out) != 0 && ok) {
    zaf_set_error(ZAF_E_SYSCALL);
    ok = false;
  }
  if (ok) return name;
  zaf_status error = zaf_last_error();
  (void)unlink(name);
  free(name);
  zaf_set_error(error);
  return nullptr;
}

zaf_file *zaf_file_from_memory_image(zaf_file *templ, uint64_t header_address, uint64_t size, uint64_t *load_base,
                                     zaf_memory_read_fn read) {
  if (!templ || templ->target->format_flavour != ZAF_FLAVOUR_ELF) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  return zaf_elf_backend(templ)->image_from_memory(templ, header_address, size, load_base, read);
}
