#!/usr/bin/env bash
# Installs the Debian packages the project needs and enables Debian's source packages. Idempotent:
# apt is asked only when something is missing, and its package lists are refreshed only then.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The LGPL FFmpeg is built from Debian's own source package, so apt needs the source indexes of
# the same archives the binaries come from: one deb-src stanza per deb stanza, in a file of ours.
debian_sources=/etc/apt/sources.list.d/debian.sources
kavro_sources=/etc/apt/sources.list.d/kavro-deb-src.sources
lists_refreshed=no

deb_src_stanzas() {
  awk '
    function flush() {
      if (is_deb && !has_src && uris != "") {
        printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", sep, uris, suites, comps
        if (signed != "") printf "Signed-By: %s\n", signed
        sep = "\n"
      }
      is_deb = 0; has_src = 0; uris = suites = comps = signed = key = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (key == "Signed-By") signed = signed "\n" $0; next }
    {
      key = $1; sub(/:$/, "", key); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (key == "Types") { is_deb = (" " value " " ~ / deb /); has_src = (" " value " " ~ / deb-src /) }
      else if (key == "URIs") uris = value
      else if (key == "Suites") suites = value
      else if (key == "Components") comps = value
      else if (key == "Signed-By") signed = value
    }
    END { flush() }
  ' "$debian_sources"
}

if [ -f "$debian_sources" ]; then
  stanzas=$(deb_src_stanzas)
  if [ -n "$stanzas" ] && [ "$(cat "$kavro_sources" 2>/dev/null)" != "$stanzas" ]; then
    echo "setup: adding source package entries in $kavro_sources"
    printf '%s\n' "$stanzas" | sudo_if_needed tee "$kavro_sources" >/dev/null
    sudo_if_needed apt-get update
    lists_refreshed=yes
  fi
else
  echo "setup: $debian_sources not found; add deb-src entries yourself for scripts/build-ffmpeg.sh"
fi

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  [ "$lists_refreshed" = yes ] || sudo_if_needed apt-get update
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
