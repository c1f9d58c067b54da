// Reads of a file range (mapped from four pages up, copied below), section
// contents through the generic reader and writer, on real files opened
// through the library: disk files, in-memory files (which cannot be mapped)
// and caller callbacks without a stat function (whose size is unknown).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_support.h"
#include "support/run.h"
#include "zaf/libzaf.h"

namespace {

using zt::string_open;
using zt::string_pread;

// Only disk files meet the conditions for mapping. The tests below expect the other two kinds to
// be copied to the heap whatever the count.
enum class kind { disk, memory, unknown_size };

// A file of n pattern bytes, of the ELF flavour (so that sections may be
// mapped in place).
struct test_file {
  // Holds the expected contents, and for unknown_size the callbacks are handed its address, so a
  // test_file must stay where it was built.
  std::string bytes;
  zt::temp_dir dir;
  // A private copy of the target table, so that a test can change the flavour without touching the
  // table the library uses. file->target points at it while the test runs.
  zaf_target_ops target;
  // The table the file was opened with, put back by the destructor before closing.
  const zaf_target_ops *own_target = nullptr;
  zaf_file *file = nullptr;

  explicit test_file(size_t n, kind k = kind::disk) : bytes(zt::pattern(n)) {
    switch (k) {
      case kind::disk: file = zaf_open_input(dir.write("t.o", bytes).c_str(), nullptr); break;
      case kind::memory:
        file = zaf_create("t.o", nullptr);
        if (!file || !zaf_make_writable(file) ||
            zaf_io_write(bytes.data(), bytes.size(), file) != static_cast<int64_t>(bytes.size()))
          ADD_FAILURE() << "in-memory file";
        // The file had to be writable to be filled. From here on it counts as opened for reading,
        // which also decides how section reads are bounded.
        file->direction = ZAF_DIRECTION_READ;
        break;
      case kind::unknown_size:
        file = zaf_open_callbacks("t.o", nullptr, string_open, &bytes, string_pread, nullptr, nullptr);
        break;
    }
    // ASSERT macros return from the function and so cannot be used in a constructor. The failure
    // is recorded, file stays null and the destructor then has nothing to close.
    if (!file) {
      ADD_FAILURE() << "open";
      return;
    }
    own_target = file->target;
    // The flavour must be ELF because mapping a section in place ends the process for other
    // flavours, as a test near the end shows.
    target = *file->target;
    target.format_flavour = ZAF_FLAVOUR_ELF;
    file->target = &target;
    file->pos = 0;
  }
  ~test_file() {
    if (!file) return;
    // Closing has to see the library's own table, not the altered copy inside this object.
    file->target = own_target;
    (void)zaf_close_without_write(file);
  }
  // The offset counts from the start of the underlying file: section reads add the section's
  // file_pos, member reads add the origin 1000. Nothing is checked here, so offset plus count must
  // stay within bytes.
  bool holds(const void *data, uint64_t offset, uint64_t count) const {
    return memcmp(data, bytes.data() + offset, count) == 0;
  }
  // The ASSERT returns from this helper only. After a failed seek the calling test goes on, with
  // the failure recorded.
  void at(uint64_t position) { ASSERT_EQ(zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET), 0); }
};


using RangeRead = zt::recording_test;

// ---- Range reads -----------------------------------------------------------------------------

TEST_F(RangeRead, SmallReadsAreCopiedLargeOnesMapped) {
  test_file t(8 * zaf_min_mmap_size);
  void *base;
  size_t length;

  t.at(100);
  // One byte below the threshold. A length of 0 marks a heap block, and base then equals data.
  // _zaf_munmap_temporary needs exactly this pair to choose between free and munmap.
  void *data = _zaf_read_or_map_range(t.file, zaf_min_mmap_size - 1, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(base, data);
  EXPECT_EQ(length, 0u) << "copied";
  EXPECT_TRUE(t.holds(data, 100, zaf_min_mmap_size - 1));
  EXPECT_EQ(t.file->pos, 100 + zaf_min_mmap_size - 1);
  _zaf_munmap_temporary(base, length);

  t.at(300);
  data = _zaf_read_or_map_range(t.file, zaf_min_mmap_size, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_NE(length, 0u) << "mapped";
  // A mapping must begin at a page boundary of the file, so it starts at offset 0 and the data
  // lies 300 bytes in. The caller therefore releases base, not data.
  EXPECT_EQ(static_cast<char *>(data) - static_cast<char *>(base), 300);
  EXPECT_TRUE(t.holds(data, 300, zaf_min_mmap_size));
  _zaf_munmap_temporary(base, length);
}

TEST_F(RangeRead, FilesThatCannotBeMappedOrHaveNoKnownSizeAreCopied) {
  // The count equals the threshold, so the kind of file alone makes the call fall back to copying.
  for (kind k : {kind::memory, kind::unknown_size}) {
    test_file t(2 * zaf_min_mmap_size, k);
    t.at(5);
    void *base;
    size_t length;
    void *data = _zaf_read_or_map_range(t.file, zaf_min_mmap_size, &base, &length);
    ASSERT_NE(data, nullptr) << static_cast<int>(k);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(base, data);
    EXPECT_TRUE(t.holds(data, 5, zaf_min_mmap_size));
    _zaf_munmap_temporary(base, length);
  }
}

TEST_F(RangeRead, RangesBeyondTheFileFail) {
  test_file t(1000);
  // Junk values, so that the checks prove that a failure writes null and 0 rather than leaving the
  // outputs alone.
  void *base = &t;
  size_t length = 7;
  // 2000 bytes are below the threshold and take the copying path. The second call below asks for
  // enough to take the mapping path, and both must report the same status.
  EXPECT_EQ(_zaf_read_or_map_range(t.file, 2000, &base, &length), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(length, 0u);

  // Cleared so that the next check cannot pass on the status left by the call before.
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(_zaf_read_or_map_range(t.file, zaf_min_mmap_size, &base, &length), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);

  // Position plus count must not wrap around.
  test_file big(2 * zaf_min_mmap_size);
  // With 4096-byte pages the sum would wrap to 16373, which is less than the file's 32768 bytes,
  // so a plain comparison of position plus count with the size would accept the range.
  big.file->pos = UINT64_MAX - 10;
  void *data;
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(_zaf_map_range(big.file, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  big.file->pos = 0;
}

// A member of an ordinary archive, built by hand: its data at origin 1000.
struct member_file {
  // Owns the open stream and the table that the member borrows. The member itself is never closed.
  test_file archive{8 * zaf_min_mmap_size};
  // A 60-byte archive header and its terminating null. Its size field reads 0. The bounds the
  // tests expect come from parsed_size instead.
  char header[61] = "b.o/            0           0     0     644     0         `\n";
  zaf_member_info info{};
  zaf_file member{};

  // The member points at info, header and the archive inside this object, so a member_file must
  // not be copied or moved.
  explicit member_file(uint64_t size) {
    info.header = header;
    info.parsed_size = size;
    member.path = "b.o";
    member.target = &archive.target;
    member.io = archive.file->io;
    member.container = archive.file;
    // Position p of the member is byte 1000 + p of the archive.
    member.origin = 1000;
    member.member_info = &info;
    member.direction = ZAF_DIRECTION_READ;
    archive.at(1000);
  }
};

TEST_F(RangeRead, MappedMemberReadsAreBoundedByTheMember) {
  member_file small(100);
  void *data;
  void *base;
  size_t length;
  // The archive has far more than 1000 + zaf_min_mmap_size bytes, so only the member's size of 100
  // can make this fail.
  EXPECT_EQ(_zaf_map_range(&small.member, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  // The copying path stops at the member's end as well.
  EXPECT_EQ(_zaf_read_or_map_range(&small.member, 200, &base, &length), nullptr);
  // Goes back to the member's start, since the failed read may have moved the position. Reading
  // exactly 100 bytes must then succeed, as the bound is inclusive.
  ASSERT_EQ(zaf_io_seek(&small.member, 0, SEEK_SET), 0);
  data = _zaf_read_or_map_range(&small.member, 100, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(small.archive.holds(data, 1000, 100));
  _zaf_munmap_temporary(base, length);

  member_file large(2 * zaf_min_mmap_size);
  // Position 16 of the member is archive byte 1016, the offset compared below.
  ASSERT_EQ(zaf_io_seek(&large.member, 16, SEEK_SET), 0);
  ASSERT_EQ(_zaf_map_range(&large.member, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::mapped);
  EXPECT_NE(length, 0u);
  EXPECT_TRUE(large.archive.holds(data, 1016, zaf_min_mmap_size));
  _zaf_munmap_temporary(base, length);
}

TEST_F(RangeRead, TemporaryReads) {
  test_file t(4 * zaf_min_mmap_size);
  const uint64_t size = zaf_min_mmap_size;
  std::vector<unsigned char> buffer(size);
  void *base;
  size_t length;

  // A caller buffer is used as it is, unless the read is final.
  void *data = buffer.data();
  t.at(3);
  // The read is large enough to map, yet with a buffer supplied and the last argument false it is
  // copied there. A null base tells the caller that there is nothing to release.
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, t.file, false));
  EXPECT_EQ(data, buffer.data());
  EXPECT_EQ(base, nullptr);
  EXPECT_TRUE(t.holds(data, 3, size));

  t.at(3);
  // Passing true makes the call replace data, which still points at the caller's buffer, with the
  // address of a mapping. The caller must then release base.
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, t.file, true));
  EXPECT_NE(data, buffer.data());
  EXPECT_NE(length, 0u) << "mapped";
  EXPECT_TRUE(t.holds(data, 3, size));
  _zaf_munmap_temporary(base, length);

  // No buffer: mapped, except for objects handled through a plugin.
  data = nullptr;
  t.at(0);
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, t.file, false));
  EXPECT_NE(length, 0u);
  _zaf_munmap_temporary(base, length);

  // The flag alone turns the same request from a mapping into a heap copy.
  t.file->flags |= ZAF_FILE_PLUGIN_OBJECT;
  data = nullptr;
  t.at(0);
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, t.file, false));
  EXPECT_EQ(base, data);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(t.holds(data, 0, size));
  _zaf_munmap_temporary(base, length);

  // A short read fails and leaves nothing to release.
  data = nullptr;
  // Only 10 bytes are left of the 100 requested. The count is below the threshold, so this is the
  // copying path.
  t.at(t.bytes.size() - 10);
  EXPECT_FALSE(_zaf_mmap_read_temporary(&data, 100, &base, &length, t.file, false));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(base, nullptr);
}

TEST_F(RangeRead, FileLifetimeReads) {
  test_file t(4 * zaf_min_mmap_size);
  t.at(8);
  // Tells the two kinds of storage apart: a mapping is recorded in mapped_regions and leaves the
  // total alone, while a small read takes its 64 bytes from the file's arena. Neither result is
  // released by the caller.
  uint64_t allocated = t.file->alloc_total;
  void *data = _zaf_map_or_pool_read(t.file, zaf_min_mmap_size);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(t.holds(data, 8, zaf_min_mmap_size));
  ASSERT_NE(t.file->mapped_regions, nullptr);
  EXPECT_EQ(t.file->mapped_regions->used, 1u);
  EXPECT_EQ(t.file->alloc_total, allocated);

  t.at(20);
  data = _zaf_map_or_pool_read(t.file, 64);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(t.holds(data, 20, 64));
  EXPECT_EQ(t.file->alloc_total, allocated + 64);

  t.at(t.bytes.size() - 8);
  EXPECT_EQ(_zaf_map_or_pool_read(t.file, 64), nullptr);
  t.at(0);
  EXPECT_EQ(_zaf_map_or_pool_read(t.file, 8 * zaf_min_mmap_size), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
}

// ---- Section contents -----------------------------------------------------------------------------

struct section_file : test_file {
  // The section is not linked into the file's section list, so tests that fill its contents
  // release them themselves.
  zaf_sect section{};
  elf_sect_data data{};

  explicit section_file(size_t n, kind k = kind::disk) : test_file(n, k) {
    section.name = ".data";
    section.owner = file;
    section.format_data = &data;
    // The section covers file bytes 64 to 319.
    section.file_pos = 64;
    section.size = 256;
  }
};

TEST_F(RangeRead, SectionReadsStayInsideTheSection) {
  section_file t(4096);
  unsigned char buffer[256];
  ASSERT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 16, 200));
  EXPECT_TRUE(t.holds(buffer, 64 + 16, 200));

  // The first two rows end at 257, one byte too far, and the third starts beyond the end. The last
  // two wrap: UINT64_MAX + 2 gives 1 and 8 + (UINT64_MAX - 4) gives 3, so a check on the bare sum
  // would let them through.
  struct row {
    uint64_t offset, count;
  } bad[] = {{0, 257}, {200, 57}, {257, 1}, {UINT64_MAX, 2}, {8, UINT64_MAX - 4}};
  for (const row &r : bad) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, r.offset, r.count)) << r.offset;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION) << r.offset;
  }

  // The stored size bounds reads of files not open for writing only.
  t.section.raw_size = 100;
  EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 101));
  EXPECT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 100));
  // For a file being written, size (256) is the bound again, although raw_size is still 100.
  t.file->direction = ZAF_DIRECTION_WRITE;
  EXPECT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 256));
  t.file->direction = ZAF_DIRECTION_READ;

  // A file position beyond any offset is refused too.
  t.section.file_pos = UINT64_MAX - 1;
  // The range 4 to 5 is fine within the section, but file_pos plus 4 wraps to 2, which would read
  // the wrong bytes near the start of the file.
  EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 4, 1));
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(RangeRead, CompressedSectionsAreRefused) {
  section_file t(4096);
  t.section.compress_status = 2;
  unsigned char buffer[16];
  // An empty read succeeds even here, without a message, so the refusal concerns only reads that
  // want bytes.
  EXPECT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 0));
  EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 16));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{std::string(t.file->path) + ": unable to get decompressed section .data"});
}

TEST_F(RangeRead, MemberSectionsStayInsideTheMember) {
  // The section claims member bytes 200 to 399, but the member ends at 300. Reading 100 bytes
  // reaches that end exactly. One more is refused, though the section's size and the archive both
  // have room for it.
  member_file m(300);
  zaf_sect section{};
  section.name = ".text";
  section.owner = &m.member;
  section.file_pos = 200;
  section.size = 200;
  unsigned char buffer[200];
  ASSERT_TRUE(_zaf_generic_get_section_contents(&m.member, &section, buffer, 0, 100));
  EXPECT_TRUE(m.archive.holds(buffer, 1000 + 200, 100));
  EXPECT_FALSE(_zaf_generic_get_section_contents(&m.member, &section, buffer, 0, 101));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

TEST_F(RangeRead, SectionsMappedInPlace) {
  section_file t(4 * zaf_min_mmap_size);
  t.section.mapped_in_place = 1;
  t.section.size = zaf_min_mmap_size;

  // A null buffer asks for the contents to be placed in section.contents. The mapping's base and
  // length are kept in the ELF section data for the later release.
  ASSERT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, nullptr, 0, t.section.size));
  ASSERT_NE(t.section.contents, nullptr);
  EXPECT_NE(t.data.mapped_length, 0u);
  EXPECT_TRUE(t.holds(t.section.contents, 64, t.section.size));

  // Contents already held: refused with a message.
  unsigned char buffer[8];
  // Both forms are refused while contents is set, with or without a caller buffer, and each call
  // leaves one message.
  EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, nullptr, 0, 8));
  EXPECT_FALSE(_zaf_generic_get_section_contents(t.file, &t.section, buffer, 0, 8));
  std::string message = std::string(t.file->path) + ": mapped section .data has non-NULL buffer";
  EXPECT_EQ(zt::recorded_messages, (std::vector<std::string>{message, message}));
  _zaf_release_mapped_section(&t.section);
  EXPECT_EQ(t.section.contents, nullptr);
}

TEST_F(RangeRead, HeapFallbackOfSectionsMappedInPlaceIsRecorded) {
  section_file t(4 * zaf_min_mmap_size, kind::memory);
  t.section.mapped_in_place = 1;
  t.section.size = zaf_min_mmap_size;

  ASSERT_TRUE(_zaf_generic_get_section_contents(t.file, &t.section, nullptr, 0, t.section.size));
  ASSERT_NE(t.section.contents, nullptr);
  // A recorded base with length 0 marks a heap block, so that the release frees it instead of
  // unmapping it.
  EXPECT_EQ(t.data.mapped_base, t.section.contents);
  EXPECT_EQ(t.data.mapped_length, 0u);
  EXPECT_TRUE(t.holds(t.section.contents, 64, t.section.size));
  // Released the way closing the file releases it (the leak checker sees
  // a block that is not freed).
  _zaf_release_mapped_section(&t.section);
  EXPECT_EQ(t.section.contents, nullptr);
  EXPECT_EQ(t.data.mapped_base, nullptr);

  // A short read frees the block at once and leaves no record.
  section_file u(4 * zaf_min_mmap_size, kind::unknown_size);  // the range cannot be checked beforehand
  u.section.mapped_in_place = 1;
  u.section.size = zaf_min_mmap_size;
  // Only 100 of the requested bytes exist. With the size unknown, this shows only once the read
  // comes up short, after the block was allocated.
  u.section.file_pos = u.bytes.size() - 100;
  EXPECT_FALSE(_zaf_generic_get_section_contents(u.file, &u.section, nullptr, 0, u.section.size));
  EXPECT_EQ(u.section.contents, nullptr);
  EXPECT_EQ(u.data.mapped_base, nullptr);
}

TEST_F(RangeRead, MappingInPlaceOutsideElfIsAnInternalError) {
  section_file t(4 * zaf_min_mmap_size);
  t.section.mapped_in_place = 1;
  t.target.format_flavour = ZAF_FLAVOUR_SREC;
  // The call runs in a child process, which must exit with status 1. The line number in the
  // message is matched by a pattern, so edits to the library do not break the test.
  EXPECT_EXIT((void)_zaf_generic_get_section_contents(t.file, &t.section, nullptr, 0, 16),
              testing::ExitedWithCode(1),
              "internal error, aborting at libzaf-io:[0-9]+ in _zaf_generic_get_section_contents");
}

TEST_F(RangeRead, WritingSectionContentsAndWords) {
  section_file t(128, kind::memory);
  t.file->direction = ZAF_DIRECTION_WRITE;
  // The arguments are offset 4 and count 0: nothing is written and the call succeeds.
  EXPECT_TRUE(_zaf_generic_write_section_contents(t.file, &t.section, "abc", 4, 0));
  // Lands at 64 + 4 = 68 and leaves the position at 71, where the 32-bit word that follows is
  // written.
  ASSERT_TRUE(_zaf_generic_write_section_contents(t.file, &t.section, "abc", 4, 3));
  ASSERT_TRUE(zaf_write_be32(t.file, 0x11223344));
  auto *buffer = static_cast<zaf_memory_buffer *>(t.file->stream);
  EXPECT_EQ(memcmp(buffer->data + 68, "abc", 3), 0);
  const unsigned char word[] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(memcmp(buffer->data + 71, word, 4), 0);
  // Adding the offset 4 would wrap to 3, inside the file, so the write must be refused.
  t.section.file_pos = UINT64_MAX;
  EXPECT_FALSE(_zaf_generic_write_section_contents(t.file, &t.section, "abc", 4, 3));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace
