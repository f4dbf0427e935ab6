/*
 * Turns an Authorization header into a user and password and compares them with the expected pair.
 * CheckBasicAuth drives this: ParseBasicAuth matches the scheme and splits what DecodeBase64
 * returns, then ConstantTimeEquals judges each field. A malformed header comes back as an absent
 * value and ends in the same 401 as a wrong password. No state is kept between calls.
 * ParseClientIp stands apart from that path.
 */
#include "core/hostport.h"
#include "http/basic_auth.h"

#include <cstdint>

namespace portwarden::http {
namespace {

int B64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; nothing else is accepted.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final group.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = B64(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, cut into three bytes: "YTpi" is 24, 19, 41, 34 and gives
    // "a:b". With one pad, "YTo=" gives just "a:".
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(std::string_view h) {
  constexpr std::string_view kScheme = "basic ";
  if (h.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  auto decoded = DecodeBase64(h.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Later colons stay in the password: "a:b:c" is user "a", password "b:c".
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Length is compared last so that the work done does not depend on where (or
  // whether) the contents differ; a length mismatch still fails.
  size_t n = std::max(a.size(), b.size());
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) {
    // The shorter text is read as if padded with zeros, so "a" and "a\0" leave diff at 0 and only
    // the size comparison tells them apart.
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0 && a.size() == b.size();
}

std::optional<core::IPAddr> ParseClientIp(std::string_view remote) {
  std::string host, port;
  if (!core::SplitHostPort(remote, host, port)) return std::nullopt;
  return core::IPAddr::Parse(host);
}

bool CheckBasicAuth(const HttpRequest& req, HttpResponse& resp, std::string_view user, std::string_view pass,
                    std::string_view realm) {
  auto creds = ParseBasicAuth(req.Header("Authorization"));
  // Both results are computed before either is tested; joining the calls with && would skip the
  // password when the user is wrong.
  bool user_ok = creds && ConstantTimeEquals(creds->user, user);
  bool pass_ok = creds && ConstantTimeEquals(creds->password, pass);
  if (user_ok && pass_ok) return true;
  WriteHttpError(resp, 401, "Unauthorized");
  resp.SetHeader("WWW-Authenticate", "Basic realm=\"" + std::string(realm) + "\"");
  return false;
}

}  // namespace portwarden::http
