/*
 * Checks how a loaded config answers limit lookups by address and by VLAN id, and how a watcher
 * delivers reloaded files. The lookup tests parse inline YAML with MustLoad and query the object;
 * two of them also replace its customers through ConfigTestPeer and query it again. The reload
 * tests write text to the fixture's path, and Reload passes the parsed config to the Watcher's
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "config/watcher.h"

namespace portwarden::config {

class ConfigTestPeer {
 public:
  static Error UpdateCustomers(Config& c, CustomerMap customers) { return c.UpdateCustomers(std::move(customers)); }
};
namespace {

using core::IPAddr;

ConfigPtr MustLoad(const std::string& yaml) {
  auto c = LoadFromString(yaml);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

TEST(LimitsTest, AddressRanges) {
  auto c = MustLoad(R"(
gateway: g
customers:
  a: {ip_range: 10.0.0.0/8, pba_limit: 2000}
  z: {ip_range: 192.0.2.0/24, pba_limit: 0}
  v6: {ip_range: "2001:db8::/32", pba_limit: 500}
)");
  struct Case {
    const char* addr;
    uint32_t want;
  } cases[] = {
      {"10.1.2.3", 2000},   {"::ffff:10.1.2.3", 2000}, {"192.168.1.1", 0},
      {"2001:db8::1", 500}, {"192.0.2.9", 0},          {"2001:db9::1", 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(c->GetPBALimit(*IPAddr::Parse(tc.addr)), tc.want) << tc.addr;
  EXPECT_EQ(MustLoad("gateway: g\n")->GetPBALimit(IPAddr::V4(10, 0, 0, 1)), 0u);
}

TEST(LimitsTest, VLANPatterns) {
  auto c = MustLoad(R"(
gateway: g
vlan_customers:
  loose: {pattern: '10', pba_limit: 100}
  empty: {pattern: '', pba_limit: 999}
)");
  // Patterns are searched for anywhere in the id, so '10' also matches "110" and "100.200".
  for (const char* id : {"10", "110", "100.200"}) EXPECT_EQ(c->GetVLANPBALimit(id), 100u) << id;
  // As a regular expression '' would match "20" and give 999; the 0 shows that an empty pattern is
  // skipped.
  EXPECT_EQ(c->GetVLANPBALimit("20"), 0u);
  auto anchored = MustLoad("gateway: g\nvlan_customers: {a: {pattern: '^10$', pba_limit: 7}}\n");
  EXPECT_EQ(anchored->GetVLANPBALimit("10"), 7u);
  EXPECT_EQ(anchored->GetVLANPBALimit("110"), 0u);
  // The first matching pattern answers even when its limit is 0.
  auto zero = MustLoad("gateway: g\nvlan_customers: {a: {pattern: '^5', pba_limit: 0}}\n");
  EXPECT_EQ(zero->GetVLANPBALimit("5"), 0u);

  auto bad = LoadFromString("gateway: g\nvlan_customers: {b: {pattern: '[unclosed'}}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parsing VLAN customer pattern b: ", 0), 0u) << bad.error().message();
}

TEST(LimitsTest, UpdateCustomersIsAllOrNothing) {
  auto c = MustLoad("gateway: g\ncustomers: {old: {ip_range: 10.0.0.0/8, pba_limit: 1}}\n");
  CustomerMap bad;
  bad["good"] = CustomerConfig{"172.16.0.0/12", 50, std::nullopt};
  bad["broken"] = CustomerConfig{"10.0.0/8", 60, std::nullopt};
  Error err = ConfigTestPeer::UpdateCustomers(*c, bad);
  EXPECT_EQ(err.message(),
            "config validation failed:\n  customer broken: invalid CIDR \"10.0.0/8\": invalid CIDR "
            "address: 10.0.0/8");
  // The old range still answers, and the valid entry of the rejected map was not applied either.
  EXPECT_EQ(c->GetPBALimit(IPAddr::V4(10, 1, 1, 1)), 1u);
  EXPECT_EQ(c->GetPBALimit(IPAddr::V4(172, 16, 0, 1)), 0u);

  CustomerMap good;
  good["good"] = CustomerConfig{"172.16.0.0/12", 50, std::nullopt};
  good["rangeless"] = CustomerConfig{"", 70, std::nullopt};
  ASSERT_TRUE(ConfigTestPeer::UpdateCustomers(*c, good).ok());
  EXPECT_EQ(c->GetPBALimit(IPAddr::V4(172, 16, 0, 1)), 50u);
  EXPECT_EQ(c->GetPBALimit(IPAddr::V4(10, 1, 1, 1)), 0u);
}

TEST(LimitsTest, LookupsRaceWithUpdates) {
  auto c = MustLoad("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 5}}\n");
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      uint32_t v = c->GetPBALimit(IPAddr::V4(10, 0, 0, 1));
      // The loaded limit is 5 and the updates alternate between 5 and 6; a 0 would mean that a
      // lookup saw the table half replaced.
      ASSERT_TRUE(v == 5 || v == 6);
    }
  });
  for (int i = 0; i < 200; ++i) {
    CustomerMap m;
    m["a"] = CustomerConfig{"10.0.0.0/8", static_cast<uint32_t>(5 + i % 2), std::nullopt};
    ASSERT_TRUE(ConfigTestPeer::UpdateCustomers(*c, m).ok());
  }
  // Must be set before the jthread's destructor joins the reader, or the join would never return.
  stop = true;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = testing::TempDir() + "/pw_watcher_" + std::to_string(::getpid()) + ".yaml"; }
  void TearDown() override { std::filesystem::remove(path_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // Reload reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

TEST_F(WatcherTest, ReloadHandsOverOnlyValidConfigs) {
  Write("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}}\n");
  std::vector<uint32_t> seen;
  Watcher w(path_, [&](ConfigPtr c) { seen.push_back(c->GetPBALimit(IPAddr::V4(10, 0, 0, 1))); });
  ASSERT_TRUE(w.Reload().ok());
  Write("gateway: g\ncustomers: {a: {ip_range: 10.0.0.0/8, pba_limit: 200}}\n");
  ASSERT_TRUE(w.Reload().ok());
  Write("customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 300}}\n");  // no gateway
  Error err = w.Reload();
  EXPECT_EQ(err.message(), "config validation failed:\n  gateway is required");
  EXPECT_EQ(seen, (std::vector<uint32_t>{100, 200}));
}

TEST_F(WatcherTest, ReloadsNeverOverlap) {
  Write("gateway: g\n");
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  Watcher w(path_, [&](ConfigPtr) {
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    // Holds the callback open so that overlapping reloads would raise the count to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  });
  {
    std::jthread a([&] { ASSERT_TRUE(w.Reload().ok()); });
    std::jthread b([&] { ASSERT_TRUE(w.Reload().ok()); });
  }
  EXPECT_EQ(max_inside.load(), 1);
}

TEST_F(WatcherTest, StartReturnsWhenContextEnds) {
  Watcher w(path_, nullptr);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The test passes by finishing: the jthread joins at scope end, so Start has to return even if
  // the cancel comes before it begins.
  std::jthread t([&, ctx = ctx] { w.Start(ctx); });
  cancel();
}

}  // namespace
}  // namespace portwarden::config
