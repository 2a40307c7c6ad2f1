/*
 * Checks a named mutex that is shared between handles and between processes: who owns it after
 * creation, how waits end, and what becomes of it when its owner releases it, closes its handle or
 * is killed. Ownership is counted and belongs to a handle, so the tests play rivals with two
 * handles in one process or with a child process that reports its progress on stdout. A scoped
 * object namespace surrounds each test.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "child_process_support.h"
#include "object_test_support.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_pipe;
using testing::test_child;

constexpr std::string_view kName = "Global\\com.corvane.test-arbitration";

class NamedMutexTest : public ::testing::Test {
 protected:
  testing::ScopedObjectNamespace ns_;
};

TEST_F(NamedMutexTest, CreatorOwnsAndOthersWaitWithABound) {
  auto first = NamedMutex::create(kName, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->already_existed());
  EXPECT_TRUE(first->owned());

  auto second = NamedMutex::create(kName, true);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_existed());
  EXPECT_FALSE(second->owned()) << "initial ownership is not granted on an existing mutex";
  EXPECT_EQ(second->wait(20ms).value(), MutexWaitResult::timed_out);
  EXPECT_EQ(wait_result_code(MutexWaitResult::timed_out), 258u);

  // The owner's count goes from 1 to 2 here, so it takes two releases to free the mutex: after the
  // first the other handle still times out, after the second it acquires.
  EXPECT_EQ(first->wait(0ms).value(), MutexWaitResult::acquired) << "the owner re-enters";
  ASSERT_TRUE(first->release().ok());
  EXPECT_EQ(second->wait(0ms).value(), MutexWaitResult::timed_out) << "still owned once";
  ASSERT_TRUE(first->release().ok());
  // With the count at zero a further release is an error and does not disturb the mutex, which the
  // other handle then acquires.
  EXPECT_EQ(first->release().error().os_code(), 288);
  EXPECT_EQ(second->wait(0ms).value(), MutexWaitResult::acquired);
}

TEST_F(NamedMutexTest, MutexVanishesWithItsLastHandle) {
  {
    // The handle closes at the end of this block; had the mutex outlived it, the creation below
    // would find it existing and get no ownership.
    auto handle = NamedMutex::create(kName, false);
    ASSERT_TRUE(handle.ok());
  }
  auto again = NamedMutex::create(kName, true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->already_existed());
  EXPECT_TRUE(again->owned());
}

TEST_F(NamedMutexTest, NamesAndNamespacesAreSeparate) {
  auto global = NamedMutex::create("Global\\x", true);
  auto local = NamedMutex::create("Local\\x", true);
  auto plain = NamedMutex::create("x", false);
  ASSERT_TRUE(global.ok() && local.ok() && plain.ok());
  EXPECT_FALSE(local->already_existed()) << "Local\\ and Global\\ are different namespaces";
  EXPECT_TRUE(plain->already_existed()) << "no prefix means Local\\";
  // A prefix with no name after it is refused, and so is a backslash in a name that starts with
  // neither known prefix.
  EXPECT_EQ(NamedMutex::create("Global\\", false).error().os_code(), 123);
  EXPECT_EQ(NamedMutex::create("Session\\1\\x", false).error().os_code(), 123);
}

TEST_F(NamedMutexTest, KilledHolderLeavesTheMutexAbandoned) {
  auto options = test_child({"mutex-own=" + std::string(kName), "wait-stdin"});
  // The child waits on this pipe while it owns the mutex, so it stays alive until it is killed.
  options.stdin_mode = StdioMode::pipe;
  auto holder = spawn_process(options);
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  // The child must own the mutex before this process creates its handle, or the creation below
  // could become the first and own it.
  ASSERT_EQ(read_pipe(holder->stdout_pipe(), "\n"), "owned\n");
  auto mutex = NamedMutex::create(kName, true);
  ASSERT_TRUE(mutex.ok());
  EXPECT_TRUE(mutex->already_existed());
  EXPECT_EQ(mutex->wait(10ms).value(), MutexWaitResult::timed_out);

  ASSERT_TRUE(holder->kill());
  // The wait below is only meaningful once the holder has really ended, so its exit is awaited
  // first.
  ASSERT_TRUE(holder->wait_for(5s).value().has_value());
  auto result = mutex->wait(1s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, MutexWaitResult::abandoned);
  EXPECT_EQ(wait_result_code(*result), 0x80u);
  ASSERT_TRUE(mutex->release().ok());
  EXPECT_EQ(mutex->wait(0ms).value(), MutexWaitResult::acquired) << "a release clears the mark";
}

TEST_F(NamedMutexTest, WaiterGetsTheMutexWhenAnotherProcessReleasesIt) {
  auto holder = spawn_process(
      test_child({"mutex-own=" + std::string(kName), "sleep=50", "mutex-release=" + std::string(kName)}));
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(read_pipe(holder->stdout_pipe(), "\n"), "owned\n");
  // Asks for no ownership, so only the wait below can acquire the mutex; its 5 s amply cover the
  // child's pause of 50.
  auto mutex = NamedMutex::create(kName, false);
  ASSERT_TRUE(mutex.ok());
  EXPECT_EQ(mutex->wait(5s).value(), MutexWaitResult::acquired);
  EXPECT_EQ(read_pipe(holder->stdout_pipe()), "released\n");
  EXPECT_TRUE(holder->wait()->success());
}

TEST_F(NamedMutexTest, OwnershipBelongsToTheHandleWhicheverThreadWaits) {
  // The blocking pool may wait on one thread and release on another; a handle closed while it
  // owns the mutex abandons it, whichever thread waited.
  auto mutex = NamedMutex::create(kName, false);
  ASSERT_TRUE(mutex.ok());
  // The thread has ended before the release below. A plain Windows mutex belongs to the waiting
  // thread and would count as abandoned by then.
  std::thread([&] { EXPECT_EQ(mutex->wait(1s).value(), MutexWaitResult::acquired); }).join();
  EXPECT_TRUE(mutex->owned());
  EXPECT_TRUE(mutex->release().ok()) << "released on another thread than the one that waited";
  EXPECT_FALSE(mutex->owned());

  // Opened before the owner closes: without a second handle the mutex would vanish together with
  // its abandoned mark.
  auto other = NamedMutex::create(kName, false);
  ASSERT_TRUE(other.ok());
  // Acquired again so that the handle moved into the block below is destroyed while it still owns
  // the mutex.
  std::thread([&] { EXPECT_EQ(mutex->wait(1s).value(), MutexWaitResult::acquired); }).join();
  { NamedMutex closed = std::move(*mutex); }
  EXPECT_EQ(other->wait(1s).value(), MutexWaitResult::abandoned);
  ASSERT_TRUE(other->release().ok());
}

}  // namespace
}  // namespace corvane::platform
