// Command bodies of the service catalogue and the session metadata queries, for the command
// dispatcher to register. Each takes its decoded arguments and returns the JSON result or the
// error text. None takes a lock of AppState or changes anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

// ziti_list_services: the application catalogue as service entries (array, server order).
boost::asio::awaitable<Result<OrderedJson>> ziti_list_services(AppState& state);
// ziti_list_intercept_services: the overlay service list (array, server order).
boost::asio::awaitable<Result<OrderedJson>> ziti_list_intercept_services(AppState& state);

// get_user_intent: "connected", "disconnected", or "" when none is stored.
boost::asio::awaitable<Result<OrderedJson>> get_user_intent();
// get_current_device_id: the stored Device ID.
boost::asio::awaitable<Result<OrderedJson>> get_current_device_id();

}  // namespace corvane::client
