// The manager's flow accounting, run by the one task that processes events: a
// flow's start and end counted against its customer, the reconciliation window after
// a loss, and the flow table's figures.
#include <algorithm>

#include "core/mutex.h"
#include "stats/manager.h"

namespace portwarden::stats {

void Manager::Dispatch(const Event& event, const classify::ConnectionClass* cls) {
  if (event.FlowID != 0) return DispatchFlow(event, cls, false);
  // Without a flow identity the event is counted as reported.
  const core::Time now = clock_->Now();
  RecordPtr rec = customerOf(event.Flow);
  if (!rec) return;
  CustomerPBAStats& r = *rec;
  switch (event.Type) {
    case EventType::kNew:
      r.CountNew(event.Flow, cls, now);
      break;
    case EventType::kUpdate:
      r.Touch(now);
      break;
    case EventType::kDelete:
      r.CountEnd(event.Flow.TranslatedSourcePort, cls, now);
      break;
  }
}

void Manager::DispatchFlow(const Event& event, const classify::ConnectionClass* cls, bool dumped) {
  const core::Time now = clock_->Now();
  core::RoleScope task(flowTask_);
  FlowRecord* f = flows_.Find(event.FlowID);
  switch (event.Type) {
    case EventType::kNew:
      if (f) {
        f->mark = mark_;  // alive now; counted already
        return;
      }
      // A dumped copy of a flow whose end was already seen must not revive it.
      if (dumped && endedDuringDump_.Contains(event.FlowID)) return;
      if (dumped && deferAdds_) {
        pendingAdds_.push_back({event, internClassLocked(cls)});
        return;
      }
      CountFlowLocked(event, cls, now, dumped);
      PublishFlowsLocked();
      if (dumped) ++reconcileAdded_;
      return;
    case EventType::kUpdate:
      if (f) {
        f->customer->Touch(now);
        return;
      }
      break;  // not counted: activity of its customer, as without an identity
    case EventType::kDelete:
      if (reconciling_) endedDuringDump_.Insert(event.FlowID);
      if (f) {
        ReleaseFlowLocked(event.FlowID, *f, now, false);
        PublishFlowsLocked();
      }
      return;
  }
  if (RecordPtr rec = customerOf(event.Flow)) rec->Touch(now);
}

void Manager::CountFlowLocked(const Event& event, const classify::ConnectionClass* cls, core::Time now, bool dumped) {
  // Pinned: the pointer stays valid until the flow ends and unpins it.
  CustomerPBAStats* r = pinnedCustomerOf(event.Flow);
  if (!r) return;
  r->CountNew(event.Flow, cls, now);
  flows_.Insert(event.FlowID, FlowRecord{r, event.Flow.TranslatedSourcePort, mark_, internClassLocked(cls)});
  if (observer_) observer_->FlowBegan(event.FlowID, event.Flow, now, dumped);
}

void Manager::ReleaseFlowLocked(uint64_t key, FlowRecord r, core::Time now, bool found_gone) {
  // `r` is a copy: erasing moves the table's slots.
  flows_.Erase(key);
  r.customer->CountEnd(r.port, r.cls ? &classNames_[r.cls] : nullptr, now);
  r.customer->Unpin();
  if (observer_) observer_->FlowEnded(key, now, found_gone);
}

void Manager::PublishFlowsLocked() {
  trackedFlows_.store(flows_.size(), std::memory_order_relaxed);
  flowTableBytes_.store(flows_.MemoryBytes(), std::memory_order_relaxed);
}

uint8_t Manager::internClassLocked(const classify::ConnectionClass* cls) {
  if (!cls) return 0;
  for (size_t i = 1; i < classNames_.size(); ++i) {
    if (classNames_[i] == *cls) return static_cast<uint8_t>(i);
  }
  // Classes are a small fixed vocabulary; past 255 names the class is not kept.
  if (classNames_.size() > 255) return 0;
  classNames_.push_back(*cls);
  return static_cast<uint8_t>(classNames_.size() - 1);
}

void Manager::ProcessEvent(const Event& event) { Dispatch(event, nullptr); }

void Manager::ProcessEventWithClass(const Event& event, const classify::ConnectionClass& cls) { Dispatch(event, &cls); }

void Manager::BeginReconcile() {
  core::RoleScope task(flowTask_);
  ++mark_;
  reconciling_ = true;
  reconcileBegan_ = clock_->Now();
  deferAdds_ = flows_.size() != 0;
  reconcileAdded_ = 0;
  pendingAdds_.clear();
  endedDuringDump_.Clear();
}

void Manager::ReconcileFlow(const Event& event, const classify::ConnectionClass* cls) {
  if (event.FlowID == 0) return;
  Event e = event;
  e.Type = EventType::kNew;
  DispatchFlow(e, cls, true);
}

Manager::ReconcileResult Manager::EndReconcile() {
  const core::Time now = clock_->Now();
  core::RoleScope task(flowTask_);
  ReconcileResult r;
  r.Added = reconcileAdded_;
  if (reconciling_) {
    std::vector<std::pair<uint64_t, FlowRecord>> gone;
    flows_.ForEach([&gone, mark = mark_](uint64_t key, const FlowRecord& f) {
      if (f.mark != mark) gone.emplace_back(key, f);
    });
    for (const auto& [key, f] : gone) ReleaseFlowLocked(key, f, now, true);
    r.Released = gone.size();
    // Then what the dump found that the accounting lacked, unless it has ended or
    // been reported since.
    for (const PendingFlow& p : pendingAdds_) {
      if (endedDuringDump_.Contains(p.event.FlowID) || flows_.Find(p.event.FlowID)) continue;
      CountFlowLocked(p.event, p.cls ? &classNames_[p.cls] : nullptr, now, true);
      ++r.Added;
    }
    if (observer_) observer_->Reconciled(reconcileBegan_, now);
  }
  resetReconcileLocked();
  PublishFlowsLocked();
  return r;
}

void Manager::AbortReconcile() {
  core::RoleScope task(flowTask_);
  resetReconcileLocked();
}

void Manager::resetReconcileLocked() {
  reconciling_ = false;
  deferAdds_ = false;
  reconcileAdded_ = 0;
  pendingAdds_.clear();
  pendingAdds_.shrink_to_fit();
  endedDuringDump_.Clear();
}

size_t Manager::TrackedFlows() const { return trackedFlows_.load(std::memory_order_relaxed); }

size_t Manager::FlowTableBytes() const { return flowTableBytes_.load(std::memory_order_relaxed); }

}  // namespace portwarden::stats
