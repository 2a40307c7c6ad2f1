/*
 * Checks the two environment-reading rules side by side, then the functions built on them, then
 * the form of the compiled-in values. The fixture tests change the real process environment, so
 * they clear the known variables before and after each run. Expected defaults come from the
 * built-in record itself, which lets the tests hold whatever values a build is given.
 */
#include "app_config/runtime_config.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace corvane::client {
namespace {

// A variable that a test sets must be listed here for the fixture to clear it; otherwise the test
// has to unset it itself.
constexpr std::string_view kKeys[] = {kLogtoEndpointKey, kLogtoAppIdKey, kProvisionApiKey, kManagedDomainKey,
                                      kLlmGatewayUrlKey};

// Each test starts and ends with none of the variables set.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const auto key : kKeys) platform::unset_env(key);
  }
};

TEST_F(RuntimeConfigTest, AsSetAndNonBlankRules) {
  struct Case {
    std::optional<std::string> value;  // nothing = not set
    std::string as_set;
    std::string non_blank;
  };
  // The rules part only on the blank rows: "" and the white-space strings stay as they are under
  // the first and give the default under the second. The third blank row mixes an ideographic
  // space, a tab and a no-break space, so trimming ASCII alone would fail it.
  const std::vector<Case> cases = {
      {std::nullopt, "built-in", "built-in"},
      {"", "", "built-in"},
      {"   ", "   ", "built-in"},
      {"\u3000\t\u00A0", "\u3000\t\u00A0", "built-in"},
      {"corp.example ", "corp.example ", "corp.example "},
      {"  https://x.example/ ", "  https://x.example/ ", "  https://x.example/ "},
      // A lone surrogate (the UTF-8 form of an unpaired UTF-16 surrogate) is not valid Unicode.
      {"bad\xED\xA0\x80", "built-in", "built-in"},
      {"bad\xFF", "built-in", "built-in"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      platform::set_env(kManagedDomainKey, *c.value);
    } else {
      // Removes the value left by the previous row, which would otherwise still be read.
      platform::unset_env(kManagedDomainKey);
    }
    EXPECT_EQ(read_runtime_config_value(kManagedDomainKey, "built-in"), c.as_set);
    EXPECT_EQ(read_env_override(kManagedDomainKey, "built-in"), c.non_blank);
  }
}

TEST_F(RuntimeConfigTest, OAuthConfigFromEnvironmentAndDefaults) {
  const auto& defaults = built_in_defaults();
  EXPECT_EQ(read_oauth_config(),
            (OAuthConfig{std::string(defaults.logto_endpoint), std::string(defaults.logto_app_id),
                         "http://localhost:19823/callback", std::string(defaults.provision_api_url)}));

  platform::set_env(kLogtoEndpointKey, "");
  platform::set_env(kLogtoAppIdKey, "abc");
  platform::set_env(kProvisionApiKey, "  ");
  // A decoy: the redirect URI must stay fixed even with a plausible variable present.
  platform::set_env("VITE_OAUTH_REDIRECT_URI", "http://elsewhere/callback");
  const auto config = read_oauth_config();
  EXPECT_EQ(config.logto_endpoint, "");
  EXPECT_EQ(config.client_id, "abc");
  EXPECT_EQ(config.redirect_uri, "http://localhost:19823/callback");
  // Blank provisioning URL: kept by the sign-in configuration, replaced in the settings default.
  EXPECT_EQ(config.provision_api_url, "  ");
  EXPECT_EQ(default_provision_api_url(), defaults.provision_api_url);
  // Not in kKeys, so TearDown would leave it set for later tests.
  platform::unset_env("VITE_OAUTH_REDIRECT_URI");
}

TEST_F(RuntimeConfigTest, SettingsAndGatewayDefaults) {
  const auto& defaults = built_in_defaults();
  EXPECT_EQ(default_managed_domain(), defaults.managed_domain);
  EXPECT_EQ(llm_gateway_base_url(), defaults.llm_gateway_url);
  // Outer spaces must survive, since these readers trim only to detect blanks.
  platform::set_env(kManagedDomainKey, "corp.example ");
  platform::set_env(kLlmGatewayUrlKey, " https://gw.example ");
  EXPECT_EQ(default_managed_domain(), "corp.example ");
  EXPECT_EQ(llm_gateway_base_url(), " https://gw.example ");
}

// Needs no fixture, as the built-in record never consults the environment.
TEST(BuiltInDefaults, ShapeOfTheBuildSettings) {
  const auto& defaults = built_in_defaults();
  for (const auto url : {defaults.logto_endpoint, defaults.provision_api_url, defaults.test_provision_api_url,
                         defaults.llm_gateway_url}) {
    EXPECT_EQ(url.substr(0, 8), "https://") << url;
    EXPECT_NE(url.back(), '/') << url;
  }
  EXPECT_EQ(defaults.logto_app_id.size(), 21u);
  EXPECT_EQ(defaults.logto_app_id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
            std::string_view::npos);
  EXPECT_NE(defaults.test_provision_api_url.find(":3100"), std::string_view::npos);
  EXPECT_FALSE(defaults.managed_domain.empty());
}

}  // namespace
}  // namespace corvane::client
