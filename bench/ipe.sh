#!/usr/bin/env bash
# Instructions per event of the statistics manager's hot path, of a kernel flow's
# identity and of decoding a kernel event message, from callgrind: runs
# bench/event_cost with N and 2N iterations and divides the difference.
#   bench/ipe.sh [build/bench/event_cost] [N]
set -euo pipefail
BIN=${1:-build/bench/event_cost}
N=${2:-50000}
ir() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BIN" "$1" "$2" 2>&1 |
    awk '/Collected :/ {print $4}'
}
for mode in newport held newcustomer flowid4 flowid6 decode; do
  per=2
  [ "$mode" != newport ] && [ "$mode" != held ] && per=1
  a=$(ir "$mode" "$N")
  b=$(ir "$mode" $((2 * N)))
  echo "$mode: $(( (b - a) / (N * per) )) instructions per event"
done
