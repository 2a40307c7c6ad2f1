// A logout moves the auth generation at once and removes the stored sign-in seconds later. The
// readers that adopt the stored access token into memory (`is_authenticated` and
// `current_access_token`) must never bring the ended session's token back, however their read of
// the file falls around that clean-up.
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/persisted_state.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_system.h"
#include "provisioning/current_access_token.h"
#include "session/access_token_store.h"
#include "session/credential_cleanup.h"
#include "session/token_commits.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

class StoredTokenRaceTest : public ::testing::Test, public testing::SimulatedUser {
 protected:
  std::shared_ptr<AppState> state_ =
      make_app_state(OAuthConfig{"https://auth.example", "desktop1", "", ""}, make_token_cell(),
                     make_token_cell(), nullptr, nullptr, nullptr);
};

TEST_F(StoredTokenRaceTest, ALogoutsCleanUpNeverLetsTheEndedTokenBackIntoMemory) {
  constexpr int kRounds = 500;  // per reader
  const auto expires = static_cast<std::int64_t>(unix_time_now()) + 3600;
  ASSERT_TRUE(persist_access_token("ended-session-token", expires));
  const auto token_file = data(kAccessTokenFileName);
  const std::string stored = platform::read_file_bounded(token_file, kAccessTokenFileLimit).value();

  struct Reader {
    const char* name;
    std::function<asio::awaitable<void>(AppState&)> read;
  };
  const Reader readers[] = {
      {"is_authenticated",
       [](AppState& state) -> asio::awaitable<void> { (void)co_await is_authenticated(state); }},
      {"current_access_token",
       [](AppState& state) -> asio::awaitable<void> { (void)co_await current_access_token(state); }},
  };
  for (const Reader& reader : readers) {
    int revived = 0;
    for (int round = 0; round < kRounds; ++round) {
      // The signed-in state after a restart: the token on disk, nothing in memory yet.
      ASSERT_TRUE(platform::write_file(token_file, stored, 0600));
      **state_->access_token_cell->lock() = std::nullopt;

      // The logout: the generation moves, then (on another task) the credential clean-up runs
      // while the reader adopts what it finds.
      state_->auth_generation.fetch_add(1);
      asio::io_context io;
      asio::co_spawn(io, reader.read(*state_), asio::detached);
      asio::co_spawn(
          io,
          [this]() -> asio::awaitable<void> {
            (void)co_await clear_persisted_access_token(state_, [] { return clear_access_token_files(); });
          },
          asio::detached);
      std::thread second([&io] { io.run(); });
      io.run();
      second.join();
      if (**state_->access_token_cell->lock()) ++revived;
    }
    EXPECT_EQ(revived, 0) << reader.name << ": the ended session's token was back in memory after " << revived
                          << " of " << kRounds << " logouts";
  }
}

}  // namespace
}  // namespace corvane::client
