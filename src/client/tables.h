#pragma once
// The daemon's JSON answers as fixed-width table text for the client commands.
// Nothing here writes to the terminal; callers pass each line through Safe.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace portwarden::client {

// `s` cut to `width` bytes.
std::string Fit(std::string s, size_t width);
// `s` cut or padded with spaces to `width` bytes, on the left with `right`.
std::string Pad(const std::string& s, size_t width, bool right = false);
// A JSON number as text (one decimal for a fraction), "-" for anything else.
std::string Num(const nlohmann::json& v);
// Field `name` of object `o` as a number; 0 when missing or not a number.
uint64_t U(const nlohmann::json& o, const char* name);
double D(const nlohmann::json& o, const char* name);
// A customer key as one path segment.
std::string PathKey(const std::string& key);
// A customer's flows answer (GET /customers/KEY/flows) as lines of at most `width`
// columns: a summary, a header and one line per group.
std::vector<std::string> FlowLines(const nlohmann::json& flows, size_t width);

}  // namespace portwarden::client
