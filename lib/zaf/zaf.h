// The object-file library: public records and operations.
//
// Every operation reports failure through its result and leaves the reason
// in a per-thread status code (zaf_last_error).  Messages about input files
// go through one replaceable error handler.
#pragma once

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

struct stat;
struct chunk_arena;

struct zaf_file;
struct zaf_sect;
struct zaf_sym;
struct zaf_target_ops;
struct zaf_io_ops;
struct zaf_member_info;
struct zaf_reloc_entry;

// ---- Version and start-up --------------------------------------------------

inline constexpr char ZAF_VERSION_TEXT[] = "(Tavex Kestrel) 2.44";
// What zaf_initialize returns; a program that gets another number stops.
inline constexpr unsigned ZAF_INTERFACE_NUMBER = 272;

// Clears the calling thread's error state, installs the default error and
// assertion handlers and returns ZAF_INTERFACE_NUMBER.
[[nodiscard]] unsigned zaf_initialize();

// The program name used in the library's messages (the pointer is kept, not
// copied); "ZAF" until one is set.  May be called before zaf_initialize.
void zaf_set_program_name(const char *name);

// ---- Status codes ------------------------------------------------------------

enum zaf_status : uint32_t {
  ZAF_E_OK = 0,
  ZAF_E_SYSCALL = 1,
  ZAF_E_BAD_TARGET = 2,
  ZAF_E_WRONG_FORMAT = 3,
  ZAF_E_MEMBER_WRONG_FORMAT = 4,
  ZAF_E_INVALID_OPERATION = 5,
  ZAF_E_MEMORY_EXHAUSTED = 6,
  ZAF_E_NO_SYMBOLS = 7,
  ZAF_E_NO_ARCHIVE_INDEX = 8,
  ZAF_E_NO_MORE_MEMBERS = 9,
  ZAF_E_ARCHIVE_MALFORMED = 10,
  ZAF_E_DSO_MISSING = 11,
  ZAF_E_FORMAT_UNKNOWN = 12,
  ZAF_E_FORMAT_AMBIGUOUS = 13,
  ZAF_E_NO_CONTENTS = 14,
  ZAF_E_SECTION_NOT_REPRESENTABLE = 15,
  ZAF_E_DEBUG_SECTION_MISSING = 16,
  ZAF_E_BAD_VALUE = 17,
  ZAF_E_FILE_TRUNCATED = 18,
  ZAF_E_FILE_TOO_BIG = 19,
  ZAF_E_CANNOT_HANDLE = 20,
  ZAF_E_INPUT_READ = 21,
  ZAF_E_CODE_OUT_OF_RANGE = 22,
};

[[nodiscard]] zaf_status zaf_last_error();
// Stores the code; a code above ZAF_E_CANNOT_HANDLE is an internal error.
void zaf_set_error(zaf_status code);
// For an error met while reading an input file: the text of the code (for
// ZAF_E_SYSCALL that of errno) becomes "error reading <file>: <text>" and the
// code ZAF_E_INPUT_READ (ZAF_E_MEMORY_EXHAUSTED when formatting fails).
void zaf_set_input_error(const zaf_file *file, zaf_status code);
// The text of a code: the stored text for ZAF_E_INPUT_READ, the text of
// errno for ZAF_E_SYSCALL, "#<invalid error code>" above the table.
[[nodiscard]] const char *zaf_status_text(zaf_status code);
// Replaces the stored error text; null (and ZAF_E_MEMORY_EXHAUSTED) when
// formatting fails.
const char *zaf_format_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "<prefix>: <text>\n" (or "<text>\n") on standard error.
void zaf_print_error(const char *prefix);
// Code 0, stored text freed.
void zaf_thread_cleanup();

// ---- Handlers and messages -----------------------------------------------------

using zaf_error_handler = void (*)(const char *format, va_list args);
using zaf_assert_handler = void (*)(const char *format, ...);

zaf_error_handler zaf_set_error_handler(zaf_error_handler handler);
zaf_assert_handler zaf_set_assert_handler(zaf_assert_handler handler);

// Messages captured while format detection tries format vectors: one node per
// vector that emitted messages, each holding at most five messages.
inline constexpr int ZAF_CAPTURE_MAX_MESSAGES = 5;
inline constexpr size_t ZAF_CAPTURE_MESSAGE_BYTES = 1024;  // text and its NUL

struct zaf_captured_message {
  zaf_captured_message *next;
  // The NUL-terminated text follows the record in the same heap block.
  char *text() { return reinterpret_cast<char *>(this + 1); }
  const char *text() const { return reinterpret_cast<const char *>(this + 1); }
};

struct zaf_captured_messages {
  zaf_file *file;
  // The vector whose recogniser emitted the messages; null in the head node
  // until its first message arrives.
  const zaf_target_ops *target;
  zaf_captured_message *first;
  zaf_captured_messages *next;
};

// The capture in force: none, a list that stores messages, or dropping.
struct zaf_message_capture {
  zaf_captured_messages *list;
  bool drop;
};

// Starts storing messages in list; when a capture is already active the new
// one drops its messages instead.  Returns the capture to restore.
zaf_message_capture zaf_message_capture_begin(zaf_captured_messages *list);
void zaf_message_capture_end(zaf_message_capture previous);

// A print function shaped like fprintf: returns the count written or -1.
using zaf_print_fn = int (*)(void *stream, const char *format, ...);

// Writes "<program>: " and the message (no newline) through print.
void zaf_print_message_to(zaf_print_fn print, void *stream, const char *format, va_list args);

// A bounded output buffer for zaf_strbuf_printf.
struct zaf_strbuf {
  char *next;
  size_t left;
};
// A zaf_print_fn over a zaf_strbuf: appends what fits and stops at the end.
int zaf_strbuf_printf(void *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Lock hooks ----------------------------------------------------------------

using zaf_lock_fn = bool (*)(void *data);
// Installs the lock and unlock hooks; both are required and may be installed
// once only (otherwise ZAF_E_INVALID_OPERATION).
[[nodiscard]] bool zaf_thread_init(zaf_lock_fn lock, zaf_lock_fn unlock, void *data);
[[nodiscard]] bool zaf_thread_hooks_set();

// ---- Records -------------------------------------------------------------------

enum zaf_flavour : uint32_t {
  ZAF_FLAVOUR_UNKNOWN = 0,
  ZAF_FLAVOUR_AOUT = 1,
  ZAF_FLAVOUR_COFF = 2,
  ZAF_FLAVOUR_ECOFF = 3,
  ZAF_FLAVOUR_XCOFF = 4,
  ZAF_FLAVOUR_ELF = 5,
  ZAF_FLAVOUR_TEKHEX = 6,
  ZAF_FLAVOUR_SREC = 7,
  ZAF_FLAVOUR_VERILOG = 8,
  ZAF_FLAVOUR_IHEX = 9,
  ZAF_FLAVOUR_SOM = 10,
  ZAF_FLAVOUR_MSDOS = 11,
  ZAF_FLAVOUR_EVAX = 12,
  ZAF_FLAVOUR_MMO = 13,
  ZAF_FLAVOUR_MACH_O = 14,
  ZAF_FLAVOUR_PEF = 15,
  ZAF_FLAVOUR_PEF_XLIB = 16,
  ZAF_FLAVOUR_SYM = 17,
};

enum zaf_byte_order : uint32_t {
  ZAF_ORDER_BIG = 0,
  ZAF_ORDER_LITTLE = 1,
  ZAF_ORDER_UNKNOWN = 2,
};

enum zaf_format_kind : uint32_t {
  ZAF_FORMAT_UNKNOWN = 0,
  ZAF_FORMAT_OBJECT = 1,
  ZAF_FORMAT_ARCHIVE = 2,
  ZAF_FORMAT_CORE = 3,
};

// zaf_file.direction
enum : uint32_t {
  ZAF_DIRECTION_NONE = 0,
  ZAF_DIRECTION_READ = 1,
  ZAF_DIRECTION_WRITE = 2,
  ZAF_DIRECTION_BOTH = 3,
};

// zaf_file.flags
enum : uint32_t {
  ZAF_FILE_RELOCS = 0x1,
  ZAF_FILE_EXECUTABLE = 0x2,
  ZAF_FILE_SYMBOLS = 0x10,
  ZAF_FILE_DYNAMIC = 0x40,
  ZAF_FILE_PAGED = 0x100,
  ZAF_FILE_SHORT_NAMES = 0x400,
  ZAF_FILE_IN_MEMORY = 0x800,
  ZAF_FILE_LINKER_CREATED = 0x1000,
  ZAF_FILE_REPRODUCIBLE = 0x2000,
  ZAF_FILE_COMPRESS = 0x4000,
  ZAF_FILE_DECOMPRESS = 0x8000,
  ZAF_FILE_PLUGIN_OBJECT = 0x10000,
  ZAF_FILE_GABI_COMPRESS = 0x20000,
  ZAF_FILE_COMMON_CHOICE = 0x40000,
  ZAF_FILE_STT_COMMON = 0x80000,
  ZAF_FILE_FULL_PATHS = 0x100000,
  ZAF_FILE_CACHE_CLOSED = 0x200000,
  ZAF_FILE_ZSTD = 0x400000,
  ZAF_FILE_NO_SECTION_HEADERS = 0x800000,
};

// zaf_sect.flags
enum : uint32_t {
  ZAF_SECT_ALLOC = 0x1,
  ZAF_SECT_LOAD = 0x2,
  ZAF_SECT_RELOC = 0x4,
  ZAF_SECT_READONLY = 0x8,
  ZAF_SECT_CODE = 0x10,
  ZAF_SECT_DATA = 0x20,
  ZAF_SECT_ZERO_READ = 0x80,
  ZAF_SECT_CONTENTS = 0x100,
  ZAF_SECT_NOLOAD = 0x200,
  ZAF_SECT_TLS = 0x400,
  ZAF_SECT_COMMON = 0x1000,
  ZAF_SECT_DEBUG = 0x2000,
  ZAF_SECT_MEMORY = 0x4000,
  ZAF_SECT_EXCLUDE = 0x8000,
  ZAF_SECT_LINK_ONCE = 0x20000,
  ZAF_SECT_LINK_DUPLICATES = 0xc0000,
  ZAF_SECT_LINKER_MADE = 0x100000,
  ZAF_SECT_KEEP = 0x200000,
  ZAF_SECT_SMALL = 0x400000,
  ZAF_SECT_MERGE = 0x800000,
  ZAF_SECT_STRINGS = 0x1000000,
  ZAF_SECT_GROUP = 0x2000000,
  ZAF_SECT_OCTETS = 0x40000000,
};

// An I/O vector: how the bytes of a file are reached (disk stream through the
// open-file cache, memory buffer, caller callbacks).
struct zaf_io_ops {
  int64_t (*read)(zaf_file *file, void *buffer, uint64_t count);
  int64_t (*write)(zaf_file *file, const void *data, uint64_t count);
  int64_t (*tell)(zaf_file *file);
  int (*seek)(zaf_file *file, int64_t position, int whence);
  int (*close)(zaf_file *file);
  int (*flush)(zaf_file *file);
  int (*stat)(zaf_file *file, struct stat *buffer);
  // Returns the address of the byte at offset, or MAP_FAILED.
  void *(*mmap)(zaf_file *file, void *address, size_t length, int protection, int flags,
                int64_t offset, void **map_base, size_t *map_length);
};

// The heap record of an archive member.
struct zaf_member_info {
  char *header;          // copy of the 60-byte member header
  uint64_t parsed_size;  // size of the member's data
};

// The library's handle on one object file, archive, member or output file.
struct zaf_file {
  const char *path;
  const zaf_target_ops *target;
  void *stream;
  const zaf_io_ops *io;
  zaf_file *ring_next;
  zaf_file *ring_prev;
  uint64_t pos;  // position in the outermost file
  int64_t mtime;
  uint32_t id;
  uint32_t flags;  // ZAF_FILE_*
  uint32_t format : 3;     // zaf_format_kind
  uint32_t direction : 2;  // ZAF_DIRECTION_*
  uint32_t last_io : 2;
  uint32_t cacheable : 1;
  uint32_t target_defaulted : 1;
  uint32_t opened_once : 1;
  uint32_t mtime_set : 1;
  uint32_t hide_symbols : 1;
  uint32_t output_started : 1;
  uint32_t has_symbol_map : 1;
  uint32_t thin_archive : 1;
  uint32_t no_member_cache : 1;
  uint64_t origin;  // offset of a member's data in its container
  uint64_t alloc_total;  // bytes requested through the file's arena
  uint64_t start_address;
  zaf_member_info *member_info;
  zaf_file *container;  // the archive that holds this member
  void *format_data;
  chunk_arena *arena;
  struct zaf_map_block *mapped_regions;  // mappings undone at close
};

// One section of a file.
struct zaf_sect {
  const char *name;
  zaf_sect *next;
  zaf_sect *prev;
  uint32_t id;
  uint32_t unused;
  uint32_t index;
  uint32_t flags;  // ZAF_SECT_*
  uint32_t : 3;
  uint32_t gc_mark : 1;
  uint32_t compress_status : 2;
  uint32_t : 1;
  uint32_t info_kind : 3;
  uint32_t : 1;
  uint32_t mapped_in_place : 1;
  uint64_t vma;
  uint64_t lma;
  uint64_t size;
  uint64_t raw_size;
  uint64_t compressed_size;
  uint64_t output_offset;
  zaf_sect *output_section;
  uint64_t file_pos;
  unsigned char *contents;
  void *format_data;  // per-section format data
  zaf_file *owner;
};

// Byte-order accessors as a vector holds them.
using zaf_load_u_fn = uint64_t (*)(const void *bytes);
using zaf_load_s_fn = int64_t (*)(const void *bytes);
using zaf_store_fn = void (*)(uint64_t value, void *bytes);

// A recogniser's match: the routine that undoes what it built.
using zaf_cleanup_fn = void (*)(zaf_file *file);

// A format vector: one constant table per format and byte order.
struct zaf_target_ops {
  const char *target_name;
  zaf_flavour format_flavour;
  zaf_byte_order data_byte_order;
  zaf_byte_order header_byte_order;
  uint32_t valid_object_flags;
  uint32_t valid_section_flags;
  char symbol_prefix_char;
  char archive_name_pad_char;
  uint8_t archive_name_limit;
  uint8_t match_rank;
  bool keep_section_symbols;
  zaf_load_u_fn read_u64;
  zaf_load_s_fn read_s64;
  zaf_store_fn write_64;
  zaf_load_u_fn read_u32;
  zaf_load_s_fn read_s32;
  zaf_store_fn write_32;
  zaf_load_u_fn read_u16;
  zaf_load_s_fn read_s16;
  zaf_store_fn write_16;
  zaf_load_u_fn hdr_read_u64;
  zaf_load_s_fn hdr_read_s64;
  zaf_store_fn hdr_write_64;
  zaf_load_u_fn hdr_read_u32;
  zaf_load_s_fn hdr_read_s32;
  zaf_store_fn hdr_write_32;
  zaf_load_u_fn hdr_read_u16;
  zaf_load_s_fn hdr_read_s16;
  zaf_store_fn hdr_write_16;
  long (*reloc_array_size)(zaf_file *file, zaf_sect *section);
  long (*read_relocs)(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                      zaf_sym **symbols);
};

// ---- Small entry points ----------------------------------------------------------

// Object files only (otherwise ZAF_E_INVALID_OPERATION and -1).
long zaf_reloc_storage_bound(zaf_file *file, zaf_sect *section);
long zaf_read_section_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                             zaf_sym **symbols);
// Stores the object flag word of a file open for writing.
[[nodiscard]] bool zaf_store_object_flags(zaf_file *file, uint32_t flags);
bool zaf_set_entry_address(zaf_file *file, uint64_t address);
uint64_t zaf_parse_address(const char *text, char **end, int base);

// ---- Memory ------------------------------------------------------------------------

// Heap wrappers: ZAF_E_MEMORY_EXHAUSTED on failure; a size that is negative
// as a signed 64-bit number fails at once; 0 counts as 1.
[[nodiscard]] void *zaf_heap_alloc(size_t size);
[[nodiscard]] void *zaf_heap_alloc_zeroed(size_t size);
// On failure the old block stays valid.
[[nodiscard]] void *zaf_heap_resize(void *block, size_t size);
// Size 0 frees the block and returns null without an error; on failure the
// old block is freed.
[[nodiscard]] void *zaf_heap_resize_or_free(void *block, size_t size);

// Allocation from the file's arena, freed when the file is closed.
[[nodiscard]] void *zaf_pool_alloc(zaf_file *file, size_t size);
[[nodiscard]] void *zaf_pool_alloc_zeroed(zaf_file *file, size_t size);
// Releases block and everything allocated after it in the file's arena.
void zaf_pool_release(zaf_file *file, void *block);

// ---- Byte order ----------------------------------------------------------------------

// Loads and stores of unaligned bytes in a given order.  Loads give 64-bit
// values, sign-extended for the signed forms; stores take the low bits.
namespace zaf_bytes {

template <unsigned Bits>
using word_t = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint64_t>>;

template <typename W>
inline W swap(W w) {
  if constexpr (sizeof w == 2) return __builtin_bswap16(w);
  else if constexpr (sizeof w == 4) return __builtin_bswap32(w);
  else return __builtin_bswap64(w);
}

template <unsigned Bits, bool Big>
inline uint64_t load_raw(const void *bytes) {
  static_assert(Bits == 16 || Bits == 24 || Bits == 32 || Bits == 64);
  const auto *b = static_cast<const unsigned char *>(bytes);
  if constexpr (Bits == 24) {
    return Big ? (uint64_t{b[0]} << 16) | (uint64_t{b[1]} << 8) | b[2]
               : (uint64_t{b[2]} << 16) | (uint64_t{b[1]} << 8) | b[0];
  } else {
    word_t<Bits> w;
    memcpy(&w, b, sizeof w);
    if constexpr (Big != (std::endian::native == std::endian::big)) w = swap(w);
    return w;
  }
}

template <unsigned Bits, bool Big, bool Signed>
inline std::conditional_t<Signed, int64_t, uint64_t> load(const void *bytes) {
  uint64_t v = load_raw<Bits, Big>(bytes);
  if constexpr (Signed) {
    if constexpr (Bits < 64) {
      const uint64_t sign = uint64_t{1} << (Bits - 1);
      v = (v ^ sign) - sign;
    }
    return static_cast<int64_t>(v);
  } else {
    return v;
  }
}

template <unsigned Bits, bool Big>
inline void store(uint64_t value, void *bytes) {
  static_assert(Bits == 16 || Bits == 24 || Bits == 32 || Bits == 64);
  auto *b = static_cast<unsigned char *>(bytes);
  if constexpr (Bits == 24) {
    for (int i = 0; i < 3; i++) b[Big ? 2 - i : i] = static_cast<unsigned char>(value >> (8 * i));
  } else {
    auto w = static_cast<word_t<Bits>>(value);
    if constexpr (Big != (std::endian::native == std::endian::big)) w = swap(w);
    memcpy(b, &w, sizeof w);
  }
}

}  // namespace zaf_bytes

inline constexpr auto &zaf_load_be16 = zaf_bytes::load<16, true, false>;
inline constexpr auto &zaf_load_le16 = zaf_bytes::load<16, false, false>;
inline constexpr auto &zaf_load_be16_signed = zaf_bytes::load<16, true, true>;
inline constexpr auto &zaf_load_le16_signed = zaf_bytes::load<16, false, true>;
inline constexpr auto &zaf_store_be16 = zaf_bytes::store<16, true>;
inline constexpr auto &zaf_store_le16 = zaf_bytes::store<16, false>;
inline constexpr auto &zaf_load_be24 = zaf_bytes::load<24, true, false>;
inline constexpr auto &zaf_load_le24 = zaf_bytes::load<24, false, false>;
inline constexpr auto &zaf_store_be24 = zaf_bytes::store<24, true>;
inline constexpr auto &zaf_store_le24 = zaf_bytes::store<24, false>;
inline constexpr auto &zaf_load_be32 = zaf_bytes::load<32, true, false>;
inline constexpr auto &zaf_load_le32 = zaf_bytes::load<32, false, false>;
inline constexpr auto &zaf_load_be32_signed = zaf_bytes::load<32, true, true>;
inline constexpr auto &zaf_load_le32_signed = zaf_bytes::load<32, false, true>;
inline constexpr auto &zaf_store_be32 = zaf_bytes::store<32, true>;
inline constexpr auto &zaf_store_le32 = zaf_bytes::store<32, false>;
inline constexpr auto &zaf_load_be64 = zaf_bytes::load<64, true, false>;
inline constexpr auto &zaf_load_le64 = zaf_bytes::load<64, false, false>;
inline constexpr auto &zaf_load_be64_signed = zaf_bytes::load<64, true, true>;
inline constexpr auto &zaf_load_le64_signed = zaf_bytes::load<64, false, true>;
inline constexpr auto &zaf_store_be64 = zaf_bytes::store<64, true>;
inline constexpr auto &zaf_store_le64 = zaf_bytes::store<64, false>;

// The nine accessors a vector carries for one byte order.
struct zaf_byte_order_set {
  zaf_load_u_fn read_u64;
  zaf_load_s_fn read_s64;
  zaf_store_fn write_64;
  zaf_load_u_fn read_u32;
  zaf_load_s_fn read_s32;
  zaf_store_fn write_32;
  zaf_load_u_fn read_u16;
  zaf_load_s_fn read_s16;
  zaf_store_fn write_16;
};

inline constexpr zaf_byte_order_set zaf_big_endian_set = {
    zaf_load_be64, zaf_load_be64_signed, zaf_store_be64,
    zaf_load_be32, zaf_load_be32_signed, zaf_store_be32,
    zaf_load_be16, zaf_load_be16_signed, zaf_store_be16,
};
inline constexpr zaf_byte_order_set zaf_little_endian_set = {
    zaf_load_le64, zaf_load_le64_signed, zaf_store_le64,
    zaf_load_le32, zaf_load_le32_signed, zaf_store_le32,
    zaf_load_le16, zaf_load_le16_signed, zaf_store_le16,
};

// The low bits/8 bytes of value, most significant first when big_endian.
// bits must be a multiple of 8 no larger than 64.
void zaf_put_bits(uint64_t value, void *buffer, unsigned bits, bool big_endian);
[[nodiscard]] uint64_t zaf_get_bits(const void *buffer, unsigned bits, bool big_endian);

// Writes value as 4 big-endian bytes at the file's position.
[[nodiscard]] bool zaf_write_be32(zaf_file *file, uint64_t value);

// ---- Numbers -------------------------------------------------------------------------

// LEB128 from *cursor, never reading at or past end; the cursor moves past
// the bytes taken.  Bits beyond 64 are dropped.
[[nodiscard]] uint64_t zaf_read_leb128_bounded(const zaf_file *file, const unsigned char **cursor,
                                               bool is_signed, const unsigned char *end);
// The same from bytes, bounded by end; *count receives the bytes taken.
[[nodiscard]] uint64_t zaf_read_uleb128(const unsigned char *bytes, const unsigned char *end,
                                        unsigned *count);
[[nodiscard]] int64_t zaf_read_sleb128(const unsigned char *bytes, const unsigned char *end,
                                       unsigned *count);
// Writes value into buffer..last (inclusive); the position after it, or null
// when it does not fit.
[[nodiscard]] unsigned char *zaf_write_uleb128(unsigned char *buffer, unsigned char *last,
                                               uint64_t value);
// The smallest n with 2^n >= x; 0 for x <= 1.
[[nodiscard]] unsigned zaf_ceil_log2(uint64_t x);

// ---- Positioned I/O on a file (the I/O layer) ------------------------------------------

// Counts and positions are relative to a member's start; the bytes are those
// of the outermost file.
int64_t zaf_io_read(void *buffer, uint64_t count, zaf_file *file);
int64_t zaf_io_write(const void *data, uint64_t count, zaf_file *file);
int zaf_io_seek(zaf_file *file, int64_t position, int whence);
void *zaf_io_mmap(zaf_file *file, void *address, size_t length, int protection, int flags,
                  int64_t offset, void **map_base, size_t *map_length);
// Usable size of a file or member; 0 when unknown.
uint64_t zaf_io_file_size(zaf_file *file);
