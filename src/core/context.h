#pragma once
// The run context: a cancellation signal with an optional deadline, handed to every
// long-running or blocking operation. Cancelling a context cancels its children;
// a child's deadline is never later than its parent's. Copies share one state.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   std::jthread t([ctx = ctx] { while (!ctx.WaitFor(1s)) Tick(); });
//   cancel();   // the loop ends; Err() is ErrCanceled()

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace portwarden::core {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Now plus `d`, saturating instead of overflowing for a very long `d`.
inline SteadyClock::time_point DeadlineAfter(Duration d) {
  const auto now = SteadyClock::now();
  return d >= SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + d;
}

// The error of a context cancelled by its cancel function (or its parent's).
const Error& ErrCanceled();
// The error of a context whose deadline passed.
const Error& ErrDeadlineExceeded();

using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  Context() : Context(Background()) {}

  bool Done() const;
  // Success while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<SteadyClock::time_point> deadline() const;
  // Requested to stop once the context is done; for std::jthread-style code.
  std::stop_token token() const;

  // Blocks until the context is done.
  void Wait() const;
  // Waits up to `d`. Returns true when the context ended first.
  bool WaitFor(Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static std::pair<Context, CancelFunc> MakeChild(const Context& parent, std::optional<SteadyClock::time_point> dl);
  std::shared_ptr<State> state_;
};

}  // namespace portwarden::core
