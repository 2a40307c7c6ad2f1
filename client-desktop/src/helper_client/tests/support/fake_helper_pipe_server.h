// Tests only: a scriptable server of the helper's control pipe. For every connection it reads the
// request up to its line feed (or the end of the stream), records the bytes, and answers as the
// handler says: raw reply bytes, silence (the connection stays open), or closing at once. The
// pipe is served from the moment the constructor returns, and while the fake lives the client
// takes this test program, of the test's account, for the installed helper
// (set_helper_server_image_for_testing, set_helper_server_own_account_for_testing).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/named_pipe.h"

namespace corvane::client::testing {

struct FakeReply {
  enum class Kind { reply, silent, close };
  Kind kind = Kind::reply;
  std::string bytes{};        // for reply: written as they are (include the "\n")
  bool stop_serving = false;  // after answering, no instance of the pipe is left

  static FakeReply line(std::string text) { return {Kind::reply, std::move(text) + "\n"}; }
  static FakeReply raw(std::string bytes) { return {Kind::reply, std::move(bytes)}; }
  static FakeReply silent() { return {Kind::silent, {}}; }
  static FakeReply close() { return {Kind::close, {}}; }
};

class FakeHelperPipeServer {
 public:
  // The handler gets the request bytes and the connection's number (0 for the first).
  using Handler = std::function<FakeReply(const std::string& request, std::size_t connection)>;

  explicit FakeHelperPipeServer(Handler handler);
  ~FakeHelperPipeServer();
  FakeHelperPipeServer(const FakeHelperPipeServer&) = delete;
  FakeHelperPipeServer& operator=(const FakeHelperPipeServer&) = delete;

  // Every request received, in arrival order.
  std::vector<std::string> requests();
  // The requests once at least `count` arrived (the server records them on its own thread), or
  // what arrived within platform::testing::kEventWait.
  std::vector<std::string> requests_when(std::size_t count);
  std::size_t connections();

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::size_t connections = 0;
    Handler handler;
    bool stopping = false;                                  // touched on the server's thread only
    std::unique_ptr<boost::asio::steady_timer> stop_timer;  // cancelled to stop accepting
  };
  static constexpr int kListeners = 4;
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared,
                                                  platform::PipeServerInstance first);
  static boost::asio::awaitable<void> session(platform::PipeStream stream, std::shared_ptr<Shared> shared,
                                              std::size_t number);
  std::shared_ptr<Shared> shared_;
  bool own_account_before_ = false;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace corvane::client::testing
