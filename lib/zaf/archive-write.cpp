// Archive writing: an archive opened for writing holds its members as a
// list; at its close the whole file is written: the magic, the symbol map
// of its object members ("/", or "/SYM64/" when a member lies beyond 4 GiB),
// the long-name table, then each member's header and data.  The BSD forms
// of the map and of long names are here too, for vectors that want them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/util.h"
#include "zaf/libzaf.h"

namespace {

// ---- Layout ----------------------------------------------------------------------------------------------

constexpr size_t header_size = 60;
constexpr size_t name_width = 16;
struct field {
  size_t at;
  size_t width;
};
constexpr field date_field = {16, 12};
constexpr field uid_field = {28, 6};
constexpr field gid_field = {34, 6};
constexpr field mode_field = {40, 8};
constexpr field size_field = {48, 10};
constexpr char terminator[] = "`\n";
constexpr size_t terminator_at = 58;
constexpr uint64_t magic_size = 8;

// Members are copied in pieces of this size.
constexpr size_t copy_piece = 8 * 1024 * 1024;

// A header of spaces with its terminator.
void blank_header(char *header) {
  memset(header, ' ', header_size);
  memcpy(header + terminator_at, terminator, 2);
}

// The name of a member as it goes into an archive: its last path component,
// or the whole path with ZAF_FILE_FULL_PATHS.
const char *member_name(const zaf_file *archive, const char *path) {
  return (archive->flags & ZAF_FILE_FULL_PATHS) ? path : path_last_component(path);
}

// Copies name (length bytes) into a 16-byte name field, followed by the pad
// character unless it fills the field.
void put_name(const zaf_file *archive, char *header, const char *name, size_t length) {
  memcpy(header, name, length);
  if (length < name_width) header[length] = archive->target->archive_name_pad_char;
}

// The longest name the vector keeps in a header, never more than the field.
size_t name_limit(const zaf_file *archive) {
  size_t limit = archive->target->archive_name_limit;
  return limit < name_width ? limit : name_width;
}

bool write_bytes(zaf_file *file, const void *data, uint64_t count) {
  return zaf_io_write(data, count, file) == static_cast<int64_t>(count);
}

bool write_zeros(zaf_file *file, uint64_t count) {
  static constexpr char zeros[8] = {};
  while (count > 0) {
    uint64_t n = count < sizeof zeros ? count : sizeof zeros;
    if (!write_bytes(file, zeros, n)) return false;
    count -= n;
  }
  return true;
}

}  // namespace

// ---- Header fields ------------------------------------------------------------------------------------------

void _zaf_header_field(char *field_text, size_t width, const char *format, long number) {
  char scratch[32];
  int length = snprintf(scratch, sizeof scratch, format, number);
  // A number too wide for its field is written as 0 rather than cut into
  // another number.
  if (length < 0 || static_cast<size_t>(length) > width) length = snprintf(scratch, sizeof scratch, format, 0L);
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  if (n > width) n = width;
  memcpy(field_text, scratch, n);
  memset(field_text + n, ' ', width - n);
}

namespace {

// Headers are written for every member, so their numbers are printed here
// rather than through snprintf.

// length bytes of text at the start of a field of width bytes, the rest
// spaces.
void fill_field(char *field_text, size_t width, const char *text, size_t length) {
  memcpy(field_text, text, length);
  memset(field_text + length, ' ', width - length);
}

// A number as "%ld" (base 10) or "%lo" (base 8: the bits of a negative
// number read as unsigned) prints it, at the start of its field; 0 when it
// does not fit, as _zaf_header_field writes it.
void put_number(char *header, field f, long number, unsigned base) {
  char text[32];
  std::to_chars_result r = base == 10 ? std::to_chars(text, text + sizeof text, number)
                                      : std::to_chars(text, text + sizeof text, static_cast<unsigned long>(number), 8);
  auto length = static_cast<size_t>(r.ptr - text);
  if (length > f.width) {
    text[0] = '0';
    length = 1;
  }
  fill_field(header + f.at, f.width, text, length);
}

}  // namespace

bool _zaf_header_size_field(char *field_text, size_t width, uint64_t size) {
  // As "%-10" PRIu64 prints it: at least ten characters.
  char text[32];
  auto length = static_cast<size_t>(std::to_chars(text, text + sizeof text, size).ptr - text);
  if ((length < 10 ? 10 : length) > width) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  fill_field(field_text, width, text, length);
  return true;
}

namespace {

// A header for a member that has none, from its buffer (an in-memory
// member) or from the file its name names.
zaf_member_info *header_from_filesystem(zaf_file *archive, zaf_file *member) {
  int64_t date;
  long uid, gid, mode;
  uint64_t size;
  if (member->flags & ZAF_FILE_IN_MEMORY) {
    date = zaf_reproducible_time(0);
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
    mode = 0644;
    size = static_cast<const zaf_memory_buffer *>(member->stream)->size;
  } else {
    struct stat st;
    if (!member->path || stat(member->path, &st) != 0) {
      zaf_set_error(ZAF_E_SYSCALL);
      return nullptr;
    }
    date = zaf_reproducible_time(st.st_mtime);
    uid = static_cast<long>(st.st_uid);
    gid = static_cast<long>(st.st_gid);
    mode = static_cast<long>(st.st_mode);
    size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  }
  if (archive->flags & ZAF_FILE_REPRODUCIBLE) {
    date = 0;
    uid = gid = 0;
    mode = 0644;
  }

  auto *info = static_cast<zaf_member_info *>(zaf_heap_alloc_zeroed(sizeof(zaf_member_info) + header_size + 1));
  if (!info) return nullptr;
  char *header = reinterpret_cast<char *>(info + 1);
  blank_header(header);
  put_number(header, date_field, static_cast<long>(date), 10);
  put_number(header, uid_field, uid, 10);
  put_number(header, gid_field, gid, 10);
  put_number(header, mode_field, mode, 8);
  if (!_zaf_header_size_field(header + size_field.at, size_field.width, size)) {
    free(info);
    return nullptr;
  }
  info->header = header;
  info->parsed_size = size;
  return info;
}

// Whether release_stream closes the member's stream: an open one of a
// member opened by name.
bool stream_released(zaf_file *member) {
  uint64_t origins;
  return member->cacheable && member->stream && member->io == &_zaf_cache_io &&
         _zaf_outermost(member, &origins) == member;
}

// Closes the stream of a member opened by name once a pass over the members
// is done with it (the cache opens it again when it is next read), so that
// no more streams stay open than the pass needs: closing one of thousands of
// open streams costs the C library a walk over them all.
void release_stream(zaf_file *member) {
  if (stream_released(member)) (void)zaf_cache_close(member);
}

// The data of members whose streams the symbol-map pass closes, read while
// they are still open, so that the copy pass need not open each of them
// again.  The data lie one after another in one block, in member order; a
// member that does not fit in what is left of the block, or whose data
// cannot all be read, is simply not kept and the copy pass reads it as
// before.  The block, sized once for all the members' data up to a budget,
// comes from malloc, not the library's heap: running short of memory for
// it is no error.
struct kept_data {
  static constexpr uint64_t budget = 64 * 1024 * 1024;

  struct piece {
    const zaf_file *member;
    uint64_t at;
  };
  uint64_t wanted_size = 0;   // the members' data in all, up to the budget
  uint64_t wanted_count = 0;  // the number of members
  bool failed = false;
  unsigned char *bytes = nullptr;
  uint64_t size = 0;
  uint64_t room = 0;
  piece *pieces = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t next = 0;  // the first piece the copy pass has not taken

  kept_data() = default;
  kept_data(const kept_data &) = delete;
  kept_data &operator=(const kept_data &) = delete;
  ~kept_data() {
    free(bytes);
    free(pieces);
  }

  // Counts a member whose data may be kept, before the first is.
  void plan(const zaf_file *member) {
    wanted_count++;
    uint64_t length = member->member_info ? member->member_info->parsed_size : 0;
    wanted_size = length < budget - wanted_size ? wanted_size + length : budget;
  }

  // Reads and keeps the data of a member about to be released; the error
  // state is left as it was.
  void keep(zaf_file *member) {
    if (!member->member_info || !stream_released(member) || !allocate()) return;
    uint64_t length = member->member_info->parsed_size;
    if (count == capacity || length > room - size) return;
    zaf_status error = zaf_last_error();
    int saved_errno = errno;
    if (zaf_io_seek(member, 0, SEEK_SET) == 0 &&
        zaf_io_read(bytes + size, length, member) == static_cast<int64_t>(length)) {
      pieces[count++] = {member, size};
      size += length;
    }
    zaf_set_error(error);
    errno = saved_errno;
  }

  // The kept data of a member the copy pass has reached, or null.
  const unsigned char *take(const zaf_file *member) {
    if (next == count || pieces[next].member != member) return nullptr;
    return bytes + pieces[next++].at;
  }

 private:
  bool allocate() {
    if (bytes || failed) return !failed;
    room = wanted_size < budget ? wanted_size : budget;
    capacity = wanted_count;
    bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(room ? room : 1)));
    pieces = static_cast<piece *>(malloc(static_cast<size_t>(capacity ? capacity : 1) * sizeof(piece)));
    failed = !bytes || !pieces;
    return !failed;
  }
};

// Bytes a member takes in the archive: its header and, unless the archive
// is thin, its data padded to an even size.
uint64_t member_extent(const zaf_file *archive, const zaf_file *member) {
  if (archive->thin_archive) return header_size;
  uint64_t size = member->member_info ? member->member_info->parsed_size : 0;
  return header_size + size + (size & 1);
}

// The header positions of the members that map entries name, counted from
// start, into positions[i] for entries[i].  Entries come in member order.
void member_positions(zaf_file *archive, uint64_t start, const zaf_map_entry *entries, uint64_t count,
                      uint64_t *positions) {
  uint64_t at = start;
  uint64_t i = 0;
  for (zaf_file *member = archive->first_member; member && i < count; member = member->next_member) {
    while (i < count && entries[i].member == member) positions[i++] = at;
    at += member_extent(archive, member);
  }
  // Entries of members not in the list (none when the list is sound).
  while (i < count) positions[i++] = at;
}

// The member header positions of a 32-bit map whose members start at
// start, in a heap array for the caller; null when memory is short or (with
// *beyond set) when a position needs more than 32 bits.
uint64_t *positions_32(zaf_file *archive, uint64_t start, const zaf_map_entry *entries, uint64_t count,
                       bool *beyond) {
  *beyond = false;
  auto *positions = static_cast<uint64_t *>(zaf_heap_alloc((count ? count : 1) * sizeof(uint64_t)));
  if (!positions) return nullptr;
  member_positions(archive, start, entries, count, positions);
  for (uint64_t i = 0; i < count; i++) {
    if (positions[i] > 0xffffffffu) {
      *beyond = true;
      free(positions);
      return nullptr;
    }
  }
  return positions;
}

// The header of a symbol map: name, date, ids "0", mode 0 and size.
bool write_map_header(zaf_file *archive, const char *name, int64_t date, uint64_t size) {
  char header[header_size];
  blank_header(header);
  memcpy(header, name, strlen(name));
  put_number(header, date_field, static_cast<long>(date), 10);
  put_number(header, uid_field, 0, 10);
  put_number(header, gid_field, 0, 10);
  put_number(header, mode_field, 0, 8);
  if (!_zaf_header_size_field(header + size_field.at, size_field.width, size)) return false;
  return write_bytes(archive, header, header_size);
}

bool write_map_names(zaf_file *archive, const zaf_map_entry *entries, uint64_t count) {
  for (uint64_t i = 0; i < count; i++)
    if (!write_bytes(archive, entries[i].name, strlen(entries[i].name) + 1)) return false;
  return true;
}

// The once-per-process notice about slim intermediate-language objects.
bool lto_notice_given;

void lto_notice(zaf_file *member) {
  if (lto_notice_given) return;
  lto_notice_given = true;
  _zaf_report_error("%pB: plugin needed to handle lto object", member);
}

bool is_lto_slim_marker(const char *name) {
  if (name[0] != '_' || name[1] != '_') return false;
  name += name[2] == '_' ? 3 : 2;
  return strcmp(name, "gnu_lto_slim") == 0;
}

bool keeps_in_map(const zaf_sym *symbol) {
  constexpr uint32_t kept = ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_INDIRECT | ZAF_SYM_UNIQUE;
  const zaf_sect *section = symbol->section;
  if (!section || section == &zaf_und_section) return false;
  return (symbol->flags & kept) || section == &zaf_com_section || (section->flags & ZAF_SECT_COMMON);
}

// The growing list of map entries.
struct map_list {
  zaf_map_entry *entries = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t string_size = 0;

  bool add(zaf_file *archive, zaf_file *member, const char *name) {
    if (count == capacity) {
      uint64_t grown = capacity ? capacity * 2 : 1024;
      size_t bytes;
      if (!_zaf_mul_ok(static_cast<size_t>(grown), sizeof(zaf_map_entry), &bytes)) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
      auto *more = static_cast<zaf_map_entry *>(zaf_heap_resize(entries, bytes));
      if (!more) return false;
      entries = more;
      capacity = grown;
    }
    size_t length = strlen(name);
    auto *copy = static_cast<char *>(zaf_pool_alloc(archive, length + 1));
    if (!copy) return false;
    memcpy(copy, name, length + 1);
    entries[count++] = {copy, member, string_size};
    string_size += length + 1;
    return true;
  }
};

// Adds the map entries of one object member.
bool add_member_symbols(zaf_file *archive, zaf_file *member, map_list *map, kept_data *kept) {
  zaf_set_lto_kind(member);
  if (member->lto_kind == 2) lto_notice(member);
  long bytes = member->target->symtab_size(member);
  if (bytes < 0) return false;
  if (bytes > 0) {
    auto **symbols = static_cast<zaf_sym **>(zaf_heap_alloc(static_cast<size_t>(bytes)));
    if (!symbols) return false;
    long count = member->target->read_symbols(member, symbols);
    if (count < 0) {
      free(symbols);
      return false;
    }
    for (long i = 0; i < count; i++) {
      const zaf_sym *symbol = symbols[i];
      if (!symbol || !symbol->name || symbol->name == zaf_corrupt_name) continue;
      if (is_lto_slim_marker(symbol->name)) lto_notice(member);
      if (keeps_in_map(symbol) && !map->add(archive, member, symbol->name)) {
        free(symbols);
        return false;
      }
    }
    free(symbols);
  }
  if (kept) kept->keep(member);
  release_stream(member);
  return member->target->release_memory(member);
}

// Collects the map entries and writes the map; kept, when not null, gets
// the data of the members whose streams this pass closes.
bool compute_and_write_symbol_map(zaf_file *archive, uint64_t long_names_size, kept_data *kept) {
  // A map member kept from an archive read before is replaced.
  while (archive->first_member && archive->first_member->path &&
         strcmp(path_last_component(archive->first_member->path), "__.SYMDEF") == 0)
    archive->first_member = archive->first_member->next_member;

  map_list map;
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    if (!zaf_identify_format(member, ZAF_FORMAT_OBJECT) || !(member->flags & ZAF_FILE_SYMBOLS)) {
      if (kept) kept->keep(member);
      release_stream(member);
      continue;
    }
    if (!add_member_symbols(archive, member, &map, kept)) {
      free(map.entries);
      return false;
    }
  }
  bool ok = archive->target->write_symbol_map(archive, long_names_size, map.entries, map.count, map.string_size);
  free(map.entries);
  return ok;
}

}  // namespace

// ---- Symbol maps --------------------------------------------------------------------------------------------------

bool _zaf_compute_and_write_symbol_map(zaf_file *archive, uint64_t long_names_size) {
  return compute_and_write_symbol_map(archive, long_names_size, nullptr);
}

bool _zaf_archive_write_symbol_map(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                                   uint64_t count, uint64_t string_size) {
  uint64_t map_size = string_size + 4 * count + 4 + (string_size & 1);
  bool beyond;
  uint64_t *positions =
      positions_32(archive, magic_size + header_size + map_size + long_names_size, entries, count, &beyond);
  if (beyond) return _zaf_archive_write_map64(archive, long_names_size, entries, count, string_size);
  if (!positions) return false;

  int64_t date = (archive->flags & ZAF_FILE_REPRODUCIBLE) ? 0 : static_cast<int64_t>(time(nullptr));
  bool ok = write_map_header(archive, "/", date, map_size) && zaf_write_be32(archive, count);
  for (uint64_t i = 0; ok && i < count; i++) ok = zaf_write_be32(archive, positions[i]);
  free(positions);
  ok = ok && write_map_names(archive, entries, count);
  if (ok && (string_size & 1)) ok = write_zeros(archive, 1);
  return ok;
}

bool _zaf_archive_write_map64(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                              uint64_t count, uint64_t string_size) {
  uint64_t map_size = string_size + 8 * count + 8;
  uint64_t padded = (map_size + 7) & ~uint64_t{7};
  auto *positions = static_cast<uint64_t *>(zaf_heap_alloc((count ? count : 1) * sizeof(uint64_t)));
  if (!positions) return false;
  member_positions(archive, magic_size + header_size + padded + long_names_size, entries, count, positions);

  int64_t date = (archive->flags & ZAF_FILE_REPRODUCIBLE) ? 0 : zaf_reproducible_time(0);
  unsigned char word[8];
  zaf_store_be64(count, word);
  bool ok = write_map_header(archive, "/SYM64/", date, padded) && write_bytes(archive, word, 8);
  for (uint64_t i = 0; ok && i < count; i++) {
    zaf_store_be64(positions[i], word);
    ok = write_bytes(archive, word, 8);
  }
  free(positions);
  ok = ok && write_map_names(archive, entries, count);
  return ok && write_zeros(archive, padded - map_size);
}

bool _zaf_write_bsd_symbol_map(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                               uint64_t count, uint64_t string_size) {
  uint64_t strings_padded = (string_size + 1) & ~uint64_t{1};
  uint64_t map_size = 8 * count + strings_padded + 8;
  bool beyond;
  uint64_t *positions =
      positions_32(archive, magic_size + header_size + map_size + long_names_size, entries, count, &beyond);
  if (beyond) return _zaf_archive_write_map64(archive, long_names_size, entries, count, string_size);
  if (!positions) return false;

  auto *state = static_cast<zaf_archive_state *>(archive->format_data);
  int64_t date = 0;
  long uid = 0, gid = 0;
  if (!(archive->flags & ZAF_FILE_REPRODUCIBLE)) {
    date = zaf_reproducible_time(zaf_io_mtime(archive)) + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  if (state) {
    state->map_time = date;
    state->map_date_pos = magic_size + date_field.at;
  }
  char header[header_size];
  blank_header(header);
  memcpy(header, "__.SYMDEF", 9);
  put_number(header, date_field, static_cast<long>(date), 10);
  put_number(header, uid_field, uid, 10);
  put_number(header, gid_field, gid, 10);
  put_number(header, mode_field, 0, 8);
  bool ok = _zaf_header_size_field(header + size_field.at, size_field.width, map_size) &&
            write_bytes(archive, header, header_size);

  const zaf_target_ops *t = archive->target;
  unsigned char word[4];
  auto put32 = [&](uint64_t value) {
    t->hdr_write_32(value, word);
    return write_bytes(archive, word, 4);
  };
  ok = ok && put32(8 * count);
  for (uint64_t i = 0; ok && i < count; i++) ok = put32(entries[i].string_offset) && put32(positions[i]);
  free(positions);
  ok = ok && put32(strings_padded) && write_map_names(archive, entries, count);
  if (ok && (string_size & 1)) ok = write_zeros(archive, 1);
  return ok;
}

bool _zaf_bsd_update_map_timestamp(zaf_file *archive) {
  if (archive->flags & ZAF_FILE_REPRODUCIBLE) return true;
  auto *state = static_cast<zaf_archive_state *>(archive->format_data);
  if (!state) return true;
  struct stat st;
  if (zaf_io_flush(archive) != 0 || zaf_io_stat(archive, &st) != 0) {
    zaf_print_error("Reading archive file mod timestamp");
    return true;
  }
  int64_t modified = static_cast<int64_t>(st.st_mtime);
  if (modified <= state->map_time) return true;
  if (getenv("SOURCE_DATE_EPOCH") && state->map_time == zaf_reproducible_time(0) + 60) return true;
  state->map_time = modified + 60;
  char date[date_field.width];
  _zaf_header_field(date, sizeof date, "%ld", static_cast<long>(state->map_time));
  if (zaf_io_seek(archive, static_cast<int64_t>(state->map_date_pos), SEEK_SET) != 0 ||
      !write_bytes(archive, date, sizeof date)) {
    zaf_print_error("Writing updated armap timestamp");
    return true;
  }
  return false;
}

// ---- Member names --------------------------------------------------------------------------------------------------

void _zaf_bsd_truncate_arname(zaf_file *archive, const char *path, char *header) {
  if (!path) return;
  const char *name = path_last_component(path);
  size_t limit = name_limit(archive);
  size_t length = strlen(name);
  if (length > limit) length = limit;
  memcpy(header, name, length);
  if (length < limit) header[length] = archive->target->archive_name_pad_char;
}

void _zaf_keep_suffix_truncate_arname(zaf_file *archive, const char *path, char *header) {
  if (!path) return;
  const char *name = path_last_component(path);
  size_t limit = name_limit(archive);
  size_t length = strlen(name);
  if (length > limit) {
    memcpy(header, name, limit);
    if (limit >= 2 && length >= 2 && name[length - 2] == '.' && name[length - 1] == 'o') {
      header[limit - 2] = '.';
      header[limit - 1] = 'o';
    }
    length = limit;
  } else {
    memcpy(header, name, length);
  }
  if (length < name_width) header[length] = archive->target->archive_name_pad_char;
}

void zaf_dont_truncate_arname(zaf_file *archive, const char *path, char *header) {
  if (archive->flags & ZAF_FILE_SHORT_NAMES) {
    _zaf_bsd_truncate_arname(archive, path, header);
    return;
  }
  if (!path) {
    if (archive->flags & ZAF_FILE_FULL_PATHS) ZAF_INTERNAL_ERROR();
    return;
  }
  const char *name = member_name(archive, path);
  size_t length = strlen(name);
  if (length > name_limit(archive)) return;
  put_name(archive, header, name, length);
}

// ---- Thin archives: member paths relative to the archive ---------------------------------------------------

namespace {

char *relative_path_buffer;
size_t relative_path_room;

// The number of bytes of the next component of path (up to a '/' or the end).
size_t component(const char *path) { return strcspn(path, "/"); }

}  // namespace

const char *_zaf_thin_relative_path(const char *member_path, const char *archive_path) {
  char *member_real = canonical_path_copy(member_path);
  char *archive_real = canonical_path_copy(archive_path);
  const char *result = nullptr;
  if (member_real && archive_real) {
    const char *m = member_real;
    const char *a = archive_real;
    // Drop the leading directories the two share.
    for (;;) {
      size_t mn = component(m);
      size_t an = component(a);
      if (m[mn] == '\0' || a[an] == '\0' || mn != an || path_compare_n(m, a, mn) != 0) break;
      m += mn + 1;
      a += an + 1;
    }
    // Each directory left in the archive's path is one "../", except a ".."
    // component, which takes the name of one more directory of the current
    // one instead.
    size_t up = 0, down = 0;
    for (const char *p = a; *p; p += component(p) + (p[component(p)] ? 1 : 0)) {
      size_t n = component(p);
      if (p[n] == '\0') break;  // the archive's own name
      if (n == 2 && p[0] == '.' && p[1] == '.')
        down++;
      else
        up++;
    }
    const char *tail = "";
    bool have_tail = true;
    if (down > 0) {
      const char *pwd = current_directory();
      have_tail = false;
      if (pwd) {
        const char *p = pwd + strlen(pwd);
        size_t found = 0;
        while (p > pwd && found < down) {
          p--;
          if (*p == '/') found++;
        }
        have_tail = found == down;
        tail = *p == '/' ? p + 1 : p;
      }
      ZAF_ASSERT(have_tail);
    }
    size_t needed = 3 * up + strlen(tail) + 1 + strlen(m) + 1;
    if (needed > relative_path_room) {
      auto *grown = static_cast<char *>(zaf_heap_resize(relative_path_buffer, needed));
      if (grown) {
        relative_path_buffer = grown;
        relative_path_room = needed;
      }
    }
    if (needed <= relative_path_room) {
      char *out = relative_path_buffer;
      for (size_t i = 0; i < up; i++, out += 3) memcpy(out, "../", 3);
      if (down > 0 && have_tail)
        snprintf(out, relative_path_room - 3 * up, "%s/%s", tail, m);
      else
        strcpy(out, m);
      result = relative_path_buffer;
    }
  } else {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  }
  free(member_real);
  free(archive_real);
  return result;
}

// ---- Long names --------------------------------------------------------------------------------------------------

namespace {

// The name by which a thin archive names a member: its path, or for a
// member of an ordinary archive that archive's path.
const char *thin_name(const zaf_file *member) {
  if (member->container && !member->container->thin_archive) return member->container->path;
  return member->path;
}

bool is_absolute(const char *path) { return path && path[0] == '/'; }

// The name a thin archive records for a member: relative to the archive's
// directory when both are relative.  An archive still written under a
// temporary name is found by that name, in the same directory.
const char *thin_table_name(const zaf_file *archive, const char *name) {
  if (!is_absolute(name) && !is_absolute(archive->path) && archive->path)
    return _zaf_thin_relative_path(name, archive->temp_path ? archive->temp_path : archive->path);
  return name;
}

// A member whose header a thin archive points into a nested archive.
bool nested_member(const zaf_file *archive, const zaf_file *member) {
  return archive->thin_archive && member->container && !member->container->thin_archive && member->origin > 0;
}

// Writes the table offset (and for a member of a nested archive its header
// position there) into the name field behind the pad character.
void put_table_reference(const zaf_file *archive, const zaf_file *member, char *header, uint64_t offset) {
  size_t limit = name_limit(archive);
  size_t room = limit > 1 ? limit - 1 : 0;
  header[0] = archive->target->archive_name_pad_char;
  if (nested_member(archive, member)) {
    char text[48];
    int n = snprintf(text, sizeof text, "%" PRIu64 ":%" PRIu64, offset, member->origin - header_size);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    if (length > room) length = room;
    memcpy(header + 1, text, length);
    memset(header + 1 + length, ' ', room - length);
  } else {
    _zaf_header_field(header + 1, room, "%-ld", static_cast<long>(offset));
  }
}

}  // namespace

bool _zaf_archive_build_long_names_common(zaf_file *archive, bool trailing_slash, char **table, uint64_t *size) {
  *table = nullptr;
  *size = 0;
  const size_t limit = name_limit(archive);
  const bool thin = archive->thin_archive;
  const uint64_t tail = trailing_slash ? 2 : 1;

  // First pass: what goes into the table, and its size.
  uint64_t total = 0;
  bool any = false;
  const char *last = nullptr;
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    if (!member->member_info || !member->path) continue;
    if (thin) {
      const char *name = thin_name(member);
      if (!name) continue;
      any = true;
      if (last && path_compare(last, name) == 0) continue;
      last = name;
      const char *recorded = thin_table_name(archive, name);
      if (!recorded) return false;
      total += strlen(recorded) + tail;
      continue;
    }
    const char *name = member_name(archive, member->path);
    size_t length = strlen(name);
    if (length > limit && (archive->flags & ZAF_FILE_SHORT_NAMES)) length = limit;
    if (length > limit) {
      any = true;
      total += length + tail;
    } else {
      char *header = member->member_info->header;
      if (memcmp(header, name, length) != 0 ||
          (length < name_width && header[length] != archive->target->archive_name_pad_char))
        put_name(archive, header, name, length);
    }
  }
  if (!any) return true;

  auto *text = static_cast<char *>(zaf_pool_alloc(archive, static_cast<size_t>(total) + 1));
  if (!text) return false;
  char *out = text;
  last = nullptr;
  uint64_t last_offset = 0;
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    if (!member->member_info || !member->path) continue;
    uint64_t offset;
    if (thin) {
      const char *name = thin_name(member);
      if (!name) continue;
      if (last && path_compare(last, name) == 0) {
        offset = last_offset;
      } else {
        last = name;
        const char *recorded = thin_table_name(archive, name);
        if (!recorded) return false;
        offset = last_offset = static_cast<uint64_t>(out - text);
        size_t length = strlen(recorded);
        memcpy(out, recorded, length);
        out += length;
        if (trailing_slash) *out++ = '/';
        *out++ = '\n';
      }
    } else {
      const char *name = member_name(archive, member->path);
      size_t length = strlen(name);
      if (length <= limit || (archive->flags & ZAF_FILE_SHORT_NAMES)) continue;
      offset = static_cast<uint64_t>(out - text);
      memcpy(out, name, length);
      out += length;
      if (trailing_slash) *out++ = '/';
      *out++ = '\n';
    }
    put_table_reference(archive, member, member->member_info->header, offset);
  }
  *table = text;
  *size = static_cast<uint64_t>(out - text);
  return true;
}

bool _zaf_archive_build_long_names(zaf_file *archive, char **table, uint64_t *size, const char **name) {
  *name = "//";
  return _zaf_archive_build_long_names_common(archive, true, table, size);
}

bool _zaf_archive_build_long_names_coff(zaf_file *archive, char **table, uint64_t *size, const char **name) {
  *name = "ARFILENAMES/";
  return _zaf_archive_build_long_names_common(archive, false, table, size);
}

// ---- BSD 4.4 names ------------------------------------------------------------------------------------------------

bool _zaf_archive_bsd44_names(zaf_file *archive, char **table, uint64_t *size, const char **name) {
  *table = nullptr;
  *size = 0;
  *name = "";
  const size_t limit = name_limit(archive);
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    if (!member->member_info || !member->path) continue;
    const char *base = path_last_component(member->path);
    size_t length = strlen(base);
    if (length <= limit && !strchr(base, ' ')) continue;
    uint64_t padded = (length + 3) & ~uint64_t{3};
    member->member_info->extra_size = padded;
    char text[name_width + 1];
    snprintf(text, sizeof text, "#1/%-13" PRIu64, padded);
    memcpy(member->member_info->header, text, name_width);
  }
  return true;
}

bool _zaf_archive_write_bsd44_member_header(zaf_file *archive, zaf_file *member) {
  zaf_member_info *info = member->member_info;
  if (!info) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (info->extra_size == 0) return write_bytes(archive, info->header, header_size);
  const char *name = member->path ? path_last_component(member->path) : "";
  uint64_t length = strlen(name);
  uint64_t padded = info->extra_size;
  ZAF_ASSERT(padded == ((length + 3) & ~uint64_t{3}));
  if (length > padded) length = padded;
  char header[header_size];
  memcpy(header, info->header, header_size);
  if (!_zaf_header_size_field(header + size_field.at, size_field.width, info->parsed_size + padded)) return false;
  return write_bytes(archive, header, header_size) && write_bytes(archive, name, length) &&
         write_zeros(archive, padded - length);
}

// ---- The archive --------------------------------------------------------------------------------------------------

bool _zaf_archive_write_member_header(zaf_file *archive, zaf_file *member) {
  if (!member->member_info) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return write_bytes(archive, member->member_info->header, header_size);
}

namespace {

// Copies a member's data into the archive, with a newline after an odd
// size: the data the map pass kept, or else read from the member.
bool copy_member(zaf_file *archive, zaf_file *member, unsigned char *buffer, kept_data *kept) {
  uint64_t left = member->member_info->parsed_size;
  if (const unsigned char *data = kept->take(member)) {
    if (!write_bytes(archive, data, left)) return false;
    left = 0;
  } else if (zaf_io_seek(member, 0, SEEK_SET) != 0) {
    zaf_set_input_error(member, zaf_last_error());
    return false;
  }
  while (left > 0) {
    uint64_t piece = left < copy_piece ? left : copy_piece;
    zaf_set_error(ZAF_E_OK);
    int64_t n = zaf_io_read(buffer, piece, member);
    if (n != static_cast<int64_t>(piece)) {
      zaf_status code = zaf_last_error();
      zaf_set_input_error(member, code == ZAF_E_OK ? ZAF_E_FILE_TRUNCATED : code);
      return false;
    }
    if (!write_bytes(archive, buffer, piece)) return false;
    left -= piece;
  }
  release_stream(member);
  if (member->member_info->parsed_size & 1) return write_bytes(archive, "\n", 1);
  return true;
}

}  // namespace

bool _zaf_archive_write_out(zaf_file *archive) {
  const zaf_target_ops *t = archive->target;
  bool want_map = archive->has_symbol_map;
  bool has_objects = false;
  kept_data kept;
  // Each pass below opens one member's stream at a time.
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    release_stream(member);
    if (member->direction & ZAF_DIRECTION_WRITE) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    if (!member->member_info) {
      zaf_member_info *info = header_from_filesystem(archive, member);
      if (!info) return false;
      member->member_info = info;
      t->fit_member_name(archive, member->path, info->header);
    }
    kept.plan(member);
    if (want_map && !has_objects) {
      if (zaf_identify_format(member, ZAF_FORMAT_OBJECT)) has_objects = true;
      release_stream(member);
    }
  }

  char *long_names = nullptr;
  uint64_t long_names_size = 0;
  const char *long_names_member = "";
  if (!t->build_long_names(archive, &long_names, &long_names_size, &long_names_member)) return false;

  if (zaf_io_seek(archive, 0, SEEK_SET) != 0) return false;
  if (!write_bytes(archive, archive->thin_archive ? "!<thin>\n" : "!<arch>\n", magic_size)) return false;

  bool map_written = false;
  if (want_map && has_objects) {
    uint64_t table_extent = long_names_size ? (long_names_size + header_size + 1) & ~uint64_t{1} : 0;
    if (!compute_and_write_symbol_map(archive, table_extent, archive->thin_archive ? nullptr : &kept)) return false;
    map_written = true;
  }

  if (long_names_size) {
    char header[header_size];
    blank_header(header);
    memcpy(header, long_names_member, strnlen(long_names_member, name_width));
    if (!_zaf_header_size_field(header + size_field.at, size_field.width, (long_names_size + 1) & ~uint64_t{1}) ||
        !write_bytes(archive, header, header_size) || !write_bytes(archive, long_names, long_names_size) ||
        ((long_names_size & 1) && !write_bytes(archive, "\n", 1)))
      return false;
  }

  auto *buffer = archive->thin_archive ? nullptr : static_cast<unsigned char *>(zaf_heap_alloc(copy_piece));
  if (!archive->thin_archive && !buffer) return false;
  for (zaf_file *member = archive->first_member; member; member = member->next_member) {
    if (!t->write_member_header(archive, member) ||
        (!archive->thin_archive && !copy_member(archive, member, buffer, &kept))) {
      free(buffer);
      return false;
    }
  }
  free(buffer);

  if (map_written) {
    for (int tries = 0; tries < 5 && !t->refresh_map_timestamp(archive); tries++)
      _zaf_report_error("warning: writing archive was slow: rewriting timestamp");
  }
  return true;
}
