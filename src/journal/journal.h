#pragma once
// The port-holding journal: who held a public address, protocol and port, and when.
// Off unless configured. Fed from the accounting's flow task (FlowBegan, FlowEnded,
// Untrusted), which only appends a note (no lock for a flow); a task of its own
// applies the notes to the holds in memory and writes what changed to the store once
// per sync interval (one synced write), records that the daemon was alive, notices the wall clock stepping, and
// applies retention. Lookups read the store and the holds open now.
//
//   auto j = Journal::Open(options);      // closes what a crashed run left open
//   j->Start();                           // the writer task
//   j->FlowBegan(...); j->FlowEnded(...); // from the flow task
//   j->Lookup(where, t, tolerance);       // from any thread
//   j->Close();                           // open holds end, estimated; last write

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "journal/holdings.h"
#include "journal/ipfix.h"
#include "journal/maps.h"
#include "journal/note_queue.h"
#include "journal/store.h"

namespace portwarden::journal {

struct Options {
  StoreOptions store;
  core::Duration sync_interval = std::chrono::seconds(1);
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Logger* logger = nullptr;
  std::string ipfix_collector;  // "host:port": holds also as IPFIX NAT events (ipfix.h)
};

// A lookup's answer. Verdicts: "unique" (one customer held the port), "ambiguous"
// (more than one), "none" (nobody, and the journal was watching), "gap" (nobody seen,
// but the journal was not watching all of the window), "outside retention".
struct Answer {
  std::string verdict;
  std::vector<Interval> intervals;  // end zero: still held
  std::vector<Gap> gaps;
};

class Journal {
 public:
  static core::Result<std::unique_ptr<Journal>> Open(const Options& options);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The flow task's reports; see Holdings. `where` in any address form. From one
  // thread at a time (each after the last one's reports). FlowBegan returns the
  // flow's tag (below kMaxTag; 0 when the port is none, or when kMaxTag - 1 flows are
  // open at once), to be handed to its FlowEnded: the writer then finds the flow by
  // it rather than by `flow`.
  static constexpr uint32_t kMaxTag = 1u << 24;
  uint32_t FlowBegan(uint64_t flow, const PortKey& where, const core::IPAddr& customer, core::Time now, bool seen_late);
  void FlowEnded(uint64_t flow, uint32_t tag, core::Time now, bool seen_late);
  // What was seen between `from` and `to` cannot be trusted to be complete (events
  // were lost and the table was being compared).
  void Untrusted(core::Time from, core::Time to, std::string reason);

  // With a deterministic NAT: a poll at `now` found `maps` in force (the journal keeps
  // their history instead of holds, see maps.h), or could not read them (the time
  // until the next successful poll is a gap, "mappings not read").
  void MapsSeen(const std::vector<DetMap>& maps, core::Time now);
  void MapsUnread(core::Time now);

  void Start();
  // One round of the writer: hand the changes to the store, and apply retention when
  // its time has come. The writer task calls it every sync interval; tests drive it.
  void Tick();
  // Ends the writer and every open hold (end estimated), writes, closes the store.
  core::Error Close();

  // Who held `where` within `tolerance` of `t`.
  core::Result<Answer> Lookup(const PortKey& where, core::Time t, core::Duration tolerance);

  // Who held any port of `addr` (`proto`) within `tolerance` of `t`: the answer's
  // intervals are every such hold, its verdict as for one port.
  core::Result<Answer> LookupAddress(const core::IPAddr& addr, uint8_t proto, core::Time t, core::Duration tolerance);

  // Figures for the metrics and the status.
  uint64_t Bytes() { return store_->Bytes(); }
  size_t OpenHolds();

 private:
  explicit Journal(const Options& options, std::unique_ptr<Store> store);
  // Hands the changes to the store; false when the write failed (logged).
  bool Flush(core::Time now);
  // Gaps not written yet, and the one still going on.
  std::vector<Gap> PendingGapsLocked(core::Time now) PW_REQUIRES(mu_);
  // Applies the event path's notes to the holds.
  void ApplyNotesLocked() PW_REQUIRES(mu_);
  // How many notes wait to be applied.
  size_t PendingNotes();

  const Options options_;
  const core::Clock* clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<IpfixExporter> ipfix_;  // the writer's own (and Close's, after it)
  uint64_t ipfix_dropped_logged_ = 0;     // the count in the last report
  bool ipfix_warned_ = false;
  core::SteadyClock::time_point ipfix_warned_at_{};
  core::Time run_start_{};

  // Lock order: tick_mu_, mu_, gaps_mu_. The event path takes no lock for a flow: it
  // appends a note to notes_, and the holds are updated from the notes by the writer
  // (every sync interval, and whenever many have gathered) and before each lookup,
  // many at a time, which lets their table memory be fetched ahead instead of waited
  // for flow by flow. notes_ is taken from only under mu_.
  core::Mutex mu_ PW_ACQUIRED_BEFORE(gaps_mu_);
  NoteQueue notes_;
  // The flow task's: tags of ended flows, the last freed reused first (its slot is
  // the likeliest still in the cache), and the next never used.
  std::vector<uint32_t> free_tags_;
  uint32_t next_tag_ = 1;
  core::Mutex gaps_mu_;
  std::vector<Gap> noted_gaps_ PW_GUARDED_BY(gaps_mu_);
  Holdings holdings_ PW_GUARDED_BY(mu_);
  int writes_since_snapshot_ PW_GUARDED_BY(mu_) = 0;
  std::vector<Gap> gaps_ PW_GUARDED_BY(mu_);
  MapHistory maps_ PW_GUARDED_BY(mu_);
  core::Time maps_read_ PW_GUARDED_BY(mu_){};                         // the last successful poll (or the run's start)
  core::Time maps_unread_since_ PW_GUARDED_BY(mu_){};                 // zero while polls succeed
  std::shared_ptr<const Store::Batch> in_flight_ PW_GUARDED_BY(mu_);  // being written
  bool closed_ PW_GUARDED_BY(mu_) = false;

  // The writer's own: the clocks at its last round (a step of the wall clock against
  // the monotonic one is a gap), and when retention last ran.
  core::Mutex tick_mu_;
  core::Time last_wall_ PW_GUARDED_BY(tick_mu_){};
  core::SteadyClock::time_point last_mono_ PW_GUARDED_BY(tick_mu_){};
  core::Time last_expire_ PW_GUARDED_BY(tick_mu_){};
  bool write_failing_ PW_GUARDED_BY(tick_mu_) = false;

  core::CancelFunc cancel_;
  std::jthread writer_;
  std::jthread compactor_;  // compacts finished days (Store::CompactFinishedDays)
};

}  // namespace portwarden::journal
