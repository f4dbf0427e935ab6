#include "core/context.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace portwarden::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err().ok());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
}

TEST(ContextTest, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineEndsWaits) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.token().stop_requested());
  // A child never outlives its parent's deadline.
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 1s);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.deadline().has_value());
  EXPECT_EQ(*inner.deadline(), *outer.deadline());
}

TEST(ContextTest, WaitForReturnsFalseWhenTimeElapses) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

// A wait whose deadline lies before the steady clock's epoch (a long negative
// duration) has timed out, and says so at once instead of reporting a wake-up.
TEST(ContextTest, WaitForAPastDeadlineTimesOutAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::jthread waiter([&, c = ctx] { result = c.WaitFor(-std::chrono::hours(24 * 365 * 100)) ? 1 : 0; });
  portwarden::testing::WaitUntil([&] { return result.load() >= 0; }, 5000 * 1ms, 1ms);
  const int seen = result.load();
  cancel();  // lets a spinning waiter end
  waiter.join();
  EXPECT_EQ(seen, 0) << "the wait did not end as timed out";
}

TEST(ContextTest, ErrorWrappingKeepsCause) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("dialing conntrack", ErrCanceled()));
  EXPECT_EQ(wrapped.message(), "outer: dialing conntrack: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrCanceled()));
  EXPECT_FALSE(wrapped.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(Error::New("context canceled").Is(ErrCanceled()));  // same text, other error
  EXPECT_TRUE(Error::Wrap("x", Error()).ok());
}

}  // namespace
}  // namespace portwarden::core
