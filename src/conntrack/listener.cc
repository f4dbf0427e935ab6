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

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

core::Logger* OrQuiet(core::Logger* logger) {
  static core::Logger fallback;
  return logger ? logger : &fallback;
}

}  // namespace

core::Result<std::unique_ptr<ConntrackConn>> DialKernel(const SocketSettings& settings) {
  auto c = NfctConnection::Dial(settings);
  if (!c.ok()) return c.error();
  return std::unique_ptr<ConntrackConn>(new KernelConn(std::move(*c)));
}

Listener::Listener(ListenerOptions o)
    : config_(o.config),
      dial_(o.dial ? std::move(o.dial) : DialFunc(DialKernel)),
      clock_(o.clock ? o.clock : &core::SystemClock()),
      logger_(OrQuiet(o.config.logger)),
      stable_connection_(o.stable_connection),
      subscription_wait_(o.subscription_wait),
      reconnect_delay_(o.config.reconnect_delay.count()),
      circuit_breaker_(o.circuit_breaker.value_or(CircuitBreakerConfig{}), o.clock),
      queue_(static_cast<size_t>(o.config.event_buffer_size > 0 ? o.config.event_buffer_size : 10000)),
      dumper_(o.config, queue_, *logger_),
      pipeline_(o.config, o.classifier, queue_, dumper_.abandoned(), *logger_) {
  auto [done, close] = core::Context::WithCancel(core::Context::Background());
  done_ctx_ = done;
  close_done_ = close;
}

Listener::~Listener() {
  (void)Close();  // nothing to report a close error to from a destructor
  dumper_.Stop();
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

bool Listener::Offer(const Event& e) { return queue_.TryPush(QueueItem{e, 0, ItemKind::kEvent}); }

WaitResult Listener::WaitOrStop(const core::Context& ctx, core::Duration d) {
  // Ends on whichever comes first: `d`, Close, or the context.
  auto [both, cancel] = core::Context::WithCancel(ctx);
  std::stop_callback on_close(done_ctx_.token(), cancel);
  bool ended = clock_->Sleep(both, d);
  if (done_ctx_.Done()) return WaitResult::kClosed;
  if (ctx.Done() || ended) return WaitResult::kCanceled;
  return WaitResult::kElapsed;
}

core::Error Listener::Start(const core::Context& ctx) {
  pipeline_.Start(ctx);
  return MaintainConnection(ctx);
}

core::Error Listener::MaintainConnection(const core::Context& ctx) {
  // Waits the current back-off and doubles it once it has passed.
  auto back_off = [&]() -> WaitResult {
    core::Duration d(reconnect_delay_.load());
    WaitResult r = WaitOrStop(ctx, d);
    if (r == WaitResult::kElapsed) {
      auto next = static_cast<int64_t>(static_cast<double>(d.count()) * 2.0);
      reconnect_delay_.store(std::min(next, config_.max_reconnect_delay.count()));
    }
    return r;
  };
  for (;;) {
    if (done_ctx_.Done()) return core::Error();
    if (ctx.Done()) return ctx.Err();
    if (!circuit_breaker_.AllowRequest()) {
      core::Duration wait = circuit_breaker_.WaitDuration();
      logger_->Warn("Circuit breaker open - waiting before retry", {{"wait", wait}});
      WaitResult r = WaitOrStop(ctx, wait);
      if (r == WaitResult::kClosed) return core::Error();
      if (r == WaitResult::kCanceled) return ctx.Err();
      continue;
    }
    if (core::Error err = Connect()) {
      logger_->Error("Failed to connect to netlink: " + err.message());
      if (config_.metrics_collector) config_.metrics_collector->RecordNetlinkError("connect");
      circuit_breaker_.RecordFailure();
      WaitResult r = back_off();
      if (r == WaitResult::kClosed) return core::Error();
      if (r == WaitResult::kCanceled) return ctx.Err();
      continue;
    }
    const auto dialled = clock_->Monotonic();
    core::Error err = ListenForEvents(ctx);
    // Only a connection that held counts as a success: one refused at subscription,
    // or lost at once, is a failed attempt like a failed dial.
    const bool held = clock_->Monotonic() - dialled >= stable_connection_;
    if (held) {
      reconnect_delay_.store(config_.reconnect_delay.count());
      circuit_breaker_.RecordSuccess();
    }
    if (err && (ctx.Done() || done_ctx_.Done())) {
      // Ended by the stop (a shutdown): no fault to report or count.
      logger_->Debug("Stopped listening for events", {{"reason", err.message()}});
    } else if (err) {
      logger_->Error("Error listening for events: " + err.message());
      if (config_.metrics_collector) config_.metrics_collector->RecordNetlinkError("listen");
      circuit_breaker_.RecordFailure();
    }
    Disconnect();
    if (held || done_ctx_.Done() || ctx.Done()) continue;
    WaitResult r = back_off();
    if (r == WaitResult::kClosed) return core::Error();
    if (r == WaitResult::kCanceled) return ctx.Err();
  }
}

core::Error Listener::Connect() {
  std::shared_ptr<ConntrackConn> conn;
  {
    core::UniqueLock lock(mu_);
    SocketSettings settings;
    settings.receive_buffer = kReceiveBufferBytes;
    settings.subscribe_updates = config_.subscribe_updates;
    auto c = dial_(settings);
    if (!c.ok()) {
      conn_.reset();
      last_connect_error_ = c.error();
      return core::Error::Wrap("dialing conntrack", c.error());
    }
    conn_ = std::shared_ptr<ConntrackConn>(std::move(*c));
    conn = conn_;
    connected_ = true;
    if (connections_++ == 0) WarnIfEventsOnDemand();
    last_connect_error_ = core::Error();
    logger_->Info("Connected to netlink");
  }
  dumper_.Start(std::move(conn));
  return core::Error();
}

void Listener::WarnIfEventsOnDemand() {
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

void Listener::Disconnect() {
  // The dump belongs to the connection: it ends first, so no thread outlives it.
  dumper_.Stop();
  core::UniqueLock lock(mu_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
  connected_ = false;
}

core::Error Listener::ListenForEvents(const core::Context& ctx) {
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
        if (kind == KernelEventKind::kLost) return OnEventsLost();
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
        auto e = FlowToEvent(type, flow);
        if (!e) return;
        const uint32_t tick = UpdateFolder::Now();
        if (type == EventType::kUpdate && fold_.Folds(e->flow_id, tick)) {
          folded_updates_.fetch_add(1, std::memory_order_relaxed);
          if (config_.metrics_collector) config_.metrics_collector->RecordEventReceived(type);
          return;
        }
        if (OfferFromSubscription(*e, stop) && type != EventType::kDelete) fold_.Queued(e->flow_id, tick);
      },
      stop, [this](bool idle) { dumper_.OnSubscriptionIdle(idle); });
  dumper_.OnSubscriptionIdle(false);
  if (err) {
    if (err.Is(ErrSubscribeFailed())) return core::Error::Wrap("subscribing to events", err);
    return core::Error::Wrap("event channel error", err);
  }
  // The subscription ended because the context was cancelled (or the listener closed).
  if (ctx.Done()) return ctx.Err();
  return core::Error::New("subscription ended");
}

void Listener::OnEventsLost() {
  // Every loss is reported and counted as before, but the subscription stays: a
  // resync dump on this connection repairs what was missed, while events go on being
  // followed (a re-dial would leave a gap of its own).
  logger_->Error("Error listening for events: " + core::Error::Wrap("event channel error", ErrEventsLost()).message());
  if (config_.metrics_collector) config_.metrics_collector->RecordNetlinkError("listen");
  dumper_.RequestResync();
}

bool Listener::OfferFromSubscription(const Event& e, const std::stop_token& stop) {
  const QueueItem item{e, 0, ItemKind::kEvent};
  // A full queue is waited out briefly (the burst waits in the kernel's socket buffer
  // meanwhile); once a wait has failed, later events drop at once until there is room
  // again, so a stalled processing task shows as an overflow instead of a slow read.
  if (queue_.TryPush(item) || (!overflowing_ && queue_.PushWait(item, stop, subscription_wait_))) {
    overflowing_ = false;
    if (config_.metrics_collector) config_.metrics_collector->RecordEventReceived(e.type);
    return true;
  }
  overflowing_ = true;
  HandleOverflow("listen");
  dumper_.RequestResync();
  return false;
}

void Listener::HandleOverflow(const char* source) {
  uint64_t total = dropped_events_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (config_.metrics_collector) config_.metrics_collector->RecordEventDropped();
  int64_t now = UnixNanos();
  int64_t last = last_drop_warning_.load(std::memory_order_relaxed);
  if (now - last <= drop_warning_interval_.count()) return;
  if (!last_drop_warning_.compare_exchange_strong(last, now)) return;
  logger_->Warn("Event buffer overflow - dropping events", {{"dropped_count", static_cast<unsigned long long>(total)},
                                                            {"source", source},
                                                            {"buffer_usage", GetBufferUsage()}});
}

core::Error Listener::Close() {
  if (closed_.exchange(true)) return core::Error();
  close_done_();
  pipeline_.RequestStop();
  core::Error result;
  {
    core::UniqueLock lock(mu_);
    if (conn_) {
      result = conn_->Close();
      conn_.reset();
    }
    connected_ = false;
  }
  dumper_.Stop();
  pipeline_.Stop();
  return result;
}

}  // namespace portwarden::conntrack
