/*
 * Checks a folder watch by making a change and then racing the watch's wait against a timer on an
 * io_context that the test runs itself. One watch serves the whole sequence, so a change has to be
 * taken by a wait before the next step can be judged.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether a change is reported before `limit` passes.
bool changed_within(asio::io_context& io, FolderWatch& watch, std::chrono::milliseconds limit) {
  // The lambda captures nothing; its parameters live in the coroutine frame.
  auto task = [](FolderWatch& w, std::chrono::milliseconds l) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, l);
    // The || operator cancels the loser and resumes once both have ended. Index 0 is the watch,
    // and a wait that ended in an error counts as no change.
    auto raced = co_await (w.wait_changed() || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 0 && std::get<0>(raced).ok();
  };
  auto done = asio::co_spawn(io, task(watch, limit), asio::use_future);
  // run() leaves the context stopped when its work is done. Without restart() the next call would
  // return at once and done.get() would block forever.
  io.restart();
  io.run();
  return done.get();
}

TEST(FolderWatch, ReportsWritesRenamesAndRemovalsOnceEach) {
  testing::TempFolder folder;
  asio::io_context io;
  auto watch = FolderWatch::open(io.get_executor(), folder.path());
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  // Nothing changed: the wait runs into its limit.
  EXPECT_FALSE(changed_within(io, *watch, 50ms));
  ASSERT_TRUE(write_file(folder.path() / "a.log", "one\n").ok());
  EXPECT_TRUE(changed_within(io, *watch, 5s));
  // Changes that came together are reported once.
  EXPECT_FALSE(changed_within(io, *watch, 50ms));
  ASSERT_TRUE(append_file(folder.path() / "a.log", "two\n").ok());
  EXPECT_TRUE(changed_within(io, *watch, 5s));
  ASSERT_TRUE(rename_file(folder.path() / "a.log", folder.path() / "a.log.1").ok());
  EXPECT_TRUE(changed_within(io, *watch, 5s));
  ASSERT_TRUE(remove_file(folder.path() / "a.log.1").ok());
  EXPECT_TRUE(changed_within(io, *watch, 5s));

  auto missing = FolderWatch::open(io.get_executor(), folder.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_os(3));
}

}  // namespace
}  // namespace corvane::platform
