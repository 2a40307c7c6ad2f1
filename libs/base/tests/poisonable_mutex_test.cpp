#include "base/poisonable_mutex.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvane {
namespace {

void fail_while_holding(PoisonableMutex<int>& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 7;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, CleanUseDoesNotPoison) {
  PoisonableMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    **guard += 1;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(**mutex.lock(), 2);
}

TEST(PoisonableMutex, ExceptionWhileHeldPoisonsAndOrdinaryUsersFailWithTheirText) {
  PoisonableMutex<int> mutex(0);
  fail_while_holding(mutex);
  ASSERT_TRUE(mutex.is_poisoned());

  auto ordinary = mutex.lock().context("Auth commit lock poisoned");
  ASSERT_FALSE(ordinary.ok());
  EXPECT_EQ(ordinary.error().message(),
            "Auth commit lock poisoned: poisoned lock: another task failed inside");

  // The failed lock() released the mutex again: a clean-up gets in and sees the value.
  auto cleanup = mutex.lock_recovering();
  EXPECT_TRUE(cleanup.recovered());
  EXPECT_EQ(*cleanup, 7);
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingDoesNotPoison) {
  // A guard created inside a destructor that runs during unwinding must compare against the
  // exception count at its own creation.
  PoisonableMutex<int> mutex(0);
  struct UsesLockInDestructor {
    PoisonableMutex<int>* mutex;
    ~UsesLockInDestructor() {
      auto guard = mutex->lock();
      if (guard.ok()) **guard = 1;
    }
  };
  try {
    UsesLockInDestructor user{&mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, TryLockReportsBusy) {
  PoisonableMutex<> mutex;
  auto held = mutex.lock();
  ASSERT_TRUE(held.ok());
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock().has_value()); });
  other.join();
  held->unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->ok());
}

}  // namespace
}  // namespace corvane
