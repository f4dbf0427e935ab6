#include "addrmon/monitor.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace portwarden::addrmon {

// The mapping steps the kernel's notifications drive.
class MonitorTestPeer {
 public:
  static void Add(Monitor& m, const core::IPAddr& ip, const std::string& id, const std::string& ifname) {
    m.AddMapping(ip, id, ifname);
  }
  static void Remove(Monitor& m, const core::IPAddr& ip, const std::string& id, const std::string& ifname) {
    m.RemoveMapping(ip, id, ifname);
  }
  using Mapping = Monitor::Mapping;
  static void Scan(Monitor& m, const std::vector<Mapping>& found) { m.ReplaceAll(found); }
};

namespace {

using core::IPAddr;

TEST(InterfaceMatcherTest, CustomerIDs) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* id;
  } cases[] = {
      {"", "custs.100", "100"},
      {"", "custs.100.200", "100.200"},
      {"", "custs.0100", "0100"},
      {"", "eth0", ""},
      {"", "custs.x", ""},
      {"", "vlan.custs.1", ""},
      {R"(^vlan(\d+)$)", "vlan42", "42"},
      {R"(^vlan\d+$)", "vlan42", ""},                // no capture group: nothing
      {R"((\d*)x)", "x", ""},                        // group 1 empty: nothing
      {R"(c(\d+)\.(\d+)\.(\d+))", "c1.2.3", "1.2"},  // groups after the second are ignored
      {R"(vl(\d+))", "myvl7if", "7"},                // unanchored search
  };
  for (const auto& c : cases) {
    auto m = InterfaceMatcher::New(c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ((*m)->ParseCustomerID(c.name), c.id) << c.pattern << " " << c.name;
  }
  EXPECT_EQ(ParseCustomerIDWithPattern("custs.1", nullptr), "");
  auto bad = Monitor::New("custs.(\\d+", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("compile interface pattern: ", 0), 0u);
}

// The mapping rules, without the kernel: adds, moves, removals and lookups.
TEST(MonitorMappingTest, AddMoveRemove) {
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view l) { lines.emplace_back(l); }, false);
  auto m = Monitor::New("", &logger);
  ASSERT_TRUE(m.ok());
  Monitor& mon = **m;
  const IPAddr a = IPAddr::V4(192, 0, 2, 1), v6 = *IPAddr::Parse("2001:db8::1");
  MonitorTestPeer::Add(mon, a, "1", "custs.1");
  MonitorTestPeer::Add(mon, v6, "1", "custs.1");
  MonitorTestPeer::Add(mon, a, "1", "custs.1");  // already there: nothing, no log
  EXPECT_EQ(mon.MappingCount(), 2);
  EXPECT_EQ(mon.LookupCustomer(a.To16()), "1");  // found from the 16-byte form too
  EXPECT_EQ(mon.LookupCustomer(IPAddr()), "");

  MonitorTestPeer::Add(mon, a, "2", "custs.2");  // moves: one owner, counted once
  EXPECT_EQ(mon.LookupCustomer(a), "2");
  EXPECT_EQ(mon.MappingCount(), 2);
  EXPECT_EQ(mon.GetCustomerIPs("1"), std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(mon.GetCustomerIPs("2"), std::vector<std::string>{"192.0.2.1"});
  MonitorTestPeer::Remove(mon, a, "1", "custs.1");  // mismatch: nothing changes
  EXPECT_EQ(mon.LookupCustomer(a), "2");
  MonitorTestPeer::Remove(mon, IPAddr::V4(203, 0, 113, 1), "1", "custs.1");  // unknown: silent
  MonitorTestPeer::Remove(mon, v6, "1", "custs.1");
  EXPECT_EQ(mon.LookupCustomer(v6), "");
  EXPECT_EQ(mon.MappingCount(), 1);
  auto st = mon.Stats();
  EXPECT_EQ(st.customer_count, 1);  // customer 1 has no address left
  EXPECT_EQ(st.pattern, kDefaultInterfacePattern);
  EXPECT_EQ(mon.Snapshot(), (std::map<std::string, std::string>{{"192.0.2.1", "2"}}));

  int moved = 0, mismatch = 0;
  for (const auto& l : lines) {
    moved += l.find("IP address moved to different customer") != std::string::npos;
    mismatch += l.find("IP address customer mismatch during removal") != std::string::npos;
  }
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(mismatch, 1);
  mon.Stop();  // never started: returns at once
  EXPECT_TRUE(mon.Done());
  mon.Stop();
}

// A scan is the whole truth: it replaces the mappings, so one that is gone since the
// last scan (its notification lost) goes, and a move made meanwhile is taken.
TEST(MonitorMappingTest, RescanReplacesEveryMapping) {
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view l) { lines.emplace_back(l); }, false);
  auto m = Monitor::New("", &logger);
  ASSERT_TRUE(m.ok());
  Monitor& mon = **m;
  using M = MonitorTestPeer::Mapping;
  const IPAddr a = IPAddr::V4(192, 0, 2, 1), b = IPAddr::V4(192, 0, 2, 2), c = IPAddr::V4(192, 0, 2, 3);
  std::vector<M> first;
  for (int i = 0; i < 1000; ++i) {
    first.push_back(M{IPAddr::V4(10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)),
                      std::to_string(i % 10), "custs." + std::to_string(i % 10)});
  }
  first.push_back(M{a, "1", "custs.1"});
  first.push_back(M{b, "1", "custs.1"});
  MonitorTestPeer::Scan(mon, first);
  EXPECT_EQ(mon.MappingCount(), 1002);
  EXPECT_EQ(mon.Stats().customer_count, 10);
  EXPECT_EQ(mon.GetCustomerIPs("1").size(), 102u);
  // The rescan: b gone, a moved to customer 2, c new.
  MonitorTestPeer::Scan(mon, {M{a, "2", "custs.2"}, M{c, "1", "custs.1"}});
  EXPECT_EQ(mon.MappingCount(), 2);
  EXPECT_EQ(mon.Snapshot(), (std::map<std::string, std::string>{{"192.0.2.1", "2"}, {"192.0.2.3", "1"}}));
  EXPECT_EQ(mon.GetCustomerIPs("1"), std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(mon.GetCustomerIPs("2"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(mon.Stats().customer_count, 2);
  int moved = 0;
  for (const auto& l : lines) moved += l.find("IP address moved to different customer") != std::string::npos;
  EXPECT_EQ(moved, 1);
}

}  // namespace
}  // namespace portwarden::addrmon
