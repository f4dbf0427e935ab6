#pragma once
// A logger whose lines a test can read back, written from any thread (the code under
// test often logs from threads of its own).
//
//   portwarden::testing::LogCapture log;
//   thing.logger = &log.logger();
//   EXPECT_EQ(log.Count("refused"), 1);

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace portwarden::testing {

class LogCapture {
 public:
  core::Logger& logger() { return logger_; }
  // Lines so far that contain `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // The first line so far that contains `part`, or "".
  std::string Line(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return "";
  }
  // The lines since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Logger logger_{[this](std::string_view l) {
                         std::lock_guard lock(mu_);
                         lines_.emplace_back(l);
                       },
                       false};
};

}  // namespace portwarden::testing
