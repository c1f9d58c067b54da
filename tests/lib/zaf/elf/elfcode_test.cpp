// ELF32 records to host form and back in both byte orders, the writers of
// the file header, the section-header table and the program headers, and
// the walk that feeds a file to a content checksum.  The external images
// are laid out here by their standard offsets, byte by byte, without the
// library's accessors.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "util/arena.h"
#include "zaf/elf/elf-records.h"
#include "zaf/libzaf.h"

namespace {

// ---- Byte images ----------------------------------------------------------------------------

// width bytes of value at offset, in the given order.
void put(unsigned char *bytes, size_t offset, unsigned width, uint64_t value, bool big) {
  // Byte i is the i-th from the low end. Little-endian order puts it at offset + i, big-endian at
  // offset + width - 1 - i: for 0x1234 in two bytes, big-endian puts 0x34 at offset + 1 and 0x12
  // at offset.
  for (unsigned i = 0; i < width; i++)
    bytes[offset + (big ? width - 1 - i : i)] = static_cast<unsigned char>(value >> (8 * i));
}

// Reads back what put writes, using the same index rule. The result is not sign-extended, and each
// byte is widened to 64 bits before the shift so that high bytes are not lost.
uint64_t get(const unsigned char *bytes, size_t offset, unsigned width, bool big) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; i++)
    value |= uint64_t{bytes[offset + (big ? width - 1 - i : i)]} << (8 * i);
  return value;
}

// An external record built field by field: {offset, width, value}.
struct field {
  size_t offset;
  unsigned width;
  uint64_t value;
};

// Bytes that no field names stay zero, so a test lists just what it cares about.
template <typename Ext>
Ext image(std::initializer_list<field> fields, bool big) {
  // Built in a plain byte array and copied into Ext at the end, so the layout comes from the
  // offsets given here and not from Ext's members. A member in the wrong place then shows up as a
  // wrong value.
  unsigned char bytes[sizeof(Ext)];
  memset(bytes, 0, sizeof bytes);
  for (const field &f : fields) put(bytes, f.offset, f.width, f.value, big);
  Ext ext;
  memcpy(&ext, bytes, sizeof ext);
  return ext;
}

// Compares the whole record. Callers fill the output with a pattern first, so a byte that a
// converter forgets to write makes the comparison fail.
template <typename Ext>
bool same_bytes(const Ext &a, const Ext &b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// ---- A file over a byte vector --------------------------------------------------------------

struct mem_stream {
  std::vector<unsigned char> bytes;
  uint64_t write_limit = UINT64_MAX;  // writes stop at this offset
  // When false, mem_stat reports size 0, which the library takes as unknown.
  bool size_known = true;
};

// elf_file sets file->stream to its own mem_stream, which makes this cast valid. The callbacks
// below work only on such files.
mem_stream *stream_of(zaf_file *file) { return static_cast<mem_stream *>(file->stream); }

int64_t mem_read(zaf_file *file, void *buffer, uint64_t count) {
  mem_stream *s = stream_of(file);
  // At or past the end this is 0 and not a wrapped difference, so the read returns 0 bytes. A read
  // that crosses the end returns the part that exists.
  uint64_t left = file->pos < s->bytes.size() ? s->bytes.size() - file->pos : 0;
  if (count > left) count = left;
  memcpy(buffer, s->bytes.data() + file->pos, count);
  return static_cast<int64_t>(count);
}

// Writes at file->pos without moving it, as mem_read does; advancing the position is left to the
// caller. The program-header test depends on this when its records land one after another.
int64_t mem_write(zaf_file *file, const void *data, uint64_t count) {
  mem_stream *s = stream_of(file);
  if (count == 0 || file->pos >= s->write_limit) return 0;
  // A write that crosses the limit is shortened, and one that starts at the limit returns 0. With
  // a limit of 40, a 32-byte record at 0 goes in whole and the next one is cut to 8 bytes.
  if (count > s->write_limit - file->pos) count = s->write_limit - file->pos;
  // Growing the vector fills any gap with zeros, for example bytes 52 to 63 when a section table
  // is written at 0x40 after a 52-byte header.
  if (s->bytes.size() < file->pos + count) s->bytes.resize(file->pos + count);
  memcpy(s->bytes.data() + file->pos, data, count);
  return static_cast<int64_t>(count);
}

int64_t mem_tell(zaf_file *file) { return static_cast<int64_t>(file->pos); }
// Nothing to move: the reads and writes above take their place from file->pos.
int mem_seek(zaf_file *, int64_t, int) { return 0; }
int mem_close(zaf_file *) { return 0; }
int mem_flush(zaf_file *) { return 0; }
int mem_stat(zaf_file *file, struct stat *st) {
  memset(st, 0, sizeof *st);
  mem_stream *s = stream_of(file);
  // Size 0 stands for unknown, so an empty stream and one with size_known false look the same to
  // the library.
  st->st_size = s->size_known ? static_cast<off_t>(s->bytes.size()) : 0;
  return 0;
}
// Mapping fails on every call, so contents must come through mem_read.
void *mem_mmap(zaf_file *, void *, size_t, int, int, int64_t, void **, size_t *) { return MAP_FAILED; }

// Initialised by position, so the order must match the members of zaf_io_ops.
const zaf_io_ops mem_io = {mem_read, mem_write, mem_tell, mem_seek, mem_close, mem_flush, mem_stat, mem_mmap};

// An ELF file record of one byte order over a byte vector.
struct elf_file {
  mem_stream stream;
  // Value-initialised, so format_private is null and no backend flag applies unless a test
  // installs a backend, as BackendFlagsWidenAddressesAndZeroPhysicalAddresses does.
  zaf_target_ops target{};
  zaf_file file{};

  explicit elf_file(bool big, uint32_t direction = ZAF_DIRECTION_READ) {
    // Sets just the header accessors, which the ELF record converters use; both byte orders run
    // the same tests through them.
    const zaf_byte_order_set &set = big ? zaf_big_endian_set : zaf_little_endian_set;
    target.target_name = big ? "test-big" : "test-little";
    target.format_flavour = ZAF_FLAVOUR_ELF;
    target.hdr_read_u16 = set.read_u16;
    target.hdr_read_s16 = set.read_s16;
    target.hdr_write_16 = set.write_16;
    target.hdr_read_u32 = set.read_u32;
    target.hdr_read_s32 = set.read_s32;
    target.hdr_write_32 = set.write_32;
    target.hdr_read_u64 = set.read_u64;
    target.hdr_read_s64 = set.read_s64;
    target.hdr_write_64 = set.write_64;
    // This path appears in the warnings, so the expected messages begin with "warning: t.o".
    file.path = "t.o";
    file.target = &target;
    file.io = &mem_io;
    file.stream = &stream;
    file.direction = direction;
    file.arena = chunk_arena_new();
  }
  // The arena is the one thing here that needs explicit release; the stream and the target go away
  // as members.
  ~elf_file() { chunk_arena_free(file.arena); }
  // file holds pointers to this object's own target and stream. A copy would keep pointing at the
  // original's members and free the same arena twice, so copying is ruled out.
  elf_file(const elf_file &) = delete;
  elf_file &operator=(const elf_file &) = delete;
};

std::vector<std::string> &messages = zt::recorded_messages;

// The parameter is the byte order, true for big-endian, and each test hands it to elf_file and to
// the byte helpers.
class ElfcodeTest : public zt::recording_test, public testing::WithParamInterface<bool> {
 protected:
  bool big() const { return GetParam(); }
};

// Runs every ElfcodeTest once for each byte order, with Little or Big in the test's name.
INSTANTIATE_TEST_SUITE_P(ByteOrder, ElfcodeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Big" : "Little"; });

// ---- File header ------------------------------------------------------------------------------

elf32_ext_ehdr header_image(bool big) {
  // Most fields hold different values, so that two fields swapped by a converter are noticed. The
  // entry address has bit 31 set to expose an unwanted sign extension.
  auto ext = image<elf32_ext_ehdr>({{16, 2, 2},
                                    {18, 2, 40},
                                    {20, 4, 1},
                                    {24, 4, 0x80001234},
                                    {28, 4, 52},
                                    {32, 4, 0x1f00},
                                    {36, 4, 0x05000200},
                                    {40, 2, 52},
                                    {42, 2, 32},
                                    {44, 2, 3},
                                    {46, 2, 40},
                                    {48, 2, 21},
                                    {50, 2, 20}},
                                   big);
  // Set apart from the numeric fields because these are single bytes with no byte order. Byte 5
  // names the order, 2 for big and 1 for little, and the nonzero tail shows whether all 16 bytes
  // are carried over.
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1, static_cast<unsigned char>(big ? 2 : 1), 1, 97,
                                   9, 10, 11, 12, 13, 14, 15, 16};
  memcpy(ext.ident, ident, sizeof ident);
  return ext;
}

TEST_P(ElfcodeTest, FileHeaderConvertsFieldByFieldAndBack) {
  elf_file f(big());
  const elf32_ext_ehdr ext = header_image(big());
  elf_hdr_rec h;
  // The pattern makes a field that the reader leaves out show up as garbage and not as a plausible
  // zero.
  memset(&h, 0xa5, sizeof h);
  zaf_elf32_ehdr_in(&f.file, &ext, &h);

  EXPECT_EQ(memcmp(h.ident, ext.ident, 16), 0);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.machine, 40);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.entry, 0x80001234u);  // an address with bit 31 set is not sign-extended
  EXPECT_EQ(h.phoff, 52u);
  EXPECT_EQ(h.shoff, 0x1f00u);
  EXPECT_EQ(h.flags, 0x05000200u);
  EXPECT_EQ(h.ehsize, 52u);
  EXPECT_EQ(h.phentsize, 32u);
  EXPECT_EQ(h.phnum, 3u);
  EXPECT_EQ(h.shentsize, 40u);
  EXPECT_EQ(h.shnum, 21u);
  EXPECT_EQ(h.shstrndx, 20u);

  elf32_ext_ehdr out;
  // A different pattern from the one above, so that bytes the writer skips cannot match the
  // expected image by chance.
  memset(&out, 0x5a, sizeof out);
  zaf_elf32_ehdr_out(&f.file, &h, &out);
  EXPECT_TRUE(same_bytes(out, ext));
}

TEST_P(ElfcodeTest, FileHeaderOutMovesLargeCountsAside) {
  elf_file f(big());
  const elf32_ext_ehdr ext = header_image(big());
  elf_hdr_rec h;
  // The host record is read once; the cases below replace just its three counts.
  zaf_elf32_ehdr_in(&f.file, &ext, &h);

  struct count_case {
    uint32_t phnum, shnum, shstrndx;
    uint64_t want_phnum, want_shnum, want_shstrndx;
  };
  // 0xffff cannot be stored as a program-header count because it is the marker for a count kept
  // elsewhere. Section counts and name-table indexes stop fitting earlier, at 0xff00: the count is
  // then written as 0 and the index as 0xffff.
  const count_case cases[] = {
      {0xfffe, 0xfeff, 0xfeff, 0xfffe, 0xfeff, 0xfeff},  // the largest that fit
      {0xffff, 0xff00, 0xff00, 0xffff, 0, 0xffff},
      {70000, 70000, 69999, 0xffff, 0, 0xffff},
  };
  for (const count_case &c : cases) {
    h.phnum = c.phnum;
    h.shnum = c.shnum;
    h.shstrndx = c.shstrndx;
    elf32_ext_ehdr out;
    zaf_elf32_ehdr_out(&f.file, &h, &out);
    const auto *b = reinterpret_cast<const unsigned char *>(&out);
    EXPECT_EQ(get(b, 44, 2, big()), c.want_phnum) << c.phnum;
    EXPECT_EQ(get(b, 48, 2, big()), c.want_shnum) << c.shnum;
    EXPECT_EQ(get(b, 50, 2, big()), c.want_shstrndx) << c.shstrndx;
    // Moving the counts aside must leave the position of the section table alone.
    EXPECT_EQ(get(b, 32, 4, big()), 0x1f00u);
  }

  // Without a section-header table nothing of it is described.
  f.file.flags |= ZAF_FILE_NO_SECTION_HEADERS;
  elf32_ext_ehdr out;
  zaf_elf32_ehdr_out(&f.file, &h, &out);
  const auto *b = reinterpret_cast<const unsigned char *>(&out);
  EXPECT_EQ(get(b, 32, 4, big()), 0u);
  EXPECT_EQ(get(b, 46, 2, big()), 0u);
  EXPECT_EQ(get(b, 48, 2, big()), 0u);
  EXPECT_EQ(get(b, 50, 2, big()), 0u);
  // The program-header count is not part of the section table, so the 70000 left from the last
  // case still gives the marker.
  EXPECT_EQ(get(b, 44, 2, big()), 0xffffu);
}

// ---- Section and program headers -------------------------------------------------------------------

TEST_P(ElfcodeTest, SectionHeaderConvertsFieldByFieldAndBack) {
  elf_file f(big());
  // link is 7 and info is 9 so that exchanging these neighbours would be seen. The stream is empty
  // and its size therefore unknown, so the section's range is not checked.
  const auto ext = image<elf32_ext_shdr>({{0, 4, 27},
                                          {4, 4, 1},
                                          {8, 4, 0x6},
                                          {12, 4, 0x80000100},
                                          {16, 4, 0x34},
                                          {20, 4, 0x10},
                                          {24, 4, 7},
                                          {28, 4, 9},
                                          {32, 4, 4},
                                          {36, 4, 12}},
                                         big());
  elf_shdr_rec s;
  memset(&s, 0xa5, sizeof s);  // the two pointers must be cleared
  zaf_elf32_shdr_in(&f.file, &ext, &s);

  EXPECT_EQ(s.name, 27u);
  EXPECT_EQ(s.type, 1u);
  EXPECT_EQ(s.flags, 0x6u);
  EXPECT_EQ(s.addr, 0x80000100u);
  EXPECT_EQ(s.offset, 0x34u);
  EXPECT_EQ(s.size, 0x10u);
  EXPECT_EQ(s.link, 7u);
  EXPECT_EQ(s.info, 9u);
  EXPECT_EQ(s.addralign, 4u);
  EXPECT_EQ(s.entsize, 12u);
  EXPECT_EQ(s.section, nullptr);
  EXPECT_EQ(s.contents, nullptr);

  elf32_ext_shdr out;
  // The two host-only pointers have no place in the file; the ten words must fill all 40 bytes of
  // the record.
  memset(&out, 0x5a, sizeof out);
  zaf_elf32_shdr_out(&f.file, &s, &out);
  EXPECT_TRUE(same_bytes(out, ext));
}

TEST_P(ElfcodeTest, SectionPastEndOfFileWarnsOncePerFile) {
  const uint64_t file_size = 0x200;
  struct place {
    uint32_t type;
    uint32_t offset, size;
    bool warns;
  };
  // The end has to be computed in more than 32 bits: 0x10 + 0xfffffff8 is 0x100000008, which cut
  // to 32 bits is 8 and would seem to lie inside the 0x200-byte file.
  const place cases[] = {
      {1, 0x100, 0x100, false},       // ends exactly at the end
      {1, 0x200, 0, false},           // empty, at the end
      {8, 0x1000, 0x1000, false},     // NOBITS occupies no file bytes
      {1, 0x201, 0, true},            // begins past the end
      {1, 0x1f0, 0x20, true},         // runs past the end
      {1, 0x10, 0xfffffff8, true},    // the end wraps in 32 bits
      {1, 0xffffffff, 0xffffffff, true},
  };
  for (const place &c : cases) {
    // A new file for each case, because the warning is given once per file and an earlier one
    // would silence it.
    elf_file f(big());
    f.stream.bytes.resize(file_size);
    messages.clear();
    const auto ext = image<elf32_ext_shdr>({{4, 4, c.type}, {16, 4, c.offset}, {20, 4, c.size}}, big());
    elf_shdr_rec s;
    zaf_elf32_shdr_in(&f.file, &ext, &s);
    // The check only warns; the values are passed on unclipped, so whoever reads the contents must
    // still handle the overrun.
    EXPECT_EQ(s.offset, c.offset);  // kept as read
    EXPECT_EQ(s.size, c.size);
    ASSERT_EQ(messages.size(), c.warns ? 1u : 0u) << c.offset << "+" << c.size;
    if (c.warns) EXPECT_EQ(messages[0], "warning: t.o has a section extending past end of file");

    // However many more there are.
    zaf_elf32_shdr_in(&f.file, &ext, &s);
    zaf_elf32_shdr_in(&f.file, &ext, &s);
    EXPECT_EQ(messages.size(), c.warns ? 1u : 0u);
  }

  // A file of unknown size is not checked.
  elf_file f(big());
  // The range 0x1000 + 0x10 would lie past the end of this empty stream, so the silence shows that
  // no check is made without a size.
  f.stream.size_known = false;
  messages.clear();
  const auto ext = image<elf32_ext_shdr>({{4, 4, 1}, {16, 4, 0x1000}, {20, 4, 0x10}}, big());
  elf_shdr_rec s;
  zaf_elf32_shdr_in(&f.file, &ext, &s);
  EXPECT_TRUE(messages.empty());
}

TEST_P(ElfcodeTest, ProgramHeaderConvertsFieldByFieldAndBack) {
  elf_file f(big());
  // In 32-bit ELF the flags come after the memory size, at offset 24. The virtual and physical
  // addresses differ, as do the file and memory sizes, so that a mix-up in either pair is caught.
  const auto ext = image<elf32_ext_phdr>({{0, 4, 1},
                                          {4, 4, 0x1000},
                                          {8, 4, 0xc0008000},
                                          {12, 4, 0x80008000},
                                          {16, 4, 0x2345},
                                          {20, 4, 0x3456},
                                          {24, 4, 5},
                                          {28, 4, 0x10000}},
                                         big());
  elf_phdr_rec p;
  zaf_elf32_phdr_in(&f.file, &ext, &p);
  EXPECT_EQ(p.type, 1u);
  EXPECT_EQ(p.offset, 0x1000u);
  EXPECT_EQ(p.vaddr, 0xc0008000u);
  EXPECT_EQ(p.paddr, 0x80008000u);
  EXPECT_EQ(p.filesz, 0x2345u);
  EXPECT_EQ(p.memsz, 0x3456u);
  EXPECT_EQ(p.flags, 5u);
  EXPECT_EQ(p.align, 0x10000u);

  elf32_ext_phdr out;
  memset(&out, 0x5a, sizeof out);
  // Without a backend the physical address is written as it is; the flag that zeroes it is tested
  // further down.
  zaf_elf32_phdr_out(&f.file, &p, &out);
  EXPECT_TRUE(same_bytes(out, ext));
}

// ---- Symbols ------------------------------------------------------------------------------------

elf32_ext_sym symbol_image(uint32_t shndx, bool big) {
  // The value has bit 31 set, which shows whether it is sign-extended; the tests vary just the
  // section index.
  return image<elf32_ext_sym>(
      {{0, 4, 0x11}, {4, 4, 0x80000001}, {8, 4, 0x40}, {12, 1, 0x12}, {13, 1, 0x03}, {14, 2, shndx}}, big);
}

TEST_P(ElfcodeTest, SymbolSectionIndexesConvertAndRestore) {
  elf_file f(big());
  struct index_case {
    uint32_t external;
    int32_t held;
  };
  // Reserved 16-bit indexes from 0xff00 up are held as negative numbers by subtracting 0x10000:
  // 0xff00 becomes -256, 0xfff1 becomes -15 and 0xfffe becomes -2. This keeps them apart from real
  // sections with the same number in large files.
  const index_case cases[] = {
      {0, 0}, {5, 5}, {0xfeff, 0xfeff}, {0xff00, -256}, {SHN_ABS, -15}, {SHN_COMMON, -14}, {0xfffe, -2},
  };
  // Ties the library's held constants to the numbers used in the table above.
  static_assert(ELF_HELD_SHN_ABS == -15 && ELF_HELD_SHN_COMMON == -14);
  for (const index_case &c : cases) {
    const elf32_ext_sym ext = symbol_image(c.external, big());
    elf_sym_rec sym;
    memset(&sym, 0xa5, sizeof sym);
    ASSERT_TRUE(zaf_elf32_symbol_in(&f.file, &ext, nullptr, &sym)) << c.external;
    EXPECT_EQ(sym.name, 0x11u);
    EXPECT_EQ(sym.value, 0x80000001u);
    EXPECT_EQ(sym.size, 0x40u);
    EXPECT_EQ(sym.info, 0x12);
    EXPECT_EQ(sym.other, 0x03);
    // This byte has no counterpart in the file, so the reader has to clear it.
    EXPECT_EQ(sym.target_byte, 0);
    EXPECT_EQ(sym.shndx, c.held) << c.external;

    elf32_ext_sym out;
    elf32_ext_shndx word;
    // Four equal bytes, so the check below may read the word in either order.
    memset(&word, 0x77, sizeof word);
    zaf_elf32_swap_symbol_out(&f.file, &sym, &out, &word);
    EXPECT_TRUE(same_bytes(out, ext)) << c.external;
    EXPECT_EQ(get(word.index, 0, 4, false), 0x77777777u);  // not an extended index: left alone
  }
}

TEST_P(ElfcodeTest, SymbolExtendedIndexesUseTheExtensionWord) {
  elf_file f(big());
  const elf32_ext_sym ext = symbol_image(SHN_XINDEX, big());
  // The 16-bit field of the symbol holds just the marker SHN_XINDEX; the real index, 70000, comes
  // from this 32-bit word.
  const auto word = image<elf32_ext_shndx>({{0, 4, 70000}}, big());
  elf_sym_rec sym;
  ASSERT_TRUE(zaf_elf32_symbol_in(&f.file, &ext, &word, &sym));
  EXPECT_EQ(sym.shndx, 70000);
  // Without the extension table the symbol cannot be read.
  EXPECT_FALSE(zaf_elf32_symbol_in(&f.file, &ext, nullptr, &sym));

  // Ordinary indexes from 0xff00 up go to the extension word.
  for (int32_t index : {70000, 0xff00, static_cast<int32_t>(0xfffffeff)}) {
    sym.shndx = index;
    elf32_ext_sym out;
    elf32_ext_shndx out_word;
    zaf_elf32_swap_symbol_out(&f.file, &sym, &out, &out_word);
    EXPECT_EQ(get(reinterpret_cast<const unsigned char *>(&out), 14, 2, big()), SHN_XINDEX);
    // The word keeps the full 32 bits, compared as unsigned so that the negative case matches
    // 0xfffffeff.
    EXPECT_EQ(get(out_word.index, 0, 4, big()), static_cast<uint32_t>(index));
  }
}

TEST_P(ElfcodeTest, SymbolWithLargeIndexAndNoExtensionWordIsAnInternalError) {
  elf_file f(big());
  elf_sym_rec sym{};
  // 70000 does not fit the 16-bit field, and the call below passes null in place of the extension
  // word, so the index has nowhere to go.
  sym.shndx = 70000;
  elf32_ext_sym out;
  // The call runs in a child process, which must exit with status 1 and print the message on
  // stderr. The pattern leaves the line number open so that the library source can move.
  EXPECT_EXIT(zaf_elf32_swap_symbol_out(&f.file, &sym, &out, nullptr), testing::ExitedWithCode(1),
              "prog: ZAF .* internal error, aborting at elfcode:[0-9]+ in zaf_elf32_swap_symbol_out\n"
              "Please report this bug.");
}

TEST_P(ElfcodeTest, BackendFlagsWidenAddressesAndZeroPhysicalAddresses) {
  // In these images the addresses have bit 31 set, and so do the offsets and file sizes tested
  // beside them. The rows can then show that widening touches addresses and nothing else.
  const elf32_ext_ehdr ehdr = header_image(big());
  const auto shdr = image<elf32_ext_shdr>({{4, 4, 1}, {12, 4, 0x80000100}, {16, 4, 0x80000000}}, big());
  const auto phdr = image<elf32_ext_phdr>(
      {{0, 4, 1}, {4, 4, 0x80000000}, {8, 4, 0xc0008000}, {12, 4, 0x90008000}, {16, 4, 0x80000000}}, big());
  const elf32_ext_sym sym = symbol_image(1, big());
  // The bits that sign extension adds to a 32-bit address with bit 31 set: 0x80001234 becomes
  // 0xffffffff80001234.
  const uint64_t high = 0xffffffff00000000;
  struct row {
    uint32_t flags;
    bool widened, paddr_zero;
  };
  // The last row sets every bit except the two under test and expects the plain behaviour, so no
  // other flag may cause either effect.
  const row rows[] = {
      {0, false, false},
      {ELF_BACKEND_SIGN_EXTEND_VMA, true, false},
      {ELF_BACKEND_PHDR_PADDR_ZERO, false, true},
      {ELF_BACKEND_SIGN_EXTEND_VMA | ELF_BACKEND_PHDR_PADDR_ZERO, true, true},
      {~(ELF_BACKEND_SIGN_EXTEND_VMA | ELF_BACKEND_PHDR_PADDR_ZERO), false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.flags);
    elf_file f(big());
    elf_backend_ops backend{};
    backend.flags = r.flags;
    // Replaces the null backend that elf_file leaves, which is how the converters reach the flags.
    f.target.format_private = &backend;
    EXPECT_EQ(_zaf_elf_sign_extend_vma(&f.file), r.widened);
    EXPECT_EQ(_zaf_elf_phdr_paddr_zero(&f.file), r.paddr_zero);
    // The address expectations below combine this with the 32-bit value, so one expression serves
    // the widened and the plain rows.
    const uint64_t extension = r.widened ? high : 0;

    elf_hdr_rec h;
    zaf_elf32_ehdr_in(&f.file, &ehdr, &h);
    EXPECT_EQ(h.entry, extension | 0x80001234);
    EXPECT_EQ(h.flags, 0x05000200u);  // not an address
    elf_shdr_rec s;
    zaf_elf32_shdr_in(&f.file, &shdr, &s);
    EXPECT_EQ(s.addr, extension | 0x80000100);
    // Has bit 31 set like the address above, but as a file offset it must stay positive in every
    // row.
    EXPECT_EQ(s.offset, 0x80000000u);
    elf_phdr_rec p;
    zaf_elf32_phdr_in(&f.file, &phdr, &p);
    EXPECT_EQ(p.vaddr, extension | 0xc0008000);
    EXPECT_EQ(p.paddr, extension | 0x90008000);
    EXPECT_EQ(p.offset, 0x80000000u);
    EXPECT_EQ(p.filesz, 0x80000000u);
    elf_sym_rec y;
    ASSERT_TRUE(zaf_elf32_symbol_in(&f.file, &sym, nullptr, &y));
    EXPECT_EQ(y.value, extension | 0x80000001);

    // Written back, addresses keep their low 32 bits; the physical address
    // goes only when the backend asks for it.
    elf32_ext_ehdr ehdr_out;
    // Widening has to be undone on output: the upper half is dropped, so the record equals the
    // input bytes whatever the flags.
    zaf_elf32_ehdr_out(&f.file, &h, &ehdr_out);
    EXPECT_TRUE(same_bytes(ehdr_out, ehdr));
    elf32_ext_phdr phdr_out;
    zaf_elf32_phdr_out(&f.file, &p, &phdr_out);
    const auto *b = reinterpret_cast<const unsigned char *>(&phdr_out);
    EXPECT_EQ(get(b, 8, 4, big()), 0xc0008000u);
    EXPECT_EQ(get(b, 12, 4, big()), r.paddr_zero ? 0u : 0x90008000u);
    // The file size has bit 31 set as well and goes out unchanged, even in the rows that zero the
    // physical address before it.
    EXPECT_EQ(get(b, 16, 4, big()), 0x80000000u);
  }
}

// ---- Relocations and dynamic entries ------------------------------------------------------------

TEST_P(ElfcodeTest, RelocationsConvertFieldByFieldAndBack) {
  elf_file f(big());
  // The info word packs the symbol index above an 8-bit type: 0x00012302 is symbol 0x123 with type
  // 2.
  const auto rel = image<elf32_ext_rel>({{0, 4, 0x8000}, {4, 4, 0x00012302}}, big());
  const auto rela = image<elf32_ext_rela>({{0, 4, 0x8004}, {4, 4, 0x0004561c}, {8, 4, 0xfffffffc}}, big());

  elf_rel_rec r;
  // A record without an addend must reset the host field to 0. A stale 99 left here would be added
  // to the relocation later.
  r.addend = 99;
  zaf_elf32_rel_in(&f.file, &rel, &r);
  EXPECT_EQ(r.offset, 0x8000u);
  EXPECT_EQ(r.info, 0x00012302u);
  EXPECT_EQ(r.addend, 0);
  EXPECT_EQ(zaf_elf32_reloc_symbol(r.info), 0x123u);
  elf32_ext_rel rel_out;
  zaf_elf32_rel_out(&f.file, &r, &rel_out);
  EXPECT_TRUE(same_bytes(rel_out, rel));

  zaf_elf32_rela_in(&f.file, &rela, &r);
  EXPECT_EQ(r.offset, 0x8004u);
  EXPECT_EQ(r.info, 0x0004561cu);
  // The addend is the signed field of the record: 0xfffffffc must become -4 and not 4294967292.
  EXPECT_EQ(r.addend, -4);
  elf32_ext_rela rela_out;
  zaf_elf32_rela_out(&f.file, &r, &rela_out);
  EXPECT_TRUE(same_bytes(rela_out, rela));

  // 0x456 shifted left by 8 plus 0x1c gives 0x4561c.
  static_assert(zaf_elf32_reloc_info(0x456, 0x1c) == 0x4561c);
  static_assert(zaf_elf32_reloc_info(0x456, 0x31c) == 0x4561c);  // the type keeps its low byte
  // Symbol indexes have 24 bits, so 0xffffff is the largest that the info word can hold.
  static_assert(zaf_elf32_reloc_symbol(0xffffff02) == 0xffffff);
}

TEST_P(ElfcodeTest, DynamicEntriesConvertWithUnsignedTags) {
  elf_file f(big());
  // Both words have bit 31 set, to show that neither is sign-extended.
  const auto ext = image<elf32_ext_dyn>({{0, 4, 0x80000001}, {4, 4, 0xfffffff0}}, big());
  elf_dyn_rec d;
  zaf_elf32_dyn_in(&f.file, &ext, &d);
  // A sign-extended tag would be negative here and would no longer equal the unsigned number.
  EXPECT_EQ(d.tag, 0x80000001);
  EXPECT_EQ(d.value, 0xfffffff0u);
  elf32_ext_dyn out;
  zaf_elf32_dyn_out(&f.file, &d, &out);
  EXPECT_TRUE(same_bytes(out, ext));
}

// ---- Writers ------------------------------------------------------------------------------------------

TEST_P(ElfcodeTest, ProgramHeadersAreWrittenAtThePosition) {
  elf_file f(big(), ZAF_DIRECTION_WRITE);
  elf_phdr_rec headers[3] = {};
  // The type, address and alignment differ from one another, and the first two also change with i,
  // so a record in the wrong slot is noticed.
  for (uint64_t i = 0; i < 3; i++) {
    headers[i].type = i + 1;
    headers[i].vaddr = 0x1000 * (i + 1);
    headers[i].align = 4;
  }
  // The writer takes no offset and starts where the file stands, so the caller has to seek first;
  // 52 is the place right after the file header.
  ASSERT_EQ(zaf_io_seek(&f.file, 52, SEEK_SET), 0);
  EXPECT_EQ(zaf_elf32_write_program_headers(&f.file, headers, 3), 0);
  // 52 + 96 is 148 bytes. The first 52 are zeros from mem_write's growth, since no file header was
  // written.
  ASSERT_EQ(f.stream.bytes.size(), 52u + 3 * 32);
  for (unsigned i = 0; i < 3; i++) {
    const unsigned char *at = f.stream.bytes.data() + 52 + 32 * i;
    EXPECT_EQ(get(at, 0, 4, big()), i + 1u);
    EXPECT_EQ(get(at, 8, 4, big()), 0x1000u * (i + 1));
    EXPECT_EQ(get(at, 28, 4, big()), 4u);
  }

  // The first short write ends the loop.
  elf_file g(big(), ZAF_DIRECTION_WRITE);
  // The first header takes bytes 0 to 31 and the second is cut after 8, so the call must return -1
  // and leave 40 bytes.
  g.stream.write_limit = 40;
  EXPECT_EQ(zaf_elf32_write_program_headers(&g.file, headers, 3), -1);
  EXPECT_EQ(g.stream.bytes.size(), 40u);
}

// A header and section-header array as an output holds them.
struct output_tables {
  elf_hdr_rec header{};
  std::vector<elf_shdr_rec> records;
  // These point into records, so records must not be resized after construction. It has its final
  // size before the constructor fills the pointers.
  std::vector<elf_shdr_rec *> pointers;

  // count is the number of table entries and distinct the number of real records behind them.
  // distinct must be at least 1, because surplus entries use record distinct - 1.
  output_tables(uint32_t count, uint32_t distinct) : records(distinct), pointers(count) {
    header.ident[0] = 0x7f;
    header.type = 1;
    header.ehsize = 52;
    header.shentsize = 40;
    header.shnum = count;
    // Leaves 12 unused bytes after the 52-byte file header, so a table written right behind the
    // header and not at shoff would be seen.
    header.shoff = 0x40;
    for (uint32_t i = 0; i < distinct; i++) {
      records[i].name = i;
      // Record 0 gets type 0, as the null section header has; the others get type 1.
      records[i].type = i == 0 ? 0 : 1;
    }
    // Beyond the distinct records every entry shares the last one.
    for (uint32_t i = 0; i < count; i++) pointers[i] = &records[i < distinct ? i : distinct - 1];
  }
};

TEST_P(ElfcodeTest, HeadersAndSectionTableAreWritten) {
  elf_file f(big(), ZAF_DIRECTION_WRITE);
  output_tables t(3, 3);
  t.header.shstrndx = 2;
  // A value that only the third header holds, to be found again at its place in the output.
  t.records[2].offset = 0x30;
  ASSERT_TRUE(_zaf_elf32_write_header_table(&f.file, &t.header, t.pointers.data()));

  const unsigned char *b = f.stream.bytes.data();
  ASSERT_EQ(f.stream.bytes.size(), 0x40u + 3 * 40);
  EXPECT_EQ(b[0], 0x7f);
  EXPECT_EQ(get(b, 48, 2, big()), 3u);
  EXPECT_EQ(get(b, 50, 2, big()), 2u);
  // The offset field is 16 bytes into the third header, at byte 0x40 + 80 + 16, or 160.
  EXPECT_EQ(get(b, 0x40 + 40 * 2 + 16, 4, big()), 0x30u);
  // Small counts leave header 0 alone.
  EXPECT_EQ(t.records[0].size, 0u);
  EXPECT_EQ(t.records[0].link, 0u);
  EXPECT_EQ(t.records[0].info, 0u);
}

TEST_P(ElfcodeTest, LargeCountsGoToSectionHeaderZero) {
  elf_file f(big(), ZAF_DIRECTION_WRITE);
  const uint32_t count = 0xff00;  // the first count that does not fit
  // Two records are the least that work here: with one, the counts placed in header 0 would appear
  // in every entry. Sharing the second record avoids building 65279 of them.
  output_tables t(count, 2);
  t.header.shstrndx = 0xff05;
  t.header.phnum = 70000;
  ASSERT_TRUE(_zaf_elf32_write_header_table(&f.file, &t.header, t.pointers.data()));

  const unsigned char *b = f.stream.bytes.data();
  // 65280 headers of 40 bytes after 0x40 make 2611264 bytes.
  ASSERT_EQ(f.stream.bytes.size(), 0x40u + uint64_t{count} * 40);
  // The file header keeps only the markers 0xffff, 0 and 0xffff; the true numbers are in the size,
  // link and info of section header 0, checked next.
  EXPECT_EQ(get(b, 44, 2, big()), 0xffffu);
  EXPECT_EQ(get(b, 48, 2, big()), 0u);
  EXPECT_EQ(get(b, 50, 2, big()), 0xffffu);
  const unsigned char *zero = b + 0x40;
  EXPECT_EQ(get(zero, 20, 4, big()), count);   // size
  EXPECT_EQ(get(zero, 24, 4, big()), 0xff05u);  // link
  EXPECT_EQ(get(zero, 28, 4, big()), 70000u);   // info
  // The rest of the table is there too.
  EXPECT_EQ(get(b + 0x40 + uint64_t{count - 1} * 40, 4, 4, big()), 1u);
}

TEST_P(ElfcodeTest, LargeCountsWithoutSectionHeaderZero) {
  // No sections: there is no header 0 to take the program-header count.
  elf_file f(big(), ZAF_DIRECTION_WRITE);
  // The pointer list is empty and null is passed below. The one record is there to show that the
  // writer leaves it alone.
  output_tables t(0, 1);
  t.header.phnum = 70000;
  ASSERT_TRUE(_zaf_elf32_write_header_table(&f.file, &t.header, nullptr));
  // The file ends after its header, although shoff is 0x40: with no sections, nothing is written
  // there.
  ASSERT_EQ(f.stream.bytes.size(), 52u);
  EXPECT_EQ(get(f.stream.bytes.data(), 44, 2, big()), 0xffffu);
  EXPECT_EQ(t.records[0].info, 0u);

  // No section-header table: only the file header is written.
  elf_file g(big(), ZAF_DIRECTION_WRITE);
  g.file.flags |= ZAF_FILE_NO_SECTION_HEADERS;
  // 0xff00 sections would normally send the count to header 0. The flag takes precedence, so the
  // records in memory must stay unchanged as well.
  output_tables u(0xff00, 2);
  u.header.phnum = 70000;
  ASSERT_TRUE(_zaf_elf32_write_header_table(&g.file, &u.header, u.pointers.data()));
  EXPECT_EQ(g.stream.bytes.size(), 52u);
  EXPECT_EQ(get(g.stream.bytes.data(), 48, 2, big()), 0u);
  EXPECT_EQ(u.records[0].size, 0u);
  EXPECT_EQ(u.records[0].info, 0u);
}

TEST_P(ElfcodeTest, ShortWritesFailTheHeaderWriter) {
  // Each limit is one byte too small: 51 for the 52-byte file header, and 0x40 + 79 for a table of
  // two 40-byte headers. Together they cover a failure at either stage.
  for (uint64_t limit : {uint64_t{51}, uint64_t{0x40 + 79}}) {
    elf_file f(big(), ZAF_DIRECTION_WRITE);
    f.stream.write_limit = limit;
    output_tables t(2, 2);
    EXPECT_FALSE(_zaf_elf32_write_header_table(&f.file, &t.header, t.pointers.data())) << limit;
  }
}

TEST_P(ElfcodeTest, ClassHeaderWriterWritesTheFilesOwnHeaders) {
  // The file header and section headers kept in the file's ELF data.
  for (bool without_table : {false, true}) {
    SCOPED_TRACE(without_table ? "no section headers" : "section headers");
    // Both files below are written from the same records, so any difference in their bytes comes
    // from the path taken and not from the input.
    output_tables t(3, 3);
    t.header.shstrndx = 2;
    t.header.phnum = 70000;
    t.records[1].size = 0x24;
    elf_file direct(big(), ZAF_DIRECTION_WRITE);
    elf_file through_data(big(), ZAF_DIRECTION_WRITE);
    if (without_table) {
      direct.file.flags |= ZAF_FILE_NO_SECTION_HEADERS;
      through_data.file.flags |= ZAF_FILE_NO_SECTION_HEADERS;
    }
    // The reference output, made by passing the header and the pointers directly. The second
    // writer has to find the same two things in the file's ELF data.
    ASSERT_TRUE(_zaf_elf32_write_header_table(&direct.file, &t.header, t.pointers.data()));

    elf_file_data data{};
    data.header = t.header;
    data.section_headers = t.pointers.data();
    // The file borrows data, a local variable; elf_file's destructor frees just the arena.
    through_data.file.format_data = &data;
    // Called through the class record, as a backend would do it, so the table entry is tested
    // together with the function.
    ASSERT_TRUE(zaf_elf32_class_ops.write_headers(&through_data.file));
    EXPECT_EQ(through_data.stream.bytes, direct.stream.bytes);
    EXPECT_EQ(through_data.stream.bytes.size(), without_table ? 52u : 0x40u + 3 * 40);
    EXPECT_EQ(get(through_data.stream.bytes.data(), 44, 2, big()), 0xffffu);
  }

  // A short write fails it.
  elf_file f(big(), ZAF_DIRECTION_WRITE);
  // One byte short of the complete table, so the file header goes out and the failure must be
  // passed up from the section headers.
  f.stream.write_limit = 0x40 + 79;
  output_tables t(2, 2);
  elf_file_data data{};
  data.header = t.header;
  data.section_headers = t.pointers.data();
  f.file.format_data = &data;
  EXPECT_FALSE(zaf_elf32_write_headers(&f.file));
}

// ---- Content checksum -----------------------------------------------------------------------------------

constexpr uint32_t PROGBITS = 1, NOBITS = 8;

// What the checksum callback received, run by run.
struct feed {
  // The runs joined together, to compare the content of the walk; the lengths in runs record how
  // it was divided into calls.
  std::string bytes;
  std::vector<size_t> runs;
};

void collect(const void *data, size_t length, void *argument) {
  // argument is the feed that the test handed to the walk, passed through unchanged.
  auto *f = static_cast<feed *>(argument);
  f->bytes.append(static_cast<const char *>(data), length);
  f->runs.push_back(length);
}

// What the walk should feed for an image read into file: the file header
// with phoff and shoff 0, the program headers, then each section header
// with offset 0 and, unless it is SHT_NOBITS, the section's bytes when the
// library read its contents with the header or made a section of it.
std::string expected_feed(const std::string &image, const zaf_file *file, std::vector<std::string> *fed_names) {
  // Parses the image with the test's own reader, so the expected bytes do not depend on the
  // converters under test. file must already be detected, because the choice of contents below
  // asks what the library loaded.
  zt::elf32_headers h = zt::read_elf32(image);
  std::string out = image.substr(0, 52);
  // Positions are zeroed so that the checksum does not depend on where the tables lie: offset 28
  // holds phoff and offset 32 holds shoff.
  zt::put_u32(out, 28, 0, h.big);
  zt::put_u32(out, 32, 0, h.big);
  for (size_t i = 0; i < h.segments.size(); i++) out += image.substr(h.phoff + 32 * i, 32);
  for (uint32_t i = 0; i < h.sections.size(); i++) {
    const zt::elf32_section &s = h.sections[i];
    std::string header = image.substr(h.shoff + size_t{40} * i, 40);
    // The section's own file offset, 16 bytes into its header, is cleared for the same reason.
    zt::put_u32(header, 16, 0, h.big);
    out += header;
    if (s.type == NOBITS) continue;
    // Passes over contents that the library neither holds nor turned into a section. The header
    // has been added by then, so a change in such a section's size still counts.
    if (!zaf_elf_section_by_index(file, i) && !zaf_elf_section_header(file, i)->contents) continue;
    out += image.substr(s.offset, s.size);
    // Lets the caller check by name which contents were included.
    fed_names->push_back(s.name);
  }
  return out;
}

class ElfChecksum : public zt::zaf_test {};

TEST_F(ElfChecksum, RealFilesAreFedHeadersWithoutPositionsAndTheirContents) {
  struct fixture_case {
    const char *name;
    const char *target;
    const char *fed;      // sections whose bytes must be fed
    const char *not_fed;  // sections whose bytes must not be
  };
  // The last two columns are written out by hand. expected_feed asks the library which sections
  // were loaded, so these names guard against both sides agreeing on a wrong choice.
  const fixture_case cases[] = {
      {"demo-le.o", "elf32-littlearm", ".text", ".symtab"},
      {"demo-be.o", "elf32-bigarm", ".strtab", ".rel.text"},
      {"demo-be.elf", "elf32-bigarm", ".text", ".symtab"},
      {"groups-le.o", "elf32-little", ".group", ".symtab"},
  };
  for (const fixture_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = zt::fixture_bytes(c.name);
    zt::image_file f(bytes, c.target);
    ASSERT_EQ(f.detect(), c.target);
    zaf_file *file = f.get();
    std::vector<std::string> fed_names;
    // Has to follow detection, which creates the sections that expected_feed looks up.
    const std::string want = expected_feed(bytes, file, &fed_names);
    EXPECT_NE(std::find(fed_names.begin(), fed_names.end(), c.fed), fed_names.end());
    EXPECT_EQ(std::find(fed_names.begin(), fed_names.end(), c.not_fed), fed_names.end());

    // Through the backend's class record, twice: contents read for the
    // walk are released, so a second walk reads them again.
    for (int pass = 0; pass < 2; pass++) {
      feed got;
      EXPECT_TRUE(zaf_elf_backend(file)->class_ops->checksum_contents(file, collect, &got));
      // The sizes are compared first, and the contents then as a plain truth value, so that a
      // failure does not print the whole binary file.
      EXPECT_EQ(got.bytes.size(), want.size());
      EXPECT_TRUE(got.bytes == want) << pass;
      EXPECT_EQ(got.runs[0], 52u);
    }
  }
}

TEST_F(ElfChecksum, SectionContentsHeldInMemoryAndNobitsSections) {
  // No segments are added, so the feed goes straight from the file header to the section headers.
  zt::elf32_builder b(false, 1, 3);
  b.add(".text", PROGBITS, 0x6, "abcdefgh", 0, 0, 4);
  b.add(".bss", NOBITS, 0x3, "", 0, 0, 4, 0, 0, 0x100);
  const std::string image = b.build();
  zt::image_file f(image, "elf32-little");
  ASSERT_EQ(f.detect(), "elf32-little");
  zaf_file *file = f.get();
  zaf_sect *text = zaf_find_section(file, ".text");
  ASSERT_NE(text, nullptr);
  const size_t after_text_header = 52 + 2 * 40;  // the file header, section headers 0 and 1

  // Read from the file; the section no longer counts as held in memory.
  text->flags |= ZAF_SECT_MEMORY;
  feed from_file;
  ASSERT_TRUE(zaf_elf32_checksum_contents(file, collect, &from_file));
  EXPECT_EQ(from_file.bytes.substr(after_text_header, 8), "abcdefgh");
  EXPECT_FALSE(text->flags & ZAF_SECT_MEMORY);
  EXPECT_EQ(text->contents, nullptr);
  // The NOBITS header is followed directly by the next header.
  const size_t names_size = zt::read_elf32(image).sections.back().size;
  // In order: the file header, the null header, the .text header and its 8 bytes, the .bss header,
  // the name-table header and the names.
  EXPECT_EQ(from_file.runs, (std::vector<size_t>{52, 40, 40, 8, 40, 40, names_size}));

  // Contents the section holds are fed as they are, never beyond the
  // section's size, and stay the section's.
  auto *held = static_cast<unsigned char *>(malloc(4));
  // The buffer is exactly as long as the size set below, and its text differs from the file's, so
  // the feed shows which source was used.
  memcpy(held, "WXYZ", 4);
  text->contents = held;
  text->size = 4;
  feed from_memory;
  ASSERT_TRUE(zaf_elf32_checksum_contents(file, collect, &from_memory));
  EXPECT_EQ(from_memory.bytes.substr(after_text_header, 4), "WXYZ");
  // Run 3 is the contents of .text, after the file header and two section headers. It is 4 bytes
  // long although the header in the file still says 8.
  EXPECT_EQ(from_memory.runs[3], 4u);
  EXPECT_EQ(text->contents, held);
  // Takes the buffer back and restores the size before the file is closed, so that the library is
  // not left with a pointer to memory freed here.
  text->contents = nullptr;
  text->size = 8;
  free(held);
}

// ---- The class record ------------------------------------------------------------------------------------

TEST(ElfClassOps, Elf32RecordHoldsTheSizesAndConverters) {
  const elf_class_ops &c = zaf_elf32_class_ops;
  // Listed in the same order as want below; a failure prints the position in this list.
  const unsigned sizes[] = {c.ehdr_size, c.phdr_size, c.shdr_size, c.rel_size, c.rela_size,
                            c.sym_size,  c.dyn_size,  c.note_size, c.hash_entry_size};
  const unsigned want[] = {52, 32, 40, 8, 12, 16, 8, 13, 4};
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(sizes[i], want[i]) << i;
  EXPECT_EQ(c.relocs_per_ext_reloc, 1);
  EXPECT_EQ(c.arch_bits, 32);
  EXPECT_EQ(c.log_file_align, 2);
  EXPECT_EQ(c.elf_class, 1);
  EXPECT_EQ(c.elf_version, 1);
  // The function entries are compared by address: callers go through this record, so an entry
  // pointing to another converter would go unnoticed by tests that call the functions directly.
  EXPECT_EQ(c.write_program_headers, zaf_elf32_write_program_headers);
  EXPECT_EQ(c.write_headers, zaf_elf32_write_headers);
  EXPECT_EQ(c.checksum_contents, zaf_elf32_checksum_contents);
  EXPECT_EQ(c.symbol_in, zaf_elf32_symbol_in);
  EXPECT_EQ(c.symbol_out, zaf_elf32_swap_symbol_out);
  EXPECT_EQ(c.rel_in, zaf_elf32_rel_in);
  EXPECT_EQ(c.rela_out, zaf_elf32_rela_out);
  EXPECT_EQ(c.dyn_in, zaf_elf32_dyn_in);
}

}  // namespace
