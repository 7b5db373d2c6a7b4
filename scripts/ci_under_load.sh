#!/usr/bin/env bash
# Runs the continuous integration (.ci/run) from fresh clones of this
# repository's HEAD while the machine carries a background CPU load, and
# prints each run's result and time: the check that the suite passes on a busy
# or small machine, not only on a quiet one.
#
#   scripts/ci_under_load.sh [-n RUNS] [-j AT_ONCE] [-c CPUS] [-l LOAD] [-w DIR]
#     -n RUNS     how many runs (default 5)
#     -j AT_ONCE  how many runs at the same time (default 1), each building
#                 with its share of the CPUs
#     -c CPUS     a CPU list for taskset (e.g. 0,1): the runs and the load stay
#                 on those CPUs (default: all of them)
#     -l LOAD     busy workers per CPU (default 2; 0 times a run without load)
#     -w DIR      where the clones and logs go (default a new folder in /tmp)
#
# The load is Debian's stress-ng (installed when missing), bounded in time by
# its own --timeout and stopped when the script ends, however it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

runs=5 at_once=1 cpus="" per_cpu=2 work=""
while getopts "n:j:c:l:w:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    j) at_once=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) per_cpu=$OPTARG ;;
    w) work=$OPTARG ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done

if ! command -v stress-ng >/dev/null 2>&1; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: stress-ng"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends stress-ng
fi

# Everything runs pinned to the CPU list when one is given.
pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
ncpu=$("${pin[@]}" nproc)
workers=$((per_cpu * ncpu))
work=${work:-$(mktemp -d /tmp/sdm-ci-load.XXXXXX)}
mkdir -p "$work"

# Runs at the same time share the CPUs: each builds with its share of them
# (at least two jobs), as CI on a machine of that size would.
if [ "$at_once" -gt 1 ]; then
  share=$((ncpu / at_once))
  export JOBS=$((share > 2 ? share : 2))
fi

# Bounded: at most four hours per run that may be under way, whatever happens
# to this script.
limit=$((4 * 3600 * runs))
# -l 0 runs without a load (stress-ng would take a count of 0 as "every CPU").
load=""
if [ "$workers" -gt 0 ]; then
  "${pin[@]}" stress-ng --cpu "$workers" --cpu-method matrixprod --timeout "${limit}s" --quiet &
  load=$!
fi
trap '[ -z "$load" ] || { kill "$load" 2>/dev/null; wait "$load" 2>/dev/null; } || true' EXIT
trap 'exit 130' INT TERM
commit=$(git -C "$root" rev-parse --short HEAD)
echo "$runs runs of .ci/run at $commit, $at_once at a time, on $ncpu CPUs${cpus:+ ($cpus)}" \
  "with $workers stress-ng workers; logs in $work"

# One run: a fresh clone, then .ci/run in it; prints one line.
one_run() {
  local i=$1 dir="$work/run-$1" log="$work/run-$1.log" start status=0
  rm -rf "$dir"
  git clone --quiet "$root" "$dir"
  start=$SECONDS
  (cd "$dir" && "${pin[@]}" bash .ci/run) >"$log" 2>&1 || status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    printf 'run %d: pass in %dm%02ds\n' "$i" $((took / 60)) $((took % 60))
    rm -rf "$dir"
  else
    printf 'run %d: FAIL (status %d) in %dm%02ds; log %s\n' "$i" "$status" \
      $((took / 60)) $((took % 60)) "$log"
    grep -E 'Failed|FAIL|\*\*\*' "$log" | head -n 20 | sed 's/^/    /'
  fi
  return "$status"
}

# Waits for one of the runs under way (not the load) and counts a failure.
failed=0
pids=()
wait_one() {
  local ended="" status=0 left=()
  wait -n -p ended "${pids[@]}" || status=$?
  [ "$status" -eq 0 ] || failed=$((failed + 1))
  for p in "${pids[@]}"; do [ "$p" = "$ended" ] || left+=("$p"); done
  pids=("${left[@]}")
}
for i in $(seq 1 "$runs"); do
  one_run "$i" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$at_once" ]; then wait_one; fi
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done
echo "$((runs - failed)) of $runs runs passed"
[ "$failed" -eq 0 ]
