// The local model proxy's shared state and its service: the loopback listener that local AI
// tools call, the gateway it forwards to, and the status the web interface reads.
//
// One `LlmProxyState` exists per process, created at set-up before `AppState` (which holds it)
// and shared by reference counting with the lifecycle task, every request and the probe.
// Locks: the capability lock and the status lock are never held together and only while a value
// is copied; the assertion cache lock may take the primary token slot's lock inside it, never the
// other way round. No lock is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/app_settings.h"
#include "app/app_state.h"
#include "app/client_events.h"
#include "app/gate.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "llm_proxy/proxy_error.h"
#include "net/http_client.h"

namespace corvane::client {

inline constexpr std::string_view kLlmProxyLogTarget = "corvane_vpn_client_lib::llm_proxy";
inline constexpr std::string_view kLlmProxyListenHost = "127.0.0.1";
inline constexpr std::uint16_t kLlmProxyPort = 17631;
inline constexpr std::string_view kLlmProxyServiceName = "corvane-link-llm-proxy";
inline constexpr std::string_view kLlmGatewayUrlVariable = "VITE_LLM_GATEWAY_URL";
// The group's model gateway on the overlay network.
inline constexpr std::string_view kBuiltInLlmGatewayUrl = "http://llm-gateway.corvane.internal";

// Every duration and limit of the proxy, with the product's values; tests shorten them.
struct LlmProxyConfig {
  std::uint16_t port = kLlmProxyPort;
  std::string built_in_gateway_url = std::string(kBuiltInLlmGatewayUrl);
  std::chrono::milliseconds gateway_connect_timeout{10'000};
  std::chrono::milliseconds header_timeout{180'000};
  std::chrono::milliseconds stream_idle_timeout{600'000};
  std::size_t max_request_body = 64u * 1024 * 1024;
  // The listener's bounds: the wait for a request's head (an idle keep-alive connection's too), the
  // wait for its body once the head has come (tools may take long to send a large one), and the
  // open connections (at the cap the oldest one still waiting for its head makes room).
  std::chrono::milliseconds request_head_timeout{10'000};
  std::chrono::milliseconds request_body_timeout{600'000};
  std::size_t max_connections = 4096;
  std::chrono::milliseconds capability_slow_after{5'000};
  std::chrono::milliseconds bind_retry_base{250};
  std::uint32_t bind_give_up_after = 60;
  std::chrono::milliseconds restart_delay{1'000};
  std::chrono::milliseconds recovery_lock_wait{35'000};
  std::chrono::seconds recovery_spacing{5};
  std::chrono::milliseconds probe_timeout{20'000};
  std::chrono::milliseconds probe_idle_timeout{5'000};
  std::size_t probe_body_limit = 1048576;
  std::int64_t assertion_reuse_margin_seconds = 30;
  std::chrono::milliseconds assertion_attempt_timeout{30'000};
  std::chrono::milliseconds assertion_retry_delay{250};
  std::chrono::milliseconds assertion_idle_timeout{5'000};
  std::size_t assertion_body_limit = 65536;
};

// The callbacks the set-up installs once: the application's auth generation and a request for a
// fresh model token through the web interface (success or the failure's text).
struct LlmAuthHooks {
  std::function<std::uint64_t()> current_generation;
  std::function<boost::asio::awaitable<Status>()> request_token_refresh;
};

// The provisioning API's answer to a device-assertion request.
struct DeviceAssertionAnswer {
  std::string assertion;
  std::int64_t expires_at = 0;
};

// Fetches a device assertion for the primary access token from the provisioning API (machine id,
// settings, the request with its one retry, the status mapping and the bounded body reading);
// `epoch` is the assertion epoch the caller noted, checked before the retry. The state's own
// fetch (`fetch_device_assertion_from_api`) is installed at creation; tests may replace it. The
// cache, the single flight, the validity check and the session checks around it are the
// caller's.
using DeviceAssertionFetcher =
    std::function<boost::asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>>(
        std::string primary_token, std::uint64_t epoch)>;

struct LlmProxyStatusRecord {
  bool running = false;
  std::optional<std::string> error;
};

struct AssertionCacheEntry {
  std::string token;
  std::string assertion;
  std::int64_t expires_at = 0;
};

struct LlmProxyState {
  LlmProxyConfig config;
  std::string gateway_base_url;
  // The shared gateway client, or the text of its failed build.
  std::variant<net::HttpClient, std::string> gateway_client;
  TokenCell primary_token;
  TokenCell model_token;
  SettingsCell settings;
  PoisonableMutex<std::string> local_capability;
  PoisonableMutex<LlmProxyStatusRecord> status;
  std::atomic<std::uint64_t> assertion_epoch{0};
  PoisonableMutex<std::optional<AssertionCacheEntry>> assertion_cache;
  std::shared_ptr<Gate> assertion_fetch_lock = Gate::create();
  DeviceAssertionFetcher fetch_device_assertion;
  std::shared_ptr<Gate> token_recovery_lock = Gate::create();
  PoisonableMutex<std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>>
      last_recovery;
  mutable PoisonableMutex<std::shared_ptr<const LlmAuthHooks>> auth_hooks;
  std::atomic<bool> start_requested{false};
  // The port the listener is bound to (0 before the first bind).
  std::atomic<std::uint16_t> bound_port{0};
  // Where the link bridge program lies; nothing when it cannot be located.
  std::function<std::optional<std::string>()> mcp_launcher_path;
  // Appends a listener failure to the failure history (category "llm-listener"); blocking.
  std::function<Status(const std::string&)> record_listener_failure;
  // The serving listener (a net::HttpServer), kept until it is replaced after a restart.
  PoisonableMutex<std::shared_ptr<void>> listener;
  // Set by stop_llm_proxy_listener: a listener stopped on purpose is not restarted.
  std::atomic<bool> listener_stop_requested{false};
};

// Gateway base URL from the variable's value (nothing when unset): the trimmed value when it is
// an http(s) URL with a host and without user information, query or fragment, else the built-in
// URL (with a warning unless the value was blank); trailing "/" removed.
std::string resolve_gateway_base_url(const std::optional<std::string>& variable, std::string_view built_in);

// The gateway client: 10 s to connect, redirects never followed, no overall time-out.
Result<net::HttpClient> build_llm_http_client(const LlmProxyConfig& config);

std::shared_ptr<LlmProxyState> init_llm_proxy_state(TokenCell primary_token, TokenCell model_token,
                                                    SettingsCell settings, LlmProxyConfig config = {});

// Stores the hooks unless some are already stored.
void install_llm_auth_hooks(LlmProxyState& state, LlmAuthHooks hooks);
// The hook's generation, or the assertion epoch while no hooks are installed.
std::uint64_t llm_proxy_auth_generation(const LlmProxyState& state);

// Starts the lifecycle task on the shared runtime unless a start is already requested.
void start_llm_proxy_once(const std::shared_ptr<LlmProxyState>& state);

// Stops the listener for good (tests and benchmarks; the product's listener lives as long as the
// process). A listener that stops otherwise is restarted after `restart_delay`.
void stop_llm_proxy_listener(LlmProxyState& state);

// Logs "LLM local proxy error" and marks the service stopped with the text.
void record_llm_proxy_error(LlmProxyState& state, std::string_view text);

struct LlmProxyStatus {
  bool running = false;
  bool initializing = false;
  std::string base_url;
  std::string local_capability;
  std::optional<std::string> mcp_launcher_path;
  std::optional<std::string> error;
};
LlmProxyStatus llm_proxy_status(LlmProxyState& state);
// "http://127.0.0.1:PORT/v1".
std::string llm_proxy_base_url(const LlmProxyState& state);

// --- Local capability --------------------------------------------------------------------------
inline constexpr std::string_view kLocalCapabilityFileName = "llm_local_capability";
inline constexpr std::string_view kLocalCapabilityMutexName = "Local\\ai.corvane.vpn.llm-capability-v1";
inline constexpr std::chrono::milliseconds kLocalCapabilityLockWait{10'000};

bool is_valid_local_capability(std::string_view text);
// "cvlink_" followed by two version-4 UUIDs in their 32-digit form.
std::string new_local_capability_text();
// Reads the file, retried after 50 ms and 100 ms on failure.
Result<std::optional<std::string>> read_local_capability_file();
// Blocking: the named lock (up to 10 s) and the disk.
Result<std::string> load_or_create_local_capability();
// Blocking like the previous one when no valid capability is held in memory.
Result<std::string> current_local_capability(LlmProxyState& state);

// --- Model token -------------------------------------------------------------------------------
// A copy of the held token when it is not blank and unexpired, else the caller's error (401);
// an unusable slot gives LLM_CLIENT_STATE_INVALID (503).
std::variant<std::string, LlmProxyError> read_token_slot(const TokenCell& slot, std::string_view code,
                                                         std::string_view message);
// Asks the web interface once for a fresh model token (at most one at a time, and not again for
// the same generation within the spacing), then checks that usable tokens are held.
boost::asio::awaitable<std::optional<LlmProxyError>> recover_model_token(
    std::shared_ptr<LlmProxyState> state, std::uint64_t generation,
    std::optional<std::string> rejected_token);

// The web interface's token request of a recovery: request id "llm-refresh-" and a new UUID,
// service "llm-recovery", empty audience, no rejected-token digest.
TokenRequestEvent llm_recovery_token_request(std::uint64_t auth_generation);

// --- Device assertion --------------------------------------------------------------------------
bool is_assertion_context_current(LlmProxyState& state, std::uint64_t epoch, std::string_view token);
std::variant<std::optional<std::string>, LlmProxyError> cached_device_assertion(LlmProxyState& state,
                                                                                std::string_view token);
boost::asio::awaitable<std::variant<std::string, LlmProxyError>> acquire_device_assertion(
    std::shared_ptr<LlmProxyState> state);
// The request to the provisioning API's "/api/v1/llm/device-assertion" with the machine id, the
// primary token as bearer and the state's gateway client; one retry after a failed send or a
// 408/5xx answer while the session is unchanged; the status mapped to the proxy's errors and the
// answer read within its bounds. Does not check the answer's validity.
boost::asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>> fetch_device_assertion_from_api(
    std::shared_ptr<LlmProxyState> state, std::string primary_token, std::uint64_t epoch);
// The body of the provisioning API's answer: {"assertion": string, "expires_at": signed 64-bit
// integer}, one strict JSON document; other members are ignored.
Result<DeviceAssertionAnswer> decode_device_assertion_answer(std::string_view body);
// Forgets the assertion and raises the epoch. Takes only the cache lock.
void clear_device_assertion_cache(LlmProxyState& state);

// Unix seconds of the system clock (0 before 1970).
std::int64_t unix_now_seconds();

}  // namespace corvane::client
