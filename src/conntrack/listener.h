#pragma once
// The event source of "conntrack" mode. It keeps itself connected to the kernel's
// connection tracking (doubling back-off up to a ceiling, a circuit breaker after
// repeated failures), dumps the whole table after every successful connection,
// follows new/update/destroy events, turns each kernel flow into an Event and offers
// it to a bounded queue without ever waiting (a full queue drops and counts it). One
// processing task drains the queue into the statistics manager, inside two fault
// boundaries so that a fault costs one event, never the daemon.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "classify/classifier.h"
#include "conntrack/circuit_breaker.h"
#include "conntrack/dedup.h"
#include "conntrack/event.h"
#include "conntrack/event_queue.h"
#include "conntrack/event_source.h"
#include "conntrack/nfct.h"
#include "conntrack/rate_limiter.h"
#include "core/task_group.h"

namespace portwarden::conntrack {

// The receive buffer asked for on the subscription socket: 16 MiB keeps a burst of
// several hundred thousand events without loss while the processing task catches up.
inline constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

// What the listener needs of a connection (the real one, or a test's fake).
class ConntrackConn {
 public:
  virtual ~ConntrackConn() = default;
  virtual core::Error Dump(const NfctConnection::FlowFunc& fn) = 0;
  virtual core::Error Listen(const NfctConnection::EventFunc& fn, std::stop_token stop) = 0;
  virtual core::Error Close() = 0;
};

using DialFunc = std::function<core::Result<std::unique_ptr<ConntrackConn>>(const SocketSettings&)>;

// The client's own dial.
core::Result<std::unique_ptr<ConntrackConn>> DialKernel(const SocketSettings& settings);

struct ListenerOptions {
  ListenerConfig config;
  const classify::ChainedClassifier* Classifier = nullptr;
  std::optional<CircuitBreakerConfig> CircuitBreaker;
  DialFunc Dial;  // empty: DialKernel
  CircuitBreaker::NowFunc BreakerClock;  // empty: the monotonic clock
  // How the connection loop waits: returns 1 when the listener was closed, 2 when the
  // context ended, 0 when the time passed. Empty: a real wait.
  std::function<int(const core::Context&, core::Duration)> Wait;
};

class Listener : public EventSource {
 public:
  explicit Listener(ListenerOptions options);
  ~Listener() override;

  core::Error Start(const core::Context& ctx) override;
  core::Error Close() override;
  bool IsConnected() const override;
  double GetBufferUsage() const override;
  uint64_t DroppedEvents() const { return droppedEvents_.load(std::memory_order_relaxed); }
  core::Duration reconnectDelay() const { return core::Duration(reconnectDelay_.load()); }
  CircuitState breakerState() const { return circuitBreaker_.State(); }

  // Exposed for tests.
  static std::optional<Event> flowToEvent(EventType type, const KernelFlow* flow);
  void handleOverflow(const char* source);
  bool Offer(const Event& e);
  core::Error connect();
  void disconnect();
  void performInitialDump();

 private:
  core::Error maintainConnection(const core::Context& ctx);
  core::Error listenForEvents(const core::Context& ctx);
  void processEvents(const core::Context& ctx);
  void handleEventSafe(const Event& event);
  void handleEvent(const Event& event);
  // Waits `d`; returns 1 when closed, 2 when the context ended, 0 when `d` passed.
  int waitOrStop(const core::Context& ctx, core::Duration d);

  ListenerConfig config_;
  const classify::ChainedClassifier* classifier_;
  DialFunc dial_;
  std::function<int(const core::Context&, core::Duration)> wait_;
  core::Logger* logger_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ConntrackConn> conn_;
  bool connected_ = false;
  core::Error lastConnectError_;

  std::atomic<int64_t> reconnectDelay_;
  uint64_t connections_ = 0;  // successful dials, under mu_
  // After a reconnection the table is dumped again. Before the first event of that
  // dump is handled (the stream position recorded here), the processing task clears
  // the customers' open connections, so each open flow is counted once rather than
  // again on top of what the previous connection counted and may have missed closing.
  std::atomic<uint64_t> resyncAt_{UINT64_MAX};
  void resyncIfDue();

  // While a connection's dump runs, the subscription's events are held back and
  // replayed after it against the flows the dump listed: a flow both dumped and
  // reported new is counted once, and the end of a flow that neither the dump nor a
  // held event opened is not counted at all.
  struct HeldEvent {
    Event event;
    uint64_t key;  // hash of the original tuple
  };
  static uint64_t flowKey(const KernelFlow& f);
  void offerFromSubscription(const Event& e, const KernelFlow& f);
  std::mutex holdMu_;
  std::atomic<bool> dumping_{false};
  std::vector<HeldEvent> held_;  // under holdMu_
  static constexpr size_t kMaxHeldEvents = 2'000'000;
  void warnIfEventsOnDemand();
  CircuitBreaker circuitBreaker_;
  std::unique_ptr<TokenBucket> rateLimiter_;
  std::unique_ptr<EventDeduplicator> dedup_;
  BoundedQueue<Event> eventChan_;
  std::atomic<uint64_t> droppedEvents_{0};
  std::atomic<int64_t> lastDropWarning_{0};
  const core::Duration dropWarningInterval_ = std::chrono::seconds(10);

  core::Context doneCtx_;
  core::CancelFunc closeDone_;
  std::atomic<bool> closed_{false};
  core::TaskGroup wg_;     // processing tasks
  core::TaskGroup dumps_;  // one dump task per connection
};

std::unique_ptr<Listener> NewListener(ListenerConfig config);

}  // namespace portwarden::conntrack
