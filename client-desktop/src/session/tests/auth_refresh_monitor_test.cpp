// The auth-refresh monitor: which token situations are due, the growing repeat schedule, what
// restarts it, and the task's first immediate tick and its silence while quitting.
#include "session/auth_refresh_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kStart = 1'800'000'000;

// The ticks (seconds after kStart, one every 60 s up to `until`) at which a request is emitted.
std::vector<std::int64_t> requests_over(AuthRefreshState& state, const TokenSituation& tokens,
                                        std::int64_t until) {
  std::vector<std::int64_t> emitted;
  for (std::int64_t t = 0; t <= until; t += 60) {
    if (auth_refresh_tick(state, tokens, kStart + t)) emitted.push_back(t);
  }
  return emitted;
}

TEST(AuthRefreshMonitor, ADueTokenThatIsNeverRefreshedIsAskedForOnAGrowingSchedule) {
  AuthRefreshState state;
  const TokenSituation tokens{kStart + 300, std::nullopt};
  EXPECT_EQ(requests_over(state, tokens, 1500),
            (std::vector<std::int64_t>{0, 60, 180, 480, 780, 1080, 1380}));
}

TEST(AuthRefreshMonitor, ATokenIsDueWithinTenMinutesOfItsExpiryWhicheverSlotItIsIn) {
  struct Case {
    const char* name;
    TokenSituation tokens;
    bool due;
  };
  const std::vector<Case> cases = {
      {"access token in exactly 600 s", {kStart + 600, std::nullopt}, true},
      {"access token in 601 s", {kStart + 601, std::nullopt}, false},
      {"expired access token", {kStart - 5, std::nullopt}, true},
      {"only the model token close", {kStart + 7200, kStart + 30}, true},
      {"no token at all", {std::nullopt, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    AuthRefreshState state;
    EXPECT_EQ(auth_refresh_tick(state, c.tokens, kStart), c.due) << c.name;
  }
  AuthRefreshState idle;
  EXPECT_EQ(requests_over(idle, TokenSituation{}, 86400), std::vector<std::int64_t>{})
      << "never without a token";
}

TEST(AuthRefreshMonitor, ANewDueTokenOrAClockSetBackRestartsThePauses) {
  AuthRefreshState state;
  const TokenSituation first{kStart + 500, std::nullopt};
  EXPECT_TRUE(auth_refresh_tick(state, first, kStart));
  EXPECT_TRUE(auth_refresh_tick(state, first, kStart + 60));
  EXPECT_FALSE(auth_refresh_tick(state, first, kStart + 120));

  // The interface committed a new token, still within ten minutes: asked at once, then after 60 s.
  const TokenSituation renewed{kStart + 700, std::nullopt};
  EXPECT_TRUE(auth_refresh_tick(state, renewed, kStart + 180));
  EXPECT_FALSE(auth_refresh_tick(state, renewed, kStart + 200));
  EXPECT_TRUE(auth_refresh_tick(state, renewed, kStart + 240));

  // The wall clock goes back an hour while an expired token stays due: asked at once, and the
  // pauses start again at 60 s.
  const TokenSituation expired{kStart - 7200, std::nullopt};
  EXPECT_TRUE(auth_refresh_tick(state, expired, kStart + 300));
  EXPECT_FALSE(auth_refresh_tick(state, expired, kStart + 330));
  EXPECT_TRUE(auth_refresh_tick(state, expired, kStart + 330 - 3600));
  EXPECT_FALSE(auth_refresh_tick(state, expired, kStart + 330 - 3600 + 30));
  EXPECT_TRUE(auth_refresh_tick(state, expired, kStart + 330 - 3600 + 60));

  // Nothing due (e.g. after a logout): idle, and a later due token is asked for at once.
  EXPECT_FALSE(auth_refresh_tick(state, TokenSituation{}, kStart + 400));
  EXPECT_FALSE(state.recorded.has_value());
  EXPECT_TRUE(auth_refresh_tick(state, renewed, kStart + 401));
}

TEST(AuthRefreshMonitor, TheTaskAsksAtItsFirstTickAndNotWhileTheApplicationQuits) {
  shell::testing::RecordingApp app;
  auto tray = std::make_shared<TrayRuntimeState>();
  auto state = make_app_state({}, make_token_cell(), make_token_cell(), nullptr, nullptr, nullptr);
  app.states().manage_shared(tray);
  app.states().manage_shared(state);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  **state->llm_token_cell->lock() = TokenRecord{"model", now + 120};
  auto requests = [&] {
    std::size_t count = 0;
    for (const auto& text : app.delivered()) {
      if (OrderedJson::parse(text)["event"] == "auth://refresh-required") ++count;
    }
    return count;
  };

  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_auth_refresh_monitor(app, 20ms), boost::asio::detached);
    io.run_for(100ms);
  }
  ASSERT_EQ(requests(), 1u) << "one request at the first tick; the next is due 60 s later";
  EXPECT_EQ(OrderedJson::parse(app.delivered()[0])["payload"], nullptr);

  tray->quit_in_progress = true;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_auth_refresh_monitor(app, 20ms), boost::asio::detached);
    io.run_for(100ms);
  }
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
}  // namespace corvane::client
