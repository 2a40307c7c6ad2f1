// The sign-in state as `auth status`, `auth whoami` and the doctor show it: the stored sign-in
// (standalone; never contacts the identity provider) or the desktop client's state (link; one
// "status" request to the broker).
#pragma once

#include <optional>
#include <string>

#include "auth_core/auth_client.h"
#include "auth_core/sign_in_records.h"
#include "cli_core/cli_result.h"

namespace corvane::cvcli::auth {

struct AuthStateSummary {
  std::string mode;  // "standalone" or "corvane-link"
  std::string message;
  std::optional<UserProfile> user;
  bool logged_in = false;
  bool token_valid = false;
};

// Only the link provider can fail (the broker request's error).
CliResult<AuthStateSummary> summarize_auth_state(const AuthClient& client);

}  // namespace corvane::cvcli::auth
