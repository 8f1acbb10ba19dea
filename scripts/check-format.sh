#!/usr/bin/env bash
# Checks that C++ files follow .clang-format. With a git revision, only the files changed since it;
# without, every tracked C++ file (the tree is formatted as a whole, so both agree).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ $# -gt 0 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$1" -- '*.cpp' '*.hpp' '*.h')
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h')
fi
[ ${#files[@]} -gt 0 ] || exit 0
if ! printf '%s\0' "${files[@]}" | xargs -0 clang-format-14 --dry-run --Werror 2>/tmp/kavro-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/kavro-format.$$ | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /'
  rm -f /tmp/kavro-format.$$
  echo "check-format: run clang-format-14 -i on the files above"
  exit 1
fi
rm -f /tmp/kavro-format.$$
