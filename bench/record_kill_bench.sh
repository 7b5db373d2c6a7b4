#!/usr/bin/env bash
# SIGKILL during recording, 200 times on one state directory: the breach
# record always opens and keeps every closed incident (the test runs the same
# script with 10 kills). Takes about ten minutes. Run by `make bench`.
#
#   bench/record_kill_bench.sh [BUILD_DIR] [KILLS]     (default build/release, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
exec /usr/bin/python3 tests/record_kill_test.py "$build/app/torvel_social_distance" \
  tests/record_kill_scene.ini "${2:-200}"
