// Compressed sections.  Sections are read as they are stored: none is taken
// as compressed, whole contents are read plain, and nothing is compressed
// for output.  Also the check that a range of a file of unknown size is
// there before memory is set aside for reading it whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

bool zaf_is_section_compressed_info(zaf_file *, zaf_sect *section, int *header_size, uint64_t *uncompressed_size,
                                    unsigned *align_power, unsigned *type) {
  *header_size = 0;
  *uncompressed_size = section->size;
  *align_power = 0;
  *type = 0;
  return false;
}

bool zaf_init_section_decompress_status(zaf_file *, zaf_sect *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool zaf_section_prepare_compress(zaf_file *, zaf_sect *) { return true; }

bool zaf_section_full_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer) {
  uint64_t size = _zaf_section_readable_size(file, section);
  if (size == 0) {
    *buffer = nullptr;
    return true;
  }
  uint64_t allocation = section->size > size ? section->size : size;

  if (section->compress_status == 1) {
    // The stored bytes are held in memory.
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
  if (section->compress_status != 0) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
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
