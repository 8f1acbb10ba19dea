#!/usr/bin/env bash
# Builds GStreamer's sctp plugin (sctpenc, sctpdec: the data channels of webrtcbin) from Debian's
# own gst-plugins-bad1.0 source package with the patches in scripts/gst-sctp/, and caches it
# outside the checkout so that later builds and fresh clones reuse it. The program loads it in
# place of the system's copy (src/webrtc), so that data-channel messages above 64 KiB arrive whole
# and a receiver that takes messages more slowly than they come closes its receive window (the
# sender waits) instead of stopping the association's packets.
#
#   scripts/build-gst-sctp.sh              build unless cached; the last line is the result folder
#   scripts/build-gst-sctp.sh --print-dir  only print the result folder (it may not exist yet)
#
# The result folder is <cache>/<GStreamer release>-<recipe>/, `recipe` below naming this script's
# build steps and its patches. Inside it, files/libgstsctp.so is the plugin (no RUNPATH: it links
# the system's GStreamer, which must be the release it was built from); release holds that
# GStreamer release. A folder appears there only complete: the build runs in a temporary folder
# beside it and is renamed into place at the end (scripts/cached-build.sh). It needs the deb-src
# entries and the packages that scripts/setup.sh installs (meson among them).
set -euo pipefail

build_name=build-gst-sctp
script_dir=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=scripts/cached-build.sh
source "$script_dir/cached-build.sh"

patch_dir=$script_dir/gst-sctp
cache_base=${KAVRO_GST_SCTP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro/gst-sctp}
source_package=gst-plugins-bad1.0
binary_package=gstreamer1.0-plugins-bad
# Takes a new value (any 16 hex digits) whenever the build steps below or the patches change, so
# that every machine builds again; the cache folders built so far carry this one.
# scripts/check-build-recipes.sh refuses a change here that keeps it.
recipe=10e2932809533438

# The plugin must match the installed GStreamer, so the source is of the installed binary
# package's upstream release. Its exact Debian revision is taken when the archive still serves
# it; otherwise the newest one of the same release that it serves (the sctp sources are the same).
installed_version() {
  dpkg-query -W -f='${Version}' "$binary_package" 2>/dev/null ||
    fail "$binary_package is not installed; run scripts/setup.sh"
}

candidate_versions() {
  local installed=$1 upstream=${1%-*}
  echo "$installed"
  apt-cache showsrc --only-source "$source_package" | awk '/^Version:/ { print $2 }' |
    sort -V -r | while read -r candidate; do
    [ "${candidate%-*}" = "$upstream" ] && [ "$candidate" != "$installed" ] && echo "$candidate"
  done
  true
}

installed=$(installed_version)
result="$cache_base/${installed%-*}-$recipe"
cached_build_begin "$result" "the cached sctp plugin" "build-${installed%-*}.log" "$@"

fetched=""
for version in $(candidate_versions "$installed"); do
  say "fetching Debian's $source_package source package $version"
  if (cd "$work" && apt-get source --only-source "$source_package=$version" >>"$log" 2>&1); then
    fetched=$version
    break
  fi
  rm -rf "${work:?}"/*
done
[ -n "$fetched" ] || fail "apt could fetch no $source_package source of ${installed%-*}; see $log"
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'gst-plugins-bad*' | head -n 1)
[ -n "$source_dir" ] || fail "apt-get source left no gst-plugins-bad* folder in $work"

for patch_file in "$patch_dir"/*.patch; do
  say "applying $(basename "$patch_file")"
  (cd "$source_dir" && run_logged patch -p1 --forward -i "$patch_file")
done

# Only the sctp plugin, with the usrsctp copy it ships (Debian builds it the same way).
say "configuring the sctp plugin alone"
(cd "$source_dir" && run_logged meson setup "$work/build" -Dauto_features=disabled \
  -Dsctp=enabled -Dsctp-internal-usrsctp=enabled -Dexamples=disabled -Dtests=disabled \
  -Dintrospection=disabled -Dnls=disabled -Dorc=disabled -Ddoc=disabled -Dgpl=disabled \
  --buildtype=plain -Dc_args=-O2)
say "compiling"
run_logged ninja -C "$work/build" -j 2 ext/sctp/libgstsctp.so

files="$work/result/files"
mkdir -p "$files"
install -m 644 "$work/build/ext/sctp/libgstsctp.so" "$files/libgstsctp.so"
# The build tree's RUNPATH would load the build's own libgstsctp-1.0; the system's must load, the
# one webrtcbin's meta types come from.
patchelf --remove-rpath "$files/libgstsctp.so"
if readelf -d "$files/libgstsctp.so" | grep -q -e RUNPATH -e RPATH; then
  fail "libgstsctp.so keeps a RUNPATH"
fi
echo "${installed%-*}" >"$work/result/release"
echo "$fetched" >"$work/result/source-version"

cached_build_finish "$result" "the sctp plugin of GStreamer ${installed%-*} is ready in $result"
