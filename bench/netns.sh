# Sourced by the load scripts: a network namespace of their own, loopback up and
# conntrack events on, so the daemon in it sees only the script's flows.
netns_up() {
  ip netns add "$1"
  ip netns exec "$1" ip link set lo up
  ip netns exec "$1" sysctl -q -w net.netfilter.nf_conntrack_events=1
}
