#!/usr/bin/env bash
# Checks the packaged tools beside the built executable against the real files and programs.
#   check_vendor.sh <case> <vendor folder> <ffmpeg manifest> <extractor manifest> <scrcpy server>
# The scrcpy server argument is the file the build was given, or empty.
set -euo pipefail

case_name=$1
vendor=$2
ffmpeg_manifest=$3
extractor_manifest=$4
scrcpy_server=${5:-}
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# "digest  path" lines of a manifest's "files", the form sha256sum -c reads.
manifest_digests() {
  "$python" -c '
import json, sys
for name, digest in json.load(open(sys.argv[1]))["files"].items():
    print(f"{digest}  {name}")' "$1"
}

manifest_member() {
  "$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

# The manifest lists exactly the files found by the given find command, with their digests.
check_manifest() {
  local manifest=$1 folder=$2
  shift 2
  manifest_digests "$manifest" >"$work/listed"
  (cd "$folder" && sha256sum --quiet --strict -c "$work/listed") ||
    fail "$manifest does not match the files in $folder"
  cut -c67- "$work/listed" | sort >"$work/listed-names"
  (cd "$folder" && "$@" | sort) >"$work/present-names"
  diff -u "$work/listed-names" "$work/present-names" ||
    fail "$manifest does not list exactly the packaged files of $folder"
}

manifests_list_exactly_the_packaged_files() {
  local program library
  for program in platform-tools/adb ffmpeg/ffmpeg ffmpeg/ffprobe media-extractor/python; do
    if [ ! -f "$vendor/$program" ] || [ ! -x "$vendor/$program" ]; then
      fail "$program is not an executable file"
    fi
  done
  for library in avcodec avdevice avfilter avformat avutil swresample swscale; do
    compgen -G "$vendor/ffmpeg/lib$library.so.[0-9]*" >/dev/null || fail "lib$library is not packaged"
  done
  [ -f "$vendor"/ffmpeg/fonts/wqy-microhei.ttc ] || fail "the CJK font is not packaged"
  [ -f "$vendor/gstreamer/libgstsctp.so" ] || fail "the sctp plugin is not packaged"
  ! readelf -d "$vendor/gstreamer/libgstsctp.so" | grep -q -e RUNPATH -e RPATH ||
    fail "the sctp plugin has a RUNPATH: it must load the system's GStreamer"
  [ -f "$vendor/media-extractor/yt_dlp/__init__.py" ] || fail "the engine package is missing"
  [ -z "$(find "$vendor" -name __pycache__ -o -name '*.pyc')" ] || fail "byte code is packaged"
  [ -z "$(find "$vendor" -type l)" ] || fail "symbolic links are packaged"

  [ "$(manifest_member "$ffmpeg_manifest" distribution)" = LGPL-2.1-or-later ] ||
    fail "the FFmpeg manifest names another distribution"
  check_manifest "$ffmpeg_manifest" "$vendor/ffmpeg" find . -maxdepth 1 -type f -printf '%P\n'
  check_manifest "$extractor_manifest" "$vendor/media-extractor" find . -type f -printf '%P\n'

  "$vendor/platform-tools/adb" version | grep -q '^Android Debug Bridge version' ||
    fail "the packaged adb does not run"
  if [ -n "$scrcpy_server" ]; then
    cmp -s "$scrcpy_server" "$vendor/scrcpy/scrcpy-server" || fail "scrcpy-server is not the given file"
  else
    [ ! -e "$vendor/scrcpy" ] || fail "vendor/scrcpy exists though no scrcpy server was given"
  fi
}

ffmpeg_is_lgpl_and_loads_its_own_libraries() {
  local ffmpeg="$vendor/ffmpeg/ffmpeg" version licence file library loaded
  version=$("$ffmpeg" -hide_banner -version)
  ! grep -q -e '--enable-gpl' -e '--enable-nonfree' <<<"$version" || fail "not an LGPL build: $version"
  for flag in --enable-shared --enable-libopenh264 --enable-libass --enable-libdav1d; do
    grep -q -e "^configuration:.* $flag" <<<"$version" || fail "configuration lacks $flag"
  done
  licence=$("$ffmpeg" -hide_banner -L | tr -s ' \n' '  ')
  grep -q 'GNU Lesser General Public License' <<<"$licence" || fail "licence is not LGPL: $licence"
  grep -q 'version 2.1 of the License, or (at your option) any later version' <<<"$licence" ||
    fail "licence is not LGPL 2.1 or later: $licence"

  for file in "$vendor"/ffmpeg/*; do
    [ -f "$file" ] || continue
    readelf -d "$file" >"$work/dynamic"
    # shellcheck disable=SC2016 # a literal $ORIGIN
    grep -q 'RUNPATH.*\[\$ORIGIN\]' "$work/dynamic" || fail "$(basename "$file") lacks RUNPATH \$ORIGIN"
  done
  for program in ffmpeg ffprobe; do
    ldd "$vendor/ffmpeg/$program" >"$work/ldd"
    for library in avcodec avdevice avfilter avformat avutil swresample swscale; do
      loaded=$(awk -v name="lib$library" 'index($1, name ".so.") == 1 { print $3 }' "$work/ldd")
      if [ -z "$loaded" ] ||
        [ "$(dirname "$(readlink -f "$loaded")")" != "$(readlink -f "$vendor/ffmpeg")" ]; then
        fail "$program does not load the packaged lib$library: $(cat "$work/ldd")"
      fi
    done
  done
}

ffmpeg_encodes_h264_and_burns_in_cjk_subtitles() {
  local ffmpeg="$vendor/ffmpeg/ffmpeg" ffprobe="$vendor/ffmpeg/ffprobe"
  "$ffmpeg" -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -t 1 \
    -c:v libopenh264 "$work/h264.mp4" || fail "libopenh264 encode failed"
  [ "$("$ffprobe" -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 \
    "$work/h264.mp4")" = h264 ] || fail "the encoded stream is not H.264"

  cat >"$work/cjk.ass" <<'EOF'
[Script Info]
ScriptType: v4.00+
PlayResX: 320
PlayResY: 240

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, Alignment
Style: Default,WenQuanYi Micro Hei,32,&H00FFFFFF,5

[Events]
Format: Layer, Start, End, Style, Text
Dialogue: 0,0:00:00.00,0:00:01.00,Default,中文字幕测试
EOF
  # Burnt-in text on black, with fontconfig given no fonts at all: the glyphs can only come from
  # the packaged font.
  echo '<fontconfig></fontconfig>' >"$work/fonts.conf"
  (cd "$work" && FONTCONFIG_FILE="$work/fonts.conf" "$ffmpeg" -hide_banner -loglevel verbose \
    -f lavfi -i color=black:size=320x240 -vf "subtitles=cjk.ass:fontsdir=$vendor/ffmpeg/fonts" \
    -frames:v 1 -f rawvideo -pix_fmt gray burnt.gray) >"$work/burn.log" 2>&1 ||
    fail "burn-in failed: $(cat "$work/burn.log")"
  grep -q "fontselect: (WenQuanYi Micro Hei, 400, 0) -> WenQuanYiMicroHei" "$work/burn.log" ||
    fail "the packaged CJK font was not used: $(cat "$work/burn.log")"
  "$python" -c 'import sys; frame = open(sys.argv[1], "rb").read(); sys.exit(max(frame) - min(frame) < 128)' \
    "$work/burnt.gray" || fail "no text was burnt in"
}

extractor_runs_the_packaged_engine() {
  local folder="$vendor/media-extractor" reply
  cat >"$work/entry.py" <<'EOF'
import os, sys
sys.path.insert(0, os.getcwd())
import yt_dlp, yt_dlp.version
print(os.path.dirname(yt_dlp.__file__), yt_dlp.version.__version__, sys.flags.isolated)
EOF
  # Run as the program runs it: isolated, no byte code, in the extractor folder.
  reply=$(cd "$folder" && env -u PYTHONPATH -u PYTHONHOME ./python -I -B "$work/entry.py") ||
    fail "the extractor's python does not run"
  [ "$reply" = "$(readlink -f "$folder")/yt_dlp $(manifest_member "$extractor_manifest" version) 1" ] ||
    fail "not the packaged engine: $reply"
  [ -z "$(find "$folder" -name __pycache__)" ] || fail "the run wrote byte code into the folder"
}

"$case_name"
