// Detached coroutines cancelled through a signal of their owner (net/owned_spawn.h). The sanitizer
// build shows what touches the signal after its owner is gone.
#include "net/owned_spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

struct Seen {
  bool finished = false;
  boost::system::error_code waited;
};

struct Job {
  explicit Job(Seen* record) : seen(record) {}
  asio::cancellation_signal cancel;
  Seen* seen;
};

// Waits `wait` first unless it is zero: a coroutine that never suspends ends within the spawn.
asio::awaitable<void> run_job(std::shared_ptr<Job> job, std::chrono::milliseconds wait) {
  if (wait > 0ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    job->seen->waited = ec;
  }
  job->seen->finished = true;
}

TEST(OwnedSpawnTest, TheCoroutineMayBeTheLastHolderOfItsOwner) {
  for (const auto wait : {0ms, 1ms}) {
    SCOPED_TRACE(wait.count());
    asio::io_context context;
    Seen seen;
    std::weak_ptr<Job> watched;
    // Spawned from a handler, as a server does: its own reference is gone when the spawn returns.
    asio::post(context, [&] {
      auto job = std::make_shared<Job>(&seen);
      watched = job;
      spawn_cancellable(context.get_executor(), run_job(job, wait), job, &Job::cancel);
    });
    context.run_for(5s);
    EXPECT_TRUE(context.stopped());
    EXPECT_TRUE(seen.finished);
    EXPECT_FALSE(seen.waited);
    EXPECT_TRUE(watched.expired());
  }
}

TEST(OwnedSpawnTest, TheOwnersSignalCancelsTheCoroutine) {
  asio::io_context context;
  Seen seen;
  auto job = std::make_shared<Job>(&seen);
  std::weak_ptr<Job> watched = job;
  spawn_cancellable(context.get_executor(), run_job(job, 30s), job, &Job::cancel);
  asio::post(context, [job = std::move(job)] { job->cancel.emit(asio::cancellation_type::terminal); });
  context.run_for(5s);
  EXPECT_TRUE(context.stopped());
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.waited, asio::error::operation_aborted);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace corvane::net
