# shellcheck shell=bash
# Sourced by the scripts that build a vendor part once and cache it outside the checkout
# (build-ffmpeg.sh, build-gst-sctp.sh): their messages, the cached-or-build decision, one build
# at a time per cache, and a result folder that appears only complete.
#
# The sourcing script sets `build_name` (the prefix of its messages) first, computes its result
# folder, then calls `cached_build_begin`; it builds into "$work/result" with `run_logged` for
# each step and ends with `cached_build_finish`.

: "${build_name:?the sourcing script sets build_name}"

say() { echo "$build_name: $*" >&2; }
fail() {
  say "error: $*"
  exit 1
}

# cached_build_begin RESULT CACHED LOG_NAME [ARGUMENT]
# With --print-dir, prints RESULT and exits; with RESULT there, says "using CACHED in RESULT",
# prints it and exits. Otherwise returns holding the cache's lock, with `work` a fresh build
# folder beside RESULT (removed at exit) and `log` the emptied LOG_NAME in the cache.
cached_build_begin() {
  local result=$1 cached=$2 log_name=$3
  shift 3
  if [ "${1:-}" = "--print-dir" ]; then
    echo "$result"
    exit 0
  fi
  [ $# -eq 0 ] || fail "unknown argument $1"

  if [ -d "$result" ]; then
    say "using $cached in $result"
    echo "$result"
    exit 0
  fi

  local cache_base
  cache_base=$(dirname "$result")
  mkdir -p "$cache_base"
  # One build at a time per cache: a second caller waits and then finds the result.
  exec 9>"$cache_base/.lock"
  flock 9
  if [ -d "$result" ]; then
    say "using $cached in $result (built meanwhile)"
    echo "$result"
    exit 0
  fi

  # Under the lock, a build folder left here is one whose build was killed.
  rm -rf "$cache_base"/.build-*
  work=$(mktemp -d "$cache_base/.build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  log="$cache_base/$log_name"
  : >"$log"
}

# Runs a step with its output appended to the log; on failure shows the log's end and stops.
run_logged() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "'$1' failed; the whole output is in $log"
  fi
}

# cached_build_finish RESULT READY: renames "$work/result" into place, says READY, prints RESULT.
cached_build_finish() {
  mv -T "$work/result" "$1"
  say "$2"
  echo "$1"
}
