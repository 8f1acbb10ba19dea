#!/usr/bin/env bash
# The checks that need no build, each run even when an earlier one failed so that one failure
# does not hide another: formatting (clang-format-14), module boundaries, the vendor builds'
# recipes, the module include graph (module floors and folder orders) and the tree's shape (no
# re-export, no header name twice, every source paired, tests beside their code). Exits non-zero
# when any failed. CI runs it first; run it before a commit (a git revision given limits the
# format check to the files changed since).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
scripts/check-format.sh "$@" || status=$?
scripts/check-module-boundaries.py || status=$?
scripts/check-build-recipes.sh || status=$?
scripts/module-graph.py || status=$?
scripts/check-tree.py || status=$?
exit "$status"
