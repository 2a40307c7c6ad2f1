// Taking the device's overlay identity off this machine: the helper stops the tunnel and deletes
// the identity files ("ziti_reset_identity"); when the helper does not confirm that, the client
// deletes its local identity files itself and accepts the reset only when the helper's status
// proves the tunnel cleaned up. One helper recovery and a second reset follow a failure.
//
// Callers: the connect-time identity preparation, the forced re-enrolment command, and (through
// an injected function) logout and the revocation watcher. Callers that must not overlap a
// connect or disconnect hold AppState::tunnel_operation_lock themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// Clears connected_attempt_id (the connected auth generation) first, then holds
// identity_store_gate for the whole reset. Errors: "Identity store operation gate is
// unavailable", "Unable to confirm tunnel and identity cleanup ({first error}); helper recovery
// failed: {error}", "Unable to confirm tunnel and identity cleanup after helper recovery: {error}".
boost::asio::awaitable<Status> run_identity_store_operation(AppState& state);

// One reset without the gate or recovery. Errors: "Cannot resolve persistent Ziti identity
// directory: {e}", "helper reset failed ({e}); delete local identity failed: {e}", "local
// identity removed, but privileged tunnel cleanup was not confirmed: {e}".
boost::asio::awaitable<Status> reset_ziti_identity();

}  // namespace corvane::client
