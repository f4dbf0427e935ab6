#pragma once
// A TCP flow event of one customer to 192.0.2.1:443, translated to 100.64.0.1:`port`
// (for tests that feed the statistics manager by hand).

#include <cstdint>

#include "core/ip.h"
#include "core/records.h"

namespace portwarden::testing {

inline core::Event FlowEvent(core::EventType type, const core::IPAddr& src, uint16_t port) {
  core::Event e;
  e.Type = type;
  e.Flow.OriginalSourceIP = src;
  e.Flow.OriginalDestIP = core::IPAddr::V4(192, 0, 2, 1);
  e.Flow.OriginalDestPort = 443;
  e.Flow.TranslatedSourceIP = core::IPAddr::V4(100, 64, 0, 1);
  e.Flow.TranslatedSourcePort = port;
  e.Flow.Protocol = 6;
  return e;
}

}  // namespace portwarden::testing
