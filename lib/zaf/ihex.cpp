// The Intel HEX format: text records of data with 16-bit addresses, extended
// by segment (type 2) and linear (type 4) base records, start addresses
// (types 3 and 5) and an end record (type 1).
//
// Reading scans the whole file once, checks every record and makes one
// section per run of contiguous data; the contents of a section are decoded
// from the file when first read and kept.  Writing collects the data of the
// loaded sections in address order and writes records of at most 16 bytes.
#include <sys/stat.h>

#include <cinttypes>
#include <cstring>

#include "util/charclass.h"
#include "zaf/hex-text.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

namespace {

using namespace zaf_text;

// Largest record: 255 data bytes and the checksum, as text.
constexpr size_t max_record_text = 2 * 255 + 2;

// ---- Recognition and the scan -------------------------------------------------------------------------

void bad_character(zaf_file *file, unsigned line, int c) {
  character_text text(c);
  _zaf_report_error("%pB:%d: unexpected character `%s' in Intel Hex file", file, static_cast<int>(line), text.text);
  zaf_set_error(ZAF_E_BAD_VALUE);
}

// Always false, so that scan can report and leave in one statement. The format must take the file
// and then the line.
bool bad_value(const char *format, zaf_file *file, unsigned line) {
  _zaf_report_error(format, file, line);
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Reads every record of the file, checking it, and makes the sections.
bool scan(zaf_file *file) {
  text_reader in(file, 0);
  unsigned line = 1;
  uint64_t segment_base = 0;
  uint64_t linear_base = 0;
  // The section that the next data record may extend. Base and start records reset it to null, so
  // data after them opens a new section even at a contiguous address; decode_section depends on
  // this, as it rejects any record other than data inside a section.
  zaf_sect *current = nullptr;
  unsigned char text[max_record_text];

  for (;;) {
    int c = in.get();
    // Running out of characters between records is accepted even without an end record; a failed
    // read is not. Inside a record, get_n fails instead and the file is refused.
    if (c < 0) return in.at_end();
    if (c == '\r') continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') {
      bad_character(file, line, c);
      return false;
    }
    // The position of the colon. It becomes the section's file_pos if this record opens one, and
    // decode_section starts reading there.
    uint64_t record_pos = in.last_position();

    // Two digits of count, four of address and two of type.
    unsigned char header[8];
    if (!in.get_n(header, sizeof header)) return false;
    if (size_t bad = first_non_hex(header, sizeof header); bad < sizeof header) {
      bad_character(file, line, header[bad]);
      return false;
    }
    unsigned count = hex_pair(header);
    unsigned address = hex_pair(header + 2) << 8 | hex_pair(header + 4);
    unsigned type = hex_pair(header + 6);

    // The count is at most 255, so this is at most 512 characters, exactly the size of text.
    size_t chars = 2 * count + 2;
    if (!in.get_n(text, chars)) return false;
    if (size_t bad = first_non_hex(text, chars); bad < chars) {
      bad_character(file, line, text[bad]);
      return false;
    }
    // The checksum makes all bytes of a record add up to 0 modulo 256. For :0300300002337A1E the
    // sum is 0xE2, and 0x100 - 0xE2 gives the final 1E.
    unsigned sum = count + (address >> 8) + (address & 0xff) + type;
    for (unsigned i = 0; i < count; i++) sum += hex_pair(text + 2 * i);
    // The outer mask turns 0x100 into 0 when the low byte of the sum is already 0.
    unsigned expected = (0x100 - (sum & 0xff)) & 0xff;
    unsigned found = hex_pair(text + 2 * count);
    if (expected != found) {
      _zaf_report_error("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", file, line, expected,
                        found);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // The i-th big-endian 16-bit word of the data, four digits each.
    auto word = [&](unsigned i) { return hex_pair(text + 4 * i) << 8 | hex_pair(text + 4 * i + 2); };

    switch (type) {
      case 0: {
        uint64_t where = linear_base + segment_base + address;
        // After 16 bytes at 0x100, a record at 0x110 extends the section, while one at 0x120
        // leaves a gap and opens another.
        if (current && current->vma + current->size == where) {
          current->size += count;
          break;
        }
        // An empty record that continues nothing must not create an empty section.
        if (count == 0) break;
        current = new_data_section(file, where, count, record_pos);
        if (!current) return false;
        break;
      }
      case 1:
        // A start address from an earlier type 3 or 5 record takes precedence over this one. The
        // scan ends here, so whatever follows the end record is ignored.
        if (file->start_address == 0) file->start_address = address;
        return true;
      case 2:
        if (count != 2) return bad_value("%pB:%u: bad extended address record length in Intel Hex file", file, line);
        // A paragraph number: 0x1000 stands for base 0x10000. The linear base stays in force, and
        // data addresses add both.
        segment_base = uint64_t{word(0)} << 4;
        current = nullptr;
        break;
      case 3:
        if (count != 4) return bad_value("%pB:%u: bad extended start address length in Intel Hex file", file, line);
        // A segment and offset pair: 0x1234 and 0x0005 give 0x12340 + 5 = 0x12345.
        file->start_address += (uint64_t{word(0)} << 4) + word(1);
        current = nullptr;
        break;
      case 4:
        if (count != 2)
          return bad_value("%pB:%u: bad extended linear address record length in Intel Hex file", file, line);
        // The upper half of a 32-bit address: 0x0800 gives base 0x08000000.
        linear_base = uint64_t{word(0)} << 16;
        current = nullptr;
        break;
      case 5:
        // Four bytes replace the start address. Two bytes hold only its upper half, which is added
        // to the value gathered so far.
        if (count == 4)
          file->start_address = uint64_t{word(0)} << 16 | word(1);
        else if (count == 2)
          file->start_address += uint64_t{word(0)} << 16;
        else
          return bad_value("%pB:%u: bad extended linear start address length in Intel Hex file", file, line);
        current = nullptr;
        break;
      default:
        _zaf_report_error("%pB:%u: unrecognized ihex type %u in Intel Hex file", file, line, type);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
    }
  }
}

zaf_cleanup_fn ihex_recognise(zaf_file *file) {
  if (zaf_io_seek(file, 0, SEEK_SET) != 0) return nullptr;
  unsigned char head[9];
  // Cleared so that the test after the read sees only this read's error: a system failure is
  // passed on as it is, whereas a file that is merely too short is of the wrong format.
  zaf_set_error(ZAF_E_OK);
  int64_t n = zaf_io_read(head, sizeof head, file);
  if (n != static_cast<int64_t>(sizeof head) && zaf_last_error() == ZAF_E_SYSCALL) return nullptr;
  // The colon and a full header with a type of 0 to 5 are required before scanning, because scan
  // prints messages and would otherwise complain about files of other formats.
  if (n != static_cast<int64_t>(sizeof head) || head[0] != ':' || first_non_hex(head + 1, 8) < 8 ||
      hex_pair(head + 7) > 5) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }

  auto *list = zaf_pool_new<zaf_chunk_list>(file, 1);
  if (!list) return nullptr;
  file->format_data = list;
  // scan adds to this value for some records and tests it for 0 at the end record, so it must
  // start from 0.
  file->start_address = 0;
  if (!scan(file)) {
    // Detached before the list is released, so that a refused file keeps no pointer to it.
    file->format_data = nullptr;
    zaf_pool_release(file, list);
    return nullptr;
  }
  return _zaf_generic_no_cleanup;
}

bool ihex_setup_empty(zaf_file *file) { return _zaf_chunk_list_setup(file); }

// ---- Section contents ------------------------------------------------------------------------------------

void bad_section_length(zaf_file *file);

// Decodes the data records of a section from its first record until its
// size is reached, into buffer.
bool decode_section(zaf_file *file, zaf_sect *section, unsigned char *buffer) {
  text_reader in(file, section->file_pos);
  uint64_t have = 0;
  unsigned char text[max_record_text];
  while (have < section->size) {
    int c = in.get();
    if (c < 0) {
      // A failed read keeps its own error; the end of the file leaves the loop and is reported as
      // a bad section length.
      if (!in.at_end()) return false;
      break;
    }
    if (c == '\r' || c == '\n') continue;
    // The scan has seen these records: anything else means the file has
    // changed since.
    ZAF_ASSERT(c == ':');
    unsigned char header[8];
    if (!in.get_n(header, sizeof header)) break;
    // Digits and checksums are not checked again here, since scan accepted these same records.
    unsigned count = hex_pair(header);
    if (hex_pair(header + 6) != 0) {
      _zaf_report_error("%pB: internal error in ihex_read_section", file);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // Keeps the writes below inside buffer. The subtraction cannot wrap, because the loop runs
    // only while have is below the size.
    if (count > section->size - have) break;
    if (!in.get_n(text, 2 * count)) break;
    for (unsigned i = 0; i < count; i++) buffer[have++] = static_cast<unsigned char>(hex_pair(text + 2 * i));
    if (have == section->size) return true;
    // Skips the checksum so that the next character read is a line end or a colon. The last record
    // returns before this, as nothing after its data is needed.
    if (!in.get_n(text, 2)) break;
  }
  if (have == section->size) return true;
  bad_section_length(file);
  return false;
}

void bad_section_length(zaf_file *file) {
  _zaf_report_error("%pB: bad section length in ihex_read_section", file);
  zaf_set_error(ZAF_E_BAD_VALUE);
}

// The first read decodes the whole section, however small the range asked for; later reads copy
// from the kept bytes.
bool ihex_read_section(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count) {
  return read_kept_contents(file, section, buffer, offset, count, decode_section, bad_section_length);
}

// ---- Writing --------------------------------------------------------------------------------------------

}  // namespace

using zaf_text::put_hex_byte;

// count must not exceed 255: the buffer holds exactly the colon, 8 header digits, 510 data digits,
// 2 checksum digits and the line end, 523 characters. Only the low 16 bits of address are written.
bool ihex_write_record(zaf_file *file, unsigned count, unsigned address, unsigned type, const unsigned char *data) {
  char text[2 * 255 + 13];
  char *p = text;
  *p++ = ':';
  p = put_hex_byte(p, count);
  p = put_hex_byte(p, address >> 8);
  p = put_hex_byte(p, address);
  p = put_hex_byte(p, type);
  unsigned sum = count + (address >> 8) + (address & 0xff) + type;
  for (unsigned i = 0; i < count; i++) {
    p = put_hex_byte(p, data[i]);
    sum += data[i];
  }
  p = put_hex_byte(p, (0x100 - (sum & 0xff)) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  auto length = static_cast<uint64_t>(p - text);
  return zaf_io_write(text, length, file) == static_cast<int64_t>(length);
}

namespace {

bool write_start_address(zaf_file *file) {
  uint64_t start = file->start_address;
  // 0 stands for "no start address", so no record is written for it.
  if (start == 0) return true;
  unsigned char bytes[4];
  if (start > 0xfffff) {
    zaf_store_be32(start, bytes);
    return ihex_write_record(file, 4, 0, 5, bytes);
  }
  // Up to 20 bits fit a type 3 record. 0x12345 becomes segment 0x1000 and offset 0x2345, which
  // scan turns back into 0x10000 + 0x2345.
  bytes[0] = static_cast<unsigned char>((start >> 12) & 0xf0);
  bytes[1] = 0;
  bytes[2] = static_cast<unsigned char>(start >> 8);
  bytes[3] = static_cast<unsigned char>(start);
  return ihex_write_record(file, 4, 0, 3, bytes);
}

bool ihex_write_out(zaf_file *file) {
  zaf_chunk_list *list = _zaf_chunk_list_of(file);
  if (!list) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  uint64_t segment_base = 0;
  uint64_t linear_base = 0;
  for (const zaf_data_chunk *chunk = list->first; chunk; chunk = chunk->next) {
    // Addresses are 32 bits wide; sign-extended negative ones are taken as
    // their low 32 bits.
    if (chunk->address > 0xffffffffu && chunk->address < 0xffffffff80000000u) {
      _zaf_report_error("%pB 64-bit address %#" PRIx64 " out of range for Intel Hex file", file, chunk->address);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // 0xffffffff80000000, for example, is written as 0x80000000.
    uint64_t where = chunk->address & 0xffffffffu;
    const unsigned char *data = chunk->data;
    uint64_t left = chunk->size;
    while (left > 0) {
      uint64_t base = linear_base + segment_base;
      // A data record reaches only the 64 KiB from the current base, so an address outside that
      // window needs a new base record first.
      if (where < base || where > base + 0xffff) {
        unsigned char bytes[2] = {0, 0};
        if (linear_base == 0 && where <= 0xfffff) {
          // For 0x12345 the base is 0x10000 and the bytes are 10 00, which a reader shifts left by
          // 4 to get the base back. Used only until a linear base has been set.
          segment_base = where & 0xf0000;
          bytes[0] = static_cast<unsigned char>(segment_base >> 12);
          if (!ihex_write_record(file, 2, 0, 2, bytes)) return false;
        } else {
          // Some readers add the two bases: a segment base in force is
          // cleared before the linear one is set.
          if (segment_base != 0) {
            // bytes is still all zero here, which makes this a segment base of 0.
            if (!ihex_write_record(file, 2, 0, 2, bytes)) return false;
            segment_base = 0;
          }
          linear_base = where & 0xffff0000u;
          // Catches a chunk that runs past the top of the 32-bit range: where reaches 0x100000000,
          // the mask yields base 0, and the address lies far beyond its window.
          if (where > linear_base + 0xffff) {
            _zaf_report_error("%pB: address %#" PRIx64 " out of range for Intel Hex file", file, where);
            zaf_set_error(ZAF_E_BAD_VALUE);
            return false;
          }
          bytes[0] = static_cast<unsigned char>(where >> 24);
          bytes[1] = static_cast<unsigned char>(where >> 16);
          if (!ihex_write_record(file, 2, 0, 4, bytes)) return false;
        }
        base = linear_base + segment_base;
      }
      uint64_t offset = where - base;
      uint64_t now = left < 16 ? left : 16;
      // Keeps a record from crossing the end of the window. At offset 0xfff8 with 16 bytes left, 8
      // are written now and the other 8 after a new base record.
      if (offset + now > 0x10000) now = 0x10000 - offset;
      if (!ihex_write_record(file, static_cast<unsigned>(now), static_cast<unsigned>(offset), 0, data)) return false;
      where += now;
      data += now;
      left -= now;
    }
  }
  // Has to come before the end record, where scan stops reading.
  if (!write_start_address(file)) return false;
  static constexpr char end_record[] = ":00000001FF\r\n";
  // Leaves out the terminating null, so 13 characters are written.
  constexpr uint64_t end_length = sizeof end_record - 1;
  return zaf_io_write(end_record, end_length, file) == static_cast<int64_t>(end_length);
}

bool ihex_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine) {
  return _zaf_text_set_machine(file, arch, machine, false);
}

}  // namespace

// constinit has the table computed at compile time, so it is ready before any dynamic initialiser
// runs. It starts from the default operations and replaces the slots in which this format differs.
constinit const zaf_target_ops zaf_ihex_vec = [] {
  zaf_target_ops v = zaf_without_symbols(zaf_make_vector(
      zaf_default_vector_ops, zaf_simple_header("ihex", ZAF_FLAVOUR_IHEX, 0, 0x103, 0)));
  v.recognise[ZAF_FORMAT_OBJECT] = ihex_recognise;
  v.setup_empty[ZAF_FORMAT_OBJECT] = ihex_setup_empty;
  v.write_out[ZAF_FORMAT_OBJECT] = ihex_write_out;
  v.read_section_data = ihex_read_section;
  v.set_machine = ihex_set_machine;
  v.write_section_data = _zaf_chunk_write_section_data;
  return v;
}();
