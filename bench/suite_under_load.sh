#!/usr/bin/env bash
# Runs the test suite again and again on two cores that are kept busy by
# CPU-bound loads of the same priority, as on a loaded CI machine with 2
# cores, and reports the runs, the failures and the time.
#
#   bench/suite_under_load.sh [BUILD_DIR] [RUNS] [CORES] [LOADS]
#
# BUILD_DIR defaults to build, RUNS to 10, CORES to 0,1 (as taskset takes
# them), LOADS (the number of spinning loads) to 2.  The suite is the
# README's test command, ctest -j 4 over the whole tree; SUITE=transfers
# runs only the transfer tests, the programs against orvosim.  LOAD_NICE
# (default 0) is the niceness of the loads; RUN_LIMIT (default 1800) the
# seconds after which a run is stopped and counted as failed; KEEP_LOGS, a
# directory, keeps each run's whole output there as run-N.log.  Runs side by
# side on other cores need build trees of their own: the tests share files
# in the tree (the VM stage's among them).
set -uo pipefail
build=${1:-build}
runs=${2:-10}
cores=${3:-0,1}
loadCount=${4:-2}
loadNice=${LOAD_NICE:-0}
runLimit=${RUN_LIMIT:-1800}
case ${SUITE:-all} in
  all) suite=(ctest --test-dir "$build" --output-on-failure -j 4) ;;
  transfers) suite=("$build/bin/transfer_tests") ;;
  *) echo "SUITE is all or transfers" >&2; exit 2 ;;
esac
if [ ! -x "$build/bin/transfer_tests" ]; then
  echo "no $build/bin/transfer_tests: build the tree first (cmake --build $build)" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "taskset is missing (package util-linux)" >&2; exit 2; }
[[ $loadCount =~ ^[0-9]+$ ]] || { echo "LOADS is a number of loads, not $loadCount" >&2; exit 2; }

loads=()
stopLoads() { for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null; done; }
trap stopLoads EXIT
for _ in $(seq 1 "$loadCount"); do
  nice -n "$loadNice" taskset -c "$cores" sh -c 'while :; do :; done' &
  loads+=($!)
done

log=$(mktemp)
failedRuns=0
started=$(date +%s)
for run in $(seq 1 "$runs"); do
  runStarted=$(date +%s)
  if timeout "$runLimit" taskset -c "$cores" "${suite[@]}" >"$log" 2>&1; then
    echo "run $run of $runs: passed in $(( $(date +%s) - runStarted )) s"
  else
    failedRuns=$((failedRuns + 1))
    echo "run $run of $runs: FAILED in $(( $(date +%s) - runStarted )) s"
    # gtest's own lines, or ctest's list of failed tests.
    sed -n -e 's/^\[  FAILED  \] \([^ ,]*[^0-9 ,][^ ,]*\).*/  failed: \1/p' \
      -e 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*(\(.*\))$/  failed: \1 (\2)/p' "$log" | sort -u
    grep -Eq '^\[==========\].*ran|tests passed' "$log" ||
      echo "  stopped after $runLimit s in $(grep -E '^\[ RUN|Start ' "$log" | tail -1)"
  fi
  [ -n "${KEEP_LOGS:-}" ] && cp "$log" "$KEEP_LOGS/run-$run.log"
  # The slowest tests of the run, to see what the load costs.
  grep -Eo 'Test +#[0-9]+: [^ ]+ .*Passed +[0-9.]+ sec' "$log" |
    sed -E 's/Test +#[0-9]+: ([^ ]+) .*Passed +([0-9.]+) sec/\2 \1/' | sort -rn | head -3 |
    sed 's/^/  slowest: /'
done
rm -f "$log"
echo "$runs runs on cores $cores under $loadCount loads (nice $loadNice), $failedRuns with failures," \
  "$(( $(date +%s) - started )) s in all"
[ "$failedRuns" -eq 0 ]
