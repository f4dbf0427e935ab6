#include "stats/flow_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <unordered_set>

namespace portwarden::stats {
namespace {

// Random inserts and erases against a reference map. Keys are drawn from a small
// range with forced low-bit collisions, so probe runs wrap around the end of the
// table and backward-shift deletion has to move members across the wrap.
TEST(FlowTableTest, MatchesAReferenceMapThroughGrowthAndDeletion) {
  FlowTable t;
  std::unordered_map<uint64_t, uint16_t> ref;
  std::mt19937_64 rng(42);
  for (int step = 0; step < 200000; ++step) {
    // Keys share their low bits in groups of 16, and many land near the table's end.
    const uint64_t key = ((rng() % 4000) << 20) | (1023 - rng() % 8);
    if (rng() % 3 == 0) {
      EXPECT_EQ(t.Erase(key), ref.erase(key) == 1);
    } else if (!t.Find(key)) {
      t.Insert(key, FlowRecord{nullptr, static_cast<uint16_t>(step), 0, 0});
      ref[key] = static_cast<uint16_t>(step);
    }
    if (step % 5000 == 0) {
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
