// Writes an archive with a symbol map through the library: the members are
// the files named after the output, opened by name and chained, and the
// archive is written when it is closed.  Each member's stream is closed
// once it is opened; the archive opens it again when it needs it.
//
// usage: bench_archive_write OUT MEMBER...
#include <cstdio>

#include "zaf/libzaf.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT MEMBER...\n", argv[0]);
    return 2;
  }
  (void)zaf_initialize();
  zaf_file *archive = zaf_open_output(argv[1], nullptr);
  if (!archive || !zaf_declare_format(archive, ZAF_FORMAT_ARCHIVE)) {
    zaf_print_error(argv[1]);
    return 1;
  }
  archive->has_symbol_map = 1;
  archive->flags |= ZAF_FILE_REPRODUCIBLE;
  zaf_file **link = &archive->first_member;
  for (int i = 2; i < argc; i++) {
    zaf_file *member = zaf_open_input(argv[i], nullptr);
    if (!member) {
      zaf_print_error(argv[i]);
      (void)zaf_close_without_write(archive);
      return 1;
    }
    // Its stream is opened again when the archive is written: a program
    // holding thousands of members keeps few streams open.
    if (!zaf_cache_close(member)) {
      zaf_print_error(argv[i]);
      return 1;
    }
    *link = member;
    link = &member->next_member;
  }
  if (!zaf_close_file(archive)) {
    zaf_print_error(argv[1]);
    return 1;
  }
  return 0;
}
