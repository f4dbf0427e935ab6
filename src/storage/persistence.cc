/*
 * Drives a Storage object through its life and keeps totals of the outcome. Start opens the store
 * and launches a thread that syncs it periodically; Stop ends that thread before the final sync
 * and the close. Loading passes records from the store to a callback, while saving takes a
 * snapshot from one and writes it in slices. The totals are atomics, so the sync thread and
 * callers update them without a lock.
 */
#include "storage/persistence.h"

#include "core/thread_name.h"

#include <algorithm>

namespace portwarden::storage {

PersistenceManager::PersistenceManager(std::unique_ptr<Storage> storage, Config config, core::Logger* logger)
    : storage_(std::move(storage)), config_(std::move(config)), logger_(logger) {
  // Stands in for a null logger so that the other methods can use logger_ unchecked; at warning
  // level its info and debug lines are dropped.
  if (!logger_) {
    own_logger_ = std::make_unique<core::Logger>();
    own_logger_->SetLevel(core::Level::kWarning);
    logger_ = own_logger_.get();
  }
}

PersistenceManager::~PersistenceManager() {
  // The thread's loop ends only through this cancel. sync_task_ is the last member declared, so it
  // is destroyed, and thereby joined, first, while storage_ still exists; without the cancel that
  // join would not return.
  if (stop_sync_) stop_sync_();
}

core::Duration PersistenceManager::SyncInterval() const {
  return config_.sync_interval.count() > 0 ? config_.sync_interval : core::Duration(std::chrono::seconds(60));
}

core::Error PersistenceManager::Start() {
  if (!storage_) return core::Error();
  // A failed open returns before the thread exists, so nothing syncs a store that did not open.
  if (core::Error err = storage_->Open(config_.path)) return err;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_sync_ = cancel;
  sync_task_ = std::jthread([this, ctx = ctx] {
    core::NameThisThread("pw-persist");
    // The wait comes first, so the first sync runs one interval after the start. A failed sync is
    // counted and the loop goes on to the next period.
    while (!ctx.WaitFor(SyncInterval())) {
      if (core::Error err = storage_->Sync()) {
        logger_->Error("Sync failed", {core::ErrorField(err)});
        errors_total_.fetch_add(1);
        if (metrics_) metrics_->RecordStorageError("sync", "sync");
      }
    }
  });
  logger_->Info("Persistence manager started");
  return core::Error();
}

core::Error PersistenceManager::Stop() {
  logger_->Info("Stopping persistence manager...");
  if (stop_sync_) stop_sync_();
  // Joined before the final sync and the close, so the periodic sync cannot run against a closed
  // store.
  if (sync_task_.joinable()) sync_task_.join();
  if (!storage_) return core::Error();
  // A failure here is only logged: the store is closed regardless, and the caller gets the result
  // of the close.
  if (core::Error err = storage_->Sync()) logger_->Error("Error during final sync", {core::ErrorField(err)});
  return storage_->Close();
}

core::Error PersistenceManager::LoadState(const core::Context& ctx, const LoadFunc& fn) {
  if (!storage_) return core::Error();
  logger_->Info("Loading persisted state...");
  const auto start = core::SteadyClock::now();
  int64_t count = 0;
  core::Error err = storage_->LoadAllCustomers(ctx, [&](const CustomerState& s) -> core::Error {
    // A record counts only once fn has accepted it; an error from fn is handed back to the store's
    // load.
    if (core::Error e = fn(s)) return e;
    ++count;
    return core::Error();
  });
  const auto elapsed = core::SteadyClock::now() - start;
  if (err) {
    errors_total_.fetch_add(1);
    if (metrics_) {
      metrics_->RecordStorageOperation("load", "error", elapsed);
      metrics_->RecordStorageError("load", "load_all_customers");
    }
    return err;
  }
  loads_total_.fetch_add(1);
  customers_loaded_.store(count);
  if (metrics_) metrics_->RecordStorageOperation("load", "success", elapsed);
  logger_->Info("State loaded", {{"customers", static_cast<long long>(count)}});
  return core::Error();
}

core::Error PersistenceManager::SaveState(const core::Context& ctx,
                                          const std::function<std::vector<CustomerState>()>& collect) {
  if (!storage_) return core::Error();
  std::vector<CustomerState> states = collect();
  // An empty snapshot is not a save: the totals and the last save time stay as they were.
  if (states.empty()) return core::Error();
  const auto start = core::SteadyClock::now();
  const auto start_wall = std::chrono::system_clock::now();
  // With 2500 records and no configured size, the slices are 0-999, 1000-1999 and 2000-2499, the
  // last cut short by the min below.
  const size_t batch = config_.max_batch_size > 0 ? static_cast<size_t>(config_.max_batch_size) : 1000;
  for (size_t i = 0; i < states.size(); i += batch) {
    if (ctx.Done()) {
      if (metrics_) metrics_->RecordStorageOperation("save", "cancelled", core::SteadyClock::now() - start);
      return ctx.Err();
    }
    std::vector<CustomerState> chunk(states.begin() + static_cast<ptrdiff_t>(i),
                                     states.begin() + static_cast<ptrdiff_t>(std::min(states.size(), i + batch)));
    if (core::Error err = storage_->SaveCustomerBatch(ctx, chunk)) {
      // Cancellation and an expired deadline are reported as "cancelled" and leave errors_total_
      // alone. Slices written before any early return are not undone here.
      if (err.Is(core::ErrCanceled()) || err.Is(core::ErrDeadlineExceeded())) {
        if (metrics_) metrics_->RecordStorageOperation("save", "cancelled", core::SteadyClock::now() - start);
        return err;
      }
      errors_total_.fetch_add(1);
      if (metrics_) {
        metrics_->RecordStorageOperation("save", "error", core::SteadyClock::now() - start);
        metrics_->RecordStorageError("save", "save_batch");
      }
      return err;
    }
  }
  const auto elapsed = core::SteadyClock::now() - start;
  saves_total_.fetch_add(1);
  // Replaced by each completed save, unlike saves_total_, which adds up.
  customers_saved_.store(static_cast<int64_t>(states.size()));
  // Wall time taken just after the snapshot, in whole seconds; the duration comes from the steady
  // clock, which clock changes do not affect.
  last_save_time_.store(std::chrono::duration_cast<std::chrono::seconds>(start_wall.time_since_epoch()).count());
  if (metrics_) metrics_->RecordStorageOperation("save", "success", elapsed);
  logger_->Debug("State saved", {{"customers", static_cast<long long>(states.size())},
                                 {"duration", std::chrono::duration_cast<core::Duration>(elapsed)}});
  return core::Error();
}

core::Error PersistenceManager::SaveCustomer(const core::Context& ctx, const CustomerState& state) {
  if (!storage_) return core::Error();
  core::Error err = storage_->SaveCustomer(ctx, state);
  if (err) errors_total_.fetch_add(1);
  return err;
}

core::Error PersistenceManager::DeleteCustomer(const core::Context& ctx, const std::string& ip) {
  return storage_ ? storage_->DeleteCustomer(ctx, ip) : core::Error();
}

core::Error PersistenceManager::Sync() { return storage_ ? storage_->Sync() : core::Error(); }

// Each counter is read on its own, so a save finishing meanwhile can show in some fields and not
// in others.
PersistenceMetrics PersistenceManager::Metrics() const {
  PersistenceMetrics m;
  m.saves_total = saves_total_.load();
  m.loads_total = loads_total_.load();
  m.errors_total = errors_total_.load();
  int64_t last = last_save_time_.load();
  // Zero means no save has completed yet, and the field keeps its default.
  if (last > 0) m.last_save_time = core::Time(std::chrono::seconds(last));
  m.customers_loaded = customers_loaded_.load();
  m.customers_saved = customers_saved_.load();
  if (storage_) m.stats = storage_->Stats();
  return m;
}

}  // namespace portwarden::storage
