#include "stats/directory.h"

#include <algorithm>
#include <cstring>

#include "core/mutex.h"

namespace portwarden::stats {

const core::Error& ErrMaxCustomers() {
  static const core::Error kE = core::Error::New("maximum customer limit reached");
  return kE;
}

// Bytes are read as unsigned char because a signed one of 0x80 or more would widen to a negative
// number and disturb the upper 24 bits too. The multiplication wraps modulo 2^32, as the hash
// requires. An empty key returns the starting value; "a" gives 0xE40C292C.
uint32_t FNV1a(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char b : key) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// clock_ is chosen from config_ rather than from the parameter, which has been moved from by then;
// this relies on config_ being declared before clock_.
CustomerDirectory::CustomerDirectory(ManagerConfig config)
    : config_(std::move(config)), clock_(config_.clock ? config_.clock : &core::SystemClock()) {
  // Zero or a negative setting still makes one shard, because shard numbers are remainders by the
  // shard count. Neither set may be resized later: keys would then map to shards other than those
  // they are filed in.
  int64_t n = config_.num_shards < 1 ? 1 : config_.num_shards;
  shards_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
  addr_shards_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) addr_shards_.push_back(std::make_unique<AddrShard>());
}

namespace {

// The address whose canonical text `key` is (4-byte form for IPv4), if it is one.
bool AddressKey(std::string_view key, core::IPAddr* out) {
  auto a = core::IPAddr::Parse(key);
  if (!a) return false;
  char text[core::IPAddr::kMaxTextLen];
  // Text that parses but is spelled differently from what Format writes is refused. Two spellings
  // are two customer keys but one address, so they would fight over a single index entry.
  if (std::string_view(text, a->Format(text)) != key) return false;
  *out = a->Unmap();
  return true;
}

}  // namespace

CustomerDirectory::AddrShard& CustomerDirectory::AddrShardOf(size_t hash) const {
  return *addr_shards_[(hash >> 40) % addr_shards_.size()];
}

void CustomerDirectory::IndexLocked(std::string_view key, CustomerPBAStats* rec, const core::IPAddr* ip) {
  IndexedAddress a;
  if (ip) {
    char text[core::IPAddr::kMaxTextLen];
    if (std::string_view(text, ip->Format(text)) != key) return;
    a.addr = ip->Unmap();
  } else if (!AddressKey(key, &a.addr)) {
    return;
  }
  a.hash = core::IPAddrHash{}(a.addr);
  IndexLocked(rec, a);
}

void CustomerDirectory::IndexLocked(CustomerPBAStats* rec, const IndexedAddress& a) {
  AddrShard& as = AddrShardOf(a.hash);
  core::LockGuard lock(as.mu);
  as.records.Put(a.addr, a.hash, rec);
}

bool CustomerDirectory::RemoveLocked(Shard& shard, std::string_view key,
                                     const std::function<bool(const RecordPtr&)>& removable) {
  const uint32_t key_hash = FNV1a(key);
  RecordPtr* rec = shard.customers.Find(key, key_hash);
  if (!rec) return false;
  core::IPAddr addr;
  if (!AddressKey(key, &addr)) {
    if (!removable(*rec)) return false;
    shard.customers.Erase(key, key_hash);
    return true;
  }
  const size_t hash = core::IPAddrHash{}(addr);
  AddrShard& as = AddrShardOf(hash);
  core::LockGuard lock(as.mu);
  if (!removable(*rec)) return false;
  as.records.Erase(addr, hash);
  shard.customers.Erase(key, key_hash);
  return true;
}

CustomerDirectory::~CustomerDirectory() = default;

// The same key gives the same shard for the directory's whole life. With 16 shards, "a" hashes to
// 0xE40C292C and lands in shard 12.
size_t CustomerDirectory::GetShardIndex(std::string_view key) const {
  return FNV1a(key) % static_cast<uint32_t>(shards_.size());
}

void CustomerDirectory::UpdateTracked(int64_t total) {
  if (config_.metrics) config_.metrics->TrackedCustomers(total);
}

identify::CustomerID CustomerDirectory::IdentifyCustomer(const Flow& flow) const {
  if (identifier_) return identifier_->Identify(flow);
  return identify::AddressIdentity(flow);
}

CustomerDirectory::RecordPtr CustomerDirectory::Find(std::string_view key) const {
  const uint32_t hash = FNV1a(key);
  const Shard& s = ShardOf(hash);
  core::SharedLock lock(s.mu);
  const RecordPtr* rec = s.customers.Find(key, hash);
  return rec ? *rec : nullptr;
}

void CustomerDirectory::VisitCustomers(const std::function<void(std::string_view, const RecordPtr&)>& visit) const {
  for (const auto& s : shards_) {
    core::SharedLock lock(s->mu);
    s->customers.ForEach(visit);
  }
}

core::Result<CustomerDirectory::RecordPtr> CustomerDirectory::GetOrCreateCustomerStats(const identify::CustomerID& id) {
  RecordPtr keep;
  const core::Time now = clock_->Now();
  auto rec = FindOrCreate(FNV1a(id.id), id, now, false, &keep);
  if (!rec.ok()) return rec.error();
  keep->Touch(now);
  return keep;
}

CustomerPBAStats* CustomerDirectory::Lookup(uint32_t hash, std::string_view key, bool pin, RecordPtr* keep) {
  Shard& shard = ShardOf(hash);
  core::SharedLock lock(shard.mu);
  RecordPtr* rec = shard.customers.Find(key, hash);
  if (!rec) return nullptr;
  if (pin) (*rec)->Pin();
  if (keep) *keep = *rec;
  return rec->get();
}

core::Result<CustomerPBAStats*> CustomerDirectory::FindOrCreate(uint32_t hash, const identify::CustomerID& id,
                                                                core::Time now, bool pin, RecordPtr* keep,
                                                                const IndexedAddress* by_address) {
  if (!by_address) {
    if (CustomerPBAStats* found = Lookup(hash, id.id, pin, keep)) return found;
  }
  Shard& shard = ShardOf(hash);
  if (total_customers_.load(std::memory_order_relaxed) >= config_.max_customers) {
    if (config_.eviction != EvictionPolicy::kLRU) {
      if (config_.metrics) config_.metrics->CustomerLimitReached();
      return ErrMaxCustomers();
    }
    if (!EvictLruCustomerGlobal()) {
      if (config_.metrics) config_.metrics->CustomerLimitReached();
      return ErrMaxCustomers();
    }
  }
  core::UniqueLock lock(shard.mu);
  // One lookup for both outcomes: the slot is filed now and filled below.
  bool fresh = false;
  RecordPtr* slot = shard.customers.Insert(id.id, hash, &fresh);
  if (!fresh) {
    if (pin) (*slot)->Pin();
    if (keep) *keep = *slot;
    return slot->get();
  }
  if (total_customers_.load(std::memory_order_relaxed) >= config_.max_customers) {
    shard.customers.Erase(id.id, hash);
    if (config_.metrics) config_.metrics->CustomerLimitReached();
    return ErrMaxCustomers();
  }
  try {
    *slot = NewCustomerPBAStats(id.source_ip, NewRecordLimit(shard, id), config_.logger, clock_, now);
  } catch (...) {
    shard.customers.Erase(id.id, hash);  // never an empty slot for others to find
    throw;
  }
  CustomerPBAStats* raw = slot->get();
  if (pin) raw->Pin();
  if (keep) *keep = *slot;
  if (by_address) {
    IndexLocked(raw, *by_address);
  } else {
    IndexLocked(id.id, raw, &id.source_ip);
  }
  int64_t total = total_customers_.fetch_add(1, std::memory_order_relaxed) + 1;
  UpdateTracked(total);
  return raw;
}

void CustomerDirectory::WarnRejected(const identify::CustomerID& id, const core::Error& err) const {
  if (!err.Is(ErrMaxCustomers()) || !config_.logger) return;
  // A scan or flood at the ceiling refuses thousands of events a second: the first
  // refusal is logged, then at most one line a minute with the count meanwhile (the
  // counter counts every one).
  const auto now = clock_->Monotonic();
  uint64_t refused = 0;
  {
    core::LockGuard lock(reject_mu_);
    ++rejected_since_log_;
    // The flag lets the first refusal through even if the monotonic clock still reads less than a
    // minute from its zero. The first line reports 1; if 5000 more follow within the minute they
    // stay silent, and the next after it reports 5001.
    if (reject_logged_ && now - last_reject_log_ < std::chrono::minutes(1)) return;
    refused = std::exchange(rejected_since_log_, 0);
    last_reject_log_ = now;
    reject_logged_ = true;
  }
  config_.logger->Warn("Rejected event: max customers reached",
                       {{"customer_id", id.id},
                        {"max_customers", static_cast<long long>(config_.max_customers)},
                        {"refused", static_cast<unsigned long long>(refused)}});
}

CustomerDirectory::RecordPtr CustomerDirectory::CustomerOf(const Flow& flow, core::Time now) {
  identify::CustomerID id = IdentifyCustomer(flow);
  RecordPtr keep;
  auto rec = FindOrCreate(FNV1a(id.id), id, now, false, &keep);
  if (rec.ok()) return keep;
  WarnRejected(id, rec.error());
  return nullptr;
}

CustomerPBAStats* CustomerDirectory::PinnedCustomerOf(const Flow& flow, core::Time now) {
  const bool by_address = !identifier_ || identifier_->Type() == identify::CustomerIDType::kIP;
  IndexedAddress a;
  if (by_address) {
    // The key is the address's text: an existing customer is found in the address
    // index, without the text.
    a.addr = flow.original_source_ip.Unmap();
    a.hash = core::IPAddrHash{}(a.addr);
    AddrShard& as = AddrShardOf(a.hash);
    core::SharedLock lock(as.mu);
    if (CustomerPBAStats* rec = as.records.Find(a.addr, a.hash)) {
      rec->Pin();
      return rec;
    }
  }
  identify::CustomerID id = IdentifyCustomer(flow);
  auto rec = FindOrCreate(FNV1a(id.id), id, now, true, nullptr, by_address ? &a : nullptr);
  if (rec.ok()) return *rec;
  WarnRejected(id, rec.error());
  return nullptr;
}

bool CustomerDirectory::EvictLruCustomerGlobal() {
  std::string key;
  core::Time oldest{};
  size_t shard_index = 0;
  bool found = false;
  for (size_t i = 0; i < shards_.size(); ++i) {
    core::SharedLock lock(shards_[i]->mu);
    shards_[i]->customers.ForEach([&](std::string_view k, const RecordPtr& rec) {
      if (rec->GetConnectionCount() != 0 || rec->Pinned()) return;
      core::Time t = rec->GetLastActivity();
      if (!found || t < oldest) {
        found = true;
        oldest = t;
        key = k;
        shard_index = i;
      }
    });
  }
  if (!found) return false;
  Shard& s = *shards_[shard_index];
  core::LockGuard lock(s.mu);
  core::Time last{};
  const bool removed = RemoveLocked(s, key, [&last](const RecordPtr& rec) {
    if (rec->GetConnectionCount() != 0 || rec->Pinned()) return false;
    last = rec->GetLastActivity();
    return true;
  });
  if (!removed) return false;
  int64_t total = total_customers_.fetch_sub(1, std::memory_order_relaxed) - 1;
  UpdateTracked(total);
  if (config_.logger) {
    config_.logger->Debug("Evicted LRU customer (global search) to make room for new customer",
                          {{"evicted_ip", key}, {"last_activity", core::FormatRFC3339Nano(last)}});
  }
  return true;
}

// Zero means no configuration is installed or whatever the configuration itself answers;
// RestoreOne takes it as a sign to use the stored limit.
uint32_t CustomerDirectory::GetPBALimit(const core::IPAddr& ip) const {
  core::SharedLock lock(config_mu_);
  return current_config_ ? current_config_->GetPBALimit(ip) : 0;
}

uint32_t CustomerDirectory::GetVLANPBALimit(std::string_view id) const {
  core::SharedLock lock(config_mu_);
  return current_config_ ? current_config_->GetVLANPBALimit(id) : 0;
}

namespace {

// The limit of the first range holding `ip` (0 when none).
uint32_t RangeLimitOf(const std::vector<config::Config::RangeLimit>& ranges, const core::IPAddr& ip) {
  for (const auto& r : ranges) {
    if (r.range.Contains(ip)) return r.limit;
  }
  return 0;
}

}  // namespace

uint32_t CustomerDirectory::NewRecordLimit(const Shard& shard, const identify::CustomerID& id) const {
  // A customer identified by address has its range's limit, as UpdateConfig gives
  // it again on every configuration; other kinds of key ask their identifier.
  if (id.type != identify::CustomerIDType::kIP) return identifier_ ? identifier_->GetPBALimit(id) : 0;
  return shard.limits ? RangeLimitOf(*shard.limits, id.source_ip) : 0;
}

void CustomerDirectory::UpdateConfig(config::ConfigPtr cfg) {
  {
    core::UniqueLock lock(config_mu_);
    current_config_ = cfg;
  }
  if (!cfg) return;
  auto limits = std::make_shared<const RangeLimits>(cfg->RangeLimits());
  for (auto& s : shards_) {
    core::UniqueLock lock(s->mu);
    s->limits = limits;
    s->customers.ForEach([&](std::string_view key, const RecordPtr& rec) {
      rec->UpdatePBALimit(ConfiguredLimit(*cfg, *limits, key, rec->GetInternalIP()));
    });
  }
}

uint32_t CustomerDirectory::ConfiguredLimit(const config::Config& cfg, const RangeLimits& ranges, std::string_view key,
                                            const core::IPAddr& ip) const {
  // An interface customer's key is its interface id, not an address: its limit is its
  // pattern's, as when it was created.
  if (!core::IPAddr::Parse(key)) return cfg.GetVLANPBALimit(key);
  return RangeLimitOf(ranges, ip);
}

// Blocks the calling thread, so it needs one of its own; the first pass comes after the first
// wait, not at once.
void CustomerDirectory::StartCleanupRoutine(const core::Context& ctx) {
  while (!ctx.WaitFor(std::chrono::minutes(5))) CleanupInactiveCustomers();
}

void CustomerDirectory::CleanupInactiveCustomers() {
  const core::Time now = clock_->Now();
  const auto started = core::SteadyClock::now();
  int64_t removed = 0;
  auto idle = [&](const RecordPtr& rec) {
    return rec->GetConnectionCount() == 0 && !rec->Pinned() && now - rec->GetLastActivity() > config_.customer_ttl;
  };
  for (auto& s : shards_) {
    std::vector<std::string> keys;
    {
      core::SharedLock lock(s->mu);
      s->customers.ForEach([&](std::string_view k, const RecordPtr& rec) {
        if (idle(rec)) keys.emplace_back(k);
      });
    }
    if (keys.empty()) continue;
    core::LockGuard lock(s->mu);
    for (const auto& k : keys) {
      if (RemoveLocked(*s, k, idle)) ++removed;
    }
  }
  if (removed > 0) {
    int64_t total = total_customers_.fetch_sub(removed, std::memory_order_relaxed) - removed;
    UpdateTracked(total);
    if (config_.logger) config_.logger->Info("Cleaned up " + std::to_string(removed) + " inactive customers");
  }
  if (config_.metrics) {
    config_.metrics->CleanupCycle(core::SteadyClock::now() - started, removed);
  }
}

std::vector<CustomerMetrics> CustomerDirectory::CollectMetrics(bool reset) {
  size_t count = 0;
  for (auto& s : shards_) {
    core::SharedLock lock(s->mu);
    count += s->customers.size();
  }
  std::vector<CustomerMetrics> list;
  {
    core::LockGuard lock(pool_mu_);
    if (!metrics_pool_.empty()) {
      list = std::move(metrics_pool_.back());
      metrics_pool_.pop_back();
    }
  }
  if (list.capacity() < count) {
    list = std::vector<CustomerMetrics>();
    list.reserve(std::max<size_t>(count, 1024));
  }
  list.clear();
  for (auto& s : shards_) {
    core::SharedLock lock(s->mu);
    s->customers.ForEach(
        [&](std::string_view key, const RecordPtr& rec) { rec->FillMetrics(list.emplace_back(), key, reset); });
  }
  return list;
}

// Clearing keeps the capacity, which is what the next CollectMetrics reuses. A list that is not
// handed back costs only a fresh allocation.
void CustomerDirectory::ReleaseMetrics(std::vector<CustomerMetrics> list) {
  list.clear();
  core::LockGuard lock(pool_mu_);
  metrics_pool_.push_back(std::move(list));
}

std::vector<core::CustomerState> CustomerDirectory::CollectPersistenceState() const {
  std::vector<core::CustomerState> out;
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, TotalCustomers())));
  for (const auto& s : shards_) {
    core::SharedLock lock(s->mu);
    s->customers.ForEach([&](std::string_view key, const RecordPtr& rec) {
      core::CustomerState st;
      st.ip = key;
      st.address_family = rec->GetAddressFamily();
      st.hwm_overall = rec->GetHWMOverall();
      st.exhaustion_count = rec->GetExhaustionCount();
      st.last_exhaustion_timestamp = rec->GetLastExhaustionTime();
      st.last_seen = rec->GetLastActivity();
      st.pba_limit = rec->GetPBALimit();
      out.push_back(std::move(st));
    });
  }
  return out;
}

void CustomerDirectory::RestoreOne(const core::CustomerState& state, bool late) {
  auto addr = core::IPAddr::Parse(state.ip);
  // A customer identified by interface is filed under its id; its address family is
  // the record's.
  const bool interface = !addr && !state.ip.empty();
  if (interface) addr = core::IPAddr::Parse(state.address_family == "ipv6" ? "::" : "0.0.0.0");
  if (!addr) {
    if (config_.logger) config_.logger->Warn("Invalid persisted IP: " + state.ip + ", skipping");
    return;
  }
  const core::IPAddr ip = addr->To16();
  const uint32_t hash = FNV1a(state.ip);
  Shard& shard = ShardOf(hash);
  if (total_customers_.load(std::memory_order_relaxed) >= config_.max_customers) {
    if (config_.logger) config_.logger->Warn("Maximum customers reached during restore, skipping " + state.ip);
    return;
  }
  core::UniqueLock lock(shard.mu);
  if (RecordPtr* existing = shard.customers.Find(state.ip, hash)) {
    // Counted since start already (a store that opened late): the stored high-water
    // mark still holds; the exhaustion count goes on from what was exported meanwhile,
    // so no scraper sees a jump of exhaustions that happened before.
    if (late) (*existing)->RestoreHighWaterMark(state.hwm_overall, state.last_exhaustion_timestamp);
    return;
  }
  // The limit in force is the configuration's; the stored one only where it gives none.
  uint32_t limit = interface ? GetVLANPBALimit(state.ip) : GetPBALimit(ip);
  if (limit == 0) limit = state.pba_limit;
  auto rec = NewCustomerPBAStats(ip, limit, config_.logger, clock_);
  rec->RestoreState(state.hwm_overall, state.exhaustion_count, state.last_exhaustion_timestamp);
  IndexLocked(state.ip, rec.get(), nullptr);
  bool fresh = false;
  *shard.customers.Insert(state.ip, hash, &fresh) = std::move(rec);
  UpdateTracked(total_customers_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ManagerStatus CustomerDirectory::GetStatus() const {
  return ManagerStatus{total_customers_.load(std::memory_order_relaxed), config_.num_shards, config_.max_customers};
}

}  // namespace portwarden::stats
