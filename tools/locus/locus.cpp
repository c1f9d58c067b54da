// locus: translates addresses of an executable or object file into function
// names and source file:line pairs.
#include <unistd.h>

#include <clocale>
#include <memory>

#include "tools/common/toolcom.h"
#include "tools/locus/locus-tool.h"
#include "util/util.h"

int main(int argc, char **argv) {
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  // Answers are flushed in batches (see locus_translate): the buffer holds
  // a batch and an answer after it.  A terminal keeps its line buffering.
  static char output_buffer[64 * 1024];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

  tool_record_program_name(&argc, &argv, "locus");

  // Response files give the program a vector of its own, freed on return.
  char **const original_argv = argv;
  expand_response_files(&argc, &argv);
  std::unique_ptr<char *, void (*)(char **)> expanded(argv != original_argv ? argv : nullptr, free_arg_vector);

  tool_start_library();

  int first = locus_parse_command_line(argc, argv);
  if (!locus_open_file()) return 1;
  bool read_all = locus_translate_all(argv + first, argc - first);
  locus_close_file();
  return tool_finish_output(read_all ? 0 : 1);
}
