/*
 * Checks both ends of named pipes: creating server instances, connecting clients, exchanging
 * bytes, and cancelling or abandoning what is pending. A server instance waits for a client and
 * then yields a PipeStream, which from then on holds the instance's place under the name. The
 * asynchronous calls are coroutines on an io_context that the tests drive by hand, so they can
 * stop at the moment when a read or wait is pending. Where another owner of the name is needed, a
 * child process serves the pipe.
 */
#include "platform/named_pipe.h"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "child_process_support.h"
#include "object_test_support.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_awaitable;

constexpr std::string_view kPipe = "\\\\.\\pipe\\corvane-test";

class NamedPipeTest : public ::testing::Test {
 protected:
  // Declared before the context, so it is destroyed after it and the namespace outlasts whatever
  // the context still holds.
  testing::ScopedObjectNamespace ns_;
  asio::io_context context_;

  // Passing true for first claims the name and is refused while an instance of it exists; further
  // instances pass false.
  PipeServerInstance make_instance(bool first, PipeClients clients = PipeClients::local_users) {
    auto instance = PipeServerInstance::create(context_.get_executor(), kPipe, {first, clients});
    EXPECT_TRUE(instance.ok()) << (instance.ok() ? "" : instance.error().message());
    return std::move(instance).value();
  }
  // Turns an attempt to open into one number: 0 for success, the system's error code for a
  // failure, -1 for a failure without such a code. An opened stream is closed again on return.
  int open_error(std::string_view name = kPipe) {
    auto stream = open_pipe(context_.get_executor(), name);
    return stream.ok() ? 0 : stream.error().os_code().value_or(-1);
  }
  // Runs the context until the wait is over. Callers open the client first, since a client can
  // connect before the server waits for it; with no client the call would not come back.
  PipeStream accept(PipeServerInstance& instance) {
    auto stream = run_awaitable(context_, instance.wait_for_client());
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().message());
    return std::move(stream).value();
  }
};

TEST_F(NamedPipeTest, ClientErrorsFollowTheInstancesThatExist) {
  EXPECT_EQ(open_error(), 2) << "nobody listens";
  EXPECT_EQ(open_error("\\\\.\\pipe\\"), 123);
  EXPECT_EQ(open_error("corvane-test"), 123);

  auto instance = make_instance(true);
  // Succeeds although nobody has waited for a client yet, and it uses up the instance, so the next
  // client is told busy even before the accept.
  auto first = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(open_error(), 231) << "the only instance already has its client";

  PipeStream server_end = accept(instance);
  EXPECT_EQ(open_error(), 231) << "a connected instance keeps the name alive";
  EXPECT_EQ(probe_pipe(kPipe).error().os_code(), 231);

  auto next = make_instance(false);
  EXPECT_TRUE(probe_pipe("\\\\.\\PIPE\\CORVANE-TEST").ok()) << "names are case-insensitive";

  // The name now hangs on the connected stream and on the second instance, so both have to go. The
  // first instance is still in scope but no longer counts, having passed its place to the stream.
  server_end.close();
  { PipeServerInstance dropped = std::move(next); }
  EXPECT_EQ(open_error(), 2) << "the name goes with its last instance";
}

TEST_F(NamedPipeTest, ANameHoldsAtMostItsBoundOfInstancesConnectedOrWaiting) {
  // Never claims the name as first, which shows that the claim is not needed to create a pipe that
  // does not exist yet.
  const auto create = [&](std::uint32_t bound) {
    return PipeServerInstance::create(context_.get_executor(), kPipe,
                                      {false, PipeClients::local_users, bound});
  };
  auto first = create(3);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  PipeStream connected = accept(*first);
  auto second = create(3);
  ASSERT_TRUE(second.ok());
  // The count is now the connected stream, the second and the third instance, so a fourth goes
  // over the bound of three.
  auto third = create(3);
  ASSERT_TRUE(third.ok()) << "a connected instance counts: three of three";
  auto fourth = create(3);
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error().os_code(), os_error::kPipeBusy) << fourth.error().message();

  // Any instance that goes, waiting or connected, makes room for one more.
  client->close();
  // Leaves two instances, so one creation succeeds and the next is refused again. Dropping the
  // second instance below then makes room once more.
  connected.close();
  auto after_close = create(3);
  ASSERT_TRUE(after_close.ok()) << after_close.error().message();
  EXPECT_EQ(create(3).error().os_code(), os_error::kPipeBusy);
  { PipeServerInstance dropped = std::move(*second); }
  EXPECT_TRUE(create(3).ok());

  // Uses another name so that the refusal is about the bound itself and not about instances that
  // already exist.
  auto too_many = PipeServerInstance::create(context_.get_executor(), "\\\\.\\pipe\\corvane-other",
                                             {true, PipeClients::local_users, kMaxPipeInstances + 1});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().os_code(), os_error::kInvalidParameter);
}

TEST_F(NamedPipeTest, ExchangesBytesAndSeesThePeerOnBothEnds) {
  auto instance = make_instance(true);
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  PipeStream server = accept(instance);

  EXPECT_EQ(server.peer().pid, static_cast<std::uint32_t>(current_process_id()));
  EXPECT_EQ(client->peer().pid, static_cast<std::uint32_t>(current_process_id()));
  EXPECT_EQ(server.peer().uid, client->peer().uid) << "both ends run as this process's account";

  // The write has to finish before anyone reads, because the two calls run one after the other on
  // this thread; the bytes wait in the pipe.
  ASSERT_TRUE(run_awaitable(context_, client->write_all("{\"cmd\":\"status\"}\n", 1s)).ok());
  char buffer[64];
  auto n = run_awaitable(context_, server.read_some(buffer, 1s));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(buffer, *n), "{\"cmd\":\"status\"}\n");

  // Nothing was sent towards the client, so this read can only end by its time limit.
  auto timed_out = run_awaitable(context_, client->read_some(buffer, 30ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().os_code(), 1460);

  server.close();
  // A closed peer is no error for a reader: the read succeeds with zero bytes, which a reading
  // loop must take as the end. A write to the closed peer does fail, as checked below.
  auto eof = run_awaitable(context_, client->read_some(buffer, 1s));
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(*eof, 0u);
  auto write_after_close = run_awaitable(context_, client->write_all(std::string(1 << 20, 'x'), 1s));
  ASSERT_FALSE(write_after_close.ok());
  EXPECT_EQ(write_after_close.error().os_code(), 232);
}

TEST_F(NamedPipeTest, CancelEndsThePendingReadAndTheStreamGoesOn) {
  auto instance = make_instance(true);
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  PipeStream server = accept(instance);
  char buffer[64];
  // A timed and an untimed read, each cancelled while it waits: error 995, long before its
  // time-out; the stream still carries what comes next.
  for (bool timed : {true, false}) {
    // Empty as long as the read is pending. The coroutine writes to this local by reference, so
    // the context must run until the coroutine ends before the loop goes on.
    std::optional<Result<std::size_t>> cancelled;
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> {
          if (timed) {
            cancelled.emplace(co_await server.read_some(buffer, 10s));
          } else {
            cancelled.emplace(co_await server.read_some(buffer));
          }
        },
        asio::detached);
    // An earlier run left the context stopped for lack of work, and without a restart the poll
    // would return at once.
    context_.restart();
    context_.poll();  // until the read waits for bytes
    ASSERT_FALSE(cancelled.has_value());
    server.cancel();
    // Needs no restart, since the pending read kept the context from stopping; it returns once the
    // cancelled read has delivered its result.
    context_.run();
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_FALSE(cancelled->ok()) << timed;
    EXPECT_EQ(cancelled->error().os_code(), os_error::kOperationAborted) << timed;
    // Sent after the cancellation to show that the cancelled read neither swallows later bytes nor
    // closes the stream.
    ASSERT_TRUE(run_awaitable(context_, client->write_all("line\n", 1s)).ok());
    auto n = run_awaitable(context_, server.read_some(buffer, 1s));
    ASSERT_TRUE(n.ok()) << timed;
    EXPECT_EQ(std::string_view(buffer, *n), "line\n") << timed;
  }
  // With nothing pending it does nothing.
  server.cancel();
  ASSERT_TRUE(run_awaitable(context_, server.write_all("reply\n", 1s)).ok());
  auto n = run_awaitable(context_, client->read_some(buffer, 1s));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(buffer, *n), "reply\n");
}

TEST_F(NamedPipeTest, ClientsRacingForInstancesAreServedOrToldBusyNeverCutOff) {
  // A server that makes one instance after another, like every server of the system, and
  // clients that retry while the pipe is busy. Each client that gets a connection must be served.
  asio::io_context server_context;
  // Takes the stream by value so that the coroutine owns it. It closes the stream after the
  // answer, because the client reads until the end.
  auto answer = [](PipeStream stream) -> asio::awaitable<void> {
    char byte;
    auto n = co_await stream.read_some(std::span<char>(&byte, 1), 5s);
    if (n && *n == 1) (void)co_await stream.write_all("ok", 5s);
    stream.close();
  };
  auto serve = [&]() -> asio::awaitable<void> {
    bool first = true;
    for (;;) {
      auto instance =
          PipeServerInstance::create(server_context.get_executor(), kPipe, {first, PipeClients::local_users});
      // Only the first instance may claim the name; a later claim would be refused while an
      // earlier connection is still open.
      first = false;
      if (!instance) co_return;
      auto stream = co_await instance->wait_for_client();
      if (!stream) co_return;
      // Answers in a coroutine of its own, so the loop can offer the next instance without waiting
      // for this client.
      asio::co_spawn(server_context, answer(std::move(*stream)), asio::detached);
    }
  };
  asio::co_spawn(server_context, serve(), asio::detached);
  // Creates the first instance before a client thread starts; otherwise an early client would find
  // no pipe and count as cut off.
  server_context.poll();
  std::thread server([&] { server_context.run(); });

  std::atomic<int> served{0};
  std::atomic<int> cut_off{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      // Each client thread drives a context of its own, so the threads share nothing but the two
      // counters and the pipe's name.
      asio::io_context io;
      for (int i = 0; i < 100; ++i) {
        auto stream = open_pipe(io.get_executor(), kPipe);
        // Busy is the one answer that is worth a retry. Any other error, such as 2 if the name
        // vanished between two instances, counts as cut off.
        while (!stream && stream.error().os_code() == 231) {
          std::this_thread::sleep_for(100us);
          stream = open_pipe(io.get_executor(), kPipe);
        }
        if (!stream) {
          ++cut_off;
          continue;
        }
        std::string reply;
        if (run_awaitable(io, stream->write_all("?", 5s)).ok()) {
          char buffer[8];
          // Collects until the end of the stream or an error, since one read may bring only part
          // of the answer.
          for (;;) {
            auto n = run_awaitable(io, stream->read_some(buffer, 5s));
            if (!n || *n == 0) break;
            reply.append(buffer, *n);
          }
        }
        (reply == "ok" ? served : cut_off)++;
      }
    });
  }
  for (auto& client : clients) client.join();
  // The serving loop keeps waiting for another client, so the server thread would not end by
  // itself and the join would hang.
  server_context.stop();
  server.join();
  EXPECT_EQ(cut_off.load(), 0);
  // Six clients with 100 connections each make 600.
  EXPECT_EQ(served.load(), 600);
}

TEST_F(NamedPipeTest, FirstInstanceIsRefusedWhileAnInstanceExistsInThisProcess) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  auto instance = make_instance(true);
  auto second = PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), 5);
  // Without the claim a further instance is allowed. It is a temporary and is gone again after
  // this statement.
  EXPECT_TRUE(
      PipeServerInstance::create(context_.get_executor(), kPipe, {false, PipeClients::local_users}).ok());

  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  PipeStream connected = accept(instance);
  EXPECT_FALSE(
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users}).ok())
      << "a connected instance still owns the name";
  // This was the last instance, so the same claim that was just refused now succeeds.
  connected.close();
  EXPECT_TRUE(
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users}).ok());
}

// A pipe served by another process: the test child, which claims the name as its first instance.
class ServedElsewhereTest : public NamedPipeTest {
 protected:
  // Returns only when the child has reported that it serves, so a test cannot come before the pipe
  // exists. The child then waits on its stdin, which keeps it serving until it is killed.
  void SetUp() override {
    auto options = testing::test_child({"pipe-serve=" + std::string(kPipe), "wait-stdin"});
    options.stdin_mode = StdioMode::pipe;
    auto owner = spawn_process(options);
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    owner_ = std::move(*owner);
    ASSERT_EQ(testing::read_pipe(owner_.stdout_pipe(), "\n"), "serving\n");
  }
  ChildProcess owner_;
};

TEST_F(ServedElsewhereTest, ClientsTellWhoServesAndTheNameGoesWithItsOwner) {
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client->peer().pid, static_cast<std::uint32_t>(owner_.pid())) << "the client can tell who serves";
  client->close();

  ASSERT_TRUE(owner_.kill());
  // The name goes with the process, so its exit must be awaited before the name is tried again.
  ASSERT_TRUE(owner_.wait_for(5s).value().has_value());
  EXPECT_EQ(open_error(), 2) << "a dead owner's name is not a pipe";
  // Claims the name as first, which succeeds only if nothing of the dead owner still counts as an
  // instance.
  auto taken_over =
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
  ASSERT_TRUE(taken_over.ok()) << taken_over.error().message();
  EXPECT_TRUE(probe_pipe(kPipe).ok());
}

TEST_F(ServedElsewhereTest, AClientLearnsTheAccountAndProgramThatServeItWhileTheyRun) {
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = client->server_process();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(server->pid, static_cast<std::uint32_t>(owner_.pid()));
  EXPECT_TRUE(server->current_account);
  // Compares with the account the tests run under, so the check holds both for the system account
  // and for an ordinary one.
  EXPECT_EQ(server->system_account, current_user_id() == 0) << "the system account's number is 0";
  const std::string own_name = account_name_for_user_id(current_user_id()).value();
  // Looks for the name inside the account's text, so the text may carry more than the bare name.
  EXPECT_NE(server->account.find(own_name), std::string::npos) << server->account;
  // Compares the files and not the texts, because two different paths can lead to the same
  // program.
  EXPECT_TRUE(same_file(server->image_path, testing::test_child_path()).value()) << server->image_path;

  // Nothing may be said of a process that ended: its id may name another one by now.
  ASSERT_TRUE(owner_.kill());
  ASSERT_TRUE(owner_.wait_for(5s).value().has_value());
  // The client's end is still open here; it is the owner's exit alone that makes the question
  // fail.
  auto ended = client->server_process();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().os_code(), os_error::kInvalidParameter) << ended.error().message();
}

TEST_F(NamedPipeTest, OnlyAClientEndAsksWhoServesIt) {
  auto instance = make_instance(true);
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  // Asked before the server has accepted the client: the connection already knows its server.
  auto server = client->server_process();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(server->pid, static_cast<std::uint32_t>(current_process_id()));
  EXPECT_TRUE(same_file(server->image_path, current_executable_path().value()).value());
  PipeStream server_end = accept(instance);
  EXPECT_EQ(server_end.server_process().error().os_code(), os_error::kInvalidParameter)
      << "a server end has no server to ask about";
}

TEST_F(ServedElsewhereTest, FirstInstanceOfALiveOwnerIsRefused) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  auto refused = PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), 5);
}

TEST_F(NamedPipeTest, NamespacesKeepPipesApart) {
  auto instance = make_instance(true);
  // The variable is read when a pipe is opened, so the same pipe text now leads to another
  // namespace, where nobody listens, while the instance lives on.
  set_env(kPipeNamespaceVariable, ns_.name() + "-other");
  EXPECT_EQ(open_error(), 2);
  std::error_code ignored;
  // Clears away what the lookup may have left in the other namespace; the error code overload
  // keeps a missing folder from throwing.
  std::filesystem::remove_all(ns_.folder().string() + "-other", ignored);
  set_env(kPipeNamespaceVariable, ns_.name());
  EXPECT_TRUE(probe_pipe(kPipe).ok());
}

TEST_F(NamedPipeTest, AClientThatCameBeforeTheWaitIsTakenAtOnce) {
  auto instance = make_instance(true);
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok());
  // The runtime looks at its sockets before anyone waits for the client (as a server's runtime
  // does while it is busy with other work): the client must still be found.
  asio::steady_timer busy(context_, 10s);
  busy.async_wait([](boost::system::error_code) {});
  context_.restart();
  context_.poll();
  // Otherwise the run below would stay until these 10 s are over, even with the client long found.
  busy.cancel();
  // Bounds the wait, so a client that was missed fails the test and does not hang it.
  asio::steady_timer timer(context_, 2s);
  std::optional<Result<PipeStream>> outcome;
  // The lambda is called on the spot and therefore captures nothing: its closure is gone after
  // this statement while the coroutine still runs. What it needs comes as references to locals
  // that outlive the run.
  asio::co_spawn(
      context_,
      [](PipeServerInstance& server, asio::steady_timer& limit,
         std::optional<Result<PipeStream>>& out) -> asio::awaitable<void> {
        using asio::experimental::awaitable_operators::operator||;
        auto raced = co_await (server.wait_for_client() || limit.async_wait(asio::use_awaitable));
        // Index 0 is the first operand, the client; when the timer wins, the outcome stays empty.
        if (raced.index() == 0) out.emplace(std::get<0>(std::move(raced)));
      }(instance, timer, outcome),
      asio::detached);
  context_.restart();
  context_.run();
  ASSERT_TRUE(outcome.has_value()) << "the wait ran out";
  EXPECT_TRUE(outcome->ok());
}

TEST_F(NamedPipeTest, WaitingForAClientCanBeAbandoned) {
  auto instance = make_instance(true);
  asio::steady_timer timer(context_, 20ms);
  std::optional<Result<PipeStream>> outcome;
  // Here the lambda itself is handed over uncalled and co_spawn keeps it as long as the coroutine
  // runs, so it may capture.
  asio::co_spawn(
      context_,
      [&]() -> asio::awaitable<void> {
        using asio::experimental::awaitable_operators::operator||;
        auto raced = co_await (instance.wait_for_client() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) outcome.emplace(std::get<0>(std::move(raced)));
      },
      asio::detached);
  // Returns only when no work is left, so coming back at all shows that the losing wait was ended
  // along with the race.
  context_.run();
  EXPECT_FALSE(outcome.has_value()) << "the timer won";
  EXPECT_TRUE(probe_pipe(kPipe).ok()) << "the instance still listens";
}

TEST_F(NamedPipeTest, ACancelledWaitLeavesTheInstanceListening) {
  auto instance = make_instance(true);
  std::optional<Result<PipeStream>> outcome;
  asio::co_spawn(
      context_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await instance.wait_for_client()); },
      asio::detached);
  context_.restart();
  context_.poll();  // until the wait is pending
  ASSERT_FALSE(outcome.has_value());
  // Unlike a lost race, this ends the wait with a result of its own, which the waiter receives as
  // an error.
  instance.cancel();
  context_.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().os_code(), os_error::kOperationAborted);
  // Connects to the very instance whose wait was cancelled; no new one is created.
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(accept(instance).is_open());
}

TEST_F(NamedPipeTest, InjectedFaultsFailCreationAndOpening) {
  {
    // The last number is how often the fault strikes: both creations in this block fail, and the
    // hits are counted below.
    ScopedFileFault fault({FileOp::pipe_create, "corvane-test", os_error::kNotEnoughMemory, 2});
    EXPECT_EQ(PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users})
                  .error()
                  .os_code(),
              os_error::kNotEnoughMemory);
    EXPECT_FALSE(PipeServerInstance::create(context_.get_executor(), kPipe, {}).ok());
    EXPECT_EQ(fault.hits(), 2);
  }
  // The fault ended with its block, so creation works again.
  auto instance = make_instance(true);
  // Strikes once: the first attempt to open gets busy although the instance is free, and the
  // second one connects.
  ScopedFileFault busy({FileOp::pipe_open, "corvane-test", os_error::kPipeBusy, 1});
  EXPECT_EQ(open_error(), 231);
  EXPECT_EQ(open_error(), 0) << "the fault was used up";
}

}  // namespace
}  // namespace corvane::platform
