/*
 * Picks the customers whose series are exported and sums up the whole fleet as histogram and gauge
 * text. BudgetSelector sorts the offered customers into two bounded heaps of list indices, and
 * Finish merges them into one ascending choice. FleetSummary is filled separately, one Add per
 * customer, so the choice does not affect its totals. Its exported figure is set by the caller
 * before WriteFleetSummary turns it all into text.
 */
#include "metrics/series_budget.h"

#include <algorithm>

#include "metrics/text.h"

namespace portwarden::metrics {

bool MoreUtilised(const core::CustomerMetrics& a, const core::CustomerMetrics& b) {
  if (a.port_utilization != b.port_utilization) return a.port_utilization > b.port_utilization;
  if (a.customer_ip != b.customer_ip) return a.customer_ip < b.customer_ip;
  return a.address_family < b.address_family;
}

// The list is held by reference: it must outlive the selector and keep its order, since the heaps
// store only indices into it.
BudgetSelector::BudgetSelector(const SeriesBudget& budget, const std::vector<core::CustomerMetrics>& list)
    : budget_(budget), list_(list) {
  chosen_.reserve(std::min<size_t>(budget.max_customers, list.size()));
  others_.reserve(std::min<size_t>(budget.top, list.size()));
}

void BudgetSelector::Push(std::vector<uint32_t>& heap, size_t cap, uint32_t index) {
  // A full heap of size zero would have no front to compare with below.
  if (cap == 0) return;
  // The heap's top is the least utilised it holds: the one to give up first.
  auto before = [this](uint32_t a, uint32_t b) { return MoreUtilised(list_[a], list_[b]); };
  if (heap.size() < cap) {
    heap.push_back(index);
    std::push_heap(heap.begin(), heap.end(), before);
    return;
  }
  if (!before(index, heap.front())) return;
  // pop_heap moves the least utilised index to the back, where the new one overwrites it.
  std::pop_heap(heap.begin(), heap.end(), before);
  heap.back() = index;
  std::push_heap(heap.begin(), heap.end(), before);
}

// With a minimum of 0.8, a customer at 0.85 is preferred, and so is one at 0.3 whose count rose;
// one at 0.3 without a rise goes to the others.
void BudgetSelector::Offer(uint32_t index, bool rose) {
  if (rose || list_[index].port_utilization >= budget_.min_utilization) {
    Push(chosen_, budget_.max_customers, index);
  } else {
    Push(others_, budget_.top, index);
  }
}

std::vector<uint32_t> BudgetSelector::Finish() {
  // Every other customer ranks below the preferred ones only by the cap's order, so
  // the top others compete for the places the preferred ones left.
  for (uint32_t i : others_) Push(chosen_, budget_.max_customers, i);
  others_.clear();
  // Heap order is arbitrary to callers; UpdateCustomerMetrics walks this list alongside its
  // ascending exhaustion rows and would drop rows if it were unsorted.
  std::sort(chosen_.begin(), chosen_.end());
  return std::move(chosen_);
}

// Both families exist from the start, so their series are written with zeros even when no customer
// uses them.
FleetSummary::FleetSummary() {
  families.resize(2);
  families[0].name = "ipv4";
  families[1].name = "ipv6";
}

void FleetSummary::Add(const core::CustomerMetrics& m) {
  Family* f = nullptr;
  for (auto& candidate : families) {
    if (candidate.name == m.address_family) {
      f = &candidate;
      break;
    }
  }
  if (f == nullptr) {
    f = &families.emplace_back();
    f->name = m.address_family;
  }
  ++f->count;
  f->connections += m.active_connections;
  f->ports += m.unique_ports_in_use;
  // No limit, no utilisation to place: such a customer is in _count only, so the
  // buckets are the distribution of the limited ones and _count minus the +Inf
  // bucket tells how many have no limit.
  if (m.port_allowance == 0) return;
  f->sum += m.port_utilization;
  if (m.port_utilization >= 1) ++at_limit;
  // A value equal to a bound belongs to that bucket, as `le` means at most: 0.8 lands in index 2,
  // 1 in index 5, and 1.2 in `over`.
  size_t b = 0;
  while (b < std::size(kUtilizationBuckets) && m.port_utilization > kUtilizationBuckets[b]) ++b;
  if (b < std::size(kUtilizationBuckets)) {
    ++f->buckets[b];
  } else {
    ++f->over;
  }
}

namespace {

// A null family leaves the address_family label out, for figures that span the families.
void AppendGatewayLabels(std::string& out, std::string_view gateway, const std::string* family) {
  out += "{gateway=\"";
  AppendLabelValue(out, gateway);
  if (family) {
    out += "\",address_family=\"";
    AppendLabelValue(out, *family);
  }
  out += "\"} ";
}

}  // namespace

void WriteFleetSummary(const FleetSummary& s, std::string_view gateway, std::string& out) {
  constexpr std::string_view kHist = "cgnat_customers_port_utilization";
  AppendHeader(out, kHist,
               "Tracked customers by port utilization (unique ports in use over the port limit); customers "
               "without a limit count in _count only",
               "histogram");
  for (const auto& f : s.families) {
    uint64_t cumulative = 0;
    // One step past the finite bounds writes +Inf. Buckets 3, 0, 2, 0, 0, 1 with 1 over come out
    // as 3, 3, 5, 5, 5, 6, 7.
    for (size_t b = 0; b <= std::size(kUtilizationBuckets); ++b) {
      const bool inf = b == std::size(kUtilizationBuckets);
      cumulative += inf ? f.over : f.buckets[b];
      out += kHist;
      out += "_bucket{gateway=\"";
      AppendLabelValue(out, gateway);
      out += "\",address_family=\"";
      AppendLabelValue(out, f.name);
      out += "\",le=\"";
      if (inf) {
        out += "+Inf";
      } else {
        AppendDouble(out, kUtilizationBuckets[b]);
      }
      out += "\"} ";
      AppendUint(out, cumulative);
      out.push_back('\n');
    }
    out += kHist;
    out += "_sum";
    AppendGatewayLabels(out, gateway, &f.name);
    AppendDouble(out, f.sum);
    out.push_back('\n');
    out += kHist;
    out += "_count";
    AppendGatewayLabels(out, gateway, &f.name);
    AppendUint(out, f.count);
    out.push_back('\n');
  }
  auto gauge = [&](std::string_view name, std::string_view help, uint64_t v) {
    AppendHeader(out, name, help, "gauge");
    out += name;
    AppendGatewayLabels(out, gateway, nullptr);
    AppendUint(out, v);
    out.push_back('\n');
  };
  gauge("cgnat_customers_at_limit", "Tracked customers holding at least their port limit", s.at_limit);
  gauge("cgnat_customers_exported", "Customers whose per-customer series are in this scrape", s.exported);
  // Writes one header and then the rows of all families, because the text format wants a metric's
  // samples kept together. Names written here must also stand in kFleetFamilies.
  auto per_family = [&](std::string_view name, std::string_view help, uint64_t FleetSummary::Family::*field) {
    AppendHeader(out, name, help, "gauge");
    for (const auto& f : s.families) {
      out += name;
      AppendGatewayLabels(out, gateway, &f.name);
      AppendUint(out, f.*field);
      out.push_back('\n');
    }
  };
  per_family("cgnat_gateway_connections", "Open connections summed over every tracked customer",
             &FleetSummary::Family::connections);
  per_family("cgnat_gateway_ports_in_use", "Translated source ports in use summed over every tracked customer",
             &FleetSummary::Family::ports);
}

}  // namespace portwarden::metrics
