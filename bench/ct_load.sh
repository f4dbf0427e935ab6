#!/usr/bin/env bash
# Runs the daemon and the conntrack load generator in a network namespace of their
# own, then compares a scrape with a dump of the kernel's table (conntrack -L: the
# truth, whatever the generator or the kernel did) and reports the daemon's CPU time
# per 100,000 events and what it lost.
#   bench/ct_load.sh [--freeze AFTER_S:FOR_S] [ct_load options...]
#     e.g. --customers 1000 --ports 32 --rounds 10 --rate 100000
#   --freeze 1:3  stops the daemon (SIGSTOP) one second into the run for three seconds,
#                 so the kernel drops events, and checks that it repairs the loss.
# EVENT_BUFFER (default: the example configuration's 10000) sets the event queue.
# SUBSCRIBER=1 runs bench/ct_sub (a subscriber that only receives and decodes every
#   event) beside the daemon in the same namespace and reports its CPU per 100,000
#   events and the daemon's as a ratio of it.
# PERF=1 counts both processes' futex, sched_yield, receive and poll calls and context
#   switches during the load (perf stat with the syscall tracepoints).
# BIN (default build/portwarden) chooses the daemon's binary.
# JOURNAL=1 turns the port-holding journal on (its store in the work directory) and
#   prints its size on disk at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
BIN=${BIN:-build/portwarden}
SUB=build/bench/ct_sub
LOAD=build/bench/ct_load
NS=pwbench-$$
PORT=19100
WORK=$(mktemp -d)
FREEZE=""
if [ "${1:-}" = "--freeze" ]; then
  FREEZE=$2
  shift 2
fi
cleanup() {
  [ -n "${SPID:-}" ] && kill -TERM "$SPID" 2>/dev/null
  [ -n "${DPID:-}" ] && kill -CONT "$DPID" 2>/dev/null; [ -n "${DPID:-}" ] && kill -TERM "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "work files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
netns_up "$NS"
cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$PORT"}
performance: {event_buffer_size: ${EVENT_BUFFER:-10000}, max_customers: 10000000}
journal: {enabled: $([ -n "${JOURNAL:-}" ] && echo true || echo false), path: $WORK/journal}
Y
ip netns exec "$NS" "$BIN" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
DPID=$!
for _ in $(seq 100); do grep -q "Initial dump complete" "$WORK/daemon.log" && break; sleep 0.05; done
cpu() { awk '{print $14 + $15}' "/proc/${1:-$DPID}/stat"; }
# Ticks per thread name ("pw-process 120"), summed over threads of one name; a
# thread's stat has its name in parentheses, possibly with spaces.
threads() {
  for t in /proc/"$DPID"/task/*; do
    sed -E 's/^[0-9]+ \((.*)\) [A-Z] (.*)$/\1|\2/' "$t/stat" 2>/dev/null |
      awk -F'|' '{split($2, f, " "); n=$1; gsub(/ /, "_", n); print n, f[11] + f[12]}'
  done | awk '{s[$1]+=$2} END {for (n in s) print n, s[n]}'
}
TICK=$(getconf CLK_TCK)
if [ -n "${SUBSCRIBER:-}" ]; then
  ip netns exec "$NS" "$SUB" > "$WORK/sub.txt" &
  SPID=$!
  sleep 0.2
  S0=$(cpu "$SPID")
fi
PERF_EVENTS=syscalls:sys_enter_futex,syscalls:sys_enter_sched_yield,syscalls:sys_enter_recvmmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_poll,syscalls:sys_enter_ppoll,context-switches
if [ -n "${PERF:-}" ]; then
  perf stat -x, -e "$PERF_EVENTS" -p "$DPID" -o "$WORK/perf_daemon.txt" &
  PERF_D=$!
  if [ -n "${SPID:-}" ]; then
    perf stat -x, -e "$PERF_EVENTS" -p "$SPID" -o "$WORK/perf_sub.txt" &
    PERF_S=$!
  fi
  sleep 0.3
fi
C0=$(cpu)
threads > "$WORK/threads0.txt"
threads_ns "$DPID" > "$WORK/threads_ns0.txt"
if [ -n "$FREEZE" ]; then
  ( sleep "${FREEZE%%:*}"; kill -STOP "$DPID"; sleep "${FREEZE##*:}"; kill -CONT "$DPID" ) &
  FPID=$!
fi
ip netns exec "$NS" "$LOAD" "$@" | tee "$WORK/load.txt" || true
if [ -n "${PERF:-}" ]; then
  # Stopped before any scrape below: their HTTP threads' calls are not the events'.
  sleep 0.5
  kill -INT "$PERF_D" ${PERF_S:+"$PERF_S"} 2>/dev/null || true
  wait "$PERF_D" ${PERF_S:+"$PERF_S"} 2>/dev/null || true
fi
[ -n "$FREEZE" ] && wait "$FPID"
# Let the daemon drain its queue and repair any loss: wait until its figures stop
# changing (at most 60 s).
ip netns exec "$NS" sh -c 'conntrack -L -p udp 2>/dev/null' > "$WORK/table.txt"
summary() { ip netns exec "$NS" curl -s "http://127.0.0.1:$PORT/metrics" | tee "$WORK/metrics.txt" |
  awk '/^cgnat_customer_(active_connections|unique_ports_in_use)_total\{/{s+=$NF} END{print s+0}'; }
prev=""
for _ in $(seq 120); do
  sleep 0.5
  now=$(summary)
  [ "$now" = "$prev" ] && break
  prev=$now
done
C1=$(cpu)
threads > "$WORK/threads1.txt"
threads_ns "$DPID" > "$WORK/threads_ns1.txt"
if [ -n "${SPID:-}" ]; then
  S1=$(cpu "$SPID")
  kill -TERM "$SPID"
  wait "$SPID" || true
  SPID=""
  SUB_EVENTS=$(sed -n 's/.*events=\([0-9]*\).*/\1/p' "$WORK/sub.txt")
fi
EVENTS=$(sed -n 's/.*events=\([0-9]*\).*/\1/p' "$WORK/load.txt")
DROPPED=$(awk '/^portwarden_events_dropped_total /{print $2}' "$WORK/metrics.txt")
LISTEN_ERR=$(awk -F' ' '/^portwarden_netlink_errors_total\{error_type="listen"/{print $2}' "$WORK/metrics.txt")
# Per customer in the table: open flows (first src=) and distinct NAT ports (second dport=).
MISMATCH=$(awk '
  NR==FNR {
    src=""; n=0; nat="";
    for (i=1;i<=NF;i++) { if (src=="" && $i ~ /^src=/) src=substr($i,5); if ($i ~ /^dport=/ && ++n==2) nat=substr($i,7) }
    if (src!="" && nat!="") { open[src]++; if (!((src,nat) in seen)) { seen[src,nat]=1; ports[src]++ } }
    next
  }
  /^cgnat_customer_active_connections_total\{/ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); got[ip]=$NF }
  /^cgnat_customer_unique_ports_in_use_total\{/ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); gotp[ip]=$NF }
  END {
    bad=0
    for (ip in open) if (got[ip] != open[ip] || gotp[ip] != ports[ip]) {
      if (bad++ < 3) printf "%s table %d/%d daemon %s/%s\n", ip, open[ip], ports[ip], got[ip], gotp[ip] > "/dev/stderr"
    }
    for (ip in got) if (!(ip in open) && (got[ip] != 0 || gotp[ip] != 0)) {
      if (bad++ < 3) printf "%s not in the table, daemon %s/%s\n", ip, got[ip], gotp[ip] > "/dev/stderr"
    }
    print bad
  }
' "$WORK/table.txt" "$WORK/metrics.txt")
awk -v c0="$C0" -v c1="$C1" -v t="$TICK" -v ev="$EVENTS" 'BEGIN { s=(c1-c0)/t; printf "daemon_cpu_s=%.2f cpu_s_per_100k_events=%.3f\n", s, s/ev*100000 }'
# Where it went, by thread (names as top -H shows them), busiest first.
awk -v t="$TICK" 'NR==FNR { a[$1]=$2; next } { d=$2-a[$1]; if (d > 0) printf "%s %.2f\n", $1, d/t }' \
  "$WORK/threads0.txt" "$WORK/threads1.txt" | sort -k2 -rn | awk '{ line = line (NR > 1 ? " " : "") $1 "=" $2 } END { print "cpu_s_by_thread: " line }'
awk -v ev="$EVENTS" 'NR==FNR { a[$1]=$2; next } { d=$2-a[$1]; if (d > 0) { by[$1]=d/1e9; tot+=d/1e9 } }
  END { line=""; for (n in by) if (by[n] >= 0.005) line = line " " n "=" sprintf("%.3f", by[n]);
        printf "exact_cpu_s=%.3f exact_cpu_s_per_100k_events=%.4f exact_by_thread:%s\n", tot, tot/ev*100000, line }' \
  "$WORK/threads_ns0.txt" "$WORK/threads_ns1.txt"
echo "table_entries=$(grep -c . "$WORK/table.txt") dropped_events=${DROPPED:-0} listen_errors=${LISTEN_ERR:-0} customers_not_matching_table=$MISMATCH"
if [ -n "${SUB_EVENTS:-}" ]; then
  awk -v s0="$S0" -v s1="$S1" -v c0="$C0" -v c1="$C1" -v t="$TICK" -v ev="$EVENTS" -v sev="$SUB_EVENTS" 'BEGIN {
    s=(s1-s0)/t; d=(c1-c0)/t
    printf "subscriber_events=%d subscriber_cpu_s=%.2f subscriber_cpu_s_per_100k_events=%.3f daemon_to_subscriber=%.2f\n", sev, s, s/ev*100000, (s > 0 ? d/s : 0) }'
fi
if [ -n "${PERF:-}" ]; then
  for who in daemon sub; do
    [ -f "$WORK/perf_$who.txt" ] || continue
    awk -F, -v who="$who" '$3 ~ /sys_enter_|context-switches/ { n=$3; sub(/syscalls:sys_enter_/, "", n); printf "%s%s_%s=%s", sep, who, n, $1; sep=" " } END { print "" }' "$WORK/perf_$who.txt"
  done
fi
if [ -n "${JOURNAL:-}" ]; then
  echo "journal_bytes_on_disk=$(du -sb "$WORK/journal" | cut -f1)"
fi
grep -E "level=(error|warning)|Reconciled" "$WORK/daemon.log" | head -8 || true
