#!/usr/bin/env bash
# The seeded fault campaign: syncs of taskdrop (30 lines) and dayweave (the
# Datebook fixture) against the virtual handheld on a line that loses and
# damages frames at random in both directions (acknowledgements and the
# handshake included), SYNCS seeds at each rate. A sync counts as complete
# when the tool exits with 0, the handheld's session ended with End-of-Sync,
# and the handheld holds every line once (taskdrop) or the calendar file
# holds every item (dayweave).
#
#   bash bench/campaign.sh [SYNCS]     (default 16; RATES="1% 5%" by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HH_BUILD_DIR:-build/plain}
syncs=${1:-16}
rates=${RATES:-"1% 5%"}
vhh=$build/tests/vhandheld
[ -x "$vhh" ] || { echo "campaign: build first (cmake --build $build)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seq -f 'campaign task %g' 30 > "$work/todo.txt"
sed 's/.*/desc="&"/' "$work/todo.txt" > "$work/todo.want"
grep -v '^Uid \[' tests/fixtures/datebook.cal > "$work/cal.want"

# One sync; prints "complete hits retransmissions" for it.
one() {
  local tool=$1 rate=$2 seed=$3 status=0 complete=0
  local faults=(--loss "$rate" --damage "$rate" --seed "$seed" -s)
  if [ "$tool" = taskdrop ]; then
    "$vhh" "${faults[@]}" -t -- "$build/taskdrop" @PORT@ "$work/todo.txt" \
      > "$work/out" 2> "$work/err" || status=$?
    grep -o 'desc="[^"]*"' "$work/out" > "$work/todo.got" || true
    [ $status -eq 0 ] && cmp -s "$work/todo.got" "$work/todo.want" && complete=1
  else
    rm -f "$work/cal.cal"
    PATH=$PWD/standin:$PATH "$vhh" "${faults[@]}" -f tests/fixtures/datebook.txt -- \
      "$build/dayweave" @PORT@ "$work/cal.cal" > "$work/out" 2> "$work/err" || status=$?
    [ $status -eq 0 ] && [ -f "$work/cal.cal" ] &&
      grep -v '^Uid \[' "$work/cal.cal" | cmp -s - "$work/cal.want" && complete=1
  fi
  grep -q 'session ended:' "$work/err" && complete=0
  local hits retrans
  hits=$(sed -n 's/^link: faults: dropped received \([0-9]*\), sent \([0-9]*\); damaged received \([0-9]*\), sent \([0-9]*\);.*/\1 \2 \3 \4/p' "$work/err" |
    awk '{print $1 + $2 + $3 + $4}')
  retrans=$(sed -n 's/.*retransmissions \([0-9]*\);.*/\1/p' "$work/err")
  echo "$complete ${hits:-0} ${retrans:-0}"
}

printf '%-6s %-9s %-10s %-12s %-16s %s\n' rate tool complete "frames hit" "handheld resent" "wall time"
for rate in $rates; do
  for tool in taskdrop dayweave; do
    ok=0 hits=0 retrans=0
    start=$(date +%s.%N)
    for seed in $(seq 1 "$syncs"); do
      read -r c h r < <(one "$tool" "$rate" "$seed")
      [ -n "${CAMPAIGN_VERBOSE:-}" ] && echo "  $tool $rate seed $seed: complete $c, frames hit $h, resent $r" >&2
      ok=$((ok + c)) hits=$((hits + h)) retrans=$((retrans + r))
    done
    wall=$(echo "$(date +%s.%N) - $start" | bc)
    printf '%-6s %-9s %-10s %-12s %-16s %.1f s\n' "$rate" "$tool" "$ok/$syncs" "$hits" "$retrans" "$wall"
  done
done
