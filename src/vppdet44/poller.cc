#include "vppdet44/poller.h"

#include <algorithm>
#include <bitset>

namespace portwarden::vppdet44 {

double Snapshot::Utilization() const {
  uint32_t cap = EffectiveCapacity();
  if (cap == 0) return 0.0;
  return static_cast<double>(std::max(SessionsUsed, PortsUsed)) / cap;
}

Snapshot ComputeSnapshot(const core::Target& target, const std::vector<Session>& sessions) {
  // One bit per port (8 KiB on the stack): no allocation, and clearing it costs less
  // than filling a hash set of a few hundred ports.
  std::bitset<65536> seen;
  uint32_t distinct = 0;
  for (const auto& s : sessions) {
    if (!seen.test(s.OutPort)) {
      seen.set(s.OutPort);
      ++distinct;
    }
  }
  Snapshot snap;
  snap.Addr = target.Addr;
  snap.SessionsUsed = static_cast<uint32_t>(sessions.size());
  snap.PortsUsed = distinct;
  snap.PortsPerHost = target.PortsPerHost;
  return snap;
}

void Poller::PollOnce(const core::Context& ctx) {
  core::Time now = Clock->Now();
  core::Time start =
      core::IsZero(lastEnd_) ? now - std::chrono::duration_cast<core::Time::duration>(Interval) : lastEnd_;
  auto targets = Targets(ctx);
  if (!targets.ok()) {
    if (Log) Log->Warn("vppdet44: target fetch failed, skipping cycle", {core::ErrorField(targets.error())});
    return;
  }
  std::vector<Snapshot> snapshots;
  snapshots.reserve(targets->size());
  for (const auto& t : *targets) {
    auto sessions = Dumper->DumpSessions(ctx, t.Addr);
    if (!sessions.ok()) {
      if (Log) {
        Log->Warn("vppdet44: session dump failed", {core::ErrorField(sessions.error()), core::Field("addr", t.Addr)});
      }
      // Shutting down: the rest would fail the same way, one warning each, and the
      // window is incomplete. It is neither published nor closed.
      if (ctx.Done()) return;
      continue;
    }
    snapshots.push_back(ComputeSnapshot(t, *sessions));
  }
  lastEnd_ = now;
  Sink(ctx, start, now, snapshots);
}

void Poller::Run(const core::Context& ctx) {
  const auto period = std::max<core::Duration>(Interval, std::chrono::milliseconds(1));
  const auto origin = Clock->Monotonic();
  int64_t tick = 1;  // the next tick is origin + tick * period
  while (!ctx.Done()) {
    PollOnce(ctx);
    auto now = Clock->Monotonic();
    auto next = origin + tick * period;
    if (now >= next) {
      // One missed tick runs the next cycle at once; any further ones are dropped.
      tick = (now - origin) / period + 1;
      continue;
    }
    ++tick;
    if (Clock->Sleep(ctx, next - now)) return;
  }
}

}  // namespace portwarden::vppdet44
