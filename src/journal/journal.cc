#include "journal/journal.h"

#include <algorithm>
#include <set>

#include "core/thread_name.h"

namespace portwarden::journal {
namespace {

// A wall clock that moved this much more or less than the monotonic one stepped.
constexpr core::Duration kStepTolerance = std::chrono::seconds(2);
// The writer looks at the event path's notes this often, and applies them once this
// many have gathered (and at every write): the holds' tables cost less per note in
// fewer, larger batches (measured at 20,000 flows a second: a fifth less of the
// writer's CPU than applying every 100 ms), while a lookup, which applies what has
// gathered first, never waits for more than this many, nor memory holds more.
constexpr core::Duration kApplyEvery = std::chrono::milliseconds(100);
constexpr size_t kApplyBatch = 32768;
// Every hold open is remembered anew every this many writes.
constexpr int kSnapshotEvery = 60;
// Retention is applied this often (so a day past it goes within a minute of midnight).
constexpr core::Duration kExpireEvery = std::chrono::seconds(30);
// Finished days are looked for this often by the compacting task.
constexpr core::Duration kCompactEvery = std::chrono::minutes(1);
// Messages a collector did not take are reported at most this often.
constexpr core::Duration kIpfixWarnEvery = std::chrono::minutes(1);

// Everything that enters or questions the holdings uses the 16-byte address form; otherwise one
// address in two forms would not compare equal.
PortKey Normal(const PortKey& k) { return PortKey{k.addr.To16(), k.proto, k.port}; }

}  // namespace

core::Result<std::unique_ptr<Journal>> Journal::Open(const Options& options) {
  StoreOptions so = options.store;
  if (!so.logger) so.logger = options.logger;
  auto store = Store::Open(so);
  if (!store.ok()) return store.error();
  std::unique_ptr<Journal> j(new Journal(options, std::move(*store)));
  if (!options.ipfix_collector.empty()) {
    auto exporter = IpfixExporter::Open(options.ipfix_collector);
    if (!exporter.ok()) return exporter.error();
    j->ipfix_ = std::move(*exporter);
  }
  j->run_start_ = j->clock_->Now();
  if (auto err = j->store_->BeginRun(j->run_start_)) return core::Error::Wrap("starting the journal", err);
  auto maps = j->store_->LoadMaps();
  if (!maps.ok()) return core::Error::Wrap("starting the journal", maps.error());
  {
    core::LockGuard lock(j->mu_);
    j->maps_.Load(std::move(*maps));
    // Stands in for a last read of the mappings until MapsSeen is first called.
    j->maps_read_ = j->run_start_;
  }
  core::LockGuard lock(j->tick_mu_);
  // The pair Tick compares against. It must be set before the first Tick, which would otherwise
  // measure from zero and take the difference for a clock step.
  j->last_wall_ = j->run_start_;
  j->last_mono_ = j->clock_->Monotonic();
  return j;
}

Journal::Journal(const Options& options, std::unique_ptr<Store> store)
    : options_(options), clock_(options.clock ? options.clock : &core::SystemClock()), store_(std::move(store)) {}

Journal::~Journal() { (void)Close(); }

uint32_t Journal::FlowBegan(uint64_t flow, const PortKey& where, const core::IPAddr& customer, core::Time now,
                            bool seen_late) {
  if (where.port == 0 || where.addr.empty()) return 0;
  uint32_t tag = 0;
  if (!free_tags_.empty()) {
    tag = free_tags_.back();
    free_tags_.pop_back();
  } else if (next_tag_ < kMaxTag) {
    tag = next_tag_++;
  }
  notes_.PushMade([&](FlowNote& n) {
    n.flow = flow;
    n.tag = tag;
    n.where.addr = where.addr.To16();
    n.where.proto = where.proto;
    n.where.port = where.port;
    n.customer = customer.Unmap();
    n.at = now;
    n.seen_late = seen_late;
  });
  return tag;
}

void Journal::FlowEnded(uint64_t flow, uint32_t tag, core::Time now, bool seen_late) {
  notes_.PushMade([&](FlowNote& n) {
    n.flow = flow;
    n.tag = tag;
    n.at = now;
    n.end = true;
    n.seen_late = seen_late;
  });
  // Free for the next flow once its end is queued: the writer applies this end first.
  if (tag != 0) free_tags_.push_back(tag);
}

void Journal::Untrusted(core::Time from, core::Time to, std::string reason) {
  core::LockGuard lock(gaps_mu_);
  noted_gaps_.push_back(Gap{from, to, std::move(reason)});
}

void Journal::ApplyNotesLocked() {
  {
    core::LockGuard lock(gaps_mu_);
    for (Gap& g : noted_gaps_) gaps_.push_back(std::move(g));
    noted_gaps_.clear();
  }
  // The lambda runs within Take, here, under mu_ (which the analysis cannot follow).
  notes_.Take([this](std::span<const FlowNote> run) PW_NO_THREAD_SAFETY_ANALYSIS { holdings_.Apply(run); });
}

void Journal::MapsSeen(const std::vector<DetMap>& maps, core::Time now) {
  core::LockGuard lock(mu_);
  if (!core::IsZero(maps_unread_since_)) {
    gaps_.push_back(Gap{maps_unread_since_, now, "mappings not read"});
    maps_unread_since_ = core::Time{};
  }
  // Takes the time of the previous read, so it must come before maps_read_ moves on.
  maps_.Seen(maps, maps_read_, now);
  maps_read_ = now;
}

void Journal::MapsUnread(core::Time now) {
  core::LockGuard lock(mu_);
  // Only the first failed read sets the start, and it reaches back to the last good one. Read at 0
  // s, failures at 30 and 60 s, read again at 90 s: MapsSeen records a gap from 0 to 90 s. The
  // minimum covers a clock that was set back.
  if (core::IsZero(maps_unread_since_)) maps_unread_since_ = std::min(maps_read_, now);
}

size_t Journal::PendingNotes() { return notes_.Waiting(); }

size_t Journal::OpenHolds() {
  core::LockGuard lock(mu_);
  // Counts events still waiting in the list too.
  ApplyNotesLocked();
  return holdings_.open_holds();
}

void Journal::Start() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  writer_ = std::jthread([this, ctx = ctx](std::stop_token) {
    core::NameThisThread("pw-journal");
    // Notes are looked at every step, so they never pile up for a long sync interval.
    const core::Duration step = std::min(options_.sync_interval, kApplyEvery);
    auto next_write = clock_->Monotonic() + options_.sync_interval;
    while (!clock_->Sleep(ctx, step)) {
      if (clock_->Monotonic() >= next_write) {
        next_write = clock_->Monotonic() + options_.sync_interval;
        Tick();
      } else if (PendingNotes() >= kApplyBatch) {
        core::LockGuard lock(mu_);
        ApplyNotesLocked();
      }
    }
  });
  // Apart from the writer: a finished day takes minutes to compact.
  compactor_ = std::jthread([this, ctx = ctx](std::stop_token) {
    core::NameThisThread("pw-jcompact");
    bool failing = false;
    do {
      auto compacted = store_->CompactFinishedDays(clock_->Now());
      if (!compacted.ok()) {
        if (!failing && options_.logger) {
          options_.logger->Error("Journal compaction failed", {core::ErrorField(compacted.error())});
        }
        failing = true;
        continue;
      }
      failing = false;
      if (*compacted > 0 && options_.logger) options_.logger->Info("Journal days compacted", {{"days", *compacted}});
    } while (!clock_->Sleep(ctx, kCompactEvery));
  });
}

bool Journal::Flush(core::Time now) {
  auto batch = std::make_shared<Store::Batch>();
  Store::Batch& b = *batch;
  Holdings::Changes c;
  std::vector<MapSpan> maps_begun, maps_ended;
  {
    core::LockGuard lock(mu_);
    ApplyNotesLocked();
    c = holdings_.TakeRaw();
    // Until the store has them, a lookup finds the holds that ended here in the batch:
    // handed over in the same moment as they leave the holdings, or a lookup in
    // between would find them nowhere. Lookups read only its `closed`.
    b.closed = std::move(c.closed);
    in_flight_ = batch;
    // Now and then every open hold, so that what is remembered does not pile up.
    if (++writes_since_snapshot_ >= kSnapshotEvery) {
      writes_since_snapshot_ = 0;
      b.open_now = holdings_.OpenNow();
    }
    b.gaps.swap(gaps_);
    b.maps = maps_.TakeChanged(&maps_begun, &maps_ended);
  }
  if (ipfix_) {
    ipfix_->Send(c.opened, b.closed, now);
    if (!maps_begun.empty() || !maps_ended.empty()) {
      for (const DetMap& m : ipfix_->SendBlocks(maps_begun, maps_ended, now)) {
        if (options_.logger) {
          options_.logger->Warn(
              "Journal: det44 mapping too large to export its port blocks",
              {{"mapping", m.String()}, {"max_inside_addresses", std::to_string(kMaxBlocksPerMapping)}});
        }
      }
    }
    // While the collector is down every write loses messages: said when it starts,
    // then once a minute with the running count.
    const auto mono = clock_->Monotonic();
    if (ipfix_->dropped_messages() > ipfix_dropped_logged_ &&
        (!ipfix_warned_ || mono - ipfix_warned_at_ >= kIpfixWarnEvery)) {
      if (options_.logger) {
        options_.logger->Warn("IPFIX messages not sent",
                              {{"collector", options_.ipfix_collector},
                               {"dropped_messages", std::to_string(ipfix_->dropped_messages())}});
      }
      ipfix_dropped_logged_ = ipfix_->dropped_messages();
      ipfix_warned_ = true;
      ipfix_warned_at_ = mono;
    }
  }
  Holdings::Settle(c);
  b.opened = std::move(c.opened);
  // Written after the openings: a hold begun and shared in one batch ends up shared.
  b.opened.insert(b.opened.end(), c.reshared.begin(), c.reshared.end());
  b.run_start = run_start_;
  b.alive = now;
  core::Error err = store_->Write(b);
  {
    core::LockGuard lock(mu_);
    in_flight_.reset();
  }
  core::LockGuard lock(tick_mu_);
  if (err) {
    // What could not be written is lost; the next write that succeeds says so.
    if (!write_failing_ && options_.logger) options_.logger->Error("Journal write failed", {core::ErrorField(err)});
    write_failing_ = true;
    return false;
  }
  if (write_failing_ && options_.logger) options_.logger->Info("Journal writes succeed again");
  write_failing_ = false;
  return true;
}

void Journal::Tick() {
  const core::Time now = clock_->Now();
  const core::SteadyClock::time_point mono = clock_->Monotonic();
  bool expire = false;
  {
    // Ends before Flush is called, as Flush takes tick_mu_ itself.
    core::LockGuard lock(tick_mu_);
    const core::Duration wall = now - last_wall_, steady = mono - last_mono_;
    // If the wall clock moved 5 s while the monotonic one moved 1 s, the 4 s between them exceed
    // the tolerance. Both directions are tested, and the gap's ends are put in order because the
    // clock may have gone back.
    if (wall - steady > kStepTolerance || steady - wall > kStepTolerance) {
      // Times recorded around the step are not comparable with each other.
      core::LockGuard held(mu_);
      gaps_.push_back(Gap{std::min(last_wall_, now), std::max(last_wall_, now), "clock stepped"});
    }
    last_wall_ = now;
    last_mono_ = mono;
    // The second test is for a clock set back: without it retention would wait until the wall
    // clock had caught up with last_expire_.
    if (now - last_expire_ >= kExpireEvery || now < last_expire_) {
      last_expire_ = now;
      expire = true;
    }
  }
  (void)Flush(now);
  if (!expire) return;
  // Runs even when the Flush above failed, since its result is ignored.
  auto dropped = store_->Expire(now);
  if (!dropped.ok()) {
    if (options_.logger) options_.logger->Error("Journal retention failed", {core::ErrorField(dropped.error())});
  } else {
    if (*dropped > 0 && options_.logger) options_.logger->Info("Journal days dropped", {{"days", *dropped}});
    const core::Time kept_from = store_->KeptFrom(now);
    core::LockGuard lock(mu_);
    // Reached only when the store has expired its days, so memory does not drop mappings ahead of
    // it.
    maps_.Forget(kept_from);
  }
}

core::Error Journal::Close() {
  {
    core::LockGuard lock(mu_);
    // A second call, such as the destructor's after an explicit Close, returns success at once and
    // does not wait for a first one still at work.
    if (closed_) return core::Error();
    closed_ = true;
  }
  // Comes before the joins, since a compaction under way could hold up the second one for minutes.
  store_->StopCompacting();
  // Empty when Start was never called; the threads are then not joinable either, and the last
  // write below still takes place.
  if (cancel_) cancel_();
  if (writer_.joinable()) writer_.join();
  if (compactor_.joinable()) compactor_.join();
  const core::Time now = clock_->Now();
  {
    core::LockGuard lock(mu_);
    // Must come before CloseAll: a flow whose end is still waiting gets its own end time that way,
    // not an estimated one at `now`.
    ApplyNotesLocked();
    holdings_.CloseAll(now);
    maps_.CloseAll(now);
    if (!core::IsZero(maps_unread_since_)) gaps_.push_back(Gap{maps_unread_since_, now, "mappings not read"});
  }
  if (!Flush(now)) return core::Error::New("the journal's last write failed");
  return core::Error();
}

namespace {

// Holds from memory added to those from the store unless already there, and gaps not
// written yet; the verdict.
Answer Combine(Found found, std::vector<Interval> recent, std::vector<Gap> pending, core::Time from, core::Time to) {
  Answer a;
  for (Gap& g : pending) {
    // A gap that only touches the window counts as well.
    if (g.start <= to && g.end >= from) found.gaps.push_back(std::move(g));
  }
  a.intervals = std::move(found.intervals);
  for (Interval& iv : recent) {
    // A zero end means still open, so such a hold overlaps as soon as it starts by `to`.
    const bool overlaps = iv.start <= to && (core::IsZero(iv.end) || iv.end >= from);
    const bool stored = std::any_of(a.intervals.begin(), a.intervals.end(), [&](const Interval& s) {
      // Times are compared in milliseconds, so a finer difference between the two copies does not
      // list one hold twice.
      return s.where == iv.where && s.customer == iv.customer && ToMillis(s.start) == ToMillis(iv.start) &&
             ToMillis(s.end) == ToMillis(iv.end);
    });
    if (overlaps && !stored) a.intervals.push_back(iv);
  }
  a.gaps = std::move(found.gaps);
  // The verdict counts customers, not holds: two holds of one customer are still "unique". Gaps
  // sway it only when no hold was found and the time is within retention, but they are returned in
  // every case.
  std::set<std::string> customers;
  for (const Interval& iv : a.intervals) customers.insert(iv.customer.String());
  if (customers.size() == 1) {
    a.verdict = "unique";
  } else if (customers.size() > 1) {
    a.verdict = "ambiguous";
  } else if (found.outside_retention) {
    a.verdict = "outside retention";
  } else {
    a.verdict = a.gaps.empty() ? "none" : "gap";
  }
  return a;
}

}  // namespace

std::vector<Gap> Journal::PendingGapsLocked(core::Time now) {
  // A copy, as the next Flush still has to write gaps_. Mappings unread at this moment appear as a
  // gap up to `now`, though it is not recorded yet. Needs mu_.
  std::vector<Gap> out = gaps_;
  if (!core::IsZero(maps_unread_since_)) out.push_back(Gap{maps_unread_since_, now, "mappings not read"});
  return out;
}

core::Result<Answer> Journal::Lookup(const PortKey& where, core::Time t, core::Duration tolerance) {
  const PortKey k = Normal(where);
  const core::Time from = t - tolerance, to = t + tolerance, now = clock_->Now();
  // Holds open now and holds ended since the last write live only in memory; the
  // batch being written is in memory until the write is done.
  std::vector<Interval> recent;
  std::vector<Gap> pending;
  {
    core::LockGuard lock(mu_);
    ApplyNotesLocked();
    pending = PendingGapsLocked(now);
    // Not limited in time; Combine drops what lies outside the window. The mappings are given the
    // window directly.
    recent = holdings_.At(k);
    auto mapped = maps_.At(k, from, to);
    recent.insert(recent.end(), mapped.begin(), mapped.end());
    if (in_flight_) {
      // The ended holds are enough, as those still open are in the holdings.
      for (const Interval& iv : in_flight_->closed) {
        if (iv.where == k) recent.push_back(iv);
      }
    }
  }
  // Comes after memory has been read. The other way round, a batch whose write finished in between
  // would be missed in both places; this way it is found twice at worst.
  auto found = store_->Find(k, from, to, now);
  if (!found.ok()) return found.error();
  return Combine(std::move(*found), std::move(recent), std::move(pending), from, to);
}

core::Result<Answer> Journal::LookupAddress(const core::IPAddr& addr, uint8_t proto, core::Time t,
                                            core::Duration tolerance) {
  // Follows the same steps as Lookup for all ports of the address, so two customers on two
  // different ports already make the verdict "ambiguous".
  const core::IPAddr a16 = addr.To16();
  const core::Time from = t - tolerance, to = t + tolerance, now = clock_->Now();
  std::vector<Interval> recent;
  std::vector<Gap> pending;
  {
    core::LockGuard lock(mu_);
    ApplyNotesLocked();
    pending = PendingGapsLocked(now);
    recent = holdings_.AtAddress(a16, proto);
    auto mapped = maps_.AtAddress(a16, proto, from, to);
    recent.insert(recent.end(), mapped.begin(), mapped.end());
    if (in_flight_) {
      for (const Interval& iv : in_flight_->closed) {
        if (iv.where.addr == a16 && iv.where.proto == proto) recent.push_back(iv);
      }
    }
  }
  // Asked without mu_, so a slow search on disk holds up neither the writer nor other lookups.
  auto found = store_->FindAddress(a16, proto, from, to, now);
  if (!found.ok()) return found.error();
  return Combine(std::move(*found), std::move(recent), std::move(pending), from, to);
}

}  // namespace portwarden::journal
