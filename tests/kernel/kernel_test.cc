#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "addrmon/monitor.h"
#include "conntrack/listener.h"
#include "metrics/collector.h"
#include "stats/manager.h"
#include "support/ct_batch.h"
#include "support/daemon.h"
#include "support/exposition.h"
#include "support/net.h"
#include "support/nfdump.h"
#include "support/shell.h"

namespace portwarden::testing {
bool InOwnNetworkNamespace();
}

namespace portwarden {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;
using testing::CtBatch;
using testing::CtEntry;
using testing::V4;

std::string Sh(const std::string& cmd) { return testing::Shell(cmd); }

// Waits until `pred` holds (or `limit` passes: five seconds unless said).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InOwnNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
    Sh("conntrack -F");
  }
  std::vector<std::string> lines_;
  std::mutex mu_;
  core::Logger logger_{[this](std::string_view l) {
                         std::lock_guard lock(mu_);
                         lines_.emplace_back(l);
                       },
                       false};
  int Lines(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(KernelTest, ListenerFollowsTheRealTable) {
  {
    CtBatch b;  // open before the listener starts: seen through the dump
    b.Create({V4(10, 0, 0, 5), V4(8, 8, 8, 8), 1000, 53, V4(100, 64, 0, 1), 40001});
    b.Create({V4(10, 0, 0, 5), V4(8, 8, 4, 4), 1001, 53, V4(100, 64, 0, 1), 40002});
  }
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  mc.logger = &logger_;
  stats::Manager manager(mc);
  conntrack::ListenerOptions o;
  o.config.stats_manager = &manager;
  o.config.logger = &logger_;
  conntrack::Listener listener(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)listener.Start(c); });
  struct Stop {
    core::CancelFunc f;
    ~Stop() { f(); }
  } stop_on_exit{cancel};

  auto conns = [&](const std::string& key) -> int {
    auto r = manager.Find(key);
    return r ? static_cast<int>(r->GetConnectionCount()) : -1;
  };
  ASSERT_TRUE(Eventually([&] { return conns("10.0.0.5") == 2; })) << conns("10.0.0.5");
  EXPECT_TRUE(listener.IsConnected());
  EXPECT_EQ(Lines("Initial dump complete: 2 flows"), 1);
  std::this_thread::sleep_for(50ms);  // the subscription joins its groups

  {
    CtBatch b;
    b.Create({V4(10, 0, 0, 6), V4(1, 1, 1, 1), 2000, 443, V4(100, 64, 0, 2), 41000});
    b.Destroy({V4(10, 0, 0, 5), V4(8, 8, 8, 8), 1000, 53, 0, 0});
  }
  Sh("conntrack -I -p tcp -s 2001:db8::5 -d 2001:db8::1 --sport 4000 --dport 443 --state ESTABLISHED -t 60 "
     "-r 2001:db8::1 -q 2001:db8:ffff::1 --reply-port-src 443 --reply-port-dst 50000 -u SEEN_REPLY");
  Sh("conntrack -I -p icmp -s 10.0.0.7 -d 9.9.9.9 -r 9.9.9.9 -q 100.64.0.3 --icmp-type 8 --icmp-code 0 "
     "--icmp-id 77 -t 30");
  Sh("conntrack -U -p udp -s 10.0.0.6 -t 120");

  ASSERT_TRUE(Eventually([&] {
    return conns("10.0.0.5") == 1 && conns("10.0.0.6") == 1 && conns("2001:db8::5") == 1 && conns("10.0.0.7") == 1;
  })) << conns("10.0.0.5")
      << " " << conns("10.0.0.6") << " " << conns("2001:db8::5") << " " << conns("10.0.0.7");
  EXPECT_EQ(manager.Find("10.0.0.5")->GetUniquePortCount(), 1u);
  EXPECT_EQ(manager.Find("2001:db8::5")->GetAddressFamily(), "ipv6");
  EXPECT_EQ(manager.Find("2001:db8::5")->GetUniquePortCount(), 1u);
  EXPECT_EQ(manager.Find("10.0.0.7")->GetUniquePortCount(), 0u);  // ICMP holds no port
  cancel();
  run.join();
  EXPECT_TRUE(listener.Close().ok());
  EXPECT_FALSE(listener.IsConnected());
}

}  // namespace

namespace addrmon {
class MonitorTestPeer {
 public:
  static void AfterScan(Monitor& m, std::function<void()> f) { m.after_scan_ = std::move(f); }
};
}  // namespace addrmon

namespace {

// An address added between the monitor's first scan and the start of its task is
// followed all the same.
TEST_F(KernelTest, AddressMonitorMissesNoAddressAddedDuringItsStart) {
  Sh("ip link add custs.5 type bridge");
  auto mon = addrmon::Monitor::New("", &logger_);
  ASSERT_TRUE(mon.ok());
  addrmon::Monitor& m = **mon;
  addrmon::MonitorTestPeer::AfterScan(m, [] { Sh("ip addr add 192.0.2.55/32 dev custs.5"); });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ASSERT_TRUE(m.Start(ctx).ok());
  EXPECT_TRUE(Eventually([&] { return m.LookupCustomer(IPAddr::V4(192, 0, 2, 55)) == "5"; }));
  cancel();
  m.Stop();
  Sh("ip link del custs.5");
}

TEST_F(KernelTest, AddressMonitorFollowsCustomerInterfaces) {
  Sh("ip link add custs.1 type bridge; ip link add custs.2 type bridge; ip link add custs.30.40 type bridge; "
     "ip link add uplink0 type bridge");
  Sh("ip addr add 192.0.2.1/24 dev custs.1; ip addr add 2001:db8:1::1/64 dev custs.1; "
     "ip addr add 198.51.100.1/24 dev uplink0");
  logger_.SetLevel(core::Level::kDebug);
  auto mon = addrmon::Monitor::New("", &logger_);
  ASSERT_TRUE(mon.ok());
  addrmon::Monitor& m = **mon;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ASSERT_TRUE(m.Start(ctx).ok());
  EXPECT_EQ(m.LookupCustomer(IPAddr::V4(192, 0, 2, 1)), "1");
  EXPECT_EQ(m.LookupCustomer(*IPAddr::Parse("::ffff:192.0.2.1")), "1");
  EXPECT_EQ(m.LookupCustomer(*IPAddr::Parse("2001:db8:1::1")), "1");
  EXPECT_EQ(m.LookupCustomer(IPAddr::V4(198, 51, 100, 1)), "");
  EXPECT_EQ(m.MappingCount(), 2);
  EXPECT_EQ(Lines("Initial address scan complete\" mappings=2"), 1);

  Sh("ip addr add 203.0.113.9/24 dev custs.30.40");
  EXPECT_TRUE(Eventually([&] { return m.LookupCustomer(IPAddr::V4(203, 0, 113, 9)) == "30.40"; }));
  // The same address on another customer's interface moves it.
  Sh("ip addr add 192.0.2.1/32 dev custs.2");
  EXPECT_TRUE(Eventually([&] { return m.LookupCustomer(IPAddr::V4(192, 0, 2, 1)) == "2"; }));
  EXPECT_EQ(Lines("IP address moved to different customer"), 1);
  EXPECT_EQ(m.GetCustomerIPs("1"), std::vector<std::string>{"2001:db8:1::1"});  // one owner
  EXPECT_EQ(m.MappingCount(), 3);
  // Its removal from the first interface is a mismatch and changes nothing.
  Sh("ip addr del 192.0.2.1/24 dev custs.1");
  EXPECT_TRUE(Eventually([&] { return Lines("IP address customer mismatch during removal") == 1; }));
  EXPECT_EQ(m.LookupCustomer(IPAddr::V4(192, 0, 2, 1)), "2");
  // A link deleted with its addresses: they go.
  Sh("ip link del custs.30.40");
  EXPECT_TRUE(Eventually([&] { return m.LookupCustomer(IPAddr::V4(203, 0, 113, 9)).empty(); }));
  EXPECT_EQ(m.Stats().customer_count, 2);  // 1 and 2: 30.40 has no address left
  cancel();
  m.Stop();
  EXPECT_TRUE(m.Done());
  Sh("ip link del custs.1; ip link del custs.2; ip link del uplink0");
}

// The real daemon in this namespace: flows injected before and after it starts, a
// reload, and a scrape that must match the truth for every customer.
TEST_F(KernelTest, DaemonScrapeMatchesTheTruth) {
  const uint16_t port = testing::FreePort();
  std::string dir = ::testing::TempDir() + "/pw_kernel_" + std::to_string(::getpid());
  Sh("mkdir -p " + dir);
  std::ofstream(dir + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << port
                                 << "\"}\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 3}}\n";
  struct Truth {
    int open = 0;
    std::map<uint16_t, int> ports;
    int hwm = 0, port_hwm = 0, exhaustions = 0;
  };
  std::map<std::string, Truth> truth;
  // Each flow goes to its own remote address, so flows sharing a NAT port differ in
  // their reply tuple (the kernel refuses two identical ones).
  auto remote = [](uint16_t sport) { return V4(192, 0, 2, static_cast<uint8_t>(sport % 250)); };
  auto open = [&](CtBatch& b, uint8_t host, uint16_t sport, uint16_t nat_port) {
    b.Create({V4(10, 0, 1, host), remote(sport), sport, 443, V4(100, 64, 0, 1), nat_port});
    Truth& t = truth["10.0.1." + std::to_string(host)];
    ++t.open;
    bool fresh = t.ports[nat_port]++ == 0;
    t.hwm = std::max(t.hwm, t.open);
    int held = static_cast<int>(t.ports.size());
    t.port_hwm = std::max(t.port_hwm, held);
    if (fresh && held >= 3) ++t.exhaustions;
  };
  auto close = [&](CtBatch& b, uint8_t host, uint16_t sport, uint16_t nat_port) {
    b.Destroy({V4(10, 0, 1, host), remote(sport), sport, 443, 0, 0});
    Truth& t = truth["10.0.1." + std::to_string(host)];
    --t.open;
    if (--t.ports[nat_port] == 0) t.ports.erase(nat_port);
  };
  {
    CtBatch b;
    open(b, 1, 1000, 40000);
    open(b, 1, 1001, 40001);
    ASSERT_EQ(b.Flush(), 0);
  }
  testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
  ASSERT_GE(d.WaitForLine("Initial dump complete: 2 flows", 10s), 0) << d.Stderr();
  std::this_thread::sleep_for(100ms);
  {
    CtBatch b;
    open(b, 1, 1002, 40002);  // third port: exhaustion
    open(b, 1, 1003, 40002);  // shares a port
    open(b, 2, 2000, 41000);
    open(b, 2, 2001, 41001);
    open(b, 3, 3000, 42000);
    close(b, 1, 1000, 40000);
    open(b, 1, 1004, 40003);  // a freed port re-assigned at the limit: exhaustion
    close(b, 3, 3000, 42000);
    ASSERT_EQ(b.Flush(), 0);
  }
  auto scrape = [&] {
    testing::TcpClient c("127.0.0.1", port);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(5s));
  };
  auto value = [](const std::string& text, const std::string& metric, const std::string& ip) -> std::string {
    std::string key = metric + "{customer_ip=\"" + ip + "\",gateway=\"gw-1\",address_family=\"ipv4\"} ";
    size_t p = text.find(key);
    if (p == std::string::npos) return "absent";
    size_t e = text.find('\n', p);
    return text.substr(p + key.size(), e - p - key.size());
  };
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    text = scrape();
    return value(text, "cgnat_customer_active_connections_total", "10.0.1.3") == "0" &&
           value(text, "cgnat_customer_active_connections_total", "10.0.1.1") == "4";
  })) << text;
  for (const auto& [ip, t] : truth) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(value(text, "cgnat_customer_active_connections_total", ip), std::to_string(t.open));
    EXPECT_EQ(value(text, "cgnat_customer_unique_ports_in_use_total", ip), std::to_string(t.ports.size()));
    EXPECT_EQ(value(text, "cgnat_customer_connections_hwm_overall_total", ip), std::to_string(t.hwm));
    EXPECT_EQ(value(text, "cgnat_customer_unique_ports_hwm_overall_total", ip), std::to_string(t.port_hwm));
    EXPECT_EQ(value(text, "cgnat_customer_port_allowance_total", ip), "3");
    EXPECT_NEAR(std::stod(value(text, "cgnat_customer_port_utilization_ratio", ip)),
                static_cast<double>(t.ports.size()) / 3.0, 1e-12);
    EXPECT_EQ(value(text, "cgnat_customer_port_exhaustions_overall_total", ip),
              t.exhaustions ? std::to_string(t.exhaustions) : "absent");
  }
  EXPECT_NE(text.find("portwarden_tracked_customers_total 3"), std::string::npos);
  std::string out;
  {
    std::ofstream(dir + "/m.txt") << text.substr(text.find("\r\n\r\n") + 4);
    out = Sh("promtool check metrics < " + dir + "/m.txt");
  }
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  Sh("rm -rf " + dir);
}

}  // namespace
}  // namespace portwarden

namespace portwarden {
namespace {

// Saved state survives a restart and a crash; a second daemon on the same store is
// refused while the first keeps running.
TEST_F(KernelTest, PersistedFiguresSurviveRestartAndCrash) {
  const uint16_t port = testing::FreePort();
  std::string dir = ::testing::TempDir() + "/pw_persist_" + std::to_string(::getpid());
  Sh("rm -rf " + dir + " && mkdir -p " + dir);
  std::ofstream(dir + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << port
                                 << "\"}\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 2}}\n"
                                 << "storage: {enabled: true, path: " << dir << "/state/db, sync_interval: 1s}\n";
  auto scrape = [&] {
    testing::TcpClient c("127.0.0.1", port);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(5s));
  };
  const std::string labels = "{customer_ip=\"10.0.2.1\",gateway=\"gw-1\",address_family=\"ipv4\"} ";
  {
    testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
    ASSERT_GE(d.WaitForLine("Initial dump complete", 10s), 0) << d.Stderr();
    std::this_thread::sleep_for(100ms);
    {
      CtBatch b;
      for (uint16_t p = 0; p < 3; ++p)
        b.Create({V4(10, 0, 2, 1), V4(192, 0, 2, static_cast<uint8_t>(p + 1)), 1000, 443, V4(100, 64, 0, 1),
                  static_cast<uint16_t>(45000 + p)});
    }
    ASSERT_TRUE(Eventually([&] {
      return scrape().find("cgnat_customer_port_exhaustions_overall_total" + labels + "2\n") != std::string::npos;
    }));

    // A second daemon on the same store is refused at start; the first runs on.
    std::string other = dir + "/other.yaml";
    std::ofstream(other) << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << testing::FreePort()
                         << "\"}\nstorage: {enabled: true, path: " << dir << "/state/db}\n";
    testing::Daemon second(PORTWARDEN_BINARY, {"-config", other});
    EXPECT_EQ(second.Wait(20s), 1);
    EXPECT_NE(second.Stderr().find("msg=\"Run: starting persistence: failed to open database: "), std::string::npos)
        << second.Stderr();
    EXPECT_NE(scrape().find("HTTP/1.1 200"), std::string::npos);

    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(35s), 0) << d.Stderr();
  }
  Sh("conntrack -F");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after a clean restart" : "after a crash");
    testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
    ASSERT_GE(d.WaitForLine("State loaded", 10s), 0) << d.Stderr();
    EXPECT_NE(d.Lines()[d.WaitForLine("State loaded", 1s)].find("customers=1"), std::string::npos);
    std::string text;
    ASSERT_TRUE(Eventually([&] { return (text = scrape()).find("HTTP/1.1 200") != std::string::npos; }));
    EXPECT_NE(text.find("cgnat_customer_connections_hwm_overall_total" + labels + "3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cgnat_customer_port_exhaustions_overall_total" + labels + "2\n"), std::string::npos);
    EXPECT_NE(text.find("cgnat_customer_active_connections_total" + labels + "0\n"), std::string::npos);
    if (round == 0) {
      d.Signal(SIGKILL);  // no save, no sync at exit: the store must still open intact
      d.Wait(10s);
    } else {
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait(35s), 0);
    }
  }
  Sh("rm -rf " + dir);
}

}  // namespace
}  // namespace portwarden

namespace portwarden {
namespace {

// Per customer: open flows and distinct NAT ports, as the kernel's table has them.
struct Holding {
  int open = 0;
  std::set<std::string> ports;
};

// Reads `conntrack -L` (UDP entries): the first src= is the inside address, the
// second dport= the NAT port.
std::map<std::string, Holding> KernelTruth() {
  std::map<std::string, Holding> truth;
  // Its summary line goes to standard error, which must not split a line of the list.
  std::istringstream in(testing::Shell("sh -c 'conntrack -L -p udp 2>/dev/null'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, src;
    int dports = 0;
    std::string nat;
    while (words >> w) {
      if (src.empty() && w.rfind("src=", 0) == 0) src = w.substr(4);
      if (w.rfind("dport=", 0) == 0 && ++dports == 2) nat = w.substr(6);
    }
    if (src.empty() || nat.empty()) continue;
    Holding& h = truth[src];
    ++h.open;
    h.ports.insert(nat);
  }
  return truth;
}

// Every customer the daemon reports matches the kernel's table, and every customer
// of the table is reported. Returns the differences, empty when exact.
std::string CompareWithKernel(const std::string& text) {
  auto truth = KernelTruth();
  auto conns = testing::CustomerSeries(text, "cgnat_customer_active_connections_total");
  auto ports = testing::CustomerSeries(text, "cgnat_customer_unique_ports_in_use_total");
  std::ostringstream diff;
  int shown = 0;
  auto note = [&](const std::string& s) {
    if (shown++ < 10) diff << s << "\n";
  };
  for (const auto& [ip, h] : truth) {
    if (conns[ip] != std::to_string(h.open) || ports[ip] != std::to_string(h.ports.size())) {
      note(ip + ": kernel " + std::to_string(h.open) + "/" + std::to_string(h.ports.size()) + ", daemon " + conns[ip] +
           "/" + ports[ip]);
    }
  }
  for (const auto& [ip, v] : conns) {
    if (!truth.count(ip) && (v != "0" || ports[ip] != "0")) note(ip + ": not in the kernel's table, daemon " + v);
  }
  if (shown > 10) diff << "... " << shown << " customers differ\n";
  return diff.str();
}

class DaemonKernelTest : public KernelTest {
 protected:
  // `prometheus` adds keys to the prometheus section.
  void StartDaemon(const std::string& extra_yaml, const std::vector<std::string>& wrap = {},
                   const std::string& prometheus = "") {
    port_ = testing::FreePort();
    dir_ = testing::TestDir("pw_exact_");
    std::ofstream(dir_ + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"" << listen_host_ << ":" << port_
                                    << "\"" << (prometheus.empty() ? "" : ", " + prometheus)
                                    << "}\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 60000}, "
                                    << "held: {ip_range: 10.200.0.0/16, pba_limit: 3}}\n"
                                    << extra_yaml;
    std::vector<std::string> args = wrap;
    std::string bin = PORTWARDEN_BINARY;
    if (!wrap.empty()) {
      bin = wrap.front();
      args.erase(args.begin());
      args.push_back(PORTWARDEN_BINARY);
    }
    args.insert(args.end(), {"-config", dir_ + "/c.yaml"});
    daemon_ = std::make_unique<testing::Daemon>(bin, args);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGCONT);
      daemon_->Signal(SIGTERM);
      daemon_->Wait(35s);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Scrape() {
    testing::TcpClient c("127.0.0.1", port_);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(10s));
  }
  // Scrapes until the daemon agrees with the kernel (or `limit` passes); returns the
  // last differences.
  std::string SettleAgainstKernel(std::chrono::seconds limit) {
    std::string diff = "no scrape";
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      diff = CompareWithKernel(Scrape());
      if (diff.empty()) return diff;
      std::this_thread::sleep_for(250ms);
    }
    return diff;
  }
  uint16_t port_ = 0;
  std::string listen_host_ = "127.0.0.1";
  std::string dir_;
  std::unique_ptr<testing::Daemon> daemon_;
};

// Churn while the daemon is frozen makes the kernel drop events (ENOBUFS). After each
// thaw every customer's connections and ports match the kernel's table again, and a
// customer that held the same ports throughout counts no new exhaustion.
TEST_F(DaemonKernelTest, FrozenDaemonComesBackExact) {
  {
    CtBatch b;  // five ports held throughout by a customer whose limit is 3
    for (uint16_t p = 0; p < 5; ++p) {
      b.Create({V4(10, 200, 0, 1), V4(198, 19, 0, static_cast<uint8_t>(p + 1)), 5000, 443, V4(100, 64, 9, 1),
                static_cast<uint16_t>(30000 + p)});
    }
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon("");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 5 flows", 10s), 0) << daemon_->Stderr();
  ASSERT_EQ(SettleAgainstKernel(10s), "") << daemon_->Stderr();
  constexpr int kCustomers = 500, kPorts = 40;
  auto entry = [](int round, int c, int p) {
    return CtEntry{V4(10, 1, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 255)),
                   V4(198, 18, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 255)),
                   static_cast<uint16_t>(1000 + round * 100 + p),
                   443,
                   V4(100, 64, 0, 1),
                   static_cast<uint16_t>(20000 + round * 100 + p)};
  };
  // Flows of `set` open, most end again; what is left open differs from set to set.
  auto churn = [&](int set, int reps) {
    CtBatch b(false);
    for (int rep = 0; rep < reps; ++rep) {
      for (int c = 0; c < kCustomers; ++c) {
        for (int p = 0; p < kPorts; ++p) b.Create(entry(set, c, p));
      }
      for (int c = 0; c < kCustomers; ++c) {
        for (int p = 0; p < kPorts; ++p) {
          if (rep + 1 < reps || (p + c + set) % 3 != 0) b.Destroy(entry(set, c, p));
        }
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Many more events than the daemon's socket buffer holds while it is frozen, and
    // some of the previous round's flows end.
    daemon_->Signal(SIGSTOP);
    churn(round, 3);
    if (round > 0) {
      CtBatch b(false);
      for (int c = 0; c < kCustomers; c += 2) {
        for (int p = 0; p < kPorts; p += 3) b.Destroy(entry(round - 1, c, p));
      }
    }
    daemon_->Signal(SIGCONT);
    // More churn while it catches up, re-dials and dumps the table.
    churn(10 + round, 2);
    EXPECT_EQ(SettleAgainstKernel(60s), "");
  }
  const std::string text = Scrape();
  EXPECT_NE(text.find("portwarden_netlink_errors_total{error_type=\"listen\",gateway=\"gw-1\"}"), std::string::npos)
      << "the kernel never reported lost events: the test did not exercise a loss";
  const std::string held = "{customer_ip=\"10.200.0.1\",gateway=\"gw-1\",address_family=\"ipv4\"} ";
  EXPECT_NE(text.find("cgnat_customer_port_exhaustions_overall_total" + held + "3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cgnat_customer_connections_hwm_overall_total" + held + "5\n"), std::string::npos);
  EXPECT_EQ(daemon_->CountLines("Customer reached PBA limit"), 3);
  EXPECT_GE(daemon_->CountLines("Reconciled with the conntrack table"), 1);
}

// A table many times larger than the event queue is counted exactly at start: the
// dump waits for room instead of dropping.
TEST_F(DaemonKernelTest, SmallQueueBigTableIsExact) {
  {
    CtBatch b;
    for (int c = 0; c < 200; ++c) {
      for (int p = 0; p < 100; ++p) {
        b.Create({V4(10, 3, 0, static_cast<uint8_t>(c)), V4(198, 18, 1, static_cast<uint8_t>(c)),
                  static_cast<uint16_t>(1000 + p), 443, V4(100, 64, 0, 2), static_cast<uint16_t>(20000 + p)});
      }
    }
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon("performance: {event_buffer_size: 100}\n");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 20000 flows", 20s), 0) << daemon_->Stderr();
  EXPECT_EQ(SettleAgainstKernel(20s), "");
  EXPECT_NE(Scrape().find("portwarden_events_dropped_total 0\n"), std::string::npos);
  EXPECT_EQ(daemon_->CountLines("Event buffer overflow"), 0);
}

// Without CAP_NET_ADMIN the dial succeeds and the subscription is refused: the daemon
// keeps serving, backs off between attempts, and its threads and memory stay flat.
TEST_F(DaemonKernelTest, WithoutNetAdminBacksOffAndStaysFlat) {
  StartDaemon("", {"/usr/bin/setpriv", "--bounding-set", "-net_admin", "--"});
  ASSERT_GE(daemon_->WaitForLine("Error listening for events", 10s), 0) << daemon_->Stderr();
  auto status = [&](const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(daemon_->pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1L;
  };
  std::this_thread::sleep_for(2s);
  const long threads0 = status("Threads"), rss0 = status("VmRSS");
  long threads_max = threads0, rss_max = rss0;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(5s);
    threads_max = std::max(threads_max, status("Threads"));
    rss_max = std::max(rss_max, status("VmRSS"));
    testing::TcpClient c("127.0.0.1", port_);
    c.Send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_NE(c.ReadAll(5s).find("HTTP/1.1 "), std::string::npos);
  }
  EXPECT_LE(threads_max, threads0 + 1) << threads0 << " threads at first";
  EXPECT_LE(rss_max, rss0 + 4096) << rss0 << " KiB at first";
  // 1, 2, 4, 8, 16 s apart, then the breaker: a handful of attempts in a minute.
  const int attempts = daemon_->CountLines("Error listening for events");
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 12);
  EXPECT_GE(daemon_->CountLines("Circuit breaker open - waiting before retry"), 1);
}

}  // namespace
}  // namespace portwarden

namespace portwarden {
namespace {

// The text of a scrape without the HTTP head.
std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// The daemon as users run it behind Prometheus: its scrape passes Prometheus' own
// linter (only the catalogue's fixed gauge names ending in _total are warned about),
// and a real Prometheus with the shipped rules loaded scrapes it, keeps the gateway
// label, and raises the exhaustion alert for a customer driven past its limit.
TEST_F(DaemonKernelTest, RealPrometheusScrapesLintsAndAlerts) {
  auto flow = [](uint8_t host, uint16_t n) {
    return CtEntry{V4(10, 200, 0, host), V4(198, 19, 1, static_cast<uint8_t>(n)), static_cast<uint16_t>(6000 + n), 443,
                   V4(100, 64, 9, 2),    static_cast<uint16_t>(31000 + n)};
  };
  {
    CtBatch b;
    for (uint16_t n = 0; n < 2; ++n) b.Create(flow(2, n));  // limit 3: one port short of it
    b.Create(flow(3, 50));
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon("");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete", 10s), 0) << daemon_->Stderr();
  ASSERT_EQ(SettleAgainstKernel(10s), "") << daemon_->Stderr();

  // The linter: nothing but the fixed gauge names ending in _total.
  const std::set<std::string> allowed = {
      "portwarden_tracked_customers_total",
      "cgnat_customer_active_connections_total",
      "cgnat_customer_connections_hwm_overall_total",
      "cgnat_customer_connections_hwm_scrape_interval_total",
      "cgnat_customer_unique_ports_in_use_total",
      "cgnat_customer_unique_ports_hwm_overall_total",
      "cgnat_customer_unique_ports_hwm_scrape_interval_total",
      "cgnat_customer_port_allowance_total",
  };
  std::ofstream(dir_ + "/scrape.txt") << Body(Scrape());
  std::istringstream lint(testing::Shell("promtool check metrics < " + dir_ + "/scrape.txt"));
  std::string line;
  int warnings = 0;
  while (std::getline(lint, line)) {
    if (line.empty()) continue;
    ++warnings;
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(allowed.count(name) &&
                line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos)
        << "new lint finding: " << line;
  }
  EXPECT_GT(warnings, 0) << "the linter said nothing at all: is it reading the scrape?";

  // A real Prometheus with the shipped rules.
  const uint16_t prom_port = testing::FreePort();
  std::ofstream(dir_ + "/prometheus.yml")
      << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
      << "rule_files: ['" PORTWARDEN_SOURCE_DIR "/deploy/alerts.yml', '" PORTWARDEN_SOURCE_DIR
         "/deploy/recording.yml']\n"
      << "scrape_configs:\n  - job_name: portwarden\n    static_configs: [{targets: ['127.0.0.1:" << port_ << "']}]\n";
  testing::Daemon prom("/usr/bin/prometheus",
                       {"--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/tsdb",
                        "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"});
  auto api = [&](const std::string& path) {
    testing::TcpClient c("127.0.0.1", prom_port);
    if (c.fd() < 0) return std::string();
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return Body(c.ReadAll(5s));
  };
  const std::string series = "/api/v1/query?query=cgnat_customer_active_connections_total";
  // A loaded machine can take a while to start Prometheus and scrape.
  ASSERT_TRUE(Eventually([&] { return api(series).find("\"customer_ip\":\"10.200.0.2\"") != std::string::npos; }, 60s))
      << api(series) << api("/api/v1/targets") << prom.Stderr();
  std::string q = api(series);
  EXPECT_NE(q.find("\"gateway\":\"gw-1\""), std::string::npos) << q;
  // Rules are evaluated every second: give them a few rounds on a table without an
  // exhaustion before asking.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(api("/api/v1/alerts").find("CustomerPortBlockExhausted"), std::string::npos);

  // The third port: the customer's first exhaustion, which the rule must report.
  {
    CtBatch b;
    b.Create(flow(2, 2));
    ASSERT_EQ(b.Flush(), 0);
  }
  std::string alerts;
  EXPECT_TRUE(Eventually(
      [&] {
        alerts = api("/api/v1/alerts");
        return alerts.find("\"alertname\":\"CustomerPortBlockExhausted\"") != std::string::npos;
      },
      60s))
      << alerts;
  EXPECT_NE(alerts.find("\"customer_ip\":\"10.200.0.2\""), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("\"gateway\":\"gw-1\""), std::string::npos) << alerts;
  EXPECT_EQ(alerts.find("\"customer_ip\":\"10.200.0.3\""), std::string::npos) << alerts;
  std::string recorded;
  EXPECT_TRUE(Eventually(
      [&] {
        recorded = api("/api/v1/query?query=gateway:cgnat_customer_unique_ports_in_use:sum");
        return recorded.find("\"gateway\":\"gw-1\"") != std::string::npos;
      },
      60s))
      << recorded;
  prom.Signal(SIGTERM);
  EXPECT_EQ(prom.Wait(20s), 0) << prom.Stderr();
}

// The value of the series whose line starts with `head` ("name{labels}"), or -1.
double Value(const std::string& text, const std::string& head) {
  const size_t at = text.find("\n" + head + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size() + 2));
}

// With a series budget the daemon exports only the chosen customers, its gateway-wide
// figures still count every customer of the kernel's table, any customer can be asked
// for over HTTP, and a reload that lifts the budget brings every customer back.
TEST_F(DaemonKernelTest, SeriesBudgetExportsTheChosenAndCountsEveryone) {
  int flows = 0;
  {
    CtBatch b;
    auto hold = [&](uint8_t net, uint8_t host, int ports) {
      for (int p = 0; p < ports; ++p, ++flows) {
        b.Create({V4(10, net, 0, host), V4(198, net == 200 ? 19 : 20, host, static_cast<uint8_t>(p)),
                  static_cast<uint16_t>(7000 + p), 443, V4(100, 64, 9, 3),
                  static_cast<uint16_t>(32000 + host * 10 + p)});
      }
    };
    for (uint8_t h = 1; h <= 3; ++h) hold(200, h, 3);  // at their limit of 3 (an exhaustion each)
    for (uint8_t h = 4; h <= 5; ++h) hold(200, h, 2);  // 0.67: the top other is 10.200.0.4
    hold(200, 6, 1);
    for (uint8_t h = 1; h <= 20; ++h) hold(5, h, 1);  // limit 60000: almost nothing
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon("", {}, "customer_series: {max_customers: 5, min_utilization: 0.9, top: 1}");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: " + std::to_string(flows) + " flows", 10s), 0)
      << daemon_->Stderr();

  std::string text;
  const std::string gw = "{gateway=\"gw-1\"";
  ASSERT_TRUE(Eventually(
      [&] {
        text = Scrape();
        return Value(text, "cgnat_gateway_connections" + gw + ",address_family=\"ipv4\"}") == flows;
      },
      10s))
      << text;
  auto exported = testing::CustomerSeries(text, "cgnat_customer_active_connections_total");
  std::set<std::string> names;
  for (const auto& [ip, v] : exported) names.insert(ip);
  EXPECT_EQ(names, (std::set<std::string>{"10.200.0.1", "10.200.0.2", "10.200.0.3", "10.200.0.4"})) << text;
  EXPECT_EQ(Value(text, "cgnat_customers_exported" + gw + "}"), 4);
  EXPECT_EQ(Value(text, "cgnat_customers_at_limit" + gw + "}"), 3);
  EXPECT_EQ(Value(text, "cgnat_gateway_ports_in_use" + gw + ",address_family=\"ipv4\"}"), flows);
  const std::string hist = "cgnat_customers_port_utilization";
  const std::string v4 = gw + ",address_family=\"ipv4\"";
  EXPECT_EQ(Value(text, hist + "_count" + v4 + "}"), 26);  // every tracked customer
  EXPECT_EQ(Value(text, "portwarden_tracked_customers_total"), 26);
  EXPECT_EQ(Value(text, hist + "_bucket" + v4 + ",le=\"0.5\"}"), 21);
  EXPECT_EQ(Value(text, hist + "_bucket" + v4 + ",le=\"0.7\"}"), 23);
  EXPECT_EQ(Value(text, hist + "_bucket" + v4 + ",le=\"0.95\"}"), 23);
  EXPECT_EQ(Value(text, hist + "_bucket" + v4 + ",le=\"1\"}"), 26);
  EXPECT_EQ(CompareWithKernel(text).find("10.200.0.1:"), std::string::npos);

  // A customer left out is there on demand.
  auto get = [&](const std::string& target) {
    testing::TcpClient c("127.0.0.1", port_);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return c.ReadAll(10s);
  };
  std::string one = get("/customers/10.5.0.7");
  EXPECT_NE(one.find("200 OK"), std::string::npos) << one;
  EXPECT_NE(one.find("\"cgnat_customer_unique_ports_in_use_total\":1,"), std::string::npos) << one;
  EXPECT_NE(one.find("\"limit_source\":\"customers.pool\""), std::string::npos) << one;
  EXPECT_NE(get("/customers/10.5.0.99").find("404 Not Found"), std::string::npos);
  std::string top = get("/customers?sort=ports&limit=2");
  EXPECT_NE(top.find("\"customer_ip\":\"10.200.0.1\""), std::string::npos) << top;
  EXPECT_NE(top.find("\"customer_ip\":\"10.200.0.2\""), std::string::npos) << top;
  EXPECT_EQ(top.find("\"customer_ip\":\"10.200.0.3\""), std::string::npos) << top;
  EXPECT_NE(get("/customers?limit=all").find("400 Bad Request"), std::string::npos);
  // The drill-down is off unless enabled: no such route.
  EXPECT_NE(get("/customers/10.5.0.7/flows").find("404 Not Found"), std::string::npos);

  // The budget lifted by a reload: every customer, exact against the kernel.
  std::string yaml = testing::Shell("cat " + dir_ + "/c.yaml");
  const size_t at = yaml.find("max_customers: 5");
  ASSERT_NE(at, std::string::npos);
  yaml.replace(at, 16, "max_customers: 0");
  std::ofstream(dir_ + "/c.yaml") << yaml;
  daemon_->Signal(SIGHUP);
  ASSERT_GE(daemon_->WaitForLine("Configuration reloaded", 10s), 0) << daemon_->Stderr();
  text = Scrape();
  EXPECT_EQ(Value(text, "cgnat_customers_exported" + gw + "}"), 26);
  EXPECT_EQ(CompareWithKernel(text), "");
}

// A customer past its limit: what holds its ports comes from the kernel, grouped by
// destination and state (half-open connections apart from answered ones), with totals
// equal to its figures; other customers' flows stay out, and only local clients may ask.
TEST_F(DaemonKernelTest, DrillDownGroupsACustomersFlows) {
  {
    CtBatch b;
    auto udp = [&](uint8_t host, uint8_t dst, uint16_t dport, uint16_t n, uint16_t nat) {
      b.Create(
          {V4(10, 200, 0, host), V4(198, 19, 7, dst), static_cast<uint16_t>(5000 + n), dport, V4(100, 64, 9, 4), nat});
    };
    for (uint16_t n = 0; n < 3; ++n) udp(9, 1, 443, n, static_cast<uint16_t>(33100 + n));
    for (uint16_t n = 3; n < 5; ++n) udp(9, 2, 53, n, static_cast<uint16_t>(33100 + n));
    udp(10, 1, 443, 0, 33200);  // another customer's
    ASSERT_EQ(b.Flush(), 0);
  }
  auto tcp = [](int n, const char* state, const char* status) {
    return "conntrack -I -p tcp -s 10.200.0.9 -d 198.51.100.7 --sport " + std::to_string(4000 + n) +
           " --dport 80 --state " + state +
           " --timeout 300 --reply-src 198.51.100.7 --reply-dst 100.64.9.4"
           " --reply-port-src 80 --reply-port-dst " +
           std::to_string(33000 + n) + status + " 2>/dev/null";
  };
  for (int n = 0; n < 3; ++n) Sh(tcp(n, "SYN_SENT", ""));  // half-open: never answered
  Sh(tcp(10, "ESTABLISHED", " -u SEEN_REPLY,ASSURED"));
  Sh("ip addr add 192.0.2.50/32 dev lo");
  listen_host_ = "0.0.0.0";
  StartDaemon("debug: {enable_drilldown: true}\n");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 10 flows", 10s), 0) << daemon_->Stderr();
  auto get = [&](const std::string& target, const std::string& from = "127.0.0.1") {
    return Sh("curl -s --max-time 10 --interface " + from + " -w '\\n%{http_code}' http://" + from + ":" +
              std::to_string(port_) + target);
  };
  std::string figures;
  ASSERT_TRUE(Eventually([&] {
    figures = get("/customers/10.200.0.9");
    return figures.find("\"cgnat_customer_active_connections_total\":9,") != std::string::npos;
  })) << figures;
  EXPECT_NE(figures.find("\"cgnat_customer_unique_ports_in_use_total\":9,"), std::string::npos) << figures;
  EXPECT_NE(figures.find("\"cgnat_customer_port_allowance_total\":3,"), std::string::npos) << figures;  // past it

  const std::string answer = get("/customers/10.200.0.9/flows");
  ASSERT_EQ(answer.substr(answer.rfind('\n') + 1), "200") << answer;
  auto j = nlohmann::json::parse(answer.substr(0, answer.rfind('\n')));
  EXPECT_EQ(j["filter"], "kernel") << j.dump();
  EXPECT_EQ(j["addresses"], nlohmann::json::parse(R"(["10.200.0.9"])"));
  EXPECT_EQ(j["flows"], 9);  // the customer's figures
  EXPECT_EQ(j["ports"], 9);
  const auto want = nlohmann::json::parse(R"([
      {"protocol":"tcp","destination":"198.51.100.7","destination_port":80,"state":"SYN_SENT","replied":false,"flows":3,"ports":3},
      {"protocol":"udp","destination":"198.19.7.1","destination_port":443,"state":"","replied":false,"flows":3,"ports":3},
      {"protocol":"udp","destination":"198.19.7.2","destination_port":53,"state":"","replied":false,"flows":2,"ports":2},
      {"protocol":"tcp","destination":"198.51.100.7","destination_port":80,"state":"ESTABLISHED","replied":true,"flows":1,"ports":1}])");
  EXPECT_EQ(j["groups"], want) << j.dump(2);
  EXPECT_EQ(j["other"], nlohmann::json::parse(R"({"groups":0,"flows":0,"ports":0})"));

  // The one-shot command shows the same, as JSON and as a table.
  const std::string addr = " -addr 127.0.0.1:" + std::to_string(port_);
  auto one = nlohmann::json::parse(Sh(std::string(PORTWARDEN_BINARY) + " customer 10.200.0.9 -json" + addr));
  EXPECT_EQ(one["customer"]["cgnat_customer_unique_ports_in_use_total"], 9);
  EXPECT_EQ(one["flows"]["groups"], want);
  const std::string table = Sh(std::string(PORTWARDEN_BINARY) + " customer 10.200.0.9" + addr);
  EXPECT_NE(table.find("cgnat_customer_port_allowance_total"), std::string::npos) << table;
  EXPECT_NE(table.find("tcp   198.51.100.7:80                         SYN_SENT unrepl        3       3"),
            std::string::npos)
      << table;

  // An interface of the machine that is not loopback is not a local client.
  const std::string remote = get("/customers/10.200.0.9/flows", "192.0.2.50");
  EXPECT_EQ(remote.substr(remote.rfind('\n') + 1), "403") << remote;
  Sh("ip addr del 192.0.2.50/32 dev lo");
}

// An IPv6 customer's flows, whether its flows are the table's only IPv6 ones or not:
// the answer agrees with the customer's figures, whichever filter gave it (Linux's
// IPv6 source filter has matched every address but the one asked for).
TEST_F(DaemonKernelTest, DrillDownOfAnIPv6CustomerAgreesWithItsFigures) {
  auto flow6 = [](const std::string& src, int n) {
    return "conntrack -I -p tcp -s " + src + " -d 2001:db8:99::1 --sport " + std::to_string(4000 + n) +
           " --dport 443 --state ESTABLISHED --timeout 300 -u SEEN_REPLY 2>/dev/null";
  };
  Sh(flow6("2001:db8:3::5", 0));
  Sh(flow6("2001:db8:3::5", 1));
  StartDaemon("debug: {enable_drilldown: true}\n");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 2 flows", 10s), 0) << daemon_->Stderr();
  auto flows = [&](const std::string& key) {
    return nlohmann::json::parse(
        Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port_) + "/customers/" + key + "/flows"), nullptr,
        false);
  };
  for (const char* when : {"the only IPv6 flows", "beside another customer's"}) {
    SCOPED_TRACE(when);
    if (std::string(when) != "the only IPv6 flows") Sh(flow6("2001:db8:4::7", 2));
    nlohmann::json j;
    ASSERT_TRUE(Eventually([&] {
      j = flows("2001:db8:3::5");
      return j.is_object() && j["flows"] == 2;
    })) << j.dump();
    EXPECT_EQ(j["ports"], 2) << j.dump();
    EXPECT_EQ(j["customer_ip"], "2001:db8:3::5");
    EXPECT_EQ(flows("2001:DB8:3:0::5")["flows"], 2);  // any spelling of the key
  }
}

// An interface customer's flows: every address the address monitor maps to it.
TEST_F(DaemonKernelTest, DrillDownOfAnInterfaceCustomerCoversItsAddresses) {
  Sh("ip link add custs.7 type bridge; ip addr add 192.0.2.7/24 dev custs.7; ip addr add 192.0.2.8/32 dev custs.7");
  {
    CtBatch b;
    for (uint16_t n = 0; n < 4; ++n) {
      b.Create({V4(192, 0, 2, static_cast<uint8_t>(7 + n % 2)), V4(198, 19, 9, 1), static_cast<uint16_t>(7000 + n), 443,
                V4(100, 64, 9, 6), static_cast<uint16_t>(35000 + n)});
    }
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon(
      "customer_identification: {method: vlan}\nvlan_customers: {biz: {pattern: '^7$', pba_limit: 10}}\n"
      "debug: {enable_drilldown: true}\n");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 4 flows", 10s), 0) << daemon_->Stderr();
  auto get = [&](const std::string& target) {
    return Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port_) + target);
  };
  std::string figures;
  ASSERT_TRUE(Eventually([&] {
    figures = get("/customers/7");
    return figures.find("\"cgnat_customer_active_connections_total\":4,") != std::string::npos;
  })) << figures
      << daemon_->Stderr();
  EXPECT_NE(figures.find("\"limit_source\":\"vlan_customers.biz\""), std::string::npos) << figures;
  auto j = nlohmann::json::parse(get("/customers/7/flows"));
  EXPECT_EQ(j["addresses"], nlohmann::json::parse(R"(["192.0.2.7","192.0.2.8"])")) << j.dump();
  EXPECT_EQ(j["flows"], 4);
  EXPECT_EQ(j["ports"], 4);
  Sh("ip link del custs.7");
}

// The terminal view under tmux at 80 columns: the customer nearest its limit first, a
// key to sort by connections, Enter for a customer's flows, q and Ctrl-C to quit with
// the terminal as it was.
TEST_F(DaemonKernelTest, TopShowsTheNearFullFirstAndRestoresTheTerminal) {
  if (Sh("command -v tmux").empty()) GTEST_SKIP() << "tmux not installed";
  {
    CtBatch b;
    for (uint16_t n = 0; n < 3; ++n) {  // at its limit of 3
      b.Create({V4(10, 200, 0, 20), V4(198, 19, 8, 1), static_cast<uint16_t>(6000 + n), 443, V4(100, 64, 9, 5),
                static_cast<uint16_t>(34000 + n)});
    }
    for (uint16_t n = 0; n < 12; ++n) {  // the most connections, far from its limit
      b.Create({V4(10, 5, 0, 1), V4(198, 19, 8, 2), static_cast<uint16_t>(6000 + n), 443, V4(100, 64, 9, 5),
                static_cast<uint16_t>(34100 + n)});
    }
    ASSERT_EQ(b.Flush(), 0);
  }
  StartDaemon("debug: {enable_drilldown: true}\n");
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 15 flows", 10s), 0) << daemon_->Stderr();
  const std::string tmux = "tmux -L pwtop" + std::to_string(::getpid()) + " ";
  Sh(tmux + "new-session -d -s top -x 80 -y 24 'bash --norc --noprofile'");
  auto screen = [&] { return Sh(tmux + "capture-pane -p -t top"); };
  // The first row under the column heads.
  auto first_row = [&] {
    std::istringstream in(screen());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("CUSTOMER") != std::string::npos && std::getline(in, line)) return line;
    }
    return std::string();
  };
  Sh(tmux + "send-keys -t top '" PORTWARDEN_BINARY " top -addr 127.0.0.1:" + std::to_string(port_) +
     R"X(; echo EXIT=$?; echo RESTORED$(stty -a | grep -cE -- "(^| )-(icanon|echo)( |$)")' Enter)X");
  EXPECT_TRUE(Eventually([&] { return first_row().find("10.200.0.20") == 0; }, 10s)) << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("sort: utilization"), std::string::npos) << shown;
  EXPECT_NE(first_row().find("3/3"), std::string::npos) << shown;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  Sh(tmux + "send-keys -t top c");
  EXPECT_TRUE(Eventually([&] { return first_row().find("10.5.0.1") == 0; }, 10s)) << screen();
  EXPECT_NE(screen().find("sort: connections"), std::string::npos) << screen();
  // The second row's flows, and back.
  Sh(tmux + "send-keys -t top Down Enter");
  // ("asking for the flows of ..." shows first, while the answer is on its way.)
  EXPECT_TRUE(Eventually([&] { return screen().find("flows 3, ports 3") != std::string::npos; }, 10s)) << screen();
  EXPECT_NE(screen().find("flows of 10.200.0.20"), std::string::npos) << screen();
  Sh(tmux + "send-keys -t top x");
  EXPECT_TRUE(Eventually([&] { return first_row().find("10.5.0.1") == 0; }, 10s)) << screen();
  Sh(tmux + "send-keys -t top q");
  std::string after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = screen();
        return after.find("EXIT=0") != std::string::npos && std::regex_search(after, std::regex("\nRESTORED[0-9]"));
      },
      10s))
      << after;
  // Back from the alternate screen, echo and line editing on again.
  EXPECT_EQ(after.find("CUSTOMER"), std::string::npos) << after;
  EXPECT_NE(after.find("\nRESTORED0"), std::string::npos) << after;  // no -icanon, no -echo

  // Ctrl-C leaves the same way.
  Sh(tmux + "send-keys -t top clear Enter");
  Sh(tmux + "send-keys -t top '" PORTWARDEN_BINARY " top -addr 127.0.0.1:" + std::to_string(port_) +
     R"X(; echo EXIT=$?; echo RESTORED$(stty -a | grep -cE -- "(^| )-(icanon|echo)( |$)")' Enter)X");
  EXPECT_TRUE(Eventually([&] { return first_row().find("10.200.0.20") == 0; }, 10s)) << screen();
  Sh(tmux + "send-keys -t top C-c");
  EXPECT_TRUE(Eventually(
      [&] {
        after = screen();
        return after.find("EXIT=0") != std::string::npos && std::regex_search(after, std::regex("\nRESTORED[0-9]"));
      },
      10s))
      << after;
  EXPECT_NE(after.find("\nRESTORED0"), std::string::npos) << after;
  Sh(tmux + "kill-server");
}

// Only GET and HEAD are answered, and a HEAD of /metrics (an uptime check) makes no
// collection: the scrape-interval marks Prometheus sees stay as they were.
TEST_F(KernelTest, HeadScrapeLeavesTheScrapeIntervalMarks) {
  const uint16_t port = testing::FreePort();
  std::string dir = ::testing::TempDir() + "/pw_head_" + std::to_string(::getpid());
  Sh("mkdir -p " + dir);
  std::ofstream(dir + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << port
                                 << "\"}\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 10}}\n";
  testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
  ASSERT_GE(d.WaitForLine("Initial dump complete", 10s), 0) << d.Stderr();
  auto request = [&](const std::string& method, const std::string& path) {
    testing::TcpClient c("127.0.0.1", port);
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(5s));
  };
  const std::string mark =
      "cgnat_customer_connections_hwm_scrape_interval_total{customer_ip=\"10.0.3.1\",gateway=\"gw-1\","
      "address_family=\"ipv4\"} ";
  {
    CtBatch b;
    for (uint16_t p = 0; p < 3; ++p)
      b.Create({V4(10, 0, 3, 1), V4(192, 0, 2, static_cast<uint8_t>(p + 1)), 1000, 443, V4(100, 64, 0, 1),
                static_cast<uint16_t>(42000 + p)});
  }
  ASSERT_TRUE(Eventually([&] { return request("GET", "/metrics").find(mark + "3\n") != std::string::npos; }));
  {
    CtBatch b;
    for (uint16_t p = 0; p < 2; ++p)
      b.Destroy({V4(10, 0, 3, 1), V4(192, 0, 2, static_cast<uint8_t>(p + 1)), 1000, 443, 0, 0});
  }
  ASSERT_TRUE(Eventually([&] {
    return request("GET", "/health").find("HTTP/1.1 200") != std::string::npos &&
           Sh("conntrack -L -s 10.0.3.1 2>/dev/null | wc -l") == "1\n";
  }));
  std::this_thread::sleep_for(300ms);  // the ends are counted
  std::string head = request("HEAD", "/metrics");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << head;
  EXPECT_EQ(head.find("cgnat_"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_NE(request("GET", "/metrics").find(mark + "3\n"), std::string::npos) << "a HEAD restarted the marks";
  EXPECT_NE(request("GET", "/metrics").find(mark + "1\n"), std::string::npos);
  // Other methods: 405 with the methods a route takes.
  for (const char* path : {"/metrics", "/health", "/ready"}) {
    std::string r = request("POST", path);
    EXPECT_EQ(r.rfind("HTTP/1.1 405", 0), 0u) << path << "\n" << r;
    EXPECT_NE(r.find("Allow: GET, HEAD\r\n"), std::string::npos) << path;
  }
  EXPECT_EQ(request("DELETE", "/metrics").rfind("HTTP/1.1 405", 0), 0u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  Sh("rm -rf " + dir);
}

// Flows taken from a table dump are timed like subscribed events: the processing-time
// histogram counts every flow accounted.
TEST_F(KernelTest, DumpedFlowsAreTimed) {
  const uint16_t port = testing::FreePort();
  std::string dir = ::testing::TempDir() + "/pw_timed_" + std::to_string(::getpid());
  Sh("mkdir -p " + dir);
  std::ofstream(dir + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"127.0.0.1:" << port << "\"}\n";
  {
    CtBatch b;
    for (uint16_t p = 0; p < 4; ++p)
      b.Create({V4(10, 0, 4, 1), V4(192, 0, 2, static_cast<uint8_t>(p + 1)), 1000, 443, V4(100, 64, 0, 1),
                static_cast<uint16_t>(43000 + p)});
  }
  testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
  ASSERT_GE(d.WaitForLine("Initial dump complete: 4 flows", 10s), 0) << d.Stderr();
  auto scrape = [&] {
    testing::TcpClient c("127.0.0.1", port);
    c.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return testing::Unchunked(c.ReadAll(5s));
  };
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    text = scrape();
    return text.find("\nportwarden_event_processing_duration_seconds_count 4\n") != std::string::npos;
  })) << text;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(35s), 0) << d.Stderr();
  Sh("rm -rf " + dir);
}

// The journal on the kernel's table: a port held by a flow found at start (start
// estimated, still held), one held and freed while the daemon watched, one nobody
// held; its bad inputs and its access check; and, after a restart, the first run's
// hold ended with that run, its end estimated.
TEST_F(DaemonKernelTest, JournalAnswersWhoHeldAPort) {
  const CtEntry held{V4(10, 200, 0, 9), V4(198, 19, 7, 1), 5000, 443, V4(100, 64, 9, 4), 33100};
  const CtEntry brief{V4(10, 200, 0, 10), V4(198, 19, 7, 1), 5001, 443, V4(100, 64, 9, 4), 33201};
  {
    CtBatch b;
    b.Create(held);
    ASSERT_EQ(b.Flush(), 0);
  }
  Sh("ip addr add 192.0.2.51/32 dev lo");
  port_ = testing::FreePort();
  dir_ = testing::TestDir("pw_journal_kernel_");
  const uint16_t port = port_;
  // A real IPFIX collector beside it, on loopback.
  const uint16_t ipfix_port = testing::FreePort();
  std::filesystem::create_directories(dir_ + "/nfc");
  testing::Daemon collector("/usr/bin/nfcapd",
                            {"-w", dir_ + "/nfc", "-b", "127.0.0.1", "-p", std::to_string(ipfix_port), "-t", "3600"});
  auto start = [&] {
    std::ofstream(dir_ + "/c.yaml") << "gateway: gw-1\nprometheus: {listen_address: \"0.0.0.0:" << port
                                    << "\"}\ncustomers: {pool: {ip_range: 10.0.0.0/8, pba_limit: 60000}}\n"
                                    << "journal: {enabled: true, path: " << dir_ << "/journal, sync_interval: 100ms, "
                                    << "ipfix: {collector: \"127.0.0.1:" << ipfix_port << "\"}}\n";
    daemon_ =
        std::make_unique<testing::Daemon>(PORTWARDEN_BINARY, std::vector<std::string>{"-config", dir_ + "/c.yaml"});
  };
  start();
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 1 flows", 10s), 0) << daemon_->Stderr();
  auto get = [&](const std::string& target, const std::string& from = "127.0.0.1") {
    return Sh("curl -s --max-time 10 --interface " + from + " -w '\\n%{http_code}' 'http://" + from + ":" +
              std::to_string(port) + target + "'");
  };
  auto ask = [&](uint16_t p, const std::string& time, const std::string& tolerance = "100ms") {
    const std::string a = get("/journal?addr=100.64.9.4&proto=udp&port=" + std::to_string(p) + "&time=" + time +
                              "&tolerance=" + tolerance);
    EXPECT_EQ(a.substr(a.rfind('\n') + 1), "200") << a;
    return nlohmann::json::parse(a.substr(0, a.rfind('\n')), nullptr, false);
  };
  auto now = [] { return core::FormatRFC3339NanoUTC(std::chrono::system_clock::now()); };

  std::this_thread::sleep_for(300ms);
  const std::string during_first_run = now();
  auto first = ask(33100, during_first_run);
  EXPECT_EQ(first["verdict"], "unique") << first.dump();
  EXPECT_EQ(first["intervals"][0]["customer"], "10.200.0.9") << first.dump();
  EXPECT_TRUE(first["intervals"][0]["end"].is_null()) << first.dump();
  EXPECT_EQ(first["intervals"][0]["flags"], nlohmann::json::parse(R"(["start_estimated"])")) << first.dump();

  {
    CtBatch b;
    b.Create(brief);
    ASSERT_EQ(b.Flush(), 0);
  }
  std::this_thread::sleep_for(300ms);
  const std::string while_brief = now();
  std::this_thread::sleep_for(300ms);
  {
    CtBatch b;
    b.Destroy(brief);
    ASSERT_EQ(b.Flush(), 0);
  }
  std::this_thread::sleep_for(500ms);  // past a sync: read back from the store
  auto second = ask(33201, while_brief);
  EXPECT_EQ(second["verdict"], "unique") << second.dump();
  EXPECT_EQ(second["intervals"][0]["customer"], "10.200.0.10") << second.dump();
  EXPECT_FALSE(second["intervals"][0]["end"].is_null()) << second.dump();
  EXPECT_EQ(second["intervals"][0]["flags"], nlohmann::json::array()) << second.dump();
  EXPECT_EQ(ask(33201, now())["verdict"], "none");
  // The same from the command line, in the daemon's own words and as a table.
  const std::string cli = Sh(std::string(PORTWARDEN_BINARY) + " lookup 100.64.9.4 33201 " + while_brief +
                             " -proto udp -tolerance 100ms -addr 127.0.0.1:" + std::to_string(port) + " 2>&1");
  EXPECT_NE(cli.find(": unique"), std::string::npos) << cli;
  EXPECT_NE(cli.find("10.200.0.10"), std::string::npos) << cli;
  const std::string cli_json = Sh(std::string(PORTWARDEN_BINARY) + " lookup 100.64.9.4 33100 " + now() +
                                  " -proto udp -json -addr 127.0.0.1:" + std::to_string(port));
  auto parsed = nlohmann::json::parse(cli_json, nullptr, false);
  EXPECT_EQ(parsed.value("verdict", ""), "unique") << cli_json;
  EXPECT_EQ(ask(40000, while_brief)["verdict"], "none");
  // The whole address: both customers held a port of it then.
  const std::string whole = get("/journal?addr=100.64.9.4&proto=udp&tolerance=100ms&time=" + while_brief);
  auto whole_json = nlohmann::json::parse(whole.substr(0, whole.rfind('\n')), nullptr, false);
  EXPECT_EQ(whole_json.value("customers", 0), 2) << whole;
  EXPECT_EQ(whole_json.value("verdict", ""), "ambiguous") << whole;
  EXPECT_EQ(ask(40000, core::FormatRFC3339NanoUTC(std::chrono::system_clock::now() - 1h))["verdict"], "gap");
  EXPECT_EQ(ask(40000, "2020-01-01T00:00:00Z")["verdict"], "outside retention");

  // Bad inputs name the parameter; another machine's client is refused.
  struct Bad {
    std::string query, named;
  };
  for (const Bad& b : std::vector<Bad>{{"addr=100.64.9.400&port=1&time=2026-12-14T10:02:17Z", "addr"},
                                       {"addr=100.64.9.4&port=0&time=2026-12-14T10:02:17Z", "port"},
                                       {"addr=100.64.9.4&port=1&proto=sctp&time=2026-12-14T10:02:17Z", "proto"},
                                       {"addr=100.64.9.4&port=1&time=2026-12-14T10:02:17", "time"},
                                       {"addr=100.64.9.4&port=1&time=2026-12-14T10:02:17Z&tolerance=2d", "tolerance"},
                                       {"addr=100.64.9.4&port=1", "time"},
                                       {"dest=1&addr=100.64.9.4&port=1&time=2026-12-14T10:02:17Z", "dest"}}) {
    const std::string a = get("/journal?" + b.query);
    EXPECT_EQ(a.substr(a.rfind('\n') + 1), "400") << b.query << ": " << a;
    EXPECT_NE(a.find("\\\"" + b.named + "\\\""), std::string::npos) << b.query << ": " << a;
  }
  const std::string remote = get("/journal?addr=100.64.9.4&port=33100&proto=udp&time=" + now(), "192.0.2.51");
  EXPECT_EQ(remote.substr(remote.rfind('\n') + 1), "403") << remote;
  Sh("ip addr del 192.0.2.51/32 dev lo");
  EXPECT_GE(daemon_->CountLines("Journal lookup"), 5) << daemon_->Stderr();
  EXPECT_GE(daemon_->CountLines("client=\"127.0.0.1:"), 1) << daemon_->Stderr();

  // A restart: the first run's hold ended with it.
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(35s), 0) << daemon_->Stderr();
  start();
  ASSERT_GE(daemon_->WaitForLine("Initial dump complete: 1 flows", 10s), 0) << daemon_->Stderr();
  auto after = ask(33100, during_first_run);
  EXPECT_EQ(after["verdict"], "unique") << after.dump();
  EXPECT_EQ(after["intervals"][0]["flags"], nlohmann::json::parse(R"(["start_estimated","end_estimated"])"))
      << after.dump();
  EXPECT_FALSE(after["intervals"][0]["end"].is_null()) << after.dump();
  {
    CtBatch b;
    b.Destroy(held);
    ASSERT_EQ(b.Flush(), 0);
  }
  std::this_thread::sleep_for(500ms);

  // What the collector stored equals the journal: each hold's beginning (natEvent 8)
  // at its start and its end (9) at its end, to the millisecond.
  auto ms = [](const nlohmann::json& t) {
    auto parsed = core::ParseRFC3339(t.get<std::string>());
    return parsed.ok() ? std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count())
                       : std::string("?");
  };
  std::multiset<std::string> want;
  auto hold = [&](const nlohmann::json& iv, uint16_t p) {
    const std::string head = iv["customer"].get<std::string>() + " 100.64.9.4 " + std::to_string(p) + " ";
    want.insert(head + "8 " + ms(iv["start"]));
    if (!iv["end"].is_null()) want.insert(head + "9 " + ms(iv["end"]));
  };
  hold(second["intervals"][0], 33201);
  auto held_holds = ask(33100, now(), "1h");
  ASSERT_EQ(held_holds["intervals"].size(), 2u) << held_holds.dump();
  for (const auto& iv : held_holds["intervals"]) hold(iv, 33100);
  collector.Signal(SIGINT);
  ASSERT_EQ(collector.Wait(20s), 0) << collector.Stderr();
  auto got = testing::NfdumpRecords(dir_ + "/nfc", {"src addr", "src xlt ip", "src xlt port", "nat event"});
  EXPECT_EQ(got, want) << Sh("nfdump -R " + dir_ + "/nfc -o raw 2>&1");
}

}  // namespace
}  // namespace portwarden
