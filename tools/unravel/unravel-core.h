// unravel: options, demangling of one token and the standard-input filter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/charclass.h"

// Demangling options given to every call (initially parameters, bit 2 and
// verbose output).
extern uint32_t unravel_options;
// Skip one leading '_' before demangling (-_).
extern bool strip_underscore;

// What the command line asks for once the options are read.
enum class unravel_action {
  run,            // demangle the operands from optind on, or filter stdin
  help,           // -h/--help: usage on standard output, status 0
  usage_error,    // an option error: usage on standard error, status 1
  version,        // -v/--version
  unknown_style,  // -s/--format with a name that is not in the style table
};

// Reads the options with getopt_long, updating unravel_options,
// strip_underscore and the current demangling style, and stops at the first
// option that ends the program.  For unknown_style, *bad_style is the name.
unravel_action unravel_parse_options(int argc, char **argv, const char **bad_style);

// Writes the usage text to `stream` and exits with `status`.
[[noreturn]] void unravel_usage(FILE *stream, int status);

// Demangles one token and prints it to standard output (no newline).
void unravel_print_demangled(const char *token);

// Copies standard input to standard output with every name-like token
// replaced by its demangled form.  Fatal when the current style has no
// symbol alphabet.  False, with a message, when standard input cannot be
// read.
bool unravel_filter_stdin();

// ---- The tokeniser ----------------------------------------------------------

// Longest token; one more symbol character ends it.
inline constexpr size_t unravel_token_max = 32766;

inline constexpr std::array<bool, 256> unravel_symbol_chars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = is_alnum(c) || c == '_' || c == '$' || c == '.';
  return t;
}();

// Copies `in` to `out`; each run of symbol characters (ASCII letters,
// digits, '_', '$', '.') goes to `emit` instead, which writes its
// replacement.  A run longer than unravel_token_max is cut: the first
// unravel_token_max characters form a token, the next character is copied
// alone and a new token starts after it.  `flush` (true when it could
// write everything out) runs after every newline and at the end; reading
// stops at the first flush that fails.
template <typename Emit, typename Flush>
void unravel_filter_stream(FILE *in, FILE *out, char (&token)[unravel_token_max + 1], Emit &&emit, Flush &&flush) {
  size_t length = 0;
  auto emit_token = [&] {
    token[length] = '\0';
    emit(static_cast<const char *>(token));
    length = 0;
  };
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (unravel_symbol_chars[static_cast<unsigned char>(c)]) {
      if (length < unravel_token_max) {
        token[length++] = static_cast<char>(c);
        continue;
      }
      emit_token();
    } else if (length) {
      emit_token();
    }
    putc_unlocked(c, out);
    if (c == '\n' && !flush()) return;
  }
  if (length) emit_token();
  (void)flush();
}
