#pragma once
// Maps every address configured on a customer interface (an interface whose name
// matches the pattern and yields a customer id, such as custs.100 or custs.100.200)
// to that customer id: a full scan at start, then the kernel's address notifications.
// Lookups are lock-free (an immutable map swapped atomically on each change), since
// one runs per connection event; changes are rare and come from one update task.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "identify/identifier.h"

namespace re2 {
class RE2;
}

namespace portwarden::addrmon {

inline constexpr char kDefaultInterfacePattern[] = R"(^custs\.(\d+)(?:\.(\d+))?$)";

// The customer id of an interface name: capture group 1, then "." and group 2 when
// that captured something; empty when the pattern does not match or group 1 is empty.
std::string ParseCustomerIDWithPattern(std::string_view name, const re2::RE2* pattern);

class InterfaceMatcher {
 public:
  // `pattern` empty: the default pattern. The error is the compiler's.
  static core::Result<std::shared_ptr<InterfaceMatcher>> New(const std::string& pattern);
  bool Matches(std::string_view name) const;
  std::string ParseCustomerID(std::string_view name) const;
  const re2::RE2& Pattern() const { return *pattern_; }

 private:
  std::shared_ptr<const re2::RE2> pattern_;
};

struct MonitorStats {
  int64_t mapping_count = 0;
  int customer_count = 0;
  std::string pattern;
};

class Monitor : public identify::CustomerLookup {
 public:
  static core::Result<std::unique_ptr<Monitor>> New(const std::string& pattern, core::Logger* logger);
  ~Monitor() override;

  // Scans existing addresses, subscribes to changes and starts the update task.
  core::Error Start(const core::Context& ctx);
  // Stops the update task and waits for it; idempotent.
  void Stop();
  bool Done() const { return done_.load(); }

  std::string LookupCustomer(const core::IPAddr& ip) const override;
  std::vector<std::string> GetCustomerIPs(const std::string& customer_id) const;
  int64_t MappingCount() const { return mapping_count_.load(); }
  std::map<std::string, std::string> Snapshot() const;
  MonitorStats Stats() const;

 private:
  friend class MonitorTestPeer;  // drives the mapping steps without a kernel

  // Run by Start right after its first scan (tests change the interfaces there).
  std::function<void()> after_scan_;
  core::Error ScanExistingAddresses();
  void AddMapping(const core::IPAddr& ip, const std::string& customer_id, const std::string& ifname);
  void RemoveMapping(const core::IPAddr& ip, const std::string& customer_id, const std::string& ifname);
  struct Mapping {
    core::IPAddr ip;
    std::string customer;
    std::string ifname;
  };
  // Every mapping at once, from a scan: replaces what was there.
  void ReplaceAll(const std::vector<Mapping>& found);
  // Takes `text` from the customer's list, and the customer from the lists once empty.
  void DropFromSet(const std::string& customer_id, const std::string& text);
  using AddrMap = std::unordered_map<core::IPAddr, std::string, core::IPAddrHash>;
  struct IPSet {
    mutable core::SharedMutex mu;
    std::vector<std::string> ips PW_GUARDED_BY(mu);  // address texts
  };

  Monitor(std::shared_ptr<InterfaceMatcher> m, core::Logger* logger) : matcher_(std::move(m)), logger_(logger) {}
  void HandleAddrUpdate(int link_index, const core::IPAddr& ip, bool added);
  std::string LinkName(int index);

  std::shared_ptr<InterfaceMatcher> matcher_;
  core::Logger* logger_;
  std::atomic<std::shared_ptr<const AddrMap>> ip_to_customer_{std::make_shared<const AddrMap>()};
  mutable core::SharedMutex customers_mu_;
  std::map<std::string, std::shared_ptr<IPSet>> customer_to_i_ps_ PW_GUARDED_BY(customers_mu_);
  std::atomic<int64_t> mapping_count_{0};
  std::unordered_map<int, std::string> link_names_;  // update task only (and the scan)

  core::CancelFunc cancel_;
  std::jthread task_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace portwarden::addrmon
