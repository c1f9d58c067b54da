// Reads of a range of a file (mapped when large and the file can be mapped,
// copied otherwise), the generic reader and writer of section contents, and
// big-endian word output.  All bytes go through the file's I/O vector.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "zaf/libzaf.h"

namespace {

bool read_all(void *buffer, uint64_t count, zaf_file *file) {
  return zaf_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

bool known_shorter(zaf_file *file, uint64_t size) {
  uint64_t file_size = zaf_io_file_size(file);
  return file_size != 0 && file_size < size;
}

// A copy of size bytes cannot succeed when the file is known to be shorter.
bool shorter_than(zaf_file *file, uint64_t size) {
  if (known_shorter(file, size)) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return true;
  }
  return false;
}

bool size_is_negative(uint64_t size) { return static_cast<int64_t>(size) < 0; }

// size bytes from the file's position in a new heap block; null on failure.
void *heap_read(zaf_file *file, uint64_t size) {
  void *buffer = zaf_heap_alloc(size);
  if (buffer && !read_all(buffer, size, file)) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

}  // namespace

zaf_map_outcome _zaf_map_range(zaf_file *file, uint64_t size, void **data, void **map_base,
                               size_t *map_length) {
  *data = nullptr;
  *map_base = nullptr;
  *map_length = 0;

  uint64_t origins;
  zaf_file *outer = _zaf_outermost(file, &origins);
  uint64_t pos = outer->pos;
  uint64_t end;
  if (pos < origins) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return zaf_map_outcome::failed;
  }
  uint64_t offset = pos - origins;  // relative to the file's own start

  // A member's range must lie inside the member, as for a copying read.
  if (_zaf_is_plain_member(file) &&
      (!_zaf_add_ok(offset, size, &end) || end > file->member_info->parsed_size)) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return zaf_map_outcome::failed;
  }

  // Without a known size the range cannot be checked, and touching a
  // mapping beyond the end of a file faults: copy instead.
  uint64_t file_size = zaf_io_file_size(outer);
  if (file_size == 0) return zaf_map_outcome::unmappable;
  if (!_zaf_add_ok(pos, size, &end) || end > file_size) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return zaf_map_outcome::failed;
  }

  void *mapped = zaf_io_mmap(file, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE,
                             static_cast<int64_t>(offset), map_base, map_length);
  if (mapped == MAP_FAILED) {
    *map_base = nullptr;
    *map_length = 0;
    return zaf_map_outcome::unmappable;
  }
  *data = mapped;
  return zaf_map_outcome::mapped;
}

void *_zaf_read_or_map_range(zaf_file *file, uint64_t size, void **map_base, size_t *map_length) {
  *map_base = nullptr;
  *map_length = 0;
  if (size >= zaf_min_mmap_size) {
    void *data;
    switch (_zaf_map_range(file, size, &data, map_base, map_length)) {
      case zaf_map_outcome::mapped: return data;
      case zaf_map_outcome::failed: return nullptr;
      case zaf_map_outcome::unmappable: break;
    }
  }

  if (shorter_than(file, size)) return nullptr;
  void *buffer = heap_read(file, size);
  *map_base = buffer;
  return buffer;
}

bool _zaf_mmap_read_temporary(void **data, uint64_t size, void **map_base, size_t *map_length,
                              zaf_file *file, bool final) {
  *map_base = nullptr;
  *map_length = 0;

  bool try_map = size >= zaf_min_mmap_size &&
                 (final || (!*data && !(file->flags & ZAF_FILE_PLUGIN_OBJECT)));
  if (try_map) {
    void *mapped;
    switch (_zaf_map_range(file, size, &mapped, map_base, map_length)) {
      case zaf_map_outcome::mapped: *data = mapped; return true;
      case zaf_map_outcome::failed: return false;
      case zaf_map_outcome::unmappable: break;
    }
  }

  if (*data) return read_all(*data, size, file);

  void *buffer = heap_read(file, size);
  if (!buffer) return false;
  *data = buffer;
  *map_base = buffer;
  return true;
}

void *_zaf_map_or_pool_read(zaf_file *file, uint64_t size) {
  if (size >= zaf_min_mmap_size) {
    void *data;
    void *base;
    size_t length;
    switch (_zaf_map_range(file, size, &data, &base, &length)) {
      case zaf_map_outcome::mapped:
        if (!_zaf_record_mapping(file, base, length)) {
          munmap(base, length);
          return nullptr;
        }
        return data;
      case zaf_map_outcome::failed: return nullptr;
      case zaf_map_outcome::unmappable: break;
    }
  }

  if (shorter_than(file, size)) return nullptr;
  void *block = zaf_pool_alloc(file, size);
  if (!block) return nullptr;
  if (!read_all(block, size, file)) {
    zaf_pool_release(file, block);
    return nullptr;
  }
  return block;
}

void *_zaf_map_or_pool_read_at(zaf_file *file, int64_t position, uint64_t size) {
  if (position < 0 || size >= zaf_min_mmap_size || known_shorter(file, size))
    return zaf_io_seek(file, position, SEEK_SET) == 0 ? _zaf_map_or_pool_read(file, size) : nullptr;
  // The block is set aside before the seek, so that the seek and the read
  // go together; a failure leaves what the seek first would have left.
  void *block = zaf_pool_alloc(file, size);
  if (!block) {
    (void)zaf_io_seek(file, position, SEEK_SET);
    return nullptr;
  }
  if (!_zaf_io_read_at(file, position, block, size)) {
    zaf_pool_release(file, block);
    return nullptr;
  }
  return block;
}

// ---- Section contents ------------------------------------------------------------------------

bool _zaf_generic_get_section_contents(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset,
                                       uint64_t count) {
  if (count == 0) return true;
  if (section->compress_status != 0) {
    _zaf_report_error("%pB: unable to get decompressed section %pA", file, section);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (section->mapped_in_place && (buffer || section->contents)) {
    _zaf_report_error("%pB: mapped section %pA has non-NULL buffer", file, section);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }

  uint64_t limit = _zaf_section_readable_size(file, section);
  uint64_t end;
  uint64_t pos;
  if (!_zaf_add_ok(offset, count, &end) || end > limit || !_zaf_add_ok(section->file_pos, offset, &pos) ||
      size_is_negative(pos)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (_zaf_is_plain_member(file) && (!_zaf_add_ok(pos, count, &end) || end > file->member_info->parsed_size)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }

  if (!section->mapped_in_place) return _zaf_io_read_at(file, static_cast<int64_t>(pos), buffer, count);
  if (zaf_io_seek(file, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;

  // Contents mapped in place (ELF only): a private mapping of the range, or
  // a heap block recorded the same way when the file cannot be mapped.
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF || !section->format_data) ZAF_INTERNAL_ERROR();
  auto *data = static_cast<elf_sect_data *>(section->format_data);
  void *mapped;
  void *base;
  size_t length;
  switch (_zaf_map_range(file, count, &mapped, &base, &length)) {
    case zaf_map_outcome::mapped:
      data->mapped_base = base;
      data->mapped_length = length;
      section->contents = static_cast<unsigned char *>(mapped);
      return true;
    case zaf_map_outcome::failed: return false;
    case zaf_map_outcome::unmappable: break;
  }
  void *block = size_is_negative(count) ? nullptr : malloc(count);
  if (!block) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                      static_cast<unsigned long>(count));
    return false;
  }
  data->mapped_base = block;
  data->mapped_length = 0;
  section->contents = static_cast<unsigned char *>(block);
  if (!read_all(block, count, file)) {
    _zaf_release_mapped_section(section);
    return false;
  }
  return true;
}

bool _zaf_generic_write_section_contents(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                                         uint64_t count) {
  if (count == 0) return true;
  uint64_t pos;
  if (!_zaf_add_ok(section->file_pos, offset, &pos) || size_is_negative(pos)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (zaf_io_seek(file, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  return zaf_io_write(data, count, file) == static_cast<int64_t>(count);
}

bool zaf_write_be32(zaf_file *file, uint64_t value) {
  unsigned char bytes[4];
  zaf_store_be32(value, bytes);
  return zaf_io_write(bytes, 4, file) == 4;
}

bool _zaf_range_readable(zaf_file *file, uint64_t position, uint64_t size) {
  if (size == 0 || zaf_io_file_size(file) != 0) return true;
  uint64_t last;
  unsigned char byte;
  if (!_zaf_add_ok(position, size - 1, &last) || last > static_cast<uint64_t>(INT64_MAX)) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return false;
  }
  return zaf_io_seek(file, static_cast<int64_t>(last), SEEK_SET) == 0 && zaf_io_read(&byte, 1, file) == 1;
}
