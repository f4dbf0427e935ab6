#pragma once
// The scrape-time collector of "conntrack" mode: at every scrape it reads every
// tracked customer (restarting their scrape-interval marks) and rewrites the
// per-customer series before they are exported, so a scrape shows its own refresh.

#include <memory>
#include <vector>

#include "metrics/collector.h"
#include "metrics/registry.h"
#include "core/records.h"

namespace portwarden::metrics {

// How the metrics side sees the statistics manager.
class StatsManager {
 public:
  virtual ~StatsManager() = default;
  virtual std::vector<core::CustomerMetrics> CollectMetrics(bool reset) = 0;
};

class CGNATCollector : public ScrapeCollector {
 public:
  CGNATCollector(StatsManager* statsManager, Collector* metrics) : statsManager_(statsManager), metrics_(metrics) {}
  // The manager files every customer under one key, so its list never repeats one.
  void Collect() override {
    metrics_->UpdateCustomerMetrics(statsManager_->CollectMetrics(true), Collector::Keys::kUnique);
  }

 private:
  StatsManager* statsManager_;
  Collector* metrics_;
};

inline std::shared_ptr<CGNATCollector> NewCGNATCollector(StatsManager* s, Collector* m) {
  return std::make_shared<CGNATCollector>(s, m);
}

}  // namespace portwarden::metrics
