#include "storage/kvstore.h"

#include <rocksdb/db.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ctime>

#include "core/ip.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/thread_name.h"
#include "storage/kvstore_internal.h"

namespace portwarden::storage {
namespace {

constexpr std::string_view kPrefix = "customer:";
// Customers identified by interface, under their interface id. A key space of their
// own: versions that know only addresses read past it.
constexpr std::string_view kInterfacePrefix = "interface:";

// Whether the database is in a background-error state (a write or flush that failed,
// a full disk say), in which RocksDB refuses writes until it is resumed, and in which
// syncing its WAL would trip an assertion.
class ErrorListener : public rocksdb::EventListener {
 public:
  explicit ErrorListener(std::shared_ptr<std::atomic<bool>> failed) : failed_(std::move(failed)) {}
  void OnBackgroundError(rocksdb::BackgroundErrorReason, rocksdb::Status* bg_error) override {
    if (bg_error != nullptr && !bg_error->ok()) failed_->store(true);
  }
  // RocksDB's own recovery from a full disk waits for free space of the size of its
  // write buffers (64 MiB), which a small volume never has; the store resumes at the
  // next save or sync instead (KVStorage::recover).
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) override {
    if (auto_recovery != nullptr) *auto_recovery = false;
  }
  void OnErrorRecoveryEnd(const rocksdb::BackgroundErrorRecoveryInfo& info) override {
    if (info.new_bg_error.ok()) failed_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> failed_;
};

// RocksDB's own LOG file and messages are not wanted: the daemon logs for itself.
class SilentLogger : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

const core::Error& ErrClosed() {
  static const core::Error kE = core::Error::New("database is closed");
  return kE;
}
const core::Error& ErrNotInitialized() {
  static const core::Error kE = core::Error::New("database not initialized");
  return kE;
}

// A record read back is trusted only when it is filed under its own address and its
// limit is one a configuration could give (1-65535, or 0 for none).
core::Error CheckRecord(std::string_view key, const CustomerState& s) {
  auto want = RecordKey(s.ip);
  if (!want || *want != key) {
    return core::Error::New("record under key " + std::string(key) + " holds address " + s.ip);
  }
  if (s.pba_limit > 65535) {
    return core::Error::New("record of " + s.ip + " holds limit " + std::to_string(s.pba_limit) + " (at most 65535)");
  }
  return core::Error();
}

}  // namespace

namespace kvstore_internal {

core::Error FromStatus(const rocksdb::Status& s) { return s.ok() ? core::Error() : core::Error::New(s.ToString()); }

// Creates `path` and its missing parents; the store's own directory gets mode 0700.
core::Error MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
      return core::Error::New("creating " + cur + ": " + std::strerror(errno));
    }
  }
  return core::Error();
}

}  // namespace kvstore_internal

using namespace kvstore_internal;  // NOLINT(google-build-using-namespace)

const core::Error& ErrStoreInUse() {
  static const core::Error kE = core::Error::New("the store is in use by another process");
  return kE;
}

std::optional<std::string> RecordKey(std::string_view id) {
  if (auto key = CustomerKey(id)) return key;
  if (id.empty() || id.size() > 255) return std::nullopt;
  for (char c : id) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  std::string key(kInterfacePrefix);
  key.append(id);
  return key;
}

std::optional<std::string> CustomerKey(std::string_view ip) {
  auto a = core::IPAddr::Parse(ip);
  if (!a) return std::nullopt;
  std::string key(kPrefix);
  a->AppendTo(key);
  return key;
}

KVStorage::KVStorage(Config config, core::Logger* logger) : config_(std::move(config)), logger_(logger) {
  if (!logger_) {
    own_logger_ = std::make_unique<core::Logger>();
    own_logger_->SetLevel(core::Level::kWarning);
    logger_ = own_logger_.get();
  }
}

KVStorage::~KVStorage() { (void)Close(); }  // owners call Close and see its error

core::Error KVStorage::CheckDb() const {
  if (closed_.load()) return ErrClosed();
  if (!db_) return failed_->load() && reopen_error_ ? reopen_error_ : ErrNotInitialized();
  return core::Error();
}

void KVStorage::CountError() {
  core::UniqueLock lock(stats_mu_);
  ++stats_.error_count;
}

rocksdb::Options KVStorage::options() {
  // Settings and their RocksDB equivalents:
  //   store's own logging off      -> info_log = a logger that drops everything
  //   value-log file size 64 MiB   -> blob files (enable_blob_files), blob_file_size
  //   one version of each key      -> RocksDB's default (no snapshots kept; compaction
  //                                   drops overwritten versions)
  //   no sync per commit           -> WriteOptions::sync = false (default); Sync() syncs
  //   value-log reclamation        -> blob garbage collection (RunGc below)
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.info_log = std::make_shared<SilentLogger>();
  opts.enable_blob_files = true;
  opts.blob_file_size = 64ull << 20;
  opts.enable_blob_garbage_collection = true;
  opts.max_subcompactions = 4;
  // A log cut short at its end (a crash mid-write) loses only that write; a log
  // damaged before its end fails the open, so the loss is said and the log kept
  // (OpenLocked) instead of every later record dropped in silence.
  opts.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  opts.listeners.push_back(std::make_shared<ErrorListener>(failed_));
  return opts;
}

core::Error KVStorage::Open(const std::string& path) {
  if (path.empty()) return core::Error::New("failed to open database: storage.path is empty");
  if (core::Error err = MakeDirs(path)) return core::Error::Wrap("failed to open database", err);
  int64_t count = 0;
  {
    core::LockGuard db_lock(db_mu_);
    if (db_) return core::Error::New("failed to open database: already open");
    path_ = path;
    if (core::Error err = OpenLocked()) return core::Error::Wrap("failed to open database", err);
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (std::string_view p : {kPrefix, kInterfacePrefix}) {
      const rocksdb::Slice prefix(p.data(), p.size());
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
    }
    if (!it->status().ok()) {
      logger_->Warn("Failed to count customers on open", {core::ErrorField(FromStatus(it->status()))});
    }
  }
  {
    core::UniqueLock lock(stats_mu_);
    stats_.customer_count = count;
  }
  if (config_.gc_interval.count() <= 0) config_.gc_interval = std::chrono::hours(1);
  if (!gc_.joinable()) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    stop_gc_ = cancel;
    gc_ = std::jthread([this, ctx = ctx] {
      core::NameThisThread("pw-store-gc");
      RunGc(ctx);
    });
  }
  logger_->Info("Storage opened", {{"path", path}});
  return core::Error();
}

core::Error KVStorage::OpenLocked() {
  const rocksdb::Options opts = options();
  // A CURRENT file lost or emptied (a crash while it was replaced) only has to name the
  // newest MANIFEST again, which keeps everything; left so, RocksDB would take the
  // directory for a new store and the records for obsolete files.
  if (RestoreCurrent(path_)) {
    logger_->Error("Database had no CURRENT file; it names the newest MANIFEST again", {{"path", path_}});
  }
  rocksdb::DB* raw = nullptr;
  std::optional<std::string> kept;  // where the store as it was is kept, once
  rocksdb::Status st = rocksdb::DB::Open(opts, path_, &raw);
  if (st.IsCorruption()) {
    // Most likely the write-ahead log damaged before its end: its readable records
    // are taken and the rest said lost, with the store as it was kept first.
    rocksdb::Options skip = opts;
    skip.wal_recovery_mode = rocksdb::WALRecoveryMode::kSkipAnyCorruptedRecords;
    auto aside = KeepAside();
    if (!aside.ok()) return core::Error::Wrap(FromStatus(st).message(), aside.error());
    kept = *aside;
    rocksdb::Status again = rocksdb::DB::Open(skip, path_, &raw);
    if (again.ok()) {
      logger_->Error("Database log damaged; records in its damaged part are lost",
                     {{"path", path_}, {"kept_at", *kept}, core::ErrorField(FromStatus(st))});
    }
    st = again;
  }
  if (!st.ok()) {
    if (core::Error err = OpenDamaged(opts, st, &raw, kept)) return err;
  }
  db_.reset(raw);
  // Open is no proof that values read back (a damaged blob file opens): every one is
  // read once, and a store with unreadable records is rebuilt from those it has.
  rocksdb::Status read = ReadAll(*db_);
  if (!read.ok()) return RebuildFromReadable(opts, read);
  return core::Error();
}

void KVStorage::RunGc(const core::Context& ctx) {
  while (!ctx.WaitFor(config_.gc_interval)) {
    core::SharedLock db_lock(db_mu_);
    if (!db_ || failed_->load()) continue;  // unavailable until a save reopens it
    // Rewrite blob files whose data is at least half garbage (the value-log discard
    // ratio of 0.5): a compaction that forces garbage collection of the oldest half of
    // the blob files.
    rocksdb::CompactRangeOptions o;
    o.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
    o.blob_garbage_collection_age_cutoff = 0.5;
    rocksdb::Status st = db_->CompactRange(o, nullptr, nullptr);
    if (!st.ok()) logger_->Debug("Value log GC completed or not needed", {core::ErrorField(FromStatus(st))});
  }
}

core::Error KVStorage::Close() {
  if (closed_.exchange(true)) return core::Error();
  if (stop_gc_) stop_gc_();
  if (gc_.joinable()) gc_.join();
  {
    core::SharedLock db_lock(db_mu_);
    if (!db_) return core::Error();
  }
  if (config_.compact_on_close && !failed_->load()) {
    // Shared: operations still running finish meanwhile.
    core::SharedLock db_lock(db_mu_);
    logger_->Info("Compacting database before close...");
    rocksdb::CompactRangeOptions o;
    o.max_subcompactions = 4;
    o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    rocksdb::Status st = db_->CompactRange(o, nullptr, nullptr);
    if (!st.ok()) logger_->Warn("Compaction failed", {core::ErrorField(FromStatus(st))});
  }
  core::UniqueLock db_lock(db_mu_);
  if (!db_) return core::Error();  // gone with a failed reopen
  rocksdb::Status st = db_->Close();
  db_.reset();
  // A log that saw a write error cannot be closed clean; what it lost was said then.
  if (failed_->load()) return core::Error();
  return FromStatus(st);
}

core::Error KVStorage::SaveCustomer(const core::Context&, const CustomerState& state) {
  if (core::Error err = recover()) return err;
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  auto key = RecordKey(state.ip);
  if (!key) return core::Error::Wrap("invalid customer IP", core::Error::New("invalid IP address: " + state.ip));
  const std::string value = EncodeCustomerState(state);
  rocksdb::Status st = db_->Put(rocksdb::WriteOptions(), *key, value);
  if (!st.ok()) {
    NoteWriteError(st);
    return FromStatus(st);
  }
  return core::Error();
}

core::Error KVStorage::SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& states) {
  if (states.empty()) return core::Error();
  if (core::Error err = recover()) return err;
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  rocksdb::WriteBatch batch;
  for (const auto& s : states) {
    if (ctx.Done()) return ctx.Err();  // nothing of this batch is written
    auto key = RecordKey(s.ip);
    if (!key) {
      logger_->Warn("Skipping invalid IP in batch: " + s.ip);
      continue;
    }
    rocksdb::Status st = batch.Put(*key, EncodeCustomerState(s));
    if (!st.ok()) {
      CountError();
      return FromStatus(st);
    }
  }
  rocksdb::Status st = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!st.ok()) {
    NoteWriteError(st);
    return FromStatus(st);
  }
  return core::Error();
}

core::Result<std::optional<CustomerState>> KVStorage::LoadCustomer(const core::Context&, const std::string& ip) {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  auto key = RecordKey(ip);
  if (!key) return core::Error::Wrap("invalid IP address", core::Error::New("invalid IP address: " + ip));
  std::string value;
  rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), *key, &value);
  if (st.IsNotFound()) return std::optional<CustomerState>();
  if (!st.ok()) {
    CountError();
    return FromStatus(st);
  }
  auto s = DecodeCustomerState(value);
  if (!s.ok()) {
    CountError();
    return s.error();
  }
  if (s->ip.empty()) return std::optional<CustomerState>();
  return std::optional<CustomerState>(*s);
}

core::Error KVStorage::LoadAllCustomers(const core::Context& ctx, const LoadFunc& fn) {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (std::string_view p : {kPrefix, kInterfacePrefix}) {
    const rocksdb::Slice prefix(p.data(), p.size());
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      if (ctx.Done()) return ctx.Err();
      auto s = DecodeCustomerState(std::string_view(it->value().data(), it->value().size()));
      core::Error bad = s.ok() ? CheckRecord(std::string_view(it->key().data(), it->key().size()), *s) : s.error();
      if (bad) {
        logger_->Warn("Failed to unmarshal customer state", {core::ErrorField(bad)});
        continue;
      }
      if (core::Error err = fn(*s)) return err;
    }
    if (!it->status().ok()) return FromStatus(it->status());
  }
  return core::Error();
}

core::Error KVStorage::DeleteCustomer(const core::Context&, const std::string& ip) {
  if (core::Error err = recover(/*spaced=*/true)) return err;
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  auto key = RecordKey(ip);
  if (!key) return core::Error::Wrap("invalid IP address", core::Error::New("invalid IP address: " + ip));
  rocksdb::Status st = db_->Delete(rocksdb::WriteOptions(), *key);
  if (!st.ok()) NoteWriteError(st);
  return FromStatus(st);
}

core::Error KVStorage::Sync() {
  if (core::Error err = recover()) return err;
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = CheckDb()) return err;
  {
    core::UniqueLock lock(stats_mu_);
    ++stats_.sync_count;
    stats_.last_sync_time = std::chrono::system_clock::now();
  }
  rocksdb::Status st = db_->FlushWAL(true);
  if (!st.ok()) NoteWriteError(st);
  return FromStatus(st);
}

core::Error KVStorage::recover(bool spaced) {
  if (!failed_->load()) return core::Error();
  core::LockGuard db_lock(db_mu_);
  if (closed_.load()) return ErrClosed();
  if (!failed_->load()) return core::Error();  // another caller got there first
  // Deletes (which come in runs) try at most every few seconds: a full disk is not
  // tried again by each of them; saves and syncs always try.
  const auto now = core::SteadyClock::now();
  if (spaced && reopen_error_ && now - last_reopen_ < kReopenSpacing) {
    CountError();
    return reopen_error_;
  }
  last_reopen_ = now;
  // Not RocksDB's own resume: a write-ahead log that saw a failed write stays in use
  // after it when the memory table is empty, and its next write trips RocksDB's
  // assertion and aborts the process. A store opened anew starts a new log.
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  if (core::Error err = OpenLocked()) {
    CountError();
    reopen_error_ = core::Error::Wrap("store unavailable after an earlier error", err);
    return reopen_error_;
  }
  reopen_error_ = core::Error();
  failed_->store(false);
  logger_->Info("Storage recovered from an earlier write error");
  return core::Error();
}

void KVStorage::NoteWriteError(const rocksdb::Status& st) {
  CountError();
  if (!st.IsBusy() && !st.IsTryAgain()) failed_->store(true);
}

StorageStats KVStorage::Stats() const {
  core::SharedLock db_lock(db_mu_);
  StorageStats s;
  {
    core::SharedLock lock(stats_mu_);
    s = stats_;
  }
  if (db_ && !closed_.load()) {
    uint64_t sst = 0, blob = 0;
    db_->GetIntProperty(rocksdb::DB::Properties::kTotalSstFilesSize, &sst);
    db_->GetIntProperty(rocksdb::DB::Properties::kTotalBlobFileSize, &blob);
    s.size_bytes = static_cast<int64_t>(sst + blob);
  }
  return s;
}

}  // namespace portwarden::storage
