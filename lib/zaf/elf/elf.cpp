// Generic ELF: the per-file ELF data, section lookup by ELF index, string
// tables, section contents for the ELF layer, and the group slots of the
// format vectors.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

// ---- Per-file data --------------------------------------------------------------------------

bool zaf_elf_alloc_file_data(zaf_file *file, size_t size) {
  // A smaller record would leave the generic fields outside the block.
  if (size < sizeof(elf_file_data)) {
    ZAF_ASSERT(size >= sizeof(elf_file_data));
    size = sizeof(elf_file_data);
  }
  void *block = zaf_pool_alloc_zeroed(file, size);
  if (!block) return false;
  auto *data = static_cast<elf_file_data *>(block);
  // Only the low six bits are kept: the generic id 44 passes unchanged, while 64 would become 0.
  data->target_id = zaf_elf_backend(file)->elf_target_id & 0x3f;
  file->format_data = data;
  // A file opened for reading keeps output null from the zeroed block, so code that handles such
  // files must not follow data->output.
  if (file->direction != ZAF_DIRECTION_READ) {
    data->output = zaf_pool_new<elf_output_data>(file, 1);
    if (!data->output) return false;
    data->output->program_header_size = -1;
  }
  return true;
}

bool zaf_elf_prepare_object(zaf_file *file) { return zaf_elf_alloc_file_data(file, sizeof(elf_file_data)); }

bool zaf_elf_make_core_file(zaf_file *file) {
  // Going through the target's slot, not straight to zaf_elf_prepare_object, gives a core file
  // whatever record its own vector allocates. The ELF data may be used only after this succeeds.
  if (!file->target->setup_empty[ZAF_FORMAT_OBJECT](file)) return false;
  elf_file_data *data = zaf_elf_data(file);
  data->core = zaf_pool_new<elf_core_info>(file, 1);
  return data->core != nullptr;
}

// ---- Headers and sections by index ---------------------------------------------------------------

const elf_shndx_rec *zaf_elf_find_shndx(const zaf_file *file, const elf_shdr_rec *table) {
  const elf_file_data *data = zaf_elf_data(file);
  // Matching is by address: an entry whose link is 5 belongs to table only if table is the very
  // header stored for section 5, so a copied header finds nothing.
  for (const elf_shndx_rec *entry = data->shndx_list; entry; entry = entry->next)
    if (zaf_elf_section_header(file, entry->header.link) == table) return entry;
  // With no matching link, the main symbol table falls back to the first entry, or to null when
  // the list is empty; other tables get null.
  return table == &data->symtab_header ? data->shndx_list : nullptr;
}

// ---- String tables ---------------------------------------------------------------------------------

unsigned char *zaf_elf_read_header_contents(zaf_file *file, elf_shdr_rec *header) {
  if (!header->contents && _zaf_range_readable(file, header->offset, header->size))
    header->contents = static_cast<unsigned char *>(
        _zaf_map_or_pool_read_at(file, static_cast<int64_t>(header->offset), header->size));
  return header->contents;
}

unsigned char *zaf_elf_load_string_table(zaf_file *file, uint32_t index) {
  elf_shdr_rec *header = zaf_elf_section_header(file, index);
  if (!header) return nullptr;
  if (header->contents) return header->contents;
  unsigned char *contents = header->size != 0 ? zaf_elf_read_header_contents(file, header) : nullptr;
  if (!contents) {
    // Zeroing the size makes the failure stick: a later call skips the read and returns null
    // again.
    header->size = 0;
    return nullptr;
  }
  // The size is nonzero here, so size - 1 is a valid index. A forced terminator ends every string
  // that starts below size; in a 10-byte table, byte 9 is overwritten.
  if (contents[header->size - 1] != '\0') {
    _zaf_report_error("%pB: string table [%u] is corrupt", file, index);
    contents[header->size - 1] = '\0';
  }
  return contents;
}

const char *zaf_elf_string_at(zaf_file *file, uint32_t index, uint32_t offset) {
  elf_shdr_rec *header = zaf_elf_section_header(file, index);
  if (!header) return nullptr;
  if (header->contents) {
    // zaf_elf_read_header_contents can fill this cache without looking at the last byte, so an
    // unterminated table is refused here.
    if (header->size == 0 || header->contents[header->size - 1] != '\0') return nullptr;
  } else {
    // Below SHT_LOOS only SHT_STRTAB passes, so a symbol table is refused; types from SHT_LOOS up
    // are let through.
    if (header->type != SHT_STRTAB && header->type < SHT_LOOS) {
      _zaf_report_error("%pB: attempt to load strings from a non-string section (number %d)", file, index);
      return nullptr;
    }
    if (!zaf_elf_load_string_table(file, index)) return nullptr;
  }
  if (offset < header->size) return reinterpret_cast<const char *>(header->contents) + offset;

  // The table is named by its own name; the section-name table asked for
  // its own name cannot be asked again.
  const char *table_name = "";
  uint32_t shstrndx = zaf_elf_data(file)->header.shstrndx;
  // This test bounds the recursion. A bad offset in another table asks for that table's name; if
  // that is bad too, the next call asks for the section-name table's own name, and a failure there
  // stops here.
  if (index == shstrndx && offset == header->name) {
    table_name = ".shstrtab";
  } else if (header->name != 0) {
    const char *name = zaf_elf_string_at(file, shstrndx, header->name);
    if (name) table_name = name;
  }
  _zaf_report_error("%pB: invalid string offset %u >= %lu for section `%s'", file, offset,
                    static_cast<unsigned long>(header->size), table_name);
  return nullptr;
}

// Offset 0 is answered without looking at the table, so it succeeds even for a bad index. Other
// offsets can still give null.
const char *zaf_elf_string_at_or_empty(zaf_file *file, uint32_t index, uint32_t offset) {
  return offset == 0 ? "" : zaf_elf_string_at(file, index, offset);
}

// ---- Section contents ------------------------------------------------------------------------------

bool elf_mmap_section_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if ((backend->flags & ELF_BACKEND_MMAP_SECTION_CONTENTS) && section->compress_status == 0 &&
      !(section->flags & ZAF_SECT_LINKER_MADE)) {
    uint64_t size = section->size;
    bool whole_read = false;
    // The larger extent decides. With size 0x2000 and raw_size 0x3000, the threshold below is
    // tested against 0x3000; with the two swapped, the section outgrows its raw data and takes the
    // ordinary read.
    if (file->direction != ZAF_DIRECTION_WRITE && section->raw_size != 0) {
      if (size > section->raw_size)
        whole_read = true;
      else
        size = section->raw_size;
    }
    if (!whole_read && size >= zaf_min_mmap_size) {
      // Contents already present on this path must come from an earlier mapping, so the same
      // pointer is handed out again.
      if (section->contents) {
        if (!section->mapped_in_place) ZAF_INTERNAL_ERROR();
        *buffer = section->contents;
        return true;
      }
      if (section->mapped_in_place) ZAF_INTERNAL_ERROR();
      section->mapped_in_place = 1;
      *buffer = nullptr;
    }
  }
  if (!zaf_section_full_contents(file, section, buffer)) return false;
  if (section->mapped_in_place) *buffer = section->contents;
  return true;
}

bool zaf_elf_map_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer) {
  *buffer = nullptr;
  return elf_mmap_section_contents(file, section, buffer);
}

// Unlike zaf_elf_map_contents, this leaves *buffer as the caller set it, so it must be initialised
// before the call.
bool zaf_elf_link_map_contents(zaf_file *file, zaf_sect *section, unsigned char **buffer) {
  return elf_mmap_section_contents(file, section, buffer);
}

void _zaf_elf_munmap_section_contents(zaf_sect *section, unsigned char *buffer) {
  if (!buffer) return;
  // Without the flag the buffer is a plain heap block, and the section's own fields stay
  // untouched.
  if (!section->mapped_in_place) {
    free(buffer);
    return;
  }
  elf_sect_data *data = zaf_elf_section_data(section);
  if (buffer == data->header.contents || !data->mapped_base) return;
  // A zero length marks a mapped_base that came from the heap instead of mmap.
  if (data->mapped_length != 0) {
    if (munmap(data->mapped_base, data->mapped_length) != 0) ZAF_INTERNAL_ERROR();
  } else {
    free(data->mapped_base);
  }
  // The four fields are reset together: contents left behind with the flag cleared would trip the
  // internal error in elf_mmap_section_contents on the next request.
  section->mapped_in_place = 0;
  section->contents = nullptr;
  data->mapped_base = nullptr;
  data->mapped_length = 0;
}

// ---- Groups ----------------------------------------------------------------------------------------------

bool zaf_elf_section_in_group(zaf_file *, zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  return data && data->next_in_group;
}

// This tests group_section, while zaf_elf_section_in_group tests next_in_group, so the two answers
// rest on different fields.
const char *zaf_elf_section_group_signature(zaf_file *, zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  return data && data->group_section ? data->group_signature : nullptr;
}

// ---- Line records ----------------------------------------------------------------------------------------

zaf_line_record *_zaf_elf_get_lineno(zaf_file *, zaf_sym *) { ZAF_INTERNAL_ERROR(); }

// ---- Output headers --------------------------------------------------------------------------------

