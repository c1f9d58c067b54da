#!/usr/bin/env bash
# Runs every link the test suite makes with two builds of the test driver
# and reports any difference: the output's bytes (and an import library's,
# when one is written), standard output, standard error and exit status.
# The suite runs in a test build (no sanitizers) whose driver is replaced,
# while it runs, by a wrapper that makes each `link` twice: BEFORE first,
# its outputs then moved aside, then AFTER into the same names, whose
# results the tests go on with.  The real static link of
# bench/link/real-static-run and its generated programs go through the
# wrapper too when that benchmark has left its inputs in WORK_BUILD's
# sibling BENCH_DIR (default build-bench).
#
# usage: bench/link/compare.sh BEFORE_DRIVER AFTER_DRIVER [WORK_BUILD] [BENCH_DIR]
#   BEFORE_DRIVER, AFTER_DRIVER  zaf-test-driver programs (e.g. main's and
#                                this tree's build-bench/tests/zaf-test-driver)
#   WORK_BUILD                   the test build to run (default build-compare,
#                                configured and built here when missing)
# Prints one line per differing link and a summary; exits 1 when any differ.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_DRIVER AFTER_DRIVER [WORK_BUILD] [BENCH_DIR]" >&2; exit 2; }
before=$(realpath "$1")
after=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${3:-$root/build-compare}")
bench=$(realpath -m "${4:-$root/build-bench}")
export LC_ALL=C

if [ ! -f "$work/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$work" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$work" -j "${JOBS:-3}" >"$work/compare-build.log" 2>&1 || { tail -30 "$work/compare-build.log"; exit 1; }

log=$work/compare-links.log
: >"$log"
driver=$work/tests/zaf-test-driver
mv "$driver" "$driver.built"
trap 'mv "$driver.built" "$driver"' EXIT
cat >"$driver" <<EOF
#!/usr/bin/env bash
# Written by bench/link/compare.sh: each link made by both drivers.
before='$before'
after='$after'
log='$log'
EOF
cat >>"$driver" <<'EOF'
[ "${1:-}" = link ] || exec "$after" "$@"
args=("$@")
outputs=()
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o | --out-implib) outputs+=("${args[i + 1]}"); i=$((i + 1)) ;;
  esac
done
side=$(mktemp -d "${TMPDIR:-/tmp}/link-compare.XXXXXX")
# Both write the same names (an S-record header carries it): what BEFORE
# wrote is copied aside, and a file that stood there before (an input
# named as the output, say) put back, before AFTER runs.  A file BEFORE
# left as it was stays in place, so that a hard or a symbolic link to an
# input is still one for AFTER.
exists() { [ -e "$1" ] || [ -L "$1" ]; }
unchanged() {
  if [ -L "$1" ] || [ -L "$2" ]; then
    [ -L "$1" ] && [ -L "$2" ] && [ "$(readlink "$1")" = "$(readlink "$2")" ]
  else
    cmp -s "$1" "$2" && [ "$(stat -c %a "$1")" = "$(stat -c %a "$2")" ]
  fi
}
for ((n = 0; n < ${#outputs[@]}; n++)); do
  exists "${outputs[n]}" && cp -P -p "${outputs[n]}" "$side/kept.$n"
done
timeout 600 "$before" "$@" >"$side/b.out" 2>"$side/b.err"
b_status=$?
for ((n = 0; n < ${#outputs[@]}; n++)); do
  o=${outputs[n]}
  rm -f "$o.before"
  exists "$o" && cp -P -p "$o" "$o.before"
  if exists "$side/kept.$n"; then
    if ! exists "$o" || ! unchanged "$side/kept.$n" "$o"; then
      rm -f "$o"
      cp -P -p "$side/kept.$n" "$o"
    fi
  else
    rm -f "$o"
  fi
done
"$after" "$@" >"$side/a.out" 2>"$side/a.err"
a_status=$?
what=()
[ "$b_status" = "$a_status" ] || what+=("status $b_status/$a_status")
cmp -s "$side/b.out" "$side/a.out" || what+=(stdout)
cmp -s "$side/b.err" "$side/a.err" || what+=(stderr)
for o in "${outputs[@]}"; do
  if [ -e "$o.before" ] || [ -e "$o" ]; then cmp -s "$o.before" "$o" || what+=("bytes of $o"); fi
  rm -f "$o.before"
done
if [ ${#what[@]} -eq 0 ]; then
  echo "same" >>"$log"
else
  printf 'DIFFERENT (%s): link' "${what[*]}" >>"$log"
  printf ' %q' "$@" >>"$log"
  echo >>"$log"
fi
cat "$side/a.out"
cat "$side/a.err" >&2
rm -rf "$side"
exit "$a_status"
EOF
chmod +x "$driver"

(cd "$work" && ctest -j "${JOBS:-3}" -E '^fuzz\.' >"$work/compare-ctest.log" 2>&1)
tail -3 "$work/compare-ctest.log" | sed 's/^/tests: /'

# The benchmark's real links, when its inputs are there.
real=$bench/link-real
if [ -f "$real/main.o" ]; then
  libc=/usr/arm-linux-gnueabihf/lib
  gcc=/usr/lib/gcc-cross/arm-linux-gnueabihf/12
  libs=${CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zaf-bench/armhf}/root/usr/lib/arm-linux-gnueabihf
  "$driver" link -O elf32-littlearm --arm --target2=got-rel -o "$real/compare.out" "$libc/crt1.o" "$libc/crti.o" \
    "$gcc/crtbeginT.o" "$real/main.o" "$real/words.o" "$libs/libsqlite3.a" "$libs/liblua5.4.a" "$libs/libz.a" \
    --start-group "$gcc/libstdc++.a" "$libc/libm.a" "$gcc/libgcc.a" "$gcc/libgcc_eh.a" "$libc/libc.a" --end-group \
    "$gcc/crtend.o" "$libc/crtn.o" 2>/dev/null
  for count in 50 100 200; do
    [ -f "$real/growth/libgen$count.a" ] &&
      "$driver" link -O elf32-littlearm --arm --target2=got-rel -o "$real/compare.out" \
        "$real/growth/start$count.o" "$real/growth/libgen$count.a"
  done
  rm -f "$real/compare.out"
fi

grep DIFFERENT "$log"
runs=$(wc -l <"$log")
differences=$(grep -c DIFFERENT "$log")
echo "links: $differences differing of $runs"
[ "$differences" -eq 0 ]
