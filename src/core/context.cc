#include "core/context.h"
#include "core/mutex.h"

#include <condition_variable>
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
  core::Mutex mu;
  // Waits with a stop token (the deadline timer) take the any-lock condition; the
  // plain waits share it.
  std::condition_variable_any cv_any;
  core::CondVar cv;
  Error err PW_GUARDED_BY(mu);  // set once
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop state alive while linked
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Declared last so it is joined before anything it uses is destroyed.
  std::jthread timer;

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
    State* raw = s.get();
    s->timer = std::jthread([raw, when = *dl](std::stop_token st) {
      core::UniqueLock lock(raw->mu);
      bool ended = raw->cv_any.wait_until(raw->mu, st, when, [raw] {
        raw->mu.AssertHeld();
        return static_cast<bool>(raw->err);
      });
      if (ended || st.stop_requested()) return;
      lock.Unlock();
      raw->Cancel(ErrDeadlineExceeded());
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
