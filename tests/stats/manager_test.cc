#include "stats/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/json.h"
#include "app/adapters.h"
#include "metrics/collector.h"
#include "support/events.h"

namespace portwarden::stats {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

Event Ev(EventType type, IPAddr src, uint16_t port) { return testing::FlowEvent(type, src, port); }

class ManagerTest : public ::testing::Test {
 protected:
  void Build(int64_t max_customers = 100, EvictionPolicy policy = EvictionPolicy::kReject) {
    ASSERT_TRUE(collector_.Register(registry_).ok());
    ManagerConfig c;
    c.num_shards = 16;
    c.max_customers = max_customers;
    c.customer_ttl = 1h;
    c.metrics = &recorder_;
    c.logger = &logger_;
    c.eviction = policy;
    c.clock = &clock_;
    m_ = NewManager(c);
    auto cfg = config::LoadFromString(
        "gateway: gw\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 2}, b: {ip_range: 192.168.0.0/16, pba_limit: "
        "50}}\n");
    ASSERT_TRUE(cfg.ok());
    cfg_ = *cfg;
    m_->UpdateConfig(cfg_);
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
  app::StatsRecorder recorder_{&collector_};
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
  c.num_shards = 16;
  Manager m(c);
  for (const auto& tc : cases) {
    EXPECT_EQ(FNV1a(tc.key), tc.hash) << tc.key;
    EXPECT_EQ(m.GetShardIndex(tc.key), tc.shard16) << tc.key;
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
  EXPECT_EQ(m_->TotalCustomers(), 2);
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
  // One line for the first refusal, then at most one a minute with the count
  // meanwhile; the counter counts every refusal.
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 1);
  EXPECT_EQ(Lines("customer_id=10.0.2.1 max_customers=100 refused=1"), 1);
  EXPECT_NE(Scrape().find("portwarden_customer_limit_reached_total 1"), std::string::npos);
  for (int i = 0; i < 500; ++i) {
    m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 3, static_cast<uint8_t>(i)), static_cast<uint16_t>(i)));
  }
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 1);
  clock_.Advance(61s);
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 4, 1), 1));
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 2);
  EXPECT_EQ(Lines("customer_id=10.0.4.1 max_customers=100 refused=501"), 1);
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_NE(Scrape().find("portwarden_customer_limit_reached_total 502"), std::string::npos);
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 1, 5), 2));  // existing: fine
  EXPECT_EQ(m_->Find("10.0.1.5")->GetConnectionCount(), 2u);
  auto res = m_->GetOrCreateCustomerStats(identify::CustomerID{"x", identify::CustomerIDType::kIP, {}});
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
  EXPECT_EQ(m_->TotalCustomers(), 100);
  // Everyone else has open connections: 10.0.1.3 goes next, then nobody.
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 2), 1));
  EXPECT_FALSE(m_->Find("10.0.1.3"));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 2, 3), 1));
  EXPECT_FALSE(m_->Find("10.0.2.3"));
  EXPECT_EQ(Lines("Rejected event: max customers reached"), 1);
}

TEST_F(ManagerTest, CleanupRemovesOnlyCustomersIdleLongerThanTTL) {
  Build();
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 1), 1));  // stays open
  for (uint8_t i = 2; i <= 4; ++i) m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 0, 0, i), 1));
  clock_.Advance(1h);
  m_->ProcessEvent(Ev(EventType::kUpdate, IPAddr::V4(10, 0, 0, 9), 1));  // fresh
  m_->CleanupInactiveCustomers();                                        // exactly the TTL: nobody goes
  EXPECT_EQ(m_->TotalCustomers(), 5);
  EXPECT_EQ(Lines("Cleaned up"), 0);
  clock_.Advance(1ns);
  m_->CleanupInactiveCustomers();
  EXPECT_EQ(m_->TotalCustomers(), 2);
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

// A new customer takes the limit of the configuration in force when it appears: the
// first range that holds it, in the configuration's order (by name), none before any
// configuration and none outside every range; a reload re-limits it.
TEST_F(ManagerTest, NewCustomersTakeTheLimitInForce) {
  ManagerConfig c;
  c.num_shards = 4;
  c.logger = &logger_;
  c.clock = &clock_;
  m_ = NewManager(c);
  struct Case {
    const char* key;
    uint32_t limit;
  };
  auto expect = [&](std::initializer_list<Case> cases) {
    for (const auto& tc : cases) {
      auto r = m_->Find(tc.key);
      ASSERT_TRUE(r) << tc.key;
      EXPECT_EQ(r->GetPBALimit(), tc.limit) << tc.key;
    }
  };
  auto load = [](const std::string& customers) {
    auto cfg = config::LoadFromString("gateway: gw\ncustomers: {" + customers + "}\n");
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return *cfg;
  };
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 1), 1));
  expect({{"10.0.0.1", 0}});
  m_->UpdateConfig(
      load("a: {ip_range: 10.0.0.0/8, pba_limit: 7}, b: {ip_range: 10.1.0.0/16, pba_limit: 9}, "
           "v6: {ip_range: \"2001:db8::/32\", pba_limit: 13}"));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 2), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 1, 0, 1), 1));
  m_->ProcessEvent(Ev(EventType::kNew, *IPAddr::Parse("::ffff:10.2.0.1"), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(192, 0, 2, 1), 1));
  m_->ProcessEvent(Ev(EventType::kNew, *IPAddr::Parse("2001:db8::5"), 1));
  m_->ProcessEvent(Ev(EventType::kNew, *IPAddr::Parse("2001:db9::5"), 1));
  expect({{"10.0.0.1", 7},
          {"10.0.0.2", 7},
          {"10.1.0.1", 7},
          {"10.2.0.1", 7},
          {"192.0.2.1", 0},
          {"2001:db8::5", 13},
          {"2001:db9::5", 0}});
  m_->UpdateConfig(load("b: {ip_range: 10.1.0.0/16, pba_limit: 9}, c: {ip_range: 10.0.0.0/8, pba_limit: 11}"));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, 3), 1));
  m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 1, 0, 2), 1));
  expect({{"10.0.0.1", 11},
          {"10.0.0.2", 11},
          {"10.1.0.1", 9},
          {"10.2.0.1", 11},
          {"192.0.2.1", 0},
          {"10.0.0.3", 11},
          {"10.1.0.2", 9},
          {"2001:db8::5", 0}});  // its range is gone
}

// Interface customers are filed under their interface id: their limit is their
// pattern's, at a restore and through every reload, and they are saved like others.
TEST_F(ManagerTest, InterfaceCustomersKeepTheirPatternsLimit) {
  Build();
  auto with = [](int limit) {
    auto c = config::LoadFromString(
        "gateway: gw\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 2}}\n"
        "vlan_customers: {v: {pattern: \"^vlan1\", pba_limit: " +
        std::to_string(limit) + "}}\n");
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  };
  m_->UpdateConfig(with(300));
  core::CustomerState st;
  st.ip = "vlan100";
  st.address_family = "ipv4";
  st.hwm_overall = 9;
  st.exhaustion_count = 3;
  st.pba_limit = 7;
  m_->RestoreOne(st);
  ASSERT_TRUE(m_->Find("vlan100"));
  EXPECT_EQ(m_->Find("vlan100")->GetPBALimit(), 300u);
  EXPECT_EQ(m_->Find("vlan100")->GetExhaustionCount(), 3u);
  m_->UpdateConfig(with(300));
  EXPECT_EQ(m_->Find("vlan100")->GetPBALimit(), 300u);  // 0 when re-limited by address range
  m_->UpdateConfig(with(400));
  EXPECT_EQ(m_->Find("vlan100")->GetPBALimit(), 400u);
  auto saved = m_->CollectPersistenceState();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ip, "vlan100");
  EXPECT_EQ(saved[0].exhaustion_count, 3u);
}

// A restored record takes the limit the configuration gives now (its stored limit
// only where the configuration gives none), and the tracked gauge counts it at once.
TEST_F(ManagerTest, RestoreTakesTheConfiguredLimitAndCountsCustomers) {
  Build();
  struct Case {
    const char* ip;
    uint32_t stored, want;
  } cases[] = {{"10.0.0.1", 7, 2}, {"192.168.1.1", 7, 50}, {"172.16.0.1", 7, 7}, {"172.16.0.2", 0, 0}};
  for (const auto& c : cases) {
    core::CustomerState st;
    st.ip = c.ip;
    st.address_family = "ipv4";
    st.pba_limit = c.stored;
    m_->RestoreOne(st);
    ASSERT_TRUE(m_->Find(c.ip)) << c.ip;
    EXPECT_EQ(m_->Find(c.ip)->GetPBALimit(), c.want) << c.ip;
  }
  EXPECT_NE(Scrape().find("\nportwarden_tracked_customers_total 4\n"), std::string::npos) << Scrape();
}

TEST_F(ManagerTest, CollectMetricsAndStatus) {
  Build();
  EXPECT_TRUE(m_->CollectMetrics(true).empty());
  for (uint8_t i = 1; i <= 5; ++i) m_->ProcessEvent(Ev(EventType::kNew, IPAddr::V4(10, 0, 0, i), i));
  auto list = m_->CollectMetrics(true);
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_LE(m_->GetShardIndex(list[i - 1].customer_ip), m_->GetShardIndex(list[i].customer_ip));
  }
  m_->ReleaseMetrics(std::move(list));
  auto again = m_->CollectMetrics(true);
  EXPECT_EQ(again.size(), 5u);
  for (const auto& e : again) EXPECT_EQ(e.connections_hwm_scrape_interval, e.active_connections);

  auto st = m_->GetStatus();
  core::JsonWriter w;
  w.BeginObject()
      .Key("TotalCustomers")
      .Int(st.total_customers)
      .Key("NumShards")
      .Int(st.num_shards)
      .Key("MaxCustomers")
      .Int(st.max_customers)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"TotalCustomers":5,"NumShards":16,"MaxCustomers":100})");
}

TEST_F(ManagerTest, ScrapeExportsAKnownScenario) {
  Build();
  app::CustomerSource source(m_.get());
  ASSERT_TRUE(registry_.RegisterScrapeCollector(metrics::NewCGNATCollector(&source, &collector_)).ok());
  const IPAddr a = IPAddr::V4(10, 0, 0, 1), b = *IPAddr::Parse("2001:db8::7");
  for (uint16_t p : {1000, 1001, 1001, 1002}) m_->ProcessEvent(Ev(EventType::kNew, a, p));
  m_->ProcessEvent(Ev(EventType::kDelete, a, 1002));
  m_->ProcessEvent(Ev(EventType::kNew, b, 5));
  std::string text = Scrape();
  const std::string la = "{customer_ip=\"10.0.0.1\",gateway=\"gw\",address_family=\"ipv4\"} ";
  const std::string lb = "{customer_ip=\"2001:db8::7\",gateway=\"gw\",address_family=\"ipv6\"} ";
  for (const std::string& line :
       {"cgnat_customer_active_connections_total" + la + "3", "cgnat_customer_connections_hwm_overall_total" + la + "4",
        "cgnat_customer_connections_hwm_scrape_interval_total" + la + "4",
        "cgnat_customer_unique_ports_in_use_total" + la + "2",
        "cgnat_customer_unique_ports_hwm_overall_total" + la + "3", "cgnat_customer_port_allowance_total" + la + "2",
        "cgnat_customer_port_utilization_ratio" + la + "1", "cgnat_customer_port_exhaustions_overall_total" + la + "2",
        "cgnat_customer_connections_per_second" + la + "0.06666666666666667",
        "cgnat_customer_active_connections_total" + lb + "1", "cgnat_customer_port_allowance_total" + lb + "0",
        "cgnat_customer_port_utilization_ratio" + lb + "0", std::string("portwarden_tracked_customers_total 2")}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("cgnat_customer_port_exhaustions_overall_total" + lb), std::string::npos);
  // The next scrape starts its interval marks from the counts of this one, and the
  // exhaustion counter does not count the same exhaustions again.
  std::string next = Scrape();
  EXPECT_NE(next.find("cgnat_customer_connections_hwm_scrape_interval_total" + la + "3\n"), std::string::npos);
  EXPECT_NE(next.find("cgnat_customer_port_exhaustions_overall_total" + la + "2\n"), std::string::npos);
}

Event Flow(EventType type, uint64_t id, uint8_t host, uint16_t port) {
  Event e = Ev(type, IPAddr::V4(10, 0, 0, host), port);
  e.flow_id = id;
  return e;
}

// With the kernel's flow identity, counting is idempotent: re-delivered news, ends of
// flows never counted and repeated ends change nothing, and an end releases the port
// the flow was counted under whatever the end event carries.
TEST_F(ManagerTest, FlowIdentityMakesCountingIdempotent) {
  struct Step {
    EventType type;
    uint64_t id;
    uint16_t port;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int conns;  // -1: no record
    uint32_t ports;
    uint32_t hwm;
  };
  const std::vector<Case> cases = {
      {"new reported twice", {{EventType::kNew, 1, 5}, {EventType::kNew, 1, 5}}, 1, 1, 1},
      {"end of a flow never counted", {{EventType::kDelete, 9, 5}}, -1, 0, 0},
      {"end reported twice",
       {{EventType::kNew, 1, 5}, {EventType::kDelete, 1, 5}, {EventType::kDelete, 1, 5}},
       0,
       0,
       1},
      {"two flows share a port",
       {{EventType::kNew, 1, 5}, {EventType::kNew, 2, 5}, {EventType::kDelete, 1, 5}},
       1,
       1,
       2},
      {"update of a flow never counted is activity only", {{EventType::kUpdate, 3, 5}}, 0, 0, 0},
      {"update of a counted flow", {{EventType::kNew, 1, 5}, {EventType::kUpdate, 1, 5}}, 1, 1, 1},
      {"end carrying no port", {{EventType::kNew, 1, 5}, {EventType::kDelete, 1, 0}}, 0, 0, 1},
  };
  Build();
  uint8_t host = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++host;
    for (const auto& st : c.steps) m_->ProcessEvent(Flow(st.type, st.id + host * 100, host, st.port));
    auto r = m_->Find("10.0.0." + std::to_string(host));
    if (c.conns < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetConnectionCount(), static_cast<uint32_t>(c.conns));
    EXPECT_EQ(r->GetUniquePortCount(), c.ports);
    EXPECT_EQ(r->GetHWMOverall(), c.hwm);
  }
}

// A reconciliation releases what the table no longer holds, counts what the
// accounting lacked and leaves the rest: no dip while it runs, marks kept, and a port
// held throughout is not new, so no exhaustion is counted or logged again. The
// additions wait for the releases, so a customer whose flows were replaced unseen
// never appears to hold both sets at once.
TEST_F(ManagerTest, ReconcileRepairsWithoutRecounting) {
  Build();  // 10.0.0.0/8 has a limit of 2
  for (uint16_t p = 1; p <= 3; ++p) m_->ProcessEvent(Flow(EventType::kNew, p, 1, p));
  auto r = m_->Find("10.0.0.1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetExhaustionCount(), 2u);  // the second and third port
  const int warnings = Lines("Customer reached PBA limit");
  ASSERT_EQ(warnings, 2);

  // Events were lost: flow 1 ended and flow 4 started unseen. The dump lists 2, 3, 4;
  // meanwhile flow 5 is reported new, and flow 3's dumped copy comes twice.
  m_->BeginReconcile();
  m_->ReconcileFlow(Flow(EventType::kNew, 2, 1, 2));
  m_->ProcessEvent(Flow(EventType::kNew, 5, 2, 9));
  m_->ReconcileFlow(Flow(EventType::kNew, 3, 1, 3));
  m_->ReconcileFlow(Flow(EventType::kNew, 3, 1, 3));
  m_->ReconcileFlow(Flow(EventType::kNew, 4, 1, 4));
  EXPECT_EQ(r->GetConnectionCount(), 3u);  // nothing dips, nothing is added yet
  EXPECT_EQ(r->GetUniquePortCount(), 3u);
  auto res = m_->EndReconcile();
  EXPECT_EQ(res.released, 1u);
  EXPECT_EQ(res.added, 1u);
  EXPECT_EQ(r->GetConnectionCount(), 3u);
  EXPECT_EQ(r->GetUniquePortCount(), 3u);
  EXPECT_EQ(r->GetHWMOverall(), 3u);
  EXPECT_EQ(r->GetUniquePortHWMOverall(), 3u);
  // Port 4 is new and the customer holds 3 of its 2: one exhaustion, one warning.
  EXPECT_EQ(r->GetExhaustionCount(), 3u);
  EXPECT_EQ(Lines("Customer reached PBA limit"), warnings + 1);
  EXPECT_EQ(m_->Find("10.0.0.2")->GetConnectionCount(), 1u);  // reported during the dump: kept
  EXPECT_EQ(m_->TrackedFlows(), 4u);

  // The same table again: nothing changes at all.
  m_->BeginReconcile();
  for (uint16_t p = 2; p <= 4; ++p) m_->ReconcileFlow(Flow(EventType::kNew, p, 1, p));
  m_->ReconcileFlow(Flow(EventType::kNew, 5, 2, 9));
  res = m_->EndReconcile();
  EXPECT_EQ(res.released + res.added, 0u);
  EXPECT_EQ(r->GetExhaustionCount(), 3u);
  EXPECT_EQ(Lines("Customer reached PBA limit"), warnings + 1);
}

// The end of a flow seen while a dump runs outweighs a dumped copy delivered after
// it; an abandoned dump releases nothing.
TEST_F(ManagerTest, ReconcileEdges) {
  Build();
  m_->ProcessEvent(Flow(EventType::kNew, 1, 1, 1));
  m_->ProcessEvent(Flow(EventType::kNew, 2, 1, 2));
  m_->BeginReconcile();
  m_->ProcessEvent(Flow(EventType::kDelete, 2, 1, 2));
  m_->ReconcileFlow(Flow(EventType::kNew, 2, 1, 2));  // read before it ended
  m_->ProcessEvent(Flow(EventType::kNew, 7, 1, 7));
  m_->ProcessEvent(Flow(EventType::kDelete, 7, 1, 7));
  m_->ReconcileFlow(Flow(EventType::kNew, 7, 1, 7));
  m_->AbortReconcile();  // flow 1 was not dumped, but the dump never finished
  auto r = m_->Find("10.0.0.1");
  EXPECT_EQ(r->GetConnectionCount(), 1u);
  EXPECT_EQ(m_->TrackedFlows(), 1u);

  // On an empty table (start-up) the dump counts at once.
  Manager fresh{ManagerConfig{}};
  fresh.BeginReconcile();
  fresh.ReconcileFlow(Flow(EventType::kNew, 1, 3, 1));
  EXPECT_EQ(fresh.Find("10.0.0.3")->GetConnectionCount(), 1u);
  EXPECT_EQ(fresh.EndReconcile().added, 1u);
}

// The flow observer hears each counted flow begin once and end once, and is handed
// back at the end the tag it gave at the beginning, every bit of it, whether the end
// was reported or found by a reconciliation.
TEST_F(ManagerTest, TheFlowObserverGetsItsTagBackAtEachEnd) {
  struct Recorder : FlowObserver {
    std::vector<uint32_t> tags = {0, 0xffffff, 0x010000, 0x0000ff, 0};  // by flow
    std::vector<uint64_t> began;
    std::vector<std::pair<uint64_t, uint32_t>> ended;
    uint32_t FlowBegan(uint64_t key, const core::Flow&, core::Time, bool) override {
      began.push_back(key);
      return tags[key];
    }
    void FlowEnded(uint64_t key, uint32_t tag, core::Time, bool) override { ended.emplace_back(key, tag); }
    void Reconciled(core::Time, core::Time) override {}
  } rec;
  Build();
  m_->SetFlowObserver(&rec);
  for (uint16_t id = 1; id <= 4; ++id) m_->ProcessEvent(Flow(EventType::kNew, id, 1, id));
  m_->ProcessEvent(Flow(EventType::kNew, 1, 1, 1));  // re-delivered
  m_->ProcessEvent(Flow(EventType::kDelete, 1, 1, 1));
  m_->ProcessEvent(Flow(EventType::kDelete, 1, 1, 1));
  m_->BeginReconcile();  // flow 2 is gone unseen
  m_->ReconcileFlow(Flow(EventType::kNew, 3, 1, 3));
  m_->ReconcileFlow(Flow(EventType::kNew, 4, 1, 4));
  m_->EndReconcile();
  m_->ProcessEvent(Flow(EventType::kDelete, 4, 1, 4));
  m_->ProcessEvent(Flow(EventType::kDelete, 3, 1, 3));
  EXPECT_EQ(rec.began, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(rec.ended,
            (std::vector<std::pair<uint64_t, uint32_t>>{{1, 0xffffff}, {2, 0x010000}, {4, 0}, {3, 0x0000ff}}));
}

// A record that flows of the flow table point at is never removed, even when events
// without an identity have brought its count to zero; its flow can still end safely.
TEST_F(ManagerTest, PinnedRecordsSurviveCleanup) {
  Build();
  m_->ProcessEvent(Flow(EventType::kNew, 1, 1, 1));
  m_->ProcessEvent(Ev(EventType::kDelete, IPAddr::V4(10, 0, 0, 1), 1));  // no identity
  ASSERT_EQ(m_->Find("10.0.0.1")->GetConnectionCount(), 0u);
  clock_.Advance(2h);
  m_->CleanupInactiveCustomers();
  ASSERT_TRUE(m_->Find("10.0.0.1"));
  m_->ProcessEvent(Flow(EventType::kDelete, 1, 1, 1));
  clock_.Advance(2h);
  m_->CleanupInactiveCustomers();
  EXPECT_FALSE(m_->Find("10.0.0.1"));
  EXPECT_EQ(m_->TrackedFlows(), 0u);
}

// A reconciliation that releases a large table holds nothing other threads wait for:
// the table's size, a scrape of every customer and the customer listing all answer
// while it runs (they read counters and take only short per-customer locks).
TEST_F(ManagerTest, ReadersDoNotWaitForAReconciliation) {
  Build(100000);
  constexpr uint64_t kFlows = 200000;
  // Flow identities are hashes in the kernel's events: mixed here too.
  auto count_all = [&] {
    for (uint64_t i = 0; i < kFlows; ++i) {
      Event e = Ev(EventType::kNew, IPAddr::V4(192, 168, static_cast<uint8_t>(i % 200), 1),
                   static_cast<uint16_t>(1 + i / 200));
      e.flow_id = ((i + 1) * 0x9e3779b97f4a7c15ull) | 1;
      m_->ProcessEvent(e);
    }
  };
  count_all();
  ASSERT_EQ(m_->TrackedFlows(), kFlows);
  struct Reader {
    const char* name;
    std::function<void()> read;
  };
  const std::vector<Reader> readers = {
      {"flow count", [&] { (void)m_->TrackedFlows(); }},
      {"scrape", [&] { (void)m_->CollectMetrics(false); }},
      {"listing", [&] { m_->VisitCustomers([](std::string_view, const Manager::RecordPtr&) {}); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    // Each round releases the whole table (an empty dump) and counts it again; a round
    // in which the reader never got to start during the release says nothing.
    bool decided = false;
    for (int round = 0; round < 20 && !decided; ++round) {
      std::atomic<bool> running{false}, done{false};
      std::atomic<int> started_during{0}, finished_during{0};
      std::jthread reader([&] {
        while (!running.load()) std::this_thread::yield();
        while (!done.load()) {
          ++started_during;
          r.read();
          if (!done.load()) ++finished_during;
        }
      });
      m_->BeginReconcile();
      running = true;
      const auto result = m_->EndReconcile();
      done = true;
      reader.join();
      EXPECT_EQ(result.released, kFlows);
      if (started_during.load() > 1) {
        decided = true;
        EXPECT_GT(finished_during.load(), 1);  // more than the one a lock would have let through at the end
      }
      count_all();
    }
    EXPECT_TRUE(decided) << "the reader never ran during a release";
  }
}

TEST_F(ManagerTest, ConcurrentEventsScrapesCleanupsAndReloads) {
  Build(100000);
  constexpr int kThreads = 2, kCustomers = 200, kRounds = 50;
  std::atomic<bool> stop{false};
  std::jthread scraper([&] {
    while (!stop) Scrape();
  });
  std::jthread cleaner([&] {
    while (!stop) m_->CleanupInactiveCustomers();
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
  EXPECT_EQ(m_->TotalCustomers(), kThreads * kCustomers);
  for (const auto& e : m_->CollectMetrics(false)) {
    EXPECT_EQ(e.active_connections, static_cast<uint32_t>(kRounds - kRounds / 2)) << e.customer_ip;
    EXPECT_EQ(e.unique_ports_in_use, static_cast<uint32_t>(kRounds - kRounds / 2));
    EXPECT_EQ(e.connections_hwm_overall, static_cast<uint32_t>(kRounds));
    EXPECT_GE(e.connections_hwm_scrape_interval, e.active_connections);
    EXPECT_EQ(e.port_allowance, 2u);
  }
}

}  // namespace
}  // namespace portwarden::stats
