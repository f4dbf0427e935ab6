#pragma once
// The VPP API messages the daemon exchanges, from VPP's det44 plugin and memory client
// definitions: det44_session_dump and its details, det44_map_dump and its details,
// control_ping and its reply.
// Bodies are packed (no padding), integers big-endian, an IPv4 address four bytes in
// network order. A message is looked up in VPP's table as "<name>_<crc>", so the CRCs
// below must be exactly VPP's. The header around a body (msg_id, client_index,
// context) belongs to the socket client (binapi.h).
//
// Each message offers the same operations: Name, CRC, Kind, Size (of the body),
// Encode (into a buffer of at least Size bytes, or a fresh one), Decode (a shorter
// body is an error), Reset, and String (its field values, for errors).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace portwarden::vppdet44 {

enum class MessageKind { kRequest = 0, kReply = 1 };

// An IPv4 address as VPP carries it.
struct IP4Address {
  std::array<uint8_t, 4> bytes{};

  // Dotted IPv4, or IPv4-mapped IPv6 text reduced to IPv4; anything else fails with
  // "invalid IP4 address: <text>".
  static core::Result<IP4Address> Parse(std::string_view text);
  core::IPAddr ToIP() const { return core::IPAddr::FromV4(bytes.data()); }
  std::string String() const;
  friend bool operator==(const IP4Address&, const IP4Address&) = default;
};

struct Det44SessionDump {
  static constexpr std::string_view Name() { return "det44_session_dump"; }
  static constexpr std::string_view CRC() { return "e45a3af7"; }
  static constexpr MessageKind Kind() { return MessageKind::kRequest; }
  static constexpr size_t Size() { return 4; }

  IP4Address user_addr;

  void Encode(std::span<uint8_t> out) const;
  std::vector<uint8_t> Encode() const;
  core::Error Decode(std::span<const uint8_t> in);
  void Reset() { *this = {}; }
  std::string String() const;
};

struct Det44SessionDetails {
  static constexpr std::string_view Name() { return "det44_session_details"; }
  static constexpr std::string_view CRC() { return "27f3c171"; }
  static constexpr MessageKind Kind() { return MessageKind::kReply; }
  static constexpr size_t Size() { return 15; }

  uint16_t in_port = 0;
  IP4Address ext_addr;
  uint16_t ext_port = 0;
  uint16_t out_port = 0;
  uint8_t state = 0;
  uint32_t expire = 0;  // seconds of VPP's uptime clock

  void Encode(std::span<uint8_t> out) const;
  std::vector<uint8_t> Encode() const;
  core::Error Decode(std::span<const uint8_t> in);
  void Reset() { *this = {}; }
  std::string String() const;
};

// The operations of a request without fields of its own.
struct EmptyRequest {
  static constexpr MessageKind Kind() { return MessageKind::kRequest; }
  static constexpr size_t Size() { return 0; }

  void Encode(std::span<uint8_t>) const {}
  std::vector<uint8_t> Encode() const { return {}; }
  core::Error Decode(std::span<const uint8_t>) { return core::Error(); }
  void Reset() {}
  std::string String() const { return "{}"; }
};

// Every det44 mapping.
struct Det44MapDump : EmptyRequest {
  static constexpr std::string_view Name() { return "det44_map_dump"; }
  static constexpr std::string_view CRC() { return "51077d14"; }
};

// One deterministic mapping: the inside prefix is spread over the outside prefix,
// SharingRatio inside addresses per outside address, each with PortsPerHost ports
// from 1024 up (RFC 7422).
struct Det44MapDetails {
  static constexpr std::string_view Name() { return "det44_map_details"; }
  static constexpr std::string_view CRC() { return "ad91dc83"; }
  static constexpr MessageKind Kind() { return MessageKind::kReply; }
  static constexpr size_t Size() { return 20; }

  IP4Address in_addr;
  uint8_t in_plen = 0;
  IP4Address out_addr;
  uint8_t out_plen = 0;
  uint32_t sharing_ratio = 0;
  uint16_t ports_per_host = 0;
  uint32_t ses_num = 0;  // sessions open now

  void Encode(std::span<uint8_t> out) const;
  std::vector<uint8_t> Encode() const;
  core::Error Decode(std::span<const uint8_t> in);
  void Reset() { *this = {}; }
  std::string String() const;
};

struct ControlPing : EmptyRequest {
  static constexpr std::string_view Name() { return "control_ping"; }
  static constexpr std::string_view CRC() { return "51077d14"; }
};

struct ControlPingReply {
  static constexpr std::string_view Name() { return "control_ping_reply"; }
  static constexpr std::string_view CRC() { return "f6b0b8ca"; }
  static constexpr MessageKind Kind() { return MessageKind::kReply; }
  static constexpr size_t Size() { return 12; }

  int32_t retval = 0;
  uint32_t client_index = 0;
  uint32_t vpe_pid = 0;

  void Encode(std::span<uint8_t> out) const;
  std::vector<uint8_t> Encode() const;
  core::Error Decode(std::span<const uint8_t> in);
  void Reset() { *this = {}; }
  std::string String() const;
};

// "<name>_<crc>", the key of a message in VPP's table.
template <class M>
std::string NameCRC() {
  return std::string(M::Name()) + "_" + std::string(M::CRC());
}

}  // namespace portwarden::vppdet44
