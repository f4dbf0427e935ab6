#include "conntrack/listener.h"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <regex>
#include <thread>

#include "metrics/collector.h"
#include "stats/manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace portwarden::conntrack {
namespace {

using namespace std::chrono_literals;
using core::IPAddr;

// A fake clock that shows each wait of the connection loop to the test (which may
// end the run from there) before moving on by its length.
class ScriptedClock : public core::FakeClock {
 public:
  explicit ScriptedClock(std::function<void(core::Duration)> on_wait) : on_wait_(std::move(on_wait)) {}
  bool Sleep(const core::Context& ctx, core::Duration d) const override {
    on_wait_(d);
    return FakeClock::Sleep(ctx, d);
  }

 private:
  std::function<void(core::Duration)> on_wait_;
};

KernelFlow Flow4(uint8_t host, uint16_t nat_port, uint8_t proto = 6) {
  KernelFlow f;
  f.has_orig = f.has_reply = true;
  // As in the kernel's table, no two open flows share an original tuple.
  f.orig = {IPAddr::V4(10, 0, 0, host), IPAddr::V4(8, 8, 8, 8), proto, static_cast<uint16_t>(1024 + nat_port), 443};
  f.reply = {IPAddr::V4(8, 8, 8, 8), IPAddr::V4(100, 64, 0, 1), proto, 443, nat_port};
  return f;
}

TEST(FlowToEventTest, Table) {
  KernelFlow nat = Flow4(5, 40001);
  auto e = FlowToEvent(EventType::kNew, &nat);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->flow.translated_source_ip, IPAddr::V4(100, 64, 0, 1));
  EXPECT_EQ(e->flow.translated_source_port, 40001);
  EXPECT_EQ(e->flow.original_dest_port, 443);
  EXPECT_EQ(e->flow.protocol, 6);

  KernelFlow no_reply_dst = nat;
  no_reply_dst.reply.dst = IPAddr();
  e = FlowToEvent(EventType::kUpdate, &no_reply_dst);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->flow.translated_source_ip.empty());
  EXPECT_EQ(e->flow.translated_source_port, 0);

  KernelFlow plain = nat;  // not translated: passed on as it is
  plain.reply.dst = plain.orig.src;
  plain.reply.dport = 1234;
  e = FlowToEvent(EventType::kNew, &plain);
  EXPECT_EQ(e->flow.translated_source_ip, plain.orig.src);

  KernelFlow icmp = Flow4(5, 0, 1);
  icmp.orig.dport = 0;
  e = FlowToEvent(EventType::kNew, &icmp);
  EXPECT_EQ(e->flow.original_dest_port, 0);
  EXPECT_EQ(e->flow.translated_source_port, 0);

  KernelFlow v6 = nat;
  v6.orig.src = *IPAddr::Parse("2001:db8::5");
  v6.orig.dst = *IPAddr::Parse("2001:db8::1");
  EXPECT_EQ(FlowToEvent(EventType::kNew, &v6)->flow.original_source_ip.size(), 16u);

  KernelFlow no_dst = nat;
  no_dst.orig.dst = IPAddr();
  EXPECT_FALSE(FlowToEvent(EventType::kNew, &no_dst));
  EXPECT_FALSE(FlowToEvent(EventType::kNew, nullptr));
}

using Idle = NfctConnection::IdleFunc;

// A subscription with nothing more to report: quiet (its socket empty) until stopped.
core::Error BlockUntilStopped(std::stop_token st, const Idle& idle) {
  idle(true);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, st, [] { return false; });
  idle(false);
  return core::Error();
}

// A quiet moment of `d`, as when the kernel has nothing to send.
void QuietFor(const Idle& idle, std::chrono::milliseconds d) {
  idle(true);
  std::this_thread::sleep_for(d);
  idle(false);
}

// A connection whose dump and events the test scripts.
struct FakeConn : ConntrackConn {
  std::vector<KernelFlow> table;
  std::function<core::Error(const NfctConnection::EventFunc&, std::stop_token, const Idle&)> listen;
  bool refuse_subscription = false;
  core::Error close_err;
  int closes = 0;
  core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token st) override {
    for (const auto& f : table) {
      if (st.stop_requested()) return ErrDumpStopped();
      fn(f);
    }
    return core::Error();
  }
  core::Error Listen(const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) override {
    if (refuse_subscription)
      return core::Error::WithCause("joining conntrack groups: Operation not permitted", ErrSubscribeFailed());
    return listen ? listen(fn, st, idle) : BlockUntilStopped(st, idle);
  }
  core::Error Close() override {
    ++closes;
    return close_err;
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(collector_.Register(registry_).ok()); }
  ListenerOptions Options(int64_t buffer = 10000) {
    ListenerOptions o;
    o.config.event_buffer_size = buffer;
    o.config.logger = &logger_;
    o.config.metrics_collector = &collector_;
    o.config.reconnect_delay = 1s;
    o.config.max_reconnect_delay = 60s;
    return o;
  }
  int Lines(const std::string& part) { return log_.Count(part); }
  std::string Line(const std::string& part) { return log_.Line(part); }
  portwarden::testing::LogCapture log_;
  core::Logger& logger_ = log_.logger();
  metrics::Registry registry_;
  metrics::Collector collector_{"gw"};
};

// A table far larger than the queue: the dump waits for room instead of dropping,
// so every dumped flow is counted and nothing is reported lost.
TEST_F(ListenerTest, DumpWaitsForRoomInASmallQueue) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  auto conn = std::make_shared<FakeConn>();
  for (int i = 0; i < 5000; ++i) {
    KernelFlow f = Flow4(static_cast<uint8_t>(i % 250), static_cast<uint16_t>(i));
    if (i < 10) f.orig.dst = IPAddr();  // skipped, still counted as dumped
    conn->table.push_back(f);
  }
  auto o = Options(100);
  o.config.stats_manager = &manager;
  o.dial = [conn](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    return std::unique_ptr<ConntrackConn>(new FakeConn(*conn));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  portwarden::testing::WaitUntil([&] { return l.DumpsApplied() >= 1; }, 5000 * 1ms, 1ms);
  portwarden::testing::WaitUntil([&] { return manager.TrackedFlows() >= 4990; }, 5000 * 1ms, 1ms);
  cancel();
  run.join();
  EXPECT_EQ(manager.TrackedFlows(), 4990u);
  EXPECT_EQ(l.DroppedEvents(), 0u);
  EXPECT_EQ(Lines("msg=\"Initial dump complete: 5000 flows\""), 1);
  EXPECT_EQ(Lines("Event buffer overflow"), 0);
  EXPECT_EQ(registry_.ExpositionText().find("portwarden_events_dropped_total 1"), std::string::npos);
}

TEST_F(ListenerTest, BufferUsageIsAFraction) {
  Listener l(Options(10000));
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(l.Offer(Event{}));
  EXPECT_DOUBLE_EQ(l.GetBufferUsage(), 0.25);
}

TEST_F(ListenerTest, BackoffDoublesThenTheBreakerWaits) {
  std::vector<int64_t> waits;  // seconds
  std::vector<std::string> events;
  auto o = Options();
  std::atomic<int> dials{0};
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    ++dials;
    events.push_back("dial");
    if (dials == 8) return std::unique_ptr<ConntrackConn>(new FakeConn());
    return core::Error::New("operation not permitted");
  };
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ScriptedClock clock([&, cancel = cancel](core::Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    events.push_back("wait");
    if (waits.size() >= 12) cancel();
  });
  o.clock = &clock;
  Listener l(std::move(o));
  std::jthread stopper([&, c = ctx, cancel = cancel] {
    // The eighth dial succeeds; its subscription runs until cancelled.
    while (dials < 8 && !c.Done()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  core::Error err = l.Start(ctx);
  EXPECT_TRUE(err.Is(core::ErrCanceled()));
  // 1, 2, 4, 8, 16; the breaker (open after five failures) holds for the rest of its
  // 30 s: 14; the sixth failure reopens it at once, after its own 32 s back-off; ...
  // (A wait of 0 at the exact end of the open period is left out: the breaker still
  // refuses at exactly 30 s, and lets the next attempt through a moment later.)
  waits.erase(std::remove(waits.begin(), waits.end(), 0), waits.end());
  ASSERT_GE(waits.size(), 7u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 7), (std::vector<int64_t>{1, 2, 4, 8, 16, 14, 32}));
  EXPECT_NE(Line("Circuit breaker open - waiting before retry").find("wait=14s"), std::string::npos)
      << Line("Circuit breaker open");
  EXPECT_NE(Line("Failed to connect to netlink").find("dialing conntrack: operation not permitted"), std::string::npos);
  EXPECT_EQ(dials, 8);
  // The eighth connection was cancelled within moments of its dial: it never held,
  // so the back-off it would have waited is not reset.
  EXPECT_GT(l.ReconnectDelay(), 1s);
  // Its end by the cancel is a stop, not a fault: neither logged as an error nor counted.
  EXPECT_EQ(Lines("Error listening for events"), 0);
  std::string text = registry_.ExpositionText();
  EXPECT_NE(text.find("portwarden_netlink_errors_total{error_type=\"connect\",gateway=\"gw\"} 7"), std::string::npos);
  EXPECT_EQ(text.find("portwarden_netlink_errors_total{error_type=\"listen\""), std::string::npos);
}

TEST_F(ListenerTest, CloseTwice) {
  auto o = Options();
  o.dial = [](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    auto c = std::make_unique<FakeConn>();
    c->close_err = core::Error::New("close failed");
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  ASSERT_TRUE(l.Connect().ok());
  EXPECT_EQ(l.Close().message(), "close failed");
  EXPECT_FALSE(l.IsConnected());
  EXPECT_TRUE(l.Close().ok());
}

// Events flow from the subscription through the queue into the manager; a fault in
// one event costs that event only; a reconnection's dump re-counts instead of adding.
TEST_F(ListenerTest, PipelineFaultsAndResync) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  mc.logger = &logger_;
  stats::Manager manager(mc);
  struct Thrower : classify::Classifier {
    classify::Result Classify(const classify::Flow& f) const override {
      if (f.dst_port == 666) throw std::runtime_error("classifier exploded");
      return {"web", 1.0f, "port", ""};
    }
    std::string Name() const override { return "thrower"; }
    int Priority() const override { return 0; }
  };
  classify::ChainedClassifier chain({std::make_shared<Thrower>()});

  std::atomic<int> generation{0};
  auto o = Options();
  o.config.stats_manager = &manager;
  o.classifier = &chain;
  core::FakeClock clock;  // back-off waits end at once
  o.clock = &clock;
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    int gen = ++generation;
    auto c = std::make_unique<FakeConn>();
    // The table as the kernel has it: two open flows of customer 10.0.0.5.
    c->table = {Flow4(5, 40001), Flow4(5, 40002)};
    c->listen = [gen](const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) -> core::Error {
      if (gen == 1) {
        KernelFlow bad = Flow4(7, 1);
        bad.orig.dport = 666;
        fn(KernelEventKind::kUpdate, &bad);  // faults in the handler
        KernelFlow ok = Flow4(8, 2);
        fn(KernelEventKind::kNew, &ok);      // handled normally
        fn(KernelEventKind::kOther, &ok);    // expectation: ignored
        fn(KernelEventKind::kNew, nullptr);  // no flow: ignored
        std::this_thread::sleep_for(50ms);
        return core::Error::New("receive: Bad file descriptor");  // the socket failed
      }
      return BlockUntilStopped(st, idle);
    };
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  portwarden::testing::WaitUntil([&] { return generation >= 2; }, 500 * 2ms, 2ms);
  std::this_thread::sleep_for(100ms);
  cancel();
  run.join();
  (void)l.Close();

  EXPECT_EQ(generation.load(), 2);
  EXPECT_EQ(Lines("Error listening for events: event channel error: receive: Bad file descriptor"), 1);
  std::string panic = Line("Panic handling event - skipping");
  EXPECT_NE(panic.find("event=update"), std::string::npos) << panic;
  EXPECT_NE(panic.find("panic=\"classifier exploded\""), std::string::npos);
  // 10.0.0.8's flow was counted, then the reconnection's dump did not list it any more.
  EXPECT_EQ(manager.Find("10.0.0.8")->GetHWMOverall(), 1u);
  EXPECT_EQ(manager.Find("10.0.0.8")->GetConnectionCount(), 0u);
  // Dumped twice, counted once.
  auto r = manager.Find("10.0.0.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetConnectionCount(), 2u);
  EXPECT_EQ(r->GetUniquePortCount(), 2u);
  EXPECT_EQ(r->GetClassConnections().at("web"), 2u);
  EXPECT_NE(registry_.ExpositionText().find("portwarden_panics_total{gateway=\"gw\",location=\"event_handler\"} 1"),
            std::string::npos);
}

// Events that arrive while the dump runs meet the dump's flows in the manager's flow
// table: a flow both dumped and reported is counted once, an end never counted changes
// nothing, and a dumped copy of a flow that already ended does not bring it back.
TEST_F(ListenerTest, EventsDuringTheDumpAreCountedOnce) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool dump_paused = false, events_sent = false;
  };
  auto sh = std::make_shared<Shared>();
  struct DumpingConn : FakeConn {
    std::shared_ptr<Shared> sh;
    core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token) override {
      fn(Flow4(1, 100));  // customer .1: dumped, then reported new again and ended
      {
        std::unique_lock l(sh->mu);
        sh->dump_paused = true;
        sh->cv.notify_all();
        sh->cv.wait(l, [&] { return sh->events_sent; });
      }
      fn(Flow4(4, 400));  // customer .4: only in the dump
      fn(Flow4(6, 600));  // customer .6: read before it ended, delivered after its end
      return core::Error();
    }
  };
  auto o = Options();
  o.config.stats_manager = &manager;
  o.dial = [sh](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    auto c = std::make_unique<DumpingConn>();
    c->sh = sh;
    c->listen = [sh](const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) -> core::Error {
      idle(true);  // quiet: the dump may begin
      {
        std::unique_lock l(sh->mu);
        sh->cv.wait(l, [&] { return sh->dump_paused; });
      }
      idle(false);
      KernelFlow a = Flow4(1, 100), b = Flow4(2, 200), c3 = Flow4(3, 300), d = Flow4(6, 600);
      fn(KernelEventKind::kNew, &a);       // also in the dump: not again
      fn(KernelEventKind::kNew, &b);       // new during the dump: counted
      fn(KernelEventKind::kDestroy, &c3);  // ended before the dump saw it: never counted
      fn(KernelEventKind::kDestroy, &a);   // the dumped flow ends: counted
      fn(KernelEventKind::kNew, &d);
      fn(KernelEventKind::kDestroy, &d);
      {
        std::lock_guard l(sh->mu);
        sh->events_sent = true;
        sh->cv.notify_all();
      }
      return BlockUntilStopped(st, idle);
    };
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  portwarden::testing::WaitUntil([&] { return l.DumpsApplied() >= 1; }, 1000 * 1ms, 1ms);
  portwarden::testing::WaitUntil([&] { return l.GetBufferUsage() == 0; }, 1000 * 1ms, 1ms);
  std::this_thread::sleep_for(20ms);
  cancel();
  run.join();
  auto conns = [&](const char* ip) {
    auto r = manager.Find(ip);
    return r ? static_cast<int>(r->GetConnectionCount()) : -1;
  };
  EXPECT_EQ(conns("10.0.0.1"), 0);
  EXPECT_EQ(manager.Find("10.0.0.1")->GetHWMOverall(), 1u);  // never counted twice
  EXPECT_EQ(conns("10.0.0.2"), 1);
  EXPECT_EQ(conns("10.0.0.3"), -1);  // no record: its end was not counted
  EXPECT_EQ(conns("10.0.0.4"), 1);
  EXPECT_EQ(conns("10.0.0.6"), 0);
  EXPECT_EQ(manager.Find("10.0.0.6")->GetHWMOverall(), 1u);
  EXPECT_EQ(manager.TrackedFlows(), 2u);
}

// Real TCP brings five updates a flow within milliseconds of its new event. They are
// counted by type but not queued while the flow had an event queued within the fold
// window: the figures come out as with every update processed, and the first update
// of a flow never seen new still reaches the manager (its customer is recorded).
TEST_F(ListenerTest, UpdatesOfAFlowJustQueuedAreCountedNotQueued) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  for (bool updates : {true, false}) {
    SCOPED_TRACE(updates ? "all groups" : "updates off");
    auto dialled = std::make_shared<std::atomic<int>>(-1);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto o = Options();
    o.config.stats_manager = &manager;
    o.config.subscribe_updates = updates;
    o.dial = [dialled, sent](const SocketSettings& s) -> core::Result<std::unique_ptr<ConntrackConn>> {
      dialled->store(s.subscribe_updates ? 1 : 0);
      auto c = std::make_unique<FakeConn>();
      c->listen = [sent](const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) -> core::Error {
        // Quiet first, so the first dump's begin comes before the events below.
        idle(true);
        std::this_thread::sleep_for(100ms);
        idle(false);
        KernelFlow a = Flow4(1, 100), b = Flow4(2, 200), c3 = Flow4(3, 300);
        fn(KernelEventKind::kNew, &a);
        for (int i = 0; i < 5; ++i) fn(KernelEventKind::kUpdate, &a);  // SYN_RECV ... TIME_WAIT
        fn(KernelEventKind::kDestroy, &a);
        for (int i = 0; i < 3; ++i) fn(KernelEventKind::kUpdate, &b);  // its new was never seen
        fn(KernelEventKind::kNew, &c3);
        fn(KernelEventKind::kUpdate, &c3);
        sent->store(true);
        return BlockUntilStopped(st, idle);
      };
      return std::unique_ptr<ConntrackConn>(std::move(c));
    };
    Listener l(std::move(o));
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::jthread run([&, c = ctx] { (void)l.Start(c); });
    portwarden::testing::WaitUntil([&] { return sent->load() && l.GetBufferUsage() == 0; }, 2000 * 1ms, 1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
    run.join();
    EXPECT_EQ(dialled->load(), updates ? 1 : 0);
    // a: 5 folded; b: the first queued, 2 folded; c: 1 folded.
    EXPECT_EQ(l.FoldedUpdates(), 8u);
    ASSERT_TRUE(manager.Find("10.0.0.1"));
    EXPECT_EQ(manager.Find("10.0.0.1")->GetConnectionCount(), 0u);
    EXPECT_EQ(manager.Find("10.0.0.1")->GetHWMOverall(), 1u);
    ASSERT_TRUE(manager.Find("10.0.0.2"));  // recorded by its first update
    EXPECT_EQ(manager.Find("10.0.0.2")->GetConnectionCount(), 0u);
    EXPECT_EQ(manager.Find("10.0.0.3")->GetConnectionCount(), 1u);
    EXPECT_EQ(manager.TrackedFlows(), 1u);
  }
  // Every update is counted by type, folded or not (two runs of nine).
  EXPECT_NE(
      registry_.ExpositionText().find("portwarden_event_processing_rate{event_type=\"update\",gateway=\"gw\"} 18"),
      std::string::npos)
      << registry_.ExpositionText();
}

TEST_F(ListenerTest, DuplicateFilter) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  auto o = Options();
  o.config.stats_manager = &manager;
  o.config.enable_deduplication = true;
  Listener l(std::move(o));
  auto e = FlowToEvent(EventType::kNew, &*std::make_unique<KernelFlow>(Flow4(5, 1)));
  ASSERT_TRUE(l.Offer(*e));
  ASSERT_TRUE(l.Offer(*e));
  auto d = *e;
  d.type = EventType::kDelete;
  ASSERT_TRUE(l.Offer(d));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto o2 = Options();
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  portwarden::testing::WaitUntil([&] { return l.GetBufferUsage() == 0; }, 500 * 1ms, 1ms);
  std::this_thread::sleep_for(20ms);
  cancel();
  run.join();
  auto r = manager.Find("10.0.0.5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHWMOverall(), 1u);  // the repeat never arrived
  EXPECT_EQ(r->GetConnectionCount(), 0u);
  EXPECT_NE(registry_.ExpositionText().find("cgnat_events_duplicate_total 1"), std::string::npos);
}

// A subscription refused right after every successful dial (no CAP_NET_ADMIN) is a
// failed attempt: the loop backs off and the breaker opens, instead of re-dialling at
// once. No dump ever starts, since the groups were never joined.
TEST_F(ListenerTest, RefusedSubscriptionBacksOff) {
  std::vector<int64_t> waits;
  std::atomic<int> dials{0};
  auto o = Options();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    ++dials;
    auto c = std::make_unique<FakeConn>();
    c->refuse_subscription = true;
    c->table = {Flow4(1, 1)};
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  ScriptedClock clock([&, cancel = cancel](core::Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (waits.size() >= 8) cancel();
  });
  o.clock = &clock;
  Listener l(std::move(o));
  EXPECT_TRUE(l.Start(ctx).Is(core::ErrCanceled()));
  waits.erase(std::remove(waits.begin(), waits.end(), 0), waits.end());
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), (std::vector<int64_t>{1, 2, 4, 8, 16, 14}));
  EXPECT_LE(dials.load(), 8);
  EXPECT_GE(Lines("Error listening for events: subscribing to events: joining conntrack groups"), 5);
  EXPECT_EQ(Lines("Performing initial conntrack dump"), 0);
}

// Events dropped from a full queue (a slow processing task) schedule a resync dump on
// the live connection, which brings every customer back to the kernel's table.
TEST_F(ListenerTest, DroppedEventsAreRepairedByAResync) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  struct Slow : classify::Classifier {
    classify::Result Classify(const classify::Flow&) const override {
      std::this_thread::sleep_for(2ms);
      return {"web", 1.0f, "port", ""};
    }
    std::string Name() const override { return "slow"; }
    int Priority() const override { return 0; }
  };
  classify::ChainedClassifier chain({std::make_shared<Slow>()});
  // The kernel's table after the burst: hosts 1-50 hold ports 1-4 each.
  std::vector<KernelFlow> table;
  for (uint8_t h = 1; h <= 50; ++h) {
    for (uint16_t p = 1; p <= 4; ++p) table.push_back(Flow4(h, p));
  }
  auto o = Options(100);
  o.config.stats_manager = &manager;
  o.classifier = &chain;
  o.subscription_wait = 100us;
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    auto c = std::make_unique<FakeConn>();
    c->table = table;
    c->listen = [](const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) -> core::Error {
      QuietFor(idle, 20ms);  // the first dump begins
      // A burst far faster than the processing: ports 1-8 open, 5-8 close again.
      for (uint16_t p = 1; p <= 8; ++p) {
        for (uint8_t h = 1; h <= 50; ++h) {
          KernelFlow f = Flow4(h, p);
          fn(KernelEventKind::kNew, &f);
        }
      }
      for (uint16_t p = 5; p <= 8; ++p) {
        for (uint8_t h = 1; h <= 50; ++h) {
          KernelFlow f = Flow4(h, p);
          fn(KernelEventKind::kDestroy, &f);
        }
      }
      return BlockUntilStopped(st, idle);
    };
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  // The first dump and the resync after the overflow, each to its end.
  portwarden::testing::WaitUntil([&] { return l.DumpsApplied() >= 2; }, 10000 * 1ms, 1ms);
  portwarden::testing::WaitUntil([&] { return l.GetBufferUsage() == 0; }, 5000 * 1ms, 1ms);
  std::this_thread::sleep_for(50ms);
  cancel();
  run.join();
  EXPECT_GT(l.DroppedEvents(), 0u);
  EXPECT_EQ(Lines("Event buffer overflow - dropping events"), 1);
  ASSERT_EQ(Lines("Resync dump complete: 200 flows"), 1);
  for (uint8_t h = 1; h <= 50; ++h) {
    auto r = manager.Find("10.0.0." + std::to_string(h));
    ASSERT_TRUE(r) << int(h);
    EXPECT_EQ(r->GetConnectionCount(), 4u) << int(h);
    EXPECT_EQ(r->GetUniquePortCount(), 4u) << int(h);
  }
  EXPECT_EQ(manager.TrackedFlows(), 200u);
}

// The subscription lags behind the kernel: after a loss, events it still reads
// happened before the loss was noticed. The resync's begin marker waits for a quiet
// moment, so such a stale event counts as before the dump, and a flow it opens whose
// end was lost is released when the dump does not list it.
TEST_F(ListenerTest, StaleEventsAfterALossDoNotSurviveTheResync) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  auto o = Options();
  o.config.stats_manager = &manager;
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    auto c = std::make_unique<FakeConn>();  // the kernel's table is empty throughout
    c->listen = [](const NfctConnection::EventFunc& fn, std::stop_token st, const Idle& idle) -> core::Error {
      QuietFor(idle, 20ms);                 // the first dump begins
      fn(KernelEventKind::kLost, nullptr);  // events were dropped
      std::this_thread::sleep_for(1500ms);  // busy reading a backlog meanwhile
      KernelFlow g = Flow4(9, 900);         // opened before the loss; its end was lost
      fn(KernelEventKind::kNew, &g);
      return BlockUntilStopped(st, idle);
    };
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  // Released by the resync; its reconciliation (and its line) is finished by the time
  // the listener has stopped, as the processing task ends the item in hand first.
  portwarden::testing::WaitUntil(
      [&] {
        auto g = manager.Find("10.0.0.9");
        return g && g->GetHWMOverall() == 1 && g->GetConnectionCount() == 0;
      },
      5000 * 1ms, 1ms);
  cancel();
  run.join();
  EXPECT_EQ(Lines("Error listening for events: event channel error: netlink receive buffer overflowed"), 1);
  EXPECT_NE(Line("Reconciled with the conntrack table").find("released=1"), std::string::npos) << Line("Reconciled");
  auto g = manager.Find("10.0.0.9");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GetConnectionCount(), 0u);
  EXPECT_EQ(g->GetHWMOverall(), 1u);
}

// With a resync interval the table is reconciled on a live connection without any
// loss: a flow whose end the kernel never reported is released.
TEST_F(ListenerTest, PeriodicResyncReleasesSilentEnds) {
  stats::ManagerConfig mc;
  mc.max_customers = 1000;
  stats::Manager manager(mc);
  struct Table {
    std::mutex mu;
    std::vector<KernelFlow> flows{Flow4(1, 100), Flow4(1, 101)};
  };
  auto table = std::make_shared<Table>();
  struct LiveConn : FakeConn {
    std::shared_ptr<Table> t;
    core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token) override {
      std::vector<KernelFlow> now;
      {
        std::lock_guard l(t->mu);
        now = t->flows;
      }
      for (const auto& f : now) fn(f);
      return core::Error();
    }
  };
  auto o = Options();
  o.config.stats_manager = &manager;
  o.config.resync_interval = 20ms;
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    auto c = std::make_unique<LiveConn>();
    c->t = table;
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  auto conns = [&] {
    auto r = manager.Find("10.0.0.1");
    return r ? static_cast<int>(r->GetConnectionCount()) : -1;
  };
  portwarden::testing::WaitUntil([&] { return conns() == 2; }, 2000 * 1ms, 1ms);
  EXPECT_EQ(conns(), 2);
  {
    std::lock_guard lk(table->mu);
    table->flows.pop_back();  // ended, and no event said so
  }
  portwarden::testing::WaitUntil([&] { return conns() == 1; }, 5000 * 1ms, 1ms);
  cancel();
  run.join();
  EXPECT_EQ(conns(), 1);
  EXPECT_EQ(manager.Find("10.0.0.1")->GetUniquePortCount(), 1u);
  EXPECT_GE(Lines("Resync dump complete: 1 flows"), 1);
}

// A dump belongs to its connection: when the connection is lost the dump is stopped
// and joined before the next connection's dump starts, however long it would run.
TEST_F(ListenerTest, OneDumpAtATime) {
  std::atomic<int> dumping{0}, most{0}, dials{0};
  struct EndlessDump : FakeConn {
    std::atomic<int>* dumping;
    std::atomic<int>* most;
    core::Error Dump(const NfctConnection::FlowFunc& fn, std::stop_token st) override {
      int now = ++*dumping;
      for (int m = most->load(); now > m && !most->compare_exchange_weak(m, now);) {
      }
      for (uint16_t p = 1; !st.stop_requested(); ++p) {
        fn(Flow4(1, p));
        std::this_thread::sleep_for(1ms);
      }
      --*dumping;
      return ErrDumpStopped();
    }
  };
  auto o = Options(100);
  o.stable_connection = 0s;  // every connection counts as held: re-dial at once
  o.dial = [&](const SocketSettings&) -> core::Result<std::unique_ptr<ConntrackConn>> {
    ++dials;
    auto c = std::make_unique<EndlessDump>();
    c->dumping = &dumping;
    c->most = &most;
    c->listen = [](const NfctConnection::EventFunc&, std::stop_token, const Idle& idle) -> core::Error {
      QuietFor(idle, 5ms);
      return core::Error::New("receive: Bad file descriptor");
    };
    return std::unique_ptr<ConntrackConn>(std::move(c));
  };
  Listener l(std::move(o));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, c = ctx] { (void)l.Start(c); });
  portwarden::testing::WaitUntil([&] { return dials >= 20; }, 5000 * 1ms, 1ms);
  cancel();
  run.join();
  EXPECT_GE(dials.load(), 20);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(dumping.load(), 0);  // none left running
}

TEST(TokenBucketTest, BurstThenRate) {
  TokenBucket b(100, 100);
  auto ctx = core::Context::Background();
  auto t0 = core::SteadyClock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.Wait(ctx));
  EXPECT_LT(core::SteadyClock::now() - t0, 50ms);  // the burst is free
  auto [c, cancel] = core::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(b.Wait(c));  // empty bucket, cancelled context: released at once
}

TEST(EventQueueTest, ProducersNeverBlockAndOrderIsKept) {
  BoundedQueue<Event> q(1000);
  std::atomic<bool> stop{false};
  std::vector<uint16_t> seen;
  std::jthread consumer([&] {
    Event e;
    while (!stop || q.size() > 0) {
      const uint32_t ticket = q.Ticket();
      if (q.TryPop(e)) {
        seen.push_back(e.flow.translated_source_port);
      } else if (!stop) {
        q.WaitForEvent(ticket);
      }
    }
  });
  int accepted = 0;
  for (uint16_t i = 0; i < 50000; ++i) {
    Event e;
    e.flow.translated_source_port = i;
    accepted += q.TryPush(e);
  }
  stop = true;
  q.Wake();
  consumer.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(accepted));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A consumer that takes events and sleeps whenever the queue is empty, as the
// processing task does; counts what it took.
class SleepingConsumer {
 public:
  explicit SleepingConsumer(BoundedQueue<Event>& q) : q_(q), thread_([this] { Run(); }) {}
  ~SleepingConsumer() {
    stop_ = true;
    q_.Wake();
  }
  uint64_t taken() const { return taken_.load(); }
  // Waits until `want` events were taken; false when 5 s passed first (a push left
  // the consumer asleep).
  bool WaitTaken(uint64_t want) const {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (taken_.load() < want) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void Run() {
    Event e;
    while (!stop_.load()) {
      if (q_.TryPop(e)) {
        taken_.fetch_add(1);
        continue;
      }
      const uint32_t ticket = q_.Ticket();
      if (!stop_.load()) q_.WaitForEvent(ticket);
    }
  }
  BoundedQueue<Event>& q_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::jthread thread_;  // last: started once the rest is made
};

// Ping-pong between producers and a consumer that sleeps whenever the queue is empty:
// every push meets a consumer that is going to sleep or asleep, so a lost wake-up
// shows as a round that never completes.
TEST(EventQueueTest, NoWakeUpIsLostWhenTheConsumerSleeps) {
  BoundedQueue<Event> q(4);
  SleepingConsumer consumer(q);
  constexpr int kRounds = 20000;
  std::atomic<int> lost{0};
  std::mutex turn;  // one push in flight at a time, from either producer
  auto produce = [&](uint16_t tag) {
    for (int i = 0; i < kRounds / 2 && lost.load() == 0; ++i) {
      std::lock_guard lock(turn);
      const uint64_t before = consumer.taken();
      Event e;
      e.flow.translated_source_port = tag;
      ASSERT_TRUE(q.TryPush(e));
      if (!consumer.WaitTaken(before + 1)) lost.fetch_add(1);
    }
  };
  std::jthread a(produce, 1), b(produce, 2);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0) << "a push left the consumer asleep";
  EXPECT_EQ(consumer.taken(), static_cast<uint64_t>(kRounds));
}

// Bursts from several producers at once to a consumer that sleeps whenever the queue
// is empty: they all find it asleep together, only one of them wakes it, and the
// burst must still be taken whole each round.
TEST(EventQueueTest, ConcurrentBurstsToASleepingConsumerAreAllTaken) {
  constexpr int kProducers = 4, kBurst = 8, kRounds = 2000;
  BoundedQueue<Event> q(kProducers * kBurst);
  SleepingConsumer consumer(q);
  std::atomic<int> lost{0};
  std::barrier round_start(kProducers);
  auto produce = [&] {
    for (int r = 1; r <= kRounds; ++r) {
      round_start.arrive_and_wait();
      if (lost.load() != 0) continue;  // keeps the barrier's count
      for (int i = 0; i < kBurst; ++i) {
        if (!q.TryPush(Event{})) lost.fetch_add(1);  // room for every burst: never
      }
      if (!consumer.WaitTaken(static_cast<uint64_t>(r) * kProducers * kBurst)) lost.fetch_add(1);
    }
  };
  {
    std::vector<std::jthread> producers;
    for (int i = 0; i < kProducers; ++i) producers.emplace_back(produce);
  }
  EXPECT_EQ(lost.load(), 0) << "a burst was left with the consumer asleep";
  EXPECT_EQ(consumer.taken(), static_cast<uint64_t>(kRounds) * kProducers * kBurst);
}

// A stop signalled while the consumer is between its last look at the stop flag and
// its sleep (descheduled there, say) must still end the sleep: the consumer's ticket
// is taken before that look, and Wake() after it is never slept through.
TEST(EventQueueTest, AStopBetweenTheLastCheckAndTheSleepWakesTheConsumer) {
  for (int round = 0; round < 20; ++round) {
    BoundedQueue<Event> q(4);
    std::atomic<bool> stop{false};
    std::atomic<bool> checked{false};
    std::atomic<bool> returned{false};
    std::jthread consumer([&] {
      const uint32_t ticket = q.Ticket();
      if (stop.load()) return;
      checked = true;
      std::this_thread::sleep_for(5ms);  // the window: the stop lands here
      q.WaitForEvent(ticket);
      returned = true;
    });
    while (!checked.load()) std::this_thread::yield();
    stop = true;
    q.Wake();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!returned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    const bool slept_through = !returned.load();
    while (!returned.load()) q.Wake();  // lets a failing round's thread end
    ASSERT_FALSE(slept_through) << "round " << round << ": the consumer slept through the stop";
  }
}

// Holds one chosen producer between reading its position and reading the consumer's,
// while others push and the consumer takes: its position is then behind the consumer.
struct HoldOneProducer {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> holding{false};
  static inline std::atomic<bool> release{false};
  static inline thread_local bool chosen = false;
  static void PositionRead() {
    if (!chosen || !armed.exchange(false)) return;
    holding = true;
    while (!release.load()) std::this_thread::yield();
  }
};

TEST(EventQueueTest, AStaleProducerDoesNotSeeAFullQueue) {
  BoundedQueue<Event, HoldOneProducer> q(8);
  HoldOneProducer::armed = true;
  std::atomic<int> result{-1};
  std::jthread slow([&] {
    HoldOneProducer::chosen = true;
    result = q.TryPush(Event{}) ? 1 : 0;
  });
  while (!HoldOneProducer::holding.load()) std::this_thread::yield();
  // Meanwhile another producer pushes and the consumer takes: the queue is empty
  // again, but the held producer's position is behind the consumer's.
  Event e;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.TryPush(Event{}));
    ASSERT_TRUE(q.TryPop(e));
  }
  HoldOneProducer::release = true;
  slow.join();
  EXPECT_EQ(result.load(), 1) << "an empty queue refused a push as full";
  EXPECT_TRUE(q.TryPop(e));
}

// The same under real contention: four producers that never let more than a quarter
// of the queue fill must never be told it is full.
TEST(EventQueueTest, SeveralProducersAreNeverToldFullBelowCapacity) {
  constexpr size_t kCapacity = 4096;
  constexpr int kProducers = 4, kInFlight = 256;
  BoundedQueue<Event> q(kCapacity);
  std::atomic<int64_t> queued{0};
  std::atomic<uint64_t> false_full{0};
  std::atomic<bool> stop{false};
  std::jthread consumer([&] {
    Event e;
    while (!stop.load() || q.size() > 0) {
      if (q.TryPop(e)) queued.fetch_sub(1);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 1s;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 1000; ++i) {
          if (queued.load() >= kInFlight) continue;
          queued.fetch_add(1);
          if (!q.TryPush(Event{})) {
            queued.fetch_sub(1);
            false_full.fetch_add(1);
          }
        }
      }
    });
  }
  producers.clear();
  stop = true;
  consumer.join();
  EXPECT_EQ(false_full.load(), 0u);
}

}  // namespace
}  // namespace portwarden::conntrack
