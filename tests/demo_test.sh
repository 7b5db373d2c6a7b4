#!/usr/bin/env bash
# The demo script ends with no process left behind, whatever stops it: its
# terminal closing (SIGHUP to its process group), Ctrl-C (SIGINT to the
# group), SIGTERM, or the script itself killed outright. Each case runs
# scripts/demo.sh --scene on an existing build in a session of its own,
# waits for its first status line, sends the signal, then checks that the
# session and the application are gone and the HTTP port is free. While the
# first one runs, the page and every file it loads answer from the demo's
# own server, a second demo takes another port and a state folder of its
# own, and a third on a port in use stops at once with the reason.
#   tests/demo_test.sh <built build directory> <scratch directory>
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$2
fail=0
# How long start-up and shutdown may take before the test gives up: far beyond
# a quiet machine's seconds (the build carries the sanitizers, and CI machines
# are busy).
patience=$((120 * ${SDM_TEST_TIME_FACTOR:-1}))

alive() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != Z ]; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts the demo script on the scene as a terminal would: it leads a session
# and process group of its own and takes SIGINT as a foreground job does (a
# background job of this script would start with SIGINT ignored, and bash
# cannot trap a signal ignored on entry). Sets $script; extra arguments are
# environment settings.
start_demo() {
  local dir=$1 out=$2
  shift 2
  env DEMO_BUILD="$build" DEMO_DIR="$dir" "$@" python3 -c '
import os, signal, sys
os.setsid()
for s in (signal.SIGINT, signal.SIGQUIT):
    signal.signal(s, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$src/scripts/demo.sh" --scene >"$out" 2>&1 </dev/null &
  script=$!
}

# Waits (up to the patience) for the first status line in $1 while $2 runs.
wait_status() {
  local deadline=$((SECONDS + patience))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q ' status [0-9]* ' "$1" 2>/dev/null && return 0
    alive "$2" || break
    sleep 0.1
  done
  grep -q ' status [0-9]* ' "$1"
}

# Waits (up to the patience) for process $1 to end.
wait_gone() {
  local deadline=$((SECONDS + patience))
  while [ "$SECONDS" -lt "$deadline" ]; do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

# The instance folder of the only demo run in $1 (<port>/ with app.pid).
instance() { dirname "$(ls "$1"/*/app.pid 2>/dev/null | head -1)"; }

# The page and every file it names (scripts, styles, the modules' imports)
# answer 200 from the demo's server at $1.
page_complete() {
  local base=$1 page=$1/local/torvel_social_distance ok=0
  local -a queue=(index.html) seen=()
  while [ "${#queue[@]}" -gt 0 ]; do
    local file=${queue[0]}
    queue=("${queue[@]:1}")
    [[ " ${seen[*]} " == *" $file "* ]] && continue
    seen+=("$file")
    local body
    if ! body=$(curl -sf --max-time 10 "$page/$file"); then
      echo "FAIL page: $page/$file does not answer"
      ok=1
      continue
    fi
    local dir=${file%/*}
    [ "$dir" = "$file" ] && dir="" || dir="$dir/"
    local name
    while read -r name; do
      [ -n "$name" ] && queue+=("$dir${name#./}")
    done < <(grep -oE '(src|href)="[^":]+"|from '"'"'\./[^'"'"']+'"'" <<<"$body" |
      sed -E 's/^(src|href)="//; s/"$//; s/^from '"'"'//; s/'"'"'$//')
  done
  [ "${#seen[@]}" -ge 5 ] || { echo "FAIL page: only ${seen[*]} found"; ok=1; }
  [[ " ${seen[*]} " == *" vendor/uplot/uPlot.iife.min.js "* ]] ||
    { echo "FAIL page: the chart library is not among ${seen[*]}"; ok=1; }
  [ "$ok" = 0 ] && echo "ok page: ${#seen[@]} files answer"
  return "$ok"
}

# The banner names the settings in the page's order with their labels, and
# its ordinal is English ("21st", never "21th").
banner_words() {
  local ok=0 n suffix
  grep -Eq '^calibration: red [0-9-]+,[0-9-]+  green [0-9-]+,[0-9-]+  yellow [0-9-]+,[0-9-]+  blue [0-9-]+,[0-9-]+' "$1" &&
    grep -Eq '^ +width [0-9.]+ m  height [0-9.]+ m  trigger minimum [0-9]+ people  sensitivity [0-9.]+$' "$1" ||
    { echo "FAIL banner: calibration without labels:"; grep -A1 '^calibration' "$1"; ok=1; }
  grep -Eq '^area: +corner 1 [0-9-]+,[0-9-]+  corner 2 ' "$1" || { echo "FAIL banner: area without labels"; ok=1; }
  n=$(grep -oE 'from the [0-9]+[a-z]{2} in a row' "$1" | grep -oE '[0-9]+[a-z]{2}')
  local num=${n%??} want=th
  case $((num % 10)) in 1) want=st ;; 2) want=nd ;; 3) want=rd ;; esac
  case $((num % 100)) in 11 | 12 | 13) want=th ;; esac
  [ -n "$num" ] && [ "$n" = "$num$want" ] || { echo "FAIL banner: ordinal '$n'"; ok=1; }
  return "$ok"
}

# A second demo while the first runs: it says the first one's port is taken,
# runs on another with a folder of its own, and the first one's state stays.
second_demo() {
  local dir=$1 inst=$2 port=$3 ok=0
  touch "$inst/state/first-demo-was-here"
  start_demo "$dir" "$dir/second.txt"
  local second=$script
  if ! wait_status "$dir/second.txt" "$second"; then
    echo "FAIL second demo: no status line"; cat "$dir/second.txt"; ok=1
  else
    grep -q "Port $port (this checkout's usual one) is in use" "$dir/second.txt" ||
      { echo "FAIL second demo: does not say port $port is taken"; head -5 "$dir/second.txt"; ok=1; }
    local url2 port2
    url2=$(grep -oE 'Web page: +http://[^ ]+' "$dir/second.txt" | grep -oE 'http://[^ ]+')
    port2=${url2##*:}
    port2=${port2%%/*}
    [ -n "$port2" ] && [ "$port2" != "$port" ] && [ -s "$dir/$port2/state/http-url" ] ||
      { echo "FAIL second demo: port '$port2', folder $dir/$port2"; ok=1; }
    [ -e "$inst/state/first-demo-was-here" ] && [ -s "$inst/state/http-url" ] ||
      { echo "FAIL second demo: the first demo's state was touched"; ok=1; }
  fi
  kill -TERM -- -"$second" 2>/dev/null || true
  wait_gone "$second" || { echo "FAIL second demo: still running"; kill -KILL -- -"$second"; ok=1; }
  [ "$ok" = 0 ] && echo "ok second demo on its own port and folder"
  return "$ok"
}

# A port given in DEMO_LISTEN that another program listens on, and one that
# is bound without listening (the server's own bind fails): the demo stops
# with the reason and leaves no application behind.
busy_port() {
  local port=$1 ok=0 out="$work/busy.txt" holder held
  rm -rf "$work/busy"
  start_demo "$work/busy" "$out" DEMO_LISTEN="127.0.0.1:$port"
  wait_gone "$script" || { echo "FAIL busy port: the demo keeps running"; kill -KILL -- -"$script"; ok=1; }
  wait "$script" && { echo "FAIL busy port: exit status 0"; ok=1; }
  grep -q "Address already in use" "$out" || { echo "FAIL busy port: no reason"; cat "$out"; ok=1; }
  local from_holder
  exec {from_holder}< <(exec python3 -c '
import signal, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
signal.pause()')
  holder=$!
  read -r -t "$patience" held <&"$from_holder" || true
  [ -n "$held" ] || { echo "FAIL bound port: no port held"; kill "$holder"; return 1; }
  start_demo "$work/busy" "$out" DEMO_LISTEN="127.0.0.1:$held"
  wait_gone "$script" || { echo "FAIL bound port: the demo keeps running"; kill -KILL -- -"$script"; ok=1; }
  wait "$script" && { echo "FAIL bound port: exit status 0"; ok=1; }
  grep -q "The demo stopped: the web server cannot listen on 127.0.0.1:$held: .*" "$out" ||
    { echo "FAIL bound port: no reason"; cat "$out"; ok=1; }
  local app
  app=$(cat "$work/busy/$held/app.pid" 2>/dev/null || true)
  [ -n "$app" ] && alive "$app" && { echo "FAIL bound port: the application still runs"; ok=1; }
  kill "$holder"
  exec {from_holder}<&-
  [ "$ok" = 0 ] && echo "ok busy port: $(tail -1 "$out")"
  return "$ok"
}

for signal in HUP INT TERM KILL; do
  before=$fail
  dir="$work/$signal"
  rm -rf "$dir"
  mkdir -p "$dir"
  start=$(date +%s.%N)
  start_demo "$dir" "$dir/out.txt"
  if ! wait_status "$dir/out.txt" "$script"; then
    echo "FAIL $signal: no status line"
    cat "$dir/out.txt"
    fail=1
    kill -KILL -- -"$script" 2>/dev/null || true
    continue
  fi
  printf '%s: first status line after %.1f s\n' "$signal" "$(echo "$(date +%s.%N) - $start" | bc)"
  inst=$(instance "$dir")
  line=$(grep -m1 ' status [0-9]* ' "$dir/out.txt")
  if ! grep -Eq 'events: [0-9]+ start, [0-9]+ stop \(one per safe cycle\)$' <<<"$line"; then
    echo "FAIL $signal: status line does not explain the events: $line"
    fail=1
  fi
  app=$(cat "$inst/app.pid")
  url=$(cat "$inst/state/http-url")
  port=${url##*:}
  port=${port%%/*}
  port_open "$port" || { echo "FAIL $signal: port $port not open while running"; fail=1; }
  [ "$inst" = "$dir/$port" ] || { echo "FAIL $signal: instance folder $inst is not $dir/$port"; fail=1; }
  if [ "$signal" = HUP ]; then
    first=$script
    page_complete "${url%/}" || fail=1
    banner_words "$dir/out.txt" || fail=1
    second_demo "$dir" "$inst" "$port" || fail=1
    busy_port "$port" || fail=1
    script=$first
  fi

  kill -"$signal" -- -"$script"
  deadline=$((SECONDS + patience))
  while [ "$SECONDS" -lt "$deadline" ]; do
    alive "$script" || alive "$app" || break
    sleep 0.1
  done
  # Zombies are gone already; only their parent has not collected them yet.
  left=$(ps -eo pid=,sid=,stat=,comm= | awk -v s="$script" -v a="$app" '($2 == s || $2 == a || $1 == a) && $3 !~ /^Z/')
  if [ -n "$left" ]; then
    echo "FAIL $signal: processes left behind:"
    echo "$left"
    fail=1
    kill -KILL -- -"$script" -"$app" 2>/dev/null || true
  fi
  if port_open "$port"; then
    echo "FAIL $signal: port $port still open"
    fail=1
  fi
  wait "$script" 2>/dev/null || true
  # A signal the script handles ends the application cleanly.
  case $signal in
    INT | TERM)
      grep -q 'torvel_social_distance exited with status 0' "$dir/out.txt" ||
        { echo "FAIL $signal: no clean exit"; tail -5 "$dir/out.txt"; fail=1; } ;;
  esac
  [ "$fail" = "$before" ] && echo "ok $signal"
done
exit "$fail"
