// strings: prints the runs of printable characters found in files.
#include <clocale>

#include "tools/common/toolcom.h"
#include "tools/strings/strings-tool.h"
#include "util/util.h"
#include "zaf/zaf.h"

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");

  tool_record_program_name(&argc, &argv, "strings");

  char **given = argv;
  expand_response_files(&argc, &argv);
  int first = strings_parse_command_line(argc, argv);

  // The object-file library starts only now, so that option errors, help
  // and version output never depend on it.
  tool_start_library();

  int status = strings_process_operands(argc, argv, first);
  // Response files gave us a vector of our own.
  if (argv != given) free_arg_vector(argv);
  return tool_finish_output(status);
}
