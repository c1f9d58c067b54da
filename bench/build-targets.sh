#!/usr/bin/env bash
# Configures BUILD_DIR as a Release build with the benchmarks when it has no
# cache yet, then builds the targets; the build log goes to
# BUILD_DIR/bench-build.log and is shown on failure.
#
# usage: bench/build-targets.sh BUILD_DIR TARGET...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release -DZAF_TESTS=OFF -DZAF_BENCH=ON >/dev/null
fi
cmake --build "$build" --target "$@" >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log" >&2; exit 1; }
