/*
 * Turns the stored sign-in into access tokens for the OCR and ASR services. Each request takes one
 * of two routes: when the client carries link settings the broker supplies the token, otherwise
 * the stored refresh token is exchanged at the issuer's token endpoint. The exchange runs under
 * RefreshGuard from reading the token to saving its replacement, so refreshes that share the store
 * happen one after another.
 */
#include "auth_core/service_tokens.h"

#include "auth_core/browser_sign_in.h"
#include "auth_core/sign_in_store.h"
#include "net/percent_encoding.h"

namespace corvane::cvcli::auth {

std::string_view service_name(ServiceKind kind) {
  return kind == ServiceKind::ocr ? "ocr" : "asr";
}

// Returns a reference into config, so the result must not outlive it. OCR uses the audience of the
// main sign-in settings, while ASR has its own.
const std::string& service_audience(const Config& config, ServiceKind kind) {
  return kind == ServiceKind::ocr ? config.auth.audience : config.services.asr.audience;
}

Result<net::HttpResponse> post_token_request(const AuthClient& client, const net::QueryPairs& fields) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = issuer_base(client.config().auth.issuer) + "/token";
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.add("Accept", "application/json");
  request.body = net::form_urlencode_pairs(fields);
  return client.http().send(request);
}

// A 2xx reply can still fail here, when its body does not parse as a token response. That case and
// a non-2xx reply both carry the caller's failure_code.
CliResult<TokenResponse> read_token_endpoint_reply(const net::HttpResponse& reply, ErrorCode failure_code) {
  if (reply.status >= 200 && reply.status <= 299) {
    auto parsed = parse_token_response(reply.body);
    if (!parsed) {
      return CliError(failure_code, "解析 Logto token 响应失败：" + parsed.error().message(),
                      "请检查 Logto 是否返回标准 OIDC token 响应");
    }
    return std::move(*parsed);
  }
  return token_endpoint_error(static_cast<std::uint16_t>(reply.status), reply.body, failure_code);
}

namespace {

CliResult<AccessToken> standalone_refresh(const AuthClient& client, std::string_view audience) {
  // Signed out: fail before the lock, so that no lock file is left behind.
  CVCLI_TRY_STATUS(load_refresh_token());
  CVCLI_TRY(RefreshGuard guard, RefreshGuard::acquire());
  // Read again under the lock: another process may have rotated it meanwhile.
  CVCLI_TRY(const std::string refresh_token, load_refresh_token());
  net::QueryPairs fields = {
      {"grant_type", "refresh_token"},
      {"client_id", client.config().auth.client_id},
      {"refresh_token", refresh_token},
      {"resource", std::string(audience)},
  };
  if (std::string scope = api_scope_text(client.config().auth.scopes); !scope.empty()) {
    fields.emplace_back("scope", std::move(scope));
  }
  auto reply = post_token_request(client, fields);
  if (!reply) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "刷新 Token 请求失败：" + reply.error().message(),
                    "请检查网络后重试，或重新执行 cvcli auth login");
  }
  CVCLI_TRY(const TokenResponse tokens,
            read_token_endpoint_reply(*reply, ErrorCode::AUTH_TOKEN_REFRESH_FAILED));
  const auto profile = profile_from_token_response(tokens);
  // Saved before the access token is handed out, because a rotated refresh token that is not
  // stored would be lost. A reply without a refresh token writes nothing and the stored one stays
  // in use.
  CVCLI_TRY_STATUS(save_auth_file(tokens.refresh_token, profile, client.config().auth));
  if (profile) (void)write_profile(*profile);
  AccessToken token{tokens.access_token, std::nullopt};
  if (tokens.expires_in) {
    // With a clock of 1700000000 and expires_in of 3600, the expiry becomes 1700003600.
    UtcInstant expires = UtcInstant::now();
    // An expiry past the representable range is left unknown.
    if (!__builtin_add_overflow(expires.unix_seconds, *tokens.expires_in, &expires.unix_seconds)) {
      token.expires_at = expires;
    }
  }
  return token;
}

}  // namespace

CliResult<AccessToken> refresh_access_token(const AuthClient& client, std::string_view audience) {
  if (LinkBrokerSettings* link = client.link()) {
    // The broker also wants a resource name, so it is looked up by audience. The first match wins,
    // and an unlisted audience is sent as "unknown".
    std::string name = "unknown";
    for (const auto& resource : effective_auth_resources(client.config())) {
      if (resource.audience == audience) {
        name = resource.name;
        break;
      }
    }
    return broker_access_token(*link, name, audience);
  }
  return standalone_refresh(client, audience);
}

CliResult<AccessToken> service_access_token(const AuthClient& client, ServiceKind kind) {
  const std::string& audience = service_audience(client.config(), kind);
  if (LinkBrokerSettings* link = client.link())
    return broker_access_token(*link, service_name(kind), audience);
  return standalone_refresh(client, audience);
}

}  // namespace corvane::cvcli::auth
