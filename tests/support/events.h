#pragma once
// A TCP flow event of one customer to 192.0.2.1:443, translated to 100.64.0.1:`port`
// (for tests that feed the statistics manager by hand).

#include <cstdint>

#include "core/ip.h"
#include "core/records.h"

namespace portwarden::testing {

inline core::Event FlowEvent(core::EventType type, const core::IPAddr& src, uint16_t port) {
  core::Event e;
  e.type = type;
  e.flow.original_source_ip = src;
  e.flow.original_dest_ip = core::IPAddr::V4(192, 0, 2, 1);
  e.flow.original_dest_port = 443;
  e.flow.translated_source_ip = core::IPAddr::V4(100, 64, 0, 1);
  e.flow.translated_source_port = port;
  e.flow.protocol = 6;
  return e;
}

}  // namespace portwarden::testing
