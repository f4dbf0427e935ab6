#!/usr/bin/env bash
# Real packets through a real NAT: three network namespaces (clients, the NAT, servers)
# joined by veth pairs; in the NAT namespace an nftables source NAT to a pool of
# sixteen public addresses and the subscriber under test. The load is real sockets from 200
# inside addresses (bench/rt_gen.c): short TCP exchanges (connect, a request, a one-byte
# answer, close; the server closes first, so the NAT's entry passes FIN_WAIT, LAST_ACK
# and TIME_WAIT), UDP request/answer pairs, or a half-open SYN flood from one customer.
#
#   bench/realtraffic.sh [--load tcp|udp|syn] [--rate R] [--seconds S] [--ports LO-HI]
#                        [--time-wait S] [--checks K] [--late-start S] [--reps N]
#                        [--modes "none daemon sub ..."]
#
# Each mode runs the same load on fresh namespaces, one after the other:
#   none            no subscriber: the gateway's own rate
#   daemon          the daemon with the example configuration's defaults
#   sub             bench/ct_sub: receives and decodes every event of the same groups
#   daemon-noupd    the daemon with conntrack.subscribe_updates: false
#   sub-noupd       ct_sub joined to the new and destroy groups only
#   daemon-ctmask   the daemon, with the NAT's ruleset asking the kernel for new and
#                   destroy events only (deploy/conntrack-events.nft)
#   none-ctmask     that ruleset and no subscriber
#   daemon-ref      the daemon binary REF_BIN (an earlier build), for before and after
#   daemon-ref-noupd  REF_BIN with conntrack.subscribe_updates: false
#   daemon-journal  the daemon with the port-holding journal on (its store in the work
#                   directory; its size is printed at the end of the mode)
# Per mode it prints: flows the NAT forwarded a second, events by type per flow (the
# daemon's counts, or ct_sub's), the subscriber's CPU ms per 1,000 flows, the machine's
# softirq CPU ms per 1,000 flows (every namespace's packets are softirq work), events
# lost (the kernel's, the daemon's queue), and, for the daemon, whether every
# customer's connections and ports equal the NAT's table at the end, and its CPU ms
# per 1,000 flows by thread (the scheduler's exact run times; pw-journal is the
# journal's writer).
#
# --ports 20000-20049 makes each inside address cycle through 50 source ports, so a
# tuple comes back while the NAT still holds it in TIME_WAIT (the kernel then ends
# that entry and makes a new one for the same tuple). Default: the kernel picks ports.
# --reps N runs the modes N times over, interleaved (the machine's own swings then
# hit every mode alike), and ends with each column's median by mode (and each
# thread's, for the daemon's modes); the ratio to
# "none" is taken within each round, then its median.
# --checks K pauses the clients K times during the load and compares the daemon's
# figures with the table each time (the flows-a-second figure then counts the pauses).
# --late-start S starts the subscriber S seconds into the load.
# SUB_CPUS (a CPU list for taskset) runs the subscriber on those CPUs, apart from the
# load and the NAT's packets (run the script itself under taskset on others): what
# the daemon costs a gateway that keeps it off its forwarding cores.
# --time-wait S sets the NAT's TIME_WAIT timeout (default the kernel's 120 s, so the
# table holds still while it is compared); a short one brings destroy events during
# the load.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/netns.sh
BIN=${BIN:-build/portwarden}
GEN=build/bench/rt_gen
SUB=build/bench/ct_sub
PIN=()
[ -n "${SUB_CPUS:-}" ] && PIN=(taskset -c "$SUB_CPUS")
LOAD=tcp
RATE=0
SECONDS_=5
PORTS=""
TIME_WAIT=120
LATE=""
CHECKS=0
REPS=1
MODES="none daemon sub daemon-noupd sub-noupd"
while [ $# -gt 0 ]; do
  case "$1" in
    --load) LOAD=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --seconds) SECONDS_=$2; shift 2 ;;
    --ports) PORTS=$2; shift 2 ;;
    --time-wait) TIME_WAIT=$2; shift 2 ;;
    --late-start) LATE=$2; shift 2 ;;
    --checks) CHECKS=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
TAG=rt$$
C=${TAG}c N=${TAG}n S=${TAG}s
WORK=$(mktemp -d)
HPORT=19180
TICK=$(getconf CLK_TCK)
OLD_CT_MAX=$(cat /proc/sys/net/netfilter/nf_conntrack_max)
DPID="" SPID="" SRVPID=""

stop_all() {
  [ -n "$SPID" ] && kill -TERM "$SPID" 2>/dev/null && wait "$SPID" 2>/dev/null || true
  [ -n "$DPID" ] && kill -TERM "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null || true
  [ -n "$SRVPID" ] && kill -TERM "$SRVPID" 2>/dev/null && wait "$SRVPID" 2>/dev/null || true
  DPID="" SPID="" SRVPID=""
  for ns in "$C" "$N" "$S"; do ip netns del "$ns" 2>/dev/null || true; done
}
cleanup() {
  stop_all
  sysctl -q -w net.netfilter.nf_conntrack_max="$OLD_CT_MAX" || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "work files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
sysctl -q -w net.netfilter.nf_conntrack_max=2000000

# The three namespaces. Clients: 10.77.0.0/16 is local (AnyIP), so a socket may bind
# any of its addresses. NAT: forwards, translates to 198.51.100.1-16. Servers: 203.0.113.2.
# Sixteen public addresses, not four: UDP pairs at full speed, each held 4 s, took
# most of four addresses' ports towards the one server, and the translation then
# dropped the first packets of flows it found no free port for (each such flow holds
# a slot of the generator for 3 s); the fastest mode, with no subscriber, lost most.
topology_up() {
  local ctmask=$1
  for ns in "$C" "$N" "$S"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip link add c0 netns "$C" type veth peer name n0 netns "$N"
  ip link add n1 netns "$N" type veth peer name s0 netns "$S"
  ip -n "$C" addr add 10.0.1.2/30 dev c0
  ip -n "$N" addr add 10.0.1.1/30 dev n0
  ip -n "$N" addr add 192.0.2.1/24 dev n1
  ip -n "$S" addr add 192.0.2.2/24 dev s0
  ip -n "$S" addr add 203.0.113.2/32 dev s0
  for l in "$C:c0" "$N:n0" "$N:n1" "$S:s0"; do ip -n "${l%%:*}" link set "${l##*:}" up; done
  ip -n "$C" route add local 10.77.0.0/16 dev lo
  ip -n "$C" route add default via 10.0.1.1
  ip -n "$N" route add 10.77.0.0/16 via 10.0.1.2
  ip -n "$N" route add 203.0.113.0/24 via 192.0.2.2
  ip -n "$S" route add 198.51.100.0/24 via 192.0.2.1
  ip netns exec "$N" sysctl -q -w net.ipv4.ip_forward=1 net.netfilter.nf_conntrack_events=${CT_EVENTS:-1} \
    net.netfilter.nf_conntrack_udp_timeout=4 net.netfilter.nf_conntrack_udp_timeout_stream=4 \
    net.netfilter.nf_conntrack_tcp_timeout_time_wait="$TIME_WAIT"
  # Client and server may use every port; the server forgets closed connections at
  # once instead of holding them in TIME_WAIT (the NAT still does).
  ip netns exec "$C" sysctl -q -w net.ipv4.ip_local_port_range="1024 65535"
  ip netns exec "$S" sysctl -q -w net.ipv4.tcp_max_tw_buckets=${SERVER_TW_BUCKETS:-0} net.core.somaxconn=65535 \
    net.ipv4.tcp_max_syn_backlog=65535
  ip netns exec "$N" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; oifname "n1" snat to 198.51.100.1-198.51.100.16
  }
}
NFT
  # The scrapes over loopback are not tracked: they would be flows of their own.
  ip netns exec "$N" nft -f - <<NFT
table inet raw {
  chain pre {
    type filter hook prerouting priority raw; iif lo notrack
  }
  chain out {
    type filter hook output priority raw; oif lo notrack
  }
}
NFT
  if [ "$ctmask" = 1 ]; then ip netns exec "$N" nft -f deploy/conntrack-events.nft; fi
  # The SYN flood's target port answers nothing: its entries wait out SYN_SENT.
  ip netns exec "$S" nft -f - <<NFT
table inet sink {
  chain in {
    type filter hook input priority 0; tcp dport 9 drop
  }
}
NFT
  ip netns exec "$S" "$GEN" serve 203.0.113.2 8080 8081 &
  SRVPID=$!
}

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
softirq() { awk '/^cpu /{print $8}' /proc/stat; }

start_daemon() {
  local updates=$1 bin=${2:-$BIN} journal=${3:-false}
  rm -rf "$WORK/journal"
  cat > "$WORK/c.yaml" <<Y
gateway: bench
prometheus: {listen_address: "127.0.0.1:$HPORT"}
performance: {max_customers: 10000000}
conntrack: {subscribe_updates: $updates}
journal: {enabled: $journal, path: $WORK/journal}
Y
  ip netns exec "$N" "${PIN[@]}" "$bin" -config "$WORK/c.yaml" 2>"$WORK/daemon.log" &
  DPID=$!
  for _ in $(seq 200); do grep -q "Initial dump complete" "$WORK/daemon.log" && return; sleep 0.05; done
  echo "the daemon did not start:" >&2; cat "$WORK/daemon.log" >&2; exit 1
}

scrape() { ip netns exec "$N" curl -s "http://127.0.0.1:$HPORT/metrics"; }
metric() { awk -v m="$1" -v l="$2" '$1 ~ "^"m && index($0, l) {s += $NF} END {print s + 0}' "$WORK/metrics.txt"; }

# Every customer's open flows and distinct translated ports in $WORK/table.txt against
# the daemon's figures in $WORK/metrics.txt; prints the number of customers that differ
# (details to stderr).
compare_table() {
  awk '
    NR==FNR {
      src=""; n=0; nat="";
      for (i=1;i<=NF;i++) { if (src=="" && $i ~ /^src=/) src=substr($i,5); if ($i ~ /^dport=/ && ++n==2) nat=substr($i,7) }
      if (src !~ /^10\.77\./) next
      open[src]++
      if (nat != "" && nat != "0" && !((src,nat) in seen)) { seen[src,nat]=1; ports[src]++ }
      next
    }
    /^cgnat_customer_active_connections_total\{.*customer_ip="10\.77\./ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); got[ip]=$NF }
    /^cgnat_customer_unique_ports_in_use_total\{.*customer_ip="10\.77\./ { match($0,/customer_ip="[^"]*"/); ip=substr($0,RSTART+13,RLENGTH-14); gotp[ip]=$NF }
    END {
      bad=0
      for (ip in open) if (got[ip] != open[ip] || gotp[ip] != ports[ip]+0) {
        if (bad++ < 5) printf "  %s table %d/%d daemon %s/%s\n", ip, open[ip], ports[ip], got[ip], gotp[ip] > "/dev/stderr"
      }
      for (ip in got) if (!(ip in open) && (got[ip] != 0 || gotp[ip] != 0)) {
        if (bad++ < 5) printf "  %s not in the table, daemon %s/%s\n", ip, got[ip], gotp[ip] > "/dev/stderr"
      }
      print bad
    }' "$WORK/table.txt" "$WORK/metrics.txt"
}

# The table sorted without its timers (they tick): what a customer holds.
table_now() { ip netns exec "$N" conntrack -L 2>/dev/null | sed 's/^\([a-z0-9]* *[0-9]*\) [0-9]* /\1 /' | sort; }

# One check: the table must hold still across the daemon's settling (a dump also ends
# entries whose timeout has passed, and their destroy events must be in), then every
# customer is compared. Prints the number of customers that differ.
exact_check() {
  local bad=""
  for _ in 1 2 3 4 5 6; do
    table_now > "$WORK/table0.txt"
    settle
    table_now > "$WORK/table.txt"
    if cmp -s "$WORK/table0.txt" "$WORK/table.txt"; then
      compare_table 2>"$WORK/mismatch.txt"
      return
    fi
    sleep 1
  done
  echo "unsettled"
}

# Waits until the daemon's figures stop changing (its queue drained, the kernel's
# late destroy events in).
settle() {
  local prev="" now
  for _ in $(seq 120); do
    sleep 0.5
    scrape > "$WORK/metrics.txt"
    now=$(awk '/^cgnat_customer_(active_connections|unique_ports_in_use)_total\{/{s+=$NF} /^portwarden_event_processing_rate/{e+=$NF} END{print s+0, e+0}' "$WORK/metrics.txt")
    [ "$now" = "$prev" ] && return
    prev=$now
  done
}

run_load() {
  local load_args=(--dst "203.0.113.2:8080" --rate "$RATE" --seconds "$SECONDS_")
  [ -n "$PORTS" ] && load_args+=(--ports "$PORTS")
  case "$LOAD" in
    tcp) ip netns exec "$C" "$GEN" tcp "${load_args[@]}" ;;
    udp) load_args[1]="203.0.113.2:8081"; ip netns exec "$C" "$GEN" udp "${load_args[@]}" ;;
    syn)
      local count=$((${RATE%.*} > 0 ? ${RATE%.*} * ${SECONDS_%.*} : 20000))
      ip netns exec "$C" "$GEN" syn --src 10.77.0.9 --dst 203.0.113.2:9 --count "$count" --rate "$RATE" ;;
  esac
}

printf "%-14s %9s %6s %7s %8s %9s %12s %12s %6s %6s %s\n" mode flows/s new/f upd/f destr/f cpu_ms/1k softirq_ms/1k ratio_none lost drops exact
for rep in $(seq "$REPS"); do
NONE_RATE=""
for mode in $MODES; do
  stop_all
  ctmask=0
  case "$mode" in *-ctmask) ctmask=1 ;; esac
  topology_up "$ctmask"
  sleep 0.3
  PID=""
  if [ -n "$LATE" ]; then
    # The daemon (or subscriber) starts into a running load: its first dump meets
    # events of flows already open.
    Q0=$(softirq)
    run_load > "$WORK/load.txt" &
    LOADPID=$!
    sleep "$LATE"
  fi
  case "$mode" in
    daemon|daemon-ctmask) start_daemon true; PID=$DPID ;;
    daemon-noupd) start_daemon false; PID=$DPID ;;
    daemon-ref) start_daemon true "${REF_BIN:?daemon-ref needs REF_BIN}"; PID=$DPID ;;
    daemon-ref-noupd) start_daemon false "${REF_BIN:?daemon-ref-noupd needs REF_BIN}"; PID=$DPID ;;
    daemon-journal) start_daemon true "$BIN" true; PID=$DPID ;;
    sub|sub-ctmask) ip netns exec "$N" "${PIN[@]}" "$SUB" > "$WORK/sub.txt" & SPID=$!; PID=$SPID; sleep 0.2 ;;
    sub-noupd) ip netns exec "$N" "${PIN[@]}" "$SUB" --no-updates > "$WORK/sub.txt" & SPID=$!; PID=$SPID; sleep 0.2 ;;
    none|none-ctmask) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  # TRACE=1: every event the kernel sends, in the order a subscriber receives them.
  if [ -n "${TRACE:-}" ]; then ip netns exec "$N" "$SUB" --print > "$WORK/trace.txt" & TRPID=$!; fi
  P0=0; [ -n "$PID" ] && P0=$(cpu_of "$PID")
  [ -n "$DPID" ] && threads_ns "$DPID" > "$WORK/threads0.txt"
  # PERF=1: where the subscriber's time goes during the load (perf report afterwards).
  # SYSCALLS=1: the subscriber's system calls and context switches per flow.
  if [ -n "${SYSCALLS:-}" ] && [ -n "$PID" ]; then perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$PID" -o "$WORK/stat-$mode.txt" 2>/dev/null & STATPID=$!; fi
  if [ -n "${PERF:-}" ] && [ -n "$PID" ]; then perf record -q -F 1999 -g -p "$PID" -o "$WORK/perf-$mode.data" 2>/dev/null & PERFPID=$!; fi
  if [ -z "$LATE" ]; then
    Q0=$(softirq)
    run_load > "$WORK/load.txt" &
    LOADPID=$!
  fi
  CHECKS_BAD=""
  if [ "$CHECKS" -gt 0 ] && [ -n "$DPID" ]; then
    # Checks during the load: the clients are paused (the table then holds still:
    # nothing expires with TIME_WAIT at its default) and compared with the daemon.
    for _ in $(seq "$CHECKS"); do
      sleep "$(awk -v s="$SECONDS_" -v k="$CHECKS" 'BEGIN{print s/(k+1)}')"
      kill -STOP $(ip netns pids "$C") 2>/dev/null || true
      sleep 0.3
      CHECKS_BAD="$CHECKS_BAD$(exact_check) "
      kill -CONT $(ip netns pids "$C") 2>/dev/null || true
    done
  fi
  wait "$LOADPID"
  if [ -n "${STATPID:-}" ]; then
    kill -INT "$STATPID"; wait "$STATPID" 2>/dev/null || true; STATPID=""
    awk -F, -v f="$(sed -n 's/.*flows=\([0-9]*\).*/\1/p' "$WORK/load.txt")" '$3 ~ /sys_enter|context/ { printf "  %s per flow: %.2f\n", $3, $1 / f }' "$WORK/stat-$mode.txt"
  fi
  if [ -n "${PERFPID:-}" ]; then
    kill -INT "$PERFPID"; wait "$PERFPID" 2>/dev/null || true; PERFPID=""
    perf report -i "$WORK/perf-$mode.data" --no-children --sort symbol --percent-limit 1 --stdio 2>/dev/null |
      grep -E "^ +[0-9]" > "$WORK/perf-$mode.txt" || true
  fi
  Q1=$(softirq)
  [ -n "${TRACE:-}" ] && { sleep 5; kill -TERM "$TRPID"; wait "$TRPID" || true; }
  FLOWS=$(sed -n 's/.*flows=\([0-9]*\).*/\1/p' "$WORK/load.txt")
  FPS=$(sed -n 's/.*flows_per_second=\([0-9]*\).*/\1/p' "$WORK/load.txt")
  FAILED=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' "$WORK/load.txt")
  NEWF=- UPDF=- DSTF=- LOST=- DROPS=- EXACT=- CPU=-
  if [ -n "$DPID" ]; then
    # UDP entries time out 4 s after their last packet; a dump evicts expired entries.
    [ "$LOAD" = udp ] && { sleep 6; ip netns exec "$N" conntrack -C >/dev/null; ip netns exec "$N" conntrack -L >/dev/null 2>&1 || true; }
    settle
    P1=$(cpu_of "$PID")
    threads_ns "$DPID" > "$WORK/threads1.txt"
    BAD=$(exact_check)
    EXACT=$([ "$BAD" = 0 ] && echo yes || echo "no($BAD)")
    [ -n "$CHECKS_BAD" ] && EXACT="$EXACT,paused:$CHECKS_BAD"
    NEWF=$(metric portwarden_event_processing_rate 'event_type="new"')
    UPDF=$(metric portwarden_event_processing_rate 'event_type="update"')
    DSTF=$(metric portwarden_event_processing_rate 'event_type="delete"')
    LOST=$(metric portwarden_netlink_errors_total 'error_type="listen"')
    DROPS=$(metric portwarden_events_dropped_total '')
  elif [ -n "$SPID" ]; then
    P1=$(cpu_of "$PID")
    kill -TERM "$SPID"; wait "$SPID" || true; SPID=""
    NEWF=$(sed -n 's/.* new=\([0-9]*\).*/\1/p' "$WORK/sub.txt")
    UPDF=$(sed -n 's/.* update=\([0-9]*\).*/\1/p' "$WORK/sub.txt")
    DSTF=$(sed -n 's/.* destroy=\([0-9]*\).*/\1/p' "$WORK/sub.txt")
    LOST=$(sed -n 's/.* lost=\([0-9]*\).*/\1/p' "$WORK/sub.txt")
  fi
  [ -z "$NONE_RATE" ] && [ "${mode%-ctmask}" = none ] && NONE_RATE=$FPS
  awk -v mode="$mode" -v fps="$FPS" -v flows="$FLOWS" -v failed="$FAILED" -v n="$NEWF" -v u="$UPDF" -v d="$DSTF" \
      -v p0="$P0" -v p1="${P1:-0}" -v pid="$PID" -v q0="$Q0" -v q1="$Q1" -v t="$TICK" -v none="$NONE_RATE" \
      -v lost="$LOST" -v drops="$DROPS" -v exact="$EXACT" 'BEGIN {
    f = flows > 0 ? flows : 1
    nf = n == "-" ? "-" : sprintf("%.2f", n / f); uf = u == "-" ? "-" : sprintf("%.2f", u / f); df = d == "-" ? "-" : sprintf("%.2f", d / f)
    cpu = pid == "" ? "-" : sprintf("%.1f", (p1 - p0) / t * 1000 / f * 1000)
    sirq = sprintf("%.1f", (q1 - q0) / t * 1000 / f * 1000)
    ratio = none > 0 ? sprintf("%.2f", fps / none) : "-"
    printf "%-14s %9d %6s %7s %8s %9s %12s %12s %6s %6s %s\n", mode, fps, nf, uf, df, cpu, sirq, ratio, lost, drops, exact
  }' | tee -a "$WORK/rows.txt"
  [ "$FAILED" -gt 0 ] && echo "  ($FAILED flows failed)"
  if [ -n "$DPID" ]; then
    # The daemon's CPU by thread (the scheduler's exact run times), ms per 1,000 flows.
    awk -v mode="$mode" -v flows="$FLOWS" 'NR == FNR { a[$1] = $2; next }
      { ms = ($2 - a[$1]) / 1e6 * 1000 / (flows > 0 ? flows : 1); if (ms >= 0.05) printf "%s %s %.2f\n", mode, $1, ms }' \
      "$WORK/threads0.txt" "$WORK/threads1.txt" | sort -k3 -rn | tee -a "$WORK/thread_rows.txt" |
      awk '{ line = line " " $2 "=" $3 } END { if (line != "") print "  cpu_ms/1k by thread:" line }'
  fi
  [ -s "$WORK/mismatch.txt" ] && [ "$EXACT" != yes ] && cat "$WORK/mismatch.txt"
  [ -n "$DPID" ] && grep -E "level=(error|warning)|Reconciled" "$WORK/daemon.log" | head -5 || true
done
done
if [ "$REPS" -gt 1 ]; then
  echo "medians of $REPS rounds:"
  for mode in $MODES; do
    awk -v m="$mode" '$1 == m' "$WORK/rows.txt" | awk '
      function med(col,   n, i, j, t, v) {
        n = 0
        for (i = 1; i <= NR; i++) if (row[i, col] != "-") v[++n] = row[i, col] + 0
        if (n == 0) return "-"
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      }
      { for (c = 1; c <= NF; c++) row[NR, c] = $c; mode = $1 }
      END { printf "%-14s %9d %6s %7s %8s %9s %12s %12s\n", mode, med(2), med(3), med(4), med(5), med(6), med(7), med(8) }'
  done
  [ -s "$WORK/thread_rows.txt" ] && echo "medians by thread, cpu_ms/1k:"
  for mode in $MODES; do
    [ -s "$WORK/thread_rows.txt" ] || break
    awk -v m="$mode" '$1 == m { v[$2] = v[$2] " " $3 } END {
      for (t in v) {
        n = split(substr(v[t], 2), x, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] + 0 < x[i] + 0) { y = x[i]; x[i] = x[j]; x[j] = y }
        line = line " " t "=" (n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2)
      }
      if (line != "") printf "%-14s%s\n", m, line }' "$WORK/thread_rows.txt"
  done
fi
