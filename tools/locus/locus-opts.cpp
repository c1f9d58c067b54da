// The command line of locus: options and the usage text.
#include <cstdlib>

#include "tools/common/toolcom.h"
#include "tools/locus/locus-tool.h"
#include "util/demangle/demangle.h"
#include "util/getopt.h"

// Turns the argument vector into the settings in locus_opts, which the rest of the program reads.
// getopt_long walks the vector with one table and one letter string, and a single switch stores
// each result. Help and unrecognised options end in locus_usage, which exits; otherwise the caller
// gets the index of the first operand.
locus_settings locus_opts;

// The header gives demangle_options a bare 3 without including demangle.h; this stops the build if
// the two constants no longer add up to it.
static_assert(DEMANGLE_PARAMS + DEMANGLE_BIT2 == 3, "the initial demangling options");

namespace {

// With a null flag, getopt_long returns the last column, so a long option lands in the same case
// as its short letter. The row of zeros ends the table.
constexpr option_row long_options[] = {
    {"addresses", no_argument, nullptr, 'a'},
    {"basenames", no_argument, nullptr, 's'},
    {"demangle", optional_argument, nullptr, 'C'},
    {"exe", required_argument, nullptr, 'e'},
    {"functions", no_argument, nullptr, 'f'},
    {"inlines", no_argument, nullptr, 'i'},
    {"pretty-print", no_argument, nullptr, 'p'},
    {"recurse-limit", no_argument, nullptr, 'R'},
    {"recursion-limit", no_argument, nullptr, 'R'},
    {"no-recurse-limit", no_argument, nullptr, 'r'},
    {"no-recursion-limit", no_argument, nullptr, 'r'},
    {"section", required_argument, nullptr, 'j'},
    {"target", required_argument, nullptr, 'b'},
    {"help", no_argument, nullptr, 'H'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *usage_lines[] = {
    " Convert addresses into line number/file name pairs.\n",
    " If no addresses are specified on the command line, they will be read from stdin\n",
    " The options are:\n",
    "  @<file>                Read options from <file>\n",
    "  -a --addresses         Show addresses\n",
    "  -b --target=<zafname>  Set the binary file format\n",
    "  -e --exe=<executable>  Set the input file name (default is a.out)\n",
    "  -i --inlines           Unwind inlined functions\n",
    "  -j --section=<name>    Read section-relative offsets instead of addresses\n",
    "  -p --pretty-print      Make the output easier to read for humans\n",
    "  -s --basenames         Strip directory names\n",
    "  -f --functions         Show function names\n",
    "  -C --demangle[=style]  Demangle function names\n",
    "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  [Default]\n",
    "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n",
    "  -h --help              Display this information\n",
    "  -v --version           Display the program's version\n",
    "\n",
};

}  // namespace

void locus_usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [option(s)] [addr(s)]\n", tool_program_name);
  for (const char *line : usage_lines) fputs(line, stream);
  tool_print_targets(tool_program_name, stream);
  if (status == 0) fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  exit(status);
}

int locus_parse_command_line(int argc, char **argv) {
  int c;
  // No colon follows C, so -C takes no style and -Ca means -C -a; only --demangle=style carries
  // one.
  while ((c = getopt_long(argc, argv, "ab:Ce:rRsfHhij:pVv", long_options, nullptr)) != -1) {
    switch (c) {
      case 'a':
        locus_opts.show_addresses = true;
        break;
      case 'b':
        // Keeps a pointer into the argument vector, as -e and -j do, so the vector must outlive
        // the use of the settings.
        locus_opts.target_name = optarg;
        break;
      case 'C':
        locus_opts.demangle_names = true;
        if (optarg) {
          int style = demangle_style_by_name(optarg);
          if (style == 0) tool_die("unknown demangling style `%s'", optarg);
          set_demangle_style(style);
        }
        break;
      case 'e':
        locus_opts.exe_name = optarg;
        break;
      case 'f':
        locus_opts.show_functions = true;
        break;
      case 'i':
        locus_opts.show_inlines = true;
        break;
      case 'j':
        locus_opts.section_name = optarg;
        break;
      case 'p':
        locus_opts.pretty_print = true;
        break;
      case 'r':
        // Sets one bit that -R clears, leaving the other demangling bits alone; the later of the
        // two options wins.
        locus_opts.demangle_options |= DEMANGLE_NO_DEPTH_LIMIT;
        break;
      case 'R':
        locus_opts.demangle_options &= ~DEMANGLE_NO_DEPTH_LIMIT;
        break;
      case 's':
        locus_opts.basenames = true;
        break;
      case 'h':
      case 'H':
        locus_usage(stdout, 0);
      case 'v':
      case 'V':
        tool_show_banner("locus");
      default:
        locus_usage(stderr, 1);
    }
  }
  // For "locus -e prog 400" argc is 4 and this is 3, one operand. When it equals argc, addresses
  // come from standard input.
  return optind;
}
