#pragma once
// Wall-clock time points and their RFC 3339 text. The zero Time (the clock's epoch
// value, Time{}) means "never" and is written as 0001-01-01T00:00:00Z.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace portwarden::core {

using Time = std::chrono::system_clock::time_point;

inline bool IsZero(Time t) { return t == Time{}; }

// Local time to the second with the zone offset ("Z" for UTC): log lines.
std::string FormatRFC3339(Time t);
// Local time with up to nine fraction digits, trailing zeros dropped: JSON bodies.
std::string FormatRFC3339Nano(Time t);
// The same in UTC.
std::string FormatRFC3339NanoUTC(Time t);
// Reads any RFC 3339 time (fraction and offset optional in the fraction's case).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace portwarden::core
