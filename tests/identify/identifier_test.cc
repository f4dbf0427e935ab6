/*
 * Checks how a flow's original source address becomes a customer identity, and how that identity
 * then selects a PBA limit. The address identifier uses the address itself; the VLAN one asks a
 * customer lookup first and hands over to its fallback when that has no answer. Small in-memory
 * providers feed both, so each expected id and limit traces back to an entry here.
 */
#include "identify/identifier.h"

#include <gtest/gtest.h>

#include <map>

namespace portwarden::identify {
namespace {

using core::IPAddr;

struct Limits : PBALimitProvider, VLANPBALimitProvider {
  uint32_t GetPBALimit(const IPAddr& ip) const override { return ip.Unmap() == IPAddr::V4(192, 0, 2, 10) ? 300 : 0; }
  uint32_t GetVLANPBALimit(std::string_view id) const override { return id == "100" ? 4000 : 0; }
};

struct Monitor : CustomerLookup {
  std::map<std::string, std::string> by_addr;
  // Keys are the address's text form, so entries must be spelled as String() prints them; an empty
  // result means no customer is known.
  std::string LookupCustomer(const IPAddr& ip) const override {
    auto it = by_addr.find(ip.String());
    return it == by_addr.end() ? "" : it->second;
  }
};

Flow From(IPAddr src) {
  Flow f;
  f.original_source_ip = src;
  return f;
}

TEST(IdentifierTest, AddressIdentity) {
  Limits limits;
  IPIdentifier ip(&limits);
  // Both spellings of one host must give one id, or a customer would split in two.
  for (IPAddr src : {IPAddr::V4(192, 0, 2, 10), *IPAddr::Parse("::ffff:192.0.2.10")}) {
    CustomerID id = ip.Identify(From(src));
    EXPECT_EQ(id.id, "192.0.2.10");
    EXPECT_EQ(id.type, CustomerIDType::kIP);
    EXPECT_EQ(ip.GetPBALimit(id), 300u);
  }
  EXPECT_EQ(IPIdentifier(nullptr).GetPBALimit(ip.Identify(From(IPAddr::V4(192, 0, 2, 10)))), 0u);
  EXPECT_FALSE(ip.SupportsMultiIP());
}

TEST(IdentifierTest, InterfaceIdentityWithFallback) {
  Limits limits;
  Monitor mon;
  mon.by_addr["192.0.2.10"] = "100.200";
  mon.by_addr["198.51.100.1"] = "100";
  IPIdentifier fallback(&limits);
  VLANIdentifier v(&mon, &limits, &fallback);

  CustomerID a = v.Identify(From(IPAddr::V4(192, 0, 2, 10)));
  EXPECT_EQ(a.id, "100.200");
  EXPECT_EQ(a.type, CustomerIDType::kVLAN);
  EXPECT_EQ(a.source_ip, IPAddr::V4(192, 0, 2, 10));
  // No pattern matches 100.200: 0, even though an address range would give 300.
  EXPECT_EQ(v.GetPBALimit(a), 0u);
  EXPECT_EQ(v.GetPBALimit(v.Identify(From(IPAddr::V4(198, 51, 100, 1)))), 4000u);

  // Absent from by_addr, so the lookup returns an empty string and the fallback names the customer
  // by address.
  CustomerID b = v.Identify(From(IPAddr::V4(203, 0, 113, 5)));
  EXPECT_EQ(b.id, "203.0.113.5");
  EXPECT_EQ(b.type, CustomerIDType::kIP);
  EXPECT_TRUE(v.SupportsMultiIP());

  // With no collaborators at all, identification still yields the address, and even a VLAN
  // identity gets limit 0.
  VLANIdentifier bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.Identify(From(IPAddr::V4(192, 0, 2, 10))).id, "192.0.2.10");
  EXPECT_EQ(bare.GetPBALimit(a), 0u);
}

TEST(IdentifierTest, Texts) {
  CustomerID vlan{"100", CustomerIDType::kVLAN, IPAddr::V4(10, 0, 0, 1)};
  EXPECT_EQ(vlan.DisplayName(), "vlan:100");
  EXPECT_EQ(vlan.String(), "CustomerID{id=100, type=vlan, source_ip=10.0.0.1}");
  // A type value outside the expected ones must still print, and DisplayName then adds no prefix.
  CustomerID odd{"x", static_cast<CustomerIDType>(7), IPAddr()};
  EXPECT_EQ(odd.String(), "CustomerID{id=x, type=unknown, source_ip=<nil>}");
  EXPECT_EQ(odd.DisplayName(), "x");
}

}  // namespace
}  // namespace portwarden::identify
