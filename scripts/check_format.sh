#!/bin/sh
# Fails when a C++ file differs from what clang-format makes of it (.clang-format holds the rules).
# With "--fix" it formats them instead. Generated files say so in their first line and are skipped.
set -eu
cd "$(dirname "$0")/.."
mode="--dry-run --Werror"
[ "${1:-}" = "--fix" ] && mode="-i"
files=$(git ls-files '*.h' '*.cc' | while read -r f; do
  head -n 1 "$f" | grep -q '^// Generated' || printf '%s\n' "$f"
done)
# shellcheck disable=SC2086
printf '%s\n' "$files" | xargs clang-format $mode --style=file
