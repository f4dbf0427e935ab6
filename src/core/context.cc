#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace portwarden::core {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable_any cv;
  Error err;  // set once, under mu
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop state alive while linked
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Declared last so it is joined before anything it uses is destroyed.
  std::jthread timer;

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
    cv.notify_all();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::MakeChild(const Context& parent,
                                                  std::optional<SteadyClock::time_point> dl) {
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
                               std::lock_guard lock(p->mu);
                               why = p->err;
                             }
                             child->Cancel(why ? why : ErrCanceled());
                           }
                         }));
  if (dl) {
    State* raw = s.get();
    s->timer = std::jthread([raw, when = *dl](std::stop_token st) {
      std::unique_lock lock(raw->mu);
      bool ended = raw->cv.wait_until(lock, st, when, [raw] { return static_cast<bool>(raw->err); });
      if (ended || st.stop_requested()) return;
      lock.unlock();
      raw->Cancel(ErrDeadlineExceeded());
    });
  }
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     SteadyClock::time_point deadline) {
  return MakeChild(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, SteadyClock::now() + timeout);
}

bool Context::Done() const { return state_->source.stop_requested(); }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return static_cast<bool>(state_->err); });
}

}  // namespace portwarden::core
