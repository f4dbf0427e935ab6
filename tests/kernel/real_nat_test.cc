// Real packets through a real NAT. The test's own network namespace is the gateway:
// a client namespace (200 inside addresses, 10.77.0.0/24 made local) and a server
// namespace hang off it by veth pairs, and an nftables source NAT translates to
// 198.51.100.1-4. The daemon follows the gateway's table while real sockets make short
// TCP exchanges (with source ports reused while the NAT still holds the tuple in
// TIME_WAIT), UDP request/answer pairs, a half-open SYN flood and pings. After each
// load every customer's connections and ports must equal the gateway's table, and the
// events by type must be what such traffic brings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/daemon.h"
#include "support/exposition.h"
#include "support/net.h"
#include "support/shell.h"

namespace portwarden::testing {
bool InOwnNetworkNamespace();
}

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using testing::Shell;

// Per customer: open flows and distinct NAT ports in the gateway's table (inside
// addresses 10.77.*; ICMP has no port).
std::map<std::string, std::pair<int, std::set<std::string>>> GatewayTable() {
  std::map<std::string, std::pair<int, std::set<std::string>>> t;
  std::istringstream in(Shell("sh -c 'conntrack -L 2>/dev/null'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, src, nat;
    int dports = 0;
    while (words >> w) {
      if (src.empty() && w.rfind("src=", 0) == 0) src = w.substr(4);
      if (w.rfind("dport=", 0) == 0 && ++dports == 2) nat = w.substr(6);
    }
    if (src.rfind("10.77.", 0) != 0) continue;
    auto& h = t[src];
    ++h.first;
    if (!nat.empty()) h.second.insert(nat);
  }
  return t;
}

double Counter(const std::string& text, const std::string& head) {
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return 0;
  const size_t sp = text.find(' ', at + 1 + head.size());
  return std::stod(text.substr(sp + 1, text.find('\n', sp) - sp - 1));
}

class RealNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InOwnNetworkNamespace()) GTEST_SKIP() << "needs root for network namespaces";
    const std::string id = std::to_string(::getpid());
    udp_timeouts_ =
        Shell("sysctl -n net.netfilter.nf_conntrack_udp_timeout net.netfilter.nf_conntrack_udp_timeout_stream");
    client_ = "pwc" + id;
    server_ = "pws" + id;
    const std::string script =
        "set -e\n"
        "ip netns add " +
        client_ + "\nip netns add " + server_ +
        "\n"
        "ip -n " +
        client_ + " link set lo up\nip -n " + server_ +
        " link set lo up\n"
        "ip link add n0 type veth peer name c0 netns " +
        client_ +
        "\n"
        "ip link add n1 type veth peer name s0 netns " +
        server_ +
        "\n"
        "ip addr add 10.0.1.1/30 dev n0\nip addr add 192.0.2.1/24 dev n1\n"
        "ip link set n0 up\nip link set n1 up\n"
        "ip -n " +
        client_ + " addr add 10.0.1.2/30 dev c0\nip -n " + client_ +
        " link set c0 up\n"
        "ip -n " +
        client_ +
        " route add local 10.77.0.0/24 dev lo\n"
        "ip -n " +
        client_ +
        " route add default via 10.0.1.1\n"
        "ip -n " +
        server_ + " addr add 192.0.2.2/24 dev s0\nip -n " + server_ +
        " addr add 203.0.113.2/32 dev s0\n"
        "ip -n " +
        server_ + " link set s0 up\nip -n " + server_ +
        " route add 198.51.100.0/24 via 192.0.2.1\n"
        "ip route add 10.77.0.0/24 via 10.0.1.2\nip route add 203.0.113.0/24 via 192.0.2.2\n"
        "sysctl -q -w net.ipv4.ip_forward=1\n"
        // UDP entries end by timing out within the test (put back in TearDown).
        "sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=3 net.netfilter.nf_conntrack_udp_timeout_stream=3\n"
        "ip netns exec " +
        server_ +
        " sysctl -q -w net.ipv4.tcp_max_tw_buckets=0\n"
        "nft -f - <<'NFT'\n"
        "table ip pwtest_nat {\n"
        "  chain post {\n"
        "    type nat hook postrouting priority srcnat; oifname \"n1\" snat to 198.51.100.1-198.51.100.4\n"
        "  }\n"
        "}\n"
        // The daemon's scrapes over loopback are no flows of the customers'.
        "table inet pwtest_raw {\n"
        "  chain pre {\n"
        "    type filter hook prerouting priority raw; iif lo notrack\n"
        "  }\n"
        "  chain out {\n"
        "    type filter hook output priority raw; oif lo notrack\n"
        "  }\n"
        "}\n"
        "NFT\n"
        "ip netns exec " +
        server_ +
        " nft -f - <<'NFT'\n"
        "table inet sink {\n"
        "  chain in {\n"
        "    type filter hook input priority 0; tcp dport 9 drop\n"
        "  }\n"
        "}\n"
        "NFT\n";
    std::ofstream(Dir() + "/up.sh") << script;
    const std::string out = Shell("sh " + Dir() + "/up.sh");
    ASSERT_EQ(Shell("ip -n " + server_ + " addr show s0 | grep -c 203.0.113.2"), "1\n") << out;
    Shell("conntrack -F");
    server_proc_ = std::make_unique<testing::Daemon>(
        "/usr/bin/ip",
        std::vector<std::string>{"netns", "exec", server_, RT_GEN_BINARY, "serve", "203.0.113.2", "8080", "8081"});
    port_ = testing::FreePort();
    std::ofstream(Dir() + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << port_ << "\"}\n";
    daemon_ =
        std::make_unique<testing::Daemon>(PORTWARDEN_BINARY, std::vector<std::string>{"-config", Dir() + "/c.yaml"});
    ASSERT_GE(daemon_->WaitForLine("Initial dump complete", 10s), 0) << daemon_->Stderr();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(35s);
    }
    if (server_proc_) {
      server_proc_->Signal(SIGTERM);
      server_proc_->Wait(5s);
    }
    if (!client_.empty()) {
      Shell("ip netns del " + client_ + "; ip netns del " + server_ +
            "; nft delete table ip pwtest_nat; nft delete table inet pwtest_raw");
      std::istringstream old(udp_timeouts_);
      std::string unreplied, stream;
      if (old >> unreplied >> stream) {
        Shell("sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=" + unreplied +
              " net.netfilter.nf_conntrack_udp_timeout_stream=" + stream);
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& Dir() {
    if (dir_.empty()) dir_ = testing::TestDir("pw_realnat_");
    return dir_;
  }
  std::string Scrape() {
    testing::TcpClient c("127.0.0.1", port_);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(10s));
  }
  // Runs a load in the client namespace; returns what the generator printed.
  std::string Load(const std::string& args) {
    return Shell("ip netns exec " + client_ + " " + RT_GEN_BINARY + " " + args);
  }
  // The differences between the daemon's figures and the gateway's table once both
  // hold still (the table read twice around a scrape, the same both times); empty
  // when every customer is exact.
  std::string Differences() {
    std::string diff = "the table did not hold still";
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto before = GatewayTable();
      std::this_thread::sleep_for(300ms);
      const std::string text = Scrape();
      if (GatewayTable() != before) continue;
      auto conns = testing::CustomerSeries(text, "cgnat_customer_active_connections_total");
      auto ports = testing::CustomerSeries(text, "cgnat_customer_unique_ports_in_use_total");
      std::ostringstream d;
      for (const auto& [ip, h] : before) {
        if (conns[ip] != std::to_string(h.first) || ports[ip] != std::to_string(h.second.size())) {
          d << ip << ": table " << h.first << "/" << h.second.size() << ", daemon " << conns[ip] << "/" << ports[ip]
            << "\n";
        }
      }
      for (const auto& [ip, v] : conns) {
        if (ip.rfind("10.77.", 0) == 0 && !before.count(ip) && (v != "0" || ports[ip] != "0")) {
          d << ip << ": not in the table, daemon " << v << "\n";
        }
      }
      diff = d.str();
      if (diff.empty()) return diff;
    }
    return diff;
  }
  std::string client_, server_, dir_, udp_timeouts_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::Daemon> server_proc_, daemon_;
};

TEST_F(RealNatTest, FiguresEqualTheGatewaysTableAndEventsComeByType) {
  const auto events = [&](const char* type) {
    return Counter(Scrape(), std::string("portwarden_event_processing_rate{event_type=\"") + type + "\"");
  };
  // Short TCP exchanges: 20 addresses x 5 source ports, 600 flows, so each tuple comes
  // back five times while the NAT holds its last incarnation in TIME_WAIT (which the
  // kernel ends, then makes a new entry for the same tuple, often with the same id).
  const std::string tcp = Load("tcp --dst 203.0.113.2:8080 --srcs 20 --ports 30000-30004 --rate 300 --seconds 2");
  ASSERT_NE(tcp.find("flows=600 failed=0"), std::string::npos) << tcp;
  EXPECT_EQ(Differences(), "") << "after short TCP exchanges";
  const double n = events("new"), u = events("update"), d = events("delete");
  EXPECT_EQ(n, 600);
  EXPECT_EQ(d, 500);  // every reuse ended the tuple's TIME_WAIT entry
  // SYN_RECV, ESTABLISHED, FIN_WAIT, LAST_ACK, TIME_WAIT: about five a flow (two
  // states may be reported together, a retransmission may bring one more).
  EXPECT_GE(u, 4 * 600);
  EXPECT_LE(u, 6 * 600);

  // UDP request/answer pairs: new and one update each, then they time out (3 s here).
  // Each from a source port of its own: a port the kernel handed out again while the
  // NAT still held its entry would be one flow, not two.
  const std::string udp = Load("udp --dst 203.0.113.2:8081 --srcs 20 --ports 31000-31014 --rate 300 --seconds 1");
  ASSERT_NE(udp.find("flows=300 failed=0"), std::string::npos) << udp;
  EXPECT_EQ(Differences(), "") << "after UDP pairs";
  EXPECT_EQ(events("new"), n + 300);
  EXPECT_EQ(events("update"), u + 300);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Differences(), "") << "after the UDP flows timed out";
  EXPECT_EQ(events("delete"), d + 300);

  // A half-open SYN flood from one customer: nothing answers, so the NAT holds each
  // translation in SYN_SENT.
  const std::string syn = Load("syn --src 10.77.0.99 --dst 203.0.113.2:9 --count 1000 --rate 1000");
  ASSERT_NE(syn.find("flows=1000"), std::string::npos) << syn;
  EXPECT_EQ(Differences(), "") << "after a SYN flood";
  EXPECT_EQ(testing::CustomerSeries(Scrape(), "cgnat_customer_active_connections_total")["10.77.0.99"], "1000");

  // Pings, each with an identifier of its own: tracked without a port.
  const std::string ping = Load("ping --src 10.77.0.50 --dst 203.0.113.2:0 --count 3");
  ASSERT_NE(ping.find("flows=3 failed=0"), std::string::npos) << ping;
  EXPECT_EQ(Differences(), "") << "after pings";
  EXPECT_EQ(testing::CustomerSeries(Scrape(), "cgnat_customer_active_connections_total")["10.77.0.50"], "3");
  EXPECT_EQ(testing::CustomerSeries(Scrape(), "cgnat_customer_unique_ports_in_use_total")["10.77.0.50"], "0");
  EXPECT_EQ(Counter(Scrape(), "portwarden_events_dropped_total"), 0);
  EXPECT_EQ(daemon_->CountLines("level=error"), 0) << daemon_->Stderr();
}

}  // namespace
}  // namespace portwarden
