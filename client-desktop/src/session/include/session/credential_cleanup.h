// What a signed-in session leaves on this machine, removed at logout, revocation and when the
// identity provider rejected the refresh token: the token slots and the credential files
// (`primary_login.v1` replaced by the empty record, the protected and legacy access-token files,
// the model session and the set-aside copies of an unreadable sign-in record), and the session
// metadata (`device_id`, `user_intent`).
//
// The jobs block (files); each makes three attempts 50 ms and 100 ms apart, tries every file of
// an attempt, and reports every file it could not clear in one text.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// Waits between attempts (the n-th failure waits n × step); tests shorten it.
struct CleanupTimings {
  std::chrono::milliseconds retry_step{50};
};

// Under the auth commit lock (a poisoned lock is used anyway, logged): empties both token slots
// and clears the credential files. Error: "Cannot durably clear access token files: {errors}".
Status clear_credentials_job(AppState& state, const CleanupTimings& timings = {});

// Deletes `device_id` and `user_intent` (the caller holds both gates' permits). Error:
// "Cannot durably clear session metadata: {errors}".
Status delete_session_metadata_job(const CleanupTimings& timings = {});

// The credential clean-up on the blocking pool; "Access token cleanup task failed: {e}" when the
// job did not complete.
boost::asio::awaitable<Status> clear_persisted_access_token(std::shared_ptr<AppState> state);

// The session metadata clean-up under the Device ID and then the User intent operation gate
// ("… operation gate is unavailable" when one is closed); "Session metadata cleanup task failed:
// {e}" when the job did not complete.
boost::asio::awaitable<Status> clear_session_metadata(std::shared_ptr<AppState> state);

}  // namespace corvane::client
