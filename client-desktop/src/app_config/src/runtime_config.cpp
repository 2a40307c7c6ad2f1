/*
 * Resolves each client setting from the process environment, falling back to values compiled in as
 * macros. The two reading rules share one helper that discards unset and malformed values, and
 * they differ only in how they treat a blank one. The public readers pair a key with its default
 * and pick a rule, so the provisioning URL, read under both, can come out differently for the same
 * variable.
 */
#include "app_config/runtime_config.h"

#include <optional>

#include "base/utf8.h"
#include "platform/environment.h"

namespace corvane::client {
namespace {

// The variable's value when it is set and valid Unicode.
std::optional<std::string> read_unicode_env(std::string_view key) {
  auto value = platform::get_env(key);
  // Unset and invalid UTF-8 both become nullopt, so callers cannot tell them apart; an empty
  // string still counts as a value.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

const BuiltInDefaults& built_in_defaults() {
  static const BuiltInDefaults defaults{
      CORVANE_DEFAULT_LOGTO_ENDPOINT,     CORVANE_DEFAULT_LOGTO_APP_ID,   CORVANE_DEFAULT_PROVISION_API,
      CORVANE_DEFAULT_TEST_PROVISION_API, CORVANE_DEFAULT_MANAGED_DOMAIN, CORVANE_DEFAULT_LLM_GATEWAY_URL,
  };
  return defaults;
}

std::string read_runtime_config_value(std::string_view key, std::string_view built_in_default) {
  auto value = read_unicode_env(key);
  // Tests presence, not content: a variable set to "" yields "", not the default.
  return value ? std::move(*value) : std::string(built_in_default);
}

std::string read_env_override(std::string_view key, std::string_view built_in_default) {
  auto value = read_unicode_env(key);
  // The trimmed text only decides blankness; " a " is returned with both spaces.
  if (!value || trim_unicode_whitespace(*value).empty()) return std::string(built_in_default);
  return std::move(*value);
}

OAuthConfig read_oauth_config() {
  const auto& defaults = built_in_defaults();
  OAuthConfig config;
  config.logto_endpoint = read_runtime_config_value(kLogtoEndpointKey, defaults.logto_endpoint);
  config.client_id = read_runtime_config_value(kLogtoAppIdKey, defaults.logto_app_id);
  config.redirect_uri = std::string(kOAuthRedirectUri);
  config.provision_api_url = read_runtime_config_value(kProvisionApiKey, defaults.provision_api_url);
  return config;
}

std::string default_provision_api_url() {
  return read_env_override(kProvisionApiKey, built_in_defaults().provision_api_url);
}

std::string default_managed_domain() {
  return read_env_override(kManagedDomainKey, built_in_defaults().managed_domain);
}

std::string llm_gateway_base_url() {
  return read_env_override(kLlmGatewayUrlKey, built_in_defaults().llm_gateway_url);
}

}  // namespace corvane::client
