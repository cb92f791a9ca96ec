#!/bin/sh
# Rewrites every expected file from the tools in BIN_DIR (default: build beside the tree).
# Read `git diff tests/golden/expected` before committing: each change must be explained.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build}
awk '!/^#/ && NF { print $1 }' "$here/TESTLIST" | while read -r name; do
  sh "$here/run_case.sh" "$bin" "$name" --regenerate
done
git -C "$here" status --short -- expected
