// The command line of strings: options, the minimum length and the usage
// text.
#include <cstdlib>
#include <cstring>

#include "tools/common/toolcom.h"
#include "tools/strings/strings-tool.h"
#include "util/getopt.h"

// Turns the argument vector into the global strings_opts, which the operand loop and the scanner
// read afterwards. The option loop stores most settings as they appear. Once it ends, a display
// mode for UTF-8 overrides the encoding, a minimum length given as digits is parsed, and the
// character size is derived from the final encoding. Bad values end the program in tool_die or
// strings_usage, so parsing has to come before any operand is scanned.
strings_settings strings_opts;

namespace {


// Each row has a null flag pointer, so getopt_long returns the row's letter and long options share
// the switch with the short ones. The all-null row ends the table.
constexpr option_row long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"bytes", required_argument, nullptr, 'n'},
    {"data", no_argument, nullptr, 'd'},
    {"encoding", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"include-all-whitespace", no_argument, nullptr, 'w'},
    {"output-separator", required_argument, nullptr, 's'},
    {"print-file-name", no_argument, nullptr, 'f'},
    {"radix", required_argument, nullptr, 't'},
    {"target", required_argument, nullptr, 'T'},
    {"unicode", required_argument, nullptr, 'U'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof long_options / sizeof long_options[0] == 13);

struct unicode_name {
  const char *name;
  strings_unicode_mode mode;
};
// Names must match exactly, including case. Highlight takes "h", so hex is shortened to "x".
constexpr unicode_name unicode_names[] = {
    {"default", STRINGS_UNICODE_DEFAULT},   {"d", STRINGS_UNICODE_DEFAULT},
    {"locale", STRINGS_UNICODE_LOCALE},     {"l", STRINGS_UNICODE_LOCALE},
    {"escape", STRINGS_UNICODE_ESCAPE},     {"e", STRINGS_UNICODE_ESCAPE},
    {"invalid", STRINGS_UNICODE_INVALID},   {"i", STRINGS_UNICODE_INVALID},
    {"hex", STRINGS_UNICODE_HEX},           {"x", STRINGS_UNICODE_HEX},
    {"highlight", STRINGS_UNICODE_HIGHLIGHT}, {"h", STRINGS_UNICODE_HIGHLIGHT},
};

// The first equal name wins. Nothing is returned after the loop, so this relies on tool_die not
// coming back.
strings_unicode_mode parse_unicode_mode(const char *arg) {
  for (const unicode_name &row : unicode_names)
    if (strcmp(arg, row.name) == 0) return row.mode;
  tool_die("invalid argument to -U/--unicode: %s", arg);
}

constexpr const char *usage_lines[] = {
    " Display printable strings in [file(s)] (stdin by default)\n",
    " The options are:\n",
    "  -a - --all                Scan the entire file, not just the data section [default]\n",
    "  -d --data                 Only scan the data sections in the file\n",
    "  -f --print-file-name      Print the name of the file before each string\n",
    "  -n <number>               Locate & print any sequence of at least <number>\n",
    "    --bytes=<number>         displayable characters.  (The default is 4).\n",
    "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n",
    "  -w --include-all-whitespace Include all whitespace as valid string characters\n",
    "  -o                        An alias for --radix=o\n",
    "  -T --target=<ZAFNAME>     Specify the binary file format\n",
    "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n",
    "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n",
    "  --unicode={default|locale|invalid|hex|escape|highlight}\n",
    "  -U {d|l|i|x|e|h}          Specify how to treat UTF-8 encoded unicode characters\n",
    "  -s --output-separator=<string> String used to separate strings in output.\n",
    "  @<file>                   Read options from <file>\n",
    "  -h --help                 Display this information\n",
    "  -v -V --version           Print the program's version number\n",
};

}  // namespace

// Never returns, which is why callers in the option switch need no break after it. The bug report
// line appears only with status 0.
void strings_usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", tool_program_name);
  for (const char *line : usage_lines) fputs(line, stream);
  tool_print_targets(tool_program_name, stream);
  if (status == 0) fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  exit(status);
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. Empty text passes
// the check for trailing characters but yields 0 and is refused as too small.
void strings_parse_min_length(const char *text) {
  char *end;
  unsigned long value = strtoul(text, &end, 0);
  if (*end) tool_die("invalid integer argument %s", text);
  strings_opts.min_length = static_cast<uint32_t>(value);
  // Tests the wide value, because the stored one is already cut to 32 bits: 4294967300 would
  // otherwise pass as 4.
  if (value > 0xffffffffUL) tool_die("minimum string length is too big: %s", text);
  // The scanner compares its count after adding a character, so in the wide and UTF-8 scans a
  // minimum of 0 would never be matched.
  if (strings_opts.min_length == 0) tool_die("minimum string length is too small: %s", text);
  if (strings_opts.min_length == 0xffffffffU)
    tool_die("minimum string length %s is too big", text);
}

int strings_parse_command_line(int argc, char **argv) {
  strings_settings &s = strings_opts;
  s = strings_settings{};
  // The word that held the last digit option.  Kept as the word itself:
  // option parsing moves words about when it permutes operands and options.
  const char *digit_word = nullptr;

  int c;
  while ((c = getopt_long(argc, argv, "adfhHn:wot:e:T:s:U:Vv0123456789", long_options,
                          nullptr)) != -1) {
    switch (c) {
      case 'a': s.data_sections = false; break;
      case 'd': s.data_sections = true; break;
      case 'f': s.print_file_name = true; break;
      case 'h':
      case 'H': strings_usage(stdout, 0);
      case 'n': strings_parse_min_length(optarg); break;
      case 'w': s.include_all_whitespace = true; break;
      case 'o':
        s.print_offset = true;
        s.offset_radix = 8;
        break;
      case 't':
        s.print_offset = true;
        // Exactly one character is accepted. Testing the first one before the second keeps an
        // empty argument from being read past its end.
        if (optarg[0] == '\0' || optarg[1] != '\0') strings_usage(stderr, 1);
        switch (optarg[0]) {
          case 'o': s.offset_radix = 8; break;
          case 'd': s.offset_radix = 10; break;
          case 'x': s.offset_radix = 16; break;
          default: strings_usage(stderr, 1);
        }
        break;
      case 'e':
        if (optarg[0] == '\0' || optarg[1] != '\0') strings_usage(stderr, 1);
        // The letter itself is checked only by the switch after the loop.
        s.encoding = optarg[0];
        break;
      // Like the separator below, this keeps a pointer to the argument text, which must outlive
      // the scan.
      case 'T': s.target_name = optarg; break;
      case 's': s.output_separator = optarg; break;
      case 'U': s.unicode_mode = parse_unicode_mode(optarg); break;
      case 'v':
      case 'V': tool_show_banner("strings");
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        // For "-12" getopt returns '1' and then '2', and optind moves past the word only with the
        // '2', so the last assignment leaves "-12" here.
        digit_word = argv[optind - 1];
        break;
      default: strings_usage(stderr, 1);
    }
  }

  // Must precede the switch on the encoding: scan_input accepts these modes only with 'S' and size
  // 1. With "-e l -U hex" the 'l' is dropped.
  if (s.unicode_mode != STRINGS_UNICODE_DEFAULT) s.encoding = 'S';
  // Skips the dash, so "-12" gives 12. Running after the loop, it overrides -n wherever that
  // stood: "-8 -n 5" gives 8.
  if (digit_word) strings_parse_min_length(digit_word[0] ? digit_word + 1 : digit_word);
  switch (s.encoding) {
    case 's':
    case 'S': s.char_size = 1; break;
    case 'b':
    case 'l': s.char_size = 2; break;
    case 'B':
    case 'L': s.char_size = 4; break;
    default: strings_usage(stderr, 1);
  }
  // Index of the first operand in argv as getopt has reordered it, so the operand loop needs this
  // same vector.
  return optind;
}
