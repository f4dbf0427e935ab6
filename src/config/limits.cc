// Run-time lookups of a loaded Config: customer limits by address range and by VLAN
// pattern, the identification settings, and the in-place customer table swap.
#include <re2/re2.h>

#include "config/config.h"
#include "core/mutex.h"
#include "core/quote.h"

namespace portwarden::config {

// Compiles into a local list and swaps it in under the lock, so a bad pattern leaves the previous
// list in use. The list follows the map's name order, which decides the match when several
// patterns fit: "a-10" comes before "a-9".
Error Config::ParseVlanPatterns() {
  std::vector<VLANPatternEntry> patterns;
  for (auto& [name, entry] : vlan_customers) {
    if (entry.pattern.empty()) continue;  // never matches
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; the caller gets the text in the returned
    // Error.
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(entry.pattern, opts);
    if (!re->ok()) {
      return Error::Wrap("parsing VLAN customer pattern " + name, Error::New(re->error()));
    }
    entry.compiled = re;
    patterns.push_back({re, entry.pba_limit, name});
  }
  core::UniqueLock lock(mu_);
  vlan_patterns_ = std::move(patterns);
  return Error();
}

uint32_t Config::GetPBALimit(const core::IPAddr& addr) const {
  core::SharedLock lock(mu_);
  for (const auto& [name, c] : customers) {
    if (c.parsed_range && c.parsed_range->Contains(addr)) return c.pba_limit;
  }
  return 0;
}

std::vector<Config::RangeLimit> Config::RangeLimits() const {
  core::SharedLock lock(mu_);
  std::vector<RangeLimit> out;
  for (const auto& [name, c] : customers) {
    if (c.parsed_range) out.push_back({*c.parsed_range, c.pba_limit});
  }
  return out;
}

uint32_t Config::GetVLANPBALimit(std::string_view id) const {
  core::SharedLock lock(mu_);
  for (const auto& e : vlan_patterns_) {
    // The match is unanchored: the pattern vlan1 also fits vlan10 unless it ends in $.
    if (RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), *e.pattern)) return e.limit;
  }
  return 0;
}

// Must walk the table just as GetPBALimit does, or the reported source would not belong to the
// limit.
std::string Config::PBALimitSource(const core::IPAddr& addr) const {
  core::SharedLock lock(mu_);
  for (const auto& [name, c] : customers) {
    if (c.parsed_range && c.parsed_range->Contains(addr)) return "customers." + name;
  }
  return "";
}

std::string Config::VLANPBALimitSource(std::string_view id) const {
  core::SharedLock lock(mu_);
  for (const auto& e : vlan_patterns_) {
    if (RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), *e.pattern)) return "vlan_customers." + e.name;
  }
  return "";
}

std::string Config::GetIdentificationMethod() const {
  core::SharedLock lock(mu_);
  return customer_identification.method;
}

std::string Config::GetInterfacePattern() const {
  core::SharedLock lock(mu_);
  return customer_identification.interface_pattern;
}

Error Config::UpdateCustomers(CustomerMap updated) {
  std::vector<std::string> problems;
  for (auto& [name, c] : updated) {
    // Drops a range the caller may have left in the entry, so an empty ip_range cannot keep
    // matching an old one.
    c.parsed_range.reset();
    if (c.ip_range.empty()) continue;  // accepted, never matches
    auto net = core::ParseCIDR(c.ip_range);
    if (!net.ok()) {
      problems.push_back("customer " + name + ": invalid CIDR " + core::Quote(c.ip_range) + ": " +
                         net.error().message());
      continue;
    }
    c.parsed_range = *net;
  }
  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) joined += (i ? "\n  " : "") + problems[i];
    return Error::New("config validation failed:\n  " + joined);
  }
  // Parsing is finished by now, so lookups wait only for the move.
  core::UniqueLock lock(mu_);
  customers = std::move(updated);
  return Error();
}

}  // namespace portwarden::config
