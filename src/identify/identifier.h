#pragma once
// Which customer a connection belongs to. An IPIdentifier charges a connection to
// its inside source address; a VLANIdentifier to the customer interface that carries
// that address (as the address monitor reports it), falling back to the address.
// Identifiers hold only references to their collaborators, keep no state, and are
// safe to call from any number of event tasks.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ip.h"
#include "core/records.h"

namespace portwarden::identify {

using Flow = core::Flow;

enum class CustomerIDType : uint8_t { kIP = 0, kVLAN = 1 };

std::string_view CustomerIDTypeString(CustomerIDType t);

struct CustomerID {
  std::string id;  // the customer key: address text, or interface customer id
  CustomerIDType type = CustomerIDType::kIP;
  core::IPAddr source_ip;

  // "CustomerID{id=%s, type=%s, source_ip=%s}"
  std::string String() const;
  // "vlan:<id>" for interface customers, the id otherwise.
  std::string DisplayName() const;
};

// The address identity of a flow.
CustomerID AddressIdentity(const Flow& flow);

class PBALimitProvider {
 public:
  virtual ~PBALimitProvider() = default;
  virtual uint32_t GetPBALimit(const core::IPAddr& ip) const = 0;
};

class VLANPBALimitProvider {
 public:
  virtual ~VLANPBALimitProvider() = default;
  virtual uint32_t GetVLANPBALimit(std::string_view id) const = 0;
};

class CustomerLookup {
 public:
  virtual ~CustomerLookup() = default;
  // The interface customer id owning `ip`, or empty.
  virtual std::string LookupCustomer(const core::IPAddr& ip) const = 0;
};

class Identifier {
 public:
  virtual ~Identifier() = default;
  virtual uint32_t GetPBALimit(const CustomerID& id) const = 0;
  virtual CustomerID Identify(const Flow& flow) const = 0;
  virtual bool SupportsMultiIP() const = 0;
  // kIP: the identity is always the flow's inside address (AddressIdentity), which
  // lets the statistics manager find an existing customer without asking.
  virtual CustomerIDType Type() const = 0;
};

class IPIdentifier : public Identifier {
 public:
  explicit IPIdentifier(const PBALimitProvider* limit_provider) : limit_provider_(limit_provider) {}
  uint32_t GetPBALimit(const CustomerID& id) const override;
  CustomerID Identify(const Flow& flow) const override { return AddressIdentity(flow); }
  bool SupportsMultiIP() const override { return false; }
  CustomerIDType Type() const override { return CustomerIDType::kIP; }

 private:
  const PBALimitProvider* limit_provider_;
};

class VLANIdentifier : public Identifier {
 public:
  VLANIdentifier(const CustomerLookup* lookup, const VLANPBALimitProvider* vlan_limits, const Identifier* fallback)
      : lookup_(lookup), vlan_limits_(vlan_limits), fallback_(fallback) {}
  uint32_t GetPBALimit(const CustomerID& id) const override;
  CustomerID Identify(const Flow& flow) const override;
  bool SupportsMultiIP() const override { return true; }
  CustomerIDType Type() const override { return CustomerIDType::kVLAN; }

 private:
  const CustomerLookup* lookup_;
  const VLANPBALimitProvider* vlan_limits_;
  const Identifier* fallback_;
};

}  // namespace portwarden::identify
