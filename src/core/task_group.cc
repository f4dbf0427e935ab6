#include "core/task_group.h"
#include "core/mutex.h"

namespace portwarden::core {

void TaskGroup::Spawn(std::function<void()> fn) {
  core::LockGuard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    struct Done {
      TaskGroup* g;
      ~Done() {
        core::LockGuard lock(g->mu_);
        --g->running_;
        g->cv_.NotifyAll();
      }
    } done{this};
    fn();
  });
}

bool TaskGroup::WaitUntil(SteadyClock::time_point deadline) {
  core::LockGuard lock(mu_);
  while (running_ != 0) {
    if (!cv_.WaitUntil(mu_, deadline)) return running_ == 0;
  }
  return true;
}

void TaskGroup::Join() {
  std::vector<std::jthread> threads;
  {
    core::LockGuard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();
}

void TaskGroup::Abandon() {
  core::LockGuard lock(mu_);
  for (auto& t : threads_) t.detach();
  threads_.clear();
}

int TaskGroup::running() const {
  core::LockGuard lock(mu_);
  return running_;
}

}  // namespace portwarden::core
