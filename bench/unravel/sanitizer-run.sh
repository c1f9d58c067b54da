#!/usr/bin/env bash
# Real names under the sanitizers: the corpus of make-corpus.py through the
# `unravel` filter built with AddressSanitizer and UndefinedBehaviorSanitizer,
# LeakSanitizer on, once per option set.  Every run must exit with status 0,
# write one line per input line and print nothing on standard error.
#
# usage: bench/unravel/sanitizer-run.sh [BUILD_DIR] [COUNT]
#   BUILD_DIR  build with -DZAF_SANITIZE=ON (default: build-sanitize)
#   COUNT      corpus lines, at least (default: 100000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-sanitize}
count=${2:-100000}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAF_SANITIZE=ON -DZAF_TESTS=OFF >/dev/null
fi
grep -q '^ZAF_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
  { echo "$build is not configured with -DZAF_SANITIZE=ON" >&2; exit 1; }
cmake --build "$build" --target unravel >"$build/unravel-sanitize-build.log" 2>&1 ||
  { cat "$build/unravel-sanitize-build.log" >&2; exit 1; }

corpus=$build/unravel-corpus.txt
python3 "$root/bench/unravel/make-corpus.py" "$corpus" --count "$count" --own "$build"
lines=$(wc -l <"$corpus")

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
err=$build/unravel-sanitize.err
failed=0
for opts in "" "-p" "-i" "-t" "-r" "-p -i -t" "-s tavex-v3" "-s java"; do
  status=0
  # shellcheck disable=SC2086  # the options are separate words
  out=$("$build/bin/unravel" $opts <"$corpus" 2>"$err" | wc -l) || status=$?
  label="unravel ${opts:-(default options)}"
  if [ "$status" -ne 0 ] || [ -s "$err" ] || [ "$out" -ne "$lines" ]; then
    echo "$label: FAILED (status $status, $out of $lines lines)" >&2
    head -c 4000 "$err" >&2
    failed=1
  else
    echo "$label: $lines names, no sanitizer report"
  fi
done
rm -f "$err"
exit "$failed"
