// The per-customer series: the latest list with the exhaustion counters advanced by
// each customer's increase, and its text exposition in catalogue order, written a
// piece at a time from a snapshot so a scrape never holds the whole text.
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/mutex.h"
#include "metrics/collector.h"
#include "metrics/customer_series.h"
#include "metrics/text.h"

namespace portwarden::metrics {
namespace {

// {customer_ip="…",gateway="…",address_family="…"} followed by a blank.
void AppendCustomerLabels(std::string& out, std::string_view ip, std::string_view gateway, std::string_view family) {
  out += "{customer_ip=\"";
  AppendLabelValue(out, ip);
  out += "\",gateway=\"";
  AppendLabelValue(out, gateway);
  out += "\",address_family=\"";
  AppendLabelValue(out, family);
  out += "\"} ";
}

struct KeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

std::string ExhaustionKey(std::string_view ip, std::string_view family) {
  std::string k;
  k.reserve(ip.size() + family.size() + 1);
  k.append(ip).push_back('\x1f');
  k.append(family);
  return k;
}

}  // namespace

void Collector::UpdateCustomerMetrics(std::vector<core::CustomerMetrics> list, Keys keys) {
  for (auto& m : list) {
    if (m.address_family.empty()) m.address_family = "ipv4";
  }
  // A later entry for the same label set wins: keep the last occurrence only.
  if (keys == Keys::kMayRepeat) {
    std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, KeyHash> last;
    last.reserve(list.size());
    bool dup = false;
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, inserted] = last.try_emplace({list[i].customer_ip, list[i].address_family}, i);
      if (!inserted) {
        it->second = i;
        dup = true;
      }
    }
    if (dup) {
      std::vector<core::CustomerMetrics> kept;
      kept.reserve(last.size());
      for (size_t i = 0; i < list.size(); ++i) {
        if (last.at({list[i].customer_ip, list[i].address_family}) == i) kept.push_back(std::move(list[i]));
      }
      list.swap(kept);
    }
  }
  core::LockGuard lock(customers_mu_);
  ++generation_;
  exhaustion_rows_.clear();
  const SeriesBudget budget = budget_;
  const auto now = clock_->Monotonic();
  std::optional<BudgetSelector> selector;
  if (budget.max_customers > 0) selector.emplace(budget, list);
  // Rows of every customer with a count; with a budget, filtered to the chosen below.
  std::vector<uint32_t> exhaustion_of;
  FleetSummary summary;
  for (uint32_t i = 0; i < list.size(); ++i) {
    const core::CustomerMetrics& m = list[i];
    summary.Add(m);
    uint32_t increase = 0;
    if (m.port_exhaustions_total != 0) {
      auto [it, inserted] = exhaustions_.try_emplace(ExhaustionKey(m.customer_ip, m.address_family));
      Exhaustion& e = it->second;
      e.seen = generation_;
      if (inserted) {
        e.customer_ip = m.customer_ip;
        e.family = m.address_family;
      }
      // The count is cumulative per record; a lower value means a new record (the
      // customer was dropped and came back), whose whole count is new.
      increase = m.port_exhaustions_total >= e.last ? m.port_exhaustions_total - e.last : m.port_exhaustions_total;
      e.total += increase;
      e.last = m.port_exhaustions_total;
      if (increase > 0) e.rose_at = now;
      // Still rising for the hold after a rise, whoever scraped in between.
      if (e.rose_at && budget.exhaustion_hold.count() > 0 && now - *e.rose_at < budget.exhaustion_hold) {
        increase = std::max<uint32_t>(increase, 1);
      }
      exhaustion_rows_.push_back({e.customer_ip, e.family, e.total});  // in the customers' order
      if (selector) exhaustion_of.push_back(i);
    }
    if (selector) selector->Offer(i, increase > 0);
  }
  // A customer that is gone (cleaned up, or back as a new record that has not reached
  // its limit yet) takes its counter with it: the series set follows the customers
  // instead of growing with months of churn.
  std::erase_if(exhaustions_, [gen = generation_](const auto& kv) { return kv.second.seen != gen; });
  if (selector) {
    auto chosen = std::make_shared<std::vector<uint32_t>>(selector->Finish());
    // Both lists ascend: keep the rows of the chosen customers.
    size_t kept = 0, c = 0;
    for (size_t r = 0; r < exhaustion_rows_.size(); ++r) {
      while (c < chosen->size() && (*chosen)[c] < exhaustion_of[r]) ++c;
      if (c < chosen->size() && (*chosen)[c] == exhaustion_of[r]) {
        if (kept != r) exhaustion_rows_[kept] = std::move(exhaustion_rows_[r]);
        ++kept;
      }
    }
    exhaustion_rows_.resize(kept);
    summary.exported = chosen->size();
    selected_ = std::move(chosen);
  } else {
    summary.exported = list.size();
    selected_.reset();
  }
  summary_.clear();
  WriteFleetSummary(summary, gateway_, summary_);
  customers_ = std::make_shared<const std::vector<core::CustomerMetrics>>(std::move(list));
}

void Collector::SetSeriesBudget(const SeriesBudget& budget) {
  core::LockGuard lock(customers_mu_);
  budget_ = budget;
}

std::shared_ptr<const CustomerSeries> Collector::SnapshotCustomerSeries() const {
  auto s = std::make_shared<CustomerSeries>();
  s->gateway = gateway_;
  core::LockGuard lock(customers_mu_);
  s->customers = customers_;
  s->selected = selected_;
  s->exhaustions = exhaustion_rows_;
  s->summary = summary_;
  return s;
}

bool WriteCustomerSeries(const CustomerSeries& s, SeriesCursor& at, std::string& out, size_t budget) {
  static const std::vector<core::CustomerMetrics> kNone;
  const auto& customers = s.customers ? *s.customers : kNone;
  const size_t goal = budget == SIZE_MAX ? SIZE_MAX : out.size() + budget;
  constexpr size_t kFamilies = std::size(kCustomerFamilies);
  // The exhaustion counter's rows come from the exhaustion table, every other
  // family's from the customer list (one row per customer, switch below in catalogue
  // order).
  constexpr size_t kExhaustionFamily = 8;
  static_assert(std::string_view(kCustomerFamilies[kExhaustionFamily].name) ==
                "cgnat_customer_port_exhaustions_overall_total");
  if (!at.summarised) {
    out += s.summary;
    at.summarised = true;
  }
  for (; at.family < kFamilies; ++at.family, at.row = 0, at.headed = false) {
    const CustomerFamily& f = kCustomerFamilies[at.family];
    const bool exhaustion = at.family == kExhaustionFamily;
    const size_t rows = exhaustion ? s.exhaustions.size() : s.selected ? s.selected->size() : customers.size();
    if (rows == 0) continue;
    if (!at.headed) {
      if (out.size() >= goal) return true;
      at.headed = true;
      AppendHeader(out, f.name, f.help, f.type);
    }
    const size_t name_len = std::strlen(f.name);
    for (; at.row < rows; ++at.row) {
      if (out.size() >= goal) return true;
      out.append(f.name, name_len);
      if (exhaustion) {
        const auto& e = s.exhaustions[at.row];
        AppendCustomerLabels(out, e.customer_ip, s.gateway, e.family);
        AppendDouble(out, e.total);
      } else {
        const core::CustomerMetrics& m = customers[s.selected ? (*s.selected)[at.row] : at.row];
        AppendCustomerLabels(out, m.customer_ip, s.gateway, m.address_family);
        switch (at.family) {
          case 0:
            AppendUint(out, m.active_connections);
            break;
          case 1:
            AppendUint(out, m.connections_hwm_overall);
            break;
          case 2:
            AppendUint(out, m.connections_hwm_scrape_interval);
            break;
          case 3:
            AppendUint(out, m.unique_ports_in_use);
            break;
          case 4:
            AppendUint(out, m.unique_ports_hwm_overall);
            break;
          case 5:
            AppendUint(out, m.unique_ports_hwm_scrape_interval);
            break;
          case 6:
            AppendUint(out, m.port_allowance);
            break;
          case 7:
            AppendDouble(out, m.port_utilization);
            break;
          default:
            AppendDouble(out, m.connections_per_second);
            break;
        }
      }
      out.push_back('\n');
    }
  }
  return false;
}

}  // namespace portwarden::metrics
