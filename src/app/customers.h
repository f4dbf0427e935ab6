#pragma once
// Any customer on demand, for the operator whose customer the series budget left
// out: GET /customers/<key> (one customer's figures as JSON, under the per-customer
// series' names, with where its limit comes from) and GET
// /customers?sort=utilization|ports|connections&limit=N (the largest first, ties by
// key). Read live from the statistics manager in conntrack mode, from the latest poll
// window in vpp-det44 mode; neither restarts the scrape-interval marks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/records.h"
#include "http/server.h"
#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::app {

struct CustomerView {
  core::CustomerMetrics figures;
  std::string limit_source;  // "customers.<name>", "vlan_customers.<name>", "port_policy" or "none"
};

enum class CustomerOrder { kUtilization, kPorts, kConnections };

// Where the routes read customers from.
class CustomerQuery {
 public:
  virtual ~CustomerQuery() = default;
  virtual std::optional<CustomerView> Find(std::string_view key) const = 0;
  // The first `n` customers in `order`.
  virtual std::vector<CustomerView> Top(size_t n, CustomerOrder order) const = 0;
};

// Conntrack mode: the manager's records (limit sources from the configuration
// `config` returns, the current one); vpp-det44 mode: the latest poll window.
// A customer key as the daemon files it: an address in its canonical text (lower
// case, zeros compressed, an IPv4-mapped IPv6 address as IPv4), anything else (an
// interface customer's id) as given.
std::string CanonicalCustomerKey(std::string_view key);

std::unique_ptr<CustomerQuery> NewManagerQuery(stats::Manager* m, std::function<config::ConfigPtr()> config);
std::unique_ptr<CustomerQuery> NewWindowQuery(const metrics::Collector* c);

// Keeps the first `n` of `list` in `order` (largest figure first, then smaller key),
// sorted; drops the rest.
void KeepTop(std::vector<core::CustomerMetrics>& list, size_t n, CustomerOrder order);

inline constexpr size_t kDefaultCustomersLimit = 20;
inline constexpr size_t kMaxCustomersLimit = 1000;

// Adds both routes to `routes`; `query` must outlive them. `flows`, when given,
// answers /customers/<key>/flows.
void RegisterCustomerRoutes(http::Router& routes, const CustomerQuery* query, std::string gateway,
                            http::HttpHandler flows = nullptr);

}  // namespace portwarden::app
