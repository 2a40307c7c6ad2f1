#include "auth_core/sign_out.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "auth_core/browser_sign_in.h"
#include "auth_core/sign_in_records.h"
#include "auth_core/sign_in_store.h"
#include "base/utf8.h"
#include "net/percent_encoding.h"
#include "net/url.h"

namespace corvane::cvcli::auth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A discovery document is a few kilobytes; the revocation reply is empty.
constexpr std::size_t kMaxReplyBytes = 256 * 1024;
// The longest OAuth error code shown in a problem text.
constexpr std::size_t kMaxErrorCodeBytes = 64;

// The stored refresh tokens, each once: auth.json's (with the credential store), then the current
// and the older credential entries.
std::vector<std::string> stored_refresh_tokens() {
  std::vector<std::string> tokens;
  const auto add = [&tokens](std::string_view token) {
    const std::string trimmed(trim_unicode_whitespace(token));
    if (!trimmed.empty() && std::find(tokens.begin(), tokens.end(), trimmed) == tokens.end())
      tokens.push_back(trimmed);
  };
  if (auto file = read_auth_file()) add(file->refresh_token);
  for (const std::string_view service : {kCredentialService, kLegacyCredentialService}) {
    if (auto stored = read_credential(service); stored && *stored) add(**stored);
  }
  return tokens;
}

// The revocation's bound: when it ends, and how long it was.
struct Budget {
  Clock::time_point deadline;
  milliseconds length;
};

// A request with the sign-in client's settings, bounded by what is left of the budget.
Result<net::HttpResponse> send_within(const AuthClient& client, const net::HttpRequest& request,
                                      const Budget& budget) {
  net::ClientOptions options = client.http().options();
  const auto left = std::chrono::duration_cast<milliseconds>(budget.deadline - Clock::now());
  if (left <= milliseconds(0)) return Error(fmt::format("已用完 {} ms 的吊销时限", budget.length.count()));
  options.timeout = std::min(options.timeout, left);
  options.connect_timeout = std::min(options.connect_timeout, options.timeout);
  options.max_response_bytes = kMaxReplyBytes;
  return net::HttpClient(options).send(request);
}

// The provider's revocation endpoint; none when the provider publishes no discovery document
// or names no endpoint there.
Result<std::optional<std::string>> revocation_endpoint(const AuthClient& client, const Budget& budget) {
  const std::string issuer = issuer_base(client.config().auth.issuer);
  net::HttpRequest request;
  request.url = issuer + "/.well-known/openid-configuration";
  request.headers.add("Accept", "application/json");
  auto reply = send_within(client, request, budget);
  if (!reply) return Error("无法读取身份提供方的发现文档：" + reply.error().message());
  if (reply->status < 200 || reply->status > 299) return std::optional<std::string>();
  return revocation_endpoint_in(reply->body, client.config().auth.issuer);
}

bool is_error_code_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxErrorCodeBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
         });
}

Status revoke(const AuthClient& client, const std::string& endpoint, const std::string& token,
              const Budget& budget) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.add("Accept", "application/json");
  request.body = net::form_urlencode_pairs({{"token", token},
                                            {"token_type_hint", "refresh_token"},
                                            {"client_id", client.config().auth.client_id}});
  auto reply = send_within(client, request, budget);
  if (!reply) return Error("吊销请求失败：" + reply.error().message());
  if (reply->status >= 200 && reply->status <= 299) return {};
  // Only the error code is shown: a description is the provider's free text.
  const auto error = parse_oauth_error(reply->body);
  if (error && is_error_code_text(error->error)) {
    return Error(fmt::format("吊销请求返回 {}（{}）", reply->status, error->error));
  }
  return Error(fmt::format("吊销请求返回 {}", reply->status));
}

}  // namespace

Result<std::optional<std::string>> revocation_endpoint_in(std::string_view document,
                                                          std::string_view configured_issuer) {
  const std::string issuer = issuer_base(configured_issuer);
  auto metadata = parse_provider_metadata(document);
  if (!metadata) return Error("身份提供方的发现文档不合法：" + metadata.error().message());
  // The document speaks for the configured provider only (OpenID Connect Discovery 1.0, 4.3).
  if (issuer_base(metadata->issuer) != issuer) return Error("发现文档的 issuer 与配置的 issuer 不一致");
  if (!metadata->revocation_endpoint) return std::optional<std::string>();
  auto endpoint = net::parse_http_url(*metadata->revocation_endpoint);
  const auto issuer_url = net::parse_http_url(issuer);
  // The token goes only over TLS, unless the provider itself is configured without it.
  if (!endpoint || !endpoint->userinfo.empty() ||
      (endpoint->scheme != "https" && !(issuer_url && issuer_url->scheme == "http"))) {
    return Error("发现文档的 revocation_endpoint 不合法");
  }
  return std::optional<std::string>(std::move(*metadata->revocation_endpoint));
}

namespace {

SignOutOutcome revoke_stored_tokens(const AuthClient& client, const SignOutTimings& timings) {
  const std::vector<std::string> tokens = stored_refresh_tokens();
  if (tokens.empty()) return {};
  const Budget budget{Clock::now() + timings.revocation_budget, timings.revocation_budget};
  auto endpoint = revocation_endpoint(client, budget);
  if (!endpoint) return {Revocation::failed, endpoint.error().message()};
  if (!*endpoint) return {};
  for (const std::string& token : tokens) {
    if (auto revoked = revoke(client, **endpoint, token, budget); !revoked) {
      return {Revocation::failed, revoked.error().message()};
    }
  }
  return {Revocation::revoked, {}};
}

}  // namespace

CliResult<SignOutOutcome> sign_out(const AuthClient& client, const SignOutTimings& timings) {
  SignOutOutcome outcome;
  if (!client.is_link()) outcome = revoke_stored_tokens(client, timings);
  CVCLI_TRY_STATUS(clear_local_sign_in(client));
  return outcome;
}

}  // namespace corvane::cvcli::auth
