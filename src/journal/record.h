#pragma once
// The journal's records: who held a public address, protocol and port, from when to
// when. Never a destination: the journal answers "which customer held this
// translated port", nothing about where its flows went.

#include <cstdint>
#include <string>
#include <vector>

#include "core/ip.h"
#include "core/timefmt.h"

namespace portwarden::journal {

// A translated source: the NAT's public address (always in its 16-byte form, IPv4 as
// ::ffff:a.b.c.d, so one key layout serves both families), protocol and port.
struct PortKey {
  core::IPAddr addr;
  uint8_t proto = 0;
  uint16_t port = 0;

  friend bool operator==(const PortKey& a, const PortKey& b) {
    return a.port == b.port && a.proto == b.proto && a.addr == b.addr;
  }
};

struct PortKeyHash {
  size_t operator()(const PortKey& k) const {
    return core::IPAddrHash()(k.addr) ^ ((uint64_t{k.proto} << 16 | k.port) * 0x9e3779b97f4a7c15ull);
  }
};

enum IntervalFlag : uint8_t {
  kStartEstimated = 1,  // already open when first seen (start-up, a reconciliation)
  kEndEstimated = 2,    // its end was not seen (events lost, shutdown or crash while open)
  kShared = 4,          // another customer held the same port at some time during it
};

// The flags' names, in bit order: "start_estimated", "end_estimated", "shared".
std::vector<std::string> FlagNames(uint8_t flags);

// One customer's hold of one port: from its first flow on the port to the end of its
// last. `end` is zero while the port is still held.
struct Interval {
  PortKey where;
  core::IPAddr customer;  // the inside address
  core::Time start{};
  core::Time end{};
  uint8_t flags = 0;
};

// A time the journal was not watching, or could not trust what it saw.
struct Gap {
  core::Time start{};
  core::Time end{};
  std::string reason;  // "not running", "events lost", "clock stepped"
};

// Milliseconds since the epoch, and back: the journal's resolution.
inline int64_t ToMillis(core::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline core::Time FromMillis(int64_t ms) { return core::Time(std::chrono::milliseconds(ms)); }

}  // namespace portwarden::journal
