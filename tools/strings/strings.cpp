// strings: prints the runs of printable characters found in files.
#include <clocale>

#include "tools/common/toolcom.h"
#include "tools/strings/strings-tool.h"
#include "util/util.h"

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");

  // Started without even a program name: carry on as if named plainly.
  static char fallback_name[] = "strings";
  static char *fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = fallback_argv;
  }
  tool_program_name = argv[0];
  set_oom_program_name(argv[0]);

  char **given = argv;
  expand_response_files(&argc, &argv);
  int first = strings_parse_command_line(argc, argv);

  // The object-file library is started here, after every option error,
  // help and version output, once the program scans sections with it.

  int status = strings_process_operands(argc, argv, first);
  // Response files gave us a vector of our own.
  if (argv != given) free_arg_vector(argv);
  return status;
}
