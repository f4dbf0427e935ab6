#include "stats/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "metrics/collector.h"

namespace portwarden::stats {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

Event Ev(EventType type, IPAddr src, uint16_t port) {
  Event e;
  e.Type = type;
  e.Flow.OriginalSourceIP = src;
  e.Flow.OriginalDestIP = IPAddr::V4(192, 0, 2, 1);
  e.Flow.OriginalDestPort = 443;
  e.Flow.TranslatedSourceIP = IPAddr::V4(100, 64, 0, 1);
  e.Flow.TranslatedSourcePort = port;
  e.Flow.Protocol = 6;
  return e;
}

class ManagerTest : public ::testing::Test {
 protected:
  void Build(int64_t max_customers = 100, EvictionPolicy policy = EvictionPolicy::kReject) {
    ASSERT_TRUE(collector_.Register(registry_).ok());
    ManagerConfig c;
    c.NumShards = 16;
    c.MaxCustomers = max_customers;
    c.CustomerTTL = 1h;
    c.MetricsCollector = &collector_;
    c.Logger = &logger_;
    c.Eviction = policy;
    c.Clock = &clock_;
    m_ = NewManager(c);
    auto cfg = config::LoadFromString(
        "gateway: gw\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 2}, b: {ip_range: 192.168.0.0/16, pba_limit: 50}}\n");
    ASSERT_TRUE(cfg.ok());
    cfg_ = *cfg;
    m_->UpdateConfig(cfg_);
    ASSERT_TRUE(m_->InitializeIdentifier(core::Context::Background(), cfg_).ok());
  }
  int Lines(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Scrape() { return registry_.ExpositionText(); }

  core::FakeClock clock_;
  std::vector<std::string> lines_;
  core::Logger logger_{[this](std::string_view l) { lines_.emplace_back(l); }, false};
  metrics::Registry registry_;
  metrics::Collector collector_{"gw"};
  config::ConfigPtr cfg_;
  std::unique_ptr<Manager> m_;
};

TEST(ShardTest, FNV1aAnchors) {
  struct Case {
    const char* key;
    uint32_t hash;
    size_t shard16;
  } cases[] = {{"10.0.0.1", 0xdebebe8d, 13}, {"100.200", 0x71c8914c, 12}, {"", 0x811c9dc5, 5}};
  ManagerConfig c;
  c.NumShards = 16;
  Manager m(c);
  for (const auto& tc : cases) {
    EXPECT_EQ(FNV1a(tc.key), tc.hash) << tc.key;
    EXPECT_EQ(m.getShardIndex(tc.key), tc.shard16) << tc.key;
  }
}

TEST_F(ManagerTest, EventsReachTheirCustomerWithItsLimit) {
  Build();
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 1, 1, 1), 1000));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 1, 1, 1), 1001));
  m_->ProcessEvent(Ev(EventType::kNew, *IPAddr::Parse("::ffff:10.1.1.1"), 1002));  // same customer
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(172, 16, 0, 1), 2000));
  auto r = m_->Find("10.1.1.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetConnectionCount(), 3u);
  EXPECT_EQ(r->GetPBALimit(), 2u);
  EXPECT_EQ(r->GetExhaustionCount(), 2u);  // ports two and three
  EXPECT_EQ(m_->Find("172.16.0.1")->GetPBALimit(), 0u);
  EXPECT_EQ(m_->totalCustomers(), 2);
}

TEST_F(ManagerTest, DeleteOfUnknownCustomerCreatesEmptyRecord) {
  Build();
  m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 9, 9, 9), 5));
  auto r = m_->Find("10.9.9.9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetConnectionCount(), 0u);
  EXPECT_EQ(Lines("Rejected event"), 0);
}

TEST_F(ManagerTest, FullTableRefusesNewCustomersOnly) {
  Build(100);
  for (int i = 0; i < 100; ++i) m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 1, static_cast<uint8_t>(i)), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 1), 1));
  EXPECT_FALSE(m_->Find("10.0.2.1"));
  EXPECT_EQ(Lines("Maximum customers reached (100), cannot track 10.0.2.1"), 1);
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 1);
  EXPECT_EQ(Lines("customer_id=10.0.2.1"), 1);
  EXPECT_NE(Scrape().find("portwarden_customer_limit_reached_total 1"), std::string::npos);
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 1, 5), 2));  // existing: fine
  EXPECT_EQ(m_->Find("10.0.1.5")->GetConnectionCount(), 2u);
  auto res = m_->getOrCreateCustomerStats(0, identify::CustomerID{"x", identify::CustomerIDType::kIP, {}});
  EXPECT_TRUE(res.error().Is(ErrMaxCustomers()));
}

TEST_F(ManagerTest, LRUEvictsTheOldestIdleCustomer) {
  Build(100, EvictionPolicy::kLRU);
  for (int i = 0; i < 100; ++i) {
    m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 1, static_cast<uint8_t>(i)), 1));
    clock_.Advance(1s);
  }
  // Two customers become idle; the one idle for longer goes.
  m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 0, 1, 7), 1));
  clock_.Advance(1s);
  m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 0, 1, 3), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 1), 1));
  EXPECT_TRUE(m_->Find("10.0.2.1"));
  EXPECT_FALSE(m_->Find("10.0.1.7"));
  EXPECT_TRUE(m_->Find("10.0.1.3"));
  EXPECT_EQ(m_->totalCustomers(), 100);
  // Everyone else has open connections: 10.0.1.3 goes next, then nobody.
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 2), 1));
  EXPECT_FALSE(m_->Find("10.0.1.3"));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 3), 1));
  EXPECT_FALSE(m_->Find("10.0.2.3"));
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 1);
}

TEST_F(ManagerTest, CleanupRemovesOnlyCustomersIdleLongerThanTTL) {
  Build();
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 1), 1));     // stays open
  for (uint8_t i = 2; i <= 4; ++i) m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 0, 0, i), 1));
  clock_.Advance(1h);
  m_->ProcessEvent(Ev(EventType::kUpdate, IPAddr::V4(10, 0, 0, 9), 1));  // fresh
  m_->cleanupInactiveCustomers();  // exactly the TTL: nobody goes
  EXPECT_EQ(m_->totalCustomers(), 5);
  EXPECT_EQ(Lines("Cleaned up"), 0);
  clock_.Advance(1ns);
  m_->cleanupInactiveCustomers();
  EXPECT_EQ(m_->totalCustomers(), 2);
  EXPECT_TRUE(m_->Find("10.0.0.1"));
  EXPECT_TRUE(m_->Find("10.0.0.9"));
  EXPECT_EQ(Lines("msg=\"Cleaned up 3 inactive customers\""), 1);
  std::string text = Scrape();
  EXPECT_NE(text.find("portwarden_tracked_customers_total 2"), std::string::npos);
  EXPECT_NE(text.find("cgnat_cleanup_cycles_total 2"), std::string::npos);
  EXPECT_NE(text.find("cgnat_cleanup_customers_removed_total 3"), std::string::npos);
}

TEST_F(ManagerTest, ReloadRelimitsTrackedCustomers) {
  Build();
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 1), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(172, 16, 0, 1), 1));
  auto next = config::LoadFromString("gateway: gw\ncustomers: {c: {ip_range: 172.16.0.0/12, pba_limit: 900}}\n");
  ASSERT_TRUE(next.ok());
  m_->UpdateConfig(*next);
  EXPECT_EQ(m_->Find("10.0.0.1")->GetPBALimit(), 0u);
  EXPECT_EQ(m_->Find("172.16.0.1")->GetPBALimit(), 900u);
}

TEST_F(ManagerTest, BadInterfacePatternFailsIdentification) {
  ManagerConfig c;
  c.IdentificationMethod = "auto";
  c.InterfacePattern = "custs.(\\d+";
  Manager m(c);
  core::Error err = m.InitializeIdentifier(core::Context::Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("compile interface pattern: ", 0), 0u) << err.message();
}

TEST_F(ManagerTest, CollectMetricsAndStatus) {
  Build();
  EXPECT_TRUE(m_->CollectMetrics(true).empty());
  for (uint8_t i = 1; i <= 5; ++i) m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, i), i));
  auto list = m_->CollectMetrics(true);
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_LE(m_->getShardIndex(list[i - 1].CustomerIP), m_->getShardIndex(list[i].CustomerIP));
  }
  m_->ReleaseMetrics(std::move(list));
  auto again = m_->CollectMetrics(true);
  EXPECT_EQ(again.size(), 5u);
  for (const auto& e : again) EXPECT_EQ(e.ConnectionsHWMScrapeInterval, e.ActiveConnections);

  auto st = m_->GetStatus();
  core::JsonWriter w;
  w.BeginObject().Key("TotalCustomers").Int(st.TotalCustomers).Key("NumShards").Int(st.NumShards)
      .Key("MaxCustomers").Int(st.MaxCustomers).EndObject();
  EXPECT_EQ(w.str(), R"({"TotalCustomers":5,"NumShards":16,"MaxCustomers":100})");
}

TEST_F(ManagerTest, ScrapeExportsAKnownScenario) {
  Build();
  ASSERT_TRUE(registry_.RegisterScrapeCollector(metrics::NewCGNATCollector(m_.get(), &collector_)).ok());
  const IPAddr a = IPAddr::V4(10, 0, 0, 1), b = *IPAddr::Parse("2001:db8::7");
  for (uint16_t p : {1000, 1001, 1001, 1002}) m_->ProcessEvent(Ev(EventType::kNew, a, p));
  m_->ProcessEvent(Ev(EventType::kDelete, a, 1002));
  m_->ProcessEvent(Ev(EventType::kNew, b, 5));
  std::string text = Scrape();
  const std::string la = "{customer_ip=\"10.0.0.1\",gateway=\"gw\",address_family=\"ipv4\"} ";
  const std::string lb = "{customer_ip=\"2001:db8::7\",gateway=\"gw\",address_family=\"ipv6\"} ";
  for (const std::string& line : {
           "cgnat_customer_active_connections_total" + la + "3",
           "cgnat_customer_connections_hwm_overall_total" + la + "4",
           "cgnat_customer_connections_hwm_scrape_interval_total" + la + "4",
           "cgnat_customer_unique_ports_in_use_total" + la + "2",
           "cgnat_customer_unique_ports_hwm_overall_total" + la + "3",
           "cgnat_customer_port_allowance_total" + la + "2",
           "cgnat_customer_port_utilization_ratio" + la + "1",
           "cgnat_customer_port_exhaustions_overall_total" + la + "2",
           "cgnat_customer_connections_per_second" + la + "0.06666666666666667",
           "cgnat_customer_active_connections_total" + lb + "1",
           "cgnat_customer_port_allowance_total" + lb + "0",
           "cgnat_customer_port_utilization_ratio" + lb + "0",
           std::string("portwarden_tracked_customers_total 2")}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("cgnat_customer_port_exhaustions_overall_total" + lb), std::string::npos);
  // The next scrape starts its interval marks from the counts of this one, and the
  // exhaustion counter does not count the same exhaustions again.
  std::string next = Scrape();
  EXPECT_NE(next.find("cgnat_customer_connections_hwm_scrape_interval_total" + la + "3\n"), std::string::npos);
  EXPECT_NE(next.find("cgnat_customer_port_exhaustions_overall_total" + la + "2\n"), std::string::npos);
}

TEST_F(ManagerTest, ConcurrentEventsScrapesCleanupsAndReloads) {
  Build(100000);
  constexpr int kThreads = 2, kCustomers = 200, kRounds = 50;
  std::atomic<bool> stop{false};
  std::jthread scraper([&] {
    while (!stop) Scrape();
  });
  std::jthread cleaner([&] {
    while (!stop) m_->cleanupInactiveCustomers();
  });
  std::jthread reloader([&] {
    while (!stop) m_->UpdateConfig(cfg_);
  });
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int c = 0; c < kCustomers; ++c) {
            auto ip = IPAddr::V4(10, static_cast<uint8_t>(t), static_cast<uint8_t>(c), 1);
            m_->ProcessEvent(Ev(EventType::kNew, ip, static_cast<uint16_t>(r + 1)));
          }
        }
        for (int r = 0; r < kRounds / 2; ++r) {
          for (int c = 0; c < kCustomers; ++c) {
            auto ip = IPAddr::V4(10, static_cast<uint8_t>(t), static_cast<uint8_t>(c), 1);
            m_->ProcessEvent(Ev(EventType::kDelete, ip, static_cast<uint16_t>(r + 1)));
          }
        }
      });
    }
  }
  stop = true;
  scraper.join();
  cleaner.join();
  reloader.join();
  EXPECT_EQ(m_->totalCustomers(), kThreads * kCustomers);
  for (const auto& e : m_->CollectMetrics(false)) {
    EXPECT_EQ(e.ActiveConnections, static_cast<uint32_t>(kRounds - kRounds / 2)) << e.CustomerIP;
    EXPECT_EQ(e.UniquePortsInUse, static_cast<uint32_t>(kRounds - kRounds / 2));
    EXPECT_EQ(e.ConnectionsHWMOverall, static_cast<uint32_t>(kRounds));
    EXPECT_GE(e.ConnectionsHWMScrapeInterval, e.ActiveConnections);
    EXPECT_EQ(e.PortAllowance, 2u);
  }
}

}  // namespace
}  // namespace portwarden::stats
