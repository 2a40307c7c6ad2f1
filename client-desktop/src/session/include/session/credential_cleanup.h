// The credential files a signed-in session leaves on this machine, cleared at logout, revocation
// and when the identity provider rejected the refresh token: `primary_login.v1` is replaced by
// the empty record, and the protected and legacy access-token files, the model session and the
// set-aside copies of an unreadable sign-in record are deleted. The token slots are emptied by
// the caller (`clear_persisted_access_token` of app/persisted_state.h), which runs this under the
// auth commit lock.
#pragma once

#include <chrono>

#include "base/result.h"

namespace corvane::client {

// Waits between attempts (the n-th failure waits n × step); tests shorten it.
struct CleanupTimings {
  std::chrono::milliseconds retry_step{50};
};

// Blocking. Three attempts 50 ms and 100 ms apart, every file tried in each; error "Cannot
// durably clear access token files: " followed by that attempt's failures joined by "; ".
Status clear_access_token_files(const CleanupTimings& timings = {});

}  // namespace corvane::client
