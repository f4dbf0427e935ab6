/*
 * Turns a flow into the customer it is charged to and finds that customer's limit. VLANIdentifier
 * tries its lookup, then its fallback, then the plain address, and the type recorded in the
 * CustomerID later decides which provider is asked for the limit. Collaborators are borrowed
 * pointers that may be null.
 */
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
  return "CustomerID{id=" + id + ", type=" + std::string(CustomerIDTypeString(type)) +
         ", source_ip=" + source_ip.String() + "}";
}

std::string CustomerID::DisplayName() const { return type == CustomerIDType::kVLAN ? "vlan:" + id : id; }

CustomerID AddressIdentity(const Flow& flow) {
  char text[core::IPAddr::kMaxTextLen];
  return CustomerID{std::string(text, flow.original_source_ip.Format(text)), CustomerIDType::kIP,
                    flow.original_source_ip};
}

uint32_t IPIdentifier::GetPBALimit(const CustomerID& id) const {
  // Without a provider the limit is 0.
  return limit_provider_ ? limit_provider_->GetPBALimit(id.source_ip) : 0;
}

CustomerID VLANIdentifier::Identify(const Flow& flow) const {
  if (lookup_) {
    std::string s = lookup_->LookupCustomer(flow.original_source_ip);
    if (!s.empty()) return CustomerID{std::move(s), CustomerIDType::kVLAN, flow.original_source_ip};
  }
  return fallback_ ? fallback_->Identify(flow) : AddressIdentity(flow);
}

uint32_t VLANIdentifier::GetPBALimit(const CustomerID& id) const {
  // An identity that came from the fallback as kIP skips this line and gets its limit there too.
  if (id.type == CustomerIDType::kVLAN && vlan_limits_) return vlan_limits_->GetVLANPBALimit(id.id);
  if (fallback_) return fallback_->GetPBALimit(id);
  return 0;
}

}  // namespace portwarden::identify
