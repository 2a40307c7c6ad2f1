/*
 * Supplies the steps of an OAuth authorization-code sign-in with PKCE: a loopback listener, random
 * values, the authorize URL, the wait for the browser's redirect and the reading of token replies.
 * The listener has to be bound first, because its port is part of the redirect URI that goes into
 * the URL. The state sent in that URL is what decide_callback later compares with the incoming
 * request. Only the challenge derived from the verifier goes into the URL; the verifier itself is
 * kept for the token request.
 */
#include "auth_core/browser_sign_in.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "base/base64url.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/utf8.h"
#include "net/loopback_request_listener.h"
#include "net/percent_encoding.h"
#include "net/url.h"

namespace corvane::cvcli::auth {

// No Content-Length is given, so the closing of the connection marks the end of the body.
const std::string_view kCallbackCompletionPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "登录完成，可以关闭此窗口。";

// Content-Length counts the bytes of "Not Found" (3 + 1 + 5 = 9) and has to change with that text.
const std::string_view kCallbackNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nNot Found";

namespace {

constexpr std::string_view kRetryLogin = "请重新执行 cvcli auth login";

CliError login_failed(std::string message, std::string_view suggestion = kRetryLogin) {
  return CliError(ErrorCode::AUTH_LOGIN_FAILED, std::move(message), std::string(suggestion));
}

// The request target of an HTTP request line: the second item between runs of white space.
std::string request_target(std::string_view request) {
  // The items below are views into this copy, so it has to live until the result is built. "GET
  // /callback?code=a HTTP/1.1" gives three items and returns "/callback?code=a"; a line holding
  // only "GET" returns "/".
  std::string text = to_valid_utf8(request);
  std::string_view line = text;
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> items;
  std::size_t offset = 0;
  std::size_t item_start = std::string_view::npos;
  while (offset < line.size()) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(line, offset, code_point);
    // A length of zero would leave the offset where it is and the loop would never end, so such a
    // byte is stepped over as one.
    if (length == 0) length = 1;
    const bool blank = is_unicode_whitespace(code_point);
    if (blank && item_start != std::string_view::npos) {
      items.push_back(line.substr(item_start, offset - item_start));
      item_start = std::string_view::npos;
    } else if (!blank && item_start == std::string_view::npos) {
      item_start = offset;
    }
    offset += length;
  }
  // The last item has no blank after it to close it.
  if (item_start != std::string_view::npos) items.push_back(line.substr(item_start));
  return items.size() < 2 ? std::string("/") : std::string(items[1]);
}

}  // namespace

// Gives nothing when the request is not the awaited callback and waiting should go on, an error
// when the sign-in has failed, or the authorization code. The state is compared before `error` is
// looked at, so a request without the expected state cannot end the sign-in either way.
std::optional<CliResult<std::string>> decide_callback(std::string_view request,
                                                      std::string_view expected_state, bool& carried_state) {
  // The request line normally carries only a path and query, so a scheme and host are put in front
  // to make a full URL for the parser.
  auto url = net::parse_url("http://localhost" + request_target(request));
  if (!url) return std::nullopt;
  std::map<std::string, std::string, std::less<>> params;
  if (url->query) {
    if (auto pairs = net::parse_form_urlencoded(*url->query)) {
      // A repeated name keeps its last value: `code=a&code=b` yields b.
      for (auto& [name, value] : *pairs) params[name] = std::move(value);
    }
  }
  const auto state = params.find("state");
  // Once true it stays true, so a later request without a state, such as one for an icon, does not
  // erase the fact that one was seen.
  carried_state = carried_state || state != params.end();
  if (state == params.end() || state->second != expected_state) return std::nullopt;
  if (const auto error = params.find("error"); error != params.end()) {
    return CliResult<std::string>(login_failed("Logto 授权失败：" + error->second));
  }
  const auto code = params.find("code");
  if (code == params.end()) return CliResult<std::string>(login_failed("Logto 回调缺少授权码"));
  return CliResult<std::string>(code->second);
}

struct CallbackListener::State {
  std::shared_ptr<net::LoopbackRequestListener> listener;
};

CallbackListener::CallbackListener(std::unique_ptr<State> state, std::string redirect_uri)
    : state_(std::move(state)), redirect_uri_(std::move(redirect_uri)) {}
// The moves and the destructor are defaulted here, after State is defined, because destroying the
// unique_ptr to it needs the complete type.
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

// Must not be called on a moved-from listener, whose state_ is empty.
std::uint16_t CallbackListener::port() const {
  return state_->listener->port();
}

// Tries the ports in the order given and keeps the first that binds. A port that fails is passed
// over without a report; only when none binds, or the list is empty, does the caller get an error.
CliResult<CallbackListener> bind_callback_listener(const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t port : ports) {
    auto bound = net::LoopbackRequestListener::bind({port});
    if (!bound) continue;
    auto state = std::make_unique<CallbackListener::State>();
    state->listener = std::move(*bound);
    return CallbackListener(std::move(state), fmt::format("http://localhost:{}/callback", port));
  }
  return login_failed("没有可用的本地回调端口", "请确认 19826、19827、19828 未被占用，或调整配置");
}

// Draws random bytes 64 at a time and maps each accepted one to a character by remainder: 0 and 62
// both give 'A', and 247 gives index 61, '9'. A length of zero returns an empty string without
// drawing.
std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character is equally likely.
  constexpr std::uint8_t kLimit = 248;
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> pool{};
  while (out.size() < length) {
    fill_random(pool);
    for (const std::uint8_t byte : pool) {
      if (byte >= kLimit) continue;
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

// Encodes the raw digest bytes, not their hexadecimal text, as the S256 method named in
// build_authorize_url demands.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Drops the standard OpenID scopes and joins the rest with spaces in their given order, so
// "openid", "orders", "email", "items" becomes "orders items". The result is empty when only
// standard scopes are listed.
std::string api_scope_text(const std::vector<std::string>& scopes) {
  static constexpr std::array<std::string_view, 6> kStandard = {"openid", "profile", "email",
                                                                "phone",  "address", "offline_access"};
  std::string text;
  for (const auto& scope : scopes) {
    if (std::find(kStandard.begin(), kStandard.end(), scope) != kStandard.end()) continue;
    if (!text.empty()) text.push_back(' ');
    text += scope;
  }
  return text;
}

// Removes every trailing slash, so that appending "/auth" does not produce a double one.
std::string issuer_base(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer);
}

CliResult<std::string> build_authorize_url(const Config& config, std::string_view redirect_uri,
                                           std::string_view challenge, std::string_view state,
                                           bool force_consent) {
  auto url = net::parse_url(issuer_base(config.auth.issuer) + "/auth");
  if (!url) {
    return CliError(ErrorCode::CONFIG_INVALID, "Logto issuer 不合法：" + url.error().message(),
                    "请检查 auth.issuer 配置");
  }
  std::string scope;
  for (const auto& item : config.auth.scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += item;
  }
  net::QueryPairs pairs = {
      {"client_id", config.auth.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", scope},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
  };
  // The same `resource` key is added once per audience, which is why the pairs are a list and not
  // a map.
  for (const auto& resource : effective_auth_resources(config))
    pairs.emplace_back("resource", resource.audience);
  if (force_consent) pairs.emplace_back("prompt", "consent");
  url->append_query_pairs(pairs);
  return url->to_string();
}

// Blocks until a callback is decided or the deadline passes. The listener is taken by value, so
// this function's hold on it ends when it returns.
CliResult<std::string> wait_for_callback(CallbackListener listener, std::string_view expected_state,
                                         const CallbackWaitTimings& timings) {
  net::LoopbackRequestListener& served = *listener.state_->listener;
  net::RequestListenerLimits limits;
  limits.head_timeout = timings.request_arrival;
  limits.answer_timeout = timings.request_arrival;
  limits.write_timeout = timings.request_arrival;
  limits.max_head_bytes = kCallbackRequestLimit;
  std::optional<CliResult<std::string>> outcome;
  bool carried_state = false;
  // Requests arrive on this thread, one at a time; each is answered at once.
  served.serve(
      [&](net::RequestHead head, net::RequestReply reply) {
        // The request line is what counts; a head cut at the limit still carries it.
        auto decided = decide_callback(head.bytes, expected_state, carried_state);
        // A request that decides nothing gets a 404 and the wait goes on. The same reply meets any
        // request arriving after the outcome is set, so the first decision stands.
        if (!decided || outcome) return reply.send(std::string(kCallbackNotFoundReply));
        // The answer is handed over before stop() is called, so the deciding request gets its
        // reply ahead of the shutdown.
        reply.send(std::string(kCallbackCompletionPage));
        outcome = std::move(*decided);
        served.stop();
      },
      limits, std::string(kCallbackNotFoundReply), std::chrono::steady_clock::now() + timings.timeout);
  if (outcome) return std::move(*outcome);
  // A wrong state does not end the wait, so a mismatch is reported only once the time is up and
  // nothing else has decided the sign-in.
  if (carried_state) return login_failed("Logto 回调 state 不匹配");
  return login_failed("等待 Logto 登录超时");
}

// Takes the ID token if there is one, otherwise the access token, and decodes the part between its
// first two dots: "h.p.s" gives "p". A token without a dot, or one that cannot be decoded, gives
// no profile rather than an error.
std::optional<UserProfile> profile_from_token_response(const TokenResponse& reply) {
  const std::string& token = reply.id_token ? *reply.id_token : reply.access_token;
  const auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  std::string_view payload = std::string_view(token).substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = parse_jwt_claims(*bytes);
  if (!claims) return std::nullopt;
  UserProfile profile;
  profile.user_id = claims->sub.value_or("unknown");
  // The username stands in for a missing name, and the field stays empty when both are missing.
  profile.name = claims->name ? claims->name : claims->username;
  profile.email = claims->email;
  return profile;
}

// A missing refresh token and an empty one are refused alike; an empty status means success.
CliStatus require_new_refresh_token(const TokenResponse& reply) {
  if (reply.refresh_token && !reply.refresh_token->empty()) return {};
  return login_failed("Logto 登录完成但没有签发新的 refresh token",
                      "请执行 cvcli auth login --force-consent 重新授权");
}

// Picks the error by what the body holds. If it is no OAuth error, only the HTTP status is
// reported.
CliError token_endpoint_error(std::uint16_t status, std::string_view body, ErrorCode failure_code) {
  auto error = parse_oauth_error(body);
  if (!error) {
    return CliError(failure_code, fmt::format("Logto token endpoint 返回 {}", status),
                    "请检查 Logto 应用配置和服务状态，或重新执行 cvcli auth login");
  }
  // During a refresh, `invalid_grant` means that the stored token no longer works, so it gets its
  // own code. The same answer during a login keeps the caller's failure code.
  if (failure_code == ErrorCode::AUTH_TOKEN_REFRESH_FAILED && error->error == "invalid_grant") {
    return CliError(
        ErrorCode::AUTH_TOKEN_EXPIRED,
        fmt::format("保存的 Logto refresh token 已失效（{}）", error->code.value_or("invalid_grant")),
        "请执行 cvcli auth login --force-consent 重新授权");
  }
  return CliError(
      failure_code,
      fmt::format("Logto token endpoint 返回 {}：{}（{}）", status, error->code.value_or("oauth_error"),
                  error->error_description.value_or(error->error)),
      "请根据 Logto OAuth 错误检查应用配置，或重新执行 cvcli auth login");
}

}  // namespace corvane::cvcli::auth
