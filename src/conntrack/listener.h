#pragma once
// The event source of "conntrack" mode. It keeps itself connected to the kernel's
// connection tracking (doubling back-off up to a ceiling, a circuit breaker after
// repeated failures), follows new/update/destroy events, turns each kernel flow into
// an Event carrying the flow's kernel identity, and offers it to a bounded queue. One
// processing task drains the queue into the statistics manager, inside two fault
// boundaries so that a fault costs one event, never the daemon.
//
// Exact figures whatever the kernel does. Every connection gets one dump task. It
// dumps the whole table on a socket of its own and feeds it through the same queue
// between a begin and an end marker, so the manager reconciles with it in stream
// order (stats/flow_accounting.h): flows missing from the accounting are counted, flows the
// table no longer holds are released. The begin marker is placed at a quiet moment of
// the subscription (its socket empty), before the dump is asked for: every event
// queued before the marker happened before the dump began, every event after it
// happened after, however far the subscription lags. A dumped flow is never dropped
// (the dump waits for room). The subscription waits briefly
// for room and past that drops and counts (the kernel's socket buffer is the real
// reserve). A drop, or the kernel's report that it dropped events (ENOBUFS), logs and
// counts the loss and schedules a resync dump on the live connection, so a loss is
// repaired, not only counted; resyncs are spaced (dump.cc), so sustained overload
// becomes periodic reconciliation. A connection's dump task is stopped and joined
// before the connection is closed; a dump it had not finished is discarded by the
// processing task. A connection that ends within `stable_connection` of its dial
// counts as a failed attempt (back-off, breaker), so a refused subscription or a
// connection that keeps failing never spins.
//
// Three classes around the queue: this one is the subscription (the connection loop,
// listener.cc) and owns the queue; the dump task with its cut is dump.h; the
// processing task, which sees only the queue, is pipeline.h.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "classify/classifier.h"
#include "conntrack/circuit_breaker.h"
#include "conntrack/conn.h"
#include "conntrack/dump.h"
#include "conntrack/event.h"
#include "conntrack/event_queue.h"
#include "conntrack/event_source.h"
#include "conntrack/flow_event.h"
#include "conntrack/nfct.h"
#include "conntrack/pipeline.h"
#include "conntrack/update_fold.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

// How a wait of the connection loop ended.
enum class WaitResult { kElapsed, kClosed, kCanceled };

struct ListenerOptions {
  ListenerConfig config;
  const classify::ChainedClassifier* classifier = nullptr;
  std::optional<CircuitBreakerConfig> circuit_breaker;
  DialFunc dial;  // empty: DialKernel
  // The breaker's and the connection loop's time and waits (null: the system clock;
  // tests script time with a FakeClock). Must outlive the listener.
  const core::Clock* clock = nullptr;
  // A connection that ends sooner than this after its dial counts as a failed attempt.
  core::Duration stable_connection = std::chrono::seconds(10);
  // How long the subscription waits for room in a full queue before it drops.
  core::Duration subscription_wait = std::chrono::milliseconds(200);
};

class Listener : public EventSource {
 public:
  explicit Listener(ListenerOptions options);
  ~Listener() override;

  core::Error Start(const core::Context& ctx) override;
  core::Error Close() override;
  bool IsConnected() const override;
  double GetBufferUsage() const override;
  uint64_t DroppedEvents() const { return dropped_events_.load(std::memory_order_relaxed); }
  // Update events counted but not queued (update_fold.h).
  uint64_t FoldedUpdates() const { return folded_updates_.load(std::memory_order_relaxed); }
  core::Duration ReconnectDelay() const { return core::Duration(reconnect_delay_.load()); }
  CircuitState BreakerState() const { return circuit_breaker_.State(); }
  // Table dumps (the first one and every resync) whose flows are all accounted.
  uint64_t DumpsApplied() const { return pipeline_.DumpsApplied(); }

  // Queues an event as the subscription would, without waiting (false when full).
  bool Offer(const Event& e);
  core::Error Connect();

 private:
  // listener.cc: the connection loop.
  core::Error MaintainConnection(const core::Context& ctx);
  core::Error ListenForEvents(const core::Context& ctx);
  void Disconnect();
  // Waits `d`, or until the listener is closed or the context ends.
  WaitResult WaitOrStop(const core::Context& ctx, core::Duration d);
  // Queues a subscription's event; false when it was dropped.
  bool OfferFromSubscription(const Event& e, const std::stop_token& stop) PW_REQUIRES(subscription_);
  void OnEventsLost();
  void WarnIfEventsOnDemand();

  // An event the queue had no room for: counted, logged at most every ten seconds.
  void HandleOverflow(const char* source);

  ListenerConfig config_;
  DialFunc dial_;
  const core::Clock* clock_;
  core::Logger* logger_;
  const core::Duration stable_connection_;
  const core::Duration subscription_wait_;

  mutable core::SharedMutex mu_;
  std::shared_ptr<ConntrackConn> conn_ PW_GUARDED_BY(mu_);
  bool connected_ PW_GUARDED_BY(mu_) = false;
  core::Error last_connect_error_ PW_GUARDED_BY(mu_);
  uint64_t connections_ PW_GUARDED_BY(mu_) = 0;

  std::atomic<int64_t> reconnect_delay_;
  CircuitBreaker circuit_breaker_;
  ItemQueue queue_;
  std::atomic<uint64_t> dropped_events_{0};
  std::atomic<int64_t> last_drop_warning_{0};
  const core::Duration drop_warning_interval_ = std::chrono::seconds(10);
  // The subscription's reading task, one caller.
  core::SerialRole subscription_;
  bool overflowing_ PW_GUARDED_BY(subscription_) = false;  // dropping without waiting
  UpdateFolder fold_ PW_GUARDED_BY(subscription_);
  std::atomic<uint64_t> folded_updates_{0};

  core::Context done_ctx_;
  core::CancelFunc close_done_;
  std::atomic<bool> closed_{false};
  // The dump task and the processing side; declared last, so they are stopped before
  // what they use goes (the pipeline first: it reads the dumper's watermark).
  Dumper dumper_;
  Pipeline pipeline_;
};

std::unique_ptr<Listener> NewListener(ListenerConfig config);

}  // namespace portwarden::conntrack
