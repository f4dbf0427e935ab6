#!/usr/bin/env bash
# The series budget at 100,000 customers x 10 open flows (CUSTOMERS, PORTS), 1,000 of
# them at 10 of 12 ports (83 %), the rest at 10 of 100. Three daemons follow the same
# table in one network namespace:
#   A  build/portwarden with max_customers 2000, min_utilization 0.8, top 100
#   B  build/portwarden without a budget
#   C  OTHER_BINARY (a reference build) without a budget
# Prints per daemon the series and bytes of a plain scrape and the median and maximum
# scrape time over ROUNDS scrapes in turn; whether every near-full customer was in
# every scrape of A; whether B's per-customer series equal C's (same series, same
# values); RSS after 20 more scrapes of B and C; and A's /customers answer times.
# Needs root.
#   bench/series_budget.sh OTHER_BINARY [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
A=build/portwarden
C=${1:?usage: bench/series_budget.sh OTHER_BINARY [ROUNDS]}
ROUNDS=${2:-11}
LOAD=build/bench/ct_load
NS=pwsb-$$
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
# Customer c is 10.(c>>16).(c>>8).(c&255): the first 1,000 are 10.0.0.0-10.0.3.231.
# (Ranges are looked up by name: the near ones come before "rest".)
LIMITS='customers:
  near1: {ip_range: 10.0.0.0/23, pba_limit: 12}
  near2: {ip_range: 10.0.2.0/24, pba_limit: 12}
  near3: {ip_range: 10.0.3.0/25, pba_limit: 12}
  near4: {ip_range: 10.0.3.128/26, pba_limit: 12}
  near5: {ip_range: 10.0.3.192/27, pba_limit: 12}
  near6: {ip_range: 10.0.3.224/29, pba_limit: 12}
  rest: {ip_range: 10.0.0.0/8, pba_limit: 100}'
start() {  # $1 binary, $2 port, $3 extra prometheus keys
  printf 'gateway: bench\nprometheus: {listen_address: "127.0.0.1:%s"%s}\nperformance: {max_customers: 10000000}\n%s\n' \
    "$2" "$3" "$LIMITS" > "$WORK/$2.yaml"
  ip netns exec "$NS" "$1" -config "$WORK/$2.yaml" -log-level error 2>"$WORK/$2.log" &
  PIDS+=($!)
  echo $! > "$WORK/$2.pid"
  for _ in $(seq 100); do ip netns exec "$NS" curl -sf "http://127.0.0.1:$2/health" >/dev/null && break; sleep 0.05; done
}
start "$A" 19131 ", customer_series: {max_customers: 2000, min_utilization: 0.8, top: 100}"
start "$A" 19132 ""
start "$C" 19133 ""
ip netns exec "$NS" "$LOAD" --customers "$CUSTOMERS" --ports "$PORTS" --rounds 1 --keep --rate 0 >/dev/null
want=$((CUSTOMERS * PORTS))
for port in 19132 19133; do  # every flow counted
  for _ in $(seq 240); do
    n=$(ip netns exec "$NS" curl -s "http://127.0.0.1:$port/metrics" |
      awk '/^cgnat_customer_active_connections_total\{/{s+=$NF} END{print s+0}')
    [ "$n" = "$want" ] && break
    sleep 0.5
  done
done
loaded=$(date +%s)  # every event counted by B and C
get() {  # $1 port, $2 path, $3 output file: prints seconds
  ip netns exec "$NS" curl -s --interface 127.0.0.2 -o "$3" -w '%{time_total}\n' "http://127.0.0.1:$1$2"
}
median() { sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
maximum() { sort -g | tail -1; }
near_missing=0
for port in 19131 19132 19133; do : > "$WORK/$port.times"; done
for _ in $(seq "$ROUNDS"); do
  for port in 19131 19132 19133; do
    get "$port" /metrics "$WORK/$port.txt" >> "$WORK/$port.times"
  done
  # Every near-full customer in every budgeted scrape.
  n=$(awk '/^cgnat_customer_port_utilization_ratio\{/ && $NF >= 0.8 {c++} END{print c+0}' "$WORK/19131.txt")
  [ "$n" -ne 1000 ] && near_missing=$((near_missing + 1))
done
for port in 19131 19132 19133; do
  series=$(grep -vc '^#' "$WORK/$port.txt")
  bytes=$(stat -c %s "$WORK/$port.txt")
  echo "$port: $series series, $bytes bytes; plain scrape median $(median < "$WORK/$port.times") s," \
    "max $(maximum < "$WORK/$port.times") s"
done
echo "A (19131) budgeted; B (19132) no budget; C (19133) reference"
echo "scrapes of A missing a near-full customer: $near_missing of $ROUNDS"
grep '^cgnat_customers_exported\|^cgnat_gateway\|^cgnat_customers_at_limit' "$WORK/19131.txt"
# The rate is over the last minute: compare once a minute has passed since both
# daemons had counted every flow (each counts an event when it processes it).
sleep $((loaded + 62 - $(date +%s) > 0 ? loaded + 62 - $(date +%s) : 0))
get 19132 /metrics "$WORK/b.txt" >/dev/null
get 19133 /metrics "$WORK/c.txt" >/dev/null
grep '^cgnat_customer_' "$WORK/b.txt" | sort > "$WORK/b.sorted"
grep '^cgnat_customer_' "$WORK/c.txt" | sort > "$WORK/c.sorted"
if cmp -s "$WORK/b.sorted" "$WORK/c.sorted"; then
  echo "B's per-customer series equal C's: $(wc -l < "$WORK/b.sorted") lines"
else
  echo "B's per-customer series DIFFER from C's:"; diff "$WORK/b.sorted" "$WORK/c.sorted" | head -5
fi
for _ in $(seq 20); do
  get 19132 /metrics /dev/null >/dev/null
  get 19133 /metrics /dev/null >/dev/null
done
rss() { awk '/VmRSS/{print $2}' "/proc/$(cat "$WORK/$1.pid")/status"; }
b=$(rss 19132); c=$(rss 19133)
echo "RSS after 20 more scrapes: B $b kB, C $c kB, B/C $(echo "scale=3; $b / $c" | bc)"
: > "$WORK/one"; : > "$WORK/top"
for i in $(seq 21); do
  get 19131 "/customers/10.0.$((i % 4)).$((i * 7))" /dev/null >> "$WORK/one"
  get 19131 "/customers?sort=utilization&limit=100" "$WORK/top.json" >> "$WORK/top"
done
echo "/customers/<key>: median $(median < "$WORK/one") s, max $(maximum < "$WORK/one") s"
echo "/customers?limit=100: median $(median < "$WORK/top") s, max $(maximum < "$WORK/top") s"
