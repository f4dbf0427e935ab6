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
  CGNATCollector(StatsManager* stats_manager, Collector* metrics) : stats_manager_(stats_manager), metrics_(metrics) {}
  // The manager files every customer under one key, so its list never repeats one.
  void Collect() override {
    metrics_->UpdateCustomerMetrics(stats_manager_->CollectMetrics(true), Collector::Keys::kUnique);
  }

 private:
  StatsManager* stats_manager_;
  Collector* metrics_;
};

inline std::shared_ptr<CGNATCollector> NewCGNATCollector(StatsManager* s, Collector* m) {
  return std::make_shared<CGNATCollector>(s, m);
}

}  // namespace portwarden::metrics
