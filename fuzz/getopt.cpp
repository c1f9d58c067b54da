// Option parsing of arbitrary command lines.  The input's first line is the
// option string (its first byte also picks the entry point and whether
// POSIXLY_CORRECT is set); the rest is split into words as a response
// file would be and parsed until the parser reports the end.
#include "util/getopt.h"
#include "util/util.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int flag;
const option_row rows[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"output", required_argument, nullptr, 'o'},
    {"color", optional_argument, nullptr, 'c'},
    {"flag", no_argument, &flag, 1},
    {"out", no_argument, nullptr, 'O'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t eol = input.find('\n');
  if (eol == std::string::npos) return 0;
  std::string optstring = input.substr(0, eol);
  std::string line = input.substr(eol + 1);
  unsigned char selector = optstring.empty() ? 0 : static_cast<unsigned char>(optstring[0]);

  char **words = split_into_args(line.c_str());
  int count = count_args(words);
  char **argv = static_cast<char **>(alloc_or_die((static_cast<size_t>(count) + 2) * sizeof(char *)));
  char prog[] = "prog";
  argv[0] = prog;
  for (int i = 0; i <= count; i++) argv[i + 1] = words[i];

  if (selector & 4) setenv("POSIXLY_CORRECT", "1", 1);
  else unsetenv("POSIXLY_CORRECT");
  opterr = 0;
  optind = 0;
  const option_row *longopts = (selector & 3) ? rows : nullptr;
  int longindex;
  for (int calls = 0; calls < 100000; calls++) {
    int r = getopt_scan(count + 1, argv, optstring.c_str(), longopts, &longindex, (selector & 3) == 2);
    if (r == -1) break;
  }

  free(argv);
  free_arg_vector(words);
  return 0;
}
