#!/usr/bin/env bash
# A drill-down of one customer holding 65,536 flows in a table of 16 such customers
# (1,048,576 flows): its answer time (median of ROUNDS) and the daemon's CPU time per
# drill-down, beside conntrack -L with and without its source filter as references;
# then the same churn at 100k creates/s twice (1,000 other customers x 32 ports),
# without and with drill-downs running back to back, and what the daemon lost in each
# (dropped events, the kernel's reports of lost events). Needs root.
#   bench/drilldown.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
BIN=build/portwarden
LOAD=build/bench/ct_load
ROUNDS=${1:-5}
NS=pwdd-$$
PORT=19150
WORK=$(mktemp -d)
trap bench_cleanup EXIT
ct_max_raise 1300000
netns_up "$NS"
ip netns exec "$NS" "$LOAD" --customers 16 --ports 65536 --rounds 1 --keep --rate 0 --no-ack >/dev/null
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {max_customers: 10000000}
debug: {enable_drilldown: true}
Y
ip netns exec "$NS" "$BIN" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
for _ in $(seq 600); do grep -q "Initial dump complete" "$WORK/daemon.log" && break; sleep 0.1; done
grep -o "Initial dump complete: [0-9]* flows" "$WORK/daemon.log"
cpu() { awk '{print $14 + $15}' "/proc/$DPID/stat"; }
TICK=$(getconf CLK_TCK)
median() { sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
drill() { ip netns exec "$NS" curl -s -o "$WORK/flows.json" -w '%{time_total}\n' "http://127.0.0.1:$PORT/customers/10.0.0.5/flows"; }
c0=$(cpu)
for _ in $(seq "$ROUNDS"); do drill; done > "$WORK/times"
c1=$(cpu)
python3 -c "import json,sys; j=json.load(open('$WORK/flows.json')); print('answer: flows', j['flows'], 'ports', j['ports'], 'filter', j['filter'], 'groups', len(j['groups']), '+', j['other']['groups'])"
echo "drill-down: median $(median < "$WORK/times") s over $ROUNDS; daemon CPU $(echo "scale=3; ($c1 - $c0) / $TICK / $ROUNDS" | bc) s each"
t() { local s e; s=$(date +%s.%N); ip netns exec "$NS" sh -c "$1" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
echo "reference: conntrack -L -s 10.0.0.5: $(t 'conntrack -L -s 10.0.0.5 | wc -l') s; conntrack -L (whole table): $(t 'conntrack -L | wc -l') s"

lost() {  # dropped events + the kernel's reports of lost events, from a scrape
  ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/metrics" |
    awk '/^portwarden_events_dropped_total /{d=$NF} /^portwarden_netlink_errors_total\{error_type="listen"/{l=$NF}
         END{printf "%d %d\n", d, l}'
}
churn() {  # $1: first customer
  ip netns exec "$NS" "$LOAD" --first "$1" --customers 1000 --ports 32 --rounds 8 --rate 100000 --no-ack
}
for mode in without with; do
  before=$(lost)
  if [ "$mode" = with ]; then
    ( while :; do drill >/dev/null; done ) &
    LOOP=$!
  fi
  out=$(churn $([ "$mode" = with ] && echo 2000 || echo 100))
  [ "$mode" = with ] && { kill "$LOOP"; wait "$LOOP" 2>/dev/null || true; }
  sleep 2
  after=$(lost)
  echo "churn $mode drill-downs: ${out##*creates_per_s=} ; dropped/listen-loss before $before, after $after"
done
