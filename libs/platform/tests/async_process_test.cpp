/*
 * Runs a scripted child and checks that its output and exit can be awaited on an io_context. Each
 * test drives one awaitable at a time through run_awaitable, so reads, waits and the closing of
 * pipes happen in the order written.
 */
#include "platform/async_process.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process_support.h"
#include "object_test_support.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using testing::run_awaitable;
using testing::test_child;

TEST(AsyncProcessTest, OutputAndExitArriveOnTheEventLoop) {
  auto child = spawn_process(test_child({"out=first ", "sleep=50", "out=second", "exit=4"}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  asio::io_context context;
  AsyncPipeReader reader(context.get_executor(), std::move(child->stdout_pipe()));
  std::string output;
  for (;;) {
    char buffer[64];
    auto n = run_awaitable(context, reader.read_some(buffer));
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Zero bytes without an error means end of output; the 50 ms pause between the two writes must
    // not look like it.
    if (*n == 0) break;
    output.append(buffer, *n);
  }
  EXPECT_EQ(output, "first second");
  auto status = run_awaitable(context, wait_for_exit_async(*child));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->code, 4);
  EXPECT_FALSE(child->running()) << "the child was reaped";
}

TEST(AsyncProcessTest, AWaitForTheExitCanBeAbandonedAndTakenUpAgain) {
  // The child cannot reach exit=7 until its standard input ends, so the 50 ms limit has to win the
  // race.
  auto options = test_child({"wait-stdin", "exit=7"});
  options.stdin_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  asio::io_context context;
  // A time limit wins over a child that keeps running; the wait is cancelled, not left behind.
  asio::steady_timer limit(context, 50ms);
  auto raced = run_awaitable(context, [&]() -> asio::awaitable<bool> {
    // The index tells which operand finished first: 0 for the exit, 1 for the timer.
    auto outcome = co_await (wait_for_exit_async(*child) || limit.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(raced) << "the time limit should have won";
  EXPECT_TRUE(child->running());

  // End of input lets the child go on to exit=7, which the second wait must still collect.
  child->stdin_pipe().close();
  auto status = run_awaitable(context, wait_for_exit_async(*child));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->code, 7);
}

}  // namespace
}  // namespace corvane::platform
