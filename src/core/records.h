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
  core::IPAddr OriginalSourceIP;  // the customer's inside address
  core::IPAddr OriginalDestIP;
  uint16_t OriginalDestPort = 0;
  core::IPAddr TranslatedSourceIP;    // the NAT's outside address
  uint16_t TranslatedSourcePort = 0;  // 0: none (no ports, or no reply direction)
  uint8_t Protocol = 0;

  std::string CustomerIPString() const { return OriginalSourceIP.String(); }
};

struct Event {
  EventType Type = EventType::kNew;
  core::Flow Flow;
  core::Time Timestamp{};  // set by the source; the accounting does not use it
  // The kernel's identity of the flow (a hash of its conntrack id and original
  // tuple, never 0). With it the manager counts each flow once whatever is
  // re-delivered; 0 means unknown: counted as reported, without that guard.
  uint64_t FlowID = 0;
};

// One customer's figures for export.
struct CustomerMetrics {
  std::string CustomerIP;
  std::string AddressFamily;
  uint32_t ActiveConnections = 0;
  uint32_t ConnectionsHWMOverall = 0;
  uint32_t ConnectionsHWMScrapeInterval = 0;
  uint32_t UniquePortsInUse = 0;
  uint32_t UniquePortsHWMOverall = 0;
  uint32_t UniquePortsHWMScrapeInterval = 0;
  uint32_t PortAllowance = 0;
  double PortUtilization = 0;
  uint32_t PortExhaustionsTotal = 0;
  double ConnectionsPerSecond = 0;
};

// One customer's persisted record (its key and JSON form belong to the store).
struct CustomerState {
  std::string IP;
  std::string AddressFamily;
  uint32_t HWMOverall = 0;
  uint32_t ExhaustionCount = 0;
  Time LastExhaustionTimestamp{};
  Time LastSeen{};
  uint32_t PBALimit = 0;
};

// An inside address to watch in VPP mode and the ports the policy service allots it.
struct Target {
  IPAddr Addr;  // IPv4 or IPv6 as the service sent it
  uint32_t PortsPerHost = 0;
};

// One address's peaks over the windows a push covers.
struct Observation {
  std::string InsideAddr;  // canonical text
  uint32_t PortsUsedPeak = 0;
  uint32_t SessionsUsedPeak = 0;
  uint32_t PortsPerHost = 0;  // as last observed
};

// One push of observations to the policy service.
struct Batch {
  std::string BNG;  // the gateway's identity
  Time WindowStart;
  Time WindowEnd;
  std::vector<Observation> Observations;
};

}  // namespace portwarden::core
