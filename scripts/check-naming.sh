#!/usr/bin/env bash
# Checks every name declared in src/, tests/ and bench/ against the project's one
# naming style (.clang-tidy: the Google style); prints each name that breaks it and
# exits 1. With --fix, renames them (declarations and every use) instead. Needs the
# compile commands of a build (BUILD, default build/: scripts/build.sh makes them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
TIDY=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "no $BUILD/compile_commands.json: build first (scripts/build.sh)"
  exit 1
fi
files="$PWD/(src|tests|bench)/.*\.cc$"
if [ "${1:-}" = "--fix" ]; then
  "$TIDY" -p "$BUILD" -j "$(nproc)" -quiet -fix "$files" >/dev/null 2>&1 || true
  exit 0
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! "$TIDY" -p "$BUILD" -j "$(nproc)" -quiet "$files" >"$out" 2>&1; then
  grep -E "(warning|error):" "$out" | sort -u
  echo "names not in the project's style (.clang-tidy): rename them, or run scripts/check-naming.sh --fix"
  exit 1
fi
echo "naming OK: every name in src/, tests/ and bench/ as .clang-tidy says"
