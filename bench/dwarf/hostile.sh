#!/usr/bin/env bash
# locus on small hostile DWARF inputs (see hostile.py): a specification
# chain that fans out at every link, and abbreviation tables at every entry
# of one long table; time and peak memory of each run.
#
# usage: bench/dwarf/hostile.sh [BUILD_DIR] [LIMIT_SECONDS]
#   BUILD_DIR      Release build with -DZAF_BENCH=ON (default: build-bench)
#   LIMIT_SECONDS  a run is stopped after this long (default: 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
limit=${2:-60}

"$root/bench/build-targets.sh" "$build" locus
python3 "$root/bench/dwarf/hostile.py" "$build/bin/locus" "$build/dwarf-hostile" "$limit"
