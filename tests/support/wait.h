#pragma once
// Waiting for a condition instead of for a fixed time: a test that sleeps a fixed
// time is slow where the machine is fast and flaky where it is slow.

#include <chrono>
#include <thread>

namespace portwarden::testing {

// Checks `done` every `every` until it holds or `limit` has passed; whether it held.
template <class Cond>
bool WaitUntil(Cond&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace portwarden::testing
