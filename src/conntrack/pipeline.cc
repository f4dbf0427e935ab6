#include "conntrack/pipeline.h"

#include <execinfo.h>

#include <cstdlib>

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
  // backtrace_symbols returns one malloc'd block, or null when it fails, which leaves the text
  // empty. The strings lie inside that block, so only the block itself is freed.
  for (int i = 0; i < n && names; ++i) {
    if (i) out += "\n";
    out += names[i];
  }
  std::free(names);
  return out;
}

// Rethrows the stored exception to recover its type. The text is copied into the result while the
// exception is still alive.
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

}  // namespace

Pipeline::Pipeline(const ListenerConfig& config, const classify::ChainedClassifier* classifier, ItemQueue& queue,
                   const std::atomic<uint64_t>& abandoned, core::Logger& logger)
    : manager_(config.stats_manager),
      metrics_(config.metrics_collector),
      classifier_(classifier),
      queue_(queue),
      abandoned_dump_(abandoned),
      logger_(logger) {
  if (config.max_events_per_second > 0) {
    auto r = static_cast<double>(config.max_events_per_second);
    rate_limiter_ = std::make_unique<TokenBucket>(r, r);
  }
  if (config.enable_deduplication) dedup_ = std::make_unique<EventDeduplicator>(config.deduplication_size);
  // A context of the pipeline's own, not derived from the one given to Start, so Stop can end the
  // task while the caller's context is still live.
  auto [stopped, stop] = core::Context::WithCancel(core::Context::Background());
  stopped_ = stopped;
  stop_ = stop;
}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::Start(const core::Context& ctx) {
  processors_.Spawn([this, ctx] {
    core::NameThisThread("pw-process");
    ProcessEvents(ctx);
  });
}

void Pipeline::RequestStop() {
  // Cancelled before the wake, so a task roused by it already finds the stop set.
  stop_();
  queue_.Wake();
}

void Pipeline::Stop() {
  RequestStop();
  processors_.Join();
}

void Pipeline::ProcessEvents(const core::Context& ctx) {
  try {
    // Released before the handler below starts a replacement task.
    core::RoleScope processing(processing_);
    QueueItem item;
    // The task sleeps on the queue alone, so the end of either context must be turned into a queue
    // wake.
    std::stop_callback wake_on_cancel(ctx.token(), [this] { queue_.Wake(); });
    std::stop_callback wake_on_close(stopped_.token(), [this] { queue_.Wake(); });
    const auto interrupted = [&] {
      processing_.AssertHeld();  // called in this scope only
      return stopped_.Done() || ctx.Done() || (active_dump_ != 0 && active_dump_ <= abandoned_dump_.load());
    };
    for (;;) {
      if (stopped_.Done() || ctx.Done()) return;
      // Zero means no open window. With dump 7 open, a watermark of 6 changes nothing, while 7 or
      // more aborts it; clearing the number makes the flows of dump 7 still queued fail the match
      // in HandleItem.
      if (active_dump_ != 0 && active_dump_ <= abandoned_dump_.load()) {
        // The dump was cut short with its connection: nothing is released on its word.
        if (manager_) manager_->AbortReconcile();
        active_dump_ = 0;
      }
      if (!queue_.TryPop(item)) {
        // The ticket first, then the last look: a stop or a cut dump signalled in
        // between wakes the wait below instead of being slept through.
        const uint32_t ticket = queue_.Ticket();
        if (!interrupted()) queue_.WaitForEvent(ticket);
        continue;
      }
      // Only subscription events are paced; markers and dumped flows pass at once. The wait is
      // tied to both contexts, and when it is cut short the event in hand is discarded with the
      // task.
      if (rate_limiter_ && item.kind == ItemKind::kEvent) {
        auto [both, cancel] = core::Context::WithCancel(ctx);
        std::stop_callback on_close(stopped_.token(), cancel);
        if (!rate_limiter_->Wait(both)) return;
      }
      HandleItem(item);
    }
  } catch (...) {
    logger_.Error("Panic in event processing - recovering",
                  {{"panic", FaultText(std::current_exception())}, {"stack", StackText()}});
    if (metrics_) metrics_->RecordPanic("event_processing");
    // The item in hand is lost, but active_dump_ is a member, so the replacement task carries on
    // with the same window.
    if (!stopped_.Done() && !ctx.Done()) {
      processors_.Spawn([this, ctx] {
        core::NameThisThread("pw-process");
        ProcessEvents(ctx);
      });
    }
  }
}

void Pipeline::HandleItem(const QueueItem& item) {
  stats::Manager* m = manager_;
  switch (item.kind) {
    case ItemKind::kEvent:
      HandleEventSafe(item);
      return;
    case ItemKind::kDumpBegin:
      if (item.dump <= abandoned_dump_.load()) return;
      if (m) m->BeginReconcile();
      if (dedup_) dedup_->Reset();
      active_dump_ = item.dump;
      return;
    case ItemKind::kDumped:
      if (item.dump == active_dump_) HandleEventSafe(item);
      return;
    case ItemKind::kDumpFailed:
      if (item.dump != active_dump_) return;
      if (m) m->AbortReconcile();
      active_dump_ = 0;
      return;
    case ItemKind::kDumpEnd: {
      if (item.dump != active_dump_) return;
      active_dump_ = 0;
      if (m) {
        const auto r = m->EndReconcile();
        const bool changed = r.added != 0 || r.released != 0;
        if (changed || logger_.Enabled(core::Level::kDebug)) {
          logger_.Log(changed ? core::Level::kInfo : core::Level::kDebug, "Reconciled with the conntrack table",
                      {{"counted", static_cast<unsigned long long>(r.added)},
                       {"released", static_cast<unsigned long long>(r.released)},
                       {"open_flows", static_cast<unsigned long long>(m->TrackedFlows())}});
        }
      }
      dumps_applied_.fetch_add(1, std::memory_order_release);
      return;
    }
  }
}

void Pipeline::HandleEvent(const Event& event) {
  if (dedup_ && dedup_->IsDuplicate(event)) {
    if (metrics_) metrics_->RecordDuplicateEvent();
    return;
  }
  const auto start = core::SteadyClock::now();
  // The listener's events are the manager's events; the type maps one to one.
  if (manager_) {
    if (classifier_) {
      manager_->ProcessEventWithClass(event, classifier_->Classify(ClassifierFlow(event)).cls);
    } else {
      manager_->ProcessEvent(event);
    }
  }
  if (metrics_) {
    metrics_->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

// Dumped flows bypass the duplicate filter.
void Pipeline::HandleDumped(const Event& event) {
  if (!manager_) return;
  // Timed like a subscribed event: the histogram counts every flow accounted.
  const auto start = core::SteadyClock::now();
  if (classifier_) {
    const classify::ConnectionClass cls = classifier_->Classify(ClassifierFlow(event)).cls;
    manager_->ReconcileFlow(event, &cls);
  } else {
    manager_->ReconcileFlow(event);
  }
  if (metrics_) {
    metrics_->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

// A fault here leaves active_dump_ untouched, so the rest of a dump is still reconciled after one
// bad flow.
void Pipeline::HandleEventSafe(const QueueItem& item) {
  try {
    item.kind == ItemKind::kDumped ? HandleDumped(item.event) : HandleEvent(item.event);
  } catch (...) {
    logger_.Error("Panic handling event - skipping", {{"panic", FaultText(std::current_exception())},
                                                      {"event", std::string(stats::EventTypeString(item.event.type))}});
    if (metrics_) metrics_->RecordPanic("event_handler");
  }
}

}  // namespace portwarden::conntrack
