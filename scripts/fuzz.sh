#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang-19, libFuzzer, ASan and UBSan) and runs each one
# over its seed corpus and its regression inputs, then for the given number of seconds (default
# 20; 0 runs the inputs only). New corpus entries go to a temporary folder, so the committed
# corpus stays small. Exits non-zero when any target crashes, leaks, hangs or makes a sanitizer
# report; the input is saved under fuzz/crashes/<target>/.
#
# KAVRO_FUZZ_JOBS=N runs up to N targets at once (default 1); KAVRO_FUZZ_TARGETS="a b" builds and
# runs only those targets.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
jobs=${KAVRO_FUZZ_JOBS:-1}
if ! [[ "$seconds" =~ ^[0-9]+$ && "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds]   (KAVRO_FUZZ_JOBS: a positive number)" >&2
  exit 2
fi

"$root/scripts/setup.sh"

cd "$root"
if [ -n "${KAVRO_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$KAVRO_FUZZ_TARGETS"
  # Only the chosen targets and what they link are built.
  "$root/scripts/build.sh" fuzz "${targets[@]/#/fuzz_}"
else
  "$root/scripts/build.sh" fuzz
  targets=()
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# libFuzzer's own limits: a single input that runs this long is a hang; UBSan stops at its
# first report (the preset compiles with -fno-sanitize-recover) and prints where.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
per_input_seconds=30

run_target() {
  local name=$1
  local binary=build/fuzz/fuzz/$name
  local out=$work/$name
  mkdir -p "$out/corpus" "$out/artifacts"
  local options=(-timeout="$per_input_seconds" -print_final_stats=1
    -artifact_prefix="$out/artifacts/")
  if [ "$seconds" -eq 0 ]; then
    options+=(-runs=0)
  else
    options+=(-max_total_time="$seconds")
  fi
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  # The first folder receives new entries; the others are only read.
  local inputs=("$out/corpus" "fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && inputs+=("fuzz/regressions/$name")
  local status=0
  "$binary" "${options[@]}" "${inputs[@]}" >"$out/log" 2>&1 || status=$?
  echo "$status" >"$out/status"
}

running=0
for name in "${targets[@]}"; do
  if [ ! -x "build/fuzz/fuzz/$name" ]; then
    echo "fuzz: no target $name" >&2
    exit 2
  fi
  echo "fuzz: running $name for ${seconds}s"
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for name in "${targets[@]}"; do
  out=$work/$name
  status=$(cat "$out/status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)
  found=("$out"/artifacts/*)
  if [ "$status" -eq 0 ] && [ ! -e "${found[0]}" ]; then
    echo "fuzz: $name: ${runs:-?} inputs, $(find "$out/corpus" -type f | wc -l) new corpus entries, no crash"
    continue
  fi
  failed=1
  echo "fuzz: $name FAILED (exit status $status); the end of its log:" >&2
  tail -n 60 "$out/log" >&2
  if [ -e "${found[0]}" ]; then
    mkdir -p "fuzz/crashes/$name"
    cp "${found[@]}" "fuzz/crashes/$name/"
    for input in "${found[@]}"; do
      echo "fuzz: saved fuzz/crashes/$name/$(basename "$input")" >&2
    done
    echo "fuzz: fix the fault, then add the input under fuzz/regressions/$name/ so that every" \
      "run replays it" >&2
  fi
done
exit "$failed"
