#!/usr/bin/env bash
# Builds everything and runs every test: the one command a fresh Debian 12 machine needs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build-ffmpeg.sh" >/dev/null
"$root/scripts/build-gst-sctp.sh" >/dev/null
preset=ci
"$root/scripts/build.sh" "$preset"
cd "$root"
# Tests mostly wait on children and sockets, so twice the cores keeps the machine busy.
ctest --preset "$preset" -j "$(( $(nproc) * 2 ))" "$@"
