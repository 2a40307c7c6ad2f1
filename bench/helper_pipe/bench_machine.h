// A simulated machine of its own for a benchmark run (machine root and pipe namespace), with the
// real helper program started on it in standalone mode.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/random.h"
#include "control_pipe/testing/pipe_client.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/testing/owned_object_namespace.h"

namespace corvane::bench {

class BenchMachine {
 public:
  BenchMachine() {
    auto dir = platform::create_unique_directory(std::filesystem::temp_directory_path(), "helper-bench-");
    if (!dir) fail("cannot create the machine root: " + dir.error().message());
    root_ = *dir;
    platform::set_env(platform::kMachineRootVariable, root_.string());
    for (const char* name :
         {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "USERNAME"})
      platform::unset_env(name);
    platform::set_env("CORVANE_LOG", "warn");
  }
  ~BenchMachine() {
    if (helper_ && helper_->running()) {
      (void)helper_->kill();
      (void)helper_->wait();
    }
    (void)platform::remove_tree(root_);
  }

  const std::filesystem::path& root() const { return root_; }

  // Starts the helper and waits (bounded) until it answers "status". CORVANE_BENCH_HELPER names
  // another helper program to measure instead of this build's (an earlier build, to compare
  // before and after a change on the same machine in the same session).
  platform::ChildProcess& start_helper() {
    platform::ProcessOptions options;
    options.program = platform::get_env_non_blank("CORVANE_BENCH_HELPER").value_or(CORVANE_HELPER_PATH);
    options.args = {"--standalone"};
    auto child = platform::spawn_process(options);
    if (!child) fail("cannot start the helper: " + child.error().message());
    helper_.emplace(std::move(*child));
    for (int i = 0; i < 500; ++i) {
      if (converse(R"({"cmd":"status"})"
                   "\n")
              .lines.size() == 1)
        return *helper_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("the helper never answered");
  }

  // One request on a connection of its own; the reply lines.
  helper::testing::Conversation converse(std::string request,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, helper::testing::converse(std::move(request), 1, timeout),
                                      boost::asio::use_future);
    io.run();
    return done.get();
  }

  void stop_helper() {
    if (!helper_) return;
    (void)converse(R"({"cmd":"shutdown"})"
                   "\n");
    (void)helper_->wait_for(std::chrono::seconds(10));
  }

  [[noreturn]] static void fail(const std::string& text) {
    std::cerr << text << "\n";
    std::exit(1);
  }

 private:
  // Pipes and mutexes of this run only; their folder goes with the machine.
  platform::testing::OwnedObjectNamespace objects_{"bench-" + random_hex(6)};
  std::filesystem::path root_;
  std::optional<platform::ChildProcess> helper_;
};

}  // namespace corvane::bench
