// Motorola S-records, plain ("srec") and preceded by a block of "$$" symbol
// lines ("symbolsrec"): one reader and one writer for both.
//
// Reading scans the whole file into sections of contiguous data (one per
// run of S1/S2/S3 records), symbols and the start address; the contents of
// a section are decoded from the file when first read and kept.  Writing
// collects the data of the loaded sections in address order and writes an
// S0 header, data records whose address width grows with the highest
// address and the start address, and the matching termination record.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "util/charclass.h"
#include "zaf/hex-text.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

unsigned zaf_srec_max_record_data = 16;
bool zaf_srec_force_s3 = false;

namespace {

using namespace zaf_text;

// A symbol of the "$$" block as scanned, listed in file order.
struct srec_symbol {
  srec_symbol *next;
  const char *name;
  uint64_t value;
};

// The format data: the chunks written so far (first, so the shared chunk
// list code serves), the data record type in use (1, 2 or 3), the scanned
// symbols and, once asked for, their zaf_sym records.
struct srec_data {
  zaf_chunk_list chunks;
  int record_type;
  srec_symbol *first_symbol;
  srec_symbol *last_symbol;
  zaf_sym *symbol_array;
};
static_assert(sizeof(srec_data) == 48);

srec_data *data_of(zaf_file *file) { return static_cast<srec_data *>(file->format_data); }

// Address bytes of a record type given as its digit.
unsigned address_bytes(int type) {
  switch (type) {
    case '2':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 2;
  }
}

// The ones' complement of the low byte of the sum of the count, address and
// data bytes of a record whose text after the count is body (2 x count
// characters, the checksum last).
unsigned record_checksum(unsigned count, const unsigned char *body) {
  unsigned sum = count;
  for (unsigned i = 0; i + 1 < count; i++) sum += hex_pair(body + 2 * i);
  return ~sum & 0xff;
}

uint64_t address_of(const unsigned char *body, unsigned bytes) {
  uint64_t address = 0;
  for (unsigned i = 0; i < bytes; i++) address = address << 8 | hex_pair(body + 2 * i);
  return address;
}

// Largest record body: 255 bytes as text.
constexpr size_t max_body_text = 2 * 255;

// ---- Recognition and the scan -------------------------------------------------------------------------

// A character where none belongs (c), or the end of the file (c < 0): the
// message for a character; for the end ZAF_E_FILE_TRUNCATED, unless a read
// error is already standing (error_set).
void srec_bad_byte(zaf_file *file, unsigned line, int c, bool error_set) {
  if (c < 0) {
    if (!error_set) zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return;
  }
  character_text text(c);
  _zaf_report_error("%pB:%d: unexpected character `%s' in S-record file", file, static_cast<int>(line), text.text);
  zaf_set_error(ZAF_E_BAD_VALUE);
}

bool bad_checksum(zaf_file *file, unsigned line) {
  _zaf_report_error("%pB:%d: bad checksum in S-record file", file, static_cast<int>(line));
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Adds a scanned symbol to the end of the list.
bool add_symbol(zaf_file *file, const char *name, size_t length, uint64_t value) {
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, length + 1));
  if (!copy) return false;
  if (length) memcpy(copy, name, length);
  copy[length] = '\0';
  auto *symbol = zaf_pool_new<srec_symbol>(file, 1);
  if (!symbol) return false;
  *symbol = {nullptr, copy, value};
  srec_data *data = data_of(file);
  if (data->last_symbol)
    data->last_symbol->next = symbol;
  else
    data->first_symbol = symbol;
  data->last_symbol = symbol;
  file->symbol_count++;
  return true;
}

// The heap buffer a symbol name is collected in while it is scanned.
class name_buffer {
 public:
  ~name_buffer() { free(text_); }
  bool append(char c) {
    if (length_ == room_) {
      size_t room = room_ ? 2 * room_ : 11;
      auto *bigger = static_cast<char *>(zaf_heap_resize(text_, room));
      if (!bigger) return false;
      text_ = bigger;
      room_ = room;
    }
    text_[length_++] = c;
    return true;
  }
  void clear() { length_ = 0; }
  const char *text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char *text_ = nullptr;
  size_t length_ = 0;
  size_t room_ = 0;
};

// A symbol line after its leading space: name/value pairs up to the end of
// the line.
bool scan_symbol_line(zaf_file *file, text_reader &in, unsigned &line) {
  name_buffer name;
  int c = in.get();
  for (;;) {
    while (c == ' ' || c == '\t') c = in.get();
    if (c < 0) {
      srec_bad_byte(file, line, c, !in.at_end());
      return false;
    }
    if (c == '\n') {
      line++;
      return true;
    }
    if (c == '\r') return true;

    name.clear();
    while (c >= 0 && !is_space(c)) {
      if (!name.append(static_cast<char>(c))) return false;
      c = in.get();
    }
    while (c == ' ' || c == '\t') c = in.get();
    if (c == '$') c = in.get();
    uint64_t value = 0;
    while (c >= 0 && is_xdigit(c)) {
      value = value << 4 | static_cast<unsigned>(hex_value(c));
      c = in.get();
    }
    if (c < 0) {
      srec_bad_byte(file, line, c, !in.at_end());
      return false;
    }
    if (!add_symbol(file, name.text(), name.length(), value)) return false;
    if (c == ' ' || c == '\t') continue;
    if (c == '\n') {
      line++;
      return true;
    }
    if (c == '\r') return true;
    srec_bad_byte(file, line, c, false);
    return false;
  }
}

bool srec_scan(zaf_file *file) {
  text_reader in(file, 0);
  unsigned line = 1;
  zaf_sect *current = nullptr;
  unsigned char body[max_body_text];

  for (;;) {
    int c = in.get();
    if (c < 0) return in.at_end();
    switch (c) {
      case '\n':
        line++;
        continue;
      case '\r':
        continue;
      case '$':
        do c = in.get();
        while (c >= 0 && c != '\n');
        if (c < 0) {
          srec_bad_byte(file, line, c, !in.at_end());
          return false;
        }
        line++;
        current = nullptr;
        continue;
      case ' ':
        if (!scan_symbol_line(file, in, line)) return false;
        current = nullptr;
        continue;
      case 'S':
        break;
      default:
        srec_bad_byte(file, line, c, false);
        return false;
    }

    uint64_t record_pos = in.last_position();
    unsigned char head[3];
    if (!in.get_n(head, sizeof head)) return false;
    if (size_t bad = first_non_hex(head + 1, 2); bad < 2) {
      srec_bad_byte(file, line, head[1 + bad], false);
      return false;
    }
    int type = head[0];
    unsigned count = hex_pair(head + 1);
    unsigned least = type == '2' || type == '8' ? 4 : type == '3' || type == '7' ? 5 : 3;
    if (count < least) {
      _zaf_report_error("%pB:%d: byte count %d too small", file, static_cast<int>(line), static_cast<int>(count));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (!in.get_n(body, 2 * count)) return false;
    unsigned found = hex_pair(body + 2 * (count - 1));

    switch (type) {
      case '0':
      case '5':
        current = nullptr;
        break;
      case '1':
      case '2':
      case '3': {
        unsigned bytes = address_bytes(type);
        uint64_t address = address_of(body, bytes);
        uint64_t size = count - bytes - 1;
        if (current && current->vma + current->size == address) {
          current->size += size;
        } else {
          current = new_data_section(file, address, size, record_pos);
          if (!current) return false;
        }
        if (record_checksum(count, body) != found) return bad_checksum(file, line);
        break;
      }
      case '7':
      case '8':
      case '9':
        file->start_address = address_of(body, address_bytes(type));
        if (record_checksum(count, body) != found) return bad_checksum(file, line);
        return true;
      default:
        break;
    }
  }
}

bool srec_setup_empty(zaf_file *file) {
  auto *data = zaf_pool_new<srec_data>(file, 1);
  if (!data) return false;
  data->record_type = 1;
  file->format_data = data;
  return true;
}

// The file begins with head (n characters): read them and compare.
bool starts_with(zaf_file *file, const char *head, size_t n, bool hex_after) {
  if (zaf_io_seek(file, 0, SEEK_SET) != 0) return false;
  unsigned char text[4];
  zaf_set_error(ZAF_E_OK);
  size_t want = hex_after ? 4 : n;
  int64_t got = zaf_io_read(text, want, file);
  if (got != static_cast<int64_t>(want) && zaf_last_error() == ZAF_E_SYSCALL) return false;
  if (got != static_cast<int64_t>(want) || memcmp(text, head, n) != 0 ||
      (hex_after && first_non_hex(text + n, want - n) < want - n)) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  return true;
}

zaf_cleanup_fn recognise_after_head(zaf_file *file) {
  if (!srec_setup_empty(file)) return nullptr;
  void *data = file->format_data;
  file->symbol_count = 0;
  if (!srec_scan(file)) {
    file->format_data = nullptr;
    file->symbol_count = 0;
    zaf_pool_release(file, data);
    return nullptr;
  }
  if (file->symbol_count > 0) file->flags |= ZAF_FILE_SYMBOLS;
  return _zaf_generic_no_cleanup;
}

zaf_cleanup_fn srec_recognise(zaf_file *file) {
  if (!starts_with(file, "S", 1, true)) return nullptr;
  return recognise_after_head(file);
}

zaf_cleanup_fn symbolsrec_recognise(zaf_file *file) {
  if (!starts_with(file, "$$", 2, false)) return nullptr;
  return recognise_after_head(file);
}

// ---- Section contents -----------------------------------------------------------------------------------

bool bad_contents() {
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Decodes the data records of a section from its first record into buffer
// until its size is reached.  Records of types the scan passes over are
// passed over here too; the section ends at any other record and at a
// record whose address does not follow on.
bool decode_section(zaf_file *file, zaf_sect *section, unsigned char *buffer) {
  text_reader in(file, section->file_pos);
  uint64_t have = 0;
  unsigned char body[max_body_text];
  while (have < section->size) {
    int c = in.get();
    if (c < 0) {
      if (!in.at_end()) return false;
      break;
    }
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') return bad_contents();
    unsigned char head[3];
    if (!in.get_n(head, sizeof head)) break;
    if (first_non_hex(head + 1, 2) < 2) {
      // The scan has seen these records: the file has changed since.
      ZAF_ASSERT(false);
      return bad_contents();
    }
    int type = head[0];
    unsigned count = hex_pair(head + 1);
    if (!in.get_n(body, 2 * count)) break;
    if (type == '0' || type == '5' || type == '7' || type == '8' || type == '9') break;
    if (type != '1' && type != '2' && type != '3') continue;
    unsigned bytes = address_bytes(type);
    if (count < bytes + 1) return bad_contents();
    if (address_of(body, bytes) != section->vma + have) break;
    unsigned n = count - bytes - 1;
    if (n > section->size - have) return bad_contents();
    const unsigned char *text = body + 2 * bytes;
    for (unsigned i = 0; i < n; i++) buffer[have++] = static_cast<unsigned char>(hex_pair(text + 2 * i));
  }
  if (have == section->size) return true;
  return bad_contents();
}

void bad_length(zaf_file *) { zaf_set_error(ZAF_E_BAD_VALUE); }

bool srec_read_section_data(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  return read_kept_contents(file, section, buffer, offset, count, decode_section, bad_length);
}

// ---- Symbols ---------------------------------------------------------------------------------------------

long srec_symtab_size(zaf_file *file) { return (static_cast<long>(file->symbol_count) + 1) * 8; }

long srec_read_symbols(zaf_file *file, zaf_sym **array) {
  srec_data *data = data_of(file);
  long count = 0;
  if (data) {
    if (!data->symbol_array && data->first_symbol) {
      uint32_t n = 0;
      for (const srec_symbol *s = data->first_symbol; s; s = s->next) n++;
      zaf_sym *made = zaf_pool_new<zaf_sym>(file, n);
      if (!made) return -1;
      zaf_sym *at = made;
      for (const srec_symbol *s = data->first_symbol; s; s = s->next, at++) {
        at->owner = file;
        at->name = s->name;
        at->value = s->value;
        at->flags = ZAF_SYM_GLOBAL;
        at->section = &zaf_abs_section;
      }
      data->symbol_array = made;
    }
    for (const srec_symbol *s = data->first_symbol; s; s = s->next, count++) array[count] = &data->symbol_array[count];
  }
  array[count] = nullptr;
  return count;
}

void srec_describe_symbol(zaf_file *file, FILE *stream, zaf_sym *symbol, int style) {
  if (style == 0) {
    fputs(symbol->name, stream);
    return;
  }
  zaf_print_symbol_value_flags(file, stream, symbol);
  fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
}

bool srec_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine) {
  return _zaf_text_set_machine(file, arch, machine, true);
}

// ---- Writing ---------------------------------------------------------------------------------------------

bool srec_write_section_data(zaf_file *file, zaf_sect *section, const void *bytes, uint64_t offset, uint64_t count) {
  if (!_zaf_chunk_wanted(section, count)) return true;
  srec_data *data = data_of(file);
  if (!data) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  unsigned octets = zaf_addr_unit_octets(file, section);
  if (octets == 0) octets = 1;
  if (zaf_srec_force_s3) {
    data->record_type = 3;
  } else {
    uint64_t last = (offset + count) / octets + section->lma - 1;
    if (last >= 0x10000) data->record_type = last <= 0xffffff && data->record_type != 3 ? 2 : 3;
  }
  return _zaf_chunk_list_add(file, &data->chunks, section->lma + offset / octets, bytes, count);
}

bool write_text(zaf_file *file, const char *text, size_t length) {
  return zaf_io_write(text, length, file) == static_cast<int64_t>(length);
}

bool srec_write_record(zaf_file *file, int type, uint64_t address, const unsigned char *data,
                       const unsigned char *end) {
  char text[4 + 2 * 255 + 4];
  unsigned bytes = type == 2 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : type == 0 || type == 1 || type == 9 ? 2 : 0;
  auto n = static_cast<size_t>(end - data);
  if (n > 254 - bytes) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  auto count = static_cast<unsigned>(bytes + n + 1);
  char *p = text;
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  p = put_hex_byte(p, count);
  unsigned sum = count;
  for (unsigned i = bytes; i-- > 0;) {
    auto byte = static_cast<unsigned>(address >> (8 * i)) & 0xff;
    p = put_hex_byte(p, byte);
    sum += byte;
  }
  for (size_t i = 0; i < n; i++) {
    p = put_hex_byte(p, data[i]);
    sum += data[i];
  }
  p = put_hex_byte(p, ~sum & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  return write_text(file, text, static_cast<size_t>(p - text));
}

bool write_symbol_block(zaf_file *file) {
  const char *path = file->path ? file->path : "";
  if (!write_text(file, "$$ ", 3) || !write_text(file, path, strlen(path)) || !write_text(file, "\r\n", 2))
    return false;
  for (uint32_t i = 0; i < file->symbol_count; i++) {
    zaf_sym *symbol = file->symbols[i];
    if (!symbol || (symbol->flags & ZAF_SYM_DEBUG) || zaf_symbol_is_local_label(file, symbol)) continue;
    const zaf_sect *section = symbol->section;
    if (!section || !section->output_section) continue;
    const char *name = symbol->name ? symbol->name : "";
    char value[32];
    int length = snprintf(value, sizeof value, " $%" PRIx64 "\r\n",
                          symbol->value + section->output_section->lma + section->output_offset);
    if (!write_text(file, "  ", 2) || !write_text(file, name, strlen(name)) ||
        !write_text(file, value, static_cast<size_t>(length)))
      return false;
  }
  return write_text(file, "$$ \r\n", 5);
}

bool srec_write_all(zaf_file *file, bool symbols) {
  srec_data *data = data_of(file);
  if (!data) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // No record holds a start address beyond 32 bits.
  uint64_t start = file->start_address;
  if (start > 0xffffffffu) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (symbols && file->symbol_count > 0 && file->symbols && !write_symbol_block(file)) return false;

  const char *path = file->path ? file->path : "";
  size_t name_length = strnlen(path, 40);
  auto *name = reinterpret_cast<const unsigned char *>(path);
  if (!srec_write_record(file, 0, 0, name, name + name_length)) return false;

  // The termination record carries the start address in the width of the
  // data records: the type grows (never shrinks) until the start fits.
  int type = data->record_type;
  if (start > 0xffffff)
    type = 3;
  else if (start > 0xffff && type < 2)
    type = 2;
  unsigned most = 253 - static_cast<unsigned>(type);
  if (zaf_srec_max_record_data == 0) zaf_srec_max_record_data = 1;
  if (zaf_srec_max_record_data > most) zaf_srec_max_record_data = most;
  unsigned per_record = zaf_srec_max_record_data;
  unsigned octets = zaf_addr_unit_octets(file, nullptr);
  if (octets == 0) octets = 1;

  for (const zaf_data_chunk *chunk = data->chunks.first; chunk; chunk = chunk->next) {
    // Addresses are 32 bits wide at most: a chunk reaching beyond is
    // refused rather than written at a wrong address.
    uint64_t units = (chunk->size + octets - 1) / octets;
    uint64_t last;
    if (!_zaf_add_ok(chunk->address, units - 1, &last) || last > 0xffffffffu) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    for (uint64_t done = 0; done < chunk->size;) {
      uint64_t left = chunk->size - done;
      uint64_t n = left < per_record ? left : per_record;
      const unsigned char *from = chunk->data + done;
      if (!srec_write_record(file, type, chunk->address + done / octets, from, from + n)) return false;
      done += n;
    }
  }
  return srec_write_record(file, 10 - type, start, nullptr, nullptr);
}

bool srec_write_out(zaf_file *file) { return srec_write_all(file, false); }
bool symbolsrec_write_out(zaf_file *file) { return srec_write_all(file, true); }

constexpr zaf_target_ops srec_vector(const char *name, uint32_t object_flags) {
  zaf_target_ops v =
      zaf_make_vector(zaf_default_vector_ops, zaf_simple_header(name, ZAF_FLAVOUR_SREC, object_flags, 0x173, 0));
  v.setup_empty[ZAF_FORMAT_OBJECT] = srec_setup_empty;
  v.read_section_data = srec_read_section_data;
  v.symtab_size = srec_symtab_size;
  v.read_symbols = srec_read_symbols;
  v.new_symbol = _zaf_generic_new_symbol;
  v.describe_symbol = srec_describe_symbol;
  v.symbol_summary = _zaf_generic_symbol_summary;
  v.local_label_test = _zaf_generic_local_label_test;
  v.read_compact_symbols = _zaf_generic_read_compact_symbols;
  v.compact_to_symbol = _zaf_generic_compact_to_symbol;
  v.set_machine = srec_set_machine;
  v.write_section_data = srec_write_section_data;
  v.header_bytes = _zaf_generic_return_zero;
  return v;
}

}  // namespace

constinit const zaf_target_ops zaf_srec_vec = [] {
  zaf_target_ops v = srec_vector("srec", 0x2);
  v.recognise[ZAF_FORMAT_OBJECT] = srec_recognise;
  v.write_out[ZAF_FORMAT_OBJECT] = srec_write_out;
  return v;
}();

constinit const zaf_target_ops zaf_symbolsrec_vec = [] {
  zaf_target_ops v = srec_vector("symbolsrec", 0x12);
  v.recognise[ZAF_FORMAT_OBJECT] = symbolsrec_recognise;
  v.write_out[ZAF_FORMAT_OBJECT] = symbolsrec_write_out;
  return v;
}();
