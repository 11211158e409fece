#!/usr/bin/env bash
# The main job on a fresh clone: build every program, install the lines of samples/todo.txt
# as To Do records into the virtual handheld with taskdrop, then show the To
# Do records the handheld holds after the sync, one line each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${HH_BUILD_DIR:-build/plain}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
sample=${1:-samples/todo.txt}
echo "== taskdrop $sample, against the virtual handheld"
"$build/tests/vhandheld" --todos -- "$build/taskdrop" @PORT@ "$sample"
