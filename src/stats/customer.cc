#include "stats/customer.h"
#include "core/mutex.h"

#include <thread>

namespace portwarden::stats {
namespace {

// Raises `mark` to at least `v`; never lowers it.
void RaiseTo(std::atomic<uint32_t>& mark, uint32_t v) {
  uint32_t cur = mark.load(std::memory_order_relaxed);
  while (cur < v) {
    if (mark.compare_exchange_weak(cur, v, std::memory_order_relaxed)) return;
    std::this_thread::yield();
  }
}

// Subtracts one unless already zero; returns false when it was zero.
bool DecrementClamped(std::atomic<uint32_t>& v) {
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

void RateWindow::dropOld(int64_t now) {
  const int64_t cutoff = now - std::chrono::duration_cast<core::Time::duration>(kWindow).count();
  // The oldest time is kept beside the ring: a scrape of 100,000 customers whose times
  // are all young then never reaches into their rings.
  if (count_ == 0 || oldest_ > cutoff) return;
  const size_t cap = events_.size();
  while (count_ > 0 && events_[head_] <= cutoff) {
    head_ = (head_ + 1) % cap;
    --count_;
  }
  if (count_ == 0) head_ = tail_ = 0;
  oldest_ = count_ == 0 ? 0 : events_[head_];
}

void RateWindow::Record(core::Time now_tp) {
  const int64_t now = Nanos(now_tp);
  dropOld(now);
  if (count_ == events_.size() && events_.size() < static_cast<size_t>(kCapacity)) {
    // Grow, laying the kept times out from index 0 in age order.
    size_t grown = std::min<size_t>(std::max<size_t>(8, events_.size() * 2), kCapacity);
    std::vector<int64_t> next(grown);
    for (size_t i = 0; i < count_; ++i) next[i] = events_[(head_ + i) % events_.size()];
    events_.swap(next);
    head_ = 0;
    tail_ = count_ % grown;
  }
  const size_t cap = events_.size();
  if (count_ < cap) {
    if (count_ == 0) oldest_ = now;
    events_[tail_] = now;
    tail_ = (tail_ + 1) % cap;
    ++count_;
  } else {
    // Full of times younger than the window: overwrite the oldest.
    events_[head_] = now;
    head_ = (head_ + 1) % cap;
    tail_ = head_;
    oldest_ = events_[head_];
  }
}

double RateWindow::Rate(core::Time now) {
  dropOld(Nanos(now));
  if (count_ == 0) return 0;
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

CustomerPBAStats::CustomerPBAStats(core::IPAddr internalIP, uint32_t pbaLimit, core::Logger* logger,
                                   const core::Clock* clock)
    : internalIP_(internalIP),
      addressFamily_(AddressFamilyOf(internalIP)),
      logger_(logger),
      clock_(clock ? clock : &core::SystemClock()),
      pbaPortLimit_(pbaLimit),
      lastActivityTime_(clock_->Now()) {}

std::shared_ptr<CustomerPBAStats> NewCustomerPBAStats(core::IPAddr internalIP, uint32_t pbaLimit, core::Logger* logger,
                                                      const core::Clock* clock) {
  return std::make_shared<CustomerPBAStats>(internalIP, pbaLimit, logger, clock);
}

void CustomerPBAStats::CountNew(const Flow& flow, const classify::ConnectionClass* cls, core::Time now) {
  const uint16_t p = flow.TranslatedSourcePort;
  const uint32_t c = currentConnectionCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  RaiseTo(connectionCountHWMOverall_, c);

  bool new_port = false;
  uint32_t u = 0;
  const uint32_t limit = pbaPortLimit_.load(std::memory_order_relaxed);
  bool exhausted = false;
  {
    core::LockGuard lock(mu_);
    if (connectionCountHWMLastScrape_ < c) connectionCountHWMLastScrape_ = c;
    lastActivityTime_ = now;
    if (p != 0) {
      if (translatedPorts_.Add(p) == 1) {
        new_port = true;
        u = uniquePortCount_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (uniquePortHWMLastScrape_ < u) uniquePortHWMLastScrape_ = u;
      } else {
        u = uniquePortCount_.load(std::memory_order_relaxed);
      }
    }
    if (cls) {
      uint32_t& n = classConnections_[*cls];
      ++n;
      uint32_t& hwm = classHWM_[*cls];
      if (hwm < n) hwm = n;
    }
    connectionRate_.Record(now);
    exhausted = limit != 0 && new_port && u >= limit;
    if (exhausted) lastExhaustionTimestamp_ = now;
  }
  if (new_port) RaiseTo(uniquePortHWMOverall_, u);

  if (exhausted) {
    exhaustionEventsCount_.fetch_add(1, std::memory_order_relaxed);
    if (logger_ && logger_->Enabled(core::Level::kWarning)) {
      logger_->Warn("Customer reached PBA limit", {{"customer", internalIP_},
                                                   {"port", static_cast<unsigned>(p)},
                                                   {"dest_ip", flow.OriginalDestIP},
                                                   {"dest_port", static_cast<unsigned>(flow.OriginalDestPort)},
                                                   {"protocol", static_cast<unsigned>(flow.Protocol)},
                                                   {"unique_ports", u},
                                                   {"limit", limit}});
    }
  }
}

void CustomerPBAStats::CountEnd(uint16_t p, const classify::ConnectionClass* cls, core::Time now) {
  if (!DecrementClamped(currentConnectionCount_) && logger_ && logger_->Enabled(core::Level::kDebug)) {
    logger_->Debug("Connection count already zero, ignoring delete (likely duplicate)", {{"customer", internalIP_}});
  }
  core::LockGuard lock(mu_);
  lastActivityTime_ = now;
  if (p != 0 && translatedPorts_.Remove(p) == 0) DecrementClamped(uniquePortCount_);
  if (cls) {
    auto it = classConnections_.find(*cls);
    if (it != classConnections_.end() && it->second >= 1) --it->second;
  }
}

void CustomerPBAStats::Touch(core::Time now) {
  core::LockGuard lock(mu_);
  lastActivityTime_ = now;
}

void CustomerPBAStats::FillMetrics(CustomerMetrics& m, std::string_view key, bool reset) {
  const uint32_t a = currentConnectionCount_.load(std::memory_order_relaxed);
  const uint32_t h = connectionCountHWMOverall_.load(std::memory_order_relaxed);
  const uint32_t x = exhaustionEventsCount_.load(std::memory_order_relaxed);
  const uint32_t l = pbaPortLimit_.load(std::memory_order_relaxed);
  const uint32_t u = uniquePortCount_.load(std::memory_order_relaxed);
  const uint32_t uh = uniquePortHWMOverall_.load(std::memory_order_relaxed);
  const core::Time now = clock_->Now();
  uint32_t hs, us;
  double rate;
  {
    core::LockGuard lock(mu_);
    hs = connectionCountHWMLastScrape_;
    us = uniquePortHWMLastScrape_;
    rate = connectionRate_.Rate(now);
    if (reset) {
      connectionCountHWMLastScrape_ = a;
      uniquePortHWMLastScrape_ = u;
    }
  }
  m.CustomerIP.assign(key);
  m.AddressFamily.assign(addressFamily_);
  m.ActiveConnections = a;
  m.ConnectionsHWMOverall = h;
  m.ConnectionsHWMScrapeInterval = hs;
  m.UniquePortsInUse = u;
  m.UniquePortsHWMOverall = uh;
  m.UniquePortsHWMScrapeInterval = us;
  m.PortAllowance = l;
  m.PortUtilization = l == 0 ? 0.0 : static_cast<double>(u) / static_cast<double>(l);
  m.PortExhaustionsTotal = x;
  m.ConnectionsPerSecond = rate;
}

core::Time CustomerPBAStats::GetLastActivity() const {
  core::LockGuard lock(mu_);
  return lastActivityTime_;
}

core::Time CustomerPBAStats::GetLastExhaustionTime() const {
  core::LockGuard lock(mu_);
  return lastExhaustionTimestamp_;
}

std::map<classify::ConnectionClass, uint32_t> CustomerPBAStats::GetClassConnections() const {
  core::LockGuard lock(mu_);
  return classConnections_;
}

std::map<classify::ConnectionClass, uint32_t> CustomerPBAStats::GetClassHWM() const {
  core::LockGuard lock(mu_);
  return classHWM_;
}

void CustomerPBAStats::RestoreState(uint32_t hwmOverall, uint32_t exhaustionCount, core::Time lastExhaustion) {
  RaiseTo(connectionCountHWMOverall_, hwmOverall);
  exhaustionEventsCount_.store(exhaustionCount, std::memory_order_relaxed);
  if (!core::IsZero(lastExhaustion)) {
    core::LockGuard lock(mu_);
    lastExhaustionTimestamp_ = lastExhaustion;
  }
}

void CustomerPBAStats::RestoreHighWaterMark(uint32_t hwmOverall, core::Time lastExhaustion) {
  RaiseTo(connectionCountHWMOverall_, hwmOverall);
  core::LockGuard lock(mu_);
  if (lastExhaustion > lastExhaustionTimestamp_) lastExhaustionTimestamp_ = lastExhaustion;
}

}  // namespace portwarden::stats
