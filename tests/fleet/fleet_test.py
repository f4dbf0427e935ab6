#!/usr/bin/env python3
"""A fleet of three gateways into a long-term store, with real parts only.

Three daemons, each in a network namespace of its own with its own conntrack table
(1,000 / 2,000 / 5,000 customers, 8 flows each, some at or near their limit), are
scraped every second by Debian's Prometheus with the shipped rules, which writes
everything to Debian's VictoriaMetrics over remote write. Prometheus and
VictoriaMetrics run in a fourth namespace joined to the gateways by a bridge. The
answers of VictoriaMetrics' Prometheus-compatible API must give, per gateway, the
recorded sums equal to that namespace's conntrack table, the utilisation
distribution, and for the budgeted gateway only the customers its budget chooses.

usage: fleet_test.py PORTWARDEN CT_LOAD SOURCE_DIR   (as root)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

PORTWARDEN, CT_LOAD, SOURCE = sys.argv[1:4]
TAG = "pwf%d" % os.getpid()
HUB = TAG + "-hub"
PORTS = 8  # flows (and NAT ports) per customer
# name, customers, budget (None: every customer)
GATEWAYS = [("gw-1", 1000, None), ("gw-2", 2000, None), ("gw-3", 5000, (1000, 0.85, 10))]
# Customer c is 10.0.(c>>8).(c&255) (the load generator's numbering). The first 256
# hold their whole block (8 of 8), the next 256 are at 8/9, the rest at 8/64.
LIMITS = """customers:
  full: {ip_range: 10.0.0.0/24, pba_limit: 8}
  near: {ip_range: 10.0.1.0/24, pba_limit: 9}
  r2: {ip_range: 10.0.2.0/23, pba_limit: 64}
  r4: {ip_range: 10.0.4.0/22, pba_limit: 64}
  r8: {ip_range: 10.0.8.0/21, pba_limit: 64}
  r16: {ip_range: 10.0.16.0/20, pba_limit: 64}
"""


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def ns(name):
    return ["ip", "netns", "exec", name]


def customer_ip(c):
    return "10.0.%d.%d" % (c >> 8, c & 255)


class Fleet:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pw_fleet_")
        self.procs = []
        self.namespaces = []

    def netns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh(*ns(name), "ip", "link", "set", "lo", "up")

    def up(self):
        self.netns(HUB)
        sh(*ns(HUB), "ip", "link", "add", "br0", "type", "bridge")
        sh(*ns(HUB), "ip", "addr", "add", "10.250.0.1/24", "dev", "br0")
        sh(*ns(HUB), "ip", "link", "set", "br0", "up")
        for i, (gw, customers, _) in enumerate(GATEWAYS, 1):
            name = "%s-%s" % (TAG, gw)
            self.netns(name)
            sh(*ns(name), "sysctl", "-q", "-w", "net.netfilter.nf_conntrack_events=1")
            sh(*ns(HUB), "ip", "link", "add", "p%d" % i, "type", "veth", "peer", "name", "eth0", "netns", name)
            sh(*ns(HUB), "ip", "link", "set", "p%d" % i, "master", "br0", "up")
            sh(*ns(name), "ip", "addr", "add", "10.250.0.1%d/24" % i, "dev", "eth0")
            sh(*ns(name), "ip", "link", "set", "eth0", "up")
            # The scrapes themselves stay out of the table the daemon accounts.
            rules = ("table inet pwf { chain pre { type filter hook prerouting priority -300; tcp dport 9100 notrack; };"
                     " chain out { type filter hook output priority -300; tcp sport 9100 notrack; }; }")
            subprocess.run(ns(name) + ["nft", "-f", "-"], input=rules, text=True, check=True)
            sh(*ns(name), CT_LOAD, "--customers", str(customers), "--ports", str(PORTS), "--rounds", "1",
               "--keep", "--rate", "0")

    def start(self, cmd, log):
        out = open(os.path.join(self.dir, log), "w")
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append((p, log))
        return p

    def daemons(self):
        for i, (gw, _, budget) in enumerate(GATEWAYS, 1):
            series = ""
            if budget:
                series = ", customer_series: {max_customers: %d, min_utilization: %s, top: %d}" % budget
            path = os.path.join(self.dir, gw + ".yaml")
            with open(path, "w") as f:
                f.write('gateway: %s\nprometheus: {listen_address: "10.250.0.1%d:9100"%s}\n%s' % (gw, i, series, LIMITS))
            self.start(ns("%s-%s" % (TAG, gw)) + [PORTWARDEN, "-config", path], gw + ".log")

    def store(self):
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n")
            f.write("rule_files: ['%s/deploy/alerts.yml', '%s/deploy/recording.yml']\n" % (SOURCE, SOURCE))
            f.write("scrape_configs:\n  - job_name: portwarden\n    honor_labels: true\n    static_configs:\n")
            for i, (gw, _, _) in enumerate(GATEWAYS, 1):
                f.write("      - {targets: ['10.250.0.1%d:9100'], labels: {gateway: %s}}\n" % (i, gw))
            f.write("remote_write:\n  - url: http://127.0.0.1:8428/api/v1/write\n"
                    "    queue_config: {batch_send_deadline: 1s}\n")
        self.start(ns(HUB) + ["victoria-metrics", "-storageDataPath=" + os.path.join(self.dir, "vm"),
                              "-httpListenAddr=127.0.0.1:8428", "-retentionPeriod=1d",
                              "-search.latencyOffset=0s", "-loggerLevel=ERROR"], "vm.log")
        self.start(ns(HUB) + ["prometheus", "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
                              "--storage.tsdb.path=" + os.path.join(self.dir, "tsdb"),
                              "--web.listen-address=127.0.0.1:9090", "--log.level=warn"], "prometheus.log")

    def query(self, promql):
        url = "http://127.0.0.1:8428/api/v1/query?query=" + urllib.parse.quote(promql)
        out = subprocess.run(ns(HUB) + ["curl", "-s", "--max-time", "5", url], capture_output=True, text=True).stdout
        try:
            body = json.loads(out)
        except ValueError:
            return []
        return body.get("data", {}).get("result", []) if body.get("status") == "success" else []

    def by_gateway(self, promql):
        return {r["metric"].get("gateway"): float(r["value"][1]) for r in self.query(promql)}

    def down(self):
        for p, _ in self.procs:
            if p.poll() is None:
                p.terminate()
        for p, _ in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def logs(self):
        for _, log in self.procs:
            with open(os.path.join(self.dir, log)) as f:
                tail = f.read()[-3000:]
            print("---- %s\n%s" % (log, tail))


def eventually(what, pred, limit):
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        ok, last = pred()
        if ok:
            return True
        time.sleep(0.5)
    print("FAIL: %s: %s" % (what, last))
    return False


def main():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 77
    fleet = Fleet()
    failures = []
    try:
        fleet.up()
        # The truth: each namespace's own table.
        truth = {}
        for gw, customers, _ in GATEWAYS:
            count = int(sh(*ns("%s-%s" % (TAG, gw)), "sh", "-c", "conntrack -C").strip())
            if count != customers * PORTS:
                failures.append("%s: the table holds %d flows, not %d" % (gw, count, customers * PORTS))
            truth[gw] = count
        fleet.store()
        started = time.monotonic()
        fleet.daemons()

        def sums():
            ports = fleet.by_gateway("gateway:cgnat_customer_unique_ports_in_use:sum")
            conns = fleet.by_gateway("gateway:cgnat_customer_active_connections:sum")
            return all(ports.get(g) == truth[g] and conns.get(g) == truth[g] for g in truth), (ports, conns, truth)

        if eventually("per-gateway sums equal each conntrack table", sums, 120):
            print("fleet: VictoriaMetrics answered every gateway's sums %.1f s after the daemons started"
                  % (time.monotonic() - started))
        else:
            failures.append("sums")

        # The distribution per gateway, from the recorded buckets.
        for gw, customers, _ in GATEWAYS:
            rest = customers - 512
            want = {"0.5": rest, "0.7": rest, "0.8": rest, "0.9": rest + 256, "0.95": rest + 256, "1": customers,
                    "+Inf": customers}

            def buckets(gw=gw, want=want):
                got = {r["metric"]["le"]: float(r["value"][1])
                       for r in fleet.query('gateway:cgnat_customers_port_utilization_bucket:sum{gateway="%s"}' % gw)}
                return got == {k: float(v) for k, v in want.items()}, got

            if not eventually(gw + " utilisation buckets", buckets, 30):
                failures.append(gw + " buckets")
            for promql, want_value in (("gateway:cgnat_customers_at_limit:count", 256),
                                       ("gateway:cgnat_customers:count", customers),
                                       ("gateway:cgnat_customers_above_90pct:count", 256)):
                if not eventually("%s %s" % (gw, promql),
                                  lambda: ((lambda v: (v == want_value, v))(fleet.by_gateway(promql).get(gw))), 30):
                    failures.append("%s %s" % (gw, promql))

        # Per-customer series: every customer of the unbudgeted gateways, only the
        # chosen ones of the budgeted gateway (at or above 0.85, then the top 10 of the
        # others by key, all at the same utilisation).
        for gw, customers, budget in GATEWAYS:
            ips = {customer_ip(c) for c in range(customers)}
            if budget:
                chosen = {customer_ip(c) for c in range(512)}
                chosen |= set(sorted(ips - chosen)[:budget[2]])
                ips = chosen

            def series(gw=gw, ips=ips):
                got = {r["metric"]["customer_ip"]
                       for r in fleet.query('cgnat_customer_active_connections_total{gateway="%s"}' % gw)}
                return got == ips, "%d series, %d wanted, %d unwanted, e.g. %s" % (
                    len(got), len(ips), len(got - ips), sorted(got - ips)[:3])

            if not eventually(gw + " per-customer series", series, 30):
                failures.append(gw + " series")
        exported = fleet.by_gateway("cgnat_customers_exported")
        if exported.get("gw-3") != 522:
            failures.append("gw-3 exports %s customers, not 522" % exported.get("gw-3"))
        # The daemon's own gateway label, not doubled into exported_gateway.
        if fleet.query("count(cgnat_gateway_connections{exported_gateway!=''})"):
            failures.append("exported_gateway labels in the store")
    finally:
        fleet.down()
        if failures:
            fleet.logs()
        shutil.rmtree(fleet.dir, ignore_errors=True)
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("fleet test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
