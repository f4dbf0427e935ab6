#include "vppdet44/poller.h"

#include <algorithm>
#include <bitset>

namespace portwarden::vppdet44 {

double Snapshot::Utilization() const {
  uint32_t cap = EffectiveCapacity();
  if (cap == 0) return 0.0;
  return static_cast<double>(std::max(sessions_used, ports_used)) / cap;
}

Snapshot ComputeSnapshot(const core::Target& target, const std::vector<Session>& sessions) {
  // One bit per port (8 KiB on the stack): no allocation, and clearing it costs less
  // than filling a hash set of a few hundred ports.
  std::bitset<65536> seen;
  uint32_t distinct = 0;
  for (const auto& s : sessions) {
    if (!seen.test(s.out_port)) {
      seen.set(s.out_port);
      ++distinct;
    }
  }
  Snapshot snap;
  snap.addr = target.addr;
  snap.sessions_used = static_cast<uint32_t>(sessions.size());
  snap.ports_used = distinct;
  snap.ports_per_host = target.ports_per_host;
  return snap;
}

void Poller::PollOnce(const core::Context& ctx) {
  core::Time now = clock->Now();
  core::Time start =
      core::IsZero(last_end_) ? now - std::chrono::duration_cast<core::Time::duration>(interval) : last_end_;
  auto fetched = targets(ctx);
  if (!fetched.ok()) {
    if (log) log->Warn("vppdet44: target fetch failed, skipping cycle", {core::ErrorField(fetched.error())});
    return;
  }
  std::vector<Snapshot> snapshots;
  snapshots.reserve(fetched->size());
  for (const auto& t : *fetched) {
    auto sessions = dumper->DumpSessions(ctx, t.addr);
    if (!sessions.ok()) {
      if (log) {
        log->Warn("vppdet44: session dump failed", {core::ErrorField(sessions.error()), core::Field("addr", t.addr)});
      }
      // Shutting down: the rest would fail the same way, one warning each, and the
      // window is incomplete. It is neither published nor closed.
      if (ctx.Done()) return;
      continue;
    }
    snapshots.push_back(ComputeSnapshot(t, *sessions));
  }
  last_end_ = now;
  sink(ctx, start, now, snapshots);
}

void Poller::Run(const core::Context& ctx) {
  const auto period = std::max<core::Duration>(interval, std::chrono::milliseconds(1));
  const auto origin = clock->Monotonic();
  int64_t tick = 1;  // the next tick is origin + tick * period
  while (!ctx.Done()) {
    PollOnce(ctx);
    auto now = clock->Monotonic();
    auto next = origin + tick * period;
    if (now >= next) {
      // One missed tick runs the next cycle at once; any further ones are dropped.
      tick = (now - origin) / period + 1;
      continue;
    }
    ++tick;
    if (clock->Sleep(ctx, next - now)) return;
  }
}

}  // namespace portwarden::vppdet44
