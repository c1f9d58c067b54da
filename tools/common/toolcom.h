// Tool support shared by the four programs: diagnostics, the version banner
// and the library-facing reports.
#pragma once

#include <cstdarg>
#include <cstdio>

// The program name exactly as invoked (argv[0]); set first by every program.
extern const char *tool_program_name;

// Flushes standard output, then writes "<program>: <message>\n" to standard
// error.
void tool_vreport(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
void tool_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void tool_die(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints the version banner for the named program and exits with status 0.
[[noreturn]] void tool_show_banner(const char *program);

// Where the usage texts tell users to report bugs.
extern const char tool_bug_report_address[];

// The supported-targets line of the usage texts.
void tool_print_targets(const char *program, FILE *stream);
