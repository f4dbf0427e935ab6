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
// With a deterministic NAT, the blocks of its mappings instead: each inside address's
// block as natEvent 16 (port block allocation) when its mapping was first seen and
// natEvent 17 (de-allocation) when it was last, with sourceIPv4Address,
// postNATSourceIPv4Address, portRangeStart, portRangeEnd and
// observationTimeMilliseconds, in a template of their own.
//
// Not synchronised: the journal's writer owns it.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "journal/maps.h"
#include "journal/record.h"

namespace portwarden::journal {

// The two natEvent values used.
inline constexpr uint8_t kNatEventBibCreate = 8;
inline constexpr uint8_t kNatEventBibDelete = 9;
inline constexpr uint8_t kNatEventPortBlockAlloc = 16;
inline constexpr uint8_t kNatEventPortBlockDealloc = 17;

// The largest mapping whose blocks are exported: a /10 inside, the whole of the
// shared address space carrier-grade NATs use (RFC 6598).
inline constexpr uint64_t kMaxBlocksPerMapping = uint64_t{1} << 22;
// Blocks encoded between two sends.
inline constexpr size_t kBlocksPerFlush = 4096;

// One inside address's block of ports on a public address.
struct PortBlock {
  uint32_t inside = 0;  // host order
  uint32_t outside = 0;
  uint16_t first = 0, last = 0;
};

// Builds the messages (no I/O): exposed for tests.
class IpfixEncoder {
 public:
  explicit IpfixEncoder(uint32_t observation_domain) : domain_(observation_domain) {}
  // Adds one event; false for a hold that cannot be exported (IPv6).
  bool Add(const Interval& iv, uint8_t nat_event, core::Time at);
  void AddBlock(const PortBlock& b, uint8_t nat_event, core::Time at);
  // The messages of what was added, export time `now`; empties the encoder.
  std::vector<std::string> Take(core::Time now);

 private:
  uint32_t domain_;
  uint32_t sequence_ = 0;  // data records sent before this message
  std::vector<std::string> records_;
  std::vector<std::string> blocks_;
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
  // Sends the blocks of the mappings in `begun` (allocated at their start) and `ended`
  // (de-allocated at their end). Returns the mappings not sent because their inside
  // prefix holds more than kMaxBlocksPerMapping addresses.
  std::vector<DetMap> SendBlocks(const std::vector<MapSpan>& begun, const std::vector<MapSpan>& ended, core::Time now);

  uint64_t sent_records() const { return sent_; }
  uint64_t dropped_messages() const { return dropped_; }
  uint64_t skipped_records() const { return skipped_; }

 private:
  IpfixExporter(int fd, uint32_t domain) : fd_(fd), encoder_(domain) {}
  void Flush(core::Time now);
  int fd_;
  IpfixEncoder encoder_;
  uint64_t sent_ = 0, dropped_ = 0, skipped_ = 0;
};

}  // namespace portwarden::journal
