// The link broker client: one request per pipe connection under fixed time limits, replies
// checked against their request, and a lost session repaired through the broker descriptor's
// bootstrap capability, within the provider's retry budget.
//
// Blocking calls: each exchange runs its pipe I/O on a private event loop on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth_core/auth_client.h"
#include "auth_core/broker_protocol.h"
#include "base/result.h"
#include "cli_core/cli_result.h"
#include "platform/named_pipe.h"

namespace corvane::cvcli::auth {

inline constexpr std::string_view kClientName = "cvcli";
inline constexpr std::string_view kClientVersion = "0.5.7";
// A token must be valid for longer than this.
inline constexpr std::chrono::seconds kTokenExpiryMargin{5};

// A service token and when it expires.
struct AccessToken {
  std::string access_token;
  std::optional<UtcInstant> expires_at;
};

// The descriptor file's text: a regular file (no link) of at most 1 MiB. Unreadable:
// AUTH_BROKER_UNAVAILABLE "无法读取 Broker descriptor：{e}"; a link, a folder or a larger file:
// AUTH_BROKER_PROTOCOL_ERROR "Corvane Zuro Broker descriptor 不合法".
CliResult<std::string> read_launcher_descriptor_text(const std::filesystem::path& path);

// The descriptor at `path`, checked: the file as above, protocol 1, a non-blank endpoint, a
// bootstrap capability of at least 43 bytes.
CliResult<LauncherDescriptor> read_launcher_descriptor(const std::filesystem::path& path);
// The token of a successful "get_access_token" reply: signed in, connected, the asked audience,
// a non-blank token valid for more than 5 seconds.
CliResult<AccessToken> validate_token_reply(const BrokerResponse& reply, std::string_view expected_audience,
                                            UtcInstant now = UtcInstant::now());
// The tool's error for a broker refusal; the broker's message is never shown.
CliError map_broker_error(const std::optional<BrokerError>& error);
// ASCII letters, digits, '-' and '_' of the code, at most 64 of them.
std::string sanitize_broker_code(std::string_view code);
// AUTH_BROKER_UNAVAILABLE "无法连接 Corvane Zuro Broker：" + the system's error.
CliError broker_connect_error(const Error& cause);

// The broker runs in the user's own session: a pipe served by a process of another account is not
// it, and nothing may be sent there (a capability least of all). Error 5 (access denied) then.
Status check_broker_server(const platform::PipeStream& pipe);

// One connection, one request, one reply (1 to 1048576 bytes).
CliResult<std::string> broker_exchange(const BrokerTimings& timings, std::string_view endpoint,
                                       std::string_view request);
// One operation with retries and reconnection; a reply whose version is 1, whose request id is
// the one sent and whose `success` is true.
CliResult<BrokerResponse> broker_request(LinkBrokerSettings& settings, std::string_view operation,
                                         const std::optional<std::string>& service,
                                         const std::optional<std::string>& audience);
// Replaces the session through the descriptor unless another caller already did since
// `observed_generation`.
CliStatus reconnect_broker_session(LinkBrokerSettings& settings, std::uint64_t observed_generation);
// A "get_access_token" operation and the check of its token.
CliResult<AccessToken> broker_access_token(LinkBrokerSettings& settings, std::string_view service,
                                           std::string_view audience);

}  // namespace corvane::cvcli::auth
