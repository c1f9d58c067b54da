// Running built programs from tests: by absolute path, with arguments,
// standard input, environment changes and working directory, capturing
// standard output, standard error and the exit status.
#pragma once

#include <fcntl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zt {

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct run_options {
  std::string stdin_data;
  // Variables to set (a value) or remove (std::nullopt) for the child, over
  // the fixed environment every child starts from: LC_ALL=C, a fixed PATH,
  // TMPDIR the tests' own temporary directory and the sanitizer options;
  // nothing else of the caller's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;    // empty: the test's own working directory
  std::string argv0;  // empty: the program path
  bool stdin_closed = false;  // run with standard input closed
  std::string stdin_path;     // non-empty: standard input opened from this path (say a directory)
  bool stdout_closed = false;  // run with standard output closed
  std::string stdout_path;     // non-empty: standard output written to this file (say /dev/full)
  bool stdout_reader_gone = false;  // standard output a pipe whose reading end is closed
  // When the tests run as root, run the child as an unprivileged user so
  // that file permissions apply to it.  The child enters `cwd` and opens
  // the program while still root, so the directories above them need not
  // be open to that user; names relative to `cwd` reach the test's files.
  bool unprivileged = false;
  // Non-zero: the program's allocations fail beyond about this many MiB.
  // Under the address sanitizer, whose shadow memory rules out a limit on
  // the address space, one allocation may not exceed it and fails with a
  // null result; otherwise the address space is limited.
  unsigned memory_cap_mb = 0;
};

// Runs `path` with `args`; the program is never looked up in PATH.
run_result run(const std::string &path, const std::vector<std::string> &args,
               const run_options &opts = {});

// In a child process about to meet file permissions: when running as
// root, becomes an unprivileged user with no supplementary groups.  False
// when that failed.
bool drop_root();

// Why a process entering `dir` and giving up root (as run() does for
// `unprivileged`) would not be refused open(name, flags) with EACCES; ""
// when it would be.  A test that needs the refusal skips with the reason.
std::string refusal_unavailable(const std::string &dir, const std::string &name,
                                int flags = O_RDONLY);

// Makes the test process's own environment the fixed one the tests expect,
// whatever the caller's: LC_ALL=C, and none of the variables the code under
// test reads (tests that are about one set it themselves).  TMPDIR stays:
// it places the tests' temporary directories.
void fix_test_environment();

// Path of one of our programs in the build tree.
std::string bin(const std::string &program);
// Path of a committed fixture.
std::string fixture(const std::string &name);

// A scratch directory, removed with its contents when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string &name, const std::string &bytes) const;
  // Makes a socket file below the directory (bound by a child that entered
  // it, whatever the length of its path) and returns its path; "" when that
  // failed.
  std::string socket(const std::string &name) const;

 private:
  std::string path_;
};

// A program started with pipes on its standard input and output, for
// tests of interactive use: lines sent while the input stays open.
class interactive {
 public:
  interactive(const std::string &path, const std::vector<std::string> &args, const run_options &opts = {});
  ~interactive();
  interactive(const interactive &) = delete;
  interactive &operator=(const interactive &) = delete;
  // Writes text to the program's standard input; false when it fails.
  bool send(const std::string &text);
  // What the program wrote until count newlines arrived, or until no
  // output came for 20 seconds (never reached by a program that flushes).
  std::string read_lines(int count);
  // Closes the program's standard input and waits for its exit status
  // (128 + signal number when it was killed).
  int finish();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The version banner a program prints for --version.
std::string banner(const std::string &program);

std::string read_file(const std::string &path);
// The bytes of a committed fixture.
inline std::string fixture_bytes(const std::string &name) { return read_file(fixture(name)); }

}  // namespace zt
