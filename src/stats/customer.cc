#include "stats/customer.h"
#include "core/mutex.h"

#include <thread>

namespace portwarden::stats {
namespace {

// Raises `mark` to at least `v`; never lowers it.
void RaiseTo(std::atomic<uint32_t>& mark, uint32_t v) {
  // A failed exchange reloads cur, so the loop ends once another thread has gone high enough:
  // raising 5 to 7 stops if the mark has become 9 meanwhile.
  uint32_t cur = mark.load(std::memory_order_relaxed);
  while (cur < v) {
    if (mark.compare_exchange_weak(cur, v, std::memory_order_relaxed)) return;
    std::this_thread::yield();
  }
}

// Subtracts one unless already zero; returns false when it was zero.
bool DecrementClamped(std::atomic<uint32_t>& v) {
  // Without the zero test, a surplus decrement would wrap the unsigned count to 4294967295.
  uint32_t cur = v.load(std::memory_order_relaxed);
  while (cur > 0) {
    if (v.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return true;
    std::this_thread::yield();
  }
  return false;
}

int64_t Nanos(core::Time t) { return t.time_since_epoch().count(); }

}  // namespace

std::string_view AddressFamilyOf(const core::IPAddr& ip) {
  return ip.empty() || ip.Is4() || ip.Is4In6() ? "ipv4" : "ipv6";
}

// ---------------------------------------------------------------------------
// RateWindow, RateTracker

void RateWindow::DropOld(int64_t now) {
  const int64_t cutoff = now - std::chrono::duration_cast<core::Time::duration>(kWindow).count();
  // The oldest time is kept beside the ring: a scrape of 100,000 customers whose times
  // are all young then never reaches into their rings.
  if (count_ == 0 || oldest_ > cutoff) return;
  while (count_ > 0 && ring_[head_] <= cutoff) {
    if (++head_ == cap_) head_ = 0;
    --count_;
  }
  if (count_ == 0) head_ = tail_ = 0;
  oldest_ = count_ == 0 ? 0 : ring_[head_];
}

void RateWindow::Grow() {
  // Lays the kept times out from index 0 in age order.
  const uint32_t grown = std::min<uint32_t>(std::max<uint32_t>(8, cap_ * 2), kCapacity);
  auto next = std::make_unique<int64_t[]>(grown);
  for (uint32_t i = 0, at = head_; i < count_; ++i) {
    next[i] = ring_[at];
    if (++at == cap_) at = 0;
  }
  heap_ = std::move(next);
  ring_ = heap_.get();
  cap_ = grown;
  head_ = 0;
  tail_ = count_;  // grown > count_
}

void RateWindow::Record(core::Time now_tp) {
  const int64_t now = Nanos(now_tp);
  DropOld(now);
  if (count_ == cap_ && cap_ < static_cast<uint32_t>(kCapacity)) Grow();
  if (count_ < cap_) {
    if (count_ == 0) oldest_ = now;
    ring_[tail_] = now;
    if (++tail_ == cap_) tail_ = 0;
    ++count_;
  } else {
    // Full of times younger than the window: overwrite the oldest.
    ring_[head_] = now;
    if (++head_ == cap_) head_ = 0;
    tail_ = head_;
    oldest_ = ring_[head_];
  }
}

double RateWindow::Rate(core::Time now) {
  DropOld(Nanos(now));
  if (count_ == 0) return 0;
  // Divides by the full 60 seconds even if recording began recently: 30 events give 0.5 per
  // second.
  return static_cast<double>(count_) / std::chrono::duration<double>(kWindow).count();
}

void RateTracker::Record(core::Time now) {
  core::LockGuard lock(mu_);
  window_.Record(now);
}

double RateTracker::GetRate(core::Time now) {
  core::LockGuard lock(mu_);
  return window_.Rate(now);
}

size_t RateTracker::allocated() const {
  core::LockGuard lock(mu_);
  return window_.allocated();
}

// ---------------------------------------------------------------------------
// CustomerPBAStats

CustomerPBAStats::CustomerPBAStats(core::IPAddr internal_ip, uint32_t pba_limit, core::Logger* logger,
                                   const core::Clock* clock, std::optional<core::Time> created)
    : internal_ip_(internal_ip),
      logger_(logger),
      clock_(clock ? clock : &core::SystemClock()),
      pba_port_limit_(pba_limit),
      last_activity_time_(created ? *created : clock_->Now()) {}

std::shared_ptr<CustomerPBAStats> NewCustomerPBAStats(core::IPAddr internal_ip, uint32_t pba_limit,
                                                      core::Logger* logger, const core::Clock* clock,
                                                      std::optional<core::Time> created) {
  return std::make_shared<CustomerPBAStats>(internal_ip, pba_limit, logger, clock, created);
}

void CustomerPBAStats::CountNew(const Flow& flow, const classify::ConnectionClass* cls, core::Time now) {
  const uint16_t p = flow.translated_source_port;
  const uint32_t c = current_connection_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  RaiseTo(connection_count_hwm_overall_, c);

  bool new_port = false;
  uint32_t u = 0;
  const uint32_t limit = pba_port_limit_.load(std::memory_order_relaxed);
  bool exhausted = false;
  {
    core::LockGuard lock(mu_);
    if (connection_count_hwm_last_scrape_ < c) connection_count_hwm_last_scrape_ = c;
    last_activity_time_ = now;
    if (p != 0) {
      if (translated_ports_.Add(p) == 1) {
        new_port = true;
        u = unique_port_count_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (unique_port_hwm_last_scrape_ < u) unique_port_hwm_last_scrape_ = u;
      } else {
        u = unique_port_count_.load(std::memory_order_relaxed);
      }
    }
    if (cls) {
      if (!classes_) classes_ = std::make_unique<ClassCounts>();
      uint32_t& n = classes_->connections[*cls];
      ++n;
      uint32_t& hwm = classes_->hwm[*cls];
      if (hwm < n) hwm = n;
    }
    connection_rate_.Record(now);
    exhausted = limit != 0 && new_port && u >= limit;
    if (exhausted) last_exhaustion_timestamp_ = now;
  }
  if (new_port) RaiseTo(unique_port_hwm_overall_, u);

  if (exhausted) {
    exhaustion_events_count_.fetch_add(1, std::memory_order_relaxed);
    if (logger_ && logger_->Enabled(core::Level::kWarning)) {
      logger_->Warn("Customer reached PBA limit", {{"customer", internal_ip_},
                                                   {"port", static_cast<unsigned>(p)},
                                                   {"dest_ip", flow.original_dest_ip},
                                                   {"dest_port", static_cast<unsigned>(flow.original_dest_port)},
                                                   {"protocol", static_cast<unsigned>(flow.protocol)},
                                                   {"unique_ports", u},
                                                   {"limit", limit}});
    }
  }
}

void CustomerPBAStats::CountEnd(uint16_t p, const classify::ConnectionClass* cls, core::Time now) {
  if (!DecrementClamped(current_connection_count_) && logger_ && logger_->Enabled(core::Level::kDebug)) {
    logger_->Debug("Connection count already zero, ignoring delete (likely duplicate)", {{"customer", internal_ip_}});
  }
  core::LockGuard lock(mu_);
  last_activity_time_ = now;
  if (p != 0 && translated_ports_.Remove(p) == 0) DecrementClamped(unique_port_count_);
  if (cls && classes_) {
    auto it = classes_->connections.find(*cls);
    if (it != classes_->connections.end() && it->second >= 1) --it->second;
  }
}

void CustomerPBAStats::Touch(core::Time now) {
  core::LockGuard lock(mu_);
  last_activity_time_ = now;
}

void CustomerPBAStats::FillMetrics(CustomerMetrics& m, std::string_view key, bool reset) {
  const uint32_t a = current_connection_count_.load(std::memory_order_relaxed);
  const uint32_t h = connection_count_hwm_overall_.load(std::memory_order_relaxed);
  const uint32_t x = exhaustion_events_count_.load(std::memory_order_relaxed);
  const uint32_t l = pba_port_limit_.load(std::memory_order_relaxed);
  const uint32_t u = unique_port_count_.load(std::memory_order_relaxed);
  const uint32_t uh = unique_port_hwm_overall_.load(std::memory_order_relaxed);
  const core::Time now = clock_->Now();
  uint32_t hs, us;
  double rate;
  {
    core::LockGuard lock(mu_);
    hs = connection_count_hwm_last_scrape_;
    us = unique_port_hwm_last_scrape_;
    rate = connection_rate_.Rate(now);
    if (reset) {
      connection_count_hwm_last_scrape_ = a;
      unique_port_hwm_last_scrape_ = u;
    }
  }
  m.customer_ip.assign(key);
  m.address_family.assign(AddressFamilyOf(internal_ip_));
  m.active_connections = a;
  m.connections_hwm_overall = h;
  m.connections_hwm_scrape_interval = hs;
  m.unique_ports_in_use = u;
  m.unique_ports_hwm_overall = uh;
  m.unique_ports_hwm_scrape_interval = us;
  m.port_allowance = l;
  m.port_utilization = l == 0 ? 0.0 : static_cast<double>(u) / static_cast<double>(l);
  m.port_exhaustions_total = x;
  m.connections_per_second = rate;
}

core::Time CustomerPBAStats::GetLastActivity() const {
  core::LockGuard lock(mu_);
  return last_activity_time_;
}

core::Time CustomerPBAStats::GetLastExhaustionTime() const {
  core::LockGuard lock(mu_);
  return last_exhaustion_timestamp_;
}

std::map<classify::ConnectionClass, uint32_t> CustomerPBAStats::GetClassConnections() const {
  core::LockGuard lock(mu_);
  return classes_ ? classes_->connections : std::map<classify::ConnectionClass, uint32_t>{};
}

std::map<classify::ConnectionClass, uint32_t> CustomerPBAStats::GetClassHWM() const {
  core::LockGuard lock(mu_);
  return classes_ ? classes_->hwm : std::map<classify::ConnectionClass, uint32_t>{};
}

void CustomerPBAStats::RestoreState(uint32_t hwm_overall, uint32_t exhaustion_count, core::Time last_exhaustion) {
  RaiseTo(connection_count_hwm_overall_, hwm_overall);
  // Overwrites the count, so calling this on a record already in use would lose the exhaustions
  // counted so far.
  exhaustion_events_count_.store(exhaustion_count, std::memory_order_relaxed);
  if (!core::IsZero(last_exhaustion)) {
    core::LockGuard lock(mu_);
    last_exhaustion_timestamp_ = last_exhaustion;
  }
}

void CustomerPBAStats::RestoreHighWaterMark(uint32_t hwm_overall, core::Time last_exhaustion) {
  RaiseTo(connection_count_hwm_overall_, hwm_overall);
  core::LockGuard lock(mu_);
  // The later time wins, so a stored value cannot replace a newer exhaustion seen live. The
  // exhaustion count is not touched.
  if (last_exhaustion > last_exhaustion_timestamp_) last_exhaustion_timestamp_ = last_exhaustion;
}

}  // namespace portwarden::stats
