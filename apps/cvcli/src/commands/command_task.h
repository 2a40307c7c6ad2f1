// Command bodies run as coroutines on cvcli's asynchronous runtime and end in success or one
// `CliError`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli_core/cli_result.h"

namespace corvane::cvcli {

using CommandTask = boost::asio::awaitable<CliStatus>;

}  // namespace corvane::cvcli
