#!/usr/bin/env bash
# Formats the C++ sources with .clang-format; with --check, changes nothing
# and fails, naming each file, when a source is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print0)
fi
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
