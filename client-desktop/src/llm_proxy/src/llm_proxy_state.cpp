/*
 * Builds the shared proxy state and answers questions about it. Initialization picks the gateway
 * address, creates the HTTP client, and then moves the configuration, token cells and settings
 * into one shared object that the other functions work on. Status and error text sit behind a
 * lock, while the port, the epoch and the start flag are atomics. Hooks are installed separately
 * after construction, so readers cope with their absence.
 */
#include <algorithm>
#include <chrono>

#include "files/logging.h"
#include "llm_proxy/llm_proxy_state.h"
#include "net/url.h"
#include "platform/environment.h"

namespace corvane::client {
namespace {

// Matches six ASCII whitespace bytes; multi-byte spaces such as a UTF-8 no-break space are not
// trimmed.
bool is_unicode_space_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_unicode_space_byte(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && is_unicode_space_byte(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::int64_t unix_now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return seconds < 0 ? 0 : seconds;
}

// The variable wins only if it passes the checks below. An unset or blank one selects the built-in
// address without a warning, and a refused one does so with a warning. Trailing slashes go in both
// cases, so a path ending in "/api//" ends in "/api" and callers can append a path that starts
// with a slash.
std::string resolve_gateway_base_url(const std::optional<std::string>& variable, std::string_view built_in) {
  std::string chosen(built_in);
  if (variable && !trim_spaces(*variable).empty()) {
    const std::string candidate(trim_spaces(*variable));
    std::optional<std::string> refusal;
    auto parsed = net::parse_url(candidate);
    if (!parsed) {
      refusal = "invalid LLM gateway URL: " + parsed.error().message();
    } else if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
               !parsed->userinfo.empty() || parsed->query || parsed->fragment) {
      refusal = "LLM gateway URL must be an uncredentialed HTTP(S) URL";
    }
    if (refusal) {
      log_warn(kLlmProxyLogTarget, "invalid LLM gateway configuration; using the built-in gateway",
               {text_field("error", *refusal)});
    } else {
      chosen = candidate;
    }
  }
  return without_trailing_slashes(std::move(chosen));
}

Result<net::HttpClient> build_llm_http_client(const LlmProxyConfig& config) {
  net::ClientOptions options;
  options.connect_timeout = config.gateway_connect_timeout;
  // No overall bound: callers bound the wait for headers and the silence between body pieces.
  options.timeout = std::chrono::hours(24 * 365);
  // With no redirects followed, a 3xx answer comes back as it is and the request headers stay with
  // the host the caller chose.
  options.max_redirects = 0;
  options.proxy = net::ProxyMode::none;
  // Idle gateway connections are kept for the next request and closed after 15 s without use; the
  // per-host count of idle connections is bounded so a burst of streams leaves no crowd behind.
  options.pool = std::make_shared<net::ConnectionPool>(
      net::ConnectionPoolOptions{.idle_lifetime = std::chrono::seconds(15), .max_idle_per_host = 64});
  return net::HttpClient(options);
}

std::shared_ptr<LlmProxyState> init_llm_proxy_state(TokenCell primary_token, TokenCell model_token,
                                                    SettingsCell settings, LlmProxyConfig config) {
  auto state = std::make_shared<LlmProxyState>();
  state->gateway_base_url =
      resolve_gateway_base_url(platform::get_env(kLlmGatewayUrlVariable), config.built_in_gateway_url);
  // A client that cannot be built does not stop initialization: the variant then holds the error
  // text instead, and users of the client must test which of the two is present.
  if (auto client = build_llm_http_client(config)) {
    state->gateway_client = *client;
  } else {
    std::string text = "LLM HTTP client configuration failed: " + client.error().message();
    log_error(kLlmProxyLogTarget, "secure LLM HTTP client unavailable", {text_field("error", text)});
    state->gateway_client = std::move(text);
  }
  // Moved only here because the address and the client above are built from it.
  state->config = std::move(config);
  state->primary_token = std::move(primary_token);
  state->model_token = std::move(model_token);
  state->settings = std::move(settings);
  // The state owns its fetch; the fetch holds the state weakly.
  state->fetch_device_assertion = [weak = std::weak_ptr<LlmProxyState>(state)](std::string token,
                                                                               std::uint64_t epoch) {
    // The lock yields null once the state is gone, and that null is passed on to the fetch.
    return fetch_device_assertion_from_api(weak.lock(), std::move(token), epoch);
  };
  return state;
}

// The first installation wins: later hooks are dropped, and nothing is installed if the lock
// cannot be taken.
void install_llm_auth_hooks(LlmProxyState& state, LlmAuthHooks hooks) {
  auto guard = state.auth_hooks.lock();
  if (!guard || **guard) return;
  **guard = std::make_shared<const LlmAuthHooks>(std::move(hooks));
}

// The hook pointer is copied under the lock and called after the lock is released, so a hook may
// itself use this state's hook lock. Without a generation hook the assertion epoch stands in,
// which moves each time the assertion cache is cleared.
std::uint64_t llm_proxy_auth_generation(const LlmProxyState& state) {
  std::shared_ptr<const LlmAuthHooks> hooks;
  if (auto guard = state.auth_hooks.lock()) hooks = **guard;
  if (hooks && hooks->current_generation) return hooks->current_generation();
  return state.assertion_epoch.load(std::memory_order_acquire);
}

void record_llm_proxy_error(LlmProxyState& state, std::string_view text) {
  // Logged before the lock is tried, so the error is recorded even when the status cannot be
  // updated.
  log_error(kLlmProxyLogTarget, "LLM local proxy error", {text_field("error", text)});
  if (auto guard = state.status.lock()) {
    (*guard)->running = false;
    (*guard)->error = std::string(text);
  }
}

std::string llm_proxy_base_url(const LlmProxyState& state) {
  std::uint16_t port = state.bound_port.load(std::memory_order_acquire);
  // Port 0 means nothing is bound yet, so the configured port is shown: bound 0 with configured
  // 9000 gives 9000.
  if (port == 0) port = state.config.port;
  return "http://" + std::string(kLlmProxyListenHost) + ":" + std::to_string(port) + "/v1";
}

// Values are gathered under separate locks one after another, so they need not all come from the
// same instant. A status lock that cannot be taken is reported as not running, with a fixed error
// text.
LlmProxyStatus llm_proxy_status(LlmProxyState& state) {
  LlmProxyStatus status;
  if (auto guard = state.status.lock()) {
    status.running = (*guard)->running;
    status.error = (*guard)->error;
  } else {
    status.running = false;
    status.error = "状态锁不可用";
  }
  if (auto guard = state.local_capability.lock()) status.local_capability = **guard;
  // Initializing needs all three: not running, no capability in memory, and a start requested. A
  // proxy that stopped after its capability was loaded is therefore not shown as initializing.
  status.initializing = !status.running && status.local_capability.empty() &&
                        state.start_requested.load(std::memory_order_acquire);
  status.base_url = llm_proxy_base_url(state);
  if (state.mcp_launcher_path) status.mcp_launcher_path = state.mcp_launcher_path();
  return status;
}

}  // namespace corvane::client
