#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --format
jobs=$(nproc)
status=0
# The tree keeps the one style .clang-format gives.
echo "== format"
bash scripts/format.sh --check || status=1
for cfg in plain sanitize; do
  dir=build/$cfg
  if [ $cfg = sanitize ]; then san=ON; else san=OFF; fi
  # Warnings are errors here (not in a user's build): the tree stays free of them.
  cmake -S . -B "$dir" -DHH_SANITIZE=$san -DHH_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($cfg)"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 </dev/null) || status=1
done
exit $status
