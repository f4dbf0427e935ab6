#pragma once
// Reading a scrape's text in tests: one per-customer metric by customer address.

#include <map>
#include <sstream>
#include <string>

namespace portwarden::testing {

// "customer_ip -> value" for one per-customer metric of a scrape.
inline std::map<std::string, std::string> CustomerSeries(const std::string& text, const std::string& metric) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::string head = metric + "{customer_ip=\"";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t q = line.find('"', head.size());
    out[line.substr(head.size(), q - head.size())] = line.substr(line.rfind(' ') + 1);
  }
  return out;
}

}  // namespace portwarden::testing
