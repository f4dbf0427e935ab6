#!/usr/bin/env bash
# Rebuilds the seed corpora in tests/fuzz/corpus: conntrack and rtnetlink datagrams
# captured from the kernel in a throw-away network namespace (needs root), VPP API
# frames as the fake VPP writes them, configuration files, stored records and target
# lists. The corpora are checked in; run this only to refresh the seeds.
set -euo pipefail
cd "$(dirname "$0")"
ns=pwfuzz$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
# Seeds are rewritten in place; inputs that once found a fault stay.
mkdir -p corpus/{conntrack,rtnl,config,record,vpp,policy}

ip netns exec "$ns" python3 - <<'PY'
import os, socket, subprocess, time
def sh(c): subprocess.run(c, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sh("ip link set lo up; sysctl -q -w net.netfilter.nf_conntrack_events=1")
# Conntrack: the new, update and destroy groups (1, 2, 3).
ct = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
ct.bind((0, 0b111))
for i, (proto, extra) in enumerate([("tcp", "--state ESTABLISHED"), ("udp", ""), ("tcp", "--state SYN_SENT")]):
    sh(f"conntrack -I -p {proto} -s 10.0.0.{i+5} -d 8.8.8.8 --sport {1234+i} --dport 443 {extra} -t 60 "
       f"-r 8.8.8.8 -q 100.64.0.1 --reply-port-src 443 --reply-port-dst {40001+i} -u SEEN_REPLY --src-nat 100.64.0.1:{40001+i}")
sh("conntrack -I -p tcp -s 2001:db8::5 -d 2001:db8:1::1 --sport 1000 --dport 80 --state ESTABLISHED -t 60 "
   "-r 2001:db8:1::1 -q 2001:db8::5 --reply-port-src 80 --reply-port-dst 1000")
sh("conntrack -U -p tcp -s 10.0.0.5 -t 120 || true")
sh("conntrack -F")
def capture(sock, prefix):
    # Every datagram until the socket stays quiet for half a second, one file each.
    sock.settimeout(0.5)
    n = 0
    try:
        while True:
            open(f"{prefix}{n:02d}", "wb").write(sock.recv(65536)); n += 1
    except socket.timeout:
        pass
capture(ct, "corpus/conntrack/event")
# Rtnetlink: links (1), IPv4 (0x10) and IPv6 (0x100) addresses.
rt = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
rt.bind((0, 0x111))
sh("ip link add custs.100 type bridge; ip link set custs.100 up; ip addr add 100.64.5.1/24 dev custs.100;"
   "ip addr add 2001:db8:5::1/64 dev custs.100; ip addr del 100.64.5.1/24 dev custs.100; ip link del custs.100")
capture(rt, "corpus/rtnl/msg")
PY

python3 - <<'PY'
import struct
def frame(body): return struct.pack(">QII", 0, len(body), 0) + body
names = [(15,"sockclnt_create_455fb9c4"),(16,"sockclnt_create_reply_35166268"),(23,"control_ping_51077d14"),
         (24,"control_ping_reply_f6b0b8ca"),(100,"det44_session_dump_e45a3af7"),(101,"det44_session_details_27f3c171")]
table = struct.pack(">HIIiIH", 16, 0, 1, 0, 0x80000001, len(names)) + b"".join(
    struct.pack(">H", i) + n.encode().ljust(64, b"\0") for i, n in names)
details = lambda port: frame(struct.pack(">HIH4sHHBI", 101, 2, 1234, bytes([8,8,8,8]), 443, port, 3, 60))
ping = frame(struct.pack(">HIiII", 24, 2, 0, 0x80000001, 4242))
# First byte: read size - 1; second: frame cap selector.
open("corpus/vpp/dump", "wb").write(b"\x10\x01" + frame(table) + details(40000) + details(40001) + ping)
open("corpus/vpp/empty", "wb").write(b"\xff\x01" + frame(table) + ping)
open("corpus/vpp/split", "wb").write(b"\x00\x00" + frame(table) + details(40000) + ping)
PY

cp ../../deploy/portwarden.yaml corpus/config/example.yaml
cat > corpus/config/small.yaml <<'YAML'
gateway: gw-1
customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}, b: {ip_range: "2001:db8::/32", pba_limit: 64}}
customer_identification: {method: auto, interface_pattern: "^custs\\.(\\d+)$"}
vlan_customers: {v: {pattern: "custs.1*", pba_limit: 10}}
http_auth: {enabled: true, username: u, password: p, allowed_cidrs: [127.0.0.0/8]}
performance: {num_shards: 8, event_buffer_size: 1000, max_customers: 1000, customer_ttl: 1h, resync_interval: 0s}
YAML
cat > corpus/config/vpp.yaml <<'YAML'
gateway: gw-1
source: vpp-det44
vpp: {api_socket: /run/vpp/api.sock, poll_interval: 5s, portplan_url: "http://127.0.0.1:9", portplan_token: t, node_name: edge 1}
YAML
printf '%s\n' '{"ip":"100.64.0.1","address_family":"ipv4","hwm_overall":12,"exhaustion_count":3,"last_exhaustion":"2026-12-15T10:00:00.5Z","last_seen":"2026-12-15T10:01:00Z","pba_limit":100}' > corpus/record/v4
printf '%s\n' '{"ip":"2001:db8::1","address_family":"ipv6","hwm_overall":0,"exhaustion_count":0,"last_exhaustion":"0001-01-01T00:00:00Z","last_seen":"2026-12-15T10:01:00+01:00","pba_limit":0}' > corpus/record/v6
printf '%s' '{"targets":[{"inside_addr":"100.64.0.1","ports_per_host":1000},{"Inside_Addr":"2001:db8::1"},{"inside_addr":"x","ports_per_host":5}]}' > corpus/policy/targets
printf '%s' '{}' > corpus/policy/empty
ls corpus/* | head -50
