#pragma once
// Basic-authentication parsing and constant-time credential comparison, shared by the
// HTTP access control and the profiling routes' own check.

#include <optional>
#include <string>
#include <string_view>

#include "core/ip.h"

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

// The client address of a remote address text ("1.2.3.4:5", "[v6]:5"), or absent.
std::optional<core::IPAddr> parseClientIP(std::string_view remote);

}  // namespace portwarden::http
