/*
 * Turns each poll window into metrics and a batch of peaks for the push callback. Observe folds
 * the snapshots into high_water_ and peaks_, publishes the metrics, then pushes everything pending
 * and clears peaks_ only on success. Metrics go out before the push, so its failure does not hold
 * them back.
 */
#include "vppdet44/sink.h"
#include "core/mutex.h"

namespace portwarden::vppdet44 {

void PeakSink::Observe(const core::Context& ctx, core::Time window_start, core::Time window_end,
                       const std::vector<Snapshot>& snapshots) {
  core::LockGuard lock(mu_);
  std::vector<core::CustomerMetrics> records;
  records.reserve(snapshots.size());
  for (const auto& s : snapshots) {
    std::string ip = s.addr.String();
    uint32_t& hwm = high_water_[ip];
    if (s.ports_used > hwm) hwm = s.ports_used;

    core::CustomerMetrics m;
    m.customer_ip = ip;
    m.address_family = "ipv4";
    m.active_connections = s.sessions_used;
    m.unique_ports_in_use = s.ports_used;
    m.unique_ports_hwm_overall = hwm;
    m.port_allowance = s.EffectiveCapacity();
    m.port_utilization = s.Utilization();
    records.push_back(std::move(m));

    Peak& p = peaks_[ip];
    // A zero start marks an entry just created; later windows keep the older start.
    if (core::IsZero(p.window_start)) p.window_start = window_start;
    // If 40 ports went unpushed and this window has 25, the peak stays 40.
    if (s.ports_used > p.ports) p.ports = s.ports_used;
    if (s.sessions_used > p.sessions) p.sessions = s.sessions_used;
    p.ports_per_host = s.ports_per_host;
  }
  metrics_->UpdateCustomerMetrics(std::move(records));
  metrics_->UpdateTrackedCustomers(static_cast<int64_t>(snapshots.size()));

  // Tests pending peaks, not snapshots: an empty window still retries what an earlier push left
  // behind.
  if (peaks_.empty()) return;
  core::Batch batch;
  batch.bng = gateway_;
  batch.window_start = window_start;
  batch.window_end = window_end;
  batch.observations.reserve(peaks_.size());
  for (const auto& [ip, p] : peaks_) {
    if (p.window_start < batch.window_start) batch.window_start = p.window_start;
    batch.observations.push_back(core::Observation{ip, p.ports, p.sessions, p.ports_per_host});
  }
  if (core::Error err = push_(ctx, batch)) {
    if (log_) log_->Warn("vppdet44: observation push failed, peaks carry over", {core::ErrorField(err)});
    return;
  }
  peaks_.clear();
}

size_t PeakSink::PendingPeaks() const {
  core::LockGuard lock(mu_);
  return peaks_.size();
}

}  // namespace portwarden::vppdet44
