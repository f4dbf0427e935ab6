#pragma once
// One customer's open flows straight from the kernel, for an operator who asks what
// holds its ports: never from a copy the daemon keeps, and on a socket of its own, so
// the event subscription and the accounting are not touched.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "conntrack/nfct.h"
#include "core/error.h"
#include "core/ip.h"

namespace portwarden::conntrack {

// A dumped flow with what a listing needs beyond its tuples.
struct FlowDetail {
  KernelFlow flow;
  uint32_t status = 0;  // the kernel's status bits (IPS_SEEN_REPLY: ever replied to)
  int tcp_state = -1;   // TCP_CONNTRACK_* for TCP, -1 otherwise
};

// How the flows were picked: by the kernel (a dump filtered by original source
// address, Linux 5.8 and later) or here, from a dump of the whole table.
enum class DumpFilter { kKernel, kDaemon };

// Calls `fn` with every flow of the table whose original source is one of `sources`.
// Asks the kernel to filter; when it refuses, shows a flow of another source (a
// kernel that ignores the filter), or finds fewer than half of the `expected` flows
// (the connections the daemon counts for these sources; a kernel whose filter misses
// them: Linux's IPv6 source filter has matched every address but the one asked for),
// the whole table is dumped once and filtered here. A stop request ends it early with
// ErrDumpStopped().
core::Result<DumpFilter> DumpFlowsFrom(const std::vector<core::IPAddr>& sources,
                                       const std::function<void(const FlowDetail&)>& fn, std::stop_token stop,
                                       uint64_t expected = 0);

// "SYN_SENT", "ESTABLISHED", ... for a TCP_CONNTRACK_* state.
const char* TCPStateName(int state);

}  // namespace portwarden::conntrack
