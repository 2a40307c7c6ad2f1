/*
 * Checks how provider_from_env turns four environment variables into either Link broker settings
 * or another provider, or into a CONFIG_INVALID error. The tests create a SignInTestEnv first, set
 * variables through it and only then ask for the provider. The last test leaves the variables
 * alone and gives AuthClient::create a blank issuer.
 */
#include "auth_core/auth_client.h"

#include <gtest/gtest.h>

#include "sign_in_test_env.h"

namespace corvane::cvcli::auth {
namespace {

TEST(AuthClient, ProviderSelectionFromTheEnvironment) {
  struct Case {
    std::optional<std::string> provider, endpoint, capability, descriptor;
    bool link;
    std::string error;  // empty: accepted
  };
  // 43 characters is an accepted length, while the last row's 42 is refused. The row that pads the
  // capability with spaces expects the bare 43 back, so trimming comes before use.
  const std::string cap43(43, 'c');
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, false, ""},
      {" LINK ", "pipe", cap43, {}, true, ""},
      {"Standalone", "pipe", cap43, "C:\\x\\cvcli_broker.json", false, ""},
      {"corvane-link", "pipe", " " + cap43 + " ", {}, true, ""},
      {"", {}, {}, {}, false, "不支持的 CVCLI_AUTH_PROVIDER："},
      {"  ", {}, {}, {}, false, "不支持的 CVCLI_AUTH_PROVIDER："},
      {"zuro", {}, {}, {}, false, "不支持的 CVCLI_AUTH_PROVIDER：zuro"},
      {"auto", {}, cap43, {}, false, "Corvane Zuro 托管认证缺少 endpoint"},
      {"auto", "pipe", {}, {}, false, "Corvane Zuro 托管认证缺少 capability"},
      {{}, "pipe", "   ", {}, false, "Corvane Zuro 托管认证缺少 capability"},
      {"link", "pipe", std::string(42, 'c'), {}, false, "Corvane Zuro Broker capability 长度不合法"},
  };
  for (const auto& c : cases) {
    testing::SignInTestEnv env;
    env.set("CVCLI_AUTH_PROVIDER", c.provider);
    env.set("CVCLI_LINK_BROKER_ENDPOINT", c.endpoint);
    env.set("CVCLI_LINK_BROKER_CAPABILITY", c.capability);
    env.set("CVCLI_LINK_BROKER_DESCRIPTOR", c.descriptor);
    auto provider = provider_from_env();
    if (!c.error.empty()) {
      ASSERT_FALSE(provider.ok()) << c.error;
      EXPECT_EQ(provider.error().code(), ErrorCode::CONFIG_INVALID);
      EXPECT_EQ(provider.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    // get_if yields null for another alternative, which is expected when the variable is unset and
    // for "Standalone", even though that row fills in the broker variables too.
    const auto* link = std::get_if<std::shared_ptr<LinkBrokerSettings>>(&*provider);
    EXPECT_EQ(link != nullptr, c.link) << c.provider.value_or("(unset)");
    if (link != nullptr) {
      EXPECT_EQ((*link)->snapshot().capability, cap43);
      EXPECT_EQ((*link)->snapshot().generation, 0u);
    }
  }
}

TEST(AuthClient, DescriptorPathOnlyWhenAbsolute) {
  testing::SignInTestEnv env;
  env.set("CVCLI_AUTH_PROVIDER", "link");
  env.set("CVCLI_LINK_BROKER_ENDPOINT", "pipe");
  env.set("CVCLI_LINK_BROKER_CAPABILITY", std::string(50, 'c'));
  env.set("CVCLI_LINK_BROKER_DESCRIPTOR", "cvcli_broker.json");
  // A relative descriptor path is not an error: the provider is still made, only without a
  // descriptor path.
  auto relative = provider_from_env();
  ASSERT_TRUE(relative.ok());
  // std::get throws if another alternative is held, so this line also requires the Link settings.
  EXPECT_FALSE(std::get<1>(*relative)->descriptor_path);
  env.set("CVCLI_LINK_BROKER_DESCRIPTOR",
          R"(C:\Users\tester\AppData\Roaming\ai.corvane.vpn\cvcli_broker.json)");
  auto absolute = provider_from_env();
  ASSERT_TRUE(absolute.ok());
  ASSERT_TRUE(std::get<1>(*absolute)->descriptor_path);
  EXPECT_EQ(std::get<1>(*absolute)->descriptor_path->filename(), "cvcli_broker.json");
}

TEST(AuthClient, BlankIssuerIsMissingConfiguration) {
  testing::SignInTestEnv env;
  Config config = Config::defaults();
  config.auth.issuer = " ";
  EXPECT_EQ(AuthClient::create(config).error().code(), ErrorCode::CONFIG_MISSING);
}

}  // namespace
}  // namespace corvane::cvcli::auth
