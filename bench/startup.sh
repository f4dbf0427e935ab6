#!/usr/bin/env bash
# Start-up with a big existing table: fills a namespace's conntrack table with
# ENTRIES flows (default 1,000,000: 1000 customers x 1000 ports), starts the daemon and
# measures the time until /metrics shows every flow. nf_conntrack_max follows the
# host's value and is read-only inside a namespace: the host's is raised for the run
# and restored afterwards. The daemon runs with the example configuration's event queue
# (EVENT_BUFFER, default 10000). With RESYNC=10s it also reports what a periodic
# reconciliation of that table costs. The same table is first read by a bare dump that
# computes the same per-customer figures (bench/ct_dumpcount) and by conntrack -L: the
# daemon's time is given as a ratio of the bare dump's. BIN chooses the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
CUSTOMERS=${CUSTOMERS:-1000}
PORTS=${PORTS:-1000}
ENTRIES=$((CUSTOMERS * PORTS))
NS=pwstart-$$
PORT=19101
WORK=$(mktemp -d)
trap bench_cleanup EXIT
T0=$(date +%s.%N)
table_up "$NS" "$CUSTOMERS" "$PORTS"
echo "table filled in $(echo "$(date +%s.%N) - $T0" | bc) s: $(ip netns exec "$NS" conntrack -C) entries"
ip netns exec "$NS" build/bench/ct_dumpcount | tee "$WORK/dump.txt"
DUMP_S=$(sed -n 's/.*dump_s=\([0-9.]*\).*/\1/p' "$WORK/dump.txt")
T0=$(date +%s.%N)
ip netns exec "$NS" conntrack -L >/dev/null 2>&1
LIST_S=$(echo "$(date +%s.%N) - $T0" | bc)
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {event_buffer_size: ${EVENT_BUFFER:-10000}, max_customers: 10000000, resync_interval: ${RESYNC:-0s}}
Y
START=$(date +%s.%N)
ip netns exec "$NS" "${BIN:-build/portwarden}" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
# The processing task logs the reconciliation once every dumped flow is accounted;
# polling the log costs nothing, where polling /metrics (100 MB of text at 100,000
# customers) would compete with the daemon for the same two cores.
for _ in $(seq 2400); do
  grep -q "Reconciled with the conntrack table" "$WORK/daemon.log" && break
  sleep 0.05
done
ACCOUNTED=$(date +%s.%N)
total=$( (ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/metrics" 2>/dev/null || true) |
        awk '/^cgnat_customer_active_connections_total\{/{s+=$NF} END{print s+0}')
END=$(date +%s.%N)
[ "$total" -ge "$ENTRIES" ] || { echo "only $total of $ENTRIES flows visible in /metrics"; head -20 "$WORK/daemon.log"; exit 1; }
echo "all $ENTRIES flows accounted $(echo "$ACCOUNTED - $START" | bc) s after start;" \
     "a scrape showing them all complete $(echo "$END - $START" | bc) s after start"
echo "bare_dump_s=$DUMP_S conntrack_list_s=$LIST_S accounted_to_bare_dump=$(echo "($ACCOUNTED - $START) / $DUMP_S" | bc -l | cut -c1-5)" \
     "conntrack_list_to_bare_dump=$(echo "$LIST_S / $DUMP_S" | bc -l | cut -c1-5)"
grep -E "Initial dump complete|Reconciled|overflow|error" "$WORK/daemon.log" | head -5
if [ "${RESYNC:-0s}" != 0s ]; then
  # The cost of periodic reconciliation on this table: the daemon's CPU time over
  # three resync intervals, per resync.
  cpu() { awk '{print $14 + $15}' "/proc/$DPID/stat"; }
  secs=$(echo "$RESYNC" | sed 's/s$//')
  sleep 1
  C0=$(cpu); N0=$(grep -c "Resync dump complete" "$WORK/daemon.log" || true)
  sleep $((3 * secs))
  C1=$(cpu); N1=$(grep -c "Resync dump complete" "$WORK/daemon.log" || true)
  echo "resyncs=$((N1 - N0)) daemon_cpu_s=$(echo "($C1 - $C0) / $(getconf CLK_TCK)" | bc -l | cut -c1-5)" \
       "per_resync_cpu_s=$(echo "($C1 - $C0) / $(getconf CLK_TCK) / ($N1 - $N0)" | bc -l | cut -c1-5)"
  grep -E "Resync dump complete|Reconciled" "$WORK/daemon.log" | tail -2
fi
