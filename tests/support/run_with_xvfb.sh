#!/bin/sh
# Runs a test program on a private Xvfb display; exits 77 (skipped) without xvfb-run.
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run not found (install xvfb and xauth): skipping $1"
    exit 77
fi
# -noreset: a client connecting just after the last one left must not meet a resetting server.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
