#pragma once
// Deterministic NAT (RFC 7422): a mapping spreads an inside prefix over an outside
// prefix, `sharing_ratio` inside addresses per outside address, each with a fixed
// block of `ports_per_host` ports from 1024 up. The k-th inside address (offset from
// the inside prefix) gets outside address k / sharing_ratio and the block that begins
// at 1024 + ports_per_host * (k % sharing_ratio). So a public address and port name
// their customer by arithmetic alone, given the mapping in force at the time: the
// journal keeps the history of the mappings (when each was first and last seen), not
// of the sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "journal/record.h"

namespace portwarden::journal {

// One mapping; addresses in host order.
struct DetMap {
  uint32_t in_addr = 0;
  uint8_t in_plen = 32;
  uint32_t out_addr = 0;
  uint8_t out_plen = 32;
  uint32_t sharing_ratio = 1;
  uint16_t ports_per_host = 0;

  friend bool operator==(const DetMap&, const DetMap&) = default;
  // "10.0.0.0/24 -> 203.0.113.0/30 (64 per address, 1008 ports each)".
  std::string String() const;
};

// The inside address (host order) whose block holds `port` of outside address `out`
// under `m`; nullopt when the mapping gives that address and port to nobody (outside
// its prefix, below 1024, beyond the last block, or a malformed mapping).
std::optional<uint32_t> InsideOf(const DetMap& m, uint32_t out, uint16_t port);

// Every inside address `m` spreads over outside address `out`, with the first port of
// its block; empty when `out` is not in the mapping's outside prefix.
std::vector<std::pair<uint32_t, uint16_t>> InsideAll(const DetMap& m, uint32_t out);

// A mapping's time in force as the journal saw it: from `start` to `end` (zero while
// still in force). Both ends are estimates: a mapping is seen only by polling, so it
// began at most one poll before it was first seen, and ended at most by the first
// poll that missed it.
struct MapSpan {
  DetMap map;
  core::Time start{};
  core::Time end{};
  uint8_t flags = 0;
};

// The history of the mappings, every span still in retention. Not safe for concurrent
// use: the journal's lock guards it.
class MapHistory {
 public:
  // Spans as the store kept them.
  void Load(std::vector<MapSpan> spans);

  // A poll at `now` found `maps` in force; the previous successful poll was at
  // `previous`. A mapping not in force before begins at `previous`; one in force
  // before and missing now ends at `now`.
  void Seen(const std::vector<DetMap>& maps, core::Time previous, core::Time now);
  // Every span in force ends at `now` (shutdown).
  void CloseAll(core::Time now);
  // Forgets spans that ended before `t`.
  void Forget(core::Time t);

  // The spans changed since the last call, for the store; with `begun` and `ended`,
  // also those that began and those that ended since (for the export).
  std::vector<MapSpan> TakeChanged(std::vector<MapSpan>* begun = nullptr, std::vector<MapSpan>* ended = nullptr);

  // Holds of `where` (any protocol: a mapping covers them all) by spans overlapping
  // [from, to]: one per span that gives the port to someone.
  std::vector<Interval> At(const PortKey& where, core::Time from, core::Time to) const;
  // Every inside address mapped onto `addr` by spans overlapping [from, to], with the
  // first port of its block.
  std::vector<Interval> AtAddress(const core::IPAddr& addr, uint8_t proto, core::Time from, core::Time to) const;

  size_t size() const { return spans_.size(); }

 private:
  struct Entry {
    MapSpan span;
    bool changed = false;
    bool begun = false;  // since the last TakeChanged
    bool ended = false;
  };
  std::vector<Entry> spans_;
};

}  // namespace portwarden::journal
