// The command line of size: options and the usage text.
#include <cstdlib>

#include "tools/common/toolcom.h"
#include "tools/size/size-tool.h"
#include "util/getopt.h"

// Turns the argument vector into the settings in size_opts. Some long options are stored by
// getopt_long itself through pointers into size_opts; the others, and the short letters, go
// through the switch, where set_style and set_radix check their arguments. Version and help are
// only recorded during the loop and acted on after it. A bad argument exits through size_usage.
size_settings size_opts;

namespace {

// These start above the ASCII codes of the short letters, so a long option cannot land in a
// letter's case in the switch.
enum : int {
  OPTION_FORMAT = 200,
  OPTION_RADIX = 201,
  OPTION_TARGET = 202,
};

// A row with a pointer makes getopt_long store the 1 there and return 0; a row with nullptr
// returns its last column instead. --common has no short letter.
constexpr option_row long_options[] = {
    {"common", no_argument, &size_opts.show_common, 1},
    {"format", required_argument, nullptr, OPTION_FORMAT},
    {"radix", required_argument, nullptr, OPTION_RADIX},
    {"target", required_argument, nullptr, OPTION_TARGET},
    {"totals", no_argument, &size_opts.show_totals, 1},
    {"version", no_argument, &size_opts.show_version, 1},
    {"help", no_argument, &size_opts.show_help, 1},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof long_options / sizeof long_options[0] == 8);

constexpr const char *usage_lines[] = {
    "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n",
    "  -t        --totals                  Display the total sizes (Berkeley only)\n",
    "  -f                                  Ignored.\n",
    "            --common                  Display total size for *COM* syms\n",
    "            --target=<zafname>        Set the binary file format\n",
    "            @<file>                   Read options from <file>\n",
    "  -h|-H|-?  --help                    Display this information\n",
    "  -v|-V     --version                 Display the program's version\n",
    "\n",
};

// Only the first letter of the style's name counts.
void set_style(const char *arg) {
  // Either case of the letter will do, so "sysv" and "S" are equal. An empty argument has a NUL
  // here and reaches the default.
  switch (arg[0]) {
    case 'B':
    case 'b':
      size_opts.style = SIZE_STYLE_BERKELEY;
      break;
    case 'S':
    case 's':
      size_opts.style = SIZE_STYLE_SYSV;
      break;
    case 'T':
    case 't':
      size_opts.style = SIZE_STYLE_TAVEX;
      break;
    default:
      tool_warn("invalid argument to --format: %s", arg);
      size_usage(stderr, 1);
  }
}

void set_radix(const char *arg) {
  // atol stops at the first character that is not a digit: "010" gives 10 and selects decimal,
  // while "hex" and "0x10" give 0 and are refused.
  switch (static_cast<int>(atol(arg))) {
    case 10:
      size_opts.radix = SIZE_RADIX_DECIMAL;
      break;
    case 16:
      size_opts.radix = SIZE_RADIX_HEX;
      break;
    case 8:
      size_opts.radix = SIZE_RADIX_OCTAL;
      break;
    default:
      tool_warn("Invalid radix: %s", arg);
      size_usage(stderr, 1);
  }
}

}  // namespace

void size_usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", tool_program_name);
  fputs(" Displays the sizes of sections inside binary files\n", stream);
  fputs(" If no input file(s) are specified, a.out is assumed\n", stream);
  fputs(" The options are:\n", stream);
  fprintf(stream, "  -A|-B|-G  --format={sysv|berkeley|tavex}  Select output style (default is %s)\n",
          "berkeley");
  for (const char *line : usage_lines) fputs(line, stream);
  tool_print_targets(tool_program_name, stream);
  if (status == 0) fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  exit(status);
}

int size_parse_command_line(int argc, char **argv) {
  int c;
  while ((c = getopt_long(argc, argv, "ABGHhVvdfotx", long_options, nullptr)) != -1) {
    switch (c) {
      case OPTION_FORMAT:
        set_style(optarg);
        break;
      case OPTION_RADIX:
        set_radix(optarg);
        break;
      case OPTION_TARGET:
        // Points into the argument vector, which must last as long as files are being opened with
        // this name.
        size_opts.target_name = optarg;
        break;
      case 'A':
        // Style letters and --format write the same field, so the last one given wins; the radix
        // options work alike.
        size_opts.style = SIZE_STYLE_SYSV;
        break;
      case 'B':
        size_opts.style = SIZE_STYLE_BERKELEY;
        break;
      case 'G':
        size_opts.style = SIZE_STYLE_TAVEX;
        break;
      case 'V':
      case 'v':
        size_opts.show_version = 1;
        break;
      case 'd':
        size_opts.radix = SIZE_RADIX_DECIMAL;
        break;
      case 'o':
        size_opts.radix = SIZE_RADIX_OCTAL;
        break;
      case 'x':
        size_opts.radix = SIZE_RADIX_HEX;
        break;
      case 't':
        size_opts.show_totals = 1;
        break;
      case 'f':  // accepted for compatibility, no effect
        break;
      case 0:  // a long option that sets its flag
        break;
      case 'h':
      case 'H':
      // getopt_long also returns '?' for an unknown option or a missing argument, so those end
      // here too.
      case '?':
        size_usage(stderr, 1);
      default:
        break;
    }
  }
  // Waiting until the loop is done means that "--help --radix=7" stops at the bad radix with
  // status 1 and never gets to the help on standard output.
  if (size_opts.show_version) tool_show_banner("size");
  if (size_opts.show_help) size_usage(stdout, 0);
  return optind;
}
