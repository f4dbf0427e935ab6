#include "stats/port_holders.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace portwarden::stats {
namespace {

// Random adds and removes, with ports drawn from small and clustered sets so runs
// collide and wrap around the table's end, checked against a plain map after every
// step; then everything is removed and the table is empty again.
TEST(PortHoldersTest, FollowsAReferenceMap) {
  struct Case {
    const char* name;
    uint32_t ports;  // drawn from 1..ports
    int steps;
  } cases[] = {{"few ports, many holders", 5, 2000}, {"hundreds of ports", 700, 20000}, {"whole range", 65535, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    PortHolders t;
    std::map<uint16_t, uint32_t> ref;
    for (int i = 0; i < c.steps; ++i) {
      auto p = static_cast<uint16_t>(1 + rng() % c.ports);
      if (rng() % 3 != 0) {
        ASSERT_EQ(t.Add(p), ++ref[p]);
      } else {
        auto it = ref.find(p);
        int64_t want = it == ref.end() ? -1 : static_cast<int64_t>(--it->second);
        if (it != ref.end() && it->second == 0) ref.erase(it);
        ASSERT_EQ(t.Remove(p), want) << "port " << p;
      }
      ASSERT_EQ(t.size(), ref.size());
      ASSERT_LE(t.size() * 4, t.capacity() * 3);
    }
    for (const auto& [p, n] : ref) ASSERT_EQ(t.Count(p), n) << "port " << p;
    const size_t cap = t.capacity();
    for (const auto& [p, n] : ref) {
      for (uint32_t k = n; k > 0; --k) ASSERT_EQ(t.Remove(p), static_cast<int64_t>(k - 1));
    }
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.capacity(), cap);  // kept for the next flows
    EXPECT_EQ(t.Count(1), 0u);
  }
}

TEST(PortHoldersTest, EmptyAndPortZero) {
  PortHolders t;
  EXPECT_EQ(t.capacity(), 0u);  // nothing allocated for a customer without ports
  EXPECT_EQ(t.Remove(80), -1);
  EXPECT_EQ(t.Remove(0), -1);
  EXPECT_EQ(t.Count(0), 0u);
  EXPECT_EQ(t.Add(65535), 1u);
  EXPECT_EQ(t.Count(65535), 1u);
}

}  // namespace
}  // namespace portwarden::stats
