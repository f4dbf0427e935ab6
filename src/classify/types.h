#pragma once
// The traffic-class vocabulary: a class is a short text such as "web" or "dns", and a
// built-in table describes each known class.

#include <map>
#include <string>
#include <string_view>

namespace portwarden::classify {

using ConnectionClass = std::string;

struct ClassInfo {
  ConnectionClass name;
  std::string description;
  int priority = 0;
  bool trackable = false;
};

// The 16 known classes, built once.
const std::map<std::string, ClassInfo, std::less<>>& ClassTable();

// The Trackable flag of the class's row; false for a name not in the table.
bool IsTrackable(std::string_view cls);

}  // namespace portwarden::classify
