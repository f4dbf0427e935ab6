#pragma once
// The listener's processing side: one task takes the queued items in order and hands
// them to the statistics manager. The queue item is the seam between it and the
// producers (the subscription and the dump task): subscription events, and each
// dump's flows between its begin and end markers, which open and close a
// reconciliation window in stream order. A dump whose connection was cut short is
// announced through the `abandoned` watermark its task raises; the pipeline then
// aborts its window and skips what is left of it, so nothing is released on the
// word of a dump that did not finish.
//
// Two fault boundaries: a fault in one event costs that event (logged, counted); a
// fault in the loop restarts the task.

#include <atomic>
#include <cstdint>
#include <memory>

#include "classify/classifier.h"
#include "conntrack/dedup.h"
#include "conntrack/event.h"
#include "conntrack/event_queue.h"
#include "conntrack/event_source.h"
#include "conntrack/rate_limiter.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace portwarden::conntrack {

// What travels through the queue.
enum class ItemKind : uint8_t { kEvent, kDumped, kDumpBegin, kDumpEnd, kDumpFailed };
struct QueueItem {
  Event event;
  uint64_t dump = 0;  // the dump's generation (dump items only)
  ItemKind kind = ItemKind::kEvent;
};
using ItemQueue = BoundedQueue<QueueItem>;

class Pipeline {
 public:
  // `config` gives the manager, the metrics, the logger, the rate limit and the
  // duplicate filter; `queue`, `abandoned` and `classifier` (may be null) must outlive
  // the pipeline.
  Pipeline(const ListenerConfig& config, const classify::ChainedClassifier* classifier, ItemQueue& queue,
           const std::atomic<uint64_t>& abandoned, core::Logger& logger);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the processing task; it runs until `ctx` ends or Stop.
  void Start(const core::Context& ctx);
  // Asks the task to end (it ends after the item in hand); Stop also waits for it.
  void RequestStop();
  void Stop();
  // Table dumps the task has seen to their end: every flow of them accounted and the
  // reconciliation finished.
  uint64_t DumpsApplied() const { return dumps_applied_.load(std::memory_order_acquire); }

 private:
  void ProcessEvents(const core::Context& ctx);
  void HandleItem(const QueueItem& item) PW_REQUIRES(processing_);
  // One event (a subscription's, or a dumped flow) inside a fault boundary.
  void HandleEventSafe(const QueueItem& item) PW_REQUIRES(processing_);
  void HandleEvent(const Event& event);
  void HandleDumped(const Event& event);

  stats::Manager* const manager_;
  metrics::Collector* const metrics_;
  const classify::ChainedClassifier* const classifier_;
  ItemQueue& queue_;
  const std::atomic<uint64_t>& abandoned_dump_;  // dumps up to this one were cut short
  core::Logger& logger_;
  std::unique_ptr<TokenBucket> rate_limiter_;
  std::unique_ptr<EventDeduplicator> dedup_;

  core::SerialRole processing_;
  uint64_t active_dump_ PW_GUARDED_BY(processing_) = 0;  // the dump being reconciled
  std::atomic<uint64_t> dumps_applied_{0};

  core::Context stopped_;
  core::CancelFunc stop_;
  core::TaskGroup processors_;  // the processing task (and its replacement after a fault)
};

}  // namespace portwarden::conntrack
