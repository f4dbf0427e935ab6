#pragma once
// The statistics manager: the customer directory (directory.h: every tracked
// customer, open to every thread) and the flow accounting that counts events against
// it (flow_accounting.h: owned by the event source's processing task), as the one
// object the application wires. Events come in through ProcessEvent, from that task.

#include <memory>

#include "classify/types.h"
#include "stats/directory.h"
#include "stats/flow_accounting.h"
#include "stats/types.h"

namespace portwarden::stats {

class Manager : public CustomerDirectory {
 public:
  using ReconcileResult = FlowAccounting::ReconcileResult;

  explicit Manager(ManagerConfig config) : CustomerDirectory(std::move(config)), flows_(*this) {}

  void SetFlowObserver(FlowObserver* observer) { flows_.SetFlowObserver(observer); }

  void ProcessEvent(const Event& event) { flows_.Apply(event, nullptr); }
  void ProcessEventWithClass(const Event& event, const classify::ConnectionClass& cls) { flows_.Apply(event, &cls); }

  // See FlowAccounting.
  void BeginReconcile() { flows_.BeginReconcile(); }
  void ReconcileFlow(const Event& event, const classify::ConnectionClass* cls = nullptr) {
    flows_.ReconcileFlow(event, cls);
  }
  ReconcileResult EndReconcile() { return flows_.EndReconcile(); }
  void AbortReconcile() { flows_.AbortReconcile(); }
  size_t TrackedFlows() const { return flows_.TrackedFlows(); }
  size_t FlowTableBytes() const { return flows_.FlowTableBytes(); }

 private:
  FlowAccounting flows_;
};

std::unique_ptr<Manager> NewManager(ManagerConfig config);

}  // namespace portwarden::stats
