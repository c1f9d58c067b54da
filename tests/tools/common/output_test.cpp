// Standard output that cannot be written, for every program: on a full
// device and on a closed descriptor the loss is reported once on standard
// error and the status is not 0; a pipe whose reader has gone still ends
// the program through the signal.  Programs that write nothing lose nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

struct output_case {
  const char *what;
  std::string program;
  std::vector<std::string> args;
  std::string stdin_data;
  std::string err_before;  // the program's own messages, before the report
  int status;              // with output lost
};

// Several megabytes of strings, so that the buffer of standard output
// fills and fails many times before the end.
std::string many_strings() {
  std::string text;
  for (int i = 0; text.size() < 4 * 1024 * 1024; i++) text += "a string of the input, number " + std::to_string(i) + "\n";
  return text;
}

std::string many_names() {
  std::string text;
  for (int i = 0; i < 100000; i++) text += "call _Z1fv at " + std::to_string(i) + "\n";
  return text;
}

std::vector<output_case> cases(const zt::temp_dir &dir) {
  std::string big = dir.write("big.txt", many_strings());
  std::string object = zt::fixture("demo-le.o");
  return {
      {"strings, one object", "strings", {"-a", object}, "", "", 1},
      {"strings, several megabytes", "strings", {big}, "", "", 1},
      {"strings, standard input", "strings", {}, many_strings(), "", 1},
      {"strings, a missing file too", "strings", {big, "missing.o"}, "", "strings: 'missing.o': No such file\n", 1},
      {"strings --version", "strings", {"--version"}, "", "", 1},
      {"size, one object", "size", {object}, "", "", 1},
      {"size keeps its own failure status", "size", {zt::fixture("ar-text.a")}, "",
       "size: text.txt: file format not recognized\n", 3},
      {"size --help", "size", {"--help"}, "", "", 1},
      {"unravel, an operand", "unravel", {"_Z1fv"}, "", "", 1},
      {"unravel, standard input", "unravel", {}, many_names(), "", 1},
      {"unravel -h", "unravel", {"-h"}, "", "", 1},
  };
}

struct output_mode {
  const char *what;
  zt::run_options opts;
  std::string error_text;
};

std::vector<output_mode> lost_output_modes() {
  zt::run_options full, closed;
  full.stdout_path = "/dev/full";
  closed.stdout_closed = true;
  return {{"a full device", full, "No space left on device"}, {"a closed descriptor", closed, "Bad file descriptor"}};
}

zt::run_result run_program(const output_case &c, zt::run_options opts) {
  opts.argv0 = c.program;
  opts.stdin_data = c.stdin_data;
  opts.env = {{"TAVEXTARGET", std::nullopt}, {"COLUMNS", std::nullopt}};
  return zt::run(zt::bin(c.program), c.args, opts);
}

TEST(LostOutput, ReportedOnceWithTheSystemError) {
  zt::temp_dir dir;
  for (const output_mode &mode : lost_output_modes()) {
    for (const output_case &c : cases(dir)) {
      SCOPED_TRACE(std::string(c.what) + ", output on " + mode.what);
      zt::run_options opts = mode.opts;
      opts.cwd = dir.path();
      zt::run_result r = run_program(c, opts);
      EXPECT_EQ(r.err, c.err_before + c.program + ": error writing standard output: " + mode.error_text + "\n");
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(LostOutput, APipeWithoutReaderEndsTheProgramThroughTheSignal) {
  zt::temp_dir dir;
  zt::run_options opts;
  opts.stdout_reader_gone = true;
  opts.cwd = dir.path();
  for (const output_case &c : cases(dir)) {
    SCOPED_TRACE(c.what);
    zt::run_result r = run_program(c, opts);
    // The first write ends the program, before any later message.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGPIPE);
  }
}

// Nothing written, nothing lost: standard output closed changes nothing.
TEST(LostOutput, NothingWrittenIsNoFailure) {
  zt::temp_dir dir;
  dir.write("empty.o", "");
  const std::vector<output_case> quiet = {
      {"size, an empty file", "size", {"empty.o"}, "", "", 1},
      {"unravel, an unknown style", "unravel", {"-s", "nonsense", "_Z1fv"}, "",
       "unravel: unknown demangling style `nonsense'\n", 1},
      {"unravel, empty standard input", "unravel", {}, "", "", 0},
      {"strings, an input without strings", "strings", {"empty.o"}, "", "", 0},
  };
  for (const output_case &c : quiet) {
    SCOPED_TRACE(c.what);
    zt::run_options opts;
    opts.stdout_closed = true;
    opts.cwd = dir.path();
    zt::run_result r = run_program(c, opts);
    EXPECT_EQ(r.err, c.err_before);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
