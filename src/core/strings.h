#pragma once
// Small text helpers shared by decoders of outside input.

#include <string_view>

namespace portwarden::core {

// Equal without regard to ASCII letter case (HTTP tokens, JSON keys matched loosely).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace portwarden::core
