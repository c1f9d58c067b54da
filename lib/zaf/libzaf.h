// The object-file library: internal declarations shared by its units.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "util/arena.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/zaf.h"

// ---- Assertions and internal errors ------------------------------------------

// Reports "ZAF <version> assertion fail <unit>:<line>" through the assertion
// handler and returns.  The unit is the source file's name without extension.
void _zaf_assert_fail(const char *source_file, int line);
// Flushes standard output, reports the internal error with the program name,
// unit, line and (when given) function, then "Please report this bug." and
// ends the process at once with status 1.
[[noreturn]] void _zaf_internal_abort(const char *source_file, int line, const char *function);

#define ZAF_ASSERT(cond)                                            \
  do {                                                              \
    if (!(cond)) _zaf_assert_fail(__FILE_NAME__, __LINE__);        \
  } while (0)
#define ZAF_INTERNAL_ERROR() _zaf_internal_abort(__FILE_NAME__, __LINE__, __func__)

// ---- Messages ---------------------------------------------------------------------

// The one entry for messages about input; the format may use %pA (a
// zaf_sect) and %pB (a zaf_file).  Dropped, captured or passed to the error
// handler according to the thread's capture state.
void _zaf_report_error(const char *format, ...);
void _zaf_vreport_error(const char *format, va_list args);
void _zaf_default_error_handler(const char *format, va_list args);
void _zaf_default_assert_handler(const char *format, ...);
// Stores one message in the active capture list.
void _zaf_capture_message(const char *format, va_list args);

// The name set with zaf_set_program_name, or "ZAF".
[[nodiscard]] const char *_zaf_program_name();

// The hooks zaf_thread_init installs (all null until then).
struct zaf_lock_hooks {
  zaf_lock_fn lock;
  zaf_lock_fn unlock;
  void *data;
};
extern zaf_lock_hooks _zaf_lock_hooks;

// Lock hooks: true when no hook is installed.
[[nodiscard]] inline bool _zaf_lock() { return _zaf_lock_hooks.lock ? _zaf_lock_hooks.lock(_zaf_lock_hooks.data) : true; }
[[nodiscard]] inline bool _zaf_unlock() {
  return _zaf_lock_hooks.unlock ? _zaf_lock_hooks.unlock(_zaf_lock_hooks.data) : true;
}

// ---- Per-file values of the top-level unit --------------------------------------------

// The global-pointer value kept with ELF object files; other files read 0
// and ignore what is set.  A null file is an internal error.
[[nodiscard]] uint64_t _zaf_get_gp_value(const zaf_file *file);
void _zaf_set_gp_value(zaf_file *file, uint64_t value);
// The link parameters kept in the output data of an ELF file; null for
// other files and for files without output data.
[[nodiscard]] zaf_link_params *_zaf_get_link_params(const zaf_file *file);
// Whether a link input's data byte order suits the output (either one
// unknown counts as suiting); otherwise a message and ZAF_E_WRONG_FORMAT.
[[nodiscard]] bool _zaf_generic_check_endian_match(zaf_file *input, zaf_link_params *params);

// ---- printf engine ------------------------------------------------------------------

inline constexpr int ZAF_PRINTF_MAX_ARGS = 9;

enum class zaf_printf_type : uint8_t { unused, int_, long_, long_long, double_, long_double, pointer };

struct zaf_printf_arg {
  zaf_printf_type type;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    const void *p;
  };
};

// First pass: finds the type of every argument the format uses and fetches
// them all from args.  A malformed format is an internal error.
void _zaf_doprnt_scan(const char *format, va_list args, zaf_printf_arg out[ZAF_PRINTF_MAX_ARGS]);
// Second pass: prints through print; the count written, or -1 when a call
// of print failed (printing stops there).
int _zaf_doprnt(zaf_print_fn print, void *stream, const char *format,
                const zaf_printf_arg args[ZAF_PRINTF_MAX_ARGS]);
// A zaf_print_fn over a stdio stream.
int _zaf_fprintf(void *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Checked arithmetic --------------------------------------------------------------

template <typename T>
[[nodiscard]] constexpr bool _zaf_add_ok(T a, T b, T *sum) {
  return !__builtin_add_overflow(a, b, sum);
}
template <typename T>
[[nodiscard]] constexpr bool _zaf_mul_ok(T a, T b, T *product) {
  return !__builtin_mul_overflow(a, b, product);
}

// ---- Heap strings --------------------------------------------------------------------------

// A heap copy of text[0, length) with a NUL after it (ZAF_E_MEMORY_EXHAUSTED
// and null on failure).
[[nodiscard]] char *_zaf_heap_copy(const char *text, size_t length);
// The same copy in the file's arena.
[[nodiscard]] char *_zaf_pool_copy(zaf_file *file, const char *text, size_t length);

// ---- File arena --------------------------------------------------------------------------

// zaf_pool_alloc, inline where records are made: a block that fits the
// arena's current chunk is taken without a call.
[[nodiscard]] inline void *_zaf_pool_alloc_inline(zaf_file *file, size_t size) {
  // The arena rounds up to a multiple of 8; a size that would wrap while
  // rounding can never be satisfied.
  void *block = size <= SIZE_MAX - (CHUNK_ARENA_ALIGN - 1) ? chunk_arena_alloc(file->arena, size) : nullptr;
  if (!block) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  file->alloc_total += size;
  return block;
}

// Clears a record of N bytes, a size known at compile time.  The compiler
// clears up to 256 bytes with inline stores but calls memset for more, so a
// larger record of up to 512 bytes (a section's table entry, its ARM data)
// is cleared in two parts; the empty asm hides that the second part follows
// the first, which would make them one memset call again.
template <size_t N>
inline void _zaf_clear_record(void *block) {
  constexpr size_t INLINE_PART = 256;
  if constexpr (N <= INLINE_PART || N > 2 * INLINE_PART) {
    memset(block, 0, N);
  } else {
    memset(block, 0, INLINE_PART);
    auto *rest = static_cast<unsigned char *>(block) + INLINE_PART;
    asm("" : "+r"(rest));
    memset(rest, 0, N - INLINE_PART);
  }
}

// n zeroed records of T from the file's arena; ZAF_E_MEMORY_EXHAUSTED when
// n * sizeof(T) overflows or memory is short.
template <typename T>
[[nodiscard]] T *zaf_pool_new(zaf_file *file, size_t n) {
  static_assert(std::is_trivially_destructible_v<T>, "arena records are never destroyed");
  static_assert(alignof(T) <= 8, "the arena aligns blocks to 8 bytes");
  size_t bytes;
  if (!_zaf_mul_ok(n, sizeof(T), &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  // Zeroed here rather than in zaf_pool_alloc_zeroed: with the size known
  // at compile time a small record is cleared without a call.
  void *block = _zaf_pool_alloc_inline(file, bytes);
  if (!block) return nullptr;
  if (n == 1)
    _zaf_clear_record<sizeof(T)>(block);
  else
    memset(block, 0, bytes);
  return static_cast<T *>(block);
}

// ---- Pages and mappings -------------------------------------------------------------------

// Fixed before main.  Reads of at least zaf_min_mmap_size bytes are mapped
// when the file's I/O vector can map.
extern size_t zaf_page_size;
extern size_t zaf_page_mask;
extern size_t zaf_min_mmap_size;

// A mapping of section contents to undo when the file is closed.
struct zaf_mapped_region {
  void *base;
  size_t length;
};

// One page recording mappings made for a file's lifetime; the entries fill
// the rest of the page.
struct zaf_map_block {
  zaf_map_block *previous;
  uint32_t used;
  uint32_t capacity;
  zaf_mapped_region *entries() { return reinterpret_cast<zaf_mapped_region *>(this + 1); }
};

// Records a mapping in the file's newest map block (or a new one).
[[nodiscard]] bool _zaf_record_mapping(zaf_file *file, void *base, size_t length);
// Unmaps every recorded mapping and the blocks themselves.
void _zaf_unmap_regions(zaf_file *file);

// A member read through its archive's stream: it has a member record and a
// container that is not a thin archive.  (A file given a member record for
// an archive being written is read as the file it is.)
[[nodiscard]] inline bool _zaf_is_plain_member(const zaf_file *file) {
  return file->member_info && file->container && !file->container->thin_archive;
}

// ---- Static sections -------------------------------------------------------------------------

// A section that belongs to no file: its own output section, never
// collected, with its section symbol.
constexpr zaf_sect _zaf_static_section(const char *name, uint32_t id, uint32_t flags, zaf_sect *self,
                                       zaf_sym *symbol) {
  zaf_sect section{};
  section.name = name;
  section.id = id;
  section.flags = flags;
  section.gc_mark = 1;
  section.output_section = self;
  section.symbol = symbol;
  return section;
}

// ---- Plugins -------------------------------------------------------------------------------

struct zaf_plugin_symbol;
// The transfer vector's first symbol call: count symbols become the
// plugin symbols of the file (the handle), copied into its arena; 0, or 3
// when they cannot be kept.
int _zaf_plugin_add_symbols(void *handle, int count, const zaf_plugin_symbol *symbols);

// ---- Files and their I/O vectors -------------------------------------------------------------

// The file whose vector and stream hold file's bytes (climbing out of members
// of ordinary archives), and in *origins the offset of file's data in it
// (the sum of the origins passed, saturating at UINT64_MAX).
[[nodiscard]] zaf_file *_zaf_outermost(zaf_file *file, uint64_t *origins);

// The stream of an in-memory file (heap).  The allocation is the size
// rounded up to a multiple of ZAF_MEMORY_BUFFER_ROUND; bytes past the size
// are zero.
struct zaf_memory_buffer {
  uint64_t size;
  unsigned char *data;
};
inline constexpr uint64_t ZAF_MEMORY_BUFFER_ROUND = 128;

// The stream of a file opened on caller callbacks (in the file's arena).
struct zaf_callback_stream {
  void *stream;  // what the caller's open function returned
  zaf_pread_fn pread;
  zaf_close_stream_fn close;
  zaf_stat_stream_fn stat;
  int64_t position;
};

// The three I/O vectors: disk streams through the open-file cache, memory
// buffers, caller callbacks.
extern const zaf_io_ops _zaf_cache_io;
extern const zaf_io_ops _zaf_memory_io;
extern const zaf_io_ops _zaf_callbacks_io;

// A seek of the cached vector to position (the outermost file's own
// offset) followed by a read of count bytes, served by its read window
// alone: with no lock hooks, a stream at hand that the cache need not move
// in its ring, and a window holding every byte.  It does what the vector's
// seek and read would, and is false, having done nothing, when the vector
// must be asked.
[[nodiscard]] bool _zaf_cache_read_at_in_window(zaf_file *file, int64_t position, void *buffer, uint64_t count);
// A seek of the file to position from its start followed by a read of count
// bytes, with the effects of both; true when every byte was read.
[[nodiscard]] bool _zaf_io_read_at(zaf_file *file, int64_t position, void *buffer, uint64_t count);

// A new file record with its arena and section table, or null.
[[nodiscard]] zaf_file *_zaf_file_create();
// A member handle of archive reading through the archive's vector.
[[nodiscard]] zaf_file *_zaf_new_contained_file(zaf_file *archive);
// Frees everything the file owns and the record.
void _zaf_file_free(zaf_file *file);
// Takes a file out of the open-file cache for good, closing its stream when
// the cache holds it open.
void _zaf_cache_forget(zaf_file *file);
// Opens path for reading, close-on-exec, without waiting on it: only a
// regular file or (unless regular_only) a character device is opened;
// anything else (a FIFO, a socket, a directory) fails with
// ZAF_E_SYSCALL and errno EISDIR for a directory, EINVAL otherwise.  The
// descriptor, its status in *st; -1 (ZAF_E_SYSCALL) on failure.
[[nodiscard]] int _zaf_open_for_reading(const char *path, bool regular_only, struct stat *st);
// Lists a file whose stream reads or writes a file on disk (st its
// status, or null to ask the stream) among the open files that no output
// may take the place of, until its record is freed.
void _zaf_cache_list_disk_file(zaf_file *file, const struct stat *st);
// For a new output of the cache (new_output): with keep, puts it in place
// under its name, which must not name a file still open (reported); else,
// or when that fails, removes what it wrote.  True when it is in place or
// the file is no new output; the output is no new output afterwards.
[[nodiscard]] bool _zaf_cache_finish_output(zaf_file *file, bool keep);
// Closes a file without writing it out; an output the cache created
// leaves nothing behind (a link that failed).  False when the close
// failed.
bool _zaf_discard_output(zaf_file *file);
// Frees the file's arena and section table, keeping a heap copy of its name.
bool _zaf_file_drop_memory(zaf_file *file);

// ---- Reads of a file range (from the file's current position) -------------------------------

enum class zaf_map_outcome : uint8_t {
  mapped,      // the data are mapped
  failed,      // the range does not lie in the file (ZAF_E_FILE_TRUNCATED)
  unmappable,  // the file cannot be mapped here: read it instead
};

// Maps size bytes; *data is the first byte, *map_base and *map_length what
// _zaf_munmap_temporary needs.
[[nodiscard]] zaf_map_outcome _zaf_map_range(zaf_file *file, uint64_t size, void **data,
                                             void **map_base, size_t *map_length);
// A temporary copy or mapping of size bytes, or null.
[[nodiscard]] void *_zaf_read_or_map_range(zaf_file *file, uint64_t size, void **map_base,
                                           size_t *map_length);
// Makes *data hold size bytes: in the caller's buffer (*data not null), a
// mapping, or a heap buffer.  final asks for a mapping first even when a
// buffer is given.
[[nodiscard]] bool _zaf_mmap_read_temporary(void **data, uint64_t size, void **map_base,
                                            size_t *map_length, zaf_file *file, bool final);
// Releases what the two previous produced: nothing for a null base, free for
// a length of 0, munmap otherwise.
void _zaf_munmap_temporary(void *map_base, size_t map_length);
// Memory holding size bytes that lives as long as the file, or null.
[[nodiscard]] void *_zaf_map_or_pool_read(zaf_file *file, uint64_t size);
// The same for size bytes at position from the file's start, as a seek
// there followed by _zaf_map_or_pool_read would give them.
[[nodiscard]] void *_zaf_map_or_pool_read_at(zaf_file *file, int64_t position, uint64_t size);
// Before memory is set aside for size bytes at position of a file whose
// size is unknown (which the readers above cannot check): whether the last
// byte of the range can be read.  True for a file of known size, whose
// readers check the size themselves.  Leaves the position anywhere.
[[nodiscard]] bool _zaf_range_readable(zaf_file *file, uint64_t position, uint64_t size);

// Makes the countdown-th heap allocation from now on (zaf_heap_alloc and
// its kin) fail as if memory ran out; 0 turns this off.  For tests.
void _zaf_fail_heap_allocation(unsigned countdown);

// ---- Links ---------------------------------------------------------------------------------------

// The alignment power of a common symbol of size bytes: floor(log2), 0 for
// sizes 0 and 1, at most 4.
[[nodiscard]] uint32_t _zaf_link_common_align_power(uint64_t size);

// ---- String hash tables --------------------------------------------------------------------------

// zaf_strhash_alloc, inline where entries are made.
[[nodiscard]] inline void *_zaf_strhash_alloc_inline(zaf_strhash *table, uint32_t size) {
  void *block = chunk_arena_alloc(table->arena, size);
  if (!block && size != 0) zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return block;
}

// The allocation step of an entry constructor: the given entry, or a new
// value-initialised E from the table's arena (null on failure, with the
// error set).
template <typename E>
[[nodiscard]] zaf_strhash_entry *_zaf_strhash_entry_or_new(zaf_strhash_entry *entry, zaf_strhash *table) {
  static_assert(std::is_base_of_v<zaf_strhash_entry, E>, "entries begin with the hash head");
  static_assert(std::is_trivially_destructible_v<E>, "arena records are never destroyed");
  static_assert(alignof(E) <= 8, "the arena aligns blocks to 8 bytes");
  if (entry) return entry;
  void *block = _zaf_strhash_alloc_inline(table, sizeof(E));
  if (!block) return nullptr;
  if constexpr (std::is_trivially_default_constructible_v<E>) {
    // Value-initialising such an E zeroes it.
    E *made = ::new (block) E;
    _zaf_clear_record<sizeof(E)>(made);
    return made;
  } else {
    return ::new (block) E();
  }
}

// ---- Sections ---------------------------------------------------------------------------------

// The id of the next section made in the process (16 at start; 0 to 3 are
// the static sections).  Format detection saves and restores it.
extern uint32_t _zaf_next_section_id;

// Numbers section, runs the format's init_section and appends it to the
// file's list, under the library lock; the section or null.
[[nodiscard]] zaf_sect *_zaf_section_init(zaf_file *file, zaf_sect *section);
// The init_section slot of the non-ELF formats: makes the section symbol.
// Inline: every ELF section made runs it too.
[[nodiscard]] inline bool _zaf_generic_new_section(zaf_file *file, zaf_sect *section) {
  zaf_sym *symbol = file->target->new_symbol(file);
  section->symbol = symbol;
  if (!symbol) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = ZAF_SYM_SECTION;
  symbol->section = section;
  return true;
}
// Takes section out of its file's section list (its index stays).
void _zaf_section_list_remove(zaf_file *file, zaf_sect *section);
// Chains of a new section table.
inline constexpr uint32_t ZAF_SECTION_TABLE_CHAINS = 13;
// Makes table an empty section table of ZAF_SECTION_TABLE_CHAINS chains;
// false (with the error set) when memory is short.
[[nodiscard]] bool _zaf_section_table_init(zaf_strhash *table);
// Empties the section list and the chains of the section table (the entries
// stay in the table's arena).
void _zaf_clear_sections(zaf_file *file);
// True (with ZAF_E_FILE_TRUNCATED, or ZAF_E_BAD_VALUE for a compressed
// section implausibly large for the file) when the section cannot lie
// inside the file.
[[nodiscard]] bool _zaf_section_size_exceeds_file(zaf_file *file, zaf_sect *section);
// The bytes a read of the section may cover: raw_size bounds files that are
// read, unless it is 0.
inline uint64_t _zaf_section_readable_size(const zaf_file *file, const zaf_sect *section) {
  return file->direction == ZAF_DIRECTION_WRITE || section->raw_size == 0 ? section->size : section->raw_size;
}
// The group slots of the non-ELF formats.
bool _zaf_generic_in_group(zaf_file *file, zaf_sect *section);
const char *_zaf_generic_group_signature(zaf_file *file, zaf_sect *section);
bool _zaf_generic_drop_group(zaf_file *file, zaf_sect *section);
// ZAF_E_INVALID_OPERATION, false.
bool _zaf_section_unsupported();

// ---- Compressed sections and separate debug files ---------------------------------------------

// Decompresses input into exactly output_size bytes (zlib streams may be
// concatenated); false when the output is not filled exactly.
[[nodiscard]] bool _zaf_decompress_contents(bool zstd, const unsigned char *input, uint64_t input_size,
                                            unsigned char *output, uint64_t output_size);
// The directory searched for separate and alternate debug files (the
// build's setting unless a test replaced it).
[[nodiscard]] const char *_zaf_debug_directory();
// Replaces it (null restores the build's setting); for tests.
void _zaf_set_debug_directory(const char *dir);
// The name a ".gnu_debugaltlink" names (heap), or null.
[[nodiscard]] char *_zaf_get_altlink_name(zaf_file *file, void *data);

// ---- Section contents -----------------------------------------------------------------------

[[nodiscard]] bool _zaf_generic_get_section_contents(zaf_file *file, zaf_sect *section, void *buffer,
                                                     uint64_t offset, uint64_t count);
[[nodiscard]] bool _zaf_generic_write_section_contents(zaf_file *file, zaf_sect *section,
                                                       const void *data, uint64_t offset,
                                                       uint64_t count);

// ---- ELF records reached by the core ------------------------------------------------------------

// Per-section ELF data (elf_sect_data) is with the ELF records in
// zaf/elf/elf-zaf.h.

// Releases the contents of a section mapped in place (mapping or heap block)
// and clears contents and the record.
void _zaf_release_mapped_section(zaf_sect *section);

// ---- Default operations ----------------------------------------------------------------------------
//
// Families of functions placed in format-vector slots that a format does not
// implement.  The templates take the parameter types of the slot they fill,
// so each slot gets a function of exactly its own type.

template <typename R = bool, typename... A>
R _zaf_generic_unsupported_false(A...) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return R{};
}
template <typename R = bool, typename... A>
R _zaf_nolink_unsupported_false(A...) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return R{};
}
template <typename R = void *, typename... A>
R _zaf_generic_unsupported_null(A...) {
  static_assert(std::is_pointer_v<R>);
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return nullptr;
}
template <typename R = long, typename... A>
R _zaf_generic_unsupported_minus1(A...) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return -1;
}

template <typename R = bool, typename... A>
R _zaf_generic_return_true(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_merge_file_private(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_copy_file_private(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_store_format_flags(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_copy_section_private(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_copy_symbol_private(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_dump_private_info(A...) {
  return true;
}
template <typename R = bool, typename... A>
R _zaf_generic_init_section_private(A...) {
  return true;
}

template <typename R = bool, typename... A>
R _zaf_generic_is_special_symbol(A...) {
  return R{};
}
template <typename R = long, typename... A>
R _zaf_nosymbols_symtab_size(A...) {
  return R{};
}
template <typename R = int, typename... A>
R _zaf_generic_return_zero(A...) {
  return R{};
}

template <typename... A>
void _zaf_norelocs_set_section_relocs(A...) {}
template <typename... A>
void _zaf_generic_no_action(A...) {}

// Core-file queries of formats without core files (ZAF_E_INVALID_OPERATION).
const char *_zaf_nocore_core_command(zaf_file *file);
int _zaf_nocore_core_signal(zaf_file *file);
int _zaf_nocore_core_pid(zaf_file *file);
bool _zaf_nocore_core_matches_exec(zaf_file *core, zaf_file *exec);

// A recogniser that matches nothing (ZAF_E_WRONG_FORMAT).
zaf_cleanup_fn _zaf_generic_wrong_format(zaf_file *file);
// The clean-up routine of a recogniser with nothing to undo.
void _zaf_generic_no_cleanup(zaf_file *file);

// Room for the terminating null pointer only.
long _zaf_norelocs_reloc_array_size(zaf_file *file, zaf_sect *section);
// Stores the terminating null; no relocations.
long _zaf_norelocs_read_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs,
                               zaf_sym **symbols);

// Local labels begin with 'L' when the vector prefixes names with '_', else
// with '.'.
bool _zaf_generic_local_label_test(zaf_file *file, const char *name);

// The archive slots of formats without archives: ZAF_E_INVALID_OPERATION
// and false or null; fit_member_name does nothing.
inline constexpr auto &_zaf_noarchive_build_long_names =
    _zaf_generic_unsupported_false<bool, zaf_file *, char **, uint64_t *, const char **>;
inline constexpr auto &_zaf_noarchive_fit_member_name =
    _zaf_generic_no_action<zaf_file *, const char *, char *>;
inline constexpr auto &_zaf_noarchive_write_symbol_map =
    _zaf_generic_unsupported_false<bool, zaf_file *, uint64_t, zaf_map_entry *, uint64_t, uint64_t>;
inline constexpr auto &_zaf_noarchive_write_member_header =
    _zaf_generic_unsupported_false<bool, zaf_file *, zaf_file *>;
inline constexpr auto &_zaf_noarchive_next_member =
    _zaf_generic_unsupported_null<zaf_file *, zaf_file *, zaf_file *>;
inline constexpr auto &_zaf_noarchive_member_at_index =
    _zaf_generic_unsupported_null<zaf_file *, zaf_file *, uint64_t>;

// Whether a core file was dumped by exec: the last path components of the
// core's command and of exec's name are compared; true when either is
// missing or either file is null.  A file that is not a core:
// ZAF_E_INVALID_OPERATION and true.
bool _zaf_generic_core_matches_exec(zaf_file *core, zaf_file *exec);

// ---- Archives ---------------------------------------------------------------------------------

// The archive's per-format data (in its arena, zeroed).
struct zaf_archive_state {
  uint64_t first_member_pos;  // even position of the first ordinary member
  open_hashtab *member_cache;  // zaf_member_cache_entry by header position; made on first use
  // Above every header position the member cache has held (0 when it has
  // held none): a member at or beyond it cannot be there.
  uint64_t member_cache_end;
  zaf_archive_symbol *symbols;  // the symbol map (see _zaf_archive_load_map)
  uint64_t symbol_count;
  char *long_names;  // the long-name table, names NUL-terminated, or null
  uint64_t long_names_size;
  int64_t map_time;  // for rewriting the date of a BSD map
  uint64_t map_date_pos;
  void *reserved;
  // A "/" or "/SYM64/" map checked when the archive was recognised, whose
  // entries are made when first asked for: the position and size of its
  // body (after the count) and its word size; map_word 0 when none waits.
  uint64_t map_body_pos;
  uint64_t map_body_size;
  unsigned map_word;
};

// An entry of the member cache (in the archive's arena).
struct zaf_member_cache_entry {
  uint64_t position;  // of the member's header
  zaf_file *member;
};

// The archive entries of the recognise and set-up slots.
zaf_cleanup_fn _zaf_archive_recognise(zaf_file *file);
[[nodiscard]] bool _zaf_archive_setup_empty(zaf_file *file);
// The symbol map at the archive's position ("/", "/SYM64/" or "__.SYMDEF"),
// when there is one; false when it cannot be read.
[[nodiscard]] bool _zaf_archive_read_symbol_map(zaf_file *archive);
[[nodiscard]] bool _zaf_archive_read_bsd_map(zaf_file *archive);
[[nodiscard]] bool _zaf_archive_read_map64(zaf_file *archive);
// Makes the entries of a map that recognition checked but did not read, so
// that symbols and symbol_count are the map's; true when there is nothing
// to make.  The archive's position and the error code stay as they were,
// unless the map cannot be read (false, with the error).
[[nodiscard]] bool _zaf_archive_load_map(zaf_file *archive);
// The long-name table at the first member position, when there is one.
[[nodiscard]] bool _zaf_archive_read_long_names(zaf_file *archive);
// The member header at the archive's position, with its name resolved; the
// heap record (the caller frees it) or null.  magic, when given, is a second
// accepted terminator (2 bytes).
[[nodiscard]] zaf_member_info *_zaf_read_member_header_mag(zaf_file *archive, const char *magic);
[[nodiscard]] zaf_member_info *_zaf_archive_read_member_header(zaf_file *archive);
// The next_member and member_at_index slots.
[[nodiscard]] zaf_file *_zaf_archive_next_member(zaf_file *archive, zaf_file *previous);
[[nodiscard]] zaf_file *_zaf_archive_member_at_index(zaf_file *archive, uint64_t index);
// The member whose header is at position: the cached one, else opened.
[[nodiscard]] zaf_file *_zaf_archive_member_at(zaf_file *archive, uint64_t position, zaf_link_params *params);
// Opens the member whose header is at position and enters it in the cache.
[[nodiscard]] zaf_file *_zaf_open_member_at(zaf_file *archive, uint64_t position, zaf_link_params *params);
// Records member as the archive's member at position; false when memory is
// short.
[[nodiscard]] bool _zaf_add_member_to_cache(zaf_file *archive, uint64_t position, zaf_file *member);
// The member_stat slot: date, owner, group and mode from the member's
// header, the size of its data; 0, or -1.
int _zaf_generic_member_stat(zaf_file *member, struct stat *buffer);
// The on_close slot of every vector: closes an archive's members and nested
// archives, and takes a member out of its archive's cache.
bool _zaf_generic_on_close(zaf_file *file);

// ---- Archive writing -------------------------------------------------------------------------

// An entry of the symbol map being written.
struct zaf_map_entry {
  const char *name;        // a copy in the archive's arena
  zaf_file *member;        // the member that defines it
  uint64_t string_offset;  // of the name in the map's string table
};

// width bytes of a header field: number printed with format (taking a
// long), space-filled; a number whose text does not fit is written as 0.
void _zaf_header_field(char *field, size_t width, const char *format, long number);
// The size field "%-10lu"; ZAF_E_FILE_TOO_BIG when the text does not fit.
[[nodiscard]] bool _zaf_header_size_field(char *field, size_t width, uint64_t size);
// The write_out slot of the archive kind: magic, symbol map, long-name
// table, then every member's header and data (headers only when thin).
[[nodiscard]] bool _zaf_archive_write_out(zaf_file *archive);
// build_long_names: the "//" table (names end "/\n") and the
// "ARFILENAMES/" one (names end "\n"); *table is null when no name needs it.
[[nodiscard]] bool _zaf_archive_build_long_names(zaf_file *archive, char **table, uint64_t *size,
                                                 const char **member_name);
[[nodiscard]] bool _zaf_archive_build_long_names_coff(zaf_file *archive, char **table, uint64_t *size,
                                                      const char **member_name);
[[nodiscard]] bool _zaf_archive_build_long_names_common(zaf_file *archive, bool trailing_slash, char **table,
                                                        uint64_t *size);
// fit_member_name: the member's name into the 16-byte name field of header.
void zaf_dont_truncate_arname(zaf_file *archive, const char *path, char *header);
void _zaf_bsd_truncate_arname(zaf_file *archive, const char *path, char *header);
void _zaf_keep_suffix_truncate_arname(zaf_file *archive, const char *path, char *header);
[[nodiscard]] bool _zaf_archive_write_member_header(zaf_file *archive, zaf_file *member);
// Collects the map entries of the object members and writes the map
// through write_symbol_map; long_names_size is the extent of the long-name
// member (header and even-padded table), 0 without one.
[[nodiscard]] bool _zaf_compute_and_write_symbol_map(zaf_file *archive, uint64_t long_names_size);
// write_symbol_map: the "/" map, or the "/SYM64/" one when a member lies
// beyond 4 GiB.
[[nodiscard]] bool _zaf_archive_write_symbol_map(zaf_file *archive, uint64_t long_names_size,
                                                 zaf_map_entry *entries, uint64_t count, uint64_t string_size);
[[nodiscard]] bool _zaf_archive_write_map64(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                                            uint64_t count, uint64_t string_size);
// The BSD forms: the "__.SYMDEF" map with its date rewritten after the
// archive is written, and "#1/N" names stored behind the header.
[[nodiscard]] bool _zaf_write_bsd_symbol_map(zaf_file *archive, uint64_t long_names_size, zaf_map_entry *entries,
                                             uint64_t count, uint64_t string_size);
[[nodiscard]] bool _zaf_bsd_update_map_timestamp(zaf_file *archive);
[[nodiscard]] bool _zaf_archive_bsd44_names(zaf_file *archive, char **table, uint64_t *size,
                                            const char **member_name);
[[nodiscard]] bool _zaf_archive_write_bsd44_member_header(zaf_file *archive, zaf_file *member);
// member_path relative to the directory of archive_path, in a buffer that
// later calls reuse; null when memory is short.
[[nodiscard]] const char *_zaf_thin_relative_path(const char *member_path, const char *archive_path);

// ---- Architectures ----------------------------------------------------------------------

// The default hooks of zaf_arch_desc.
const zaf_arch_desc *_zaf_default_compatible(const zaf_arch_desc *a, const zaf_arch_desc *b);
bool _zaf_default_arch_name_matches(const zaf_arch_desc *desc, const char *name);
// count zero bytes; the byte order and the code flag do not matter.
void *_zaf_default_fill(size_t count, bool big_endian, bool code);

// The set_machine slot of most non-ELF formats: the file gets the record of
// (arch, machine); without one it gets zaf_unknown_arch and ZAF_E_BAD_VALUE.
[[nodiscard]] bool _zaf_generic_set_arch_mach(zaf_file *file, zaf_arch arch, uint64_t machine);
// ZAF_E_INVALID_OPERATION and false.
[[nodiscard]] bool _zaf_arch_unsupported();

// Whether desc is the record of (arch, machine): its own machine, or the
// default record of arch for machine 0.  A lookup answers the first such
// record of its list.
constexpr bool _zaf_arch_desc_matches(const zaf_arch_desc &desc, zaf_arch arch, uint64_t machine) {
  return desc.arch == arch && (desc.machine == machine || (machine == 0 && desc.is_default));
}

// The record of an ARM machine that a walk of zaf_arch_list finds, found
// without the walk; null when the list has none.
[[nodiscard]] const zaf_arch_desc *_zaf_arm_arch_record(uint64_t machine);

// The list walks behind the public lookups, over a list given by the caller
// (the public operations pass zaf_arch_list).
[[nodiscard]] const zaf_arch_desc *_zaf_arch_search(const zaf_arch_desc *list, zaf_arch arch,
                                                    uint64_t machine);
[[nodiscard]] bool _zaf_set_arch_mach_in(const zaf_arch_desc *list, zaf_file *file, zaf_arch arch,
                                         uint64_t machine);
[[nodiscard]] const zaf_arch_desc *_zaf_scan_arch_in(const zaf_arch_desc *list, const char *name);
[[nodiscard]] const char **_zaf_list_arch_names_in(const zaf_arch_desc *list);

// ---- Format detection ---------------------------------------------------------------------

// The vectors one detection works with.  Programs always detect among the
// target list (zaf_identify_format_matches); tests give vectors of their own.
struct zaf_detect_vectors {
  const zaf_target_ops *const *list;     // candidates in order, null-terminated
  const zaf_target_ops *binary;          // accepts anything: tried only when named
  const zaf_target_ops *plugin;          // tried only while nothing but archive fallbacks matched
  const zaf_target_ops *default_target;  // accepted as soon as it matches
  bool plugins_loaded;                   // the plugin vector is then not tried at all
};

[[nodiscard]] bool _zaf_identify_format_among(zaf_file *file, zaf_format_kind kind, const char ***matching,
                                              const zaf_detect_vectors &vectors);

// ---- Generic symbols ---------------------------------------------------------------------------

// The new_symbol slot of the simple formats: a zeroed symbol owned by the
// file, or null.
[[nodiscard]] zaf_sym *_zaf_generic_new_symbol(zaf_file *file);
// The symbol table as an array of symbol pointers (element size 8) in a heap
// array for the caller: the count, 0 (nothing allocated) for an empty
// table, or -1 with ZAF_E_NO_SYMBOLS.
long _zaf_generic_read_compact_symbols(zaf_file *file, bool dynamic, void **array, unsigned *element_size);
// The symbol an element of that array holds; scratch is not used.
zaf_sym *_zaf_generic_compact_to_symbol(zaf_file *file, bool dynamic, const void *element, zaf_sym *scratch);

// Stabs entries: 12 bytes each (string index 4, type 1, other 1,
// description 2, value 4), and the types the readers and the link use.
inline constexpr uint64_t STAB_SIZE = 12;
enum : uint8_t {
  N_UNDF = 0x00,
  N_FUN = 0x24,
  N_STSYM = 0x26,
  N_LCSYM = 0x28,
  N_SLINE = 0x44,
  N_DSLINE = 0x46,
  N_BSLINE = 0x48,
  N_SO = 0x64,
  N_BINCL = 0x82,
  N_SOL = 0x84,
  N_EINCL = 0xa2,
  N_EXCL = 0xc2,
};

// An entry of the stabs line index, made by the stabs line lookup.
struct zaf_stab_index_entry {
  uint64_t address;            // n_value of its stab
  const unsigned char *stab;   // its stab record
  char *strings;               // the string-table base that applies to it
  char *directory;
  char *file_name;
  char *function;              // null for a file entry
  uint32_t position;           // order of making
};
// qsort order of the stabs index: by address, then by position.
int _zaf_stab_entry_compare(const void *a, const void *b);

// ---- DWARF 1 and stabs line lookups ----------------------------------------------------

// DWARF 1: the outputs are cleared first; true when a line row or a
// function was found.  Its state lives in the file's ELF data.
[[nodiscard]] bool _zaf_dwarf1_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                                           const char **file_name, const char **function, unsigned *line);
void _zaf_dwarf1_release_reader(zaf_file *file, void **state);
// Entries (units, rows, functions) the lookups of the file have compared so
// far; how the work of a lookup grows with the tables.  For tests.
[[nodiscard]] uint64_t _zaf_dwarf1_search_steps(zaf_file *file);
// Stabs: false only when the tables cannot be read; *found tells whether
// anything matched.  The file name starts as the file's own path.
[[nodiscard]] bool _zaf_stab_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                                         bool *found, const char **file_name, const char **function,
                                         unsigned *line, void **state);
void _zaf_stab_release_index(zaf_file *file, void **state);

// The symbol, line and dynamic-symbol slots of formats without them.
inline constexpr auto &_zaf_nosymbols_read_symbols = _zaf_generic_return_zero<long, zaf_file *, zaf_sym **>;
inline constexpr auto &_zaf_nosymbols_describe_symbol = _zaf_generic_no_action<zaf_file *, FILE *, zaf_sym *, int>;
inline constexpr auto &_zaf_nosymbols_symbol_summary =
    _zaf_generic_no_action<zaf_file *, zaf_sym *, zaf_sym_summary *>;
inline constexpr auto &_zaf_nosymbols_local_label_test = _zaf_generic_return_zero<bool, zaf_file *, const char *>;
inline constexpr auto &_zaf_nosymbols_symbol_version_text =
    _zaf_generic_unsupported_null<const char *, zaf_file *, zaf_sym *, bool, bool *>;
inline constexpr auto &_zaf_nodebug_line_numbers =
    _zaf_generic_unsupported_null<zaf_line_record *, zaf_file *, zaf_sym *>;
inline constexpr auto &_zaf_nodebug_nearest_line =
    _zaf_generic_unsupported_false<bool, zaf_file *, zaf_sym **, zaf_sect *, uint64_t, const char **,
                                   const char **, unsigned *, unsigned *>;
inline constexpr auto &_zaf_nodebug_nearest_line_alt =
    _zaf_generic_unsupported_false<bool, zaf_file *, const char *, zaf_sym **, zaf_sect *, uint64_t,
                                   const char **, const char **, unsigned *, unsigned *>;
inline constexpr auto &_zaf_nodebug_symbol_line =
    _zaf_generic_unsupported_false<bool, zaf_file *, zaf_sym **, zaf_sym *, const char **, unsigned *>;
inline constexpr auto &_zaf_nodebug_inlined_caller =
    _zaf_generic_unsupported_false<bool, zaf_file *, const char **, const char **, unsigned *>;
inline constexpr auto &_zaf_generic_new_debug_symbol =
    _zaf_generic_unsupported_null<zaf_sym *, zaf_file *, void *, uint64_t>;
inline constexpr auto &_zaf_nosymbols_read_compact_symbols =
    _zaf_generic_unsupported_minus1<long, zaf_file *, bool, void **, unsigned *>;
inline constexpr auto &_zaf_nosymbols_compact_to_symbol =
    _zaf_generic_unsupported_null<zaf_sym *, zaf_file *, bool, const void *, zaf_sym *>;
inline constexpr auto &_zaf_nodynamic_make_synthetic_symbols =
    _zaf_generic_unsupported_minus1<long, zaf_file *, long, zaf_sym **, long, zaf_sym **, zaf_sym **>;

// ---- Memory images of the text formats -------------------------------------------------------------
//
// The formats that write loaded section data as text records (Verilog, Intel
// HEX, S-records) collect what is written into a list of chunks sorted by
// address, and write the list out when the file is closed.

struct zaf_data_chunk {
  zaf_data_chunk *next;
  unsigned char *data;  // a copy in the file's arena
  uint64_t address;     // LMA of the first byte
  uint64_t size;
};

// A file's format data while such a file is written: the chunks in address
// order.
struct zaf_chunk_list {
  zaf_data_chunk *first;
  zaf_data_chunk *last;
};
static_assert(sizeof(zaf_chunk_list) == 16);

// An empty list in the file's arena, installed as its format data; false
// when memory is short.
[[nodiscard]] bool _zaf_chunk_list_setup(zaf_file *file);
// The list installed by _zaf_chunk_list_setup (null when there is none).
[[nodiscard]] inline zaf_chunk_list *_zaf_chunk_list_of(zaf_file *file) {
  return static_cast<zaf_chunk_list *>(file->format_data);
}
// Whether section data are collected: loaded sections only (ZAF_SECT_ALLOC
// and ZAF_SECT_LOAD).
[[nodiscard]] inline bool _zaf_chunk_wanted(const zaf_sect *section, uint64_t count) {
  return count != 0 && (section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD)) == (ZAF_SECT_ALLOC | ZAF_SECT_LOAD);
}
// Copies count bytes of data into the file's arena as a chunk at address
// and inserts it in order: behind the last chunk when its address is not
// below the last one's, else in front of the first chunk whose address is
// not below its own.  False when memory is short.
[[nodiscard]] bool _zaf_chunk_list_add(zaf_file *file, zaf_chunk_list *list, uint64_t address, const void *data,
                                       uint64_t count);
// The write_section_data slot of these formats: loaded data of count bytes
// at offset of section go into the list as a chunk at the section's LMA +
// offset; anything else is accepted and dropped.
[[nodiscard]] bool _zaf_chunk_write_section_data(zaf_file *file, zaf_sect *section, const void *data,
                                                 uint64_t offset, uint64_t count);

// The set_machine slot of the text formats that have no machine of their
// own: an unknown architecture is accepted, and the file then describes
// itself as "unknown" (unknown_descriptor) or keeps what it had.
[[nodiscard]] inline bool _zaf_text_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine,
                                                bool unknown_descriptor) {
  if (arch == ZAF_ARCH_UNKNOWN && unknown_descriptor) {
    zaf_set_arch_desc(file, &zaf_unknown_arch);
    return true;
  }
  return _zaf_generic_set_arch_mach(file, arch, machine) || arch == ZAF_ARCH_UNKNOWN;
}
// The symbol_summary slot of formats whose symbols are plain zaf_sym records.
inline void _zaf_generic_symbol_summary(zaf_file *, zaf_sym *symbol, zaf_sym_summary *summary) {
  (void)zaf_symbol_summary(symbol, summary);
}

// The Intel HEX record ':' count address type data checksum CR LF, written
// at once; true when all of it was written.
[[nodiscard]] bool ihex_write_record(zaf_file *file, unsigned count, unsigned address, unsigned type,
                                     const unsigned char *data);

// ---- Raw binary ------------------------------------------------------------------------------------------

// "_binary_<path>_<suffix>" in the file's arena with every byte other than
// an ASCII letter or digit made '_'; "" when memory is short.
[[nodiscard]] const char *binary_symbol_name(zaf_file *file, const char *suffix);
