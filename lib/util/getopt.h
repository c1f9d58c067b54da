// The option parser.  These names are exported with C linkage by every
// program, in place of the C library's.
#pragma once

#include <unistd.h>  // the C library's declarations of getopt and its variables

extern "C" {

// One row of a long-option table; a row with a null name ends the table.
struct option_row {
  const char *name;
  int has_arg;  // 0 none, 1 required, 2 optional
  int *flag;
  int val;
};

enum { no_argument = 0, required_argument = 1, optional_argument = 2 };

extern char *optarg;
extern int optind;
extern int opterr;
extern int optopt;

int getopt(int argc, char *const *argv, const char *optstring) noexcept;
int getopt_long(int argc, char *const *argv, const char *optstring,
                const option_row *longopts, int *longindex) noexcept;
int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const option_row *longopts, int *longindex) noexcept;

}  // extern "C"

// The common scanner behind the three entry points.
int getopt_scan(int argc, char *const *argv, const char *optstring,
                const option_row *longopts, int *longindex, int long_only);
