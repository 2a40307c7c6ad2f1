/*
 * Checks reads that run a blocking job behind a gate with two limits: one for getting the gate and
 * one for the job itself. A read that cannot get the gate in time reports that it is busy, and one
 * whose job takes too long reports a timeout, yet the gate stays taken until that job really ends.
 * The tests control this with a latch that holds a job until they release it. The last test checks
 * the gate on its own, without the runtime's threads, to make the arrival order certain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/timed_read.h"
#include "test_runtime.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Runtime;

// A job that blocks until released.
struct Latch {
  std::promise<void> release;
  // Must follow release, because members are initialised in declaration order and this one takes
  // its future from it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::function<Result<int>()> job(int value) {
    // The job keeps a pointer to this latch, so a test has to release the job and see it end
    // before the latch goes out of scope.
    return [this, value]() -> Result<int> {
      started = true;
      released.wait();
      return value;
    };
  }
  void wait_started() {
    while (!started) std::this_thread::sleep_for(1ms);
  }
};

// Well below the work timeout, so a second read gives up at about 60ms while the first, allowed
// 300ms, can still finish normally.
constexpr auto kGateWait = 60ms;
constexpr auto kWorkTimeout = 300ms;

TEST(TimedGatedRead, ASlowFirstReadMakesTheSecondFailWithTheBusyTextAfterItsGateWait) {
  Runtime runtime;
  auto gate = Gate::create();
  Latch slow;
  auto first =
      runtime.spawn(timed_gated_read<int>(gate, "Access token", kGateWait, kWorkTimeout, slow.job(1)));
  // Without this the second read could get the gate first, and there would be nothing for it to
  // wait for.
  slow.wait_started();
  auto started = std::chrono::steady_clock::now();
  auto second = runtime.spawn(
      timed_gated_read<int>(gate, "Access token", kGateWait, kWorkTimeout, [] { return Result<int>(2); }));
  Result<int> busy = second.get();
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Access token read is still busy from an earlier request");
  EXPECT_GE(waited, kGateWait);
  // Together with the line above this places the failure between 60ms and 300ms, so it was the
  // gate wait that ran out and not the work timeout.
  EXPECT_LT(waited, kWorkTimeout);

  // The first job has used only part of its 300ms, so it can still deliver its value.
  slow.release.set_value();
  EXPECT_EQ(*first.get(), 1);
  // The gate is free again.
  EXPECT_EQ(*runtime
                 .spawn(timed_gated_read<int>(gate, "Access token", kGateWait, kWorkTimeout,
                                              [] { return Result<int>(3); }))
                 .get(),
            3);
}

TEST(TimedGatedRead, AHungJobTimesOutAndKeepsItsGateUntilItEnds) {
  Runtime runtime;
  auto gate = Gate::create();
  Latch hung;
  auto first =
      runtime.spawn(timed_gated_read<int>(gate, "User intent", kGateWait, kWorkTimeout, hung.job(1)));
  // Returns while the job is still blocked: the caller gets the timeout, but the job and its hold
  // on the gate go on.
  Result<int> timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "User intent read timed out after 300ms");
  EXPECT_TRUE(gate->is_held());

  // Done twice to show that a read which gave up waiting neither frees the gate nor changes the
  // answer for the next one.
  for (int i = 0; i < 2; ++i) {
    Result<int> busy = runtime
                           .spawn(timed_gated_read<int>(gate, "User intent", kGateWait, kWorkTimeout,
                                                        [] { return Result<int>(2); }))
                           .get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "User intent read is still busy from an earlier request");
  }

  hung.release.set_value();
  while (gate->is_held()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*runtime
                 .spawn(timed_gated_read<int>(gate, "User intent", kGateWait, kWorkTimeout,
                                              [] { return Result<int>(4); }))
                 .get(),
            4);
}

TEST(TimedGatedRead, JobErrorsPassThroughAndFailuresAndClosedGatesHaveTheirTexts) {
  Runtime runtime;
  auto gate = Gate::create();
  Result<int> error = runtime
                          .spawn(timed_gated_read<int>(gate, "Device ID", kGateWait, kWorkTimeout,
                                                       [] { return Result<int>(Error("disk gone")); }))
                          .get();
  EXPECT_EQ(error.error().message(), "disk gone");

  // An exception thrown by the job becomes an error with the label in front, unlike a returned
  // error, whose text is passed on unchanged.
  Result<int> thrown =
      runtime
          .spawn(timed_gated_read<int>(gate, "Device ID", kGateWait, kWorkTimeout,
                                       []() -> Result<int> { throw std::runtime_error("boom"); }))
          .get();
  EXPECT_EQ(thrown.error().message(), "Device ID read task failed: boom");
  // Neither kind of failure leaves the gate taken.
  EXPECT_FALSE(gate->is_held());

  gate->close();
  Result<int> closed = runtime
                           .spawn(timed_gated_read<int>(gate, "Device ID", kGateWait, kWorkTimeout,
                                                        [] { return Result<int>(1); }))
                           .get();
  // A closed gate has a text of its own, so it cannot be mistaken for a busy one.
  EXPECT_EQ(closed.error().message(), "Device ID read gate is unavailable");
}

TEST(TimedGatedRead, ServiceIdentityAndInspectionShareOneGate) {
  // Equal results mean that the two kinds of read exclude each other, while the helper PID read
  // below does not wait for them.
  EXPECT_EQ(read_gate(timed_reads::kServiceIdentity.gate), read_gate(timed_reads::kServiceInspection.gate));
  EXPECT_NE(read_gate(timed_reads::kServiceIdentity.gate), read_gate(timed_reads::kHelperPid.gate));
  EXPECT_EQ(read_timed_out_text(timed_reads::kAccessToken.label, timed_reads::kAccessToken.work_timeout),
            "Access token read timed out after 4000ms");
}

TEST(Gate, WaitersAreServedInArrivalOrder) {
  // The test thread drives the tasks itself: once poll() returns, the waiter just spawned has
  // run up to its wait and is queued, so the arrival order is the spawning order.
  asio::io_context io;
  auto gate = Gate::create();
  auto first = gate->try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate->try_acquire());
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<Gate> g, int id, std::vector<int>& o) -> asio::awaitable<void> {
          // The permit lives until the coroutine ends, so the next waiter gets the gate after this
          // one has recorded its id.
          auto acquired = co_await g->acquire();
          // The lambda captures nothing and receives its data as parameters, which the coroutine
          // keeps. Captures would be gone with the temporary lambda before the coroutine resumes.
          o.push_back(id);
        }(gate, i, order),
        asio::detached);
    io.poll();
    ASSERT_TRUE(order.empty());
  }
  // Released from another thread, as a permit held by a blocking job is.
  std::thread([&] { first->release(); }).join();
  // An io_context that ran out of work during poll() counts as stopped, and run_for would return
  // at once without this.
  io.restart();
  // Returns early when the waiters are done; the limit turns a lost wake-up into a failed check
  // where it would otherwise hang.
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(gate->is_held());
}

}  // namespace
}  // namespace corvane::client
