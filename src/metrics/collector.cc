/*
 * Turns the daemon's recording calls into prometheus-cpp series held in a registry that the caller
 * owns. Register claims the names, builds the families and publishes them through f_; until then
 * the methods that go through f_ return without effect. The two event-path methods touch atomics
 * in hot_ instead, and a scrape-time hook runs FoldHotCounters to add what has grown since the
 * last collection. Per-class gauges are remembered under class_mu, so that a reset can remove
 * them. Destruction undoes the registration in two steps, the fold first and the families after
 * it.
 */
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
#include "core/mutex.h"
#include "metrics/customer_series.h"
#include "metrics/series_budget.h"
#include "metrics/registry.h"

namespace portwarden::metrics {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Borrowed pointers: the registry owns the families, and each family owns its series. A family
// pointer stays null until Register has built that family, which is how RemoveFrom knows what to
// take out after a failure halfway. Once RemoveFrom has run, the pointers must not be used again.
struct Collector::Families {
  Family<Gauge>* event_processing_rate = nullptr;
  Family<Gauge>* event_buffer_usage = nullptr;
  Family<Gauge>* tracked_customers = nullptr;
  Family<Counter>* netlink_errors = nullptr;
  Family<Gauge>* config_reload = nullptr;
  Family<Histogram>* event_processing_time = nullptr;
  Family<Counter>* events_dropped = nullptr;
  Family<Counter>* customer_limit_reached = nullptr;
  Family<Gauge>* connections_by_class = nullptr;
  Family<Gauge>* hwm_by_class = nullptr;
  Family<Counter>* classification = nullptr;
  Family<Counter>* panics = nullptr;
  Family<Counter>* ebpf_errors = nullptr;
  Family<Counter>* duplicates = nullptr;
  Family<Counter>* storage_ops = nullptr;
  Family<Histogram>* storage_latency = nullptr;
  Family<Counter>* storage_errors = nullptr;
  Family<Histogram>* cleanup_duration = nullptr;
  Family<Counter>* cleanup_removed = nullptr;
  Family<Counter>* cleanup_cycles = nullptr;

  // The unlabelled metrics, and the hot labelled ones resolved once.
  Gauge* buffer_usage = nullptr;
  Gauge* tracked = nullptr;
  Gauge* reload_ts = nullptr;
  // Kept so that RemoveFrom can find the family; its one series is set to 1 in Register and not
  // touched afterwards.
  Family<Gauge>* build_info = nullptr;
  // Written by FoldHotCounters, not by the event path, which counts into hot_.
  Histogram* processing_time = nullptr;
  Counter* dropped = nullptr;
  Counter* limit_reached = nullptr;
  Counter* dup = nullptr;
  Histogram* cleanup_hist = nullptr;
  Counter* removed = nullptr;
  Counter* cycles = nullptr;
  // Created on first use (a vector exports no series until written), then cached.
  std::atomic<Gauge*> rate_new{nullptr};
  std::atomic<Gauge*> rate_update{nullptr};
  std::atomic<Gauge*> rate_delete{nullptr};

  // Held for the whole of an update and the whole of a reset, so a reset cannot remove a gauge
  // between the moment an update gets it and the moment the update notes it down.
  core::Mutex class_mu;
  // The same gauge can be listed more than once, because Add returns the existing series for
  // labels it already knows.
  std::vector<Gauge*> class_gauges PW_GUARDED_BY(class_mu);      // in connections_by_class
  std::vector<Gauge*> class_hwm_gauges PW_GUARDED_BY(class_mu);  // in hwm_by_class

  // Removes every family registered (those not yet registered are null).
  void RemoveFrom(prometheus::Registry& r) {
    // Generic because the families are of three different types: gauge, counter and histogram.
    auto remove = [&r](auto* family) {
      if (family) r.Remove(*family);
    };
    remove(event_processing_rate);
    remove(event_buffer_usage);
    remove(tracked_customers);
    remove(netlink_errors);
    remove(config_reload);
    remove(event_processing_time);
    remove(events_dropped);
    remove(customer_limit_reached);
    remove(connections_by_class);
    remove(hwm_by_class);
    remove(classification);
    remove(panics);
    remove(ebpf_errors);
    remove(duplicates);
    remove(storage_ops);
    remove(storage_latency);
    remove(storage_errors);
    remove(cleanup_duration);
    remove(cleanup_removed);
    remove(cleanup_cycles);
    remove(build_info);
  }
};

namespace {

// Gives n upper bounds, each twice the one before: Doubling(0.001, 3) is 0.001, 0.002, 0.004. The
// histogram adds its +Inf bucket itself, so it ends up with n + 1 buckets.
Histogram::BucketBoundaries Doubling(double first, int n) {
  Histogram::BucketBoundaries b;
  double v = first;
  for (int i = 0; i < n; ++i) {
    b.push_back(v);
    v *= 2;
  }
  return b;
}

// From 10 us to 0.16384 s (10 us times 2^14). RecordEventProcessingTime repeats these bounds in
// integer nanoseconds, so a change here must be made there too, or times are filed under the wrong
// bound.
const Histogram::BucketBoundaries& ProcessingBuckets() {
  static const auto kB = Doubling(0.00001, 15);
  return kB;
}
// The bucket count of hot_ and of the exported histogram must agree, since ObserveMultiple takes
// one increment per bucket. The 15 is a literal and does not follow the argument in
// ProcessingBuckets, so the two must be changed together.
static_assert(Collector::kProcessingBuckets == 15 + 1);
// From 1 ms to 2.048 s; a slower operation lands in +Inf.
const Histogram::BucketBoundaries& StorageBuckets() {
  static const auto kB = Doubling(0.001, 12);
  return kB;
}
// From 1 ms to 0.512 s.
const Histogram::BucketBoundaries& CleanupBuckets() {
  static const auto kB = Doubling(0.001, 10);
  return kB;
}

// Whole seconds and the remainder are converted apart, so a count above 2^53 ns (about 104 days)
// is not rounded before the division. 1,500,000,000 ns gives 1 + 0.5 = 1.5. Both parts keep the
// sign, so a negative duration comes out right as well.
double Seconds(core::Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace

Collector::Collector(std::string gateway, std::string version)
    : gateway_(std::move(gateway)), version_(std::move(version)) {
  // The gateway-wide families are there from the first scrape, before any update.
  WriteFleetSummary(FleetSummary(), gateway_, summary_);
}
Collector::~Collector() {
  // Out of the registry first: a collection in progress finishes before the families
  // and this collector go.
  fold_registration_.Reset();
  // Second, because the fold writes into the families that this takes out. f_ still owns the
  // Families struct here, and the callback made in Register reads it through a raw pointer.
  registration_.Reset();
}

// Works on a local Families and hands it to f_ only after the registry has accepted everything, so
// after a refusal f_ is still null and recording stays a no-op. f_ is a plain pointer, so threads
// that record must start after this has returned.
core::Error Collector::Register(Registry& registry) {
  auto fam = std::make_unique<Families>();
  // What this registration claimed and registered, given back when it goes (or at
  // once when it fails halfway).
  std::vector<std::string_view> claimed;
  // Takes `claimed` by reference and so sees the list as it stands when called: if the third name
  // clashes, the first two are released. Names claimed by someone else are left alone.
  auto undo = [fam = fam.get(), &claimed](Registry& r) {
    for (std::string_view name : claimed) r.ReleaseName(name);
    fam->RemoveFrom(r.prom());
  };
  try {
    // Catalogue order; the ten per-customer families are written as text (below) but
    // still claim their names here, so a clash is found now.
    std::vector<std::string_view> names;
    // These views are kept by the registration until it is reset, so the text they point to must
    // live that long; the string literals and tables do not get copied here.
    for (const auto& cf : kCustomerFamilies) names.push_back(cf.name);
    for (const char* name : kFleetFamilies) names.push_back(name);
    for (std::string_view name : names) {
      // The claims come before any library family is built, so a second Collector on the same
      // registry is turned away here, while RemoveFrom still has nothing but null pointers to
      // skip.
      if (!registry.ClaimName(name)) {
        undo(registry);
        return core::Error::New("duplicate metrics collector registration attempted: " + std::string(name));
      }
      claimed.push_back(name);
    }
    auto& r = registry.prom();
    // Each pointer is stored as soon as its family is registered. If a later Register throws,
    // RemoveFrom takes out the families built before it and skips the rest.
    fam->event_processing_rate = &prometheus::BuildGauge()
                                      .Name("portwarden_event_processing_rate")
                                      .Help("Event processing rate by type")
                                      .Register(r);
    fam->event_buffer_usage = &prometheus::BuildGauge()
                                   .Name("portwarden_event_buffer_usage")
                                   .Help("Percentage of event buffer currently in use")
                                   .Register(r);
    fam->tracked_customers = &prometheus::BuildGauge()
                                  .Name("portwarden_tracked_customers_total")
                                  .Help("Total number of customers currently being tracked")
                                  .Register(r);
    fam->netlink_errors = &prometheus::BuildCounter()
                               .Name("portwarden_netlink_errors_total")
                               .Help("Total netlink errors by type")
                               .Register(r);
    fam->config_reload = &prometheus::BuildGauge()
                              .Name("portwarden_config_reload_timestamp")
                              .Help("Unix timestamp of last configuration reload")
                              .Register(r);
    fam->event_processing_time = &prometheus::BuildHistogram()
                                      .Name("portwarden_event_processing_duration_seconds")
                                      .Help("Time spent processing individual events")
                                      .Register(r);
    fam->events_dropped = &prometheus::BuildCounter()
                               .Name("portwarden_events_dropped_total")
                               .Help("Total events dropped due to buffer overflow")
                               .Register(r);
    fam->customer_limit_reached = &prometheus::BuildCounter()
                                       .Name("portwarden_customer_limit_reached_total")
                                       .Help("Times new customer tracking was rejected due to limit")
                                       .Register(r);
    fam->connections_by_class = &prometheus::BuildGauge()
                                     .Name("cgnat_customer_connections_by_class")
                                     .Help("Active connections per customer by traffic class")
                                     .Register(r);
    fam->hwm_by_class = &prometheus::BuildGauge()
                             .Name("cgnat_customer_hwm_by_class")
                             .Help("High water mark per customer by traffic class")
                             .Register(r);
    fam->classification = &prometheus::BuildCounter()
                               .Name("cgnat_classification_total")
                               .Help("Total classifications by method and class")
                               .Register(r);
    fam->panics = &prometheus::BuildCounter()
                       .Name("portwarden_panics_total")
                       .Help("Total recovered panics by location")
                       .Register(r);
    fam->ebpf_errors = &prometheus::BuildCounter()
                            .Name("cgnat_ebpf_errors_total")
                            .Help("Total eBPF operation errors by operation type")
                            .Register(r);
    fam->duplicates = &prometheus::BuildCounter()
                           .Name("cgnat_events_duplicate_total")
                           .Help("Total duplicate events filtered")
                           .Register(r);
    fam->storage_ops = &prometheus::BuildCounter()
                            .Name("cgnat_storage_operations_total")
                            .Help("Total storage operations by type and status")
                            .Register(r);
    fam->storage_latency = &prometheus::BuildHistogram()
                                .Name("cgnat_storage_operation_duration_seconds")
                                .Help("Storage operation latency in seconds")
                                .Register(r);
    fam->storage_errors =
        &prometheus::BuildCounter().Name("cgnat_storage_errors_total").Help("Total storage errors by type").Register(r);
    fam->cleanup_duration = &prometheus::BuildHistogram()
                                 .Name("cgnat_cleanup_duration_seconds")
                                 .Help("Duration of customer cleanup cycles")
                                 .Register(r);
    fam->cleanup_removed = &prometheus::BuildCounter()
                                .Name("cgnat_cleanup_customers_removed_total")
                                .Help("Total number of customers removed during cleanup")
                                .Register(r);
    fam->cleanup_cycles = &prometheus::BuildCounter()
                               .Name("cgnat_cleanup_cycles_total")
                               .Help("Total number of cleanup cycles executed")
                               .Register(r);
    fam->build_info = &prometheus::BuildGauge()
                           .Name("portwarden_build_info")
                           .Help(
                               "Always 1: the gateway this daemon serves and its version, for joining its unlabelled "
                               "series to a gateway")
                           .Register(r);
  } catch (const std::exception& e) {
    // Families and names go back before the error is returned, so the caller can try again with
    // the same registry.
    undo(registry);
    return core::Error::New(std::string("duplicate metrics collector registration attempted: ") + e.what());
  }
  // Plain gauges and counters exist from the start at 0, histograms with empty buckets.
  fam->buffer_usage = &fam->event_buffer_usage->Add({});
  // Add with no labels creates the family's single series. The reference stays valid until that
  // series or its family is removed, so the recording methods can use the pointer without a label
  // lookup.
  fam->tracked = &fam->tracked_customers->Add({});
  fam->reload_ts = &fam->config_reload->Add({});
  // The boundaries are fixed when the series is created, and FoldHotCounters relies on them
  // matching the buckets in hot_.
  fam->processing_time = &fam->event_processing_time->Add({}, ProcessingBuckets());
  fam->dropped = &fam->events_dropped->Add({});
  fam->limit_reached = &fam->customer_limit_reached->Add({});
  fam->dup = &fam->duplicates->Add({});
  fam->cleanup_hist = &fam->cleanup_duration->Add({}, CleanupBuckets());
  fam->removed = &fam->cleanup_removed->Add({});
  fam->cycles = &fam->cleanup_cycles->Add({});
  fam->build_info->Add({{"gateway", gateway_}, {"version", version_}}).Set(1);
  // Set before anything that a scrape on another thread reaches is published (the
  // writer, the fold), so the scrape's registry lock orders it before their reads.
  Families* families = fam.get();
  // Moving the unique_ptr does not move the struct, so `families` still points to it while `fam`
  // is now null.
  f_ = std::move(fam);
  registry.SetCustomerSeriesWriter(this);
  // Adapter that lets the registry call back into this collector at each collection. It holds a
  // raw pointer, which is why the destructor resets fold_registration_ before anything else.
  struct Fold : ScrapeCollector {
    explicit Fold(Collector* c) : c(c) {}
    void Collect() override { c->FoldHotCounters(); }
    Collector* c;
  };
  (void)registry.RegisterScrapeCollector(std::make_shared<Fold>(this), &fold_registration_);
  // Runs when registration_ is reset. `claimed` is copied, unlike in `undo`, because the local
  // vector is gone by then. The writer is withdrawn first, so that the registry no longer refers
  // to this collector once its names are free.
  registration_ = registry.MakeRegistration([fam = families, claimed, self = this](Registry& r) {
    r.ClearCustomerSeriesWriter(self);
    for (std::string_view name : claimed) r.ReleaseName(name);
    fam->RemoveFrom(r.prom());
  });
  return core::Error();
}

// The three known types join the lock-free path and show up at the next collection. Another string
// is added to the gauge at once under its own label, and the comparison is exact: "New" would
// become a series apart from "new". Each distinct string adds a series that stays, so callers
// should keep to a small set.
void Collector::RecordEventReceived(std::string_view type) {
  if (!f_) return;
  if (type == "new") return RecordEventReceived(core::EventType::kNew);
  if (type == "update") return RecordEventReceived(core::EventType::kUpdate);
  if (type == "delete") return RecordEventReceived(core::EventType::kDelete);
  f_->event_processing_rate->Add({{"event_type", std::string(type)}, {"gateway", gateway_}}).Increment();
}

// The enum's value is the index, so it must stay within the three slots of hot_.processed. A
// further event type needs that array, kTypes and the slot choice in FoldHotCounters extended
// together. f_ is not consulted: events counted before Register wait in hot_ for the first fold.
void Collector::RecordEventReceived(core::EventType type) {
  // Every event comes here: counted without a lock, folded in at the next collection.
  hot_.processed[static_cast<size_t>(type)].fetch_add(1, std::memory_order_relaxed);
}

void Collector::RecordEventProcessingTime(core::Duration d) {
  // Every event comes here: counted without a lock (the exported histogram's own
  // Observe takes one), folded into the histogram when a collection starts.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // Index of the first bound not below ns: 10,000 ns gives 0, 10,001 gives 1, and 25,000 passes
  // 10,000 and 20,000 and gives 2. Above 163,840,000 ns the loop stops at 15, the +Inf bucket. A
  // negative duration was turned into 0 above, since sum_ns is unsigned, and counts in the first
  // bucket.
  size_t i = 0;
  // The bounds double from 10 us: le is inclusive, as the histogram's own.
  for (int64_t bound = 10000; i + 1 < kProcessingBuckets && ns > bound; bound *= 2) ++i;
  // The time before the count (released with it): a collection that sees the count
  // sees the time.
  hot_.sum_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  hot_.counts[i].fetch_add(1, std::memory_order_release);
}

// The hot counters only grow, and the folded fields remember how much of them has been exported;
// each fold adds the difference. With 120 events counted and 100 folded, the series rises by 20.
// fold_mu keeps two collections at once from adding the same difference twice.
void Collector::FoldHotCounters() {
  if (!f_) return;
  core::LockGuard lock(hot_.fold_mu);
  // The event series appear with the first event of their type, as if incremented.
  static constexpr core::EventType kTypes[] = {core::EventType::kNew, core::EventType::kUpdate,
                                               core::EventType::kDelete};
  for (core::EventType t : kTypes) {
    const size_t i = static_cast<size_t>(t);
    const uint64_t now = hot_.processed[i].load(std::memory_order_relaxed);
    // Nothing new for this type. A type that has not occurred yet therefore gets no series, not
    // one at 0.
    if (now == hot_.processed_folded[i]) continue;
    std::atomic<Gauge*>& slot = i == 0 ? f_->rate_new : i == 1 ? f_->rate_update : f_->rate_delete;
    Gauge* g = slot.load(std::memory_order_acquire);
    if (g == nullptr) {
      g = &f_->event_processing_rate->Add(
          {{"event_type", std::string(core::EventTypeString(t))}, {"gateway", gateway_}});
      slot.store(g, std::memory_order_release);
    }
    g->Increment(static_cast<double>(now - hot_.processed_folded[i]));
    // Stores the value loaded above and does not read the counter again: an event arriving in
    // between would be marked as folded without having been added.
    hot_.processed_folded[i] = now;
  }
  std::vector<double> increments(kProcessingBuckets);
  bool any = false;
  for (size_t i = 0; i < kProcessingBuckets; ++i) {
    // Acquire: the time of every event counted here is in the sum read below.
    const uint64_t now = hot_.counts[i].load(std::memory_order_acquire);
    // The count for this bucket alone, not cumulative; the library adds up the buckets when it
    // exports them.
    increments[i] = static_cast<double>(now - hot_.folded[i]);
    any |= now != hot_.folded[i];
    hot_.folded[i] = now;
  }
  // The sum is taken only with counts to fold it with: time added by an event not
  // counted yet stays for the collection that sees its count, so none is lost.
  if (!any) return;
  // Read after the counts. It may already include the time of an event whose count arrives later;
  // that time is then exported one collection ahead of its count, and the totals still meet.
  const uint64_t sum = hot_.sum_ns.load(std::memory_order_relaxed);
  // Unsigned subtraction, so the difference stays right even if the running sum wraps past 2^64.
  const uint64_t sum_delta = sum - hot_.folded_sum;
  hot_.folded_sum = sum;
  f_->processing_time->ObserveMultiple(increments, Seconds(core::Duration(sum_delta)));
}

// Add finds the series for these labels or creates it, so an error type appears with its first
// error. Series are not removed again, so error_type should be a short category and not a full
// message.
void Collector::RecordNetlinkError(std::string_view t) {
  if (f_) f_->netlink_errors->Add({{"error_type", std::string(t)}, {"gateway", gateway_}}).Increment();
}

// Wall-clock time in whole seconds, as the series is a Unix timestamp. The gauge reads 0 until the
// first call.
void Collector::RecordConfigReload() {
  if (!f_) return;
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  f_->reload_ts->Set(static_cast<double>(secs));
}

// The value is exported as given, without scaling or clamping. The help text promises a
// percentage, so half full is 50 and not 0.5.
void Collector::UpdateEventBufferUsage(double usage) {
  if (f_) f_->buffer_usage->Set(usage);
}

void Collector::UpdateTrackedCustomers(int64_t n) {
  if (f_) f_->tracked->Set(static_cast<double>(n));
}

void Collector::RecordEventDropped() {
  if (f_) f_->dropped->Increment();
}

void Collector::RecordCustomerLimitReached() {
  if (f_) f_->limit_reached->Increment();
}

void Collector::RecordPanic(std::string_view location) {
  if (f_) f_->panics->Add({{"location", std::string(location)}, {"gateway", gateway_}}).Increment();
}

// Sets the classes present in the maps and leaves others alone: a class that drops out of a later
// call keeps its last value until ResetClassMetrics. A caller that wants to show just the current
// classes resets first and then updates each customer.
void Collector::UpdateClassMetrics(std::string_view ip, std::string_view family,
                                   const std::map<std::string, uint32_t>& connections,
                                   const std::map<std::string, uint32_t>& hwm) {
  if (!f_) return;
  core::LockGuard lock(f_->class_mu);
  auto set = [&](Family<Gauge>* fam, std::vector<Gauge*>& track, const auto& m) {
    for (const auto& [cls, v] : m) {
      Gauge& g = fam->Add({{"customer_ip", std::string(ip)},
                           {"gateway", gateway_},
                           {"address_family", std::string(family)},
                           {"class", cls}});
      g.Set(static_cast<double>(v));
      // Noted on each call, even when Add returned a gauge already listed, so the lists grow until
      // the next reset.
      track.push_back(&g);
    }
  };
  set(f_->connections_by_class, f_->class_gauges, connections);
  set(f_->hwm_by_class, f_->class_hwm_gauges, hwm);
}

void Collector::RecordClassification(std::string_view method, std::string_view cls) {
  if (!f_) return;
  f_->classification->Add({{"method", std::string(method)}, {"class", std::string(cls)}, {"gateway", gateway_}})
      .Increment();
}

void Collector::ResetClassMetrics() {
  if (!f_) return;
  core::LockGuard lock(f_->class_mu);
  // A listed gauge can appear several times, and its pointer is dead after the first Remove, so
  // repeats are skipped. One set can serve both families: their gauges all exist side by side when
  // the lock is taken, so no two share an address.
  std::unordered_set<Gauge*> seen;
  for (Gauge* g : f_->class_gauges) {
    if (seen.insert(g).second) f_->connections_by_class->Remove(g);
  }
  for (Gauge* g : f_->class_hwm_gauges) {
    if (seen.insert(g).second) f_->hwm_by_class->Remove(g);
  }
  // The lists must be emptied in the same locked step, or the next reset would hand dead pointers
  // to Remove.
  f_->class_gauges.clear();
  f_->class_hwm_gauges.clear();
}

// The counter is split by operation and status, the latency by operation alone, so failed and
// successful runs share one histogram.
void Collector::RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d) {
  if (!f_) return;
  f_->storage_ops->Add({{"operation", std::string(op)}, {"status", std::string(status)}}).Increment();
  // The boundaries take effect when an operation's series is first created; later calls get the
  // existing histogram.
  f_->storage_latency->Add({{"operation", std::string(op)}}, StorageBuckets()).Observe(Seconds(d));
}

// Counts the kind of error and nothing else; the operation itself is counted by
// RecordStorageOperation.
void Collector::RecordStorageError(std::string_view op, std::string_view error_type) {
  if (!f_) return;
  f_->storage_errors->Add({{"operation", std::string(op)}, {"error_type", std::string(error_type)}}).Increment();
}

// A cycle that removed nobody still counts as a cycle and adds its duration; just the removal
// counter is left as it is, since a counter may not go down.
void Collector::RecordCleanupCycle(core::Duration d, int64_t removed) {
  if (!f_) return;
  f_->cycles->Increment();
  f_->cleanup_hist->Observe(Seconds(d));
  if (removed > 0) f_->removed->Increment(static_cast<double>(removed));
}

void Collector::RecordEBPFError(std::string_view op) {
  if (f_) f_->ebpf_errors->Add({{"operation", std::string(op)}, {"gateway", gateway_}}).Increment();
}

// Exported at 0 from registration on, unlike the eBPF errors, whose series appear with the first
// error of each operation.
void Collector::RecordDuplicateEvent() {
  if (f_) f_->dup->Increment();
}

}  // namespace portwarden::metrics
