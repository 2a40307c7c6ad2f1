// The stand-in's access rules between accounts: a child forked as another user (the tests run as
// root) opens pipes of this process's user.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "object_test_support.h"
#include "platform/named_pipe.h"
#include "platform/testing/foreign_pipe_server.h"
#include "platform/testing/forked_child.h"
#include "platform/user_accounts.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using testing::ForkedChild;
using testing::run_awaitable;
using namespace std::chrono_literals;

constexpr std::string_view kPipe = "\\\\.\\pipe\\corvane-test";
constexpr std::uint32_t kNobody = 65534;

class NamedPipeAccountsTest : public ::testing::Test {
 protected:
  testing::ScopedObjectNamespace ns_;
  asio::io_context context_;

  PipeServerInstance make_instance(bool first, PipeClients clients) {
    auto instance = PipeServerInstance::create(context_.get_executor(), kPipe, {first, clients});
    EXPECT_TRUE(instance.ok()) << (instance.ok() ? "" : instance.error().message());
    return std::move(instance).value();
  }
  PipeStream accept(PipeServerInstance& instance) {
    auto stream = run_awaitable(context_, instance.wait_for_client());
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().message());
    return std::move(stream).value();
  }
};

TEST_F(NamedPipeAccountsTest, ClientOfAnotherUserSeesTheServerAndIsSeen) {
  auto instance = make_instance(true, PipeClients::local_users);
  ForkedChild child([](ForkedChild& self) {
    if (::setuid(kNobody) != 0) return 10;
    asio::io_context context;
    auto stream = open_pipe(context.get_executor(), kPipe);
    if (!stream.ok()) return 11;
    self.send(std::to_string(stream->peer().pid) + " " + std::to_string(stream->peer().uid));
    return 0;
  });
  PipeStream server = accept(instance);
  EXPECT_EQ(server.peer().pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(server.peer().uid, kNobody);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.read_all(), std::to_string(::getpid()) + " " + std::to_string(::geteuid()));
}

TEST_F(NamedPipeAccountsTest, CreatorOnlyPipeRefusesOtherUsers) {
  auto instance = make_instance(true, PipeClients::creator_and_system);
  ForkedChild child([](ForkedChild&) {
    if (::setuid(kNobody) != 0) return 10;
    asio::io_context context;
    auto stream = open_pipe(context.get_executor(), kPipe);
    return stream.ok() ? 0 : stream.error().os_code().value_or(99);
  });
  EXPECT_EQ(child.wait(), 5);
  EXPECT_TRUE(probe_pipe(kPipe).ok()) << "the creator's own user is let in";
}

// Only the process that serves a name adds instances to it: another account can neither claim it
// nor put up an instance of its own beside ours, so it cannot answer our clients.
TEST_F(NamedPipeAccountsTest, AnotherAccountCannotAddAnInstanceOfAPipeServedHere) {
  auto instance = make_instance(true, PipeClients::local_users);
  ForkedChild child([](ForkedChild& self) {
    if (::setuid(kNobody) != 0) return 10;
    asio::io_context context;
    std::string codes;
    for (const bool first : {true, false}) {
      auto added =
          PipeServerInstance::create(context.get_executor(), kPipe, {first, PipeClients::local_users});
      codes += added.ok() ? "made " : std::to_string(added.error().os_code().value_or(-1)) + " ";
    }
    self.send(codes);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.read_all(), "5 5 ");
  // Every client still reaches this process.
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client->peer().pid, static_cast<std::uint32_t>(::getpid()));
  auto second = open_pipe(context_.get_executor(), kPipe);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), 231) << "no other instance of the name exists";
}

// Another account took a name: the client sees whose it is before it sends anything (the
// process's own account: named_pipe_test).
TEST_F(NamedPipeAccountsTest, AClientLearnsThatAnotherAccountServesIt) {
  constexpr std::string_view kTaken = "\\\\.\\pipe\\corvane-taken";
  testing::ForeignPipeServer squatter(std::string(kTaken), kNobody, "");
  ASSERT_TRUE(squatter.ready());
  auto client = open_pipe(context_.get_executor(), kTaken);
  ASSERT_TRUE(client.ok());
  auto server = client->server_process();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(server->pid, squatter.pid());
  EXPECT_FALSE(server->system_account);
  EXPECT_FALSE(server->current_account);
  EXPECT_EQ(server->account, account_name_for_user_id(kNobody).value() + " (uid 65534)");
  // The process that served it is gone: nothing can be said about it any more.
  client->close();
  auto queued = open_pipe(context_.get_executor(), kTaken);
  for (int i = 0; i < 1000 && !queued.ok() && queued.error().os_code() == 231; ++i) {
    std::this_thread::sleep_for(2ms);  // the server has not put up its next instance yet
    queued = open_pipe(context_.get_executor(), kTaken);
  }
  ASSERT_TRUE(queued.ok()) << queued.error().message();
  EXPECT_EQ(squatter.stop(), "");
  auto ended = queued->server_process();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().os_code(), 87);
}

TEST_F(NamedPipeAccountsTest, AnotherUsersClientIsNeverRefusedByAnInstanceStillBeingMade) {
  // The server keeps making and dropping instances while a client of another user opens the pipe
  // again and again: an instance it meets half made must not look like a refusal of the pipe's
  // access rule.
  auto kept = make_instance(true, PipeClients::local_users);
  std::atomic<bool> done{false};
  std::thread maker([&done] {
    asio::io_context context;
    while (!done)
      (void)PipeServerInstance::create(context.get_executor(), kPipe, {false, PipeClients::local_users});
  });
  ForkedChild client([](ForkedChild& self) {
    if (::setuid(kNobody) != 0) return 10;
    asio::io_context context;
    int denied = 0;
    for (int i = 0; i < 3000; ++i) {
      auto stream = open_pipe(context.get_executor(), kPipe);
      if (!stream && stream.error().os_code() == 5) ++denied;
    }
    self.send(std::to_string(denied));
    return 0;
  });
  const std::string denied = client.read_all();
  EXPECT_EQ(client.wait(), 0);
  done = true;
  maker.join();
  EXPECT_EQ(denied, "0") << "opens refused as denied of 3000";
}

}  // namespace
}  // namespace corvane::platform
