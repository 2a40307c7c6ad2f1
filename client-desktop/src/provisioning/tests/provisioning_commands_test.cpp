/*
 * Runs the service-list, user-intent and device-id commands to their end against a fake
 * provisioning API and a temporary user profile. The list commands take their token and server
 * address from the shared application state, so a test steers them by changing the fake's data or
 * the token in memory. The intent and device-id queries take no state and depend only on files in
 * the profile. Errors are compared by their whole text.
 */
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_settings.h"
#include "files/app_data_dir.h"
#include "helper_client/legacy_access_token.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "provisioning/provisioning_commands.h"
#include "testkit/fake_provisioning_api.h"

namespace corvane::client {
namespace {

using testing::run;

namespace asio = boost::asio;

class ProvisioningCommandsTest : public ::testing::Test, public testing::SimulatedUser {
 protected:
  // The fake must be running before the body, which puts its base URL into the settings. Both
  // sides start with "token-1", so requests are accepted until a test changes the token.
  ProvisioningCommandsTest() : api_(testkit::FakeProvisioningApi::start("token-1")) {
    state_ = make_app_state(
        OAuthConfig{"https://auth.example", "desktop1", "", ""}, make_token_cell(), make_token_cell(),
        make_settings_cell(AppSettings{api_->base_url(), "corp.example"}), nullptr, nullptr);
    set_token("token-1", 3600);
  }
  // `lifetime` is in seconds from now; 0 gives a token that already counts as expired.
  void set_token(std::string token, std::int64_t lifetime) {
    **state_->access_token_cell->lock() =
        TokenRecord{std::move(token), static_cast<std::int64_t>(unix_time_now()) + lifetime};
  }

  std::unique_ptr<testkit::FakeProvisioningApi> api_;
  std::shared_ptr<AppState> state_;
};

TEST_F(ProvisioningCommandsTest, ListsComeBackAsServiceEntriesInServerOrder) {
  EXPECT_EQ(to_compact_json(*run(ziti_list_services(*state_))), "[]");
  // "b" stands before "a", so a list sorted by id or name would fail. Only the entry with a
  // `launch_url` gets an `action_url` and is web capable.
  api_->set_catalog(R"([{"id":"b","name":"B","launch_url":"https://b"},{"id":"a","name":"A"}])");
  EXPECT_EQ(
      to_compact_json(*run(ziti_list_services(*state_))),
      R"([{"id":"b","name":"B","intercept_host":null,"intercept_port":null,"web_capable":true,"icon_url":null,)"
      R"("icon_key":null,"description":null,"tags":[],"action_url":"https://b","fallback_url":null,"authorized":false},)"
      R"({"id":"a","name":"A","intercept_host":null,"intercept_port":null,"web_capable":false,"icon_url":null,)"
      R"("icon_key":null,"description":null,"tags":[],"action_url":null,"fallback_url":null,"authorized":false}])");

  api_->set_services(
      R"([{"id":"s","name":"S","intercept_host":"s.corp","intercept_port":443,"authorized":true}])");
  auto services = run(ziti_list_intercept_services(*state_));
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ((*services)[0]["intercept_port"], 443);
  // An intercept service without `authorized` is an error, while a catalogue entry without it is
  // listed as false.
  api_->set_services(R"([{"id":"s","name":"S"}])");
  EXPECT_EQ(run(ziti_list_intercept_services(*state_)).error().message(),
            "ziti services parse: missing field `authorized`");

  set_token("token-1", 0);
  EXPECT_EQ(run(ziti_list_services(*state_)).error().message(), "AUTH_EXPIRED");
  // This token is unexpired but not the one the fake was started with, so the refusal is the
  // server's 401 instead of AUTH_EXPIRED.
  set_token("token-2", 3600);
  EXPECT_EQ(run(ziti_list_services(*state_)).error().message(),
            "app catalog failed: 401 Unauthorized missing or invalid bearer token");
}

TEST_F(ProvisioningCommandsTest, IntentAndDeviceIdQueries) {
  EXPECT_EQ(*run(get_user_intent()), "");
  ASSERT_TRUE(write_app_data_file("user_intent", "disconnected"));
  EXPECT_EQ(*run(get_user_intent()), "disconnected");
  // A missing device id is an error, whereas a missing intent above reads as empty text.
  EXPECT_EQ(run(get_current_device_id()).error().message(), "Cannot read device_id: file not found");
  ASSERT_TRUE(write_app_data_file("device_id", "id-7"));
  EXPECT_EQ(*run(get_current_device_id()), "id-7");
}

}  // namespace
}  // namespace corvane::client
