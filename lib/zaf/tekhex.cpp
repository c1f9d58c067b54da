// Tektronix extended hex: '%'-introduced text records of data ('6'),
// sections with their address ranges and symbols ('3'), and a termination
// record ('8').
//
// The whole data image is held in memory: reading stores every nonzero data
// byte of the file into it, section contents are copied out of it, and
// writing stores section contents into it and dumps every 32-byte span that
// was written as a data record.  Only the spans that hold a nonzero byte
// are kept, 32 bytes each, so the image takes memory in proportion to the
// data the file holds however far apart the bytes lie and however large a
// section claims to be; the rest reads as zeros.  Spans are grouped by the
// 8 KiB chunk of addresses they lie in: the chunks are listed newest first
// (the order their spans are written in), and chunks and spans are found
// by address through indexes.
#include <array>
#include <cinttypes>
#include <cstring>

#include "util/charclass.h"
#include "util/splay.h"
#include "zaf/hex-text.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

namespace {

using namespace zaf_text;

constexpr uint64_t chunk_bytes = 8192;
constexpr uint64_t span_bytes = 32;
constexpr uint64_t spans_per_chunk = chunk_bytes / span_bytes;

static_assert(sizeof(splay_key) >= sizeof(uint64_t), "addresses are the keys of the indexes");

// 32 bytes of the image at least one of which is nonzero.
struct tekhex_span {
  unsigned char data[span_bytes];
  uint64_t address;  // a multiple of span_bytes
  tekhex_span *next_in_chunk;
};

// The written spans of 8 KiB of addresses.
struct tekhex_chunk {
  uint64_t address;  // a multiple of chunk_bytes
  tekhex_chunk *next;
  tekhex_span *spans;  // in no particular order
};

void *arena_node(size_t size, void *file) { return zaf_pool_alloc(static_cast<zaf_file *>(file), size); }
void arena_keeps_node(void *, void *) {}

// Records found by their address: a splay tree, whose cost does not depend
// on which addresses a file chooses, with its nodes in the file's arena
// (records are never removed), and the record found last.
template <typename T>
struct address_index {
  splay_map *map;
  T *last_found;

  T *find(uint64_t address) {
    if (last_found && last_found->address == address) return last_found;
    splay_node *node = map ? splay_map_find(map, address) : nullptr;
    return node ? last_found = reinterpret_cast<T *>(node->value) : nullptr;
  }

  // False when memory is short; the record is then not indexed.
  bool insert(zaf_file *file, T *record) {
    if (!map && !(map = splay_map_new_with_alloc(splay_map_cmp_ptr, nullptr, nullptr, arena_node,
                                                 arena_keeps_node, file)))
      return false;
    if (!splay_map_insert(map, record->address, reinterpret_cast<uintptr_t>(record))) return false;
    last_found = record;
    return true;
  }
};

// A symbol with the link of the file's symbol list.
struct tekhex_sym {
  zaf_sym symbol;
  tekhex_sym *next;
};

// The format data: the symbols (newest first), the chunks (newest first)
// and the indexes of the chunks and of the spans by address.
struct tekhex_data {
  int kind;
  tekhex_sym *symbols;
  tekhex_chunk *chunks;
  address_index<tekhex_chunk> chunk_index;
  address_index<tekhex_span> span_index;
};

tekhex_data *data_of(zaf_file *file) { return static_cast<tekhex_data *>(file->format_data); }

// The checksum value of each character.
constexpr std::array<uint8_t, 256> checksum_values = [] {
  std::array<uint8_t, 256> sums{};
  for (int c = '0'; c <= '9'; c++) sums[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; c++) sums[c] = static_cast<uint8_t>(c - 'A' + 10);
  sums['$'] = 36;
  sums['%'] = 37;
  sums['.'] = 38;
  sums['_'] = 39;
  for (int c = 'a'; c <= 'z'; c++) sums[c] = static_cast<uint8_t>(c - 'a' + 40);
  return sums;
}();

unsigned checksum_of(const char *text, size_t n, unsigned sum) {
  for (size_t i = 0; i < n; i++) sum += checksum_values[static_cast<unsigned char>(text[i])];
  return sum;
}

// ---- The memory image ------------------------------------------------------------------------------------

// The chunk holding address; with create, an empty one is made when there
// is none.  Null when there is none (or memory is short: ZAF_E_MEMORY_EXHAUSTED).
tekhex_chunk *tekhex_find_chunk(zaf_file *file, uint64_t address, bool create) {
  tekhex_data *data = data_of(file);
  uint64_t base = address & ~(chunk_bytes - 1);
  if (tekhex_chunk *found = data->chunk_index.find(base)) return found;
  if (!create) return nullptr;
  auto *chunk = zaf_pool_new<tekhex_chunk>(file, 1);
  if (chunk) chunk->address = base;
  if (!chunk || !data->chunk_index.insert(file, chunk)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  chunk->next = data->chunks;
  data->chunks = chunk;
  return chunk;
}

// The written span holding address, or null.
tekhex_span *find_span(zaf_file *file, uint64_t address) {
  return data_of(file)->span_index.find(address & ~(span_bytes - 1));
}

// Stores a byte at address: nonzero bytes only, in their span, which is
// made (and so marked written) on its first nonzero byte.
bool store_byte(zaf_file *file, uint64_t address, unsigned char byte) {
  if (byte == 0) return true;
  tekhex_span *span = find_span(file, address);
  if (!span) {
    tekhex_chunk *chunk = tekhex_find_chunk(file, address, true);
    if (!chunk) return false;
    span = zaf_pool_new<tekhex_span>(file, 1);
    if (span) span->address = address & ~(span_bytes - 1);
    if (!span || !data_of(file)->span_index.insert(file, span)) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    span->next_in_chunk = chunk->spans;
    chunk->spans = span;
  }
  span->data[address & (span_bytes - 1)] = byte;
  return true;
}

// Copies count bytes between buffer and the image from the section's VMA +
// offset on: getting gives 0 where nothing was written; putting stores only
// the nonzero bytes.
bool tekhex_move_contents(zaf_file *file, zaf_sect *section, unsigned char *buffer, uint64_t offset,
                          uint64_t count, bool get) {
  uint64_t address = section->vma + offset;
  if (!get) {
    for (uint64_t i = 0; i < count; i++)
      if (!store_byte(file, address + i, buffer[i])) return false;
    return true;
  }
  while (count > 0) {
    // Up to the end of the span, or of the chunk when it has no spans.
    uint64_t block = tekhex_find_chunk(file, address, false) ? span_bytes : chunk_bytes;
    uint64_t within = address & (block - 1);
    uint64_t n = block - within < count ? block - within : count;
    const tekhex_span *span = block == span_bytes ? find_span(file, address) : nullptr;
    if (span)
      memcpy(buffer, span->data + within, n);
    else
      memset(buffer, 0, n);
    buffer += n;
    address += n;
    count -= n;
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------------------------------------

// A number at *cursor: a hex digit giving the digit count (0 meaning 16),
// then that many hex digits before end.
bool tekhex_get_value(const char **cursor, uint64_t *value, const char *end) {
  const char *p = *cursor;
  if (p >= end || !is_xdigit(*p)) return false;
  int digits = hex_value(*p++);
  if (digits == 0) digits = 16;
  uint64_t v = 0;
  for (int i = 0; i < digits; i++, p++) {
    if (p >= end || !is_xdigit(*p)) return false;
    v = v << 4 | static_cast<unsigned>(hex_value(*p));
  }
  *value = v;
  *cursor = p;
  return true;
}

// A name at *cursor into buffer (17 bytes): a hex digit giving the length (0
// meaning 16), then that many characters before end.
bool tekhex_get_name(char *buffer, const char **cursor, unsigned *length, const char *end) {
  const char *p = *cursor;
  if (p >= end || !is_xdigit(*p)) return false;
  int n = hex_value(*p++);
  if (n == 0) n = 16;
  if (end - p < n) return false;
  memcpy(buffer, p, static_cast<size_t>(n));
  buffer[n] = '\0';
  *length = static_cast<unsigned>(n);
  *cursor = p + n;
  return true;
}

const char *arena_copy(zaf_file *file, const char *text, size_t n) {
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, n + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, n + 1);
  return copy;
}

bool is_special(const zaf_sect *section) { return section->owner == nullptr; }

zaf_sym *tekhex_new_symbol(zaf_file *file) {
  auto *made = zaf_pool_new<tekhex_sym>(file, 1);
  if (!made) return nullptr;
  made->symbol.owner = file;
  return &made->symbol;
}

// The part of section that holds code (want CODE) or data: the section
// itself unless it already holds the other kind, else the next section of
// its name, made when there is none.
zaf_sect *part_for(zaf_file *file, zaf_sect *section, uint32_t want, uint32_t other) {
  if (!(section->flags & other)) {
    section->flags |= want;
    return section;
  }
  zaf_sect *second = zaf_next_section_named(file, section);
  if (!second) {
    second = zaf_new_section_always_flags(file, section->name, (section->flags & ~(want | other)) | want);
  }
  return second;
}

bool read_symbol_record(zaf_file *file, const char *p, const char *end) {
  char name[17];
  unsigned length;
  if (!tekhex_get_name(name, &p, &length, end)) return false;
  zaf_sect *section = zaf_find_section(file, name);
  if (!section) {
    const char *copy = arena_copy(file, name, length);
    if (!copy || !(section = zaf_get_or_make_section(file, copy))) return false;
  }
  tekhex_data *data = data_of(file);
  for (;;) {
    int item = p < end ? *p++ : '\0';
    switch (item) {
      case '\0':
        return true;
      case '1': {
        uint64_t first, last;
        if (!tekhex_get_value(&p, &first, end) || !tekhex_get_value(&p, &last, end)) return false;
        if (is_special(section)) break;
        uint64_t size = last < first ? 0 : last - first;
        if (size > INT32_MAX) return false;
        section->vma = first;
        section->size = size;
        section->flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
        break;
      }
      case '0':
      case '2':
      case '3':
      case '4':
      case '6':
      case '7':
      case '8': {
        zaf_sym *symbol = tekhex_new_symbol(file);
        if (!symbol) return false;
        auto *link = reinterpret_cast<tekhex_sym *>(symbol);
        link->next = data->symbols;
        data->symbols = link;
        file->symbol_count++;
        file->flags |= ZAF_FILE_SYMBOLS;
        if (!tekhex_get_name(name, &p, &length, end)) return false;
        if (!(symbol->name = arena_copy(file, name, length))) return false;
        symbol->flags = item <= '4' ? ZAF_SYM_GLOBAL : ZAF_SYM_LOCAL;
        if (item == '2' || item == '6') {
          symbol->section = &zaf_abs_section;
        } else {
          if (!is_special(section) && (item == '3' || item == '7'))
            section = part_for(file, section, ZAF_SECT_CODE, ZAF_SECT_DATA);
          else if (!is_special(section) && (item == '4' || item == '8'))
            section = part_for(file, section, ZAF_SECT_DATA, ZAF_SECT_CODE);
          if (!section) return false;
          symbol->section = section;
        }
        uint64_t value;
        if (!tekhex_get_value(&p, &value, end)) return false;
        symbol->value = value - section->vma;
        break;
      }
      default:
        return false;
    }
  }
}

bool tekhex_read_record(zaf_file *file, int type, const char *text, const char *end) {
  // The text is NUL-terminated at end; a NUL within ends it too.
  end = text + strnlen(text, static_cast<size_t>(end - text));
  if (type == '3') return read_symbol_record(file, text, end);
  if (type != '6') return true;
  uint64_t address;
  if (!tekhex_get_value(&text, &address, end)) return false;
  for (; end - text >= 2; text += 2, address++) {
    auto byte = static_cast<unsigned char>(hex_value(text[0]) << 4 | hex_value(text[1]));
    if (!store_byte(file, address, byte)) return false;
  }
  return true;
}

bool tekhex_pass_over(zaf_file *file) {
  text_reader in(file, 0);
  char text[256];
  for (;;) {
    int c;
    do c = in.get();
    while (c >= 0 && c != '%');
    if (c < 0) return in.at_end();
    unsigned char head[5];
    if (!in.get_n(head, sizeof head)) return false;
    if (!is_xdigit(head[0]) || !is_xdigit(head[1])) return true;
    unsigned length = hex_pair(head);
    if (length < 5) return false;
    size_t n = length - 5;
    if (!in.get_n(reinterpret_cast<unsigned char *>(text), n)) return false;
    text[n] = '\0';
    if (!tekhex_read_record(file, head[2], text, text + n)) return false;
  }
}

bool tekhex_setup_empty(zaf_file *file) {
  auto *data = zaf_pool_new<tekhex_data>(file, 1);
  if (!data) return false;
  data->kind = 1;
  file->format_data = data;
  return true;
}

zaf_cleanup_fn tekhex_recognise(zaf_file *file) {
  if (zaf_io_seek(file, 0, SEEK_SET) != 0) return nullptr;
  unsigned char head[4];
  if (zaf_io_read(head, sizeof head, file) != static_cast<int64_t>(sizeof head) || head[0] != '%' ||
      first_non_hex(head + 1, 3) < 3)
    return nullptr;
  if (!tekhex_setup_empty(file)) return nullptr;
  void *data = file->format_data;
  if (!tekhex_pass_over(file)) {
    file->format_data = nullptr;
    file->symbol_count = 0;
    file->flags &= ~ZAF_FILE_SYMBOLS;
    zaf_pool_release(file, data);
    return nullptr;
  }
  return _zaf_generic_no_cleanup;
}

bool move_checked(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count, bool get) {
  if (!(section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD))) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!data_of(file)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return tekhex_move_contents(file, section, static_cast<unsigned char *>(buffer), offset, count, get);
}

bool tekhex_read_section_data(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count) {
  uint64_t end;
  if (!_zaf_add_ok(offset, count, &end) || end > section->size) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return move_checked(file, section, buffer, offset, count, true);
}

bool tekhex_write_section_data(zaf_file *file, zaf_sect *section, const void *buffer, uint64_t offset,
                               uint64_t count) {
  return move_checked(file, section, const_cast<void *>(buffer), offset, count, false);
}

// ---- Symbols ---------------------------------------------------------------------------------------------

long tekhex_symtab_size(zaf_file *file) { return (static_cast<long>(file->symbol_count) + 1) * 8; }

long tekhex_read_symbols(zaf_file *file, zaf_sym **array) {
  tekhex_data *data = data_of(file);
  long count = 0;
  if (data)
    for (const tekhex_sym *s = data->symbols; s; s = s->next) count++;
  array[count] = nullptr;
  long at = count;
  if (data)
    for (tekhex_sym *s = data->symbols; s; s = s->next) array[--at] = &s->symbol;
  return count;
}

void tekhex_describe_symbol(zaf_file *file, FILE *stream, zaf_sym *symbol, int style) {
  if (style == 0) {
    fputs(symbol->name, stream);
  } else if (style == 2) {
    zaf_print_symbol_value_flags(file, stream, symbol);
    fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
  }
}

bool tekhex_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine) {
  return _zaf_text_set_machine(file, arch, machine, false);
}

// ---- Writing ---------------------------------------------------------------------------------------------

// A number: its digit count (16 written as 0) and its digits, upper case.
char *tekhex_put_value(char *p, uint64_t value) {
  unsigned digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) digits++;
  *p++ = hex_digits[digits & 0xf];
  for (unsigned i = digits; i-- > 0;) *p++ = hex_digits[(value >> (4 * i)) & 0xf];
  return p;
}

// A name: its length and characters, at most 16 (16 written as 0); "1$" for
// a missing or empty name.
char *tekhex_put_name(char *p, const char *name) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0) {
    *p++ = '1';
    *p++ = '$';
    return p;
  }
  if (n > 16) n = 16;
  *p++ = hex_digits[n & 0xf];
  memcpy(p, name, n);
  return p + n;
}

// A record of type with the data [start, end): '%', the length, the type,
// the checksum, the data and a newline.
bool out(zaf_file *file, char type, const char *start, const char *end) {
  auto n = static_cast<unsigned>(end - start);
  char head[6];
  head[0] = '%';
  put_hex_byte(head + 1, n + 5);
  head[3] = type;
  unsigned sum = checksum_of(start, n, checksum_of(head + 1, 3, 0));
  put_hex_byte(head + 4, sum);
  if (zaf_io_write(head, 6, file) != 6) return false;
  char text[256];
  memcpy(text, start, n);
  text[n] = '\n';
  return zaf_io_write(text, n + 1, file) == static_cast<int64_t>(n + 1);
}

// The record type digit of a symbol; 0 to leave it out, -1 when it cannot
// be written.
int symbol_type(const zaf_sym *symbol) {
  char letter = zaf_symbol_class(symbol);
  switch (letter) {
    case 'A':
      return '2';
    case 'B':
    case 'D':
    case 'O':
      return '4';
    case 'T':
      return '3';
    case 'a':
      return '6';
    case 'b':
    case 'd':
    case 'o':
      return '8';
    case 't':
      return '7';
    case '?':
    case 'N':
    case 'n':
      return 0;
    case 'C':
    case 'U':
    case 'w':
    case 'v':
      return -1;
    default:
      if (symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_UNIQUE)) return '0';
      return symbol->section && (symbol->section->flags & ZAF_SECT_CODE) ? '7' : '8';
  }
}

bool tekhex_write_out(zaf_file *file) {
  tekhex_data *data = data_of(file);
  if (!data) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  char text[256];
  for (const tekhex_chunk *chunk = data->chunks; chunk; chunk = chunk->next) {
    // The chunk's spans in address order.
    const tekhex_span *in_order[spans_per_chunk] = {};
    for (const tekhex_span *span = chunk->spans; span; span = span->next_in_chunk)
      in_order[(span->address - chunk->address) / span_bytes] = span;
    for (const tekhex_span *span : in_order) {
      if (!span) continue;
      char *p = tekhex_put_value(text, span->address);
      for (uint64_t i = 0; i < span_bytes; i++) p = put_hex_byte(p, span->data[i]);
      if (!out(file, '6', text, p)) return false;
    }
  }
  for (const zaf_sect *s = file->sections; s; s = s->next) {
    char *p = tekhex_put_name(text, s->name);
    *p++ = '1';
    p = tekhex_put_value(p, s->vma);
    p = tekhex_put_value(p, s->vma + s->size);
    if (!out(file, '3', text, p)) return false;
  }
  if (file->symbols) {
    for (uint32_t i = 0; i < file->symbol_count; i++) {
      const zaf_sym *symbol = file->symbols[i];
      if (!symbol) continue;
      int type = symbol_type(symbol);
      if (type == 0) continue;
      if (type < 0) {
        zaf_set_error(ZAF_E_WRONG_FORMAT);
        return false;
      }
      char *p = tekhex_put_name(text, symbol->section->name);
      *p++ = static_cast<char>(type);
      p = tekhex_put_name(p, symbol->name);
      p = tekhex_put_value(p, symbol->value + symbol->section->vma);
      if (!out(file, '3', text, p)) return false;
    }
  }
  static constexpr char end_record[] = "%0781010\n";
  return zaf_io_write(end_record, 9, file) == 9;
}

}  // namespace

constinit const zaf_target_ops zaf_tekhex_vec = [] {
  zaf_target_ops v = zaf_make_vector(zaf_default_vector_ops,
                                     zaf_simple_header("tekhex", ZAF_FLAVOUR_TEKHEX, 0x12, 0x173, 0));
  v.recognise[ZAF_FORMAT_OBJECT] = tekhex_recognise;
  v.setup_empty[ZAF_FORMAT_OBJECT] = tekhex_setup_empty;
  v.write_out[ZAF_FORMAT_OBJECT] = tekhex_write_out;
  v.read_section_data = tekhex_read_section_data;
  v.symtab_size = tekhex_symtab_size;
  v.read_symbols = tekhex_read_symbols;
  v.new_symbol = tekhex_new_symbol;
  v.describe_symbol = tekhex_describe_symbol;
  v.symbol_summary = _zaf_generic_symbol_summary;
  v.local_label_test = _zaf_generic_local_label_test;
  v.read_compact_symbols = _zaf_generic_read_compact_symbols;
  v.compact_to_symbol = _zaf_generic_compact_to_symbol;
  v.set_machine = tekhex_set_machine;
  v.write_section_data = tekhex_write_section_data;
  v.header_bytes = _zaf_generic_return_zero;
  return v;
}();
