#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "addrmon/monitor.h"
#include "conntrack/listener.h"
#include "metrics/collector.h"
#include "stats/manager.h"
#include "support/ct_batch.h"
#include "support/daemon.h"
#include "support/net.h"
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

// Waits until `pred` holds (or five seconds pass).
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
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
  mc.MaxCustomers = 1000;
  mc.Logger = &logger_;
  stats::Manager manager(mc);
  conntrack::ListenerOptions o;
  o.config.StatsManager = &manager;
  o.config.Logger = &logger_;
  conntrack::Listener listener(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { listener.Start(c); });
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

  ASSERT_TRUE(Eventually([&] { return conns("10.0.0.5") == 1 && conns("10.0.0.6") == 1 &&
                                      conns("2001:db8::5") == 1 && conns("10.0.0.7") == 1; }))
      << conns("10.0.0.5") << " " << conns("10.0.0.6") << " " << conns("2001:db8::5") << " " << conns("10.0.0.7");
  EXPECT_EQ(manager.Find("10.0.0.5")->GetUniquePortCount(), 1u);
  EXPECT_EQ(manager.Find("2001:db8::5")->GetAddressFamily(), "ipv6");
  EXPECT_EQ(manager.Find("2001:db8::5")->GetUniquePortCount(), 1u);
  EXPECT_EQ(manager.Find("10.0.0.7")->GetUniquePortCount(), 0u);  // ICMP holds no port
  cancel();
  run.join();
  EXPECT_TRUE(listener.Close().ok());
  EXPECT_FALSE(listener.IsConnected());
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
  // Its removal from the first interface is a mismatch and changes nothing.
  Sh("ip addr del 192.0.2.1/24 dev custs.1");
  EXPECT_TRUE(Eventually([&] { return Lines("IP address customer mismatch during removal") == 1; }));
  EXPECT_EQ(m.LookupCustomer(IPAddr::V4(192, 0, 2, 1)), "2");
  // A link deleted with its addresses: they go.
  Sh("ip link del custs.30.40");
  EXPECT_TRUE(Eventually([&] { return m.LookupCustomer(IPAddr::V4(203, 0, 113, 9)).empty(); }));
  EXPECT_EQ(m.Stats().CustomerCount, 3);  // 1, 2 and 30.40, empty sets included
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
    return c.ReadAll(5s);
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
    return c.ReadAll(5s);
  };
  const std::string labels = "{customer_ip=\"10.0.2.1\",gateway=\"gw-1\",address_family=\"ipv4\"} ";
  {
    testing::Daemon d(PORTWARDEN_BINARY, {"-config", dir + "/c.yaml"});
    ASSERT_GE(d.WaitForLine("Initial dump complete", 10s), 0) << d.Stderr();
    std::this_thread::sleep_for(100ms);
    {
      CtBatch b;
      for (uint16_t p = 0; p < 3; ++p) b.Create({V4(10, 0, 2, 1), V4(192, 0, 2, static_cast<uint8_t>(p + 1)), 1000, 443, V4(100, 64, 0, 1), static_cast<uint16_t>(45000 + p)});
    }
    ASSERT_TRUE(Eventually([&] { return scrape().find("cgnat_customer_port_exhaustions_overall_total" + labels + "2\n") != std::string::npos; }));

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
