// Separate debug files: the ".gnu_debuglink", ".gnu_debugaltlink" and
// build-id records that name them, the fixed order of candidate paths, the
// checks a candidate must pass, and the ".gnu_debuglink" of an output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"
#include "zaf/libzaf.h"

#ifndef ZAF_DEBUG_DIR
// A build may define its own default; it is used only while no override directory is set.
#define ZAF_DEBUG_DIR "/usr/local/lib/debug"
#endif

namespace {

// Null means the built-in default. Only the pointer is kept, so the string given to
// _zaf_set_debug_directory must outlive its use here.
const char *debug_directory_override;

constexpr size_t crc_piece = 8192;

// A candidate that is a regular file, opened for reading; -1 for anything
// else (a FIFO or device is never opened, so it cannot block the search).
int open_regular(const char *path) {
  // The look comes before the open because opening some devices or a FIFO can itself block or have
  // side effects.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // O_NONBLOCK keeps the open from hanging if a FIFO took the path's place after stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  // The path may have been replaced since it was looked at.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The flag was wanted for the open alone, so later readers of the descriptor get ordinary
  // blocking reads. A failure here is ignored, since the file is known to be regular by now.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// CRC-32 of everything the descriptor reads, in pieces.
bool crc_of_fd(int fd, uint32_t *crc) {
  // The result does not depend on where reads split the data, because each update continues from
  // the value of the one before. *crc is set only once end of file is reached, so a failed read
  // leaves it untouched.
  unsigned char piece[crc_piece];
  uint32_t value = 0;
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    value = zaf_crc32_update(value, piece, static_cast<size_t>(n));
  }
  *crc = value;
  return true;
}

// The whole contents of a named section with contents at least min_size
// long (heap), and its size; null otherwise.
unsigned char *section_copy(zaf_file *file, const char *name, uint64_t min_size, uint64_t *size) {
  zaf_sect *section = zaf_find_section(file, name);
  // The minimum size lets callers skip sections too short to hold a record, before anything is
  // allocated.
  if (!section || !(section->flags & ZAF_SECT_CONTENTS) || section->size < min_size) return nullptr;
  unsigned char *contents = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &contents) || !contents) {
    free(contents);
    return nullptr;
  }
  *size = section->size;
  return contents;
}

// Name getters and checks of the three searches.

char *debuglink_name(zaf_file *file, void *data) {
  char *name = zaf_get_debuglink_info(file, static_cast<uint32_t *>(data));
  // The link names a file beside the executable: a name with a directory
  // in it, from a file of unknown origin, could reach any path.
  if (name && strchr(name, '/')) {
    free(name);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  return name;
}

// A candidate that can't be opened or fully read counts as a mismatch, so the search moves on to
// the next path. The data pointer is the CRC that debuglink_name stored before the first check.
bool crc_matches(const char *path, void *data) {
  int fd = open_regular(path);
  if (fd < 0) return false;
  uint32_t crc;
  bool ok = crc_of_fd(fd, &crc);
  close(fd);
  return ok && crc == *static_cast<const uint32_t *>(data);
}

// Whether the candidate is an object whose build-id note holds exactly
// these bytes.
bool has_build_id(const char *path, const unsigned char *wanted, uint64_t length) {
  if (!wanted) return false;
  int fd = open_regular(path);
  if (fd < 0) return false;
  // The descriptor belongs to zaf_open_mode from here on. It closes it on failure too, so the null
  // case below must not close it again.
  zaf_file *candidate = zaf_open_mode(path, nullptr, "r", fd);
  if (!candidate) return false;
  bool ok = false;
  if (zaf_identify_format(candidate, ZAF_FORMAT_OBJECT)) {
    // The id lives in the candidate's own memory, so it must be compared before the candidate is
    // closed.
    const zaf_build_id *id = zaf_get_build_id(candidate);
    ok = id && id->size == length && memcmp(id->data, wanted, length) == 0;
  }
  (void)zaf_close_file(candidate);
  return ok;
}

char *build_id_name(zaf_file *file, void *data) {
  return zaf_build_id_debug_path(file, static_cast<const zaf_build_id **>(data));
}

bool build_id_matches(const char *path, void *data) {
  const zaf_build_id *wanted = *static_cast<const zaf_build_id **>(data);
  return wanted && has_build_id(path, wanted->data, wanted->size);
}

// The build id a ".gnu_debugaltlink" records after the name (heap).
struct altlink_id {
  unsigned char *bytes = nullptr;
  size_t length = 0;
};

// The id bytes land in the caller's altlink_id, where altlink_id_matches reads them;
// zaf_find_debug_file_by_altlink frees them.
char *altlink_name(zaf_file *file, void *data) {
  auto *id = static_cast<altlink_id *>(data);
  return zaf_get_altlink_info(file, &id->length, &id->bytes);
}

// The name may lead anywhere, ".." and all: only the file built with the
// recorded id is the alternate file.
bool altlink_id_matches(const char *path, void *data) {
  const auto *id = static_cast<const altlink_id *>(data);
  return has_build_id(path, id->bytes, id->length);
}

// A heap copy of the directory part of path up to its last '/' ("" when it
// has none).
char *directory_part(const char *path) {
  // The slash itself is kept, so that a file name can be appended directly: "/usr/bin/ls" gives
  // "/usr/bin/".
  const char *slash = strrchr(path, '/');
  return _zaf_heap_copy(path, slash ? static_cast<size_t>(slash - path + 1) : 0);
}

}  // namespace

const char *_zaf_debug_directory() { return debug_directory_override ? debug_directory_override : ZAF_DEBUG_DIR; }

void _zaf_set_debug_directory(const char *dir) { debug_directory_override = dir; }

uint32_t zaf_crc32_update(uint32_t crc, const unsigned char *buffer, size_t length) {
  // zlib returns its initial value for a null buffer, which would throw away the running CRC, so
  // an empty piece returns early.
  if (length == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, buffer, length));
}

// Returns the section's own buffer as the name, to be freed by the caller; null leaves *crc unset.
// The record is a terminated name, padding to a multiple of four, then the CRC.
char *zaf_get_debuglink_info(zaf_file *file, uint32_t *crc) {
  ZAF_ASSERT(file);
  ZAF_ASSERT(crc);
  if (!file || !crc) return nullptr;
  uint64_t size;
  unsigned char *contents = section_copy(file, ".gnu_debuglink", 8, &size);
  if (!contents) return nullptr;
  size_t n = strnlen(reinterpret_cast<char *>(contents), size);
  // Rounding n + 4 down always leaves room for the terminator: a 7-character name puts the CRC at
  // 8, an 8-character name at 12. A name without a terminator has n equal to size, so the offset
  // passes the end and the check below refuses it.
  uint64_t crc_offset = (n + 4) & ~uint64_t{3};
  if (size < crc_offset + 4) {
    free(contents);
    return nullptr;
  }
  *crc = static_cast<uint32_t>(file->target->read_u32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

char *zaf_debuglink_info(zaf_file *file, uint32_t *crc) { return zaf_get_debuglink_info(file, crc); }

// On success the caller owns two heap blocks, the name and the id. On failure neither output is
// written, so callers that free the id must start it at null.
char *zaf_get_altlink_info(zaf_file *file, size_t *build_id_length, unsigned char **build_id) {
  ZAF_ASSERT(file);
  ZAF_ASSERT(build_id_length);
  ZAF_ASSERT(build_id);
  if (!file || !build_id_length || !build_id) return nullptr;
  uint64_t size;
  unsigned char *contents = section_copy(file, ".gnu_debugaltlink", 8, &size);
  if (!contents) return nullptr;
  size_t name_end = strnlen(reinterpret_cast<char *>(contents), size) + 1;
  // This refuses both a name with no terminator, where name_end is size + 1, and a record with no
  // id bytes after the name. With size 28 and a 7-character name, name_end is 8 and the id takes
  // the other 20 bytes.
  if (name_end >= size) {
    free(contents);
    return nullptr;
  }
  size_t length = size - name_end;
  auto *id = static_cast<unsigned char *>(zaf_heap_alloc(length));
  if (!id) {
    free(contents);
    return nullptr;
  }
  memcpy(id, contents + name_end, length);
  *build_id_length = length;
  *build_id = id;
  return reinterpret_cast<char *>(contents);
}

// The second parameter is ignored; it gives the function the same shape as the name getters above.
char *_zaf_get_altlink_name(zaf_file *file, void *) {
  size_t length;
  unsigned char *id = nullptr;
  char *name = zaf_get_altlink_info(file, &length, &id);
  free(id);
  return name;
}

// The id is allocated from the file's pool and remembered in file->build_id, so callers must not
// free it or use it after the file is closed. Later calls return the remembered id without reading
// the section again.
const zaf_build_id *zaf_get_build_id(zaf_file *file) {
  ZAF_ASSERT(file);
  if (!file) return nullptr;
  if (file->build_id && file->build_id->size != 0) return file->build_id;
  zaf_sect *section = zaf_find_section(file, ".note.gnu.build-id");
  if (!section || !(section->flags & ZAF_SECT_CONTENTS)) {
    zaf_set_error(ZAF_E_DEBUG_SECTION_MISSING);
    return nullptr;
  }
  // Past this check the three header words and the name at offset 12 can be read without further
  // bounds tests.
  if (section->size < 36) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  unsigned char *note = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &note) || !note) {
    free(note);
    return nullptr;
  }
  const zaf_target_ops *t = file->target;
  uint64_t name_size = t->hdr_read_u32(note);
  uint64_t desc_size = t->hdr_read_u32(note + 4);
  uint64_t type = t->hdr_read_u32(note + 8);
  zaf_build_id *id = nullptr;
  // The id bytes start at 16, after twelve bytes of header and four of name. The sizes are held in
  // 64 bits, so desc_size + 16 can't wrap before it is compared with the section's size.
  if (name_size == 4 && type == 3 && desc_size != 0 && desc_size <= 0x7ffffffe && memcmp(note + 12, "GNU", 3) == 0 &&
      section->size >= desc_size + 16) {
    id = static_cast<zaf_build_id *>(zaf_pool_alloc(file, offsetof(zaf_build_id, data) + desc_size));
    if (id) {
      id->size = desc_size;
      memcpy(id->data, note + 16, desc_size);
      file->build_id = id;
    }
  } else {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
  }
  free(note);
  return id;
}

// Builds a relative path with the first id byte as a directory: bytes ab cd ef give
// ".build-id/ab/cdef.debug". The path is the caller's to free, while *out points to the id owned
// by the file.
char *zaf_build_id_debug_path(zaf_file *file, const zaf_build_id **out) {
  if (!file || !file->path || !out) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  const zaf_build_id *id = zaf_get_build_id(file);
  if (!id) return nullptr;
  // The 18 are ten for ".build-id/", one for the slash and seven for ".debug" with its terminator.
  // Three id bytes need 24.
  size_t bytes = 2 * id->size + 18;
  auto *path = static_cast<char *>(zaf_heap_alloc(bytes));
  if (!path) return nullptr;
  static constexpr char hex[] = "0123456789abcdef";
  char *p = path;
  memcpy(p, ".build-id/", 10);
  p += 10;
  for (uint64_t i = 0; i < id->size; i++) {
    if (i == 1) *p++ = '/';
    *p++ = hex[id->data[i] >> 4];
    *p++ = hex[id->data[i] & 0xf];
  }
  // The loop writes the slash before the second byte, so a one-byte id gets it here and the size
  // reckoned above still holds.
  if (id->size == 1) *p++ = '/';
  memcpy(p, ".debug", 7);
  *out = id;
  return path;
}

// Runs get once for the file name, then check on each candidate path until one is accepted, and
// returns that path for the caller to free. Both receive the same data, which is how the expected
// CRC or id passes from the record to the check. Null means no candidate matched or an earlier
// step failed.
char *zaf_search_debug_file(zaf_file *file, const char *dir, bool include_dirs, zaf_debug_name_fn get,
                            zaf_debug_check_fn check, void *data) {
  if (!file) {
    ZAF_ASSERT(file);
    return nullptr;
  }
  if (!dir) dir = ".";
  if (!file->path) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  char *base = get(file, data);
  if (!base) return nullptr;
  // An empty name would make the candidates bare directories.
  if (base[0] == '\0') {
    free(base);
    zaf_set_error(ZAF_E_DEBUG_SECTION_MISSING);
    return nullptr;
  }

  // d comes from the path as it was given and c from its canonical form. The first two candidates
  // use d, while those below a debug root use c to mirror the file's location there. Without
  // include_dirs, d is an empty heap string, so it can be measured and freed the same way.
  char *d = include_dirs ? directory_part(file->path) : _zaf_heap_copy("", 0);
  char *canonical = canonical_path_copy(file->path);
  char *c = canonical ? directory_part(canonical) : nullptr;
  free(canonical);
  char *path = nullptr;
  if (d && c) {
    size_t dir_length = strlen(dir);
    // One buffer serves every candidate, so it takes the longer of d and c. The 41 spare bytes
    // cover the longest fixed prefix, the 18 characters of "/usr/lib/debug/usr", with separators
    // and the terminator.
    size_t room = dir_length + (strlen(d) > strlen(c) ? strlen(d) : strlen(c)) + strlen(base) + 41;
    path = static_cast<char *>(zaf_heap_alloc(room));
    if (path) {
      const char *c_or_root = include_dirs ? c : "/";
      // A canonical directory that starts with '/' brings its own separator: "/opt/debug" and
      // "/usr/bin/" join as they are.
      bool slash = dir_length > 1 && dir[dir_length - 1] != '/' && (!include_dirs || c[0] != '/');
      bool found = false;
      // Once a check succeeds the later attempts do nothing, so path keeps the first match. The
      // order of the calls below is therefore the order of preference.
      auto attempt = [&](const char *a, const char *b, const char *e, const char *f) {
        if (found) return;
        snprintf(path, room, "%s%s%s%s", a, b, e, f);
        found = check(path, data);
      };
      attempt(d, "", "", base);
      attempt(d, ".debug/", "", base);
      attempt("/usr/lib/debug", c_or_root, "", base);
      attempt("/usr/lib/debug/usr", c_or_root, "", base);
      attempt(dir, slash ? "/" : "", include_dirs ? c : "", base);
      if (!found) {
        free(path);
        path = nullptr;
      }
    }
  }
  free(base);
  free(d);
  free(c);
  return path;
}

char *zaf_find_debug_file_by_link(zaf_file *file, const char *dir) {
  uint32_t crc = 0;
  return zaf_search_debug_file(file, dir, true, debuglink_name, crc_matches, &crc);
}

char *zaf_find_debug_file_by_altlink(zaf_file *file, const char *dir) {
  altlink_id id;
  // The id may have been stored even when the search returns null, so it is freed on both
  // outcomes.
  char *path = zaf_search_debug_file(file, dir, true, altlink_name, altlink_id_matches, &id);
  free(id.bytes);
  return path;
}

char *zaf_find_debug_file_by_build_id(zaf_file *file, const char *dir) {
  const zaf_build_id *id = nullptr;
  // No directories of the file are included, because the name from build_id_name is already
  // relative to a debug root.
  return zaf_search_debug_file(file, dir, false, build_id_name, build_id_matches, &id);
}

// Only reserves the section; zaf_fill_debuglink_section writes it later. Both must get a path with
// the same last component, since the size is fixed here from its length.
zaf_sect *zaf_add_debuglink_section(zaf_file *output, const char *path) {
  if (!output || !path) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  const char *base = path_last_component(path);
  if (zaf_find_section(output, ".gnu_debuglink")) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  zaf_sect *section =
      zaf_new_section_flags(output, ".gnu_debuglink", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_DEBUG);
  if (!section) return nullptr;
  // This equals the n + 4 bytes written later: for "foo.debug", 9 rounds down to 8 and gives 16,
  // and there n is 12.
  if (!zaf_section_assign_size(section, (strlen(base) & ~size_t{3}) + 8)) return nullptr;
  section->align_power = 2;
  return section;
}

bool zaf_fill_debuglink_section(zaf_file *output, zaf_sect *section, const char *path) {
  if (!output || !section || !path) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The CRC covers the debug file as it is now, so that file must be complete; if it changes
  // afterwards, crc_matches refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    zaf_set_error(ZAF_E_SYSCALL);
    return false;
  }
  uint32_t crc = 0;
  bool ok = crc_of_fd(fd, &crc);
  close(fd);
  if (!ok) {
    zaf_set_error(ZAF_E_SYSCALL);
    return false;
  }
  const char *base = path_last_component(path);
  size_t n = (strlen(base) + 4) & ~size_t{3};
  // Zeroed memory supplies the name's terminator and the padding before the CRC.
  auto *contents = static_cast<unsigned char *>(zaf_heap_alloc_zeroed(n + 4));
  if (!contents) return false;
  memcpy(contents, base, strlen(base));
  output->target->write_32(crc, contents + n);
  bool written = zaf_section_write_contents(output, section, contents, 0, n + 4);
  free(contents);
  return written;
}
