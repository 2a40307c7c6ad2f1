// The process entry of cvcli and its asynchronous main.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli_core/cli_error.h"

namespace corvane::cvcli {

// Builds the multi-threaded runtime (one worker per processor), runs `run_cli` on it with the
// main thread blocked until it completes, and returns 0. A failed command never returns here.
int run_process(std::vector<std::string> args);

// Parses the command line (help, version and argument errors end the process inside), runs the
// one command it names and, when the command fails, ends with `end_with_error`.
boost::asio::awaitable<void> run_cli(std::vector<std::string> args);

// Prints the error lines on standard error and ends the process at once with the code's status.
[[noreturn]] void end_with_error(const CliError& error);

}  // namespace corvane::cvcli
