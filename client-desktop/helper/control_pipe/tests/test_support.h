// Shared fixture of the control-pipe tests: a private machine root and pipe namespace, the
// helper's io_context on a thread of its own, a blocking pool, scripted supervisor doubles and
// a log file to read back.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "control_pipe/command_execution.h"
#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/testing/fake_tunnel_supervisor.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "platform/user_accounts.h"

namespace corvane::helper::testing {

// Members are destroyed in reverse order, so context_, which holds an executor of io_ and a
// pointer to pool_, must stay declared after both.
class HelperFixture : public ::testing::Test {
 protected:
  HelperFixture() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    env_.set("CORVANE_LOG", std::nullopt);
    reset_logging_for_testing();
    auto log = open_rotating_log(root_ / "test.log", kHelperLogMaxBytes, kHelperLogMaxFiles);
    LoggingConfig config{LogFilter::standard(std::nullopt), *log, false, false};
    install_logging(std::move(config));
    // work_ already keeps io_ busy, so run() doesn't return while no task is queued. Filling
    // context_ after this is fine, as the thread reaches it only through tasks a test starts
    // later.
    io_thread_ = std::thread([this] { io_.run(); });
    context_ = std::make_shared<CommandContext>();
    context_->runtime = HelperRuntime{io_.get_executor(), &pool_};
    context_->supervisor = supervisor_;
    context_->dns = dns_;
    context_->counters = counters_;
    context_->helper_pid = 4242;
    // Ignores its argument and reads profile_ at call time, so a test may change profile_ after
    // construction.
    context_->profile_of = [this](std::uint32_t) { return Result<std::filesystem::path>(profile_); };
  }
  ~HelperFixture() override {
    work_.reset();
    // Makes run() return even with coroutines still suspended; without it the join below could
    // wait forever.
    io_.stop();
    io_thread_.join();
    pool_.join();
    // Comes after both joins, when no thread of the fixture can log any more, and while root_,
    // which holds the log file, still exists.
    reset_logging_for_testing();
  }

  // Runs a coroutine on the helper's io_context and waits for its result.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // co_spawn needs a default-constructible result to pass along with an exception, and the
    // optional supplies that for a T without a default constructor.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    // Blocks the calling thread and rethrows what the coroutine threw. Calling it from the io_
    // thread would deadlock, since that thread has to run the task.
    return std::move(*boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future).get());
  }

  // Reads with a bound of 16777216 bytes; a failed read gives the same empty text as an empty log.
  std::string log_text() { return platform::read_file_bounded(root_ / "test.log", 1 << 24).value_or(""); }

  // The client's own profile with a managed identity file in it.
  std::filesystem::path make_identity(const std::filesystem::path& profile, std::string_view relative) {
    auto file = profile / std::string(relative);
    EXPECT_TRUE(platform::create_dir_all(file.parent_path()).ok());
    EXPECT_TRUE(platform::write_file(file, "{}").ok());
    return file;
  }
  void install_managed_tunnel_program() {
    EXPECT_TRUE(platform::write_file(managed_tunnel_program_path(), "binary").ok());
  }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::thread io_thread_;
  std::shared_ptr<FakeTunnelSupervisor> supervisor_ = std::make_shared<FakeTunnelSupervisor>();
  std::shared_ptr<FakeDnsPolicy> dns_ = std::make_shared<FakeDnsPolicy>();
  std::shared_ptr<FakeCounterReader> counters_ = std::make_shared<FakeCounterReader>();
  // Only builds the path, from root_ declared above; make_identity creates the folders when it
  // places a file there.
  std::filesystem::path profile_ = root_.path() / "Users" / "alice";
  std::shared_ptr<CommandContext> context_;
};

}  // namespace corvane::helper::testing
