#include "conntrack/listener.h"

#include <execinfo.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "metrics/collector.h"
#include "stats/manager.h"

namespace portwarden::conntrack {
namespace {

class KernelConn : public ConntrackConn {
 public:
  explicit KernelConn(std::unique_ptr<NfctConnection> c) : c_(std::move(c)) {}
  core::Error Dump(const NfctConnection::FlowFunc& fn) override { return c_->Dump(fn); }
  core::Error Listen(const NfctConnection::EventFunc& fn, std::stop_token stop) override {
    return c_->Listen(fn, std::move(stop));
  }
  core::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<NfctConnection> c_;
};

std::string StackText() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    if (i) out += "\n";
    out += names[i];
  }
  std::free(names);
  return out;
}

std::string FaultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

core::Result<std::unique_ptr<ConntrackConn>> DialKernel(const SocketSettings& settings) {
  auto c = NfctConnection::Dial(settings);
  if (!c.ok()) return c.error();
  return std::unique_ptr<ConntrackConn>(new KernelConn(std::move(*c)));
}

Listener::Listener(ListenerOptions o)
    : config_(o.config),
      classifier_(o.Classifier),
      dial_(o.Dial ? std::move(o.Dial) : DialFunc(DialKernel)),
      wait_(std::move(o.Wait)),
      logger_(o.config.Logger),
      reconnectDelay_(o.config.ReconnectDelay.count()),
      circuitBreaker_(o.CircuitBreaker.value_or(CircuitBreakerConfig{}), std::move(o.BreakerClock)),
      eventChan_(static_cast<size_t>(o.config.EventBufferSize > 0 ? o.config.EventBufferSize : 10000)) {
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
  Close();
  dumps_.Join();
}

std::unique_ptr<Listener> NewListener(ListenerConfig config) {
  ListenerOptions o;
  o.config = config;
  return std::make_unique<Listener>(std::move(o));
}

bool Listener::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

double Listener::GetBufferUsage() const {
  return static_cast<double>(eventChan_.size()) / static_cast<double>(eventChan_.capacity());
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
  return e;
}

bool Listener::Offer(const Event& e) { return eventChan_.TryPush(e); }

uint64_t Listener::flowKey(const KernelFlow& f) {
  // FNV-1a over the original tuple, then a final mix (collisions among a million
  // flows are about one in ten million).
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  mix(f.orig.src.data(), f.orig.src.size());
  mix(f.orig.dst.data(), f.orig.dst.size());
  const uint8_t rest[5] = {static_cast<uint8_t>(f.orig.sport >> 8), static_cast<uint8_t>(f.orig.sport),
                           static_cast<uint8_t>(f.orig.dport >> 8), static_cast<uint8_t>(f.orig.dport), f.orig.proto};
  mix(rest, sizeof rest);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void Listener::offerFromSubscription(const Event& e, const KernelFlow& f) {
  if (dumping_.load(std::memory_order_acquire)) {
    std::lock_guard lock(holdMu_);
    if (dumping_.load(std::memory_order_relaxed)) {
      if (held_.size() >= kMaxHeldEvents) return handleOverflow("listen");
      held_.push_back({e, flowKey(f)});
      if (config_.MetricsCollector) config_.MetricsCollector->RecordEventProcessed(stats::EventTypeString(e.Type));
      return;
    }
  }
  if (eventChan_.TryPush(e)) {
    if (config_.MetricsCollector) config_.MetricsCollector->RecordEventProcessed(stats::EventTypeString(e.Type));
  } else {
    handleOverflow("listen");
  }
}

int Listener::waitOrStop(const core::Context& ctx, core::Duration d) {
  if (wait_) return wait_(ctx, d);
  // Ends on whichever comes first: `d`, Close, or the context.
  auto [both, cancel] = core::Context::WithCancel(ctx);
  std::stop_callback on_close(doneCtx_.token(), cancel);
  bool ended = both.WaitFor(d);
  if (doneCtx_.Done()) return 1;
  if (ctx.Done()) return 2;
  return ended ? 2 : 0;
}

core::Error Listener::Start(const core::Context& ctx) {
  wg_.Spawn([this, ctx] { processEvents(ctx); });
  return maintainConnection(ctx);
}

core::Error Listener::maintainConnection(const core::Context& ctx) {
  for (;;) {
    if (doneCtx_.Done()) return core::Error();
    if (ctx.Done()) return ctx.Err();
    if (!circuitBreaker_.AllowRequest()) {
      core::Duration wait = circuitBreaker_.WaitDuration();
      logger_->Warn("Circuit breaker open - waiting before retry", {{"wait", wait}});
      int r = waitOrStop(ctx, wait);
      if (r == 1) return core::Error();
      if (r == 2) return ctx.Err();
      continue;
    }
    if (core::Error err = connect()) {
      logger_->Error("Failed to connect to netlink: " + err.message());
      if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("connect");
      circuitBreaker_.RecordFailure();
      core::Duration d(reconnectDelay_.load());
      int r = waitOrStop(ctx, d);
      if (r == 1) return core::Error();
      if (r == 2) return ctx.Err();
      auto next = static_cast<int64_t>(static_cast<double>(d.count()) * 2.0);
      reconnectDelay_.store(std::min(next, config_.MaxReconnectDelay.count()));
      continue;
    }
    reconnectDelay_.store(config_.ReconnectDelay.count());
    circuitBreaker_.RecordSuccess();
    if (core::Error err = listenForEvents(ctx)) {
      logger_->Error("Error listening for events: " + err.message());
      if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("listen");
      circuitBreaker_.RecordFailure();
    }
    disconnect();
  }
}

core::Error Listener::connect() {
  std::unique_lock lock(mu_);
  SocketSettings settings;
  settings.receive_buffer = kReceiveBufferBytes;
  auto c = dial_(settings);
  if (!c.ok()) {
    conn_.reset();
    lastConnectError_ = c.error();
    return core::Error::Wrap("dialing conntrack", c.error());
  }
  conn_ = std::shared_ptr<ConntrackConn>(std::move(*c));
  connected_ = true;
  if (connections_ == 0) warnIfEventsOnDemand();
  if (++connections_ > 1) {
    resyncAt_.store(eventChan_.pushed());
    eventChan_.Wake();
  }
  {
    std::lock_guard hold(holdMu_);
    held_.clear();
    dumping_.store(true, std::memory_order_release);
  }
  lastConnectError_ = core::Error();
  logger_->Info("Connected to netlink");
  dumps_.Spawn([this] { performInitialDump(); });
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
    logger_->Warn("Conntrack events are only generated for flows created while a listener exists; "
                  "flows opened before start will not report their end",
                  {{"sysctl", "net.netfilter.nf_conntrack_events=2"}, {"fix", "net.netfilter.nf_conntrack_events=1"}});
  }
}

void Listener::disconnect() {
  std::unique_lock lock(mu_);
  if (conn_) {
    (void)conn_->Close();
    conn_.reset();
  }
  connected_ = false;
}

void Listener::performInitialDump() {
  std::shared_ptr<ConntrackConn> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) {
    std::lock_guard hold(holdMu_);
    dumping_.store(false);
    return;
  }
  logger_->Info("Performing initial conntrack dump");
  uint64_t flows = 0;
  std::vector<uint64_t> dumped;
  core::Error err = conn->Dump([&](const KernelFlow& f) {
    ++flows;
    auto e = flowToEvent(EventType::kNew, &f);
    if (!e) return;
    dumped.push_back(flowKey(f));
    if (!eventChan_.TryPush(*e)) handleOverflow("initial_dump");
  });
  // Replay what the subscription held back meanwhile, in order.
  std::sort(dumped.begin(), dumped.end());
  {
    std::lock_guard hold(holdMu_);
    std::unordered_set<uint64_t> opened;  // flows opened by held events
    for (const HeldEvent& h : held_) {
      const bool in_dump = !err && std::binary_search(dumped.begin(), dumped.end(), h.key);
      if (!err && h.event.Type == EventType::kNew) {
        if (in_dump) continue;  // the dump counted it already
        opened.insert(h.key);
      } else if (!err && h.event.Type == EventType::kDelete && !in_dump && !opened.count(h.key)) {
        continue;  // ended before the dump saw it, and was never counted
      }
      if (!eventChan_.TryPush(h.event)) handleOverflow("listen");
    }
    held_.clear();
    held_.shrink_to_fit();
    dumping_.store(false, std::memory_order_release);
  }
  if (err) {
    logger_->Error("Failed to dump conntrack table: " + err.message());
    if (config_.MetricsCollector) config_.MetricsCollector->RecordNetlinkError("dump");
    return;
  }
  logger_->Info("Initial dump complete: " + std::to_string(flows) + " flows");
}

core::Error Listener::listenForEvents(const core::Context& ctx) {
  std::shared_ptr<ConntrackConn> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) return core::Error::New("not connected");
  core::Error err = conn->Listen(
      [this](KernelEventKind kind, const KernelFlow* flow) {
        if (!flow) return;
        EventType type;
        switch (kind) {
          case KernelEventKind::kNew: type = EventType::kNew; break;
          case KernelEventKind::kUpdate: type = EventType::kUpdate; break;
          case KernelEventKind::kDestroy: type = EventType::kDelete; break;
          default: return;
        }
        auto e = flowToEvent(type, flow);
        if (!e) return;
        offerFromSubscription(*e, *flow);
      },
      ctx.token());
  if (err) {
    if (err.Is(ErrSubscribeFailed())) return core::Error::Wrap("subscribing to events", err);
    return core::Error::Wrap("event channel error", err);
  }
  // The subscription ended because the context was cancelled (or the listener closed).
  if (ctx.Done()) return ctx.Err();
  return core::Error::New("subscription ended");
}

void Listener::handleOverflow(const char* source) {
  uint64_t total = droppedEvents_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (config_.MetricsCollector) config_.MetricsCollector->RecordEventDropped();
  int64_t now = UnixNanos();
  int64_t last = lastDropWarning_.load(std::memory_order_relaxed);
  if (now - last <= dropWarningInterval_.count()) return;
  if (!lastDropWarning_.compare_exchange_strong(last, now)) return;
  logger_->Warn("Event buffer overflow - dropping events",
                {{"dropped_count", static_cast<unsigned long long>(total)},
                 {"source", source},
                 {"buffer_usage", GetBufferUsage()}});
}

void Listener::processEvents(const core::Context& ctx) {
  try {
    Event e;
    std::stop_callback wake_on_cancel(ctx.token(), [this] { eventChan_.Wake(); });
    std::stop_callback wake_on_close(doneCtx_.token(), [this] { eventChan_.Wake(); });
    for (;;) {
      if (doneCtx_.Done() || ctx.Done()) return;
      resyncIfDue();
      if (!eventChan_.TryPop(e)) {
        eventChan_.WaitForEvent();
        continue;
      }
      if (rateLimiter_) {
        auto [both, cancel] = core::Context::WithCancel(ctx);
        std::stop_callback on_close(doneCtx_.token(), cancel);
        if (!rateLimiter_->Wait(both)) return;
      }
      handleEventSafe(e);
    }
  } catch (...) {
    logger_->Error("Panic in event processing - recovering",
                   {{"panic", FaultText(std::current_exception())}, {"stack", StackText()}});
    if (config_.MetricsCollector) config_.MetricsCollector->RecordPanic("event_processing");
    if (!doneCtx_.Done() && !ctx.Done()) wg_.Spawn([this, ctx] { processEvents(ctx); });
  }
}

void Listener::resyncIfDue() {
  uint64_t at = resyncAt_.load();
  if (at == UINT64_MAX || eventChan_.popped() < at) return;
  if (!resyncAt_.compare_exchange_strong(at, UINT64_MAX)) return;
  if (config_.StatsManager) config_.StatsManager->ResetConnectionState();
  if (dedup_) dedup_->Reset();
}

void Listener::handleEvent(const Event& event) {
  if (dedup_ && dedup_->IsDuplicate(event)) {
    if (config_.MetricsCollector) config_.MetricsCollector->RecordDuplicateEvent();
    return;
  }
  const auto start = core::SteadyClock::now();
  // The listener's events are the manager's events; the type maps one to one.
  if (config_.StatsManager) {
    if (classifier_) {
      classify::Flow cf;
      cf.Protocol = event.Flow.Protocol;
      cf.SrcIP = event.Flow.OriginalSourceIP;
      cf.DstIP = event.Flow.OriginalDestIP;
      cf.SrcPort = event.Flow.TranslatedSourcePort;
      cf.DstPort = event.Flow.OriginalDestPort;
      config_.StatsManager->ProcessEventWithClass(event, classifier_->Classify(cf).Class);
    } else {
      config_.StatsManager->ProcessEvent(event);
    }
  }
  if (config_.MetricsCollector) {
    config_.MetricsCollector->RecordEventProcessingTime(core::SteadyClock::now() - start);
  }
}

void Listener::handleEventSafe(const Event& event) {
  try {
    handleEvent(event);
  } catch (...) {
    logger_->Error("Panic handling event - skipping",
                   {{"panic", FaultText(std::current_exception())},
                    {"event", std::string(stats::EventTypeString(event.Type))}});
    if (config_.MetricsCollector) config_.MetricsCollector->RecordPanic("event_handler");
  }
}

core::Error Listener::Close() {
  if (closed_.exchange(true)) return core::Error();
  closeDone_();
  eventChan_.Wake();
  core::Error result;
  {
    std::unique_lock lock(mu_);
    if (conn_) {
      result = conn_->Close();
      conn_.reset();
    }
    connected_ = false;
  }
  wg_.Join();
  return result;
}

}  // namespace portwarden::conntrack
