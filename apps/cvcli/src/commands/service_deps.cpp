/*
 * Assembles what the service clients need: a source of access tokens and the upload endpoint.
 * Token work is deferred, as the deps hold a factory that builds the sign-in client only when
 * called with a configuration. The endpoint can be overridden by an environment variable, but only
 * a localhost address changes it.
 */
#include "commands/service_deps.h"

#include <charconv>
#include <memory>

#include "auth_core/auth_client.h"
#include "auth_core/service_tokens.h"
#include "platform/environment.h"

namespace corvane::cvcli {
namespace {

AccessTokenSourceFactory sign_in_tokens() {
  return [](const Config& config) -> CliResult<AccessTokenSource> {
    CVCLI_TRY(auth::AuthClient client, auth::AuthClient::create(config));
    // The client is shared by the returned source and its copies, and lives as long as the last of
    // them.
    auto shared = std::make_shared<const auth::AuthClient>(std::move(client));
    return AccessTokenSource([shared](GatewayService service) -> CliResult<std::string> {
      const auth::ServiceKind kind =
          service == GatewayService::ocr ? auth::ServiceKind::ocr : auth::ServiceKind::asr;
      CVCLI_TRY(auth::AccessToken token, auth::service_access_token(*shared, kind));
      return std::move(token.access_token);
    });
  };
}

}  // namespace

// Accepts only http or https, the host localhost and an optional port. With http and
// localhost:9000, 4 + 3 characters are removed, port 9000 is split off and localhost remains. A
// path, another host, or a port that is empty, 0 or above 65535, such as 70000, gives the default
// endpoint.
uploader::CosEndpoint cos_endpoint_for(std::optional<std::string_view> override_text) {
  uploader::CosEndpoint endpoint;
  if (!override_text) return endpoint;
  std::string_view value = *override_text;
  uploader::CosEndpoint parsed;
  if (value.starts_with("http://")) {
    parsed.scheme = "http";
  } else if (value.starts_with("https://")) {
    parsed.scheme = "https";
  } else {
    return endpoint;
  }
  value.remove_prefix(parsed.scheme.size() + 3);
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    std::uint16_t port = 0;
    const std::string_view digits = value.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return endpoint;
    parsed.port = port;
    value = value.substr(0, colon);
  }
  if (value != "localhost") return endpoint;
  parsed.domain = "localhost";
  return parsed;
}

ServiceClientDeps cli_service_deps() {
  ServiceClientDeps deps;
  deps.make_token_source = sign_in_tokens();
  // Kept in a local because cos_endpoint_for gets only a view of the text.
  const auto override_text = platform::get_env_non_blank(kCosEndpointOverrideVariable);
  deps.upload.cos_endpoint =
      cos_endpoint_for(override_text ? std::optional<std::string_view>(*override_text) : std::nullopt);
  return deps;
}

}  // namespace corvane::cvcli
