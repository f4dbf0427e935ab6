#include "stats/flow_accounting.h"

#include <algorithm>

#include "core/mutex.h"
#include "stats/directory.h"

namespace portwarden::stats {

FlowAccounting::FlowAccounting(CustomerDirectory& directory) : directory_(directory), clock_(directory.clock()) {}

void FlowAccounting::Apply(const Event& event, const classify::ConnectionClass* cls) {
  if (event.flow_id != 0) return ApplyFlow(event, cls);
  // Without a flow identity the event is counted as reported.
  const core::Time now = clock_.Now();
  CustomerDirectory::RecordPtr rec = directory_.CustomerOf(event.flow, now);
  if (!rec) return;
  CustomerPBAStats& r = *rec;
  switch (event.type) {
    case EventType::kNew:
      r.CountNew(event.flow, cls, now);
      break;
    case EventType::kUpdate:
      r.Touch(now);
      break;
    case EventType::kDelete:
      r.CountEnd(event.flow.translated_source_port, cls, now);
      break;
  }
}

void FlowAccounting::ApplyFlow(const Event& event, const classify::ConnectionClass* cls) {
  const core::Time now = clock_.Now();
  core::RoleScope task(task_);
  FlowRecord* f = flows_.Find(event.flow_id);
  switch (event.type) {
    case EventType::kNew:
      if (f) {
        f->mark = mark_;  // alive now; counted already
        return;
      }
      CountFlowLocked(event, cls, now, false);
      PublishFlowsLocked();
      return;
    case EventType::kUpdate:
      if (f) {
        f->customer->Touch(now);
        return;
      }
      break;  // not counted: activity of its customer, as without an identity
    case EventType::kDelete:
      if (reconciling_) ended_during_dump_.Insert(event.flow_id);
      if (f) {
        ReleaseFlowLocked(event.flow_id, *f, now, false);
        PublishFlowsLocked();
      }
      return;
  }
  if (CustomerDirectory::RecordPtr rec = directory_.CustomerOf(event.flow, now)) rec->Touch(now);
}

void FlowAccounting::CountFlowLocked(const Event& event, const classify::ConnectionClass* cls, core::Time now,
                                     bool dumped) {
  // Pinned: the pointer stays valid until the flow ends and unpins it.
  CustomerPBAStats* r = directory_.PinnedCustomerOf(event.flow, now);
  if (!r) return;
  r->CountNew(event.flow, cls, now);
  FlowRecord rec{r, event.flow.translated_source_port, mark_, InternClassLocked(cls)};
  if (observer_) rec.set_observer_tag(observer_->FlowBegan(event.flow_id, event.flow, now, dumped));
  flows_.Insert(event.flow_id, rec);
}

void FlowAccounting::ReleaseFlowLocked(uint64_t key, FlowRecord r, core::Time now, bool found_gone) {
  // `r` is a copy: erasing moves the table's slots.
  flows_.Erase(key);
  r.customer->CountEnd(r.port, r.cls ? &class_names_[r.cls] : nullptr, now);
  r.customer->Unpin();
  if (observer_) observer_->FlowEnded(key, r.observer_tag(), now, found_gone);
}

void FlowAccounting::PublishFlowsLocked() {
  tracked_flows_.store(flows_.size(), std::memory_order_relaxed);
  flow_table_bytes_.store(flows_.MemoryBytes(), std::memory_order_relaxed);
}

uint8_t FlowAccounting::InternClassLocked(const classify::ConnectionClass* cls) {
  if (!cls) return 0;
  // Index 0 stands for no class, so the search starts at 1.
  for (size_t i = 1; i < class_names_.size(); ++i) {
    if (class_names_[i] == *cls) return static_cast<uint8_t>(i);
  }
  // Classes are a small fixed vocabulary; past 255 names the class is not kept.
  if (class_names_.size() > 255) return 0;
  // The last name kept gets index 255, the highest a uint8_t can hold.
  class_names_.push_back(*cls);
  return static_cast<uint8_t>(class_names_.size() - 1);
}

void FlowAccounting::BeginReconcile() {
  core::RoleScope task(task_);
  // A new mark makes every earlier one stale without touching the table. If it goes from 4 to 5, a
  // flow seen again gets 5, and one still at 4 at the end is released.
  ++mark_;
  reconciling_ = true;
  reconcile_began_ = clock_.Now();
  // With flows already tracked, additions wait until the gone ones are released; otherwise a
  // customer with 100 gone and 100 new flows would briefly count 200. An empty table has nothing
  // to release, so flows are counted at once.
  defer_adds_ = flows_.size() != 0;
  reconcile_added_ = 0;
  pending_adds_.clear();
  ended_during_dump_.Clear();
}

void FlowAccounting::ReconcileFlow(const Event& event, const classify::ConnectionClass* cls) {
  if (event.flow_id == 0) return;
  const core::Time now = clock_.Now();
  core::RoleScope task(task_);
  if (FlowRecord* f = flows_.Find(event.flow_id)) {
    f->mark = mark_;  // alive now; counted already
    return;
  }
  // A dumped copy of a flow whose end was already seen must not revive it.
  if (ended_during_dump_.Contains(event.flow_id)) return;
  if (defer_adds_) {
    // The event is copied and the class kept as an index, so the caller's `cls` need not outlive
    // this call.
    pending_adds_.push_back({event, InternClassLocked(cls)});
    return;
  }
  CountFlowLocked(event, cls, now, true);
  PublishFlowsLocked();
  ++reconcile_added_;
}

FlowAccounting::ReconcileResult FlowAccounting::EndReconcile() {
  const core::Time now = clock_.Now();
  core::RoleScope task(task_);
  ReconcileResult r;
  r.added = reconcile_added_;
  if (reconciling_) {
    // Gathered first and released afterwards, because erasing moves slots and would upset the
    // walk.
    std::vector<std::pair<uint64_t, FlowRecord>> gone;
    flows_.ForEach([&gone, mark = mark_](uint64_t key, const FlowRecord& f) {
      if (f.mark != mark) gone.emplace_back(key, f);
    });
    for (const auto& [key, f] : gone) ReleaseFlowLocked(key, f, now, true);
    r.released = gone.size();
    // Then what the dump found that the accounting lacked, unless it has ended or
    // been reported since.
    for (const PendingFlow& p : pending_adds_) {
      // The table lookup also drops a flow dumped twice, as the first copy is tracked by then.
      if (ended_during_dump_.Contains(p.event.flow_id) || flows_.Find(p.event.flow_id)) continue;
      CountFlowLocked(p.event, p.cls ? &class_names_[p.cls] : nullptr, now, true);
      ++r.added;
    }
    if (observer_) observer_->Reconciled(reconcile_began_, now);
  }
  ResetReconcileLocked();
  PublishFlowsLocked();
  return r;
}

// Releases nothing: tracked flows stay, including those this dump already added, and only the
// deferred ones are dropped.
void FlowAccounting::AbortReconcile() {
  core::RoleScope task(task_);
  ResetReconcileLocked();
}

void FlowAccounting::ResetReconcileLocked() {
  reconciling_ = false;
  defer_adds_ = false;
  reconcile_added_ = 0;
  pending_adds_.clear();
  // clear() alone keeps the capacity, so this asks for the memory of a large dump to be given
  // back.
  pending_adds_.shrink_to_fit();
  ended_during_dump_.Clear();
}

}  // namespace portwarden::stats
