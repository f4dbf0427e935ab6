#pragma once
// One customer's port-block accounting record, and the sliding-window rate of its
// new connections.
//
// Counters that every event touches are lock-free atomics; high-water marks only
// ever rise (compare-and-swap), decrements stop at zero. The record's mutex guards
// the translated-port map (with every change of the unique-port count), the
// scrape-interval marks, the two times, the class maps and the rate window: a new
// connection takes it once, exhaustion included. Safe for concurrent use by event
// tasks, scrapes, persistence snapshots and clean-up.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/types.h"
#include "core/clock.h"
#include "core/ip.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "stats/port_holders.h"
#include "stats/types.h"

namespace portwarden::stats {

// "ipv4" for an empty, 4-byte or IPv4-mapped address, else "ipv6".
std::string_view AddressFamilyOf(const core::IPAddr& ip);

// Events per second over a sliding 60-second window, keeping at most the last 1000
// event times (so the rate never exceeds 1000/60). A time counts while it is
// strictly younger than the window. The ring is allocated on first use and grows
// geometrically up to its 1000 slots, so idle customers cost almost nothing and
// recording stays allocation-free once the ring has reached its working size. Not
// thread-safe: its owner serialises every call (a customer record, under its lock).
class RateWindow {
 public:
  static constexpr int kCapacity = 1000;
  static constexpr core::Time::duration kWindow = std::chrono::seconds(60);

  RateWindow() = default;
  // The ring may be the window's own first slots: not copied or moved.
  RateWindow(const RateWindow&) = delete;
  RateWindow& operator=(const RateWindow&) = delete;

  void Record(core::Time now);
  double Rate(core::Time now);
  // Slots allocated on the heap so far (for tests and memory figures).
  size_t allocated() const { return heap_ ? cap_ : 0; }

 private:
  // A customer's first few times fit in the window itself: most customers open a
  // handful of connections a minute and never allocate.
  static constexpr size_t kInline = 4;
  void DropOld(int64_t now);
  void Grow();
  int64_t inline_[kInline];
  std::unique_ptr<int64_t[]> heap_;  // once the inline slots are outgrown, up to kCapacity
  int64_t* ring_ = inline_;          // ring of nanosecond times: inline_ or heap_
  uint32_t cap_ = kInline;           // slots in ring_
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t count_ = 0;
  int64_t oldest_ = 0;  // ring_[head_] while count_ > 0
};

// The same window behind a lock of its own, for use from any thread.
class RateTracker {
 public:
  static constexpr int kCapacity = RateWindow::kCapacity;
  static constexpr core::Time::duration kWindow = RateWindow::kWindow;

  void Record(core::Time now) PW_EXCLUDES(mu_);
  double GetRate(core::Time now) PW_EXCLUDES(mu_);
  size_t allocated() const PW_EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  RateWindow window_ PW_GUARDED_BY(mu_);
};

class CustomerPBAStats {
 public:
  // `clock` may be null (the system clock); `logger` may be null. `created`: the time
  // of the event that makes the record, its first activity (left out: the clock's).
  CustomerPBAStats(core::IPAddr internal_ip, uint32_t pba_limit, core::Logger* logger,
                   const core::Clock* clock = nullptr, std::optional<core::Time> created = std::nullopt);

  // A new connection, its end, other activity; the manager reads the clock once per
  // event and passes the time in. `cls` may be null.
  void CountNew(const Flow& flow, const classify::ConnectionClass* cls, core::Time now);
  void CountEnd(uint16_t translated_port, const classify::ConnectionClass* cls, core::Time now);
  void Touch(core::Time now);

  // Flows of the manager's flow table that point at this record. A pinned record is
  // never removed by clean-up or eviction, so those pointers stay valid.
  void Pin() { pinned_flows_.fetch_add(1, std::memory_order_relaxed); }
  void Unpin() { pinned_flows_.fetch_sub(1, std::memory_order_relaxed); }
  bool Pinned() const { return pinned_flows_.load(std::memory_order_relaxed) != 0; }
  void UpdatePBALimit(uint32_t limit) { pba_port_limit_.store(limit, std::memory_order_relaxed); }

  // The scrape snapshot into an existing entry (reuses its string buffers); `reset`
  // restarts the scrape-interval marks at the counts read.
  void FillMetrics(CustomerMetrics& out, std::string_view customer_key, bool reset);

  uint32_t GetConnectionCount() const { return current_connection_count_.load(std::memory_order_relaxed); }
  uint32_t GetHWMOverall() const { return connection_count_hwm_overall_.load(std::memory_order_relaxed); }
  uint32_t GetExhaustionCount() const { return exhaustion_events_count_.load(std::memory_order_relaxed); }
  uint32_t GetPBALimit() const { return pba_port_limit_.load(std::memory_order_relaxed); }
  uint32_t GetUniquePortCount() const { return unique_port_count_.load(std::memory_order_relaxed); }
  uint32_t GetUniquePortHWMOverall() const { return unique_port_hwm_overall_.load(std::memory_order_relaxed); }
  std::string_view GetAddressFamily() const { return AddressFamilyOf(internal_ip_); }
  const core::IPAddr& GetInternalIP() const { return internal_ip_; }
  core::Time GetLastActivity() const;
  core::Time GetLastExhaustionTime() const;
  std::map<classify::ConnectionClass, uint32_t> GetClassConnections() const;
  std::map<classify::ConnectionClass, uint32_t> GetClassHWM() const;

  // Applies persisted figures to a fresh record: raises the overall connection mark,
  // replaces the exhaustion count, sets the last exhaustion time unless it is zero.
  void RestoreState(uint32_t hwm_overall, uint32_t exhaustion_count, core::Time last_exhaustion);
  // The stored high-water mark and last exhaustion for a record already counting.
  void RestoreHighWaterMark(uint32_t hwm_overall, core::Time last_exhaustion);

 private:
  friend class CustomerTestPeer;  // drives a record with its own clock
  const core::IPAddr internal_ip_;
  core::Logger* const logger_;
  const core::Clock* const clock_;

  std::atomic<uint32_t> current_connection_count_{0};
  std::atomic<uint32_t> connection_count_hwm_overall_{0};
  std::atomic<uint32_t> exhaustion_events_count_{0};
  std::atomic<uint32_t> pba_port_limit_;
  std::atomic<uint32_t> unique_port_count_{0};
  std::atomic<uint32_t> unique_port_hwm_overall_{0};
  std::atomic<uint32_t> pinned_flows_{0};

  mutable core::Mutex mu_;
  uint32_t unique_port_hwm_last_scrape_ PW_GUARDED_BY(mu_) = 0;
  uint32_t connection_count_hwm_last_scrape_ PW_GUARDED_BY(mu_) = 0;
  core::Time last_exhaustion_timestamp_ PW_GUARDED_BY(mu_){};
  core::Time last_activity_time_ PW_GUARDED_BY(mu_);
  PortHolders translated_ports_ PW_GUARDED_BY(mu_);
  struct ClassCounts {
    std::map<classify::ConnectionClass, uint32_t> connections;
    std::map<classify::ConnectionClass, uint32_t> hwm;
  };
  // Made with the first classified connection: a customer whose flows no class
  // matches carries one pointer, not two maps.
  std::unique_ptr<ClassCounts> classes_ PW_GUARDED_BY(mu_);
  RateWindow connection_rate_ PW_GUARDED_BY(mu_);
};

std::shared_ptr<CustomerPBAStats> NewCustomerPBAStats(core::IPAddr internal_ip, uint32_t pba_limit,
                                                      core::Logger* logger, const core::Clock* clock = nullptr,
                                                      std::optional<core::Time> created = std::nullopt);

}  // namespace portwarden::stats
