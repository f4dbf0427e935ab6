#pragma once
// The traffic-class vocabulary: a class is a short text such as "web" or "dns".

#include <string>

namespace portwarden::classify {

using ConnectionClass = std::string;

}  // namespace portwarden::classify
