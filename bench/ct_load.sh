#!/usr/bin/env bash
# Runs the daemon and the conntrack load generator in a network namespace of their
# own, then compares a scrape with the generator's truth and reports the daemon's
# CPU time per 100,000 events and what it lost.
#   bench/ct_load.sh [ct_load options...]      e.g. --customers 1000 --ports 32 --rounds 10 --rate 100000
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/portwarden
LOAD=build/bench/ct_load
NS=pwbench-$$
PORT=19100
WORK=$(mktemp -d)
cleanup() {
  [ -n "${DPID:-}" ] && kill -TERM "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" sysctl -q -w net.netfilter.nf_conntrack_events=1
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {event_buffer_size: ${EVENT_BUFFER:-100000}, max_customers: 10000000}
Y
ip netns exec "$NS" "$BIN" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
for _ in $(seq 100); do grep -q "Initial dump complete" "$WORK/daemon.log" && break; sleep 0.05; done
cpu() { awk '{print $14 + $15}' "/proc/$DPID/stat"; }
TICK=$(getconf CLK_TCK)
C0=$(cpu)
ip netns exec "$NS" "$LOAD" "$@" --truth "$WORK/truth.txt" | tee "$WORK/load.txt"
# Let the daemon drain its queue.
sleep 2
C1=$(cpu)
ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/metrics" > "$WORK/metrics.txt"
EVENTS=$(sed -n 's/.*events=\([0-9]*\).*/\1/p' "$WORK/load.txt")
DROPPED=$(awk '/^portwarden_events_dropped_total /{print $2}' "$WORK/metrics.txt")
LISTEN_ERR=$(awk -F' ' '/^portwarden_netlink_errors_total\{error_type="listen"/{print $2}' "$WORK/metrics.txt")
MISMATCH=$(awk '
  NR==FNR { want[$1]=$2; ports[$1]=$3; next }
  /^cgnat_customer_active_connections_total\{/ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); got[ip]=$NF }
  /^cgnat_customer_unique_ports_in_use_total\{/ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); gotp[ip]=$NF }
  END { bad=0; for (ip in want) if (got[ip] != want[ip] || gotp[ip] != ports[ip]) bad++; print bad }
' "$WORK/truth.txt" "$WORK/metrics.txt")
awk -v c0="$C0" -v c1="$C1" -v t="$TICK" -v ev="$EVENTS" 'BEGIN { s=(c1-c0)/t; printf "daemon_cpu_s=%.2f cpu_s_per_100k_events=%.3f\n", s, s/ev*100000 }'
echo "dropped_events=${DROPPED:-0} listen_errors=${LISTEN_ERR:-0} customers_not_matching_truth=$MISMATCH"
grep -E "level=(error|warning)" "$WORK/daemon.log" | head -5 || true
