#pragma once
// Request targets' parts as text: percent-decoding, and the query's name=value pairs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portwarden::http {

// `s` with %XX decoded (and '+' as a blank when `plus_is_space`, as in a query); nullopt
// for a '%' not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// `s` with every byte but the unreserved ones (letters, digits, - _ . ~) as %XX; a
// blank as '+' when `space_as_plus` (a query component).
std::string PercentEncode(std::string_view s, bool space_as_plus = false);

// The query's pairs in order, decoded ("a" alone is ("a", "")); empty pieces are
// skipped. nullopt when a piece does not decode.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

}  // namespace portwarden::http
