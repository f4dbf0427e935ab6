#pragma once
// The HTTP server's handler threads: a fixed pool fed from one queue, so a slow
// handler (a CPU profile, a large scrape) never holds up the I/O thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_name.h"

namespace portwarden::http {

// Fixed pool of handler threads fed from one queue.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token st) {
        core::NameThisThread("pw-http-work");
        Run(st);
      });
    }
  }
  ~WorkerPool() { Stop(); }
  // Waits for the jobs running now; the ones still queued are dropped. Idempotent.
  void Stop() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();  // joins
    std::deque<std::function<void()>> dropped;
    {
      core::LockGuard lock(mu_);
      dropped.swap(jobs_);
    }
  }
  // Queues the next step of work already admitted (a streamed body's next piece).
  void Post(std::function<void()> job) {
    {
      core::LockGuard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // False (and the job not taken) when `max` jobs are already waiting.
  bool TryPost(std::function<void()> job, size_t max) {
    {
      core::LockGuard lock(mu_);
      if (jobs_.size() >= max) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        core::LockGuard lock(mu_);
        if (!cv_.wait(mu_, st, [this] {
              mu_.AssertHeld();
              return !jobs_.empty();
            })) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ PW_GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;
};

}  // namespace portwarden::http
