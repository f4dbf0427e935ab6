#include "metrics/collector.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "core/json.h"
#include "metrics/registry.h"

namespace portwarden::metrics {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

struct Collector::Families {
  Family<Gauge>* eventProcessingRate = nullptr;
  Family<Gauge>* eventBufferUsage = nullptr;
  Family<Gauge>* trackedCustomers = nullptr;
  Family<Counter>* netlinkErrors = nullptr;
  Family<Gauge>* configReload = nullptr;
  Family<Histogram>* eventProcessingTime = nullptr;
  Family<Counter>* eventsDropped = nullptr;
  Family<Counter>* customerLimitReached = nullptr;
  Family<Gauge>* connectionsByClass = nullptr;
  Family<Gauge>* hwmByClass = nullptr;
  Family<Counter>* classification = nullptr;
  Family<Counter>* panics = nullptr;
  Family<Counter>* ebpfErrors = nullptr;
  Family<Counter>* duplicates = nullptr;
  Family<Counter>* storageOps = nullptr;
  Family<Histogram>* storageLatency = nullptr;
  Family<Counter>* storageErrors = nullptr;
  Family<Histogram>* cleanupDuration = nullptr;
  Family<Counter>* cleanupRemoved = nullptr;
  Family<Counter>* cleanupCycles = nullptr;

  // The unlabelled metrics, and the hot labelled ones resolved once.
  Gauge* bufferUsage = nullptr;
  Gauge* tracked = nullptr;
  Gauge* reloadTs = nullptr;
  Histogram* processingTime = nullptr;
  Counter* dropped = nullptr;
  Counter* limitReached = nullptr;
  Counter* dup = nullptr;
  Histogram* cleanupHist = nullptr;
  Counter* removed = nullptr;
  Counter* cycles = nullptr;
  // Created on first use (a vector exports no series until written), then cached.
  std::atomic<Gauge*> rateNew{nullptr};
  std::atomic<Gauge*> rateUpdate{nullptr};
  std::atomic<Gauge*> rateDelete{nullptr};

  std::mutex class_mu;
  std::vector<Gauge*> classGauges;     // in connectionsByClass
  std::vector<Gauge*> classHWMGauges;  // in hwmByClass
};

namespace {

Histogram::BucketBoundaries Doubling(double first, int n) {
  Histogram::BucketBoundaries b;
  double v = first;
  for (int i = 0; i < n; ++i) {
    b.push_back(v);
    v *= 2;
  }
  return b;
}

const Histogram::BucketBoundaries& ProcessingBuckets() {
  static const auto b = Doubling(0.00001, 15);
  return b;
}
const Histogram::BucketBoundaries& StorageBuckets() {
  static const auto b = Doubling(0.001, 12);
  return b;
}
const Histogram::BucketBoundaries& CleanupBuckets() {
  static const auto b = Doubling(0.001, 10);
  return b;
}

double Seconds(core::Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The per-customer catalogue entries, in catalogue order.
struct CustomerFamily {
  const char* name;
  const char* help;
  const char* type;
};
constexpr CustomerFamily kCustomerFamilies[] = {
    {"cgnat_customer_active_connections_total", "Current number of active connections per customer", "gauge"},
    {"cgnat_customer_connections_hwm_overall_total", "High water mark of connections since application start", "gauge"},
    {"cgnat_customer_connections_hwm_scrape_interval_total", "High water mark of connections since last scrape", "gauge"},
    {"cgnat_customer_unique_ports_in_use_total", "Current number of unique translated source ports in use (actual PBA utilization)", "gauge"},
    {"cgnat_customer_unique_ports_hwm_overall_total", "High water mark of unique ports since application start", "gauge"},
    {"cgnat_customer_unique_ports_hwm_scrape_interval_total", "High water mark of unique ports since last scrape", "gauge"},
    {"cgnat_customer_port_allowance_total", "Configured PBA port limit per customer", "gauge"},
    {"cgnat_customer_port_utilization_ratio", "Port utilization as ratio of unique ports to PBA limit (the actual CGNAT constraint)", "gauge"},
    {"cgnat_customer_port_exhaustions_overall_total", "Total number of times customer reached their PBA limit", "counter"},
    {"cgnat_customer_connections_per_second", "Connection rate per second over the last minute", "gauge"},
};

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

Collector::Collector(std::string gateway) : gateway_(std::move(gateway)) {}
Collector::~Collector() = default;

core::Error Collector::Register(Registry& registry) {
  auto fam = std::make_unique<Families>();
  try {
    // Catalogue order; the ten per-customer families are written as text (below) but
    // still claim their names here, so a clash is found now.
    for (const auto& cf : kCustomerFamilies) {
      if (!registry.ClaimName(cf.name)) {
        return core::Error::New(std::string("duplicate metrics collector registration attempted: ") + cf.name);
      }
    }
    auto& r = registry.prom();
    fam->eventProcessingRate = &prometheus::BuildGauge().Name("portwarden_event_processing_rate").Help("Event processing rate by type").Register(r);
    fam->eventBufferUsage = &prometheus::BuildGauge().Name("portwarden_event_buffer_usage").Help("Percentage of event buffer currently in use").Register(r);
    fam->trackedCustomers = &prometheus::BuildGauge().Name("portwarden_tracked_customers_total").Help("Total number of customers currently being tracked").Register(r);
    fam->netlinkErrors = &prometheus::BuildCounter().Name("portwarden_netlink_errors_total").Help("Total netlink errors by type").Register(r);
    fam->configReload = &prometheus::BuildGauge().Name("portwarden_config_reload_timestamp").Help("Unix timestamp of last configuration reload").Register(r);
    fam->eventProcessingTime = &prometheus::BuildHistogram().Name("portwarden_event_processing_duration_seconds").Help("Time spent processing individual events").Register(r);
    fam->eventsDropped = &prometheus::BuildCounter().Name("portwarden_events_dropped_total").Help("Total events dropped due to buffer overflow").Register(r);
    fam->customerLimitReached = &prometheus::BuildCounter().Name("portwarden_customer_limit_reached_total").Help("Times new customer tracking was rejected due to limit").Register(r);
    fam->connectionsByClass = &prometheus::BuildGauge().Name("cgnat_customer_connections_by_class").Help("Active connections per customer by traffic class").Register(r);
    fam->hwmByClass = &prometheus::BuildGauge().Name("cgnat_customer_hwm_by_class").Help("High water mark per customer by traffic class").Register(r);
    fam->classification = &prometheus::BuildCounter().Name("cgnat_classification_total").Help("Total classifications by method and class").Register(r);
    fam->panics = &prometheus::BuildCounter().Name("portwarden_panics_total").Help("Total recovered panics by location").Register(r);
    fam->ebpfErrors = &prometheus::BuildCounter().Name("cgnat_ebpf_errors_total").Help("Total eBPF operation errors by operation type").Register(r);
    fam->duplicates = &prometheus::BuildCounter().Name("cgnat_events_duplicate_total").Help("Total duplicate events filtered").Register(r);
    fam->storageOps = &prometheus::BuildCounter().Name("cgnat_storage_operations_total").Help("Total storage operations by type and status").Register(r);
    fam->storageLatency = &prometheus::BuildHistogram().Name("cgnat_storage_operation_duration_seconds").Help("Storage operation latency in seconds").Register(r);
    fam->storageErrors = &prometheus::BuildCounter().Name("cgnat_storage_errors_total").Help("Total storage errors by type").Register(r);
    fam->cleanupDuration = &prometheus::BuildHistogram().Name("cgnat_cleanup_duration_seconds").Help("Duration of customer cleanup cycles").Register(r);
    fam->cleanupRemoved = &prometheus::BuildCounter().Name("cgnat_cleanup_customers_removed_total").Help("Total number of customers removed during cleanup").Register(r);
    fam->cleanupCycles = &prometheus::BuildCounter().Name("cgnat_cleanup_cycles_total").Help("Total number of cleanup cycles executed").Register(r);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("duplicate metrics collector registration attempted: ") + e.what());
  }
  // Plain gauges and counters exist from the start at 0, histograms with empty buckets.
  fam->bufferUsage = &fam->eventBufferUsage->Add({});
  fam->tracked = &fam->trackedCustomers->Add({});
  fam->reloadTs = &fam->configReload->Add({});
  fam->processingTime = &fam->eventProcessingTime->Add({}, ProcessingBuckets());
  fam->dropped = &fam->eventsDropped->Add({});
  fam->limitReached = &fam->customerLimitReached->Add({});
  fam->dup = &fam->duplicates->Add({});
  fam->cleanupHist = &fam->cleanupDuration->Add({}, CleanupBuckets());
  fam->removed = &fam->cleanupRemoved->Add({});
  fam->cycles = &fam->cleanupCycles->Add({});
  f_ = std::move(fam);
  registry.SetCustomerSeriesWriter(this);
  return core::Error();
}

void Collector::RecordEventProcessed(std::string_view type) {
  if (!f_) return;
  std::atomic<Gauge*>* slot = type == "new"      ? &f_->rateNew
                             : type == "update" ? &f_->rateUpdate
                             : type == "delete" ? &f_->rateDelete
                                                : nullptr;
  Gauge* g = slot ? slot->load(std::memory_order_acquire) : nullptr;
  if (g == nullptr) {
    // Add returns the same series for the same labels, so racing first calls agree.
    g = &f_->eventProcessingRate->Add({{"event_type", std::string(type)}, {"gateway", gateway_}});
    if (slot) slot->store(g, std::memory_order_release);
  }
  g->Increment();
}

void Collector::RecordEventProcessingTime(core::Duration d) {
  if (f_) f_->processingTime->Observe(Seconds(d));
}

void Collector::RecordNetlinkError(std::string_view t) {
  if (f_) f_->netlinkErrors->Add({{"error_type", std::string(t)}, {"gateway", gateway_}}).Increment();
}

void Collector::RecordConfigReload() {
  if (!f_) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  f_->reloadTs->Set(static_cast<double>(secs));
}

void Collector::UpdateEventBufferUsage(double usage) {
  if (f_) f_->bufferUsage->Set(usage);
}

void Collector::UpdateTrackedCustomers(int64_t n) {
  if (f_) f_->tracked->Set(static_cast<double>(n));
}

void Collector::RecordEventDropped() {
  if (f_) f_->dropped->Increment();
}

void Collector::RecordCustomerLimitReached() {
  if (f_) f_->limitReached->Increment();
}

void Collector::RecordPanic(std::string_view location) {
  if (f_) f_->panics->Add({{"location", std::string(location)}, {"gateway", gateway_}}).Increment();
}

void Collector::UpdateClassMetrics(std::string_view ip, std::string_view family,
                                   const std::map<std::string, uint32_t>& connections,
                                   const std::map<std::string, uint32_t>& hwm) {
  if (!f_) return;
  std::lock_guard lock(f_->class_mu);
  auto set = [&](Family<Gauge>* fam, std::vector<Gauge*>& track, const auto& m) {
    for (const auto& [cls, v] : m) {
      Gauge& g = fam->Add({{"customer_ip", std::string(ip)},
                           {"gateway", gateway_},
                           {"address_family", std::string(family)},
                           {"class", cls}});
      g.Set(static_cast<double>(v));
      track.push_back(&g);
    }
  };
  set(f_->connectionsByClass, f_->classGauges, connections);
  set(f_->hwmByClass, f_->classHWMGauges, hwm);
}

void Collector::RecordClassification(std::string_view method, std::string_view cls) {
  if (!f_) return;
  f_->classification->Add({{"method", std::string(method)}, {"class", std::string(cls)}, {"gateway", gateway_}})
      .Increment();
}

void Collector::ResetClassMetrics() {
  if (!f_) return;
  std::lock_guard lock(f_->class_mu);
  std::unordered_set<Gauge*> seen;
  for (Gauge* g : f_->classGauges) {
    if (seen.insert(g).second) f_->connectionsByClass->Remove(g);
  }
  for (Gauge* g : f_->classHWMGauges) {
    if (seen.insert(g).second) f_->hwmByClass->Remove(g);
  }
  f_->classGauges.clear();
  f_->classHWMGauges.clear();
}

void Collector::RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d) {
  if (!f_) return;
  f_->storageOps->Add({{"operation", std::string(op)}, {"status", std::string(status)}}).Increment();
  f_->storageLatency->Add({{"operation", std::string(op)}}, StorageBuckets()).Observe(Seconds(d));
}

void Collector::RecordStorageError(std::string_view op, std::string_view errorType) {
  if (!f_) return;
  f_->storageErrors->Add({{"operation", std::string(op)}, {"error_type", std::string(errorType)}}).Increment();
}

void Collector::RecordCleanupCycle(core::Duration d, int64_t removed) {
  if (!f_) return;
  f_->cycles->Increment();
  f_->cleanupHist->Observe(Seconds(d));
  if (removed > 0) f_->removed->Increment(static_cast<double>(removed));
}

void Collector::RecordEBPFError(std::string_view op) {
  if (f_) f_->ebpfErrors->Add({{"operation", std::string(op)}, {"gateway", gateway_}}).Increment();
}

void Collector::RecordDuplicateEvent() {
  if (f_) f_->dup->Increment();
}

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
