// The access token that provisioning calls carry: the one in memory, or else the stored one
// (read through the timed "Access token" read), put into memory only when neither the auth
// generation nor the stored sign-in's clean-up moved during the read (StoredLoginMark). Never
// asks the interface for a new token.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// The token text, or "AUTH_EXPIRED" (blank or expired, in memory or on disk),
// "AUTH_OPERATION_STALE" (a logout or a credential clean-up came during the disk read), "token lock: {e}",
// "Auth commit lock poisoned: {e}", the timed read's texts, or load_access_token's errors.
// `load` replaces the disk read in tests.
boost::asio::awaitable<Result<std::string>> current_access_token(AppState& state,
                                                                 std::function<Result<TokenRecord>()> load);
boost::asio::awaitable<Result<std::string>> current_access_token(AppState& state);

// What a call about this device's identity carries, read in this order: the access token
// (current_access_token), the provisioning API's address from the settings and the machine ID
// (read_machine_id_timed). The first failure is answered unchanged.
struct DeviceCallInputs {
  std::string access_token;
  std::string provision_api_url;
  std::string machine_id;
};
boost::asio::awaitable<Result<DeviceCallInputs>> read_device_call_inputs(AppState& state);

}  // namespace corvane::client
