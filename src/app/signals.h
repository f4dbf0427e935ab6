#pragma once
// SIGINT, SIGTERM and SIGHUP taken on one task. Subscribe() blocks the three signals
// in the calling thread, so every thread started afterwards inherits the block and
// only the signal task sees them. SIGHUP reloads; SIGINT or SIGTERM stops, after
// which the task ends and later signals are absorbed (they stay blocked).

#include <functional>
#include <memory>
#include <thread>

#include "core/error.h"
#include "core/logger.h"

namespace portwarden::app {

class SignalTask {
 public:
  using ReloadFunc = std::function<core::Error()>;
  using StopFunc = std::function<void()>;

  static core::Result<std::unique_ptr<SignalTask>> Subscribe();
  ~SignalTask();

  void Start(core::Logger* logger, ReloadFunc reload, StopFunc stop);

 private:
  SignalTask(int sigfd, int wakefd) : sigfd_(sigfd), wakefd_(wakefd) {}
  void Loop(core::Logger* logger, const ReloadFunc& reload, const StopFunc& stop);

  int sigfd_;
  int wakefd_;
  std::jthread thread_;
};

}  // namespace portwarden::app
