#pragma once
// The adapters between subsystems: each lets one subsystem use another through the
// small interface it declares, so that neither includes the other.
//   StatsRecorder: the statistics manager's own figures into the metric set.
//   CustomerSource: the metric set's scrape-time collector reads the manager.
//   PersistState, RestoreState: the manager's customers to and from the store.

#include <vector>

#include "metrics/cgnat_collector.h"
#include "metrics/collector.h"
#include "stats/manager.h"
#include "storage/persistence.h"

namespace portwarden::app {

class StatsRecorder : public stats::Recorder {
 public:
  // `tracked_gauge` false leaves the tracked-customers gauge to another writer.
  explicit StatsRecorder(metrics::Collector* c, bool tracked_gauge = true) : c_(c), tracked_(tracked_gauge) {}
  void TrackedCustomers(int64_t n) override {
    if (tracked_) c_->UpdateTrackedCustomers(n);
  }
  void CustomerLimitReached() override { c_->RecordCustomerLimitReached(); }
  void CleanupCycle(core::Duration took, int64_t removed) override { c_->RecordCleanupCycle(took, removed); }

 private:
  metrics::Collector* c_;
  bool tracked_;
};

class CustomerSource : public metrics::StatsManager {
 public:
  explicit CustomerSource(stats::Manager* m) : m_(m) {}
  std::vector<core::CustomerMetrics> CollectMetrics(bool reset) override { return m_->CollectMetrics(reset); }

 private:
  stats::Manager* m_;
};

// Saves every tracked customer through `pm` (nothing when it is absent or disabled).
inline core::Error PersistState(const core::Context& ctx, const stats::Manager& m, storage::PersistenceManager* pm) {
  if (!pm || !pm->IsEnabled()) return core::Error();
  return pm->SaveState(ctx, [&m] { return m.CollectPersistenceState(); });
}

// Rebuilds the customers `pm` loads (at start-up, before identification and events).
inline core::Error RestoreState(const core::Context& ctx, stats::Manager& m, storage::PersistenceManager* pm,
                                bool late = false) {
  if (!pm || !pm->IsEnabled()) return core::Error();
  return pm->LoadState(ctx, [&m, late](const core::CustomerState& s) {
    m.RestoreOne(s, late);
    return core::Error();
  });
}

}  // namespace portwarden::app
