#!/usr/bin/env bash
# Runs two builds of size over every fixture under every option set and
# reports any difference in standard output, standard error or exit status:
# once with all fixtures in one argument list, once per fixture.
#
# usage: bench/size/compare.sh BEFORE_BIN_DIR AFTER_BIN_DIR
#   each directory holds a `size` program (e.g. build-bench/bin)
# Prints one line per difference and a summary; exits 1 when any was found.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BEFORE_BIN_DIR AFTER_BIN_DIR" >&2; exit 2; }
before=$1/size
after=$2/size
root=$(cd "$(dirname "$0")/../.." && pwd)
program=size

tmp=$(mktemp -d "${TMPDIR:-/tmp}/size-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=../compare-lib.sh
. "$root/bench/compare-lib.sh"

inputs=("$root"/tests/fixtures/out/*)
# A few made here: an empty file, a text file, a generic ELF object (the
# machine number cleared), an object whose section table lies past its end,
# and a name that does not exist.
: >"$tmp/empty"
echo "just some text" >"$tmp/text"
cp "$root/tests/fixtures/out/demo-le.o" "$tmp/generic.o"
printf '\000\000' | dd of="$tmp/generic.o" bs=1 seek=18 conv=notrunc status=none
cp "$root/tests/fixtures/out/demo-le.o" "$tmp/far.o"
printf '\377\377\377\177' | dd of="$tmp/far.o" bs=1 seek=32 conv=notrunc status=none
inputs+=("$tmp/empty" "$tmp/text" "$tmp/generic.o" "$tmp/far.o" "$tmp/missing")
# Archives whose symbol map several vectors read during detection: of
# big-endian objects, of mixed byte orders, of big-endian objects without a
# map, and one whose map's count is more than the map holds.
fixtures=$root/tests/fixtures/out
llvm-ar rcs "$tmp/be-map.a" "$fixtures/demo-be.o" "$fixtures/arm-syms-be.o"
llvm-ar rcs "$tmp/mixed-map.a" "$fixtures/demo-be.o" "$fixtures/demo-le.o"
llvm-ar rcS "$tmp/be-nomap.a" "$fixtures/demo-be.o" "$fixtures/arm-syms-be.o"
cp "$tmp/be-map.a" "$tmp/be-badmap.a"
printf '\177\377\377\377' | dd of="$tmp/be-badmap.a" bs=1 seek=68 conv=notrunc status=none
inputs+=("$tmp/be-map.a" "$tmp/mixed-map.a" "$tmp/be-nomap.a" "$tmp/be-badmap.a")

option_sets=(
  "" "-A" "-B" "-G" "-d" "-o" "-x" "-t" "-f" "--common" "-A -x" "-A -o --common" "-B -o -t" "-G -t"
  "-G -x --common" "--format=sysv --radix=16" "--format=tavex --totals" "--radix=8 -t"
  "--target=elf32-littlearm" "--target=elf32-bigarm" "--target=elf32-little" "--target=elf32-big"
  "--target=srec" "--target=binary" "--target=ihex" "--target=tekhex" "-A --target=binary"
)

for opts in "${option_sets[@]}"; do
  # shellcheck disable=SC2086
  compare "$opts (all inputs)" $opts "${inputs[@]}"
  for input in "${inputs[@]}"; do
    # shellcheck disable=SC2086
    compare "$opts $input" $opts "$input"
  done
done
echo "size: ${#option_sets[@]} option sets x ${#inputs[@]} inputs, together and one by one: $differences differing runs of $runs"
[ "$differences" -eq 0 ]
