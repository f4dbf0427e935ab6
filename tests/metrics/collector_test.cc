#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "metrics/cgnat_collector.h"

namespace portwarden::metrics {
namespace {

using namespace std::chrono_literals;

core::CustomerMetrics Customer(std::string ip, uint32_t active, uint32_t exhaustions, uint32_t allowance = 0) {
  core::CustomerMetrics m;
  m.customer_ip = std::move(ip);
  m.address_family = "ipv4";
  m.active_connections = active;
  m.port_allowance = allowance;
  m.port_exhaustions_total = exhaustions;
  return m;
}

// Runs promtool on the text; returns its exit status and output.
int Promtool(const std::string& text, std::string* out) {
  std::string path = ::testing::TempDir() + "/pw_metrics_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << text;
  FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = ::pclose(p);
  std::remove(path.c_str());
  return WEXITSTATUS(status);
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(c_.Register(reg_).ok()); }
  Registry reg_;
  Collector c_{"gw-01"};
};

TEST_F(CollectorTest, ExportsCatalogueAtStart) {
  std::string text = reg_.ExpositionText();
  for (const char* line : {"portwarden_event_buffer_usage 0", "portwarden_tracked_customers_total 0",
                           "portwarden_config_reload_timestamp 0", "portwarden_events_dropped_total 0",
                           "portwarden_customer_limit_reached_total 0", "cgnat_events_duplicate_total 0",
                           "cgnat_cleanup_customers_removed_total 0", "cgnat_cleanup_cycles_total 0",
                           "portwarden_build_info{gateway=\"gw-01\",version=\"unknown\"} 1",
                           "portwarden_event_processing_duration_seconds_bucket{le=\"0.16384\"} 0",
                           "cgnat_cleanup_duration_seconds_bucket{le=\"0.512\"} 0"}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  // No series of any vector yet.
  for (const char* vec : {"cgnat_customer_", "portwarden_netlink_errors_total", "portwarden_panics_total",
                          "portwarden_event_processing_rate", "cgnat_storage_operations_total"}) {
    EXPECT_EQ(text.find(vec), std::string::npos) << vec;
  }
  std::string out;
  int rc = Promtool(text, &out);
  EXPECT_TRUE(rc == 0 || rc == 3) << out;
  // Only the catalogue's fixed names may draw lint warnings.
  std::regex warn(R"(^(\S+) )");
  for (std::sregex_iterator it(out.begin(), out.end(), warn), end; it != end; ++it) {
    std::string name = (*it)[1];
    EXPECT_TRUE(name == "portwarden_tracked_customers_total" || name.rfind("cgnat_customer_", 0) == 0) << out;
  }
}

TEST_F(CollectorTest, SecondRegistrationIsRefused) {
  Collector second("gw-01");
  core::Error err = second.Register(reg_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cgnat_customer_active_connections_total"), std::string::npos);
}

TEST_F(CollectorTest, RecordingOperations) {
  c_.RecordNetlinkError("connect");
  c_.RecordNetlinkError("connect");
  c_.RecordEventProcessingTime(3ms);
  c_.RecordEventReceived("new");
  c_.RecordEventReceived("new");
  c_.RecordCleanupCycle(2ms, 0);
  std::string text = reg_.ExpositionText();
  EXPECT_NE(text.find("portwarden_netlink_errors_total{error_type=\"connect\",gateway=\"gw-01\"} 2"), std::string::npos)
      << text;
  EXPECT_NE(text.find("portwarden_event_processing_duration_seconds_bucket{le=\"0.00256\"} 0"), std::string::npos);
  EXPECT_NE(text.find("portwarden_event_processing_duration_seconds_bucket{le=\"0.00512\"} 1"), std::string::npos);
  EXPECT_NE(text.find("portwarden_event_processing_rate{event_type=\"new\",gateway=\"gw-01\"} 2"), std::string::npos);
  EXPECT_NE(text.find("cgnat_cleanup_cycles_total 1"), std::string::npos);
  EXPECT_NE(text.find("cgnat_cleanup_customers_removed_total 0"), std::string::npos);
}

TEST_F(CollectorTest, CustomerSeriesFollowTheLatestList) {
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 5, 2, 100), Customer("10.0.0.2", 1, 0)});
  std::string t1 = reg_.ExpositionText();
  EXPECT_NE(t1.find("cgnat_customer_active_connections_total{customer_ip=\"10.0.0.1\",gateway=\"gw-01\",address_family="
                    "\"ipv4\"} 5\n"),
            std::string::npos)
      << t1;
  EXPECT_NE(t1.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.1\",gateway=\"gw-01\",address_"
                    "family=\"ipv4\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(t1.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.2\""), std::string::npos);
  std::string out;
  int rc = Promtool(t1, &out);
  EXPECT_TRUE(rc == 0 || rc == 3) << out;

  // Scraped again with no new exhaustion: the counter does not move. 10.0.0.2 is gone.
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 5, 2), Customer("10.0.0.3", 0, 0)});
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 5, 3), Customer("10.0.0.3", 0, 0)});
  std::string t2 = reg_.ExpositionText();
  EXPECT_NE(t2.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.1\",gateway=\"gw-01\",address_"
                    "family=\"ipv4\"} 3\n"),
            std::string::npos)
      << t2;
  EXPECT_EQ(t2.find("customer_ip=\"10.0.0.2\""), std::string::npos);
  // A record that restarted from zero (dropped and back) adds its own count.
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 1, 1)});
  EXPECT_NE(reg_.ExpositionText().find("address_family=\"ipv4\"} 4\n"), std::string::npos);

  // Empty family exports as ipv4; a later duplicate wins.
  auto a = Customer("x", 1, 0);
  a.address_family = "";
  auto b = Customer("x", 9, 0);
  c_.UpdateCustomerMetrics({a, b});
  std::string t3 = reg_.ExpositionText();
  EXPECT_NE(
      t3.find(
          "cgnat_customer_active_connections_total{customer_ip=\"x\",gateway=\"gw-01\",address_family=\"ipv4\"} 9\n"),
      std::string::npos)
      << t3;
  EXPECT_EQ(t3.find("} 1\ncgnat_customer_active"), std::string::npos);
}

// A customer that is gone takes its exhaustion counter with it: the series set
// follows the customers, not the history of every customer ever seen.
TEST_F(CollectorTest, RemovedCustomersTakeTheirExhaustionSeries) {
  const std::string series = "cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.";
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 5, 2), Customer("10.0.0.2", 1, 1), Customer("10.0.0.3", 1, 4)});
  EXPECT_NE(reg_.ExpositionText().find(series + "2\""), std::string::npos);
  // 10.0.0.2 cleaned up; 10.0.0.3 back as a new record that has not reached its limit.
  c_.UpdateCustomerMetrics({Customer("10.0.0.1", 5, 2), Customer("10.0.0.3", 1, 0)});
  std::string t = reg_.ExpositionText();
  EXPECT_NE(t.find(series + "1\",gateway=\"gw-01\",address_family=\"ipv4\"} 2\n"), std::string::npos) << t;
  EXPECT_EQ(t.find(series + "2\""), std::string::npos) << t;
  EXPECT_EQ(t.find(series + "3\""), std::string::npos) << t;
  EXPECT_EQ(c_.SnapshotCustomerSeries()->exhaustions.size(), 1u);
  // Back with a count: a new series from that count.
  c_.UpdateCustomerMetrics({Customer("10.0.0.2", 1, 1)});
  t = reg_.ExpositionText();
  EXPECT_NE(t.find(series + "2\",gateway=\"gw-01\",address_family=\"ipv4\"} 1\n"), std::string::npos) << t;
  EXPECT_EQ(t.find(series + "1\""), std::string::npos);
}

struct FakeStats : StatsManager {
  int calls = 0;
  std::vector<core::CustomerMetrics> CollectMetrics(bool reset) override {
    EXPECT_TRUE(reset);
    ++calls;
    return {Customer("10.9.9.9", static_cast<uint32_t>(calls), 0)};
  }
};

TEST_F(CollectorTest, ScrapeShowsItsOwnRefresh) {
  FakeStats stats;
  auto scraper = NewCGNATCollector(&stats, &c_);
  ASSERT_TRUE(reg_.RegisterScrapeCollector(scraper).ok());
  EXPECT_TRUE(reg_.RegisterScrapeCollector(scraper).Is(ErrAlreadyRegistered()));
  EXPECT_NE(reg_.ExpositionText().find("customer_ip=\"10.9.9.9\",gateway=\"gw-01\",address_family=\"ipv4\"} 1\n"),
            std::string::npos);
  EXPECT_NE(reg_.ExpositionText().find("customer_ip=\"10.9.9.9\",gateway=\"gw-01\",address_family=\"ipv4\"} 2\n"),
            std::string::npos);
}

// The text made in pieces is the text made whole, whatever the piece size, and every
// piece but the end is whole lines; a later update does not change a body being read.
TEST_F(CollectorTest, ExpositionInPiecesIsTheWholeText) {
  std::vector<core::CustomerMetrics> list;
  for (int i = 0; i < 300; ++i) list.push_back(Customer("10.1.0." + std::to_string(i), i, i % 7, 100));
  c_.UpdateCustomerMetrics(list);
  const std::string whole = reg_.ExpositionText();
  for (size_t budget : {size_t{1}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    Exposition e = reg_.Scrape();
    std::string all;
    bool more = true;
    int pieces = 0;
    while (more) {
      std::string piece;
      more = e.Next(piece, budget);
      ++pieces;
      if (more) {
        EXPECT_EQ(piece.back(), '\n') << "budget " << budget;
      }
      all += piece;
      if (pieces == 2) c_.UpdateCustomerMetrics({Customer("10.2.0.1", 1, 0)});
    }
    EXPECT_EQ(all, whole) << "budget " << budget;
    c_.UpdateCustomerMetrics(list);
  }
}

// Scrapes that arrive while a collection is being made share it: the scrape-time
// refresh runs once and all of them show the same figures.
TEST_F(CollectorTest, ConcurrentScrapesShareOneCollection) {
  struct SlowStats : StatsManager {
    std::atomic<int> calls{0};
    std::vector<core::CustomerMetrics> CollectMetrics(bool) override {
      int n = ++calls;
      std::this_thread::sleep_for(500ms);  // the others arrive meanwhile
      return {Customer("10.9.9.9", static_cast<uint32_t>(n), 0)};
    }
  } stats;
  ASSERT_TRUE(reg_.RegisterScrapeCollector(NewCGNATCollector(&stats, &c_)).ok());
  std::vector<std::string> texts(5);
  {
    std::vector<std::jthread> scrapes;
    for (auto& t : texts) scrapes.emplace_back([&] { t = reg_.ExpositionText(); });
  }
  EXPECT_EQ(stats.calls.load(), 1);
  for (const auto& t : texts) {
    EXPECT_EQ(t, texts[0]);
    EXPECT_NE(t.find("address_family=\"ipv4\"} 1\n"), std::string::npos);
  }
  // Once it is made, the next scrape makes its own.
  EXPECT_NE(reg_.ExpositionText().find("address_family=\"ipv4\"} 2\n"), std::string::npos);
}

// Back-to-back collections while events are timed now and then: every event's time
// reaches the histogram's sum, whichever collection sees its count.
TEST_F(CollectorTest, ProcessingTimeSumKeepsEveryEvent) {
  std::atomic<bool> stop{false};
  std::jthread scraper([&] {
    while (!stop.load()) (void)reg_.ExpositionText();
  });
  uint64_t events = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    c_.RecordEventProcessingTime(1ms);
    ++events;
    const auto gap = std::chrono::steady_clock::now() + 20us;  // rarer than collections
    while (std::chrono::steady_clock::now() < gap) {
    }
  }
  stop = true;
  scraper.join();
  const std::string text = reg_.ExpositionText();
  std::smatch sum, count;
  ASSERT_TRUE(std::regex_search(text, sum, std::regex(R"(portwarden_event_processing_duration_seconds_sum (\S+))")));
  ASSERT_TRUE(
      std::regex_search(text, count, std::regex(R"(portwarden_event_processing_duration_seconds_count (\S+))")));
  EXPECT_EQ(std::stoull(count[1]), events);
  EXPECT_NEAR(std::stod(sum[1]), static_cast<double>(events) * 0.001, 1e-6) << "time of events lost from the sum";
}

// Registering while another thread scrapes the registry: nothing the scrape reaches
// is set after it was published (the thread sanitizer checks this).
TEST(RegistrationTest, RegisteringWhileScrapedIsSafe) {
  for (int round = 0; round < 20; ++round) {
    Registry reg;
    std::atomic<bool> stop{false};
    std::jthread scraper([&] {
      while (!stop.load()) (void)reg.ExpositionText();
    });
    Collector c("gw-01");
    ASSERT_TRUE(c.Register(reg).ok());
    c.RecordEventProcessingTime(1ms);
    std::this_thread::sleep_for(1ms);
    stop = true;
  }
}

}  // namespace
}  // namespace portwarden::metrics

namespace portwarden::metrics {
namespace {

// What a collector and a scrape collector registered leaves with them: a scrape after
// they went shows none of it (and reads nothing freed), and the names are free again.
TEST(RegistrationTest, GoesWithWhatRegistered) {
  Registry reg;
  struct Counting : ScrapeCollector {
    void Collect() override { ++runs; }
    int runs = 0;
  };
  auto counting = std::make_shared<Counting>();
  {
    Collector c("gw-01");
    ASSERT_TRUE(c.Register(reg).ok());
    Registration scraper;
    ASSERT_TRUE(reg.RegisterScrapeCollector(counting, &scraper).ok());
    EXPECT_NE(reg.ExpositionText().find("portwarden_build_info{gateway=\"gw-01\""), std::string::npos);
    EXPECT_EQ(counting->runs, 1);
  }
  const std::string empty = reg.ExpositionText();
  EXPECT_EQ(empty.find("portwarden_"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("cgnat_"), std::string::npos) << empty;
  EXPECT_EQ(counting->runs, 1);

  Collector again("gw-02");
  ASSERT_TRUE(again.Register(reg).ok());
  EXPECT_NE(reg.ExpositionText().find("portwarden_build_info{gateway=\"gw-02\""), std::string::npos);
  // A handle that outlives its registry does nothing when it goes.
  auto late = std::make_unique<Registry>();
  Collector outlives("gw-03");
  ASSERT_TRUE(outlives.Register(*late).ok());
  late.reset();
}

}  // namespace
}  // namespace portwarden::metrics
