# Shared by bench/strings/compare.sh and bench/size/compare.sh: runs two
# builds of one program with the same arguments and counts the runs whose
# standard output, standard error or exit status differ.
#
# Source it after setting `program` (its name), `before` and `after` (the
# two paths) and `tmp` (a scratch directory).

export LC_ALL=C
unset TAVEXTARGET
differences=0
runs=0

# compare LABEL ARGS...: one run of each build; a difference is printed.
compare() {
  local label=$1
  shift
  "$before" "$@" >"$tmp/b.out" 2>"$tmp/b.err"
  local b_status=$?
  "$after" "$@" >"$tmp/a.out" 2>"$tmp/a.err"
  local a_status=$?
  runs=$((runs + 1))
  # Program names in messages differ only by path.
  sed -i "s|$before|$program|g" "$tmp/b.err"
  sed -i "s|$after|$program|g" "$tmp/a.err"
  if ! cmp -s "$tmp/b.out" "$tmp/a.out" || ! cmp -s "$tmp/b.err" "$tmp/a.err" || [ "$b_status" != "$a_status" ]; then
    echo "DIFFERENT: $program $label (status $b_status / $a_status)"
    differences=$((differences + 1))
  fi
}
