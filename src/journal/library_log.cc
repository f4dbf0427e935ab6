#include "journal/library_log.h"

#include <cstdio>

namespace portwarden::journal {

void LibraryLog::Logv(const char* format, va_list ap) {
  if (!to_ || !format) return;
  const auto now = clock_.Monotonic();
  uint64_t left_out = 0;
  {
    core::LockGuard lock(mu_);
    if (kinds_.size() >= kMaxKinds) kinds_.clear();
    auto [it, fresh] = kinds_.try_emplace(format);
    Kind& kind = it->second;
    if (!fresh && now - kind.last < kEvery) {
      ++kind.left_out;
      return;
    }
    kind.last = now;
    left_out = kind.left_out;
    kind.left_out = 0;
  }
  char line[512];
  std::vsnprintf(line, sizeof line, format, ap);
  std::string msg = "Journal store: " + std::string(line);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();  // the library ends some with one
  if (left_out == 0) {
    to_->Warn(msg);
  } else {
    to_->Warn(msg, {{"repeated", static_cast<unsigned long long>(left_out)}});
  }
}

}  // namespace portwarden::journal
