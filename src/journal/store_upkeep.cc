#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/write_batch.h>

#include <algorithm>

#include "journal/store.h"
#include "journal/store_format.h"

namespace portwarden::journal {

using namespace store_internal;  // NOLINT(google-build-using-namespace): the store's own encodings

core::Result<int> Store::CompactFinishedDays(core::Time now) {
  const int64_t today = DayOf(now);
  int compacted = 0;
  while (!stop_compacting_.load(std::memory_order_relaxed)) {
    int64_t day = -1;
    std::shared_ptr<rocksdb::ColumnFamilyHandle> h;  // held, should the day be dropped meanwhile
    {
      core::LockGuard lock(mu_);
      for (auto& [d, handle] : days_) {
        if (d >= today) break;
        if (settled_.count(d) != 0) continue;
        day = d;
        h = handle;
        break;
      }
      if (h == nullptr) break;
    }
    // Without the lock: a day takes minutes, and the writer must go on creating and
    // dropping days meanwhile.
    // A day still mostly in the files the writer handed over is compacted; one that
    // was (before a restart), with a few pieces added since, only handed back to the
    // library, which merges those without rewriting the day.
    rocksdb::ColumnFamilyMetaData meta;
    db_->GetColumnFamilyMetaData(h.get(), &meta);
    uint64_t fresh = 0;
    size_t fresh_files = 0;
    for (const auto& level : meta.levels) {
      if (level.level != 0) continue;
      fresh = level.size;
      fresh_files = level.files.size();
    }
    const bool compact = fresh_files > 1 && fresh * 2 > meta.size;
    rocksdb::Status st;
    if (compact) {
      rocksdb::CompactRangeOptions o;
      o.exclusive_manual_compaction = false;  // the pieces still arriving go on being added
      o.canceled = &stop_compacting_;
      st = db_->CompactRange(o, h.get(), nullptr, nullptr);
    }
    if (st.ok()) st = db_->SetOptions(h.get(), {{"disable_auto_compactions", "false"}});
    core::LockGuard lock(mu_);
    if (auto it = days_.find(day); it == days_.end() || it->second != h) {
      continue;  // dropped meanwhile: whatever the compaction said no longer matters
    }
    if (stop_compacting_.load(std::memory_order_relaxed)) break;
    if (!st.ok()) return FromStatus(st, "compacting " + DayName(day));
    settled_.insert(day);
    if (compact) ++compacted;
  }
  return compacted;
}

void Store::StopCompacting() { stop_compacting_.store(true, std::memory_order_relaxed); }

size_t Store::SortedRuns(int64_t day) {
  core::SharedLock lock(mu_);
  auto it = days_.find(day);
  if (it == days_.end()) return 0;
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(it->second.get(), &meta);
  size_t runs = 0;
  for (const auto& level : meta.levels) {
    runs += level.level == 0 ? level.files.size() : (level.files.empty() ? 0 : 1);
  }
  return runs;
}

uint64_t Store::FamilyBytesLocked(rocksdb::ColumnFamilyHandle* family) const {
  uint64_t total = 0, v = 0;
  if (db_->GetIntProperty(family, "rocksdb.total-sst-files-size", &v)) total += v;
  if (db_->GetIntProperty(family, "rocksdb.cur-size-all-mem-tables", &v)) total += v;
  return total;
}

uint64_t Store::DayBytesLocked() const {
  uint64_t total = 0;
  for (const auto& [day, h] : days_) total += FamilyBytesLocked(h.get());
  return total;
}

uint64_t Store::Bytes() {
  core::SharedLock lock(mu_);
  // The records of open and pending holds are part of the journal's size too.
  return DayBytesLocked() + log_->Bytes() + FamilyBytesLocked(open_) + FamilyBytesLocked(pending_cf_);
}

std::vector<std::string> Store::Days() {
  core::SharedLock lock(mu_);
  std::vector<std::string> out;
  for (auto& [day, h] : days_) out.push_back(DayName(day).substr(sizeof kDayPrefix - 1));
  return out;
}

core::Error Store::DropLocked(int64_t day) {
  auto it = days_.find(day);
  if (it == days_.end()) return core::Error();
  // The family goes once the views and the compaction that may still read it let go.
  rocksdb::Status st = db_->DropColumnFamily(it->second.get());
  settled_.erase(day);
  days_.erase(it);
  DaysChangedLocked();
  if (!st.ok()) return FromStatus(st, "dropping " + DayName(day));
  dropped_through_ = std::max(dropped_through_, day);
  std::string v;
  PutBE(v, static_cast<uint64_t>(dropped_through_), 8);
  return FromStatus(db_->Put(rocksdb::WriteOptions(), kDroppedKey, v), "recording retention");
}

core::Result<int> Store::Expire(core::Time now) {
  // The days' sizes count what is in their files.
  if (auto err = Ingest()) return err;
  const int64_t today = DayOf(now);
  int dropped = 0;
  core::LockGuard lock(mu_);
  while (!days_.empty() && today - days_.begin()->first > options_.retention_days) {
    if (auto err = DropLocked(days_.begin()->first)) return err;
    ++dropped;
  }
  if (options_.max_bytes != 0) {
    auto over = ExpireBytesLocked(today);
    if (!over.ok()) return over.error();
    dropped += *over;
  }
  // Mappings that ended before the first day kept go as the days do (they are few).
  auto maps = LoadMaps();
  if (!maps.ok()) return maps.error();
  const int64_t kept_from_ms = KeptFromLocked(now) * kDayMs;
  rocksdb::WriteBatch wb;
  for (const MapSpan& m : *maps) {
    if (!core::IsZero(m.end) && ToMillis(m.end) < kept_from_ms) (void)wb.Delete(MapKey(m));
  }
  if (wb.Count() > 0) {
    if (auto err = FromStatus(db_->Write(rocksdb::WriteOptions(), &wb), "dropping old mappings")) return err;
  }
  return dropped;
}

int64_t Store::KeptFromLocked(core::Time now) const {
  return std::max(dropped_through_ + 1, DayOf(now) - options_.retention_days);
}

core::Time Store::KeptFrom(core::Time now) {
  core::SharedLock lock(mu_);
  return FromMillis(KeptFromLocked(now) * kDayMs);
}

core::Result<int> Store::ExpireBytesLocked(int64_t today) {
  // The limit counts the days (the records of open and pending holds are small and
  // soon replaced).
  int dropped = 0;
  while (days_.size() > 1 && days_.begin()->first < today && DayBytesLocked() > options_.max_bytes) {
    if (auto err = DropLocked(days_.begin()->first)) return err;
    ++dropped;
  }
  return dropped;
}

}  // namespace portwarden::journal
