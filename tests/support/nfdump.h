#pragma once
// What a real IPFIX collector (nfdump's nfcapd) stored, read back with nfdump.

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace portwarden::testing {

// The records nfcapd stored under `dir`, one string each: the values of `fields`
// (labels as `nfdump -o raw` prints them, such as "src addr" or "nat event") and the
// record's event time in milliseconds, joined by spaces.
inline std::multiset<std::string> NfdumpRecords(const std::string& dir, const std::vector<std::string>& fields) {
  std::istringstream raw(Shell("nfdump -R " + dir + " -o raw"));
  std::multiset<std::string> out;
  std::map<std::string, std::string> seen;
  std::string line;
  while (std::getline(raw, line)) {
    auto value = [&] {
      const size_t from = line.find_first_not_of(' ', line.find('=') + 1);
      return line.substr(from, line.find_first_of(" :[", from) - from);
    };
    for (const std::string& f : fields) {
      if (line.find("  " + f + " ") == 0) seen[f] = value();
    }
    if (line.find("  Event time ") != 0) continue;
    std::string r;
    for (const std::string& f : fields) r += seen[f] + " ";
    out.insert(r + value());
  }
  return out;
}

}  // namespace portwarden::testing
