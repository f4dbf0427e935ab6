// The listener's processing task: takes queued items in order and hands them to the
// statistics manager, inside two fault boundaries; and the producers' overflow path.
#include <execinfo.h>

#include <cstdlib>

#include "conntrack/listener.h"
#include "core/thread_name.h"
#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::conntrack {
namespace {

std::string StackText() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    if (i) out += "\n";
    out += names[i];
  }
  std::free(names);
  return out;
}

std::string FaultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The classifier's view of an event (the event carries no original source port).
classify::Flow ClassifierFlow(const Event& event) {
  classify::Flow cf;
  cf.protocol = event.flow.protocol;
  cf.src_ip = event.flow.original_source_ip;
  cf.dst_ip = event.flow.original_dest_ip;
  cf.src_port = event.flow.translated_source_port;
  cf.dst_port = event.flow.original_dest_port;
  return cf;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Listener::ProcessEvents(const core::Context& ctx) {
  try {
    // Released before the handler below starts a replacement task.
    core::RoleScope processing(processing_);
    QueueItem item;
    std::stop_callback wake_on_cancel(ctx.token(), [this] { queue_.Wake(); });
    std::stop_callback wake_on_close(done_ctx_.token(), [this] { queue_.Wake(); });
    const auto interrupted = [&] {
      processing_.AssertHeld();  // called in this scope only
      return done_ctx_.Done() || ctx.Done() || (active_dump_ != 0 && active_dump_ <= abandoned_dump_.load());
    };
    for (;;) {
      if (done_ctx_.Done() || ctx.Done()) return;
      if (active_dump_ != 0 && active_dump_ <= abandoned_dump_.load()) {
        // The dump was cut short with its connection: nothing is released on its word.
        if (config_.stats_manager) config_.stats_manager->AbortReconcile();
        active_dump_ = 0;
      }
      if (!queue_.TryPop(item)) {
        // The ticket first, then the last look: a stop or a cut dump signalled in
        // between wakes the wait below instead of being slept through.
        const uint32_t ticket = queue_.Ticket();
        if (!interrupted()) queue_.WaitForEvent(ticket);
        continue;
      }
      if (rate_limiter_ && item.kind == ItemKind::kEvent) {
        auto [both, cancel] = core::Context::WithCancel(ctx);
        std::stop_callback on_close(done_ctx_.token(), cancel);
        if (!rate_limiter_->Wait(both)) return;
      }
      HandleItem(item);
    }
  } catch (...) {
    logger_->Error("Panic in event processing - recovering",
                   {{"panic", FaultText(std::current_exception())}, {"stack", StackText()}});
    if (config_.metrics_collector) config_.metrics_collector->RecordPanic("event_processing");
    if (!done_ctx_.Done() && !ctx.Done()) {
      processors_.Spawn([this, ctx] {
        core::NameThisThread("pw-process");
        ProcessEvents(ctx);
      });
    }
  }
}

void Listener::HandleItem(const QueueItem& item) {
  stats::Manager* m = config_.stats_manager;
  switch (item.kind) {
    case ItemKind::kEvent:
      HandleEventSafe(item.event, false);
      return;
    case ItemKind::kDumpBegin:
      if (item.dump <= abandoned_dump_.load()) return;
      if (m) m->BeginReconcile();
      if (dedup_) dedup_->Reset();
      active_dump_ = item.dump;
      return;
    case ItemKind::kDumped:
      if (item.dump == active_dump_) HandleEventSafe(item.event, true);
      return;
    case ItemKind::kDumpFailed:
      if (item.dump != active_dump_) return;
      if (m) m->AbortReconcile();
      active_dump_ = 0;
      return;
    case ItemKind::kDumpEnd: {
      if (item.dump != active_dump_) return;
      active_dump_ = 0;
      if (!m) return;
      const auto r = m->EndReconcile();
      const bool changed = r.added != 0 || r.released != 0;
      if (changed || logger_->Enabled(core::Level::kDebug)) {
        logger_->Log(changed ? core::Level::kInfo : core::Level::kDebug, "Reconciled with the conntrack table",
                     {{"counted", static_cast<unsigned long long>(r.added)},
                      {"released", static_cast<unsigned long long>(r.released)},
                      {"open_flows", static_cast<unsigned long long>(m->TrackedFlows())}});
      }
      return;
    }
  }
}

void Listener::HandleEvent(const Event& event) {
  if (dedup_ && dedup_->IsDuplicate(event)) {
    if (config_.metrics_collector) config_.metrics_collector->RecordDuplicateEvent();
    return;
  }
  const auto start = core::SteadyClock::now();
  // The listener's events are the manager's events; the type maps one to one.
  if (config_.stats_manager) {
    if (classifier_) {
      config_.stats_manager->ProcessEventWithClass(event, classifier_->Classify(ClassifierFlow(event)).cls);
    } else {
      config_.stats_manager->ProcessEvent(event);
    }
  }
  if (config_.metrics_collector) {
    config_.metrics_collector->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

void Listener::HandleDumped(const Event& event) {
  if (!config_.stats_manager) return;
  // Timed like a subscribed event: the histogram counts every flow accounted.
  const auto start = core::SteadyClock::now();
  if (classifier_) {
    const classify::ConnectionClass cls = classifier_->Classify(ClassifierFlow(event)).cls;
    config_.stats_manager->ReconcileFlow(event, &cls);
  } else {
    config_.stats_manager->ReconcileFlow(event);
  }
  if (config_.metrics_collector) {
    config_.metrics_collector->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

void Listener::HandleEventSafe(const Event& event, bool dumped) {
  try {
    dumped ? HandleDumped(event) : HandleEvent(event);
  } catch (...) {
    logger_->Error("Panic handling event - skipping", {{"panic", FaultText(std::current_exception())},
                                                       {"event", std::string(stats::EventTypeString(event.type))}});
    if (config_.metrics_collector) config_.metrics_collector->RecordPanic("event_handler");
  }
}

void Listener::HandleOverflow(const char* source) {
  uint64_t total = dropped_events_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (config_.metrics_collector) config_.metrics_collector->RecordEventDropped();
  int64_t now = UnixNanos();
  int64_t last = last_drop_warning_.load(std::memory_order_relaxed);
  if (now - last <= drop_warning_interval_.count()) return;
  if (!last_drop_warning_.compare_exchange_strong(last, now)) return;
  logger_->Warn("Event buffer overflow - dropping events", {{"dropped_count", static_cast<unsigned long long>(total)},
                                                            {"source", source},
                                                            {"buffer_usage", GetBufferUsage()}});
}

}  // namespace portwarden::conntrack
