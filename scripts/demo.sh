#!/usr/bin/env bash
# Runs the Social Distance Monitor on the host camera for a first look.
#
#   scripts/demo.sh            the real pedestrian video (Debian's opencv-doc
#                              vtest.avi) with the neural `ssd` detector
#   scripts/demo.sh --scene    the synthetic scene platform/vdo/scenes/demo.ini
#                              with the deterministic `blob` detector
#
# It installs what is missing, builds (Release), stages the package (the page
# with its chart library), starts the application with a fresh state
# directory of its own under build/demo/<port>/, then sets a calibration and
# an area of interest through the HTTP endpoint exactly as the web page does,
# prints the URLs and, every few seconds, what the application sees. Ctrl-C,
# SIGTERM, SIGHUP (its terminal closed) or any other end of the script stops
# the application with SIGTERM and waits for it; the script exits with the
# application's exit status (0 after a clean shutdown).
#
# The port stays the same from run to run of one checkout (worked out from
# its path), so a bookmark of the page keeps working; while another program
# (another demo) holds it, the next free one is taken and the script says so.
# A port given in DEMO_LISTEN is used or the demo stops at once with the
# reason. Each port has its own state directory, so two demos at once never
# touch each other's state.
#
# Environment: DEMO_LISTEN (address:port), DEMO_PERIOD_MS, JOBS; DEMO_BUILD
# names a build directory that is already built (nothing is installed or
# built then) and DEMO_DIR the directory holding the instances' folders
# (default build/demo), as the script's own test uses them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=video
case "${1:-}" in
  --scene) mode=scene ;;
  "" | --video) ;;
  *)
    echo "usage: $0 [--video|--scene]" >&2
    exit 2
    ;;
esac

if [ -n "${DEMO_BUILD:-}" ]; then
  build=$DEMO_BUILD
else
  bash scripts/install-deps.sh
  build=build/release
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  # Only what the demo runs: the application and its staged package (tests
  # and benchmarks are `make test` and `make bench`).
  targets=(torvel_social_distance stage_package page_vendor)
  [ "$mode" = video ] && targets+=(ssd_network)
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
fi

demos=${DEMO_DIR:-$root/build/demo}
mkdir -p "$demos"
# Someone answers on the port, or another demo of this directory holds it.
port_busy() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
  mkdir -p "$demos/$2"
  ! flock -n "$demos/$2/lock" true
}
if [ -n "${DEMO_LISTEN:-}" ]; then
  host=${DEMO_LISTEN%:*}
  port=${DEMO_LISTEN##*:}
  if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ] || [ "$host" = "$DEMO_LISTEN" ]; then
    echo "DEMO_LISTEN=$DEMO_LISTEN: give an address and a port, such as 127.0.0.1:8080" >&2
    exit 2
  fi
  if port_busy "$host" "$port"; then
    echo "Cannot start the demo on $DEMO_LISTEN: Address already in use (another program listens there)." >&2
    exit 1
  fi
else
  host=127.0.0.1
  # One port per checkout, from 20000 to 29999.
  stable=$((20000 + $(printf '%s' "$root" | cksum | cut -d' ' -f1) % 10000))
  port=$stable
  while port_busy "$host" "$port"; do
    port=$((port + 1))
    if [ "$port" -ge $((stable + 50)) ]; then
      echo "Cannot start the demo: ports $stable to $((port - 1)) are all in use." >&2
      exit 1
    fi
  done
  if [ "$port" != "$stable" ]; then
    echo "Port $stable (this checkout's usual one) is in use, by another demo or program: using $port."
  fi
fi
demo="$demos/$port"
mkdir -p "$demo"
# Held while this demo runs (the application inherits it): a second demo
# never takes this folder.
exec 9>"$demo/lock"
if ! flock -n 9; then
  echo "Cannot start the demo on port $port: another demo uses $demo." >&2
  exit 1
fi
state="$demo/state"
rm -rf "$state"
mkdir -p "$state/param"

video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
if [ "$mode" = video ]; then
  source_line="source=file:$video"
  model=ssd_landscape.model
  portrait_model=ssd_portrait.model
  # The models' input is the stream's own size (16:9): the detector sees the
  # whole picture at full resolution.
  model_size="ModelWidth=640
ModelHeight=360"
  # Fitted for vtest.avi (see README, "The demo"): a 4 m x 6 m rectangle
  # on the paved square, corners in percent of the picture, in the order red
  # (origin), green (end of the 4 m edge), yellow (end of the 6 m edge), blue.
  calibration="XR=50&YR=69&XG=80&YG=69&XY=50&YY=41&XB=71&YB=41&XM=4&YM=6&PS=2&SN=0.4"
  # The paved square and the road, without the lawn and the car park.
  aoi="X1=0&Y1=27&X2=100&Y2=6&X3=100&Y3=97&X4=0&Y4=39"
else
  source_line="source=scene:$root/platform/vdo/scenes/demo.ini"
  model=blob-480x270.model
  portrait_model=blob-270x480.model
  model_size="ModelWidth=480
ModelHeight=270"
  calibration=""
  aoi="X1=0&Y1=0&X2=100&Y2=0&X3=100&Y3=100&X4=0&Y4=100"
fi

cat >"$demo/camera.conf" <<EOF
[camera]
state-dir=$state
[video]
$source_line
[http]
listen=$host:$port
EOF
# The detector's model, as an installer would set it in the parameter store.
cat >"$state/param/torvel_social_distance.conf" <<EOF
[torvel_social_distance]
LandscapeModelFileName=$model
PortraitModelFileName=$portrait_model
$model_size
MainLoopTime=${DEMO_PERIOD_MS:-150}
EOF

# The application runs in a session of its own so that the terminal's Ctrl-C
# reaches only this script, which then shuts it down with SIGTERM. Whatever
# ends the script (Ctrl-C, SIGTERM, SIGHUP when its terminal closes, an
# error) stops the application and waits for it, so no process is left
# holding the port; should the script be killed outright, the kernel sends
# the application SIGTERM (setpriv --pdeathsig).
app=""
pause=""
stopping=0
stop_app() {
  if [ -n "$pause" ]; then kill "$pause" 2>/dev/null || true; fi
  if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app" 2>/dev/null || true
    # A clean shutdown takes well under a second, a few on a busy machine;
    # never wait forever.
    for _ in $(seq 1 300); do
      kill -0 "$app" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$app" 2>/dev/null || true
  fi
}
on_signal() {
  stopping=1
  # After SIGHUP the terminal is gone: writing to it would fail.
  if [ "$1" = HUP ]; then exec >/dev/null 2>&1; fi
  # Before the application starts (while building) there is nothing to stop.
  if [ -z "$app" ]; then
    trap - EXIT
    exit $((128 + $(kill -l "$1")))
  fi
  stop_app
}
# Stops the application (when it still runs) and exits with its status.
finish() {
  stop_app
  local status=0
  wait "$app" || status=$?
  trap - EXIT
  echo "torvel_social_distance exited with status $status"
  exit "$status"
}
# Waits 5 s, less when the terminal went away: a closed terminal sends
# SIGHUP to its session leader, and `make` holds that back from its recipe
# until the recipe ends, so the script also notices the hang-up itself (the
# terminal stops being one).
on_tty=0
[ -t 1 ] && on_tty=1
pause_or_hangup() {
  for _ in 1 2 3 4 5; do
    sleep 1 &
    pause=$!
    wait "$pause" || true
    pause=""
    [ "$stopping" = 0 ] || return 0
    if [ "$on_tty" = 1 ] && ! [ -t 1 ]; then
      on_signal HUP
      return 0
    fi
  done
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap stop_app EXIT

CAMERA_CONF="$demo/camera.conf" setsid setpriv --pdeathsig TERM \
  "$build/app/torvel_social_distance" >"$demo/app.log" 2>&1 &
app=$!
echo "$app" >"$demo/app.pid"

# Until the web server listens: a second or two; a busy machine (or a
# sanitizer build) may take much longer, and the loop ends as soon as the
# application does. Without the server the demo shows nothing: when it
# cannot listen, stop at once and say why.
for _ in $(seq 1 1200); do
  [ -s "$state/http-url" ] && break
  [ "$stopping" = 1 ] && finish
  if ! kill -0 "$app" 2>/dev/null; then
    echo "The application ended during start-up; see $demo/app.log:" >&2
    tail -n 20 "$demo/app.log" >&2
    wait "$app" || true
    exit 1
  fi
  reason=$(grep -m1 -o 'cannot listen on .*' "$state/system.log" 2>/dev/null || true)
  if [ -n "$reason" ]; then
    stop_app
    wait "$app" 2>/dev/null || true
    trap - EXIT
    echo "The demo stopped: the web server $reason" >&2
    exit 1
  fi
  sleep 0.1
done
if ! [ -s "$state/http-url" ]; then
  stop_app
  wait "$app" 2>/dev/null || true
  trap - EXIT
  echo "The demo stopped: the web server did not start within 120 s; see $demo/app.log and $state/system.log" >&2
  exit 1
fi
base=$(tr -d '\n' <"$state/http-url")
endpoint="$base/local/torvel_social_distance/control.cgi"
call() { curl -s --max-time 5 "$endpoint?action=$1${2:+&$2}"; }

if [ "$mode" = scene ]; then
  # The scene file knows where its floor rectangle is: use it, in percent.
  scene="$root/platform/vdo/scenes/demo.ini"
  size=$(sed -n 's/^size=//p' "$scene")
  size=${size:-1920x1080}
  rect=$(sed -n 's/^rectangle=//p' "$scene")
  # Its [camera] group fixes the rectangle's corners: centred on the floor
  # point seen at the picture's centre, near left, near right, far left, far
  # right (as the host draws it).
  cam() { sed -n "/^\[camera\]/,/^\[/s/^$1=//p" "$scene"; }
  read -r -a pts <<<"$(awk -v H="$(cam height)" -v t="$(cam tilt)" -v f="$(cam focal)" \
    -v size="${size:-1920x1080}" -v rect="$rect" 'BEGIN {
      split(size, s, "x"); split(rect, r, "x"); t = t * 3.14159265358979 / 180
      st = sin(t); ct = cos(t); y0 = H * ct / st - r[2] / 2
      for (k = 0; k < 4; ++k) {
        x = -r[1] / 2 + (k % 2) * r[1]; y = y0 + int(k / 2) * r[2]
        dz = y * ct + H * st; dy = -y * st + H * ct
        printf "%.1f %.1f ", s[1] / 2 + f * x / dz, s[2] / 2 + f * dy / dz
      }
    }')"
  w=${size%x*} h=${size#*x}
  pc() { echo $(((${1%.*} * 100 + $2 / 2) / $2)); }
  calibration="XR=$(pc "${pts[0]}" "$w")&YR=$(pc "${pts[1]}" "$h")&XG=$(pc "${pts[2]}" "$w")&YG=$(pc "${pts[3]}" "$h")"
  calibration+="&XY=$(pc "${pts[4]}" "$w")&YY=$(pc "${pts[5]}" "$h")&XB=$(pc "${pts[6]}" "$w")&YB=$(pc "${pts[7]}" "$h")"
  calibration+="&XM=${rect%x*}&YM=${rect#*x}&PS=2&SN=0.5"
fi
# The stored settings in the page's words and order (the answer lists the
# height before the width).
said=$(call set_calibration_parameters "$calibration" || true)
IFS=';' read -r -a c <<<"$(call get_calibration_parameters || true)"
if [ "${#c[@]}" -ge 12 ]; then
  echo "calibration: red ${c[0]},${c[1]}  green ${c[2]},${c[3]}  yellow ${c[4]},${c[5]}  blue ${c[6]},${c[7]} (% of the picture)"
  echo "             width ${c[9]} m  height ${c[8]} m  trigger minimum ${c[10]} people  sensitivity ${c[11]}"
else
  echo "calibration: not read back (${said:-no answer})"
fi
# The hysteresis: active;breaching run;safe run;runs to start;safe runs before stops.
IFS=';' read -r _ _ _ min_breaches min_safes <<<"$(call get_alarm_state || true)"
min_breaches=${min_breaches:-20}
min_safes_plus=$((${min_safes:-20} + 1))
said=$(call set_aoi_parameters "$aoi" || true)
IFS=';' read -r -a a <<<"$(call get_aoi_parameters || true)"
if [ "${#a[@]}" -ge 8 ]; then
  echo "area:        corner 1 ${a[0]},${a[1]}  corner 2 ${a[2]},${a[3]}  corner 3 ${a[4]},${a[5]}  corner 4 ${a[6]},${a[7]} (% of the picture)"
else
  echo "area:        not read back (${said:-no answer})"
fi
# 1st, 2nd, 3rd, 4th ... 11th, 12th, 13th ... 21st, 22nd.
ordinal() {
  case $(($1 % 100)) in
    11 | 12 | 13) echo "${1}th" ;;
    *) case $(($1 % 10)) in 1) echo "${1}st" ;; 2) echo "${1}nd" ;; 3) echo "${1}rd" ;; *) echo "${1}th" ;; esac ;;
  esac
}

cat <<EOF

  Social Distance Monitor is running ($mode).
  Web page:   $base/local/torvel_social_distance/
  Endpoint:   $endpoint?action=get_analysis_results
  Snapshot:   $base/camera/snapshot.jpg
  Event log:  $state/events.jsonl
  System log: $state/system.log
  Ctrl-C stops it.

  About every 5 s (a 5 s pause plus the time the application takes to
  answer, longer on a busy machine): the status code, the people seen and those in breach, the
  breach alarm (on after $min_breaches breaching cycles in a row, off after
  $min_safes_plus safe ones) and the events sent so far. A stop event goes out on
  every safe cycle from the $(ordinal "$min_safes_plus") in a row on, also when no alarm was on,
  so the stop count grows while the scene is calm; the starts are the alarms.

EOF

while kill -0 "$app" 2>/dev/null && [ "$stopping" = 0 ]; do
  results=$(call get_analysis_results || true)
  feet=$(grep -o '#' <<<"${results%%+*}" | wc -l || true)
  breaches=0
  case "$results" in *+*) breaches=$(grep -o ';' <<<"${results#*+}" | wc -l) ;; esac
  starts=$(grep -c '"kind":"event".*"active":true' "$state/events.jsonl" 2>/dev/null || true)
  stops=$(grep -c '"kind":"event".*"active":false' "$state/events.jsonl" 2>/dev/null || true)
  IFS=';' read -r active _ safes _ _ <<<"$(call get_alarm_state || true)"
  if [ "${active:-0}" = 1 ]; then
    alarm="alarm on (safe run ${safes:-0} of $min_safes_plus)"
  else
    alarm="alarm off"
  fi
  printf '%s  status %s  people %s  in breach %s  %s  events: %s start, %s stop (one per safe cycle)\n' \
    "$(date +%T)" "$(call get_status_code || true)" "$feet" "$breaches" "$alarm" "${starts:-0}" \
    "${stops:-0}"
  pause_or_hangup
done

finish
