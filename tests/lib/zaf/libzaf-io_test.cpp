// Reads of a file range, section contents through the generic reader and
// writer, on hand-made file records whose bytes live in a memory-backed I/O
// vector.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/arena.h"
#include "zaf/libzaf.h"

namespace {

struct mem_stream {
  std::vector<unsigned char> bytes;
  bool can_map = true;
  bool size_known = true;
  int maps = 0;
};

mem_stream *stream_of(zaf_file *file) { return static_cast<mem_stream *>(file->stream); }

int64_t mem_read(zaf_file *file, void *buffer, uint64_t count) {
  mem_stream *s = stream_of(file);
  uint64_t left = file->pos < s->bytes.size() ? s->bytes.size() - file->pos : 0;
  if (count > left) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    count = left;
  }
  memcpy(buffer, s->bytes.data() + file->pos, count);
  return static_cast<int64_t>(count);
}

int64_t mem_write(zaf_file *file, const void *data, uint64_t count) {
  mem_stream *s = stream_of(file);
  if (s->bytes.size() < file->pos + count) s->bytes.resize(file->pos + count);
  memcpy(s->bytes.data() + file->pos, data, count);
  return static_cast<int64_t>(count);
}

int64_t mem_tell(zaf_file *file) { return static_cast<int64_t>(file->pos); }
int mem_seek(zaf_file *, int64_t, int) { return 0; }
int mem_close(zaf_file *) { return 0; }
int mem_flush(zaf_file *) { return 0; }

int mem_stat(zaf_file *file, struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_size = stream_of(file)->size_known ? static_cast<off_t>(stream_of(file)->bytes.size()) : 0;
  return 0;
}

// A private "file mapping": fresh pages holding a copy of the bytes.
void *mem_mmap(zaf_file *file, void *, size_t length, int, int, int64_t offset, void **map_base,
               size_t *map_length) {
  mem_stream *s = stream_of(file);
  if (!s->can_map) return MAP_FAILED;
  s->maps++;
  void *region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return MAP_FAILED;
  size_t available = static_cast<uint64_t>(offset) < s->bytes.size() ? s->bytes.size() - offset : 0;
  memcpy(region, s->bytes.data() + offset, std::min(length, available));
  *map_base = region;
  *map_length = length;
  return region;
}

const zaf_io_ops mem_io = {mem_read, mem_write, mem_tell, mem_seek, mem_close, mem_flush, mem_stat, mem_mmap};

zaf_file *outer_of(zaf_file *file, uint64_t *origins) {
  uint64_t sum = file->origin;
  while (file->container && !file->container->thin_archive) {
    file = file->container;
    sum += file->origin;
  }
  *origins = sum;
  return file;
}

}  // namespace

// Stand-ins for the positioned I/O layer, reduced to what these records
// need: positions relative to a member, reads cut at a member's end, the
// outermost file's vector.  Weak, so that the library's own layer takes
// over whenever it is linked into this program.
__attribute__((weak)) int64_t zaf_io_read(void *buffer, uint64_t count, zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = outer_of(file, &origins);
  if (_zaf_is_plain_member(file)) {
    uint64_t size = file->member_info->parsed_size;
    if (outer->pos < origins || outer->pos - origins >= size) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return -1;
    }
    count = std::min(count, size - (outer->pos - origins));
  }
  int64_t n = outer->io->read(outer, buffer, count);
  if (n > 0) outer->pos += n;
  return n;
}

__attribute__((weak)) int64_t zaf_io_write(const void *data, uint64_t count, zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = outer_of(file, &origins);
  int64_t n = outer->io->write(outer, data, count);
  if (n > 0) outer->pos += n;
  return n;
}

__attribute__((weak)) int zaf_io_seek(zaf_file *file, int64_t position, int) {
  uint64_t origins;
  zaf_file *outer = outer_of(file, &origins);
  outer->pos = static_cast<uint64_t>(position) + origins;
  return 0;
}

__attribute__((weak)) void *zaf_io_mmap(zaf_file *file, void *address, size_t length, int protection, int flags,
                                        int64_t offset, void **map_base, size_t *map_length) {
  uint64_t origins;
  zaf_file *outer = outer_of(file, &origins);
  return outer->io->mmap(outer, address, length, protection, flags, offset + static_cast<int64_t>(origins),
                         map_base, map_length);
}

__attribute__((weak)) uint64_t zaf_io_file_size(zaf_file *file) {
  uint64_t origins;
  zaf_file *outer = outer_of(file, &origins);
  struct stat st;
  outer->io->stat(outer, &st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (_zaf_is_plain_member(file)) size = std::min(size, file->member_info->parsed_size);
  return size;
}

namespace {

std::vector<std::string> messages;

void recording_handler(const char *format, va_list args) {
  char text[256];
  text[0] = '\0';
  zaf_strbuf out = {text, sizeof text};
  zaf_printf_arg values[ZAF_PRINTF_MAX_ARGS];
  _zaf_doprnt_scan(format, args, values);
  _zaf_doprnt(zaf_strbuf_printf, &out, format, values);
  messages.push_back(text);
}

// A disk-like file of n pattern bytes.
struct test_file {
  mem_stream stream;
  zaf_target_ops target{};
  zaf_file file{};

  explicit test_file(size_t n) {
    for (size_t i = 0; i < n; i++) stream.bytes.push_back(static_cast<unsigned char>(i * 7 + i / 256));
    target.format_flavour = ZAF_FLAVOUR_ELF;
    file.path = "t.o";
    file.target = &target;
    file.io = &mem_io;
    file.stream = &stream;
    file.direction = ZAF_DIRECTION_READ;
    file.arena = chunk_arena_new();
  }
  ~test_file() {
    _zaf_unmap_regions(&file);
    chunk_arena_free(file.arena);
  }
  bool holds(const void *data, uint64_t offset, uint64_t count) const {
    return memcmp(data, stream.bytes.data() + offset, count) == 0;
  }
};

class RangeReadTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    (void)zaf_initialize();
    zaf_set_program_name("prog");
    zaf_set_error_handler(recording_handler);
    messages.clear();
  }
};

// ---- Range reads -----------------------------------------------------------------------------

TEST_F(RangeReadTest, SmallReadsAreCopiedLargeOnesMapped) {
  test_file t(8 * zaf_min_mmap_size);
  void *base;
  size_t length;

  t.file.pos = 100;
  void *data = _zaf_read_or_map_range(&t.file, zaf_min_mmap_size - 1, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(base, data);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(t.stream.maps, 0);
  EXPECT_TRUE(t.holds(data, 100, zaf_min_mmap_size - 1));
  EXPECT_EQ(t.file.pos, 100 + zaf_min_mmap_size - 1);
  _zaf_munmap_temporary(base, length);

  t.file.pos = 300;
  data = _zaf_read_or_map_range(&t.file, zaf_min_mmap_size, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(t.stream.maps, 1);
  EXPECT_NE(length, 0u);
  EXPECT_TRUE(t.holds(data, 300, zaf_min_mmap_size));
  _zaf_munmap_temporary(base, length);
}

TEST_F(RangeReadTest, FilesThatCannotBeMappedOrHaveNoKnownSizeAreCopied) {
  for (bool unknown_size : {false, true}) {
    test_file t(2 * zaf_min_mmap_size);
    t.stream.can_map = unknown_size;  // one of the two reasons at a time
    t.stream.size_known = !unknown_size;
    t.file.pos = 5;
    void *base;
    size_t length;
    void *data = _zaf_read_or_map_range(&t.file, zaf_min_mmap_size, &base, &length);
    ASSERT_NE(data, nullptr) << unknown_size;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(t.stream.maps, 0);
    EXPECT_TRUE(t.holds(data, 5, zaf_min_mmap_size));
    _zaf_munmap_temporary(base, length);
  }
}

TEST_F(RangeReadTest, RangesBeyondTheFileFail) {
  test_file t(1000);
  void *base = &t;
  size_t length = 7;
  EXPECT_EQ(_zaf_read_or_map_range(&t.file, 2000, &base, &length), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(length, 0u);

  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(_zaf_read_or_map_range(&t.file, zaf_min_mmap_size, &base, &length), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(t.stream.maps, 0);

  // Position plus count must not wrap around.
  test_file big(2 * zaf_min_mmap_size);
  big.file.pos = UINT64_MAX - 10;
  void *data;
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(_zaf_map_range(&big.file, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(big.stream.maps, 0);
}

// An archive member of ordinary archive: its data at origin 1000.
struct member_file {
  test_file archive{8 * zaf_min_mmap_size};
  char header[61] = "b.o/            0           0     0     644     0         `\n";
  zaf_member_info info{};
  zaf_file member{};

  explicit member_file(uint64_t size) {
    info.header = header;
    info.parsed_size = size;
    member.path = "b.o";
    member.target = &archive.target;
    member.io = &mem_io;
    member.container = &archive.file;
    member.origin = 1000;
    member.member_info = &info;
    member.direction = ZAF_DIRECTION_READ;
    archive.file.pos = 1000;
  }
};

TEST_F(RangeReadTest, MappedMemberReadsAreBoundedByTheMember) {
  member_file small(100);
  void *data;
  void *base;
  size_t length;
  EXPECT_EQ(_zaf_map_range(&small.member, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(small.archive.stream.maps, 0);
  // The copying path stops at the member's end as well.
  EXPECT_EQ(_zaf_read_or_map_range(&small.member, 200, &base, &length), nullptr);
  data = _zaf_read_or_map_range(&small.member, 100, &base, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(small.archive.holds(data, 1000, 100));
  _zaf_munmap_temporary(base, length);

  member_file large(2 * zaf_min_mmap_size);
  large.archive.file.pos = 1000 + 16;
  ASSERT_EQ(_zaf_map_range(&large.member, zaf_min_mmap_size, &data, &base, &length), zaf_map_outcome::mapped);
  EXPECT_TRUE(large.archive.holds(data, 1016, zaf_min_mmap_size));
  _zaf_munmap_temporary(base, length);
}

TEST_F(RangeReadTest, TemporaryReads) {
  test_file t(4 * zaf_min_mmap_size);
  const uint64_t size = zaf_min_mmap_size;
  std::vector<unsigned char> buffer(size);
  void *base;
  size_t length;

  // A caller buffer is used as it is, unless the read is final.
  void *data = buffer.data();
  t.file.pos = 3;
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, &t.file, false));
  EXPECT_EQ(data, buffer.data());
  EXPECT_EQ(base, nullptr);
  EXPECT_TRUE(t.holds(data, 3, size));
  EXPECT_EQ(t.stream.maps, 0);

  t.file.pos = 3;
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, &t.file, true));
  EXPECT_NE(data, buffer.data());
  EXPECT_EQ(t.stream.maps, 1);
  EXPECT_TRUE(t.holds(data, 3, size));
  _zaf_munmap_temporary(base, length);

  // No buffer: mapped, except for objects handled through a plugin.
  data = nullptr;
  t.file.pos = 0;
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, &t.file, false));
  EXPECT_EQ(t.stream.maps, 2);
  _zaf_munmap_temporary(base, length);

  t.file.flags |= ZAF_FILE_PLUGIN_OBJECT;
  data = nullptr;
  t.file.pos = 0;
  ASSERT_TRUE(_zaf_mmap_read_temporary(&data, size, &base, &length, &t.file, false));
  EXPECT_EQ(t.stream.maps, 2);
  EXPECT_EQ(base, data);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(t.holds(data, 0, size));
  _zaf_munmap_temporary(base, length);

  // A short read fails and leaves nothing to release.
  data = nullptr;
  t.file.pos = t.stream.bytes.size() - 10;
  EXPECT_FALSE(_zaf_mmap_read_temporary(&data, 100, &base, &length, &t.file, false));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(base, nullptr);
}

TEST_F(RangeReadTest, FileLifetimeReads) {
  test_file t(4 * zaf_min_mmap_size);
  t.file.pos = 8;
  void *data = _zaf_map_or_pool_read(&t.file, zaf_min_mmap_size);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(t.holds(data, 8, zaf_min_mmap_size));
  ASSERT_NE(t.file.mapped_regions, nullptr);
  EXPECT_EQ(t.file.mapped_regions->used, 1u);
  EXPECT_EQ(t.file.alloc_total, 0u);

  t.file.pos = 20;
  data = _zaf_map_or_pool_read(&t.file, 64);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(t.holds(data, 20, 64));
  EXPECT_EQ(t.file.alloc_total, 64u);

  t.file.pos = t.stream.bytes.size() - 8;
  EXPECT_EQ(_zaf_map_or_pool_read(&t.file, 64), nullptr);
  t.file.pos = 0;
  EXPECT_EQ(_zaf_map_or_pool_read(&t.file, 8 * zaf_min_mmap_size), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
}

// ---- Section contents -----------------------------------------------------------------------------

struct section_file : test_file {
  zaf_sect section{};
  elf_sect_data data{};

  explicit section_file(size_t n) : test_file(n) {
    section.name = ".data";
    section.owner = &file;
    section.format_data = &data;
    section.file_pos = 64;
    section.size = 256;
  }
};

TEST_F(RangeReadTest, SectionReadsStayInsideTheSection) {
  section_file t(4096);
  unsigned char buffer[256];
  ASSERT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 16, 200));
  EXPECT_TRUE(t.holds(buffer, 64 + 16, 200));

  struct row {
    uint64_t offset, count;
  } bad[] = {{0, 257}, {200, 57}, {257, 1}, {UINT64_MAX, 2}, {8, UINT64_MAX - 4}};
  for (const row &r : bad) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, r.offset, r.count)) << r.offset;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION) << r.offset;
  }

  // The stored size bounds reads of files not open for writing only.
  t.section.raw_size = 100;
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 101));
  EXPECT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 100));
  t.file.direction = ZAF_DIRECTION_WRITE;
  EXPECT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 256));

  // A file position beyond any offset is refused too.
  t.section.file_pos = UINT64_MAX - 1;
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 4, 1));
  EXPECT_TRUE(messages.empty());
}

TEST_F(RangeReadTest, CompressedSectionsAreRefused) {
  section_file t(4096);
  t.section.compress_status = 2;
  unsigned char buffer[16];
  EXPECT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 0));
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 16));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(messages, std::vector<std::string>{"t.o: unable to get decompressed section .data"});
}

TEST_F(RangeReadTest, MemberSectionsStayInsideTheMember) {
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

TEST_F(RangeReadTest, SectionsMappedInPlace) {
  section_file t(4 * zaf_min_mmap_size);
  t.section.mapped_in_place = 1;
  t.section.size = zaf_min_mmap_size;

  ASSERT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, nullptr, 0, t.section.size));
  ASSERT_NE(t.section.contents, nullptr);
  EXPECT_NE(t.data.mapped_length, 0u);
  EXPECT_TRUE(t.holds(t.section.contents, 64, t.section.size));

  // Contents already held: refused with a message.
  unsigned char buffer[8];
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, nullptr, 0, 8));
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, buffer, 0, 8));
  EXPECT_EQ(messages, (std::vector<std::string>{"t.o: mapped section .data has non-NULL buffer",
                                                "t.o: mapped section .data has non-NULL buffer"}));
  _zaf_release_mapped_section(&t.section);
  EXPECT_EQ(t.section.contents, nullptr);
}

TEST_F(RangeReadTest, HeapFallbackOfSectionsMappedInPlaceIsRecorded) {
  section_file t(4 * zaf_min_mmap_size);
  t.stream.can_map = false;
  t.section.mapped_in_place = 1;
  t.section.size = zaf_min_mmap_size;

  ASSERT_TRUE(_zaf_generic_get_section_contents(&t.file, &t.section, nullptr, 0, t.section.size));
  ASSERT_NE(t.section.contents, nullptr);
  EXPECT_EQ(t.data.mapped_base, t.section.contents);
  EXPECT_EQ(t.data.mapped_length, 0u);
  EXPECT_TRUE(t.holds(t.section.contents, 64, t.section.size));
  // Released the way closing the file releases it (the leak checker sees
  // a block that is not freed).
  _zaf_release_mapped_section(&t.section);
  EXPECT_EQ(t.section.contents, nullptr);
  EXPECT_EQ(t.data.mapped_base, nullptr);

  // A short read frees the block at once and leaves no record.
  t.stream.size_known = false;  // the range cannot be checked beforehand
  t.section.file_pos = t.stream.bytes.size() - 100;
  EXPECT_FALSE(_zaf_generic_get_section_contents(&t.file, &t.section, nullptr, 0, t.section.size));
  EXPECT_EQ(t.section.contents, nullptr);
  EXPECT_EQ(t.data.mapped_base, nullptr);
}

TEST_F(RangeReadTest, MappingInPlaceOutsideElfIsAnInternalError) {
  section_file t(4 * zaf_min_mmap_size);
  t.section.mapped_in_place = 1;
  t.target.format_flavour = ZAF_FLAVOUR_SREC;
  EXPECT_EXIT((void)_zaf_generic_get_section_contents(&t.file, &t.section, nullptr, 0, 16),
              testing::ExitedWithCode(1), "internal error, aborting at libzaf-io:[0-9]+ in _zaf_generic_get_section_contents");
}

TEST_F(RangeReadTest, WritingSectionContentsAndWords) {
  section_file t(128);
  t.file.direction = ZAF_DIRECTION_WRITE;
  EXPECT_TRUE(_zaf_generic_write_section_contents(&t.file, &t.section, "abc", 4, 0));
  ASSERT_TRUE(_zaf_generic_write_section_contents(&t.file, &t.section, "abc", 4, 3));
  EXPECT_EQ(memcmp(t.stream.bytes.data() + 68, "abc", 3), 0);
  ASSERT_TRUE(zaf_write_be32(&t.file, 0x11223344));
  const unsigned char word[] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(memcmp(t.stream.bytes.data() + 71, word, 4), 0);
  t.section.file_pos = UINT64_MAX;
  EXPECT_FALSE(_zaf_generic_write_section_contents(&t.file, &t.section, "abc", 4, 3));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace
