/*
 * Turns an interval's flag bits into readable names.
 */
#include "journal/record.h"

namespace portwarden::journal {

// 5 yields start_estimated, then shared; unknown bits add nothing.
std::vector<std::string> FlagNames(uint8_t flags) {
  std::vector<std::string> out;
  if (flags & kStartEstimated) out.emplace_back("start_estimated");
  if (flags & kEndEstimated) out.emplace_back("end_estimated");
  if (flags & kShared) out.emplace_back("shared");
  return out;
}

}  // namespace portwarden::journal
