#!/usr/bin/env bash
# Compares two builds of locus answer for answer: standard output, standard
# error and exit status of `locus -f -i -a` on every file of
# tests/fixtures/out (addresses around and across every allocated section,
# read from standard input; for relocatable objects also `-j` offsets in
# each allocated section) and on bench/locus's inputs when INPUT_DIR holds
# them (the executable, without its debug sections, the relocatable object
# of 2,000 function sections, and the executables without debug
# information of make-nodebug.py).  Prints one line per run that differs,
# then the count; exits 1 when any differs.  With --inputs-only the
# fixtures are left out.
#
# usage: bench/locus/compare-nodebug.sh [--inputs-only] BEFORE_LOCUS AFTER_LOCUS [INPUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fixtures=$root/tests/fixtures/out/*
if [ "${1:-}" = --inputs-only ]; then
  fixtures=
  shift
fi
before=$1
after=$2
input=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs=0
differ=0
# compare NAME STDIN_FILE ARGS...: runs both builds the same way.
compare() {
  local name=$1 in=$2
  shift 2
  local status_b=0 status_a=0
  # Both under the one name, which messages quote.
  (exec -a locus "$before" "$@") <"$in" >"$work/b.out" 2>"$work/b.err" || status_b=$?
  (exec -a locus "$after" "$@") <"$in" >"$work/a.out" 2>"$work/a.err" || status_a=$?
  runs=$((runs + 1))
  if ! cmp -s "$work/b.out" "$work/a.out" || ! cmp -s "$work/b.err" "$work/a.err" || [ "$status_b" != "$status_a" ]; then
    echo "differs: $name: locus $*"
    differ=$((differ + 1))
  fi
}

# Addresses of a file's allocated sections (hex, one per line): a few
# before and after each, then across it, at most 500 per section; with
# -j, offsets within one section.
addresses() {
  { llvm-readelf -S --wide "$1" 2>/dev/null || true; } | python3 -c '
import sys
mode, only = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None
for line in sys.stdin:
    line = line.replace("[ ", "[")
    w = line.split()
    if len(w) < 8 or not w[0].startswith("[") or w[0] == "[Nr]":
        continue
    name, kind, addr, size, flags = w[1], w[2], int(w[3], 16), int(w[5], 16), w[7]
    if "A" not in flags or (only is not None and name != only):
        continue
    base = 0 if mode == "offsets" else addr
    step = max(2, size // 500 & ~1)
    for a in list(range(max(0, base - 6), base, 2)) + list(range(base, base + size + 6, step)):
        print(f"{a:x}")
' "$2" ${3:+"$3"}
}

sections_of() {
  { llvm-readelf -S --wide "$1" 2>/dev/null || true; } | python3 -c '
import sys
for line in sys.stdin:
    w = line.replace("[ ", "[").split()
    if len(w) >= 8 and w[0].startswith("[") and w[0] != "[Nr]" and "A" in w[7]:
        print(w[1])
'
}

is_object() {
  llvm-readelf -h "$1" 2>/dev/null | grep -q 'REL (Relocatable file)'
}

for f in $fixtures; do
  [ -f "$f" ] || continue
  addresses "$f" addresses >"$work/in"
  echo main >>"$work/in"
  compare "$(basename "$f")" "$work/in" -f -i -a -e "$f"
  if is_object "$f"; then
    for s in $(sections_of "$f"); do
      addresses "$f" offsets "$s" >"$work/in"
      compare "$(basename "$f") -j $s" "$work/in" -f -i -a -j "$s" -e "$f"
    done
  fi
done

if [ -n "$input" ]; then
  for f in dwarf-bench.elf dwarf-bench-nodebug.elf; do
    [ -f "$input/$f" ] && compare "$f" "$input/addresses.txt" -f -i -a -e "$input/$f"
  done
  for kind in symbols sections; do
    f=$input/nodebug-$kind.elf
    [ -f "$f" ] && compare "nodebug-$kind.elf" "$input/nodebug-$kind.txt" -f -i -a -e "$f"
  done
  f=$input/dwarf-bench-fs.o
  if [ -f "$f" ]; then
    python3 -c 'print("".join(f"{o:x}\n" for o in range(0, 0x48, 2)), end="")' >"$work/offsets"
    for s in .text.bench_function_0 .text.bench_function_999 .text.bench_function_1999; do
      compare "dwarf-bench-fs.o -j $s" "$work/offsets" -f -i -a -j "$s" -e "$f"
    done
    addresses "$f" addresses >"$work/in"
    compare "dwarf-bench-fs.o" "$work/in" -f -i -a -e "$f"
  fi
fi

echo "$runs runs, $differ differ"
[ "$differ" -eq 0 ]
