// The listener's dump task: one per connection. It dumps the table and feeds it
// through the event queue between a begin and an end marker, then waits for a resync
// request (events lost) or the periodic resync interval, and dumps again. The begin
// marker is queued at a quiet moment of the subscription, before the dump request.
#include <algorithm>

#include "conntrack/listener.h"
#include "core/mutex.h"
#include "core/thread_name.h"
#include "metrics/collector.h"

namespace portwarden::conntrack {
namespace {

// Loss-triggered resyncs are spaced by at least this, and by at least twice the last
// dump's own time, so sustained overload becomes periodic reconciliation.
constexpr core::Duration kMinResyncSpacing = std::chrono::seconds(1);

}  // namespace

void Listener::startDumps(std::shared_ptr<ConntrackConn> conn) {
  stopDumps();
  {
    core::LockGuard cut(cutMu_);
    subscriptionIdle_ = false;
    cutWanted_ = 0;
  }
  core::LockGuard lock(dumpMu_);
  resyncWanted_.store(false);
  dumper_ = std::jthread([this, conn = std::move(conn)](std::stop_token stop) {
    core::NameThisThread("pw-dump");
    runDumps(conn, stop);
  });
}

void Listener::stopDumps() {
  std::jthread t;
  {
    core::LockGuard lock(dumpMu_);
    t = std::move(dumper_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Listener::requestResync() {
  if (resyncWanted_.exchange(true)) return;
  core::LockGuard lock(dumpMu_);
  dumpCv_.notify_all();
}

void Listener::runDumps(const std::shared_ptr<ConntrackConn>& conn, std::stop_token stop) {
  for (bool initial = true;; initial = false) {
    const auto started = core::SteadyClock::now();
    performDump(*conn, initial, stop);
    if (stop.stop_requested()) return;
    const core::Duration took = core::SteadyClock::now() - started;
    const core::Duration spacing = std::max<core::Duration>(kMinResyncSpacing, 2 * took);
    core::LockGuard lock(dumpMu_);
    auto wanted = [this] { return resyncWanted_.load(); };
    if (config_.ResyncInterval > core::Duration::zero()) {
      dumpCv_.wait_for(dumpMu_, stop, config_.ResyncInterval, wanted);
    } else {
      dumpCv_.wait(dumpMu_, stop, wanted);
    }
    if (stop.stop_requested()) return;
    // A loss-triggered resync waits out the spacing (a stop still ends it).
    if (resyncWanted_.load()) {
      dumpCv_.wait_for(dumpMu_, stop, started + spacing - core::SteadyClock::now(), [] { return false; });
      if (stop.stop_requested()) return;
    }
    resyncWanted_.store(false);
  }
}

// Queues the begin marker of dump `gen` at a quiet moment of the subscription: by
// this task when the subscription sleeps on an empty socket now (cutMu_ keeps it from
// reading while the marker goes in), or by the subscription itself at its next quiet
// moment. Nobody waits for room while holding cutMu_: a full queue is retried. False
// when stopped first. A subscription that never gets quiet (refused, or overloaded
// without pause) never lets a dump begin: what it loses is repaired once it can.
bool Listener::placeBeginMarker(uint64_t gen, const std::stop_token& stop) {
  const QueueItem begin{Event{}, gen, ItemKind::kDumpBegin};
  core::LockGuard lock(cutMu_);
  cutWanted_ = gen;
  while (cutPlaced_ != gen) {
    if (stop.stop_requested() || doneCtx_.Done()) {
      cutWanted_ = 0;
      return false;
    }
    if (subscriptionIdle_ && queue_.TryPush(begin)) {
      cutPlaced_ = gen;
      break;
    }
    cutCv_.wait_for(cutMu_, stop, std::chrono::milliseconds(1), [&] {
      cutMu_.AssertHeld();
      return cutPlaced_ == gen;
    });
  }
  cutWanted_ = 0;
  return true;
}

void Listener::onSubscriptionIdle(bool idle) {
  core::LockGuard lock(cutMu_);
  subscriptionIdle_ = idle;
  if (!idle || cutWanted_ == 0) return;
  if (queue_.TryPush(QueueItem{Event{}, cutWanted_, ItemKind::kDumpBegin})) {
    cutPlaced_ = cutWanted_;
    cutWanted_ = 0;
    cutCv_.notify_all();
  }
}

void Listener::performDump(ConntrackConn& conn, bool initial, const std::stop_token& stop) {
  const uint64_t gen = dumpGeneration_.fetch_add(1) + 1;
  auto push = [&](const QueueItem& item) { return queue_.PushWait(item, stop); };
  if (!placeBeginMarker(gen, stop)) {
    abandonedDump_.store(gen);
    return;
  }
  logger_->Info(initial ? "Performing initial conntrack dump" : "Resyncing with the conntrack table");
  uint64_t flows = 0;
  core::Error err = conn.Dump(
      [&](const KernelFlow& f) {
        ++flows;
        auto e = flowToEvent(EventType::kNew, &f);
        // Waits for room: the dump reads its own socket, so waiting loses nothing.
        if (e) push(QueueItem{*e, gen, ItemKind::kDumped});
      },
      stop);
  if (stop.stop_requested()) {
    // Cut short with its connection: the processing task discards what it delivered.
    abandonedDump_.store(gen);
    queue_.Wake();
    return;
  }
  if (err) {
    logger_->Error("Failed to dump conntrack table: " + err.message());
    if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("dump");
    if (!push(QueueItem{Event{}, gen, ItemKind::kDumpFailed})) abandonedDump_.store(gen);
    return;
  }
  if (!push(QueueItem{Event{}, gen, ItemKind::kDumpEnd})) {
    abandonedDump_.store(gen);
    return;
  }
  const std::string count = std::to_string(flows);
  logger_->Info(initial ? "Initial dump complete: " + count + " flows" : "Resync dump complete: " + count + " flows");
}

}  // namespace portwarden::conntrack
