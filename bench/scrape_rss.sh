#!/usr/bin/env bash
# Memory and time of big scrapes: the daemon follows 100,000 customers x 10 open
# flows (CUSTOMERS, PORTS) in a network namespace of its own, then serves 20 scrapes
# of /metrics, 15 one after another and 5 at once, gzip-compressed as Prometheus asks
# (every third of the sequential ones plain). Reports RSS before any scrape and after
# the 20, the peak, the plain and gzip body sizes and the scrape times. Last, eight
# clients ask for the plain exposition and never read it, and gzip scrapes from
# another address are timed meanwhile (they must not wait behind the eight).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
BIN=build/portwarden
LOAD=build/bench/ct_load
NS=pwscrape-$$
PORT=19110
CUSTOMERS=${CUSTOMERS:-100000}
PORTS=${PORTS:-10}
WORK=$(mktemp -d)
trap bench_cleanup EXIT
ct_max_raise $((CUSTOMERS * PORTS + 100000))
netns_up "$NS"
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {max_customers: 10000000}
Y
ip netns exec "$NS" "$BIN" -config "$WORK/c.yaml" -log-level warning 2>"$WORK/daemon.log" &
DPID=$!
for _ in $(seq 100); do ip netns exec "$NS" curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.05; done
ip netns exec "$NS" "$LOAD" --customers "$CUSTOMERS" --ports "$PORTS" --rounds 1 --keep --rate 0 >/dev/null
want=$((CUSTOMERS * PORTS))
# The daemon's own gauge of open flows, read from a small scrape-free source: wait
# until its memory stops growing and the queue is drained (health reports it).
rss() { awk -v k="$1:" '$1==k {print $2}' "/proc/$DPID/status"; }
prev=0
for _ in $(seq 240); do
  sleep 0.5
  now=$(rss VmRSS)
  [ "$now" = "$prev" ] && break
  prev=$now
done
rss0=$(rss VmRSS)
scrape() {  # $1: gzip or plain; prints seconds and body bytes
  local enc=()
  [ "$1" = gzip ] && enc=(-H "Accept-Encoding: gzip")
  ip netns exec "$NS" curl -s "${enc[@]}" -o "$WORK/body.$2" -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$PORT/metrics"
}
: > "$WORK/times"
for i in $(seq 15); do
  if [ $((i % 3)) = 0 ]; then scrape plain "$i" | sed 's/^/plain /' >> "$WORK/times"
  else scrape gzip "$i" | sed 's/^/gzip /' >> "$WORK/times"; fi
done
for i in $(seq 16 20); do scrape gzip "$i" | sed 's/^/concurrent /' > "$WORK/c.$i" & done
wait $(jobs -p | grep -v "^$DPID$") 2>/dev/null || true
sleep 1
cat "$WORK"/c.[0-9]* >> "$WORK/times"
rss1=$(rss VmRSS)
hwm=$(rss VmHWM)
series=$(grep -c '^cgnat_customer_active_connections_total{' "$WORK/body.3" || true)
open=$(awk '/^cgnat_customer_active_connections_total\{/{s+=$NF} END{print s+0}' "$WORK/body.3")
gunzip -c < "$WORK/body.1" > "$WORK/unz.1"
awk -v r0="$rss0" -v r1="$rss1" -v h="$hwm" 'BEGIN { printf "rss_before_kib=%d rss_after_kib=%d ratio=%.3f peak_kib=%d\n", r0, r1, r1/r0, h }'
awk '
  { t[$1] = t[$1] " " $2; b[$1] = $3 }
  END { for (k in t) printf "%s: seconds%s; body_bytes=%d\n", k, t[k], b[k] }' "$WORK/times" | sort
echo "customers_exported=$series open_flows_exported=$open (want $want) gunzipped_bytes=$(stat -c %s "$WORK/unz.1")"
# Eight clients that ask for the plain exposition and never read, held for 20 s.
ip netns exec "$NS" python3 - "$PORT" <<'PY' &
import socket, sys, time
held = []
for _ in range(8):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n")
    held.append(s)
time.sleep(20)
PY
HOLDER=$!
sleep 3
: > "$WORK/stuck"
for i in 1 2 3 4 5; do
  ip netns exec "$NS" curl -s --interface 127.0.0.2 -H "Accept-Encoding: gzip" -o /dev/null -w '%{time_total}\n' \
    "http://127.0.0.1:$PORT/metrics" >> "$WORK/stuck"
done
wait "$HOLDER" 2>/dev/null || true
echo "gzip scrape from another address with 8 non-reading plain scrapes held: seconds $(tr '\n' ' ' < "$WORK/stuck")"
grep -E "level=(error|warning)" "$WORK/daemon.log" | head -5 || true
