#!/bin/sh
# A fresh build folder, as after a clean clone: configuring creates an empty
# data/ for configuration.xml. Then the recorder built for a prefix and put
# into PREFIX/bin keeps its data in $XDG_DATA_HOME/zentrel, or in
# ~/.local/share/zentrel, never in PREFIX/bin/data; copied elsewhere it keeps
# data/ beside itself.
# Usage: fresh_build_test.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# With the generator make gives a new tree; unoptimised and without debug information:
# what is checked is where the program keeps its data.
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake $generator -S "$src" -B "$tmp/build" -DCMAKE_INSTALL_PREFIX="$tmp/prefix" -DZENTREL_TESTS=OFF -DZENTREL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "configure"; }
[ -d "$tmp/build/data" ] || fail "configure did not create build/data/"
[ -z "$(ls -A "$tmp/build/data")" ] || fail "build/data/ is not empty"

jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -le 8 ] || jobs=8
cmake --build "$tmp/build" -j "$jobs" --target zentrel >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "build"; }
mkdir -p "$tmp/prefix/bin" "$tmp/other" "$tmp/cwd"
cp "$tmp/build/zentrel" "$tmp/prefix/bin/zentrel"
cp "$tmp/build/zentrel" "$tmp/other/zentrel"

config='<zentrel><control value="0"/><dataport value="26900"/><skeletonnum value="0"/><streamersnum value="1"/></zentrel>'

# Runs one recorder headless from $tmp/cwd until its start-up line, then ends it with SIGTERM;
# its standard error stays in $tmp/err. Arguments: env options and assignments, then the program.
run_until_started() {
    : >"$tmp/err"  # the last run's start-up line must not count for this one
    (cd "$tmp/cwd" && exec env -u DISPLAY -u WAYLAND_DISPLAY "$@" >/dev/null 2>"$tmp/err") &
    pid=$!
    i=0
    while ! grep -q '^zentrel: control 0' "$tmp/err" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 200 ] || { cat "$tmp/err" >&2; fail "no start-up line from $*"; }
        sleep 0.05
    done
    kill -TERM "$pid"
    wait "$pid" || fail "$* did not end cleanly"
    pid=
}

mkdir -p "$tmp/xdg/zentrel" "$tmp/home/.local/share/zentrel" "$tmp/other/data"
printf '%s\n' "$config" >"$tmp/xdg/zentrel/configuration.xml"
printf '%s\n' "$config" >"$tmp/home/.local/share/zentrel/configuration.xml"
printf '%s\n' "$config" >"$tmp/other/data/configuration.xml"
# The start-up line of the last run names this data folder.
expect() {
    line=$(grep '^zentrel: control 0' "$tmp/err")
    [ "$line" = "zentrel: control 0: listening on 1 port, not recording; data folder $1" ] ||
        fail "got '$line', wanted the data folder $1"
}

run_until_started HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" "$tmp/prefix/bin/zentrel"
expect "$tmp/xdg/zentrel/"
run_until_started -u XDG_DATA_HOME HOME="$tmp/home" "$tmp/prefix/bin/zentrel"
expect "$tmp/home/.local/share/zentrel/"
run_until_started HOME="$tmp/home" XDG_DATA_HOME=relative "$tmp/prefix/bin/zentrel"
expect "$tmp/home/.local/share/zentrel/"
run_until_started HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" "$tmp/other/zentrel"
expect "$tmp/other/data/"
[ ! -e "$tmp/prefix/bin/data" ] || fail "the installed recorder made PREFIX/bin/data"
echo "fresh build folder has data/; installed recorder uses XDG_DATA_HOME or ~/.local/share"
