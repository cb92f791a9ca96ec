#!/bin/sh
# One golden case: run_case.sh BIN_DIR NAME [--regenerate]
# Runs the case's line of TESTLIST and compares (or, with --regenerate, rewrites)
# its expected output, error and status.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
name=$2
mode=${3:-compare}

line=$(awk -v n="$name" '$1 == n { print; exit }' "$here/TESTLIST")
[ -n "$line" ] || { echo "golden: no case $name in TESTLIST" >&2; exit 2; }
set -- $line
tool=$2
shift 2
case $tool in
  cat) program=$bin/zentrel-cat ;;
  replay) program=$bin/zentrel-replay ;;
  *) echo "golden: $name: unknown tool $tool" >&2; exit 2 ;;
esac
stdin=/dev/null
if [ "$1" = - ]; then
  stdin=$here/input/$2
  input=-
  shift 2
else
  input=$here/input/$1
  shift
fi

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# The input goes last, so that file names in the output do not depend on where the tree is.
(cd "$here/input" && TZ=UTC LC_ALL=C "$program" "$@" "$(basename "$input")" <"$stdin" >"$out" 2>"$err")
status=$?

expected=$here/expected/$name
if [ "$mode" = --regenerate ]; then
  cp "$out" "$expected.out"
  if [ -s "$err" ]; then cp "$err" "$expected.err"; else rm -f "$expected.err"; fi
  if [ "$status" -ne 0 ]; then echo "$status" >"$expected.status"; else rm -f "$expected.status"; fi
  exit 0
fi

failed=0
if ! cmp -s "$out" "$expected.out"; then
  echo "golden: $name: standard output differs:" >&2
  diff -u "$expected.out" "$out" | head -40 >&2
  failed=1
fi
experr=$expected.err
[ -f "$experr" ] || experr=/dev/null
if ! cmp -s "$err" "$experr"; then
  echo "golden: $name: standard error differs:" >&2
  diff -u "$experr" "$err" | head -20 >&2
  failed=1
fi
want=0
[ -f "$expected.status" ] && want=$(cat "$expected.status")
if [ "$status" -ne "$want" ]; then
  echo "golden: $name: exit status $status, expected $want" >&2
  failed=1
fi
exit $failed
