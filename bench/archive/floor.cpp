// The floor for writing an archive: every member opened through the
// library, detected and its symbol table read, and its bytes appended to
// the output file; no headers, map or names.
//
// usage: bench_archive_floor OUT MEMBER...
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zaf/libzaf.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT MEMBER...\n", argv[0]);
    return 2;
  }
  (void)zaf_initialize();
  FILE *out = fopen(argv[1], "wb");
  if (!out) return 1;
  std::vector<char> bytes;
  unsigned long symbols = 0;
  for (int i = 2; i < argc; i++) {
    zaf_file *member = zaf_open_input(argv[i], nullptr);
    if (!member || !zaf_identify_format(member, ZAF_FORMAT_OBJECT)) return 1;
    long size = member->target->symtab_size(member);
    auto **table = static_cast<zaf_sym **>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    long count = member->target->read_symbols(member, table);
    if (count < 0) return 1;
    symbols += static_cast<unsigned long>(count);
    free(table);
    uint64_t length = zaf_io_file_size(member);
    bytes.resize(length);
    if (zaf_io_seek(member, 0, SEEK_SET) != 0 ||
        zaf_io_read(bytes.data(), length, member) != static_cast<int64_t>(length) ||
        fwrite(bytes.data(), 1, length, out) != length)
      return 1;
    (void)zaf_close_without_write(member);
  }
  fprintf(stderr, "%lu symbols\n", symbols);
  return fclose(out) == 0 ? 0 : 1;
}
