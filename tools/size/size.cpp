// size: prints the sizes of the sections of object files, executables,
// core files and archive members.
#include <clocale>

#include "tools/common/toolcom.h"
#include "tools/size/size-tool.h"
#include "util/getopt.h"
#include "util/util.h"
#include "zaf/zaf.h"

namespace {

// An empty file is passed over without a message, but still counts as a
// failure.
void size_show_operand(const char *path) {
  int64_t bytes = tool_input_size(path);
  if (bytes > 0)
    size_show_file(path, static_cast<uint64_t>(bytes));
  else
    size_state.return_code = 1;
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");

  tool_record_program_name(&argc, &argv, "size");

  char **given = argv;
  expand_response_files(&argc, &argv);

  tool_start_library();

  int first = size_parse_command_line(argc, argv);
  if (first >= argc)
    size_show_operand("a.out");
  else
    for (int i = first; i < argc; i++) size_show_operand(argv[i]);
  size_print_totals();

  // Response files gave us a vector of our own.
  if (argv != given) free_arg_vector(argv);
  return tool_finish_output(size_state.return_code);
}
