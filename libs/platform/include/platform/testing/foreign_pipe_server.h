// Tests only: a pipe name taken first by another account. A forked child drops to the given
// user, claims the name as its first instance (readable and writable by every local user, as a
// squatter would make it), and then serves one client after another: it reads what a client
// sends up to its first line feed (1 s at most), answers a complete line with `reply`, and closes.
// Everything it received is handed back by `stop()`.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/named_pipe.h"
#include "platform/testing/forked_child.h"

namespace corvane::platform::testing {

class ForeignPipeServer {
 public:
  ForeignPipeServer(std::string pipe_name, std::uint32_t uid, std::string reply)
      : shared_folders_(make_shared_folders()),
        child_([pipe_name = std::move(pipe_name), uid, reply = std::move(reply)](ForkedChild& self) {
          return serve(self, pipe_name, uid, reply);
        }) {
    ready_ = shared_folders_ && child_.wait_for_signal() == 'r';
  }

  // The name is held by the child.
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }

  // Ends the server; every byte its clients sent, in order.
  std::string stop() {
    child_.kill_now();
    std::string received = child_.read_all();
    (void)child_.wait();
    return received;
  }

 private:
  // The namespace's shared folders exist before any user's program runs, as the system's object
  // namespace does; made here, by this process, rather than by the other account.
  static bool make_shared_folders() {
    boost::asio::io_context io;
    return PipeServerInstance::create(io.get_executor(), "\\\\.\\pipe\\corvane-test-namespace", {}).ok();
  }

  static int serve(ForkedChild& self, const std::string& pipe_name, std::uint32_t uid,
                   const std::string& reply) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 10;
    boost::asio::io_context io;
    auto first = PipeServerInstance::create(io.get_executor(), pipe_name, {true, PipeClients::local_users});
    if (!first) {
      self.signal_parent('f');
      return 11;
    }
    self.signal_parent('r');
    boost::asio::co_spawn(io, accept_loop(self, pipe_name, reply, std::move(*first)), boost::asio::detached);
    io.run();
    return 0;
  }

  static boost::asio::awaitable<void> accept_loop(ForkedChild& self, std::string pipe_name, std::string reply,
                                                  PipeServerInstance first) {
    std::optional<PipeServerInstance> instance(std::move(first));
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto stream = co_await instance->wait_for_client();
      auto next = PipeServerInstance::create(executor, pipe_name, {false, PipeClients::local_users});
      if (stream) {
        std::string line;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (line.find('\n') == std::string::npos) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          auto got = co_await stream->read_some(std::span<char>(buffer, sizeof buffer), left);
          if (!got || *got == 0) break;
          self.send(std::string(buffer, *got));
          line.append(buffer, *got);
        }
        if (line.find('\n') != std::string::npos && !reply.empty())
          (void)co_await stream->write_all(reply, std::chrono::seconds(1));
        stream->close();
      }
      if (!next) co_return;
      instance.emplace(std::move(*next));
    }
  }

  bool shared_folders_ = false;
  ForkedChild child_;
  bool ready_ = false;
};

}  // namespace corvane::platform::testing
