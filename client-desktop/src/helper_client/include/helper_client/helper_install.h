// Installing, uninstalling, resetting and updating the helper through elevated runs of the helper
// program shipped with the client ("--install", "--uninstall", "--reset"). The commands that call
// these refuse overlapping administrative operations themselves.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"

namespace corvane::client {

// Elevated "--install", registration check, service start, then a bounded wait for an answer.
boost::asio::awaitable<Status> install_helper_service_elevated(AppState& state);
// Elevated "--uninstall", then listing and ending leftover helper processes within a budget.
boost::asio::awaitable<Status> uninstall_helper_service();
// Elevated "--reset".
boost::asio::awaitable<Status> reset_helper_elevated();
// Elevated "--install" of the shipped helper over the installed one (a failed run still starts
// the service again and reports how that went), service start, and a wait until the service's
// own process answers on the pipe and the installed components match the shipped ones.
boost::asio::awaitable<Status> update_helper_elevated();

// True when a line of a "tasklist /FO CSV /NH" listing names the image.
bool csv_lists_image_name(std::string_view listing, std::string_view image_name);

}  // namespace corvane::client
