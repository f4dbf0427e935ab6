#pragma once
// GET /customers/<key>/flows: what holds one customer's ports right now, grouped by
// protocol, destination, destination port and state, largest first (the top 50, the
// rest summed), with totals that match the customer's figures. Computed only when
// asked, from the event source itself (the kernel's table, or one det44 session dump),
// never stored; off unless debug.enable_drilldown; one at a time (409 otherwise),
// within a time limit (504 beyond it).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/server.h"
#include "vppdet44/dumper.h"

namespace portwarden::app {

// One open flow as the listing sees it.
struct DrillFlow {
  std::string protocol;     // "tcp", "udp", "icmp" or the number
  std::string destination;  // original destination address ("" when unknown)
  uint16_t destination_port = 0;
  std::string state;     // TCP: the kernel's state; others ""
  bool replied = false;  // the flow was ever answered
  uint16_t translated_port = 0;
};

// Where a drill-down reads flows from.
class FlowSource {
 public:
  virtual ~FlowSource() = default;
  struct Listing {
    std::string source;  // "conntrack" or "vpp-det44"
    std::string filter;  // how the flows were picked ("kernel", "daemon", "vpp")
    std::vector<std::string> addresses;
    std::vector<DrillFlow> flows;
  };
  // The open flows of the customer `key` now; an empty listing for an unknown one.
  // Ends early with an error once `ctx` is done.
  virtual core::Result<Listing> Flows(const std::string& key, const core::Context& ctx) = 0;
};

inline constexpr size_t kDrillGroups = 50;
// A drill-down that listed this many flows gives its memory back once answered.
inline constexpr size_t kReleaseAfterFlows = 10000;

// The answer's JSON for `listing` (groups, the rest, totals).
std::string DrillDownJSON(const std::string& key, const std::string& gateway, const FlowSource::Listing& listing,
                          double seconds);

// The flow source of conntrack mode: the addresses of customer `key` (its own for an
// address; for an interface customer those `addresses` gives) dumped from the kernel.
// `connections` gives the connections the daemon counts for a customer, to check the
// kernel's filtered answer against.
std::unique_ptr<FlowSource> NewConntrackFlowSource(
    std::function<std::vector<std::string>(const std::string& key)> addresses,
    std::function<uint64_t(const std::string& key)> connections = nullptr);

// The flow source of vpp-det44 mode: the customer's det44 sessions from one dump.
std::unique_ptr<FlowSource> NewVPPFlowSource(vppdet44::SessionDumper* dumper);

// The handler of /customers/<key>/flows; each drill-down ends by `limit`.
http::HttpHandler DrillDownHandler(FlowSource* source, std::string gateway, core::Duration limit);

}  // namespace portwarden::app
