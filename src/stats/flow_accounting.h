#pragma once
// The flow accounting: each flow the kernel reports with an identity (flow_id)
// counted once against its customer, from its start to its end.
//
// The flow table (flow_table.h) remembers every counted flow with the record it was
// counted under: a new flow already counted, or the end of a flow never counted,
// changes nothing, so re-delivery and reordering between a table dump and the
// subscription cannot skew a figure. After the event source lost events it reconciles
// with a dump of the kernel's table (BeginReconcile, ReconcileFlow for each dumped
// flow, EndReconcile): flows missing from the table are released, flows missing from
// the accounting are counted, the rest is left alone. Nothing is cleared and counted
// again, so figures never dip, marks stay, and a port held throughout is not new.
// When flows were counted before the dump began, the dump's additions wait for its
// end and are counted after the releases, so a customer whose flows were replaced
// while events were lost never appears to hold both sets at once (no false
// exhaustion, no inflated mark).
//
// One task owns it: every call except TrackedFlows and FlowTableBytes comes from the
// task that processes events (one at a time, from whichever thread that task runs
// on; debug builds check it). So the table has no lock: a reconciliation's pass over
// a million flows holds nothing that a scrape, a health check or the subscription
// could wait for, and other threads read the table's size from counters published
// after each change.
//
// Hot path (Apply: one clock read, no heap allocation for an existing customer, two
// locks): one lookup of the flow in the table; the end of a counted flow goes straight
// to the record it was counted under (its lock); a new flow pins its customer's record
// in the directory and counts it under the record's own lock, which is also where its
// activity is stamped (once).

#include <atomic>
#include <cstdint>
#include <vector>

#include "classify/types.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "stats/customer.h"
#include "stats/flow_table.h"
#include "stats/types.h"

namespace portwarden::stats {

class CustomerDirectory;

// Where the accounting reports each counted flow's beginning and end (the application
// connects the port-holding journal). Called from the flow task, in the order the
// accounting saw them, at most once per flow identity: a flow begins when it is
// counted and ends when it is released. `seen_late`: found by a table dump, so it may
// have begun earlier, or found gone by a reconciliation, so it may have ended earlier.
// FlowBegan returns a number of the observer's choosing below kMaxObserverTag (0: none),
// which the accounting keeps with the flow and hands to its FlowEnded.
class FlowObserver {
 public:
  static constexpr uint32_t kMaxObserverTag = 1u << 24;
  virtual ~FlowObserver() = default;
  virtual uint32_t FlowBegan(uint64_t key, const Flow& flow, core::Time now, bool seen_late) = 0;
  virtual void FlowEnded(uint64_t key, uint32_t tag, core::Time now, bool seen_late) = 0;
  // A reconciliation ran from `begin` to `end`: what happened meanwhile was seen
  // only as the dump found it.
  virtual void Reconciled(core::Time begin, core::Time end) = 0;
};

class FlowAccounting {
 public:
  // Counts against the customers of `directory`, which must outlive it.
  explicit FlowAccounting(CustomerDirectory& directory);
  FlowAccounting(const FlowAccounting&) = delete;
  FlowAccounting& operator=(const FlowAccounting&) = delete;

  // Installs the observer of counted flows (owned by the caller; null: none). Called
  // once, before events arrive.
  void SetFlowObserver(FlowObserver* observer) { observer_ = observer; }

  // One event as the kernel reported it, with the connection's class or null. An
  // event without a flow identity is counted as reported.
  void Apply(const Event& event, const classify::ConnectionClass* cls);

  // Reconciliation with a dump of the kernel's table, in stream order with the
  // events. Begin opens the window (a window still open is abandoned); ReconcileFlow
  // counts a dumped flow unless it is counted already or its end was seen since
  // Begin; End releases every counted flow that neither the dump nor an event since
  // Begin showed alive. Abort closes the window without releasing anything.
  struct ReconcileResult {
    uint64_t added = 0;     // dumped flows that were not counted
    uint64_t released = 0;  // counted flows the table no longer holds
  };
  void BeginReconcile();
  void ReconcileFlow(const Event& event, const classify::ConnectionClass* cls = nullptr);
  ReconcileResult EndReconcile();
  void AbortReconcile();

  // Open flows in the flow table, and the table's memory in bytes; from any thread.
  size_t TrackedFlows() const { return tracked_flows_.load(std::memory_order_relaxed); }
  size_t FlowTableBytes() const { return flow_table_bytes_.load(std::memory_order_relaxed); }

 private:
  // A live event of a flow with an identity.
  void ApplyFlow(const Event& event, const classify::ConnectionClass* cls) PW_EXCLUDES(task_);
  // Counts `event`'s flow; `dumped`: found by a table dump rather than its new event.
  void CountFlowLocked(const Event& event, const classify::ConnectionClass* cls, core::Time now, bool dumped)
      PW_REQUIRES(task_);
  // Ends the counted flow `key` whose record is `record` (a copy, taken by value);
  // `found_gone`: by a reconciliation rather than its end event.
  void ReleaseFlowLocked(uint64_t key, FlowRecord record, core::Time now, bool found_gone) PW_REQUIRES(task_);
  // Publishes the table's size for other threads.
  void PublishFlowsLocked() PW_REQUIRES(task_);
  uint8_t InternClassLocked(const classify::ConnectionClass* cls) PW_REQUIRES(task_);
  void ResetReconcileLocked() PW_REQUIRES(task_);

  CustomerDirectory& directory_;
  const core::Clock& clock_;
  FlowObserver* observer_ = nullptr;

  core::SerialRole task_;
  FlowTable flows_ PW_GUARDED_BY(task_);
  KeySet ended_during_dump_ PW_GUARDED_BY(task_);
  bool reconciling_ PW_GUARDED_BY(task_) = false;
  core::Time reconcile_began_ PW_GUARDED_BY(task_){};
  bool defer_adds_ PW_GUARDED_BY(task_) = false;  // flows were counted when the dump began
  uint16_t mark_ PW_GUARDED_BY(task_) = 0;
  uint64_t reconcile_added_ PW_GUARDED_BY(task_) = 0;
  struct PendingFlow {
    Event event;
    uint8_t cls;
  };
  std::vector<PendingFlow> pending_adds_ PW_GUARDED_BY(task_);
  // Index 0: no class.
  std::vector<classify::ConnectionClass> class_names_ PW_GUARDED_BY(task_){""};
  std::atomic<size_t> tracked_flows_{0};
  std::atomic<size_t> flow_table_bytes_{0};
};

}  // namespace portwarden::stats
