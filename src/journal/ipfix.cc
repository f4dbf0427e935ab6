/*
 * Encodes holds and port blocks as fixed-length binary records, packs them into IPFIX messages and
 * sends these over a connected, non-blocking UDP socket. The encoder keeps one list of records per
 * template, and Take turns both lists into messages numbered by one shared sequence. The exporter
 * fills the encoder from intervals or mappings and empties it through Flush, which counts what the
 * socket refuses and goes on.
 */
#include "journal/ipfix.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/hostport.h"

namespace portwarden::journal {
namespace {

constexpr uint16_t kTemplateId = 256;
// 20 bytes. The terms follow HoldTemplate's fields and the order in which Add appends them; all
// three must change together, as a collector reads the fields by position.
constexpr size_t kRecordBytes = 4 + 4 + 1 + 2 + 1 + 8;
constexpr uint16_t kBlockTemplateId = 257;
// 21 bytes, tied in the same way to BlockTemplate and AddBlock.
constexpr size_t kBlockRecordBytes = 4 + 4 + 2 + 2 + 1 + 8;
constexpr size_t kMaxMessage = 1400;

// High byte first, whatever the host's own order: 0x1234 is written as 0x12, 0x34. Put32 and Put64
// build on this.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v));
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v >> 32));
  Put32(s, static_cast<uint32_t>(v));
}

// A template set: the fields of every data record of `id`, in order.
template <size_t N>
std::string TemplateSet(uint16_t id, const uint16_t (&fields)[N][2]) {
  std::string s;
  Put16(s, 2);  // template set
  // The set's length includes its own header: 4 bytes for that, 4 for the id and field count, 4
  // per field. Six fields make 32.
  Put16(s, static_cast<uint16_t>(4 + 4 + 4 * N));
  Put16(s, id);
  Put16(s, static_cast<uint16_t>(N));
  for (const auto& f : fields) {
    Put16(s, f[0]);
    Put16(s, f[1]);
  }
  return s;
}

const std::string& HoldTemplate() {
  static const uint16_t kFields[][2] = {
      {8, 4},    // sourceIPv4Address: the customer
      {225, 4},  // postNATSourceIPv4Address
      {4, 1},    // protocolIdentifier
      {227, 2},  // postNAPTSourceTransportPort
      {230, 1},  // natEvent
      {323, 8},  // observationTimeMilliseconds
  };
  static const std::string kS = TemplateSet(kTemplateId, kFields);
  return kS;
}

const std::string& BlockTemplate() {
  static const uint16_t kFields[][2] = {
      {8, 4},    // sourceIPv4Address: the customer
      {225, 4},  // postNATSourceIPv4Address
      {361, 2},  // portRangeStart
      {362, 2},  // portRangeEnd
      {230, 1},  // natEvent
      {323, 8},  // observationTimeMilliseconds
  };
  static const std::string kS = TemplateSet(kBlockTemplateId, kFields);
  return kS;
}

// Messages of `records` (each `bytes` long) under one template, appended to `out`.
void Messages(std::vector<std::string>& records, const std::string& tmpl, uint16_t id, size_t bytes,
              uint32_t export_time, uint32_t domain, uint32_t& sequence, std::vector<std::string>& out) {
  // Records that fit beside the message header (16), the template and the data set's header (4).
  // For holds (1400 - 16 - 32 - 4) / 20 = 67, a message of 1,392 bytes; for blocks 64, a message
  // of 1,396.
  const size_t per_message = (kMaxMessage - 16 - tmpl.size() - 4) / bytes;
  for (size_t i = 0; i < records.size(); i += per_message) {
    const size_t n = std::min(per_message, records.size() - i);
    std::string m;
    m.reserve(kMaxMessage);
    Put16(m, 10);  // IPFIX
    Put16(m, static_cast<uint16_t>(16 + tmpl.size() + 4 + n * bytes));
    Put32(m, export_time);
    Put32(m, sequence);
    Put32(m, domain);
    m += tmpl;
    Put16(m, id);
    Put16(m, static_cast<uint16_t>(4 + n * bytes));
    for (size_t k = i; k < i + n; ++k) m += records[k];
    // Only data records count, not the template: after a first message of 67 holds numbered 0, the
    // next carries 67. The count moves on before anything is sent, so a message the socket refuses
    // shows up at the collector as a jump.
    sequence += static_cast<uint32_t>(n);
    out.push_back(std::move(m));
  }
  records.clear();
}

}  // namespace

bool IpfixEncoder::Add(const Interval& iv, uint8_t nat_event, core::Time at) {
  // Unmap brings an IPv4 address held in 16-byte form back to 4 bytes. Both sides are checked
  // before anything is appended, so a refused hold leaves the encoder as it was.
  const core::IPAddr customer = iv.customer.Unmap(), pub = iv.where.addr.Unmap();
  if (!customer.Is4() || !pub.Is4()) return false;
  std::string r;
  r.reserve(kRecordBytes);
  r.append(reinterpret_cast<const char*>(customer.data()), 4);
  r.append(reinterpret_cast<const char*>(pub.data()), 4);
  r.push_back(static_cast<char>(iv.where.proto));
  Put16(r, iv.where.port);
  r.push_back(static_cast<char>(nat_event));
  Put64(r, static_cast<uint64_t>(ToMillis(at)));
  records_.push_back(std::move(r));
  return true;
}

void IpfixEncoder::AddBlock(const PortBlock& b, uint8_t nat_event, core::Time at) {
  std::string r;
  r.reserve(kBlockRecordBytes);
  // The addresses are numbers in host order, so they go through Put32; Add copies address bytes as
  // they stand.
  Put32(r, b.inside);
  Put32(r, b.outside);
  Put16(r, b.first);
  Put16(r, b.last);
  r.push_back(static_cast<char>(nat_event));
  Put64(r, static_cast<uint64_t>(ToMillis(at)));
  blocks_.push_back(std::move(r));
}

std::vector<std::string> IpfixEncoder::Take(core::Time now) {
  std::vector<std::string> out;
  const uint32_t export_time = static_cast<uint32_t>(ToMillis(now) / 1000);
  // Holds go out before blocks, and the second call carries on from the sequence the first one
  // left.
  Messages(records_, HoldTemplate(), kTemplateId, kRecordBytes, export_time, domain_, sequence_, out);
  Messages(blocks_, BlockTemplate(), kBlockTemplateId, kBlockRecordBytes, export_time, domain_, sequence_, out);
  return out;
}

core::Result<std::unique_ptr<IpfixExporter>> IpfixExporter::Open(const std::string& collector,
                                                                 uint32_t observation_domain) {
  std::string host, port, why;
  if (!core::SplitHostPort(collector, host, port, &why) || host.empty() || port.empty()) {
    return core::Error::New("journal.ipfix.collector \"" + collector + "\" is not host:port" +
                            (why.empty() ? "" : ": " + why));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Error::New("resolving the IPFIX collector " + collector + ": " + ::gai_strerror(rc));
  }
  // Frees the resolver's list on every way out, including the error returns below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  // Uses the first address the resolver gave, IPv4 or IPv6.
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error::New(std::string("IPFIX socket: ") + std::strerror(errno));
  // On a UDP socket this sends nothing; it fixes the destination, so Flush can use plain send.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return core::Error::New("IPFIX collector " + collector + ": " + std::strerror(e));
  }
  // Room for a second's burst of messages.
  int buf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return std::unique_ptr<IpfixExporter>(new IpfixExporter(fd, observation_domain));
}

IpfixExporter::~IpfixExporter() { ::close(fd_); }

void IpfixExporter::Send(const std::vector<Interval>& begun, const std::vector<Interval>& ended, core::Time now) {
  uint64_t records = 0;
  // Beginnings are encoded before ends, so a hold that began and ended within one batch reaches
  // the collector in that order.
  for (const Interval& iv : begun) {
    if (encoder_.Add(iv, kNatEventBibCreate, iv.start)) {
      ++records;
    } else {
      ++skipped_;
    }
  }
  for (const Interval& iv : ended) {
    if (encoder_.Add(iv, kNatEventBibDelete, iv.end)) {
      ++records;
    } else {
      ++skipped_;
    }
  }
  Flush(now);
  // Counts what was encoded, including records in messages the socket then refused; those messages
  // are in dropped_.
  sent_ += records;
}

std::vector<DetMap> IpfixExporter::SendBlocks(const std::vector<MapSpan>& begun, const std::vector<MapSpan>& ended,
                                              core::Time now) {
  std::vector<DetMap> too_large;
  // Prefix lengths above 32 are turned away before they serve as a shift count. A /10 inside gives
  // exactly 1 << 22 and passes; a /9 gives twice that and is returned to the caller.
  auto add = [&](const MapSpan& s, uint8_t event, core::Time at) {
    // One record per inside address: a mapping of a huge inside prefix (a /0 is
    // accepted by the dataplane) would build billions of them.
    if (s.map.in_plen > 32 || (uint64_t{1} << (32 - s.map.in_plen)) > kMaxBlocksPerMapping) {
      too_large.push_back(s.map);
      return;
    }
    // 64 bits wide because a /0 has 2^32 addresses, one more than 32 bits can count. The next line
    // treats /0 apart for a like reason: a 32-bit value must not be shifted by 32.
    const uint64_t outsides = s.map.out_plen >= 32 ? 1 : uint64_t{1} << (32 - s.map.out_plen);
    const uint32_t base = s.map.out_plen == 0 ? 0 : s.map.out_addr & (~0u << (32 - s.map.out_plen));
    size_t unsent = 0;
    for (uint64_t o = 0; o < outsides; ++o) {
      const uint32_t out = base + static_cast<uint32_t>(o);
      auto blocks = InsideAll(s.map, out);
      if (blocks.empty()) break;  // the inside prefix is used up
      for (auto [inside, first] : blocks) {
        // Added in 32 bits so that the sum cannot wrap before it is capped: first 65024 with 1024
        // ports would end at 66047 and is cut to 65535.
        const uint32_t last = std::min<uint32_t>(65535, uint32_t{first} + s.map.ports_per_host - 1);
        encoder_.AddBlock(PortBlock{inside, out, first, static_cast<uint16_t>(last)}, event, at);
        ++sent_;
      }
      // Sent as they are made: a large mapping's messages are not all held at once.
      if ((unsent += blocks.size()) >= kBlocksPerFlush) {
        Flush(now);
        unsent = 0;
      }
    }
  };
  for (const MapSpan& s : begun) add(s, kNatEventPortBlockAlloc, s.start);
  for (const MapSpan& s : ended) add(s, kNatEventPortBlockDealloc, s.end);
  Flush(now);
  return too_large;
}

void IpfixExporter::Flush(core::Time now) {
  for (const std::string& m : encoder_.Take(now)) {
    // A datagram goes out whole or not at all, and MSG_DONTWAIT keeps a full buffer from stalling
    // the writer.
    if (::send(fd_, m.data(), m.size(), MSG_DONTWAIT) != static_cast<ssize_t>(m.size())) ++dropped_;
  }
}

}  // namespace portwarden::journal
