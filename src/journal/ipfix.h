#pragma once
// The journal's holds as IPFIX NAT events (RFC 7011 messages, RFC 8158 information
// elements) over UDP to an existing collector: a hold's beginning as natEvent 8 (NAT44
// BIB create) at its start, its end as natEvent 9 (NAT44 BIB delete) at its end, each
// with sourceIPv4Address (the customer), postNATSourceIPv4Address,
// postNAPTSourceTransportPort, protocolIdentifier and observationTimeMilliseconds.
// No destination, ever. Every message carries the template (a collector that
// restarts decodes the next message), and messages stay under 1,400 bytes.
// IPv4 holds only: IPv6 ones are counted as skipped.
//
// Not synchronised: the journal's writer owns it.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "journal/record.h"

namespace portwarden::journal {

// The two natEvent values used.
inline constexpr uint8_t kNatEventBibCreate = 8;
inline constexpr uint8_t kNatEventBibDelete = 9;

// Builds the messages (no I/O): exposed for tests.
class IpfixEncoder {
 public:
  explicit IpfixEncoder(uint32_t observation_domain) : domain_(observation_domain) {}
  // Adds one event; false for a hold that cannot be exported (IPv6).
  bool Add(const Interval& iv, uint8_t nat_event, core::Time at);
  // The messages of what was added, export time `now`; empties the encoder.
  std::vector<std::string> Take(core::Time now);

 private:
  uint32_t domain_;
  uint32_t sequence_ = 0;  // data records sent before this message
  std::vector<std::string> records_;
};

class IpfixExporter {
 public:
  // `collector` is "host:port" (a host name is resolved once, here).
  static core::Result<std::unique_ptr<IpfixExporter>> Open(const std::string& collector,
                                                           uint32_t observation_domain = 1);
  ~IpfixExporter();

  // Sends the beginnings in `begun` and the ends in `ended`. What the socket refuses
  // (a full buffer, no route) is counted, not retried.
  void Send(const std::vector<Interval>& begun, const std::vector<Interval>& ended, core::Time now);

  uint64_t sent_records() const { return sent_; }
  uint64_t dropped_messages() const { return dropped_; }
  uint64_t skipped_records() const { return skipped_; }

 private:
  IpfixExporter(int fd, uint32_t domain) : fd_(fd), encoder_(domain) {}
  int fd_;
  IpfixEncoder encoder_;
  uint64_t sent_ = 0, dropped_ = 0, skipped_ = 0;
};

}  // namespace portwarden::journal
