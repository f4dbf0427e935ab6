#pragma once
// The customer statistics manager: the table of every tracked customer, one
// CustomerPBAStats record each, split into shards by an FNV-1a hash of the customer
// key so that events for different customers rarely meet on a lock.
//
// Events that carry the kernel's flow identity (flow_id) go through the flow table
// (flow_table.h), which remembers every counted flow with the record it was counted
// under: a new flow already counted, or the end of a flow never counted, changes
// nothing, so re-delivery and reordering between a table dump and the subscription
// cannot skew a figure. After the event source lost events it reconciles with a dump
// of the kernel's table (BeginReconcile, ReconcileFlow for each dumped flow,
// EndReconcile): flows missing from the table are released, flows missing from the
// accounting are counted, the rest is left alone. Nothing is cleared and counted
// again, so figures never dip, marks stay, and a port held throughout is not new.
// When flows were counted before the dump began, the dump's additions wait for its
// end and are counted after the releases, so a customer whose flows were replaced
// while events were lost never appears to hold both sets at once (no false
// exhaustion, no inflated mark).
//
// The flow table and the reconciliation window belong to the one task that feeds
// events with a flow identity (the event source's processing task): calls that touch
// them (ProcessEvent of such an event, the reconciliation) come one at a time, from
// whichever thread that task runs on; debug builds check it. So the table has no
// lock: a reconciliation's pass over a million flows holds nothing that a scrape,
// a health check or the subscription could wait for, and other threads read the
// table's size from counters published after each change.
//
// Customers filed under their address's text are also indexed by the address itself
// (address shards, by a hash of its bytes), so the hot path finds them without
// formatting or hashing text. A record is in the index exactly while it is filed
// under the text; removal takes both locks, so a record pinned through the index is
// never removed.
//
// Hot path (ProcessEvent: one clock read, no heap allocation for an existing
// customer, two locks): one lookup of the flow in the table; the end of a counted
// flow goes straight to the record it was counted under (its lock). A new flow of an
// existing customer identified by address finds and pins the record under its
// address shard's shared lock (one lookup, no reference count), then counts it under
// the record's own lock, which is also where its activity is stamped (once).
// Existing customers never take a lock exclusively.
// Lock order: a shard lock, then an address shard's lock; a shard lock, then the
// configuration lock, then the configuration's own; a shard lock, then a record's
// lock. No operation holds two shard locks.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "classify/types.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "identify/identifier.h"
#include "stats/customer.h"
#include "stats/flow_table.h"
#include "stats/types.h"

namespace portwarden::stats {

enum class EvictionPolicy : int { kReject = 0, kLRU = 1 };

// Where the manager reports its own figures (the application connects it to the
// metric set).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void TrackedCustomers(int64_t n) = 0;
  virtual void CustomerLimitReached() = 0;
  virtual void CleanupCycle(core::Duration took, int64_t removed) = 0;
};

// Where the accounting reports each counted flow's beginning and end (the application
// connects the port-holding journal). Called from the flow task, in the order the
// accounting saw them, at most once per flow identity: a flow begins when it is
// counted and ends when it is released. `seen_late`: found by a table dump, so it may
// have begun earlier, or found gone by a reconciliation, so it may have ended earlier.
class FlowObserver {
 public:
  virtual ~FlowObserver() = default;
  virtual void FlowBegan(uint64_t key, const Flow& flow, core::Time now, bool seen_late) = 0;
  virtual void FlowEnded(uint64_t key, core::Time now, bool seen_late) = 0;
  // A reconciliation ran from `begin` to `end`: what happened meanwhile was seen
  // only as the dump found it.
  virtual void Reconciled(core::Time begin, core::Time end) = 0;
};

struct ManagerConfig {
  int64_t num_shards = 16;
  int64_t max_customers = 100000;
  core::Duration customer_ttl = std::chrono::hours(24);
  Recorder* metrics = nullptr;  // may be null
  core::Logger* logger = nullptr;
  EvictionPolicy eviction = EvictionPolicy::kReject;
  const core::Clock* clock = nullptr;  // null: the system clock
};

struct ManagerStatus {
  int64_t total_customers = 0;
  int64_t num_shards = 0;
  int64_t max_customers = 0;
};

// The one error of a refused new customer; recognise it with Is().
const core::Error& ErrMaxCustomers();

// 32-bit FNV-1a of the key's bytes.
uint32_t FNV1a(std::string_view key);

class Manager : public identify::PBALimitProvider, public identify::VLANPBALimitProvider {
 public:
  using RecordPtr = std::shared_ptr<CustomerPBAStats>;

  explicit Manager(ManagerConfig config);
  ~Manager() override;

  // Installs the customer identifier (owned by the caller; null: by inside address).
  // Called once, before events arrive.
  void SetIdentifier(const identify::Identifier* identifier) { identifier_ = identifier; }
  // Installs the observer of counted flows (owned by the caller; null: none). Called
  // once, before events arrive.
  void SetFlowObserver(FlowObserver* observer) { observer_ = observer; }

  void ProcessEvent(const Event& event);
  void ProcessEventWithClass(const Event& event, const classify::ConnectionClass& cls);

  // Reconciliation with a dump of the kernel's table, driven by the event source's
  // single processing task, in stream order with its events. Begin opens the window
  // (a window still open is abandoned); ReconcileFlow counts a dumped flow unless it
  // is counted already or its end was seen since Begin; End releases every counted
  // flow that neither the dump nor an event since Begin showed alive. Abort closes
  // the window without releasing anything.
  struct ReconcileResult {
    uint64_t added = 0;     // dumped flows that were not counted
    uint64_t released = 0;  // counted flows the table no longer holds
  };
  void BeginReconcile();
  void ReconcileFlow(const Event& event, const classify::ConnectionClass* cls = nullptr);
  ReconcileResult EndReconcile();
  void AbortReconcile();
  // Open flows in the flow table, and the table's memory in bytes.
  size_t TrackedFlows() const;
  size_t FlowTableBytes() const;

  uint32_t GetPBALimit(const core::IPAddr& ip) const override;
  uint32_t GetVLANPBALimit(std::string_view id) const override;
  // Installs `cfg` for limit lookups and re-limits every tracked customer.
  void UpdateConfig(config::ConfigPtr cfg);
  // Removes idle customers every five minutes until `ctx` ends.
  void StartCleanupRoutine(const core::Context& ctx);

  // One entry per tracked customer, grouped by shard in index order.
  std::vector<CustomerMetrics> CollectMetrics(bool reset);
  void ReleaseMetrics(std::vector<CustomerMetrics> list);
  ManagerStatus GetStatus() const;

  // Persistence hand-off (the application connects it to the store): every tracked
  // customer as a persisted record; one record rebuilt from a persisted one (at
  // start-up, before identification and events; `late`: a store that opened while
  // events were already counted, whose stored high-water marks a customer counted
  // meanwhile still takes).
  std::vector<core::CustomerState> CollectPersistenceState() const;
  void RestoreOne(const core::CustomerState& state, bool late = false);

  // One customer's record by its key, or null.
  RecordPtr Find(std::string_view key) const;
  // Calls `visit` with every tracked customer's key and record, a shard at a time
  // under its lock held shared: `visit` must be quick and must not call the manager.
  void VisitCustomers(const std::function<void(std::string_view key, const RecordPtr& record)>& visit) const;
  int64_t TotalCustomers() const { return total_customers_.load(std::memory_order_relaxed); }
  // The steps below are the manager's own; tests drive them directly.
  size_t GetShardIndex(std::string_view key) const;
  core::Result<RecordPtr> GetOrCreateCustomerStats(size_t shard, const identify::CustomerID& id);
  void CleanupInactiveCustomers();

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct alignas(64) Shard {
    mutable core::SharedMutex mu;
    std::unordered_map<std::string, RecordPtr, StringHash, std::equal_to<>> customers PW_GUARDED_BY(mu);
  };
  struct alignas(64) AddrShard {
    mutable core::SharedMutex mu;
    std::unordered_map<core::IPAddr, CustomerPBAStats*, core::IPAddrHash> records PW_GUARDED_BY(mu);
  };
  AddrShard& AddrShardOf(const core::IPAddr& addr) const;
  // Files `rec` under `key` in `shard` and, when the key is the text of `addr` (or,
  // with `addr` null, of any address), in the address index.
  void FileLocked(Shard& shard, std::string key, RecordPtr rec, const core::IPAddr* addr) PW_REQUIRES(shard.mu);
  // Removes the customer filed under `key` when `removable` says so, judged with the
  // address index locked too (so nothing pins it meanwhile); false otherwise.
  bool RemoveLocked(Shard& shard, std::string_view key, const std::function<bool(const RecordPtr&)>& removable)
      PW_REQUIRES(shard.mu);

  identify::CustomerID IdentifyCustomer(const Flow& flow) const;
  bool EvictLruCustomerGlobal();
  void Dispatch(const Event& event, const classify::ConnectionClass* cls);
  void DispatchFlow(const Event& event, const classify::ConnectionClass* cls, bool dumped) PW_EXCLUDES(flow_task_);
  void CountFlowLocked(const Event& event, const classify::ConnectionClass* cls, core::Time now, bool dumped)
      PW_REQUIRES(flow_task_);
  // Ends the counted flow `key` whose record is `record` (a copy, taken by value);
  // `found_gone`: by a reconciliation rather than its end event.
  void ReleaseFlowLocked(uint64_t key, FlowRecord record, core::Time now, bool found_gone) PW_REQUIRES(flow_task_);
  // Publishes the table's size for other threads.
  void PublishFlowsLocked() PW_REQUIRES(flow_task_);
  // The record of `key` if there is one, pinned or kept as for FindOrCreate; null
  // otherwise. Takes the shard's lock shared.
  CustomerPBAStats* lookup(size_t shard, std::string_view key, bool pin, RecordPtr* keep);
  // The record for `id`, created when absent. With `pin` it is pinned before the
  // shard lock is released, so clean-up cannot take it and the returned pointer stays
  // valid until Unpin; otherwise `keep` (required then) holds a reference to it. The
  // pinned path touches no reference count. `looked_up`: the caller's shared lookup
  // just missed, go straight to creation (which looks again under the exclusive lock).
  core::Result<CustomerPBAStats*> FindOrCreate(size_t shard, const identify::CustomerID& id, bool pin, RecordPtr* keep,
                                               bool looked_up = false);
  // The record of the flow's customer, created when absent; null when refused (logged).
  RecordPtr CustomerOf(const Flow& flow);
  // The same, pinned for a new flow (see FindOrCreate).
  CustomerPBAStats* PinnedCustomerOf(const Flow& flow);
  // The warning of an event refused for the customer limit.
  void WarnRejected(const identify::CustomerID& id, const core::Error& err) const;
  // The limit `cfg` gives the record filed under `key` (an address, or an interface id).
  uint32_t ConfiguredLimit(const config::Config& cfg, std::string_view key, const core::IPAddr& ip) const;
  uint8_t InternClassLocked(const classify::ConnectionClass* cls) PW_REQUIRES(flow_task_);
  void ResetReconcileLocked() PW_REQUIRES(flow_task_);
  void UpdateTracked(int64_t total);

  const ManagerConfig config_;
  const core::Clock* clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::unique_ptr<AddrShard>> addr_shards_;
  std::atomic<int64_t> total_customers_{0};

  mutable core::SharedMutex config_mu_;
  config::ConfigPtr current_config_ PW_GUARDED_BY(config_mu_);

  const identify::Identifier* identifier_ = nullptr;
  FlowObserver* observer_ = nullptr;

  // The flow table and the reconciliation window; see the contract above.
  core::SerialRole flow_task_;
  FlowTable flows_ PW_GUARDED_BY(flow_task_);
  KeySet ended_during_dump_ PW_GUARDED_BY(flow_task_);
  bool reconciling_ PW_GUARDED_BY(flow_task_) = false;
  core::Time reconcile_began_ PW_GUARDED_BY(flow_task_){};
  bool defer_adds_ PW_GUARDED_BY(flow_task_) = false;  // flows were counted when the dump began
  uint16_t mark_ PW_GUARDED_BY(flow_task_) = 0;
  uint64_t reconcile_added_ PW_GUARDED_BY(flow_task_) = 0;
  struct PendingFlow {
    Event event;
    uint8_t cls;
  };
  std::vector<PendingFlow> pending_adds_ PW_GUARDED_BY(flow_task_);
  // Index 0: no class.
  std::vector<classify::ConnectionClass> class_names_ PW_GUARDED_BY(flow_task_){""};
  std::atomic<size_t> tracked_flows_{0};
  std::atomic<size_t> flow_table_bytes_{0};

  core::Mutex pool_mu_;
  std::vector<std::vector<CustomerMetrics>> metrics_pool_ PW_GUARDED_BY(pool_mu_);

  // Refusals at the customer ceiling since the last warning, and when that was.
  mutable core::Mutex reject_mu_;
  mutable uint64_t rejected_since_log_ PW_GUARDED_BY(reject_mu_) = 0;
  mutable core::SteadyClock::time_point last_reject_log_ PW_GUARDED_BY(reject_mu_){};
  mutable bool reject_logged_ PW_GUARDED_BY(reject_mu_) = false;
};

std::unique_ptr<Manager> NewManager(ManagerConfig config);

}  // namespace portwarden::stats
