#include <rocksdb/db.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "journal/store.h"
#include "journal/store_format.h"

namespace portwarden::journal {

using namespace store_internal;  // NOLINT(google-build-using-namespace): the store's own encodings

namespace {

// One entry of a pass over a port's entries for the window [from_ms, to_ms]: `emit`
// gets each of its holds that overlaps the window. One customer's holds of a port
// never overlap, so past a hold nobody shared that begins after the window, every
// later one begins later still; but an entry may bring holds that end before those of
// the entries before it, by at most kEntrySpanMs. So the pass goes on until an entry
// ends that long after the first such hold (`until`, kept across the pass's entries),
// and false says it has.
template <class Emit>
bool OverlappingHolds(const EntryHold* holds, size_t n, int64_t from_ms, int64_t to_ms, std::optional<int64_t>& until,
                      Emit&& emit) {
  if (until && holds[n - 1].end > *until) return false;
  for (size_t i = 0; i < n; ++i) {
    const EntryHold& h = holds[i];
    if (h.end < from_ms) continue;  // an earlier hold of the entry, before the window
    if (h.start > to_ms) {
      if (!(h.flags & kShared) && !until) until = h.end + kEntrySpanMs;
      continue;
    }
    emit(h);
  }
  return true;
}

// For each 2-byte number `n` below `count` under `base` that has entries with a key
// from (base, n, from_ms) on, `fn(n, own)` with `it` at the first of them and `own`
// the entries' prefix (base and n); fn reads on from there. One seek per number with
// entries: a seek that lands on a later one goes on from that one.
template <class Fn>
void EachWithEntries(rocksdb::Iterator* it, const std::string& base, uint32_t count, int64_t from_ms, Fn&& fn) {
  for (uint32_t n = 0; n < count;) {
    std::string seek = base;
    PutBE(seek, n, 2);
    PutBE(seek, static_cast<uint64_t>(std::max<int64_t>(from_ms, 0)), kEndBytes);
    it->Seek(seek);
    if (!it->Valid() || !it->key().starts_with(base) || it->key().size() < base.size() + 2) return;
    const uint32_t at = static_cast<uint32_t>(GetBE(it->key().data() + base.size(), 2));
    if (at != n) {
      n = at;  // the next one with entries: seek within it
      continue;
    }
    fn(n, std::string(it->key().data(), base.size() + 2));
    ++n;
  }
}

}  // namespace

Store::View Store::TakeView(core::Time now) {
  core::SharedLock lock(mu_);
  return View{days_view_, pending_.Snapshot(), KeptFromLocked(now)};
}

Store::View Store::LookupView(core::Time now) {
  View view = TakeView(now);
  if (options_.on_view) options_.on_view();
  return view;
}

template <class Fn>
core::Error Store::ScanDay(const View& view, int64_t day, const std::string& prefix, const std::string& seek, Fn&& fn) {
  auto h = view.days->find(day);
  if (h == view.days->end()) return core::Error();
  // An entry that does not decode is passed over.
  auto entry = [&](const rocksdb::Slice& k, const rocksdb::Slice& v) {
    EntryHold holds[kMaxEntryHolds];
    const size_t n = DecodeHolds(k, v, prefix.size(), holds);
    return n == 0 || fn(holds, n);
  };
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h->second.get()));
  for (it->Seek(seek); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    if (!entry(it->key(), it->value())) break;
  }
  if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
  PendingPieces::Scan(view.pending, day, prefix, seek, [&](std::string_view k, std::string_view v) {
    return entry(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
  });
  return core::Error();
}

template <class Fn>
core::Error Store::ScanBlocks(const View& view, int64_t day, const PortKey& where, int64_t from_end, int64_t until_end,
                              Fn&& fn) {
  auto h = view.days->find(day);
  if (h == view.days->end()) return core::Error();
  const std::string prefix = BlockPrefix(where.addr, where.proto, static_cast<uint16_t>(where.port / kBlockPorts));
  std::string seek = prefix;
  PutBE(seek, static_cast<uint64_t>(std::max<int64_t>(from_end, 0)), kEndBytes);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h->second.get()));
  for (it->Seek(seek); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    EntryHold holds[kMaxEntryHolds];
    int64_t key_end = 0;
    const size_t n = DecodeBlockHolds(it->key(), it->value(), prefix.size(), key_end, holds);
    if (n == 0) continue;  // does not decode: passed over
    if (key_end > until_end) break;
    size_t own = 0;
    for (size_t i = 0; i < n; ++i) {
      if (holds[i].port == where.port) holds[own++] = holds[i];
    }
    fn(static_cast<const EntryHold*>(holds), own);
  }
  if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
  return core::Error();
}

bool Store::Ended(const View& view, const Interval& iv) {
  const std::string prefix = PortPrefix(iv.where);
  std::string seek = prefix;
  PutBE(seek, static_cast<uint64_t>(ToMillis(iv.start)), kEndBytes);
  // One customer's holds of a port follow each other: a hold of the customer that
  // begins at or after the start is this one or a later one, so this one ends no
  // later than it; and an entry may bring holds that end before those of the entries
  // before it, by at most kEntrySpanMs: the scan goes on that far past the end of the
  // first such hold.
  bool ended = false;
  const int64_t start_ms = ToMillis(iv.start);
  std::optional<int64_t> until;
  (void)ScanDay(view, DayOf(iv.start), prefix, seek, [&](const EntryHold* holds, size_t n) {
    if (until && holds[n - 1].end > *until) return false;
    for (size_t i = 0; i < n; ++i) {
      if (holds[i].end < start_ms || !(holds[i].customer == iv.customer)) continue;
      ended = ended || holds[i].start == start_ms;
      if (!until && holds[i].start >= start_ms) until = holds[i].end + kEntrySpanMs;
    }
    return true;
  });
  // A short hold is in its block's entries, which end within kBlockHoldMs of its start.
  if (!ended) {
    (void)ScanBlocks(view, DayOf(iv.start), iv.where, start_ms, start_ms + kBlockHoldMs + kEntrySpanMs,
                     [&](const EntryHold* holds, size_t n) {
                       for (size_t i = 0; i < n; ++i) {
                         ended = ended || (holds[i].customer == iv.customer && holds[i].start == start_ms);
                       }
                     });
  }
  return ended;
}

core::Result<Found> Store::Find(const PortKey& where, core::Time from, core::Time to, core::Time now) {
  Found out;
  const int64_t from_ms = ToMillis(from), to_ms = ToMillis(to);
  const std::string prefix = PortPrefix(where);
  const View view = LookupView(now);
  std::vector<Interval> pieces;
  for (int64_t d = DayOf(from); d <= DayOf(to); ++d) {
    std::string seek = prefix;
    PutBE(seek, static_cast<uint64_t>(std::max<int64_t>(from_ms, 0)), kEndBytes);
    std::optional<int64_t> until;
    auto err = ScanDay(view, d, prefix, seek, [&](const EntryHold* holds, size_t n) {
      return OverlappingHolds(holds, n, from_ms, to_ms, until, [&](const EntryHold& h) {
        pieces.push_back(Interval{where, h.customer, FromMillis(h.start), FromMillis(h.end), h.flags});
      });
    });
    if (err) return err;
    // Short holds in the block's entries: a hold that reaches the window ends by
    // kBlockHoldMs after it.
    err =
        ScanBlocks(view, d, where, from_ms, to_ms + kBlockHoldMs + kEntrySpanMs, [&](const EntryHold* holds, size_t n) {
          for (size_t i = 0; i < n; ++i) {
            const EntryHold& h = holds[i];
            if (h.end < from_ms || h.start > to_ms) continue;
            pieces.push_back(Interval{where, h.customer, FromMillis(h.start), FromMillis(h.end), h.flags});
          }
        });
    if (err) return err;
  }
  // A piece cut by a midnight outside the window: its other pieces, from the days
  // before and after, so that a hold is answered whole: of the customer's holds that
  // end from `end_from` on, in the day's files and the pending runs, the earliest.
  auto piece_in = [&](int64_t day, int64_t end_from, const core::IPAddr& customer,
                      bool ends_at) -> std::optional<Interval> {
    std::string seek = prefix;
    PutBE(seek, static_cast<uint64_t>(end_from), kEndBytes);
    std::optional<Interval> first;
    (void)ScanDay(view, day, prefix, seek, [&](const EntryHold* holds, size_t n) {
      // Past the first found, kEntrySpanMs on (see the scan above).
      if (first && holds[n - 1].end > ToMillis(first->end) + kEntrySpanMs) return false;
      for (size_t i = 0; i < n; ++i) {
        const EntryHold& h = holds[i];
        if (h.end < end_from || !(h.customer == customer)) continue;
        if (!first || h.end < ToMillis(first->end)) {
          first = Interval{where, customer, FromMillis(h.start), FromMillis(h.end), h.flags};
        }
      }
      return true;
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
  // file and still pending: moved while this lookup read, or a crash between moving
  // pieces and forgetting them) counts once.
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

  Watched(view, from, to, now, out);
  return out;
}

core::Result<Found> Store::FindAddress(const core::IPAddr& addr, uint8_t proto, core::Time from, core::Time to,
                                       core::Time now) {
  Found out;
  const int64_t from_ms = ToMillis(from), to_ms = ToMillis(to);
  std::string base;
  PutAddr(base, addr);
  base.push_back(static_cast<char>(proto));
  const View view = LookupView(now);
  for (int64_t d = DayOf(from); d <= DayOf(to); ++d) {
    auto h = view.days->find(d);
    if (h == view.days->end()) continue;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), h->second.get()));
    // One seek per port that has holds that day: to its first hold that can reach
    // the window.
    EachWithEntries(it.get(), base, 0x10000, from_ms, [&](uint32_t port, const std::string& own) {
      std::optional<int64_t> until;
      for (; it->Valid() && it->key().starts_with(own); it->Next()) {
        EntryHold holds[kMaxEntryHolds];
        const size_t n = DecodeHolds(it->key(), it->value(), own.size(), holds);
        if (n == 0) continue;  // does not decode: passed over
        const bool more = OverlappingHolds(holds, n, from_ms, to_ms, until, [&](const EntryHold& h) {
          out.intervals.push_back(Interval{PortKey{addr.To16(), proto, static_cast<uint16_t>(port)}, h.customer,
                                           FromMillis(h.start), FromMillis(h.end), h.flags});
        });
        if (!more) break;
      }
    });
    if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
    // The blocks' entries: one seek per block with entries that day, read up to
    // kBlockHoldMs past the window.
    std::string blocks(1, kBlockRegion);
    blocks.append(base);
    const int64_t until_end = to_ms + kBlockHoldMs + kEntrySpanMs;
    EachWithEntries(it.get(), blocks, 0x10000 / kBlockPorts, from_ms, [&](uint32_t, const std::string& own) {
      for (; it->Valid() && it->key().starts_with(own); it->Next()) {
        EntryHold holds[kMaxEntryHolds];
        int64_t key_end = 0;
        const size_t n = DecodeBlockHolds(it->key(), it->value(), own.size(), key_end, holds);
        if (n == 0) continue;  // does not decode: passed over
        if (key_end > until_end) break;
        for (size_t i = 0; i < n; ++i) {
          const EntryHold& h = holds[i];
          if (h.end < from_ms || h.start > to_ms) continue;
          out.intervals.push_back(Interval{PortKey{addr.To16(), proto, h.port}, h.customer, FromMillis(h.start),
                                           FromMillis(h.end), h.flags});
        }
      }
    });
    if (!it->status().ok()) return FromStatus(it->status(), "reading the journal");
    const size_t plen = base.size() + 2;
    PendingPieces::Scan(view.pending, d, base, base, [&](std::string_view k, std::string_view v) {
      EntryHold holds[kMaxEntryHolds];
      const size_t n = k.size() < plen ? 0
                                       : DecodeHolds(rocksdb::Slice(k.data(), k.size()),
                                                     rocksdb::Slice(v.data(), v.size()), plen, holds);
      const auto port = n ? static_cast<uint16_t>(GetBE(k.data() + base.size(), 2)) : uint16_t{0};
      for (size_t i = 0; i < n; ++i) {
        const EntryHold& h = holds[i];
        if (h.end < from_ms || h.start > to_ms) continue;
        out.intervals.push_back(
            Interval{PortKey{addr.To16(), proto, port}, h.customer, FromMillis(h.start), FromMillis(h.end), h.flags});
      }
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
  Watched(view, from, to, now, out);
  return out;
}

void Store::Watched(const View& view, core::Time from, core::Time to, core::Time now, Found& out) {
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
  out.outside_retention = from < DayStart(view.kept_from);
}

}  // namespace portwarden::journal
