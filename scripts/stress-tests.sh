#!/usr/bin/env bash
# Builds the ci preset once, then runs the whole suite N times (default 5) at the README's
# parallelism with one busy loop per core beside it, and prints per case how many runs it failed.
# Run it before every change to tests or timing lands: a case that fails one run in five under
# load fails CI sooner or later.
#
#   scripts/stress-tests.sh [N] [ctest arguments...]       e.g. scripts/stress-tests.sh 5 -L unit
#
# Under `taskset -c 0,1 scripts/stress-tests.sh 5` everything, the busy loops included, shares the
# two cores. Exits non-zero when any run had a failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
shift || true
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/stress-tests.sh [runs] [ctest arguments...]" >&2
  exit 2
fi

"$root/scripts/setup.sh"
"$root/scripts/build-ffmpeg.sh" >/dev/null
"$root/scripts/build-gst-sctp.sh" >/dev/null
"$root/scripts/build.sh" ci
cd "$root"

cores=$(nproc)
parallel=$((cores * 2))
logs=$(mktemp -d "${TMPDIR:-/tmp}/kavro-stress.XXXXXX")
busy=()
stop_busy_loops() {
  if [ "${#busy[@]}" -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
trap stop_busy_loops EXIT
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  busy+=("$!")
done

echo "stress: $runs runs of the suite at -j $parallel beside $cores busy loops; logs in $logs"
failed_runs=0
for run in $(seq "$runs"); do
  started=$SECONDS
  status=0
  ctest --preset ci -j "$parallel" "$@" >"$logs/run-$run.log" 2>&1 || status=$?
  summary=$(grep -E 'tests passed|tests failed' "$logs/run-$run.log" | tail -n 1 || true)
  echo "stress: run $run: ${summary:-no summary (ctest exit $status)} in $((SECONDS - started)) s"
  [ "$status" -eq 0 ] || failed_runs=$((failed_runs + 1))
done
stop_busy_loops

# ctest lists each failed case after "The following tests FAILED:" as "  123 - name (Failed)";
# the run's log says how each one failed.
failures=$(for run in $(seq "$runs"); do
  sed -n '/The following tests FAILED:/,$p' "$logs/run-$run.log" |
    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(.*$/\1/p' | sort -u
done | sort | uniq -c | sort -rn)
if [ -z "$failures" ]; then
  echo "stress: every case green in all $runs runs"
else
  echo "stress: runs failed per case (of $runs):"
  echo "$failures"
fi
[ "$failed_runs" -eq 0 ]
