#!/usr/bin/env bash
# The demo script ends with no process left behind, whatever stops it: its
# terminal closing (SIGHUP to its process group), Ctrl-C (SIGINT to the
# group), SIGTERM, or the script itself killed outright. Each case runs
# scripts/demo.sh --scene on an existing build in a session of its own,
# waits for its first status line, sends the signal, then checks that the
# session and the application are gone and the HTTP port is free.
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

for signal in HUP INT TERM KILL; do
  before=$fail
  dir="$work/$signal"
  rm -rf "$dir"
  mkdir -p "$dir"
  start=$(date +%s.%N)
  # The script leads a session and process group of its own, as in a
  # terminal, and takes SIGINT as a foreground job does (a background job
  # of this script would start with SIGINT ignored, and bash cannot trap a
  # signal ignored on entry).
  DEMO_BUILD=$build DEMO_DIR=$dir python3 -c '
import os, signal, sys
os.setsid()
for s in (signal.SIGINT, signal.SIGQUIT):
    signal.signal(s, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$src/scripts/demo.sh" --scene >"$dir/out.txt" 2>&1 </dev/null &
  script=$!
  deadline=$((SECONDS + patience))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q ' status [0-9]* ' "$dir/out.txt" 2>/dev/null && break
    alive "$script" || break
    sleep 0.1
  done
  if ! grep -q ' status [0-9]* ' "$dir/out.txt"; then
    echo "FAIL $signal: no status line"
    cat "$dir/out.txt"
    fail=1
    kill -KILL -- -"$script" 2>/dev/null || true
    continue
  fi
  printf '%s: first status line after %.1f s\n' "$signal" "$(echo "$(date +%s.%N) - $start" | bc)"
  line=$(grep -m1 ' status [0-9]* ' "$dir/out.txt")
  if ! grep -Eq 'events: [0-9]+ start, [0-9]+ stop \(one per safe cycle\)$' <<<"$line"; then
    echo "FAIL $signal: status line does not explain the events: $line"
    fail=1
  fi
  app=$(cat "$dir/app.pid")
  url=$(cat "$dir/state/http-url")
  port=${url##*:}
  port=${port%%/*}
  port_open "$port" || { echo "FAIL $signal: port $port not open while running"; fail=1; }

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
