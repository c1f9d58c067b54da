// The Itanium C++ demangler alone over a corpus of real names (one per
// line, as make-corpus.py writes it): dm_itanium_decode with unravel's
// default options, every name of the corpus once per iteration.  Beside it,
// the same names through the sink entry point without collecting the text,
// and through demangle_by_style as unravel calls it (Rust is tried first).
//
// usage: bench_unravel_cxx_demangle_bench [CORPUS] [--benchmark_...]
//   CORPUS  default: $UNRAVEL_CORPUS, else unravel-corpus.txt in the build
//           directory that holds this program (where run.sh writes it)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "util/demangle/demangle.h"

namespace {

constexpr int unravel_options = DEMANGLE_PARAMS | DEMANGLE_BIT2 | DEMANGLE_VERBOSE;

std::vector<std::string> corpus;
size_t corpus_bytes;

std::string default_corpus() {
  if (const char *env = getenv("UNRAVEL_CORPUS"); env && *env) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "unravel-corpus.txt";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));                 // <build>/bench
  return dir + "/../unravel-corpus.txt";     // <build>/unravel-corpus.txt
}

bool load(const std::string &path) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    corpus_bytes += line.size() + 1;
    corpus.push_back(std::move(line));
  }
  return !corpus.empty();
}

void report(benchmark::State &state, long failed) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes));
  state.counters["names"] = static_cast<double>(corpus.size());
  state.counters["no_result"] = static_cast<double>(failed);
}

// Every name through `decode` (heap text, freed at once).
void decode_all(benchmark::State &state, char *(*decode)(const char *, int)) {
  long failed = 0;
  for (auto _ : state) {
    failed = 0;
    for (const std::string &name : corpus) {
      char *text = decode(name.c_str(), unravel_options);
      if (!text) failed++;
      benchmark::DoNotOptimize(text);
      free(text);
    }
  }
  report(state, failed);
}

void BM_itanium_decode(benchmark::State &state) { decode_all(state, dm_itanium_decode); }
BENCHMARK(BM_itanium_decode)->Unit(benchmark::kMillisecond);

void count_sink(const char *, size_t length, void *data) { *static_cast<size_t *>(data) += length; }

void BM_itanium_decode_to_sink(benchmark::State &state) {
  long failed = 0;
  for (auto _ : state) {
    failed = 0;
    size_t chars = 0;
    for (const std::string &name : corpus)
      if (!dm_itanium_decode_to_sink(name.c_str(), unravel_options, count_sink, &chars)) failed++;
    benchmark::DoNotOptimize(chars);
  }
  report(state, failed);
}
BENCHMARK(BM_itanium_decode_to_sink)->Unit(benchmark::kMillisecond);

void BM_demangle_by_style(benchmark::State &state) { decode_all(state, demangle_by_style); }
BENCHMARK(BM_demangle_by_style)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // A first argument that is no benchmark flag names the corpus.
  std::string path;
  if (argc > 1 && strncmp(argv[1], "--", 2) != 0) {
    path = argv[1];
    for (int i = 1; i < argc; i++) argv[i] = argv[i + 1];
    argc--;
  } else {
    path = default_corpus();
  }
  if (!load(path)) {
    fprintf(stderr, "%s: cannot read a corpus from %s (make one with bench/unravel/make-corpus.py)\n",
            argv[0], path.c_str());
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fprintf(stderr, "corpus: %s, %zu names, %zu bytes\n", path.c_str(), corpus.size(), corpus_bytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
