#include "stats/flow_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace portwarden::stats {
namespace {

// Random inserts and erases against a reference map, over a universe of 6000 keys
// of which about 3000 are present at a time. One key in twenty has its home among the
// last 64 slots of a 4096- or 8192-slot table, so probe runs wrap around the end and
// backward-shift deletion has to move members across the wrap.
TEST(FlowTableTest, MatchesAReferenceMapThroughGrowthAndDeletion) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> universe;
  for (int i = 0; i < 6000; ++i) {
    uint64_t high = (rng() | 1) << 13;
    uint64_t low = i % 20 == 0 ? (i % 40 == 0 ? 4032 : 8128) + rng() % 64 : rng() % 8192;
    universe.push_back(high | low);
  }
  FlowTable t;
  std::unordered_map<uint64_t, uint16_t> ref;
  for (int step = 0; step < 60000; ++step) {
    const uint64_t key = universe[rng() % universe.size()];
    if (rng() % 2 == 0) {
      EXPECT_EQ(t.Erase(key), ref.erase(key) == 1);
    } else if (!t.Find(key)) {
      t.Insert(key, FlowRecord{nullptr, static_cast<uint16_t>(step), 0, 0});
      ref[key] = static_cast<uint16_t>(step);
    }
    if (step % 3000 == 0 || step == 59999) {
      ASSERT_EQ(t.size(), ref.size());
      for (const auto& [k, port] : ref) {
        const FlowRecord* r = t.Find(k);
        ASSERT_TRUE(r) << k;
        ASSERT_EQ(r->port, port);
      }
      size_t seen = 0;
      t.ForEach([&](uint64_t k, const FlowRecord& r) {
        ++seen;
        EXPECT_EQ(ref.at(k), r.port);
      });
      EXPECT_EQ(seen, ref.size());
    }
  }
  EXPECT_LE(t.size() * 4, t.capacity() * 3);
  for (uint64_t k : universe) t.Erase(k);
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTableTest, KeySetRemembersUntilCleared) {
  KeySet s;
  std::unordered_set<uint64_t> ref;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    uint64_t k = rng() | 1;
    s.Insert(k);
    ref.insert(k);
  }
  for (uint64_t k : ref) ASSERT_TRUE(s.Contains(k));
  EXPECT_EQ(s.size(), ref.size());
  EXPECT_FALSE(s.Contains(2));
  s.Clear();
  EXPECT_FALSE(s.Contains(*ref.begin()));
  s.Insert(5);
  EXPECT_TRUE(s.Contains(5));
}

}  // namespace
}  // namespace portwarden::stats
