#pragma once
// The library's own log, in place of the file it keeps beside the data: that file is
// written on the same disk, and a write to it after the disk was full stops the
// process in the library's own checks. Errors only, to the daemon's log.
//
// The library repeats itself while a fault lasts: with the disk full it retries its
// recovery every few seconds and reports each try, two lines every 5 s for as long as
// there is no room. So each kind of line (the library's format, whatever it fills in)
// goes out at most once a minute; the next one that does says how many were left out
// ("repeated"). Safe to call from any of the library's threads.

#include <rocksdb/env.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/logger.h"
#include "core/mutex.h"

namespace portwarden::journal {

class LibraryLog : public rocksdb::Logger {
 public:
  // `to` null: every line dropped.
  explicit LibraryLog(core::Logger* to, const core::Clock& clock = core::SystemClock())
      : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL), to_(to), clock_(clock) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override;

  static constexpr core::Duration kEvery = std::chrono::minutes(1);

 private:
  struct Kind {
    core::SteadyClock::time_point last{};
    uint64_t left_out = 0;
  };
  core::Logger* const to_;
  const core::Clock& clock_;
  core::Mutex mu_;
  // By format. The library has a bounded number of them; the map is emptied should
  // it ever hold more than kMaxKinds.
  std::unordered_map<std::string, Kind> kinds_ PW_GUARDED_BY(mu_);
  static constexpr size_t kMaxKinds = 256;
};

}  // namespace portwarden::journal
