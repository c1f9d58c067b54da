// The size program: settings, the command line and the display of the
// section sizes of each file.
#pragma once

#include <cstdint>
#include <cstdio>

struct zaf_file;
struct zaf_sect;

enum size_style_kind : int {
  SIZE_STYLE_BERKELEY = 0,
  SIZE_STYLE_SYSV = 1,
  SIZE_STYLE_TAVEX = 2,
};

enum size_radix_kind : int {
  SIZE_RADIX_DECIMAL = 0,
  SIZE_RADIX_OCTAL = 1,
  SIZE_RADIX_HEX = 2,
};

// Process-wide settings, set once from the command line.
struct size_settings {
  size_style_kind style = SIZE_STYLE_BERKELEY;
  size_radix_kind radix = SIZE_RADIX_DECIMAL;
  int show_totals = 0;  // int: the option table stores into them
  int show_common = 0;
  const char *target_name = nullptr;
  int show_version = 0;
  int show_help = 0;
};

extern size_settings size_opts;

// What the run has met so far.
struct size_running {
  int return_code = 0;         // of the last failure: 1, 2 or 3
  uint64_t objects_shown = 0;  // in berkeley or tavex style
  uint64_t total_text = 0;
  uint64_t total_data = 0;
  uint64_t total_bss = 0;
};

extern size_running size_state;

// ---- Command line (size-opts) -----------------------------------------------

// Parses the options; ends the program for help, version and every option
// error.  Returns the index of the first operand.
int size_parse_command_line(int argc, char **argv);

// Writes the usage text to the stream and exits with the status.
[[noreturn]] void size_usage(FILE *stream, int status);

// ---- Display (size-show) ------------------------------------------------------

// One operand: an archive (each member in turn) or a single file, of bytes
// bytes as the operand's check found it.
void size_show_file(const char *path, uint64_t bytes);
// One object, core file or archive member.
void size_show_object(zaf_file *file);
// The numbers of one file in the chosen style, without the final newline.
void size_print_object(zaf_file *file);
// The totals line, in berkeley and tavex style, when totals were asked for.
void size_print_totals();
// One number in the chosen radix, right-aligned in width columns.
void size_put_number(int width, uint64_t value);
