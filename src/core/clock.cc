/*
 * Supplies one shared, stateless clock whose wall time is read straight from the system clock.
 */
#include "core/clock.h"

namespace portwarden::core {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

}  // namespace portwarden::core
