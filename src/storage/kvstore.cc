#include "storage/kvstore.h"

#include <nlohmann/json.hpp>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/ip.h"
#include "core/json.h"

namespace portwarden::storage {
namespace {

constexpr std::string_view kPrefix = "customer:";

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
  auto want = customerKey(s.IP);
  if (!want || *want != key) {
    return core::Error::New("record under key " + std::string(key) + " holds address " + s.IP);
  }
  if (s.PBALimit > 65535) {
    return core::Error::New("record of " + s.IP + " holds limit " + std::to_string(s.PBALimit) + " (at most 65535)");
  }
  return core::Error();
}

}  // namespace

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
  std::unique_lock lock(stats_mu_);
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
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(opts, path, &raw);
  if (!st.ok()) return core::Error::Wrap("failed to open database", FromStatus(st));
  db_.reset(raw);

  int64_t count = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(rocksdb::Slice(kPrefix.data(), kPrefix.size())); it->Valid() && it->key().starts_with(rocksdb::Slice(kPrefix.data(), kPrefix.size())); it->Next()) {
      ++count;
    }
    if (!it->status().ok()) {
      logger_->Warn("Failed to count customers on open", {core::ErrorField(FromStatus(it->status()))});
    }
  }
  {
    std::unique_lock lock(stats_mu_);
    stats_.CustomerCount = count;
  }
  if (config_.GCInterval.count() <= 0) config_.GCInterval = std::chrono::hours(1);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_gc_ = cancel;
  gc_ = std::jthread([this, ctx = ctx] { runGC(ctx); });
  logger_->Info("Storage opened", {{"path", path}});
  return core::Error();
}

void KVStorage::runGC(const core::Context& ctx) {
  while (!ctx.WaitFor(config_.GCInterval)) {
    std::shared_lock db_lock(db_mu_);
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
  if (closed_.exchange(true) || !db_) return core::Error();
  if (stop_gc_) stop_gc_();
  if (gc_.joinable()) gc_.join();
  if (config_.CompactOnClose) {
    logger_->Info("Compacting database before close...");
    rocksdb::CompactRangeOptions o;
    o.max_subcompactions = 4;
    o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    rocksdb::Status st = db_->CompactRange(o, nullptr, nullptr);
    if (!st.ok()) logger_->Warn("Compaction failed", {core::ErrorField(FromStatus(st))});
  }
  std::unique_lock db_lock(db_mu_);
  rocksdb::Status st = db_->Close();
  db_.reset();
  return FromStatus(st);
}

core::Error KVStorage::SaveCustomer(const core::Context&, const CustomerState& state) {
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = customerKey(state.IP);
  if (!key) return core::Error::Wrap("invalid customer IP", core::Error::New("invalid IP address: " + state.IP));
  const std::string value = EncodeCustomerState(state);
  rocksdb::Status st = db_->Put(rocksdb::WriteOptions(), *key, value);
  if (!st.ok()) {
    countError();
    return FromStatus(st);
  }
  return core::Error();
}

core::Error KVStorage::SaveCustomerBatch(const core::Context& ctx, const std::vector<CustomerState>& states) {
  if (states.empty()) return core::Error();
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  rocksdb::WriteBatch batch;
  for (const auto& s : states) {
    if (ctx.Done()) return ctx.Err();  // nothing of this batch is written
    auto key = customerKey(s.IP);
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
  rocksdb::Status st = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!st.ok()) {
    countError();
    return FromStatus(st);
  }
  return core::Error();
}

core::Result<std::optional<CustomerState>> KVStorage::LoadCustomer(const core::Context&, const std::string& ip) {
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = customerKey(ip);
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
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  const rocksdb::Slice prefix(kPrefix.data(), kPrefix.size());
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
  return FromStatus(it->status());
}

core::Error KVStorage::DeleteCustomer(const core::Context&, const std::string& ip) {
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  auto key = customerKey(ip);
  if (!key) return core::Error::Wrap("invalid IP address", core::Error::New("invalid IP address: " + ip));
  return FromStatus(db_->Delete(rocksdb::WriteOptions(), *key));
}

core::Error KVStorage::Sync() {
  std::shared_lock db_lock(db_mu_);
  if (core::Error err = checkDB()) return err;
  {
    std::unique_lock lock(stats_mu_);
    ++stats_.SyncCount;
    stats_.LastSyncTime = std::chrono::system_clock::now();
  }
  return FromStatus(db_->FlushWAL(true));
}

StorageStats KVStorage::Stats() const {
  std::shared_lock db_lock(db_mu_);
  StorageStats s;
  {
    std::shared_lock lock(stats_mu_);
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
