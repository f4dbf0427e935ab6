#pragma once
// The customer state store: one small JSON record per customer under the key
// "customer:" + the canonical address text (customers identified by interface:
// "interface:" + their id), on an embedded RocksDB database in one
// directory. Commits are not synced one by one; Sync (called periodically by the
// persistence manager) makes what was written durable. Safe for concurrent use.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/records.h"
#include "core/logger.h"
#include "core/timefmt.h"

namespace rocksdb {
class DB;
class Status;
struct Options;
}  // namespace rocksdb

namespace portwarden::storage {

// One customer's persisted record (core/records.h); its key and JSON form are below.
using CustomerState = core::CustomerState;

// The storage settings (store and persistence manager).
struct Config {
  bool enabled = false;
  std::string path;
  core::Duration sync_interval{0};  // 0: 60 s
  core::Duration gc_interval{0};    // 0: 1 hour
  int max_batch_size = 0;           // 0: 1000
  bool compact_on_close = false;
};

struct StorageStats {
  int64_t customer_count = 0;  // found at open
  int64_t size_bytes = 0;
  core::Time last_sync_time{};
  int64_t sync_count = 0;
  int64_t error_count = 0;
};

using LoadFunc = std::function<core::Error(const CustomerState&)>;

class Storage {
 public:
  virtual ~Storage() = default;
  virtual core::Error Close() = 0;
  virtual core::Error DeleteCustomer(const core::Context& ctx, const std::string& ip) = 0;
  virtual core::Error LoadAllCustomers(const core::Context& ctx, const LoadFunc& fn) = 0;
  // The record, or nullopt when there is none.
  virtual core::Result<std::optional<CustomerState>> LoadCustomer(const core::Context& ctx, const std::string& ip) = 0;
  virtual core::Error Open(const std::string& path) = 0;
  virtual core::Error SaveCustomer(const core::Context& ctx, const CustomerState& state) = 0;
  virtual core::Error SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& states) = 0;
  virtual StorageStats Stats() const = 0;
  virtual core::Error Sync() = 0;
};

// The record's JSON value (one line, newline-terminated) and back.
std::string EncodeCustomerState(const CustomerState& s);
core::Result<CustomerState> DecodeCustomerState(std::string_view value);
// Open's error when another process holds the store (kept for Is()).
const core::Error& ErrStoreInUse();

// "customer:" + canonical address text, or nullopt for a text that is not an address.
std::optional<std::string> CustomerKey(std::string_view ip);
// The key of a record: CustomerKey for an address, "interface:" + the id for a
// customer identified by interface (1-255 printable characters, no spaces), or
// nullopt for neither.
std::optional<std::string> RecordKey(std::string_view id);

class KVStorage : public Storage {
 public:
  KVStorage(Config config, core::Logger* logger);
  ~KVStorage() override;

  // Opens the store, creating it when missing. Whatever is done to a damaged store,
  // it is first kept as it was (hard links, nothing copied) under
  // path + ".damaged-<UTC time>", or path + "/.damaged-<UTC time>" where nothing
  // beside the store can be written, and logged at error level: a log damaged before
  // its end gives what it can read; a store that fails to open is repaired with
  // RocksDB's repair or, failing that, replaced by an empty one; a store with values
  // that cannot be read back is rebuilt from the readable ones. Not done when another
  // process holds the store (ErrStoreInUse), the disk is full or the store cannot be
  // written (the error is returned as it is: none of these is damage).
  core::Error Open(const std::string& path) override;
  core::Error Close() override;
  core::Error SaveCustomer(const core::Context& ctx, const CustomerState& state) override;
  core::Error SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& states) override;
  core::Result<std::optional<CustomerState>> LoadCustomer(const core::Context& ctx, const std::string& ip) override;
  core::Error LoadAllCustomers(const core::Context& ctx, const LoadFunc& fn) override;
  core::Error DeleteCustomer(const core::Context& ctx, const std::string& ip) override;
  core::Error Sync() override;
  StorageStats Stats() const override;

  core::Duration GcInterval() const { return config_.gc_interval; }

 private:
  core::Error CheckDb() const PW_REQUIRES_SHARED(db_mu_);
  rocksdb::Options options();
  // Opens path_ into db_: a damaged log, a store that does not open and one whose
  // values do not all read back are each kept aside first, then repaired or rebuilt.
  core::Error OpenLocked() PW_REQUIRES(db_mu_);
  core::Error OpenDamaged(const rocksdb::Options& opts, const rocksdb::Status& first, rocksdb::DB** raw,
                          std::optional<std::string> kept) PW_REQUIRES(db_mu_);
  core::Error RebuildFromReadable(const rocksdb::Options& opts, const rocksdb::Status& why) PW_REQUIRES(db_mu_);
  // Keeps the store as it is (hard links) beside it, or inside it where nothing beside
  // it can be written; where.
  core::Result<std::string> KeepAside() PW_REQUIRES(db_mu_);
  void CountError();
  // After a failed write (or RocksDB's report of a failed background write) the
  // database is closed and opened again (once the cause, a full disk say, has gone),
  // or the caller is told why not. `spaced`: not tried again within kReopenSpacing of
  // the last failed try.
  core::Error recover(bool spaced = false) PW_EXCLUDES(db_mu_);
  void NoteWriteError(const rocksdb::Status& st);
  void RunGc(const core::Context& ctx);

  Config config_;
  core::Logger* logger_;
  std::unique_ptr<core::Logger> own_logger_;
  // Operations hold db_mu_ shared while they use the database; Close takes it
  // exclusively, so the database is never closed under a running operation.
  mutable core::SharedMutex db_mu_;
  std::unique_ptr<rocksdb::DB> db_ PW_GUARDED_BY(db_mu_);
  std::string path_ PW_GUARDED_BY(db_mu_);
  core::Error reopen_error_ PW_GUARDED_BY(db_mu_);  // the last failed reopen's
  core::SteadyClock::time_point last_reopen_ PW_GUARDED_BY(db_mu_){};
  static constexpr core::Duration kReopenSpacing = std::chrono::seconds(5);
  mutable core::SharedMutex stats_mu_;
  StorageStats stats_ PW_GUARDED_BY(stats_mu_);
  std::atomic<bool> closed_{false};
  // Set by a failed write or RocksDB's background-error report, cleared by recovery.
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  core::CancelFunc stop_gc_;
  std::jthread gc_;
};

}  // namespace portwarden::storage
