// Compressed sections: both headers recognised, decompression on read when
// a file is opened with it (and the ".zdebug" names restored on request),
// the plain ".debug_str" that happens to begin with "ZLIB", invalid ELF
// headers, concatenated zlib streams, compression for output in each form
// read back through a new file, incompressible contents, the conversion
// between the ELF classes, the mode names, and sizes from damaged files
// that must set no memory aside.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/archive_image.h"
#include "lib/zaf/elf/elf_support.h"

namespace {

using zt::elf32_builder;
using zt::image_file;
using zt::recorded_messages;

constexpr uint32_t PROGBITS = 1;
// Flag bit SHF_COMPRESSED: the contents start with an ELF compression header. Sections using the
// "ZLIB" header are built with flags 0, so only their leading bytes mark them.
constexpr uint32_t COMPRESSED = 0x800;

using CompressTest = zt::recording_test;

// Each line carries the offset at which it starts, so the text compresses well yet no two full
// lines are equal, and a chunk written to the wrong place shows in a comparison. The last line is
// cut to give exactly n bytes.
std::string plain_text(size_t n) {
  std::string s;
  while (s.size() < n) s += "int main(void) { return counter++; } /* line " + std::to_string(s.size()) + " */\n";
  s.resize(n);
  return s;
}

// Takes the low byte of each state of a 32-bit xorshift generator with a fixed seed, so the bytes
// repeat from run to run but leave a compressor nothing to shorten.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero: xorshift maps zero to itself, and the result would be a run of zero
  // bytes, which compresses very well.
  uint32_t x = 2463534242u;
  for (char &c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string zlib_of(const std::string &plain) {
  // n goes in as the room available, the worst case for this input, and comes back from compress()
  // as the length written; the resize below depends on that second value.
  uLongf n = compressBound(plain.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(plain.data()),
                     plain.size()),
            Z_OK);
  out.resize(n);
  return out;
}

std::string zstd_of(const std::string &plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  // The result is either a length or an error code in the same size_t, hence the ZSTD_isError
  // check before it is used as a length.
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string le32(uint32_t v) { return zt::ar::le32(v); }

// ELF32 compression header (little-endian) and the "ZLIB" header.
std::string elf_header(uint32_t type, uint32_t size, uint32_t align) { return le32(type) + le32(size) + le32(align); }
// Four letters and a big-endian 64-bit size make 12 bytes, the same length as the ELF32 header
// above. A size of 1000 ends in the bytes 03 e8.
std::string zlib_header(uint64_t size) { return "ZLIB" + zt::ar::be(size, 8); }

// A little-endian relocatable file holding one section.
std::string image_with(const std::string &name, uint32_t flags, const std::string &data, uint32_t align = 1) {
  // The align given here is the section's own alignment, separate from the one written inside an
  // ELF compression header.
  elf32_builder b;
  b.add(name, PROGBITS, flags, data, 0, 0, align);
  return b.build();
}

// The image opened with the given file flags (and restore bit) and
// detected as an object.
std::unique_ptr<image_file> open_with(const std::string &image, uint32_t flags, bool restore = false,
                                      bool known_size = true) {
  // The flags and the restore bit have to be in place before detect(): names, sizes and
  // compress_status are settled while the file is detected, and the tests look at them straight
  // afterwards.
  auto file = std::make_unique<image_file>(image, nullptr, known_size);
  file->get()->flags |= flags;
  file->get()->restore_zdebug_names = restore;
  EXPECT_NE(file->detect(), "");
  return file;
}

// Returns the contents as the library hands them out, decompressed or as stored depending on the
// section's state. The buffer belongs to the caller and is released with free(). A failed read
// gives "<failed>", which matches none of the expected contents.
std::string contents_of(zaf_file *file, zaf_sect *section) {
  unsigned char *bytes = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &bytes)) return "<failed>";
  // A null buffer after a successful call counts as empty, whatever size the section states.
  std::string out(reinterpret_cast<char *>(bytes), bytes ? section->size : 0);
  free(bytes);
  return out;
}

// Returns the first section flagged as debugging, which finds it whether or not opening has
// renamed it. The result is null when there is none, for instance in an image that holds just
// ".text".
zaf_sect *only_debug_section(zaf_file *file) {
  for (zaf_sect *s = file->sections; s; s = s->next)
    if (s->flags & ZAF_SECT_DEBUG) return s;
  return nullptr;
}

// ---- Recognition and decompression on read ----------------------------------------------------

TEST_F(CompressTest, CompressedSectionsReadBackWhole) {
  std::string plain = plain_text(1000);
  struct {
    const char *what, *name;
    uint32_t flags;
    std::string data;
    bool restore;
    const char *read_as;
    // Expected compress_status: 0 is read as stored, 1 compressed for output, 2 zlib to be
    // decompressed on read, 3 the same for zstd.
    uint32_t status;
  } cases[] = {
      {"ZLIB header", ".zdebug_info", 0, zlib_header(1000) + zlib_of(plain), false, ".zdebug_info", 2},
      {"ZLIB header, names restored", ".zdebug_info", 0, zlib_header(1000) + zlib_of(plain), true, ".debug_info", 2},
      {"ELF header, zlib", ".debug_info", COMPRESSED, elf_header(1, 1000, 1) + zlib_of(plain), true, ".debug_info", 2},
      {"ELF header, zstd", ".debug_line", COMPRESSED, elf_header(2, 1000, 4) + zstd_of(plain), false, ".debug_line",
       3},
      {"two zlib streams", ".zdebug_str", 0, zlib_header(1000) + zlib_of(plain.substr(0, 300)) + zlib_of(plain.substr(300)),
       false, ".zdebug_str", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto file = open_with(image_with(c.name, c.flags, c.data), ZAF_FILE_DECOMPRESS, c.restore);
    zaf_sect *s = only_debug_section(file->get());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, c.read_as);
    // A restored name must also reach the lookup by name, not just the section's own name field.
    EXPECT_EQ(zaf_find_section(file->get(), c.read_as), s);
    EXPECT_EQ(s->compress_status, c.status);
    EXPECT_EQ(s->size, 1000u);
    // After opening, size is the decompressed length while compressed_size keeps the stored one,
    // including the 12 header bytes.
    EXPECT_EQ(s->compressed_size, c.data.size());
    EXPECT_EQ(contents_of(file->get(), s), plain);
  }
}

// The restore bit is set here but ZAF_FILE_DECOMPRESS is not, which shows that the bit alone
// renames nothing.
TEST_F(CompressTest, WithoutDecompressionSectionsStayAsStored) {
  std::string data = zlib_header(1000) + zlib_of(plain_text(1000));
  auto file = open_with(image_with(".zdebug_info", 0, data), 0, true);
  zaf_sect *s = only_debug_section(file->get());
  EXPECT_STREQ(s->name, ".zdebug_info");
  EXPECT_EQ(s->compress_status, 0u);
  // This answer comes from the stored bytes and not from compress_status, so it is true even
  // though the status is 0.
  EXPECT_TRUE(zaf_section_is_compressed(file->get(), s));
  EXPECT_EQ(contents_of(file->get(), s), data);
}

TEST_F(CompressTest, ArchiveMembersInheritTheRestoreBit) {
  std::string member = image_with(".zdebug_info", 0, zlib_header(1000) + zlib_of(plain_text(1000)));
  std::string archive = zt::ar::image().add("a.o/", member).build();
  for (bool restore : {false, true}) {
    image_file ar(archive);
    // Both settings go on the archive before a member is opened. Nothing is set on the member
    // itself, so its section name can only follow from what it took over.
    ar.get()->flags |= ZAF_FILE_DECOMPRESS;
    ar.get()->restore_zdebug_names = restore;
    ASSERT_TRUE(zaf_identify_format(ar.get(), ZAF_FORMAT_ARCHIVE));
    zaf_file *m = zaf_archive_next_member(ar.get(), nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(zaf_identify_format(m, ZAF_FORMAT_OBJECT));
    EXPECT_STREQ(only_debug_section(m)->name, restore ? ".debug_info" : ".zdebug_info");
  }
}

TEST_F(CompressTest, HeadersThatAreNotCompression) {
  struct {
    const char *what, *name;
    uint32_t flags;
    std::string data;
    bool compressed;
    // Expected header size: 0 when no ELF header applies, 12 for the ELF32 header, -1 for an ELF
    // header with an unknown type or an alignment that is no power of two. It does not tell
    // whether the section is compressed: the three-byte section gives 12 and false.
    int header;
  } cases[] = {
      {"string text beginning ZLIB", ".debug_str", 0, "ZLIBx and more text here", false, 0},
      {"ZLIB then binary in .debug_str", ".debug_str", 0, zlib_header(5) + "abcde", true, 0},
      {"ZLIB in another section", ".debug_line", 0, "ZLIBxxxxxxxx", true, 0},
      {"ELF header type 3", ".debug_info", COMPRESSED, elf_header(3, 100, 1) + "xxxx", true, -1},
      {"ELF header alignment 6", ".debug_info", COMPRESSED, elf_header(1, 100, 6) + "xxxx", true, -1},
      {"ELF header alignment 8", ".debug_info", COMPRESSED, elf_header(1, 100, 8) + "xxxx", true, 12},
      {"shorter than a header", ".debug_info", COMPRESSED, "abc", false, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto file = open_with(image_with(c.name, c.flags, c.data), 0);
    zaf_sect *s = only_debug_section(file->get());
    // Left unset on purpose of the check below: header is compared in every case, so the call has
    // to write it even when it returns false.
    int header;
    uint64_t size;
    unsigned power, type;
    EXPECT_EQ(zaf_is_section_compressed_info(file->get(), s, &header, &size, &power, &type), c.compressed);
    EXPECT_EQ(header, c.header);
    // The power is the base-2 logarithm of the header's alignment: 8 gives 3. The section too
    // short for a header is left out, as it has no alignment to read.
    if (c.header == 12 && c.compressed) EXPECT_EQ(power, 3u);
    // Opened with decompression they are read as they are stored.
    if (c.header < 0 || !c.compressed) {
      // A second file is needed because the decision to decompress is taken during detection. The
      // rows with a usable header are skipped, since their data is no real stream and could not be
      // read.
      auto again = open_with(image_with(c.name, c.flags, c.data), ZAF_FILE_DECOMPRESS);
      zaf_sect *t = only_debug_section(again->get());
      EXPECT_EQ(t->compress_status, 0u);
      EXPECT_EQ(contents_of(again->get(), t), c.data);
    }
  }
}

TEST_F(CompressTest, ConcatenatedStreamsMustFillTheOutputExactly) {
  std::string a = plain_text(700), b = noise(300);
  std::string in = zlib_of(a) + zlib_of(b);
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  // One byte more than the two streams produce, so that the request for 1001 bytes below has room
  // and fails only for lack of input.
  std::string out(1001, '\0');
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  EXPECT_TRUE(_zaf_decompress_contents(false, bytes, in.size(), o, 1000));
  EXPECT_EQ(out.substr(0, 1000), a + b);
  // The streams yield 700 + 300 = 1000 bytes; asking for 1001 leaves the last byte unfilled, which
  // counts as failure.
  EXPECT_FALSE(_zaf_decompress_contents(false, bytes, in.size(), o, 1001));
  // Input left once the output is full is ignored.
  EXPECT_TRUE(_zaf_decompress_contents(false, bytes, in.size(), o, 700));
  // The missing byte is the end of the second stream's checksum. All the data may have come out by
  // then, but a stream that never reaches its end is still refused.
  EXPECT_FALSE(_zaf_decompress_contents(false, bytes, in.size() - 1, o, 1000));
}

TEST_F(CompressTest, DamagedStreamsFailTheRead) {
  std::string plain = plain_text(1000);
  std::string z = zlib_of(plain);
  std::string cut = z.substr(0, z.size() / 2);
  std::string flipped = z;
  // The exclusive or with a non-zero value is certain to change the byte.
  flipped[z.size() / 2] ^= 0x55;
  std::string zs = zstd_of(plain);
  // The rows claiming 995 bytes stop in the middle of a stream and must fail, unlike the 700 bytes
  // of the test above, which end exactly where the first stream does.
  struct {
    const char *what, *name;
    uint32_t flags;
    std::string data;
    uint32_t status;
  } cases[] = {
      {"zlib cut", ".zdebug_info", 0, zlib_header(1000) + cut, 2},
      {"zlib flipped", ".zdebug_info", 0, zlib_header(1000) + flipped, 2},
      {"zlib claims more", ".zdebug_info", 0, zlib_header(1001) + z, 2},
      {"zlib claims less", ".zdebug_info", 0, zlib_header(995) + z, 2},
      {"not a stream", ".zdebug_info", 0, zlib_header(1000) + "not a stream at all", 2},
      // A zstd frame that ends before the claimed size would leave the
      // rest of the buffer unwritten.
      {"zstd claims more", ".debug_info", COMPRESSED, elf_header(2, 1100, 1) + zs, 3},
      {"zstd claims less", ".debug_info", COMPRESSED, elf_header(2, 995, 1) + zs, 3},
      {"zstd cut", ".debug_info", COMPRESSED, elf_header(2, 1000, 1) + zs.substr(0, zs.size() / 2), 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto file = open_with(image_with(c.name, c.flags, c.data), ZAF_FILE_DECOMPRESS);
    zaf_sect *s = only_debug_section(file->get());
    // The status is set from the header alone, so opening succeeds and the damage comes to light
    // only when the contents are read.
    EXPECT_EQ(s->compress_status, c.status);
    unsigned char *bytes = nullptr;
    EXPECT_FALSE(zaf_malloc_and_get_section(file->get(), s, &bytes));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  }
}

// ---- Sizes from damaged files ------------------------------------------------------------------

TEST_F(CompressTest, ImplausibleSizesSetNoMemoryAside) {
  // A 4 KiB file whose compressed section claims almost 4 GiB.
  std::string data = elf_header(1, 0xfffffff0u, 1) + zlib_of(plain_text(100)) + std::string(3900, 'x');
  // With the size unknown there is no file length to measure the claim against, yet the outcome
  // and the message have to be the same.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "size known" : "size unknown");
    // Messages from the first round would otherwise add to the count of exactly one checked below.
    recorded_messages.clear();
    auto file = open_with(image_with(".debug_info", COMPRESSED, data), ZAF_FILE_DECOMPRESS, false, known);
    zaf_sect *s = only_debug_section(file->get());
    // The claimed size is taken over from the header when the file is opened; the refusal comes
    // with the read.
    ASSERT_EQ(s->size, 0xfffffff0u);
    unsigned char *bytes = nullptr;
    // The null pointer asks the call to provide the buffer, which is where the huge allocation
    // would happen.
    EXPECT_FALSE(zaf_section_full_contents(file->get(), s, &bytes));
    EXPECT_EQ(bytes, nullptr);
    ASSERT_EQ(recorded_messages.size(), 1u);
    EXPECT_EQ(recorded_messages[0], "error: img.o(.debug_info) is too large (0xfffffff0 bytes)");
  }
}

TEST_F(CompressTest, SizesBeyondThirtyTwoBitsAreNotRepresentable) {
  // The value is 2 to the power 32, whose low 32 bits are all zero: cut to 32 bits it would pass
  // for an empty section.
  std::string data = zlib_header(uint64_t{1} << 32) + zlib_of(plain_text(100));
  // Opened without flags so that detection leaves the section alone and the calls below can be
  // made by hand.
  auto file = open_with(image_with(".zdebug_info", 0, data), 0);
  zaf_sect *s = only_debug_section(file->get());
  EXPECT_FALSE(zaf_init_section_decompress_status(file->get(), s));
  EXPECT_EQ(zaf_last_error(), ZAF_E_SECTION_NOT_REPRESENTABLE);

  // Set only after detection, which would otherwise have tried the compression itself.
  file->get()->flags |= ZAF_FILE_COMPRESS;
  auto *held = static_cast<unsigned char *>(malloc(data.size()));
  memcpy(held, data.data(), data.size());
  s->contents = held;
  // The return value is a size, so failure is reported as all bits set rather than as 0.
  EXPECT_EQ(zaf_compress_section_contents(file->get(), s), ~uint64_t{0});
  EXPECT_EQ(zaf_last_error(), ZAF_E_SECTION_NOT_REPRESENTABLE);
  // A failed compression must leave the contents pointer as it was. The buffer therefore still
  // belongs to the test, which frees it and clears the pointer so that the section does not keep a
  // dangling one.
  EXPECT_EQ(s->contents, held);
  free(held);
  s->contents = nullptr;
}

// ---- Compression for output ---------------------------------------------------------------------

TEST_F(CompressTest, CompressedOutputReadsBackThroughANewFile) {
  std::string plain = plain_text(4000);
  struct {
    const char *what;
    uint32_t flags;
    std::string header_start;
    // Section flags expected after compression; they also build the image for the way back.
    uint32_t renamed_flags;
  } cases[] = {
      {"ZLIB header", ZAF_FILE_COMPRESS, "ZLIB", 0},
      {"ELF header, zlib", ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS, le32(1), COMPRESSED},
      {"ELF header, zstd", ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS | ZAF_FILE_ZSTD, le32(2), COMPRESSED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The section alignment of 8 matters: it has to turn up in the ELF header, while the section
    // itself gets another one.
    auto file = open_with(image_with(".debug_info", 0, plain, 8), c.flags);
    zaf_sect *s = only_debug_section(file->get());
    ASSERT_EQ(s->compress_status, 1u);
    ASSERT_LT(s->size, plain.size());
    // By now size is the compressed length with the header counted in, so this copy is exactly
    // what an output file would store.
    std::string stored(reinterpret_cast<char *>(s->contents), s->size);
    EXPECT_EQ(stored.substr(0, 4), c.header_start);
    uint64_t elf_flags = zaf_elf_section_data(s)->header.flags;
    EXPECT_EQ(elf_flags & COMPRESSED, c.renamed_flags);
    if (c.renamed_flags) {
      // Bytes 4 to 11 of the ELF32 header: the original size 4000, then the original alignment 8.
      EXPECT_EQ(stored.substr(4, 8), le32(4000) + le32(8));
      // The compressed section is aligned to 4 bytes, as the header's 32-bit fields need; the
      // former 8 survives only inside the header.
      EXPECT_EQ(s->align_power, 2u);
    }
    EXPECT_EQ(contents_of(file->get(), s), stored);

    // In the "ZLIB" row the new section has flags 0, so it is recognised by its first bytes alone.
    auto back = open_with(image_with(".debug_info", c.renamed_flags, stored), ZAF_FILE_DECOMPRESS);
    EXPECT_EQ(contents_of(back->get(), only_debug_section(back->get())), plain);
  }
}

TEST_F(CompressTest, IncompressibleContentsStayPlain) {
  std::string random = noise(100);
  // In the last row the data is already compressed and has to be converted: it is decompressed
  // first, and as zstd cannot shorten the 100 bytes either, the plain form is kept.
  struct {
    const char *what;
    uint32_t section_flags;
    std::string data;
    uint32_t file_flags;
  } cases[] = {
      {"plain, ELF header asked", 0, random, ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS},
      {"plain, ZLIB header asked", 0, random, ZAF_FILE_COMPRESS},
      {"zlib ELF header, zstd asked", COMPRESSED, elf_header(1, 100, 1) + zlib_of(random),
       ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS | ZAF_FILE_ZSTD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto file = open_with(image_with(".debug_info", c.section_flags, c.data), c.file_flags);
    zaf_sect *s = only_debug_section(file->get());
    EXPECT_EQ(s->compress_status, 0u);
    EXPECT_EQ(s->size, 100u);
    // The flag must not stay set on plain bytes: a reader would take the first 12 of them for a
    // header.
    EXPECT_EQ(zaf_elf_section_data(s)->header.flags & COMPRESSED, 0u);
    EXPECT_EQ(contents_of(file->get(), s), random);
  }
}

TEST_F(CompressTest, CompressingABufferOfAnOutput) {
  std::string plain = plain_text(2000);
  auto file = open_with(image_with(".debug_info", 0, plain), 0);
  zaf_sect *s = only_debug_section(file->get());
  auto *buffer = static_cast<unsigned char *>(malloc(plain.size()));
  memcpy(buffer, plain.data(), plain.size());
  // Only a file open for writing compresses a buffer; it stays the caller's.
  EXPECT_FALSE(zaf_section_compress_buffer(file->get(), s, buffer));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  // Stands in for a file opened for output; together with the compress flag it turns the refused
  // call above into an accepted one.
  file->get()->direction = ZAF_DIRECTION_WRITE;
  file->get()->flags |= ZAF_FILE_COMPRESS;
  EXPECT_TRUE(zaf_section_compress_buffer(file->get(), s, buffer));
  EXPECT_EQ(s->compress_status, 1u);
  std::string out(plain.size(), '\0');
  // The 12 bytes skipped are the "ZLIB" header, used because ZAF_FILE_GABI_COMPRESS is not set;
  // the zlib stream follows directly.
  EXPECT_TRUE(_zaf_decompress_contents(false, s->contents + 12, s->size - 12,
                                       reinterpret_cast<unsigned char *>(out.data()), plain.size()));
  EXPECT_EQ(out, plain);
  s->contents = nullptr;  // in the file's arena
}

// ---- Copies between the ELF classes --------------------------------------------------------------

// Gives a file an ELF64 class record (the library has no ELF64 vector).
struct elf64_view {
  // Copies the chain of target, backend and class record, changes the class in the copy and links
  // the copies to each other. The originals may serve several files, so changing them in place
  // would widen both the input and the output.
  explicit elf64_view(zaf_file *file) : saved(file->target), file(file) {
    target = *file->target;
    backend = *zaf_elf_backend(file);
    classes = *backend.class_ops;
    // 2 is ELFCLASS64 in the ELF identification.
    classes.elf_class = 2;
    backend.class_ops = &classes;
    target.format_private = &backend;
    file->target = &target;
  }
  // The file points into this object while it lives, so the old target must be back before the
  // copies disappear.
  ~elf64_view() { file->target = saved; }
  const zaf_target_ops *saved;
  zaf_file *file;
  zaf_target_ops target;
  elf_backend_ops backend;
  elf_class_ops classes;
};

TEST_F(CompressTest, ConversionBetweenClassesMovesTheHeader) {
  std::string rest = "compressed bytes";
  std::string h32 = elf_header(1, 1000, 4);
  // The ELF64 header has 24 bytes: type, a reserved word, then size and alignment with 64 bits
  // each, low word first.
  std::string h64 = le32(1) + le32(0) + le32(1000) + le32(0) + le32(4) + le32(0);
  auto in = open_with(image_with(".debug_info", COMPRESSED, h32 + rest), 0);
  auto out = open_with(image_with(".debug_info", COMPRESSED, h32 + rest), 0);
  zaf_sect *isec = only_debug_section(in->get());
  zaf_sect *osec = only_debug_section(out->get());

  // Runs the two steps of a copy in order: the setup reports the size through its last argument,
  // then the contents are converted. The second call may replace the buffer and its length, so the
  // result is read, and freed, through the updated pointer.
  auto convert = [](zaf_file *from, zaf_sect *section, zaf_file *to, const std::string &bytes, uint64_t *size) {
    const char *name = section->name;
    EXPECT_TRUE(zaf_convert_section_setup(from, section, to, &name, size));
    auto *buffer = static_cast<unsigned char *>(malloc(bytes.size()));
    memcpy(buffer, bytes.data(), bytes.size());
    uint64_t length = bytes.size();
    EXPECT_TRUE(zaf_convert_section_contents(from, section, to, &buffer, &length));
    std::string result(reinterpret_cast<char *>(buffer), length);
    free(buffer);
    return result;
  };
  uint64_t size;
  {
    // The block limits the view: the output is ELF32 again before the next conversion makes the
    // input wide instead.
    elf64_view wide(out->get());
    EXPECT_EQ(convert(in->get(), isec, out->get(), h32 + rest, &size), h64 + rest);
    // The header grows from 12 to 24 bytes, so the section's 12 + 16 = 28 become 40.
    EXPECT_EQ(size, isec->size + 12);
  }
  {
    elf64_view wide(in->get());
    EXPECT_EQ(zaf_compression_header_size(in->get(), isec), 24);
    EXPECT_EQ(convert(in->get(), isec, out->get(), h64 + rest, &size), h32 + rest);
    // The setup works from the section's recorded size, still the 28 bytes of the ELF32 image, and
    // gives 16. The buffer passed in has 40 bytes and comes out with 28, so size is not the length
    // of the result here.
    EXPECT_EQ(size, isec->size - 12);
  }
  // Files of one class copy the bytes as they are.
  EXPECT_EQ(convert(in->get(), isec, out->get(), h32 + rest, &size), h32 + rest);
  EXPECT_EQ(size, isec->size);
  (void)osec;
}

TEST_F(CompressTest, CopiedDebugSectionsAreRenamedForTheOutput) {
  auto in = open_with(image_with(".zdebug_info", 0, zlib_header(100) + zlib_of(plain_text(100))), 0);
  auto out = open_with(image_with(".text", 0, "x"), 0);
  zaf_sect *isec = only_debug_section(in->get());
  // With decompression or the ELF header asked for, ".zdebug" names lose their z. With neither, a
  // ".debug" name gains one, but only if the section was compressed for output (status 1).
  struct {
    uint32_t out_flags;
    const char *name;
    uint32_t status;
    const char *expected;
  } cases[] = {
      {ZAF_FILE_DECOMPRESS, ".zdebug_info", 0, ".debug_info"},
      {ZAF_FILE_GABI_COMPRESS, ".zdebug_info", 0, ".debug_info"},
      {0, ".zdebug_info", 0, ".zdebug_info"},
      {0, ".debug_info", 1, ".zdebug_info"},
      {0, ".debug_info", 0, ".debug_info"},
  };
  for (const auto &c : cases) {
    // Assigned rather than added, so that no flag from an earlier row stays behind.
    out->get()->flags = c.out_flags;
    isec->compress_status = c.status;
    // The call may point this at another name, so each row starts from its own. It is this name,
    // not the one stored in the section, that decides the result.
    const char *name = c.name;
    uint64_t size;
    EXPECT_TRUE(zaf_convert_section_setup(in->get(), isec, out->get(), &name, &size));
    EXPECT_STREQ(name, c.expected);
  }
  isec->compress_status = 0;
}

// Names are matched without regard to case, and both "zlib" and "zlib-gabi" give one mode, whose
// name on the way back is "zlib".
TEST(CompressModes, NamesAndNumbers) {
  struct {
    const char *name;
    zaf_compress_mode mode;
  } by_name[] = {{"none", ZAF_COMPRESS_NONE}, {"ZLIB", ZAF_COMPRESS_ZLIB},    {"zlib-gnu", ZAF_COMPRESS_ZLIB_GNU},
                 {"Zlib-Gabi", ZAF_COMPRESS_ZLIB}, {"zstd", ZAF_COMPRESS_ZSTD}, {"lzma", ZAF_COMPRESS_UNKNOWN},
                 {"", ZAF_COMPRESS_UNKNOWN}};
  for (const auto &c : by_name) EXPECT_EQ(zaf_compression_type_by_name(c.name), c.mode) << c.name;
  EXPECT_EQ(ZAF_COMPRESS_ZLIB_GNU, 2u);
  EXPECT_EQ(ZAF_COMPRESS_ZLIB, 4u);
  EXPECT_EQ(ZAF_COMPRESS_ZSTD, 8u);
  EXPECT_EQ(ZAF_COMPRESS_UNKNOWN, 16u);
  EXPECT_STREQ(zaf_compression_type_name(ZAF_COMPRESS_NONE), "none");
  EXPECT_STREQ(zaf_compression_type_name(ZAF_COMPRESS_ZLIB_GNU), "zlib-gnu");
  EXPECT_STREQ(zaf_compression_type_name(ZAF_COMPRESS_ZLIB), "zlib");
  EXPECT_STREQ(zaf_compression_type_name(ZAF_COMPRESS_ZSTD), "zstd");
  EXPECT_EQ(zaf_compression_type_name(ZAF_COMPRESS_UNKNOWN), nullptr);
  // 3 lies between valid modes but is none itself, so it has no name; callers must expect null.
  EXPECT_EQ(zaf_compression_type_name(static_cast<zaf_compress_mode>(3)), nullptr);
}

}  // namespace
