#!/usr/bin/env bash
# The main job on a fresh clone: build every program, copy the virtual
# handheld's Datebook (the fixture tests/fixtures/datebook.txt) into a
# calendar with dayweave and the stand-in calendar program, and show that
# calendar one line per item. Then, briefly, taskdrop installing the lines
# of samples/todo.txt (or of the file given) as To Do records, and the
# records the handheld holds after that sync.
#
# HH_BUILD_DIR names the build directory (default build/plain). Exit
# status 0 when every step went well.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null  # nothing here reads the keyboard, with or without one
bash scripts/setup.sh
build=${HH_BUILD_DIR:-build/plain}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
calendar=$scratch/datebook.cal
datebook=tests/fixtures/datebook.txt

echo
echo "== dayweave: the handheld's Datebook ($datebook) into a new calendar"
# After the handshake the line runs at 57,600 bit/s instead of 9600, as a
# real sync of a big Datebook should (the virtual line itself is unpaced).
PILOTRATE=57600 PATH="$PWD/standin:$PATH" \
  "$build/tests/vhandheld" -f "$datebook" -- "$build/dayweave" @PORT@ "$calendar"
echo "== the calendar dayweave wrote"
tclsh scripts/showcal.tcl "$calendar"

sample=${1:-samples/todo.txt}
echo
echo "== taskdrop $sample: the To Do records on the handheld after the sync"
# Only the handheld's records; taskdrop's own lines name the same texts.
"$build/tests/vhandheld" --todos -- "$build/taskdrop" @PORT@ "$sample" | grep '^#'
