#!/usr/bin/env bash
# What a reconciliation with a big table costs everyone else: fills a namespace's
# table with CUSTOMERS x PORTS flows (default 1000 x 1000), starts
# the daemon with a periodic resync (RESYNC, default 10s, the least allowed), waits for the first
# reconciliation, then for WINDOW seconds (default 25) probes in turn: GET /health,
# GET /metrics, and a new flow of a customer of its own (conntrack -I) until
# /customers/<it> shows it (the subscription's path through the queue and the
# accounting). Prints the median and the largest time of each probe, and the
# reconciliations that ran meanwhile.
#   BIN=build/portwarden bench/reconcile_latency.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
BIN=${BIN:-build/portwarden}
CUSTOMERS=${CUSTOMERS:-1000}
PORTS=${PORTS:-1000}
RESYNC=${RESYNC:-10s}
WINDOW=${WINDOW:-25}
NS=pwrecon-$$
PORT=19102
WORK=$(mktemp -d)
trap bench_cleanup EXIT
table_up "$NS" "$CUSTOMERS" "$PORTS" >/dev/null
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {event_buffer_size: 10000, max_customers: 10000000, resync_interval: $RESYNC}
Y
ip netns exec "$NS" "$BIN" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
for _ in $(seq 2400); do
  grep -q "Reconciled with the conntrack table" "$WORK/daemon.log" && break
  sleep 0.05
done
kill -0 "$DPID" 2>/dev/null || { echo "the daemon did not start:"; tail -3 "$WORK/daemon.log"; exit 1; }
in_ns() { ip netns exec "$NS" "$@"; }
# Seconds one curl takes (its own measure of the whole request).
timed() { in_ns curl -s -o /dev/null -w '%{time_total}\n' --max-time 30 "http://127.0.0.1:$PORT$1"; }
N0=$(grep -c "Resync dump complete" "$WORK/daemon.log" || true)
END=$(( $(date +%s) + WINDOW ))
i=0
while [ "$(date +%s)" -lt "$END" ]; do
  timed /health >> "$WORK/health.txt"
  timed /metrics >> "$WORK/metrics.txt"
  # A customer of its own per probe (10.250.x.y), one flow: the time from the insert
  # until the daemon answers for it.
  i=$((i + 1))
  ip="10.250.$((i / 250)).$((i % 250 + 1))"
  t0=$(date +%s.%N)
  in_ns conntrack -I -p udp -s "$ip" -d 192.0.2.53 --sport 5000 --dport 53 --timeout 600 \
    --reply-src 192.0.2.53 --reply-dst 100.64.250.1 --reply-port-src 53 --reply-port-dst $((20000 + i)) 2>/dev/null
  for _ in $(seq 3000); do
    code=$(in_ns curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/customers/$ip")
    [ "$code" = 200 ] && break
    sleep 0.002
  done
  echo "$(date +%s.%N) - $t0" | bc >> "$WORK/flow.txt"
  sleep 0.05
done
N1=$(grep -c "Resync dump complete" "$WORK/daemon.log" || true)
stats() { sort -g "$1" | awk -v name="$2" '{v[NR]=$1} END {printf "%s_probes=%d %s_median_ms=%.1f %s_max_ms=%.1f\n", name, NR, name, v[int((NR+1)/2)]*1000, name, v[NR]*1000}'; }
stats "$WORK/health.txt" health
stats "$WORK/metrics.txt" scrape
stats "$WORK/flow.txt" new_flow
echo "reconciliations_during_probes=$((N1 - N0))"
grep -E "Resync dump complete" "$WORK/daemon.log" | tail -1
