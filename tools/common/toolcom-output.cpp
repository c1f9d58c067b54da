// Tool support: standard output that cannot be written is reported, never
// lost in silence.  Every program checks it when it ends, whichever way it
// ends: main hands its status to tool_finish_output, and a handler that
// tool_record_program_name installs covers exit() from anywhere else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/toolcom.h"

namespace {

// The system's error for the first write to standard output that failed;
// 0 while none has been seen.
int first_output_error;
bool output_finished;

void note_output_error(int error) {
  if (!first_output_error) first_output_error = error;
}

// The error to report when the failed write left no error behind that we
// could see: a descriptor that is not open shows itself; anything else is
// an input/output error.
int probed_output_error() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return EBADF;
  return EIO;
}

// exit() from anywhere but the end of main: a status of 0 becomes 1 when
// output was lost.  (The handler cannot learn the status exit() was given;
// every such exit in the programs is 0 or 1.)
void finish_output_at_exit() {
  if (tool_finish_output(0) != 0) _exit(1);
}

}  // namespace

void tool_watch_output() {
  static bool watching;
  if (watching) return;
  watching = true;
  atexit(finish_output_at_exit);
}

bool tool_flush_stdout() {
  if (output_finished) return !first_output_error;
  if (fflush(stdout) != 0) {
    note_output_error(errno);
    return false;
  }
  // A write that failed inside an earlier putc or printf leaves only the
  // stream's error flag: errno may have changed since.
  return !ferror(stdout);
}

int tool_finish_output(int status) {
  if (output_finished) return status;
  bool failed = !tool_flush_stdout();
  if (failed && !first_output_error) first_output_error = probed_output_error();
  output_finished = true;
  // A descriptor that was never open loses nothing when nothing was
  // written to it; any other failure of the close is reported.
  if (fclose(stdout) != 0 && !failed && errno != EBADF) {
    note_output_error(errno);
    failed = true;
  }
  if (!failed) return status;
  fprintf(stderr, "%s: error writing standard output: %s\n", tool_program_name, strerror(first_output_error));
  return status ? status : 1;
}
