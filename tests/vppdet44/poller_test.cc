/*
 * Polls and sinks are driven here with in-memory fakes in place of the dumper, the metrics store
 * and the push target. The snapshot test checks the arithmetic on its own. The poller tests set
 * targets and dump tables, call PollOnce, and read back the windows that the sink callback
 * recorded; one test calls Run on a real clock and thread instead. The sink tests feed Observe
 * hand-built windows and check both outputs, the per-customer metrics and the pushed batch of
 * peaks. State carries over between calls on one fixture, so the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <map>

#include "vppdet44/poller.h"
#include "vppdet44/sink.h"
#include "support/wait.h"

namespace portwarden::vppdet44 {
namespace {

using namespace std::chrono_literals;

const core::IPAddr kA = core::IPAddr::V4(100, 64, 0, 1);
const core::IPAddr kB = core::IPAddr::V4(100, 64, 0, 2);

TEST(SnapshotTest, CountsDistinctOutsidePortsAndUtilization) {
  // Sessions 1 and 2 share outside port 1000, so three sessions count as two ports.
  Snapshot s = ComputeSnapshot({kA, 100}, {{1, 1000}, {2, 1000}, {3, 1001}});
  EXPECT_EQ(s.sessions_used, 3u);
  EXPECT_EQ(s.ports_used, 2u);
  EXPECT_EQ(s.ports_per_host, 100u);

  // Utilization is sessions over effective capacity, not ports over capacity: the first row gives
  // 500 / 1000 = 0.5 although only 400 ports are in use.
  struct Case {
    uint32_t sessions, ports, pph, capacity;
    double utilization;
  } cases[] = {
      {500, 400, 2000, 1000, 0.5},  // capped at 1000 slots
      {10, 10, 0, 0, 0.0},          // no allotment: no utilization
      {30, 20, 20, 20, 1.5},        // above capacity: not capped
      {0, 0, 1000, 1000, 0.0},
  };
  for (const auto& c : cases) {
    Snapshot x{kA, c.sessions, c.ports, c.pph};
    EXPECT_EQ(x.EffectiveCapacity(), c.capacity);
    EXPECT_DOUBLE_EQ(x.Utilization(), c.utilization);
  }
}

// A dumper answering from a table; addresses absent from it fail.
class TableDumper : public SessionDumper {
 public:
  core::Result<std::vector<Session>> DumpSessions(const core::Context&, const core::IPAddr& addr) override {
    auto it = table.find(addr.String());
    if (it == table.end()) return core::Error::New("no such user");
    return it->second;
  }
  std::map<std::string, std::vector<Session>> table;
};

// One call of the poller's sink callback, kept so that tests can compare window bounds and
// contents.
struct Window {
  core::Time start, end;
  std::vector<Snapshot> snaps;
};

class RecordingMetrics : public CustomerMetricsSink {
 public:
  void UpdateCustomerMetrics(std::vector<core::CustomerMetrics> l) override { list = std::move(l); }
  void UpdateTrackedCustomers(int64_t n) override { tracked = n; }
  std::vector<core::CustomerMetrics> list;
  // Starts at -1 so that a reported count of 0 differs from no report at all.
  int64_t tracked = -1;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poller_.dumper = &dumper_;
    poller_.interval = 30s;
    poller_.clock = &clock_;
    // Both callbacks read the fixture through this, so a test can change targets_ or fail_fetch_
    // between polls without setting the poller up again.
    poller_.targets = [this](const core::Context&) -> core::Result<std::vector<core::Target>> {
      if (fail_fetch_) return core::Error::New("service down");
      return targets_;
    };
    poller_.sink = [this](const core::Context&, core::Time s, core::Time e, const std::vector<Snapshot>& v) {
      windows_.push_back({s, e, v});
    };
  }

  core::FakeClock clock_;
  TableDumper dumper_;
  std::vector<core::Target> targets_;
  bool fail_fetch_ = false;
  std::vector<Window> windows_;
  Poller poller_;
  core::Context ctx_;
};

TEST_F(PollerTest, WindowsFollowOneAnotherAndSkipFailedFetches) {
  dumper_.table[kA.String()] = {{1, 1000}};
  targets_ = {{kA, 100}};
  core::Time t0 = clock_.Now();
  poller_.PollOnce(ctx_);  // cycle 1
  ASSERT_EQ(windows_.size(), 1u);
  // With no earlier window to continue from, the first one reaches back a single interval from the
  // current time.
  EXPECT_EQ(windows_[0].start, t0 - 30s);
  EXPECT_EQ(windows_[0].end, t0);

  clock_.Advance(30s);
  poller_.PollOnce(ctx_);  // cycle 2
  clock_.Advance(30s);
  fail_fetch_ = true;
  // The clock stands at t0 + 60s here. The failed fetch must not move the last end, or the next
  // window would leave a gap; cycle 4 therefore spans 60 seconds, from t0 + 30s to t0 + 90s.
  poller_.PollOnce(ctx_);  // cycle 3: skipped
  EXPECT_EQ(windows_.size(), 2u);
  fail_fetch_ = false;
  clock_.Advance(30s);
  poller_.PollOnce(ctx_);  // cycle 4 starts where cycle 2 ended
  ASSERT_EQ(windows_.size(), 3u);
  EXPECT_EQ(windows_[2].start, t0 + 30s);
  EXPECT_EQ(windows_[2].end, t0 + 90s);
}

TEST_F(PollerTest, FailedDumpsLeaveTheirAddressOut) {
  dumper_.table[kA.String()] = {{1, 1000}, {2, 1000}, {3, 1001}};
  // Only kA has a table entry, so the other two addresses fail to dump. kA is listed twice with
  // different allotments to show that duplicates are not merged and that target order is kept.
  targets_ = {{kA, 100}, {kB, 100}, {*core::IPAddr::Parse("2001:db8::1"), 5}, {kA, 200}};
  poller_.PollOnce(ctx_);
  ASSERT_EQ(windows_.size(), 1u);
  ASSERT_EQ(windows_[0].snaps.size(), 2u);  // kA twice; kB and the IPv6 target failed
  EXPECT_EQ(windows_[0].snaps[0].ports_used, 2u);
  EXPECT_EQ(windows_[0].snaps[1].ports_per_host, 200u);

  // Every dump failing still calls the sink, with nothing.
  targets_ = {{kB, 1}};
  // Unlike a failed fetch, a cycle whose dumps all fail still counts as a window.
  poller_.PollOnce(ctx_);
  ASSERT_EQ(windows_.size(), 2u);
  EXPECT_TRUE(windows_[1].snaps.empty());
}

// A cycle cut short by shutdown stops at the dump that failed: one warning, no
// partial window published.
TEST_F(PollerTest, CancellationEndsTheCycleAtTheFailedDump) {
  class CancellingDumper : public SessionDumper {
   public:
    core::Result<std::vector<Session>> DumpSessions(const core::Context& ctx, const core::IPAddr&) override {
      ++calls;
      // Cancelling before the context check makes the second dump itself fail, as if shutdown
      // arrived while it was in flight.
      if (calls == 2) cancel();
      if (ctx.Done()) return ctx.Err();
      return std::vector<Session>{};
    }
    core::CancelFunc cancel;
    int calls = 0;
  } dumper;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  dumper.cancel = cancel;
  poller_.dumper = &dumper;
  std::vector<std::string> lines;
  core::Logger log([&](std::string_view l) { lines.emplace_back(l); }, false);
  poller_.log = &log;
  // With 100 targets, a loop that carried on after cancellation would show up as extra calls and
  // extra warnings.
  targets_.assign(100, core::Target{kA, 10});
  poller_.PollOnce(ctx);
  EXPECT_EQ(dumper.calls, 2);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(windows_.empty());
  // No window was published, so no end time may be recorded either.
  EXPECT_TRUE(core::IsZero(poller_.LastEnd()));
}

TEST_F(PollerTest, RunPollsAtOnceAndEveryIntervalUntilCancelled) {
  poller_.interval = 50ms;
  poller_.clock = &core::SystemClock();
  // Atomic because the sink runs on the polling thread while this thread reads the count.
  std::atomic<int> cycles{0};
  poller_.sink = [&](const core::Context&, core::Time, core::Time, const std::vector<Snapshot>&) { ++cycles; };
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The init-capture gives the thread its own context; before C++20 a lambda cannot capture a
  // structured binding directly.
  std::thread t([&, c = ctx] { poller_.Run(c); });
  portwarden::testing::WaitUntil([&] { return cycles >= 3; }, 200 * 10ms, 10ms);
  // Run returns only after cancellation, so this must come before the join. The count is asserted
  // last, so that a slow run fails the test without leaving the thread joinable.
  cancel();
  t.join();
  EXPECT_GE(cycles.load(), 3);
}

class SinkTest : public ::testing::Test {
 protected:
  PeakSink sink_{&metrics_, "gw-1",
                 [this](const core::Context&, const core::Batch& b) {
                   // The batch is recorded before the answer is chosen, so batches_ holds refused
                   // pushes as well as accepted ones.
                   batches_.push_back(b);
                   return refuse_ ? core::Error::New("push: HTTP 503") : core::Error();
                 },
                 nullptr};
  RecordingMetrics metrics_;
  std::vector<core::Batch> batches_;
  bool refuse_ = false;
  core::Context ctx_;
  // A fixed start well away from the zero time, which IsZero treats as unset.
  core::Time t0_ = core::Time{} + std::chrono::hours(24 * 365 * 50);
};

TEST_F(SinkTest, PublishesEachWindowAsCustomerMetrics) {
  sink_.Observe(ctx_, t0_, t0_ + 30s, {{kA, 12, 10, 2000}, {kB, 3, 3, 0}, {kA, 5, 4, 2000}});
  // Metrics keep one entry per snapshot, so kA counts twice here, while the pushed batch below
  // merges it into one observation.
  EXPECT_EQ(metrics_.tracked, 3);
  ASSERT_EQ(metrics_.list.size(), 3u);
  const auto& m = metrics_.list[0];
  EXPECT_EQ(m.customer_ip, "100.64.0.1");
  EXPECT_EQ(m.address_family, "ipv4");
  EXPECT_EQ(m.active_connections, 12u);
  EXPECT_EQ(m.unique_ports_in_use, 10u);
  EXPECT_EQ(m.unique_ports_hwm_overall, 10u);
  EXPECT_EQ(m.port_allowance, 1000u);
  // 12 sessions over the capped allowance of 1000.
  EXPECT_DOUBLE_EQ(m.port_utilization, 0.012);
  EXPECT_EQ(m.connections_hwm_overall + m.connections_hwm_scrape_interval + m.unique_ports_hwm_scrape_interval +
                m.port_exhaustions_total,
            0u);
  EXPECT_EQ(metrics_.list[2].unique_ports_hwm_overall, 10u);  // the second kA keeps the mark
  // Peaks: the highest of the window.
  ASSERT_EQ(batches_.size(), 1u);
  ASSERT_EQ(batches_[0].observations.size(), 2u);
  EXPECT_EQ(batches_[0].bng, "gw-1");
  EXPECT_EQ(batches_[0].observations[0].ports_used_peak, 10u);
  EXPECT_EQ(batches_[0].observations[0].sessions_used_peak, 12u);

  // An empty window clears the series and pushes nothing.
  sink_.Observe(ctx_, t0_ + 30s, t0_ + 60s, {});
  EXPECT_EQ(metrics_.tracked, 0);
  EXPECT_TRUE(metrics_.list.empty());
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(SinkTest, FailedPushesCarryPeaksOver) {
  refuse_ = true;
  sink_.Observe(ctx_, t0_, t0_ + 30s, {{kA, 10, 10, 100}, {kB, 1, 1, 100}});
  // One pending peak per address, kept until a push succeeds.
  EXPECT_EQ(sink_.PendingPeaks(), 2u);
  refuse_ = false;
  sink_.Observe(ctx_, t0_ + 30s, t0_ + 60s, {{kA, 7, 7, 120}});
  // Index 0 is the refused batch and index 1 the retry, which merges the carried peaks with the
  // new window: kA keeps 10 over its newer 7.
  ASSERT_EQ(batches_.size(), 2u);
  const core::Batch& b = batches_[1];
  EXPECT_EQ(b.window_start, t0_);  // the oldest unpushed window
  EXPECT_EQ(b.window_end, t0_ + 60s);
  ASSERT_EQ(b.observations.size(), 2u);  // kB was seen only in the failed window
  EXPECT_EQ(b.observations[0].inside_addr, "100.64.0.1");
  EXPECT_EQ(b.observations[0].ports_used_peak, 10u);
  EXPECT_EQ(b.observations[0].ports_per_host, 120u);  // the latest allotment
  EXPECT_EQ(b.observations[1].inside_addr, "100.64.0.2");
  EXPECT_EQ(sink_.PendingPeaks(), 0u);

  // After a success the next batch covers its own window only; the overall mark stays.
  sink_.Observe(ctx_, t0_ + 60s, t0_ + 90s, {{kA, 2, 2, 120}});
  EXPECT_EQ(batches_[2].window_start, t0_ + 60s);
  EXPECT_EQ(batches_[2].observations[0].ports_used_peak, 2u);
  // The overall mark is held apart from the pending peaks, so a successful push resets those to
  // this window's 2 and leaves the mark at 10.
  EXPECT_EQ(metrics_.list[0].unique_ports_hwm_overall, 10u);
}

}  // namespace
}  // namespace portwarden::vppdet44
