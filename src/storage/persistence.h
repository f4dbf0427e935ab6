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
  virtual void RecordStorageError(std::string_view op, std::string_view errorType) = 0;
  virtual void RecordStorageOperation(std::string_view op, std::string_view status, core::Duration d) = 0;
};

struct PersistenceMetrics {
  int64_t SavesTotal = 0;
  int64_t LoadsTotal = 0;
  int64_t ErrorsTotal = 0;
  core::Time LastSaveTime{};
  int64_t CustomersLoaded = 0;
  int64_t CustomersSaved = 0;
  StorageStats Stats;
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
  core::Duration syncInterval() const;

 private:
  std::unique_ptr<Storage> storage_;
  Config config_;
  core::Logger* logger_;
  std::unique_ptr<core::Logger> own_logger_;
  MetricsRecorder* metrics_ = nullptr;
  std::atomic<int64_t> savesTotal_{0}, loadsTotal_{0}, errorsTotal_{0}, lastSaveTime_{0};
  std::atomic<int64_t> customersLoaded_{0}, customersSaved_{0};
  core::CancelFunc stopSync_;
  std::jthread syncTask_;
};

}  // namespace portwarden::storage
