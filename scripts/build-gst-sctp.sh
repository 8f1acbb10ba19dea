#!/usr/bin/env bash
# Builds GStreamer's sctp plugin (sctpenc, sctpdec: the data channels of webrtcbin) from Debian's
# own gst-plugins-bad1.0 source package with the patches in scripts/gst-sctp/, and caches it
# outside the checkout so that later builds and fresh clones reuse it. The program loads it in
# place of the system's copy (src/webrtc), so that data-channel messages above 64 KiB arrive whole.
#
#   scripts/build-gst-sctp.sh              build unless cached; the last line is the result folder
#   scripts/build-gst-sctp.sh --print-dir  only print the result folder (it may not exist yet)
#
# The result folder is <cache>/<source version>-<digest of this script and its patches>/. Inside
# it, files/libgstsctp.so is the plugin (no RUNPATH: it links the system's GStreamer, which must be
# the release it was built from); release holds that GStreamer release. A folder appears there only
# complete: the build runs in a temporary folder beside it and is renamed into place at the end.
# It needs the deb-src entries and the packages that scripts/setup.sh installs (meson among them).
set -euo pipefail

script_path=$(readlink -f "${BASH_SOURCE[0]}")
patch_dir=$(dirname "$script_path")/gst-sctp
cache_base=${KAVRO_GST_SCTP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro/gst-sctp}
source_package=gst-plugins-bad1.0
binary_package=gstreamer1.0-plugins-bad

say() { echo "build-gst-sctp: $*" >&2; }
fail() {
  say "error: $*"
  exit 1
}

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

cache_key() {
  local digest
  digest=$(cat "$script_path" "$patch_dir"/*.patch | sha256sum | cut -c1-16)
  echo "${1%-*}-$digest"
}

installed=$(installed_version)
result="$cache_base/$(cache_key "$installed")"

if [ "${1:-}" = "--print-dir" ]; then
  echo "$result"
  exit 0
fi
[ $# -eq 0 ] || fail "unknown argument $1"

if [ -d "$result" ]; then
  say "using the cached sctp plugin in $result"
  echo "$result"
  exit 0
fi

mkdir -p "$cache_base"
# One build at a time per cache: a second caller waits and then finds the result.
exec 9>"$cache_base/.lock"
flock 9
if [ -d "$result" ]; then
  say "using the cached sctp plugin in $result (built meanwhile)"
  echo "$result"
  exit 0
fi

# Under the lock, a build folder left here is one whose build was killed.
rm -rf "$cache_base"/.build-*
work=$(mktemp -d "$cache_base/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$cache_base/build-${installed%-*}.log"
: >"$log"

run_logged() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "'$1' failed; the whole output is in $log"
  fi
}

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

mv -T "$work/result" "$result"
say "the sctp plugin of GStreamer ${installed%-*} is ready in $result"
echo "$result"
