#pragma once
// The listener's dump task: one per connection. It dumps the kernel's table on a
// socket of its own and feeds it through the queue between a begin and an end marker,
// so the pipeline reconciles with it in stream order; then it waits for a resync
// request (events lost) or the periodic resync interval, and dumps again. A dumped
// flow is never dropped (the task waits for room). Loss-triggered resyncs are spaced,
// so sustained overload becomes periodic reconciliation.
//
// The cut: the begin marker is placed at a quiet moment of the subscription (its
// socket empty), before the dump is asked for, so every event queued before the marker
// happened before the dump began and every event after it happened after, however far
// the subscription lags. The subscription reports its quiet moments
// (OnSubscriptionIdle) and places a waiting marker itself when it gets quiet first.
// A dump cut short (its connection stopped) raises the `abandoned` watermark, and the
// pipeline discards what it delivered.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "conntrack/conn.h"
#include "conntrack/event_source.h"
#include "conntrack/pipeline.h"
#include "core/logger.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

class Dumper {
 public:
  // `queue` must outlive the dumper; `config` gives the resync interval and metrics.
  Dumper(const ListenerConfig& config, ItemQueue& queue, core::Logger& logger);
  ~Dumper();
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // Starts the dump task of a new connection (stopping the previous one), which dumps
  // at once.
  void Start(std::shared_ptr<ConntrackConn> conn);
  // Stops the task and waits for it; a dump in progress is abandoned.
  void Stop();
  // Asks for a dump soon (events were lost).
  void RequestResync();
  // From the subscription: its socket is empty and it sleeps (true), or it reads again.
  void OnSubscriptionIdle(bool idle);
  // Dumps up to this generation were cut short.
  const std::atomic<uint64_t>& abandoned() const { return abandoned_dump_; }

 private:
  void Run(const std::shared_ptr<ConntrackConn>& conn, std::stop_token stop);
  void PerformDump(ConntrackConn& conn, bool initial, const std::stop_token& stop);
  bool PlaceBeginMarker(uint64_t gen, const std::stop_token& stop);

  const core::Duration resync_interval_;
  metrics::Collector* const metrics_;
  ItemQueue& queue_;
  core::Logger& logger_;

  // The task of the current connection. dump_mu_ guards the thread handle and the
  // condition; it is never held while joining.
  core::Mutex dump_mu_;
  std::condition_variable_any dump_cv_;
  std::jthread dumper_ PW_GUARDED_BY(dump_mu_);
  std::atomic<bool> resync_wanted_{false};
  // Where a dump's begin marker goes: cut_mu_ guards the three fields below and is
  // held while a marker is queued, so the subscription cannot read meanwhile.
  core::Mutex cut_mu_;
  std::condition_variable_any cut_cv_;
  bool subscription_idle_ PW_GUARDED_BY(cut_mu_) = false;  // its socket is empty and it sleeps
  uint64_t cut_wanted_ PW_GUARDED_BY(cut_mu_) = 0;         // a dump waiting for the next quiet moment
  uint64_t cut_placed_ PW_GUARDED_BY(cut_mu_) = 0;         // the last dump whose marker is queued
  std::atomic<uint64_t> dump_generation_{0};
  std::atomic<uint64_t> abandoned_dump_{0};
};

}  // namespace portwarden::conntrack
