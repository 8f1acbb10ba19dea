#!/usr/bin/env bash
# Builds the LGPL FFmpeg that is packaged beside the program, from Debian's own ffmpeg source
# package, and caches it outside the checkout so that later builds and fresh clones reuse it.
#
#   scripts/build-ffmpeg.sh              build unless cached; the last line is the result folder
#   scripts/build-ffmpeg.sh --print-dir  only print the result folder (it may not exist yet)
#
# The result folder is <cache>/<source version>-<recipe>/, `recipe` below naming the configure
# flags and build steps of this script, so a new source version or recipe builds again. Inside
# it, files/ holds exactly the packaged set (ffmpeg, ffprobe and FFmpeg's own shared libraries
# under their sonames, all with RUNPATH $ORIGIN); release holds the FFmpeg release. A folder
# appears there only complete: the build runs in a temporary folder beside it and is renamed into
# place at the end (scripts/cached-build.sh). It needs the deb-src entries and the build
# dependencies that scripts/setup.sh installs.
set -euo pipefail

build_name=build-ffmpeg
# shellcheck source=scripts/cached-build.sh
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/cached-build.sh"

cache_base=${KAVRO_FFMPEG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavro/ffmpeg}
prefix=/opt/kavro/ffmpeg

# No --enable-gpl, --enable-version3 or --enable-nonfree: the result must stay LGPL 2.1 or later.
# H.264 comes from libopenh264 because x264 is GPL. ffplay is not packaged.
configure_flags=(
  --prefix="$prefix"
  --enable-shared --disable-static --disable-doc --disable-ffplay
  --enable-libopenh264 --enable-libopus --enable-libmp3lame --enable-libass --enable-libfreetype
  --enable-libfribidi --enable-libvpx --enable-libdav1d --enable-libfontconfig
)
libraries=(avcodec avdevice avfilter avformat avutil swresample swscale)
# Takes a new value (any 16 hex digits) whenever the flags above or the build steps below change,
# so that every machine builds again; the cache folders built so far carry this one.
# scripts/check-build-recipes.sh refuses a change here that keeps it.
recipe=1bedb49459bfa765

# The Debian source version that `apt-get source` would fetch, with its epoch (7:5.1.9-0+deb12u1):
# the .dsc it names, matched against the versions apt lists.
source_version() {
  local dsc candidate
  dsc=$(apt-get source --print-uris --only-source ffmpeg 2>/dev/null |
    awk '$2 ~ /^ffmpeg_.*\.dsc$/ { print $2; exit }') || true
  [ -n "$dsc" ] || fail "apt knows no ffmpeg source package; run scripts/setup.sh (deb-src entries)"
  dsc=${dsc#ffmpeg_}
  dsc=${dsc%.dsc}
  for candidate in $(apt-cache showsrc --only-source ffmpeg | awk '/^Version:/ { print $2 }'); do
    if [ "${candidate#*:}" = "$dsc" ]; then
      echo "$candidate"
      return
    fi
  done
  fail "apt lists no version for ffmpeg_$dsc.dsc"
}

version=$(source_version)
version_without_epoch=${version#*:}
result="$cache_base/$version_without_epoch-$recipe"
cached_build_begin "$result" "cached FFmpeg $version" "build-$version_without_epoch.log" "$@"

say "building FFmpeg $version (LGPL) in $work; output goes to $log"
say "fetching Debian's ffmpeg source package $version"
(cd "$work" && run_logged apt-get source --only-source "ffmpeg=$version")
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
[ -n "$source_dir" ] || fail "apt-get source left no ffmpeg-* folder in $work"

say "configuring: ${configure_flags[*]}"
(cd "$source_dir" && run_logged ./configure "${configure_flags[@]}")
say "compiling with $(nproc) jobs (about 2 minutes on 8 cores)"
(cd "$source_dir" && run_logged make -j"$(nproc)")
(cd "$source_dir" && run_logged make install DESTDIR="$work/stage")

say "collecting ffmpeg, ffprobe and FFmpeg's own libraries"
stage="$work/stage$prefix"
files="$work/result/files"
mkdir -p "$files"
install -m 755 "$stage/bin/ffmpeg" "$stage/bin/ffprobe" "$files/"
for library in "${libraries[@]}"; do
  # Packaged under the soname, the one name the loader asks for; the versioned file and the
  # development symbolic links stay behind.
  soname=$(readelf -d "$stage/lib/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ -n "$soname" ] || fail "lib$library.so has no soname"
  install -m 644 "$(readlink -f "$stage/lib/lib$library.so")" "$files/$soname"
done
# RUNPATH $ORIGIN on every file, so that the packaged libraries are the ones that load, also for
# the libraries' own dependencies on each other. Set afterwards: FFmpeg's makefiles expand the
# linker flags of programs and libraries a different number of times, so no one escaped
# --extra-ldflags gives a literal $ORIGIN to both.
for file in "$files"/*; do
  # shellcheck disable=SC2016 # a literal $ORIGIN
  patchelf --set-rpath '$ORIGIN' "$file"
  dynamic=$(readelf -d "$file")
  # shellcheck disable=SC2016
  grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$dynamic" || fail "$(basename "$file") lacks RUNPATH \$ORIGIN"
done
build_version=$("$files/ffmpeg" -hide_banner -version)
if grep -q -e '--enable-gpl' -e '--enable-nonfree' <<<"$build_version"; then
  fail "the build is not LGPL"
fi
upstream=${version_without_epoch%-*}
echo "$upstream" >"$work/result/release"
echo "$version" >"$work/result/source-version"

cached_build_finish "$result" "FFmpeg $version is ready in $result"
