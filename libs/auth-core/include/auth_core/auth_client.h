// cvcli's sign-in client: the effective configuration, the sign-in provider chosen from the
// environment, and the HTTP client for the identity provider.
//
// Providers: `Standalone` (the tool's own browser sign-in and stored refresh token) or link
// (tokens from the desktop client's broker over its pipe, with the session capability the link
// bridge handed over). Every command builds a fresh client, so the environment is read each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "net/http_client.h"

namespace corvane::cvcli::auth {

inline constexpr std::string_view kProviderVariable = "CVCLI_AUTH_PROVIDER";
inline constexpr std::string_view kBrokerEndpointVariable = "CVCLI_LINK_BROKER_ENDPOINT";
inline constexpr std::string_view kBrokerCapabilityVariable = "CVCLI_LINK_BROKER_CAPABILITY";
inline constexpr std::string_view kBrokerDescriptorVariable = "CVCLI_LINK_BROKER_DESCRIPTOR";

// The bounds of one broker request. Tests shorten them; the defaults are the product's.
struct BrokerTimings {
  std::chrono::milliseconds retry_budget{12'000};
  std::chrono::milliseconds first_pause{250};
  std::chrono::milliseconds max_pause{2'000};
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds transfer_timeout{25'000};
  std::chrono::milliseconds busy_wait{50};
};

// The broker endpoint and session capability in use.
struct LinkSession {
  std::string endpoint;
  std::string capability;
  std::uint64_t generation = 0;
};

// The link provider. Shared by every copy of one client: a reconnect serves them all.
struct LinkBrokerSettings {
  std::optional<std::filesystem::path> descriptor_path;  // only to reconnect
  BrokerTimings timings;
  mutable std::shared_mutex session_lock;  // guards `session`
  LinkSession session;
  mutable std::mutex reconnect_lock;  // serialises reconnects; taken before session_lock

  LinkSession snapshot() const;
};

struct StandaloneProvider {};
using AuthProvider = std::variant<StandaloneProvider, std::shared_ptr<LinkBrokerSettings>>;

// The variable with Unicode white space trimmed; nothing when missing, not UTF-8 or blank.
std::optional<std::string> read_env_trimmed(std::string_view name);

// Chooses the provider from CVCLI_AUTH_PROVIDER ("auto" when unset: link when a broker endpoint
// or capability is set) and the broker variables. Errors: CONFIG_INVALID.
CliResult<AuthProvider> provider_from_env();

class AuthClient {
 public:
  // Validates the sign-in settings (CONFIG_MISSING), selects the provider, builds the HTTP
  // client with the configured time-out.
  static CliResult<AuthClient> create(Config config);

  const Config& config() const noexcept { return config_; }
  const AuthProvider& provider() const noexcept { return provider_; }
  const net::HttpClient& http() const noexcept { return http_; }
  bool is_link() const noexcept {
    return std::holds_alternative<std::shared_ptr<LinkBrokerSettings>>(provider_);
  }
  // The link settings, or null under the standalone provider.
  LinkBrokerSettings* link() const;

 private:
  AuthClient(Config config, AuthProvider provider, net::HttpClient http)
      : config_(std::move(config)), provider_(std::move(provider)), http_(std::move(http)) {}

  Config config_;
  AuthProvider provider_;
  net::HttpClient http_;
};

}  // namespace corvane::cvcli::auth
