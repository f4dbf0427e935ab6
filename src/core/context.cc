#include "core/context.h"
#include "core/mutex.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

namespace portwarden::core {

const Error& ErrCanceled() {
  static const Error kE = Error::New("context canceled");
  return kE;
}

const Error& ErrDeadlineExceeded() {
  static const Error kE = Error::New("context deadline exceeded");
  return kE;
}

struct Context::State {
  ~State();

  core::Mutex mu;
  // Waits with a stop token take the any-lock condition; the plain waits share it.
  std::condition_variable_any cv_any;
  core::CondVar cv;
  Error err PW_GUARDED_BY(mu);  // set once
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop state alive while linked
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  uint64_t timer_id = 0;  // its place in the deadline timer (with `deadline`), 0: none

  void Cancel(const Error& why) {
    {
      core::LockGuard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
    cv.NotifyAll();
    cv_any.notify_all();
  }
};

namespace {

// One thread ends every context whose deadline passes. Started with the first
// deadline and never stopped; a context with a deadline costs an entry, not a thread,
// so making one cannot fail for want of threads (a shutdown under a tight memory limit
// must still get its deadline).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const kTimer = new DeadlineTimer();  // lives as long as the process
    return *kTimer;
  }
  // Calls `fire` at `when` unless removed first; returns the entry's id.
  uint64_t Add(SteadyClock::time_point when, std::function<void()> fire) {
    uint64_t id;
    bool earliest;
    {
      core::LockGuard lock(mu_);
      id = ++last_id_;
      earliest = due_.empty() || when < due_.begin()->first.first;
      due_.emplace(std::make_pair(when, id), std::move(fire));
    }
    if (earliest) cv_.NotifyAll();
    return id;
  }
  // Removes the entry Add made for `when` and returned `id` for; nothing when it has
  // fired already.
  void Remove(SteadyClock::time_point when, uint64_t id) {
    core::LockGuard lock(mu_);
    due_.erase(std::make_pair(when, id));
  }

 private:
  using Key = std::pair<SteadyClock::time_point, uint64_t>;

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    core::UniqueLock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      const auto first = due_.begin();
      if (SteadyClock::now() < first->first.first) {
        (void)cv_.WaitUntil(mu_, first->first.first);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      due_.erase(first);
      // Fired outside the lock: it takes the context's own lock and runs its
      // callbacks, and the context's end may remove (nothing, now) from here.
      lock.Unlock();
      fire();
      fire = nullptr;
      lock.Lock();
    }
  }

  core::Mutex mu_;
  core::CondVar cv_;
  std::map<Key, std::function<void()>> due_ PW_GUARDED_BY(mu_);
  uint64_t last_id_ PW_GUARDED_BY(mu_) = 0;
};

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

Context Context::Background() {
  static const std::shared_ptr<State> kBg = std::make_shared<State>();
  return Context(kBg);
}

std::pair<Context, CancelFunc> Context::MakeChild(const Context& parent, std::optional<SteadyClock::time_point> dl) {
  auto s = std::make_shared<State>();
  auto pdl = parent.deadline();
  if (pdl && (!dl || *pdl < *dl)) dl = pdl;
  s->deadline = dl;
  s->parent = parent.state_;
  std::weak_ptr<State> weak = s;
  std::shared_ptr<State> p = parent.state_;
  s->parent_link.emplace(parent.state_->source.get_token(), std::function<void()>([weak, p] {
                           if (auto child = weak.lock()) {
                             Error why;
                             {
                               core::LockGuard lock(p->mu);
                               why = p->err;
                             }
                             child->Cancel(why ? why : ErrCanceled());
                           }
                         }));
  if (dl) {
    s->timer_id = DeadlineTimer::Get().Add(*dl, [weak] {
      if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded());
    });
  }
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  return MakeChild(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, SteadyClock::now() + timeout);
}

bool Context::Done() const { return state_->source.stop_requested(); }

Error Context::Err() const {
  core::LockGuard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

void Context::Wait() const {
  core::LockGuard lock(state_->mu);
  while (!state_->err) state_->cv.Wait(state_->mu);
}

bool Context::WaitFor(Duration d) const {
  core::LockGuard lock(state_->mu);
  const auto deadline = DeadlineAfter(d);
  while (!state_->err) {
    if (!state_->cv.WaitUntil(state_->mu, deadline)) return static_cast<bool>(state_->err);
  }
  return true;
}

}  // namespace portwarden::core
