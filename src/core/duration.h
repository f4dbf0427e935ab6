#pragma once
// The duration notation of the configuration file and of log messages:
// an optional sign and one or more number+unit pairs (ns, us, µs, ms, s, m, h),
// e.g. "300ms", "1.5h", "2h45m", "-1m30s"; a lone "0" is zero.
// Writing gives "0s", "1.5ms", "1m0s", "1h30m0s", "168h0m0s".

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace portwarden::core {

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace portwarden::core
