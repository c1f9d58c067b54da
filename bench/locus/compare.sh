#!/usr/bin/env bash
# Runs two builds of locus with -f -i -a on every ELF file under
# tests/fixtures/out and on bench/locus's inputs, at every symbol address,
# every instruction address and addresses between them, and tells whether
# their output (standard output, standard error and status) is the same
# byte for byte; both run under the name locus, which messages show.
# Relocatable objects are asked besides with -j for each of their code
# sections (on the benchmark object, a spread of them).
#
# usage: bench/locus/compare.sh BEFORE_LOCUS AFTER_LOCUS [BENCH_INPUT_DIR]
#   BENCH_INPUT_DIR  inputs written by bench/locus/run
#                    (default: build-bench/dwarf-input-40000)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
before=$1
after=$2
bench_input=${3:-$root/build-bench/dwarf-input-40000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=0
runs=0
differ=0

# Symbol values, instruction addresses (every line-table row starts one)
# and the addresses right after and between them, in hex, one per line.
addresses_of() {
  {
    llvm-readelf -s --wide "$1" 2>/dev/null |
      awk '$1 ~ /^[0-9]+:$/ && $4 != "FILE" && $4 != "SECTION" { print $2; print $2 " " $3 }'
    llvm-objdump -d --no-show-raw-insn "$1" 2>/dev/null | awk '$1 ~ /^[0-9a-f]+:$/ { sub(/:$/, "", $1); print "0x" $1 }'
    echo 0
  } | python3 -c '
import sys
seen = set()
for line in sys.stdin:
    parts = line.split()
    value = int(parts[0], 16)
    if len(parts) == 2:
        size = int(parts[1], 0)
        points = [value + size // 2, value + size - 1] if size > 1 else []
    else:
        points = [value, value + 1, value + 2]
    for p in points:
        p &= 0xffffffffffffffff
        if p not in seen:
            seen.add(p)
            print(hex(p))
'
}

# Code sections of a relocatable object.
code_sections_of() {
  llvm-readelf -S --wide "$1" 2>/dev/null |
    awk '/^ *\[ *[0-9]+\]/ { sub(/^ *\[ *[0-9]+\] */, ""); if ($NF ~ /^[0-9]+$/ && $0 ~ / [WAXMSILGTOxop]*X[WAXMSILGTOxop]* /) print $1 }'
}

compare_run() {  # label input-file args...
  local label=$1 input=$2
  shift 2
  runs=$((runs + 1))
  (exec -a locus "$before" "$@") <"$input" >"$work/b.out" 2>"$work/b.err"
  echo "status $?" >>"$work/b.out"
  (exec -a locus "$after" "$@") <"$input" >"$work/a.out" 2>"$work/a.err"
  echo "status $?" >>"$work/a.out"
  if ! cmp -s "$work/b.out" "$work/a.out" || ! cmp -s "$work/b.err" "$work/a.err"; then
    differ=$((differ + 1))
    echo "DIFFERS: $label"
    diff "$work/b.out" "$work/a.out" | head -5
    diff "$work/b.err" "$work/a.err" | head -5
  fi
}

compare_file() {  # file [sections-to-sample-every]
  local f=$1 every=${2:-1}
  files=$((files + 1))
  addresses_of "$f" >"$work/addresses"
  compare_run "$f" "$work/addresses" -f -i -a -e "$f"
  if [ "$(od -An -tx1 -j16 -N1 "$f" | tr -d ' ')" = 01 ]; then
    local i=0 s
    for s in $(code_sections_of "$f"); do
      i=$((i + 1))
      [ $((i % every)) -eq 0 ] || [ "$every" -eq 1 ] || continue
      compare_run "$f -j $s" "$work/addresses" -f -i -a -e "$f" -j "$s"
    done
  fi
}

for f in "$root"/tests/fixtures/out/*; do
  [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  compare_file "$f"
done

if [ -d "$bench_input" ]; then
  for f in "$bench_input"/dwarf-bench.elf "$bench_input"/dwarf-bench-{nodebug,zlib,zstd}.elf; do
    [ -f "$f" ] || continue
    files=$((files + 1))
    compare_run "$f (addresses.txt)" "$bench_input/addresses.txt" -f -i -a -e "$f"
  done
  # Every instruction address of the executable, on each form of it.
  addresses_of "$bench_input/dwarf-bench.elf" >"$work/bench-addresses"
  for f in "$bench_input"/dwarf-bench.elf "$bench_input"/dwarf-bench-{zlib,zstd}.elf; do
    [ -f "$f" ] && compare_run "$f (every line address)" "$work/bench-addresses" -f -i -a -e "$f"
  done
  [ -f "$bench_input/dwarf-bench-fs.o" ] && compare_file "$bench_input/dwarf-bench-fs.o" 97
fi

echo "$files files, $runs runs of -f -i -a: $differ differ"
[ "$differ" -eq 0 ]
