#!/usr/bin/env bash
# Runs two builds of strings over every fixture under every option set and
# reports any difference in standard output, standard error or exit status.
#
# usage: bench/strings/compare.sh BEFORE_BIN_DIR AFTER_BIN_DIR
#   each directory holds a `strings` program (e.g. build-bench/bin)
# Prints one line per difference and a summary; exits 1 when any was found.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BEFORE_BIN_DIR AFTER_BIN_DIR" >&2; exit 2; }
before=$1/strings
after=$2/strings
root=$(cd "$(dirname "$0")/../.." && pwd)
program=strings

tmp=$(mktemp -d "${TMPDIR:-/tmp}/strings-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=../compare-lib.sh
. "$root/bench/compare-lib.sh"

# The fixtures, and a few larger inputs made here: random bytes, text, and
# printable runs of every length from 1 to 200 between single NULs.
inputs=("$root"/tests/fixtures/out/*)
head -c 3000000 /dev/urandom >"$tmp/random.bin"
find "$root"/lib "$root"/tools -name '*.cpp' | sort | head -200 | xargs cat >"$tmp/text.txt"
awk 'BEGIN { for (n = 1; n <= 200; n++) { for (i = 0; i < n; i++) printf "%c", 33 + (i + n) % 94; printf "%c", 0 } }' \
  >"$tmp/runs.bin"
inputs+=("$tmp/random.bin" "$tmp/text.txt" "$tmp/runs.bin")

option_sets=(
  "" "-a" "-d" "-f" "-o" "-n 1" "-n 2" "-n 8" "-n 33" "-n 100" "-w" "-w -n 6"
  "-t o" "-t d" "-t x" "-f -t x" "-s ," "-s ::" "--output-separator= "
  "-e s" "-e S" "-e S -w" "-e b" "-e l" "-e B" "-e L" "-e l -t d -n 3"
  "-U d" "-U l" "-U e" "-U x" "-U h" "-U i" "-U e -n 2 -t x"
  "-d -t x" "-d -e S" "-d -e l" "--data -n 6" "--all --bytes=5"
)

for opts in "${option_sets[@]}"; do
  # shellcheck disable=SC2086
  compare "$opts" $opts "${inputs[@]}"
done
echo "strings: ${#option_sets[@]} option sets x ${#inputs[@]} inputs (one run each): $differences differing runs of $runs"
[ "$differences" -eq 0 ]
