// unravel: turns mangled symbol names into readable ones, from the operands
// or from standard input.
#include <cstdio>
#include <memory>

#include "tools/common/toolcom.h"
#include "tools/unravel/unravel-core.h"
#include "util/getopt.h"
#include "util/util.h"
#include "zaf/zaf.h"

int main(int argc, char **argv) {
  tool_record_program_name(&argc, &argv, "unravel");

  // Response files give the program a vector of its own, freed on return.
  char **const original_argv = argv;
  expand_response_files(&argc, &argv);
  std::unique_ptr<char *, void (*)(char **)> expanded(argv != original_argv ? argv : nullptr, free_arg_vector);

  const char *bad_style = nullptr;
  switch (unravel_parse_options(argc, argv, &bad_style)) {
    case unravel_action::run:
      break;
    case unravel_action::help:
      unravel_usage(stdout, 0);
    case unravel_action::usage_error:
      unravel_usage(stderr, 1);
    case unravel_action::version:
      tool_show_banner("unravel");
    case unravel_action::unknown_style:
      fprintf(stderr, "%s: unknown demangling style `%s'\n", tool_program_name, bad_style);
      return 1;
  }

  if (optind < argc) {
    for (int i = optind; i < argc; i++) {
      unravel_print_demangled(argv[i]);
      putchar('\n');
    }
    return tool_finish_output(0);
  }

  return tool_finish_output(unravel_filter_stdin() ? 0 : 1);
}
