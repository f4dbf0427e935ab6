// One poll cycle of the VPP mode: 10,000 targets with 100 det44 sessions each, dumped
// from the fake VPP over its Unix socket, reduced to snapshots and handed to the peak
// sink (metrics set, push to a no-op). The fake runs on its own thread in this
// process; its CPU time is reported apart from the poller's (counters fake_cpu_s and
// poller_cpu_s, per cycle).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_vpp.h"
#include "vppdet44/poller.h"
#include "vppdet44/sink.h"

namespace portwarden {
namespace {

double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NullMetrics : public vppdet44::CustomerMetricsSink {
 public:
  void UpdateCustomerMetrics(std::vector<core::CustomerMetrics> l) override { benchmark::DoNotOptimize(l.data()); }
  void UpdateTrackedCustomers(int64_t) override {}
};

void BM_PollCycle(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  const int sessions = static_cast<int>(state.range(1));
  std::string sock = (std::filesystem::temp_directory_path() / ("pw-bench-vpp-" + std::to_string(::getpid()))).string();
  testing::FakeVPP vpp(sock);
  std::vector<core::Target> list;
  for (int t = 0; t < targets; ++t) {
    uint32_t addr = 0x64400000u + static_cast<uint32_t>(t);
    std::vector<testing::FakeSession> s;
    for (int i = 0; i < sessions; ++i) {
      s.push_back(
          {static_cast<uint16_t>(1024 + i), 0x08080808, 443, static_cast<uint16_t>(10000 + i % (sessions - 3))});
    }
    vpp.SetSessions(addr, std::move(s));
    list.push_back(
        {core::IPAddr::V4(uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)), 1000});
  }
  vppdet44::BinapiDumper dumper(sock, nullptr);
  NullMetrics metrics;
  vppdet44::PeakSink sink(
      &metrics, "gw", [](const core::Context&, const core::Batch&) { return core::Error(); }, nullptr);
  vppdet44::Poller poller;
  poller.dumper = &dumper;
  poller.targets = [&](const core::Context&) -> core::Result<std::vector<core::Target>> { return list; };
  poller.sink = [&](const core::Context& c, core::Time s, core::Time e, const std::vector<vppdet44::Snapshot>& v) {
    if (static_cast<int>(v.size()) != targets) state.SkipWithError("a dump failed");
    sink.Observe(c, s, e, v);
  };
  core::Context ctx;
  poller.PollOnce(ctx);  // connect and warm up
  double self = 0, all = 0;
  for (auto _ : state) {
    double t0 = CPUSeconds(RUSAGE_THREAD), p0 = CPUSeconds(RUSAGE_SELF);
    poller.PollOnce(ctx);
    self += CPUSeconds(RUSAGE_THREAD) - t0;
    all += CPUSeconds(RUSAGE_SELF) - p0;
  }
  state.counters["poller_cpu_s"] = benchmark::Counter(self / static_cast<double>(state.iterations()));
  state.counters["fake_cpu_s"] = benchmark::Counter((all - self) / static_cast<double>(state.iterations()));
  state.counters["sessions"] = benchmark::Counter(static_cast<double>(targets) * sessions);
}
BENCHMARK(BM_PollCycle)
    ->Args({10000, 100})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace portwarden
