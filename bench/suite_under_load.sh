#!/usr/bin/env bash
# Runs the end-to-end suite (the programs against orvosim) again and again
# on two cores that are kept busy by two spinning loads, as on a loaded CI
# machine with 2 cores, and reports the runs, the failures and the time.
#
#   bench/suite_under_load.sh [BUILD_DIR] [RUNS] [CORES]
#
# BUILD_DIR defaults to build, RUNS to 10, CORES to 0,1 (as taskset takes
# them).  LOAD_NICE (default 0) is the niceness of the loads; RUN_LIMIT
# (default 1800) the seconds after which a run is stopped and counted as
# failed.
set -uo pipefail
build=${1:-build}
runs=${2:-10}
cores=${3:-0,1}
loadNice=${LOAD_NICE:-0}
runLimit=${RUN_LIMIT:-1800}
suite="$build/bin/transfer_tests"
if [ ! -x "$suite" ]; then
  echo "no $suite: build the tree first (cmake --build $build)" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "taskset is missing (package util-linux)" >&2; exit 2; }

loads=()
stopLoads() { for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null; done; }
trap stopLoads EXIT
for _ in 1 2; do
  nice -n "$loadNice" taskset -c "$cores" sh -c 'while :; do :; done' &
  loads+=($!)
done

log=$(mktemp)
failedRuns=0
started=$(date +%s)
for run in $(seq 1 "$runs"); do
  runStarted=$(date +%s)
  if timeout "$runLimit" taskset -c "$cores" "$suite" >"$log" 2>&1; then
    echo "run $run of $runs: passed in $(( $(date +%s) - runStarted )) s"
  else
    failedRuns=$((failedRuns + 1))
    echo "run $run of $runs: FAILED in $(( $(date +%s) - runStarted )) s"
    sed -n 's/^\[  FAILED  \] \([^ ,]*[^0-9 ,][^ ,]*\).*/  failed: \1/p' "$log" | sort -u
    grep -q '^\[==========\].*ran' "$log" || echo "  stopped after $runLimit s in $(grep '^\[ RUN' "$log" | tail -1)"
  fi
done
rm -f "$log"
echo "$runs runs on cores $cores under 2 loads (nice $loadNice), $failedRuns with failures," \
  "$(( $(date +%s) - started )) s in all"
[ "$failedRuns" -eq 0 ]
