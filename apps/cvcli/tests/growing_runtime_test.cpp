/*
 * Checks when the runtime adds threads: tasks one after another and timer waits stay on the first
 * thread, while tasks that block make it grow up to its limit. A gate holds tasks on their
 * threads, so overlap is certain and does not depend on timing. The last test shows that joining
 * lets pending asynchronous work finish.
 */
#include "growing_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A bound for failing runs only; passing runs go on as soon as the awaited event happens.
constexpr auto kWait = 10s;

// Tasks that hold their thread until released.
class Gate {
 public:
  // Counts the task before blocking. The count never goes down, so it tells how many tasks have
  // ever entered, not how many are held now.
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns false when the count is not reached within kWait, so a missing thread fails the test
  // and does not hang it.
  bool wait_inside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return inside_ >= count; });
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(GrowingRuntimeTest, TasksThatDoNotOverlapKeepTheThreadsFew) {
  GrowingRuntime runtime(8);
  EXPECT_EQ(runtime.started_threads(), 1u);
  // Each task is given once the one before has returned (its answer comes a moment earlier, while
  // its thread still counts it): one thread serves them all.
  for (int i = 0; i < 50; ++i) {
    auto done = asio::post(runtime.get_executor(), asio::use_future([] { return 1; }));
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The future is ready slightly before the runtime drops the task. Posting the next one in that
    // gap could look like overlap and start a second thread.
    while (runtime.unfinished_tasks() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(runtime.unfinished_tasks(), 0u);
  }
  // Waiting on timers is no work that needs a thread.
  auto waited = asio::co_spawn(
      runtime.get_executor(),
      []() -> asio::awaitable<void> {
        // A suspended coroutine holds no thread while its timer runs, so five waits must not raise
        // the count.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 5; ++i) {
          timer.expires_after(2ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
  waited.get();
  EXPECT_EQ(runtime.started_threads(), 1u);
  runtime.join();
}

TEST(GrowingRuntimeTest, ATaskGivenWhileEveryThreadIsBusyStartsAnotherUpToTheLimit) {
  GrowingRuntime runtime(3);
  Gate gate;
  std::vector<std::future<void>> tasks;
  // Four tasks that hold their threads: three run at once, on three threads, the fourth waits.
  for (int i = 0; i < 4; ++i)
    tasks.push_back(asio::post(runtime.get_executor(), asio::use_future([&] { gate.enter(); })));
  // Once three tasks are inside, all allowed threads are blocked, so the fourth cannot enter
  // before the gate opens.
  ASSERT_TRUE(gate.wait_inside(3));
  EXPECT_EQ(runtime.started_threads(), 3u);
  EXPECT_EQ(gate.inside(), 3);
  gate.open();
  for (auto& task : tasks) ASSERT_EQ(task.wait_for(kWait), std::future_status::ready);
  // The fourth task ran on a thread that became free: four entries, still three threads.
  EXPECT_EQ(gate.inside(), 4);
  EXPECT_EQ(runtime.started_threads(), 3u);
  runtime.join();
}

TEST(GrowingRuntimeTest, JoinWaitsForTheWorkStillPending) {
  GrowingRuntime runtime(2);
  std::atomic<bool> fired{false};
  asio::co_spawn(
      runtime.get_executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        fired = true;
      },
      asio::detached);
  // The timer needs 50 ms and nothing else waits for it, so `fired` is true only if joining ran
  // the coroutine to its end.
  runtime.join();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace corvane::cvcli
