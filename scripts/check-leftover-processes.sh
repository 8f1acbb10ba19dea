#!/usr/bin/env bash
# After the tests: a process still running from the build folder (its executable, or a word of its
# command line, lies under it) is a test's peer or child that outlived its test, holding ports,
# folders or the output of whoever ran the suite. Prints the command line of each, kills it, and
# fails when there was one.
#   scripts/check-leftover-processes.sh BUILD_FOLDER
set -uo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
build=$(cd "$1" && pwd -P)

# Whether any word of the NUL-separated command line in file $1 lies under the build folder.
command_line_under_build() {
  local word
  while IFS= read -r -d '' word; do
    case "$word" in
    "$build"/* | *=*"$build"/*) return 0 ;;
    esac
  done 2>/dev/null <"$1"
  return 1
}

left=()
for process in /proc/[0-9]*; do
  pid=${process#/proc/}
  # This script, and its own subshells before they exec what they run.
  [ "$pid" = "$$" ] && continue
  read -r stat 2>/dev/null <"$process/stat" || continue
  fields=${stat##*) }
  read -r state parent _ <<<"$fields"
  [ "$parent" = "$$" ] && continue
  [ "$state" = Z ] && continue
  executable=$(readlink "$process/exe" 2>/dev/null) || executable=
  if [[ "$executable" == "$build"/* ]] || command_line_under_build "$process/cmdline"; then
    left+=("$pid")
  fi
done

[ ${#left[@]} -eq 0 ] && exit 0
echo "processes left running from $build:" >&2
for pid in "${left[@]}"; do
  words=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
  echo "  $pid: $words" >&2
done
kill -KILL "${left[@]}" 2>/dev/null
exit 1
