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
  cf.Protocol = event.Flow.Protocol;
  cf.SrcIP = event.Flow.OriginalSourceIP;
  cf.DstIP = event.Flow.OriginalDestIP;
  cf.SrcPort = event.Flow.TranslatedSourcePort;
  cf.DstPort = event.Flow.OriginalDestPort;
  return cf;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Listener::processEvents(const core::Context& ctx) {
  try {
    // Released before the handler below starts a replacement task.
    core::RoleScope processing(processing_);
    QueueItem item;
    std::stop_callback wake_on_cancel(ctx.token(), [this] { queue_.Wake(); });
    std::stop_callback wake_on_close(doneCtx_.token(), [this] { queue_.Wake(); });
    const auto interrupted = [&] {
      processing_.AssertHeld();  // called in this scope only
      return doneCtx_.Done() || ctx.Done() || (activeDump_ != 0 && activeDump_ <= abandonedDump_.load());
    };
    for (;;) {
      if (doneCtx_.Done() || ctx.Done()) return;
      if (activeDump_ != 0 && activeDump_ <= abandonedDump_.load()) {
        // The dump was cut short with its connection: nothing is released on its word.
        if (config_.StatsManager) config_.StatsManager->AbortReconcile();
        activeDump_ = 0;
      }
      if (!queue_.TryPop(item)) {
        // The ticket first, then the last look: a stop or a cut dump signalled in
        // between wakes the wait below instead of being slept through.
        const uint32_t ticket = queue_.Ticket();
        if (!interrupted()) queue_.WaitForEvent(ticket);
        continue;
      }
      if (rateLimiter_ && item.kind == ItemKind::kEvent) {
        auto [both, cancel] = core::Context::WithCancel(ctx);
        std::stop_callback on_close(doneCtx_.token(), cancel);
        if (!rateLimiter_->Wait(both)) return;
      }
      handleItem(item);
    }
  } catch (...) {
    logger_->Error("Panic in event processing - recovering",
                   {{"panic", FaultText(std::current_exception())}, {"stack", StackText()}});
    if (config_.MetricsCollector) config_.MetricsCollector->RecordPanic("event_processing");
    if (!doneCtx_.Done() && !ctx.Done()) {
      processors_.Spawn([this, ctx] {
        core::NameThisThread("pw-process");
        processEvents(ctx);
      });
    }
  }
}

void Listener::handleItem(const QueueItem& item) {
  stats::Manager* m = config_.StatsManager;
  switch (item.kind) {
    case ItemKind::kEvent:
      handleEventSafe(item.event, false);
      return;
    case ItemKind::kDumpBegin:
      if (item.dump <= abandonedDump_.load()) return;
      if (m) m->BeginReconcile();
      if (dedup_) dedup_->Reset();
      activeDump_ = item.dump;
      return;
    case ItemKind::kDumped:
      if (item.dump == activeDump_) handleEventSafe(item.event, true);
      return;
    case ItemKind::kDumpFailed:
      if (item.dump != activeDump_) return;
      if (m) m->AbortReconcile();
      activeDump_ = 0;
      return;
    case ItemKind::kDumpEnd: {
      if (item.dump != activeDump_) return;
      activeDump_ = 0;
      if (!m) return;
      const auto r = m->EndReconcile();
      const bool changed = r.Added != 0 || r.Released != 0;
      if (changed || logger_->Enabled(core::Level::kDebug)) {
        logger_->Log(changed ? core::Level::kInfo : core::Level::kDebug, "Reconciled with the conntrack table",
                     {{"counted", static_cast<unsigned long long>(r.Added)},
                      {"released", static_cast<unsigned long long>(r.Released)},
                      {"open_flows", static_cast<unsigned long long>(m->TrackedFlows())}});
      }
      return;
    }
  }
}

void Listener::handleEvent(const Event& event) {
  if (dedup_ && dedup_->IsDuplicate(event)) {
    if (config_.MetricsCollector) config_.MetricsCollector->RecordDuplicateEvent();
    return;
  }
  const auto start = core::SteadyClock::now();
  // The listener's events are the manager's events; the type maps one to one.
  if (config_.StatsManager) {
    if (classifier_) {
      config_.StatsManager->ProcessEventWithClass(event, classifier_->Classify(ClassifierFlow(event)).Class);
    } else {
      config_.StatsManager->ProcessEvent(event);
    }
  }
  if (config_.MetricsCollector) {
    config_.MetricsCollector->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

void Listener::handleDumped(const Event& event) {
  if (!config_.StatsManager) return;
  // Timed like a subscribed event: the histogram counts every flow accounted.
  const auto start = core::SteadyClock::now();
  if (classifier_) {
    const classify::ConnectionClass cls = classifier_->Classify(ClassifierFlow(event)).Class;
    config_.StatsManager->ReconcileFlow(event, &cls);
  } else {
    config_.StatsManager->ReconcileFlow(event);
  }
  if (config_.MetricsCollector) {
    config_.MetricsCollector->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

void Listener::handleEventSafe(const Event& event, bool dumped) {
  try {
    dumped ? handleDumped(event) : handleEvent(event);
  } catch (...) {
    logger_->Error("Panic handling event - skipping", {{"panic", FaultText(std::current_exception())},
                                                       {"event", std::string(stats::EventTypeString(event.Type))}});
    if (config_.MetricsCollector) config_.MetricsCollector->RecordPanic("event_handler");
  }
}

void Listener::handleOverflow(const char* source) {
  uint64_t total = droppedEvents_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (config_.MetricsCollector) config_.MetricsCollector->RecordEventDropped();
  int64_t now = UnixNanos();
  int64_t last = lastDropWarning_.load(std::memory_order_relaxed);
  if (now - last <= dropWarningInterval_.count()) return;
  if (!lastDropWarning_.compare_exchange_strong(last, now)) return;
  logger_->Warn("Event buffer overflow - dropping events", {{"dropped_count", static_cast<unsigned long long>(total)},
                                                            {"source", source},
                                                            {"buffer_usage", GetBufferUsage()}});
}

}  // namespace portwarden::conntrack
