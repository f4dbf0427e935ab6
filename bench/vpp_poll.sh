#!/usr/bin/env bash
# The daemon in VPP mode against the fakes (a process of their own): TARGETS targets
# with SESSIONS det44 sessions each, polled every INTERVAL. Reports the daemon's RSS
# before the first poll and after CYCLES cycles, its peak RSS, CPU seconds per cycle,
# and the pushes the fake policy service accepted.
#   bench/vpp_poll.sh            (TARGETS=10000 SESSIONS=100 INTERVAL=2s CYCLES=10)
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS=${TARGETS:-10000} SESSIONS=${SESSIONS:-100} INTERVAL=${INTERVAL:-2s} CYCLES=${CYCLES:-10}
scripts/build.sh portwarden portwarden_fakes >/dev/null
work=$(mktemp -d)
trap 'kill $fakes_pid $daemon_pid 2>/dev/null || true; exec 3>&-; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

mkfifo "$work/in"
build/tests/portwarden_fakes "$work/api.sock" "$TARGETS" "$SESSIONS" <"$work/in" >"$work/fakes.out" &
fakes_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q policy_url "$work/fakes.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^policy_url=//p' "$work/fakes.out")

cat >"$work/config.yaml" <<YAML
gateway: bench
source: vpp-det44
prometheus: {listen_address: "127.0.0.1:$port"}
vpp: {api_socket: $work/api.sock, poll_interval: $INTERVAL, portplan_url: "$url", portplan_token: bench}
YAML
build/portwarden -config "$work/config.yaml" -log-level warning 2>"$work/daemon.log" &
daemon_pid=$!
rss() { awk -v k="$1:" '$1==k {print $2}' /proc/$daemon_pid/status; }
cpu() { awk '{print ($14+$15)/100}' /proc/$daemon_pid/stat; }
sleep 0.05
rss0=$(rss VmRSS)
# Wait for the first push, then time CYCLES more.
for _ in $(seq 600); do [ "$(curl -s -o /dev/null -w '%{http_code}' "127.0.0.1:$port/ready")" = 200 ] && break; sleep 0.1; done
cpu0=$(cpu)
start=$(date +%s.%N)
sleep "$(awk -v n="$CYCLES" -v i="${INTERVAL%s}" 'BEGIN{print n*i}')"
cpu1=$(cpu)
rss1=$(rss VmRSS); hwm=$(rss VmHWM)
series=$(curl -s "127.0.0.1:$port/metrics" | grep -c '^cgnat_customer_active_connections_total{' || true)
kill -TERM $daemon_pid; wait $daemon_pid || true
exec 3>&-; wait $fakes_pid || true
echo "targets=$TARGETS sessions=$SESSIONS interval=$INTERVAL cycles=$CYCLES"
echo "rss_start_kib=$rss0 rss_after_kib=$rss1 rss_peak_kib=$hwm customers_exported=$series"
awk -v a="$cpu0" -v b="$cpu1" -v n="$CYCLES" 'BEGIN{printf "daemon_cpu_s_per_cycle=%.3f\n", (b-a)/n}'
cat "$work/fakes.out" | grep pushes
grep -c "level=warning" "$work/daemon.log" | sed "s/^/daemon_warnings=/" || true
grep "level=warning" "$work/daemon.log" | head -3
