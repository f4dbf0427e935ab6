#include "identify/identifier.h"

namespace portwarden::identify {

std::string_view CustomerIDTypeString(CustomerIDType t) {
  switch (t) {
    case CustomerIDType::kIP:
      return "ip";
    case CustomerIDType::kVLAN:
      return "vlan";
  }
  return "unknown";
}

std::string CustomerID::String() const {
  return "CustomerID{id=" + ID + ", type=" + std::string(CustomerIDTypeString(Type)) +
         ", source_ip=" + SourceIP.String() + "}";
}

std::string CustomerID::DisplayName() const { return Type == CustomerIDType::kVLAN ? "vlan:" + ID : ID; }

CustomerID AddressIdentity(const Flow& flow) {
  char text[core::IPAddr::kMaxTextLen];
  return CustomerID{std::string(text, flow.OriginalSourceIP.Format(text)), CustomerIDType::kIP, flow.OriginalSourceIP};
}

uint32_t IPIdentifier::GetPBALimit(const CustomerID& id) const {
  return limitProvider_ ? limitProvider_->GetPBALimit(id.SourceIP) : 0;
}

CustomerID VLANIdentifier::Identify(const Flow& flow) const {
  if (lookup_) {
    std::string s = lookup_->LookupCustomer(flow.OriginalSourceIP);
    if (!s.empty()) return CustomerID{std::move(s), CustomerIDType::kVLAN, flow.OriginalSourceIP};
  }
  return fallback_ ? fallback_->Identify(flow) : AddressIdentity(flow);
}

uint32_t VLANIdentifier::GetPBALimit(const CustomerID& id) const {
  if (id.Type == CustomerIDType::kVLAN && vlanLimits_) return vlanLimits_->GetVLANPBALimit(id.ID);
  if (fallback_) return fallback_->GetPBALimit(id);
  return 0;
}

}  // namespace portwarden::identify
