// Archive reading over arbitrary bytes.  The bytes are opened through caller
// callbacks and detected as an archive; the members are walked as size
// walks them (each one opened, its first bytes read, its header status
// taken, and detected as an archive itself), then the symbol map is walked
// and the members of its first entries opened.  The last byte decides
// whether the file's size is known, so that the readers are exercised both
// with and without a size to check against.  Without one the archive is
// opened with its format named: the default format would have its first
// member detected as an object, and the object readers size what they
// read by the file.  Then the bytes are opened once more by name, from a
// file with a descriptor, through the library's stream cache, and each
// member is also detected as an object, as size detects them.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "callback_file.h"
#include "disk_file.h"
#include "zaf/libzaf.h"

namespace {

void quiet(const char *, va_list) {}

// Enough to reach every form of member and map, few enough to stay fast.
constexpr int member_limit = 256;
constexpr int symbol_limit = 64;
constexpr int symbol_members = 8;

const bool started = [] {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) __builtin_trap();
  zaf_set_program_name("fuzz_archive");
  zaf_set_error_handler(quiet);
  return true;
}();

// Walks the members of archive as size does (each detected as an archive
// and, when objects, as an object), then its symbol map; closes it.
void examine(zaf_file *archive, size_t size, bool objects) {
  if (zaf_identify_format(archive, ZAF_FORMAT_ARCHIVE)) {
    zaf_file *previous = nullptr;
    for (int n = 0; n < member_limit; n++) {
      zaf_file *member = zaf_archive_next_member(archive, previous);
      if (!member || member == previous) break;
      char head[16];
      if (zaf_io_seek(member, 0, SEEK_SET) == 0) (void)zaf_io_read(head, sizeof head, member);
      struct stat st;
      (void)member->target->member_stat(member, &st);
      if (!zaf_identify_format(member, ZAF_FORMAT_ARCHIVE) && objects) {
        const char **matches = nullptr;
        (void)zaf_identify_format_matches(member, ZAF_FORMAT_OBJECT, &matches);
        free(matches);
      }
      if (previous) (void)zaf_close_file(previous);
      previous = member;
    }
    if (previous) (void)zaf_close_file(previous);

    zaf_archive_symbol symbol;
    int64_t index = -1;
    for (int n = 0; n < symbol_limit && (index = zaf_archive_next_symbol(archive, index, &symbol)) >= 0; n++) {
      if (strlen(symbol.name) > size) __builtin_trap();
      if (n < symbol_members) (void)archive->target->member_at_index(archive, static_cast<uint64_t>(index));
    }
  }
  (void)zaf_close_file(archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)started;
  fuzz::input in = {data, size};
  bool sized = size > 0 && (data[size - 1] & 1);
  // Relative names of thin members lead into a directory that is not there.
  zaf_file *archive =
      fuzz::open_input_file("/nonexistent-fuzz-dir/fuzz.a", sized ? nullptr : "elf32-littlearm", &in, sized);
  if (archive) examine(archive, size, false);
  // Once more as a file opened by name, read through the stream cache, its
  // members detected as objects too.  Not when thin members could be named:
  // beside this file they would be the process's own descriptors.
  static const char thin[] = "!<thin>";
  if (!memmem(data, size, thin, sizeof thin - 1))
    if (const char *path = fuzz::disk_copy(data, size))
      if (zaf_file *file = zaf_open_input(path, nullptr)) examine(file, size, true);
  return 0;
}
