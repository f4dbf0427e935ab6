#pragma once
// The daemon's one metric set: the 30-metric catalogue, registered one by one into
// a registry the caller owns (a second registration of the same names is refused),
// and one small recording operation per thing other components count. Every
// operation is safe from any thread; recording before Register does nothing.
//
// The ten per-customer families are not kept as client-library vectors: each update
// replaces the whole list of customers, and the exposition writes those series
// straight to text, which is what keeps a scrape of 100,000 customers under a second.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "metrics/registry.h"
#include "metrics/series_budget.h"
#include "core/records.h"

namespace portwarden::metrics {

// The per-customer series as one collection saw them. Scrapes that stream it keep it
// alive, so a later update never changes a body halfway through.
struct CustomerSeries {
  struct Exhausted {
    std::string customer_ip;
    std::string family;
    double total = 0;
  };
  std::string gateway;
  // Every customer of the collection; the exported ones are `selected` (indices into
  // it, ascending), or all of them when `selected` is null.
  std::shared_ptr<const std::vector<core::CustomerMetrics>> customers;
  std::shared_ptr<const std::vector<uint32_t>> selected;
  std::vector<Exhausted> exhaustions;  // of the exported customers
  std::string summary;                 // the gateway-wide families' text
};

// A position in the text of a CustomerSeries (family in catalogue order, then row).
struct SeriesCursor {
  bool summarised = false;  // the summary is written
  size_t family = 0;
  size_t row = 0;
  bool headed = false;  // the family's HELP and TYPE lines are written
};

// Appends the series from `at` on, stopping at the first line boundary once `out` has
// grown by `budget` bytes; true while lines remain. Each line is written whole.
bool WriteCustomerSeries(const CustomerSeries& series, SeriesCursor& at, std::string& out, size_t budget);

class Collector {
 public:
  // `version` labels portwarden_build_info, the always-present series that joins the
  // daemon's unlabelled series to its gateway.
  explicit Collector(std::string gateway, std::string version = "unknown");
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Registers every metric, in catalogue order, into `registry` (which must outlive
  // this collector); fails with the registry's error when a name is taken (by another
  // Collector, say), leaving nothing behind. The collector's destruction takes it all
  // out of the registry again.
  core::Error Register(Registry& registry);

  // An event received from the source, by type, counted as it is queued (the series
  // "portwarden_event_processing_rate").
  void RecordEventReceived(std::string_view event_type);
  void RecordEventReceived(core::EventType type);
  void RecordEventProcessingTime(core::Duration d);
  void RecordNetlinkError(std::string_view error_type);
  void RecordConfigReload();
  void UpdateEventBufferUsage(double usage);
  void UpdateTrackedCustomers(int64_t n);
  void RecordEventDropped();
  void RecordCustomerLimitReached();
  void RecordPanic(std::string_view location);
  void UpdateClassMetrics(std::string_view customer_ip, std::string_view family,
                          const std::map<std::string, uint32_t>& connections,
                          const std::map<std::string, uint32_t>& hwm);
  void RecordClassification(std::string_view method, std::string_view cls);
  void ResetClassMetrics();
  void RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d);
  void RecordStorageError(std::string_view op, std::string_view error_type);
  void RecordCleanupCycle(core::Duration d, int64_t removed);
  void RecordEBPFError(std::string_view op);
  void RecordDuplicateEvent();

  // Replaces the per-customer gauges with exactly these customers (a later entry with
  // the same label set wins) and advances each customer's exhaustion counter by the
  // increase of its cumulative count since the last update of that label set; the
  // counter of a customer no longer listed with a count is dropped. A caller whose
  // list cannot repeat a label set says kUnique and saves the search for repeats (a
  // fifth of a 100,000-customer collection).
  enum class Keys { kMayRepeat, kUnique };
  void UpdateCustomerMetrics(std::vector<core::CustomerMetrics> list, Keys keys = Keys::kMayRepeat);
  // The current per-customer series (no copy of the customer list).
  std::shared_ptr<const CustomerSeries> SnapshotCustomerSeries() const;
  // Which customers later updates export (the configuration's budget; reloadable).
  void SetSeriesBudget(const SeriesBudget& budget);
  // The clock the exhaustion hold is measured with (tests script it). Before use.
  void SetClock(const core::Clock* clock) { clock_ = clock; }

  const std::string& gateway() const { return gateway_; }

  // The processing-time histogram's buckets (15 bounds and +Inf).
  static constexpr size_t kProcessingBuckets = 16;

 private:
  // Adds what the event path counted since the last collection (events by type,
  // processing times) to the exported series.
  void FoldHotCounters();

  struct Families;
  struct Exhaustion {
    std::string customer_ip;
    std::string family;
    double total = 0;
    uint32_t last = 0;
    uint64_t seen = 0;                                     // the last update that listed this customer with a count
    std::optional<core::SteadyClock::time_point> rose_at;  // the last rise
  };

  const std::string gateway_;
  const std::string version_;
  std::unique_ptr<Families> f_;
  Registration registration_;       // declared after f_: reset before the families go
  Registration fold_registration_;  // the fold of the hot counters, at each collection

  // What every event counts, without a lock: events by type, processing times by
  // bucket; the `folded` fields are what the exported series have of them.
  struct HotCounters {
    std::array<std::atomic<uint64_t>, 3> processed{};  // by core::EventType
    std::array<std::atomic<uint64_t>, kProcessingBuckets> counts{};
    std::atomic<uint64_t> sum_ns{0};
    core::Mutex fold_mu;
    std::array<uint64_t, 3> processed_folded PW_GUARDED_BY(fold_mu){};
    std::array<uint64_t, kProcessingBuckets> folded PW_GUARDED_BY(fold_mu){};
    uint64_t folded_sum PW_GUARDED_BY(fold_mu) = 0;
  };
  HotCounters hot_;

  mutable core::Mutex customers_mu_;
  std::shared_ptr<const std::vector<core::CustomerMetrics>> customers_ PW_GUARDED_BY(customers_mu_);
  std::unordered_map<std::string, Exhaustion> exhaustions_ PW_GUARDED_BY(customers_mu_);
  uint64_t generation_ PW_GUARDED_BY(customers_mu_) = 0;
  std::shared_ptr<const std::vector<uint32_t>> selected_ PW_GUARDED_BY(customers_mu_);
  std::vector<CustomerSeries::Exhausted> exhaustion_rows_ PW_GUARDED_BY(customers_mu_);  // as exported
  std::string summary_ PW_GUARDED_BY(customers_mu_);
  SeriesBudget budget_ PW_GUARDED_BY(customers_mu_);
  const core::Clock* clock_ = &core::SystemClock();  // for the exhaustion hold
};

}  // namespace portwarden::metrics
