#include "conntrack/dump.h"

#include <algorithm>

#include "conntrack/flow_event.h"
#include "core/mutex.h"
#include "core/thread_name.h"
#include "metrics/collector.h"

namespace portwarden::conntrack {
namespace {

// Loss-triggered resyncs are spaced by at least this, and by at least twice the last
// dump's own time, so sustained overload becomes periodic reconciliation.
constexpr core::Duration kMinResyncSpacing = std::chrono::seconds(1);

}  // namespace

Dumper::Dumper(const ListenerConfig& config, ItemQueue& queue, core::Logger& logger)
    : resync_interval_(config.resync_interval), metrics_(config.metrics_collector), queue_(queue), logger_(logger) {}

Dumper::~Dumper() { Stop(); }

void Dumper::Start(std::shared_ptr<ConntrackConn> conn) {
  Stop();
  {
    core::LockGuard cut(cut_mu_);
    subscription_idle_ = false;
    cut_wanted_ = 0;
  }
  core::LockGuard lock(dump_mu_);
  resync_wanted_.store(false);
  dumper_ = std::jthread([this, conn = std::move(conn)](std::stop_token stop) {
    core::NameThisThread("pw-dump");
    Run(conn, stop);
  });
}

void Dumper::Stop() {
  std::jthread t;
  {
    core::LockGuard lock(dump_mu_);
    t = std::move(dumper_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Dumper::RequestResync() {
  if (resync_wanted_.exchange(true)) return;
  core::LockGuard lock(dump_mu_);
  dump_cv_.notify_all();
}

void Dumper::Run(const std::shared_ptr<ConntrackConn>& conn, std::stop_token stop) {
  for (bool initial = true;; initial = false) {
    const auto started = core::SteadyClock::now();
    PerformDump(*conn, initial, stop);
    if (stop.stop_requested()) return;
    const core::Duration took = core::SteadyClock::now() - started;
    const core::Duration spacing = std::max<core::Duration>(kMinResyncSpacing, 2 * took);
    core::LockGuard lock(dump_mu_);
    auto wanted = [this] { return resync_wanted_.load(); };
    if (resync_interval_ > core::Duration::zero()) {
      dump_cv_.wait_for(dump_mu_, stop, resync_interval_, wanted);
    } else {
      dump_cv_.wait(dump_mu_, stop, wanted);
    }
    if (stop.stop_requested()) return;
    // A loss-triggered resync waits out the spacing (a stop still ends it).
    if (resync_wanted_.load()) {
      dump_cv_.wait_for(dump_mu_, stop, started + spacing - core::SteadyClock::now(), [] { return false; });
      if (stop.stop_requested()) return;
    }
    resync_wanted_.store(false);
  }
}

// Queues the begin marker of dump `gen` at a quiet moment of the subscription: by
// this task when the subscription sleeps on an empty socket now (cut_mu_ keeps it from
// reading while the marker goes in), or by the subscription itself at its next quiet
// moment. Nobody waits for room while holding cut_mu_: a full queue is retried. False
// when stopped first. A subscription that never gets quiet (refused, or overloaded
// without pause) never lets a dump begin: what it loses is repaired once it can.
bool Dumper::PlaceBeginMarker(uint64_t gen, const std::stop_token& stop) {
  const QueueItem begin{Event{}, gen, ItemKind::kDumpBegin};
  core::LockGuard lock(cut_mu_);
  cut_wanted_ = gen;
  while (cut_placed_ != gen) {
    if (stop.stop_requested()) {
      cut_wanted_ = 0;
      return false;
    }
    if (subscription_idle_ && queue_.TryPush(begin)) {
      cut_placed_ = gen;
      break;
    }
    cut_cv_.wait_for(cut_mu_, stop, std::chrono::milliseconds(1), [&] {
      cut_mu_.AssertHeld();
      return cut_placed_ == gen;
    });
  }
  cut_wanted_ = 0;
  return true;
}

void Dumper::OnSubscriptionIdle(bool idle) {
  core::LockGuard lock(cut_mu_);
  subscription_idle_ = idle;
  if (!idle || cut_wanted_ == 0) return;
  if (queue_.TryPush(QueueItem{Event{}, cut_wanted_, ItemKind::kDumpBegin})) {
    cut_placed_ = cut_wanted_;
    cut_wanted_ = 0;
    cut_cv_.notify_all();
  }
}

void Dumper::PerformDump(ConntrackConn& conn, bool initial, const std::stop_token& stop) {
  const uint64_t gen = dump_generation_.fetch_add(1) + 1;
  auto push = [&](const QueueItem& item) { return queue_.PushWait(item, stop); };
  if (!PlaceBeginMarker(gen, stop)) {
    abandoned_dump_.store(gen);
    return;
  }
  logger_.Info(initial ? "Performing initial conntrack dump" : "Resyncing with the conntrack table");
  uint64_t flows = 0;
  core::Error err = conn.Dump(
      [&](const KernelFlow& f) {
        ++flows;
        auto e = FlowToEvent(EventType::kNew, &f);
        // Waits for room: the dump reads its own socket, so waiting loses nothing.
        if (e) push(QueueItem{*e, gen, ItemKind::kDumped});
      },
      stop);
  if (stop.stop_requested()) {
    // Cut short with its connection: the processing task discards what it delivered.
    abandoned_dump_.store(gen);
    queue_.Wake();
    return;
  }
  if (err) {
    logger_.Error("Failed to dump conntrack table: " + err.message());
    if (metrics_) metrics_->RecordNetlinkError("dump");
    if (!push(QueueItem{Event{}, gen, ItemKind::kDumpFailed})) abandoned_dump_.store(gen);
    return;
  }
  if (!push(QueueItem{Event{}, gen, ItemKind::kDumpEnd})) {
    abandoned_dump_.store(gen);
    return;
  }
  const std::string count = std::to_string(flows);
  logger_.Info(initial ? "Initial dump complete: " + count + " flows" : "Resync dump complete: " + count + " flows");
}

}  // namespace portwarden::conntrack
