#!/usr/bin/env bash
# Scrape times of two builds side by side: both daemons follow the same table of
# 100,000 customers x 10 open flows (CUSTOMERS, PORTS) in one network namespace, and
# their /metrics are scraped in turn (A B A B ...), gzip-compressed and plain, then
# again while eight clients hold plain scrapes of each daemon without reading.
# Prints each median and maximum and the ratio A/B of the medians (a scrape that
# waited behind the stuck clients shows in the maximum). Needs root.
#   bench/scrape_ab.sh OTHER_BINARY [ROUNDS]    (A: build/portwarden, B: OTHER_BINARY)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
A=build/portwarden
B=${1:?usage: bench/scrape_ab.sh OTHER_BINARY [ROUNDS]}
ROUNDS=${2:-9}
LOAD=build/bench/ct_load
NS=pwab-$$
CUSTOMERS=${CUSTOMERS:-100000}
PORTS=${PORTS:-10}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  netns_down "$NS"
  rm -rf "$WORK"
}
trap cleanup EXIT
ct_max_raise $((CUSTOMERS * PORTS + 100000))
netns_up "$NS"
start() {  # $1 binary, $2 port
  printf 'gateway: bench\nprometheus: {listen_address: "127.0.0.1:%s"}\nperformance: {max_customers: 10000000}\n' "$2" \
    > "$WORK/$2.yaml"
  ip netns exec "$NS" "$1" -config "$WORK/$2.yaml" -log-level warning 2>"$WORK/$2.log" &
  PIDS+=($!)
  for _ in $(seq 100); do ip netns exec "$NS" curl -sf "http://127.0.0.1:$2/health" >/dev/null && break; sleep 0.05; done
}
start "$A" 19121
start "$B" 19122
ip netns exec "$NS" "$LOAD" --customers "$CUSTOMERS" --ports "$PORTS" --rounds 1 --keep --rate 0 >/dev/null
want=$((CUSTOMERS * PORTS))
for port in 19121 19122; do  # both have every flow
  for _ in $(seq 240); do
    n=$(ip netns exec "$NS" curl -s "http://127.0.0.1:$port/metrics" |
      awk '/^cgnat_customer_active_connections_total\{/{s+=$NF} END{print s+0}')
    [ "$n" = "$want" ] && break
    sleep 0.5
  done
done
scrape() {  # $1 port, $2 gzip|plain: seconds
  local enc=()
  [ "$2" = gzip ] && enc=(-H "Accept-Encoding: gzip")
  ip netns exec "$NS" curl -s --interface 127.0.0.2 "${enc[@]}" -o /dev/null -w '%{time_total} %{http_code} %{size_download}\n' \
    "http://127.0.0.1:$1/metrics"
}
median() { cut -d" " -f1 | sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
maximum() { cut -d" " -f1 | sort -g | tail -1; }
run() {  # $1 label
  : > "$WORK/a.gzip"; : > "$WORK/b.gzip"; : > "$WORK/a.plain"; : > "$WORK/b.plain"
  for _ in $(seq "$ROUNDS"); do
    scrape 19121 gzip >> "$WORK/a.gzip"; scrape 19122 gzip >> "$WORK/b.gzip"
    scrape 19121 plain >> "$WORK/a.plain"; scrape 19122 plain >> "$WORK/b.plain"
  done
  for kind in gzip plain; do
    a=$(median < "$WORK/a.$kind"); b=$(median < "$WORK/b.$kind")
    echo "$1 $kind: A median $a s (max $(maximum < "$WORK/a.$kind")), B median $b s" \
      "(max $(maximum < "$WORK/b.$kind")), A/B $(echo "scale=3; $a / $b" | bc)"
  done
}
run "at rest"
# Eight clients per daemon that ask for the plain exposition and never read.
ip netns exec "$NS" python3 - <<'PY' &
import socket, time
held = []
for port in (19121, 19122):
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n")
        held.append(s)
time.sleep(25)
PY
sleep 3
run "8 non-reading clients held"
