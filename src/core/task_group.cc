#include "core/task_group.h"

namespace portwarden::core {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    struct Done {
      TaskGroup* g;
      ~Done() {
        std::lock_guard lock(g->mu_);
        --g->running_;
        g->cv_.notify_all();
      }
    } done{this};
    fn();
  });
}

bool TaskGroup::WaitUntil(SteadyClock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void TaskGroup::Join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();
}

void TaskGroup::Abandon() {
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.detach();
  threads_.clear();
}

int TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace portwarden::core
