#!/usr/bin/env bash
# Answer times of the breach record over loopback HTTP with one year of
# minute statistics and 100,000 incidents (8 floor positions each) in the
# database: get_statistics for a month by hour and get_incidents for a day,
# get_incidents for its largest page (all of the year asked at once), each
# asked 20 times with curl. Run by `make bench`.
#
#   bench/record_http_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
source "$(dirname "$0")/common.sh" "$@"

mkdir -p "$work/state/param"
cat >"$work/camera.conf" <<CONF
[camera]
state-dir=$work/state
[video]
source=scene:$root/platform/vdo/scenes/two-people.ini
[http]
listen=127.0.0.1:0
CONF
cat >"$work/state/param/torvel_social_distance.conf" <<CONF
[torvel_social_distance]
LandscapeModelFileName=blob.model
PortraitModelFileName=blob.model
ModelWidth=300
ModelHeight=300
MainLoopTime=100
HistoryRetentionDays=400
HistoryMaxSizeMB=500
CONF

start() {
  rm -f "$work/state/http-url"
  CAMERA_CONF="$work/camera.conf" "$binary" >"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 1 100); do
    [ -s "$work/state/http-url" ] && return
    sleep 0.1
  done
  echo "the application did not start" >&2
  exit 1
}
stop() {
  kill -TERM "$app"
  wait "$app" || true
  app=
}

# A first start creates the record; then a year of it is written directly.
start
stop
db="$work/state/localdata/torvel_social_distance/history.db"
/usr/bin/python3 - "$db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
now_min = int(time.time()) // 60
year = 365 * 24 * 60
with db:
    db.executemany("INSERT INTO minutes VALUES (?, 600, 900, 4, 120, 3, 40)",
                   ((m,) for m in range(now_min - year, now_min)))
    step_ms = year * 60000 // 100000
    start0 = (now_min - year) * 60000
    db.executemany("INSERT INTO incidents(id, start_ms, end_ms, last_ms, peak, min_distance_cm,"
                   " interrupted) VALUES (?, ?, ?, ?, 2, 120.5, 0)",
                   ((i + 1, start0 + i * step_ms, start0 + i * step_ms + 30000,
                     start0 + i * step_ms + 30000) for i in range(100000)))
    db.executemany("INSERT INTO positions VALUES (?, ?, ?, ?, ?)",
                   ((i + 1, start0 + i * step_ms + 1000 * (k // 2), k % 2, 100 + 10 * k, 200)
                    for i in range(100000) for k in range(8)))
# Written behind the record's back: its hour and day roll-ups go, so that
# the next start builds them from these rows, as it upgrades a record that
# has none.
db.execute("DROP TABLE hours")
db.execute("DROP TABLE days")
db.execute("PRAGMA user_version = 0")
db.close()
PY
echo "database: $(du -h "$db" | cut -f1)"

started=$(date +%s%N)
start
echo "start with the upgrade: $((($(date +%s%N) - started) / 1000000)) ms"
endpoint="$(tr -d '\n' <"$work/state/http-url")/local/torvel_social_distance/control.cgi"
now=$(date +%s)
measure() {
  local name=$1 query=$2
  local times=()
  for _ in $(seq 1 20); do
    times+=("$(curl -sf -o "$work/answer" -w '%{time_total}' "$endpoint?$query")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" -v bytes="$(wc -c <"$work/answer")" \
    '{ t[NR] = $1 * 1000 } END { printf "%-40s median %6.1f ms  max %6.1f ms  (%d bytes)\n", name, t[int((NR + 1) / 2)], t[NR], bytes }'
}
measure "get_statistics, 30 days by hour" "action=get_statistics&from=$((now - 30 * 86400))&to=$now&bucket=hour"
measure "get_incidents, one day" "action=get_incidents&from=$((now - 86400))&to=$now"
measure "get_incidents, largest page" "action=get_incidents&from=0&to=$now&limit=10000"
measure "get_statistics, one year by day (CSV)" "action=get_statistics&from=$((now - 365 * 86400))&to=$now&bucket=day&format=csv"
stop
