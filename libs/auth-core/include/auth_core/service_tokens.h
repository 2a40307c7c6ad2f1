// Access tokens for the gateways: a refresh-token grant at the identity provider (standalone) or
// a "get_access_token" request to the link broker. Nothing is cached: every call costs one
// exchange. Blocking; safe to call from several threads (standalone refreshes are serialised
// within the process and across processes).
//
// The OCR and speech-recognition clients call:
//   CVCLI_TRY(auto client, AuthClient::create(config));
//   CVCLI_TRY(AccessToken token, service_access_token(client, ServiceKind::ocr));
//   ... "Authorization: Bearer " + token.access_token ...
#pragma once

#include <cstdint>
#include <string_view>

#include "auth_core/auth_client.h"
#include "auth_core/broker_client.h"
#include "auth_core/sign_in_records.h"
#include "cli_core/cli_result.h"
#include "net/http_client.h"
#include "net/percent_encoding.h"

namespace corvane::cvcli::auth {

enum class ServiceKind { ocr, asr };

// "ocr" or "asr".
std::string_view service_name(ServiceKind kind);
// `auth.audience` for ocr, `services.asr.audience` for asr.
const std::string& service_audience(const Config& config, ServiceKind kind);

// The access token for one gateway.
CliResult<AccessToken> service_access_token(const AuthClient& client, ServiceKind kind);
// The access token for any audience (standalone: refresh grant narrowed to that resource).
CliResult<AccessToken> refresh_access_token(const AuthClient& client, std::string_view audience);

// POST `fields` as a form to "{issuer}/token"; a failure to get any reply is returned as the
// HTTP client's error.
Result<net::HttpResponse> post_token_request(const AuthClient& client, const net::QueryPairs& fields);
// A token endpoint reply: the `TokenResponse` of a 2xx reply, else `token_endpoint_error`.
CliResult<TokenResponse> read_token_endpoint_reply(const net::HttpResponse& reply, ErrorCode failure_code);

}  // namespace corvane::cvcli::auth
