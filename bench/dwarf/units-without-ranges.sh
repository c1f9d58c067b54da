#!/usr/bin/env bash
# The DWARF reader on units without ranges: a generated executable with one
# unit that has a range and UNITS units that have none (half of them on the
# first unit's line table, half without line information), asked for
# ADDRESSES addresses spread over .text, three quarters of them outside the
# first unit.  Prints the figures of bench_dwarf_lookup, then the time and
# peak memory of `locus -f` over the same addresses.
#
# usage: bench/dwarf/units-without-ranges.sh [BUILD_DIR] [UNITS] [ADDRESSES]
#   BUILD_DIR  Release build with -DZAF_BENCH=ON (default: build-bench)
#   UNITS      units without ranges (default: 100000)
#   ADDRESSES  addresses to look up (default: 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
units=${2:-100000}
count=${3:-20000}

"$root/bench/build-targets.sh" "$build" bench_dwarf_lookup locus

input=$build/dwarf-no-ranges-$units-$count
python3 "$root/bench/dwarf/make-no-ranges.py" "$input" "$units" "$count"
"$build/bench/bench_dwarf_lookup" "$input/no-ranges.elf" "$input/addresses.txt"
start=$(date +%s.%N)
/usr/bin/time -f "locus: peak resident set %M KB" "$build/bin/locus" -f -e "$input/no-ranges.elf" \
  <"$input/addresses.txt" >/dev/null
end=$(date +%s.%N)
printf 'locus -f over %s addresses: %.2f s\n' "$count" "$(echo "$end - $start" | bc)"
