#!/usr/bin/env bash
# Refuses a change to a cached vendor build whose `recipe` was not given a new value. The cache
# folder of build-ffmpeg.sh and build-gst-sctp.sh is named by their `recipe`, so a change to
# their flags, steps or patches that keeps it would reuse a build of the old recipe on every
# machine. scripts/build-recipes.txt records, per script, its recipe and a digest of what the
# recipe names: the script's code (not its comments, blank lines or recipe line) and its patches.
#
#   scripts/check-build-recipes.sh           check
#   scripts/check-build-recipes.sh --record  record the current digests (after giving a changed
#                                            script's recipe a new value)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
record=build-recipes.txt

digest_of() {
  local script=$1
  {
    grep -v -e '^recipe=' -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$script"
    if [ "$script" = build-gst-sctp.sh ]; then cat gst-sctp/*; fi
  } | sha256sum | cut -c1-16
}

recipe_of() { sed -n 's/^recipe=//p' "$1"; }

if [ "${1:-}" = "--record" ]; then
  for script in build-ffmpeg.sh build-gst-sctp.sh; do
    echo "$script $(recipe_of "$script") $(digest_of "$script")"
  done >"$record"
  echo "check-build-recipes: recorded scripts/$record"
  exit 0
fi

status=0
while read -r script recipe digest; do
  current_recipe=$(recipe_of "$script")
  current_digest=$(digest_of "$script")
  if [ "$current_digest" != "$digest" ] && [ "$current_recipe" = "$recipe" ]; then
    echo "check-build-recipes: scripts/$script changed but its recipe is still $recipe: give" \
      "recipe a new value (any 16 hex digits), then run scripts/check-build-recipes.sh --record" >&2
    status=1
  elif [ "$current_digest" != "$digest" ] || [ "$current_recipe" != "$recipe" ]; then
    echo "check-build-recipes: scripts/$script has recipe $current_recipe, not the recorded" \
      "$recipe: run scripts/check-build-recipes.sh --record" >&2
    status=1
  fi
done <"$record"
exit "$status"
