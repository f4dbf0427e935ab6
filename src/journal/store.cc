#include "journal/store.h"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/options_util.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace portwarden::journal {
namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr char kDayPrefix[] = "day-";
constexpr char kOpenFamily[] = "open";
// Written pieces not yet in their days, large records that live for seconds: apart
// from the small records every lookup reads.
constexpr char kPendingFamily[] = "pending";
// Pending pieces go into their days once the oldest has waited this long (or once
// there are StoreOptions::ingest_pieces).
constexpr core::Duration kIngestAge = std::chrono::seconds(30);

// The library's own log, in place of the file it keeps beside the data: that file is
// written on the same disk, and a write to it after the disk was full stops the
// process in the library's own checks. Errors only, to the daemon's log.
class LibraryLog : public rocksdb::Logger {
 public:
  explicit LibraryLog(core::Logger* to) : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL), to_(to) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    if (!to_) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, ap);
    to_->Warn("Journal store: " + std::string(line));
  }

 private:
  core::Logger* to_;
};

core::Error FromStatus(const rocksdb::Status& s, std::string_view doing) {
  return s.ok() ? core::Error() : core::Error::New(std::string(doing) + ": " + s.ToString());
}

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}
// An address as a family byte ('4', '6'; '0' for none) and its 4 or 16 bytes.
void PutAddr(std::string& out, const core::IPAddr& a) {
  const core::IPAddr u = a.Unmap();
  out.push_back(u.Is4() ? '4' : u.Is6() ? '6' : '0');
  out.append(reinterpret_cast<const char*>(u.data()), u.size());
}
// The address at `p` (of `n` bytes); the bytes it took, 0 when malformed.
size_t GetAddr(const char* p, size_t n, core::IPAddr& out) {
  if (n >= 5 && p[0] == '4') {
    out = core::IPAddr::FromV4(reinterpret_cast<const uint8_t*>(p + 1));
    return 5;
  }
  if (n >= 17 && p[0] == '6') {
    out = core::IPAddr::FromV6(reinterpret_cast<const uint8_t*>(p + 1));
    return 17;
  }
  if (n >= 1 && p[0] == '0') {
    out = core::IPAddr();
    return 1;
  }
  return 0;
}
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
bool GetVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A port's prefix: public address, protocol, port. In a day, the prefix, the end
// (milliseconds, 6 bytes) and the customer make the key: 18 bytes for IPv4.
void PutPort(std::string& s, const PortKey& k) {
  PutAddr(s, k.addr);
  s.push_back(static_cast<char>(k.proto));
  PutBE(s, k.port, 2);
}
std::string PortPrefix(const PortKey& k) {
  std::string s;
  PutPort(s, k);
  return s;
}
constexpr int kEndBytes = 6;
// The prefix at the start of `key`; its length, 0 when malformed.
size_t GetPort(const rocksdb::Slice& key, PortKey& out) {
  const size_t a = GetAddr(key.data(), key.size(), out.addr);
  if (a == 0 || key.size() < a + 3) return 0;
  out.addr = out.addr.To16();
  out.proto = static_cast<uint8_t>(key[a]);
  out.port = static_cast<uint16_t>(GetBE(key.data() + a + 1, 2));
  return a + 3;
}
// A day's key after its prefix (of `plen` bytes): the end and the customer.
bool GetEnd(const rocksdb::Slice& key, size_t plen, int64_t& end, core::IPAddr& customer) {
  if (key.size() < plen + kEndBytes + 1) return false;
  end = static_cast<int64_t>(GetBE(key.data() + plen, kEndBytes));
  const size_t rest = key.size() - plen - kEndBytes;
  return GetAddr(key.data() + plen + kEndBytes, rest, customer) == rest;
}

// Keys of the default family.
std::string RunKey(core::Time start) {
  std::string k = "s";
  PutBE(k, static_cast<uint64_t>(ToMillis(start)), 8);
  return k;
}
std::string GapKey(const Gap& g) {
  std::string k = "g";
  PutBE(k, static_cast<uint64_t>(ToMillis(g.start)), 8);
  k += g.reason;
  return k;
}
// A mapping's span: "m", outside address, start, and the rest of the mapping; its
// value the end (0 while in force) and the flags.
std::string MapKey(const MapSpan& m) {
  std::string k = "m";
  PutBE(k, m.map.out_addr, 4);
  PutBE(k, static_cast<uint64_t>(ToMillis(m.start)), 8);
  PutBE(k, m.map.in_addr, 4);
  k.push_back(static_cast<char>(m.map.in_plen));
  k.push_back(static_cast<char>(m.map.out_plen));
  PutBE(k, m.map.sharing_ratio, 4);
  PutBE(k, m.map.ports_per_host, 2);
  return k;
}
constexpr size_t kMapKeyBytes = 1 + 4 + 8 + 4 + 1 + 1 + 4 + 2;
std::string MapValue(const MapSpan& m) {
  std::string v;
  PutBE(v, core::IsZero(m.end) ? 0 : static_cast<uint64_t>(ToMillis(m.end)), 8);
  v.push_back(static_cast<char>(m.flags));
  return v;
}
bool ParseMap(const rocksdb::Slice& key, const rocksdb::Slice& value, MapSpan& m) {
  if (key.size() != kMapKeyBytes || key[0] != 'm' || value.size() != 9) return false;
  const char* p = key.data() + 1;
  m.map.out_addr = static_cast<uint32_t>(GetBE(p, 4));
  m.start = FromMillis(static_cast<int64_t>(GetBE(p + 4, 8)));
  m.map.in_addr = static_cast<uint32_t>(GetBE(p + 12, 4));
  m.map.in_plen = static_cast<uint8_t>(p[16]);
  m.map.out_plen = static_cast<uint8_t>(p[17]);
  m.map.sharing_ratio = static_cast<uint32_t>(GetBE(p + 18, 4));
  m.map.ports_per_host = static_cast<uint16_t>(GetBE(p + 22, 2));
  const int64_t end = static_cast<int64_t>(GetBE(value.data(), 8));
  m.end = end == 0 ? core::Time{} : FromMillis(end);
  m.flags = static_cast<uint8_t>(value[8]);
  return true;
}

// The records of the family "open": a sequence number as the key, and as the value
// holds one after another (port, customer, start in ms, flags).
std::string SeqKey(uint64_t seq) {
  std::string k;
  PutBE(k, seq, 8);
  return k;
}
void PutOpen(std::string& out, const Interval& iv) {
  PutPort(out, iv.where);
  PutAddr(out, iv.customer);
  PutBE(out, static_cast<uint64_t>(ToMillis(iv.start)), 8);
  out.push_back(static_cast<char>(iv.flags));
}
// The holds of one record; false when it is malformed.
bool GetOpens(const rocksdb::Slice& v, std::vector<Interval>& out) {
  for (size_t at = 0; at < v.size();) {
    Interval iv;
    const rocksdb::Slice rest(v.data() + at, v.size() - at);
    const size_t plen = GetPort(rest, iv.where);
    if (plen == 0) return false;
    const size_t clen = GetAddr(rest.data() + plen, rest.size() - plen, iv.customer);
    if (clen == 0 || rest.size() < plen + clen + 9) return false;
    iv.start = FromMillis(static_cast<int64_t>(GetBE(rest.data() + plen + clen, 8)));
    iv.flags = static_cast<uint8_t>(rest[plen + clen + 8]);
    out.push_back(iv);
    at += plen + clen + 9;
  }
  return true;
}

const char kDroppedKey[] = "r";

std::string Millis(core::Time t) {
  std::string v;
  PutBE(v, static_cast<uint64_t>(ToMillis(t)), 8);
  return v;
}

core::Time DayStart(int64_t day) { return FromMillis(day * kDayMs); }

std::optional<int64_t> ParseDayName(const std::string& name) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (name.rfind(kDayPrefix, 0) != 0 ||
      std::sscanf(name.c_str() + sizeof kDayPrefix - 1, "%d-%u-%u%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

rocksdb::ColumnFamilyOptions DayOptions() {
  rocksdb::ColumnFamilyOptions o;
  // Intervals are written once and read rarely: a memory table that appends (and
  // sorts once, when it is flushed) instead of a skip list searched at every insert,
  // which cost as much as all the rest of the daemon; small memory tables; and the
  // strongest compression the library offers.
  o.memtable_factory = std::make_shared<rocksdb::VectorRepFactory>();
  o.write_buffer_size = 16 << 20;
  const auto supported = rocksdb::GetSupportedCompressions();
  for (auto c : {rocksdb::kZSTD, rocksdb::kLZ4Compression, rocksdb::kSnappyCompression}) {
    if (std::find(supported.begin(), supported.end(), c) != supported.end()) {
      o.compression = c;
      o.bottommost_compression = c;
      break;
    }
  }
  // Most of the journal sits in the last level (the files handed over are written for
  // it) and is read a block at a time, rarely: larger blocks, a key written whole only
  // every 128 keys (the others share their port with the one before), and a stronger
  // level there. Measured on a realistic churn: level 5 with 128 keys between restarts
  // takes 0.8 % fewer bytes a hold than level 9 with 16, for 40 % fewer instructions
  // per hold written; level 3 takes 3 % more bytes than level 5.
  if (o.bottommost_compression == rocksdb::kZSTD) {
    o.bottommost_compression_opts.level = 5;
    o.bottommost_compression_opts.enabled = true;
  }
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 64 << 10;
  table.block_restart_interval = 128;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // Today's files stay as the writer hands them over: every file handed over spans
  // all the ports, so the library's own compactions would merge each into all of the
  // day so far, and their cost grows with the day (measured: more CPU than the whole
  // writer at 20 million holds, and rising). A finished day is compacted once, into
  // the last level in files of 1 GB (CompactFinishedDays), and from then on the few
  // pieces that still arrive for it (holds that began before midnight) are left to
  // the library, which merges them among themselves well above the day's bulk.
  o.disable_auto_compactions = true;
  o.level_compaction_dynamic_level_bytes = true;
  o.target_file_size_base = uint64_t{1} << 30;
  return o;
}

// A day's entry after its prefix (of `plen` bytes): the hold's customer, start, end
// (milliseconds) and flags.
bool DecodeHold(const rocksdb::Slice& k, const rocksdb::Slice& v, size_t plen, core::IPAddr& customer,
                int64_t& start, int64_t& end, uint8_t& flags) {
  if (!GetEnd(k, plen, end, customer)) return false;
  const char* p = v.data();
  uint64_t dur = 0;
  if (!GetVarint(p, v.data() + v.size(), dur) || p >= v.data() + v.size()) return false;
  flags = static_cast<uint8_t>(*p);
  start = end - static_cast<int64_t>(dur);
  return true;
}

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
    if (n == rocksdb::kDefaultColumnFamilyName) {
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
      s->days_[*day] = h;
      if (settled.count(h->GetName()) != 0) s->settled_.insert(*day);
    } else {
      (void)s->db_->DestroyColumnFamilyHandle(h);
    }
  }
  {
    std::unique_ptr<rocksdb::Iterator> it(s->db_->NewIterator(rocksdb::ReadOptions(), s->open_));
    it->SeekForPrev(SeqKey(~uint64_t{0} >> 8));
    if (it->Valid() && it->key().size() == 8) s->open_seq_ = GetBE(it->key().data(), 8) + 1;
  }
  {
    // Pieces written but not in their days yet (the last run stopped before it moved
    // them): they are moved at the next occasion.
    std::unique_ptr<rocksdb::Iterator> it(s->db_->NewIterator(rocksdb::ReadOptions(), s->pending_cf_));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (it->key().size() != 8) continue;
      const uint64_t seq = GetBE(it->key().data(), 8);
      std::vector<Piece> pieces;
      if (PendingPieces::Decode(std::string_view(it->value().data(), it->value().size()), pieces)) {
        s->pending_.Add(seq, std::move(pieces));
      }
      s->pending_seq_ = seq + 1;
    }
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
  // Best effort: what stays pending is moved at the next start. Then the small
  // families' memory tables to disk, so that the log of all that was written (the
  // pending records are most of it) can go.
  if (!Ingest()) {
    (void)db_->Flush(rocksdb::FlushOptions(), {db_->DefaultColumnFamily(), pending_cf_, open_});
  }
  core::LockGuard lock(mu_);
  for (auto& [day, h] : days_) (void)db_->DestroyColumnFamilyHandle(h);
  days_.clear();
  if (open_) (void)db_->DestroyColumnFamilyHandle(open_);
  if (pending_cf_) (void)db_->DestroyColumnFamilyHandle(pending_cf_);
  (void)db_->Close();
}

rocksdb::ColumnFamilyHandle* Store::DayLocked(int64_t day, std::string* err) {
  if (auto it = days_.find(day); it != days_.end()) return it->second;
  if (day <= dropped_through_) return nullptr;
  rocksdb::ColumnFamilyHandle* h = nullptr;
  rocksdb::Status st = db_->CreateColumnFamily(DayOptions(), DayName(day), &h);
  if (!st.ok()) {
    *err = st.ToString();
    return nullptr;
  }
  days_[day] = h;
  return h;
}

core::Error Store::Write(const Batch& batch) {
  // The library counts every operation of a thread in thread-local statistics unless
  // told not to, for figures nobody reads here.
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  rocksdb::WriteBatch wb;
  std::vector<Piece> pieces;
  pieces.reserve(batch.closed.size());
  const uint64_t seq = pending_seq_;
  {
    // Creating a family changes the set lookups walk: exclusively.
    core::LockGuard lock(mu_);
    std::string err, key, value;
    key.reserve(64);
    for (const Interval& iv : batch.closed) {
      const int64_t s = ToMillis(iv.start), e = std::max(ToMillis(iv.end), s);
      int64_t last = DayOf(iv.end);
      if (e > s && e == last * kDayMs) --last;  // ends at midnight: nothing in the next day
      for (int64_t d = DayOf(iv.start); d <= last; ++d) {
        const int64_t ps = std::max(s, d * kDayMs), pe = std::min(e, (d + 1) * kDayMs);
        uint8_t flags = iv.flags & kShared;
        if (d == DayOf(iv.start)) flags |= iv.flags & kStartEstimated;
        if (d == last) flags |= iv.flags & kEndEstimated;
        if (!DayLocked(d, &err)) continue;  // past retention already
        key.clear();
        PutPort(key, iv.where);
        PutBE(key, static_cast<uint64_t>(pe), kEndBytes);
        PutAddr(key, iv.customer);
        value.clear();
        PutVarint(value, static_cast<uint64_t>(pe - ps));
        value.push_back(static_cast<char>(flags));
        Piece p;
        if (Piece::Make(d, key, value, p)) pieces.push_back(p);
      }
    }
    if (!err.empty()) return core::Error::New("creating a day of the journal: " + err);
  }
  // The pieces go into their days' files later (pending.h); until then this record
  // keeps them across a crash.
  if (!pieces.empty()) (void)wb.Put(pending_cf_, SeqKey(seq), PendingPieces::Encode(pieces));
  // One record for many holds, instead of a record per hold put and later deleted:
  // most holds end soon after they were remembered.
  const std::vector<Interval>& remember = batch.open_now ? *batch.open_now : batch.opened;
  if (batch.open_now) (void)wb.DeleteRange(open_, rocksdb::Slice(), rocksdb::Slice("\xff", 1));
  constexpr size_t kPerRecord = 65536;
  for (size_t i = 0; i < remember.size(); i += kPerRecord) {
    std::string v;
    v.reserve(std::min(kPerRecord, remember.size() - i) * 32);
    for (size_t k = i; k < std::min(remember.size(), i + kPerRecord); ++k) PutOpen(v, remember[k]);
    (void)wb.Put(open_, SeqKey(open_seq_++), v);
  }
  for (const Gap& g : batch.gaps) (void)wb.Put(GapKey(g), Millis(g.end));
  for (const MapSpan& m : batch.maps) (void)wb.Put(MapKey(m), MapValue(m));
  if (!core::IsZero(batch.run_start)) (void)wb.Put(RunKey(batch.run_start), Millis(batch.alive));
  if (wb.Count() == 0) return core::Error();
  rocksdb::WriteOptions wo;
  wo.sync = true;
  {
    core::SharedLock lock(mu_);
    // After a failed write the library refuses every write until told to carry on
    // (once a full disk has room again, say).
    if (write_failed_) (void)db_->Resume();
    core::Error err = FromStatus(db_->Write(wo, &wb), "writing the journal");
    write_failed_ = static_cast<bool>(err);
    if (err) return err;
  }
  if (!pieces.empty()) {
    ++pending_seq_;
    core::LockGuard lock(mu_);
    if (pending_.empty()) pending_since_ = core::SteadyClock::now();
    pending_.Add(seq, std::move(pieces));
  }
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
  std::map<int64_t, rocksdb::ColumnFamilyHandle*> days;
  {
    core::SharedLock lock(mu_);
    if (pending_.empty()) return core::Error();
    first = pending_.first_seq();
    through = pending_.last_seq();
    days = days_;
  }
  // One sorted file per day, written without the lock (only this thread changes the
  // days or what is pending), handed to the database under it, so that a lookup
  // finds each piece either pending or in its day, never both.
  const rocksdb::Options file_options(rocksdb::DBOptions(), DayOptions());
  std::vector<std::pair<int64_t, std::string>> files;
  std::unique_ptr<rocksdb::SstFileWriter> writer;
  int64_t writing = -1;  // the day being written; -1: none
  rocksdb::Status st;
  auto finish = [&] {
    if (writer && st.ok()) st = writer->Finish();
    writer.reset();
  };
  {
    core::SharedLock lock(mu_);  // against nothing but the analysis: pending_ is the writer's to change
    pending_.ForEachMerged([&](const Piece& p) {
      if (!st.ok()) return;
      if (p.day != writing) {
        finish();
        writing = p.day;
        auto h = days.find(p.day);
        if (h == days.end()) return;  // dropped meanwhile
        files.emplace_back(p.day, options_.path + "/pending-" + std::to_string(through) + "-" +
                                      std::to_string(p.day) + ".sst");
        writer = std::make_unique<rocksdb::SstFileWriter>(rocksdb::EnvOptions(), file_options, h->second);
        st = writer->Open(files.back().second);
      }
      if (writer && st.ok()) st = writer->Put(rocksdb::Slice(p.key, p.key_len), rocksdb::Slice(p.value, p.value_len));
    });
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
      rocksdb::Status st = db_->IngestExternalFile(h->second, {file}, io);
      if (!st.ok()) {
        discard();
        return FromStatus(st, "adding a file to " + DayName(day));
      }
    }
    pending_.DropThrough(through);
  }
  pending_since_ = core::SteadyClock::now();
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
  }
  Batch b;
  {
    std::map<std::string, Interval> last;  // by port, customer and start
    for (const Interval& iv : remembered) {
      std::string k;
      PutOpen(k, Interval{iv.where, iv.customer, iv.start, {}, 0});
      last[k] = iv;
    }
    core::SharedLock lock(mu_);
    for (auto& [k, iv] : last) {
      if (EndedLocked(iv)) continue;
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

bool Store::EndedLocked(const Interval& iv) {
  const std::string prefix = PortPrefix(iv.where);
  std::string seek = prefix;
  PutBE(seek, static_cast<uint64_t>(ToMillis(iv.start)), kEndBytes);
  // One customer's holds of a port follow each other: in each source, its first entry
  // that ends at or after the start is this hold's first piece, or a later hold's.
  bool ended = false;
  (void)ScanDayLocked(DayOf(iv.start), prefix, seek, [&](const rocksdb::Slice& k, const rocksdb::Slice& v) {
    int64_t start = 0, end = 0;
    uint8_t flags = 0;
    core::IPAddr who;
    if (!DecodeHold(k, v, prefix.size(), who, start, end, flags) || !(who == iv.customer)) return true;
    ended = ended || start == ToMillis(iv.start);
    return false;
  });
  return ended;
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

template <class Fn>
core::Error Store::ScanDayLocked(int64_t day, const std::string& prefix, const std::string& seek, Fn&& fn) {
  auto h = days_.find(day);
  if (h == days_.end()) return core::Error();
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h->second));
  for (it->Seek(seek); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    if (!fn(it->key(), it->value())) break;
  }
  if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
  pending_.Scan(day, prefix, seek, [&](std::string_view k, std::string_view v) {
    return fn(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
  });
  return core::Error();
}

core::Result<Found> Store::Find(const PortKey& where, core::Time from, core::Time to, core::Time now) {
  Found out;
  const int64_t from_ms = ToMillis(from), to_ms = ToMillis(to);
  const std::string prefix = PortPrefix(where);
  core::SharedLock lock(mu_);
  std::vector<Interval> pieces;
  for (int64_t d = DayOf(from); d <= DayOf(to); ++d) {
    std::string seek = prefix;
    PutBE(seek, static_cast<uint64_t>(std::max<int64_t>(from_ms, 0)), kEndBytes);
    auto err = ScanDayLocked(d, prefix, seek, [&](const rocksdb::Slice& k, const rocksdb::Slice& v) {
      int64_t start = 0, end = 0;
      uint8_t flags = 0;
      core::IPAddr customer;
      if (!DecodeHold(k, v, prefix.size(), customer, start, end, flags)) return true;
      // One customer's holds of a port never overlap, so past a hold nobody shared
      // that begins after the window, every later one begins later still.
      if (start > to_ms) return (flags & kShared) != 0;
      pieces.push_back(Interval{where, customer, FromMillis(start), FromMillis(end), flags});
      return true;
    });
    if (err) return err;
  }
  // A piece cut by a midnight outside the window: its other pieces, from the days
  // before and after, so that a hold is answered whole. In each source (the day's
  // files, each pending run) the customer's first entry from `end_from` on; of those,
  // the earliest.
  auto piece_in = [&](int64_t day, int64_t end_from, const core::IPAddr& customer,
                      bool ends_at) PW_REQUIRES_SHARED(mu_) -> std::optional<Interval> {
    std::string seek = prefix;
    PutBE(seek, static_cast<uint64_t>(end_from), kEndBytes);
    std::optional<Interval> first;
    (void)ScanDayLocked(day, prefix, seek, [&](const rocksdb::Slice& k, const rocksdb::Slice& v) {
      int64_t start = 0, end = 0;
      uint8_t flags = 0;
      core::IPAddr who;
      if (!DecodeHold(k, v, prefix.size(), who, start, end, flags) || !(who == customer)) return true;
      if (!first || end < ToMillis(first->end)) {
        first = Interval{where, customer, FromMillis(start), FromMillis(end), flags};
      }
      return false;
    });
    if (!first || (ends_at ? ToMillis(first->end) != end_from : ToMillis(first->start) != day * kDayMs)) {
      return std::nullopt;
    }
    return first;
  };
  const int64_t first_day = DayOf(from), last_day = DayOf(to);
  for (size_t i = 0, n = pieces.size(); i < n; ++i) {
    Interval p = pieces[i];
    for (int64_t d = DayOf(p.start); ToMillis(p.start) == d * kDayMs && d - 1 < first_day; --d) {
      auto before = piece_in(d - 1, d * kDayMs, p.customer, true);
      if (!before) break;
      pieces.push_back(*before);
      p.start = before->start;
    }
    p = pieces[i];
    for (int64_t d = DayOf(p.end); ToMillis(p.end) == d * kDayMs && d > last_day; ++d) {
      auto after = piece_in(d, d * kDayMs, p.customer, false);
      if (!after) break;
      pieces.push_back(*after);
      p.end = after->end;
    }
  }
  // Join the pieces of one hold that midnight cut. A piece found twice (in its day's
  // file and still pending, after a crash between moving pieces and forgetting them)
  // counts once.
  std::sort(pieces.begin(), pieces.end(), [](const Interval& a, const Interval& b) {
    return std::memcmp(a.customer.To16().data(), b.customer.To16().data(), 16) < 0 ||
           (a.customer == b.customer && a.start < b.start);
  });
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](const Interval& a, const Interval& b) {
                             return a.customer == b.customer && a.start == b.start && a.end == b.end;
                           }),
               pieces.end());
  for (const Interval& p : pieces) {
    if (!out.intervals.empty() && out.intervals.back().customer == p.customer && out.intervals.back().end == p.start &&
        ToMillis(p.start) % kDayMs == 0) {
      out.intervals.back().end = p.end;
      out.intervals.back().flags |= p.flags;
      continue;
    }
    out.intervals.push_back(p);
  }
  std::sort(out.intervals.begin(), out.intervals.end(),
            [](const Interval& a, const Interval& b) { return a.start < b.start; });

  WatchedLocked(from, to, now, out);
  return out;
}

core::Result<Found> Store::FindAddress(const core::IPAddr& addr, uint8_t proto, core::Time from, core::Time to,
                                       core::Time now) {
  Found out;
  const int64_t from_ms = ToMillis(from), to_ms = ToMillis(to);
  std::string base;
  PutAddr(base, addr);
  base.push_back(static_cast<char>(proto));
  core::SharedLock lock(mu_);
  for (int64_t d = DayOf(from); d <= DayOf(to); ++d) {
    auto h = days_.find(d);
    if (h == days_.end()) continue;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h->second));
    // One seek per port that has holds that day: to its first hold that can reach
    // the window.
    for (uint32_t port = 0; port <= 0xffff;) {
      std::string seek = base;
      PutBE(seek, port, 2);
      PutBE(seek, static_cast<uint64_t>(std::max<int64_t>(from_ms, 0)), kEndBytes);
      it->Seek(seek);
      if (!it->Valid() || !it->key().starts_with(base) || it->key().size() < base.size() + 2) break;
      const uint32_t at = static_cast<uint32_t>(GetBE(it->key().data() + base.size(), 2));
      if (at != port) {
        port = at;  // the next port with holds: seek within it
        continue;
      }
      const size_t plen = base.size() + 2;
      const rocksdb::Slice prefix(it->key().data(), plen);
      const std::string own = prefix.ToString();
      for (; it->Valid() && it->key().starts_with(own); it->Next()) {
        int64_t start = 0, end = 0;
        uint8_t flags = 0;
        core::IPAddr customer;
        if (!DecodeHold(it->key(), it->value(), plen, customer, start, end, flags)) continue;
        if (start > to_ms) {
          if (!(flags & kShared)) break;
          continue;
        }
        out.intervals.push_back(Interval{PortKey{addr.To16(), proto, static_cast<uint16_t>(port)}, customer,
                                         FromMillis(start), FromMillis(end), flags});
      }
      ++port;
    }
    if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
    const size_t plen = base.size() + 2;
    pending_.Scan(d, base, base, [&](std::string_view k, std::string_view v) {
      int64_t start = 0, end = 0;
      uint8_t flags = 0;
      core::IPAddr customer;
      if (k.size() < plen ||
          !DecodeHold(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()), plen, customer, start,
                      end, flags) ||
          end < from_ms || start > to_ms) {
        return true;
      }
      const auto port = static_cast<uint16_t>(GetBE(k.data() + base.size(), 2));
      out.intervals.push_back(
          Interval{PortKey{addr.To16(), proto, port}, customer, FromMillis(start), FromMillis(end), flags});
      return true;
    });
  }
  // A piece both in its file and still pending counts once (see Find).
  auto order = [](const Interval& a, const Interval& b) {
    return std::tie(a.where.port, a.start, a.end) < std::tie(b.where.port, b.start, b.end) ||
           (std::tie(a.where.port, a.start, a.end) == std::tie(b.where.port, b.start, b.end) &&
            std::memcmp(a.customer.To16().data(), b.customer.To16().data(), 16) < 0);
  };
  std::sort(out.intervals.begin(), out.intervals.end(), order);
  out.intervals.erase(std::unique(out.intervals.begin(), out.intervals.end(),
                                  [](const Interval& a, const Interval& b) {
                                    return a.where.port == b.where.port && a.customer == b.customer &&
                                           a.start == b.start && a.end == b.end;
                                  }),
                      out.intervals.end());
  WatchedLocked(from, to, now, out);
  return out;
}

void Store::WatchedLocked(core::Time from, core::Time to, core::Time now, Found& out) {
  const int64_t to_ms = ToMillis(to);
  // What of the window no run watched, and the gaps within runs.
  std::vector<std::pair<core::Time, core::Time>> runs;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek("s"); it->Valid() && it->key().starts_with("s"); it->Next()) {
    if (it->key().size() != 9 || it->value().size() != 8) continue;
    runs.emplace_back(FromMillis(static_cast<int64_t>(GetBE(it->key().data() + 1, 8))),
                      FromMillis(static_cast<int64_t>(GetBE(it->value().data(), 8))));
  }
  if (!runs.empty()) runs.back().second = std::max(runs.back().second, now);  // this run
  // The part of the window still to come is not a gap: nothing can be known of it.
  const core::Time until = std::min(to, now);
  core::Time covered = from;
  for (const auto& [s, e] : runs) {
    if (e < covered) continue;
    if (s > until) break;
    if (s > covered) out.gaps.push_back(Gap{covered, s, "not running"});
    covered = std::max(covered, e);
  }
  if (covered < until) out.gaps.push_back(Gap{covered, until, "not running"});
  std::string upper = "g";
  PutBE(upper, static_cast<uint64_t>(to_ms) + 1, 8);
  for (it->Seek("g"); it->Valid() && it->key().compare(upper) < 0; it->Next()) {
    if (it->key().size() < 9 || it->value().size() != 8) continue;
    Gap g{FromMillis(static_cast<int64_t>(GetBE(it->key().data() + 1, 8))),
          FromMillis(static_cast<int64_t>(GetBE(it->value().data(), 8))), it->key().ToString().substr(9)};
    if (g.end >= from) out.gaps.push_back(g);
  }
  const int64_t kept_from = KeptFromLocked(now);
  out.outside_retention = from < DayStart(kept_from);
}

core::Result<int> Store::CompactFinishedDays(core::Time now) {
  const int64_t today = DayOf(now);
  int compacted = 0;
  while (!stop_compacting_.load(std::memory_order_relaxed)) {
    int64_t day = -1;
    rocksdb::ColumnFamilyHandle* h = nullptr;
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
      compacting_ = day;
    }
    // Without the lock: a day takes minutes, and the writer must go on creating and
    // dropping days meanwhile (a drop of this one leaves the handle to us).
    // A day still mostly in the files the writer handed over is compacted; one that
    // was (before a restart), with a few pieces added since, only handed back to the
    // library, which merges those without rewriting the day.
    rocksdb::ColumnFamilyMetaData meta;
    db_->GetColumnFamilyMetaData(h, &meta);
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
      st = db_->CompactRange(o, h, nullptr, nullptr);
    }
    if (st.ok()) st = db_->SetOptions(h, {{"disable_auto_compactions", "false"}});
    core::LockGuard lock(mu_);
    compacting_ = -1;
    if (doomed_ != nullptr) {
      (void)db_->DestroyColumnFamilyHandle(doomed_);
      doomed_ = nullptr;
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
  db_->GetColumnFamilyMetaData(it->second, &meta);
  size_t runs = 0;
  for (const auto& level : meta.levels) {
    runs += level.level == 0 ? level.files.size() : (level.files.empty() ? 0 : 1);
  }
  return runs;
}

uint64_t Store::Bytes() {
  core::SharedLock lock(mu_);
  uint64_t total = 0;
  for (auto& [day, h] : days_) {
    uint64_t v = 0;
    if (db_->GetIntProperty(h, "rocksdb.total-sst-files-size", &v)) total += v;
    if (db_->GetIntProperty(h, "rocksdb.cur-size-all-mem-tables", &v)) total += v;
  }
  return total;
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
  rocksdb::Status st = db_->DropColumnFamily(it->second);
  if (day == compacting_) {
    doomed_ = it->second;  // being compacted: the compaction lets go of it
  } else {
    (void)db_->DestroyColumnFamilyHandle(it->second);
  }
  settled_.erase(day);
  days_.erase(it);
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
  int dropped = 0;
  auto bytes = [&]() PW_REQUIRES(mu_) {
    uint64_t total = 0, v = 0;
    for (auto& [day, h] : days_) {
      if (db_->GetIntProperty(h, "rocksdb.total-sst-files-size", &v)) total += v;
      if (db_->GetIntProperty(h, "rocksdb.cur-size-all-mem-tables", &v)) total += v;
    }
    return total;
  };
  while (days_.size() > 1 && days_.begin()->first < today && bytes() > options_.max_bytes) {
    if (auto err = DropLocked(days_.begin()->first)) return err;
    ++dropped;
  }
  return dropped;
}

}  // namespace portwarden::journal
