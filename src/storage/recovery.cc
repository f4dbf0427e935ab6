// Recovery of a damaged customer store: a damaged one is kept aside as links, what
// can be read of it is salvaged into a new one, and the daemon goes on either way.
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

using namespace kvstore_internal;  // NOLINT(google-build-using-namespace)

namespace {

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

// Copies of a damaged store kept inside the store's own directory (where nothing
// beside it can be written) are named so.
constexpr std::string_view kInsideAside = ".damaged-";

bool IsKeptCopy(const std::filesystem::path& p) { return p.filename().string().rfind(kInsideAside, 0) == 0; }

// Makes `to` a copy of the directory `from` of hard links (no data is copied), leaving
// out copies kept inside it.
core::Error LinkTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directory(to, ec);
  if (ec) return core::Error::New("creating " + to + ": " + ec.message());
  for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 0 && IsKeptCopy(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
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

// Removes the store's files, keeping the copies kept inside it.
core::Error EmptyStoreDir(const std::string& path) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (IsKeptCopy(it->path())) continue;
    std::filesystem::remove_all(it->path(), ec);
    if (ec) return core::Error::New("removing " + it->path().string() + ": " + ec.message());
  }
  if (ec) return core::Error::New(path + ": " + ec.message());
  return core::Error();
}

rocksdb::ReadOptions CheckedReads() {
  rocksdb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.fill_cache = false;
  return ro;
}

// Whether any key lies in [from, upper), readable or not: the iterator holds a key to
// the bound before it reads the key's value.
bool AnyKeyIn(rocksdb::DB& db, const std::string& from, const std::string& upper) {
  rocksdb::ReadOptions ro = CheckedReads();
  const rocksdb::Slice bound(upper);
  ro.iterate_upper_bound = &bound;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(ro));
  it->Seek(from);
  return it->Valid() || !it->status().ok();
}

// The smallest key at or after `from`, found without reading its value (which may be
// what cannot be read): a byte at a time, each by bisection over bounded seeks.
std::optional<std::string> FirstKeyFrom(rocksdb::DB& db, const std::string& from) {
  constexpr size_t kLongest = 4096;  // far beyond any key this store writes
  if (!AnyKeyIn(db, from, std::string(kLongest + 1, '\xff'))) return std::nullopt;
  std::string key;
  while (key.size() < kLongest) {
    // Is it `key` itself? Only `key` can lie between `from` and key + "\0" then.
    if (AnyKeyIn(db, from, key + '\0')) return key;
    int lo = 0, hi = 255;  // the next byte: the smallest c with a key below key + (c + 1)
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (AnyKeyIn(db, from, key + static_cast<char>(mid + 1))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    key.push_back(static_cast<char>(lo));
  }
  return std::nullopt;
}

// What can still be read of a store whose values partly cannot: every readable record,
// and how many keys were passed over.
struct Salvage {
  std::vector<std::pair<std::string, std::string>> records;
  uint64_t lost = 0;
};

Salvage SalvageRecords(rocksdb::DB& db) {
  // A store of which nothing is readable is not searched key by key for ever.
  constexpr uint64_t kMostLost = 200000;
  Salvage out;
  std::string from;
  for (;;) {
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(CheckedReads()));
    for (it->Seek(from); it->Valid(); it->Next()) {
      out.records.emplace_back(it->key().ToString(), it->value().ToString());
      from = out.records.back().first + '\0';
    }
    if (it->status().ok() || out.lost >= kMostLost) return out;
    std::optional<std::string> bad = FirstKeyFrom(db, from);
    if (!bad) return out;
    ++out.lost;
    from = *bad + '\0';
  }
}

bool NotWritable(const rocksdb::Status& st) {
  const std::string text = st.ToString();
  return text.find("Read-only file system") != std::string::npos ||
         text.find("Permission denied") != std::string::npos ||
         text.find("Operation not permitted") != std::string::npos;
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

namespace kvstore_internal {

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

// Reads every record, values included: the status of the first that cannot be read.
rocksdb::Status ReadAll(rocksdb::DB& db) {
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(CheckedReads()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) (void)it->value();
  return it->status();
}

}  // namespace kvstore_internal

core::Result<std::string> KVStorage::KeepAside() {
  const std::string stamp = CompactUTC(std::chrono::system_clock::now());
  // Beside the store first; inside it where nothing beside it can be written (a
  // service whose only writable place is its state directory).
  const std::string beside = path_ + ".damaged-" + stamp;
  core::Error first = LinkTree(path_, beside);
  if (!first) return beside;
  std::error_code ec;
  std::filesystem::remove_all(beside, ec);
  const std::string inside = path_ + "/" + std::string(kInsideAside) + stamp;
  core::Error second = LinkTree(path_, inside);
  if (!second) return inside;
  std::filesystem::remove_all(inside, ec);
  return core::Error::New("cannot keep the damaged store at " + beside + " (" + first.message() + ") or " + inside +
                          " (" + second.message() + ")");
}

core::Error KVStorage::RebuildFromReadable(const rocksdb::Options& opts, const rocksdb::Status& why) {
  auto aside = KeepAside();
  if (!aside.ok()) {
    db_.reset();
    return core::Error::Wrap(FromStatus(why).message(), aside.error());
  }
  Salvage saved = SalvageRecords(*db_);
  (void)db_->Close();
  db_.reset();
  if (core::Error err = EmptyStoreDir(path_)) return err;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(opts, path_, &raw);
  if (!st.ok()) return FromStatus(st);
  db_.reset(raw);
  rocksdb::WriteBatch batch;
  for (const auto& [k, v] : saved.records) batch.Put(k, v);
  st = db_->Write(rocksdb::WriteOptions(), &batch);
  if (st.ok()) st = db_->FlushWAL(true);
  if (!st.ok()) {
    db_.reset();
    return FromStatus(st);
  }
  logger_->Error("Database had records that cannot be read; rebuilt from the readable ones",
                 {{"path", path_},
                  {"kept_at", *aside},
                  {"restored", static_cast<unsigned long long>(saved.records.size())},
                  {"lost", static_cast<unsigned long long>(saved.lost)},
                  core::ErrorField(FromStatus(why))});
  return core::Error();
}

// The store is optional state: a damaged one must not keep the daemon from monitoring.
// In order: another process holds it (refused: two daemons on one store is a
// configuration error, and repairing a live store would damage it), the disk is full
// or the store cannot be written (left as it is: it is not damaged), RocksDB's own
// repair, and last the store emptied for a new one (what it held kept first).
core::Error KVStorage::OpenDamaged(const rocksdb::Options& opts, const rocksdb::Status& first, rocksdb::DB** raw,
                                   std::optional<std::string> kept) {
  const std::string& path = path_;
  if (InUseByAnother(path, first)) return core::Error::WithCause(FromStatus(first).message(), ErrStoreInUse());
  if (first.IsNoSpace() || first.ToString().find("No space left") != std::string::npos) return FromStatus(first);
  if (NotWritable(first) || ::access(path.c_str(), W_OK) != 0) {
    return core::Error::New("the store cannot be written (" + FromStatus(first).message() + ")");
  }
  // RocksDB's repair rewrites the store in place and drops what it cannot index (the
  // blob files' values among them), so the store as it was is kept first, as hard
  // links under the aside name: nothing of it is ever deleted.
  core::Result<std::string> aside = kept ? core::Result<std::string>(*kept) : KeepAside();
  if (!aside.ok()) return core::Error::Wrap(FromStatus(first).message(), aside.error());
  logger_->Error("Failed to open database; repairing it",
                 {{"path", path}, {"kept_at", *aside}, core::ErrorField(FromStatus(first))});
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
    logger_->Warn("Database repaired; records it could not recover are lost", {{"path", path}, {"kept_at", *aside}});
    return core::Error();
  }
  // What the repair left is derived from the kept copy: replaced by an empty store.
  if (core::Error err = EmptyStoreDir(path)) return err;
  logger_->Error("Database could not be repaired; moved aside, starting with an empty one",
                 {{"path", path}, {"moved_to", *aside}, core::ErrorField(FromStatus(st))});
  if (core::Error err = MakeDirs(path)) return err;
  return FromStatus(rocksdb::DB::Open(opts, path, raw));
}

}  // namespace portwarden::storage
