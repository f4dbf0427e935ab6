#pragma once
// A counted group of tasks, each on its own std::jthread: Go's wait group with the
// threads it waits for. A task is counted before its thread starts and uncounted when
// its function returns, however it returns.

#include <functional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"

namespace portwarden::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins whatever was not abandoned.
  ~TaskGroup() { Join(); }

  void Spawn(std::function<void()> fn);
  // Waits until every task has returned or `deadline` passes; true when all returned.
  bool WaitUntil(SteadyClock::time_point deadline);
  void Join();
  // Lets still-running threads go (after a timed-out wait, as the process ends).
  void Abandon();
  int running() const;

 private:
  mutable core::Mutex mu_;
  core::CondVar cv_;
  int running_ PW_GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> threads_ PW_GUARDED_BY(mu_);
};

}  // namespace portwarden::core
