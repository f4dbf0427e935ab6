/*
 * Checks which customers get their own series when a budget limits them, first on the selector
 * alone and then through a collector's exported text. The selector tests run each list twice,
 * through BudgetSelector and through a plain sorting model of the same rule, and compare the
 * resulting sets of addresses. The collector tests feed customer lists to a registered collector
 * and search the registry's text, so they also cover rises between updates, the hold time and the
 * gateway-wide totals. Budgets are written positionally as cap, threshold, number of top others
 * and, in one test, the hold.
 */
#include "metrics/series_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "metrics/collector.h"
#include "metrics/registry.h"

namespace portwarden::metrics {
namespace {

// Ports in use and connections are the utilisation times the allowance, cut to a whole number, so
// 0.96 of 100 gives 96 of both. An allowance of 0 means no limit, and the utilisation is then
// stored as 0 whatever was passed.
core::CustomerMetrics At(std::string ip, double utilization, uint32_t exhaustions = 0, uint32_t allowance = 100) {
  core::CustomerMetrics m;
  m.customer_ip = std::move(ip);
  m.address_family = "ipv4";
  m.port_allowance = allowance;
  m.unique_ports_in_use = static_cast<uint32_t>(utilization * allowance);
  m.active_connections = m.unique_ports_in_use;
  m.port_utilization = allowance ? utilization : 0;
  m.port_exhaustions_total = exhaustions;
  return m;
}

// The budget's choice as its definition reads, with whole sorts: the preferred ones
// and the top others, then the cap, the most utilised first.
std::set<std::string> Reference(const std::vector<core::CustomerMetrics>& list, const std::vector<bool>& rose,
                                const SeriesBudget& b) {
  std::vector<core::CustomerMetrics> preferred, others;
  // A rise counts as much as reaching the threshold, and a customer goes into one group only, so
  // the top others are never spent on someone already preferred.
  for (size_t i = 0; i < list.size(); ++i) {
    (rose[i] || list[i].port_utilization >= b.min_utilization ? preferred : others).push_back(list[i]);
  }
  std::sort(others.begin(), others.end(), MoreUtilised);
  // Taking the minimum keeps resize from padding a short list with default customers.
  others.resize(std::min<size_t>(others.size(), b.top));
  preferred.insert(preferred.end(), others.begin(), others.end());
  std::sort(preferred.begin(), preferred.end(), MoreUtilised);
  preferred.resize(std::min<size_t>(preferred.size(), b.max_customers));
  std::set<std::string> out;
  for (const auto& m : preferred) out.insert(m.customer_ip);
  return out;
}

// Offers every index in list order with its rise flag, then turns the chosen indexes back into
// addresses. The sorted check is made here because the set that is returned loses the order.
// Addresses must be unique within a list, or the set would merge two choices.
std::set<std::string> Chosen(const std::vector<core::CustomerMetrics>& list, const std::vector<bool>& rose,
                             const SeriesBudget& b) {
  BudgetSelector s(b, list);
  for (uint32_t i = 0; i < list.size(); ++i) s.Offer(i, rose[i]);
  std::vector<uint32_t> idx = s.Finish();
  EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
  std::set<std::string> out;
  for (uint32_t i : idx) out.insert(list[i].customer_ip);
  return out;
}

TEST(BudgetSelectorTest, ChoosesWhatTheBudgetSays) {
  // d and f tie at 0.50 so that the key has to decide between them, and h has no allowance and so
  // sits at 0.
  const std::vector<core::CustomerMetrics> list = {At("a", 0.95), At("b", 0.80), At("c", 0.79), At("d", 0.50),
                                                   At("e", 0.10), At("f", 0.50), At("g", 1.20), At("h", 0.00, 0, 0)};
  struct Case {
    const char* what;
    SeriesBudget budget;
    std::vector<bool> rose;
    std::set<std::string> want;
  };
  const std::vector<bool> none(list.size(), false);
  std::vector<bool> e_rose = none;
  e_rose[4] = true;
  // A rise gives preference but no exemption from the cap. In the case with cap 2, the preferred
  // are a, b, g and the risen e, and the top others add c, d, f and h; sorted by utilisation, g at
  // 1.20 and a at 0.95 fill the cap and e at 0.10 drops out.
  const Case cases[] = {
      {"threshold only", {10, 0.8, 0}, none, {"a", "b", "g"}},
      {"threshold is inclusive, top adds the next", {10, 0.8, 1}, none, {"a", "b", "g", "c"}},
      {"ties by key: d before f", {10, 0.8, 2}, none, {"a", "b", "g", "c", "d"}},
      {"exhaustion rise at low utilisation", {10, 0.8, 0}, e_rose, {"a", "b", "g", "e"}},
      {"cap keeps the most utilised", {2, 0.8, 5}, e_rose, {"g", "a"}},
      {"cap counts the top others too", {4, 0.8, 5}, none, {"g", "a", "b", "c"}},
      {"threshold 0 takes everyone up to the cap", {100, 0, 0}, none, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"no limit ranks last", {100, 0.9, 7}, none, {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Chosen(list, c.rose, c.budget), c.want) << c.what;
    EXPECT_EQ(Reference(list, c.rose, c.budget), c.want) << c.what;
  }
}

// Random lists with many ties against the definition.
TEST(BudgetSelectorTest, MatchesTheDefinitionOnRandomLists) {
  // The fixed seed gives the same lists on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // The size may be 0, which covers the empty list as well.
    const size_t n = rng() % 200;
    std::vector<core::CustomerMetrics> list;
    std::vector<bool> rose;
    for (size_t i = 0; i < n; ++i) {
      // Twelve utilisation levels shared by up to 199 customers force ties, while the index at the
      // end of the address keeps each key unique.
      list.push_back(At("10.0." + std::to_string(rng() % 1000) + "." + std::to_string(i), (rng() % 12) / 10.0));
      rose.push_back(rng() % 10 == 0);
    }
    std::shuffle(list.begin(), list.end(), rng);
    // The threshold comes from the same tenths as the utilisations, so exact equality occurs often
    // and tests the inclusive bound. The cap starts at 1 because a cap of 0 turns the budget off
    // in the collector.
    const SeriesBudget b{static_cast<uint32_t>(1 + rng() % 60), (rng() % 11) / 10.0, static_cast<uint32_t>(rng() % 30)};
    ASSERT_EQ(Chosen(list, rose, b), Reference(list, rose, b)) << "round " << round;
  }
}

// The registry is declared before the collector, so the collector is destroyed first, while its
// registry still exists.
class BudgetedCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(c_.Register(reg_).ok()); }
  bool Exported(const std::string& text, const std::string& ip) {
    return text.find("cgnat_customer_active_connections_total{customer_ip=\"" + ip + "\"") != std::string::npos;
  }
  Registry reg_;
  Collector c_{"gw-01"};
};

// Exhaustion rises are seen between updates: a customer whose count rose is
// exported once, with its counter, and left out again when the count stands still.
TEST_F(BudgetedCollectorTest, ExportsTheChosenWithTheirCounters) {
  c_.SetSeriesBudget({3, 0.8, 1});
  c_.UpdateCustomerMetrics({At("10.0.0.1", 0.9), At("10.0.0.2", 0.3, 1), At("10.0.0.3", 0.2), At("10.0.0.4", 0.1)});
  std::string t = reg_.ExpositionText();
  // The first sight of a count is a rise.
  EXPECT_TRUE(Exported(t, "10.0.0.1"));
  EXPECT_TRUE(Exported(t, "10.0.0.2"));
  EXPECT_TRUE(Exported(t, "10.0.0.3"));  // the top other
  EXPECT_FALSE(Exported(t, "10.0.0.4"));
  EXPECT_NE(t.find("cgnat_customers_exported{gateway=\"gw-01\"} 3\n"), std::string::npos) << t;

  c_.UpdateCustomerMetrics({At("10.0.0.1", 0.9), At("10.0.0.2", 0.05, 1), At("10.0.0.3", 0.2), At("10.0.0.4", 0.1, 2)});
  t = reg_.ExpositionText();
  EXPECT_FALSE(Exported(t, "10.0.0.2"));
  EXPECT_EQ(t.find("customer_ip=\"10.0.0.2\""), std::string::npos) << t;  // its counter too
  EXPECT_TRUE(Exported(t, "10.0.0.4"));
  EXPECT_NE(t.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.4\",gateway=\"gw-01\","
                   "address_family=\"ipv4\"} 2\n"),
            std::string::npos);

  // Back to no budget on reload: everyone, as before.
  c_.SetSeriesBudget({0, 0.8, 1});
  // With the cap at 0, the threshold and the top number no longer filter anyone.
  c_.UpdateCustomerMetrics({At("10.0.0.1", 0.9), At("10.0.0.2", 0.05, 1), At("10.0.0.3", 0.2), At("10.0.0.4", 0.1, 2)});
  t = reg_.ExpositionText();
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) EXPECT_TRUE(Exported(t, ip)) << ip;
  EXPECT_NE(t.find("cgnat_customers_exported{gateway=\"gw-01\"} 4\n"), std::string::npos);
  EXPECT_NE(t.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.2\""), std::string::npos);
}

// With a hold, a rise stays in the budget for the hold whoever scrapes: a second
// scraper (or an operator's curl) in between does not take it from the first.
TEST_F(BudgetedCollectorTest, ARiseStaysExportedForTheHold) {
  core::FakeClock clock;
  // Set before the first update so that the rise is timed on the fake clock.
  c_.SetClock(&clock);
  // With no top others, a customer at 0.5 can stay exported only through the hold.
  c_.SetSeriesBudget({2, 0.9, 0, std::chrono::minutes(5)});
  c_.UpdateCustomerMetrics({At("10.0.0.1", 1.0, 1)});  // reaches its limit
  EXPECT_TRUE(Exported(reg_.ExpositionText(), "10.0.0.1"));
  struct Step {
    std::chrono::seconds after;  // since the rise
    bool exported;
  } steps[] = {{std::chrono::seconds(1), true},
               {std::chrono::seconds(30), true},
               {std::chrono::seconds(299), true},
               {std::chrono::seconds(301), false}};
  auto elapsed = std::chrono::seconds(0);
  for (const auto& s : steps) {
    // Steps give the time since the rise but Advance takes a difference, so the clock moves by 1,
    // 29, 269 and 2 seconds. The last two steps fall on either side of the 300 second hold.
    clock.Advance(s.after - elapsed);
    elapsed = s.after;
    // Fallen back below the threshold, count standing still.
    c_.UpdateCustomerMetrics({At("10.0.0.1", 0.5, 1)});
    const std::string t = reg_.ExpositionText();
    EXPECT_EQ(Exported(t, "10.0.0.1"), s.exported) << s.after.count() << " s";
    EXPECT_EQ(t.find("cgnat_customers_exported{gateway=\"gw-01\"} 1\n") != std::string::npos, s.exported)
        << s.after.count() << " s";
    EXPECT_EQ(t.find("cgnat_customer_port_exhaustions_overall_total{customer_ip=\"10.0.0.1\"") != std::string::npos,
              s.exported);
  }
}

// The gateway-wide families count every customer, exported or not, against a fixture
// counted by hand; bounds are inclusive (le), a customer without a limit is in _count
// only.
TEST_F(BudgetedCollectorTest, DistributionsCountEveryCustomer) {
  // A threshold of 1 exports only e and f, so totals that include the others show that counting
  // does not depend on export.
  c_.SetSeriesBudget({10, 1, 0});
  auto v6 = At("2001:db8::1", 0.96);
  v6.address_family = "ipv6";
  c_.UpdateCustomerMetrics(
      {At("a", 0.5), At("b", 0.55), At("c", 0.8), At("d", 0.95), At("e", 1.0), At("f", 1.2), At("g", 0, 0, 0), v6});
  const std::string t = reg_.ExpositionText();
  const std::string v4 = "{gateway=\"gw-01\",address_family=\"ipv4\"";
  // Buckets are cumulative: b at 0.55 first shows under 0.7, nobody adds to 0.9, and f at 1.2 is
  // only in +Inf, making 6. The customer without a limit raises _count to 7. The sum is 0.5 + 0.55
  // + 0.8 + 0.95 + 1 + 1.2 = 5, and the ports are a hundred times that, 500.
  for (const std::string& line : {
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"0.5\"} 1",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"0.7\"} 2",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"0.8\"} 3",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"0.9\"} 3",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"0.95\"} 4",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"1\"} 5",
           "cgnat_customers_port_utilization_bucket" + v4 + ",le=\"+Inf\"} 6",
           "cgnat_customers_port_utilization_count" + v4 + "} 7",
           "cgnat_customers_port_utilization_sum" + v4 + "} 5",
           std::string(
               "cgnat_customers_port_utilization_bucket{gateway=\"gw-01\",address_family=\"ipv6\",le=\"0.95\"} 0"),
           std::string("cgnat_customers_port_utilization_bucket{gateway=\"gw-01\",address_family=\"ipv6\",le=\"1\"} 1"),
           std::string("cgnat_customers_at_limit{gateway=\"gw-01\"} 2"),
           std::string("cgnat_customers_exported{gateway=\"gw-01\"} 2"),  // e and f, at or above 1
           "cgnat_gateway_connections" + v4 + "} 500",
           "cgnat_gateway_ports_in_use" + v4 + "} 500",
           std::string("cgnat_gateway_ports_in_use{gateway=\"gw-01\",address_family=\"ipv6\"} 96"),
       }) {
    // The added newline makes the value match whole, so an expected 5 is not satisfied by 500.
    EXPECT_NE(t.find(line + "\n"), std::string::npos) << line << "\n" << t;
  }
}

// Before any customer is known the families are there, at zero, for both families.
TEST_F(BudgetedCollectorTest, DistributionsExistFromTheStart) {
  const std::string t = reg_.ExpositionText();
  for (const char* line : {"cgnat_customers_port_utilization_count{gateway=\"gw-01\",address_family=\"ipv6\"} 0",
                           "cgnat_customers_at_limit{gateway=\"gw-01\"} 0",
                           "cgnat_gateway_connections{gateway=\"gw-01\",address_family=\"ipv4\"} 0"}) {
    EXPECT_NE(t.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  Collector other("gw-02");
  Registry r;
  ASSERT_TRUE(other.Register(r).ok());
  // Register returns an error that tests true when it is set, so the check below expects a
  // refusal.
  Collector clash("gw-02");
  // The new names are reserved like the rest of the catalogue.
  EXPECT_TRUE(clash.Register(r));
}

}  // namespace
}  // namespace portwarden::metrics
