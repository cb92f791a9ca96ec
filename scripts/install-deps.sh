#!/bin/sh
# Installs the Debian packages the build (and, with --test, the tests) need,
# only those that are missing. A second run installs nothing.
set -eu

packages="cmake make ninja-build g++ pkg-config liboscpack-dev libtinyxml-dev libglfw3-dev libgl-dev libgl1-mesa-dri console-setup-linux zlib1g-dev libpcap-dev"
if [ "${1:-}" = "--test" ]; then
    packages="$packages libgtest-dev libbenchmark-dev xvfb xauth liblo-tools python3 libxtst-dev libx11-dev tcpdump tshark man-db strace"
fi
if [ "${1:-}" = "--fuzz" ]; then
    packages="$packages clang libclang-rt-dev"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "missing packages:$missing (run as root or install sudo)" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing
