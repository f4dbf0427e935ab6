// The manager's flow accounting, run by the one task that processes events: a
// flow's start and end counted against its customer, the reconciliation window after
// a loss, and the flow table's figures.
#include <algorithm>

#include "core/mutex.h"
#include "stats/manager.h"

namespace portwarden::stats {

void Manager::Dispatch(const Event& event, const classify::ConnectionClass* cls) {
  if (event.flow_id != 0) return DispatchFlow(event, cls, false);
  // Without a flow identity the event is counted as reported.
  const core::Time now = clock_->Now();
  RecordPtr rec = CustomerOf(event.flow);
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

void Manager::DispatchFlow(const Event& event, const classify::ConnectionClass* cls, bool dumped) {
  const core::Time now = clock_->Now();
  core::RoleScope task(flow_task_);
  FlowRecord* f = flows_.Find(event.flow_id);
  switch (event.type) {
    case EventType::kNew:
      if (f) {
        f->mark = mark_;  // alive now; counted already
        return;
      }
      // A dumped copy of a flow whose end was already seen must not revive it.
      if (dumped && ended_during_dump_.Contains(event.flow_id)) return;
      if (dumped && defer_adds_) {
        pending_adds_.push_back({event, InternClassLocked(cls)});
        return;
      }
      CountFlowLocked(event, cls, now, dumped);
      PublishFlowsLocked();
      if (dumped) ++reconcile_added_;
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
  if (RecordPtr rec = CustomerOf(event.flow)) rec->Touch(now);
}

void Manager::CountFlowLocked(const Event& event, const classify::ConnectionClass* cls, core::Time now, bool dumped) {
  // Pinned: the pointer stays valid until the flow ends and unpins it.
  CustomerPBAStats* r = PinnedCustomerOf(event.flow);
  if (!r) return;
  r->CountNew(event.flow, cls, now);
  flows_.Insert(event.flow_id, FlowRecord{r, event.flow.translated_source_port, mark_, InternClassLocked(cls)});
  if (observer_) observer_->FlowBegan(event.flow_id, event.flow, now, dumped);
}

void Manager::ReleaseFlowLocked(uint64_t key, FlowRecord r, core::Time now, bool found_gone) {
  // `r` is a copy: erasing moves the table's slots.
  flows_.Erase(key);
  r.customer->CountEnd(r.port, r.cls ? &class_names_[r.cls] : nullptr, now);
  r.customer->Unpin();
  if (observer_) observer_->FlowEnded(key, now, found_gone);
}

void Manager::PublishFlowsLocked() {
  tracked_flows_.store(flows_.size(), std::memory_order_relaxed);
  flow_table_bytes_.store(flows_.MemoryBytes(), std::memory_order_relaxed);
}

uint8_t Manager::InternClassLocked(const classify::ConnectionClass* cls) {
  if (!cls) return 0;
  for (size_t i = 1; i < class_names_.size(); ++i) {
    if (class_names_[i] == *cls) return static_cast<uint8_t>(i);
  }
  // Classes are a small fixed vocabulary; past 255 names the class is not kept.
  if (class_names_.size() > 255) return 0;
  class_names_.push_back(*cls);
  return static_cast<uint8_t>(class_names_.size() - 1);
}

void Manager::ProcessEvent(const Event& event) { Dispatch(event, nullptr); }

void Manager::ProcessEventWithClass(const Event& event, const classify::ConnectionClass& cls) { Dispatch(event, &cls); }

void Manager::BeginReconcile() {
  core::RoleScope task(flow_task_);
  ++mark_;
  reconciling_ = true;
  reconcile_began_ = clock_->Now();
  defer_adds_ = flows_.size() != 0;
  reconcile_added_ = 0;
  pending_adds_.clear();
  ended_during_dump_.Clear();
}

void Manager::ReconcileFlow(const Event& event, const classify::ConnectionClass* cls) {
  if (event.flow_id == 0) return;
  Event e = event;
  e.type = EventType::kNew;
  DispatchFlow(e, cls, true);
}

Manager::ReconcileResult Manager::EndReconcile() {
  const core::Time now = clock_->Now();
  core::RoleScope task(flow_task_);
  ReconcileResult r;
  r.added = reconcile_added_;
  if (reconciling_) {
    std::vector<std::pair<uint64_t, FlowRecord>> gone;
    flows_.ForEach([&gone, mark = mark_](uint64_t key, const FlowRecord& f) {
      if (f.mark != mark) gone.emplace_back(key, f);
    });
    for (const auto& [key, f] : gone) ReleaseFlowLocked(key, f, now, true);
    r.released = gone.size();
    // Then what the dump found that the accounting lacked, unless it has ended or
    // been reported since.
    for (const PendingFlow& p : pending_adds_) {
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

void Manager::AbortReconcile() {
  core::RoleScope task(flow_task_);
  ResetReconcileLocked();
}

void Manager::ResetReconcileLocked() {
  reconciling_ = false;
  defer_adds_ = false;
  reconcile_added_ = 0;
  pending_adds_.clear();
  pending_adds_.shrink_to_fit();
  ended_during_dump_.Clear();
}

size_t Manager::TrackedFlows() const { return tracked_flows_.load(std::memory_order_relaxed); }

size_t Manager::FlowTableBytes() const { return flow_table_bytes_.load(std::memory_order_relaxed); }

}  // namespace portwarden::stats
