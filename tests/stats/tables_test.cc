#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/ip.h"
#include "stats/address_index.h"
#include "stats/customer.h"
#include "stats/customer_table.h"

namespace portwarden::stats {
namespace {

// The directory's two tables take the caller's hash, so a test can make keys collide
// at will: each case draws keys from a set and gives them hashes from a smaller or
// equal set (every key its own, a few shared, all one), so probe runs form, wrap
// around the table's end and are cut by erasures. After every step the table must
// answer like a plain map, and erasing everything leaves it empty.
struct HashCase {
  const char* name;
  uint32_t keys;    // drawn from 0..keys-1
  uint32_t hashes;  // key k hashes to mix(k % hashes)
  int steps;
};
const HashCase kHashCases[] = {
    {"own hashes", 3000, 3000, 20000},
    {"hashes shared by many keys", 3000, 7, 8000},
    {"one hash for all", 200, 1, 3000},
};

uint32_t Mix(uint32_t v) { return v * 2654435761u ^ 0x5bd1e995u; }

TEST(CustomerTableTest, FollowsAReferenceMap) {
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    CustomerTable t;
    std::map<std::string, std::shared_ptr<CustomerPBAStats>> ref;
    // Long keys too, so some cannot be kept inline in the key string.
    auto key = [](uint32_t k) {
      return k % 5 == 0 ? "interface-customer-with-a-long-name-" + std::to_string(k) : "10.0." + std::to_string(k);
    };
    for (int i = 0; i < c.steps; ++i) {
      const uint32_t k = rng() % c.keys;
      const std::string name = key(k);
      const uint32_t h = Mix(k % c.hashes);
      if (rng() % 3 != 0) {
        bool fresh = false;
        auto* slot = t.Insert(name, h, &fresh);
        ASSERT_EQ(fresh, ref.count(name) == 0) << name;
        if (fresh) {
          *slot = std::make_shared<CustomerPBAStats>(core::IPAddr::V4(10, 0, 0, 1), k, nullptr);
          ref[name] = *slot;
        }
        ASSERT_EQ(*slot, ref[name]) << name;
      } else {
        ASSERT_EQ(t.Erase(name, h), ref.erase(name) == 1) << name;
      }
      ASSERT_EQ(t.size(), ref.size());
    }
    for (const auto& [name, rec] : ref) {
      const uint32_t k = static_cast<uint32_t>(rec->GetPBALimit());
      auto* found = t.Find(name, Mix(k % c.hashes));
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(*found, rec) << name;
    }
    size_t seen = 0;
    t.ForEach([&](std::string_view name, const std::shared_ptr<CustomerPBAStats>& rec) {
      ++seen;
      auto it = ref.find(std::string(name));
      ASSERT_NE(it, ref.end()) << name;
      EXPECT_EQ(it->second, rec);
    });
    EXPECT_EQ(seen, ref.size());
    for (const auto& [name, rec] : ref) {
      ASSERT_TRUE(t.Erase(name, Mix(rec->GetPBALimit() % c.hashes))) << name;
      EXPECT_EQ(rec.use_count(), 1) << name;  // the table let go of it
    }
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.Find("10.0.1", Mix(1 % c.hashes)), nullptr);
  }
}

TEST(AddressIndexTest, FollowsAReferenceMap) {
  // Stand-ins for records: the index only keeps the pointers.
  std::vector<CustomerPBAStats*> recs(4000);
  for (size_t i = 0; i < recs.size(); ++i) recs[i] = reinterpret_cast<CustomerPBAStats*>(0x1000 + 16 * i);
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    AddressIndex t;
    std::map<uint32_t, CustomerPBAStats*> ref;
    // IPv4 and IPv6 keys with the same low bytes: equal only when both match.
    auto addr = [](uint32_t k) {
      if (k % 2 == 0) return core::IPAddr::V4(10, 0, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k));
      uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
      b[12] = 10;
      b[14] = static_cast<uint8_t>(k >> 8);
      b[15] = static_cast<uint8_t>(k);
      return core::IPAddr::FromV6(b);
    };
    for (int i = 0; i < c.steps; ++i) {
      const uint32_t k = rng() % c.keys;
      const size_t h = Mix(k % c.hashes);
      if (rng() % 3 != 0) {
        CustomerPBAStats* rec = recs[rng() % recs.size()];
        t.Put(addr(k), h, rec);  // replaces an earlier one
        ref[k] = rec;
      } else {
        ASSERT_EQ(t.Erase(addr(k), h), ref.erase(k) == 1) << k;
      }
      ASSERT_EQ(t.size(), ref.size());
      ASSERT_LE(t.size() * 4, t.capacity() * 3);
    }
    for (uint32_t k = 0; k < c.keys; ++k) {
      auto it = ref.find(k);
      EXPECT_EQ(t.Find(addr(k), Mix(k % c.hashes)), it == ref.end() ? nullptr : it->second) << k;
    }
    for (const auto& [k, rec] : ref) ASSERT_TRUE(t.Erase(addr(k), Mix(k % c.hashes))) << k;
    EXPECT_EQ(t.size(), 0u);
  }
}

}  // namespace
}  // namespace portwarden::stats
