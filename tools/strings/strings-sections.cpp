// The data-section scan of strings (-d): the loaded sections of an object
// file that have contents, each scanned on its own.  A section is read a
// block at a time, so that memory does not follow the size a section
// claims (a text image may claim gigabytes it holds as a few bytes).
#include <cstdlib>
#include <memory>

#include "tools/common/toolcom.h"
#include "tools/strings/strings-tool.h"
#include "zaf/zaf.h"

namespace {

// Closes a file that is given up on; the result of the close does not
// matter then.
struct file_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_file(file); }
};
using file_ptr = std::unique_ptr<zaf_file, file_closer>;

struct heap_free {
  void operator()(unsigned char *p) const { free(p); }
};
using contents_ptr = std::unique_ptr<unsigned char, heap_free>;

constexpr uint32_t loaded_with_contents = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;

struct open_section {
  zaf_file *file;
  zaf_sect *section;
};

bool read_section_piece(void *context, uint64_t offset, unsigned char *buffer, size_t n) {
  auto *at = static_cast<open_section *>(context);
  return zaf_section_read_contents(at->file, at->section, buffer, offset, n);
}

// Whether the section can be read in blocks: its bytes are stored as they
// are read (not compressed) and its last byte can be had.  Any other
// section is read whole, which reports why it cannot be.
bool readable_in_pieces(zaf_file *file, zaf_sect *section) {
  unsigned char last;
  return section->compress_status == 0 && zaf_section_read_contents(file, section, &last, section->size - 1, 1);
}

}  // namespace

bool strings_scan_data_sections(const char *path) {
  // Anything that is not an object file is left to the whole-file scan,
  // without a word.
  file_ptr file(zaf_open_input(path, strings_opts.target_name));
  if (!file) return false;
  if (!zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return false;

  bool scanned = false;
  for (zaf_sect *section = file->sections; section; section = section->next) {
    if ((section->flags & loaded_with_contents) != loaded_with_contents || section->size == 0) continue;
    // Offsets are those of the bytes in the file, as in the whole-file scan.
    if (readable_in_pieces(file.get(), section)) {
      open_section at = {file.get(), section};
      if (!strings_scan_pieces(path, section->file_pos, section->size, read_section_piece, &at))
        tool_warn("%s: Reading section %s failed: %s", path, section->name, zaf_status_text(zaf_last_error()));
      scanned = true;
      continue;
    }
    unsigned char *raw = nullptr;
    if (!zaf_malloc_and_get_section(file.get(), section, &raw)) {
      tool_warn("%s: Reading section %s failed: %s", path, section->name, zaf_status_text(zaf_last_error()));
      continue;
    }
    contents_ptr contents(raw);
    (void)strings_scan_and_print(path, nullptr, section->file_pos, section->size, contents.get());
    scanned = true;
  }

  if (!zaf_close_file(file.release())) {
    // The report stands alone when the sections' strings are out already:
    // scanning the whole file now would print them a second time.
    tool_report_lib_error(path);
  }
  return scanned;
}
