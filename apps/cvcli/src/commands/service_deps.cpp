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
    auto shared = std::make_shared<const auth::AuthClient>(std::move(client));
    return AccessTokenSource([shared](GatewayService service) -> CliResult<std::string> {
      const auth::ServiceKind kind =
          service == GatewayService::ocr ? auth::ServiceKind::ocr : auth::ServiceKind::asr;
      CVCLI_TRY(auth::AccessToken token, auth::service_access_token(*shared, kind));
      return std::move(token.access_token);
    });
  };
}

// "<scheme>://<domain>[:<port>]"; anything else leaves the default endpoint.
uploader::CosEndpoint cos_endpoint() {
  uploader::CosEndpoint endpoint;
  auto text = platform::get_env_non_blank(kCosEndpointOverrideVariable);
  if (!text) return endpoint;
  const std::string_view value = *text;
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos) return endpoint;
  std::string_view host = value.substr(scheme_end + 3);
  uploader::CosEndpoint parsed;
  parsed.scheme = std::string(value.substr(0, scheme_end));
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::uint16_t port = 0;
    const std::string_view digits = host.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc())
      return endpoint;
    parsed.port = port;
    host = host.substr(0, colon);
  }
  parsed.domain = std::string(host);
  return parsed;
}

}  // namespace

ServiceClientDeps cli_service_deps() {
  ServiceClientDeps deps;
  deps.make_token_source = sign_in_tokens();
  deps.upload.cos_endpoint = cos_endpoint();
  return deps;
}

}  // namespace corvane::cvcli
