// Tests only: a private simulated machine with the fake system tools, and a small runtime that
// runs one coroutine to its end.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_system_tools.h"

namespace corvane::client::testing {

class TestRuntime {
 public:
  TestRuntime() {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(op));
        }(std::move(operation), promise),
        boost::asio::detached);
    return future.get();
  }
  // Starts the operation; its result arrives in the future.
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(op));
        }(std::move(operation), promise),
        boost::asio::detached);
    return future;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// A simulated machine of its own: root, profile folders, pipe namespace and fake system tools.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    for (const char* name : {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
                             "USERNAME", "CORVANE_LOG", "TMP", "TEMP"}) {
      env_.set(name, std::nullopt);
    }
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    env_.set("APPDATA", platform::default_roaming_app_data_dir().string());
    env_.set("LOCALAPPDATA", platform::default_local_app_data_dir().string());
    tools_ = testkit::FakeSystemTools::install(platform::system32_dir()).value();
  }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
  std::optional<testkit::FakeSystemTools> tools_;
  TestRuntime runtime_;
};

}  // namespace corvane::client::testing
