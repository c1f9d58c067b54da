// Line-number programs: the header, the directory and file tables, and the
// rows of every sequence, kept for lookup by bisection.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/splay.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/libzaf.h"

namespace {

bool line_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool line_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  _zaf_vreport_error(format, args);
  va_end(args);
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

bool add_dir_entry(dwarf2_line_table *table, const char *name, uint64_t, uint64_t, uint64_t) {
  return _zaf_dwarf2_line_add_dir(table, name);
}

// (address, op_index) of a row against another: negative when a is below b.
int row_compare(const dwarf2_line_row *a, const dwarf2_line_row *b) {
  if (a->address != b->address) return a->address < b->address ? -1 : 1;
  if (a->op_index != b->op_index) return a->op_index < b->op_index ? -1 : 1;
  return 0;
}

// Puts the rows of the open sequence in ascending order once they are all
// in: the rows that came in below the highest row held then took their
// place after every lower row and before every row of their own address
// (and op_index) that came in before them.  An end row stays last.
void order_rows(dwarf2_line_table *table) {
  if (!table->open_unordered) return;
  table->open_unordered = false;
  dwarf2_line_row *rows = table->open_rows;
  uint32_t count = table->open_count;
  if (count > 0 && rows[count - 1].end_sequence) count--;
  // Newest first, then a stable sort: of equal rows the newest comes first.
  std::reverse(rows, rows + count);
  std::stable_sort(rows, rows + count,
                   [](const dwarf2_line_row &a, const dwarf2_line_row &b) { return row_compare(&a, &b) < 0; });
}

// The largest and smallest fields of the rows a sequence keeps.
struct row_bounds {
  uint64_t low_address = UINT64_MAX, high_address = 0;
  uint32_t low_line = UINT32_MAX, high_line = 0, column = 0, file = 0, discriminator = 0;
  void take(const dwarf2_line_row &r) {
    low_address = std::min(low_address, r.address);
    high_address = std::max(high_address, r.address);
    low_line = std::min(low_line, r.line);
    high_line = std::max(high_line, r.line);
    column = std::max(column, r.column);
    file = std::max(file, r.file);
    discriminator = std::max(discriminator, r.discriminator);
  }
};

// The byte stream of an open sequence whose rows come in ascending order:
// each row as a byte of flags, its address and line less those of the row
// before it (a zero row before the first) as signed LEB128 numbers, then
// the op_index, file, column and discriminator the flags say it gives
// (the others are 0, or the file and column of the row before it).
enum : unsigned char {
  STREAM_END = 1,
  STREAM_OP_INDEX = 2,
  STREAM_FILE = 4,
  STREAM_COLUMN = 8,
  STREAM_DISCRIMINATOR = 16,
};
// The most bytes one row takes.
constexpr size_t STREAM_ROW_MAX = 1 + 10 + 10 + 1 + 5 + 5 + 5;
// The rows a sequence holds in full before it turns into a stream.
constexpr uint32_t STREAM_AFTER = 4096;

unsigned char *put_sleb(unsigned char *p, int64_t value) {
  if (value >= -64 && value < 64) {
    *p++ = static_cast<unsigned char>(value & 0x7f);
    return p;
  }
  for (;;) {
    auto byte = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    if ((value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40))) {
      *p++ = byte;
      return p;
    }
    *p++ = byte | 0x80;
  }
}

unsigned char *put_uleb(unsigned char *p, uint32_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<unsigned char>(value);
  return p;
}

// A LEB128 number of the stream, signed or not.
uint64_t get_leb(const unsigned char **cursor, bool is_signed) {
  const unsigned char *p = *cursor;
  uint64_t value = 0;
  unsigned shift = 0;
  unsigned char byte;
  do {
    byte = *p++;
    if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
    shift += 7;
  } while (byte & 0x80);
  if (is_signed && shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
  *cursor = p;
  return value;
}
inline int64_t get_sleb(const unsigned char **cursor) {
  unsigned char byte = **cursor;
  if (byte < 0x80) {
    ++*cursor;
    return static_cast<int64_t>(uint64_t{byte} << 57) >> 57;
  }
  return static_cast<int64_t>(get_leb(cursor, true));
}
inline uint32_t get_uleb(const unsigned char **cursor) {
  unsigned char byte = **cursor;
  if (byte < 0x80) {
    ++*cursor;
    return byte;
  }
  return static_cast<uint32_t>(get_leb(cursor, false));
}

unsigned char *encode_row(unsigned char *p, const dwarf2_line_row &row, const dwarf2_line_row &before) {
  unsigned char flags = (row.end_sequence ? STREAM_END : 0) | (row.op_index ? STREAM_OP_INDEX : 0) |
                        (row.file != before.file ? STREAM_FILE : 0) |
                        (row.column != before.column ? STREAM_COLUMN : 0) |
                        (row.discriminator ? STREAM_DISCRIMINATOR : 0);
  *p++ = flags;
  p = put_sleb(p, static_cast<int64_t>(row.address - before.address));
  p = put_sleb(p, int64_t{row.line} - int64_t{before.line});
  if (flags & STREAM_OP_INDEX) *p++ = row.op_index;
  if (flags & STREAM_FILE) p = put_uleb(p, row.file);
  if (flags & STREAM_COLUMN) p = put_uleb(p, row.column);
  if (flags & STREAM_DISCRIMINATOR) p = put_uleb(p, row.discriminator);
  return p;
}

// The row at *cursor after the row before (whose fields it replaces).
inline void decode_row(const unsigned char **cursor, dwarf2_line_row *row) {
  unsigned char flags = *(*cursor)++;
  row->address += static_cast<uint64_t>(get_sleb(cursor));
  row->line = static_cast<uint32_t>(int64_t{row->line} + get_sleb(cursor));
  row->op_index = flags & STREAM_OP_INDEX ? *(*cursor)++ : 0;
  if (flags & STREAM_FILE) row->file = get_uleb(cursor);
  if (flags & STREAM_COLUMN) row->column = get_uleb(cursor);
  row->discriminator = flags & STREAM_DISCRIMINATOR ? get_uleb(cursor) : 0;
  row->end_sequence = flags & STREAM_END;
}

// Room in the stream for one more row; false when memory is short.
bool stream_room(dwarf2_line_table *table) {
  if (table->open_stream_capacity - table->open_stream_size >= STREAM_ROW_MAX) return true;
  size_t capacity = table->open_stream_capacity ? table->open_stream_capacity * 2 : 4096;
  auto *grown = static_cast<unsigned char *>(zaf_heap_resize(table->open_stream, capacity));
  if (!grown) return false;
  table->open_stream = grown;
  table->open_stream_capacity = capacity;
  return true;
}

// Puts a row after the rows of the stream, which has room for it.
void stream_append(dwarf2_line_table *table, const dwarf2_line_row &row) {
  table->open_previous = table->open_last;
  table->open_last_at = table->open_stream_size;
  table->open_stream_size =
      static_cast<size_t>(encode_row(table->open_stream + table->open_last_at, row, table->open_previous) -
                          table->open_stream);
  table->open_last = row;
  table->open_count++;
}

// Turns the full rows, which are in order, into a stream; false when memory
// is short (the rows are left as they were).
bool rows_to_stream(dwarf2_line_table *table) {
  uint32_t count = table->open_count;
  table->open_count = 0;
  table->open_stream_size = 0;
  table->open_last = {};
  for (uint32_t i = 0; i < count; i++) {
    if (!stream_room(table)) {
      table->open_count = count;
      table->open_stream_size = 0;
      return false;
    }
    stream_append(table, table->open_rows[i]);
  }
  table->open_streaming = true;
  return true;
}

// Turns the stream into full rows; false when memory is short.
bool stream_to_rows(dwarf2_line_table *table) {
  uint32_t count = table->open_count;
  if (count >= table->open_capacity) {
    if (count > UINT32_MAX / 2) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    uint32_t capacity = table->open_capacity ? table->open_capacity : 8;
    while (capacity <= count) capacity *= 2;
    auto *grown =
        static_cast<dwarf2_line_row *>(zaf_heap_resize(table->open_rows, size_t{capacity} * sizeof(dwarf2_line_row)));
    if (!grown) return false;
    table->open_rows = grown;
    table->open_capacity = capacity;
  }
  const unsigned char *p = table->open_stream;
  dwarf2_line_row row{};
  for (uint32_t i = 0; i < count; i++) {
    decode_row(&p, &row);
    table->open_rows[i] = row;
  }
  table->open_top = count - 1;
  table->open_streaming = false;
  table->open_stream_size = 0;
  return true;
}

// Calls keep with each row the open sequence keeps, in order (the rows are
// in place: streamed, or full rows ordered): every row but one that says
// what the row kept before it says (its column aside), which that row then
// answers for with the same answer.  The first and last rows stay, so the
// sequence keeps its extent.
template <typename Keep>
void each_kept_row(const dwarf2_line_table *table, Keep keep) {
  uint32_t count = table->open_count;
  const unsigned char *p = table->open_stream;
  dwarf2_line_row row{}, kept{};
  for (uint32_t i = 0; i < count; i++) {
    if (table->open_streaming)
      decode_row(&p, &row);
    else
      row = table->open_rows[i];
    if (count >= 3 && i > 0 && i + 1 < count && !kept.end_sequence && !row.end_sequence && kept.line == row.line &&
        kept.discriminator == row.discriminator && kept.file == row.file)
      continue;
    keep(row);
    kept = row;
  }
}

unsigned bit_length(uint64_t value) { return value ? 64 - static_cast<unsigned>(__builtin_clzll(value)) : 0; }

// Sets the width bits (at most 64) at bit position at of zeroed bits to the
// low bits of value, as dwarf2_bits_at reads them; the bits have room for
// two loads after the byte of at.
void put_bits(unsigned char *bits, uint64_t at, unsigned width, uint64_t value) {
  if (width == 0) return;
  if (width < 64) value &= (uint64_t{1} << width) - 1;
  unsigned char *p = bits + (at >> 3);
  unsigned shift = static_cast<unsigned>(at & 7);
  dwarf2_put_bits_word(p, dwarf2_bits_word(p) | value << shift);
  if (shift + width > 64) p[8] |= static_cast<unsigned char>(value >> (64 - shift));
}

// Room in the table's row bits for bits more, and the padding reads need.
bool room_for_bits(dwarf2_line_table *table, uint64_t bits) {
  uint64_t need = (table->row_bits_size + bits + 7) / 8 + DWARF2_ROW_BITS_PADDING;
  if (table->row_bits_bulk) {
    // Kept rows never grow in place: they go back to the heap first.
    auto *copy = static_cast<unsigned char *>(zaf_heap_alloc(table->row_bits_capacity));
    if (!copy) return false;
    memcpy(copy, table->row_bits, table->row_bits_capacity);
    table->row_bits = copy;
    table->row_bits_bulk = false;
  }
  if (need > table->row_bits_capacity) {
    uint64_t capacity = table->row_bits_capacity ? table->row_bits_capacity : 64;
    while (capacity < need) capacity *= 2;
    auto *grown = static_cast<unsigned char *>(zaf_heap_resize(table->row_bits, capacity));
    if (!grown) return false;
    table->row_bits = grown;
    table->row_bits_capacity = capacity;
  }
  // Rows are put by or-ing them in: the bytes they take are zeroed first,
  // and only those (room left over is never touched).
  if (need > table->row_bits_zeroed) {
    memset(table->row_bits + table->row_bits_zeroed, 0, need - table->row_bits_zeroed);
    table->row_bits_zeroed = need;
  }
  return true;
}

// Ends the open sequence: its rows in order, without repeats, packed into
// a new sequence of the table; false when memory is short.
bool close_sequence(dwarf2_line_table *table) {
  order_rows(table);
  row_bounds bounds;
  uint32_t count = 0;
  dwarf2_line_row last{};
  each_kept_row(table, [&](const dwarf2_line_row &r) {
    bounds.take(r);
    count++;
    last = r;
  });
  if (table->sequence_count == table->sequence_capacity) {
    uint32_t capacity = table->sequence_capacity ? table->sequence_capacity * 2 : 4;
    if (capacity < table->sequence_capacity) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    auto *grown = static_cast<dwarf2_row_sequence *>(
        zaf_heap_resize(table->sequences, size_t{capacity} * sizeof(dwarf2_row_sequence)));
    if (!grown) return false;
    table->sequences = grown;
    table->sequence_capacity = capacity;
  }
  dwarf2_row_sequence seq{};
  seq.low = table->open_low;
  seq.position = table->sequence_count;
  seq.row_count = count;
  seq.last_address = last.address;
  seq.last_op_index = last.op_index;
  seq.ended = last.end_sequence;
  uint64_t low_address = bounds.low_address, high_address = bounds.high_address;
  uint32_t low_line = bounds.low_line, high_line = bounds.high_line, column = bounds.column, file = bounds.file,
           discriminator = bounds.discriminator;
  seq.address_base = low_address;
  seq.line_base = low_line;
  seq.widths[DWARF2_ROW_ADDRESS] = static_cast<uint8_t>(bit_length(high_address - low_address));
  seq.widths[DWARF2_ROW_LINE] = static_cast<uint8_t>(bit_length(high_line - low_line));
  seq.widths[DWARF2_ROW_COLUMN] = static_cast<uint8_t>(bit_length(column));
  seq.widths[DWARF2_ROW_FILE] = static_cast<uint8_t>(bit_length(file));
  seq.widths[DWARF2_ROW_DISCRIMINATOR] = static_cast<uint8_t>(bit_length(discriminator));
  unsigned width = 0;
  for (uint8_t w : seq.widths) width += w;
  seq.row_width = static_cast<uint8_t>(width);
  if (!room_for_bits(table, uint64_t{width} * count)) return false;
  seq.bits = table->row_bits_size;
  uint64_t at = seq.bits;
  if (width < 64) {
    // A row's fields fit one word: each is put in its place in it, and the
    // word in the bits at once.
    unsigned shifts[DWARF2_ROW_FIELDS];
    unsigned shift = 0;
    for (unsigned f = 0; f < DWARF2_ROW_FIELDS; f++) {
      shifts[f] = shift;
      shift += seq.widths[f];
    }
    each_kept_row(table, [&](const dwarf2_line_row &r) {
      // Every value fits its width: the widths were taken from the largest.
      uint64_t word = (r.address - low_address) << shifts[DWARF2_ROW_ADDRESS] |
                      uint64_t{r.line - low_line} << shifts[DWARF2_ROW_LINE] |
                      uint64_t{r.column} << shifts[DWARF2_ROW_COLUMN] | uint64_t{r.file} << shifts[DWARF2_ROW_FILE] |
                      uint64_t{r.discriminator} << shifts[DWARF2_ROW_DISCRIMINATOR];
      put_bits(table->row_bits, at, width, word);
      at += width;
    });
  } else {
    each_kept_row(table, [&](const dwarf2_line_row &r) {
      const uint64_t values[DWARF2_ROW_FIELDS] = {r.address - low_address, r.line - low_line, r.column, r.file,
                                                  r.discriminator};
      for (unsigned f = 0; f < DWARF2_ROW_FIELDS; f++) {
        put_bits(table->row_bits, at, seq.widths[f], values[f]);
        at += seq.widths[f];
      }
    });
  }
  table->row_bits_size = at;
  table->sequences[table->sequence_count++] = seq;
  table->open_count = 0;
  table->open_unordered = false;
  table->open_streaming = false;
  table->open_stream_size = 0;
  return true;
}

// The file slot of a path of the table: 0 for none, 1 for "<unknown>",
// then the paths by index.
uint32_t path_slot(const dwarf2_line_table *table, uint64_t number) {
  uint64_t index = table->dwarf5_numbering ? number : number - 1;
  if ((!table->dwarf5_numbering && number == 0) || index >= table->file_count) return 1;
  return static_cast<uint32_t>(index) + 2;
}

// The path rows of a file number share, and its slot.
const char *row_path(dwarf2_line_table *table, uint64_t number, uint32_t *slot, bool *ok) {
  const char *path = dwarf2_line_path(table, number);
  if (!path) *ok = false;
  *slot = path_slot(table, number);
  return path;
}

// The slot of a name some caller gives a row: a path of the table, or
// another name kept apart.
uint32_t name_slot(dwarf2_line_table *table, const char *name, bool *ok) {
  if (!name) return 0;
  if (name == dwarf2_unknown_path) return 1;
  for (uint32_t i = 0; i < table->path_count; i++)
    if (table->paths[i] == name) return i + 2;
  for (uint32_t i = 0; i < table->other_name_count; i++)
    if (table->other_names[i] == name) return DWARF2_OTHER_NAME_SLOT | i;
  if (table->other_name_count == DWARF2_OTHER_NAME_SLOT - 1) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    *ok = false;
    return 0;
  }
  uint32_t count = table->other_name_count;
  auto *grown = static_cast<const char **>(zaf_heap_resize(table->other_names, (count + 1) * sizeof(char *)));
  if (!grown) {
    *ok = false;
    return 0;
  }
  grown[count] = name;
  table->other_names = grown;
  table->other_name_count = count + 1;
  return DWARF2_OTHER_NAME_SLOT | count;
}

bool push_row(dwarf2_line_table *table, uint64_t address, unsigned op_index, uint32_t file, unsigned line,
             unsigned column, unsigned discriminator, bool end_sequence);

// push_row for a row that is no end row: the common case, a row above the
// top row of an open sequence with room for it, is taken here.
inline bool push_plain_row(dwarf2_line_table *table, uint64_t address, unsigned op_index, uint32_t file,
                           unsigned line, unsigned column, unsigned discriminator) {
  uint32_t at = table->open_count;
  if (table->open_streaming) {
    const dwarf2_line_row &top = table->open_last;
    auto op = static_cast<uint8_t>(op_index);
    if (at > 0 && at < UINT32_MAX && table->open_stream_capacity - table->open_stream_size >= STREAM_ROW_MAX &&
        (address > top.address || (address == top.address && op > top.op_index))) {
      dwarf2_line_row row;
      row.address = address;
      row.op_index = op;
      row.file = file;
      row.line = line;
      row.column = column;
      row.discriminator = discriminator;
      row.end_sequence = false;
      stream_append(table, row);
      return true;
    }
    return push_row(table, address, op_index, file, line, column, discriminator, false);
  }
  if (at > 0 && at < table->open_capacity) {
    const dwarf2_line_row &top = table->open_rows[table->open_top];
    auto op = static_cast<uint8_t>(op_index);
    if (address > top.address || (address == top.address && op > top.op_index)) {
      dwarf2_line_row &row = table->open_rows[at];
      row.address = address;
      row.op_index = op;
      row.file = file;
      row.line = line;
      row.column = column;
      row.discriminator = discriminator;
      row.end_sequence = false;
      table->open_count = at + 1;
      table->open_top = at;
      return true;
    }
  }
  return push_row(table, address, op_index, file, line, column, discriminator, false);
}

}  // namespace

const char dwarf2_unknown_path[] = "<unknown>";

uint32_t dwarf2_path_slot(dwarf2_line_table *table, const dwarf2_line_table *from, uint64_t number,
                          const char *path) {
  if (!path) return 0;
  if (from == table) return path_slot(table, number);
  bool ok = true;
  uint32_t slot = name_slot(table, path, &ok);
  return ok ? slot : 0;
}

const char *dwarf2_line_path(dwarf2_line_table *table, uint64_t number) {
  // Numbers outside the table are reported each time and share one text.
  uint64_t index = table->dwarf5_numbering ? number : number - 1;
  if ((!table->dwarf5_numbering && number == 0) || index >= table->file_count) {
    char *path = _zaf_dwarf2_line_file_path(table, number);
    if (!path) return nullptr;
    free(path);
    return dwarf2_unknown_path;
  }
  if (index >= table->path_count) {
    // Files a program defines one by one and uses at once double the
    // array rather than grow it by one each.
    uint64_t count = index + 1 > uint64_t{table->path_count} * 2 ? index + 1 : uint64_t{table->path_count} * 2;
    if (count > UINT32_MAX) count = UINT32_MAX;
    auto *grown = static_cast<char **>(zaf_heap_resize(table->paths, count * sizeof(char *)));
    if (!grown) return nullptr;
    memset(grown + table->path_count, 0, (count - table->path_count) * sizeof(char *));
    table->paths = grown;
    table->path_count = static_cast<uint32_t>(count);
  }
  if (!table->paths[index]) table->paths[index] = _zaf_dwarf2_line_file_path(table, number);
  return table->paths[index];
}

void dwarf2_free_line_table(dwarf2_line_table *table) {
  for (uint32_t i = 0; i < table->path_count; i++) free(table->paths[i]);
  free(table->paths);
  table->paths = nullptr;
  table->path_count = 0;
  free(table->files);
  free(table->dirs);
  free(table->sequences);
  if (!table->row_bits_bulk) free(table->row_bits);
  table->row_bits_bulk = false;
  free(table->open_rows);
  free(table->open_stream);
  free(table->other_names);
  table->files = nullptr;
  table->dirs = nullptr;
  table->sequences = nullptr;
  table->row_bits = nullptr;
  table->open_rows = nullptr;
  table->open_stream = nullptr;
  table->other_names = nullptr;
  table->file_count = table->dir_count = table->sequence_count = table->sequence_capacity = 0;
  table->files_fitted = table->dirs_fitted = false;
  table->open_count = table->open_capacity = table->other_name_count = 0;
  table->open_stream_size = table->open_stream_capacity = 0;
  table->open_streaming = false;
  table->row_bits_size = table->row_bits_capacity = table->row_bits_zeroed = 0;
}

const char *dwarf2_row_file(const dwarf2_line_table *table, uint32_t slot) {
  if (slot == 0) return nullptr;
  if (slot == 1) return dwarf2_unknown_path;
  if (slot & DWARF2_OTHER_NAME_SLOT) return table->other_names[slot & ~DWARF2_OTHER_NAME_SLOT];
  return table->paths[slot - 2];
}

void dwarf2_read_row(const dwarf2_line_table *table, const dwarf2_row_sequence *seq, uint32_t i,
                     dwarf2_line_row *row) {
  uint64_t at = seq->bits + uint64_t{i} * seq->row_width;
  uint64_t values[DWARF2_ROW_FIELDS];
  for (unsigned f = 0; f < DWARF2_ROW_FIELDS; f++) {
    values[f] = dwarf2_bits_at(table->row_bits, at, seq->widths[f]);
    at += seq->widths[f];
  }
  row->address = seq->address_base + values[DWARF2_ROW_ADDRESS];
  row->line = static_cast<uint32_t>(seq->line_base + values[DWARF2_ROW_LINE]);
  row->column = static_cast<uint32_t>(values[DWARF2_ROW_COLUMN]);
  row->file = static_cast<uint32_t>(values[DWARF2_ROW_FILE]);
  row->discriminator = static_cast<uint32_t>(values[DWARF2_ROW_DISCRIMINATOR]);
  bool last = i + 1 == seq->row_count;
  row->op_index = last ? seq->last_op_index : 0;
  row->end_sequence = last && seq->ended;
}

namespace {

// Room for one more entry in an array of count entries whose capacity is
// count rounded up to a power of two, at least 8: it doubles when full.
// An array fitted to its count (*fitted) first takes that room again.
template <typename T>
bool room_for_one_more(T **array, uint32_t count, bool *fitted) {
  if (!*fitted && count != 0 && (count < 8 || (count & (count - 1)) != 0)) return true;
  size_t capacity = 8;
  while (capacity <= count) capacity *= 2;
  auto *grown = static_cast<T *>(zaf_heap_resize(*array, capacity * sizeof(T)));
  if (!grown) return false;
  *array = grown;
  *fitted = false;
  return true;
}

// Gives back an array's room past its count.
template <typename T>
void fit_to_count(T **array, uint32_t count, bool *fitted) {
  if (!*array || count == 0) return;
  if (auto *fitted_array = static_cast<T *>(realloc(*array, size_t{count} * sizeof(T)))) {
    *array = fitted_array;
    *fitted = true;
  }
}

}  // namespace

bool _zaf_dwarf2_line_add_dir(dwarf2_line_table *table, const char *name) {
  if (!room_for_one_more(&table->dirs, table->dir_count, &table->dirs_fitted)) return false;
  table->dirs[table->dir_count++] = name;
  return true;
}

bool _zaf_dwarf2_line_add_file(dwarf2_line_table *table, const char *name, uint64_t dir, uint64_t, uint64_t) {
  if (!room_for_one_more(&table->files, table->file_count, &table->files_fitted)) return false;
  table->files[table->file_count++] = {name, dir};
  return true;
}

char *_zaf_dwarf2_line_file_path(dwarf2_line_table *table, uint64_t number) {
  auto copy = [](const char *text) { return _zaf_heap_copy(text, strlen(text)); };
  if (!table->dwarf5_numbering) {
    if (number == 0) return copy("<unknown>");
    number--;
  }
  if (number >= table->file_count) {
    _zaf_report_error("DWARF error: mangled line number section (bad file number)");
    return copy("<unknown>");
  }
  const dwarf2_line_file &f = table->files[number];
  if (!f.name) return copy("<unknown>");
  if (f.name[0] == '/') return copy(f.name);
  uint64_t dir_index = f.dir;
  const char *dir = nullptr;
  if (table->dwarf5_numbering) {
    if (dir_index < table->dir_count) dir = table->dirs[dir_index];
  } else if (dir_index != 0 && dir_index - 1 < table->dir_count) {
    dir = table->dirs[dir_index - 1];
  }
  const char *comp_dir = table->comp_dir;
  char *out;
  int n;
  if (dir) {
    if (dir[0] != '/' && comp_dir)
      n = asprintf(&out, "%s/%s/%s", comp_dir, dir, f.name);
    else
      n = asprintf(&out, "%s/%s", dir, f.name);
  } else if (comp_dir) {
    n = asprintf(&out, "%s/%s", comp_dir, f.name);
  } else {
    return copy(f.name);
  }
  if (n < 0) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  return out;
}

bool _zaf_dwarf2_read_line_entry_formats(dwarf2_unit_rec *unit, const unsigned char **cursor,
                                         const unsigned char *end, dwarf2_line_table *table,
                                         dwarf2_line_entry_fn add) {
  zaf_file *file = unit->file;
  const unsigned char *p = *cursor;
  unsigned format_count = p < end ? *p++ : 0;
  uint32_t types[256], forms[256];
  for (unsigned i = 0; i < format_count; i++) {
    types[i] = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
    forms[i] = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
  }
  uint64_t count = dwarf2_uleb(file, &p, end);
  if (format_count == 0 && count != 0) return line_error("DWARF error: zero format count");
  if (count > static_cast<uint64_t>(end - p))
    return line_error("DWARF error: data count (%lx) larger than buffer size", static_cast<unsigned long>(count));
  for (uint64_t e = 0; e < count; e++) {
    const char *name = nullptr;
    uint64_t dir = 0, time = 0, size = 0;
    for (unsigned i = 0; i < format_count; i++) {
      dwarf2_attr_value v;
      v.name = 0;
      p = _zaf_dwarf2_read_form_value(&v, forms[i], 0, unit, p, end);
      if (!p) return false;
      bool data = v.form == dw::FORM_data1 || v.form == dw::FORM_data2 || v.form == dw::FORM_data4 ||
                  v.form == dw::FORM_data8 || v.form == dw::FORM_udata;
      switch (types[i]) {
        case dw::LNCT_path:
          if (v.form == dw::FORM_string || v.form == dw::FORM_line_strp || v.form == dw::FORM_strp ||
              v.form == dw::FORM_strx || (v.form >= dw::FORM_strx1 && v.form <= dw::FORM_strx4))
            name = v.str;
          break;
        case dw::LNCT_directory_index:
          if (data) dir = v.u;
          break;
        case dw::LNCT_timestamp:
          if (data) time = v.u;
          break;
        case dw::LNCT_size:
          if (data) size = v.u;
          break;
        case dw::LNCT_MD5: break;
        default:
          return line_error("DWARF error: unknown format content type %lu", static_cast<unsigned long>(types[i]));
      }
    }
    if (!add(table, name, dir, time, size)) return false;
  }
  *cursor = p;
  return true;
}

bool _zaf_dwarf2_line_add_row(dwarf2_line_table *table, uint64_t address, unsigned op_index, const char *file_name,
                              unsigned line, unsigned column, unsigned discriminator, bool end_sequence) {
  bool ok = true;
  uint32_t file = name_slot(table, file_name, &ok);
  return ok && push_row(table, address, op_index, file, line, column, discriminator, end_sequence);
}

namespace {

bool push_row(dwarf2_line_table *table, uint64_t address, unsigned op_index, uint32_t file, unsigned line,
             unsigned column, unsigned discriminator, bool end_sequence) {
  dwarf2_line_row row;
  row.address = address;
  row.op_index = static_cast<uint8_t>(op_index);
  row.file = file;
  row.line = line;
  row.column = column;
  row.discriminator = discriminator;
  row.end_sequence = end_sequence;
  int order = 1;  // of the row against the top row

  // The top row is the highest row of the open sequence.  With none open,
  // an end row at the end of the sequence that ended last takes that end
  // row's place, which changes no answer: an end row answers nothing.
  if (table->open_count == 0) {
    if (end_sequence && table->sequence_count > 0) {
      const dwarf2_row_sequence &last = table->sequences[table->sequence_count - 1];
      if (last.ended && last.last_address == address && last.last_op_index == row.op_index) return true;
    }
    table->open_low = address;
    table->open_streaming = false;
  } else {
    dwarf2_line_row *top = table->open_streaming ? &table->open_last : &table->open_rows[table->open_top];
    order = row_compare(&row, top);
    if (order == 0 && !end_sequence) {
      if (table->open_streaming) {
        // The last row of the stream is written again.
        table->open_stream_size = table->open_last_at;
        table->open_last = table->open_previous;
        table->open_count--;
        if (!stream_room(table)) return false;
        stream_append(table, row);
        return true;
      }
      *top = row;
      return true;
    }
  }
  // A long sequence whose rows all came in order turns into a stream where
  // its rows would grow.
  if (!table->open_streaming && !table->open_unordered && (order > 0 || end_sequence) &&
      table->open_count >= STREAM_AFTER && table->open_count == table->open_capacity && !rows_to_stream(table))
    return false;
  if (table->open_streaming) {
    if (table->open_count == UINT32_MAX) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    if (table->open_count == 0 || end_sequence || order > 0) {
      if (!stream_room(table)) return false;
      stream_append(table, row);
      return !end_sequence || close_sequence(table);
    }
    // A row below the highest: full rows from here on.
    if (!stream_to_rows(table)) return false;
  }
  if (table->open_count == table->open_capacity) {
    if (table->open_capacity > UINT32_MAX / 2) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    uint32_t capacity = table->open_capacity ? table->open_capacity * 2 : 8;
    auto *grown = static_cast<dwarf2_line_row *>(
        zaf_heap_resize(table->open_rows, size_t{capacity} * sizeof(dwarf2_line_row)));
    if (!grown) return false;
    table->open_rows = grown;
    table->open_capacity = capacity;
  }
  // A new end row or a row above the top becomes the top; another row
  // waits, behind the rows held, until the sequence is put in order.
  uint32_t at = table->open_count;
  table->open_rows[at] = row;
  table->open_count++;
  if (at == 0 || end_sequence || order > 0) {
    table->open_top = at;
  } else {
    table->open_unordered = true;
    if (address < table->open_low) table->open_low = address;
  }
  // A row can still come in below any row until the sequence ends.
  return !end_sequence || close_sequence(table);
}

}  // namespace

int _zaf_dwarf2_order_sequences(const void *a, const void *b) {
  auto *x = static_cast<const dwarf2_row_sequence *>(a);
  auto *y = static_cast<const dwarf2_row_sequence *>(b);
  if (x->low != y->low) return x->low < y->low ? -1 : 1;
  if (x->last_address != y->last_address) return x->last_address > y->last_address ? -1 : 1;
  if (x->last_op_index != y->last_op_index) return x->last_op_index > y->last_op_index ? -1 : 1;
  return x->position < y->position ? -1 : x->position > y->position ? 1 : 0;
}

namespace {

// Puts the sequences in order without overlaps, and gives back the room
// kept for growth.
bool finish_sequences(dwarf2_line_table *table) {
  // A program may stop without ending its last sequence.
  if (table->open_count > 0 && !close_sequence(table)) return false;
  uint32_t count = table->sequence_count;
  dwarf2_row_sequence *array = table->sequences;
  if (count == 0) return true;
  qsort(array, count, sizeof *array, _zaf_dwarf2_order_sequences);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    dwarf2_row_sequence s = array[i];
    if (kept > 0) {
      uint64_t end = array[kept - 1].last_address;
      if (s.low < end) {
        if (s.last_address <= end) continue;
        s.low = end;
      }
    }
    array[kept++] = s;
  }
  table->sequence_count = kept;
  if (auto *fitted = static_cast<dwarf2_row_sequence *>(realloc(array, kept * sizeof *array))) {
    table->sequences = fitted;
    table->sequence_capacity = kept;
  }
  return true;
}

// Keeps the packed rows of a decoded table in a bulk block of fs and lends
// the heap buffer they grew in to the next table; when no block can be
// had, the buffer gives back its growth room and stays.
void keep_row_bits(dwarf2_file_sections *fs, dwarf2_line_table *table) {
  uint64_t bytes = (table->row_bits_size + 7) / 8 + DWARF2_ROW_BITS_PADDING;
  if (!table->row_bits) return;
  auto lend = [fs, table] {
    free(fs->spare_row_bits);
    fs->spare_row_bits = table->row_bits;
    fs->spare_row_bits_capacity = table->row_bits_capacity;
  };
  if (table->row_bits_zeroed < bytes || bytes > table->row_bits_capacity) {
    // No row was packed: the lent buffer goes back untouched.
    lend();
    table->row_bits = nullptr;
    table->row_bits_capacity = table->row_bits_zeroed = 0;
    return;
  }
  if (unsigned char *kept = dwarf2_bulk_alloc(fs, bytes)) {
    memcpy(kept, table->row_bits, bytes);
    lend();
    table->row_bits = kept;
    table->row_bits_capacity = bytes;
    table->row_bits_zeroed = bytes;
    table->row_bits_bulk = true;
    return;
  }
  if (bytes < table->row_bits_capacity) {
    if (auto *fitted = static_cast<unsigned char *>(realloc(table->row_bits, bytes))) {
      table->row_bits = fitted;
      table->row_bits_capacity = bytes;
      table->row_bits_zeroed = std::min(table->row_bits_zeroed, bytes);
    }
  }
}

// The program of one line table; false on failure (message given).
bool decode_program(dwarf2_unit_rec *unit, dwarf2_line_table *table) {
  zaf_file *file = unit->file;
  dwarf2_file_sections *fs = unit->sections;
  if (!dwarf2_load_section(fs, &unit->state->names[DWARF2_LINE], unit->line_offset, &fs->line,
                                &fs->line_size))
    return false;
  if (fs->line_size < 16)
    return line_error("DWARF error: line info section is too small (%ld)", static_cast<long>(fs->line_size));
  const unsigned char *section_end = fs->line + fs->line_size;
  const unsigned char *p = fs->line + unit->line_offset;
  const unsigned char *before = p;
  uint64_t length = dwarf2_read_fixed(file, &p, section_end, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = dwarf2_read_fixed(file, &p, section_end, 8);
    offset_size = 8;
  } else if (length == 0 && unit->addr_size == 8) {
    length = dwarf2_read_fixed(file, &p, section_end, 4);
    offset_size = 8;
  }
  if (length == 0 || p == section_end) return line_error("DWARF error: unhandled .debug_line version %d", 0);
  (void)before;
  if (length > static_cast<uint64_t>(section_end - p))
    return line_error("DWARF error: line info data is bigger (%#lx) than the space remaining in the section (%#lx)",
                      static_cast<unsigned long>(length), static_cast<unsigned long>(section_end - p));
  const unsigned char *end = p + length;
  table->program_end = static_cast<uint64_t>(end - fs->line);
  auto version = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 2));
  if (version < 2 || version > 5) return line_error("DWARF error: unhandled .debug_line version %d", version);
  uint64_t room = static_cast<uint64_t>(end - p);
  uint64_t need = version == 5 ? offset_size + 8u : version == 4 ? offset_size + 6u : offset_size + 5u;
  if (room <= need) return line_error("DWARF error: ran out of room reading prologue");
  if (version == 5) {
    (void)dwarf2_read_fixed(file, &p, end, 1);  // address size
    unsigned segment = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
    if (segment != 0) return line_error("DWARF error: line info unsupported segment selector size %u", segment);
  }
  (void)dwarf2_read_fixed(file, &p, end, offset_size);  // header length
  unsigned min_insn = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
  unsigned max_ops = 1;
  if (version >= 4) {
    max_ops = p < end ? *p++ : 0;
    if (max_ops == 0) return line_error("DWARF error: invalid maximum operations per instruction");
  }
  (void)dwarf2_read_fixed(file, &p, end, 1);  // default_is_stmt
  int line_base = static_cast<int8_t>(dwarf2_read_fixed(file, &p, end, 1));
  unsigned line_range = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
  unsigned opcode_base = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
  if (opcode_base > 1 && opcode_base - 1 > static_cast<uint64_t>(end - p))
    return line_error("DWARF error: ran out of room reading opcodes");
  auto *lengths = static_cast<unsigned char *>(zaf_pool_alloc(file, opcode_base ? opcode_base : 1));
  if (!lengths) return false;
  lengths[0] = 1;
  for (unsigned i = 1; i < opcode_base; i++) lengths[i] = *p++;
  // What each special opcode adds to the line, and the operations it
  // advances by (as an address step when every instruction is one
  // operation), worked out once for the program.
  int32_t special_line[256];
  uint64_t special_step[256];
  if (line_range != 0) {
    for (unsigned op = opcode_base; op < 256; op++) {
      unsigned adjusted = op - opcode_base;
      special_line[op] = line_base + static_cast<int>(adjusted % line_range);
      uint64_t operations = adjusted / line_range;
      special_step[op] = max_ops == 1 ? operations * min_insn : operations;
    }
  }

  if (version == 5) {
    if (!_zaf_dwarf2_read_line_entry_formats(unit, &p, end, table, add_dir_entry) ||
        !_zaf_dwarf2_read_line_entry_formats(unit, &p, end, table, _zaf_dwarf2_line_add_file))
      return false;
    table->dwarf5_numbering = true;
  } else {
    while (p < end) {
      const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
      if (!nul) {
        p = end;
        break;
      }
      const char *dir = reinterpret_cast<const char *>(p);
      p = static_cast<const unsigned char *>(nul) + 1;
      if (!*dir) break;
      if (!_zaf_dwarf2_line_add_dir(table, dir)) return false;
    }
    while (p < end) {
      const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
      if (!nul) {
        p = end;
        break;
      }
      const char *name = reinterpret_cast<const char *>(p);
      p = static_cast<const unsigned char *>(nul) + 1;
      if (!*name) break;
      uint64_t dir = dwarf2_uleb(file, &p, end);
      uint64_t time = dwarf2_uleb(file, &p, end);
      uint64_t size = dwarf2_uleb(file, &p, end);
      if (!_zaf_dwarf2_line_add_file(table, name, dir, time, size)) return false;
    }
  }

  while (p < end) {
    // A new sequence.  Its start file is resolved only when a row needs it
    // before any DW_LNS_set_file.
    uint32_t file_slot = 0;
    bool file_pending = table->file_count > 0;
    uint64_t address = 0;
    unsigned op_index = 0, line = 1, column = 0, discriminator = 0;
    uint64_t lowest = UINT64_MAX, highest = 0;
    bool ok = true;
    bool sequence_ended = false;
    auto advance = [&](uint64_t n) __attribute__((always_inline)) {
      if (max_ops == 1) {
        address += n * min_insn;
      } else {
        address += min_insn * ((op_index + n) / max_ops);
        op_index = static_cast<unsigned>((op_index + n) % max_ops);
      }
    };
    auto add_row = [&](bool end_row) __attribute__((always_inline)) {
      if (file_pending) {
        (void)row_path(table, 1, &file_slot, &ok);
        file_pending = false;
        if (!ok) return false;
      }
      if (!(end_row ? push_row(table, address, op_index, file_slot, line, column, discriminator, true)
                    : push_plain_row(table, address, op_index, file_slot, line, column, discriminator)))
        return false;
      if (!end_row) {
        if (address < lowest) lowest = address;
        if (address > highest) highest = address;
      }
      return true;
    };
    while (p < end && !sequence_ended) {
      unsigned op = *p++;
      if (op >= opcode_base) {
        if (line_range == 0) return false;
        line += static_cast<unsigned>(special_line[op]);
        if (max_ops == 1)
          address += special_step[op];
        else
          advance(special_step[op]);
        if (!add_row(false)) return false;
        discriminator = 0;
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t ext_length = dwarf2_uleb(file, &p, end);
          if (p >= end) return line_error("DWARF error: mangled line number section");
          unsigned sub = *p++;
          switch (sub) {
            case 1:
              if (!add_row(true)) return false;
              {
                uint64_t low = address < lowest ? address : lowest;
                uint64_t high = address > highest ? address : highest;
                if (!_zaf_dwarf2_unit_add_range(unit, &unit->ranges, &fs->trie_root, low, high)) return false;
              }
              sequence_ended = true;
              break;
            case 2:
              op_index = 0;
              address = read_address(unit, &p, end);
              break;
            case 3: {
              const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
              const char *name = nullptr;
              if (nul) {
                name = *p ? reinterpret_cast<const char *>(p) : nullptr;
                p = static_cast<const unsigned char *>(nul) + 1;
              } else {
                p = end;
              }
              uint64_t dir = dwarf2_uleb(file, &p, end);
              uint64_t time = dwarf2_uleb(file, &p, end);
              uint64_t size = dwarf2_uleb(file, &p, end);
              if (!_zaf_dwarf2_line_add_file(table, name, dir, time, size)) return false;
              break;
            }
            case 4: discriminator = static_cast<unsigned>(dwarf2_uleb(file, &p, end)); break;
            case 0x80: {
              uint64_t skip = ext_length ? ext_length - 1 : 0;
              p = skip > static_cast<uint64_t>(end - p) ? end : p + skip;
              break;
            }
            default: return line_error("DWARF error: mangled line number section");
          }
          break;
        }
        case 1:
          if (!add_row(false)) return false;
          discriminator = 0;
          break;
        case 2: advance(dwarf2_uleb(file, &p, end)); break;
        case 3: line += static_cast<unsigned>(dwarf2_sleb(file, &p, end)); break;
        case 4:
          file_pending = false;
          (void)row_path(table, dwarf2_uleb(file, &p, end), &file_slot, &ok);
          if (!ok) return false;
          break;
        case 5:
          // Columns mostly fit one byte.
          if (p < end && *p < 0x80) column = *p++;
          else column = static_cast<unsigned>(dwarf2_uleb(file, &p, end));
          break;
        case 6:
        case 7: break;
        case 8:
          if (line_range == 0) return false;
          advance((255 - opcode_base) / line_range);
          break;
        case 9:
          address += dwarf2_read_fixed(file, &p, end, 2);
          op_index = 0;
          break;
        default:
          for (unsigned i = 0; i < lengths[op]; i++) (void)dwarf2_uleb(file, &p, end);
          break;
      }
    }
  }
  return true;
}

void free_shared_line_table(uintptr_t value) {
  if (value) dwarf2_free_line_table(reinterpret_cast<dwarf2_line_table *>(value));
}

// The entry for a .debug_line offset in the file's decoded tables, made
// (with no table yet) when there is none; null when memory is short.
splay_node *line_table_entry(dwarf2_file_sections *fs, uint64_t offset, bool *found) {
  if (!fs->line_tables) {
    fs->line_tables = splay_map_new_with_alloc(
        splay_map_cmp_ptr, nullptr, free_shared_line_table, [](size_t size, void *) { return malloc(size); },
        [](void *ptr, void *) { free(ptr); }, nullptr);
    if (!fs->line_tables) return nullptr;
  }
  static_assert(sizeof(splay_key) >= sizeof offset, "line offsets are keys of the map");
  auto key = static_cast<splay_key>(offset);
  splay_node *node = splay_map_find(fs->line_tables, key);
  *found = node != nullptr;
  return node ? node : splay_map_insert(fs->line_tables, key, 0);
}

}  // namespace

bool dwarf2_decode_lines(dwarf2_unit_rec *unit) {
  if (unit->line_table) return true;
  if (unit->error) return false;
  if (!unit->has_line_info) {
    unit->error = true;
    return false;
  }
  // A program is decoded once, for the first unit that names it; the
  // units after it share the table, or the failure, without decoding it
  // again.
  bool found = false;
  splay_node *entry = line_table_entry(unit->sections, unit->line_offset, &found);
  if (!entry) {
    unit->error = true;
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  if (found) {
    unit->line_table = reinterpret_cast<dwarf2_line_table *>(entry->value);
    if (unit->line_table) return true;
    unit->error = true;
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  auto *table = zaf_pool_new<dwarf2_line_table>(unit->file, 1);
  if (!table) {
    unit->error = true;
    return false;
  }
  table->file = unit->file;
  table->comp_dir = unit->comp_dir;
  // Tables are decoded one at a time: each uses the rows the last one
  // grew for its open sequences (no larger than the longest sequence read).
  dwarf2_file_sections *fs = unit->sections;
  table->open_rows = fs->open_rows;
  table->open_capacity = fs->open_capacity;
  table->open_stream = fs->open_stream;
  table->open_stream_capacity = fs->open_stream_capacity;
  fs->open_rows = nullptr;
  fs->open_capacity = 0;
  fs->open_stream = nullptr;
  fs->open_stream_capacity = 0;
  // So are the packed rows the last table grew, zeroed again as they are
  // used.
  table->row_bits = fs->spare_row_bits;
  table->row_bits_capacity = fs->spare_row_bits_capacity;
  table->row_bits_zeroed = 0;
  fs->spare_row_bits = nullptr;
  fs->spare_row_bits_capacity = 0;
  bool ok = decode_program(unit, table) && finish_sequences(table);
  fs->open_rows = table->open_rows;
  fs->open_capacity = table->open_capacity;
  fs->open_stream = table->open_stream;
  fs->open_stream_capacity = table->open_stream_capacity;
  table->open_rows = nullptr;
  table->open_capacity = 0;
  table->open_stream = nullptr;
  table->open_stream_capacity = 0;
  if (ok) keep_row_bits(fs, table);
  if (!ok) {
    dwarf2_free_line_table(table);
    unit->error = true;
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The program defines no more files.
  fit_to_count(&table->files, table->file_count, &table->files_fitted);
  fit_to_count(&table->dirs, table->dir_count, &table->dirs_fitted);
  entry->value = reinterpret_cast<splay_value>(table);
  unit->line_table = table;
  return true;
}
