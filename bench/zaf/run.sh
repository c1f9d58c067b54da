#!/usr/bin/env bash
# Opening files and reading a large range through the library, beside the
# plain system calls on the same files (bench_zaf_open_read).
#
# usage: bench/zaf/run.sh [BUILD_DIR] [FILES] [MB]
#   BUILD_DIR  Release build with -DZAF_BENCH=ON (default: build-bench)
#   FILES      number of small files (default: 10000)
#   MB         size of the large file in MiB (default: 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
files=${2:-10000}
mb=${3:-100}

"$root/bench/build-targets.sh" "$build" bench_zaf_open_read

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zaf-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$build/bench/bench_zaf_open_read" "$tmp" "$files" "$mb"
