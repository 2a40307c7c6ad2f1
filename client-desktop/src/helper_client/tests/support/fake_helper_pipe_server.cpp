/*
 * Serves the helper's control pipe from a thread of its own, which runs the io_context until the
 * destructor stops it. Several accept loops each hold one listening instance; a client that
 * connects is handed to a session, which reads the request, records it, asks the handler and
 * passes the stream on for the answer. Loops and sessions hold the shared state by shared_ptr. Its
 * mutex guards what the test's thread reads as well, the requests and the connection count, while
 * the stop flag stays on the server's thread.
 */
#include "fake_helper_pipe_server.h"

#include <array>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "control_pipe/protocol.h"
#include "helper_client/helper_components.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"

namespace corvane::client::testing {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> serve_one(platform::PipeStream stream, std::shared_ptr<void> keep, FakeReply reply) {
  (void)keep;
  if (reply.kind == FakeReply::Kind::reply) (void)co_await stream.write_all(reply.bytes);
  if (reply.kind == FakeReply::Kind::silent) {
    // Reading on and dropping the bytes keeps the connection open without an answer, and ends the
    // coroutine once the client closes or the read fails.
    std::array<char, 4096> chunk{};
    for (;;) {
      auto read = co_await stream.read_some(std::span<char>(chunk.data(), chunk.size()));
      if (!read || *read == 0) break;
    }
  }
  stream.close();
}

}  // namespace

asio::awaitable<void> FakeHelperPipeServer::session(platform::PipeStream stream,
                                                    std::shared_ptr<Shared> shared, std::size_t number) {
  std::string request;
  std::array<char, 4096> chunk{};
  // A request may arrive in pieces: "sta" and then "tus\n" make one request. If the stream ends
  // first, what came so far, even nothing, is still recorded and answered.
  while (request.find('\n') == std::string::npos) {
    auto read = co_await stream.read_some(std::span<char>(chunk.data(), chunk.size()));
    if (!read || *read == 0) break;
    request.append(chunk.data(), *read);
  }
  Handler handler;
  {
    // The handler is copied under the lock but called outside it, so it may take its time or ask
    // for the recorded requests without a deadlock.
    std::lock_guard lock(shared->mutex);
    shared->requests.push_back(request);
    handler = shared->handler;
  }
  FakeReply reply = handler(request, number);
  // The one cancel wakes every loop waiting on the timer, and the flag tells each of them to
  // finish instead of listening again.
  if (reply.stop_serving) {
    shared->stopping = true;
    shared->stop_timer->cancel();
  }
  co_await serve_one(std::move(stream), shared, std::move(reply));
}

asio::awaitable<void> FakeHelperPipeServer::accept_loop(std::shared_ptr<Shared> shared,
                                                        platform::PipeServerInstance first) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::PipeServerInstance> instance(std::move(first));
  while (!shared->stopping) {
    if (!instance) {
      auto created = platform::PipeServerInstance::create(executor, helper::kControlPipeName,
                                                          {.clients = platform::PipeClients::local_users});
      if (!created) co_return;
      instance.emplace(std::move(*created));
    }
    // The timer's wait ends only by a cancel. as_tuple makes that a normal result; a thrown error
    // would count as a failed branch, and the || would go on waiting for a client.
    auto raced = co_await (instance->wait_for_client() ||
                           shared->stop_timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    // An instance serves one client, so the next round creates another. On a stop this also
    // removes the listening end.
    instance.reset();
    if (shared->stopping || raced.index() != 0) co_return;
    auto client = std::move(std::get<0>(raced));
    if (!client) continue;
    std::size_t number;
    {
      std::lock_guard lock(shared->mutex);
      // Numbered before the session starts, so numbers follow the order of acceptance and not that
      // of the requests.
      number = shared->connections++;
    }
    asio::co_spawn(executor, session(std::move(*client), shared, number), asio::detached);
  }
}

FakeHelperPipeServer::FakeHelperPipeServer(Handler handler) : shared_(std::make_shared<Shared>()) {
  // The client talks only to the installed helper's program; this test program stands in for it.
  set_helper_server_image_for_testing(platform::current_executable_path().value());
  own_account_before_ = set_helper_server_own_account_for_testing(true);
  shared_->handler = std::move(handler);
  shared_->stop_timer = std::make_unique<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  // Several listening instances, as a real server keeps, so that a probe never finds them all
  // busy. They exist before the constructor returns: a client that looks for the pipe right after
  // must find it, or it would see no helper at all.
  for (int i = 0; i < kListeners; ++i) {
    auto instance = platform::PipeServerInstance::create(io_.get_executor(), helper::kControlPipeName,
                                                         {.clients = platform::PipeClients::local_users});
    if (!instance) {
      ADD_FAILURE() << "the fake helper cannot serve its pipe: " << instance.error().message();
      break;
    }
    asio::co_spawn(io_, accept_loop(shared_, std::move(*instance)), asio::detached);
  }
  // Started last: the loops spawned above first run here, when the handler and the timer are in
  // place.
  thread_ = std::thread([this] { io_.run(); });
}

FakeHelperPipeServer::~FakeHelperPipeServer() {
  work_.reset();
  io_.stop();
  // After the join no coroutine runs any more, so the timer can be destroyed from this thread. It
  // must go explicitly, because shared_ is declared before io_ and so outlives it.
  thread_.join();
  shared_->stop_timer.reset();  // before the io_context it belongs to goes
  set_helper_server_image_for_testing(std::nullopt);
  set_helper_server_own_account_for_testing(own_account_before_);
}

std::vector<std::string> FakeHelperPipeServer::requests() {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::vector<std::string> FakeHelperPipeServer::requests_when(std::size_t count) {
  (void)platform::testing::eventually([&] { return requests().size() >= count; });
  // Read afresh after the wait, so the result may hold more than `count` requests, or fewer if the
  // wait ran out.
  return requests();
}

std::size_t FakeHelperPipeServer::connections() {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

}  // namespace corvane::client::testing
