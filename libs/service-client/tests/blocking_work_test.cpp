#include "service_client/blocking_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::cvcli {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(BlockingWorkTest, EveryBlockedJobGetsAWorkerOfItsOwn) {
  constexpr int kJobs = 24;  // far more than a fixed small pool would run at once
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    post_blocking([&] {
      gate.wait();
      ++done;
    });
  }
  EXPECT_TRUE(gate.wait_for_waiting(kJobs)) << "jobs waited for other jobs";
  EXPECT_GE(blocking_worker_counts().alive, static_cast<std::size_t>(kJobs));
  // One more blocking call still completes while all of them wait.
  boost::asio::thread_pool runtime(1);
  auto answer = boost::asio::co_spawn(
      runtime, []() -> boost::asio::awaitable<int> { co_return *co_await run_blocking([] { return 7; }); },
      boost::asio::use_future);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);
  gate.open();
  for (int i = 0; i < 500 && done.load() < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kJobs);
  // The workers are free again and serve the next jobs.
  for (int i = 0; i < 500 && blocking_worker_counts().idle < static_cast<std::size_t>(kJobs); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(blocking_worker_counts().idle, static_cast<std::size_t>(kJobs));
  runtime.join();
}

}  // namespace
}  // namespace corvane::cvcli
