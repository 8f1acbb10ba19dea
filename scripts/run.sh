#!/usr/bin/env bash
# Builds the program and starts it. Without a display it runs under xvfb-run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build-ffmpeg.sh" >/dev/null
"$root/scripts/build-gst-sctp.sh" >/dev/null
# Only the program and its packaged tools: the tests and benchmarks are test.sh's.
"$root/scripts/build.sh" dev kavro
program="$root/build/dev/src/app/kavro"
# Qt WebEngine refuses to start its sandbox as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, starting Kavro under xvfb-run"
  exec xvfb-run -a "$program" "$@"
fi
exec "$program" "$@"
