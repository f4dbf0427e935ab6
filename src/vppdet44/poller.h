#pragma once
// The session poller: once per interval it asks for the targets, dumps each one's det44
// sessions, reduces every dump to a Snapshot and hands the window to the sink.
//
// A window runs from the end of the last completed window (or one interval before the
// first poll) to the moment the poll began. A failed target fetch skips the cycle and
// does not move the window, so the next successful cycle covers the gap; a failed dump
// leaves that one address out of the window. A cycle cut short by the end of the
// context stops at the failed dump, without calling the sink. Fetch, dumps and sink
// run strictly one after another on the caller's thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip.h"
#include "core/logger.h"
#include "core/records.h"
#include "vppdet44/dumper.h"

namespace portwarden::vppdet44 {

// Ports per host above this are capped: a det44 user has at most 1000 session slots.
inline constexpr uint32_t kMaxPortsPerHost = 1000;

// One address's usage in one poll.
struct Snapshot {
  core::IPAddr addr;
  uint32_t sessions_used = 0;
  uint32_t ports_used = 0;  // distinct outside ports
  uint32_t ports_per_host = 0;

  uint32_t EffectiveCapacity() const { return ports_per_host > kMaxPortsPerHost ? kMaxPortsPerHost : ports_per_host; }
  // max(sessions, ports) over the effective capacity; 0 without capacity; not capped.
  double Utilization() const;
};

// Counts the sessions and their distinct outside ports (inside ports are not looked at).
Snapshot ComputeSnapshot(const core::Target& target, const std::vector<Session>& sessions);

using TargetsFunc = std::function<core::Result<std::vector<core::Target>>(const core::Context&)>;
using SinkFunc = std::function<void(const core::Context&, core::Time window_start, core::Time window_end,
                                    const std::vector<Snapshot>&)>;

struct Poller {
  SessionDumper* dumper = nullptr;
  TargetsFunc targets;
  SinkFunc sink;
  core::Duration interval = std::chrono::seconds(30);
  core::Logger* log = nullptr;
  const core::Clock* clock = &core::SystemClock();

  // Polls at once, then every Interval until ctx ends. A cycle longer than the interval
  // is followed at once by the next; further missed ticks are dropped.
  void Run(const core::Context& ctx);
  // One cycle.
  void PollOnce(const core::Context& ctx);

  core::Time LastEnd() const { return last_end_; }

 private:
  core::Time last_end_{};  // end of the last completed window; zero before the first
};

}  // namespace portwarden::vppdet44
