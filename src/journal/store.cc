#include "journal/store.h"

#include <limits>

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/utilities/options_util.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "journal/library_log.h"
#include "journal/store_format.h"

namespace portwarden::journal {

using namespace store_internal;  // NOLINT(google-build-using-namespace): the store's own encodings

namespace {

// Pending pieces go into their days once the oldest has waited this long (or once
// there are StoreOptions::ingest_pieces).
constexpr core::Duration kIngestAge = std::chrono::seconds(30);

}  // namespace

int64_t DayOf(core::Time t) {
  const int64_t ms = ToMillis(t);
  return ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
}

std::string DayName(int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", kDayPrefix, static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

core::Result<std::unique_ptr<Store>> Store::Open(const StoreOptions& options) {
  std::unique_ptr<Store> s(new Store(options));
  rocksdb::DBOptions db;
  db.create_if_missing = true;
  db.create_missing_column_families = true;
  // Days no longer written must not hold the log back.
  db.max_total_wal_size = 64 << 20;
  db.allow_concurrent_memtable_write = false;  // the appending memory table needs it
  db.keep_log_file_num = 2;
  db.max_open_files = options.max_open_files;
  // The library splits that bound among its shards, each keeping at least one file
  // open: 16 rather than 64, so that what it keeps stays within the bound.
  db.table_cache_numshardbits = 4;
  db.info_log = std::make_shared<LibraryLog>(options.logger);
  std::vector<std::string> names;
  // Made here, not by the library: it would first report the missing directory as
  // an error, at every first start.
  std::error_code ec;
  std::filesystem::create_directories(options.path, ec);
  if (ec) return core::Error::New("creating the journal's directory " + options.path + ": " + ec.message());
  if (!rocksdb::DB::ListColumnFamilies(db, options.path, &names).ok()) names = {rocksdb::kDefaultColumnFamilyName};
  for (const char* own : {kOpenFamily, kPendingFamily}) {
    if (std::find(names.begin(), names.end(), own) == names.end()) names.emplace_back(own);
  }
  // Finished days that were compacted are handed back to the library (see DayOptions);
  // the options it keeps beside the data say which.
  std::set<std::string> settled;
  {
    rocksdb::ConfigOptions config;
    config.ignore_unknown_options = true;
    rocksdb::DBOptions kept_db;
    std::vector<rocksdb::ColumnFamilyDescriptor> kept;
    if (rocksdb::LoadLatestOptions(config, options.path, &kept_db, &kept).ok()) {
      for (const auto& d : kept) {
        if (!d.options.disable_auto_compactions) settled.insert(d.name);
      }
    }
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const auto& n : names) {
    rocksdb::ColumnFamilyOptions o = DayOptions();
    o.disable_auto_compactions = settled.count(n) == 0;
    if (n == kOpenFamily) {
      o = OpenFamilyOptions();
    } else if (n == rocksdb::kDefaultColumnFamilyName) {
      o = rocksdb::ColumnFamilyOptions();
    } else if (n == kPendingFamily) {
      o = rocksdb::ColumnFamilyOptions();
      o.compression = rocksdb::kNoCompression;  // gone again within seconds
    }
    families.emplace_back(n, o);
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(db, options.path, families, &handles, &raw);
  if (!st.ok()) return FromStatus(st, "opening the journal at " + options.path);
  s->db_.reset(raw);
  core::LockGuard lock(s->mu_);
  for (auto* h : handles) {
    if (h->GetName() == rocksdb::kDefaultColumnFamilyName) {
      (void)s->db_->DestroyColumnFamilyHandle(h);  // the database keeps its own
      continue;
    }
    if (h->GetName() == kOpenFamily) {
      s->open_ = h;
    } else if (h->GetName() == kPendingFamily) {
      s->pending_cf_ = h;
    } else if (auto day = ParseDayName(h->GetName())) {
      s->days_[*day] = s->Keep(h);
      if (settled.count(h->GetName()) != 0) s->settled_.insert(*day);
    } else {
      (void)s->db_->DestroyColumnFamilyHandle(h);
    }
  }
  s->DaysChangedLocked();
  {
    std::unique_ptr<rocksdb::Iterator> it(s->db_->NewIterator(rocksdb::ReadOptions(), s->open_));
    it->SeekToFirst();
    s->legacy_records_ = it->Valid();
  }
  {
    // Pieces written but not in their days yet (the last run stopped before it moved
    // them): they are moved at the next occasion. First those an earlier version left
    // in the library's log, then ours.
    std::unique_ptr<rocksdb::Iterator> it(s->db_->NewIterator(rocksdb::ReadOptions(), s->pending_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      s->legacy_records_ = true;
      if (it->key().size() != 8) continue;
      const uint64_t seq = GetBE(it->key().data(), 8);
      std::vector<Piece> pieces;
      if (PendingPieces::Decode(std::string_view(it->value().data(), it->value().size()), pieces)) {
        s->pending_.Add(seq, std::move(pieces));
      }
      s->pending_seq_ = seq + 1;
    }
    HoldLog::Recovered r;
    auto log = HoldLog::Open(options.path, &r);
    if (!log.ok()) return log.error();
    s->log_ = std::move(*log);
    if (r.bad_records > 0 && options.logger) {
      options.logger->Warn("Journal log cut short",
                           {{"path", options.path}, {"records", std::to_string(r.bad_records)}});
    }
    for (auto& [seq, pieces] : r.pieces) s->pending_.Add(seq, std::move(pieces));
    s->pending_seq_ = std::max(s->pending_seq_, r.next_seq);
    s->recovered_opens_ = std::move(r.opens);
    s->pending_since_ = core::SteadyClock::now();
  }
  std::string v;
  if (s->db_->Get(rocksdb::ReadOptions(), kDroppedKey, &v).ok() && v.size() == 8) {
    s->dropped_through_ = static_cast<int64_t>(GetBE(v.data(), 8));
  }
  return s;
}

Store::Store(StoreOptions options) : options_(std::move(options)) {}

Store::~Store() {
  if (!db_) return;
  // Best effort: what stays pending is moved at the next start. Moved now, our log
  // says so (or the next start moves it again). Then the small families' memory
  // tables to disk, so that the library's log can go.
  if (log_ && !Ingest()) {
    (void)log_->Append(0, {}, {});
    (void)db_->Flush(rocksdb::FlushOptions(), {db_->DefaultColumnFamily(), pending_cf_, open_});
  }
  core::LockGuard lock(mu_);
  // No view and no compaction holds a day any more.
  days_.clear();
  days_view_.reset();
  if (open_) (void)db_->DestroyColumnFamilyHandle(open_);
  if (pending_cf_) (void)db_->DestroyColumnFamilyHandle(pending_cf_);
  (void)db_->Close();
}

std::shared_ptr<rocksdb::ColumnFamilyHandle> Store::Keep(rocksdb::ColumnFamilyHandle* h) {
  return std::shared_ptr<rocksdb::ColumnFamilyHandle>(
      h, [db = db_.get()](rocksdb::ColumnFamilyHandle* h) { (void)db->DestroyColumnFamilyHandle(h); });
}

rocksdb::ColumnFamilyHandle* Store::DayLocked(int64_t day, std::string* err) {
  if (auto it = days_.find(day); it != days_.end()) return it->second.get();
  if (day <= dropped_through_) return nullptr;
  rocksdb::ColumnFamilyHandle* h = nullptr;
  rocksdb::Status st = db_->CreateColumnFamily(DayOptions(), DayName(day), &h);
  if (!st.ok()) {
    *err = st.ToString();
    return nullptr;
  }
  days_[day] = Keep(h);
  DaysChangedLocked();
  return h;
}

core::Error Store::Write(const Batch& batch) {
  // The library counts every operation of a thread in thread-local statistics unless
  // told not to, for figures nobody reads here.
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  std::vector<Piece> pieces;
  pieces.reserve(batch.closed.size());
  const uint64_t seq = pending_seq_;
  {
    // Creating a family changes the set lookups walk: exclusively.
    core::LockGuard lock(mu_);
    std::string err;
    int64_t kept = std::numeric_limits<int64_t>::min();  // the day last found kept: nearly every piece's
    for (const Interval& iv : batch.closed) {
      const int64_t s = ToMillis(iv.start), e = std::max(ToMillis(iv.end), s);
      int64_t last = DayOf(iv.end);
      if (e > s && e == last * kDayMs) --last;  // ends at midnight: nothing in the next day
      for (int64_t d = DayOf(iv.start); d <= last; ++d) {
        const int64_t ps = std::max(s, d * kDayMs), pe = std::min(e, (d + 1) * kDayMs);
        uint8_t flags = iv.flags & kShared;
        if (d == DayOf(iv.start)) flags |= iv.flags & kStartEstimated;
        if (d == last) flags |= iv.flags & kEndEstimated;
        if (d != kept) {
          if (!DayLocked(d, &err)) continue;  // past retention already
          kept = d;
        }
        MakeHoldPiece(d, iv.where, pe, iv.customer, static_cast<uint64_t>(pe - ps), flags, pieces.emplace_back());
      }
    }
    if (!err.empty()) return core::Error::New("creating a day of the journal: " + err);
  }
  // The pieces go into their days' files later (pending.h); until then the log keeps
  // them across a crash, with the holds begun and still open (or, now and then,
  // every hold open), one record for many.
  const std::string pending_record = pieces.empty() ? std::string() : PendingPieces::Encode(pieces);
  core::Error logged;
  if (batch.open_now) {
    PendingPieces::Runs runs;
    {
      core::SharedLock lock(mu_);
      runs = pending_.Snapshot();
    }
    logged = log_->Rotate(seq, pending_record, *batch.open_now, runs);
  } else {
    logged = log_->Append(seq, pending_record, batch.opened);
  }
  if (logged) return logged;
  if (!pieces.empty()) {
    ++pending_seq_;
    core::LockGuard lock(mu_);
    if (pending_.empty()) pending_since_ = core::SteadyClock::now();
    pending_.Add(seq, std::move(pieces));
  }
  // The rest, small, in the library's log.
  rocksdb::WriteBatch wb;
  const bool forget_legacy = legacy_records_ && batch.open_now;  // the log has all they held now
  if (forget_legacy) {
    for (auto* family : {open_, pending_cf_}) (void)wb.DeleteRange(family, rocksdb::Slice(), rocksdb::Slice("\xff", 1));
  }
  for (const Gap& g : batch.gaps) (void)wb.Put(GapKey(g), Millis(g.end));
  for (const MapSpan& m : batch.maps) (void)wb.Put(MapKey(m), MapValue(m));
  if (!core::IsZero(batch.run_start)) (void)wb.Put(RunKey(batch.run_start), Millis(batch.alive));
  if (wb.Count() > 0) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    core::SharedLock lock(mu_);
    // After a failed write the library refuses every write until told to carry on
    // (once a full disk has room again, say).
    if (write_failed_) (void)db_->Resume();
    core::Error err = FromStatus(db_->Write(wo, &wb), "writing the journal");
    write_failed_ = static_cast<bool>(err);
    if (err) return err;
  }
  if (forget_legacy) legacy_records_ = false;
  if (PendingSize() >= options_.ingest_pieces || core::SteadyClock::now() - pending_since_ >= kIngestAge) {
    return Ingest();
  }
  return core::Error();
}

size_t Store::PendingSize() {
  core::SharedLock lock(mu_);
  return pending_.size();
}

core::Error Store::Ingest() {
  uint64_t first = 0, through = 0;
  std::shared_ptr<const DayMap> days;
  {
    core::SharedLock lock(mu_);
    if (pending_.empty()) return core::Error();
    first = pending_.first_seq();
    through = pending_.last_seq();
    days = days_view_;
  }
  // One sorted file per day, written without the lock (only this thread changes the
  // days or what is pending), handed to the database under it, so that a lookup
  // finds each piece either pending or in its day, never both.
  const rocksdb::Options file_options(rocksdb::DBOptions(), WrittenFileOptions());
  std::vector<std::pair<int64_t, std::string>> files;
  std::unique_ptr<rocksdb::SstFileWriter> writer;
  int64_t writing = -1;  // the day being written; -1: none
  rocksdb::Status st;
  // Entries whose keys sort after every port's (a day's block entries, and any key
  // of another kind that sorts there): written once the day's ports' entries are,
  // in key order. Two of equal key and another value (an equal end and a tag that
  // collides, in one block) are told apart by the later one's tag moved on.
  std::vector<std::pair<std::string, std::string>> later;
  auto put_later = [&](std::string_view k, std::string_view v) { later.emplace_back(k, v); };
  auto sort_later = [&] {
    for (bool again = true; again;) {
      again = false;
      // Block entries come in key order but for ends that tie; look before sorting.
      if (!std::is_sorted(later.begin(), later.end())) std::sort(later.begin(), later.end());
      size_t kept = 0;
      for (size_t i = 0; i < later.size(); ++i) {
        if (kept > 0 && later[kept - 1].first == later[i].first) {
          if (later[kept - 1].second == later[i].second) continue;  // the same entry twice
          std::string& k = later[i].first;
          const uint64_t tag = GetBE(k.data() + k.size() - kEntryTagBytes, kEntryTagBytes) + 1;
          k.resize(k.size() - kEntryTagBytes);
          PutBE(k, tag, kEntryTagBytes);
          again = true;
        }
        if (kept != i) later[kept] = std::move(later[i]);
        ++kept;
      }
      later.resize(kept);
    }
  };
  // Short holds of one block's ports (store_format.h), gathered as they come in key
  // order and put into entries by their ends.
  std::vector<const Piece*> block;
  size_t block_plen = 0;
  auto block_of = [](const Piece& p, size_t plen) { return GetBE(p.key + plen - 2, 2) / kBlockPorts; };
  // A block's pieces by end, each end read once; ties keep their key order.
  std::vector<std::pair<uint64_t, uint32_t>> by_end;
  std::vector<const Piece*> sorted;
  std::string key, value;
  auto put_block = [&] {
    if (block.empty()) return;
    by_end.clear();
    for (size_t i = 0; i < block.size(); ++i) {
      by_end.emplace_back(GetBE(block[i]->key + block_plen, kEndBytes), static_cast<uint32_t>(i));
    }
    std::sort(by_end.begin(), by_end.end());
    sorted.clear();
    for (const auto& [end, i] : by_end) sorted.push_back(block[i]);
    block.swap(sorted);
    for (size_t i = 0; i < block.size();) {
      size_t j = i + 1;
      while (j < block.size() && j - i < kMaxEntryHolds && by_end[j].first - by_end[i].first <= kEntrySpanMs) ++j;
      if (MakeBlockEntry(&block[i], j - i, block_plen, key, value)) {
        put_later(key, value);
      } else {
        st = rocksdb::Status::Corruption("a block's pieces do not make an entry");
      }
      i = j;
    }
    block.clear();
  };
  auto finish = [&] {
    put_block();
    sort_later();
    for (const auto& [k, v] : later) {
      if (writer && st.ok()) st = writer->Put(k, v);
    }
    later.clear();
    if (writer && st.ok()) st = writer->Finish();
    writer.reset();
  };
  // One customer's holds of a port that come together go into one entry
  // (store_format.h).
  std::vector<const Piece*> group;
  size_t group_plen = 0;
  auto put_group = [&] {
    if (writer && st.ok() && !group.empty()) {
      // A hold alone (most holds on real traffic, where each flow takes a port of its
      // own) goes into its block's entries when it is short, else as its piece is;
      // holds of a port that come together keep their port's entry.
      const Piece& p = *group[0];
      if (group.size() == 1 && AddrLen(p.key, p.key_len) + 3 == group_plen && BlockPiece(p, group_plen)) {
        if (!block.empty() &&
            (group_plen != block_plen || std::memcmp(p.key, block.front()->key, group_plen - 2) != 0 ||
             block_of(p, group_plen) != block_of(*block.front(), group_plen))) {
          put_block();
        }
        block_plen = group_plen;
        block.push_back(&p);
      } else if (group.size() == 1) {
        st = writer->Put(rocksdb::Slice(p.key, p.key_len), rocksdb::Slice(p.value, p.value_len));
      } else if (MakeEntry(group.data(), group.size(), group_plen, key, value)) {
        st = writer->Put(key, value);
      } else {
        for (const Piece* g : group) {
          if (st.ok()) st = writer->Put(rocksdb::Slice(g->key, g->key_len), rocksdb::Slice(g->value, g->value_len));
        }
      }
    }
    group.clear();
  };
  {
    core::SharedLock lock(mu_);  // against nothing but the analysis: pending_ is the writer's to change
    pending_.ForEachMerged([&](const Piece& p) {
      if (!st.ok()) return;
      const size_t addr_len = AddrLen(p.key, p.key_len);
      const size_t plen = addr_len + 3;  // address, protocol, port
      if (!group.empty() && (p.day != writing || group.size() == kMaxEntryHolds || plen != group_plen ||
                             !JoinsEntry(*group.front(), p, plen))) {
        put_group();
      }
      if (p.day != writing) {
        finish();
        writing = p.day;
        auto h = days->find(p.day);
        if (h == days->end()) return;  // dropped meanwhile
        files.emplace_back(
            p.day, options_.path + "/pending-" + std::to_string(through) + "-" + std::to_string(p.day) + ".sst");
        // The page cache keeps what was just written: today's lookups read these files,
        // and dropping it cost a check at every entry.
        writer = std::make_unique<rocksdb::SstFileWriter>(rocksdb::EnvOptions(), file_options, h->second.get(),
                                                          /*invalidate_page_cache=*/false);
        st = writer->Open(files.back().second);
      }
      if (!writer || !st.ok()) return;
      if (p.key_len > 0 && p.key[0] >= kBlockRegion) {  // not a hold's key, and sorts with the blocks
        put_later(std::string(p.Key()), std::string(p.Value()));
        return;
      }
      group_plen = plen;
      group.push_back(&p);
      if (addr_len == 0 || p.key_len < plen) put_group();  // not a hold's key: as it is
    });
    put_group();
  }
  finish();
  auto discard = [&] {
    for (const auto& [day, f] : files) std::remove(f.c_str());
  };
  if (!st.ok()) {
    discard();
    return FromStatus(st, "writing a day's file of the journal");
  }
  {
    core::LockGuard lock(mu_);
    rocksdb::IngestExternalFileOptions io;
    io.move_files = true;
    for (const auto& [day, file] : files) {
      auto h = days_.find(day);
      if (h == days_.end()) continue;
      rocksdb::Status st = db_->IngestExternalFile(h->second.get(), {file}, io);
      if (!st.ok()) {
        discard();
        return FromStatus(st, "adding a file to " + DayName(day));
      }
    }
    pending_.DropThrough(through);
  }
  pending_since_ = core::SteadyClock::now();
  log_->Ingested(through);
  if (!legacy_records_) return core::Error();
  rocksdb::WriteBatch wb;
  (void)wb.DeleteRange(pending_cf_, SeqKey(first), SeqKey(through + 1));
  return FromStatus(db_->Write(rocksdb::WriteOptions(), &wb), "forgetting the journal's pending pieces");
}

core::Error Store::BeginRun(core::Time now) {
  // The last run's last sign of life ends what it left open.
  core::Time last_alive = now;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    it->SeekForPrev(RunKey(now));
    if (it->Valid() && it->key().size() == 9 && it->key()[0] == 's' && it->value().size() == 8) {
      last_alive = FromMillis(static_cast<int64_t>(GetBE(it->value().data(), 8)));
    }
  }
  // What was remembered as open, the later record of a hold winning (its flags may
  // have grown): ended since, unless its end is in its first day.
  std::vector<Interval> remembered;
  {
    // An earlier version's records first, then the log's, which are later.
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), open_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (it->key().size() == 8) {
        (void)GetOpens(it->value(), remembered);
        continue;
      }
      Interval iv;  // a record of the older form
      const size_t plen = GetPort(it->key(), iv.where);
      if (plen == 0 || it->value().size() != 9 ||
          GetAddr(it->key().data() + plen, it->key().size() - plen, iv.customer) != it->key().size() - plen) {
        continue;
      }
      iv.start = FromMillis(static_cast<int64_t>(GetBE(it->value().data(), 8)));
      iv.flags = static_cast<uint8_t>(it->value()[8]);
      remembered.push_back(iv);
    }
    if (!it->status().ok()) return FromStatus(it->status(), "reading the journal's open holds");
    remembered.insert(remembered.end(), recovered_opens_.begin(), recovered_opens_.end());
    recovered_opens_ = {};
  }
  Batch b;
  {
    std::map<std::string, Interval> last;  // by port, customer and start
    for (const Interval& iv : remembered) {
      std::string k;
      PutOpen(k, Interval{iv.where, iv.customer, iv.start, {}, 0});
      last[k] = iv;
    }
    const View view = TakeView(now);
    for (auto& [k, iv] : last) {
      if (Ended(view, iv)) continue;
      iv.end = std::max(iv.start, last_alive);
      iv.flags |= kEndEstimated;
      b.closed.push_back(iv);
    }
  }
  b.open_now.emplace();  // nothing is open now
  auto maps = LoadMaps();
  if (!maps.ok()) return maps.error();
  for (MapSpan& m : *maps) {
    if (!core::IsZero(m.end)) continue;
    m.end = std::max(m.start, last_alive);
    m.flags |= kEndEstimated;
    b.maps.push_back(m);
  }
  b.run_start = now;
  b.alive = now;
  return Write(b);
}

core::Result<std::vector<MapSpan>> Store::LoadMaps() {
  std::vector<MapSpan> out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek("m"); it->Valid() && it->key().starts_with("m"); it->Next()) {
    MapSpan m;
    if (ParseMap(it->key(), it->value(), m)) out.push_back(m);
  }
  if (!it->status().ok()) return FromStatus(it->status(), "reading the journal's mappings");
  return out;
}

}  // namespace portwarden::journal
