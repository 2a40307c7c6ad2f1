/*
 * Builds the AuthClient that the other sign-in calls work with: the configuration is validated,
 * the provider is chosen from environment variables, and the HTTP time-outs are set. The provider
 * is either standalone or a shared LinkBrokerSettings, whose first session comes from the
 * environment and may be replaced later by a reconnect. Requests therefore work on a copy of the
 * session taken through snapshot().
 */
#include "auth_core/auth_client.h"

#include "base/redaction.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/machine.h"

namespace corvane::cvcli::auth {
namespace {

constexpr std::string_view kLaunchSuggestion = "请从 Corvane Zuro 启动 cvcli；不要手工持久化 Broker 参数";

// A Windows absolute path: a drive letter and a separator, a UNC or a device path. Host paths
// ("/...") stand for absolute ones on this platform.
bool is_absolute_descriptor_path(std::string_view text) {
  return platform::is_absolute_path_text(text);
}

}  // namespace

// The shared lock lets several requests copy at once. It excludes the writer in
// reconnect_broker_session, so a copy cannot mix the endpoint of one session with the capability
// of another.
LinkSession LinkBrokerSettings::snapshot() const {
  std::shared_lock lock(session_lock);
  return session;
}

// Unset, invalid UTF-8 and blank all read as nullopt, so callers need a single test.
std::optional<std::string> read_env_trimmed(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CliResult<AuthProvider> provider_from_env() {
  const auto raw = platform::get_env(kProviderVariable);
  std::string provider = "auto";
  // "  Link " reads as "link". An unset or non-UTF-8 value keeps "auto", but one of only white
  // space becomes empty and is refused below as unsupported.
  if (raw && is_valid_utf8(*raw)) provider = ascii_lowercase(trim_unicode_whitespace(*raw));
  auto endpoint = read_env_trimmed(kBrokerEndpointVariable);
  auto capability = read_env_trimmed(kBrokerCapabilityVariable);
  const auto descriptor = platform::get_env(kBrokerDescriptorVariable);

  if (provider == "standalone") return AuthProvider(StandaloneProvider{});
  if (provider == "auto") {
    // Standalone needs both values to be absent. With just one set, control falls through to the
    // checks below, so a half-configured launch is an error and not a silent switch to standalone.
    if (!endpoint && !capability) return AuthProvider(StandaloneProvider{});
  } else if (provider != "link" && provider != "corvane-link") {
    return CliError(ErrorCode::CONFIG_INVALID, "不支持的 CVCLI_AUTH_PROVIDER：" + provider,
                    "请使用 auto、standalone 或 link");
  }
  if (!endpoint) {
    return CliError(ErrorCode::CONFIG_INVALID, "Corvane Zuro 托管认证缺少 endpoint",
                    std::string(kLaunchSuggestion));
  }
  if (!capability) {
    return CliError(ErrorCode::CONFIG_INVALID, "Corvane Zuro 托管认证缺少 capability",
                    std::string(kLaunchSuggestion));
  }
  // Counted in bytes after trimming: 42 is refused, 43 passes.
  if (capability->size() < 43) {
    return CliError(ErrorCode::CONFIG_INVALID, "Corvane Zuro Broker capability 长度不合法",
                    "请由 Corvane Zuro 重新启动托管的 cvcli，勿手工设置 capability");
  }
  auto settings = std::make_shared<LinkBrokerSettings>();
  // A relative path is dropped without an error. The first session still works, but broker_request
  // cannot reconnect without a descriptor.
  if (descriptor && is_absolute_descriptor_path(*descriptor))
    settings->descriptor_path = platform::host_path(*descriptor);
  settings->session = LinkSession{std::move(*endpoint), std::move(*capability), 0};
  return AuthProvider(std::move(settings));
}

// Null means standalone. The pointer is borrowed: the provider's shared_ptr owns the settings.
LinkBrokerSettings* AuthClient::link() const {
  const auto* settings = std::get_if<std::shared_ptr<LinkBrokerSettings>>(&provider_);
  return settings == nullptr ? nullptr : settings->get();
}

CliResult<AuthClient> AuthClient::create(Config config) {
  CVCLI_TRY_STATUS(validate_auth_config(config));
  CVCLI_TRY(AuthProvider provider, provider_from_env());
  net::ClientOptions options;
  // Zero leaves both default time-outs of ClientOptions in place.
  if (config.network.timeout_seconds > 0) {
    // Larger values would overflow the clock's range; a day is as good as unbounded here.
    constexpr std::uint64_t kLongestTimeoutSeconds = 86'400;
    options.timeout = std::chrono::seconds(std::min(config.network.timeout_seconds, kLongestTimeoutSeconds));
    // Connecting may not outlast the whole request: a configured 2 seconds lowers a longer connect
    // limit to 2 seconds, while a shorter one stays.
    options.connect_timeout = std::min(options.connect_timeout, options.timeout);
  }
  return AuthClient(std::move(config), std::move(provider), net::HttpClient(options));
}

}  // namespace corvane::cvcli::auth
