#pragma once
// Reloads the configuration file on demand (SIGHUP) and hands each new Config to a
// callback. Reloads never overlap: the lock is held across the callback. A failed
// reload changes nothing and returns Load's error unchanged.

#include <functional>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/mutex.h"

namespace portwarden::config {

class Watcher {
 public:
  using Callback = std::function<void(ConfigPtr)>;
  Watcher(std::string path, Callback callback);

  // The file is not watched or polled: returns once `ctx` ends.
  void Start(const core::Context& ctx);
  Error Reload();

 private:
  std::string path_;
  Callback callback_;
  core::Mutex mu_;
};

}  // namespace portwarden::config
