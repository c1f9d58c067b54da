// Compressed sections: the ELF compression header (zlib or zstd) and the
// older "ZLIB" header, decompression on read, compression for output and
// the conversion of compression headers between the ELF classes.
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "zaf/elf/elf-properties.h"
#include "zaf/libzaf.h"

namespace {

// Failure result of zaf_compress_section_contents. A real size cannot collide with it, because
// sizes above 32 bits are refused there.
constexpr uint64_t all_ones = ~uint64_t{0};
constexpr unsigned zlib_header_size = 12;  // "ZLIB" and a 64-bit big-endian size
// These are the type numbers stored in the ELF compression header. The functions below use type 0
// for a section with no such header, whether it is plain or starts with "ZLIB".
constexpr uint32_t type_zlib = 1;
constexpr uint32_t type_zstd = 2;

bool is_elf(const zaf_file *file) { return file->target->format_flavour == ZAF_FLAVOUR_ELF; }

// Looks at the ELF backend, so callers test is_elf first.
bool is_elf64(const zaf_file *file) { return zaf_elf_backend(file)->class_ops->elf_class == 2; }

// The ELF header flags of a section; 0 for sections without ELF data.
uint64_t elf_header_flags(const zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  return data ? data->header.flags : 0;
}

// Does nothing for a section without ELF data, so callers need not check for it.
void set_compressed_flag(zaf_sect *section, bool on) {
  elf_sect_data *data = zaf_elf_section_data(section);
  if (!data) return;
  if (on)
    data->header.flags |= SHF_COMPRESSED;
  else
    data->header.flags &= ~SHF_COMPRESSED;
}

// The smallest p with 2^p at least the alignment (0 for 0 and 1).
unsigned align_power_of(uint64_t alignment) {
  // An alignment of 8 gives 3, and 5 also gives 3. The p < 64 test comes first so that the shift
  // stays within the width of the type.
  unsigned p = 0;
  while (p < 64 && (uint64_t{1} << p) < alignment) p++;
  return p;
}

// Clearing the lowest set bit leaves nothing for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero passes too, as 0 & all ones is 0.
bool is_power_of_two_or_zero(uint64_t value) { return (value & (value - 1)) == 0; }

// Decodes an ELF compression header in the byte order of the file. When the type or alignment is
// refused, *type and *size have already been written but *align_power has not, so size and power
// count only after a true result.
bool read_compression_header(zaf_file *file, const unsigned char *bytes, zaf_sect *section, unsigned *type,
                             uint64_t *size, unsigned *align_power) {
  if (!is_elf(file) || !(elf_header_flags(section) & SHF_COMPRESSED)) return false;
  const zaf_target_ops *t = file->target;
  uint64_t alignment;
  // The 64-bit header has four unused bytes after the type, which puts the size at 8 and the
  // alignment at 16, 24 bytes in all. The 32-bit one packs three words into 12 bytes.
  if (is_elf64(file)) {
    *type = static_cast<unsigned>(t->read_u32(bytes));
    *size = t->read_u64(bytes + 8);
    alignment = t->read_u64(bytes + 16);
  } else {
    *type = static_cast<unsigned>(t->read_u32(bytes));
    *size = t->read_u32(bytes + 4);
    alignment = t->read_u32(bytes + 8);
  }
  if ((*type != type_zlib && *type != type_zstd) || !is_power_of_two_or_zero(alignment)) return false;
  *align_power = align_power_of(alignment);
  return true;
}

// Whether stored bytes of this length can decompress to size bytes at all:
// a deflate stream expands at most 1032 times, a zstd frame (runs of one
// byte in 128 KiB blocks of 3-byte headers) at most 43,691 times.  A size
// word from the file beyond that sets aside no memory.
bool expansion_possible(bool zstd, uint64_t stored, uint64_t size) {
  // Dividing the size instead of multiplying the stored length avoids overflow, and the extra 1
  // leaves room for rounding. With 10 stored zlib bytes a size of 12,383 still passes (quotient
  // 11), while 12,384 gives 12 and is refused.
  uint64_t ratio = zstd ? 43691 : 1032;
  return size / ratio <= stored + 1;
}

// The bytes of the header at the start of a section read as stored.
bool read_stored_start(zaf_file *file, zaf_sect *section, unsigned char *out, unsigned count) {
  // With status 0 the read does not treat the section as compressed. The old status is put back
  // whether or not the read succeeds.
  uint32_t status = section->compress_status;
  section->compress_status = 0;
  bool ok = zaf_section_read_contents(file, section, out, 0, count);
  section->compress_status = status;
  return ok;
}

}  // namespace

// Succeeds only if the output is filled to exactly output_size bytes. After a failure the output
// may be partly written.
bool _zaf_decompress_contents(bool zstd, const unsigned char *input, uint64_t input_size, unsigned char *output,
                              uint64_t output_size) {
  if (zstd) {
    // Frames that end short of the size the header claims would leave the
    // rest of the output as it was: that is a damaged section, as for zlib.
    size_t n = ZSTD_decompress(output, output_size, input, input_size);
    return !ZSTD_isError(n) && n == output_size;
  }
  // zlib counts its input and output in 32-bit fields, so longer lengths would be cut short by the
  // casts below.
  if (input_size > UINT32_MAX || output_size > UINT32_MAX) return false;
  // Zeroed fields make zlib use its default allocator, and they must be set before inflateInit.
  z_stream strm{};
  strm.next_in = const_cast<unsigned char *>(input);
  strm.avail_in = static_cast<uInt>(input_size);
  strm.next_out = output;
  strm.avail_out = static_cast<uInt>(output_size);
  int rc = inflateInit(&strm);
  // All input and output space is present at once, so each stream is finished in a single call.
  // inflateReset keeps the buffer positions and sets rc back to Z_OK, so Z_OK after the loop means
  // that the last stream ended properly. A truncated stream, or one too big for the output, leaves
  // another code in rc.
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    if (rc != Z_OK) break;
    rc = inflate(&strm, Z_FINISH);
    if (rc != Z_STREAM_END) break;
    // Another stream may follow the one just ended.
    rc = inflateReset(&strm);
  }
  // Runs on the error paths as well, to free the decoder state.
  int end = inflateEnd(&strm);
  return rc == Z_OK && end == Z_OK && strm.avail_out == 0;
}

// With a section, gives the size of the ELF header that section carries; with null, the size of
// the one the file's flags ask for on output. 0 also covers the "ZLIB" form, so callers that need
// its length put in zlib_header_size themselves.
int zaf_compression_header_size(zaf_file *file, zaf_sect *section) {
  if (!is_elf(file)) return 0;
  bool gabi = section ? (elf_header_flags(section) & SHF_COMPRESSED) != 0 : (file->flags & ZAF_FILE_GABI_COMPRESS) != 0;
  if (!gabi) return 0;
  return is_elf64(file) ? 24 : 12;
}

// Returns false for a section that is not compressed, with *uncompressed_size left at the
// section's own size. A section flagged as compressed whose header is not valid still gives true,
// but with *header_size at -1, so callers must check both. For the "ZLIB" form *header_size stays
// 0.
bool zaf_is_section_compressed_info(zaf_file *file, zaf_sect *section, int *header_size, uint64_t *uncompressed_size,
                                    unsigned *align_power, unsigned *type) {
  *align_power = 0;
  *type = 0;
  int h = zaf_compression_header_size(file, section);
  if (h > 24) ZAF_INTERNAL_ERROR();
  unsigned char header[24];
  *header_size = h;
  *uncompressed_size = section->size;
  if (h != 0) {
    if (!read_stored_start(file, section, header, static_cast<unsigned>(h))) return false;
    uint64_t size;
    unsigned power;
    if (read_compression_header(file, header, section, type, &size, &power)) {
      *uncompressed_size = size;
      *align_power = power;
    } else {
      *header_size = -1;
    }
    return true;
  }
  // A section whose first 12 bytes cannot be read counts as not compressed.
  if (!read_stored_start(file, section, header, zlib_header_size)) return false;
  if (memcmp(header, "ZLIB", 4) != 0) return false;
  // The text of a string section may happen to begin with "ZLIB".
  bool text = strcmp(section->name, ".debug_str") == 0 && header[4] >= 0x20 && header[4] <= 0x7e;
  // Byte 4 is the top byte of the big-endian size, so a real size would have to be at least 2^61
  // to look like a printable character here.
  if (text) return false;
  *uncompressed_size = zaf_load_be64(header + 4);
  return true;
}

// A header that is not valid or that gives an uncompressed size of 0 counts as not compressed.
bool zaf_section_is_compressed(zaf_file *file, zaf_sect *section) {
  int h;
  uint64_t size;
  unsigned power;
  unsigned type;
  return zaf_is_section_compressed_info(file, section, &h, &size, &power, &type) && h >= 0 && size != 0;
}

// Switches a section from its stored size to its uncompressed size, so that
// zaf_section_full_contents later decompresses it. With 500 stored bytes whose header says 2000,
// compressed_size becomes 500 and size 2000. The section is changed only after all checks have
// passed, so a failure leaves it as it was.
bool zaf_init_section_decompress_status(zaf_file *file, zaf_sect *section) {
  int h = zaf_compression_header_size(file, section);
  if (h > 24) ZAF_INTERNAL_ERROR();
  unsigned char header[24];
  unsigned count = h ? static_cast<unsigned>(h) : zlib_header_size;
  // The status must still be 0 when the header is read, which is why the read comes last in this
  // condition.
  if (section->raw_size != 0 || section->contents || section->compress_status != 0 ||
      !zaf_section_read_contents(file, section, header, 0, count)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  unsigned type = 0;
  unsigned power = 0;
  uint64_t size;
  if (h != 0) {
    if (!read_compression_header(file, header, section, &type, &size, &power)) {
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      return false;
    }
  } else {
    if (memcmp(header, "ZLIB", 4) != 0) {
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      return false;
    }
    size = zaf_load_be64(header + 4);
  }
  if (size > UINT32_MAX || section->size > UINT32_MAX) {
    zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
    return false;
  }
  section->compressed_size = section->size;
  section->size = size;
  // A power of 63 can come out of a header but is not taken over; the section then keeps its
  // alignment.
  if (power <= 62) section->align_power = power;
  // Status 2 means stored as zlib (either header form) and 3 stored as zstd. Status 1, set by
  // zaf_compress_section_contents, means that compressed bytes are held in memory.
  section->compress_status = type == type_zstd ? 3 : 2;
  return true;
}

// If *buffer is null, a heap buffer is allocated and passes to the caller; otherwise the caller's
// buffer is filled and must be large enough. On failure *buffer is not changed and a buffer
// allocated here is freed. For an empty section *buffer becomes null even if the caller passed
// one, so such a caller must keep its own pointer.
bool zaf_section_full_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer) {
  uint64_t size = _zaf_section_readable_size(file, section);
  if (size == 0) {
    *buffer = nullptr;
    return true;
  }
  // The buffer covers the larger of the two sizes, though only size bytes are filled.
  uint64_t allocation = section->size > size ? section->size : size;

  switch (section->compress_status) {
    case 1: {
      // The compressed bytes are held in memory.
      if (!section->contents) return false;
      unsigned char *out = *buffer;
      if (!out) {
        out = static_cast<unsigned char *>(zaf_heap_alloc(allocation));
        if (!out) return false;
      }
      if (out != section->contents) memcpy(out, section->contents, size);
      *buffer = out;
      return true;
    }
    case 2:
    case 3: {
      // Neither the stored bytes nor the result are set aside for a section
      // that the file cannot hold.
      if (_zaf_section_size_exceeds_file(file, section)) {
        _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section, static_cast<unsigned long>(size));
        return false;
      }
      uint64_t stored_size = section->compressed_size;
      unsigned header = static_cast<unsigned>(zaf_compression_header_size(file, section));
      if (header == 0) header = zlib_header_size;
      // Checked before the subtraction below, which would wrap around if the stored bytes were
      // shorter than the header.
      if (stored_size < header || !_zaf_range_readable(file, section->file_pos, stored_size)) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      if (!expansion_possible(section->compress_status == 3, stored_size - header, size)) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section, static_cast<unsigned long>(size));
        return false;
      }
      auto *stored = static_cast<unsigned char *>(zaf_heap_alloc(stored_size));
      if (!stored) return false;
      uint32_t status = section->compress_status;
      uint64_t raw = section->raw_size;
      uint64_t uncompressed = section->size;
      // For this one read the section is made to look like a plain one of stored_size bytes. All
      // three fields are restored before the result is tested, so a failed read does not leave the
      // section altered. From here on the local copy of the status is used.
      section->compress_status = 0;
      section->raw_size = 0;
      section->size = stored_size;
      bool read = zaf_section_read_contents(file, section, stored, 0, stored_size);
      section->compress_status = status;
      section->raw_size = raw;
      section->size = uncompressed;
      if (!read) {
        free(stored);
        return false;
      }
      unsigned char *out = *buffer;
      bool allocated = false;
      if (!out) {
        out = static_cast<unsigned char *>(zaf_heap_alloc(allocation));
        if (!out) {
          free(stored);
          return false;
        }
        // Remembers who owns the buffer: only one allocated here may be freed when decompression
        // fails.
        allocated = true;
      }
      bool ok = _zaf_decompress_contents(status == 3, stored + header, stored_size - header, out, size);
      free(stored);
      if (!ok) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        if (allocated) free(out);
        return false;
      }
      *buffer = out;
      return true;
    }
    // Plain sections go on to the direct read below.
    default: break;
  }

  unsigned char *out = *buffer;
  bool allocated = false;
  if (!out) {
    if (_zaf_section_size_exceeds_file(file, section)) {
      _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section, static_cast<unsigned long>(size));
      return false;
    }
    // Stored contents of a file whose size is unknown must be there before
    // a buffer is set aside for them.
    bool stored = (section->flags & ZAF_SECT_CONTENTS) && !(section->flags & (ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE));
    if (stored && !_zaf_range_readable(file, section->file_pos, size)) return false;
    // A section mapped in place gets its contents from the read itself.
    if (!section->mapped_in_place) {
      out = static_cast<unsigned char *>(zaf_heap_alloc(allocation));
      if (!out) {
        if (zaf_last_error() == ZAF_E_MEMORY_EXHAUSTED)
          _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                            static_cast<unsigned long>(allocation));
        return false;
      }
      allocated = true;
    }
  }
  if (!zaf_section_read_contents(file, section, out, 0, size)) {
    if (allocated) free(out);
    return false;
  }
  *buffer = out;
  return true;
}

// Writes the header at the start of buffer, which needs room for 24 bytes (ELF64) or 12 (ELF32 and
// "ZLIB"). On entry section->size and section->align_power must still describe the uncompressed
// data, since they are what the header records. The alignment is then replaced by that of the
// header itself.
void zaf_update_compression_header(zaf_file *file, unsigned char *buffer, zaf_sect *section) {
  if (!(file->flags & ZAF_FILE_COMPRESS)) ZAF_INTERNAL_ERROR();
  const zaf_target_ops *t = file->target;
  if (is_elf(file) && (file->flags & ZAF_FILE_GABI_COMPRESS)) {
    set_compressed_flag(section, true);
    uint32_t type = (file->flags & ZAF_FILE_ZSTD) ? type_zstd : type_zlib;
    // Taken before align_power is overwritten below. A section aligned to 16 records 16 in the
    // header, while the section itself becomes aligned to 8 in ELF64 or 4 in ELF32.
    uint64_t alignment = uint64_t{1} << section->align_power;
    elf_sect_data *data = zaf_elf_section_data(section);
    if (!is_elf64(file)) {
      t->write_32(type, buffer);
      t->write_32(section->size, buffer + 4);
      t->write_32(alignment, buffer + 8);
      section->align_power = 2;
      if (data) data->header.addralign = 4;
    } else {
      t->write_32(type, buffer);
      t->write_32(0, buffer + 4);
      t->write_64(section->size, buffer + 8);
      t->write_64(alignment, buffer + 16);
      section->align_power = 3;
      if (data) data->header.addralign = 8;
    }
    return;
  }
  // The "ZLIB" form is recognised by its first four bytes. With the flag left on, readers would
  // take those bytes for an ELF header type.
  if (is_elf(file)) set_compressed_flag(section, false);
  memcpy(buffer, "ZLIB", 4);
  zaf_store_be64(section->size, buffer + 4);
  section->align_power = 0;
}

// Compresses the contents held in memory, or gives already compressed contents the header the
// output wants. Returns the uncompressed size, or all_ones on failure. The contents must be a heap
// block, because they are freed here and replaced by a block from the file's pool. The section may
// also end up plain, so callers must look at compress_status.
uint64_t zaf_compress_section_contents(zaf_file *file, zaf_sect *section) {
  // n is the length of the header to be written, h below that of the header already there. n has
  // to match what zaf_update_compression_header writes; both depend on the ELF format and the same
  // file flag.
  unsigned n = static_cast<unsigned>(zaf_compression_header_size(file, nullptr));
  if (n == 0) n = zlib_header_size;

  int h;
  uint64_t u;
  unsigned power;
  unsigned type;
  bool compressed = zaf_is_section_compressed_info(file, section, &h, &u, &power, &type);
  if (compressed && h < 0) ZAF_INTERNAL_ERROR();
  if (u == all_ones) return all_ones;
  // Neither compressor takes more than 32 bits of length, nor does the
  // section header of an ELF32 file.
  if (u > UINT32_MAX) {
    zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
    return all_ones;
  }
  // Type 0 with compressed set means the "ZLIB" form, for which h came back as 0.
  if (type == 0) h = static_cast<int>(zlib_header_size);

  unsigned char *plain = section->contents;
  bool moving = false;
  uint64_t s = 0;
  if (compressed) {
    if (section->size < static_cast<uint64_t>(h)) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return all_ones;
    }
    uint64_t z = section->size - static_cast<uint64_t>(h);
    s = z + n;
    // Both header forms wrap the same zlib data, so going from one to the other needs only a new
    // header. Any zstd on either side means decompressing and compressing again.
    moving = type < 2 && !(file->flags & ZAF_FILE_ZSTD);
    // Data that would not be smaller than the plain bytes is decompressed as well. With 1000 data
    // bytes and a 24-byte header s is 1024, so it is moved for u = 3000 but unpacked for u = 1024.
    if (!moving || s >= u) {
      if (!expansion_possible(type == type_zstd, z, u)) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return all_ones;
      }
      auto *out = static_cast<unsigned char *>(zaf_heap_alloc(u ? u : 1));
      if (!out) return all_ones;
      if (!_zaf_decompress_contents(type == type_zstd, section->contents + h, z, out, u)) {
        free(out);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return all_ones;
      }
      // The old contents go only once decompression has succeeded. From here the section is a
      // consistent plain one, even if a later step fails, and plain must follow because its old
      // block is gone.
      free(section->contents);
      if (power <= 62) section->align_power = power;
      section->contents = out;
      section->flags |= ZAF_SECT_MEMORY;
      section->compress_status = 0;
      section->size = u;
      plain = out;
      moving = false;
    }
  }
  // Room for zlib's worst case behind the new header. This is more than u, which the copy of the
  // plain bytes further down relies on.
  if (!moving) s = compressBound(static_cast<uLong>(u)) + n;

  auto *buffer = static_cast<unsigned char *>(zaf_pool_alloc(file, s));
  if (!buffer) return all_ones;

  if (moving) {
    // Compressed zlib bytes go behind the new header as they are.
    memcpy(buffer + n, section->contents + h, s - n);
  } else {
    // Both compressors report failure as length 0, which a successful run does not produce.
    size_t length;
    if (file->flags & ZAF_FILE_ZSTD) {
      length = ZSTD_compress(buffer + n, s - n, plain, u, 3);
      if (ZSTD_isError(length)) length = 0;
    } else {
      uLongf room = s - n;
      length = compress(buffer + n, &room, plain, u) == Z_OK ? room : 0;
    }
    if (length == 0) {
      zaf_pool_release(file, buffer);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return all_ones;
    }
    s = length + n;
  }

  // The header counts too: 100 bytes that compress to 90 need 102 with a 12-byte header, so they
  // stay plain. Moved data does not come this way, since s < u was already required for it.
  if (s >= u) {
    // Compression does not pay: the section stays plain.
    memcpy(buffer, plain, u);
    if (is_elf(file)) set_compressed_flag(section, false);
    section->compress_status = 0;
  } else {
    // The header function records section->size, so it must hold the uncompressed size during the
    // call and the stored size only afterwards.
    section->size = u;
    zaf_update_compression_header(file, buffer, section);
    section->size = s;
    section->compress_status = 1;
  }
  // Freed last, as the copies above still read from the old contents.
  unsigned char *old = section->contents;
  section->contents = buffer;
  section->flags |= ZAF_SECT_MEMORY;
  free(old);
  return u;
}

namespace {

// Heap bytes become the section's contents and are compressed; on failure
// they are freed and the section holds none.
bool compress_taken_contents(zaf_file *file, zaf_sect *section, unsigned char *bytes) {
  // The section owns the bytes from here on.
  section->contents = bytes;
  if (zaf_compress_section_contents(file, section) != all_ones) return true;
  // Frees what the section holds now, not bytes: the compression may already have freed that block
  // and put a decompressed one in its place.
  free(section->contents);
  section->contents = nullptr;
  return false;
}

}  // namespace

// Loads a section of a file open for reading and compresses it in memory. It must not have been
// loaded, compressed or set up for decompression before.
bool zaf_section_prepare_compress(zaf_file *file, zaf_sect *section) {
  if (file->direction != ZAF_DIRECTION_READ || section->size == 0 || section->raw_size != 0 || section->contents ||
      section->compress_status != 0 || _zaf_section_size_exceeds_file(file, section) ||
      !_zaf_range_readable(file, section->file_pos, section->size)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  auto *bytes = static_cast<unsigned char *>(zaf_heap_alloc(section->size));
  if (!bytes) return false;
  if (!zaf_section_read_contents(file, section, bytes, 0, section->size)) {
    free(bytes);
    return false;
  }
  return compress_taken_contents(file, section, bytes);
}

// Takes over buffer, which must be a heap block of section->size bytes: it is freed both after
// success and after failed compression. Only when the check below refuses the call does it stay
// with the caller.
bool zaf_section_compress_buffer(zaf_file *file, zaf_sect *section, unsigned char *buffer) {
  if (file->direction != ZAF_DIRECTION_WRITE || section->size == 0 || section->contents ||
      section->compressed_size != 0 || section->compress_status != 0 || !buffer) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return compress_taken_contents(file, section, buffer);
}

// Works out the output name and size of a section before its contents are converted. The size must
// agree with what zaf_convert_section_contents produces later.
bool zaf_convert_section_setup(zaf_file *in, zaf_sect *isec, zaf_file *out, const char **name, uint64_t *size) {
  uint32_t debug = ZAF_SECT_CONTENTS | ZAF_SECT_DEBUG;
  if ((isec->flags & debug) == debug) {
    const char *old = *name;
    if ((out->flags & (ZAF_FILE_DECOMPRESS | ZAF_FILE_GABI_COMPRESS)) != 0) {
      if (strncmp(old, ".zdebug_", 8) == 0) {
        size_t length = strlen(old);
        // Dropping the 'z' leaves just enough room for the terminator: ".zdebug_info" has 12
        // characters, and ".debug_info" needs 11 plus the null.
        auto *renamed = static_cast<char *>(zaf_pool_alloc(out, length));
        if (!renamed) return false;
        renamed[0] = '.';
        memcpy(renamed + 1, old + 2, length - 1);
        *name = renamed;
      }
    } else if (isec->compress_status == 1 && strncmp(old, ".debug_", 7) == 0) {
      // Only a section that really became smaller has status 1; one that stayed plain keeps its
      // ".debug_" name.
      size_t length = strlen(old);
      // One byte more for the 'z' and one for the terminator: ".debug_info" has 11 characters and
      // needs 13 bytes as ".zdebug_info". The copy of length bytes below includes the null.
      auto *renamed = static_cast<char *>(zaf_pool_alloc(out, length + 2));
      if (!renamed) return false;
      renamed[0] = '.';
      renamed[1] = 'z';
      memcpy(renamed + 2, old + 1, length);
      *name = renamed;
    }
  }
  *size = isec->size;
  if (!is_elf(in) || !is_elf(out) || is_elf64(in) == is_elf64(out)) return true;
  if (strncmp(isec->name, ".note.gnu.property", 18) == 0) {
    *size = zaf_elf_convert_property_note_size(in, out);
    return true;
  }
  if ((in->flags & 0x80000000u) || zaf_compression_header_size(in, isec) == 0) return true;
  // The two ELF headers differ by 24 - 12 = 12 bytes and the compressed data stays the same, so
  // 1000 bytes from an ELF64 file become 988 in ELF32.
  if (is_elf64(in))
    *size -= 12;
  else
    *size += 12;
  return true;
}

// Rewrites only the header when the ELF class changes. Reading through the input's operations and
// writing through the output's also covers a change of byte order. *contents must be a heap block:
// going to ELF64 it is freed and replaced by a larger one, going to ELF32 it is changed in place.
bool zaf_convert_section_contents(zaf_file *in, zaf_sect *isec, zaf_file *out, unsigned char **contents,
                                  uint64_t *size) {
  if (!is_elf(in) || !is_elf(out) || is_elf64(in) == is_elf64(out)) return true;
  if (strncmp(isec->name, ".note.gnu.property", 18) == 0)
    return zaf_elf_convert_property_note(in, isec, out, contents, size);
  int h = zaf_compression_header_size(in, isec);
  if ((in->flags & 0x80000000u) || h == 0) return true;
  if (*size < static_cast<uint64_t>(h)) return false;
  const zaf_target_ops *it = in->target;
  const zaf_target_ops *ot = out->target;
  unsigned char *bytes = *contents;
  if (!is_elf64(in)) {
    uint64_t type = it->read_u32(bytes);
    uint64_t length = it->read_u32(bytes + 4);
    uint64_t alignment = it->read_u32(bytes + 8);
    auto *grown = static_cast<unsigned char *>(zaf_heap_alloc(*size + 12));
    // The caller's block and size are still untouched at this point.
    if (!grown) return false;
    ot->write_32(type, grown);
    ot->write_32(0, grown + 4);
    ot->write_64(length, grown + 8);
    ot->write_64(alignment, grown + 16);
    memcpy(grown + 24, bytes + 12, *size - 12);
    free(bytes);
    *contents = grown;
    *size += 12;
    return true;
  }
  // All three fields are read before any is written, because the shorter header overlaps them: the
  // new alignment at offset 8 lands on the old length.
  uint64_t type = it->read_u32(bytes);
  uint64_t length = it->read_u64(bytes + 8);
  uint64_t alignment = it->read_u64(bytes + 16);
  ot->write_32(type, bytes);
  ot->write_32(length, bytes + 4);
  ot->write_32(alignment, bytes + 8);
  // The data moves 12 bytes down within the same block, so source and target can overlap and
  // memcpy would not do.
  memmove(bytes + 12, bytes + 24, *size - 24);
  *size -= 12;
  return true;
}

// Ignores case and gives ZAF_COMPRESS_UNKNOWN for a name not in the table. The name must not be
// null.
zaf_compress_mode zaf_compression_type_by_name(const char *name) {
  struct entry {
    const char *name;
    zaf_compress_mode mode;
  };
  static constexpr entry modes[] = {
      {"none", ZAF_COMPRESS_NONE},
      {"zlib", ZAF_COMPRESS_ZLIB},
      {"zlib-gnu", ZAF_COMPRESS_ZLIB_GNU},
      {"zlib-gabi", ZAF_COMPRESS_ZLIB},
      {"zstd", ZAF_COMPRESS_ZSTD},
  };
  for (const entry &e : modes)
    if (strcasecmp(name, e.name) == 0) return e.mode;
  return ZAF_COMPRESS_UNKNOWN;
}

// The reverse of the lookup above, except that "zlib-gabi" comes back as "zlib", as both share one
// mode. An unknown mode gives null, so check before printing.
const char *zaf_compression_type_name(zaf_compress_mode mode) {
  switch (mode) {
    case ZAF_COMPRESS_NONE: return "none";
    case ZAF_COMPRESS_ZLIB_GNU: return "zlib-gnu";
    case ZAF_COMPRESS_ZLIB: return "zlib";
    case ZAF_COMPRESS_ZSTD: return "zstd";
    default: return nullptr;
  }
}
