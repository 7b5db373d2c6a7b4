#!/usr/bin/env bash
# The demo's analysis cycle on two cores: runs scripts/demo.sh (pedestrian
# video, ssd detector, default settings) under `taskset -c 0,1` on an already
# built release tree, reads the last cycle's duration (get_execution_time)
# 100 times, 0.3 s apart, and prints the median, the 90th percentile and the
# largest, each in percent of the period (goal: the median <= 60 %).
#   bash bench/demo_cycle_bench.sh [BUILD_DIR]     (default build/release;
#   needs its torvel_social_distance, stage_package and ssd_network targets)
source "$(dirname "$0")/common.sh"
command -v taskset >/dev/null || {
  echo "taskset is missing" >&2
  exit 1
}
period=150
DEMO_BUILD="$build" DEMO_DIR="$work/demo" taskset -c 0,1 bash scripts/demo.sh --video \
  >"$work/demo.log" 2>&1 &
app=$!
# The demo keeps its state in a folder named after the port it took.
url_file=""
for _ in $(seq 1 600); do
  for candidate in "$work"/demo/*/state/http-url; do
    [ -s "$candidate" ] && url_file=$candidate
  done
  [ -n "$url_file" ] && break
  kill -0 "$app" 2>/dev/null || {
    echo "the demo ended during start-up:" >&2
    tail -n 20 "$work/demo.log" >&2
    exit 1
  }
  sleep 0.1
done
[ -n "$url_file" ] || {
  echo "the demo did not start within 60 s" >&2
  exit 1
}
endpoint="$(tr -d '\n' <"$url_file")/local/torvel_social_distance/control.cgi"
# The first cycles load the network and fill caches: let ten seconds pass.
sleep 10
samples=()
for _ in $(seq 1 100); do
  value=$(curl -s --max-time 5 "$endpoint?action=get_execution_time" || true)
  [[ "$value" =~ ^[0-9]+$ ]] && samples+=("$value")
  sleep 0.3
done
[ "${#samples[@]}" -gt 0 ] || {
  echo "no cycle durations read from $endpoint" >&2
  exit 1
}
printf '%s\n' "${samples[@]}" | sort -n | awk -v period="$period" '
  { v[NR] = $1 }
  END {
    median = v[int((NR + 1) / 2)]; p90 = v[int(NR * 0.9 + 0.5)]; top = v[NR]
    printf "demo cycle on 2 cores, %d samples: median %d ms (%.0f %% of %d ms), p90 %d ms (%.0f %%), max %d ms (%.0f %%)\n",
      NR, median, 100 * median / period, period, p90, 100 * p90 / period, top, 100 * top / period
  }'
