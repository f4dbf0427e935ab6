/*
 * Reload loads the stored path and calls the callback only on success, all under one lock, while
 * Start merely blocks on its context.
 */
#include "config/watcher.h"
#include "core/mutex.h"

namespace portwarden::config {

Watcher::Watcher(std::string path, Callback callback) : path_(std::move(path)), callback_(std::move(callback)) {}

void Watcher::Start(const core::Context& ctx) { ctx.Wait(); }

Error Watcher::Reload() {
  core::LockGuard lock(mu_);
  auto cfg = Load(path_);
  if (!cfg.ok()) return cfg.error();
  if (callback_) callback_(*cfg);
  return Error();
}

}  // namespace portwarden::config
