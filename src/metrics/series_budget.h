#pragma once
// The per-customer series budget and the gateway-wide figures that stay exact
// whatever it leaves out.
//
// A fleet of gateways with 100,000 customers each cannot keep ten series per
// customer, so a budget chooses whom a scrape exports: every customer at or above
// `min_utilization`, the `top` most utilised others, and every customer whose
// exhaustion count rose since the previous collection (so no exhaustion goes
// unseen; for `exhaustion_hold` after the rise), at most `max_customers` of them, the most utilised first and ties by
// key (customer, then address family) so the choice is stable between scrapes. The choice is one pass with two bounded
// heaps: its memory follows the budget, not the number of customers.
//
// The summary (customers by utilisation, at their limit, exported; connections and
// ports summed) covers every customer, exported or not.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/records.h"

namespace portwarden::metrics {

struct SeriesBudget {
  uint32_t max_customers = 0;  // 0: no budget, every customer is exported
  double min_utilization = 0.8;
  uint32_t top = 100;
  // A customer whose exhaustion count rose counts as rising for this long after, so
  // every scraper of a pair (and an operator's curl) sees the rise, not only the
  // first to scrape after it. 0: for one collection.
  core::Duration exhaustion_hold{0};
};

// True when `a` ranks before `b` for the budget: higher utilisation, then smaller
// key.
bool MoreUtilised(const core::CustomerMetrics& a, const core::CustomerMetrics& b);

// The budget's choice among `list`, offered one customer at a time in list order.
class BudgetSelector {
 public:
  BudgetSelector(const SeriesBudget& budget, const std::vector<core::CustomerMetrics>& list);
  // `rose`: the customer's exhaustion count rose since the previous collection.
  void Offer(uint32_t index, bool rose);
  // The chosen indices, ascending (the list's order). Ends the selector.
  std::vector<uint32_t> Finish();

 private:
  void Push(std::vector<uint32_t>& heap, size_t cap, uint32_t index);

  const SeriesBudget budget_;
  const std::vector<core::CustomerMetrics>& list_;
  std::vector<uint32_t> chosen_;  // min-heap (least utilised on top) of the preferred ones
  std::vector<uint32_t> others_;  // the same of the others, at most `top`
};

// Upper bounds of the utilisation histogram's finite buckets.
inline constexpr double kUtilizationBuckets[] = {0.5, 0.7, 0.8, 0.9, 0.95, 1};

// The gateway-wide figures of one collection.
struct FleetSummary {
  struct Family {
    std::string name;                                       // "ipv4", "ipv6", ...
    uint64_t buckets[std::size(kUtilizationBuckets)] = {};  // not cumulative
    uint64_t over = 0;                                      // above the last finite bound
    uint64_t count = 0;                                     // every customer, with a limit or not
    double sum = 0;                                         // utilisation of the customers with a limit
    uint64_t connections = 0;
    uint64_t ports = 0;
  };
  std::vector<Family> families;  // ipv4 and ipv6 always, then any other in order met
  uint64_t at_limit = 0;
  uint64_t exported = 0;

  FleetSummary();
  void Add(const core::CustomerMetrics& m);
};

// The summary's families as exposition text, labelled with `gateway`.
void WriteFleetSummary(const FleetSummary& s, std::string_view gateway, std::string& out);

// The names WriteFleetSummary writes (reserved in the registry).
inline constexpr const char* kFleetFamilies[] = {"cgnat_customers_port_utilization", "cgnat_customers_at_limit",
                                                 "cgnat_customers_exported", "cgnat_gateway_connections",
                                                 "cgnat_gateway_ports_in_use"};

}  // namespace portwarden::metrics
