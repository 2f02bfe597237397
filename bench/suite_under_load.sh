#!/usr/bin/env bash
# Runs the end-to-end suite (the programs against orvosim) again and again
# on two cores that are kept busy by two spinning loads, as on a loaded CI
# machine with 2 cores, and reports the runs, the failures and the time.
#
#   bench/suite_under_load.sh [BUILD_DIR] [RUNS] [CORES]
#
# BUILD_DIR defaults to build, RUNS to 10, CORES to 0,1 (as taskset takes them).
set -uo pipefail
build=${1:-build}
runs=${2:-10}
cores=${3:-0,1}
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
  taskset -c "$cores" sh -c 'while :; do :; done' &
  loads+=($!)
done

log=$(mktemp)
failedRuns=0
failures=()
started=$(date +%s)
for run in $(seq 1 "$runs"); do
  runStarted=$(date +%s)
  if taskset -c "$cores" "$suite" >"$log" 2>&1; then
    status=passed
  else
    status=FAILED
    failedRuns=$((failedRuns + 1))
    while read -r name; do failures+=("run $run: $name"); done < <(
      sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | sort -u)
  fi
  echo "run $run of $runs: $status in $(( $(date +%s) - runStarted )) s"
done
rm -f "$log"
total=$(( $(date +%s) - started ))
echo "$runs runs on cores $cores under load, $failedRuns with failures, $total s in all"
for failure in "${failures[@]}"; do echo "  $failure"; done
[ "$failedRuns" -eq 0 ]
