// The journal's own cost per flow, in one process and without the kernel: flows of
// `--customers` customers on `--ports` ports each begin at `--rate` a second (on a
// scripted clock) and end `--hold-ms` later; the notes are applied every 100 ms and
// written every second as the writer task does. Reports CPU seconds per million
// flows of this thread and of the whole process (the store's own threads included).
// Run it under callgrind for instructions per flow by function.
//
//   journal_ingest --dir /tmp/ji [--flows 1000000] [--rate 100000] [--customers 1000]
//                  [--ports 50] [--hold-ms 300] [--compact]
// --compact: afterwards, bytes per flow on disk as the days were left, and once
// compacted (and what that compaction cost).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "journal/journal.h"
#include "journal/store.h"

using namespace portwarden;

namespace {

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long flows = 1000000, customers = 1000, ports = 50, hold_ms = 300;
  double rate = 100000;
  bool compact = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--compact") {
      compact = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--flows")
      flows = std::atol(argv[i + 1]);
    else if (a == "--rate")
      rate = std::atof(argv[i + 1]);
    else if (a == "--customers")
      customers = std::atol(argv[i + 1]);
    else if (a == "--ports")
      ports = std::atol(argv[i + 1]);
    else if (a == "--hold-ms")
      hold_ms = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty() || rate <= 0 || customers <= 0 || ports <= 0) {
    std::fprintf(stderr,
                 "usage: journal_ingest --dir DIR [--flows N] [--rate R] [--customers N] [--ports N] [--hold-ms MS]\n");
    return 2;
  }
  std::filesystem::remove_all(dir);
  core::FakeClock clock(core::Time{} + std::chrono::sys_days(std::chrono::year{2026} / 12 / 14).time_since_epoch());
  journal::Options o;
  o.store.path = dir;
  o.clock = &clock;
  auto opened = journal::Journal::Open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  journal::Journal& j = **opened;
  const auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  const auto hold = std::chrono::milliseconds(hold_ms);
  struct Open {
    uint64_t flow;
    uint32_t tag;
    core::Time end;
  };
  std::deque<Open> open;
  auto next_apply = clock.Now() + std::chrono::milliseconds(100);
  auto next_tick = clock.Now() + std::chrono::seconds(1);
  const double t0 = ThreadCpu(), p0 = ProcessCpu();
  for (long i = 0; i < flows; ++i) {
    const core::Time now = clock.Now();
    while (!open.empty() && open.front().end <= now) {
      j.FlowEnded(open.front().flow, open.front().tag, now, false);
      open.pop_front();
    }
    const long c = i % customers, p = (i / customers) % ports;
    const uint32_t slot = static_cast<uint32_t>(c * ports + p);
    const journal::PortKey where{core::IPAddr::V4(198, 51, 100, static_cast<uint8_t>(1 + slot / 64000)), 6,
                                 static_cast<uint16_t>(1024 + slot % 64000)};
    const uint32_t tag = j.FlowBegan(
        static_cast<uint64_t>(i) + 1, where,
        core::IPAddr::V4(10, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)), now,
        false);
    open.push_back(Open{static_cast<uint64_t>(i) + 1, tag, now + hold});
    clock.Advance(step);
    if (clock.Now() >= next_apply) {
      next_apply += std::chrono::milliseconds(100);
      (void)j.OpenHolds();  // applies the notes, as the writer does between writes
    }
    if (clock.Now() >= next_tick) {
      next_tick += std::chrono::seconds(1);
      j.Tick();
    }
  }
  while (!open.empty()) {
    j.FlowEnded(open.front().flow, open.front().tag, clock.Now(), false);
    open.pop_front();
  }
  j.Tick();
  const double t1 = ThreadCpu(), p1 = ProcessCpu();
  if (auto err = j.Close()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  const double p2 = ProcessCpu();
  std::printf("flows=%ld thread_cpu_s_per_1m_flows=%.3f process_cpu_s_per_1m_flows=%.3f with_close=%.3f\n", flows,
              (t1 - t0) / static_cast<double>(flows) * 1e6, (p1 - p0) / static_cast<double>(flows) * 1e6,
              (p2 - p0) / static_cast<double>(flows) * 1e6);
  opened->reset();
  if (!compact) return 0;
  // What the days take as the daemon leaves them, and once compacted.
  auto store = journal::Store::Open(o.store);
  if (!store.ok()) return 1;
  const uint64_t as_left = (*store)->Bytes();
  const double c0 = ProcessCpu();
  if (auto done = (*store)->CompactFinishedDays(clock.Now() + std::chrono::hours(48)); !done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("bytes_per_flow_as_left=%.2f bytes_per_flow_compacted=%.2f compaction_cpu_s_per_1m_flows=%.3f\n",
              static_cast<double>(as_left) / static_cast<double>(flows),
              static_cast<double>((*store)->Bytes()) / static_cast<double>(flows),
              (ProcessCpu() - c0) / static_cast<double>(flows) * 1e6);
  return 0;
}
