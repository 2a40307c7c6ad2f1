// `auth logout` of the standalone sign-in: each stored refresh token is revoked at the identity
// provider when the provider's discovery document ("{issuer}/.well-known/openid-configuration")
// names a `revocation_endpoint` (RFC 7009: a form POST of `token`, `token_type_hint` =
// refresh_token and the client's `client_id`), then the local sign-in is cleared as
// clear_local_sign_in does. Discovery and revocation share one bound; a revocation that fails,
// is refused or runs out of time never holds up the local sign-out. No text here holds a token.
// Blocking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth_core/auth_client.h"
#include "cli_core/cli_result.h"

namespace corvane::cvcli::auth {

// The bounds of the revocation. Tests shorten them; the defaults are the product's.
struct SignOutTimings {
  // Discovery and revocation requests together; each request also keeps the client's own
  // time-outs.
  std::chrono::milliseconds revocation_budget{5'000};
};

enum class Revocation {
  revoked,      // the provider accepted the revocation of every stored token
  not_offered,  // nothing was stored, or the provider names no revocation endpoint
  failed,       // `SignOutOutcome::problem` says why
};

struct SignOutOutcome {
  Revocation revocation = Revocation::not_offered;
  std::string problem;  // only for `failed`
};

// The revocation endpoint that the provider's discovery document names for the configured
// issuer: none when it names none; an error when the document is malformed, speaks for another
// issuer, or names an endpoint no token may be sent to (no http(s) URL, credentials in it, or
// plain http from a provider configured with TLS).
Result<std::optional<std::string>> revocation_endpoint_in(std::string_view document,
                                                          std::string_view configured_issuer);

// Under the link provider: AUTH_LOGIN_FAILED before anything is sent or removed. Otherwise the
// revocation's outcome once the local sign-in is cleared, or the error of clearing it.
CliResult<SignOutOutcome> sign_out(const AuthClient& client, const SignOutTimings& timings = {});

}  // namespace corvane::cvcli::auth
