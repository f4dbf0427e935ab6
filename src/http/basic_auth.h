#pragma once
// Basic-authentication parsing and constant-time credential comparison, shared by the
// HTTP access control and the profiling routes' own check.

#include <optional>
#include <string>
#include <string_view>

#include "core/ip.h"
#include "http/server.h"

namespace portwarden::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// From an Authorization header value: scheme "Basic" (any case), standard base64 of
// user:password, the user ending at the first colon. Absent when malformed.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view header);

// Equal byte for byte, in time that does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The one basic-auth check: true when the request carries `user` and `pass` (both
// fields always compared, so timing tells nothing about which one failed); otherwise
// answers 401 with a challenge for `realm` and returns false.
bool CheckBasicAuth(const HttpRequest& req, HttpResponse& resp, std::string_view user, std::string_view pass,
                    std::string_view realm);

// The client address of a remote address text ("1.2.3.4:5", "[v6]:5"), or absent.
std::optional<core::IPAddr> ParseClientIp(std::string_view remote);

}  // namespace portwarden::http
