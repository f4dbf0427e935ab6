#include "core/ip.h"

#include <gtest/gtest.h>

#include <set>

namespace portwarden::core {
namespace {

TEST(IPAddrTest, ParsesAndPrints) {
  struct Case {
    const char* in;
    size_t size;
    const char* out;
  } cases[] = {
      {"10.1.2.3", 4, "10.1.2.3"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"2001:DB8::5", 16, "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", 16, "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1:2", 16, "fe80::1:2"},
      {"1::", 16, "1::"},
      {"::ffff:10.1.2.3", 16, "10.1.2.3"},  // IPv4-mapped prints dotted
      {"::ffff:a01:203", 16, "10.1.2.3"},
      {"64:ff9b::192.0.2.33", 16, "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7:8", 16, "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->size(), c.size) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
  // An address that was never set prints a marker, so it cannot be mistaken for 0.0.0.0.
  EXPECT_EQ(IPAddr().String(), "<nil>");
}

TEST(IPAddrTest, RejectsBadText) {
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.-1", "a.b.c.d", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1",
        "1:", "12345::", "fe80::1%eth0", "::ffff:1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "g::1", " 1.2.3.4"}) {
    EXPECT_FALSE(IPAddr::Parse(bad).has_value()) << bad;
  }
}

TEST(IPAddrTest, MappedConversions) {
  auto m = *IPAddr::Parse("::ffff:192.0.2.1");
  EXPECT_TRUE(m.Is4In6());
  EXPECT_EQ(m.Unmap(), *IPAddr::Parse("192.0.2.1"));
  EXPECT_EQ(IPAddr::V4(192, 0, 2, 1).To16(), m);
  EXPECT_FALSE(IPAddr::Parse("2001:db8::1")->Is4In6());
}

TEST(IPNetTest, ParsesWithHostBitsCleared) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"}, {"10.1.2.3/32", "10.1.2.3/32"},      {"10.255.2.3/9", "10.128.0.0/9"},
      {"0.0.0.0/0", "0.0.0.0/0"},   {"2001:db8::5/32", "2001:db8::/32"}, {"2001:db8::ff/121", "2001:db8::80/121"},
  };
  for (const auto& c : cases) {
    auto n = ParseCIDR(c.in);
    ASSERT_TRUE(n.ok()) << c.in;
    // The mask can end inside a byte: /9 keeps one bit of the second octet, so 255 becomes 128,
    // and /121 keeps the top bit of the last byte, so ff becomes 80.
    EXPECT_EQ(n->String(), c.out);
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "2001:db8::/129", "10.0.0.0/-1",
                          "10.0.0.0/a", "fe80::1%eth0/64", ""}) {
    EXPECT_FALSE(ParseCIDR(bad).ok()) << bad;
  }
}

TEST(IPNetTest, ContainmentKeepsFamiliesApart) {
  auto v4 = *ParseCIDR("10.0.0.0/8");
  auto v6 = *ParseCIDR("2001:db8::/32");
  auto all6 = *ParseCIDR("::/0");
  struct Case {
    const IPNet& net;
    const char* addr;
    bool want;
  } cases[] = {
      {v4, "10.1.2.3", true},     {v4, "::ffff:10.1.2.3", true},    {v4, "11.0.0.1", false},
      {v4, "2001:db8::1", false}, {v6, "2001:db8:ffff::1", true},   {v6, "2001:db9::1", false},
      {v6, "10.1.2.3", false},    {all6, "::ffff:10.1.2.3", false}, {all6, "::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.net.Contains(*IPAddr::Parse(c.addr)), c.want) << c.net.String() << " " << c.addr;
  }
  EXPECT_FALSE(v4.Contains(IPAddr()));
  // Only the top bit of the second octet decides: 200 has it set, 127 does not.
  auto odd = *ParseCIDR("10.128.0.0/9");
  EXPECT_TRUE(odd.Contains(IPAddr::V4(10, 200, 0, 1)));
  EXPECT_FALSE(odd.Contains(IPAddr::V4(10, 127, 0, 1)));
}

// Tables pick a shard with some bits of the hash and a slot with others: among the
// addresses of one shard, the slot bits must still spread. (A hash whose low bits
// an IPv4 address's first octet fixed filled a fraction of a table's home slots.)
TEST(IPAddrHashTest, LowBitsSpreadWithinAShard) {
  struct Case {
    const char* name;
    IPAddr (*make)(uint32_t i);
  } cases[] = {
      {"IPv4 in one /16",
       [](uint32_t i) { return IPAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)); }},
      {"IPv6 hosts of one /64",
       [](uint32_t i) {
         uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
         b[14] = static_cast<uint8_t>(i >> 8);
         b[15] = static_cast<uint8_t>(i);
         return IPAddr::FromV6(b);
       }},
  };
  for (const auto& c : cases) {
    std::set<size_t> slots;
    size_t in_shard = 0;
    for (uint32_t i = 0; i < 65536; ++i) {
      const size_t h = IPAddrHash{}(c.make(i));
      if ((h >> 40) % 16 != 3) continue;
      ++in_shard;
      slots.insert(h & 4095);
    }
    // About 4,096 addresses into 4,096 slots: a random spread reaches about 63 %.
    ASSERT_GT(in_shard, 3500u) << c.name;
    EXPECT_GT(slots.size() * 2, in_shard) << c.name;
  }
}

}  // namespace
}  // namespace portwarden::core
