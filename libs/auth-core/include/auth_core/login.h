// The browser sign-in of `auth login`: listener, PKCE values, authorization URL, the default
// browser, the callback, the code exchange and the stored result.
#pragma once

#include "auth_core/auth_client.h"
#include "auth_core/browser_sign_in.h"
#include "auth_core/sign_in_records.h"
#include "cli_core/cli_result.h"

namespace corvane::cvcli::auth {

// The signed-in user. AUTH_LOGIN_FAILED under the link provider before any port is bound.
CliResult<UserProfile> login(const AuthClient& client, bool force_consent,
                             const CallbackWaitTimings& timings = {});

}  // namespace corvane::cvcli::auth
