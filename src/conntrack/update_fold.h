#pragma once
// Folds a flow's update events in the receive path. On a gateway most events are
// updates: a short TCP exchange brings one new, five updates (SYN_RECV, ESTABLISHED,
// FIN_WAIT, LAST_ACK, TIME_WAIT) and one destroy, the updates within milliseconds of
// the new. An update changes no figure; it only refreshes its customer's last
// activity. So an update of a flow that had an event queued less than `kWindow` ago
// is counted (by type, as queued ones are) and goes no further: no queue slot, no
// wake-up of the processing task, no lookup. The customer's last activity then lags
// its flows' updates by at most the window; counts, ports and marks are untouched
// (they come from new and destroy events, never folded).
//
// A direct-mapped table of the flows that had an event queued recently, keyed by the
// flow's identity, stamped with a coarse clock: a collision only lets one more update
// through. One thread (the subscription's) uses it; not thread-safe.
#include <time.h>

#include <cstdint>
#include <memory>

namespace portwarden::conntrack {

class UpdateFolder {
 public:
  // Ticks of 2^28 ns (about 268 ms) from the coarse monotonic clock (no time source
  // read beyond the kernel's last tick).
  static uint32_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint32_t>(ns >> 28);
  }
  // Updates within 3 to 4 ticks (0.8 to 1.1 s) of the flow's last queued event fold.
  static constexpr uint32_t kWindowTicks = 3;

  UpdateFolder() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  // True when an update of `flow` at `now` folds (an event of it was queued within
  // the window).
  bool Folds(uint64_t flow, uint32_t now) const {
    const Slot& s = slots_[flow & (kSlots - 1)];
    return s.flow == flow && now - s.tick <= kWindowTicks;
  }
  // An event of `flow` was queued at `now`.
  void Queued(uint64_t flow, uint32_t now) { slots_[flow & (kSlots - 1)] = Slot{flow, now}; }

 private:
  struct Slot {
    uint64_t flow = 0;
    uint32_t tick = 0;
  };
  // 16,384 slots (256 KiB): at 100,000 new flows a second, about the flows whose
  // updates are still coming in at any moment, several times over.
  static constexpr size_t kSlots = 16384;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace portwarden::conntrack
