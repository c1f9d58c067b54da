// The names of a corpus (one per line) that take demangle_by_style the
// longest, with unravel's default options and the current style "auto"
// (or the style named by the second argument).
//
// usage: bench_unravel_slowest CORPUS [STYLE [COUNT]]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/demangle/demangle.h"

namespace {

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS [STYLE [COUNT]]\n", argv[0]);
    return 2;
  }
  if (argc > 2 && !set_demangle_style(demangle_style_by_name(argv[2]))) {
    fprintf(stderr, "%s: unknown style %s\n", argv[0], argv[2]);
    return 2;
  }
  size_t count = argc > 3 ? strtoul(argv[3], nullptr, 10) : 10;

  std::ifstream in(argv[1]);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (std::string line; std::getline(in, line);)
    if (seen.insert(line).second) names.push_back(line);

  constexpr int options = DEMANGLE_PARAMS | DEMANGLE_BIT2 | DEMANGLE_VERBOSE;
  constexpr int rounds = 3;
  constexpr int calls = 16;  // per timed round, so the clock's own cost stays small
  struct timing {
    double ns;
    size_t index;
  };
  std::vector<timing> timings;
  timings.reserve(names.size());
  double total = 0;
  for (size_t i = 0; i < names.size(); i++) {
    double best = 1e18;
    for (int r = 0; r < rounds; r++) {
      double start = now_ns();
      for (int k = 0; k < calls; k++) free(demangle_by_style(names[i].c_str(), options));
      best = std::min(best, (now_ns() - start) / calls);
    }
    total += best;
    timings.push_back({best, i});
  }
  std::sort(timings.begin(), timings.end(), [](const timing &a, const timing &b) { return a.ns > b.ns; });

  printf("%zu unique names, %.1f ns per name on average (best of %d rounds of %d calls)\n", names.size(),
         names.empty() ? 0.0 : total / static_cast<double>(names.size()), rounds, calls);
  for (size_t i = 0; i < std::min(count, timings.size()); i++) {
    const std::string &name = names[timings[i].index];
    printf("%10.1f ns  %zu chars  %.100s%s\n", timings[i].ns, name.size(), name.c_str(),
           name.size() > 100 ? "..." : "");
  }
  return 0;
}
