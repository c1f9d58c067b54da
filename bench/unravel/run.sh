#!/usr/bin/env bash
# unravel filter benchmark: names per second through `unravel` beside a pass
# that only tokenises the same input with the same flushing, the peak memory
# of `unravel` on the corpus and on ten copies of it, the C++ demangler alone
# (Google Benchmark, when the library is installed), then the names that take
# the demanglers longest.
#
# usage: bench/unravel/run.sh [BUILD_DIR] [STYLE]
#   BUILD_DIR  Release build with -DZAF_BENCH=ON (default: build-bench)
#   STYLE      demangling style for both runs (default: auto)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
style=${2:-auto}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release -DZAF_TESTS=OFF -DZAF_BENCH=ON >/dev/null
fi
cmake --build "$build" --target unravel bench_unravel_tokenise bench_unravel_slowest >"$build/unravel-bench-build.log" 2>&1 ||
  { cat "$build/unravel-bench-build.log" >&2; exit 1; }

corpus=$build/unravel-corpus.txt
python3 "$root/bench/unravel/make-corpus.py" "$corpus" --count 200000 --own "$build"
lines=$(wc -l <"$corpus")
bytes=$(wc -c <"$corpus")

# Best of five runs, in seconds.
best_time() {
  local best="" t0 t1 t
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    "$@" <"$corpus" >/dev/null
    t1=$(date +%s%N)
    t=$((t1 - t0))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# Both passes must write the same number of lines.
"$build/bin/unravel" -s "$style" <"$corpus" | wc -l | grep -qx "$lines" || { echo "unravel lost lines" >&2; exit 1; }

ns_unravel=$(best_time "$build/bin/unravel" -s "$style")
ns_tokenise=$(best_time "$build/bench/bench_unravel_tokenise")

report() {
  awk -v what="$1" -v ns="$2" -v n="$lines" -v b="$bytes" 'BEGIN {
    printf "%-22s %8.1f ms  %12.0f names/s  %8.1f MB/s\n", what, ns / 1e6, n / (ns / 1e9), b / (ns / 1e9) / 1e6 }'
}
echo "corpus: $lines names, $bytes bytes; style $style"
report "unravel" "$ns_unravel"
report "tokenise only" "$ns_tokenise"
awk -v a="$ns_unravel" -v b="$ns_tokenise" -v n="$lines" 'BEGIN {
  printf "demangling cost: %.0f ns per name; unravel takes %.2f times the tokenise-only time\n", (a - b) / n, a / b }'

# Peak resident set of one run on the corpus and on ten copies of it: the
# filter keeps nothing per name, so both are the same.
big=$build/unravel-corpus-x10.txt
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$corpus"; done >"$big"
max_rss() {
  /usr/bin/time -f %M "$build/bin/unravel" -s "$style" <"$1" 2>&1 >/dev/null | tail -n 1
}
echo "peak memory: $(max_rss "$corpus") KiB on the corpus, $(max_rss "$big") KiB on ten copies ($((lines * 10)) names)"
rm -f "$big"

if grep -q '^build bench/bench_unravel_cxx_demangle_bench:' "$build/build.ninja" 2>/dev/null; then
  cmake --build "$build" --target bench_unravel_cxx_demangle_bench >>"$build/unravel-bench-build.log" 2>&1 ||
    { cat "$build/unravel-bench-build.log" >&2; exit 1; }
  echo
  "$build/bench/bench_unravel_cxx_demangle_bench" "$corpus" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
fi
echo
"$build/bench/bench_unravel_slowest" "$corpus" "$style" 10
