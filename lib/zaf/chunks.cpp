// The sorted list of data chunks that the text formats (Verilog, Intel HEX,
// S-records) collect while an output is written and write out at its close.
#include "zaf/libzaf.h"

bool _zaf_chunk_list_setup(zaf_file *file) {
  auto *list = zaf_pool_new<zaf_chunk_list>(file, 1);
  if (!list) return false;
  file->format_data = list;
  return true;
}

bool _zaf_chunk_list_add(zaf_file *file, zaf_chunk_list *list, uint64_t address, const void *data,
                         uint64_t count) {
  if (count > SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *chunk = zaf_pool_new<zaf_data_chunk>(file, 1);
  if (!chunk) return false;
  auto *copy = static_cast<unsigned char *>(zaf_pool_alloc(file, static_cast<size_t>(count)));
  if (!copy) return false;
  memcpy(copy, data, static_cast<size_t>(count));
  *chunk = {nullptr, copy, address, count};

  // Sections are usually written in address order: the tail is the place.
  if (!list->last || address >= list->last->address) {
    if (list->last)
      list->last->next = chunk;
    else
      list->first = chunk;
    list->last = chunk;
    return true;
  }
  zaf_data_chunk **link = &list->first;
  while ((*link)->address < address) link = &(*link)->next;
  chunk->next = *link;
  *link = chunk;
  return true;
}

bool _zaf_chunk_write_section_data(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                                   uint64_t count) {
  if (!_zaf_chunk_wanted(section, count)) return true;
  zaf_chunk_list *list = _zaf_chunk_list_of(file);
  if (!list) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return _zaf_chunk_list_add(file, list, section->lma + offset, data, count);
}
