#!/bin/sh
# make install DESTDIR=... of an already built tree into a temporary folder,
# then the installed zentrel --version and man -l on every installed page.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR PREFIX VERSION
set -eu
src=$1 build=$2 prefix=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Same build folder and prefix as configured, no new flags: configure and build change nothing.
if ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$src" --no-print-directory install \
        BUILD="$build" CMAKE_FLAGS= PREFIX="$prefix" DESTDIR="$tmp/root" JOBS=2 >"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    fail "make install"
fi

root=$tmp/root$prefix
for program in zentrel zentrel-cat zentrel-replay; do
    [ -x "$root/bin/$program" ] || fail "$program not installed in $root/bin"
    page=$root/share/man/man1/$program.1
    [ -f "$page" ] || fail "no man page $page"
    MANWIDTH=80 man -l "$page" >"$tmp/page.txt" 2>"$tmp/man.err" || { cat "$tmp/man.err" >&2; fail "man -l $page"; }
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS; do
        grep -q "^$section\$" "$tmp/page.txt" || fail "$program.1 has no $section"
    done
    grep -q "^       $program - " "$tmp/page.txt" || fail "$program.1: NAME line"
done

out=$("$root/bin/zentrel" --version)
[ "$out" = "zentrel $version" ] || fail "installed zentrel --version printed '$out'"

MANWIDTH=80 man -l "$root/share/man/man1/zentrel.1" >"$tmp/page.txt" 2>/dev/null
for text in '^MODES$' '^FILES$' '^SIGNALS$' '^EXIT STATUS$' '--data DIR' 'XDG_DATA_HOME'; do
    grep -q -e "$text" "$tmp/page.txt" || fail "zentrel.1 lacks '$text'"
done
[ ! -e "$root/bin/data" ] || fail "something made $root/bin/data"
echo "installed and read: $(ls "$root/bin" | tr '\n' ' ')"
