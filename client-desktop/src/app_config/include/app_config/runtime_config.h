// Values the desktop client needs before it can sign a user in or reach its services: each comes
// from a process environment variable, with a value built into the program for when the
// environment does not supply a usable one. They are read once during set-up; a later change of
// the environment has no effect until the next start. Nothing here logs or fails.
#pragma once

#include <string>
#include <string_view>

namespace corvane::client {

inline constexpr std::string_view kLogtoEndpointKey = "VITE_LOGTO_ENDPOINT";
inline constexpr std::string_view kLogtoAppIdKey = "VITE_LOGTO_APP_ID";
inline constexpr std::string_view kProvisionApiKey = "VITE_PROVISION_API";
inline constexpr std::string_view kManagedDomainKey = "VITE_MANAGED_DOMAIN";
inline constexpr std::string_view kLlmGatewayUrlKey = "VITE_LLM_GATEWAY_URL";

// The sign-in redirect URI, whatever the environment holds.
inline constexpr std::string_view kOAuthRedirectUri = "http://localhost:19823/callback";

// The values built into this build (set when the system is deployed; see the component's
// CMakeLists.txt).
struct BuiltInDefaults {
  std::string_view logto_endpoint;          // identity provider base URL
  std::string_view logto_app_id;            // public client identifier at the identity provider
  std::string_view provision_api_url;       // production provisioning API base URL
  std::string_view test_provision_api_url;  // test-environment provisioning API base URL
  std::string_view managed_domain;          // managed DNS domain
  std::string_view llm_gateway_url;         // model gateway base URL
};
const BuiltInDefaults& built_in_defaults();

// The as-set rule: the variable's value exactly as set (untrimmed, possibly empty); the default
// when the variable is not set or its value is not valid Unicode.
std::string read_runtime_config_value(std::string_view key, std::string_view built_in_default);

// The non-blank rule: like the as-set rule, but a value that is empty after removing Unicode
// white space from both ends also gives the default. A kept value is returned untrimmed.
std::string read_env_override(std::string_view key, std::string_view built_in_default);

// The sign-in configuration that set-up keeps in the application state.
struct OAuthConfig {
  std::string logto_endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::string provision_api_url;

  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

// Set-up's reading of the sign-in configuration: endpoint, client identifier and provisioning
// URL by the as-set rule, the fixed redirect URI.
OAuthConfig read_oauth_config();

// Defaults of the user's service settings, by the non-blank rule.
std::string default_provision_api_url();
std::string default_managed_domain();

// Upstream base URL of the local model proxy, by the non-blank rule (untrimmed; the proxy trims
// the value it takes).
std::string llm_gateway_base_url();

}  // namespace corvane::client
