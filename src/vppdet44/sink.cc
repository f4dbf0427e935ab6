#include "vppdet44/sink.h"
#include "core/mutex.h"

namespace portwarden::vppdet44 {

void PeakSink::Observe(const core::Context& ctx, core::Time windowStart, core::Time windowEnd,
                       const std::vector<Snapshot>& snapshots) {
  core::LockGuard lock(mu_);
  std::vector<core::CustomerMetrics> records;
  records.reserve(snapshots.size());
  for (const auto& s : snapshots) {
    std::string ip = s.Addr.String();
    uint32_t& hwm = highWater_[ip];
    if (s.PortsUsed > hwm) hwm = s.PortsUsed;

    core::CustomerMetrics m;
    m.CustomerIP = ip;
    m.AddressFamily = "ipv4";
    m.ActiveConnections = s.SessionsUsed;
    m.UniquePortsInUse = s.PortsUsed;
    m.UniquePortsHWMOverall = hwm;
    m.PortAllowance = s.EffectiveCapacity();
    m.PortUtilization = s.Utilization();
    records.push_back(std::move(m));

    Peak& p = peaks_[ip];
    if (core::IsZero(p.windowStart)) p.windowStart = windowStart;
    if (s.PortsUsed > p.ports) p.ports = s.PortsUsed;
    if (s.SessionsUsed > p.sessions) p.sessions = s.SessionsUsed;
    p.portsPerHost = s.PortsPerHost;
  }
  metrics_->UpdateCustomerMetrics(std::move(records));
  metrics_->UpdateTrackedCustomers(static_cast<int64_t>(snapshots.size()));

  if (peaks_.empty()) return;
  core::Batch batch;
  batch.BNG = gateway_;
  batch.WindowStart = windowStart;
  batch.WindowEnd = windowEnd;
  batch.Observations.reserve(peaks_.size());
  for (const auto& [ip, p] : peaks_) {
    if (p.windowStart < batch.WindowStart) batch.WindowStart = p.windowStart;
    batch.Observations.push_back(core::Observation{ip, p.ports, p.sessions, p.portsPerHost});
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
