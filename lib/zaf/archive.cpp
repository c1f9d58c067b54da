// Archive reading: "!<arch>" archives and "!<thin>" archives (whose members
// are files of their own), the symbol map in its three forms, the long-name
// table, member headers and names, members opened as files inside their
// archive, and the member cache through which the archive owns them.
//
// Every number of a header is parsed within its own field, and every size,
// count and position taken from the file is checked before anything is
// allocated or read on its account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/hashtab.h"
#include "zaf/format-quick.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

namespace {

// ---- Layout --------------------------------------------------------------------------------------

constexpr size_t magic_size = 8;
constexpr char archive_magic[] = "!<arch>\n";
constexpr char thin_magic[] = "!<thin>\n";

// The member header: every field is ASCII text padded with spaces.
constexpr size_t header_size = 60;
constexpr size_t name_field = 16;
struct header_field {
  size_t at;
  size_t width;
};
constexpr header_field date_field = {16, 12};
constexpr header_field uid_field = {28, 6};
constexpr header_field gid_field = {34, 6};
constexpr header_field mode_field = {40, 8};
constexpr header_field size_field = {48, 10};
constexpr size_t terminator_at = 58;
constexpr char terminator[] = "`\n";

// Names of the special members, as they stand in the 16-byte name field.
constexpr char sysv_map_name[] = "/               ";
constexpr char map64_name[] = "/SYM64/         ";
constexpr char bsd_map_name[] = "__.SYMDEF       ";
constexpr char bsd_map_slash_name[] = "__.SYMDEF/      ";
constexpr char gnu_long_names_name[] = "//              ";
constexpr char coff_long_names_name[] = "ARFILENAMES/    ";
static_assert(sizeof sysv_map_name - 1 == name_field && sizeof map64_name - 1 == name_field &&
              sizeof bsd_map_name - 1 == name_field && sizeof bsd_map_slash_name - 1 == name_field &&
              sizeof gnu_long_names_name - 1 == name_field && sizeof coff_long_names_name - 1 == name_field);

// A BSD name "#1/N": the N bytes of the name follow the header.
constexpr char bsd_name_prefix[] = "#1/";
constexpr size_t bsd_name_prefix_size = sizeof bsd_name_prefix - 1;
// The names a BSD-named map member may have; "__.SYMDEF_64" is a 64-bit
// map of another layout, which is not read.
constexpr char bsd_map_prefix[] = "__.SYMDEF";
constexpr char bsd_map64_member[] = "__.SYMDEF_64";
// Bytes of a BSD name that decide whether it names the map.
constexpr size_t bsd_map_name_probe = 32;

// Reads of a block whose size the file cannot vouch for grow by this much
// at first.
constexpr uint64_t unknown_size_step = 64 * 1024;

// Slots of a new member cache (rounded up to a prime by the table).
constexpr size_t member_cache_slots = 16;

zaf_archive_state *state_of(const zaf_file *archive) {
  return static_cast<zaf_archive_state *>(archive->format_data);
}

// The readers of the special members need the state that recognition
// gives an archive (ZAF_E_INVALID_OPERATION otherwise).
bool has_state(const zaf_file *archive) {
  if (archive->format_data) return true;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

// ---- Numbers in header fields ----------------------------------------------------------------------

// The digits of base at the start of text[0..width), up to the first other
// byte; false without a digit or when the value does not fit in 64 bits.
// *used receives the bytes taken.
bool parse_digits(const char *text, size_t width, unsigned base, uint64_t *value, size_t *used) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < width; i++) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit >= base) break;
    if (!_zaf_mul_ok(v, uint64_t{base}, &v) || !_zaf_add_ok(v, uint64_t{digit}, &v)) return false;
  }
  if (i == 0) return false;
  *value = v;
  *used = i;
  return true;
}

// An unsigned header field: leading spaces, then the number.
bool parse_field(const char *header, header_field field, unsigned base, uint64_t *value) {
  const char *text = header + field.at;
  size_t i = 0;
  while (i < field.width && text[i] == ' ') i++;
  size_t used;
  return parse_digits(text + i, field.width - i, base, value, &used);
}

// A header field read as strtol would, but never beyond the field: leading
// spaces, an optional sign, the number.
bool parse_signed_field(const char *header, header_field field, unsigned base, int64_t *value) {
  const char *text = header + field.at;
  size_t i = 0;
  while (i < field.width && text[i] == ' ') i++;
  bool negative = false;
  if (i < field.width && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t magnitude;
  size_t used;
  if (!parse_digits(text + i, field.width - i, base, &magnitude, &used)) return false;
  // The widest field holds 12 digits: far inside the signed range.
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// ---- Reading -------------------------------------------------------------------------------------------

// Sets code unless the read that just failed was a failure of the system,
// whose error stands.
void fail_unless_system(zaf_status code) {
  if (zaf_last_error() != ZAF_E_SYSCALL) zaf_set_error(code);
}

// Reads count bytes at the file's position; true when all of them arrived.
// A stale system error is cleared first, so that after a failure
// ZAF_E_SYSCALL means that this read met one.
bool read_all(zaf_file *file, void *buffer, uint64_t count) {
  if (count == 0) return true;
  if (zaf_last_error() == ZAF_E_SYSCALL) zaf_set_error(ZAF_E_OK);
  int64_t n = zaf_io_read(buffer, count, file);
  return n >= 0 && static_cast<uint64_t>(n) == count;
}

// Reads up to count bytes: the count read, 0 at the end of the file or of
// the member that holds it, -1 on failure.
int64_t read_some(zaf_file *file, void *buffer, uint64_t count) {
  if (_zaf_is_plain_member(file)) {
    uint64_t origins;
    const zaf_file *outer = _zaf_outermost(file, &origins);
    if (outer->pos >= origins && outer->pos - origins >= file->member_info->parsed_size) return 0;
  }
  if (zaf_last_error() == ZAF_E_SYSCALL) zaf_set_error(ZAF_E_OK);
  return zaf_io_read(buffer, count, file);
}

// count bytes from the file's position in a new heap block, followed by a
// NUL; null on failure.  Where the size of the file is known, a count that
// reaches past its end is refused (ZAF_E_FILE_TRUNCATED) before anything is
// allocated; where it is not, the block grows only as the bytes arrive, so
// a count that the file cannot back costs no more memory than the file.
unsigned char *read_block(zaf_file *file, uint64_t count) {
  if (count >= SIZE_MAX / 2) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  uint64_t step = count;
  if (uint64_t known = zaf_io_file_size(file)) {
    int64_t at = zaf_io_tell(file);
    if (at < 0 || static_cast<uint64_t>(at) > known || count > known - static_cast<uint64_t>(at)) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return nullptr;
    }
  } else if (step > unknown_size_step) {
    step = unknown_size_step;
  }

  unsigned char *block = nullptr;
  uint64_t have = 0;
  for (;;) {
    uint64_t want = count - have < step ? count : have + step;
    auto *grown = static_cast<unsigned char *>(zaf_heap_resize_or_free(block, want + 1));
    if (!grown) return nullptr;
    block = grown;
    if (!read_all(file, block + have, want - have)) {
      free(block);
      return nullptr;
    }
    have = want;
    if (have == count) break;
    step = have;
  }
  block[count] = '\0';
  return block;
}

// Reads the 16 bytes of a name field at position and goes back there.
// The bytes read (16, fewer at the end of the file, or -1).
int64_t peek_name(zaf_file *archive, uint64_t position, char name[name_field]) {
  if (zaf_io_seek(archive, static_cast<int64_t>(position), SEEK_SET) != 0) return -1;
  int64_t n = read_some(archive, name, name_field);
  if (zaf_io_seek(archive, static_cast<int64_t>(position), SEEK_SET) != 0) return -1;
  return n;
}

// The even position at or after the file's position; false when the file
// cannot tell it or it cannot be rounded.
bool even_position_here(zaf_file *file, uint64_t *position) {
  int64_t here = zaf_io_tell(file);
  if (here < 0 || !_zaf_add_ok(static_cast<uint64_t>(here), static_cast<uint64_t>(here) & 1, position)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  }
  return true;
}

// ---- Symbol maps ----------------------------------------------------------------------------------------

// Makes symbols (in the archive's arena) the archive's map, whose data
// have just been read: the first member is at the even position after it.
// On failure the map's memory is released.
bool install_map(zaf_file *archive, zaf_archive_symbol *symbols, uint64_t count) {
  uint64_t next;
  if (!even_position_here(archive, &next)) {
    if (symbols) zaf_pool_release(archive, symbols);
    return false;
  }
  zaf_archive_state *state = state_of(archive);
  state->map_word = 0;
  state->symbols = symbols;
  state->symbol_count = count;
  state->first_member_pos = next;
  archive->has_symbol_map = 1;
  return true;
}

// The size of the data of the member whose header is at the archive's
// position, which is read (the position moves past it); false when the
// header cannot be read.
bool read_special_header(zaf_file *archive, uint64_t *size) {
  zaf_member_info *info = archive->target->read_member_header(archive);
  if (!info) return false;
  *size = info->parsed_size;
  free(info);
  return true;
}

// The entries of a "/" or "/SYM64/" map of count entries in symbols, from
// its positions (count words, big-endian) and its names (string_size bytes
// right after the entries, given a NUL here).  Each entry takes the next
// name; a name at the very end of the table is not stepped past, so the
// entries after it share its empty text.
void make_counted_entries(zaf_archive_symbol *symbols, uint64_t count, unsigned word,
                          const unsigned char *positions, uint64_t string_size) {
  char *strings = reinterpret_cast<char *>(symbols + count);
  strings[string_size] = '\0';
  uint64_t name_at = 0;
  for (uint64_t i = 0; i < count; i++) {
    const unsigned char *position = positions + i * word;
    uint64_t value = word == 8 ? zaf_load_be64(position) : zaf_load_be32(position);
    symbols[i].position = value;
    symbols[i].name = strings + name_at;
    if (name_at < string_size) name_at += strnlen(strings + name_at, string_size - name_at) + 1;
    if (name_at > string_size) name_at = string_size;
  }
}

// The block (total bytes) of the count entries of a map body of body_size
// bytes and their names, the body read into it from the archive's
// position: the positions just below the names, where each entry is made
// from its own position and no entry reaches a later one's (an entry is at
// least as wide as a position).  Null on failure.
zaf_archive_symbol *read_counted_body(zaf_file *archive, unsigned word, uint64_t count, uint64_t body_size,
                                      uint64_t total) {
  static_assert(sizeof(zaf_archive_symbol) >= 8);
  auto *symbols = static_cast<zaf_archive_symbol *>(zaf_pool_alloc(archive, total));
  if (!symbols) return nullptr;
  uint64_t position_bytes = count * word;
  auto *read_at = reinterpret_cast<unsigned char *>(symbols + count) - position_bytes;
  if (!read_all(archive, read_at, body_size)) {
    zaf_pool_release(archive, symbols);
    return nullptr;
  }
  make_counted_entries(symbols, count, word, read_at, body_size - position_bytes);
  return symbols;
}

// The map of "/" (word 4) or "/SYM64/" (word 8) at the archive's position:
// the count, the header positions, then the names, numbers big-endian.
// *block_size receives the size of the map's block in the arena, 0 for
// none.  Where the size of the file bounds the map, it is checked here and
// its entries are made when they are first asked for
// (_zaf_archive_load_map): a walk over the members needs none of them.
bool read_counted_map(zaf_file *archive, unsigned word, size_t *block_size) {
  // A 64-bit map that cannot be read is malformed, whatever stopped it.
  auto read_failed = [word] {
    if (word == 8) fail_unless_system(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  };
  uint64_t size;
  if (!read_special_header(archive, &size)) return read_failed();
  uint64_t known = zaf_io_file_size(archive);
  unsigned char count_bytes[8];
  if (!read_all(archive, count_bytes, word)) return read_failed();
  uint64_t count = word == 8 ? zaf_load_be64(count_bytes) : zaf_load_be32(count_bytes);

  uint64_t entry_bytes;
  if (!_zaf_mul_ok(count, uint64_t{sizeof(zaf_archive_symbol)}, &entry_bytes)) {
    zaf_set_error(word == 8 ? ZAF_E_ARCHIVE_MALFORMED : ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  // count positions of word bytes each after the count itself.
  uint64_t position_bytes = count * word;  // below entry_bytes: no overflow
  if ((known && known < size) || size < word || size - word < position_bytes ||
      (word == 8 && count >= uint64_t{1} << 60)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  }
  uint64_t string_size = size - word - position_bytes;
  uint64_t total;
  if (!_zaf_add_ok(entry_bytes, string_size, &total) || !_zaf_add_ok(total, uint64_t{1}, &total) ||
      total > SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }

  uint64_t body_size = size - word;
  if (known) {
    int64_t at = zaf_io_tell(archive);
    if (body_size >= SIZE_MAX / 2) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    if (at < 0 || static_cast<uint64_t>(at) > known || body_size > known - static_cast<uint64_t>(at)) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return read_failed();
    }
    // The body lies inside the file: passed over now, read when the
    // entries are asked for.
    if (zaf_io_seek(archive, at + static_cast<int64_t>(body_size), SEEK_SET) != 0) return read_failed();
    if (!install_map(archive, nullptr, count)) return false;
    zaf_archive_state *state = state_of(archive);
    state->map_body_pos = static_cast<uint64_t>(at);
    state->map_body_size = body_size;
    state->map_word = count ? word : 0;
    *block_size = 0;
  } else {
    unsigned char *body = read_block(archive, body_size);
    if (!body) return zaf_last_error() == ZAF_E_MEMORY_EXHAUSTED ? false : read_failed();
    auto *symbols = static_cast<zaf_archive_symbol *>(zaf_pool_alloc(archive, total));
    if (!symbols) {
      free(body);
      return false;
    }
    memcpy(reinterpret_cast<char *>(symbols) + entry_bytes, body + position_bytes, string_size);
    make_counted_entries(symbols, count, word, body, string_size);
    free(body);
    if (!install_map(archive, symbols, count)) return false;
    *block_size = static_cast<size_t>(total);
  }

  // A second "/" map right behind the first is passed over.
  zaf_archive_state *state = state_of(archive);
  char header[header_size];
  if (zaf_io_seek(archive, static_cast<int64_t>(state->first_member_pos), SEEK_SET) != 0) return false;
  if (read_some(archive, header, header_size) == static_cast<int64_t>(header_size) &&
      header[0] == '/' && header[1] == ' ') {
    uint64_t second;
    if (parse_field(header, size_field, 10, &second)) {
      uint64_t skip;
      if (!_zaf_add_ok(second, uint64_t{header_size + 1}, &skip) ||
          !_zaf_add_ok(state->first_member_pos, skip & ~uint64_t{1}, &state->first_member_pos)) {
        zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
        return false;
      }
    }
  }
  return zaf_io_seek(archive, static_cast<int64_t>(state->first_member_pos), SEEK_SET) == 0;
}

// Whether the name of a BSD-named member (its first bytes, at most
// bsd_map_name_probe of them) names the BSD symbol map.
bool is_bsd_map_member_name(const char *name, size_t size) {
  size_t length = strnlen(name, size);
  if (length < sizeof bsd_map_prefix - 1 || memcmp(name, bsd_map_prefix, sizeof bsd_map_prefix - 1) != 0)
    return false;
  return !(length == sizeof bsd_map64_member - 1 && memcmp(name, bsd_map64_member, length) == 0);
}

// Whether the member at position, named "#1/..." in name, is the BSD map.
bool bsd_named_map_at(zaf_file *archive, uint64_t position, const char name[name_field], bool *is_map) {
  *is_map = false;
  uint64_t length;
  size_t used;
  if (!parse_digits(name + bsd_name_prefix_size, name_field - bsd_name_prefix_size, 10, &length, &used))
    return true;
  char probe[header_size + bsd_map_name_probe];
  size_t want = header_size + (length < bsd_map_name_probe ? length : bsd_map_name_probe);
  int64_t n = read_some(archive, probe, want);
  if (zaf_io_seek(archive, static_cast<int64_t>(position), SEEK_SET) != 0) return false;
  if (n != static_cast<int64_t>(want)) return zaf_last_error() != ZAF_E_SYSCALL;
  *is_map = is_bsd_map_member_name(probe + header_size, want - header_size);
  return true;
}

// The readers of a "/SYM64/" map (or a "/" one in its place) and of a BSD
// map at the archive's position; *block_size as for read_counted_map.
bool read_map64(zaf_file *archive, size_t *block_size);
bool read_bsd_map(zaf_file *archive, size_t *block_size);

}  // namespace

// ---- Symbol maps ------------------------------------------------------------------------------------------

namespace {

// What reading an archive's symbol map gave, kept while one detection runs
// (which may ask vector after vector to recognise the same archive): a
// later read of the same map, from the same position with the same header
// readers and the same error standing, makes the same state from it
// without reading and parsing the map again.
struct symbol_map_memo {
  const zaf_file *archive;
  uint64_t from;  // the position the read started at
  zaf_member_info *(*read_member_header)(zaf_file *);
  zaf_load_u_fn hdr_read_u32;  // compared for a BSD map only, whose numbers are in its order
  zaf_status error_before;
  bool bsd;
  // The result: the map's block (entries, then their names) as it was
  // made, at original; the position and error the read left.
  unsigned char *block;
  uintptr_t original;
  size_t block_size;
  uint64_t count;
  uint64_t first_member_pos;
  uint64_t after;
  zaf_status error_after;
};

struct symbol_map_memos {
  symbol_map_memo *memos;
  size_t count;
  // The read of the recogniser running now, kept (its block copied) only
  // when detection will go on to other vectors after it.
  bool pending;
  symbol_map_memo last;
};

// The file under detection and what was kept for it.
thread_local zaf_archive_memo_scope active_memos = {nullptr, nullptr};

bool memo_matches(const symbol_map_memo &memo, const zaf_file *archive, uint64_t from) {
  return memo.archive == archive && memo.from == from &&
         memo.read_member_header == archive->target->read_member_header &&
         (!memo.bsd || memo.hdr_read_u32 == archive->target->hdr_read_u32) && memo.error_before == zaf_last_error();
}

// Makes the state of a kept read again; false when it cannot (the map is
// then read).
bool replay_memo(zaf_file *archive, const symbol_map_memo &memo) {
  auto *symbols = static_cast<zaf_archive_symbol *>(zaf_pool_alloc(archive, memo.block_size));
  if (!symbols) return false;
  memcpy(symbols, memo.block, memo.block_size);
  uintptr_t base = reinterpret_cast<uintptr_t>(symbols);
  for (uint64_t i = 0; i < memo.count; i++)
    symbols[i].name = reinterpret_cast<const char *>(base + (reinterpret_cast<uintptr_t>(symbols[i].name) - memo.original));
  if (zaf_io_seek(archive, static_cast<int64_t>(memo.after), SEEK_SET) != 0) {
    zaf_pool_release(archive, symbols);
    return false;
  }
  zaf_archive_state *state = state_of(archive);
  state->map_word = 0;
  state->symbols = symbols;
  state->symbol_count = memo.count;
  state->first_member_pos = memo.first_member_pos;
  archive->has_symbol_map = 1;
  zaf_set_error(memo.error_after);
  return true;
}

// Notes what a read that made a map gave, for keeping once the recogniser
// is done.
void note_read(symbol_map_memos *memos, zaf_file *archive, const symbol_map_memo &key, size_t block_size) {
  const zaf_archive_state *state = state_of(archive);
  int64_t after = zaf_io_tell(archive);
  if (after < 0) return;
  symbol_map_memo &memo = memos->last;
  memo = key;
  memo.block = nullptr;
  memo.original = reinterpret_cast<uintptr_t>(state->symbols);
  memo.block_size = block_size;
  memo.count = state->symbol_count;
  memo.first_member_pos = state->first_member_pos;
  memo.after = static_cast<uint64_t>(after);
  memo.error_after = zaf_last_error();
  memos->pending = true;
}

// Keeps the noted read while its map is still the archive's (nothing when
// memory runs short).
void keep_noted_read(symbol_map_memos *memos, const zaf_file *archive) {
  memos->pending = false;
  const zaf_archive_state *state = state_of(archive);
  if (!state || !archive->has_symbol_map || reinterpret_cast<uintptr_t>(state->symbols) != memos->last.original)
    return;
  auto *grown = static_cast<symbol_map_memo *>(realloc(memos->memos, (memos->count + 1) * sizeof(symbol_map_memo)));
  if (!grown) return;
  memos->memos = grown;
  auto *block = static_cast<unsigned char *>(malloc(memos->last.block_size));
  if (!block) return;
  memcpy(block, state->symbols, memos->last.block_size);
  memos->memos[memos->count] = memos->last;
  memos->memos[memos->count++].block = block;
}

// At the end of an archive recogniser: a map read while detection goes on
// to other vectors is kept for them.  Detection ends at a match of the
// default vector that keeps the archive's own answer (a symbol map, the
// first member of that vector's format) when no vector was named.
void settle_noted_read(zaf_file *archive, bool matched) {
  if (active_memos.file != archive || !active_memos.kept) return;
  auto *memos = static_cast<symbol_map_memos *>(active_memos.kept);
  if (!memos->pending) return;
  bool detection_ends = matched && archive->target_defaulted && archive->target == zaf_default_target &&
                        archive->has_symbol_map && zaf_last_error() != ZAF_E_MEMBER_WRONG_FORMAT;
  if (matched && !detection_ends)
    keep_noted_read(memos, archive);
  else
    memos->pending = false;
}

bool read_symbol_map_at(zaf_file *archive, uint64_t position, size_t *block_size, bool *bsd);

}  // namespace

zaf_archive_memo_scope _zaf_archive_memo_begin(const zaf_file *file) {
  zaf_archive_memo_scope previous = active_memos;
  active_memos = {file, nullptr};
  return previous;
}

void _zaf_archive_memo_end(zaf_archive_memo_scope previous) {
  if (auto *memos = static_cast<symbol_map_memos *>(active_memos.kept)) {
    for (size_t i = 0; i < memos->count; i++) free(memos->memos[i].block);
    free(memos->memos);
    free(memos);
  }
  active_memos = previous;
}

bool _zaf_archive_read_symbol_map(zaf_file *archive) {
  if (!has_state(archive)) return false;
  int64_t here = zaf_io_tell(archive);
  if (here < 0) return false;
  uint64_t position = static_cast<uint64_t>(here);
  size_t block_size = 0;
  bool bsd = false;
  if (active_memos.file != archive) return read_symbol_map_at(archive, position, &block_size, &bsd);
  if (!active_memos.kept) active_memos.kept = calloc(1, sizeof(symbol_map_memos));
  auto *memos = static_cast<symbol_map_memos *>(active_memos.kept);
  if (!memos) return read_symbol_map_at(archive, position, &block_size, &bsd);
  for (size_t i = 0; i < memos->count; i++)
    if (memo_matches(memos->memos[i], archive, position) && replay_memo(archive, memos->memos[i])) return true;
  symbol_map_memo key{};
  key.archive = archive;
  key.from = position;
  key.read_member_header = archive->target->read_member_header;
  key.hdr_read_u32 = archive->target->hdr_read_u32;
  key.error_before = zaf_last_error();
  const zaf_archive_symbol *old_symbols = state_of(archive)->symbols;
  if (!read_symbol_map_at(archive, position, &block_size, &bsd)) return false;
  key.bsd = bsd;
  if (archive->has_symbol_map && block_size && state_of(archive)->symbols != old_symbols)
    note_read(memos, archive, key, block_size);
  return true;
}

namespace {

// Reads the map at position (the archive's position); *block_size receives
// the size of the block a map read into the arena, 0 for none, and *bsd
// whether the map was a BSD one.
bool read_symbol_map_at(zaf_file *archive, uint64_t position, size_t *block_size, bool *bsd_map) {
  *block_size = 0;
  char name[name_field];
  int64_t n = peek_name(archive, position, name);
  if (n == 0) {
    archive->has_symbol_map = 0;
    return true;
  }
  if (n != static_cast<int64_t>(name_field)) return false;

  bool bsd = memcmp(name, bsd_map_name, name_field) == 0 || memcmp(name, bsd_map_slash_name, name_field) == 0;
  if (!bsd && memcmp(name, bsd_name_prefix, bsd_name_prefix_size) == 0 && !bsd_named_map_at(archive, position, name, &bsd))
    return false;
  *bsd_map = bsd;
  if (bsd) return read_bsd_map(archive, block_size);
  if (memcmp(name, sysv_map_name, name_field) == 0) return read_counted_map(archive, 4, block_size);
  if (memcmp(name, map64_name, name_field) == 0) return read_map64(archive, block_size);
  archive->has_symbol_map = 0;
  return true;
}

}  // namespace

bool _zaf_archive_load_map(zaf_file *archive) {
  zaf_archive_state *state = state_of(archive);
  if (!state || !state->map_word) return true;
  const unsigned word = state->map_word;
  const uint64_t count = state->symbol_count;
  const uint64_t string_size = state->map_body_size - count * word;
  // Recognition checked these against the file and the address space.
  const uint64_t total = count * sizeof(zaf_archive_symbol) + string_size + 1;
  const zaf_status error = zaf_last_error();
  const int64_t here = zaf_io_tell(archive);
  if (here < 0) return false;
  if (zaf_io_seek(archive, static_cast<int64_t>(state->map_body_pos), SEEK_SET) != 0) return false;
  zaf_archive_symbol *symbols = read_counted_body(archive, word, count, state->map_body_size, total);
  if (!symbols) {
    if (zaf_last_error() != ZAF_E_MEMORY_EXHAUSTED) fail_unless_system(ZAF_E_FILE_TRUNCATED);
    return false;
  }
  if (zaf_io_seek(archive, here, SEEK_SET) != 0) {
    zaf_pool_release(archive, symbols);
    return false;
  }
  state->symbols = symbols;
  state->map_word = 0;
  zaf_set_error(error);
  return true;
}

bool _zaf_archive_read_map64(zaf_file *archive) {
  size_t block_size;
  return read_map64(archive, &block_size);
}

bool _zaf_archive_read_bsd_map(zaf_file *archive) {
  size_t block_size;
  return read_bsd_map(archive, &block_size);
}

namespace {

bool read_map64(zaf_file *archive, size_t *block_size) {
  *block_size = 0;
  if (!has_state(archive)) return false;
  int64_t here = zaf_io_tell(archive);
  if (here < 0) return false;
  char name[name_field];
  if (peek_name(archive, static_cast<uint64_t>(here), name) != static_cast<int64_t>(name_field)) {
    archive->has_symbol_map = 0;
    return true;
  }
  if (memcmp(name, sysv_map_name, name_field) == 0) return read_counted_map(archive, 4, block_size);
  if (memcmp(name, map64_name, name_field) != 0) {
    archive->has_symbol_map = 0;
    return true;
  }
  return read_counted_map(archive, 8, block_size);
}

bool read_bsd_map(zaf_file *archive, size_t *block_size) {
  *block_size = 0;
  if (!has_state(archive)) return false;
  uint64_t size;
  if (!read_special_header(archive, &size)) return false;
  if (size < 8) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  }
  uint64_t known = zaf_io_file_size(archive);
  if (known && known < size) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return false;
  }
  unsigned char *body = read_block(archive, size);
  if (!body) return false;

  // The byte size of the entry array, the entries {name offset, header
  // position}, the size of the string table, the strings; all in the
  // header byte order.
  uint64_t ranlib_bytes = archive->target->hdr_read_u32(body);
  if (ranlib_bytes % 8 != 0 || ranlib_bytes > size - 8) {
    free(body);
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  uint64_t count = ranlib_bytes / 8;
  uint64_t strings_at = ranlib_bytes + 8;
  uint64_t string_size = size - strings_at;

  // The map's bytes are kept with a NUL after them, so that every name
  // ends inside them.
  uint64_t entry_bytes = count * sizeof(zaf_archive_symbol);  // count <= size / 8
  uint64_t total;
  if (!_zaf_add_ok(entry_bytes, size, &total) || !_zaf_add_ok(total, uint64_t{1}, &total) || total > SIZE_MAX) {
    free(body);
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *symbols = static_cast<zaf_archive_symbol *>(zaf_pool_alloc(archive, total));
  if (!symbols) {
    free(body);
    return false;
  }
  char *copy = reinterpret_cast<char *>(symbols) + entry_bytes;
  memcpy(copy, body, size + 1);
  free(body);

  for (uint64_t i = 0; i < count; i++) {
    const char *entry = copy + 4 + i * 8;
    uint64_t name_offset = archive->target->hdr_read_u32(entry);
    if (name_offset >= string_size) {
      zaf_pool_release(archive, symbols);
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
      return false;
    }
    symbols[i].name = copy + strings_at + name_offset;
    symbols[i].position = archive->target->hdr_read_u32(entry + 4);
  }

  if (!install_map(archive, symbols, count)) return false;
  *block_size = static_cast<size_t>(total);
  return true;
}

}  // namespace

// ---- The long-name table ------------------------------------------------------------------------------------

bool _zaf_archive_read_long_names(zaf_file *archive) {
  if (!has_state(archive)) return false;
  zaf_archive_state *state = state_of(archive);
  char name[name_field];
  if (peek_name(archive, state->first_member_pos, name) != static_cast<int64_t>(name_field)) return true;
  if (memcmp(name, gnu_long_names_name, name_field) != 0 && memcmp(name, coff_long_names_name, name_field) != 0) {
    state->long_names = nullptr;
    state->long_names_size = 0;
    return true;
  }

  uint64_t size;
  if (!read_special_header(archive, &size)) return false;
  uint64_t known = zaf_io_file_size(archive);
  if (size == UINT64_MAX || (known && known < size)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  }
  unsigned char *body = read_block(archive, size);
  char *table = body ? static_cast<char *>(zaf_pool_alloc(archive, size + 1)) : nullptr;
  if (!table) {
    free(body);
    fail_unless_system(ZAF_E_ARCHIVE_MALFORMED);
    return false;
  }
  memcpy(table, body, size + 1);
  free(body);

  // Every newline ends a name; a '/' before it is where the name ends.
  // Backslashes in thin archives' paths become slashes.
  for (uint64_t i = 0; i < size; i++) {
    if (table[i] == '\\') {
      table[i] = '/';
    } else if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    }
  }

  uint64_t next;
  if (!even_position_here(archive, &next)) {
    zaf_pool_release(archive, table);
    return false;
  }
  state->long_names = table;
  state->long_names_size = size;
  state->first_member_pos = next;
  return true;
}

// ---- Member headers ------------------------------------------------------------------------------------------

namespace {

// Reads the 60 bytes of a member header.  Nothing left at all, or nothing
// but the '\n' padding some writers leave at the end, is the end of the
// archive (ZAF_E_NO_MORE_MEMBERS); any other part of a header means the
// file was cut short (ZAF_E_FILE_TRUNCATED).
bool read_header_bytes(zaf_file *archive, char (&header)[header_size]) {
  if (zaf_last_error() == ZAF_E_SYSCALL) zaf_set_error(ZAF_E_OK);
  int64_t got = zaf_io_read(header, header_size, archive);
  if (got == static_cast<int64_t>(header_size)) return true;
  bool padding_only = true;
  for (int64_t i = 0; i < got; i++) padding_only = padding_only && header[i] == '\n';
  fail_unless_system(padding_only ? ZAF_E_NO_MORE_MEMBERS : ZAF_E_FILE_TRUNCATED);
  return false;
}

}  // namespace

zaf_member_info *_zaf_read_member_header_mag(zaf_file *archive, const char *magic) {
  char header[header_size];
  if (!read_header_bytes(archive, header)) return nullptr;
  if (memcmp(header + terminator_at, terminator, 2) != 0 &&
      !(magic && memcmp(header + terminator_at, magic, 2) == 0)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return nullptr;
  }
  uint64_t size;
  if (!parse_field(header, size_field, 10, &size)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return nullptr;
  }

  const zaf_archive_state *state = state_of(archive);
  size_t limit = archive->target->archive_name_limit;
  if (limit > name_field) limit = name_field;
  const char *name = nullptr;  // a name that lives in the long-name table
  const char *inline_name = header;
  size_t name_length = 0;
  unsigned char *bsd_name = nullptr;
  uint64_t origin = 0;
  uint64_t extra = 0;

  if ((header[0] == '/' || (header[0] == ' ' && !memchr(header, '/', limit))) && state && state->long_names) {
    // An offset into the long-name table; in a thin archive ":M" may follow,
    // the member's header position inside the nested archive named there.
    uint64_t offset;
    size_t used;
    if (!parse_digits(header + 1, name_field - 1, 10, &offset, &used) || offset >= state->long_names_size) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
      return nullptr;
    }
    size_t after = 1 + used;
    if (archive->thin_archive && after < name_field && header[after] == ':' &&
        !parse_digits(header + after + 1, name_field - after - 1, 10, &origin, &used)) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
      return nullptr;
    }
    name = state->long_names + offset;
  } else if (memcmp(header, bsd_name_prefix, bsd_name_prefix_size) == 0 &&
             static_cast<unsigned>(header[bsd_name_prefix_size] - '0') < 10) {
    // "#1/L": the L bytes of the name come first in the data.
    uint64_t length;
    size_t used;
    uint64_t known = zaf_io_file_size(archive);
    if (!parse_digits(header + bsd_name_prefix_size, name_field - bsd_name_prefix_size, 10, &length, &used) ||
        length > size || (known && length > known)) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
      return nullptr;
    }
    bsd_name = read_block(archive, length);
    if (!bsd_name) {
      // The header promised these bytes: a file that ends before them was
      // cut short.
      if (zaf_last_error() != ZAF_E_MEMORY_EXHAUSTED) fail_unless_system(ZAF_E_FILE_TRUNCATED);
      return nullptr;
    }
    inline_name = reinterpret_cast<const char *>(bsd_name);
    name_length = strnlen(inline_name, length);
    size -= length;
    extra = length;
  } else {
    // An inline name ends at the first NUL, else at the first '/', else at
    // the first space, within the limit; else it fills the limit.
    const void *end = memchr(header, '\0', limit);
    if (!end) end = memchr(header, '/', limit);
    if (!end) end = memchr(header, ' ', limit);
    name_length = end ? static_cast<size_t>(static_cast<const char *>(end) - header) : limit;
  }

  // One block: the record, the header copy, an inline or BSD name.
  size_t own_name = name ? 0 : name_length + 1;
  // Every byte is set below: the record's fields here, the header and the
  // name by their copies.
  auto *info = static_cast<zaf_member_info *>(zaf_heap_alloc(sizeof(zaf_member_info) + header_size + own_name));
  if (!info) {
    free(bsd_name);
    return nullptr;
  }
  *info = {};
  info->header = reinterpret_cast<char *>(info + 1);
  memcpy(info->header, header, header_size);
  if (!name) {
    char *copy = info->header + header_size;
    memcpy(copy, inline_name, name_length);
    copy[name_length] = '\0';
    name = copy;
  }
  free(bsd_name);
  info->name = name;
  info->parsed_size = size;
  info->extra_size = extra;
  info->origin = origin;
  return info;
}

zaf_member_info *_zaf_archive_read_member_header(zaf_file *archive) {
  return _zaf_read_member_header_mag(archive, nullptr);
}

// ---- The member cache ----------------------------------------------------------------------------------------

namespace {

uint32_t member_cache_hash(const void *entry) {
  return static_cast<uint32_t>(static_cast<const zaf_member_cache_entry *>(entry)->position);
}

int member_cache_equal(const void *entry, const void *key) {
  return static_cast<const zaf_member_cache_entry *>(entry)->position ==
         static_cast<const zaf_member_cache_entry *>(key)->position;
}

zaf_file *cached_member(zaf_file *archive, uint64_t position) {
  const zaf_archive_state *state = state_of(archive);
  if (!state || !state->member_cache || position >= state->member_cache_end) return nullptr;
  zaf_member_cache_entry key = {position, nullptr};
  auto *entry = static_cast<zaf_member_cache_entry *>(open_hashtab_find(state->member_cache, &key));
  if (!entry) return nullptr;
  entry->member->hide_symbols = archive->hide_symbols;
  return entry->member;
}

}  // namespace

bool _zaf_add_member_to_cache(zaf_file *archive, uint64_t position, zaf_file *member) {
  zaf_archive_state *state = state_of(archive);
  if (!state->member_cache) {
    state->member_cache = open_hashtab_new(member_cache_slots, member_cache_hash, member_cache_equal, nullptr,
                                           calloc, free);
    if (!state->member_cache) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
  }
  auto *entry = zaf_pool_new<zaf_member_cache_entry>(archive, 1);
  if (!entry) return false;
  *entry = {position, member};
  // Nothing at or beyond the end has been cached: such an entry takes the
  // first free slot.
  open_hashtab_mode mode = position >= state->member_cache_end ? OPEN_HASHTAB_ADD_ABSENT : OPEN_HASHTAB_FIND_OR_ADD;
  void **slot = open_hashtab_slot_hashed(state->member_cache, entry, member_cache_hash(entry), mode);
  if (!slot) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  *slot = entry;
  if (position >= state->member_cache_end) state->member_cache_end = position + 1;
  member->member_info->parent_cache = state->member_cache;
  member->member_info->key = position;
  member->member_info->cache_slot = static_cast<size_t>(slot - state->member_cache->slots);
  return true;
}

// ---- Opening members ----------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t inherited_compression = ZAF_FILE_COMPRESS | ZAF_FILE_DECOMPRESS | ZAF_FILE_GABI_COMPRESS;

// A thin archive's member name as a path: an absolute name as it is, any
// other relative to the archive's directory.  A heap string, or null.
char *thin_member_path(const zaf_file *archive, const char *name) {
  size_t directory = 0;
  if (name[0] != '/' && archive->path) {
    if (const char *slash = strrchr(archive->path, '/')) directory = static_cast<size_t>(slash - archive->path) + 1;
  }
  size_t length = strlen(name);
  auto *path = static_cast<char *>(zaf_heap_alloc(directory + length + 1));
  if (!path) return nullptr;
  memcpy(path, archive->path, directory);
  memcpy(path + directory, name, length + 1);
  return path;
}

// Opens a file that a thin archive names, for reading with the archive's
// vector (the default one when the archive's was defaulted).  Only a
// regular file is opened: anything else fails as a file that cannot be
// opened (ZAF_E_SYSCALL), so that a FIFO or a device cannot stall the
// reader.
zaf_file *open_thin_file(const zaf_file *archive, const char *path) {
  const char *target = archive->target_defaulted ? "default" : archive->target->target_name;
  struct stat st;
  const int fd = _zaf_open_for_reading(path, true, &st);
  if (fd < 0) return nullptr;
  zaf_file *file = zaf_fdopenr(path, target, fd);
  // Opened by name: the cache may close the stream and open it again.
  if (file) file->cacheable = 1;
  return file;
}

// Makes file a file that the thin archive opened.
void adopt_thin_file(zaf_file *archive, zaf_file *file) {
  file->from_lto = archive->from_lto;
  file->hide_symbols = archive->hide_symbols;
  file->container = archive;
}

// The nested archive of a thin archive that path names: one opened before,
// or opened and detected now.  A nested thin archive is refused, so that
// thin archives cannot lead through one another without end.
zaf_file *nested_archive(zaf_file *archive, const char *path) {
  zaf_file *nested = archive->nested_archives;
  while (nested && !(nested->path && strcmp(nested->path, path) == 0)) nested = nested->next_member;
  if (!nested) {
    nested = open_thin_file(archive, path);
    if (!nested) return nullptr;
    adopt_thin_file(archive, nested);
    nested->next_member = archive->nested_archives;
    archive->nested_archives = nested;
  }
  if (!zaf_identify_format(nested, ZAF_FORMAT_ARCHIVE)) return nullptr;
  if (nested->thin_archive) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return nullptr;
  }
  return nested;
}

// The member of a thin archive whose header the archive has just read.
zaf_file *open_thin_member(zaf_file *archive, zaf_member_info *info, zaf_link_params *params) {
  char *path = thin_member_path(archive, info->name);
  if (!path) return nullptr;
  zaf_file *member = nullptr;
  if (info->origin > 0) {
    // A member of an ordinary archive that the thin archive names.
    if (archive->path && strcmp(path, archive->path) == 0) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    } else if (zaf_file *nested = nested_archive(archive, path)) {
      member = _zaf_archive_member_at(nested, info->origin, params);
      if (member) {
        int64_t here = zaf_io_tell(archive);
        member->proxy_origin = here < 0 ? 0 : static_cast<uint64_t>(here);
        member->flags |= archive->flags & inherited_compression;
        member->restore_zdebug_names = archive->restore_zdebug_names;
      }
    }
  } else {
    zaf_set_error(ZAF_E_OK);
    member = open_thin_file(archive, path);
    if (member) {
      adopt_thin_file(archive, member);
    } else if (zaf_last_error() == ZAF_E_OK) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    } else if (params) {
      params->callbacks->error_message("%F%P: %pB(%s): error opening thin archive member: %E\n", archive, path);
    }
  }
  free(path);
  return member;
}

}  // namespace

zaf_file *_zaf_open_member_at(zaf_file *archive, uint64_t position, zaf_link_params *params) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
    return nullptr;
  }
  if (zaf_io_seek(archive, static_cast<int64_t>(position), SEEK_SET) != 0) return nullptr;
  zaf_member_info *info = archive->target->read_member_header(archive);
  if (!info) return nullptr;

  zaf_file *member;
  if (archive->thin_archive) {
    member = open_thin_member(archive, info, params);
    // A member of a nested archive is that archive's, with a record of its own.
    if (!member || info->origin > 0) {
      free(info);
      return member;
    }
  } else {
    member = _zaf_new_contained_file(archive);
    if (!member) {
      free(info);
      return nullptr;
    }
  }

  int64_t here = zaf_io_tell(archive);
  if (here < 0) {
    free(info);
    (void)zaf_close_without_write(member);
    return nullptr;
  }
  member->proxy_origin = static_cast<uint64_t>(here);
  member->member_info = info;
  if (!archive->thin_archive) {
    member->origin = static_cast<uint64_t>(here);
    if (!zaf_assign_file_name(member, info->name)) {
      (void)zaf_close_without_write(member);
      return nullptr;
    }
  }
  member->flags |= archive->flags & inherited_compression;
  member->restore_zdebug_names = archive->restore_zdebug_names;
  member->linker_input = archive->linker_input;
  if (!archive->no_member_cache && !_zaf_add_member_to_cache(archive, position, member)) {
    (void)zaf_close_without_write(member);
    return nullptr;
  }
  return member;
}

zaf_file *_zaf_archive_member_at(zaf_file *archive, uint64_t position, zaf_link_params *params) {
  if (zaf_file *member = cached_member(archive, position)) return member;
  return _zaf_open_member_at(archive, position, params);
}

zaf_file *_zaf_archive_member_at_index(zaf_file *archive, uint64_t index) {
  const zaf_archive_state *state = state_of(archive);
  if (!state || index >= state->symbol_count) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  if (!_zaf_archive_load_map(archive)) return nullptr;
  return _zaf_archive_member_at(archive, state->symbols[index].position, nullptr);
}

zaf_file *_zaf_archive_next_member(zaf_file *archive, zaf_file *previous) {
  const zaf_archive_state *state = state_of(archive);
  if (!state) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  uint64_t position = state->first_member_pos;
  if (previous) {
    if (archive->thin_archive) {
      position = previous->proxy_origin;
    } else if (!previous->member_info) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return nullptr;
    } else if (!_zaf_add_ok(previous->proxy_origin, previous->member_info->parsed_size, &position) ||
               !_zaf_add_ok(position, position & 1, &position)) {
      zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
      return nullptr;
    }
  }
  return _zaf_archive_member_at(archive, position, nullptr);
}

zaf_file *zaf_archive_next_member(zaf_file *archive, zaf_file *previous) {
  if (archive->format != ZAF_FORMAT_ARCHIVE || archive->direction == ZAF_DIRECTION_WRITE) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->next_member(archive, previous);
}

// ---- Recognition ----------------------------------------------------------------------------------------

namespace {

// With the default vector, an archive whose first member is an object of
// another format is only a fallback for detection: the member is detected
// with the archive's vector first, and ZAF_E_MEMBER_WRONG_FORMAT marks
// another answer.
void check_first_member(zaf_file *archive) {
  uint32_t no_cache = archive->no_member_cache;
  archive->no_member_cache = 1;
  zaf_set_error(ZAF_E_OK);
  zaf_file *first = zaf_archive_next_member(archive, nullptr);
  archive->no_member_cache = no_cache;
  if (!first) return;
  first->target_defaulted = 0;
  bool other_format = zaf_identify_format(first, ZAF_FORMAT_OBJECT) && first->target != archive->target;
  (void)zaf_close_without_write(first);
  if (other_format) zaf_set_error(ZAF_E_MEMBER_WRONG_FORMAT);
}

}  // namespace

zaf_cleanup_fn _zaf_archive_recognise(zaf_file *file) {
  // Detection tries vector after vector on the same file: start clean.
  file->thin_archive = 0;
  file->has_symbol_map = 0;
  zaf_set_error(ZAF_E_OK);

  char magic[magic_size];
  if (!read_all(file, magic, magic_size)) {
    fail_unless_system(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }
  if (memcmp(magic, thin_magic, magic_size) == 0) {
    file->thin_archive = 1;
  } else if (memcmp(magic, archive_magic, magic_size) != 0) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }

  auto *state = zaf_pool_new<zaf_archive_state>(file, 1);
  if (!state) {
    file->thin_archive = 0;
    return nullptr;
  }
  state->first_member_pos = magic_size;
  file->format_data = state;
  if (!file->target->read_symbol_map(file) || !file->target->read_long_names(file)) {
    fail_unless_system(ZAF_E_WRONG_FORMAT);
    settle_noted_read(file, false);
    file->format_data = nullptr;
    file->thin_archive = 0;
    file->has_symbol_map = 0;
    zaf_pool_release(file, state);
    return nullptr;
  }
  if (file->target_defaulted && file->has_symbol_map) check_first_member(file);
  settle_noted_read(file, true);
  return _zaf_generic_no_cleanup;
}

bool _zaf_archive_prefix_refused(zaf_file *file, const unsigned char *prefix, uint64_t *position) {
  static_assert(magic_size <= zaf_detect_prefix_size);
  if (memcmp(prefix, thin_magic, magic_size) == 0 || memcmp(prefix, archive_magic, magic_size) == 0) return false;
  file->thin_archive = 0;
  file->has_symbol_map = 0;
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  *position = magic_size;
  return true;
}

bool _zaf_archive_setup_empty(zaf_file *file) {
  auto *state = zaf_pool_new<zaf_archive_state>(file, 1);
  if (!state) return false;
  file->format_data = state;
  return true;
}

// ---- Symbol-map walks, member status, handles for writing ------------------------------------------------------------

int64_t zaf_archive_next_symbol(zaf_file *archive, int64_t previous, zaf_archive_symbol *out) {
  const zaf_archive_state *state = state_of(archive);
  if (!archive->has_symbol_map || archive->format != ZAF_FORMAT_ARCHIVE || !state) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  if (previous < -1 || previous == INT64_MAX || !_zaf_archive_load_map(archive)) return -1;
  int64_t next = previous + 1;
  if (static_cast<uint64_t>(next) >= state->symbol_count) return -1;
  *out = state->symbols[next];
  return next;
}

int _zaf_generic_member_stat(zaf_file *member, struct stat *buffer) {
  if (!member->member_info) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  const char *header = member->member_info->header;
  if (!header) return -1;
  int64_t date, uid, gid, mode;
  if (!parse_signed_field(header, date_field, 10, &date) || !parse_signed_field(header, uid_field, 10, &uid) ||
      !parse_signed_field(header, gid_field, 10, &gid) || !parse_signed_field(header, mode_field, 8, &mode))
    return -1;
  memset(buffer, 0, sizeof *buffer);
  buffer->st_mtime = static_cast<time_t>(date);
  buffer->st_uid = static_cast<uid_t>(uid);
  buffer->st_gid = static_cast<gid_t>(gid);
  buffer->st_mode = static_cast<mode_t>(mode);
  buffer->st_size = static_cast<off_t>(member->member_info->parsed_size);
  return 0;
}

zaf_file *zaf_new_archive_element(zaf_file *archive) { return _zaf_new_contained_file(archive); }

bool zaf_set_archive_head(zaf_file *archive, zaf_file *first) {
  archive->first_member = first;
  return true;
}

// ---- Closing ----------------------------------------------------------------------------------------------------------

namespace {

// Closes the member of one cache slot; the member's own closing empties
// the slot.
int close_cached_member(void **slot, void *) {
  auto *entry = static_cast<zaf_member_cache_entry *>(*slot);
  (void)zaf_close_without_write(entry->member);
  return 1;
}

// Takes a member out of the cache of the archive that holds it.
void leave_member_cache(zaf_file *member) {
  zaf_member_info *info = member->member_info;
  if (!info || !info->parent_cache) return;
  open_hashtab *cache = info->parent_cache;
  // The slot the member was put in holds it still unless the table has
  // been rebuilt since; else it is looked up by its key.
  void **slot = nullptr;
  if (info->cache_slot < cache->size) {
    void *held = cache->slots[info->cache_slot];
    if (held != OPEN_HASHTAB_EMPTY && held != OPEN_HASHTAB_DELETED &&
        static_cast<zaf_member_cache_entry *>(held)->member == member)
      slot = &cache->slots[info->cache_slot];
  }
  if (!slot) {
    zaf_member_cache_entry key = {info->key, nullptr};
    slot = open_hashtab_slot(cache, &key, OPEN_HASHTAB_FIND_ONLY);
  }
  bool mine = slot && static_cast<zaf_member_cache_entry *>(*slot)->member == member;
  ZAF_ASSERT(mine);
  if (mine) open_hashtab_clear_slot(cache, slot);
  info->parent_cache = nullptr;
}

}  // namespace

bool _zaf_generic_on_close(zaf_file *file) {
  if (file->format == ZAF_FORMAT_ARCHIVE) {
    if (file->direction & ZAF_DIRECTION_WRITE) {
      // The members go newest first: the C library finds a stream it
      // closes by walking its list of open streams from the newest, so
      // closing thousands of members oldest first would take quadratic time.
      zaf_file *newest = nullptr;
      while (zaf_file *member = file->first_member) {
        file->first_member = member->next_member;
        member->next_member = newest;
        newest = member;
      }
      while (zaf_file *member = newest) {
        newest = member->next_member;
        member->next_member = nullptr;
        (void)zaf_close_without_write(member);
      }
    }
    while (zaf_file *nested = file->nested_archives) {
      file->nested_archives = nested->next_member;
      (void)zaf_close_without_write(nested);
    }
    if (zaf_archive_state *state = state_of(file); state && state->member_cache) {
      open_hashtab_walk_fixed(state->member_cache, close_cached_member, nullptr);
      open_hashtab_free(state->member_cache);
      state->member_cache = nullptr;
    }
    if (file->plugin_fd >= 0) {
      (void)close(file->plugin_fd);
      file->plugin_fd = -1;
    }
  }
  leave_member_cache(file);
  if (file->linker_output && file->link_symtab) file->link_symtab->free_fn(file);
  return true;
}
