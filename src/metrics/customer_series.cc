// The per-customer series: the latest list with the exhaustion counters advanced by
// each customer's increase, and its text exposition in catalogue order.
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "metrics/collector.h"
#include "metrics/customer_series.h"

namespace portwarden::metrics {
namespace {

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// {customer_ip="…",gateway="…",address_family="…"} followed by a blank.
void AppendCustomerLabels(std::string& out, std::string_view ip, std::string_view gateway,
                          std::string_view family) {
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

void Collector::UpdateCustomerMetrics(std::vector<core::CustomerMetrics> list) {
  for (auto& m : list) {
    if (m.AddressFamily.empty()) m.AddressFamily = "ipv4";
  }
  // A later entry for the same label set wins: keep the last occurrence only.
  {
    std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, KeyHash> last;
    last.reserve(list.size());
    bool dup = false;
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, inserted] = last.try_emplace({list[i].CustomerIP, list[i].AddressFamily}, i);
      if (!inserted) {
        it->second = i;
        dup = true;
      }
    }
    if (dup) {
      std::vector<core::CustomerMetrics> kept;
      kept.reserve(last.size());
      for (size_t i = 0; i < list.size(); ++i) {
        if (last.at({list[i].CustomerIP, list[i].AddressFamily}) == i) kept.push_back(std::move(list[i]));
      }
      list.swap(kept);
    }
  }
  std::lock_guard lock(customers_mu_);
  for (const auto& m : list) {
    if (m.PortExhaustionsTotal == 0) continue;
    auto [it, inserted] = exhaustions_.try_emplace(ExhaustionKey(m.CustomerIP, m.AddressFamily));
    Exhaustion& e = it->second;
    if (inserted) {
      e.customer_ip = m.CustomerIP;
      e.family = m.AddressFamily;
    }
    // The count is cumulative per record; a lower value means a new record (the
    // customer was dropped and came back), whose whole count is new.
    uint32_t increase = m.PortExhaustionsTotal >= e.last ? m.PortExhaustionsTotal - e.last
                                                         : m.PortExhaustionsTotal;
    e.total += increase;
    e.last = m.PortExhaustionsTotal;
  }
  customers_.swap(list);
}

void Collector::WriteCustomerSeries(std::string& out) const {
  std::lock_guard lock(customers_mu_);
  // Label sets, formed once per customer.
  std::vector<std::string> labels;
  labels.reserve(customers_.size());
  size_t label_bytes = 0;
  for (const auto& m : customers_) {
    std::string l;
    AppendCustomerLabels(l, m.CustomerIP, gateway_, m.AddressFamily);
    label_bytes += l.size();
    labels.push_back(std::move(l));
  }
  out.reserve(out.size() + 10 * (label_bytes + customers_.size() * 64) + exhaustions_.size() * 128);
  auto header = [&](const CustomerFamily& f) {
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += f.type;
    out.push_back('\n');
  };
  auto gauge = [&](const CustomerFamily& f, auto value_of) {
    if (customers_.empty()) return;
    header(f);
    const size_t name_len = std::strlen(f.name);
    for (size_t i = 0; i < customers_.size(); ++i) {
      out.append(f.name, name_len);
      out += labels[i];
      value_of(customers_[i]);
      out.push_back('\n');
    }
  };
  const auto& F = kCustomerFamilies;
  gauge(F[0], [&](const auto& m) { AppendUint(out, m.ActiveConnections); });
  gauge(F[1], [&](const auto& m) { AppendUint(out, m.ConnectionsHWMOverall); });
  gauge(F[2], [&](const auto& m) { AppendUint(out, m.ConnectionsHWMScrapeInterval); });
  gauge(F[3], [&](const auto& m) { AppendUint(out, m.UniquePortsInUse); });
  gauge(F[4], [&](const auto& m) { AppendUint(out, m.UniquePortsHWMOverall); });
  gauge(F[5], [&](const auto& m) { AppendUint(out, m.UniquePortsHWMScrapeInterval); });
  gauge(F[6], [&](const auto& m) { AppendUint(out, m.PortAllowance); });
  gauge(F[7], [&](const auto& m) { AppendDouble(out, m.PortUtilization); });
  if (!exhaustions_.empty()) {
    header(F[8]);
    for (const auto& [key, e] : exhaustions_) {
      out += F[8].name;
      AppendCustomerLabels(out, e.customer_ip, gateway_, e.family);
      AppendDouble(out, e.total);
      out.push_back('\n');
    }
  }
  gauge(F[9], [&](const auto& m) { AppendDouble(out, m.ConnectionsPerSecond); });
}

}  // namespace portwarden::metrics
