#pragma once
// The peak sink: receives each poll window's snapshots, publishes them as the
// per-customer metrics, and pushes per-address peaks to the policy service.
//
// Two tables: the high-water table (address -> highest distinct ports ever seen; lives
// as long as the process) and the peak table (address -> peaks since the last
// successful push). A push that fails leaves the peak table as it is, so the next push
// covers every window since the oldest unpushed one: its start is that window's start
// and each address's peaks are the maxima over all of them.
//
// One lock is held for the whole call, push included; calls come from the poller only.

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/records.h"
#include "vppdet44/poller.h"

namespace portwarden::vppdet44 {

// The part of the metric set the sink writes.
class CustomerMetricsSink {
 public:
  virtual ~CustomerMetricsSink() = default;
  // Replaces all per-customer series.
  virtual void UpdateCustomerMetrics(std::vector<core::CustomerMetrics> list) = 0;
  virtual void UpdateTrackedCustomers(int64_t n) = 0;
};

using PushFunc = std::function<core::Error(const core::Context&, const core::Batch&)>;

class PeakSink {
 public:
  PeakSink(CustomerMetricsSink* metrics, std::string gateway, PushFunc push, core::Logger* log)
      : metrics_(metrics), gateway_(std::move(gateway)), push_(std::move(push)), log_(log) {}

  void Observe(const core::Context& ctx, core::Time window_start, core::Time window_end,
               const std::vector<Snapshot>& snapshots);

  // Addresses with peaks not yet pushed (for tests and status).
  size_t PendingPeaks() const;

 private:
  struct Peak {
    uint32_t ports = 0, sessions = 0, ports_per_host = 0;
    core::Time window_start{};
  };

  CustomerMetricsSink* metrics_;
  const std::string gateway_;
  PushFunc push_;
  core::Logger* log_;
  mutable core::Mutex mu_;
  std::unordered_map<std::string, uint32_t> high_water_ PW_GUARDED_BY(mu_);
  std::map<std::string, Peak> peaks_ PW_GUARDED_BY(mu_);  // pushed in address-text order
};

}  // namespace portwarden::vppdet44
