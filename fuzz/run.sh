#!/bin/sh
# Runs every fuzz target for a bounded time on its committed seeds; fails on any finding.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -u
build=$1
seconds=$2
here=$(dirname "$0")
status=0
for target in fuzz_datagram fuzz_dumpreader fuzz_settings; do
    name=${target#fuzz_}
    work="$build/corpus/$name"
    findings="$build/findings"
    mkdir -p "$work" "$findings"
    echo "== $target: $seconds s"
    if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$work" "$here/corpus/$name" >"$build/$name.log" 2>&1; then
        echo "$target: finding, see $build/$name.log and $findings/"
        status=1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/$name.log"
done
exit $status
