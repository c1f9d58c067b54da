// Library memory (heap wrappers that report through the status code, the
// file arena), page parameters and mapping records, n-bit loads and stores,
// LEB128 numbers, and the fixed-type default operations of format vectors.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "util/arena.h"
#include "zaf/libzaf.h"
#include "zaf/sysdep.h"

// ---- Heap ---------------------------------------------------------------------------

namespace {

// Tests make a chosen heap allocation fail (_zaf_fail_heap_allocation).
thread_local unsigned heap_failure_countdown = 0;

// A size no allocation can satisfy (negative as a signed 64-bit number), or
// the allocation a test chose to fail.
bool size_is_negative(size_t size) {
  // Each size check of the heap wrappers counts down once, and reaching 0 also switches the
  // countdown off. Set to 3, it lets two allocations through, fails the third and leaves later
  // ones alone.
  if (heap_failure_countdown != 0 && --heap_failure_countdown == 0) return true;
  return static_cast<int64_t>(size) < 0;
}

void *out_of_memory() {
  zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
  return nullptr;
}

}  // namespace

void *zaf_heap_alloc(size_t size) {
  if (size_is_negative(size)) return out_of_memory();
  // An empty request still takes one byte, because malloc(0) may return null and that would read
  // as running out of memory.
  void *block = malloc(size ? size : 1);
  return block ? block : out_of_memory();
}

void *zaf_heap_alloc_zeroed(size_t size) {
  if (size_is_negative(size)) return out_of_memory();
  // A small block is taken from malloc's per-thread cache, which calloc
  // passes by, and cleared here; a large one from calloc, which need not
  // clear fresh pages.
  constexpr size_t small_block = 1024;
  void *block;
  if (size <= small_block) {
    block = malloc(size ? size : 1);
    if (block) memset(block, 0, size);
  } else {
    block = calloc(size, 1);
  }
  return block ? block : out_of_memory();
}

void *zaf_heap_resize(void *block, size_t size) {
  // On failure the old block is neither freed nor moved, so the caller still owns it.
  if (size_is_negative(size)) return out_of_memory();
  // Size 0 is raised to 1 here too, since realloc to 0 bytes may free the block and return null.
  void *resized = block ? realloc(block, size ? size : 1) : malloc(size ? size : 1);
  return resized ? resized : out_of_memory();
}

void *zaf_heap_resize_or_free(void *block, size_t size) {
  // A null result for size 0 is not a failure: the block is released and the error code is left
  // unset.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void *resized = zaf_heap_resize(block, size);
  if (!resized) free(block);
  return resized;
}

char *_zaf_heap_copy(const char *text, size_t length) {
  auto *copy = static_cast<char *>(zaf_heap_alloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *_zaf_pool_copy(zaf_file *file, const char *text, size_t length) {
  // Adding 1 for the NUL would wrap SIZE_MAX to 0, and the copy would then run past an empty
  // block.
  if (length == SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// ---- File arena -------------------------------------------------------------------------

void *zaf_pool_alloc(zaf_file *file, size_t size) { return _zaf_pool_alloc_inline(file, size); }

void *zaf_pool_alloc_zeroed(zaf_file *file, size_t size) {
  void *block = zaf_pool_alloc(file, size);
  if (block) memset(block, 0, size);
  return block;
}

void zaf_pool_release(zaf_file *file, void *block) { chunk_arena_free_from(file->arena, block); }

// ---- Pages and mapping records ---------------------------------------------------------------

size_t zaf_page_size;
size_t zaf_page_mask;
size_t zaf_min_mmap_size;

__attribute__((constructor)) static void zaf_init_pagesize() {
  zaf_page_size = zaf_host_page_size();
  if (zaf_page_size == 0) ZAF_INTERNAL_ERROR();
  // The mask selects the offset inside a page only because page sizes are powers of two: 4096
  // gives 4095, and the mapping threshold becomes 16384.
  zaf_page_mask = zaf_page_size - 1;
  zaf_min_mmap_size = 4 * zaf_page_size;
}

bool _zaf_record_mapping(zaf_file *file, void *base, size_t length) {
  zaf_map_block *block = file->mapped_regions;
  // Only the newest block can have free entries, so a full one is never looked at again for room.
  // On failure the list is unchanged and the new mapping still belongs to the caller, which must
  // unmap it.
  if (!block || block->used == block->capacity) {
    void *page = mmap(nullptr, zaf_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    block = static_cast<zaf_map_block *>(page);
    block->previous = file->mapped_regions;
    block->used = 0;
    // The header comes out of the same page: with 4096-byte pages, a 16-byte header and 16-byte
    // entries, (4096 - 16) / 16 leaves 255 entries.
    block->capacity = static_cast<uint32_t>((zaf_page_size - sizeof *block) / sizeof(zaf_mapped_region));
    file->mapped_regions = block;
  }
  block->entries()[block->used++] = {base, length};
  return true;
}

void _zaf_unmap_regions(zaf_file *file) {
  zaf_map_block *block = file->mapped_regions;
  while (block) {
    for (uint32_t i = 0; i < block->used; i++) munmap(block->entries()[i].base, block->entries()[i].length);
    // The link lives in the page about to be unmapped, so it has to be read first.
    zaf_map_block *previous = block->previous;
    munmap(block, zaf_page_size);
    block = previous;
  }
  // With the list empty, a second call does nothing.
  file->mapped_regions = nullptr;
}

void _zaf_munmap_temporary(void *map_base, size_t map_length) {
  if (!map_base) return;
  // Length 0 marks a heap block: the range readers set it when they copied the data instead of
  // mapping them.
  if (map_length == 0) {
    free(map_base);
    return;
  }
  if (munmap(map_base, map_length) != 0) ZAF_INTERNAL_ERROR();
}

void _zaf_release_mapped_section(zaf_sect *section) {
  auto *data = static_cast<elf_sect_data *>(section->format_data);
  // Without a recorded base the contents were not mapped in place, so they are left as they are.
  if (!data || !data->mapped_base) return;
  _zaf_munmap_temporary(data->mapped_base, data->mapped_length);
  // Clearing the base makes a repeated release harmless, and contents must go too because it
  // pointed into the released memory.
  data->mapped_base = nullptr;
  data->mapped_length = 0;
  section->contents = nullptr;
}

// ---- n-bit loads and stores ---------------------------------------------------------------------

void zaf_put_bits(uint64_t value, void *buffer, unsigned bits, bool big_endian) {
  if (bits % 8 != 0 || bits > 64) ZAF_INTERNAL_ERROR();
  auto *bytes = static_cast<unsigned char *>(buffer);
  unsigned count = bits / 8;
  for (unsigned i = 0; i < count; i++) {
    // The value is consumed from its low byte, so big-endian output fills the buffer from the end:
    // 0x1234 in 16 bits stores 0x34 at index 1, then 0x12 at index 0. Bits above the requested
    // width are dropped.
    unsigned index = big_endian ? count - 1 - i : i;
    bytes[index] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

uint64_t zaf_get_bits(const void *buffer, unsigned bits, bool big_endian) {
  if (bits % 8 != 0 || bits > 64) ZAF_INTERNAL_ERROR();
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  unsigned count = bits / 8;
  uint64_t value = 0;
  for (unsigned i = 0; i < count; i++) {
    // Bytes are taken from the most significant down: 0x12 0x34 reads as 0x1234 big-endian and
    // 0x3412 little-endian. A width of 0 gives 0.
    unsigned index = big_endian ? i : count - 1 - i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

// ---- Numbers ---------------------------------------------------------------------------------------

namespace {

// Decodes LEB128 from [p, end); *taken receives the bytes used.
uint64_t decode_leb128(const unsigned char *p, const unsigned char *end, bool is_signed, unsigned *taken) {
  uint64_t value = 0;
  unsigned shift = 0;
  unsigned count = 0;
  // The continuation bit is preset so that the loop starts; an empty range yields value 0 and
  // count 0.
  unsigned char byte = 0x80;
  while (p < end && (byte & 0x80)) {
    byte = *p++;
    count++;
    // Shifting by 64 or more is undefined, so groups beyond the 64th bit are consumed and counted
    // but add nothing.
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  }
  // Bit 0x40 of the last byte is the sign. The single byte 0x7f gives value 0x7f and shift 7;
  // setting every bit from 7 up makes it -1.
  if (is_signed && count && (byte & 0x40) && shift < 64) value |= ~uint64_t{0} << shift;
  *taken = count;
  return value;
}

}  // namespace

uint64_t zaf_read_leb128_bounded(const zaf_file *, const unsigned char **cursor, bool is_signed,
                                 const unsigned char *end) {
  unsigned taken;
  uint64_t value = decode_leb128(*cursor, end, is_signed, &taken);
  *cursor += taken;
  return value;
}

uint64_t zaf_read_uleb128(const unsigned char *bytes, const unsigned char *end, unsigned *count) {
  return decode_leb128(bytes, end, false, count);
}

int64_t zaf_read_sleb128(const unsigned char *bytes, const unsigned char *end, unsigned *count) {
  return static_cast<int64_t>(decode_leb128(bytes, end, true, count));
}

unsigned char *zaf_write_uleb128(unsigned char *buffer, unsigned char *last, uint64_t value) {
  unsigned char *p = buffer;
  do {
    // The last pointer is itself writable, hence the strict comparison. When space runs out, bytes
    // already stored stay in the buffer.
    if (p > last) return nullptr;
    // Seven bits go out per byte, low group first: 300 becomes 0xac 0x02. The loop tests at its
    // end so that 0 still produces one byte.
    unsigned char byte = value & 0x7f;
    value >>= 7;
    *p++ = value ? byte | 0x80 : byte;
  } while (value);
  return p;
}

unsigned zaf_ceil_log2(uint64_t x) {
  // These sizes are handled apart because x - 1 would be 0, for which the bit count is undefined,
  // or would wrap.
  if (x <= 1) return 0;
  // Subtracting 1 keeps exact powers from rounding up: 8 gives 64 - 61 = 3, while 9 gives 64 - 60
  // = 4.
  return 64 - __builtin_clzll(x - 1);
}

// ---- Default operations of fixed type ------------------------------------------------------------------

const char *_zaf_nocore_core_command(zaf_file *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return nullptr;
}

int _zaf_nocore_core_signal(zaf_file *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return 0;
}

int _zaf_nocore_core_pid(zaf_file *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return 0;
}

bool _zaf_nocore_core_matches_exec(zaf_file *, zaf_file *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

zaf_cleanup_fn _zaf_generic_wrong_format(zaf_file *) {
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return nullptr;
}

void _zaf_generic_no_cleanup(zaf_file *) {}

long _zaf_norelocs_reloc_array_size(zaf_file *, zaf_sect *) { return sizeof(zaf_reloc_entry *); }

long _zaf_norelocs_read_relocs(zaf_file *, zaf_sect *, zaf_reloc_entry **relocs, zaf_sym **) {
  relocs[0] = nullptr;
  return 0;
}

bool _zaf_generic_local_label_test(zaf_file *file, const char *name) {
  char mark = file->target->symbol_prefix_char == '_' ? 'L' : '.';
  // An empty name matches neither mark, as its first character is the NUL.
  return name[0] == mark;
}

// The countdown is thread-local, so only allocations made by the calling thread are counted.
void _zaf_fail_heap_allocation(unsigned countdown) { heap_failure_countdown = countdown; }
