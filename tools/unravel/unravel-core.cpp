// unravel: options, usage, demangling of one token and the filter.
#include "tools/unravel/unravel-core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/common/toolcom.h"
#include "util/demangle/demangle.h"
#include "util/getopt.h"

// Option letters are folded into two globals here and into the demangling library's current style,
// and every later call reads them. Parsing therefore has to finish before a token is printed or
// standard input is filtered. One print function serves both paths: it is called directly for each
// operand, and handed to the stream filter as the callback that replaces each token.
uint32_t unravel_options = DEMANGLE_PARAMS | DEMANGLE_BIT2 | DEMANGLE_VERBOSE;
bool strip_underscore = false;

namespace {


// Each row has a null flag pointer, so getopt_long returns the letter in the last column and long
// and short spellings share one case in the switch. The all-null row ends the table.
constexpr option_row long_options[] = {
    {"strip-underscore", no_argument, nullptr, '_'},
    {"format", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {"no-params", no_argument, nullptr, 'p'},
    {"no-strip-underscores", no_argument, nullptr, 'n'},
    {"no-verbose", no_argument, nullptr, 'i'},
    {"types", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'v'},
    {"recurse-limit", no_argument, nullptr, 'R'},
    {"recursion-limit", no_argument, nullptr, 'R'},
    {"no-recurse-limit", no_argument, nullptr, 'r'},
    {"no-recursion-limit", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

// Process-wide, like the rest of the program's state: no token is ever
// allocated.
char token_buffer[unravel_token_max + 1];

}  // namespace

// Options take effect from left to right, so the later of -_ and -n wins, as with -r and -R.
// Changes made before an option that stops the loop stay in place. On a normal end, optind is the
// index of the first operand.
unravel_action unravel_parse_options(int argc, char **argv, const char **bad_style) {
  int c;
  while ((c = getopt_long(argc, argv, "_hinprRs:tv", long_options, nullptr)) != -1) {
    switch (c) {
      case '_': strip_underscore = true; break;
      case 'n': strip_underscore = false; break;
      case 'p': unravel_options &= ~DEMANGLE_PARAMS; break;
      case 'i': unravel_options &= ~DEMANGLE_VERBOSE; break;
      case 't': unravel_options |= DEMANGLE_TYPES; break;
      case 'r': unravel_options |= DEMANGLE_NO_DEPTH_LIMIT; break;
      case 'R': unravel_options &= ~DEMANGLE_NO_DEPTH_LIMIT; break;
      case 's': {
        int style = demangle_style_by_name(optarg);
        // Zero means the name is unknown. The name handed back points into argv, so it must be
        // used before that vector is freed.
        if (style == 0) {
          *bad_style = optarg;
          return unravel_action::unknown_style;
        }
        set_demangle_style(style);
        break;
      }
      case 'h': return unravel_action::help;
      case 'v': return unravel_action::version;
      case '?':
      case ':': return unravel_action::usage_error;
      default: break;
    }
  }
  return unravel_action::run;
}

void unravel_usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [options] [mangled names]\n", tool_program_name);
  fprintf(stream, "Options are:\n  [-_|--strip-underscore]     Ignore first leading underscore%s\n", "");
  fprintf(stream, "  [-n|--no-strip-underscore]  Do not ignore a leading underscore%s\n", " (default)");
  fputs("  [-p|--no-params]            Do not display function arguments\n"
        "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
        "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
        "  [-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
        "  [-t|--types]                Also attempt to demangle type encodings\n"
        "  [-s|--format ",
        stream);
  // The first row opens the brace and later rows start with a comma: names a and b give "{a,b",
  // closed by the next fputs.
  for (const demangle_style_row *row = demangle_style_table; row->name; row++)
    fprintf(stream, row == demangle_style_table ? "{%s" : ",%s", row->name);
  fputs("}]\n"
        "  [@<file>]                   Read extra options from <file>\n"
        "  [-h|--help]                 Display this information\n"
        "  [-v|--version]              Show the version information\n"
        "Demangled names are displayed to stdout.\n"
        "If a name cannot be demangled it is just echoed to stdout.\n"
        "If no names are provided on the command line, stdin is read.\n",
        stream);
  if (status == 0) fprintf(stream, "Report bugs to %s.\n", tool_bug_report_address);
  exit(status);
}

void unravel_print_demangled(const char *token) {
  const char *p = token;
  // The order matters: with strip_underscore set, ".__Z3foov" loses the dot, then one underscore,
  // and "_Z3foov" is demangled.
  if (*p == '.' || *p == '$') p++;
  if (strip_underscore && *p == '_') p++;
  char *result = demangle_by_style(p, static_cast<int>(unravel_options));
  if (!result) {
    // The untouched token is echoed, including any prefix skipped above.
    fputs(token, stdout);
    return;
  }
  // Only a dot is put back; a skipped '$' or '_' does not appear before a demangled name.
  if (token[0] == '.') putchar('.');
  fputs(result, stdout);
  // The result is a heap string owned by this function.
  free(result);
}

bool unravel_filter_stdin() {
  switch (current_demangle_style()) {
    case DEMANGLE_JAVA:
    case DEMANGLE_AUTO:
    case DEMANGLE_TAVEX_V3:
    case DEMANGLE_OXEL:
    case DEMANGLE_DLANG:
    case DEMANGLE_RUST:
      break;
    default:
      tool_die("Internal error: no symbol alphabet for current style");
  }
  // Cleared so that an error left by earlier calls is not reported as the read failure; if it is
  // still zero afterwards, the message falls back to EIO.
  errno = 0;
  unravel_filter_stream(stdin, stdout, token_buffer, unravel_print_demangled, tool_flush_stdout);
  // End of input and a failed read look alike to the filter.
  if (!ferror(stdin)) return true;
  tool_warn("error reading standard input: %s", strerror(errno ? errno : EIO));
  return false;
}
