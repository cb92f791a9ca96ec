#!/bin/sh
# Runs fuzz targets on their committed seeds in fuzz/corpus/NAME (fuzz_NAME); fails on any finding.
# Usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...   each target fuzzed for SECONDS
#        fuzz/run.sh BUILD_DIR regress TARGET...   each committed seed run once, nothing mutated
set -u
build=$1
mode=$2
shift 2
here=$(dirname "$0")
status=0
findings="$build/findings"
mkdir -p "$findings"
for target in "$@"; do
    name=${target#fuzz_}
    seeds="$here/corpus/$name"
    if [ "$mode" = regress ]; then
        # The seeds as file arguments: each is run once and the corpus folder is not written to.
        if ! "$build/$target" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/$name-" \
            "$seeds"/* >"$build/$name-regress.log" 2>&1; then
            echo "$target: a committed seed fails, see $build/$name-regress.log"
            grep -E '^(Running|SUMMARY|==[0-9]+==ERROR)' "$build/$name-regress.log" | tail -n 3
            status=1
        else
            echo "$target: $(grep -c '^Executed ' "$build/$name-regress.log") seeds ok"
        fi
        continue
    fi
    work="$build/corpus/$name"
    mkdir -p "$work"
    echo "== $target: $mode s"
    if ! "$build/$target" -max_total_time="$mode" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$work" "$seeds" >"$build/$name.log" 2>&1; then
        echo "$target: finding, see $build/$name.log and $findings/"
        status=1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/$name.log"
done
exit $status
