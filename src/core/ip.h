#pragma once
// IP address and address-range values. An IPAddr holds 0 (absent), 4 (IPv4) or 16
// (IPv6, including IPv4-mapped ::ffff:a.b.c.d) bytes inline, so events carrying
// addresses stay trivially copyable. Text form: "<nil>" when absent, dotted decimal
// for IPv4 and IPv4-mapped values, RFC 5952 otherwise.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace portwarden::core {

class IPAddr {
 public:
  static constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

  IPAddr() = default;
  static IPAddr FromV4(const uint8_t b[4]);
  static IPAddr FromV6(const uint8_t b[16]);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted-decimal IPv4 (no leading zeros) or IPv6 text (no zone).
  static std::optional<IPAddr> Parse(std::string_view text);

  size_t size() const { return len_; }
  const uint8_t* data() const { return bytes_.data(); }
  bool empty() const { return len_ == 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  bool Is4In6() const { return len_ == 16 && std::memcmp(bytes_.data(), kV4InV6Prefix, 12) == 0; }
  // An IPv4 or IPv4-mapped address in 4-byte form; anything else unchanged (inline:
  // every new flow asks).
  IPAddr Unmap() const { return Is4In6() ? FromV4(bytes_.data() + 12) : *this; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d); empty stays empty.
  IPAddr To16() const;

  std::string String() const;
  void AppendTo(std::string& out) const;
  // Writes the text into `buf` (kMaxTextLen bytes at least, no NUL); returns its length.
  static constexpr size_t kMaxTextLen = 48;
  size_t Format(char* buf) const;

  // All 16 bytes compared: a length known at compile time lets the compiler compare
  // two words in place, where one of the address's own length was a library call
  // (on every flow's customer and port). Right because bytes past the length are zero.
  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.len_ == b.len_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) == 0;
  }

 private:
  std::array<uint8_t, 16> bytes_{};  // past len_: always zero
  uint8_t len_ = 0;
};

// A hash of an address's bytes and length, for hash maps keyed by address: every
// output bit depends on every input bit (a 64-bit finalizer), so any slice of it can
// pick a shard or a slot. A single multiplication left the low bits of an IPv4
// address's hash fixed by its first octet, which piled a power-of-two table's
// entries into a few runs.
struct IPAddrHash {
  size_t operator()(const IPAddr& a) const {
    uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, a.data(), a.size() < 8 ? a.size() : 8);
    if (a.size() > 8) std::memcpy(&hi, a.data() + 8, 8);
    uint64_t x = lo ^ (hi * 0x9e3779b97f4a7c15ull) ^ (uint64_t{a.size()} << 56);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>(x ^ (x >> 31));
  }
};

// An address range in prefix notation with the host bits cleared.
struct IPNet {
  IPAddr base;  // 4 or 16 bytes
  int bits = 0;

  // IPv4 and IPv4-mapped addresses only lie in IPv4 ranges, other IPv6 addresses only
  // in IPv6 ranges.
  bool Contains(const IPAddr& addr) const;
  std::string String() const;
};

// "10.1.2.3/8" gives 10.0.0.0/8. Errors name the rejected text.
Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace portwarden::core
