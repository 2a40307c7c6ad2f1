// Tests only: waiting for something that is bound to happen (a started program showing up, a
// killed one ending, a background job leaving its mark).
//
// The wait polls and stops as soon as the event is seen, so a passing test never spends the
// bound. The bound only turns a product that never gets there into a failure instead of a hang:
// it lies far beyond what any loaded machine needs, and it is never what a test checks. A test
// that checks how long something takes compares it with a bound of the product that the test
// sets far apart from the other outcome, never with the machine's speed.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::platform::testing {

inline constexpr std::chrono::seconds kEventWait{60};

// Polls `done` until it holds (true) or kEventWait has passed (false).
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace corvane::platform::testing
