// Library memory, byte-order accessors, n-bit loads and stores, LEB128,
// ceiling logarithm, mapping records and the default operations.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/zaf/file_support.h"
#include "util/arena.h"
#include "zaf/libzaf.h"

// Huge requests must fail with a status code, not end the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using LibzafTest = zt::zaf_test;

// A file record with an arena of its own, as an opened file has.
struct arena_file {
  // Zeroed apart from the arena. Pool memory goes away with the arena, so the tests do not free it
  // one by one.
  zaf_file file{};
  arena_file() { file.arena = chunk_arena_new(); }
  ~arena_file() { chunk_arena_free(file.arena); }
};

// ---- Heap -------------------------------------------------------------------------------

TEST_F(LibzafTest, HeapWrappers) {
  // A size of 0 still yields a block, so a null result can be taken as failure. Blocks from these
  // wrappers are released with plain free.
  void *p = zaf_heap_alloc(0);
  ASSERT_NE(p, nullptr);
  free(p);
  auto *z = static_cast<unsigned char *>(zaf_heap_alloc_zeroed(16));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0);
  // Resizing to 0 keeps a valid block, unlike zaf_heap_resize_or_free below, which frees it and
  // returns null.
  z = static_cast<unsigned char *>(zaf_heap_resize(z, 0));
  ASSERT_NE(z, nullptr);
  free(z);
  // A null block makes the resize act as an allocation.
  p = zaf_heap_resize(nullptr, 4);
  ASSERT_NE(p, nullptr);

  // Size 0 frees without touching the status.
  zaf_set_error(ZAF_E_BAD_VALUE);
  EXPECT_EQ(zaf_heap_resize_or_free(p, 0), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
}

TEST_F(LibzafTest, HeapFailuresSetMemoryExhausted) {
  // Two kinds of impossible size: one that is negative when read as a signed number, and 2^60,
  // which is positive in both readings and simply more than can be had.
  const size_t negative = SIZE_MAX - 10;
  const size_t too_big = size_t{1} << 60;
  for (size_t size : {negative, too_big}) {
    // Reset before each call, so that the status seen belongs to that call and not to the one
    // before.
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_heap_alloc(size), nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_heap_alloc_zeroed(size), nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED);
  }
  // A failed resize keeps the old block; the or-free form releases it (the
  // leak checker would notice otherwise).
  auto *block = static_cast<char *>(zaf_heap_alloc(8));
  strcpy(block, "kept");
  zaf_set_error(ZAF_E_OK);
  // The result must not overwrite the only pointer to the block, because the block is still alive
  // after a failure and still owned by the caller.
  EXPECT_EQ(zaf_heap_resize(block, too_big), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED);
  EXPECT_STREQ(block, "kept");
  // Here block is gone even though the call failed, and must not be used or freed again.
  EXPECT_EQ(zaf_heap_resize_or_free(block, negative), nullptr);
}

// ---- File arena --------------------------------------------------------------------------

TEST_F(LibzafTest, PoolAllocationCountsRequestedBytes) {
  arena_file f;
  void *a = zaf_pool_alloc(&f.file, 1);
  ASSERT_NE(a, nullptr);
  // The count holds the bytes asked for, not the space used: one byte was requested, although the
  // next block starts 8 bytes further on.
  EXPECT_EQ(f.file.alloc_total, 1u);
  // An empty request returns the arena's current place without raising the count. That makes it
  // usable as a mark to release back to.
  void *b = zaf_pool_alloc(&f.file, 0);
  EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), 8);
  // Big enough that leftovers in the arena would be likely to show. The total becomes 1 + 0 + 700
  // = 701.
  auto *z = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(&f.file, 700));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 700; i++) ASSERT_EQ(z[i], 0);
  EXPECT_EQ(f.file.alloc_total, 701u);

  // Releasing back to b frees b and everything after it.
  zaf_pool_release(&f.file, b);
  // The next allocation gets the address of b again. z lay after b and is no longer valid, while a
  // is untouched.
  EXPECT_EQ(zaf_pool_alloc(&f.file, 4), b);
}

TEST_F(LibzafTest, PoolRefusesSizesThatWrapWhenRounded) {
  arena_file f;
  // SIZE_MAX and SIZE_MAX - 3 would become 0 when rounded up to a multiple of 8, and a tiny block
  // would pass for a huge one. SIZE_MAX - 7 is already a multiple of 8 and 2^62 does not wrap
  // either, so those two must fail for their size alone.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 7, size_t{1} << 62}) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_pool_alloc(&f.file, size), nullptr) << size;
    EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED) << size;
  }
  // Refused requests must not be counted.
  EXPECT_EQ(f.file.alloc_total, 0u);
}

TEST_F(LibzafTest, PoolNewChecksTheProduct) {
  // The members take 12 bytes and alignment pads the record to 16, so three of them count as 48
  // bytes.
  struct rec {
    uint64_t a;
    uint32_t b;
  };
  arena_file f;
  rec *r = zaf_pool_new<rec>(&f.file, 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[2].a, 0u);
  EXPECT_EQ(f.file.alloc_total, 3 * sizeof(rec));
  zaf_set_error(ZAF_E_OK);
  // The count fits in size_t but the count times 16 does not.
  EXPECT_EQ(zaf_pool_new<rec>(&f.file, SIZE_MAX / 8), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED);
}

// ---- Byte order --------------------------------------------------------------------------------

TEST_F(LibzafTest, EveryAccessorOfTheByteOrderTable) {
  // One byte in front so that every access is unaligned.
  alignas(8) const unsigned char raw[] = {0, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
  const unsigned char *b = raw + 1;

  // Every byte has its top bit set, so a load that wrongly extended the sign, or mixed up the
  // order, would give another value. Each 16-bit row reads the first two bytes: 0x8182 big-endian,
  // 0x8281 little-endian.
  struct unsigned_row {
    zaf_load_u_fn load;
    uint64_t value;
  } unsigned_rows[] = {
      {zaf_load_be16, 0x8182},
      {zaf_load_le16, 0x8281},
      {zaf_load_be24, 0x818283},
      {zaf_load_le24, 0x838281},
      {zaf_load_be32, 0x81828384},
      {zaf_load_le32, 0x84838281},
      {zaf_load_be64, 0x8182838485868788},
      {zaf_load_le64, 0x8887868584838281},
  };
  for (const auto &r : unsigned_rows) EXPECT_EQ(r.load(b), r.value) << std::hex << r.value;

  // The casts give the expected negative numbers: 0x8182 as a 16-bit value is 33154 - 65536 =
  // -32382, and the load must widen that to 64 bits with its sign.
  struct signed_row {
    zaf_load_s_fn load;
    int64_t value;
  } signed_rows[] = {
      {zaf_load_be16_signed, int16_t(0x8182)},
      {zaf_load_le16_signed, int16_t(0x8281)},
      {zaf_load_be32_signed, int32_t(0x81828384)},
      {zaf_load_le32_signed, int32_t(0x84838281)},
      {zaf_load_be64_signed, int64_t(0x8182838485868788)},
      {zaf_load_le64_signed, int64_t(0x8887868584838281)},
  };
  for (const auto &r : signed_rows) {
    EXPECT_EQ(r.load(b), r.value) << r.value;
    EXPECT_LT(r.load(b), 0);
  }
  // The first and fourth bytes have a clear top bit, so the 16-bit big-endian and the 32-bit
  // little-endian loads must stay positive.
  const unsigned char positive[] = {0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(zaf_load_be16_signed(positive), 0x1234);
  EXPECT_EQ(zaf_load_le32_signed(positive), 0x78563412);

  // A store keeps the low bytes of the 64-bit value and drops the rest: a 16-bit store of a value
  // ending in 0x8788 writes 87 88 or 88 87.
  struct store_row {
    zaf_store_fn store;
    int width;
    std::vector<unsigned char> bytes;
  } store_rows[] = {
      {zaf_store_be16, 2, {0x87, 0x88}},
      {zaf_store_le16, 2, {0x88, 0x87}},
      {zaf_store_be24, 3, {0x86, 0x87, 0x88}},
      {zaf_store_le24, 3, {0x88, 0x87, 0x86}},
      {zaf_store_be32, 4, {0x85, 0x86, 0x87, 0x88}},
      {zaf_store_le32, 4, {0x88, 0x87, 0x86, 0x85}},
      {zaf_store_be64, 8, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88}},
      {zaf_store_le64, 8, {0x88, 0x87, 0x86, 0x85, 0x84, 0x83, 0x82, 0x81}},
  };
  for (const auto &r : store_rows) {
    unsigned char out[10];
    // The filler shows writes outside the width. Byte 0 guards the front, the byte after the width
    // guards the back, and starting at out + 1 also makes the access unaligned. The widest store,
    // 8 bytes, leaves out[9] as its guard.
    memset(out, 0xee, sizeof out);
    r.store(0x8182838485868788, out + 1);
    EXPECT_EQ(std::vector<unsigned char>(out + 1, out + 1 + r.width), r.bytes) << r.width;
    EXPECT_EQ(out[0], 0xee);
    EXPECT_EQ(out[1 + r.width], 0xee);
  }

  // 0x010203 is 66051 and 0x030201 is 197121.
  const unsigned char three[] = {1, 2, 3};
  EXPECT_EQ(zaf_load_be24(three), 66051u);
  EXPECT_EQ(zaf_load_le24(three), 197121u);
}

// The accessor sets are constant tables of the named accessors.
static_assert(zaf_big_endian_set.read_u32 == &zaf_load_be32);
// Checked while compiling, so the sets must remain constant expressions. Swapping two entries of
// these tables would stop the build rather than fail a test.
static_assert(zaf_big_endian_set.read_s16 == &zaf_load_be16_signed);
static_assert(zaf_little_endian_set.write_64 == &zaf_store_le64);
static_assert(zaf_little_endian_set.read_s32 == &zaf_load_le32_signed);

TEST_F(LibzafTest, BitsInEitherOrder) {
  const unsigned char bytes[] = {0x12, 0x34, 0x56, 0x78};
  // The last argument selects big-endian order.
  EXPECT_EQ(zaf_get_bits(bytes, 32, true), 0x12345678u);
  EXPECT_EQ(zaf_get_bits(bytes, 32, false), 0x78563412u);
  EXPECT_EQ(zaf_get_bits(bytes, 16, true), 0x1234u);
  // A width of 0 is accepted and gives 0, unlike the widths that end the process in the next test.
  EXPECT_EQ(zaf_get_bits(bytes, 0, true), 0u);

  for (unsigned bits = 8; bits <= 64; bits += 8) {
    for (bool big : {true, false}) {
      // One byte more than the widest value, so that the byte after the written ones can be
      // checked at every width.
      unsigned char out[9] = {};
      uint64_t value = 0xf1e2d3c4b5a69788;
      zaf_put_bits(value, out, bits, big);
      // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately.
      uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
      EXPECT_EQ(zaf_get_bits(out, bits, big), value & mask) << bits << big;
      EXPECT_EQ(out[bits / 8], 0) << bits;
      // At 16 bits the value is cut to 0x9788: big-endian order stores 0x97 first, little-endian
      // order 0x88.
      EXPECT_EQ(out[0], big ? uint8_t(value >> (bits - 8)) : uint8_t(value)) << bits << big;
    }
  }
}

TEST_F(LibzafTest, BitWidthsThatAreNotWholeBytesOrTooWideAreInternalErrors) {
  // The buffer has room for all 128 bits of the widest request, so it is the width check that ends
  // the process and not a stray access.
  unsigned char buffer[16] = {};
  EXPECT_EXIT((void)zaf_get_bits(buffer, 12, true), testing::ExitedWithCode(1),
              "^prog: ZAF \\(Tavex Kestrel\\) 2\\.44 internal error, aborting at libzaf:[0-9]+ in zaf_get_bits\n");
  EXPECT_EXIT(zaf_put_bits(1, buffer, 12, false), testing::ExitedWithCode(1), "libzaf:[0-9]+ in zaf_put_bits");
  // 72 is a whole number of bytes but more than the 64 bits a value can hold. It is refused just
  // as 12 is, which is not a whole number of bytes.
  EXPECT_EXIT((void)zaf_get_bits(buffer, 72, true), testing::ExitedWithCode(1), "in zaf_get_bits");
  EXPECT_EXIT(zaf_put_bits(1, buffer, 128, true), testing::ExitedWithCode(1), "in zaf_put_bits");
}

// ---- Numbers ------------------------------------------------------------------------------------------

TEST_F(LibzafTest, BoundedLeb128) {
  // Each byte gives 7 bits, lowest group first, and the top bit says that more follow. So e5 8e 26
  // is 0x65 + (0x0e << 7) + (0x26 << 14) = 624485, and the fourth byte is not taken. In a signed
  // value, bit 6 of the last byte is the sign: 0x7f is -1 and 0x40 is -64.
  struct row {
    std::vector<unsigned char> bytes;
    size_t limit;  // bytes before the end
    bool is_signed;
    uint64_t value;
    size_t taken;
  } rows[] = {
      {{0x7f}, 1, true, ~uint64_t{0}, 1},
      {{0x7f}, 1, false, 127, 1},
      {{0x80, 0x01}, 2, false, 128, 2},
      {{0x80, 0x01}, 2, true, 128, 2},
      {{0x40}, 1, true, uint64_t(-64), 1},
      {{0xe5, 0x8e, 0x26, 0x55}, 4, false, 624485, 3},
      {{0x80, 0x7f}, 2, true, uint64_t(-128), 2},
      {{0x05}, 0, false, 0, 0},                  // cursor at the end
      {{0x80, 0x80, 0x01}, 2, false, 0, 2},      // cut short by the end
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 10, false, ~uint64_t{0}, 10},
      // Bits beyond 64 are dropped; the bytes are still taken.
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 12, false, 1, 12},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 10, true, uint64_t{1} << 63, 10},
  };
  for (const row &r : rows) {
    // The reader moves this cursor itself, and the distance it covers must equal taken. At the end
    // of the data it stays put and the value is 0.
    const unsigned char *cursor = r.bytes.data();
    const unsigned char *end = cursor + r.limit;
    EXPECT_EQ(zaf_read_leb128_bounded(nullptr, &cursor, r.is_signed, end), r.value) << r.bytes.size();
    EXPECT_EQ(static_cast<size_t>(cursor - r.bytes.data()), r.taken) << r.bytes.size();

    // A value no row expects, so a count that was never written shows up. The second pair of
    // readers reports its progress through this count instead of a cursor, and must agree with the
    // first.
    unsigned count = 99;
    uint64_t value = r.is_signed ? static_cast<uint64_t>(zaf_read_sleb128(r.bytes.data(), end, &count))
                                 : zaf_read_uleb128(r.bytes.data(), end, &count);
    EXPECT_EQ(value, r.value);
    EXPECT_EQ(count, r.taken);
  }
}

TEST_F(LibzafTest, WriteUleb128) {
  unsigned char buffer[10];
  // The second argument is the last byte that may be written, not one past it: buffer + 9 allows
  // all 10 bytes.
  unsigned char *end = zaf_write_uleb128(buffer, buffer + 9, 624485);
  ASSERT_EQ(end, buffer + 3);
  EXPECT_EQ(buffer[0], 0xe5);
  EXPECT_EQ(buffer[1], 0x8e);
  EXPECT_EQ(buffer[2], 0x26);
  // With both pointers equal there is room for one byte, which is enough for 0.
  EXPECT_EQ(zaf_write_uleb128(buffer, buffer, 0), buffer + 1);
  EXPECT_EQ(buffer[0], 0);
  // Two bytes are available and three are needed, so the result is null. The buffer's contents
  // after that are not checked.
  EXPECT_EQ(zaf_write_uleb128(buffer, buffer + 1, 624485), nullptr);
  // 64 bits in groups of 7 need 10 bytes, the longest encoding and exactly the buffer.
  EXPECT_EQ(zaf_write_uleb128(buffer, buffer + 9, UINT64_MAX), buffer + 10);
}

TEST_F(LibzafTest, CeilLog2) {
  // The result is the smallest n with 2^n at least x: 4096 gives 12 and 4097 gives 13. Zero is
  // defined as 0. Above 2^63 the answer is 64, which is too large to be used as a shift count on a
  // 64-bit value.
  const std::pair<uint64_t, unsigned> rows[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {4096, 12}, {4097, 13},
      {uint64_t{1} << 63, 63}, {(uint64_t{1} << 63) + 1, 64}, {UINT64_MAX, 64},
  };
  for (auto [x, n] : rows) EXPECT_EQ(zaf_ceil_log2(x), n) << x;
}

// ---- Pages and mapping records -----------------------------------------------------------------------

TEST_F(LibzafTest, PageParameters) {
  EXPECT_EQ(zaf_page_size, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // Only a power of two makes size minus 1 a usable mask. With 4096-byte pages the mask is 4095
  // and mapping starts at 16384 bytes.
  EXPECT_EQ(zaf_page_mask, zaf_page_size - 1);
  EXPECT_EQ(zaf_min_mmap_size, 4 * zaf_page_size);
}

// mincore fails for a range that is not mapped, which makes it a probe that does not touch the
// memory. The address must be page-aligned, and one status byte is enough for the single page
// asked about.
bool is_mapped(void *address) {
  unsigned char in_core;
  return mincore(address, zaf_page_size, &in_core) == 0;
}

TEST_F(LibzafTest, MappingRecordsSpanBlocksAndAreUndone) {
  zaf_file file{};
  // A block of records fills one page: a header, then as many regions as fit in the rest.
  const size_t per_block = (zaf_page_size - sizeof(zaf_map_block)) / sizeof(zaf_mapped_region);
  std::vector<void *> regions;
  // Two regions more than a block holds, so a second block has to be started.
  for (size_t i = 0; i < per_block + 2; i++) {
    void *region = mmap(nullptr, zaf_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    regions.push_back(region);
    // From here on the file is responsible for unmapping the region.
    ASSERT_TRUE(_zaf_record_mapping(&file, region, zaf_page_size));
  }
  ASSERT_NE(file.mapped_regions, nullptr);
  // The list starts with the newest block, holding the two regions that did not fit. The full
  // block is reached through previous, and the chain ends there.
  EXPECT_EQ(file.mapped_regions->used, 2u);
  EXPECT_EQ(file.mapped_regions->capacity, per_block);
  ASSERT_NE(file.mapped_regions->previous, nullptr);
  EXPECT_EQ(file.mapped_regions->previous->used, per_block);
  EXPECT_EQ(file.mapped_regions->previous->previous, nullptr);
  // Kept because the field is cleared by the call below. The block is itself a mapped page and
  // must disappear along with the regions it lists.
  void *newest_block = file.mapped_regions;

  _zaf_unmap_regions(&file);
  EXPECT_EQ(file.mapped_regions, nullptr);
  for (void *region : regions) EXPECT_FALSE(is_mapped(region));
  EXPECT_FALSE(is_mapped(newest_block));
}

TEST_F(LibzafTest, TemporaryBuffersAreReleasedByKind) {
  // Null is ignored whatever the length, so the outputs of a failed read can be passed on without
  // a check.
  _zaf_munmap_temporary(nullptr, 123);
  _zaf_munmap_temporary(malloc(10), 0);  // a heap buffer
  void *region = mmap(nullptr, 2 * zaf_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // A length other than 0 means a mapping, and the whole of it is given back.
  _zaf_munmap_temporary(region, 2 * zaf_page_size);
  EXPECT_FALSE(is_mapped(region));
  // munmap rejects an address that is not page-aligned, and such a failure is treated as an
  // internal error.
  EXPECT_EXIT(_zaf_munmap_temporary(reinterpret_cast<void *>(1), 4096), testing::ExitedWithCode(1),
              "internal error, aborting at libzaf:[0-9]+ in _zaf_munmap_temporary");
}

TEST_F(LibzafTest, ReleasingSectionsMappedInPlace) {
  zaf_sect section{};
  elf_sect_data data{};
  section.format_data = &data;
  section.mapped_in_place = 1;

  // A heap block recorded in place of a mapping (the leak checker would
  // notice if it were not freed).
  section.contents = static_cast<unsigned char *>(malloc(32));
  data.mapped_base = section.contents;
  data.mapped_length = 0;
  _zaf_release_mapped_section(&section);
  EXPECT_EQ(section.contents, nullptr);
  EXPECT_EQ(data.mapped_base, nullptr);

  void *region = mmap(nullptr, zaf_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // The second round uses a real mapping.
  data.mapped_base = region;
  data.mapped_length = zaf_page_size;
  // Contents starts inside the mapping, as it does when a section's file position is not on a page
  // boundary. The release has to go by mapped_base, since unmapping from contents would fail or
  // miss.
  section.contents = static_cast<unsigned char *>(region) + 16;
  _zaf_release_mapped_section(&section);
  EXPECT_FALSE(is_mapped(region));
  EXPECT_EQ(section.contents, nullptr);
  // The length must be cleared too. A leftover value next to a later heap block would make that
  // block look like a mapping.
  EXPECT_EQ(data.mapped_length, 0u);

  _zaf_release_mapped_section(&section);  // nothing left: no effect
}

// ---- Default operations -----------------------------------------------------------------------------

TEST_F(LibzafTest, DefaultOperationFamiliesFillSlotsOfAnyType) {
  zaf_file file{};
  zaf_sect section{};

  // Each family instantiates for the slot's own function type.
  bool (*setup_empty)(zaf_file *) = _zaf_generic_unsupported_false;
  // Operations that return a size report failure as -1, because 0 is a valid answer, as the symbol
  // table size below shows.
  long (*dyn_symtab_size)(zaf_file *) = _zaf_generic_unsupported_minus1;
  zaf_member_info *(*read_member_header)(zaf_file *) = _zaf_generic_unsupported_null;
  bool (*link_output)(zaf_file *, void *) = _zaf_nolink_unsupported_false;
  bool (*copy_private)(zaf_file *, zaf_file *) = _zaf_generic_copy_file_private;
  bool (*dump)(zaf_file *, FILE *) = _zaf_generic_dump_private_info;
  bool (*is_special)(zaf_file *, zaf_sym *) = _zaf_generic_is_special_symbol;
  long (*symtab_size)(zaf_file *) = _zaf_nosymbols_symtab_size;
  void (*set_relocs)(zaf_file *, zaf_sect *, zaf_reloc_entry **, unsigned) = _zaf_norelocs_set_section_relocs;
  void (*no_action)(zaf_file *) = _zaf_generic_no_action;
  zaf_cleanup_fn (*recognise)(zaf_file *) = _zaf_generic_wrong_format;

  // The result is computed before the lambda runs, so the status read first is the one that
  // operation left. It is then reset, so each check starts from ZAF_E_OK and the checks do not
  // affect one another.
  auto check = [](auto result, auto expected, zaf_status code) {
    zaf_status got = zaf_last_error();
    zaf_set_error(ZAF_E_OK);
    return result == expected && got == code;
  };
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(check(setup_empty(&file), false, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(dyn_symtab_size(&file), -1L, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(read_member_header(&file), nullptr, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(link_output(&file, nullptr), false, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(copy_private(&file, &file), true, ZAF_E_OK));
  EXPECT_TRUE(check(dump(&file, stdout), true, ZAF_E_OK));
  EXPECT_TRUE(check(is_special(&file, nullptr), false, ZAF_E_OK));
  EXPECT_TRUE(check(symtab_size(&file), 0L, ZAF_E_OK));
  // Not recognising a file has a status of its own, which sets it apart from an operation that is
  // not supported.
  EXPECT_TRUE(check(recognise(&file), zaf_cleanup_fn{}, ZAF_E_WRONG_FORMAT));
  // These return nothing, so a status that is still ZAF_E_OK afterwards is all there is to check.
  set_relocs(&file, &section, nullptr, 0);
  no_action(&file);
  _zaf_generic_no_cleanup(&file);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);

  EXPECT_TRUE(check(_zaf_nocore_core_command(&file), nullptr, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(_zaf_nocore_core_signal(&file), 0, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(_zaf_nocore_core_pid(&file), 0, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(_zaf_nocore_core_matches_exec(&file, &file), false, ZAF_E_INVALID_OPERATION));
  EXPECT_TRUE(check(_zaf_generic_return_true(), true, ZAF_E_OK));
  EXPECT_TRUE(check(_zaf_generic_return_zero(&file), 0, ZAF_E_OK));

  // Room for one pointer, the null that ends the array, even though there are no relocations.
  EXPECT_EQ(_zaf_norelocs_reloc_array_size(&file, &section), 8);
  // Filled with a pointer that is not null, so that the check below proves the terminator was
  // written. The count returned is 0 and does not include it.
  zaf_reloc_entry *relocs[1] = {reinterpret_cast<zaf_reloc_entry *>(&file)};
  EXPECT_EQ(_zaf_norelocs_read_relocs(&file, &section, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

TEST_F(LibzafTest, LocalLabelsFollowTheSymbolPrefix) {
  zaf_target_ops vec{};
  zaf_file file{};
  file.target = &vec;
  // With no prefix character, local labels begin with a dot. With a prefix such as the underscore
  // below, they begin with a plain L. An empty name is never local in this test.
  EXPECT_TRUE(_zaf_generic_local_label_test(&file, ".L1"));
  EXPECT_FALSE(_zaf_generic_local_label_test(&file, "L1"));
  EXPECT_FALSE(_zaf_generic_local_label_test(&file, ""));
  vec.symbol_prefix_char = '_';
  EXPECT_TRUE(_zaf_generic_local_label_test(&file, "L1"));
  EXPECT_FALSE(_zaf_generic_local_label_test(&file, ".L1"));
}

}  // namespace
