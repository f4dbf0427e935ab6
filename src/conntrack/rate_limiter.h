#pragma once
// A token bucket: `rate` tokens a second, holding at most `burst`, starting full.
// Wait takes one token, sleeping until one is there; a cancelled context releases it.

#include "core/context.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

class TokenBucket {
 public:
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Takes one token; false when `ctx` ended first.
  bool Wait(const core::Context& ctx) {
    for (;;) {
      core::Duration wait;
      {
        core::LockGuard lock(mu_);
        Refill();
        if (tokens_ >= 1) {
          tokens_ -= 1;
          return true;
        }
        wait = core::Duration(static_cast<int64_t>((1 - tokens_) / rate_ * 1e9) + 1);
      }
      if (ctx.WaitFor(wait)) return false;
    }
  }

 private:
  void Refill() PW_REQUIRES(mu_) {
    auto now = core::SteadyClock::now();
    double secs = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
  }
  core::Mutex mu_;
  double rate_;
  double burst_;
  double tokens_ PW_GUARDED_BY(mu_);
  core::SteadyClock::time_point last_ PW_GUARDED_BY(mu_) = core::SteadyClock::now();
};

}  // namespace portwarden::conntrack
