#!/usr/bin/env bash
# `make cross`: builds the application, the host camera, the tests and the
# benchmarks for 32-bit ARM (armhf) inside the build root and runs the
# GoogleTest suites under qemu-user; then the package archive for armhf.
#
# Usage: run.sh [--ubsan] [--asan] BUILD_DIR [JOBS]
#   --ubsan: also a build with UndefinedBehaviorSanitizer, tests run again
#   --asan:  also a build with AddressSanitizer (leak checks off: LeakSanitizer
#            cannot run under qemu-user)
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$(pwd)"

ubsan=0 asan=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ubsan) ubsan=1 ;;
    --asan) asan=1 ;;
    *) break ;;
  esac
  shift
done
build="${1:-build/cross}"
jobs="${2:-$(nproc)}"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

start=$(date +%s)
root="$(bash scripts/cross/make-root.sh)"
# While this build uses the root, no other run removes it.
exec 8>>"$root.lock"
flock -s 8
echo "cross: build root ready after $(($(date +%s) - start)) s: $root"

# The ssd network is the same file on every architecture. Its TFLite source
# comes from the npm registry, and npm runs here, not in the root: this fills
# the cache (shared with the root) so that the build inside only converts.
cache="${XDG_CACHE_HOME:-$HOME/.cache}/social-distance-monitor"
net="$(mktemp -d)"
trap 'rm -rf "$net"' EXIT
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 scripts/fetch_ssd_model.py "$net" >/dev/null

in_root() {
  "${sudo[@]}" unshare --user --map-root-user --mount --pid --fork --kill-child \
    bash scripts/cross/enter-root.sh "$root" "$src" "$cache" "$@"
}

# One build: configure, build, run the tests.
stage() {
  local dir="$1"
  shift
  local t0=$(date +%s)
  in_root cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/scripts/cross/armhf-toolchain.cmake" "$@"
  in_root cmake --build "$dir" -j "$jobs"
  local t1=$(date +%s)
  in_root ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  local t2=$(date +%s)
  echo "cross: $dir built in $((t1 - t0)) s, tested in $((t2 - t1)) s"
}

stage "$build/release" -DCMAKE_BUILD_TYPE=Release
in_root cmake --build "$build/release" --target package_archive
if [ "$ubsan" = 1 ]; then
  stage "$build/ubsan" -DSDM_SANITIZE=undefined -DSDM_BUILD_BENCH=OFF
fi
if [ "$asan" = 1 ]; then
  stage "$build/asan" -DSDM_SANITIZE=address -DSDM_BUILD_BENCH=OFF
fi
echo "cross: done in $(($(date +%s) - start)) s"
