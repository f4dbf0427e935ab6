#include "stats/customer.h"

#include <gtest/gtest.h>

#include <random>

#include <deque>

namespace portwarden::stats {

// Drives a record as the manager does, with the time from the record's own clock.
class CustomerTestPeer {
 public:
  static void New(CustomerPBAStats& r, const Flow& f, const classify::ConnectionClass& cls = "") {
    r.CountNew(f, cls.empty() ? nullptr : &cls, r.clock_->Now());
  }
  static void End(CustomerPBAStats& r, const Flow& f, const classify::ConnectionClass& cls = "") {
    r.CountEnd(f.translated_source_port, cls.empty() ? nullptr : &cls, r.clock_->Now());
  }
  static CustomerMetrics Metrics(CustomerPBAStats& r, std::string_view key, bool reset) {
    CustomerMetrics m;
    r.FillMetrics(m, key, reset);
    return m;
  }
};
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

Flow FlowWithPort(uint16_t port) {
  Flow f;
  f.original_source_ip = IPAddr::V4(10, 0, 0, 5);
  f.original_dest_ip = IPAddr::V4(192, 0, 2, 1);
  f.original_dest_port = 443;
  f.translated_source_ip = IPAddr::V4(100, 64, 0, 1);
  f.translated_source_port = port;
  f.protocol = 6;
  return f;
}

class CustomerTest : public ::testing::Test {
 protected:
  std::shared_ptr<CustomerPBAStats> Make(uint32_t limit) {
    return NewCustomerPBAStats(IPAddr::V4(10, 0, 0, 5), limit, &logger_, &clock_);
  }
  int Warnings() const {
    int n = 0;
    for (const auto& l : lines_) n += l.find("Customer reached PBA limit") != std::string::npos;
    return n;
  }
  core::FakeClock clock_;
  std::vector<std::string> lines_;
  core::Logger logger_{[this](std::string_view l) { lines_.emplace_back(l); }, false};
};

TEST_F(CustomerTest, PortZeroCountsConnectionsOnly) {
  auto r = Make(1);
  CustomerTestPeer::New(*r, FlowWithPort(0));
  auto m = CustomerTestPeer::Metrics(*r, "10.0.0.5", false);
  EXPECT_EQ(m.active_connections, 1u);
  EXPECT_EQ(m.connections_hwm_overall, 1u);
  EXPECT_EQ(m.unique_ports_in_use, 0u);
  EXPECT_EQ(m.port_exhaustions_total, 0u);
  EXPECT_DOUBLE_EQ(m.connections_per_second, 1.0 / 60);
}

TEST_F(CustomerTest, SharedPortsAreHeldUntilTheLastConnectionEnds) {
  auto r = Make(0);
  CustomerTestPeer::New(*r, FlowWithPort(40001));
  CustomerTestPeer::New(*r, FlowWithPort(40001));
  EXPECT_EQ(r->GetUniquePortCount(), 1u);
  CustomerTestPeer::End(*r, FlowWithPort(40001));
  EXPECT_EQ(r->GetUniquePortCount(), 1u);
  CustomerTestPeer::End(*r, FlowWithPort(40001));
  EXPECT_EQ(r->GetUniquePortCount(), 0u);
  EXPECT_EQ(r->GetUniquePortHWMOverall(), 1u);
  // A port never held changes nothing; a delete at zero stays at zero.
  CustomerTestPeer::End(*r, FlowWithPort(555));
  EXPECT_EQ(r->GetConnectionCount(), 0u);
  EXPECT_EQ(r->GetUniquePortCount(), 0u);
}

TEST_F(CustomerTest, ExhaustionIsCountedPerNewPortAtOrAboveTheLimit) {
  auto r = Make(4);
  for (uint16_t p = 1; p <= 3; ++p) CustomerTestPeer::New(*r, FlowWithPort(p));
  EXPECT_EQ(r->GetExhaustionCount(), 0u);
  CustomerTestPeer::New(*r, FlowWithPort(4));  // the fourth distinct port
  EXPECT_EQ(r->GetExhaustionCount(), 1u);
  EXPECT_EQ(Warnings(), 1);
  EXPECT_FALSE(core::IsZero(r->GetLastExhaustionTime()));
  CustomerTestPeer::New(*r, FlowWithPort(2));  // shares a held port
  EXPECT_EQ(r->GetExhaustionCount(), 1u);
  CustomerTestPeer::End(*r, FlowWithPort(3));
  CustomerTestPeer::New(*r, FlowWithPort(5));  // a freed port re-assigned
  EXPECT_EQ(r->GetExhaustionCount(), 2u);
  EXPECT_EQ(Warnings(), 2);
  const std::string& w = lines_.back();
  for (const char* f : {"customer=10.0.0.5", "port=5", "dest_ip=192.0.2.1", "dest_port=443", "protocol=6",
                        "unique_ports=4", "limit=4"}) {
    EXPECT_NE(w.find(f), std::string::npos) << f << " in " << w;
  }
  auto m = CustomerTestPeer::Metrics(*r, "k", false);
  EXPECT_DOUBLE_EQ(m.port_utilization, 1.0);
  EXPECT_EQ(m.port_allowance, 4u);
}

TEST_F(CustomerTest, NoLimitNeverExhausts) {
  auto r = Make(0);
  for (uint16_t p = 1; p <= 100; ++p) CustomerTestPeer::New(*r, FlowWithPort(p));
  EXPECT_EQ(r->GetExhaustionCount(), 0u);
  EXPECT_EQ(CustomerTestPeer::Metrics(*r, "k", false).port_utilization, 0.0);
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(CustomerTest, DeleteAtZeroStillReleasesPortAndTouchesActivity) {
  auto r = Make(0);
  logger_.SetLevel(core::Level::kDebug);
  CustomerTestPeer::New(*r, FlowWithPort(7));
  CustomerTestPeer::End(*r, FlowWithPort(0));  // count to 0, port 7 still held
  clock_.Advance(10s);
  CustomerTestPeer::End(*r, FlowWithPort(7));
  EXPECT_EQ(r->GetConnectionCount(), 0u);
  EXPECT_EQ(r->GetUniquePortCount(), 0u);
  EXPECT_EQ(r->GetLastActivity(), clock_.Now());
  EXPECT_NE(lines_.back().find("Connection count already zero, ignoring delete (likely duplicate)"), std::string::npos);
}

TEST_F(CustomerTest, ScrapeIntervalMarks) {
  auto r = Make(0);
  for (uint16_t p = 1; p <= 10; ++p) CustomerTestPeer::New(*r, FlowWithPort(p));
  for (uint16_t p = 1; p <= 9; ++p) CustomerTestPeer::End(*r, FlowWithPort(p));
  auto peek = CustomerTestPeer::Metrics(*r, "k", false);  // a non-resetting read changes nothing
  EXPECT_EQ(peek.connections_hwm_scrape_interval, 10u);
  auto first = CustomerTestPeer::Metrics(*r, "k", true);
  EXPECT_EQ(first.connections_hwm_scrape_interval, 10u);
  EXPECT_EQ(first.unique_ports_hwm_scrape_interval, 10u);
  EXPECT_EQ(first.active_connections, 1u);
  auto second = CustomerTestPeer::Metrics(*r, "k", true);
  EXPECT_EQ(second.connections_hwm_scrape_interval, 1u);
  EXPECT_EQ(second.unique_ports_hwm_scrape_interval, 1u);
  EXPECT_EQ(second.connections_hwm_overall, 10u);
}

TEST_F(CustomerTest, RateWindow) {
  struct Case {
    int events;
    std::chrono::milliseconds spacing;
    std::chrono::seconds then;
    double want;
  } cases[] = {
      {30, 1ms, 0s, 0.5},
      {1500, 1ms, 0s, 1000.0 / 60},
      {30, 1ms, 61s, 0.0},
  };
  for (const auto& c : cases) {
    RateTracker t;
    for (int i = 0; i < c.events; ++i) {
      t.Record(clock_.Now());
      clock_.Advance(c.spacing);
    }
    clock_.Advance(c.then);
    EXPECT_DOUBLE_EQ(t.GetRate(clock_.Now()), c.want) << c.events;
  }
  RateTracker edge;
  edge.Record(clock_.Now());
  clock_.Advance(60s);  // exactly 60 s old: out of the window
  EXPECT_EQ(edge.GetRate(clock_.Now()), 0.0);
}

TEST_F(CustomerTest, RingKeepsTheLatestThousandYoungTimes) {
  RateTracker t;
  EXPECT_EQ(t.allocated(), 0u);
  // 1200 events 10 ms apart (12 s), then 55 s later: only those younger than 60 s
  // and among the last 1000 count.
  for (int i = 0; i < 1200; ++i) {
    t.Record(clock_.Now());
    clock_.Advance(10ms);
  }
  EXPECT_EQ(t.allocated(), 1000u);
  EXPECT_DOUBLE_EQ(t.GetRate(clock_.Now()), 1000.0 / 60);
  clock_.Advance(50s);  // now the first kept (event 200, at 2 s) is 60 s old
  // Events 200..1199 were recorded at 2.00..11.99 s; now is 62 s: those at or before
  // 2.00 s are out, so 999 remain.
  EXPECT_DOUBLE_EQ(t.GetRate(clock_.Now()), 999.0 / 60);
  clock_.Advance(5s);  // 67 s: events at or before 7 s are out; 7.01..11.99 remain
  EXPECT_DOUBLE_EQ(t.GetRate(clock_.Now()), 499.0 / 60);
  t.Record(clock_.Now());
  EXPECT_DOUBLE_EQ(t.GetRate(clock_.Now()), 500.0 / 60);
}

// Random records and reads against the window's definition (the last 1000 times,
// strictly younger than 60 s), through growth, wrap-around and overwrites of the ring.
TEST_F(CustomerTest, RateMatchesItsDefinitionOverRandomUse) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    RateTracker t;
    std::deque<core::Time> want;
    for (int step = 0; step < 5000; ++step) {
      // Bursts, pauses and gaps longer than the window.
      const int r = static_cast<int>(rng() % 100);
      clock_.Advance(std::chrono::milliseconds(r < 80 ? rng() % 20 : r < 98 ? rng() % 5000 : 61000 + rng() % 5000));
      const core::Time now = clock_.Now();
      if (rng() % 4 != 0) {
        t.Record(now);
        want.push_back(now);
        if (want.size() > 1000) want.pop_front();
      }
      while (!want.empty() && want.front() <= now - std::chrono::seconds(60)) want.pop_front();
      ASSERT_DOUBLE_EQ(t.GetRate(now), static_cast<double>(want.size()) / 60) << "round " << round << " step " << step;
    }
  }
}

TEST_F(CustomerTest, RestoreAndFamilies) {
  auto r = Make(0);
  r->RestoreState(120, 7, core::Time{});
  EXPECT_EQ(r->GetHWMOverall(), 120u);
  EXPECT_EQ(r->GetExhaustionCount(), 7u);
  EXPECT_TRUE(core::IsZero(r->GetLastExhaustionTime()));
  for (int i = 0; i < 121; ++i) CustomerTestPeer::New(*r, FlowWithPort(0));
  EXPECT_EQ(r->GetHWMOverall(), 121u);

  struct Case {
    IPAddr ip;
    const char* want;
  } cases[] = {
      {IPAddr(), "ipv4"},
      {IPAddr::V4(1, 2, 3, 4), "ipv4"},
      {*IPAddr::Parse("::ffff:1.2.3.4"), "ipv4"},
      {*IPAddr::Parse("2001:db8::1"), "ipv6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomerPBAStats(c.ip, 0, nullptr).GetAddressFamily(), c.want);
  }
}

TEST_F(CustomerTest, ClassCountsAreCopies) {
  auto r = Make(0);
  CustomerTestPeer::New(*r, FlowWithPort(1), "web");
  CustomerTestPeer::New(*r, FlowWithPort(2), "web");
  CustomerTestPeer::End(*r, FlowWithPort(1), "web");
  CustomerTestPeer::End(*r, FlowWithPort(9), "dns");  // never created: no entry
  auto conns = r->GetClassConnections();
  EXPECT_EQ(conns.at("web"), 1u);
  EXPECT_EQ(conns.count("dns"), 0u);
  EXPECT_EQ(r->GetClassHWM().at("web"), 2u);
  conns["web"] = 99;
  EXPECT_EQ(r->GetClassConnections().at("web"), 1u);
}

}  // namespace
}  // namespace portwarden::stats
