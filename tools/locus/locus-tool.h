// The locus program: settings, the command line, and the translation of
// addresses into function names and file:line pairs.
#pragma once

#include <cstdint>
#include <cstdio>

struct zaf_file;
struct zaf_sect;
struct zaf_sym;

// Process-wide settings, set once from the command line.
struct locus_settings {
  bool show_addresses = false;  // -a
  bool basenames = false;       // -s
  bool demangle_names = false;  // -C
  bool show_functions = false;  // -f
  bool show_inlines = false;    // -i
  bool pretty_print = false;    // -p
  const char *exe_name = "a.out";         // -e
  const char *section_name = nullptr;     // -j
  const char *target_name = nullptr;      // -b
  int demangle_options = 3;               // DEMANGLE_PARAMS | DEMANGLE_BIT2; -r, -R
};

extern locus_settings locus_opts;

// The file being read and what the last lookup found.  The names belong to
// the library.
struct locus_lookup {
  zaf_file *file = nullptr;
  zaf_sym **symbols = nullptr;  // null-terminated; null when the file has none
  zaf_sect *section = nullptr;  // the -j section
  uint64_t address = 0;
  bool found = false;
  const char *file_name = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  unsigned discriminator = 0;
};

extern locus_lookup locus_state;

// ---- Command line (locus-opts) -------------------------------------------------

// Parses the options; ends the program for help, version and every option
// error.  Returns the index of the first operand.
int locus_parse_command_line(int argc, char **argv);

// Writes the usage text to the stream and exits with the status.
[[noreturn]] void locus_usage(FILE *stream, int status);

// ---- Translation (locus-lookup) --------------------------------------------------

// Opens and checks locus_opts.exe_name and reads its symbols into
// locus_state.  False (after the message) when the file cannot be used.
[[nodiscard]] bool locus_open_file();
// Frees the symbols and closes the file.
void locus_close_file();

// The address an operand names: hexadecimal digits, or a symbol name with
// an optional "+offset"; cut to the file's address width.
[[nodiscard]] uint64_t locus_parse_operand(const char *text);

// The per-section step of a lookup by address (a zaf_map_over_sections
// callback): looks the current address up in the section when nothing has
// been found yet and the section is allocated and holds the address.
void locus_lookup_in_section(zaf_file *file, zaf_sect *section, void *data);

// Translates one operand or input line and prints the answer; standard
// output is flushed when a batch of answers is waiting.  False when
// standard output could not be written.
bool locus_translate(const char *text);

// Translates each operand, or, with none, each line of standard input.
// False after a failed read of standard input, which is reported.
[[nodiscard]] bool locus_translate_all(char **operands, int count);
