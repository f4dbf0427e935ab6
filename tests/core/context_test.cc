#include "core/context.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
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

// The one timer under load: contexts with deadlines made, waited for and dropped from
// several threads at once. Each one waited for ends at its deadline and not before; one
// dropped early is never fired (its entry goes with it); cancelling first wins.
TEST(ContextTest, ManyDeadlinesFromManyThreads) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        const auto timeout = std::chrono::microseconds(((i * 7 + t) % 13) * 100);
        const auto start = SteadyClock::now();
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
        switch (i % 3) {
          case 0:  // waited for
            ctx.Wait();
            if (!ctx.Err().Is(ErrDeadlineExceeded()) || SteadyClock::now() - start < timeout) ++bad;
            break;
          case 1: {  // cancelled before its (far) deadline
            auto [soon, cancel_soon] = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
            cancel_soon();
            if (!soon.Err().Is(ErrCanceled())) ++bad;
            break;
          }
          default:  // dropped before its deadline (a far one, so it is still due)
            auto [far, cancel_far] = Context::WithTimeout(ctx, std::chrono::hours(1));
            if (far.Done() && !ctx.Done()) ++bad;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Under an address-space limit that leaves no room for another thread's stack, makes
// contexts with deadlines and waits for them; exits 0 when all went well.
[[noreturn]] void DeadlinesUnderATightLimit() {
  // Made before the limit (and kept: a thread that ended would leave a stack to reuse).
  const auto early = Context::WithTimeout(Context::Background(), 1h);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (4 << 20);  // less than a thread's stack
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  try {
    std::thread([] {}).join();
    std::_Exit(3);  // the limit left room for a thread: the test would prove nothing
  } catch (const std::system_error&) {
  }
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
    ctx.Wait();
    if (!ctx.Err().Is(ErrDeadlineExceeded())) std::_Exit(4);
  }
  std::_Exit(0);
}

// A shutdown in a unit with a tight memory limit still gets its deadlines: making a
// context with one takes no thread, so it cannot fail for want of room for a stack.
TEST(ContextTest, DeadlinesNeedNoThreadOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its own timer
  EXPECT_EXIT(DeadlinesUnderATightLimit(), ::testing::ExitedWithCode(0), "");
#endif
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
