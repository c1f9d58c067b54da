#!/usr/bin/env bash
# The DWARF reader on a generated 40,000-function executable: first answer
# after opening (first and last address of .text), every listed address,
# peak memory beside the debug sections' size.
#
# usage: bench/dwarf/run.sh [BUILD_DIR] [FUNCS]
#   BUILD_DIR  Release build with -DZAF_BENCH=ON (default: build-bench)
#   FUNCS      functions to generate (default: 40000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
funcs=${2:-40000}

"$root/bench/build-targets.sh" "$build" bench_dwarf_lookup

input=$build/dwarf-input-$funcs
if [ ! -f "$input/dwarf-bench.elf" ]; then
  python3 "$root/bench/dwarf/make-input.py" "$input" "$funcs" "$(nproc 2>/dev/null || echo 2)"
fi
"$build/bench/bench_dwarf_lookup" "$input/dwarf-bench.elf" "$input/addresses.txt"
