#pragma once
// The customer directory: the table of every tracked customer, one CustomerPBAStats
// record each, split into shards by an FNV-1a hash of the customer key so that events
// for different customers rarely meet on a lock. It finds, creates and pins records,
// evicts and cleans up idle ones, collects them for a scrape and hands them to and
// from the store. Safe to call from any thread.
//
// Customers filed under their address's text are also indexed by the address itself
// (address shards, by a hash of its bytes), so the hot path finds them without
// formatting or hashing text. A record is in the index exactly while it is filed
// under the text; removal takes both locks, so a record pinned through the index is
// never removed.
//
// Hot path (PinnedCustomerOf for a new flow): an existing customer identified by
// address is found and pinned under its address shard's shared lock (one lookup, no
// reference count). Existing customers never take a lock exclusively.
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

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "identify/identifier.h"
#include "stats/address_index.h"
#include "stats/customer.h"
#include "stats/customer_table.h"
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

class CustomerDirectory : public identify::PBALimitProvider, public identify::VLANPBALimitProvider {
 public:
  using RecordPtr = std::shared_ptr<CustomerPBAStats>;

  explicit CustomerDirectory(ManagerConfig config);
  ~CustomerDirectory() override;
  CustomerDirectory(const CustomerDirectory&) = delete;
  CustomerDirectory& operator=(const CustomerDirectory&) = delete;

  // Installs the customer identifier (owned by the caller; null: by inside address).
  // Called once, before events arrive.
  void SetIdentifier(const identify::Identifier* identifier) { identifier_ = identifier; }
  const core::Clock& clock() const { return *clock_; }

  // The record of the flow's customer, created when absent (active since `now`, the
  // event's time); null when refused (the refusal is counted and logged).
  RecordPtr CustomerOf(const Flow& flow, core::Time now);
  // The same, pinned: the pointer stays valid, and clean-up and eviction leave the
  // record alone, until Unpin. For a flow counted until its end.
  CustomerPBAStats* PinnedCustomerOf(const Flow& flow, core::Time now);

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
  // under its lock held shared: `visit` must be quick and must not call the directory.
  void VisitCustomers(const std::function<void(std::string_view key, const RecordPtr& record)>& visit) const;
  int64_t TotalCustomers() const { return total_customers_.load(std::memory_order_relaxed); }
  // The steps below are the directory's own; tests drive them directly.
  size_t GetShardIndex(std::string_view key) const;
  core::Result<RecordPtr> GetOrCreateCustomerStats(const identify::CustomerID& id);
  void CleanupInactiveCustomers();

 private:
  using RangeLimits = std::vector<config::Config::RangeLimit>;
  struct alignas(64) Shard {
    mutable core::SharedMutex mu;
    CustomerTable customers PW_GUARDED_BY(mu);  // by key, with the key's FNV-1a hash
    // The configuration's ranges and limits, installed with every configuration, so a
    // new customer takes its limit under the lock it is filed under, without the
    // configuration's locks.
    std::shared_ptr<const RangeLimits> limits PW_GUARDED_BY(mu);
  };
  // An address as the index holds it (IPv4-mapped as IPv4) with its core::IPAddrHash.
  struct IndexedAddress {
    core::IPAddr addr;
    size_t hash = 0;
  };
  struct alignas(64) AddrShard {
    mutable core::SharedMutex mu;
    AddressIndex records PW_GUARDED_BY(mu);
  };
  // The address shard for an address's core::IPAddrHash (its high bits; the index
  // within the shard uses the low ones).
  AddrShard& AddrShardOf(size_t hash) const;
  // Puts `rec`, filed under `key`, in the address index when the key is the text of
  // `addr` (or, with `addr` null, of any address). Called with the record's shard lock
  // held, as is the second form, for a key known to be the text of `a`.
  void IndexLocked(std::string_view key, CustomerPBAStats* rec, const core::IPAddr* addr);
  void IndexLocked(CustomerPBAStats* rec, const IndexedAddress& a);
  // Removes the customer filed under `key` when `removable` says so, judged with the
  // address index locked too (so nothing pins it meanwhile); false otherwise.
  bool RemoveLocked(Shard& shard, std::string_view key, const std::function<bool(const RecordPtr&)>& removable)
      PW_REQUIRES(shard.mu);
  Shard& ShardOf(uint32_t key_hash) const { return *shards_[key_hash % shards_.size()]; }

  identify::CustomerID IdentifyCustomer(const Flow& flow) const;
  bool EvictLruCustomerGlobal();
  // The record of `key` (whose FNV-1a hash is `hash`) if there is one, pinned or kept
  // as for FindOrCreate; null otherwise. Takes the shard's lock shared.
  CustomerPBAStats* Lookup(uint32_t hash, std::string_view key, bool pin, RecordPtr* keep);
  // The record for `id`, created when absent. With `pin` it is pinned before the
  // shard lock is released, so clean-up cannot take it and the returned pointer stays
  // valid until Unpin; otherwise `keep` (required then) holds a reference to it. The
  // pinned path touches no reference count. `by_address`: the key is the text of
  // this address (`id.source_ip`'s) and the address index just missed it, so go
  // straight to creation (which looks again under the exclusive lock).
  // `hash` is FNV1a(id.id); a new record is active since `now`.
  core::Result<CustomerPBAStats*> FindOrCreate(uint32_t hash, const identify::CustomerID& id, core::Time now, bool pin,
                                               RecordPtr* keep, const IndexedAddress* by_address = nullptr);
  // The limit of a new record for `id`, with its shard's lock held.
  uint32_t NewRecordLimit(const Shard& shard, const identify::CustomerID& id) const PW_REQUIRES(shard.mu);
  // The warning of an event refused for the customer limit.
  void WarnRejected(const identify::CustomerID& id, const core::Error& err) const;
  // The limit `cfg`, whose ranges are `ranges`, gives the record filed under `key` (an
  // address, or an interface id).
  uint32_t ConfiguredLimit(const config::Config& cfg, const RangeLimits& ranges, std::string_view key,
                           const core::IPAddr& ip) const;
  void UpdateTracked(int64_t total);

  const ManagerConfig config_;
  const core::Clock* clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::unique_ptr<AddrShard>> addr_shards_;
  std::atomic<int64_t> total_customers_{0};

  mutable core::SharedMutex config_mu_;
  config::ConfigPtr current_config_ PW_GUARDED_BY(config_mu_);

  const identify::Identifier* identifier_ = nullptr;

  core::Mutex pool_mu_;
  std::vector<std::vector<CustomerMetrics>> metrics_pool_ PW_GUARDED_BY(pool_mu_);

  // Refusals at the customer ceiling since the last warning, and when that was.
  mutable core::Mutex reject_mu_;
  mutable uint64_t rejected_since_log_ PW_GUARDED_BY(reject_mu_) = 0;
  mutable core::SteadyClock::time_point last_reject_log_ PW_GUARDED_BY(reject_mu_){};
  mutable bool reject_logged_ PW_GUARDED_BY(reject_mu_) = false;
};

}  // namespace portwarden::stats
