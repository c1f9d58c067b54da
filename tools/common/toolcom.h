// Tool support shared by the four programs: diagnostics, the version banner,
// the check of standard output and the library-facing reports.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

struct zaf_file;
struct zaf_sect;
struct zaf_target_ops;

// The program name exactly as invoked (argv[0]); set first by every program.
extern const char *tool_program_name;

// Flushes standard output, then writes "<program>: <message>\n" to standard
// error.
void tool_vreport(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
void tool_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void tool_die(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Records the program name as invoked (argv[0]) for tool support, the
// out-of-memory message and the library's messages, watches standard
// output (tool_watch_output) and keeps the standard descriptors open
// (tool_keep_standard_descriptors).  A program started without even
// argv[0] carries on under plain_name.
void tool_record_program_name(int *argc, char ***argv, const char *plain_name);
// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file the program opens lands there and is taken for standard input or
// written as output; ends the program when that cannot be done.  It is
// opened for writing on 0 and for reading on 1 and 2: using a descriptor
// that was closed still fails as before (EBADF).
void tool_keep_standard_descriptors();

// ---- Standard output ------------------------------------------------------------

// Makes every way out of the program check standard output as
// tool_finish_output does (an exit() after lost output ends with status 1).
// tool_record_program_name calls it.
void tool_watch_output();
// Flushes standard output: false when the flush fails or a write to it
// has failed before; the system's error is kept for the final report.
bool tool_flush_stdout();
// Ends the program's output: flushes and closes standard output.  When a
// write to it has failed, now or before, reports "<program>: error writing
// standard output: <system error text>" on standard error and returns
// status, or 1 for a status of 0; otherwise returns status.  Only the first
// call acts; later ones return status unchanged.
int tool_finish_output(int status);

// Starts the object-file library and sets the build's default format; ends
// the program when either fails.
void tool_start_library();

// Prints the version banner for the named program and exits with status 0.
[[noreturn]] void tool_show_banner(const char *program);

// Where the usage texts tell users to report bugs.
extern const char tool_bug_report_address[];

// ---- Between the programs and the object-file library ------------------------

// The target the programs make the library's default at start-up.
extern const char tool_default_target_name[];

// "<program>: <context>: <library error>\n" (or without the context) on
// standard error; "cause of error unknown" when no error is recorded.
void tool_report_lib_error(const char *context);
// The same, then exit status 1.
[[noreturn]] void tool_die_lib_error(const char *context);
// Makes tool_default_target_name the library's default format, or ends the
// program.
void tool_set_default_target();
// "<program>: Matching formats: a b ...\n" on standard error for the
// null-terminated list that an ambiguous detection returned; frees the
// list (not the names).
void tool_print_format_matches(const char **list);
// The supported-targets line of the usage texts ("Supported targets:" when
// program is null).  The stream is not flushed.
void tool_print_targets(const char *program, FILE *stream);
// The size of an input that names an ordinary file; otherwise -1 after a
// warning (a null path: -1 without one).  An empty file gives 0.
int64_t tool_input_size(const char *path);
// The checks every operand path gets first: stat() succeeds and the path is
// not a directory; otherwise a warning and false.
[[nodiscard]] bool tool_check_operand(const char *path, struct stat *st);
// The name to show for a file: "archive(member)" for a member of an
// ordinary archive, else the file's own name.  The text lives in a buffer
// shared by all calls, valid until the next one.  The file must not be null.
const char *zaf_get_archive_filename(zaf_file *azaf);

// ---- Further support for front ends ------------------------------------------

// The directory part of path (through its last '/') followed by "stXXXXXX",
// in a heap block.
[[nodiscard]] char *tool_temp_template(const char *path);
// Creates a temporary file beside path: its heap name, the open descriptor
// in *fd; null with the system-call error recorded in the library.
[[nodiscard]] char *tool_create_temp_file(const char *path, int *fd);
// Creates a temporary directory beside path: its heap name, or null with the
// system-call error recorded in the library.
[[nodiscard]] char *tool_create_temp_dir(const char *path);
// A number in C notation (0x hex, leading 0 octal); anything after it ends
// the program with "<what>: bad number: <text>".
uint64_t tool_parse_number(const char *text, const char *what);
// size bytes from the file's arena, or the program ends with the library's
// error.
[[nodiscard]] void *tool_obj_alloc_or_die(zaf_file *file, size_t size);
// "<program>: <name>[<section>]: <message>: <library error>\n" on standard
// error.  Without a name the file's display name is used; the section part
// needs a named section, the message part a format.
void tool_report_object_error(const char *name, zaf_file *file, zaf_sect *section, const char *format,
                              ...) __attribute__((format(printf, 4, 5)));
// 0 for a path that is absolute or has a ".." component, else 1.
int tool_member_path_ok(const char *path);
// The ten characters of a file-mode string (type letter, then rwx for owner,
// group and others) and a NUL: out must hold 11 bytes.
void tool_mode_letters(mode_t mode, char *out);
// One line of an archive listing: in verbose form the permissions, owner,
// group, size and date from the member's header, then the member's name,
// with offsets its position in the archive.
void tool_print_member_line(FILE *stream, zaf_file *member, bool verbose, bool offsets);
// The supported-architectures line, in the manner of tool_print_targets.
void tool_print_architectures(const char *program, FILE *stream);

// ---- The table of targets by architecture --------------------------------------

// Architecture numbers that the table covers.
inline constexpr int TOOL_ARCH_FIRST = 2;
inline constexpr int TOOL_ARCH_LAST = 86;
inline constexpr int TOOL_ARCH_COUNT = TOOL_ARCH_LAST - TOOL_ARCH_FIRST + 1;

// One target: which architectures it supports.
struct tool_target_row {
  const char *target_name;
  unsigned char supported[TOOL_ARCH_COUNT];  // indexed by architecture - TOOL_ARCH_FIRST
};

struct tool_target_table {
  const char *temp_path;  // scratch file each target is opened on
  bool error;
  size_t row_count;
  size_t capacity;  // bytes
  tool_target_row *rows;
};

// Appends a zeroed row for the target and returns it.
tool_target_row *tool_target_table_add(tool_target_table *table, const char *target_name);
// One step of the walk over the targets (a zaf_find_target_if predicate;
// data is the tool_target_table): lists the architectures the target
// supports and records them.  True, to stop the walk, after an error.
bool tool_probe_target(const zaf_target_ops *vector, void *table);
// Prints the matrix of the table's rows against the architectures, in blocks
// of targets that fit the width of COLUMNS (80 when unset or 0).
void tool_print_target_matrix(const tool_target_table *table);
// Probes every target, then prints the matrix.  Returns true after an error.
bool tool_print_target_arch_table();
