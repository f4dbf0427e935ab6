#pragma once
// The records that cross subsystems: a connection event (from an event source to the
// accounting and the identifiers), one customer's exported figures (accounting to
// metrics), one customer's persisted record (accounting to the store), and in VPP
// mode the policy service's targets and the peaks pushed back to it (policy client
// to and from the poller). Plain data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip.h"
#include "core/timefmt.h"

namespace portwarden::core {

enum class EventType : int { kNew = 0, kUpdate = 1, kDelete = 2 };

inline std::string_view EventTypeString(EventType t) {
  switch (t) {
    case EventType::kNew:
      return "new";
    case EventType::kUpdate:
      return "update";
    case EventType::kDelete:
      return "delete";
  }
  return "unknown";
}

// The addresses of one NAT'd connection. Trivially copyable.
struct Flow {
  core::IPAddr original_source_ip;  // the customer's inside address
  core::IPAddr original_dest_ip;
  uint16_t original_dest_port = 0;
  core::IPAddr translated_source_ip;    // the NAT's outside address
  uint16_t translated_source_port = 0;  // 0: none (no ports, or no reply direction)
  uint8_t protocol = 0;

  std::string CustomerIPString() const { return original_source_ip.String(); }
};

struct Event {
  EventType type = EventType::kNew;
  core::Flow flow;
  core::Time timestamp{};  // set by the source; the accounting does not use it
  // The kernel's identity of the flow (a hash of its conntrack id and original
  // tuple, never 0). With it the manager counts each flow once whatever is
  // re-delivered; 0 means unknown: counted as reported, without that guard.
  uint64_t flow_id = 0;
};

// One customer's figures for export.
struct CustomerMetrics {
  std::string customer_ip;
  std::string address_family;
  uint32_t active_connections = 0;
  uint32_t connections_hwm_overall = 0;
  uint32_t connections_hwm_scrape_interval = 0;
  uint32_t unique_ports_in_use = 0;
  uint32_t unique_ports_hwm_overall = 0;
  uint32_t unique_ports_hwm_scrape_interval = 0;
  uint32_t port_allowance = 0;
  double port_utilization = 0;
  uint32_t port_exhaustions_total = 0;
  double connections_per_second = 0;
};

// One customer's persisted record (its key and JSON form belong to the store).
struct CustomerState {
  std::string ip;
  std::string address_family;
  uint32_t hwm_overall = 0;
  uint32_t exhaustion_count = 0;
  Time last_exhaustion_timestamp{};
  Time last_seen{};
  uint32_t pba_limit = 0;
};

// An inside address to watch in VPP mode and the ports the policy service allots it.
struct Target {
  IPAddr addr;  // IPv4 or IPv6 as the service sent it
  uint32_t ports_per_host = 0;
};

// One address's peaks over the windows a push covers.
struct Observation {
  std::string inside_addr;  // canonical text
  uint32_t ports_used_peak = 0;
  uint32_t sessions_used_peak = 0;
  uint32_t ports_per_host = 0;  // as last observed
};

// One push of observations to the policy service.
struct Batch {
  std::string bng;  // the gateway's identity
  Time window_start;
  Time window_end;
  std::vector<Observation> observations;
};

}  // namespace portwarden::core
