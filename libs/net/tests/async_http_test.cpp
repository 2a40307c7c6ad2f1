/*
 * Checks async_send against a fake HTTP server, from one coroutine on an io_context with a
 * separate thread pool passed in as executor. The first request must succeed and resume on the
 * io_context; the second never gets a reply and races a timer. The coroutine writes its results to
 * locals captured by reference, which are read only after the context has run out of work.
 */
#include "net/async_http.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "net/net_error.h"
#include "testkit/http_fake.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testkit::FakeHttpServer;
using testkit::FakeReply;

TEST(AsyncHttpTest, CompletesOnTheCallersExecutorAndCancelsWithTheAwaitingTask) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/ok", FakeReply::text(200, "fine"));
  fake->on("GET", "/hang", FakeReply::hang_forever());

  asio::io_context context;
  asio::thread_pool blocking(2);
  ClientOptions options;
  // Far above the 5s bound checked below, so a hanging transfer that ended only by this time-out
  // would fail the test.
  options.timeout = 20'000ms;
  const HttpClient client(options);

  std::optional<Result<HttpResponse>> ok_reply;
  bool resumed_on_context = false;
  std::optional<Result<HttpResponse>> raced;
  bool timer_won = false;

  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        HttpRequest request;
        request.url = fake->url("/ok");
        ok_reply = co_await async_send(blocking.get_executor(), client, request, asio::use_awaitable);
        // Read right after the await, on whichever thread resumed the coroutine.
        resumed_on_context = context.get_executor().running_in_this_thread();

        request.url = fake->url("/hang");
        asio::steady_timer timer(context, 200ms);
        // The || operator cancels the loser and waits for it to finish before resuming, so a send
        // that ignored cancellation would delay this line well past 200ms.
        auto winner = co_await (async_send(blocking.get_executor(), client, request, asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
        // Index 0 is the send, even when its Result holds an error; index 1 is the timer.
        if (winner.index() == 0) {
          raced = std::get<0>(std::move(winner));
        } else {
          timer_won = true;
        }
      },
      asio::detached);

  const auto started = std::chrono::steady_clock::now();
  context.run();
  blocking.join();  // the cancelled transfer has let go of its pool thread
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  ASSERT_TRUE(ok_reply.has_value());
  ASSERT_TRUE(ok_reply->ok()) << ok_reply->error().message();
  EXPECT_EQ((*ok_reply)->body, "fine");
  EXPECT_TRUE(resumed_on_context);
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(raced.has_value());
}

}  // namespace
}  // namespace corvane::net
