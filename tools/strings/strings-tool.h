// The strings program: settings, the command line, the operand loop and the
// scanner that prints runs of acceptable characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How UTF-8 sequences are treated.
enum strings_unicode_mode : int {
  STRINGS_UNICODE_DEFAULT = 0,
  STRINGS_UNICODE_LOCALE = 1,     // sequences written unchanged
  STRINGS_UNICODE_ESCAPE = 2,     // \uXXXX
  STRINGS_UNICODE_HEX = 3,        // <0x..>
  STRINGS_UNICODE_HIGHLIGHT = 4,  // escape form, coloured on a terminal
  STRINGS_UNICODE_INVALID = 5,    // a sequence ends the string
};

// Process-wide settings, set once from the command line.
struct strings_settings {
  uint32_t min_length = 4;
  char encoding = 's';  // s S b l B L
  unsigned char_size = 1;
  strings_unicode_mode unicode_mode = STRINGS_UNICODE_DEFAULT;
  bool print_file_name = false;
  bool print_offset = false;
  int offset_radix = 0;  // 8, 10 or 16 once print_offset is set
  bool include_all_whitespace = false;
  const char *output_separator = nullptr;  // null: newline
  const char *target_name = nullptr;
  bool data_sections = false;
};

extern strings_settings strings_opts;

// ---- Command line (strings-opts) ------------------------------------------

// Sets min_length from an option argument, or ends the program.
void strings_parse_min_length(const char *text);

// Applies the defaults, parses the options and settles the minimum length,
// the UTF-8 mode and the character size.  Ends the program for help,
// version and every option error.  Returns the index of the first operand.
int strings_parse_command_line(int argc, char **argv);

// Writes the usage text to the stream and exits with the status.
[[noreturn]] void strings_usage(FILE *stream, int status);

// ---- Operands (strings-files) ----------------------------------------------

// Works through the operands argv[first..argc), or standard input when there
// are none.  Returns the exit status.
int strings_process_operands(int argc, char **argv, int first);

// ---- Sections (strings-sections) -------------------------------------------

// Scans the loaded sections with contents of the object file at path, in
// the file's order.  False when none was scanned (no object file, no such
// section, none readable): the file is then to be scanned whole.  A failed
// close is reported; it leaves the result as it was.
bool strings_scan_data_sections(const char *path);

// ---- Scanning (strings-scan) -----------------------------------------------

// Scans one input and prints its strings to `out`: first the `pending_count`
// bytes at `pending` (may be 0 and null), then the stream (may be null).
// Offsets count from `start`.  Reads the stream's descriptor directly when
// it has one, so the stream must have no buffered input.  Returns 0, or the
// errno of a failed read; the strings found before the failure are printed.
int strings_scan_and_print(const char *name, FILE *stream, uint64_t start, size_t pending_count,
                           const unsigned char *pending, FILE *out = stdout);

// Fills n bytes at buffer with the bytes of an input from offset on; false
// when they cannot be had.
using strings_piece_fn = bool (*)(void *context, uint64_t offset, unsigned char *buffer, size_t n);

// Scans `count` bytes of an input held elsewhere, read a block at a time
// through `read`, and prints their strings exactly as a scan of all of them
// in one pending buffer would.  Offsets count from `start`.  False when a
// block could not be read; the strings found before are printed.
bool strings_scan_pieces(const char *name, uint64_t start, uint64_t count, strings_piece_fn read, void *context,
                         FILE *out = stdout);

// Length (2, 3 or 4) of the complete UTF-8 sequence at `bytes`, or 0 when
// the byte there is no lead byte or the sequence is broken or cut short.
size_t strings_utf8_length(const unsigned char *bytes, size_t remaining);

// Size of the reads of the stream scanner and of the blocks of
// strings_scan_pieces; tests lower it to cross block boundaries everywhere.
extern size_t strings_read_size;

// ---- Classifying bytes (strings-classify) ---------------------------------------

// A set of byte values: `accept` for each byte, and the same set in two
// tables of 16 entries indexed by a byte's low four bits, one for the bytes
// below 128 and one for the others, whose entry has bit (byte >> 4) & 7 set
// when the byte is in the set.
struct strings_byte_set {
  bool accept[256];
  uint8_t low_half[16];
  uint8_t high_half[16];
};

void strings_byte_set_init(strings_byte_set *set, const bool accept[256]);

// Sets bit k % 64 of bits[k / 64] when bytes[k] is in the set and clears
// it otherwise, for every k below n; the bits of the last word above n are
// cleared.  bits has room for (n + 63) / 64 words.
using strings_classify_fn = void (*)(const strings_byte_set &set, const unsigned char *bytes, size_t n,
                                     uint64_t *bits);

struct strings_classifier {
  const char *name;
  strings_classify_fn classify;
};

// One byte at a time, on every host: the reference for the others.
extern const strings_classifier strings_scalar_classifier;

// The fastest classifier the host's processor can run (decided once).
const strings_classifier *strings_host_classifier();

// The classifier of the scanner; null means the host's.  Tests set it.
extern const strings_classifier *strings_classifier_in_use;
