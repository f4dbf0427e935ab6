#include "storage/kvstore.h"

#include <nlohmann/json.hpp>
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

core::Error FromStatus(const rocksdb::Status& s) { return s.ok() ? core::Error() : core::Error::New(s.ToString()); }

const core::Error& ErrClosed() {
  static const core::Error e = core::Error::New("database is closed");
  return e;
}
const core::Error& ErrNotInitialized() {
  static const core::Error e = core::Error::New("database not initialized");
  return e;
}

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

// A record read back is trusted only when it is filed under its own address and its
// limit is one a configuration could give (1-65535, or 0 for none).
core::Error CheckRecord(std::string_view key, const CustomerState& s) {
  auto want = recordKey(s.IP);
  if (!want || *want != key) {
    return core::Error::New("record under key " + std::string(key) + " holds address " + s.IP);
  }
  if (s.PBALimit > 65535) {
    return core::Error::New("record of " + s.IP + " holds limit " + std::to_string(s.PBALimit) + " (at most 65535)");
  }
  return core::Error();
}

// Whether another process (or another store object here) holds the database's lock.
bool InUseByAnother(const std::string& path, const rocksdb::Status& st) {
  if (st.ToString().find("lock hold by current process") != std::string::npos) return true;
  int fd = ::open((path + "/LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Writes CURRENT naming the newest MANIFEST file when CURRENT is missing or empty;
// whether it did.
bool RestoreCurrent(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::path(path) / "CURRENT";
  if (std::filesystem::exists(current, ec) && std::filesystem::file_size(current, ec) > 0) return false;
  std::string newest;
  uint64_t newest_number = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("MANIFEST-", 0) != 0) continue;
    const uint64_t n = std::strtoull(name.c_str() + 9, nullptr, 10);
    if (newest.empty() || n > newest_number) {
      newest = name;
      newest_number = n;
    }
  }
  if (newest.empty()) return false;
  std::ofstream out(current, std::ios::trunc);
  out << newest << "\n";
  out.close();
  return static_cast<bool>(out);
}

// Makes `to` a copy of the directory `from` of hard links (no data is copied).
core::Error LinkTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directory(to, ec);
  if (ec) return core::Error::New("creating " + to + ": " + ec.message());
  for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto target = std::filesystem::path(to) / std::filesystem::relative(it->path(), from, ec);
    if (ec) return core::Error::New(it->path().string() + ": " + ec.message());
    if (it->is_directory(ec)) {
      std::filesystem::create_directory(target, ec);
    } else {
      std::filesystem::create_hard_link(it->path(), target, ec);
    }
    if (ec) return core::Error::New(target.string() + ": " + ec.message());
  }
  if (ec) return core::Error::New(from + ": " + ec.message());
  return core::Error();
}

// Reads every record, values included: the status of the first that cannot be read.
rocksdb::Status ReadAll(rocksdb::DB& db) {
  rocksdb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) (void)it->value();
  return it->status();
}

// 20261215T202733Z
std::string CompactUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

const core::Error& ErrStoreInUse() {
  static const core::Error e = core::Error::New("the store is in use by another process");
  return e;
}

std::optional<std::string> recordKey(std::string_view id) {
  if (auto key = customerKey(id)) return key;
  if (id.empty() || id.size() > 255) return std::nullopt;
  for (char c : id) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  std::string key(kInterfacePrefix);
  key.append(id);
  return key;
}

std::optional<std::string> customerKey(std::string_view ip) {
  auto a = core::IPAddr::Parse(ip);
  if (!a) return std::nullopt;
  std::string key(kPrefix);
  a->AppendTo(key);
  return key;
}

std::string EncodeCustomerState(const CustomerState& s) {
  core::JsonWriter w;
  w.BeginObject()
      .Key("ip").String(s.IP)
      .Key("address_family").String(s.AddressFamily)
      .Key("hwm_overall").Uint(s.HWMOverall)
      .Key("exhaustion_count").Uint(s.ExhaustionCount)
      .Key("last_exhaustion").TimeValue(s.LastExhaustionTimestamp)
      .Key("last_seen").TimeValue(s.LastSeen)
      .Key("pba_limit").Uint(s.PBALimit)
      .EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

core::Result<CustomerState> DecodeCustomerState(std::string_view value) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(value);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("decoding customer state: ") + e.what());
  }
  if (!j.is_object()) return core::Error::New("decoding customer state: not an object");
  CustomerState s;
  auto lower = [](std::string k) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k;
  };
  auto u32 = [](const nlohmann::json& v, const std::string& k) -> core::Result<uint32_t> {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      return core::Error::New("decoding customer state: " + k + " is not an unsigned number");
    }
    uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return core::Error::New("decoding customer state: " + k + " out of range");
    return static_cast<uint32_t>(n);
  };
  for (const auto& [key, v] : j.items()) {
    const std::string k = lower(key);
    if (k == "ip" || k == "address_family") {
      if (!v.is_string()) return core::Error::New("decoding customer state: " + key + " is not a string");
      (k == "ip" ? s.IP : s.AddressFamily) = v.get<std::string>();
    } else if (k == "hwm_overall" || k == "exhaustion_count" || k == "pba_limit") {
      auto n = u32(v, key);
      if (!n.ok()) return n.error();
      (k == "hwm_overall" ? s.HWMOverall : k == "exhaustion_count" ? s.ExhaustionCount : s.PBALimit) = *n;
    } else if (k == "last_exhaustion" || k == "last_seen") {
      if (!v.is_string()) return core::Error::New("decoding customer state: " + key + " is not a time");
      auto t = core::ParseRFC3339(v.get<std::string>());
      if (!t.ok()) return t.error();
      (k == "last_exhaustion" ? s.LastExhaustionTimestamp : s.LastSeen) = *t;
    }
  }
  return s;
}

KVStorage::KVStorage(Config config, core::Logger* logger) : config_(std::move(config)), logger_(logger) {
  if (!logger_) {
    own_logger_ = std::make_unique<core::Logger>();
    own_logger_->SetLevel(core::Level::kWarning);
    logger_ = own_logger_.get();
  }
}

KVStorage::~KVStorage() { Close(); }

core::Error KVStorage::checkDB() const {
  if (closed_.load()) return ErrClosed();
  if (!db_) return ErrNotInitialized();
  return core::Error();
}

void KVStorage::countError() {
  core::UniqueLock lock(stats_mu_);
  ++stats_.ErrorCount;
}

core::Error KVStorage::Open(const std::string& path) {
  if (path.empty()) return core::Error::New("failed to open database: storage.path is empty");
  if (core::Error err = MakeDirs(path)) return core::Error::Wrap("failed to open database", err);
  // Settings and their RocksDB equivalents:
  //   store's own logging off      -> info_log = a logger that drops everything
  //   value-log file size 64 MiB   -> blob files (enable_blob_files), blob_file_size
  //   one version of each key      -> RocksDB's default (no snapshots kept; compaction
  //                                   drops overwritten versions)
  //   no sync per commit           -> WriteOptions::sync = false (default); Sync() syncs
  //   value-log reclamation        -> blob garbage collection (runGC below)
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.info_log = std::make_shared<SilentLogger>();
  opts.enable_blob_files = true;
  opts.blob_file_size = 64ull << 20;
  opts.enable_blob_garbage_collection = true;
  opts.max_subcompactions = 4;
  opts.listeners.push_back(std::make_shared<ErrorListener>(failed_));
  // A CURRENT file lost or emptied (a crash while it was replaced) only has to name the
  // newest MANIFEST again, which keeps everything; left so, RocksDB would take the
  // directory for a new store and the records for obsolete files.
  if (RestoreCurrent(path)) {
    logger_->Error("Database had no CURRENT file; it names the newest MANIFEST again", {{"path", path}});
  }
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(opts, path, &raw);
  if (!st.ok()) {
    if (core::Error err = openDamaged(opts, path, st, &raw)) return core::Error::Wrap("failed to open database", err);
  }
  int64_t count = 0;
  {
    core::LockGuard db_lock(db_mu_);
    db_.reset(raw);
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
    stats_.CustomerCount = count;
  }
  if (config_.GCInterval.count() <= 0) config_.GCInterval = std::chrono::hours(1);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_gc_ = cancel;
  gc_ = std::jthread([this, ctx = ctx] { runGC(ctx); });
  logger_->Info("Storage opened", {{"path", path}});
  return core::Error();
}

// The store is optional state: a damaged one must not keep the daemon from monitoring.
// In order: another process holds it (refused: two daemons on one store is a
// configuration error, and repairing a live store would damage it), the disk is full
// (left as it is for when space returns), RocksDB's own repair, and last the store
// moved aside (renamed, nothing deleted) for an empty one.
core::Error KVStorage::openDamaged(const rocksdb::Options& opts, const std::string& path,
                                   const rocksdb::Status& first, rocksdb::DB** raw) {
  if (InUseByAnother(path, first)) return core::Error::WithCause(FromStatus(first).message(), ErrStoreInUse());
  if (first.IsNoSpace() || first.ToString().find("No space left") != std::string::npos) return FromStatus(first);
  // RocksDB's repair rewrites the store in place and drops what it cannot index (the
  // blob files' values among them), so the store as it was is kept first, as hard
  // links under the aside name: nothing of it is ever deleted.
  const std::string aside = path + ".damaged-" + CompactUTC(std::chrono::system_clock::now());
  if (core::Error err = LinkTree(path, aside)) {
    return core::Error::New("cannot keep the damaged store at " + aside + " before repairing it (" + err.message() +
                            "): " + FromStatus(first).message());
  }
  logger_->Error("Failed to open database; repairing it",
                 {{"path", path}, {"kept_at", aside}, core::ErrorField(FromStatus(first))});
  rocksdb::Status repaired = rocksdb::RepairDB(path, opts);
  rocksdb::Status st = repaired.ok() ? rocksdb::DB::Open(opts, path, raw) : repaired;
  if (st.ok()) {
    // Repaired means readable: the repair does not know the blob files that hold the
    // values, so a repaired index can point at values it no longer finds.
    st = ReadAll(**raw);
    if (!st.ok()) {
      delete *raw;
      *raw = nullptr;
    }
  }
  if (st.ok()) {
    logger_->Warn("Database repaired; records it could not recover are lost", {{"path", path}, {"kept_at", aside}});
    return core::Error();
  }
  // What the repair left is derived from the kept copy: replaced by an empty store.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  logger_->Error("Database could not be repaired; moved aside, starting with an empty one",
                 {{"path", path}, {"moved_to", aside}, core::ErrorField(FromStatus(st))});
  if (core::Error err = MakeDirs(path)) return err;
  return FromStatus(rocksdb::DB::Open(opts, path, raw));
}

void KVStorage::runGC(const core::Context& ctx) {
  while (!ctx.WaitFor(config_.GCInterval)) {
    core::SharedLock db_lock(db_mu_);
    if (!db_) return;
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
  {
    core::SharedLock db_lock(db_mu_);
    if (!db_) return core::Error();
  }
  if (stop_gc_) stop_gc_();
  if (gc_.joinable()) gc_.join();
  if (config_.CompactOnClose) {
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
  rocksdb::Status st = db_->Close();
  db_.reset();
  return FromStatus(st);
}

core::Error KVStorage::SaveCustomer(const core::Context&, const CustomerState& state) {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = recordKey(state.IP);
  if (!key) return core::Error::Wrap("invalid customer IP", core::Error::New("invalid IP address: " + state.IP));
  if (core::Error err = recover()) return err;
  const std::string value = EncodeCustomerState(state);
  rocksdb::Status st = db_->Put(rocksdb::WriteOptions(), *key, value);
  if (!st.ok()) {
    noteWriteError(st);
    return FromStatus(st);
  }
  return core::Error();
}

core::Error KVStorage::SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& states) {
  if (states.empty()) return core::Error();
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  rocksdb::WriteBatch batch;
  for (const auto& s : states) {
    if (ctx.Done()) return ctx.Err();  // nothing of this batch is written
    auto key = recordKey(s.IP);
    if (!key) {
      logger_->Warn("Skipping invalid IP in batch: " + s.IP);
      continue;
    }
    rocksdb::Status st = batch.Put(*key, EncodeCustomerState(s));
    if (!st.ok()) {
      countError();
      return FromStatus(st);
    }
  }
  if (core::Error err = recover()) return err;
  rocksdb::Status st = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!st.ok()) {
    noteWriteError(st);
    return FromStatus(st);
  }
  return core::Error();
}

core::Result<std::optional<CustomerState>> KVStorage::LoadCustomer(const core::Context&, const std::string& ip) {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = recordKey(ip);
  if (!key) return core::Error::Wrap("invalid IP address", core::Error::New("invalid IP address: " + ip));
  std::string value;
  rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), *key, &value);
  if (st.IsNotFound()) return std::optional<CustomerState>();
  if (!st.ok()) {
    countError();
    return FromStatus(st);
  }
  auto s = DecodeCustomerState(value);
  if (!s.ok()) {
    countError();
    return s.error();
  }
  if (s->IP.empty()) return std::optional<CustomerState>();
  return std::optional<CustomerState>(*s);
}

core::Error KVStorage::LoadAllCustomers(const core::Context& ctx, const LoadFunc& fn) {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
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
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = recordKey(ip);
  if (!key) return core::Error::Wrap("invalid IP address", core::Error::New("invalid IP address: " + ip));
  if (core::Error err = recover()) return err;
  rocksdb::Status st = db_->Delete(rocksdb::WriteOptions(), *key);
  if (!st.ok()) noteWriteError(st);
  return FromStatus(st);
}

core::Error KVStorage::Sync() {
  core::SharedLock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  {
    core::UniqueLock lock(stats_mu_);
    ++stats_.SyncCount;
    stats_.LastSyncTime = std::chrono::system_clock::now();
  }
  // Flush, then sync only what a successful flush wrote: RocksDB asserts (and aborts
  // the process) when a WAL file that has seen a write error, on a full disk say, is
  // synced, and FlushWAL(true) syncs even when its flush failed.
  if (core::Error err = recover()) return err;
  rocksdb::Status st = db_->FlushWAL(true);
  if (!st.ok()) noteWriteError(st);
  return FromStatus(st);
}

core::Error KVStorage::recover() {
  if (!failed_->load()) return core::Error();
  rocksdb::Status st = db_->Resume();
  if (!st.ok()) {
    countError();
    return core::Error::Wrap("store is read-only after an earlier write error", FromStatus(st));
  }
  failed_->store(false);
  logger_->Info("Storage recovered from an earlier write error");
  return core::Error();
}

void KVStorage::noteWriteError(const rocksdb::Status& st) {
  countError();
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
    s.SizeBytes = static_cast<int64_t>(sst + blob);
  }
  return s;
}

}  // namespace portwarden::storage
