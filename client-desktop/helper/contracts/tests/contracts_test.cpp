/*
 * Exercises the helper's shared building blocks: host name rules, the coroutine mutex, permits,
 * blocking work on a thread pool, the data folder and its files, and the context added to probe
 * errors. The coroutine tests run on a local io_context until no work is left and then look at
 * what was recorded. The folder tests point the machine root at a temporary folder through an
 * environment variable, so they do not touch the real data folder. That variable has to be set
 * before a helper path is asked for.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper_contracts/async_mutex.h"
#include "helper_contracts/blocking_work.h"
#include "helper_contracts/dns_name.h"
#include "helper_contracts/helper_paths.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"

namespace corvane::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers the trimming as well as the label rules: blanks around the name and several trailing dots
// are accepted, but a leading dot or a blank inside is not.
TEST(DnsName, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"alpha.beta.", true},
      {"  alpha.beta...  ", true},
      {"localhost", true},
      {"xn--fiqs8s.example", true},
      {"UPPER.Case", true},
      {".alpha", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a_b.c", false},
      {"a b.c", false},
      {"", false},
      {"...", false},
      {"例子.com", false},
      {std::string(63, 'a') + ".b", true},
      {std::string(64, 'a') + ".b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.name), c.valid) << c.name;
  // 253 bytes pass, 254 fail (labels of 63 with dots).
  std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(61, 'd');
  // Three labels of 63 bytes, three dots and a last label of 61 make 253. The assertion guards the
  // two checks below, which mean nothing if this sum is off.
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(is_valid_dns_name(name + "."));
  // The last label grows to 62 bytes, which is still valid, so only the total of 254 can cause the
  // refusal.
  EXPECT_FALSE(is_valid_dns_name(name + "d"));
}

// The lock is held for the first 60 ms while three waiters queue up. The one with 20 ms gives up
// in that time and must leave the queue without disturbing the order of the others.
TEST(AsyncMutex, WaitersAreServedInOrderAndBoundedWaitsGiveUp) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> events;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  auto waiter = [&](std::string name, std::chrono::milliseconds timeout) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock_for(timeout);
    events.push_back(name + (guard ? " locked" : " timed out"));
    if (guard) {
      // Holds the lock across a suspension, so the next waiter is really made to wait for the
      // guard to go.
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  // The spawn order is the queue order: "a", then "short", then "b".
  asio::co_spawn(io, waiter("a", 2000ms), asio::detached);
  asio::co_spawn(io, waiter("short", 20ms), asio::detached);
  asio::co_spawn(io, waiter("b", 2000ms), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 60ms);
        co_await t.async_wait(asio::use_awaitable);
        events.push_back("release");
        first->unlock();
        // At this point the lock has already passed to "a" and "b" is still queued, so this
        // request lines up last.
        auto last = co_await mutex.lock();
        events.push_back("c locked");
      },
      asio::detached);
  // One thread runs all the coroutines, so the event list needs no lock of its own.
  io.run();
  EXPECT_EQ(events,
            (std::vector<std::string>{"short timed out", "release", "a locked", "b locked", "c locked"}));
  // The guards were dropped as their coroutines ended, so the last release found an empty queue
  // and cleared the lock.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(PermitCounter, PermitsReturnWhenDropped) {
  PermitCounter counter(2);
  auto a = counter.try_acquire();
  auto b = counter.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(counter.try_acquire().has_value());
  // Destroying the permit gives its slot back without an explicit release call.
  a.reset();
  EXPECT_EQ(counter.available(), 1u);
  EXPECT_TRUE(counter.try_acquire().has_value());
}

// Goes through the three outcomes in turn: a value, an exception turned into its message, and a
// wait that ends before its task does.
TEST(BlockingWork, ResultsFailuresAndAbandonedWaits) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::atomic<bool> slow_finished{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto done = co_await run_blocking(pool, [] { return 7; });
        EXPECT_TRUE(done.done());
        EXPECT_EQ(done.value, 7);
        auto failed = co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        EXPECT_EQ(failed.kind, BlockingOutcome<int>::Kind::task_failed);
        EXPECT_EQ(failed.failure, "boom");
        // The wait ends after 10 ms while the task sleeps for 100 ms. A timeout abandons the wait
        // only; the task goes on running in the pool.
        auto slow = co_await run_blocking(
            pool,
            [&] {
              std::this_thread::sleep_for(100ms);
              slow_finished = true;
              return 1;
            },
            10ms);
        EXPECT_EQ(slow.kind, BlockingOutcome<int>::Kind::timed_out);
        EXPECT_FALSE(slow_finished.load());
      },
      asio::detached);
  io.run();
  // Joining first makes the flag's final value certain, and keeps the flag alive for as long as
  // the task may write to it.
  pool.join();
  EXPECT_TRUE(slow_finished.load());
}

TEST(HelperPaths, FolderIsCreatedProtectedAndFilesAreReplacedWhole) {
  platform::testing::TempFolder root;
  platform::testing::ScopedEnv env;
  env.set(std::string(platform::kMachineRootVariable), root.path().string());
  ASSERT_TRUE(ensure_helper_data_dir().ok());
  EXPECT_EQ(helper_data_dir(), root.path() / "ProgramData" / "corvane-vpn");
  auto meta = platform::file_metadata(helper_data_dir());
  ASSERT_TRUE(meta.ok());
  // Others may read the folder and enter it, but only the owner may write.
  EXPECT_EQ(meta->mode & 0777, 0755u);
  // Asking for the program path also creates "bin", which the next check relies on; the program
  // file itself is not made.
  EXPECT_EQ(managed_tunnel_program_path(), helper_data_dir() / "bin" / "ziti-edge-tunnel.exe");
  EXPECT_TRUE(platform::path_exists(helper_data_dir() / "bin"));

  ASSERT_TRUE(write_helper_file_atomically(pid_marker_path(), "4242").ok());
  EXPECT_EQ(*platform::read_file_bounded(pid_marker_path(), 100), "4242");
  // No mode was passed to the write, so this checks the default one, set exactly and whatever the
  // umask.
  EXPECT_EQ(platform::file_metadata(pid_marker_path())->mode & 0777, 0644u);
  auto entries = platform::list_directory(helper_data_dir());
  ASSERT_TRUE(entries.ok());
  // A successful write must leave no temporary file next to its target.
  for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp"), std::string::npos) << e.name;

  // Both refusals come from the checks on the target path, before a folder or file is created.
  EXPECT_EQ(write_helper_file_atomically("relative-name", "x").error().message(),
            "status path has no parent");
  EXPECT_EQ(write_helper_file_atomically(helper_data_dir() / "..", "x").error().message(),
            "invalid status file name");
}

#ifndef _WIN32
}  // namespace
}  // namespace corvane::helper

// The killed writer runs in a forked child, which Windows does not have.
#include "platform/testing/killed_writer.h"

namespace corvane::helper {
namespace {

// A helper killed between its temporary file and the rename (as a service stop by force can)
// leaves the temporary file; the next write of the file, as the next start makes, removes it.
TEST(HelperPaths, TheNextWriteRemovesWhatAKilledHelperLeft) {
  platform::testing::TempFolder root;
  platform::testing::ScopedEnv env;
  env.set(std::string(platform::kMachineRootVariable), root.path().string());
  ASSERT_TRUE(ensure_helper_data_dir().ok());
  const auto names = [] {
    std::vector<std::string> found;
    if (auto entries = platform::list_directory(helper_data_dir()); entries.ok()) {
      for (const auto& entry : *entries) found.push_back(entry.name);
    }
    return found;
  };
  const std::vector<std::filesystem::path> targets = {pid_marker_path(), status_file_path()};
  for (const auto& target : targets) ASSERT_TRUE(write_helper_file_atomically(target, "first").ok());
  // Taken after both files exist, so it is the state to which the folder must return.
  const std::vector<std::string> before = names();
  for (const auto& target : targets) {
    ASSERT_EQ(platform::testing::write_killed_before_rename(
                  target, [&] { return write_helper_file_atomically(target, "lost"); }),
              -9);
  }
  // Each killed write left one extra file, and there are two targets. Without this check the test
  // could pass with nothing to clean up.
  ASSERT_EQ(names().size(), before.size() + 2) << "the killed writers' temporary files";
  // Each target is written again, since both have a leftover to remove.
  for (const auto& target : targets) ASSERT_TRUE(write_helper_file_atomically(target, "second").ok());
  EXPECT_EQ(names(), before);
}
#endif

TEST(HelperPaths, ALinkInPlaceOfTheFolderIsRefused) {
  CORVANE_SKIP_UNDER_WINE("wine cannot make symbolic links");
  platform::testing::TempFolder root;
  platform::testing::ScopedEnv env;
  env.set(std::string(platform::kMachineRootVariable), root.path().string());
  ASSERT_TRUE(platform::create_dir_all(root / "elsewhere").ok());
  ASSERT_TRUE(platform::create_dir_all(root / "ProgramData").ok());
  // The link leads to a real folder that could be used, so the refusal must come from it being a
  // link.
  std::filesystem::create_directory_symlink(root / "elsewhere", root.path() / "ProgramData" / "corvane-vpn");
  auto status = ensure_helper_data_dir();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "refusing to use helper folder " + helper_data_dir().string() + ": not a folder");
}

// The two halves treat a wrong mode and a wrong owner differently: the mode is corrected in place,
// the owner is a reason to refuse.
TEST(HelperPathsFolder, AnOpenFolderOfOursIsClosedToOthersAndOneOfAnotherAccountRefused) {
  platform::testing::TempFolder root;
  platform::testing::ScopedEnv env;
  env.set(std::string(platform::kMachineRootVariable), root.path().string());
  ASSERT_TRUE(platform::create_dir_all(helper_data_dir()).ok());
  ASSERT_TRUE(platform::set_permissions(helper_data_dir(), 0777).ok());
  ASSERT_TRUE(ensure_helper_data_dir().ok());
  EXPECT_EQ(platform::file_metadata(helper_data_dir())->mode & 0777, 0755u);
  // The mode half has already been checked by now; only the change of owner is skipped for
  // ordinary accounts.
  if (platform::current_user_id() != 0) GTEST_SKIP() << "giving a folder away needs root";
#ifndef _WIN32
  ASSERT_EQ(::chown(helper_data_dir().c_str(), 65534, 65534), 0);
#endif
  // The mode is already right from the first call, so the owner is the only thing left to object
  // to.
  auto status = ensure_helper_data_dir();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "refusing to use helper folder " + helper_data_dir().string() + ": owned by another account");
}

}  // namespace
}  // namespace corvane::helper

#include "helper_contracts/probe_errors.h"

namespace corvane::helper {
namespace {

// A success comes back with its value unchanged. A failure keeps its own message, including the
// system error number, and gets the name of the failed step in front.
TEST(ProbeErrors, FailuresGetTheirContextAndSuccessPassesThrough) {
  EXPECT_EQ(*probe_stdout_read_error(Result<int>(3)), 3);
  EXPECT_EQ(
      probe_stdout_read_error(Result<int>(Error::os(109, "The pipe has been ended."))).error().message(),
      "read probe stdout: The pipe has been ended. (os error 109)");
  EXPECT_EQ(probe_stderr_read_error(Result<int>(Error("x"))).error().message(), "read probe stderr: x");
  EXPECT_EQ(probe_stderr_task_error(Result<int>(Error("task cancelled"))).error().message(),
            "probe stderr task: task cancelled");
}

}  // namespace
}  // namespace corvane::helper
