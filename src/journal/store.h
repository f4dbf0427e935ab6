#pragma once
// The journal's store: an embedded RocksDB database of its own (apart from the
// customer state), one column family per UTC day ("day-2026-12-14") holding the
// intervals, or their pieces, that lie in that day. A day is dropped whole, so
// retention costs no compaction and no scan. An interval that spans midnight is
// written as one piece per day; lookups join the pieces again.
//
// In a day: key = public address (a family byte and 4 or 16 bytes), protocol, port
// (big-endian), end (milliseconds, 6 bytes big-endian), customer (as the address); value = duration in milliseconds
// (varint) and flags; one customer's holds of a port close together in time may share
// an entry, keyed by the last of them (store_format.h). One seek to (address,
// protocol, port, window start) finds the first entry that can overlap a window.
// Short holds (up to 5 minutes, not cut by a midnight) of the ports of one block of
// 64 go into the block's entries instead, after every port's in key order: a second
// seek, to (block, window start), finds those (store_format.h says why).
// Blocks are compressed with ZSTD where the library has it.
//
// Beside the days, in the default column family: the times the journal was watching
// (one record per run of the daemon, its start and the last time it was known
// alive), the gaps within them (events lost, the clock stepped), how far retention
// has dropped and, with a deterministic NAT, the spans of its mappings (maps.h). In
// a log of our own (hold_log.h), the holds open at the last write, so that a crash
// does not lose them (the next run closes those it finds no end of, with their end
// estimated): one record per write of the holds begun since and still open, replaced
// now and then by one of every hold open then. Holds that end are never deleted from
// it one by one: a start finds their ends in the days. (Earlier versions kept these,
// and the pending pieces, in the families "open" and "pending": read at the start and
// emptied by its first write.)
//
// Written pieces wait in memory and in that log; they go into their days as sorted
// files, which today's family keeps as
// they come (a lookup in today reads each); once a day is over, a task of its own
// compacts it into one sorted run (CompactFinishedDays), which takes minutes at high
// rates and does not hold up the writer.
//
// Safe for concurrent use: one writer, one compacting task and any number of lookups.
// A lookup holds the lock only to take what it reads (View), never while it reads:
// the writer does not wait for lookups.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "journal/hold_log.h"
#include "journal/maps.h"
#include "journal/pending.h"
#include "journal/record.h"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
}  // namespace rocksdb

namespace portwarden::journal {

struct StoreOptions {
  std::string path;
  int retention_days = 180;        // a day is kept until it is this many days old
  uint64_t max_bytes = 0;          // 0: no limit
  core::Logger* logger = nullptr;  // the library's own error reports go here; null: dropped
  // Written pieces go into their days' files once this many have gathered (or the
  // oldest is 30 s old). Tests lower it to make that happen often.
  size_t ingest_pieces = 256 * 1024;
  // The files the library keeps open at most (at least 20; -1: every file). Each file
  // written today stays open for lookups, one every few seconds at high rates, so the
  // daemon bounds them within its descriptor limit; past the bound the least used are
  // closed and opened again when read.
  int max_open_files = -1;
  // For tests: run by each lookup, on its thread, once it has taken what it reads
  // and before it reads it.
  std::function<void()> on_view = {};
};

// A lookup's answer from the store.
struct Found {
  std::vector<Interval> intervals;  // overlapping the window, pieces joined
  std::vector<Gap> gaps;            // parts of the window not watched, or not trusted
  bool outside_retention = false;   // the window lies (partly) before what is kept
};

class Store {
 public:
  static core::Result<std::unique_ptr<Store>> Open(const StoreOptions& options);
  ~Store();

  // One write, synced: the intervals that ended, holds begun and still open (to be
  // remembered across a crash), gaps, and that the run begun at `run_start` was alive
  // at `alive`. With `open_now`, every hold open now, which replaces all remembered
  // before: the log of what is pending and open then starts afresh, so a writer sends
  // it now and then (the journal every 60 writes), or that log grows without end.
  struct Batch {
    std::vector<Interval> closed = {};
    std::vector<Interval> opened = {};
    std::optional<std::vector<Interval>> open_now = {};
    std::vector<Gap> gaps = {};
    std::vector<MapSpan> maps = {};  // deterministic mappings' spans, new or changed
    core::Time run_start{};
    core::Time alive{};
  };
  core::Error Write(const Batch& batch);

  // Starts a run at `now`: the holds a previous run left open are closed at the last
  // time it was known alive, their end estimated; so are the mappings'
  // spans it left in force.
  core::Error BeginRun(core::Time now);

  // Moves the pieces written so far into their days' files (the writer does it when
  // enough have gathered, and before retention, compaction and closing).
  core::Error Ingest();

  // Every mapping's span kept.
  core::Result<std::vector<MapSpan>> LoadMaps();

  // What is known of `where` over [from, to].
  core::Result<Found> Find(const PortKey& where, core::Time from, core::Time to, core::Time now);

  // Every hold of any port of `addr` and `proto` over [from, to] (one seek per port
  // with holds in a day: for the question how many customers used an address).
  core::Result<Found> FindAddress(const core::IPAddr& addr, uint8_t proto, core::Time from, core::Time to,
                                  core::Time now);

  // Drops days past retention and, oldest first, days over max_bytes (never today),
  // and the mappings' spans that ended before the first day kept. Returns how many
  // days were dropped.
  core::Result<int> Expire(core::Time now);

  // Compacts each day before `now`'s that this process has not settled yet into one
  // sorted run, then lets the library look after the pieces that still arrive for it;
  // returns how many days it compacted. A day takes minutes at high rates: meant for a
  // task of its own, beside the writer, which it does not hold up (the lock is taken
  // only to pick the day; a day dropped meanwhile is let go). Stops, leaving the day
  // for the next time, once StopCompacting() is called.
  core::Result<int> CompactFinishedDays(core::Time now);
  void StopCompacting();

  // The sorted runs a lookup in `day` (days since the epoch) reads: each file of the
  // newest level, one per other level in use.
  size_t SortedRuns(int64_t day);

  // The beginning of the first day kept.
  core::Time KeptFrom(core::Time now);

  // The journal's size: files and memory tables.
  uint64_t Bytes();
  // The days held, oldest first ("2026-12-14").
  std::vector<std::string> Days();

 private:
  explicit Store(StoreOptions options);
  // The family of `day` (days since the epoch), created when absent; null when that
  // day is already past retention.
  rocksdb::ColumnFamilyHandle* DayLocked(int64_t day, std::string* err) PW_REQUIRES(mu_);
  core::Error DropLocked(int64_t day) PW_REQUIRES(mu_);
  // What a lookup reads, taken under the lock in a moment and read without it: a
  // lookup in today reads each of today's files (thousands by the evening of a busy
  // day, a tenth of a second and more), and the writer, which takes the lock
  // exclusively at every write, must not wait for that. The days' families stay
  // open while a view holds them, also when a day is dropped meanwhile; the pending
  // runs are never changed once added. Taken before any of the view's families is
  // read, so that a piece moved from pending into its day meanwhile is found in one
  // or the other (or both: lookups count it once).
  using DayMap = std::map<int64_t, std::shared_ptr<rocksdb::ColumnFamilyHandle>>;
  struct View {
    std::shared_ptr<const DayMap> days;  // never null
    PendingPieces::Runs pending;
    int64_t kept_from = 0;  // the first day kept
  };
  View TakeView(core::Time now);
  View LookupView(core::Time now);  // TakeView, then on_view
  // Every entry of `day` whose key begins with `prefix`, from `seek` on: the day's
  // files, then each pending run; `fn(holds, n)` gets the entry's holds in the order
  // of their ends (EntryHold, store_format.h; n > 0) and returns false to leave the
  // source it reads.
  template <class Fn>
  core::Error ScanDay(const View& view, int64_t day, const std::string& prefix, const std::string& seek, Fn&& fn);
  // The block entries of `where`'s block in `day` whose keys' ends lie in
  // [from_end, until_end] (store_format.h): `fn(holds, n)` gets each entry's holds of
  // `where`'s port (n may be 0) in the order of their ends.
  template <class Fn>
  core::Error ScanBlocks(const View& view, int64_t day, const PortKey& where, int64_t from_end, int64_t until_end,
                         Fn&& fn);
  // Whether the hold that began at `iv.start` has an end in its first day.
  bool Ended(const View& view, const Interval& iv);
  core::Result<int> ExpireBytesLocked(int64_t today) PW_REQUIRES(mu_);
  // What a family takes on disk and in memory; what all the days take.
  uint64_t FamilyBytesLocked(rocksdb::ColumnFamilyHandle* family) const PW_REQUIRES_SHARED(mu_);
  uint64_t DayBytesLocked() const PW_REQUIRES_SHARED(mu_);
  // The first day kept.
  int64_t KeptFromLocked(core::Time now) const PW_REQUIRES_SHARED(mu_);
  // The parts of [from, to] not watched, and whether it reaches before retention.
  void Watched(const View& view, core::Time from, core::Time to, core::Time now, Found& out);

  const StoreOptions options_;
  std::unique_ptr<rocksdb::DB> db_;
  // The log of what is pending and of the holds open at the last write (hold_log.h).
  std::unique_ptr<HoldLog> log_;
  std::vector<Interval> recovered_opens_;  // the holds its files remembered as open, for BeginRun
  // Where earlier versions kept the same, in the library's own log: read at the start,
  // emptied by the first write of every open hold (BeginRun's) once the log has them.
  rocksdb::ColumnFamilyHandle* open_ = nullptr;
  rocksdb::ColumnFamilyHandle* pending_cf_ = nullptr;
  bool legacy_records_ = false;                    // the writer's: those families hold records
  PendingPieces pending_ PW_GUARDED_BY(mu_);       // written, not yet in their days
  uint64_t pending_seq_ = 0;                       // the writer's: the next pending record's number
  core::SteadyClock::time_point pending_since_{};  // the writer's: when the oldest pending was written
  size_t PendingSize();
  bool write_failed_ = false;  // the writer's: the last write failed
  // Guards the set of families and what is pending; lookups hold it only to take a View.
  core::SharedMutex mu_;
  // A day's family is let go (its handle destroyed) once the last of the store, the
  // compacting task and lookups' views holding it lets go of it.
  std::shared_ptr<rocksdb::ColumnFamilyHandle> Keep(rocksdb::ColumnFamilyHandle* h);
  DayMap days_ PW_GUARDED_BY(mu_);
  // A copy of days_ for views, made again when a day is added or dropped (a few
  // times a day), so that a lookup takes the set of days without copying it.
  std::shared_ptr<const DayMap> days_view_ PW_GUARDED_BY(mu_) = std::make_shared<const DayMap>();
  void DaysChangedLocked() PW_REQUIRES(mu_) { days_view_ = std::make_shared<const DayMap>(days_); }
  int64_t dropped_through_ PW_GUARDED_BY(mu_) = -1;  // the last day dropped
  // The compacting task's: the days it has compacted (or found in one run).
  std::set<int64_t> settled_ PW_GUARDED_BY(mu_);
  std::atomic<bool> stop_compacting_{false};
};

// Days since the epoch of `t` (UTC), and the day's name.
int64_t DayOf(core::Time t);
std::string DayName(int64_t day);

}  // namespace portwarden::journal
