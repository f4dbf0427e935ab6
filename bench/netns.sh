# Sourced by the load scripts: a network namespace of their own, loopback up and
# conntrack events on, so the daemon in it sees only the script's flows.
netns_up() {
  ip netns add "$1"
  ip netns exec "$1" ip link set lo up
  ip netns exec "$1" sysctl -q -w net.netfilter.nf_conntrack_events=1
}

# The kernel's table must hold every flow of a load (the default maximum is often
# 262,144): raises nf_conntrack_max to $1, and netns_down puts it back.
NETNS_OLD_CT_MAX=""
ct_max_raise() {
  NETNS_OLD_CT_MAX=$(cat /proc/sys/net/netfilter/nf_conntrack_max)
  sysctl -q -w net.netfilter.nf_conntrack_max="$1"
}
# Deletes the namespace $1 and restores what ct_max_raise changed.
netns_down() {
  ip netns del "$1" 2>/dev/null || true
  [ -n "$NETNS_OLD_CT_MAX" ] && sysctl -q -w net.netfilter.nf_conntrack_max="$NETNS_OLD_CT_MAX"
  return 0
}

# The usual end of a bench with one daemon: stops it ($DPID, when set), deletes the
# namespace $NS (restoring nf_conntrack_max) and the work folder $WORK. Set with
# `trap bench_cleanup EXIT`.
bench_cleanup() {
  [ -n "${DPID:-}" ] && kill -TERM "$DPID" 2>/dev/null && wait "$DPID" 2>/dev/null || true
  netns_down "$NS"
  rm -rf "$WORK"
}

# A namespace $1 whose table holds $2 customers x $3 ports of open flows (the host's
# nf_conntrack_max raised to fit; netns_down restores it).
table_up() {
  ct_max_raise $(($2 * $3 + 100000))
  netns_up "$1"
  ip netns exec "$1" build/bench/ct_load --customers "$2" --ports "$3" --rounds 1 --keep --no-ack --rate 0
}

# The scheduler's own run time of each thread of process $1, in nanoseconds, summed by
# thread name ("pw-process 1200000"): exact, where the tick counts of /proc/PID/stat
# charge a whole tick to whoever runs when it fires (a thread woken by a timer, as the
# journal's writer is, can be over- or under-charged by them).
threads_ns() {
  for t in /proc/"$1"/task/*; do
    n=$(sed -E 's/^[0-9]+ \((.*)\) [A-Z] .*$/\1/' "$t/stat" 2>/dev/null | tr ' ' _)
    [ -n "$n" ] && echo "$n $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done | awk 'NF == 2 {s[$1]+=$2} END {for (n in s) print n, s[n]}'
}
