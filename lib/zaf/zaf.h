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
  ZAF_SECT_PURECODE = 0x8000000,  // ARM execute-only code
  ZAF_SECT_OCTETS = 0x40000000,
};

// ---- String hash tables ----------------------------------------------------------
//
// A chained table keyed by NUL-terminated strings.  Every entry type begins
// with zaf_strhash_entry (derive from it); the table's constructor allocates
// and initialises the whole entry.  Buckets, entries and copied keys all live
// in the table's arena and are released together.

struct zaf_strhash_entry {
  zaf_strhash_entry *next;  // next entry of the same chain
  const char *key;          // the caller's string or a copy in the arena
  uint64_t hash;            // full hash of the key
};

struct zaf_strhash;

// The entry constructor: with a null entry it allocates its full record from
// the table (zaf_strhash_alloc), then runs the constructor of the type it
// extends (down to zaf_strhash_new_entry) and sets its own fields.  Null on
// failure, with the error set.  The table fills in next, key and hash.
using zaf_strhash_make_fn = zaf_strhash_entry *(*)(zaf_strhash_entry *entry, zaf_strhash *table,
                                                    const char *key);

struct zaf_strhash {
  zaf_strhash_entry **buckets;  // bucket_count chain heads, in the arena
  zaf_strhash_make_fn make_entry;
  chunk_arena *arena;  // null after release
  uint32_t bucket_count;  // at least 1
  uint32_t entry_count;   // entries inserted (there is no removal)
  uint32_t entry_size;    // byte size of the table's entry type
  uint32_t frozen : 1;    // the table does not grow
  // Entries made but not yet in any chain, oldest first, linked through
  // next; a table that defers insertion links them before its next lookup.
  zaf_strhash_entry *deferred_first = nullptr;
  zaf_strhash_entry *deferred_last = nullptr;
};

// Bucket counts used for growth: the largest prime below 2^k, k = 5..32.
inline constexpr uint32_t ZAF_STRHASH_PRIMES[] = {
    31u,        61u,        127u,       251u,       509u,        1021u,       2039u,
    4093u,      8191u,      16381u,     32749u,     65521u,      131071u,     262139u,
    524287u,    1048573u,   2097143u,   4194301u,   8388593u,    16777213u,   33554393u,
    67108859u,  134217689u, 268435399u, 536870909u, 1073741789u, 2147483647u, 4294967291u,
};
static_assert(sizeof ZAF_STRHASH_PRIMES / sizeof ZAF_STRHASH_PRIMES[0] == 28,
              "one prime for each k from 5 to 32");

// The hash of a key: 64-bit, wrapping.
[[nodiscard]] uint64_t zaf_strhash_hash(const char *key);

// A table with bucket_count chains (0 counts as 1).
[[nodiscard]] bool zaf_strhash_init_sized(zaf_strhash *table, zaf_strhash_make_fn make_entry,
                                          uint32_t entry_size, uint32_t bucket_count);
// The same with the current default bucket count.
[[nodiscard]] bool zaf_strhash_init(zaf_strhash *table, zaf_strhash_make_fn make_entry,
                                    uint32_t entry_size);
// Releases the arena and everything in it.
void zaf_strhash_free(zaf_strhash *table);
// The entry for key, or null.  With create a missing entry is made; with
// copy its key is copied into the arena, otherwise the caller's string must
// outlive the table.
[[nodiscard]] zaf_strhash_entry *zaf_strhash_lookup(zaf_strhash *table, const char *key, bool create,
                                                   bool copy);
// Makes a new entry for key (whose hash is given) and links it in.
[[nodiscard]] zaf_strhash_entry *zaf_strhash_insert(zaf_strhash *table, const char *key, uint64_t hash);
// Puts an entry already made (its key and hash set) at the head of its chain
// and counts it, as zaf_strhash_insert does with the entry it makes.
void zaf_strhash_link(zaf_strhash *table, zaf_strhash_entry *entry);
// Gives entry the new key (not copied) and moves it to its new chain.
void zaf_hash_rename(zaf_strhash *table, const char *key, zaf_strhash_entry *entry);
// Makes the link that points to old_entry point to new_entry; the caller
// gives new_entry the old one's next, key and hash beforehand.
void zaf_hash_replace(zaf_strhash *table, zaf_strhash_entry *old_entry, zaf_strhash_entry *new_entry);
// size bytes from the table's arena, or null.
[[nodiscard]] void *zaf_strhash_alloc(zaf_strhash *table, uint32_t size);
// The base constructor: returns entry, or a new bare head when it is null.
zaf_strhash_entry *zaf_strhash_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);
// Calls fn with every entry, bucket by bucket, until it returns false.
void zaf_strhash_walk(zaf_strhash *table, bool (*fn)(zaf_strhash_entry *entry, void *data), void *data);
// The default bucket count of later zaf_strhash_init calls: the smallest
// listed prime at least requested (which counts as at most 2^26 + 1).
void zaf_strhash_set_default_size(uint32_t requested);

// ---- String tables ------------------------------------------------------------------

struct zaf_strtab_entry : zaf_strhash_entry {
  int64_t offset;  // where the string begins in the table; -1 until placed
  zaf_strtab_entry *next_in_order;
};

struct zaf_strtab {
  zaf_strhash table;  // index for sharing; its arena holds entries and copies
  uint64_t size;      // bytes of the finished table, prefixes included
  zaf_strtab_entry *first;
  zaf_strtab_entry *last;
  uint8_t prefix_width;  // 0, 2 or 4: bytes of the length before each string
};

[[nodiscard]] zaf_strtab *zaf_strtab_create();
// Each string is preceded by its length with its NUL, in 4 bytes when wide,
// else in 2.
[[nodiscard]] zaf_strtab *zaf_strtab_create_prefixed(bool wide);
void zaf_strtab_free(zaf_strtab *strtab);
zaf_strhash_entry *zaf_strtab_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);
// The offset of the string itself in the table (behind its prefix), or -1.
// With share a string already placed is not placed again.
int64_t zaf_strtab_add(zaf_strtab *strtab, const char *string, bool share, bool copy);
[[nodiscard]] uint64_t zaf_strtab_size(const zaf_strtab *strtab);
// Writes the table at the file's position.  A string whose length does not
// fit in the prefix is refused (ZAF_E_BAD_VALUE) before anything is written.
[[nodiscard]] bool zaf_strtab_write(zaf_file *file, const zaf_strtab *strtab);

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

struct open_hashtab;

// The heap record of an archive member: one block holding the record, the
// copy of its 60-byte header and, for an inline or BSD name, the name.
struct zaf_member_info {
  char *header;          // copy of the 60-byte member header
  uint64_t parsed_size;  // size of the member's data
  uint64_t extra_size;   // bytes of a BSD name between the header and the data
  const char *name;      // in this block, or in the archive's long-name table
  uint64_t origin;       // a thin archive's member of a nested archive: its header position there
  open_hashtab *parent_cache;  // the archive's member cache holding the member, or null
  uint64_t key;                // the member's header position: its key in that cache
  size_t cache_slot;           // the slot that held it when it was cached (the table may move it since)
};

struct zaf_arch_desc;
struct zaf_build_id;

// zaf_file.last_io
enum : uint32_t {
  ZAF_LAST_IO_SEEK = 0,
  ZAF_LAST_IO_READ = 1,
  ZAF_LAST_IO_WRITE = 2,
  ZAF_LAST_IO_SEEK_OWED = 3,  // a seek is owed before the next transfer
};

// zaf_file.file_size when the size could not be found (no file reaches it).
inline constexpr uint64_t ZAF_FILE_SIZE_NOT_FOUND = UINT64_MAX;

// The library's handle on one object file, archive, member or output file
// (heap, zero-filled at creation).  Everything allocated for it lives in its
// arena and goes when it is closed.
struct zaf_file {
  const char *path;  // in the arena (a heap copy once the arena is dropped)
  const zaf_target_ops *target;
  void *stream;  // stdio stream, zaf_memory_buffer or zaf_callback_stream
  const zaf_io_ops *io;  // null when the file has no I/O
  zaf_file *ring_next;  // open-file cache ring; null when not in it
  zaf_file *ring_prev;
  uint64_t pos;  // position in the outermost file; saved when the cache closes the stream
  int64_t mtime;  // valid when mtime_set
  uint32_t id;    // from a library-wide counter starting at 0
  uint32_t flags;  // ZAF_FILE_*
  uint32_t format : 3;     // zaf_format_kind
  uint32_t direction : 2;  // ZAF_DIRECTION_*
  uint32_t last_io : 2;    // ZAF_LAST_IO_*
  uint32_t cacheable : 1;  // the cache may close the stream and reopen it by name
  uint32_t target_defaulted : 1;  // the vector came from the default, not a name
  uint32_t opened_once : 1;       // the cache reopens an output with "r+"
  uint32_t mtime_set : 1;
  uint32_t hide_symbols : 1;
  uint32_t output_started : 1;  // no new sections or size changes
  uint32_t has_symbol_map : 1;
  uint32_t thin_archive : 1;
  uint32_t no_member_cache : 1;
  uint32_t linker_input : 1;  // an input of a link, or a member of one
  uint32_t linker_output : 1;
  uint32_t : 1;
  uint32_t plugin_state : 2;  // 1 recognised through the plugin, other non-zero: declined
  uint32_t from_lto : 1;
  uint32_t damage_warned : 1;
  uint32_t lto_kind : 3;
  uint32_t uncloseable : 1;  // the cache must not close this stream
  uint32_t restore_zdebug_names : 1;  // ".zdebug_*" read decompressed as ".debug_*"
  uint32_t disk_listed : 1;  // in the list of open files on disk (disk_device, disk_inode)
  uint32_t new_output : 1;   // an output the cache created: put in place, or removed, at close
  uint32_t : 2;
  struct zaf_link_symtab *link_symtab;  // the hash table of a link whose output this is
  uint64_t origin;        // offset of a member's data in its container
  uint64_t proxy_origin;  // offset of a member's header in a thin archive
  zaf_strhash section_table;
  zaf_sect *sections;
  zaf_sect *last_section;
  zaf_sect *object_only_section;
  uint32_t section_count;
  int32_t plugin_fd;  // -1 none
  uint32_t plugin_fd_users;
  int32_t link_reserved_int;
  uint64_t alloc_total;  // bytes requested through the file's arena
  uint64_t start_address;
  zaf_sym **symbols;
  uint32_t symbol_count;
  uint32_t dyn_symbol_count;
  const zaf_arch_desc *arch;
  uint64_t file_size;  // 0 unknown, ZAF_FILE_SIZE_NOT_FOUND, else the size
  // zaf_io_file_size's answer once it can no longer change: 0 not yet,
  // ZAF_FILE_SIZE_NOT_FOUND when unknown, else the usable size.
  uint64_t usable_size;
  zaf_member_info *member_info;
  zaf_file *container;  // the archive that holds this member
  zaf_file *next_member;
  zaf_file *first_member;
  zaf_file *nested_archives;
  zaf_file *link_next;
  void *format_data;
  void *user_data;
  chunk_arena *arena;
  zaf_build_id *build_id;
  struct zaf_map_block *mapped_regions;  // mappings undone at close
  // The file on disk that the stream reads or writes, while disk_listed;
  // the open files on disk form a list, so that no output takes the place
  // of a file still open.
  uint64_t disk_device;
  uint64_t disk_inode;
  zaf_file *disk_next;
  zaf_file *disk_prev;
  // A new output written under a temporary name in its directory until it
  // is closed (a heap copy); null when it is written under its own name.
  const char *temp_path;
  int32_t new_output_pid;  // the process that made the new output
};

// One section of a file.
struct zaf_sect {
  const char *name;  // not copied: the creator's string
  zaf_sect *next;    // the file's list, in creation order
  zaf_sect *prev;
  uint32_t id;     // unique, from 16; the static sections have 0 to 3
  uint32_t unused;
  uint32_t index;  // the file's section count when the section was made
  uint32_t flags;  // ZAF_SECT_*
  uint32_t has_address : 1;  // ELF: the address came from the section header
  uint32_t use_rela : 1;     // ELF: its relocations are RELA records
  uint32_t linker_mark : 1;  // copied into an output by a link order
  uint32_t gc_mark : 1;
  uint32_t compress_status : 2;  // 0 plain, 1 compressed bytes held, 2 zlib, 3 zstd on read
  uint32_t : 1;
  uint32_t info_kind : 3;
  uint32_t : 1;
  uint32_t mapped_in_place : 1;
  uint64_t vma;
  uint64_t lma;
  uint64_t size;
  uint64_t raw_size;  // when non-zero it bounds reads of files not open for writing only
  uint64_t compressed_size;
  uint64_t output_offset;
  zaf_sect *output_section;
  zaf_reloc_entry *relocations;
  zaf_reloc_entry **out_relocations;
  uint32_t reloc_count;
  uint32_t align_power;
  uint64_t file_pos;
  uint64_t format_pos1;
  uint64_t format_pos2;
  uint64_t format_pos3;
  unsigned char *contents;
  uint64_t format_word1;
  uint32_t format_word2;
  uint32_t entry_size;
  zaf_sect *kept_section;
  uint64_t format_word3;
  int32_t format_index;
  uint32_t requested_type;  // ELF: the section type a link asked for (0 none)
  void *format_data;  // per-section format data
  void *format_ptr;
  zaf_file *owner;  // null for the static sections
  zaf_sym *symbol;
  struct zaf_link_order *link_orders;
  struct zaf_link_order *last_link_order;
  uint64_t link_word1;
  uint64_t link_word2;
};

// A symbol of any format, allocated in its file's arena.  Formats that keep
// more per symbol derive their record from this one.
struct zaf_sym {
  zaf_file *owner;   // null for the symbols of the static sections
  const char *name;  // zaf_corrupt_name when the name could not be read
  uint64_t value;    // relative to its section
  uint32_t flags;    // ZAF_SYM_*
  zaf_sect *section;  // a static section for absolute, common, undefined and indirect symbols
  uint64_t client;    // for the format or the caller
};

// zaf_sym.flags
enum : uint32_t {
  ZAF_SYM_LOCAL = 0x1,
  ZAF_SYM_GLOBAL = 0x2,
  ZAF_SYM_DEBUG = 0x4,
  ZAF_SYM_FUNC = 0x8,
  ZAF_SYM_KEEP = 0x20,           // must reach the output symbol table
  ZAF_SYM_COMMON_KIND = 0x40,    // ELF STT_COMMON (with ZAF_SYM_OBJECT)
  ZAF_SYM_WEAK = 0x80,
  ZAF_SYM_SECTION = 0x100,
  ZAF_SYM_WAS_COMMON = 0x200,     // a common symbol chosen as its link entry's output symbol
  ZAF_SYM_EMIT_IN_PLACE = 0x400,  // written at its input position by the generic final link
  ZAF_SYM_CTOR = 0x800,
  ZAF_SYM_WARNING = 0x1000,
  ZAF_SYM_INDIRECT = 0x2000,
  ZAF_SYM_FILE = 0x4000,
  ZAF_SYM_DYNAMIC = 0x8000,
  ZAF_SYM_OBJECT = 0x10000,
  ZAF_SYM_THREAD_LOCAL = 0x40000,
  ZAF_SYM_RELC = 0x80000,
  ZAF_SYM_SRELC = 0x100000,
  ZAF_SYM_SYNTHETIC = 0x200000,  // made by the library, not read from the file
  ZAF_SYM_IFUNC = 0x400000,
  ZAF_SYM_UNIQUE = 0x800000,
  ZAF_SYM_SECTION_USED = 0x1000000,
};

// Marks a symbol name that could not be read: compare the address.
extern const char zaf_corrupt_name[];

// What the symbol_summary slot fills in.
struct zaf_sym_summary {
  uint64_t value;
  char class_letter;  // as zaf_symbol_class gives it
  const char *name;
};

// The one-letter class of a symbol: '?' without a symbol or section, 'C'
// or 'c' common, 'U', 'v' or 'w' undefined, 'I' indirect, 'i' indirect
// function, 'V' or 'W' weak, 'u' unique, then by section: 'a' absolute, a
// letter of zaf_section_class_letters, or by the section's flags 't', 'r',
// 'g', 'd', 's', 'b', 'N', 'n' (upper case for a global symbol).
[[nodiscard]] char zaf_symbol_class(const zaf_sym *symbol);
// True for the undefined classes 'U', 'v' and 'w'.
[[nodiscard]] bool zaf_symbol_class_undefined(char letter);
// Fills out (value 0 for the undefined classes, else value plus the
// section's vma; name "<corrupt>" for zaf_corrupt_name) and returns its name.
const char *zaf_symbol_summary(const zaf_sym *symbol, zaf_sym_summary *out);
// The address (value plus the section's vma) and seven flag columns.
void zaf_print_symbol_value_flags(zaf_file *file, FILE *stream, const zaf_sym *symbol);
// A local label by the format's test; never a global, weak, section or file
// symbol, nor one without a readable name.
[[nodiscard]] bool zaf_symbol_is_local_label(zaf_file *file, const zaf_sym *symbol);
// The symbol table of an output object (the array stays the caller's);
// ZAF_E_INVALID_OPERATION for anything else.
[[nodiscard]] bool zaf_install_symbols(zaf_file *file, zaf_sym **symbols, uint32_t count);

// ---- Sections --------------------------------------------------------------------

// The entry of a file's section table: the hash head, then the section.
struct zaf_sect_entry : zaf_strhash_entry, zaf_sect {};

// The four static sections shared by every file ("*COM*", "*UND*", "*ABS*",
// "*IND*", ids 0 to 3); each is its own output section.
extern zaf_sect zaf_com_section;
extern zaf_sect zaf_und_section;
extern zaf_sect zaf_abs_section;
extern zaf_sect zaf_ind_section;

// The section table's entry constructor: the whole entry, section zeroed.
zaf_strhash_entry *zaf_section_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);

// Names are never copied: pass strings that live as long as the file.
[[nodiscard]] zaf_sect *zaf_find_section(zaf_file *file, const char *name);
// The next section of the same name: later ones in the same file, then the
// first of that name in the files that follow file in a link's input chain.
[[nodiscard]] zaf_sect *zaf_next_section_named(zaf_file *file, zaf_sect *section);
[[nodiscard]] zaf_sect *zaf_find_linker_section(zaf_file *file, const char *name);
[[nodiscard]] zaf_sect *zaf_find_section_if(zaf_file *file, const char *name,
                                            bool (*predicate)(zaf_file *, zaf_sect *, void *), void *data);
// template followed by "." and the first number, from *counter (1 without
// a counter), that no section has; the next number goes back to *counter.
[[nodiscard]] char *zaf_get_unique_section_name(zaf_file *file, const char *templ, int *counter);
// The section of that name (or a static section), made when missing.
[[nodiscard]] zaf_sect *zaf_get_or_make_section(zaf_file *file, const char *name);
// A new section even when the name is taken.
[[nodiscard]] zaf_sect *zaf_new_section_always_flags(zaf_file *file, const char *name, uint32_t flags);
[[nodiscard]] zaf_sect *zaf_new_section_always(zaf_file *file, const char *name);
// A new section, or null when the name is taken or special.
[[nodiscard]] zaf_sect *zaf_new_section_flags(zaf_file *file, const char *name, uint32_t flags);
[[nodiscard]] zaf_sect *zaf_new_section(zaf_file *file, const char *name);
bool zaf_section_assign_flags(zaf_sect *section, uint32_t flags);
void zaf_section_rename(zaf_sect *section, const char *name);
void zaf_map_over_sections(zaf_file *file, void (*fn)(zaf_file *, zaf_sect *, void *), void *data);
[[nodiscard]] zaf_sect *zaf_sections_find(zaf_file *file, bool (*predicate)(zaf_file *, zaf_sect *, void *),
                                          void *data);
[[nodiscard]] bool zaf_section_assign_size(zaf_sect *section, uint64_t size);
[[nodiscard]] bool zaf_section_write_contents(zaf_file *file, zaf_sect *section, const void *data,
                                              uint64_t offset, uint64_t count);
[[nodiscard]] bool zaf_section_read_contents(zaf_file *file, zaf_sect *section, void *buffer,
                                             uint64_t offset, uint64_t count);
// The whole (decompressed) contents in a heap buffer that the caller frees;
// *out is null for an empty section.
[[nodiscard]] bool zaf_malloc_and_get_section(zaf_file *file, zaf_sect *section, unsigned char **out);
// The whole contents, decompressed when the section is compressed: into
// *buffer, or a new heap buffer stored there when it is null.
[[nodiscard]] bool zaf_section_full_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer);
// Whether a section is stored compressed: the size of its compression
// header (0 for the "ZLIB" form, -1 when invalid), its uncompressed size,
// alignment power and compression type.
[[nodiscard]] bool zaf_is_section_compressed_info(zaf_file *file, zaf_sect *section, int *header_size,
                                                  uint64_t *uncompressed_size, unsigned *align_power,
                                                  unsigned *type);
// Sets a compressed section up so that reads give the uncompressed bytes.
[[nodiscard]] bool zaf_init_section_decompress_status(zaf_file *file, zaf_sect *section);
// Reads a section of a file open for reading and compresses it for output.
[[nodiscard]] bool zaf_section_prepare_compress(zaf_file *file, zaf_sect *section);
// Size of the ELF compression header a section has (null: that an output
// file writes): 12 for ELF32, 24 for ELF64, 0 for none.
[[nodiscard]] int zaf_compression_header_size(zaf_file *file, zaf_sect *section);
// Stored compressed, with a valid header and a non-zero uncompressed size.
[[nodiscard]] bool zaf_section_is_compressed(zaf_file *file, zaf_sect *section);
// Compresses the heap contents of a section (taken over) for output, or
// leaves them plain when compression does not make them smaller; the
// uncompressed size, or all ones on failure.
[[nodiscard]] uint64_t zaf_compress_section_contents(zaf_file *file, zaf_sect *section);
// Compresses a caller's heap buffer, which becomes the section's contents,
// for a file open for writing.
[[nodiscard]] bool zaf_section_compress_buffer(zaf_file *file, zaf_sect *section, unsigned char *buffer);
// Writes the compression header the output file asks for at buffer.
void zaf_update_compression_header(zaf_file *file, unsigned char *buffer, zaf_sect *section);
// The name and size of a section copied from in to out.
[[nodiscard]] bool zaf_convert_section_setup(zaf_file *in, zaf_sect *isec, zaf_file *out, const char **name,
                                             uint64_t *size);
// Rewrites the compression header of copied heap contents for the class
// of out.
[[nodiscard]] bool zaf_convert_section_contents(zaf_file *in, zaf_sect *isec, zaf_file *out,
                                                unsigned char **contents, uint64_t *size);

// Requested compression of debugging sections.
enum zaf_compress_mode : uint32_t {
  ZAF_COMPRESS_NONE = 0,
  ZAF_COMPRESS_ZLIB_GNU = 2,
  ZAF_COMPRESS_ZLIB = 4,
  ZAF_COMPRESS_ZSTD = 8,
  ZAF_COMPRESS_UNKNOWN = 16,
};
// By name, case ignored ("none", "zlib", "zlib-gnu", "zlib-gabi", "zstd").
[[nodiscard]] zaf_compress_mode zaf_compression_type_by_name(const char *name);
// The name of a mode, or null.
[[nodiscard]] const char *zaf_compression_type_name(zaf_compress_mode mode);

// ---- Separate debug files ----------------------------------------------------------------------

// A build id: its length and bytes, in the file's arena.
struct zaf_build_id {
  uint64_t size;
  unsigned char data[1];
};

// Name getter and candidate check of zaf_search_debug_file.
using zaf_debug_name_fn = char *(*)(zaf_file *file, void *data);
using zaf_debug_check_fn = bool (*)(const char *path, void *data);

// Paths (heap, the caller frees them) of a file's separate debug file by
// its ".gnu_debuglink", its alternate file by ".gnu_debugaltlink", or its
// debug file by build id; dir null means ".".
[[nodiscard]] char *zaf_find_debug_file_by_link(zaf_file *file, const char *dir);
[[nodiscard]] char *zaf_find_debug_file_by_altlink(zaf_file *file, const char *dir);
[[nodiscard]] char *zaf_find_debug_file_by_build_id(zaf_file *file, const char *dir);
// Tries the candidate paths for the name get gives in a fixed order; the
// first that check accepts (heap), or null.
[[nodiscard]] char *zaf_search_debug_file(zaf_file *file, const char *dir, bool include_dirs, zaf_debug_name_fn get,
                                          zaf_debug_check_fn check, void *data);
// A heap copy of ".gnu_debuglink" (the name at its start) and its CRC.
[[nodiscard]] char *zaf_get_debuglink_info(zaf_file *file, uint32_t *crc);
[[nodiscard]] char *zaf_debuglink_info(zaf_file *file, uint32_t *crc);
// A heap copy of ".gnu_debugaltlink" (the name at its start) and a heap
// copy of its build id.
[[nodiscard]] char *zaf_get_altlink_info(zaf_file *file, size_t *build_id_length, unsigned char **build_id);
// The build id of the ".note.gnu.build-id" note, cached in the file.
[[nodiscard]] const zaf_build_id *zaf_get_build_id(zaf_file *file);
// ".build-id/xx/yyyy….debug" for the file's build id (heap), which goes to
// *out.
[[nodiscard]] char *zaf_build_id_debug_path(zaf_file *file, const zaf_build_id **out);
// CRC-32 (zlib's) of buffer continued from crc.
[[nodiscard]] uint32_t zaf_crc32_update(uint32_t crc, const unsigned char *buffer, size_t length);
// A new ".gnu_debuglink" section of an output for the debug file at path.
[[nodiscard]] zaf_sect *zaf_add_debuglink_section(zaf_file *output, const char *path);
// Writes the name and CRC of the debug file at path into that section.
[[nodiscard]] bool zaf_fill_debuglink_section(zaf_file *output, zaf_sect *section, const char *path);

// Reads the symbol table of a link input once into memory of the file
// (zaf_file.symbols and symbol_count).
[[nodiscard]] bool zaf_link_load_input_syms(zaf_file *file);


// Byte-order accessors as a vector holds them.
using zaf_load_u_fn = uint64_t (*)(const void *bytes);
using zaf_load_s_fn = int64_t (*)(const void *bytes);
using zaf_store_fn = void (*)(uint64_t value, void *bytes);

// A recogniser's match: the routine that undoes what it built.
using zaf_cleanup_fn = void (*)(zaf_file *file);

// Records that format-vector slots pass along; each is laid out by the unit
// that owns it.
struct zaf_sym_summary;
struct zaf_line_record;
struct zaf_reloc_desc;
struct zaf_map_entry;
struct zaf_link_params;
struct zaf_link_order;
struct zaf_link_symtab;
struct zaf_link_sym;
struct zaf_section_flag_info;
enum zaf_arch : uint32_t;
// The format-independent relocation codes (enumerated with the relocation
// engine).
enum zaf_reloc_code : uint32_t;

// A format vector: one constant table per format and byte order.  Every
// format-specific action of the library is a call through one of its slots.
// The operation slots are numbered 35 to 109 in declaration order (the
// layout is checked where the vector list is built).
struct zaf_target_ops {
  const char *target_name;
  zaf_flavour format_flavour;
  zaf_byte_order data_byte_order;    // of section data
  zaf_byte_order header_byte_order;  // of file headers
  uint32_t valid_object_flags;       // ZAF_FILE_* bits an object can carry
  uint32_t valid_section_flags;      // ZAF_SECT_* bits a section can carry
  char symbol_prefix_char;           // put before source-level names (0: none)
  char archive_name_pad_char;        // pads member names in archive headers
  uint8_t archive_name_limit;        // longest member name kept in the header
  uint8_t match_rank;                // format detection: lower wins
  bool keep_section_symbols;         // the final link emits output section symbols
  // Section data in data_byte_order (big-endian when it is unknown).
  zaf_load_u_fn read_u64;
  zaf_load_s_fn read_s64;
  zaf_store_fn write_64;
  zaf_load_u_fn read_u32;
  zaf_load_s_fn read_s32;
  zaf_store_fn write_32;
  zaf_load_u_fn read_u16;
  zaf_load_s_fn read_s16;
  zaf_store_fn write_16;
  // File headers in header_byte_order.
  zaf_load_u_fn hdr_read_u64;
  zaf_load_s_fn hdr_read_s64;
  zaf_store_fn hdr_write_64;
  zaf_load_u_fn hdr_read_u32;
  zaf_load_s_fn hdr_read_s32;
  zaf_store_fn hdr_write_32;
  zaf_load_u_fn hdr_read_u16;
  zaf_load_s_fn hdr_read_s16;
  zaf_store_fn hdr_write_16;
  // Indexed by zaf_format_kind.  A recogniser returns its clean-up routine
  // when the file matches, else null.
  zaf_cleanup_fn (*recognise[4])(zaf_file *file);
  bool (*setup_empty[4])(zaf_file *file);  // prepare a new output of that kind
  bool (*write_out[4])(zaf_file *file);    // write the whole file at close

  // 35-46: the file, its sections and private data.
  bool (*on_close)(zaf_file *file);
  bool (*release_memory)(zaf_file *file);
  bool (*init_section)(zaf_file *file, zaf_sect *section);
  bool (*read_section_data)(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset,
                            uint64_t count);
  bool (*copy_file_private)(zaf_file *in, zaf_file *out);
  bool (*merge_file_private)(zaf_file *in, zaf_link_params *params);
  bool (*init_section_private)(zaf_file *in, zaf_sect *in_section, zaf_file *out,
                               zaf_sect *out_section, zaf_link_params *params);
  bool (*copy_section_private)(zaf_file *in, zaf_sect *in_section, zaf_file *out,
                               zaf_sect *out_section);
  bool (*copy_symbol_private)(zaf_file *in, zaf_sym *in_symbol, zaf_file *out, zaf_sym *out_symbol);
  bool (*copy_header_private)(zaf_file *in, zaf_file *out);
  bool (*store_format_flags)(zaf_file *file, uint32_t flags);
  bool (*dump_private_info)(zaf_file *file, FILE *stream);

  // 47-50: core files.
  const char *(*core_command)(zaf_file *file);
  int (*core_signal)(zaf_file *file);
  bool (*core_matches_exec)(zaf_file *core, zaf_file *exec);
  int (*core_pid)(zaf_file *file);

  // 51-61: archives.
  bool (*read_symbol_map)(zaf_file *archive);
  bool (*read_long_names)(zaf_file *archive);
  bool (*build_long_names)(zaf_file *archive, char **table, uint64_t *size, const char **member_name);
  void (*fit_member_name)(zaf_file *archive, const char *path, char *header);
  bool (*write_symbol_map)(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                           uint64_t count, uint64_t string_size);
  zaf_member_info *(*read_member_header)(zaf_file *archive);
  bool (*write_member_header)(zaf_file *archive, zaf_file *member);
  zaf_file *(*next_member)(zaf_file *archive, zaf_file *previous);
  zaf_file *(*member_at_index)(zaf_file *archive, uint64_t map_index);
  int (*member_stat)(zaf_file *member, struct stat *buffer);
  bool (*refresh_map_timestamp)(zaf_file *archive);

  // 62-77: symbols and line information.
  long (*symtab_size)(zaf_file *file);  // bytes for the pointer array and its null
  long (*read_symbols)(zaf_file *file, zaf_sym **symbols);
  zaf_sym *(*new_symbol)(zaf_file *file);
  void (*describe_symbol)(zaf_file *file, FILE *stream, zaf_sym *symbol, int style);
  void (*symbol_summary)(zaf_file *file, zaf_sym *symbol, zaf_sym_summary *summary);
  const char *(*symbol_version_text)(zaf_file *file, zaf_sym *symbol, bool base_allowed, bool *hidden);
  bool (*local_label_test)(zaf_file *file, const char *name);
  bool (*is_special_symbol)(zaf_file *file, zaf_sym *symbol);
  zaf_line_record *(*line_numbers)(zaf_file *file, zaf_sym *symbol);
  bool (*nearest_line)(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                       const char **file_name, const char **function, unsigned *line,
                       unsigned *discriminator);
  bool (*nearest_line_alt)(zaf_file *file, const char *alt_debug_path, zaf_sym **symbols,
                           zaf_sect *section, uint64_t offset, const char **file_name,
                           const char **function, unsigned *line, unsigned *discriminator);
  bool (*symbol_line)(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, const char **file_name,
                      unsigned *line);
  bool (*inlined_caller)(zaf_file *file, const char **file_name, const char **function, unsigned *line);
  zaf_sym *(*new_debug_symbol)(zaf_file *file, void *data, uint64_t size);
  long (*read_compact_symbols)(zaf_file *file, bool dynamic, void **array, unsigned *element_size);
  zaf_sym *(*compact_to_symbol)(zaf_file *file, bool dynamic, const void *element, zaf_sym *scratch);

  // 78-85: relocations, machine, section writing, headers.
  long (*reloc_array_size)(zaf_file *file, zaf_sect *section);
  long (*read_relocs)(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                      zaf_sym **symbols);
  void (*set_section_relocs)(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                             unsigned count);
  const zaf_reloc_desc *(*reloc_desc_by_code)(zaf_file *file, zaf_reloc_code code);
  const zaf_reloc_desc *(*reloc_desc_by_name)(zaf_file *file, const char *name);
  bool (*set_machine)(zaf_file *file, zaf_arch arch, uint64_t machine);
  bool (*write_section_data)(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                             uint64_t count);
  int (*header_bytes)(zaf_file *file, zaf_link_params *params);

  // 86-104: linking.
  unsigned char *(*relocated_contents)(zaf_file *output, zaf_link_params *params,
                                       zaf_link_order *order, unsigned char *buffer,
                                       bool relocatable, zaf_sym **symbols);
  bool (*relax)(zaf_file *file, zaf_sect *section, zaf_link_params *params, bool *again);
  zaf_link_symtab *(*new_link_table)(zaf_file *output);
  bool (*add_link_symbols)(zaf_file *file, zaf_link_params *params);
  void (*mark_just_symbols)(zaf_sect *section, zaf_link_params *params);
  void (*copy_link_symbol_kind)(zaf_file *file, zaf_link_sym *to, zaf_link_sym *from);
  bool (*link_output)(zaf_file *output, zaf_link_params *params);
  bool (*split_for_link)(zaf_file *file, zaf_sect *section);
  bool (*check_link_relocs)(zaf_file *file, zaf_link_params *params);
  bool (*collect_garbage)(zaf_file *output, zaf_link_params *params);
  bool (*match_section_flags)(zaf_link_params *params, zaf_section_flag_info *conditions,
                              zaf_sect *section);
  bool (*merge_link_sections)(zaf_file *file, zaf_link_params *params);
  bool (*in_group)(zaf_file *file, zaf_sect *section);
  const char *(*group_signature)(zaf_file *file, zaf_sect *section);
  bool (*drop_group)(zaf_file *file, zaf_sect *section);
  bool (*handle_duplicate_section)(zaf_file *file, zaf_sect *section, zaf_link_params *params);
  bool (*place_common_symbol)(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
  void (*hide_link_symbol)(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
  zaf_link_sym *(*define_boundary_symbol)(zaf_link_params *params, const char *name,
                                          zaf_sect *section);

  // 105-109: dynamic symbols and relocations.
  long (*dyn_symtab_size)(zaf_file *file);
  long (*read_dyn_symbols)(zaf_file *file, zaf_sym **symbols);
  long (*make_synthetic_symbols)(zaf_file *file, long count, zaf_sym **symbols, long dynamic_count,
                                 zaf_sym **dynamic_symbols, zaf_sym **result);
  long (*dyn_reloc_array_size)(zaf_file *file);
  long (*read_dyn_relocs)(zaf_file *file, zaf_reloc_entry **relocs, zaf_sym **dynamic_symbols);

  const zaf_target_ops *other_byte_order;  // the same format in the other byte order, or null
  const void *format_private;              // ELF: the elf_backend_ops table; else null
};

// The format vectors that name lookup and format detection know, in
// detection order, ending with null.
inline constexpr size_t ZAF_TARGET_LIST_ENTRIES = 14;
extern const zaf_target_ops *const zaf_target_list[ZAF_TARGET_LIST_ENTRIES];

// The vector of that name, or of the first configuration-name pattern that
// matches it; else ZAF_E_BAD_TARGET and null.
[[nodiscard]] const zaf_target_ops *zaf_find_target_by_name(const char *name);
// Resolves name (null: TAVEXTARGET; null or "default": the default vector)
// and, with a file, stores the vector in it and sets or clears its
// target_defaulted bit.  Null (ZAF_E_BAD_TARGET) for an unknown name.
[[nodiscard]] const zaf_target_ops *zaf_find_target(const char *name, zaf_file *file);
// Makes the named vector the default; false for an unknown name.
[[nodiscard]] bool zaf_choose_default_target(const char *name);
// zaf_find_target, then: *big_endian whether section data are big-endian,
// *prefix the symbol prefix character, *arch_name the printable name of the
// architecture that the vector name mentions (or null).  The outputs are
// cleared first (false, -1, null); any of them may be null.
[[nodiscard]] const zaf_target_ops *zaf_find_target_info(const char *name, zaf_file *file,
                                                         bool *big_endian, int *prefix,
                                                         const char **arch_name);
// The names of the listed vectors, null-terminated, in a heap array that the
// caller frees (the names are not copied); null on failure.
[[nodiscard]] const char **zaf_list_target_names();
// The first listed vector that the predicate accepts, or null.
[[nodiscard]] const zaf_target_ops *zaf_find_target_if(bool (*predicate)(const zaf_target_ops *target,
                                                                         void *data),
                                                       void *data);
// The printable name of a flavour; above ZAF_FLAVOUR_SYM an internal error.
[[nodiscard]] const char *zaf_flavour_name(zaf_flavour flavour);

// ---- Core files -----------------------------------------------------------------
//
// These need a file detected as a core file (ZAF_E_INVALID_OPERATION, null
// or 0, otherwise).

[[nodiscard]] const char *zaf_core_command(zaf_file *file);
[[nodiscard]] int zaf_core_signal(zaf_file *file);
[[nodiscard]] int zaf_core_pid(zaf_file *file);
// Whether core was dumped by exec; core must be a core file and exec an
// object (ZAF_E_WRONG_FORMAT and false, otherwise).
[[nodiscard]] bool zaf_core_matches_exec(zaf_file *core, zaf_file *exec);

// ---- Small entry points ----------------------------------------------------------

// Object files only (otherwise ZAF_E_INVALID_OPERATION and -1).
long zaf_reloc_storage_bound(zaf_file *file, zaf_sect *section);
long zaf_read_section_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                             zaf_sym **symbols);
// Stores the object flag word of a file open for writing.
[[nodiscard]] bool zaf_store_object_flags(zaf_file *file, uint32_t flags);
bool zaf_set_entry_address(zaf_file *file, uint64_t address);
// Appends a segment request holding sections[0, count) to the end of an
// ELF file's segment map; other formats ignore it.  False when memory is
// short.
[[nodiscard]] bool zaf_record_phdr(zaf_file *file, uint32_t type, bool flags_valid, uint32_t flags,
                                   bool address_valid, uint64_t address, bool includes_filehdr,
                                   bool includes_phdrs, uint32_t count, zaf_sect **sections);
uint64_t zaf_parse_address(const char *text, char **end, int base);

// The width of the file's addresses: for ELF that of the backend's class
// record, for other formats 32 when the architecture has at most 32 address
// bits, else 64.
[[nodiscard]] int zaf_file_class_bits(const zaf_file *file);
// Whether addresses are sign-extended to 64 bits: 1 or 0, or -1 with
// ZAF_E_WRONG_FORMAT for a format that does not say.
[[nodiscard]] int zaf_sign_extends_addresses(const zaf_file *file);

// The global-pointer size and value kept with ELF object files; other files
// read 0 and ignore what is set.
[[nodiscard]] uint32_t zaf_get_gp_size(const zaf_file *file);
void zaf_set_gp_size(zaf_file *file, uint32_t size);

// An address as the library prints it for the file: 8 hex digits of its
// low 32 bits for 32-bit classes, else 16 digits.  zaf_format_address
// writes it with its NUL into buffer, which holds ZAF_ADDRESS_TEXT_SIZE bytes.
inline constexpr size_t ZAF_ADDRESS_TEXT_SIZE = 17;
void zaf_format_address(const zaf_file *file, char *buffer, uint64_t value);
void zaf_print_address(const zaf_file *file, FILE *stream, uint64_t value);

// ELF only: sets the machine number of the file header to the backend's
// own (alternative 0) or to its first or second alternative (1, 2); false
// for other alternatives, an alternative the backend lacks, or another format.
bool zaf_alt_machine_code(zaf_file *file, int alternative);

// Page sizes of the ELF backend of the vector of that name; 0 for an
// unknown name or a format other than ELF.
[[nodiscard]] uint64_t zaf_target_max_page_size(const char *name);
[[nodiscard]] uint64_t zaf_target_common_page_size(const char *name);

// The symbol that names an ELF section group: the symbol of its info field
// in symbols (the file's symbol table as read, without the null symbol)
// when its link is the file's symbol table; else null.
[[nodiscard]] zaf_sym *zaf_group_name_symbol(const zaf_sect *group, zaf_sym **symbols);

// ---- Verilog output ------------------------------------------------------------------

// Bytes per word of the Verilog hex writer (1 at start) and the byte order
// of its words: ZAF_ORDER_UNKNOWN (at start) follows the file vector's data
// byte order, ZAF_ORDER_LITTLE writes the highest-addressed byte first,
// anything else the lowest first.
extern unsigned zaf_verilog_data_width;
extern zaf_byte_order zaf_verilog_data_order;

// ---- S-record output -------------------------------------------------------------------

// The most data bytes per S-record (16 at start; 0 is taken as 1 and values
// above what a record of the chosen type holds as that maximum, which then
// stays here), and whether every data record is S3 (off at start).
extern unsigned zaf_srec_max_record_data;
extern bool zaf_srec_force_s3;

// ---- Symbol-name demangling --------------------------------------------------------

// Demangles name with demangle_by_style(options), keeping a leading run of
// '.' and '$' and an "@VERSION" suffix around the result.  Null when no
// demangler accepts the name.  The caller frees the result.
[[nodiscard]] char *zaf_demangle_symbol(const zaf_file *file, const char *name, int options);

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
// of the outermost file (the file reached by climbing out of members of
// ordinary archives).
int64_t zaf_io_read(void *buffer, uint64_t count, zaf_file *file);
// A result other than count sets errno to ENOSPC and ZAF_E_SYSCALL.
int64_t zaf_io_write(const void *data, uint64_t count, zaf_file *file);
// whence is SEEK_SET or SEEK_CUR; 0 on success.  A seek to the current
// position costs nothing.
int zaf_io_seek(zaf_file *file, int64_t position, int whence);
int64_t zaf_io_tell(zaf_file *file);
int zaf_io_flush(zaf_file *file);
int zaf_io_stat(zaf_file *file, struct stat *buffer);
// The address of the byte at offset (the mapping to undo in *map_base and
// *map_length), or MAP_FAILED.
void *zaf_io_mmap(zaf_file *file, void *address, size_t length, int protection, int flags,
                  int64_t offset, void **map_base, size_t *map_length);
// Modification time; 0 when unknown.
int64_t zaf_io_mtime(zaf_file *file);
// Size of the file, cached while it is not open for writing; 0 when unknown.
uint64_t zaf_io_size(zaf_file *file);
// Usable size of a file or member; 0 when unknown.
uint64_t zaf_io_file_size(zaf_file *file);
// fopen with close-on-exec set.
[[nodiscard]] FILE *zaf_fopen(const char *path, const char *mode);
// SOURCE_DATE_EPOCH when set, else time when non-zero, else now.
int64_t zaf_reproducible_time(int64_t time);

// ---- The open-file cache --------------------------------------------------------------
//
// Files opened by name keep their streams open only while fewer than
// zaf_cache_max_open() are open; the least recently used one is closed and
// reopened at its position on the next access.

// max(N / 8, 10), N the soft limit on open files (the system's maximum when
// unlimited); computed once.
[[nodiscard]] uint64_t zaf_cache_max_open();
// Enters a file whose stream is open.
[[nodiscard]] bool zaf_cache_add(zaf_file *file);
// Opens the file's stream by name and enters it; null on failure.
FILE *zaf_cache_open(zaf_file *file);
// Closes the file's stream and takes it out of the cache.
bool zaf_cache_close(zaf_file *file);
bool zaf_cache_close_all();
// Keeps the cache from closing the file's stream (value true) or lets it
// again; the old setting goes to *old when given.
[[nodiscard]] bool zaf_cache_set_uncloseable(zaf_file *file, bool value, bool *old);
// Lookup flags.
enum : int {
  ZAF_CACHE_NO_OPEN = 1,         // do not reopen a closed stream
  ZAF_CACHE_NO_SEEK = 2,         // do not restore the position after reopening
  ZAF_CACHE_NO_SEEK_ERROR = 4,   // ignore a failure to restore the position
};
// The file's stream, reopened as needed; null on failure.
FILE *zaf_cache_lookup_worker(zaf_file *file, int flags);
[[nodiscard]] uint64_t zaf_cache_open_count();

// ---- Opening and closing files --------------------------------------------------------------
//
// A null target name means TAVEXTARGET, then the default vector.

[[nodiscard]] zaf_file *zaf_open_mode(const char *path, const char *target, const char *mode, int fd);
[[nodiscard]] zaf_file *zaf_open_input(const char *path, const char *target);
// On a descriptor (closed with the file, or on failure): read-only gives a
// file for reading, otherwise for reading and writing.
[[nodiscard]] zaf_file *zaf_fdopenr(const char *path, const char *target, int fd);
// The same for writing; a read-only descriptor is refused.
[[nodiscard]] zaf_file *zaf_fdopenw(const char *path, const char *target, int fd);
// On the caller's stream, which the file then owns (it stays the caller's
// when the open fails).
[[nodiscard]] zaf_file *zaf_open_stream(const char *path, const char *target, FILE *stream);

// Caller callbacks: open gives the stream (null fails the open); pread reads
// count bytes at position; close and stat may be null.
using zaf_open_fn = void *(*)(zaf_file *file, void *data);
using zaf_pread_fn = int64_t (*)(zaf_file *file, void *stream, void *buffer, uint64_t count,
                                 int64_t position);
using zaf_close_stream_fn = int (*)(zaf_file *file, void *stream);
using zaf_stat_stream_fn = int (*)(zaf_file *file, void *stream, struct stat *buffer);
[[nodiscard]] zaf_file *zaf_open_callbacks(const char *path, const char *target, zaf_open_fn open,
                                           void *open_data, zaf_pread_fn pread,
                                           zaf_close_stream_fn close, zaf_stat_stream_fn stat);

// A new output; an existing non-empty regular file of that name is replaced.
[[nodiscard]] zaf_file *zaf_open_output(const char *path, const char *target);
// A file with no stream, declared an object of the template's format.
[[nodiscard]] zaf_file *zaf_create(const char *name, zaf_file *templ);
// Turns a file with no stream into an in-memory output.
[[nodiscard]] bool zaf_make_writable(zaf_file *file);
// Writes an in-memory output and turns it into an input.
[[nodiscard]] bool zaf_make_readable(zaf_file *file);
// The arena copy of name, now the file's name; null on failure.
const char *zaf_assign_file_name(zaf_file *file, const char *name);
// Writes an output out, then closes; the file is freed in every case.
bool zaf_close_file(zaf_file *file);
bool zaf_close_without_write(zaf_file *file);
// Copies the file's object-only section into a new temporary file; its heap
// name, or null.
[[nodiscard]] char *zaf_extract_object_only(zaf_file *file);
// Reads target memory for zaf_file_from_memory_image: 0, or an errno value.
using zaf_memory_read_fn = int (*)(uint64_t address, unsigned char *buffer, uint64_t length);
// A new in-memory file, not yet recognised, of the image whose file header
// lies at header_address of a target's memory (size: a hint of its size,
// 0 unknown); its load base goes to *load_base when given.  Only the ELF
// flavour can do this: ZAF_E_INVALID_OPERATION and null for others.
[[nodiscard]] zaf_file *zaf_file_from_memory_image(zaf_file *templ, uint64_t header_address, uint64_t size,
                                                   uint64_t *load_base, zaf_memory_read_fn read);

// ---- Format detection -------------------------------------------------------------------

// Decides which format vector describes a file open for reading, as the
// wanted kind.  On failure the file is as it was; when the format is
// ambiguous and matching is given, *matching receives the candidates' names
// in a null-terminated heap array that the caller frees (otherwise it is
// null).  A file already detected only compares kinds.
[[nodiscard]] bool zaf_identify_format_matches(zaf_file *file, zaf_format_kind kind,
                                               const char ***matching);
[[nodiscard]] bool zaf_identify_format(zaf_file *file, zaf_format_kind kind);
// Makes a file not open for reading an empty one of that kind.
[[nodiscard]] bool zaf_declare_format(zaf_file *file, zaf_format_kind kind);
// "unknown", "object", "archive", "core"; "invalid" above.
[[nodiscard]] const char *zaf_format_kind_name(zaf_format_kind kind);
// Sets lto_kind of an object that is neither an executable nor a shared
// object, once: 4 with a ".gnu_object_only" section, 2 or 3 for a slim or
// fat intermediate-language object, else 1.
void zaf_set_lto_kind(zaf_file *file);

// ---- Plugins ------------------------------------------------------------------------------
//
// The "plugin" format asks shared libraries loaded at run time to claim
// objects.  Nothing is loaded until a library is chosen or a program named
// whose plugin directories ("../lib/zaf-plugins" beside it) are searched.

// A link's own claim for a file: a match (its clean-up routine) or null;
// known_used tells that the file is wanted whatever it holds.
using zaf_plugin_link_hook = zaf_cleanup_fn (*)(zaf_file *file, int known_used);
// The plugin library tried for every file (null: none).
void zaf_plugin_choose_file(const char *path);
// The program whose plugin directories are searched when no library is
// chosen (null: none).
void zaf_plugin_search_program(const char *program);
// A hook that answers for the plugin format instead of the libraries.
void zaf_plugin_set_link_hook(zaf_plugin_link_hook hook);
[[nodiscard]] bool zaf_is_plugin_vector(const zaf_target_ops *target);
// Whether the link hook claims the file; false without one.
[[nodiscard]] bool zaf_plugin_run_link_hook(zaf_file *file);

// ---- Archives ---------------------------------------------------------------------------
//
// Members of an archive are zaf_files inside it.  The archive's member
// cache owns them: opening the same member again gives the same handle,
// closing a member takes it out of the cache, and members still open are
// closed with the archive.

// One entry of an archive's symbol map.
struct zaf_archive_symbol {
  const char *name;   // in the archive's memory
  uint64_t position;  // of the defining member's header in the archive
};

// The member after previous (the first one when previous is null), or null:
// ZAF_E_NO_MORE_MEMBERS at the end of the archive, another code when the
// walk cannot go on.  Only for an archive open for reading.
[[nodiscard]] zaf_file *zaf_archive_next_member(zaf_file *archive, zaf_file *previous);
// The symbol-map entry after index previous (-1 for the first) into *out,
// and its index; -1 after the last.  An archive without a symbol map gives
// ZAF_E_INVALID_OPERATION and -1.
int64_t zaf_archive_next_symbol(zaf_file *archive, int64_t previous, zaf_archive_symbol *out);
// A new member handle reading through the archive's stream, or null.
[[nodiscard]] zaf_file *zaf_new_archive_element(zaf_file *archive);
// The members an archive open for writing is to hold, chained through
// next_member from first.
bool zaf_set_archive_head(zaf_file *archive, zaf_file *first);

// ---- Architectures ----------------------------------------------------------------------
//
// A zaf_arch_desc describes one machine of one architecture.  The records
// are constant and chained into zaf_arch_list; a file points to the record
// of its machine, or to zaf_unknown_arch (which is not in the list) until
// its format sets one.

enum zaf_arch : uint32_t {
  ZAF_ARCH_UNKNOWN = 0,
  ZAF_ARCH_ARM = 30,
};

struct zaf_arch_desc {
  int word_bits;
  int address_bits;
  int byte_bits;  // octets per addressable unit = byte_bits / 8
  zaf_arch arch;
  uint64_t machine;  // within the architecture; 0 also means "any" in lookups
  const char *arch_name;
  const char *display_name;
  uint32_t section_align_log2;
  bool is_default;  // the architecture's default machine: machine 0 finds it
  // The machine two objects can both use, or null.
  const zaf_arch_desc *(*pick_compatible)(const zaf_arch_desc *a, const zaf_arch_desc *b);
  // Whether a user-given name selects this record.
  bool (*name_matches)(const zaf_arch_desc *desc, const char *name);
  // count fill bytes for gaps between sections, in a heap buffer; null on failure.
  void *(*make_fill)(size_t count, bool big_endian, bool code);
  const zaf_arch_desc *next;
  int reserved;
};

extern const zaf_arch_desc zaf_unknown_arch;
// The first record of the list, null when it is empty.
extern const zaf_arch_desc *const zaf_arch_list;

// The record of (arch, machine): the first whose machine is machine, or,
// for machine 0, the architecture's default record.
[[nodiscard]] const zaf_arch_desc *zaf_lookup_arch(zaf_arch arch, uint64_t machine);
void zaf_set_arch_desc(zaf_file *file, const zaf_arch_desc *desc);
[[nodiscard]] zaf_arch zaf_file_arch(const zaf_file *file);
[[nodiscard]] uint64_t zaf_file_mach(const zaf_file *file);
[[nodiscard]] int zaf_file_address_bits(const zaf_file *file);
[[nodiscard]] int zaf_file_bits_per_byte(const zaf_file *file);
[[nodiscard]] const zaf_arch_desc *zaf_file_arch_desc(const zaf_file *file);
[[nodiscard]] const char *zaf_file_printable_name(const zaf_file *file);
// The display name of (arch, machine), or "UNKNOWN!".
[[nodiscard]] const char *zaf_arch_mach_printable_name(zaf_arch arch, uint64_t machine);
// Octets per addressable unit: 1 for a section of an ELF file that carries
// ZAF_SECT_OCTETS, else that of the file's (arch, machine); 1 when unknown.
[[nodiscard]] unsigned zaf_addr_unit_octets(const zaf_file *file, const zaf_sect *section);
[[nodiscard]] unsigned zaf_arch_mach_octets(zaf_arch arch, uint64_t machine);
// The first record whose name_matches hook accepts name, or null.
[[nodiscard]] const zaf_arch_desc *zaf_scan_arch(const char *name);
// Every record's display name in list order, null-terminated, in a heap
// array that the caller frees (the names are not copied); null on failure.
[[nodiscard]] const char **zaf_list_arch_names();
// The record two files can both use: the first file's pick_compatible hook
// when both architectures are known; otherwise the known file's record when
// accept_unknowns is set or the unknown file was recognised through the
// plugin or has the "binary" format, else null.
[[nodiscard]] const zaf_arch_desc *zaf_arch_compatible(const zaf_file *first, const zaf_file *second,
                                                       bool accept_unknowns);

// ---- Relocations ---------------------------------------------------------------------

// Results of the relocation routines.  Overflow, out-of-range places and
// undefined symbols are results for the caller to report, not errors.
enum zaf_reloc_status : uint32_t {
  ZAF_RELOC_ST_OK = 2,
  ZAF_RELOC_ST_OVERFLOW = 3,
  ZAF_RELOC_ST_OUT_OF_RANGE = 4,
  ZAF_RELOC_ST_CONTINUE = 5,  // a special function lets the generic code go on
  ZAF_RELOC_ST_NOT_SUPPORTED = 6,
  ZAF_RELOC_ST_UNDEFINED = 8,
  ZAF_RELOC_ST_DANGEROUS = 9,  // the special function stored a message
};

// How a value is checked against its field.
enum zaf_overflow_kind : uint32_t {
  ZAF_OVERFLOW_NONE = 0,
  ZAF_OVERFLOW_BITFIELD = 1,  // fits as a signed or as an unsigned number
  ZAF_OVERFLOW_SIGNED = 2,
  ZAF_OVERFLOW_UNSIGNED = 3,
};

struct zaf_reloc_desc;

// One relocation of a section.
struct zaf_reloc_entry {
  zaf_sym **sym_slot;  // the slot of the symbol array holding its symbol
  uint64_t offset;     // place of the field in its section, in addressable units
  int64_t addend;      // 0 when the addend is stored in the field
  const zaf_reloc_desc *desc;  // null when the relocation number has none
};

// A descriptor's own routine: does the whole job, or returns
// ZAF_RELOC_ST_CONTINUE to let the generic code go on.  output is the file
// of a relocatable link, else null; a ZAF_RELOC_ST_DANGEROUS result leaves
// its text in *message.
using zaf_reloc_special_fn = zaf_reloc_status (*)(zaf_file *file, zaf_reloc_entry *entry, zaf_sym *symbol,
                                                  void *data, zaf_sect *section, zaf_file *output,
                                                  char **message);

// How one relocation number is applied (a constant row of a format's table).
struct zaf_reloc_desc {
  uint32_t type_number;
  uint32_t field_bytes : 4;   // 0, 1, 2, 3 (24 bits), 4 or 8
  uint32_t value_bits : 7;    // width of the value the field holds (0 to 64)
  uint32_t value_shift : 6;   // right shift of the value before it is stored
  uint32_t field_shift : 6;   // left shift that places the value in the field
  uint32_t overflow_kind : 2;  // zaf_overflow_kind
  uint32_t negate : 1;         // the value is subtracted
  uint32_t pc_rel : 1;         // the value is made relative to the place
  uint32_t addend_in_field : 1;  // relocatable output also patches the field
  uint32_t pcrel_to_place : 1;   // measured from the place, not the section start
  uint32_t addend_only : 1;      // the in-place writer stores the addend alone
  uint32_t : 2;
  uint64_t read_mask;   // bits of the field holding the in-place addend
  uint64_t write_mask;  // bits of the field the relocation replaces
  zaf_reloc_special_fn special_fn;
  const char *name;
};

// The format-independent relocation codes: 2,533 values, 0 to 2532.  The
// values this library uses by name are enumerated from the lists below;
// every other value belongs to another processor family and only keeps
// its position.  Each list is the single source of its enumerators and of
// their printable names.
#define ZAF_RELOC_GENERIC_CODES(X)                                                                           \
  X(ZAF_RELOC_64) X(ZAF_RELOC_32) X(ZAF_RELOC_26) X(ZAF_RELOC_24) X(ZAF_RELOC_16) X(ZAF_RELOC_14)           \
  X(ZAF_RELOC_8) X(ZAF_RELOC_64_PCREL) X(ZAF_RELOC_32_PCREL) X(ZAF_RELOC_24_PCREL) X(ZAF_RELOC_16_PCREL)    \
  X(ZAF_RELOC_12_PCREL) X(ZAF_RELOC_8_PCREL) X(ZAF_RELOC_32_SECREL) X(ZAF_RELOC_16_SECIDX)                  \
  X(ZAF_RELOC_32_GOT_PCREL) X(ZAF_RELOC_16_GOT_PCREL) X(ZAF_RELOC_8_GOT_PCREL) X(ZAF_RELOC_32_GOTOFF)       \
  X(ZAF_RELOC_16_GOTOFF) X(ZAF_RELOC_LO16_GOTOFF) X(ZAF_RELOC_HI16_GOTOFF) X(ZAF_RELOC_HI16_S_GOTOFF)       \
  X(ZAF_RELOC_8_GOTOFF) X(ZAF_RELOC_64_PLT_PCREL) X(ZAF_RELOC_32_PLT_PCREL) X(ZAF_RELOC_24_PLT_PCREL)       \
  X(ZAF_RELOC_16_PLT_PCREL) X(ZAF_RELOC_8_PLT_PCREL) X(ZAF_RELOC_64_PLTOFF) X(ZAF_RELOC_32_PLTOFF)          \
  X(ZAF_RELOC_16_PLTOFF) X(ZAF_RELOC_LO16_PLTOFF) X(ZAF_RELOC_HI16_PLTOFF) X(ZAF_RELOC_HI16_S_PLTOFF)       \
  X(ZAF_RELOC_8_PLTOFF) X(ZAF_RELOC_SIZE32) X(ZAF_RELOC_SIZE64) X(ZAF_RELOC_68K_GLOB_DAT)                   \
  X(ZAF_RELOC_68K_JMP_SLOT) X(ZAF_RELOC_68K_RELATIVE) X(ZAF_RELOC_68K_TLS_GD32) X(ZAF_RELOC_68K_TLS_GD16)   \
  X(ZAF_RELOC_68K_TLS_GD8) X(ZAF_RELOC_68K_TLS_LDM32) X(ZAF_RELOC_68K_TLS_LDM16) X(ZAF_RELOC_68K_TLS_LDM8)  \
  X(ZAF_RELOC_68K_TLS_LDO32) X(ZAF_RELOC_68K_TLS_LDO16) X(ZAF_RELOC_68K_TLS_LDO8) X(ZAF_RELOC_68K_TLS_IE32) \
  X(ZAF_RELOC_68K_TLS_IE16) X(ZAF_RELOC_68K_TLS_IE8) X(ZAF_RELOC_68K_TLS_LE32) X(ZAF_RELOC_68K_TLS_LE16)    \
  X(ZAF_RELOC_68K_TLS_LE8) X(ZAF_RELOC_32_BASEREL) X(ZAF_RELOC_16_BASEREL) X(ZAF_RELOC_LO16_BASEREL)        \
  X(ZAF_RELOC_HI16_BASEREL) X(ZAF_RELOC_HI16_S_BASEREL) X(ZAF_RELOC_8_BASEREL) X(ZAF_RELOC_RVA)             \
  X(ZAF_RELOC_8_FFnn) X(ZAF_RELOC_32_PCREL_S2) X(ZAF_RELOC_16_PCREL_S2) X(ZAF_RELOC_23_PCREL_S2)            \
  X(ZAF_RELOC_HI22) X(ZAF_RELOC_LO10) X(ZAF_RELOC_GPREL16) X(ZAF_RELOC_GPREL32) X(ZAF_RELOC_NONE)

// The ARM block, from 611.
#define ZAF_RELOC_ARM_CODES(X)                                                                               \
  X(ZAF_RELOC_ARM_PCREL_BRANCH) X(ZAF_RELOC_ARM_PCREL_BLX) X(ZAF_RELOC_THUMB_PCREL_BLX)                     \
  X(ZAF_RELOC_ARM_PCREL_CALL) X(ZAF_RELOC_ARM_PCREL_JUMP) X(ZAF_RELOC_THUMB_PCREL_BRANCH5)                  \
  X(ZAF_RELOC_THUMB_PCREL_BFCSEL) X(ZAF_RELOC_ARM_THUMB_BF17) X(ZAF_RELOC_ARM_THUMB_BF13)                   \
  X(ZAF_RELOC_ARM_THUMB_BF19) X(ZAF_RELOC_ARM_THUMB_LOOP12) X(ZAF_RELOC_THUMB_PCREL_BRANCH7)                \
  X(ZAF_RELOC_THUMB_PCREL_BRANCH9) X(ZAF_RELOC_THUMB_PCREL_BRANCH12) X(ZAF_RELOC_THUMB_PCREL_BRANCH20)      \
  X(ZAF_RELOC_THUMB_PCREL_BRANCH23) X(ZAF_RELOC_THUMB_PCREL_BRANCH25) X(ZAF_RELOC_ARM_OFFSET_IMM)           \
  X(ZAF_RELOC_ARM_THUMB_OFFSET) X(ZAF_RELOC_ARM_TARGET1) X(ZAF_RELOC_ARM_ROSEGREL32)                        \
  X(ZAF_RELOC_ARM_SBREL32) X(ZAF_RELOC_ARM_TARGET2) X(ZAF_RELOC_ARM_PREL31) X(ZAF_RELOC_ARM_MOVW)           \
  X(ZAF_RELOC_ARM_MOVT) X(ZAF_RELOC_ARM_MOVW_PCREL) X(ZAF_RELOC_ARM_MOVT_PCREL) X(ZAF_RELOC_ARM_THUMB_MOVW) \
  X(ZAF_RELOC_ARM_THUMB_MOVT) X(ZAF_RELOC_ARM_THUMB_MOVW_PCREL) X(ZAF_RELOC_ARM_THUMB_MOVT_PCREL)           \
  X(ZAF_RELOC_ARM_GOTFUNCDESC) X(ZAF_RELOC_ARM_GOTOFFFUNCDESC) X(ZAF_RELOC_ARM_FUNCDESC)                    \
  X(ZAF_RELOC_ARM_FUNCDESC_VALUE) X(ZAF_RELOC_ARM_TLS_GD32_FDPIC) X(ZAF_RELOC_ARM_TLS_LDM32_FDPIC)          \
  X(ZAF_RELOC_ARM_TLS_IE32_FDPIC) X(ZAF_RELOC_ARM_JUMP_SLOT) X(ZAF_RELOC_ARM_GLOB_DAT)                      \
  X(ZAF_RELOC_ARM_GOT32) X(ZAF_RELOC_ARM_PLT32) X(ZAF_RELOC_ARM_RELATIVE) X(ZAF_RELOC_ARM_GOTOFF)           \
  X(ZAF_RELOC_ARM_GOTPC) X(ZAF_RELOC_ARM_GOT_PREL) X(ZAF_RELOC_ARM_TLS_GD32) X(ZAF_RELOC_ARM_TLS_LDO32)     \
  X(ZAF_RELOC_ARM_TLS_LDM32) X(ZAF_RELOC_ARM_TLS_DTPOFF32) X(ZAF_RELOC_ARM_TLS_DTPMOD32)                    \
  X(ZAF_RELOC_ARM_TLS_TPOFF32) X(ZAF_RELOC_ARM_TLS_IE32) X(ZAF_RELOC_ARM_TLS_LE32)                          \
  X(ZAF_RELOC_ARM_TLS_GOTDESC) X(ZAF_RELOC_ARM_TLS_CALL) X(ZAF_RELOC_ARM_THM_TLS_CALL)                      \
  X(ZAF_RELOC_ARM_TLS_DESCSEQ) X(ZAF_RELOC_ARM_THM_TLS_DESCSEQ) X(ZAF_RELOC_ARM_TLS_DESC)                   \
  X(ZAF_RELOC_ARM_ALU_PC_G0_NC) X(ZAF_RELOC_ARM_ALU_PC_G0) X(ZAF_RELOC_ARM_ALU_PC_G1_NC)                    \
  X(ZAF_RELOC_ARM_ALU_PC_G1) X(ZAF_RELOC_ARM_ALU_PC_G2) X(ZAF_RELOC_ARM_LDR_PC_G0)                          \
  X(ZAF_RELOC_ARM_LDR_PC_G1) X(ZAF_RELOC_ARM_LDR_PC_G2) X(ZAF_RELOC_ARM_LDRS_PC_G0)                         \
  X(ZAF_RELOC_ARM_LDRS_PC_G1) X(ZAF_RELOC_ARM_LDRS_PC_G2) X(ZAF_RELOC_ARM_LDC_PC_G0)                        \
  X(ZAF_RELOC_ARM_LDC_PC_G1) X(ZAF_RELOC_ARM_LDC_PC_G2) X(ZAF_RELOC_ARM_ALU_SB_G0_NC)                       \
  X(ZAF_RELOC_ARM_ALU_SB_G0) X(ZAF_RELOC_ARM_ALU_SB_G1_NC) X(ZAF_RELOC_ARM_ALU_SB_G1)                       \
  X(ZAF_RELOC_ARM_ALU_SB_G2) X(ZAF_RELOC_ARM_LDR_SB_G0) X(ZAF_RELOC_ARM_LDR_SB_G1)                          \
  X(ZAF_RELOC_ARM_LDR_SB_G2) X(ZAF_RELOC_ARM_LDRS_SB_G0) X(ZAF_RELOC_ARM_LDRS_SB_G1)                        \
  X(ZAF_RELOC_ARM_LDRS_SB_G2) X(ZAF_RELOC_ARM_LDC_SB_G0) X(ZAF_RELOC_ARM_LDC_SB_G1)                         \
  X(ZAF_RELOC_ARM_LDC_SB_G2) X(ZAF_RELOC_ARM_V4BX) X(ZAF_RELOC_ARM_IRELATIVE)                               \
  X(ZAF_RELOC_ARM_THUMB_ALU_ABS_G0_NC) X(ZAF_RELOC_ARM_THUMB_ALU_ABS_G1_NC)                                 \
  X(ZAF_RELOC_ARM_THUMB_ALU_ABS_G2_NC) X(ZAF_RELOC_ARM_THUMB_ALU_ABS_G3_NC) X(ZAF_RELOC_ARM_IMMEDIATE)       \
  X(ZAF_RELOC_ARM_ADRL_IMMEDIATE) X(ZAF_RELOC_ARM_T32_IMMEDIATE) X(ZAF_RELOC_ARM_T32_ADD_IMM)               \
  X(ZAF_RELOC_ARM_T32_IMM12) X(ZAF_RELOC_ARM_T32_ADD_PC12) X(ZAF_RELOC_ARM_SHIFT_IMM) X(ZAF_RELOC_ARM_SMC)  \
  X(ZAF_RELOC_ARM_HVC) X(ZAF_RELOC_ARM_SWI) X(ZAF_RELOC_ARM_MULTI) X(ZAF_RELOC_ARM_CP_OFF_IMM)              \
  X(ZAF_RELOC_ARM_CP_OFF_IMM_S2) X(ZAF_RELOC_ARM_T32_CP_OFF_IMM) X(ZAF_RELOC_ARM_T32_CP_OFF_IMM_S2)         \
  X(ZAF_RELOC_ARM_T32_VLDR_VSTR_OFF_IMM) X(ZAF_RELOC_ARM_ADR_IMM) X(ZAF_RELOC_ARM_LDR_IMM)                  \
  X(ZAF_RELOC_ARM_LITERAL) X(ZAF_RELOC_ARM_IN_POOL) X(ZAF_RELOC_ARM_OFFSET_IMM8)                            \
  X(ZAF_RELOC_ARM_T32_OFFSET_U8) X(ZAF_RELOC_ARM_T32_OFFSET_IMM) X(ZAF_RELOC_ARM_HWLITERAL)                 \
  X(ZAF_RELOC_ARM_THUMB_ADD) X(ZAF_RELOC_ARM_THUMB_IMM) X(ZAF_RELOC_ARM_THUMB_SHIFT)

#define ZAF_RELOC_ENUMERATOR_(name) name,
enum zaf_reloc_code : uint32_t {
  ZAF_RELOC_UNINITIALIZED = 0,
  ZAF_RELOC_GENERIC_CODES(ZAF_RELOC_ENUMERATOR_)
  ZAF_RELOC_CTOR = 610,
  ZAF_RELOC_ARM_CODES(ZAF_RELOC_ENUMERATOR_)  // from 611
  ZAF_RELOC_VTABLE_INHERIT = 1522,
  ZAF_RELOC_VTABLE_ENTRY = 1523,
  ZAF_RELOC_UNUSED = 2532,
};
#undef ZAF_RELOC_ENUMERATOR_
inline constexpr uint32_t ZAF_RELOC_CODE_COUNT = 2533;

static_assert(ZAF_RELOC_64 == 1 && ZAF_RELOC_32 == 2 && ZAF_RELOC_NONE == 72, "the generic codes are 1 to 72");
static_assert(ZAF_RELOC_ARM_PCREL_BRANCH == 611 && ZAF_RELOC_ARM_THUMB_SHIFT == 732, "the ARM block is 611 to 732");
static_assert(ZAF_RELOC_ARM_THUMB_ALU_ABS_G3_NC == 705 && ZAF_RELOC_ARM_IMMEDIATE == 706,
              "the ARM map's codes end at 705");

// The fixed and printable forms of a code: its name; null above 2532.
[[nodiscard]] const char *zaf_reloc_code_name(zaf_reloc_code code);
// The descriptor that the file's format gives a code or a name (the
// format-vector slots); null when it has none.
[[nodiscard]] const zaf_reloc_desc *zaf_reloc_desc_for_code(zaf_file *file, zaf_reloc_code code);
[[nodiscard]] const zaf_reloc_desc *zaf_reloc_desc_for_name(zaf_file *file, const char *name);

// Whether value fits a field of value_bits bits (after the value shift) in
// a file with address_bits-bit addresses.
[[nodiscard]] zaf_reloc_status zaf_check_overflow(zaf_overflow_kind kind, unsigned value_bits, unsigned value_shift,
                                                  unsigned address_bits, uint64_t value);
// Applies one relocation to the section's contents in data (output null),
// or prepares it for the relocatable output file.
[[nodiscard]] zaf_reloc_status zaf_reloc_entry_apply(zaf_file *file, zaf_reloc_entry *entry, void *data,
                                                     zaf_sect *section, zaf_file *output, char **message);
// The in-place writer: like zaf_reloc_entry_apply with the file as its own
// output, writing the field at data + place - data_base.
[[nodiscard]] zaf_reloc_status zaf_reloc_entry_store(zaf_file *file, zaf_reloc_entry *entry, void *data,
                                                     uint64_t data_base, zaf_sect *section, char **message);

// ---- Link parameters and callbacks -------------------------------------------------------

struct elf_sym_rec;
struct elf_strpool;

// What a symbol met a common symbol as (zaf_link_callbacks.multiple_common).
enum zaf_link_sym_kind : uint32_t {
  ZAF_LINK_SYM_DEFINED = 0,
  ZAF_LINK_SYM_COMMON = 1,
  ZAF_LINK_SYM_INDIRECT = 2,
};

// The operations through which link code reports and asks; the caller of a
// link fills them.  Slots 14 to 18 are optional.
struct zaf_link_callbacks {
  bool (*add_archive_member)(zaf_link_params *params, zaf_file *member, const char *name, zaf_file **substitute);
  void (*multiple_definition)(zaf_link_params *params, zaf_link_sym *entry, zaf_file *file, zaf_sect *section,
                              uint64_t value);
  void (*multiple_common)(zaf_link_params *params, zaf_link_sym *entry, zaf_file *file, zaf_link_sym_kind kind,
                          uint64_t size);
  void (*add_to_set)(zaf_link_params *params, zaf_link_sym *entry, zaf_reloc_code code, zaf_file *file,
                     zaf_sect *section, uint64_t value);
  void (*constructor)(zaf_link_params *params, bool is_constructor, const char *name, zaf_file *file,
                      zaf_sect *section, uint64_t value);
  void (*warning)(zaf_link_params *params, const char *text, const char *name, zaf_file *file, zaf_sect *section,
                  uint64_t address);
  void (*undefined_symbol)(zaf_link_params *params, const char *name, zaf_file *file, zaf_sect *section,
                           uint64_t address, bool is_error);
  void (*reloc_overflow)(zaf_link_params *params, zaf_link_sym *entry, const char *name, const char *reloc_name,
                         int64_t addend, zaf_file *file, zaf_sect *section, uint64_t address);
  void (*reloc_dangerous)(zaf_link_params *params, const char *message, zaf_file *file, zaf_sect *section,
                          uint64_t address);
  void (*unattached_reloc)(zaf_link_params *params, const char *name, zaf_file *file, zaf_sect *section,
                           uint64_t address);
  bool (*notice)(zaf_link_params *params, zaf_link_sym *entry, zaf_link_sym *real, zaf_file *file,
                 zaf_sect *section, uint64_t value, uint32_t flags);
  // printf-like, with the link directives (%F ends the program, %X marks
  // the link failed, %P, %E, %pA, %pB, %pT, %pR, %V, %W).
  void (*error_message)(const char *format, ...);
  void (*info_message)(const char *format, ...);
  void (*map_message)(const char *format, ...);
  bool (*segment_break)(zaf_link_params *params, zaf_sect *previous, zaf_sect *section, bool by_default);
  void (*dynstr_ready)(elf_strpool *dynstr);
  void (*symbol_written)(uint64_t index, const elf_sym_rec *symbol);
  void (*dynamic_symbol_written)(uint64_t index, const elf_sym_rec *symbol);
  void (*output_done)();
};

// zaf_link_params.output_kind
enum : uint32_t {
  ZAF_LINK_FIXED_EXECUTABLE = 0,
  ZAF_LINK_PIE = 1,
  ZAF_LINK_RELOCATABLE = 2,
  ZAF_LINK_SHARED = 3,
};

// A list of names (sections that garbage collection keeps).
struct zaf_link_name_list {
  zaf_link_name_list *next;
  const char *name;
};

// A pattern of a version script; flags ELF_VERSION_*.
struct elf_version_pattern {
  elf_version_pattern *next;
  const char *pattern;
  uint32_t flags;
};

// elf_version_pattern.flags
enum : uint32_t {
  ELF_VERSION_LITERAL = 0x1,    // the exact name, not a wildcard
  ELF_VERSION_VERSIONED = 0x2,  // names a versioned symbol
  ELF_VERSION_MATCHED = 0x4,    // a global pattern that matched
};

struct elf_version_node;

// A version that another one depends on.
struct elf_version_dep {
  elf_version_dep *next;
  elf_version_node *node;
};

// A node of a version script.
struct elf_version_node {
  elf_version_node *next;
  const char *name;
  uint32_t version;  // 0 for the anonymous node
  elf_version_pattern *globals;
  elf_version_pattern *locals;
  // The first pattern after previous (from the start when null) that
  // matches name, or null.
  elf_version_pattern *(*match)(elf_version_pattern *list, elf_version_pattern *previous, const char *name);
  int64_t dynstr_index;  // -1 until set
  bool used;
  elf_version_dep *deps;
};

// What every link operation receives.  Its creator zero-fills it; every zero
// is the default.
struct zaf_link_params {
  // Option bits.
  uint64_t output_kind : 2;  // ZAF_LINK_*; the low bit alone: position-independent
  uint64_t symbolic : 1;
  uint64_t export_dynamic : 1;
  uint64_t default_version : 1;
  uint64_t gc_sections : 1;
  uint64_t gc_keep_exported : 1;
  uint64_t notice_all : 1;
  uint64_t note_non_plugin_refs : 1;
  uint64_t plugin_read_all_symbols : 1;
  uint64_t strip_discarded : 1;
  uint64_t dynamic_data : 1;
  uint64_t resolve_section_groups : 1;
  uint64_t strip : 2;    // 0 none, 1 debugging, 2 all but the keep table, 3 all
  uint64_t discard : 2;  // 0 merged local labels, 1 none, 2 local labels, 3 all
  uint64_t common_conversion : 2;  // 0 none, 1 STT_COMMON, 2 STT_OBJECT
  uint64_t unresolved_in_objects : 2;  // 0 not set, 1 ignore, 2 report
  uint64_t unresolved_in_shared_libs : 2;
  uint64_t warn_unresolved : 1;
  uint64_t keep_memory : 1;
  uint64_t emit_relocs : 1;
  uint64_t pack_relative_relocs : 1;
  uint64_t eh_frame_hdr_kind : 2;  // 0 none, 1 with search table, 2 compact
  uint64_t textrel_level : 2;
  uint64_t emit_sysv_hash : 1;
  uint64_t emit_gnu_hash : 1;
  uint64_t reduce_memory : 1;
  uint64_t traditional_format : 1;
  uint64_t combine_dynamic_relocs : 1;
  uint64_t default_imported_version : 1;
  uint64_t new_dtags : 1;
  uint64_t execstack_level : 2;
  uint64_t execstack_errors : 1;
  uint64_t allow_undefined_version : 1;
  uint64_t dynamic_list : 1;
  uint64_t execstack : 1;
  uint64_t noexecstack : 1;
  uint64_t no_note_means_execstack : 1;
  uint64_t optimize_hash : 1;
  uint64_t print_gc_sections : 1;
  uint64_t warn_alternate_machine : 1;
  uint64_t no_interpreter : 1;
  uint64_t keep_common_as_refs : 1;
  uint64_t unique_local_names : 1;
  uint64_t warning_symbols : 1;
  uint64_t big_endian : 1;
  char wrap_char;
  int64_t stack_size;  // 0 unset
  const zaf_link_callbacks *callbacks;
  zaf_link_symtab *symtab;
  zaf_strhash *keep_names;
  zaf_strhash *notice_names;
  zaf_strhash *wrap_names;
  zaf_file *output;
  zaf_file *import_library;
  zaf_file *first_input;
  zaf_file **next_input_slot;  // inputs are chained through zaf_file.link_next
  zaf_sect *file_symbols_section;
  zaf_link_name_list *gc_keep_sections;
  const char *init_function;
  const char *fini_function;
  int32_t extern_protected_data;  // a positive value means on
  int32_t dynamic_undefined_weak;
  int32_t spare_dynamic_tags;
  int32_t indirect_extern_access;
  uint8_t import_name;
  uint64_t dt_flags;
  uint64_t dt_flags_1;
  uint64_t dt_gnu_flags_1;
  uint8_t start_stop_gc;
  uint8_t start_stop_visibility;
  // Names exported dynamically: the global patterns of this node, asked
  // through its match function.
  struct elf_version_node *dynamic_export_list;
  struct elf_version_node *version_tree;
  uint64_t cached_size;
  int64_t cache_limit;  // -1 unlimited
  // Output layout; zero keeps each default.
  uint8_t relro : 1;                  // make a PT_GNU_RELRO segment over [relro_start, relro_end)
  uint8_t separate_code : 1;          // code and other sections never share a PT_LOAD
  uint8_t separate_code_shared_headers : 1;  // with separate_code: no PT_LOAD of the headers alone
  uint8_t load_phdrs : 1;             // the program headers always go into the first PT_LOAD
  uint8_t no_legacy_alignment : 1;
  uint8_t no_segment_permission_checks : 1;  // no RWX / executable-TLS report
  uint8_t segment_permission_errors : 1;     // those reports are errors
  uint8_t had_segment_map : 1;        // set by zaf_elf_build_segment_map
  uint64_t relro_start;
  uint64_t relro_end;
  uint64_t max_page_size;     // 0: the backend's
  uint64_t common_page_size;  // 0: the backend's
  uint8_t memory_seal;        // mark the output for memory sealing
  uint8_t property_messages;  // report removed program properties in the map
  uint8_t keep_stabs_unmerged;  // .stab sections of objects are not merged
  // Input sections may be spread over several output sections (the
  // linker's non-contiguous regions); zero is off.
  uint8_t non_contiguous_regions;
};

// ---- Link hash tables and link orders ------------------------------------------------------

// States of a link-table entry (zaf_link_sym.type).
enum : uint8_t {
  ZAF_LINK_ENTRY_NEW = 0,
  ZAF_LINK_ENTRY_UNDEFINED = 1,
  ZAF_LINK_ENTRY_WEAK_UNDEFINED = 2,
  ZAF_LINK_ENTRY_DEFINED = 3,
  ZAF_LINK_ENTRY_WEAK_DEFINED = 4,
  ZAF_LINK_ENTRY_COMMON = 5,
  ZAF_LINK_ENTRY_INDIRECT = 6,
  ZAF_LINK_ENTRY_WARNING = 7,
};

// Marks of zaf_link_sym.flags.  The two reference marks, read by the
// warning rule: referenced by a relocation, and referenced from outside the
// plugin by a shared library.  An entry that resolution treats as undefined
// (a symbol that a link script provides); a definition clears 0x10 and
// 0x20.  Defined by the linker itself, or by a linker script.
inline constexpr uint8_t ZAF_LINK_SYM_REFERENCED = 0x1;
inline constexpr uint8_t ZAF_LINK_SYM_REFERENCED_NON_IR = 0x2;
inline constexpr uint8_t ZAF_LINK_SYM_TREAT_UNDEFINED = 0x20;
inline constexpr uint8_t ZAF_LINK_SYM_LINKER_DEFINED = 0x40;
inline constexpr uint8_t ZAF_LINK_SYM_SCRIPT_DEFINED = 0x80;

// Where a common symbol of a link goes: in the table's memory.
struct zaf_link_common_info {
  uint32_t align_power;  // log2 of the size, at most 4
  zaf_sect *section;
};

// An entry of a link hash table.  type: 0 new, 1 undefined, 2 weak
// undefined, 3 defined, 4 weak defined, 5 common, 6 indirect, 7 warning.
struct zaf_link_sym : zaf_strhash_entry {
  uint8_t type;
  uint8_t flags;
  zaf_link_sym *undef_next;  // the table's list of entries referenced while undefined
  union {
    struct {
      zaf_sect *section;
      uint64_t value;
    } def;  // defined, weak defined
    struct {
      zaf_file *undef_file;  // the file that referenced it
    } undef;  // undefined, weak undefined
    struct {
      zaf_link_common_info *common_info;
      uint64_t size;
    } common;
    struct {
      zaf_link_sym *link;  // the real entry
      const char *text;    // a warning's text
    } indirect;  // indirect, warning
  } u;
};

// The entry of the generic table.
struct zaf_generic_link_sym : zaf_link_sym {
  uint8_t written;
  zaf_sym *symbol;  // the output symbol chosen for the entry
};

// A link's table of global symbol names, hung from its output file.
struct zaf_link_symtab : zaf_strhash {
  zaf_link_sym *undef_head;
  zaf_link_sym *undef_tail;
  void (*free_fn)(zaf_file *output);
  uint32_t kind;  // 0 generic, 1 ELF
};

// The base entry constructor, and that of generic entries.
zaf_strhash_entry *_zaf_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name);
zaf_strhash_entry *_zaf_generic_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name);
// Sets up a table for output (which must have none yet) and hangs it there.
[[nodiscard]] bool _zaf_link_symtab_init(zaf_link_symtab *table, zaf_file *output, zaf_strhash_make_fn make_entry,
                                         uint32_t entry_size);
// new_link_table of the generic formats: a heap table of generic entries.
[[nodiscard]] zaf_link_symtab *_zaf_generic_link_symtab_new(zaf_file *output);
// Frees the table hung from output and clears the slot.
void _zaf_link_symtab_free(zaf_file *output);

// The entry of name; with follow, indirect and warning entries lead to
// the first entry of another kind.
[[nodiscard]] zaf_link_sym *zaf_link_sym_find(zaf_link_symtab *table, const char *name, bool create, bool copy,
                                              bool follow);
// The lookup of a reference, through the link's wrap table: a wrapped name
// stands for "__wrap_" + name, "__real_" + name for name.
[[nodiscard]] zaf_link_sym *zaf_link_sym_find_wrapped(zaf_file *file, zaf_link_params *params, const char *name,
                                                      bool create, bool copy, bool follow);
// For the entry of "__wrap_" + a wrapped name, the entry of the name itself
// (never made); entry for any other name.
[[nodiscard]] zaf_link_sym *zaf_link_sym_find_unwrapped(zaf_link_params *params, zaf_file *file,
                                                        zaf_link_sym *entry);
// Calls fn with every entry (a warning entry as its real one) until it
// returns false; the table does not grow meanwhile.
void zaf_link_symtab_walk(zaf_link_symtab *table, bool (*fn)(zaf_link_sym *entry, void *data), void *data);
// Appends entry to the list of entries referenced while undefined.
void zaf_link_undef_list_add(zaf_link_symtab *table, zaf_link_sym *entry);
// Takes the entries that are new or weak undefined off that list.
void zaf_link_undef_list_tidy(zaf_link_symtab *table);
// The file that referenced, defined or holds the common of entry, or null.
[[nodiscard]] zaf_file *zaf_link_sym_owner_file(zaf_link_sym *entry);
// Gives symbol the resolution of its entry.
void set_symbol_from_hash(zaf_sym *symbol, zaf_link_sym *entry);
// Enters one symbol of file into the link's table: what happens when it
// meets the entry already there.  *entry, when it holds one, is the entry
// to use; it receives the entry used.
[[nodiscard]] bool _zaf_generic_link_add_one_symbol(zaf_link_params *params, zaf_file *file, const char *name,
                                                    uint32_t flags, zaf_sect *section, uint64_t value,
                                                    const char *text, bool copy, bool collect,
                                                    zaf_link_sym **entry);
// add_link_symbols of the generic formats: an object's symbols, or the
// members of an archive that the link needs.
[[nodiscard]] bool _zaf_generic_link_add_syms(zaf_file *file, zaf_link_params *params);
// Whether member is needed by the link (*needed) and, if so, its symbols
// added; entry and name are those of the map symbol that led to it.
using zaf_member_check_fn = bool (*)(zaf_file *member, zaf_link_params *params, zaf_link_sym *entry,
                                     const char *name, bool *needed);
// Pulls in the members of archive that the link's undefined symbols need,
// pass after pass while a pass adds new undefined symbols.
[[nodiscard]] bool zaf_link_walk_archive(zaf_file *archive, zaf_link_params *params, zaf_member_check_fn check);
[[nodiscard]] bool _zaf_generic_archive_member_check(zaf_file *member, zaf_link_params *params,
                                                     zaf_link_sym *entry, const char *name, bool *needed);

// What one piece of an output section is made of.
enum zaf_link_order_kind : uint32_t {
  ZAF_LINK_ORDER_NONE = 0,
  ZAF_LINK_ORDER_INDIRECT = 1,        // copy an input section
  ZAF_LINK_ORDER_DATA = 2,            // fill bytes
  ZAF_LINK_ORDER_SECTION_RELOC = 3,   // a relocation against a section
  ZAF_LINK_ORDER_SYMBOL_RELOC = 4,    // a relocation against a symbol
};

// A relocation made by the link itself.
struct zaf_link_order_reloc {
  zaf_reloc_code code;
  union {
    zaf_sect *section;
    const char *name;
  } target;
  int64_t addend;
};

struct zaf_link_order {
  zaf_link_order *next;
  zaf_link_order_kind kind;
  uint64_t offset;  // in the output section, in addressable units
  uint64_t size;
  union {
    struct {
      zaf_sect *section;
    } indirect;
    struct {
      uint32_t fill_size;
      unsigned char *fill;
    } data;
    zaf_link_order_reloc *reloc;
  } u;
};

// A new zero-filled order at the end of section's list (the caller fills it).
[[nodiscard]] zaf_link_order *zaf_link_order_append(zaf_file *output, zaf_sect *section);
// The relocation orders of the list that begins at first.
[[nodiscard]] uint32_t zaf_link_order_count_relocs(zaf_link_order *first);
// Copies an input section into section at the order's place, relocated.
// Without generic_link the input's symbols take the link's resolution first.
[[nodiscard]] bool zaf_link_copy_section_contents(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                  zaf_link_order *order, bool generic_link);
// A relocation order of a relocatable link: a new output relocation.
[[nodiscard]] bool _zaf_generic_reloc_link_order(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                                 zaf_link_order *order);
// A copy or fill order.
[[nodiscard]] bool _zaf_default_link_order(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                           zaf_link_order *order);
// Appends symbol (null: the end mark, not counted) to the output's symbol
// array of *capacity entries, growing it.
[[nodiscard]] bool zaf_link_output_symbol_push(zaf_file *output, size_t *capacity, zaf_sym *symbol);
// link_output of the generic formats: output symbols, then every order.
[[nodiscard]] bool _zaf_generic_write_link_output(zaf_file *output, zaf_link_params *params);
// split_for_link: sections are never split.
bool _zaf_generic_no_split_section(zaf_file *file, zaf_sect *section);

// ---- Already-linked sections, commons, start and stop symbols ----------------------------------

struct zaf_linked_group_member {
  zaf_linked_group_member *next;
  zaf_sect *section;
};

// The sections of one name or group signature seen so far in a link.
struct zaf_linked_group : zaf_strhash_entry {
  zaf_linked_group_member *members;  // newest first
};

// The process-wide table of already-linked sections.
zaf_strhash_entry *zaf_linked_group_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);
[[nodiscard]] bool zaf_linked_groups_init();
void zaf_linked_groups_free();
bool zaf_linked_group_walk(bool (*fn)(zaf_strhash_entry *entry, void *data), void *data);
// The entry of key, made when missing; key is not copied.
[[nodiscard]] zaf_linked_group *zaf_linked_group_find(const char *key);
[[nodiscard]] bool zaf_linked_group_add(zaf_linked_group *entry, zaf_sect *section);
// Decides a duplicate of the section first lists: true when section is
// discarded, false when it took the listed one's place.
[[nodiscard]] bool _zaf_handle_already_linked(zaf_sect *section, zaf_linked_group_member *first,
                                              zaf_link_params *params);
// handle_duplicate_section of the generic formats.
[[nodiscard]] bool _zaf_generic_drop_duplicate_section(zaf_file *file, zaf_sect *section, zaf_link_params *params);
// The kept output section nearest to the removed one at value.
[[nodiscard]] zaf_sect *zaf_link_closest_output_section(zaf_file *output, zaf_sect *removed, uint64_t value);
// Moves the link's symbols off output sections that were excluded.
void zaf_link_rebase_excluded_syms(zaf_file *output, zaf_link_params *params);
// place_common_symbol: the common becomes a definition in its section.
[[nodiscard]] bool _zaf_generic_allocate_common(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
void _zaf_generic_hide_sym(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
// define_boundary_symbol: a referenced, undefined name defined at the
// start of section; null otherwise.
[[nodiscard]] zaf_link_sym *_zaf_generic_define_section_bound_sym(zaf_link_params *params, const char *name,
                                                                  zaf_sect *section);
// The version-script node that name belongs to; *hide says whether it is
// local (left alone when no node matches).
[[nodiscard]] elf_version_node *zaf_link_version_for_sym(elf_version_node *first, const char *name, bool *hide);
[[nodiscard]] bool zaf_link_version_hides_sym(elf_version_node *first, const char *name);
// The file's check_link_relocs slot.
[[nodiscard]] bool zaf_check_link_relocs(zaf_file *file, zaf_link_params *params);
bool _zaf_generic_scan_relocs(zaf_file *file, zaf_link_params *params);
// mark_just_symbols and copy_link_symbol_kind of the generic formats.
void _zaf_generic_take_symbols_only(zaf_sect *section, zaf_link_params *params);
void _zaf_generic_copy_sym_attrs(zaf_file *file, zaf_link_sym *to, zaf_link_sym *from);

// The link slots of a format that takes no part in links: nothing, 0, or
// refused (ZAF_E_INVALID_OPERATION).
int _zaf_linkless_header_size(zaf_file *file, zaf_link_params *params);
bool _zaf_linkless_relax_section(zaf_file *file, zaf_sect *section, zaf_link_params *params, bool *again);
unsigned char *_zaf_linkless_relocated_contents(zaf_file *output, zaf_link_params *params, zaf_link_order *order,
                                                unsigned char *buffer, bool relocatable, zaf_sym **symbols);
bool _zaf_linkless_match_section_flags(zaf_link_params *params, zaf_section_flag_info *conditions,
                                       zaf_sect *section);
bool _zaf_linkless_is_group_section(zaf_file *file, zaf_sect *section);
const char *_zaf_linkless_group_name(zaf_file *file, zaf_sect *section);
bool _zaf_linkless_discard_group(zaf_file *file, zaf_sect *section);
zaf_link_symtab *_zaf_linkless_symtab_new(zaf_file *output);
void _zaf_linkless_symbols_only(zaf_sect *section, zaf_link_params *params);
void _zaf_linkless_copy_sym_attrs(zaf_file *file, zaf_link_sym *to, zaf_link_sym *from);
bool _zaf_linkless_split_section(zaf_file *file, zaf_sect *section);
bool _zaf_linkless_drop_duplicate_section(zaf_file *file, zaf_sect *section, zaf_link_params *params);
bool _zaf_linkless_allocate_common(zaf_file *output, zaf_link_params *params, zaf_link_sym *entry);
zaf_link_sym *_zaf_linkless_define_section_bound_sym(zaf_link_params *params, const char *name, zaf_sect *section);

// The relocated contents an order stands for: the relocated_contents slot
// of the input section's owner for an indirect order, else of the output.
[[nodiscard]] unsigned char *zaf_fetch_relocated_contents(zaf_file *output, zaf_link_params *params,
                                                          zaf_link_order *order, unsigned char *buffer,
                                                          bool relocatable, zaf_sym **symbols);

// A section's contents with its relocations applied when the file is a
// relocatable object: into buffer (which holds the section's size), or a
// new heap buffer for the caller; null on failure.
[[nodiscard]] unsigned char *zaf_section_contents_relocated(zaf_file *file, zaf_sect *section,
                                                            unsigned char *buffer, zaf_sym **symbols);

