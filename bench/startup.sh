#!/usr/bin/env bash
# Start-up with a big existing table: fills a namespace's conntrack table with
# ENTRIES flows (default 1,000,000: 1000 customers x 1000 ports), starts the daemon and
# measures the time until /metrics shows every flow. nf_conntrack_max follows the
# host's value and is read-only inside a namespace: the host's is raised for the run
# and restored afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
CUSTOMERS=${CUSTOMERS:-1000}
PORTS=${PORTS:-1000}
ENTRIES=$((CUSTOMERS * PORTS))
NS=pwstart-$$
PORT=19101
WORK=$(mktemp -d)
OLD_MAX=$(cat /proc/sys/net/netfilter/nf_conntrack_max)
cleanup() {
  [ -n "${DPID:-}" ] && kill -TERM "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  sysctl -q -w net.netfilter.nf_conntrack_max="$OLD_MAX"
  rm -rf "$WORK"
}
trap cleanup EXIT
sysctl -q -w net.netfilter.nf_conntrack_max=$((ENTRIES + 100000))
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" sysctl -q -w net.netfilter.nf_conntrack_events=1
T0=$(date +%s.%N)
ip netns exec "$NS" build/bench/ct_load --customers "$CUSTOMERS" --ports "$PORTS" --rounds 1 --keep --no-ack --rate 0
echo "table filled in $(echo "$(date +%s.%N) - $T0" | bc) s: $(ip netns exec "$NS" conntrack -C) entries"
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {event_buffer_size: ${EVENT_BUFFER:-10000}, max_customers: 10000000}
Y
START=$(date +%s.%N)
ip netns exec "$NS" build/portwarden -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
while :; do
  total=$( (ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/metrics" 2>/dev/null || true) |
          awk '/^cgnat_customer_active_connections_total\{/{s+=$NF} END{print s+0}')
  [ "$total" -ge "$ENTRIES" ] && break
  sleep 0.1
done
END=$(date +%s.%N)
echo "all $ENTRIES flows accounted and visible in /metrics $(echo "$END - $START" | bc) s after start"
grep -E "Initial dump complete|overflow|error" "$WORK/daemon.log" | head -5
