// The building blocks of the browser sign-in (authorization code with PKCE, S256): the loopback
// callback listener, the verifier, state and challenge, the authorization URL, the wait for the
// browser's callback, the profile read from a token reply, and the token endpoint's error
// replies as `CliError`s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_core/sign_in_records.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"

namespace corvane::cvcli::auth {

// The completion page sent to the browser for the callback of this sign-in (117 bytes).
extern const std::string_view kCallbackCompletionPage;
// The reply to every other request on the callback port.
extern const std::string_view kCallbackNotFoundReply;

// Bounds of the callback wait. Tests shorten them; the defaults are the product's.
struct CallbackWaitTimings {
  // The whole wait for this sign-in's callback.
  std::chrono::milliseconds timeout{180'000};
  // How long one connection may take to send its request (and to take its answer); it holds
  // nothing else up meanwhile.
  std::chrono::milliseconds request_arrival{2'000};
};

// The part of a request that is read: enough for its request line, even behind large cookies.
inline constexpr std::size_t kCallbackRequestLimit = 4096;

// The bound loopback listener of one sign-in and its redirect URI.
class CallbackListener {
 public:
  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  std::uint16_t port() const;
  const std::string& redirect_uri() const { return redirect_uri_; }

  struct State;

 private:
  friend CliResult<CallbackListener> bind_callback_listener(const std::vector<std::uint16_t>& ports);
  friend CliResult<std::string> wait_for_callback(CallbackListener listener, std::string_view expected_state,
                                                  const CallbackWaitTimings& timings);
  CallbackListener(std::unique_ptr<State> state, std::string redirect_uri);
  std::unique_ptr<State> state_;
  std::string redirect_uri_;
};

// Binds 127.0.0.1 on the first port of the list that is free; redirect URI
// "http://localhost:{port}/callback". AUTH_LOGIN_FAILED when none can be bound.
CliResult<CallbackListener> bind_callback_listener(const std::vector<std::uint16_t>& ports);

// n characters drawn uniformly from A-Z, a-z, 0-9 by the secure random source.
std::string random_alphanumeric(std::size_t length);
// base64url (no padding) of SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view verifier);
// The configured scopes without the standard OpenID Connect ones, joined by spaces.
std::string api_scope_text(const std::vector<std::string>& scopes);
// The issuer without every trailing "/".
std::string issuer_base(std::string_view issuer);

// "{issuer}/auth?client_id=..&redirect_uri=..&response_type=code&scope=..&code_challenge=..
// &code_challenge_method=S256&state=..[&resource=..]*[&prompt=consent]". CONFIG_INVALID for an
// issuer that does not form a URL.
CliResult<std::string> build_authorize_url(const Config& config, std::string_view redirect_uri,
                                           std::string_view challenge, std::string_view state,
                                           bool force_consent);

// What one request head that arrived on the callback port means for the sign-in waiting for
// `expected_state`: nothing when it is not the browser's return with that state (its target does
// not form a URL, or its `state` is missing or another); otherwise the sign-in's outcome: the
// provider's `error`, else the `code`. Sets `carried_state` when the request named a state at all
// and leaves it as it was otherwise.
std::optional<CliResult<std::string>> decide_callback(std::string_view request,
                                                      std::string_view expected_state, bool& carried_state);

// Serves the listener (taken over and closed) until a request whose `state` is `expected_state`
// arrives, whatever its path, or `timings.timeout` passes. Any local program can connect to the
// port, so every connection is served at once and concurrently, each bounded by
// `request_arrival`; a request without this state (junk, another sign-in's callback, a target
// that is no URL) is answered 404 and changes nothing. The matching request gets the completion
// page and decides: its `error` fails the sign-in ("Logto 授权失败：{error}"), else its `code` is
// the result ("Logto 回调缺少授权码" without one). At the deadline: "Logto 回调 state 不匹配" when
// some request named another state, else "等待 Logto 登录超时".
CliResult<std::string> wait_for_callback(CallbackListener listener, std::string_view expected_state,
                                         const CallbackWaitTimings& timings = {});

// The user named by the claims of the reply's ID token (else its access token); nothing when the
// token's payload cannot be read.
std::optional<UserProfile> profile_from_token_response(const TokenResponse& reply);
// AUTH_LOGIN_FAILED unless the reply carries a non-empty refresh token.
CliStatus require_new_refresh_token(const TokenResponse& reply);
// The `CliError` for a token endpoint reply outside 200-299.
CliError token_endpoint_error(std::uint16_t status, std::string_view body, ErrorCode failure_code);

}  // namespace corvane::cvcli::auth
