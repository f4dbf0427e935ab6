#pragma once
// The adapters between subsystems: each lets one subsystem use another through the
// small interface it declares, so that neither includes the other.
//   StatsRecorder: the statistics manager's own figures into the metric set.
//   CustomerSource: the metric set's scrape-time collector reads the manager.

#include <vector>

#include "metrics/cgnat_collector.h"
#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::app {

class StatsRecorder : public stats::Recorder {
 public:
  explicit StatsRecorder(metrics::Collector* c) : c_(c) {}
  void TrackedCustomers(int64_t n) override { c_->UpdateTrackedCustomers(n); }
  void CustomerLimitReached() override { c_->RecordCustomerLimitReached(); }
  void CleanupCycle(core::Duration took, int64_t removed) override { c_->RecordCleanupCycle(took, removed); }

 private:
  metrics::Collector* c_;
};

class CustomerSource : public metrics::StatsManager {
 public:
  explicit CustomerSource(stats::Manager* m) : m_(m) {}
  std::vector<core::CustomerMetrics> CollectMetrics(bool reset) override { return m_->CollectMetrics(reset); }

 private:
  stats::Manager* m_;
};

}  // namespace portwarden::app
