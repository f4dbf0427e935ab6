#pragma once
// "host:port" and "[v6]:port" texts, as listen and remote addresses are written.

#include <string>
#include <string_view>

namespace portwarden::core {

// Splits at the last colon (brackets around an IPv6 host). False when it does not
// split; `why` (may be null) then says why.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port, std::string* why = nullptr);

}  // namespace portwarden::core
