// The listener's connection loop: dial, subscribe, back off, re-dial.
#include "conntrack/listener.h"

#include <cstdio>

#include <algorithm>

#include "core/mutex.h"
#include "core/thread_name.h"
#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::conntrack {
namespace {

class KernelConn : public ConntrackConn {
 public:
  explicit KernelConn(std::unique_ptr<NfctConnection> c) : c_(std::move(c)) {}
  core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token stop) override {
    return c_->Dump(fn, std::move(stop));
  }
  core::Error Listen(const NfctConnection::EventFunc& fn, std::stop_token stop,
                     const NfctConnection::IdleFunc& idle) override {
    return c_->Listen(fn, std::move(stop), idle);
  }
  core::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<NfctConnection> c_;
};

}  // namespace

core::Result<std::unique_ptr<ConntrackConn>> DialKernel(const SocketSettings& settings) {
  auto c = NfctConnection::Dial(settings);
  if (!c.ok()) return c.error();
  return std::unique_ptr<ConntrackConn>(new KernelConn(std::move(*c)));
}

uint64_t FlowIdentity(const KernelFlow& f) {
  // FNV-1a over the conntrack id and the original tuple, then a final mix so that
  // every bit of the result depends on every input byte (the flow table uses the low
  // bits as they are).
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  const uint8_t head[10] = {static_cast<uint8_t>(f.id >> 24),
                            static_cast<uint8_t>(f.id >> 16),
                            static_cast<uint8_t>(f.id >> 8),
                            static_cast<uint8_t>(f.id),
                            f.orig.proto,
                            static_cast<uint8_t>(f.orig.src.size()),
                            static_cast<uint8_t>(f.orig.sport >> 8),
                            static_cast<uint8_t>(f.orig.sport),
                            static_cast<uint8_t>(f.orig.dport >> 8),
                            static_cast<uint8_t>(f.orig.dport)};
  mix(head, sizeof head);
  mix(f.orig.src.data(), f.orig.src.size());
  mix(f.orig.dst.data(), f.orig.dst.size());
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h ? h : 1;
}

Listener::Listener(ListenerOptions o)
    : config_(o.config),
      classifier_(o.Classifier),
      dial_(o.Dial ? std::move(o.Dial) : DialFunc(DialKernel)),
      clock_(o.Clock ? o.Clock : &core::SystemClock()),
      logger_(o.config.Logger),
      stableConnection_(o.StableConnection),
      subscriptionWait_(o.SubscriptionWait),
      reconnectDelay_(o.config.ReconnectDelay.count()),
      circuitBreaker_(o.CircuitBreaker.value_or(CircuitBreakerConfig{}), o.Clock),
      queue_(static_cast<size_t>(o.config.EventBufferSize > 0 ? o.config.EventBufferSize : 10000)) {
  if (!logger_) {
    static core::Logger fallback;
    logger_ = &fallback;
  }
  if (config_.MaxEventsPerSecond > 0) {
    auto r = static_cast<double>(config_.MaxEventsPerSecond);
    rateLimiter_ = std::make_unique<TokenBucket>(r, r);
  }
  if (config_.EnableDeduplication) dedup_ = std::make_unique<EventDeduplicator>(config_.DeduplicationSize);
  auto [done, close] = core::Context::WithCancel(core::Context::Background());
  doneCtx_ = done;
  closeDone_ = close;
}

Listener::~Listener() {
  (void)Close();  // nothing to report a close error to from a destructor
  stopDumps();
}

std::unique_ptr<Listener> NewListener(ListenerConfig config) {
  ListenerOptions o;
  o.config = config;
  return std::make_unique<Listener>(std::move(o));
}

bool Listener::IsConnected() const {
  core::SharedLock lock(mu_);
  return connected_;
}

double Listener::GetBufferUsage() const {
  return static_cast<double>(queue_.size()) / static_cast<double>(queue_.capacity());
}

std::optional<Event> Listener::flowToEvent(EventType type, const KernelFlow* flow) {
  if (!flow || !flow->has_orig || flow->orig.src.empty() || flow->orig.dst.empty()) return std::nullopt;
  Event e;
  e.Type = type;
  e.Timestamp = std::chrono::system_clock::now();
  e.Flow.OriginalSourceIP = flow->orig.src;
  e.Flow.OriginalDestIP = flow->orig.dst;
  e.Flow.Protocol = flow->orig.proto;
  e.Flow.OriginalDestPort = flow->orig.dport;
  if (flow->has_reply && !flow->reply.dst.empty()) {
    e.Flow.TranslatedSourceIP = flow->reply.dst;
    e.Flow.TranslatedSourcePort = flow->reply.dport;
  }
  e.FlowID = FlowIdentity(*flow);
  return e;
}

bool Listener::Offer(const Event& e) { return queue_.TryPush(QueueItem{e, 0, ItemKind::kEvent}); }

WaitResult Listener::waitOrStop(const core::Context& ctx, core::Duration d) {
  // Ends on whichever comes first: `d`, Close, or the context.
  auto [both, cancel] = core::Context::WithCancel(ctx);
  std::stop_callback on_close(doneCtx_.token(), cancel);
  bool ended = clock_->Sleep(both, d);
  if (doneCtx_.Done()) return WaitResult::kClosed;
  if (ctx.Done() || ended) return WaitResult::kCanceled;
  return WaitResult::kElapsed;
}

core::Error Listener::Start(const core::Context& ctx) {
  processors_.Spawn([this, ctx] {
    core::NameThisThread("pw-process");
    processEvents(ctx);
  });
  return maintainConnection(ctx);
}

core::Error Listener::maintainConnection(const core::Context& ctx) {
  // Waits the current back-off and doubles it once it has passed.
  auto backOff = [&]() -> WaitResult {
    core::Duration d(reconnectDelay_.load());
    WaitResult r = waitOrStop(ctx, d);
    if (r == WaitResult::kElapsed) {
      auto next = static_cast<int64_t>(static_cast<double>(d.count()) * 2.0);
      reconnectDelay_.store(std::min(next, config_.MaxReconnectDelay.count()));
    }
    return r;
  };
  for (;;) {
    if (doneCtx_.Done()) return core::Error();
    if (ctx.Done()) return ctx.Err();
    if (!circuitBreaker_.AllowRequest()) {
      core::Duration wait = circuitBreaker_.WaitDuration();
      logger_->Warn("Circuit breaker open - waiting before retry", {{"wait", wait}});
      WaitResult r = waitOrStop(ctx, wait);
      if (r == WaitResult::kClosed) return core::Error();
      if (r == WaitResult::kCanceled) return ctx.Err();
      continue;
    }
    if (core::Error err = connect()) {
      logger_->Error("Failed to connect to netlink: " + err.message());
      if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("connect");
      circuitBreaker_.RecordFailure();
      WaitResult r = backOff();
      if (r == WaitResult::kClosed) return core::Error();
      if (r == WaitResult::kCanceled) return ctx.Err();
      continue;
    }
    const auto dialled = clock_->Monotonic();
    core::Error err = listenForEvents(ctx);
    // Only a connection that held counts as a success: one refused at subscription,
    // or lost at once, is a failed attempt like a failed dial.
    const bool held = clock_->Monotonic() - dialled >= stableConnection_;
    if (held) {
      reconnectDelay_.store(config_.ReconnectDelay.count());
      circuitBreaker_.RecordSuccess();
    }
    if (err && (ctx.Done() || doneCtx_.Done())) {
      // Ended by the stop (a shutdown): no fault to report or count.
      logger_->Debug("Stopped listening for events", {{"reason", err.message()}});
    } else if (err) {
      logger_->Error("Error listening for events: " + err.message());
      if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("listen");
      circuitBreaker_.RecordFailure();
    }
    disconnect();
    if (held || doneCtx_.Done() || ctx.Done()) continue;
    WaitResult r = backOff();
    if (r == WaitResult::kClosed) return core::Error();
    if (r == WaitResult::kCanceled) return ctx.Err();
  }
}

core::Error Listener::connect() {
  std::shared_ptr<ConntrackConn> conn;
  {
    core::UniqueLock lock(mu_);
    SocketSettings settings;
    settings.receive_buffer = kReceiveBufferBytes;
    settings.subscribe_updates = config_.SubscribeUpdates;
    auto c = dial_(settings);
    if (!c.ok()) {
      conn_.reset();
      lastConnectError_ = c.error();
      return core::Error::Wrap("dialing conntrack", c.error());
    }
    conn_ = std::shared_ptr<ConntrackConn>(std::move(*c));
    conn = conn_;
    connected_ = true;
    if (connections_++ == 0) warnIfEventsOnDemand();
    lastConnectError_ = core::Error();
    logger_->Info("Connected to netlink");
  }
  startDumps(std::move(conn));
  return core::Error();
}

void Listener::warnIfEventsOnDemand() {
  // With nf_conntrack_events=2 the kernel attaches event reporting to a flow only if a
  // listener existed when the flow was created: flows open before we connected are
  // then dumped (and counted) but never report their end.
  FILE* f = std::fopen("/proc/sys/net/netfilter/nf_conntrack_events", "r");
  if (!f) return;
  int mode = -1;
  if (std::fscanf(f, "%d", &mode) != 1) mode = -1;
  std::fclose(f);
  if (mode == 2) {
    logger_->Warn(
        "Conntrack events are only generated for flows created while a listener exists; "
        "flows opened before start will not report their end",
        {{"sysctl", "net.netfilter.nf_conntrack_events=2"}, {"fix", "net.netfilter.nf_conntrack_events=1"}});
  }
}

void Listener::disconnect() {
  // The dump belongs to the connection: it ends first, so no thread outlives it.
  stopDumps();
  core::UniqueLock lock(mu_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
  connected_ = false;
}

core::Error Listener::listenForEvents(const core::Context& ctx) {
  std::shared_ptr<ConntrackConn> conn;
  {
    core::SharedLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return core::Error::New("not connected");
  const std::stop_token stop = ctx.token();
  core::RoleScope subscription(subscription_);
  core::Error err = conn->Listen(
      [this, &stop](KernelEventKind kind, const KernelFlow* flow) {
        subscription_.AssertHeld();  // called back within this scope
        if (kind == KernelEventKind::kLost) return onEventsLost();
        if (!flow) return;
        EventType type;
        switch (kind) {
          case KernelEventKind::kNew:
            type = EventType::kNew;
            break;
          case KernelEventKind::kUpdate:
            type = EventType::kUpdate;
            break;
          case KernelEventKind::kDestroy:
            type = EventType::kDelete;
            break;
          default:
            return;
        }
        auto e = flowToEvent(type, flow);
        if (!e) return;
        const uint32_t tick = UpdateFolder::Now();
        if (type == EventType::kUpdate && fold_.Folds(e->FlowID, tick)) {
          foldedUpdates_.fetch_add(1, std::memory_order_relaxed);
          if (config_.MetricsCollector) config_.MetricsCollector->RecordEventReceived(type);
          return;
        }
        if (offerFromSubscription(*e, stop) && type != EventType::kDelete) fold_.Queued(e->FlowID, tick);
      },
      stop, [this](bool idle) { onSubscriptionIdle(idle); });
  onSubscriptionIdle(false);
  if (err) {
    if (err.Is(ErrSubscribeFailed())) return core::Error::Wrap("subscribing to events", err);
    return core::Error::Wrap("event channel error", err);
  }
  // The subscription ended because the context was cancelled (or the listener closed).
  if (ctx.Done()) return ctx.Err();
  return core::Error::New("subscription ended");
}

void Listener::onEventsLost() {
  // Every loss is reported and counted as before, but the subscription stays: a
  // resync dump on this connection repairs what was missed, while events go on being
  // followed (a re-dial would leave a gap of its own).
  logger_->Error("Error listening for events: " + core::Error::Wrap("event channel error", ErrEventsLost()).message());
  if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("listen");
  requestResync();
}

bool Listener::offerFromSubscription(const Event& e, const std::stop_token& stop) {
  const QueueItem item{e, 0, ItemKind::kEvent};
  // A full queue is waited out briefly (the burst waits in the kernel's socket buffer
  // meanwhile); once a wait has failed, later events drop at once until there is room
  // again, so a stalled processing task shows as an overflow instead of a slow read.
  if (queue_.TryPush(item) || (!overflowing_ && queue_.PushWait(item, stop, subscriptionWait_))) {
    overflowing_ = false;
    if (config_.MetricsCollector) config_.MetricsCollector->RecordEventReceived(e.Type);
    return true;
  }
  overflowing_ = true;
  handleOverflow("listen");
  requestResync();
  return false;
}

core::Error Listener::Close() {
  if (closed_.exchange(true)) return core::Error();
  closeDone_();
  queue_.Wake();
  core::Error result;
  {
    core::UniqueLock lock(mu_);
    if (conn_) {
      result = conn_->Close();
      conn_.reset();
    }
    connected_ = false;
  }
  stopDumps();
  processors_.Join();
  return result;
}

}  // namespace portwarden::conntrack
