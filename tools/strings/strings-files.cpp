// The operand loop of strings: each named file in turn, or standard input.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/common/toolcom.h"
#include "tools/strings/strings-tool.h"

namespace {

constexpr const char *stdin_name = "{standard input}";

// The report of a file that cannot be opened, read or closed: the program
// name, then the file name and the system's text for the error.  Standard
// output is not flushed first.
void report_file_failure(const char *path, int error) {
  fprintf(stderr, "%s: ", tool_program_name);
  errno = error;
  perror(path);
}

// Scans one operand; false when it failed.
bool scan_operand(const char *path) {
  struct stat st;
  if (!tool_check_operand(path, &st)) return false;

  if (strings_opts.data_sections && strings_scan_data_sections(path)) return true;

  FILE *stream = fopen(path, "r");
  if (!stream) {
    report_file_failure(path, errno);
    return false;
  }
  bool ok = true;
  if (int error = strings_scan_and_print(path, stream, 0, 0, nullptr)) {
    report_file_failure(path, error);
    ok = false;
  }
  if (fclose(stream) == EOF) {
    report_file_failure(path, errno);
    ok = false;
  }
  return ok;
}

}  // namespace

int strings_process_operands(int argc, char **argv, int first) {
  if (first >= argc) {
    strings_opts.data_sections = false;
    if (int error = strings_scan_and_print(stdin_name, stdin, 0, 0, nullptr)) {
      report_file_failure(stdin_name, error);
      return 1;
    }
    return 0;
  }

  int status = 0;
  bool processed = false;
  for (int i = first; i < argc; i++) {
    const char *path = argv[i];
    if (strcmp(path, "-") == 0) {
      // Not a file: later operands are scanned whole.
      strings_opts.data_sections = false;
      continue;
    }
    if (!scan_operand(path)) status = 1;
    processed = true;
  }
  if (!processed) strings_usage(stderr, 1);
  return status;
}
