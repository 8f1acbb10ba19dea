#!/usr/bin/env bash
# Builds the program as it ships (the optimized `release` build: the program and its packaged
# tools only) and starts it; without a display it runs under xvfb-run.
#
#   scripts/run.sh [program arguments...]
#   scripts/run.sh --smoke     builds the same, then starts it once under an X server of its own
#                              with a fresh home, checks that its window and page come up and
#                              that the page's commands are answered, and ends it through the
#                              page (scripts/smoke-check.py); exits 0 only if all of that held
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
smoke=no
if [ "${1:-}" = "--smoke" ]; then
  smoke=yes
  shift
fi
"$root/scripts/setup.sh"
"$root/scripts/build-ffmpeg.sh" >/dev/null
"$root/scripts/build-gst-sctp.sh" >/dev/null
"$root/scripts/build.sh" release kavro
program="$root/build/release/src/app/kavro"
# Qt WebEngine refuses to start its sandbox as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
# xvfb-run's own default screen (640x480, 8 bits) is smaller than the window.
screen=(-s "-screen 0 1600x1000x24")
if [ "$smoke" = yes ]; then
  exec xvfb-run -a "${screen[@]}" python3 "$root/scripts/smoke-check.py" "$program" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, starting Kavro under xvfb-run"
  exec xvfb-run -a "${screen[@]}" "$program" "$@"
fi
exec "$program" "$@"
