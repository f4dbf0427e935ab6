#pragma once
// Stands between the daemon and the customer state store: opens it at start, syncs
// it to disk on a fixed period, loads every record once, writes records in batches of
// 1000 when asked, counts and reports what it did, and syncs and closes at stop.
// Without a store every operation is a successful no-op.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "storage/kvstore.h"

namespace portwarden::storage {

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void RecordStorageError(std::string_view op, std::string_view error_type) = 0;
  virtual void RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d) = 0;
};

struct PersistenceMetrics {
  int64_t saves_total = 0;
  int64_t loads_total = 0;
  int64_t errors_total = 0;
  core::Time last_save_time{};
  int64_t customers_loaded = 0;
  int64_t customers_saved = 0;
  StorageStats stats;
};

class PersistenceManager {
 public:
  // `storage` may be null (persistence disabled); `logger` may be null.
  PersistenceManager(std::unique_ptr<Storage> storage, Config config, core::Logger* logger);
  ~PersistenceManager();

  core::Error Start();
  core::Error Stop();
  core::Error LoadState(const core::Context& ctx, const LoadFunc& fn);
  core::Error SaveState(const core::Context& ctx, const std::function<std::vector<CustomerState>()>& collect);
  core::Error SaveCustomer(const core::Context& ctx, const CustomerState& state);
  core::Error DeleteCustomer(const core::Context& ctx, const std::string& ip);
  core::Error Sync();
  PersistenceMetrics Metrics() const;
  bool IsEnabled() const { return storage_ != nullptr; }
  void SetMetricsRecorder(MetricsRecorder* recorder) { metrics_ = recorder; }
  core::Duration SyncInterval() const;

 private:
  std::unique_ptr<Storage> storage_;
  Config config_;
  core::Logger* logger_;
  std::unique_ptr<core::Logger> own_logger_;
  MetricsRecorder* metrics_ = nullptr;
  std::atomic<int64_t> saves_total_{0}, loads_total_{0}, errors_total_{0}, last_save_time_{0};
  std::atomic<int64_t> customers_loaded_{0}, customers_saved_{0};
  core::CancelFunc stop_sync_;
  std::jthread sync_task_;
};

}  // namespace portwarden::storage
