#!/usr/bin/env bash
# Requests per second and latency of get_analysis_results over loopback HTTP
# while the analysis runs every 100 ms (synthetic two-person scene, blob
# detector), measured with wrk for a bounded time. Run by `make bench`.
#
#   bench/http_bench.sh [BUILD_DIR]     (default build/release)
# Environment: BENCH_SECONDS (default 10), BENCH_THREADS (2), BENCH_CONNECTIONS (16).
set -euo pipefail
source "$(dirname "$0")/common.sh" "$@"
command -v wrk >/dev/null || {
  echo "wrk is missing: run scripts/install-deps.sh" >&2
  exit 1
}

scene="$root/platform/vdo/scenes/two-people.ini"
mkdir -p "$work/state/param"
cat >"$work/camera.conf" <<EOF
[camera]
state-dir=$work/state
[video]
source=scene:$scene
[http]
listen=127.0.0.1:0
EOF
cat >"$work/state/param/torvel_social_distance.conf" <<EOF
[torvel_social_distance]
LandscapeModelFileName=blob.model
PortraitModelFileName=blob.model
ModelWidth=300
ModelHeight=300
MainLoopTime=100
EOF
CAMERA_CONF="$work/camera.conf" "$binary" >"$work/app.log" 2>&1 &
app=$!
for _ in $(seq 1 100); do
  [ -s "$work/state/http-url" ] && break
  sleep 0.1
done
endpoint="$(tr -d '\n' <"$work/state/http-url")/local/torvel_social_distance/control.cgi"
# The scene's own calibration (percent) and the whole picture as the area.
curl -sf "$endpoint?action=set_calibration_parameters&XR=29&YR=39&XG=71&YG=39&XY=14&YY=93&XB=86&YB=93&XM=6&YM=4&PS=2&SN=0.5" >/dev/null
curl -sf "$endpoint?action=set_aoi_parameters&X1=0&Y1=0&X2=100&Y2=0&X3=100&Y3=100&X4=0&Y4=100" >/dev/null
sleep 1
echo "answer: $(curl -sf "$endpoint?action=get_analysis_results")"

seconds=${BENCH_SECONDS:-10}
wrk -t "${BENCH_THREADS:-2}" -c "${BENCH_CONNECTIONS:-16}" -d "${seconds}s" --latency \
  "$endpoint?action=get_analysis_results"
echo "cycles during the run: last execution time $(curl -sf "$endpoint?action=get_execution_time") ms, status $(curl -sf "$endpoint?action=get_status_code")"
