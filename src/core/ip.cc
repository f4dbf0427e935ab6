/*
 * Turns address and CIDR texts into bytes and back, and tests whether an address lies in a
 * network. Text with a colon takes the IPv6 path, which hands an embedded dotted tail to the IPv4
 * parser. Both parsers fill a caller's buffer, and an address is built from it only on success.
 * ParseCIDR clears the host bits of the network it returns.
 */
#include "core/ip.h"

#include <cstring>

#include "core/quote.h"

namespace portwarden::core {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four decimal parts and rejects leftover text. On failure out may be partly
// written, so callers must discard it.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n > 0 && s[0] == '0') return false;  // leading zero
      v = v * 10 + (s[n] - '0');
      // Checking after each digit also keeps v from overflowing on a long run of digits.
      if (v > 255) return false;
      ++n;
    }
    if (n == 0) return false;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Groups are written left to right as if there were no gap; a double colon only records its byte
// index, and the groups after it are moved into place at the end.
bool ParseV6(std::string_view s, uint8_t out[16]) {
  std::memset(out, 0, 16);
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && HexVal(s[n]) >= 0) {
      v = (v << 4) | HexVal(s[n]);
      if (++n > 4) return false;
    }
    if (n == 0) return false;
    if (n < s.size() && s[n] == '.') {  // trailing embedded IPv4
      // Without a double colon, six groups must come before the dotted tail. Its first octet was
      // only scanned as hex, not removed, so s still starts there.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseV4(s, out + i)) return false;
      s = {};
      i += 4;
      break;
    }
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 3 and 2 move to 15 and 14, then 2 to 13
    // are zeroed. Copying from the end keeps overlapping ranges intact.
    for (int j = i - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

IPAddr IPAddr::FromV4(const uint8_t b[4]) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b, 4);
  a.len_ = 4;
  return a;
}

IPAddr IPAddr::FromV6(const uint8_t b[16]) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b, 16);
  a.len_ = 16;
  return a;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromV4(bytes);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  uint8_t b[16];
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, b)) return std::nullopt;
    return FromV4(b);
  }
  if (!ParseV6(text, b)) return std::nullopt;
  return FromV6(b);
}

IPAddr IPAddr::To16() const {
  if (len_ != 4) return *this;
  uint8_t b[16];
  std::memcpy(b, IPAddr::kV4InV6Prefix, 12);
  std::memcpy(b + 12, bytes_.data(), 4);
  return FromV6(b);
}

namespace {

// Each octet's decimal text, padded to four bytes with its length last, so a dotted
// address is four copies of four bytes.
struct OctetText {
  char text[3];
  uint8_t len;
};
constexpr std::array<OctetText, 256> MakeOctetTexts() {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& o = t[v];
    if (v >= 100) o.text[o.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.text[o.len++] = static_cast<char>('0' + v % 10);
  }
  return t;
}
constexpr std::array<OctetText, 256> kOctetTexts = MakeOctetTexts();

}  // namespace

size_t IPAddr::Format(char* buf) const {
  // Runs for every new customer (the customer key): no per-octet strings.
  char* w = buf;
  if (len_ == 0) {
    std::memcpy(buf, "<nil>", 5);
    return 5;
  }
  if (len_ == 4 || Is4In6()) {
    // The last four bytes: offset 0 for a 4-byte address, 12 for a mapped one, which therefore
    // prints as plain dotted text.
    const uint8_t* p = bytes_.data() + (len_ - 4);
    for (int i = 0; i < 4; ++i) {
      const OctetText& o = kOctetTexts[p[i]];
      std::memcpy(w, o.text, 3);  // kMaxTextLen leaves room for the padding
      w += o.len;
      *w++ = '.';
    }
    // Leaves out the dot written after the last octet; the text has no terminating null.
    return static_cast<size_t>(w - buf) - 1;
  }
  // RFC 5952: longest run of two or more zero groups becomes "::", first on a tie.
  int e0 = -1, e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && bytes_[j] == 0 && bytes_[j + 1] == 0) j += 2;
    // Only a strictly longer run replaces the best one, so the first wins a tie. After i = j the
    // loop's step skips the group at j, which is non-zero or past the end.
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  // Offsets count bytes, so a difference of 2 is a single zero group, which is written as 0.
  if (e1 - e0 <= 2) e0 = e1 = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      *w++ = ':';
      *w++ = ':';
      // Goes on with the group after the run in this same pass, since the double colon already
      // separates it; a run reaching the end leaves nothing to print.
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      *w++ = ':';
    }
    unsigned v = (unsigned{bytes_[i]} << 8) | bytes_[i + 1];
    bool started = false;
    for (int sh = 12; sh >= 0; sh -= 4) {
      unsigned d = (v >> sh) & 0xF;
      if (d || started || sh == 0) {
        *w++ = kHex[d];
        started = true;
      }
    }
  }
  return static_cast<size_t>(w - buf);
}

void IPAddr::AppendTo(std::string& out) const {
  char buf[kMaxTextLen];
  out.append(buf, Format(buf));
}

std::string IPAddr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

bool IPNet::Contains(const IPAddr& addr) const {
  IPAddr a = addr.Unmap();
  if (a.size() != base.size() || (base.Is6() && a.Is4In6())) return false;
  int full = bits / 8;
  if (std::memcmp(a.data(), base.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  // For a /20, full is 2 and rest 4, so the mask is 0xF0 and just the upper half of the third byte
  // is compared.
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.data()[full] & mask) == (base.data()[full] & mask);
}

std::string IPNet::String() const { return base.String() + "/" + std::to_string(bits); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view len = text.substr(slash + 1);
  // At most three digits keep bits within 999, so the sum below cannot overflow.
  if (len.empty() || len.size() > 3) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(addr->size()) * 8) return bad();
  uint8_t b[16] = {};
  std::memcpy(b, addr->data(), addr->size());
  for (int i = 0; i < static_cast<int>(addr->size()); ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    // For an IPv4 /20, byte 2 has keep 4 and mask 0xF0, so 0x2C becomes 0x20; byte 3 has keep -4
    // and becomes 0.
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  IPNet net;
  net.base = addr->Is4() ? IPAddr::FromV4(b) : IPAddr::FromV6(b);
  net.bits = bits;
  return net;
}

}  // namespace portwarden::core
